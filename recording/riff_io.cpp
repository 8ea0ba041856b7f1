/*
 * Implements the RIFF helpers: chunk-id classification, header encoding, and the File and
 * BlockWriter I/O. File retries pread and pwrite on EINTR until every byte has moved. It keeps a
 * 64 KiB window for ReadHeader, and Write and Truncate drop that window so it never shows replaced
 * bytes. BlockWriter collects appended bytes and hands each full block to File::Write at a
 * position that keeps advancing.
 */
#include "recording/riff_io.h"

#include <unistd.h>

#include <cerrno>

namespace recording::riff {
namespace {

constexpr std::size_t kHeaderCacheBytes = 64 * 1024;

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }
bool IsLower(u8 c) { return c >= 'a' && c <= 'z'; }

}  // namespace

bool IsPrintableFourCc(u32 id) {
    for (int i = 0; i < 4; ++i) {
        const u8 c = FourCcByte(id, i);
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool IsDataChunkId(u32 id) {
    // Two digits then two lowercase letters, as in "00db". "00ix" has the same shape, so standard
    // indexes are excluded explicitly.
    return IsDigit(FourCcByte(id, 0)) && IsDigit(FourCcByte(id, 1)) && IsLower(FourCcByte(id, 2)) &&
           IsLower(FourCcByte(id, 3)) && !IsStandardIndexId(id);
}

// Assumes IsDataChunkId held: "12wb" gives 1 * 10 + 2 = 12.
int DataChunkStream(u32 id) { return (FourCcByte(id, 0) - '0') * 10 + (FourCcByte(id, 1) - '0'); }

bool IsStandardIndexId(u32 id) {
    const u8 b0 = FourCcByte(id, 0), b1 = FourCcByte(id, 1);
    const u8 b2 = FourCcByte(id, 2), b3 = FourCcByte(id, 3);
    return (b0 == 'i' && b1 == 'x' && IsDigit(b2) && IsDigit(b3)) ||
           (IsDigit(b0) && IsDigit(b1) && b2 == 'i' && b3 == 'x');
}

void AppendChunkHeader(std::vector<u8>* block, u32 id, u32 size) {
    u8 header[8];
    PutLe32(header, id);
    PutLe32(header + 4, size);
    block->insert(block->end(), header, header + sizeof header);
}

BlockWriter::BlockWriter(File& file, u64 pos, std::size_t block_bytes)
    : file_(file), pos_(pos), block_bytes_(block_bytes) {
    block_.reserve(block_bytes + 8);
}

bool BlockWriter::Add(const u8* bytes, std::size_t size) {
    block_.insert(block_.end(), bytes, bytes + size);
    // A block is written only once it reaches block_bytes. One large Add can push it past that,
    // and the whole block is then written at once.
    return block_.size() < block_bytes_ || Flush();
}

bool BlockWriter::Flush() {
    if (!file_.Write(pos_, block_.data(), block_.size())) return false;
    pos_ += block_.size();
    block_.clear();
    // A successful write still returns false once a stop was requested, so callers end at a block
    // boundary.
    return !file_.Stopped();
}

bool File::Read(u64 offset, void* buffer, std::size_t bytes) const {
    auto* out = static_cast<u8*>(buffer);
    while (bytes > 0) {
        const ssize_t n = ::pread(fd_, out, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // error, or the file shrank under us
        out += n;
        offset += static_cast<u64>(n);
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

bool File::Write(u64 offset, const void* buffer, std::size_t bytes) {
    // Any write may change bytes held in the header cache, so the cache is dropped first.
    cache_.clear();
    const auto* in = static_cast<const u8*>(buffer);
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd_, in, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        in += n;
        offset += static_cast<u64>(n);
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

bool File::WriteLe32(u64 offset, u32 value) {
    u8 bytes[4];
    PutLe32(bytes, value);
    return Write(offset, bytes, sizeof bytes);
}

bool File::ReadLe32(u64 offset, u32* value) const {
    u8 bytes[4];
    if (!Read(offset, bytes, sizeof bytes)) return false;
    *value = Le32(bytes);
    return true;
}

bool File::ReadHeader(u64 pos, ChunkHeader* header) {
    // Refills when the 8 header bytes at pos are not wholly inside the cache. For example, with
    // 65536 cached bytes from 0, pos 65530 needs up to 65538, so a new read starts at 65530.
    if (cache_.empty() || pos < cache_pos_ || pos + 8 > cache_pos_ + cache_.size()) {
        cache_.resize(kHeaderCacheBytes);
        ssize_t n;
        do {
            n = ::pread(fd_, cache_.data(), cache_.size(), static_cast<off_t>(pos));
        } while (n < 0 && errno == EINTR);
        // Fewer than 8 bytes means no whole header at pos; clearing the cache leaves no partial
        // window behind.
        if (n < 8) {
            cache_.clear();
            return false;
        }
        cache_.resize(static_cast<std::size_t>(n));
        cache_pos_ = pos;
    }
    const u8* p = &cache_[static_cast<std::size_t>(pos - cache_pos_)];
    header->pos = pos;
    header->id = Le32(p);
    header->size = Le32(p + 4);
    return true;
}

bool File::Truncate(u64 size) {
    cache_.clear();
    int rc;
    do {
        rc = ::ftruncate(fd_, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool File::Sync() const { return ::fdatasync(fd_) == 0; }

}  // namespace recording::riff
