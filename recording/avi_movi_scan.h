#pragma once

// The walk over the data of a cut recording: which chunks stay, which bytes are damage, where
// the file is cut, and where its OpenDML parts begin. Nothing is written here.

#include <functional>
#include <vector>

#include "recording/avi_header.h"

namespace recording::avi {

// Parts a repair takes on: the plan's memory stays bounded (a few MB) for any file, and no
// recording comes near it (the multiplexer starts a part every gigabyte).
constexpr std::size_t kMaxParts = 1 << 16;

struct StreamTotals {
    u64 chunks = 0;
    u64 bytes = 0;
    u32 max_chunk = 0;
};

// One RIFF of the file: the first ("AVI ") or an OpenDML continuation ("AVIX").
struct Part {
    u64 riff_pos = 0;
    u64 movi_pos = 0;    // of its movi list's "LIST"
    u64 data_begin = 0;  // of its first chunk
    u64 end = 0;         // where its chunks end: the first part's idx1, the next part, the cut
    u64 legacy_index_pos = 0;  // the first part's idx1, 0 without one
    std::vector<StreamTotals> streams;
};

// Damaged bytes between whole chunks; the repair writes them over as one JUNK chunk.
struct Span {
    u64 begin = 0;
    u64 end = 0;
};

// A kept chunk whose size field was wrong (a flipped bit, a torn last chunk).
struct SizeFix {
    u64 pos = 0;
    u32 size = 0;
};

struct MoviPlan {
    std::vector<Part> parts;
    std::vector<Span> damage;    // in file order
    std::vector<SizeFix> fixes;  // in file order
    // Parts whose "RIFF AVIX LIST movi" was damaged; the repair writes it anew.
    std::vector<u64> lost_part_headers;
    u64 cut = 0;  // the new end of the last part's chunks, with the pad byte
    u64 data_chunks = 0;
};

// Marks a span as damage, in file order; spans that meet are joined.
void AddDamage(MoviPlan* plan, const Span& span);

// Damage at the end of the last part is left out: the file ends before it.
void CutTrailingDamage(MoviPlan* plan);

// Walks from the first chunk of the movi list at movi_pos to the end of the file. After damage
// (a page of zeros, a broken size) it goes on at the next chunk header that the one after it
// confirms, so that every intact chunk stays.
Step ScanMovi(File& file, u64 file_size, const AviHeader& header, u64 movi_pos, MoviPlan* plan);

// The kept data chunks of one part in file order, with their kept sizes. False when the file
// no longer matches the plan or the visitor says so.
bool ForEachKeptChunk(File& file, const AviHeader& header, const MoviPlan& plan, std::size_t part,
                      const std::function<bool(const ChunkHeader&)>& visit);

}  // namespace recording::avi
