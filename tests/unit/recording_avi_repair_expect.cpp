/*
 * Works out which chunks a repair should keep and checks a repaired file against that. Damage
 * cases build an Expected from KeptAfterCut or IsWholePicture. ExpectRepairedTo first trims the
 * audio with SoundEndedWithPicture, then parses the repaired file. It compares its non-JUNK chunks
 * and their bytes with the source, and checks the index entries, the frame counts in the headers
 * and the stream lengths. It also checks what ffprobe finds, and that a second repair calls the
 * file Complete and writes nothing.
 */
#include "unit/recording_avi_repair_expect.h"

#include <optional>

namespace recording {
// gtest finds this by argument-dependent lookup and prints a RepairOutcome by its name in failure
// messages.
void PrintTo(RepairOutcome outcome, std::ostream* out) { *out << RepairOutcomeName(outcome); }
}  // namespace recording

namespace avi_fixture {
namespace {

// The key-frame flag of an AVI index entry; every entry of a repaired index is expected to carry
// it.
constexpr std::uint32_t kIndexKeyFrame = 0x10;
// Also used to round torn chunks of any non-video kind down to whole samples.
constexpr std::uint32_t kAudioBytesPerSample = 2;  // mono, 16-bit
// Converts between pictures and audio samples, as in frames × audio_rate / 30.
constexpr std::uint64_t kFrameRate = 30;

}  // namespace

// Classifies a chunk by the last two characters of its id: "db" or "dc" means video, and "wb"
// means audio.
bool IsVideoChunk(const std::string& id) {
    return id.compare(2, 2, "db") == 0 || id.compare(2, 2, "dc") == 0;
}
bool IsAudioChunk(const std::string& id) { return id.compare(2, 2, "wb") == 0; }

std::uint32_t Le32At(const std::string& bytes, std::size_t pos) {
    // Bytes 01 02 00 00 give 0x0201, which is 513.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t VideoFrames(const std::vector<Chunk>& chunks) {
    std::uint32_t frames = 0;
    for (const Chunk& chunk : chunks) frames += IsVideoChunk(chunk.id) ? 1 : 0;
    return frames;
}

// Checks only the markers at the two ends of the data, so a picture zeroed in its middle still
// counts as whole.
bool IsWholePicture(const std::string& bytes, const Chunk& chunk) {
    return chunk.size >= 4 && chunk.End() <= bytes.size() &&
           bytes.compare(chunk.pos + 8, 2, "\xFF\xD8") == 0 &&
           bytes.compare(chunk.End() - 2, 2, "\xFF\xD9") == 0;
}

std::optional<Chunk> TornChunkKept(const Chunk& chunk, std::uint64_t cut) {
    // A picture without its end is no picture to a player.
    if (cut <= chunk.pos + 8 || IsVideoChunk(chunk.id)) return std::nullopt;
    // With pos 1000 and the cut at 1013, 5 bytes are present; rounding down gives 4, so a chunk of
    // size 4 is kept.
    std::uint64_t present = cut - chunk.pos - 8;
    present -= present % kAudioBytesPerSample;
    if (present == 0) return std::nullopt;
    return Chunk{chunk.pos, chunk.id, static_cast<std::uint32_t>(present)};
}

Expected KeptAfterCut(const std::string& bytes, const std::vector<Chunk>& chunks,
                      std::uint64_t cut) {
    Expected expected;
    for (const Chunk& chunk : chunks) {
        // A chunk that ends at or before the cut is kept, unless it is a video chunk without both
        // markers.
        if (chunk.End() <= cut) {
            if (!IsVideoChunk(chunk.id) || IsWholePicture(bytes, chunk))
                expected.kept.push_back(chunk);
        } else {
            // The first chunk the cut crosses may be kept in part; the break then drops every
            // chunk after it.
            const std::optional<Chunk> torn = TornChunkKept(chunk, cut);
            if (torn) expected.kept.push_back(*torn);
            break;
        }
    }
    return expected;
}

std::vector<Chunk> SoundEndedWithPicture(const std::vector<Chunk>& chunks,
                                         const RecordingFormat& format) {
    if (!format.with_audio) return chunks;
    // The sample at which the last picture ends; for example, 60 frames at 8000 Hz gives 16000
    // samples.
    const std::uint64_t end = std::uint64_t{VideoFrames(chunks)} * format.audio_rate / kFrameRate;
    std::vector<Chunk> kept;
    std::uint64_t before = 0;
    for (const Chunk& chunk : chunks) {
        if (!IsAudioChunk(chunk.id)) {
            kept.push_back(chunk);
            continue;
        }
        const std::uint64_t samples = chunk.size / kAudioBytesPerSample;
        // An audio chunk that ends by that sample is kept whole. One that straddles it is trimmed
        // to end there. Chunks that start at or after it are dropped.
        if (before + samples <= end) {
            kept.push_back(chunk);
        } else if (before < end) {
            const auto bytes = static_cast<std::uint32_t>((end - before) * kAudioBytesPerSample);
            // Bytes left between the trimmed data and the padded end. Eight or more leave room for
            // a chunk header to cover them; otherwise the chunk is kept whole. For example, a trim
            // at 400 of 800 bytes leaves 400, so the chunk becomes size 400.
            const std::uint64_t left = chunk.End() + (chunk.size & 1) - (chunk.pos + 8 + bytes);
            kept.push_back(left >= 8 ? Chunk{chunk.pos, chunk.id, bytes} : chunk);
        }
        before += samples;
    }
    return kept;
}

void ExpectRepairedTo(const std::string& path, const std::string& source, const Expected& expected,
                      const RecordingFormat& format) {
    const std::vector<Chunk> kept = SoundEndedWithPicture(expected.kept, format);
    const std::string bytes = ReadAll(path);
    std::string why;
    const std::optional<AviLayout> layout = ParseCompleteAvi(bytes, &why);
    ASSERT_TRUE(layout) << why;
    // A repair that keeps no chunk fails here.
    ASSERT_FALSE(kept.empty());

    // Damage stays inside movi as JUNK; everything else is the kept chunks.
    std::vector<Chunk> data;
    // The repair leaves damaged bytes inside movi as JUNK chunks; everything else must be exactly
    // the kept chunks, in order.
    for (const Chunk& chunk : layout->chunks) {
        if (chunk.id != "JUNK") data.push_back(chunk);
    }
    ASSERT_EQ(data.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(data[i].pos, kept[i].pos) << "chunk " << i;
        EXPECT_EQ(data[i].id, kept[i].id) << "chunk " << i;
        EXPECT_EQ(data[i].size, kept[i].size) << "chunk " << i;
        // Each kept chunk's data must sit at the same offset with the same bytes as in the source.
        EXPECT_TRUE(bytes.compare(kept[i].pos + 8, kept[i].size, source, kept[i].pos + 8,
                                  kept[i].size) == 0)
            << "chunk " << i << ": its bytes changed";
    }

    ASSERT_TRUE(layout->has_index);
    // The index has one entry per kept chunk, in the same order.
    ASSERT_EQ(layout->index.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const IndexEntry& entry = layout->index[i];
        EXPECT_EQ(entry.id, kept[i].id) << "entry " << i;
        EXPECT_EQ(entry.flags & kIndexKeyFrame, kIndexKeyFrame) << "entry " << i;
        // Offsets count from the movi list's fourcc.
        EXPECT_EQ(layout->movi_pos + 8 + entry.offset, kept[i].pos) << "entry " << i;
        EXPECT_EQ(entry.size, kept[i].size) << "entry " << i;
    }

    std::uint32_t frames = 0, audio_chunks = 0;
    std::uint64_t audio_bytes = 0;
    for (const Chunk& chunk : kept) {
        if (IsVideoChunk(chunk.id)) ++frames;
        if (IsAudioChunk(chunk.id)) {
            ++audio_chunks;
            audio_bytes += chunk.size;
        }
    }
    // Sound never runs on past the last picture (by more than the few samples a chunk header
    // could not take).
    if (format.with_audio) {
        // Multiplied through by 30, this allows at most 3 samples past the last picture: a
        // remainder under 8 bytes is kept whole by SoundEndedWithPicture, and such a remainder
        // holds at most 3 samples.
        EXPECT_LE(audio_bytes / kAudioBytesPerSample * kFrameRate,
                  std::uint64_t{frames} * format.audio_rate + 3 * kFrameRate)
            << "sound of " << audio_bytes / kAudioBytesPerSample << " samples for " << frames
            << " pictures";
    }
    // The main header and the OpenDML header must both count the kept pictures.
    EXPECT_EQ(layout->avih_total_frames, frames);
    ASSERT_TRUE(layout->dmlh_frames) << "avimux writes an OpenDML header";
    EXPECT_EQ(*layout->dmlh_frames, frames);
    ASSERT_EQ(layout->streams.size(), format.with_audio ? 2u : 1u);
    for (const StreamInfo& stream : layout->streams) {
        if (stream.type == "vids") {
            EXPECT_EQ(stream.length, frames);
        } else {
            ASSERT_EQ(stream.type, "auds");
            // The stream's length in its own time units gives the duration of the sound kept.
            const std::uint64_t samples = audio_bytes / kAudioBytesPerSample;
            // The two sides compare durations: length × scale / rate seconds against samples /
            // audio_rate seconds.
            EXPECT_EQ(std::uint64_t{stream.length} * stream.scale * format.audio_rate,
                      samples * stream.rate);
        }
    }

    const ProbeCounts probe = Probe(path);
    if (expected.clean_decode) {
        EXPECT_TRUE(probe.ok) << probe.error;
    }
    EXPECT_EQ(probe.video_frames, frames);
    EXPECT_EQ(probe.video_packets, frames);
    // The test expects Probe to give -1 audio packets when there is no audio stream.
    EXPECT_EQ(probe.audio_packets, format.with_audio ? long{audio_chunks} : -1);
    EXPECT_TRUE(probe.has_duration) << "no duration: the index was not used";
    if (expected.clean_decode) {
        EXPECT_EQ(DecodeErrors(path), "");
    }

    // The next start finds nothing to do.
    EXPECT_EQ(recording::RepairAviFile(path), recording::RepairOutcome::Complete);
    EXPECT_TRUE(ReadAll(path) == bytes) << "a repaired file was written again";
}

}  // namespace avi_fixture
