#include "recording/avi_repair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recording/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace recording {
namespace {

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
constexpr u32 kAvix = FourCc("AVIX");
constexpr u32 kHdrl = FourCc("hdrl");
constexpr u32 kMovi = FourCc("movi");
constexpr u32 kIdx1 = FourCc("idx1");
constexpr u32 kJunk = FourCc("JUNK");
constexpr u32 kAvih = FourCc("avih");
constexpr u32 kStrl = FourCc("strl");
constexpr u32 kStrh = FourCc("strh");
constexpr u32 kStrf = FourCc("strf");
constexpr u32 kIndx = FourCc("indx");
constexpr u32 kOdml = FourCc("odml");
constexpr u32 kDmlh = FourCc("dmlh");
constexpr u32 kVids = FourCc("vids");
constexpr u32 kAuds = FourCc("auds");

constexpr u32 kIndexKeyFrame = 0x10;
constexpr u32 kAviHasIndex = 0x10;
constexpr u32 kAviIsInterleaved = 0x100;
constexpr u16 kWaveFormatPcm = 1;

// Largest whole RIFF chunk: the size field is 32 bits.
constexpr u64 kMaxRiffChunkBytes = u64{0xFFFFFFFF} + 8;
// The multiplexer's header list is about 1.4 KB; anything far larger is not one of ours.
constexpr u32 kMaxHeaderListBytes = 1 << 20;
// Data chunk ids carry the stream number in two digits.
constexpr std::size_t kMaxStreams = 100;
// A complete file has three or four top-level chunks; the walk stays short on odd input.
constexpr int kMaxTopLevelChunks = 1024;
constexpr int kMaxRiffParts = 4096;

// Field offsets inside chunk data.
constexpr u32 kAvihFlags = 12;
constexpr u32 kAvihTotalFrames = 16;
constexpr u32 kAvihBytes = 56;
constexpr u32 kStrhType = 0;
constexpr u32 kStrhScale = 20;
constexpr u32 kStrhRate = 24;
constexpr u32 kStrhLength = 32;
constexpr u32 kStrhSuggestedBuffer = 36;
constexpr u32 kStrhSampleSize = 44;
constexpr u32 kStrhBytes = 48;
constexpr u32 kWaveFormatBytes = 14;  // through nBlockAlign

u16 Le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

u32 Le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void PutLe32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

u32 ClampU32(u64 v) { return v > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<u32>(v); }

u8 FourCcByte(u32 id, int i) { return static_cast<u8>(id >> (8 * i)); }

bool IsPrintableFourCc(u32 id) {
    for (int i = 0; i < 4; ++i) {
        const u8 c = FourCcByte(id, i);
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }
bool IsLower(u8 c) { return c >= 'a' && c <= 'z'; }

// "00db", "01wb": stream number, then the kind of data.
bool IsDataChunkId(u32 id) {
    return IsDigit(FourCcByte(id, 0)) && IsDigit(FourCcByte(id, 1)) && IsLower(FourCcByte(id, 2)) &&
           IsLower(FourCcByte(id, 3));
}

int DataChunkStream(u32 id) { return (FourCcByte(id, 0) - '0') * 10 + (FourCcByte(id, 1) - '0'); }

// OpenDML field and standard indexes: "ix00", or "00ix" from some writers.
bool IsOpenDmlIndexId(u32 id) {
    const u8 b0 = FourCcByte(id, 0), b1 = FourCcByte(id, 1);
    const u8 b2 = FourCcByte(id, 2), b3 = FourCcByte(id, 3);
    return (b0 == 'i' && b1 == 'x' && IsDigit(b2) && IsDigit(b3)) ||
           (IsDigit(b0) && IsDigit(b1) && b2 == 'i' && b3 == 'x');
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Positioned I/O on a descriptor; every call reports failure instead of a partial result.
class File {
  public:
    explicit File(int fd) : fd_(fd) {}

    bool Read(u64 offset, void* buffer, std::size_t bytes) const {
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

    bool Write(u64 offset, const void* buffer, std::size_t bytes) const {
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

    bool WriteLe32(u64 offset, u32 value) const {
        u8 bytes[4];
        PutLe32(bytes, value);
        return Write(offset, bytes, sizeof bytes);
    }

    bool Truncate(u64 size) const {
        int rc;
        do {
            rc = ::ftruncate(fd_, static_cast<off_t>(size));
        } while (rc != 0 && errno == EINTR);
        return rc == 0;
    }

    bool Sync() const { return ::fdatasync(fd_) == 0; }

  private:
    int fd_;
};

struct ChunkHeader {
    u64 pos = 0;  // of the chunk's id
    u32 id = 0;
    u32 size = 0;

    u64 DataPos() const { return pos + 8; }
    u64 DataEnd() const { return pos + 8 + size; }
    u64 Next() const { return DataEnd() + (size & 1); }
};

enum class ReadStatus { Ok, Io };

ReadStatus ReadChunkHeader(const File& file, u64 pos, ChunkHeader* header) {
    u8 bytes[8];
    if (!file.Read(pos, bytes, sizeof bytes)) return ReadStatus::Io;
    header->pos = pos;
    header->id = Le32(bytes);
    header->size = Le32(bytes + 4);
    return ReadStatus::Ok;
}

bool ReadLe32At(const File& file, u64 pos, u32* value) {
    u8 bytes[4];
    if (!file.Read(pos, bytes, sizeof bytes)) return false;
    *value = Le32(bytes);
    return true;
}

enum class Check { Complete, Incomplete, Io };

// Only chunk headers: the RIFF size must match the file (with any OpenDML parts after it), the
// first RIFF must hold the header list, one movi list and an idx1 after it, and nothing that
// belongs inside movi may stand outside it.
Check CheckComplete(const File& file, u64 file_size, u32 riff_size) {
    const u64 riff_end = u64{8} + riff_size;
    if (riff_end > file_size) return Check::Incomplete;

    u64 pos = riff_end + (riff_size & 1);
    for (int parts = 0; pos < file_size; ++parts) {
        if (parts >= kMaxRiffParts || pos + 12 > file_size) return Check::Incomplete;
        ChunkHeader part;
        u32 type = 0;
        if (ReadChunkHeader(file, pos, &part) != ReadStatus::Ok ||
            !ReadLe32At(file, pos + 8, &type)) {
            return Check::Io;
        }
        if (part.id != kRiff || type != kAvix || part.size < 4 || part.DataEnd() > file_size) {
            return Check::Incomplete;
        }
        pos = part.DataEnd() == file_size ? file_size : part.Next();
    }

    bool movi_seen = false;
    bool index_seen = false;
    pos = 12;
    for (int count = 0; pos < riff_end; ++count) {
        if (count >= kMaxTopLevelChunks || pos + 8 > riff_end) return Check::Incomplete;
        ChunkHeader chunk;
        if (ReadChunkHeader(file, pos, &chunk) != ReadStatus::Ok) return Check::Io;
        if (!IsPrintableFourCc(chunk.id) || chunk.DataEnd() > riff_end) return Check::Incomplete;
        u32 list_type = 0;
        if (chunk.id == kList) {
            if (chunk.size < 4) return Check::Incomplete;
            if (!ReadLe32At(file, pos + 8, &list_type)) return Check::Io;
        }
        if (count == 0 && (chunk.id != kList || list_type != kHdrl)) return Check::Incomplete;
        if (chunk.id == kList && list_type == kMovi) {
            if (movi_seen) return Check::Incomplete;
            movi_seen = true;
        } else if (chunk.id == kIdx1) {
            if (movi_seen) index_seen = true;
        } else if (IsDataChunkId(chunk.id) || IsOpenDmlIndexId(chunk.id)) {
            return Check::Incomplete;  // a movi list whose size was never written
        }
        pos = chunk.Next();
    }
    return movi_seen && index_seen ? Check::Complete : Check::Incomplete;
}

struct StreamHeader {
    u64 strh_pos = 0;  // file position of the strh data
    u32 type = 0;
    u32 scale = 0;
    u32 rate = 0;
    u32 sample_size = 0;
    u32 suggested_buffer = 0;
    bool pcm = false;
    u16 block_align = 0;
    u32 samples_per_sec = 0;
};

struct AviHeader {
    u64 avih_pos = 0;  // file position of the avih data
    u32 avih_flags = 0;
    bool has_dmlh = false;
    u64 dmlh_pos = 0;
    bool open_dml = false;
    std::vector<StreamHeader> streams;
};

// Sub-chunks of an in-memory list body; false when one runs past the end.
template <typename Visit>
bool ForEachSubChunk(const std::vector<u8>& body, std::size_t begin, std::size_t end,
                     Visit&& visit) {
    std::size_t pos = begin;
    while (pos < end) {
        if (end - pos < 8) return false;
        const u32 id = Le32(&body[pos]);
        const u32 size = Le32(&body[pos + 4]);
        if (size > end - pos - 8) return false;
        if (!visit(id, pos + 8, static_cast<std::size_t>(size))) return false;
        pos += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    return true;
}

bool ParseStreamList(const std::vector<u8>& body, std::size_t begin, std::size_t end, u64 body_pos,
                     AviHeader* header) {
    StreamHeader stream;
    bool have_strh = false;
    const bool ok =
        ForEachSubChunk(body, begin, end, [&](u32 id, std::size_t data, std::size_t size) {
            if (id == kStrh) {
                if (have_strh || size < kStrhBytes) return false;
                have_strh = true;
                const u8* p = &body[data];
                stream.strh_pos = body_pos + data;
                stream.type = Le32(p + kStrhType);
                stream.scale = Le32(p + kStrhScale);
                stream.rate = Le32(p + kStrhRate);
                stream.suggested_buffer = Le32(p + kStrhSuggestedBuffer);
                stream.sample_size = Le32(p + kStrhSampleSize);
            } else if (id == kStrf) {
                // The format follows its strh; only the sound format matters here.
                if (have_strh && stream.type == kAuds && size >= kWaveFormatBytes) {
                    const u8* p = &body[data];
                    stream.pcm = Le16(p) == kWaveFormatPcm;
                    stream.samples_per_sec = Le32(p + 4);
                    stream.block_align = Le16(p + 12);
                }
            } else if (id == kIndx) {
                header->open_dml = true;
            }
            return true;
        });
    if (!ok || !have_strh || header->streams.size() >= kMaxStreams) return false;
    header->streams.push_back(stream);
    return true;
}

// body holds the hdrl list's data (after its size field) read from body_pos.
bool ParseHeaderList(const std::vector<u8>& body, u64 body_pos, AviHeader* header) {
    bool have_avih = false;
    const bool ok =
        ForEachSubChunk(body, 4, body.size(), [&](u32 id, std::size_t data, std::size_t size) {
            if (id == kAvih) {
                if (have_avih || size < kAvihBytes) return false;
                have_avih = true;
                header->avih_pos = body_pos + data;
                header->avih_flags = Le32(&body[data + kAvihFlags]);
            } else if (id == kList && size >= 4) {
                const u32 type = Le32(&body[data]);
                if (type == kStrl)
                    return ParseStreamList(body, data + 4, data + size, body_pos, header);
                if (type == kOdml) {
                    return ForEachSubChunk(
                        body, data + 4, data + size,
                        [&](u32 sub, std::size_t sub_data, std::size_t sub_size) {
                            if (sub == kDmlh && sub_size >= 4) {
                                header->has_dmlh = true;
                                header->dmlh_pos = body_pos + sub_data;
                            }
                            return true;
                        });
                }
            }
            return true;
        });
    return ok && have_avih && !header->streams.empty();
}

enum class ChunkKind { Data, Filler, IndexStart, OpenDml, Garbage };

ChunkKind Classify(u32 id, std::size_t stream_count) {
    if (id == kIdx1) return ChunkKind::IndexStart;
    if (id == kJunk) return ChunkKind::Filler;
    // Record lists, OpenDML indexes and parts: layouts this repair does not rewrite.
    if (id == kRiff || id == kList || IsOpenDmlIndexId(id)) return ChunkKind::OpenDml;
    if (IsDataChunkId(id) && static_cast<std::size_t>(DataChunkStream(id)) < stream_count) {
        return ChunkKind::Data;
    }
    return ChunkKind::Garbage;
}

struct StreamTotals {
    u64 chunks = 0;
    u64 bytes = 0;
    u32 max_chunk = 0;
};

struct MoviScan {
    u64 data_end = 0;  // after the last whole chunk, with its pad byte
    u64 data_chunks = 0;
    std::vector<StreamTotals> streams;
};

enum class ScanStatus { Ok, Unrepairable, Io };

// Walks the chunk headers from the first one in movi and stops at the index, at a torn chunk or
// at bytes that are no chunk header (the tail of a file cut by a power loss is often zeros).
ScanStatus ScanMovi(const File& file, u64 file_size, u64 first_chunk, std::size_t stream_count,
                    MoviScan* scan) {
    scan->data_end = first_chunk;
    scan->streams.assign(stream_count, StreamTotals{});
    u64 pos = first_chunk;
    while (pos + 8 <= file_size) {
        ChunkHeader chunk;
        if (ReadChunkHeader(file, pos, &chunk) != ReadStatus::Ok) return ScanStatus::Io;
        const ChunkKind kind = Classify(chunk.id, stream_count);
        if (kind == ChunkKind::IndexStart) {
            // A whole idx1 with another RIFF part behind it is an OpenDML file, not a cut one.
            const u64 after = chunk.Next();
            if (chunk.DataEnd() <= file_size && after + 4 <= file_size) {
                u32 next_id = 0;
                if (!ReadLe32At(file, after, &next_id)) return ScanStatus::Io;
                if (next_id == kRiff) return ScanStatus::Unrepairable;
            }
            break;
        }
        if (kind == ChunkKind::OpenDml) return ScanStatus::Unrepairable;
        if (kind == ChunkKind::Garbage || chunk.DataEnd() > file_size) break;
        if (kind == ChunkKind::Data) {
            StreamTotals& totals =
                scan->streams[static_cast<std::size_t>(DataChunkStream(chunk.id))];
            ++totals.chunks;
            totals.bytes += chunk.size;
            totals.max_chunk = std::max(totals.max_chunk, chunk.size);
            ++scan->data_chunks;
        }
        // A missing pad byte after the last chunk is written back as a zero.
        scan->data_end = chunk.Next();
        pos = chunk.Next();
    }
    return ScanStatus::Ok;
}

// Writes the idx1 chunk at scan.data_end, walking movi again so that memory stays bounded
// whatever the number of chunks.
bool WriteIndex(const File& file, u64 movi_list_type_pos, u64 first_chunk, std::size_t stream_count,
                const MoviScan& scan) {
    constexpr std::size_t kEntriesPerWrite = 1024;
    std::vector<u8> block;
    block.reserve(kEntriesPerWrite * 16);

    const u64 index_pos = scan.data_end;
    u8 index_header[8];
    PutLe32(index_header, kIdx1);
    PutLe32(index_header + 4, static_cast<u32>(scan.data_chunks * 16));
    if (!file.Write(index_pos, index_header, sizeof index_header)) return false;

    u64 write_pos = index_pos + 8;
    u64 written = 0;
    auto flush = [&]() {
        if (block.empty()) return true;
        if (!file.Write(write_pos, block.data(), block.size())) return false;
        write_pos += block.size();
        block.clear();
        return true;
    };

    u64 pos = first_chunk;
    while (pos < scan.data_end) {
        ChunkHeader chunk;
        if (ReadChunkHeader(file, pos, &chunk) != ReadStatus::Ok) return false;
        const ChunkKind kind = Classify(chunk.id, stream_count);
        if (kind != ChunkKind::Data && kind != ChunkKind::Filler) return false;  // changed
        if (kind == ChunkKind::Data) {
            if (written == scan.data_chunks) return false;
            u8 entry[16];
            PutLe32(entry, chunk.id);
            // Every Motion JPEG frame and every block of PCM stands alone.
            PutLe32(entry + 4, kIndexKeyFrame);
            PutLe32(entry + 8, static_cast<u32>(chunk.pos - movi_list_type_pos));
            PutLe32(entry + 12, chunk.size);
            block.insert(block.end(), entry, entry + sizeof entry);
            ++written;
            if (block.size() == kEntriesPerWrite * 16 && !flush()) return false;
        }
        pos = chunk.Next();
    }
    return flush() && written == scan.data_chunks;
}

// strh dwLength in the stream's own units.
u32 StreamLength(const StreamHeader& stream, const StreamTotals& totals) {
    if (stream.type == kAuds) {
        if (stream.pcm && stream.block_align > 0) {
            // The multiplexer writes PCM with scale 1, rate = sample rate: units are samples.
            // Other writers use scale = block align, rate = bytes per second: samples again.
            const u64 samples = std::min<u64>(totals.bytes / stream.block_align, 0xFFFFFFFF);
            const u64 per_second = u64{stream.scale} * stream.samples_per_sec;
            if (stream.scale == 0 || stream.rate == 0 || stream.samples_per_sec == 0 ||
                per_second == stream.rate) {
                return static_cast<u32>(samples);
            }
            return ClampU32(samples * stream.rate / per_second);
        }
        if (stream.sample_size > 0) return ClampU32(totals.bytes / stream.sample_size);
    }
    return ClampU32(totals.chunks);
}

bool WriteHeaders(const File& file, const AviHeader& header, u64 movi_pos, const MoviScan& scan,
                  u64 file_end) {
    u64 video_frames = 0;
    bool have_video = false;
    for (std::size_t i = 0; i < header.streams.size(); ++i) {
        const StreamHeader& stream = header.streams[i];
        const StreamTotals& totals = scan.streams[i];
        if (stream.type == kVids && !have_video) {
            have_video = true;
            video_frames = totals.chunks;
        }
        if (!file.WriteLe32(stream.strh_pos + kStrhLength, StreamLength(stream, totals)))
            return false;
        if (totals.max_chunk > stream.suggested_buffer &&
            !file.WriteLe32(stream.strh_pos + kStrhSuggestedBuffer, totals.max_chunk)) {
            return false;
        }
    }
    const u32 frames = ClampU32(have_video ? video_frames : scan.streams[0].chunks);
    u32 flags = header.avih_flags | kAviHasIndex;
    if (header.streams.size() > 1) flags |= kAviIsInterleaved;
    if (!file.WriteLe32(header.avih_pos + kAvihFlags, flags) ||
        !file.WriteLe32(header.avih_pos + kAvihTotalFrames, frames)) {
        return false;
    }
    if (header.has_dmlh && !file.WriteLe32(header.dmlh_pos, frames)) return false;
    if (!file.WriteLe32(movi_pos + 4, static_cast<u32>(scan.data_end - movi_pos - 8))) return false;
    if (!file.Sync()) return false;
    // Last: until the RIFF size matches, the check sees the file as cut and repairs it again.
    return file.WriteLe32(4, static_cast<u32>(file_end - 8)) && file.Sync();
}

RepairOutcome Repair(const File& file, u64 file_size) {
    ChunkHeader hdrl;
    u32 type = 0;
    if (file_size < 12 + 12) return RepairOutcome::Unrepairable;
    if (ReadChunkHeader(file, 12, &hdrl) != ReadStatus::Ok || !ReadLe32At(file, 20, &type)) {
        return RepairOutcome::IoError;
    }
    if (hdrl.id != kList || type != kHdrl || hdrl.size < 4 || hdrl.size > kMaxHeaderListBytes ||
        hdrl.DataEnd() > file_size) {
        return RepairOutcome::Unrepairable;
    }
    std::vector<u8> body(hdrl.size);
    if (!file.Read(hdrl.DataPos(), body.data(), body.size())) return RepairOutcome::IoError;
    AviHeader header;
    if (!ParseHeaderList(body, hdrl.DataPos(), &header)) return RepairOutcome::Unrepairable;
    if (header.open_dml) return RepairOutcome::Unrepairable;

    // Between the header list and movi the multiplexer may leave JUNK or an INFO list.
    u64 pos = hdrl.Next();
    u64 movi_pos = 0;
    // movi and idx1 must still fit in the number of top-level chunks the check walks.
    for (int count = 1;; ++count) {
        if (count >= kMaxTopLevelChunks - 1 || pos + 12 > file_size) {
            return RepairOutcome::Unrepairable;
        }
        ChunkHeader chunk;
        if (ReadChunkHeader(file, pos, &chunk) != ReadStatus::Ok ||
            !ReadLe32At(file, pos + 8, &type)) {
            return RepairOutcome::IoError;
        }
        if (chunk.id == kList && type == kMovi) {
            movi_pos = pos;
            break;
        }
        if (!IsPrintableFourCc(chunk.id) || IsDataChunkId(chunk.id) || IsOpenDmlIndexId(chunk.id) ||
            chunk.id == kIdx1 || chunk.id == kRiff || (chunk.id == kList && chunk.size < 4) ||
            chunk.Next() > file_size) {
            return RepairOutcome::Unrepairable;
        }
        pos = chunk.Next();
    }

    const u64 first_chunk = movi_pos + 12;
    MoviScan scan;
    switch (ScanMovi(file, file_size, first_chunk, header.streams.size(), &scan)) {
        case ScanStatus::Ok:
            break;
        case ScanStatus::Unrepairable:
            return RepairOutcome::Unrepairable;
        case ScanStatus::Io:
            return RepairOutcome::IoError;
    }
    if (scan.data_chunks == 0) return RepairOutcome::Unrepairable;
    // Sound without a single picture: readers reject such a file, so it is not worth writing.
    for (std::size_t i = 0; i < header.streams.size(); ++i) {
        if (header.streams[i].type == kVids) {
            if (scan.streams[i].chunks == 0) return RepairOutcome::Unrepairable;
            break;
        }
    }
    const u64 file_end = scan.data_end + 8 + scan.data_chunks * 16;
    if (file_end > kMaxRiffChunkBytes) return RepairOutcome::Unrepairable;

    // From here on the file is written: cut the torn tail, append the index, fix the sizes.
    if (!file.Truncate(scan.data_end) ||
        !WriteIndex(file, movi_pos + 8, first_chunk, header.streams.size(), scan) || !file.Sync() ||
        !WriteHeaders(file, header, movi_pos, scan, file_end)) {
        return RepairOutcome::IoError;
    }
    return RepairOutcome::Repaired;
}

bool EndsWithAvi(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length <= 4) return false;
    const char* ext = name + length - 4;
    return ext[0] == '.' && (ext[1] | 0x20) == 'a' && (ext[2] | 0x20) == 'v' &&
           (ext[3] | 0x20) == 'i';
}

RepairOutcome RepairOpened(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return RepairOutcome::IoError;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EWOULDBLOCK ? RepairOutcome::Locked : RepairOutcome::IoError;
    return RepairAviFd(fd);  // the lock goes with the descriptor
}

}  // namespace

const char* RepairOutcomeName(RepairOutcome outcome) {
    switch (outcome) {
        case RepairOutcome::Complete:
            return "Complete";
        case RepairOutcome::Repaired:
            return "Repaired";
        case RepairOutcome::NotAvi:
            return "NotAvi";
        case RepairOutcome::Unrepairable:
            return "Unrepairable";
        case RepairOutcome::Locked:
            return "Locked";
        case RepairOutcome::IoError:
            return "IoError";
    }
    return "?";
}

RepairOutcome RepairAviFd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return RepairOutcome::IoError;
    }
    const File file(fd);
    const u64 file_size = static_cast<u64>(st.st_size);

    std::array<u8, 12> start{};
    const std::size_t have = static_cast<std::size_t>(std::min<u64>(file_size, start.size()));
    if (!file.Read(0, start.data(), have)) return RepairOutcome::IoError;
    static constexpr u8 kSignature[12] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
    for (std::size_t i = 0; i < have; ++i) {
        if ((i < 4 || i >= 8) && start[i] != kSignature[i]) return RepairOutcome::NotAvi;
    }
    // A recording cut within its first bytes.
    if (have < start.size()) return RepairOutcome::Unrepairable;

    switch (CheckComplete(file, file_size, Le32(&start[4]))) {
        case Check::Complete:
            return RepairOutcome::Complete;
        case Check::Io:
            return RepairOutcome::IoError;
        case Check::Incomplete:
            break;
    }
    return Repair(file, file_size);
}

RepairOutcome RepairAviFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return RepairOutcome::IoError;
    return RepairOpened(fd.get());
}

FolderRepairReport RepairAviFolder(const std::string& dir) {
    FolderRepairReport report;
    const std::unique_ptr<DIR, DirCloser> folder(::opendir(dir.c_str()));
    if (!folder) return report;
    const int dir_fd = ::dirfd(folder.get());
    while (const dirent* entry = ::readdir(folder.get())) {
        if (!EndsWithAvi(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        const UniqueFd fd(::openat(dir_fd, entry->d_name,
                                   O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
        const RepairOutcome outcome =
            fd.get() < 0 ? RepairOutcome::IoError : RepairOpened(fd.get());
        switch (outcome) {
            case RepairOutcome::Complete:
                ++report.complete;
                break;
            case RepairOutcome::Repaired:
                ++report.repaired;
                break;
            case RepairOutcome::NotAvi:
                ++report.not_avi;
                break;
            case RepairOutcome::Unrepairable:
                ++report.unrepairable;
                break;
            case RepairOutcome::Locked:
                ++report.locked;
                break;
            case RepairOutcome::IoError:
                ++report.io_errors;
                break;
        }
    }
    return report;
}

}  // namespace recording
