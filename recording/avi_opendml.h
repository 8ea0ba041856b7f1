#pragma once

// The OpenDML side of a repair: recordings over 1 GB go on in further RIFF parts ("AVIX"), found
// by a standard index (ix##) per stream and part, which the super index (indx) in each stream's
// header lists.

#include <vector>

#include "recording/avi_movi_scan.h"

namespace recording::avi {

struct SuperIndexEntry {
    u64 offset = 0;    // of the ix## chunk
    u32 size = 0;      // of the whole ix## chunk
    u32 duration = 0;  // frames, or samples of sound
};

// Parts [first, end) whose chunks one standard index of each stream names. Up to 32 parts have
// one each, as the multiplexer writes them; beyond, each names as many parts as its 32-bit
// offsets reach, since the super index has room for 32. Parts past that reach stay whole but
// are not indexed (some 96 GB into a recording).
struct IndexGroup {
    std::size_t first = 0;
    std::size_t end = 0;
};
std::vector<IndexGroup> IndexGroups(const MoviPlan& plan);

// Parts from the first on that the standard indexes reach: all of them, or those within reach.
std::size_t IndexedParts(const MoviPlan& plan);

// Bytes the standard indexes of every part take.
u64 StandardIndexBytes(const MoviPlan& plan);

// Writes the standard indexes of every part from pos on; what the super indexes will list goes
// to *super (one list per stream).
bool WriteStandardIndexes(File& file, const AviHeader& header, const MoviPlan& plan, u64 pos,
                          std::vector<std::vector<SuperIndexEntry>>* super);

// Turns each stream's reserved room into its super index.
bool WriteSuperIndexes(File& file, const AviHeader& header,
                       const std::vector<std::vector<SuperIndexEntry>>& super);

// The RIFF and movi sizes of every part after the first; the last one ends at file_end.
bool WriteContinuationSizes(File& file, const MoviPlan& plan, u64 file_end);

}  // namespace recording::avi
