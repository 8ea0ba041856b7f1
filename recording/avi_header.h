#pragma once

// The header list of an AVI file (hdrl) as far as the repair needs it, and how the program knows
// its own recordings.

#include <vector>

#include "recording/riff_io.h"

namespace recording::avi {

using namespace riff;

// avih, strh fields the repair reads or writes (offsets inside the chunk data).
constexpr u32 kAvihFlags = 12;
constexpr u32 kAvihTotalFrames = 16;
constexpr u32 kStrhLength = 32;
constexpr u32 kStrhSuggestedBuffer = 36;

constexpr u32 kVids = FourCc("vids");
constexpr u32 kAuds = FourCc("auds");
constexpr u32 kMjpg = FourCc("MJPG");

// The multiplexer reserves this much for each stream's OpenDML super index: 32 entries.
constexpr u32 kSuperIndexSlotBytes = 24 + 32 * 16;

struct StreamHeader {
    u64 strh_pos = 0;  // file position of the strh data
    u32 type = 0;
    u32 handler = 0;
    u32 scale = 0;
    u32 rate = 0;
    u32 sample_size = 0;
    u32 suggested_buffer = 0;
    u32 compression = 0;  // of a video stream's format
    bool pcm = false;
    u16 block_align = 0;
    u32 samples_per_sec = 0;
    // The chunk after strf that holds (or has room for) the super index, 0 when there is none.
    u64 index_slot_pos = 0;
    u32 index_slot_size = 0;
    u32 index_slot_chunk_id = 0;  // the data chunk id the slot names
    u8 index_slot_type = 0xFF;
    u16 index_slot_longs = 0;
};

struct AviHeader {
    u64 hdrl_next = 0;  // after the header list
    u64 avih_pos = 0;   // file position of the avih data
    u32 avih_flags = 0;
    bool has_odml = false;
    u64 dmlh_pos = 0;  // of the dmlh data; 0 without one
    std::vector<StreamHeader> streams;
};

// What a step of the repair came to: go on, leave the file as it is, a read or write failed,
// or the repair was asked to end.
enum class Step { Ok, Unrepairable, Io, Stopped };

// The header list right after "RIFF size AVI ".
Step ReadAviHeader(File& file, u64 file_size, AviHeader* header);

// What the program's own multiplexer writes: Motion JPEG video, PCM sound after it, each stream
// with a reserved super index naming its chunks, and an OpenDML header. Other writers' files
// are not repaired: their index may say which frames are key frames, which a rebuilt one could
// not know.
bool IsOwnRecording(const AviHeader& header);

// Chunk id of stream i's data, as the multiplexer writes it ("00db", "01wb").
u32 StreamChunkId(const AviHeader& header, std::size_t stream);

}  // namespace recording::avi
