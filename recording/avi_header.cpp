/*
 * Reads the header list of an AVI file into an AviHeader and judges from it whether the file is
 * one of the program's own recordings. ReadAviHeader checks the LIST hdrl header behind the RIFF
 * header, bounds its size and reads the whole body into memory. ParseHeaderList walks that body
 * with ForEachSubChunk and hands each strl list to ParseStreamList, which appends one
 * StreamHeader. Every position stored is a file position, the body offset plus the body's own file
 * position. IsOwnRecording and StreamChunkId then work on the filled header only.
 */
#include "recording/avi_header.h"

namespace recording::avi {
namespace {

constexpr u32 kAvih = FourCc("avih");
constexpr u32 kStrl = FourCc("strl");
constexpr u32 kStrh = FourCc("strh");
constexpr u32 kStrf = FourCc("strf");
constexpr u32 kOdml = FourCc("odml");
constexpr u32 kDmlh = FourCc("dmlh");

constexpr u32 kAvihBytes = 56;
constexpr u32 kStrhType = 0;
constexpr u32 kStrhHandler = 4;
constexpr u32 kStrhScale = 20;
constexpr u32 kStrhRate = 24;
constexpr u32 kStrhSampleSize = 44;
constexpr u32 kStrhBytes = 48;
constexpr u32 kWaveFormatBytes = 14;  // through nBlockAlign
constexpr u32 kBitmapInfoBytes = 40;
constexpr u32 kBitmapCompression = 16;
constexpr u16 kWaveFormatPcm = 1;
// The multiplexer's header list is about 1.4 KB; anything far larger is not one of ours.
constexpr u32 kMaxHeaderListBytes = 1 << 20;
// Data chunk ids carry the stream number in two digits.
constexpr std::size_t kMaxStreams = 100;

// Sub-chunks of an in-memory list body; false when one runs past the end.
template <typename Visit>
bool ForEachSubChunk(const std::vector<u8>& body, std::size_t begin, std::size_t end,
                     Visit&& visit) {
    std::size_t pos = begin;
    while (pos < end) {
        if (end - pos < 8) return false;
        const u32 id = Le32(&body[pos]);
        const u32 size = Le32(&body[pos + 4]);
        // Compared by subtraction so that a size near 4 GiB cannot overflow pos + 8 + size.
        if (size > end - pos - 8) return false;
        if (!visit(id, pos + 8, static_cast<std::size_t>(size))) return false;
        // An odd size is followed by a pad byte: a 5-byte chunk at 100 puts the next one at 100 +
        // 8 + 5 + 1 = 114.
        pos += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    return true;
}

bool ParseStreamList(const std::vector<u8>& body, std::size_t begin, std::size_t end, u64 body_pos,
                     AviHeader* header) {
    StreamHeader stream;
    // An strf counts only after this list's strh, and only the first one does.
    bool have_strh = false, have_strf = false;
    const bool ok =
        ForEachSubChunk(body, begin, end, [&](u32 id, std::size_t data, std::size_t size) {
            const u8* p = &body[data];
            if (id == kStrh) {
                // A second strh or one shorter than 48 bytes fails the whole stream list.
                if (have_strh || size < kStrhBytes) return false;
                have_strh = true;
                stream.strh_pos = body_pos + data;
                stream.type = Le32(p + kStrhType);
                stream.handler = Le32(p + kStrhHandler);
                stream.scale = Le32(p + kStrhScale);
                stream.rate = Le32(p + kStrhRate);
                stream.suggested_buffer = Le32(p + kStrhSuggestedBuffer);
                stream.sample_size = Le32(p + kStrhSampleSize);
            } else if (id == kStrf && have_strh && !have_strf) {
                have_strf = true;
                // WAVEFORMAT fields: format tag at 0, samples per second at 4, block align at 12.
                if (stream.type == kAuds && size >= kWaveFormatBytes) {
                    stream.pcm = Le16(p) == kWaveFormatPcm;
                    stream.samples_per_sec = Le32(p + 4);
                    stream.block_align = Le16(p + 12);
                } else if (stream.type == kVids && size >= kBitmapInfoBytes) {
                    stream.compression = Le32(p + kBitmapCompression);
                }
            } else if ((id == kJunk || id == kIndx) && have_strf && stream.index_slot_pos == 0) {
                // The super index, or the room the multiplexer keeps for it.
                stream.index_slot_pos = body_pos + data - 8;
                // The slot position stored above is that of the chunk header, 8 bytes before the
                // data, unlike strh_pos; the size counts data bytes only.
                stream.index_slot_size = static_cast<u32>(size);
                // Super index header: longs per entry at 0, index type at 3, the chunk id it names
                // at 8.
                if (size >= 12) {
                    stream.index_slot_longs = Le16(p);
                    stream.index_slot_type = p[3];
                    stream.index_slot_chunk_id = Le32(p + 8);
                }
            }
            return true;
        });
    // A list without strh fails, as does a 101st stream, since data chunk ids carry only two
    // digits.
    if (!ok || !have_strh || header->streams.size() >= kMaxStreams) return false;
    header->streams.push_back(stream);
    return true;
}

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
                    header->has_odml = true;
                    // Only the dmlh position is kept; other sub-chunks of odml are passed over.
                    return ForEachSubChunk(
                        body, data + 4, data + size,
                        [&](u32 sub, std::size_t sub_data, std::size_t sub_size) {
                            if (sub == kDmlh && sub_size >= 4)
                                header->dmlh_pos = body_pos + sub_data;
                            return true;
                        });
                }
            }
            return true;
        });
    // At least one stream and exactly one avih are required.
    return ok && have_avih && !header->streams.empty();
}

}  // namespace

