#pragma once

// RIFF reading and writing primitives for the repair of recordings: little-endian fields,
// chunk ids, positioned I/O on a descriptor with a small read cache for chunk headers.
//
// Plain POSIX, no Qt: the fuzzer builds these files alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace recording::riff {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 FourCc(const char (&s)[5]) {
    return static_cast<u32>(static_cast<u8>(s[0])) | static_cast<u32>(static_cast<u8>(s[1])) << 8 |
           static_cast<u32>(static_cast<u8>(s[2])) << 16 |
           static_cast<u32>(static_cast<u8>(s[3])) << 24;
}

constexpr u32 kRiff = FourCc("RIFF");
constexpr u32 kList = FourCc("LIST");
constexpr u32 kAvi = FourCc("AVI ");
constexpr u32 kAvix = FourCc("AVIX");
constexpr u32 kHdrl = FourCc("hdrl");
constexpr u32 kMovi = FourCc("movi");
constexpr u32 kIdx1 = FourCc("idx1");
constexpr u32 kJunk = FourCc("JUNK");
constexpr u32 kIndx = FourCc("indx");

inline u16 Le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

inline u32 Le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

inline void PutLe16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

inline void PutLe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

inline void PutLe64(u8* p, u64 v) {
    PutLe32(p, static_cast<u32>(v));
    PutLe32(p + 4, static_cast<u32>(v >> 32));
}

inline u32 ClampU32(u64 v) { return v > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<u32>(v); }

inline u8 FourCcByte(u32 id, int i) { return static_cast<u8>(id >> (8 * i)); }

bool IsPrintableFourCc(u32 id);

// "00db", "01wb": stream number, then the kind of data.
bool IsDataChunkId(u32 id);
int DataChunkStream(u32 id);

// OpenDML standard indexes: "ix00", or "00ix" from some writers.
bool IsStandardIndexId(u32 id);

// Appends a chunk id and size to a block being written.
void AppendChunkHeader(std::vector<u8>* block, u32 id, u32 size);

struct ChunkHeader {
    u64 pos = 0;  // of the chunk's id
    u32 id = 0;
    u32 size = 0;

    u64 DataPos() const { return pos + 8; }
    u64 DataEnd() const { return pos + 8 + size; }
    u64 Next() const { return DataEnd() + (size & 1); }
};

// Positioned I/O on a descriptor; every call reports failure instead of a partial result.
// Chunk headers are read through a small cache: a scan reads thousands of them close together.
class File {
  public:
    File(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}

    bool Read(u64 offset, void* buffer, std::size_t bytes) const;
    bool Write(u64 offset, const void* buffer, std::size_t bytes);
    bool WriteLe32(u64 offset, u32 value);
    bool ReadLe32(u64 offset, u32* value) const;
    bool ReadHeader(u64 pos, ChunkHeader* header);
    bool Truncate(u64 size);
    bool Sync() const;
    // Someone asked the repair to end (the program is closing).
    bool Stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

  private:
    int fd_;
    const std::atomic<bool>* stop_;
    std::vector<u8> cache_;
    u64 cache_pos_ = 0;
};

// Writes what is added to it in order from a position, a block at a time: a few large writes
// instead of one for each index entry. Each write is also where a repair asked to end stops.
class BlockWriter {
  public:
    BlockWriter(File& file, u64 pos, std::size_t block_bytes);

    // For a header at the start of the block.
    std::vector<u8>* block() { return &block_; }
    // Writes the block once it holds block_bytes. False when a write failed or the repair was
    // asked to end.
    bool Add(const u8* bytes, std::size_t size);
    // Writes what is left; the same result.
    bool Flush();

  private:
    File& file_;
    u64 pos_;
    std::size_t block_bytes_;
    std::vector<u8> block_;
};

}  // namespace recording::riff