Step ReadAviHeader(File& file, u64 file_size, AviHeader* header) {
    ChunkHeader hdrl;
    u32 type = 0;
    // Room for the RIFF header (12 bytes) plus the LIST header and its type (12).
    if (file_size < 12 + 12) return Step::Unrepairable;
    if (!file.ReadHeader(12, &hdrl) || !file.ReadLe32(20, &type)) return Step::Io;
    // The size cap also bounds the allocation below.
    if (hdrl.id != kList || type != kHdrl || hdrl.size < 4 || hdrl.size > kMaxHeaderListBytes ||
        hdrl.DataEnd() > file_size) {
        return Step::Unrepairable;
    }
    std::vector<u8> body(hdrl.size);
    if (!file.Read(hdrl.DataPos(), body.data(), body.size())) return Step::Io;
    if (!ParseHeaderList(body, hdrl.DataPos(), header)) return Step::Unrepairable;
    header->hdrl_next = hdrl.Next();
    return Step::Ok;
}

u32 StreamChunkId(const AviHeader& header, std::size_t stream) {
    const u32 kind = header.streams[stream].type == kVids ? FourCc("00db") : FourCc("00wb");
    // Keeps the high two bytes of "00db" or "00wb" and writes the stream number's digits into the
    // low two: stream 1 of sound gives "01wb", stream 12 of video "12db".
    return (kind & 0xFFFF0000) | static_cast<u32>('0' + stream / 10) |
           static_cast<u32>('0' + stream % 10) << 8;
}

bool IsOwnRecording(const AviHeader& header) {
    const std::size_t count = header.streams.size();
    // One or two streams with an OpenDML header and its dmlh.
    if (count < 1 || count > 2 || !header.has_odml || header.dmlh_pos == 0) return false;
    const StreamHeader& video = header.streams[0];
    if (video.type != kVids || video.handler != kMjpg || video.compression != kMjpg) return false;
    if (count == 2) {
        const StreamHeader& sound = header.streams[1];
        // Sound must be PCM with a nonzero block align.
        if (sound.type != kAuds || !sound.pcm || sound.block_align == 0) return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const StreamHeader& stream = header.streams[i];
        // An index of indexes, four longs an entry, for this stream's chunks.
        if (stream.index_slot_pos == 0 || stream.index_slot_size != kSuperIndexSlotBytes ||
            stream.index_slot_longs != 4 || stream.index_slot_type != 0 ||
            stream.index_slot_chunk_id != StreamChunkId(header, i)) {
            return false;
        }
    }
    return true;
}

}  // namespace recording::avi
