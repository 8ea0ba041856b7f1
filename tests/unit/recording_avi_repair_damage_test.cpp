// Damaged recordings: what a repair must keep of each, and that it never leaves fewer pictures
// than a sequential reader (ffprobe) finds in the file before it.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/avi_repair.h"
#include "unit/recording_avi_repair_expect.h"
#include "unit/recording_avi_repair_fixture.h"

namespace {

using namespace avi_fixture;
using recording::RepairAviFile;
using recording::RepairOutcome;

// The size of the page of zeros one case writes; the source must also be longer than eight of
// these pages.
constexpr std::uint64_t kPageBytes = 4096;

// A recording killed in the middle: the header from the start (placeholder sizes, no index),
// the chunks of a complete recording up to a chunk boundary.
struct CutSource {
    // The start header followed by the complete recording's bytes up to the last kept chunk, with
    // the pad byte after an odd-sized chunk.
    std::string bytes;
    std::vector<Chunk> chunks;  // all whole
};

// Each case's make function builds the damaged bytes from one shared cut source and states what
// the repair should keep.
struct DamageCase {
    const char* name;
    // The damaged file and what its repair keeps (nullopt: the file stays as it is).
    std::function<void(const CutSource&, std::string* input, std::optional<Expected>* expected)>
        make;
};

// Flips bit number bit of the 4-byte little-endian size that follows the chunk's fourcc, in a copy
// of the bytes. Bit 24 flips mask 1 of byte pos+7, which changes the size by 2^24; bit 3 flips
// mask 8 of byte pos+4, which changes it by 8. Either way, the cases expect every chunk to be kept
// and decoded cleanly.
std::string FlipSizeBit(std::string bytes, const Chunk& chunk, int bit) {
    bytes[chunk.pos + 4 + bit / 8] =
        static_cast<char>(bytes[chunk.pos + 4 + bit / 8] ^ (1 << (bit % 8)));
    return bytes;
}

// Picks the video chunk at index count/2; for example, out of 50 video chunks it picks index 25.
const Chunk& MiddleVideoChunk(const CutSource& source) {
    std::vector<const Chunk*> video;
    for (const Chunk& chunk : source.chunks) {
        if (IsVideoChunk(chunk.id)) video.push_back(&chunk);
    }
    return *video[video.size() / 2];
}

const std::vector<DamageCase>& DamageCases() {
    // The cases are built once, on the first call, and every later call shares them.
    static const std::vector<DamageCase> cases = {
        {"cut inside a video frame",
         [](const CutSource& s, std::string* input, std::optional<Expected>* expected) {
             const Chunk& frame = MiddleVideoChunk(s);
             // The cut falls halfway through the frame's data, past its 8-byte header.
             const std::uint64_t cut = frame.pos + 8 + frame.size / 2;
             *input = s.bytes.substr(0, cut);
             *expected = KeptAfterCut(*input, s.chunks, cut);
         }},
        {"a page of zeros in the middle",
         [](const CutSource& s, std::string* input, std::optional<Expected>* expected) {
             // Half the file size rounded down to a whole page: a 100000-byte source gives 12
             // pages, so the page starts at 49152.
             const std::uint64_t page = s.bytes.size() / 2 / kPageBytes * kPageBytes;
             *input = s.bytes;
             std::fill_n(input->begin() + static_cast<std::ptrdiff_t>(page), kPageBytes, '\0');
             // A picture the page took the end of is no picture any more.
             Expected kept;
             for (const Chunk& chunk : s.chunks) {
                 // header_hit is true when the chunk's 8-byte header overlaps the zeroed page;
                 // data_hit is true when the chunk's data overlaps it.
                 const bool header_hit = chunk.pos + 8 > page && chunk.pos < page + kPageBytes;
                 const bool data_hit = chunk.pos + 8 < page + kPageBytes && chunk.End() > page;
                 // A chunk is kept unless its header was hit, or it is a video chunk that has lost
                 // a start or end marker. A kept video chunk that was hit may still have zeros
                 // inside it, so a clean decode is not expected.
                 if (header_hit || (IsVideoChunk(chunk.id) && !IsWholePicture(*input, chunk)))
                     continue;
                 kept.kept.push_back(chunk);
                 if (data_hit && IsVideoChunk(chunk.id)) kept.clean_decode = false;
             }
             *expected = kept;
         }},
        {"the end of a picture zeroed, its header whole",
         [](const CutSource& s, std::string* input, std::optional<Expected>* expected) {
             const Chunk& frame = MiddleVideoChunk(s);
             *input = s.bytes;
             // Zeros the second half of the frame's data, its FF D9 end included, and leaves its
             // header and start marker as they were.
             std::fill(input->begin() + static_cast<std::ptrdiff_t>(frame.pos + 8 + frame.size / 2),
                       input->begin() + static_cast<std::ptrdiff_t>(frame.End()), '\0');
             Expected kept;
             for (const Chunk& chunk : s.chunks) {
                 if (chunk.pos != frame.pos) kept.kept.push_back(chunk);
             }
             *expected = kept;
         }},
        {"a power cut: the last chunks' headers on the disk, their data not",
         [](const CutSource& s, std::string* input, std::optional<Expected>* expected) {
             *input = s.bytes;
             // The last six chunks lose their data but keep their headers.
             const std::size_t lost = s.chunks.size() - 6;
             for (std::size_t i = lost; i < s.chunks.size(); ++i) {
                 const Chunk& chunk = s.chunks[i];
                 std::fill(input->begin() + static_cast<std::ptrdiff_t>(chunk.pos + 8),
                           input->begin() + static_cast<std::ptrdiff_t>(chunk.End()), '\0');
             }
             // Sound of zeros is silence; pictures of zeros are none.
             Expected kept;
             for (std::size_t i = 0; i < s.chunks.size(); ++i) {
                 // Every earlier chunk is kept. Of the last six, only the non-video chunks are
                 // kept.
                 if (i < lost || !IsVideoChunk(s.chunks[i].id)) kept.kept.push_back(s.chunks[i]);
             }
             *expected = kept;
         }},
        {"a flipped high bit in a frame's size",
         [](const CutSource& s, std::string* input, std::optional<Expected>* expected) {
             *input = FlipSizeBit(s.bytes, MiddleVideoChunk(s), 24);
             *expected = Expected{s.chunks, true};
         }},
        {"a flipped low bit in a frame's size",
         [](const CutSource& s, std::string* input, std::optional<Expected>* expected) {
             *input = FlipSizeBit(s.bytes, MiddleVideoChunk(s), 3);
             *expected = Expected{s.chunks, true};
         }},
    };
    return cases;
}

class AviDamageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // If any tool is missing, GTEST_SKIP here stops the test body from running.
        for (const char* tool : {"gst-launch-1.0", "ffprobe", "ffmpeg"}) {
            if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_FALSE(dir_.path().empty());
    }

    TempDir dir_;
};

// Recordings of 60 frames, with every other format field left at its default.
const RecordingFormat kFormat{.frames = 60};

TEST_F(AviDamageTest, DamagedRecording_KeepsEveryIntactChunkAndNoFewerPicturesThanAReader) {
    RecordedStart recorded;
    // An empty string means the recording succeeded. Besides the complete file, it gives the
    // header as it was written at the start of recording.
    ASSERT_EQ(RecordCompleteAndStart(dir_, kFormat, &recorded), "");
    const std::string& complete = recorded.complete;
    const AviLayout* layout = &recorded.layout;
    const std::string& start_header = recorded.start_header;
    // The chunk positions come from the complete file's layout, so they only fit the cut source if
    // both headers put the movi list at the same offset.
    ASSERT_EQ(FindMoviList(start_header), layout->movi_pos) << "header layouts differ";

    // Cut at a chunk boundary near the end, so that the damage of a case is all there is.
    CutSource source;
    // Drops the last four chunks, so the cut falls well inside the recording.
    source.chunks.assign(layout->chunks.begin(), layout->chunks.end() - 4);
    // Rounds up to the pad byte after an odd-sized chunk, since RIFF chunks are word-aligned; for
    // example, a 1001-byte chunk gets one more byte.
    const std::uint64_t cut = source.chunks.back().End() + (source.chunks.back().size & 1);
    source.bytes = start_header + complete.substr(start_header.size(), cut - start_header.size());
    // Over eight pages, so the zeroed page in the middle lands well inside the chunks.
    ASSERT_GT(source.bytes.size(), 8 * kPageBytes);

    for (const DamageCase& damage : DamageCases()) {
        SCOPED_TRACE(damage.name);
        std::string input;
        std::optional<Expected> expected;
        damage.make(source, &input, &expected);
        const std::string path = dir_.File("damaged.avi");
        ASSERT_TRUE(WriteAll(path, input));
        // Counts the pictures a sequential reader decodes before the repair, to compare with the
        // count after it.
        const long before = DecodablePictures(path);

        // Every damage case must be repaired, not reported as complete or foreign.
        ASSERT_EQ(RepairAviFile(path), RepairOutcome::Repaired);
        ExpectRepairedTo(path, input, *expected, kFormat);
        EXPECT_GE(DecodablePictures(path), before);
        // A fatal failure inside ExpectRepairedTo returns only from that helper; this check ends
        // the loop as well.
        if (HasFatalFailure()) return;
    }
}

// A file is left as it is: byte for byte, and readers find in it what they found before.
void ExpectUntouched(const std::string& path, const std::string& bytes, RepairOutcome outcome) {
    // Reads the frame count before the repair, to check that readers find the same count after it.
    const ProbeCounts before = Probe(path);
    EXPECT_EQ(RepairAviFile(path), outcome);
    // Compares with == so that a failure does not print both whole files.
    EXPECT_TRUE(ReadAll(path) == bytes) << "the file was written";
    EXPECT_EQ(Probe(path).video_frames, before.video_frames);
}

TEST_F(AviDamageTest, CompleteRecordingWithBytesAfterIt_IsLeftAsItIs) {
    const std::string path = dir_.File("complete.avi");
    ASSERT_EQ(RecordComplete(path, kFormat), "");
    // A page of trailing zeros and a page of other bytes must both leave the recording Complete
    // and unwritten.
    for (const char fill : {'\0', '\xAB'}) {
        const std::string bytes = ReadAll(path) + std::string(kPageBytes, fill);
        const std::string longer = dir_.File("longer.avi");
        ASSERT_TRUE(WriteAll(longer, bytes));
        ExpectUntouched(longer, bytes, RepairOutcome::Complete);
        // The trailing bytes do not change the frame count readers find.
        EXPECT_EQ(Probe(longer).video_frames, kFormat.frames);
    }
}

TEST_F(AviDamageTest, ForeignEncodersFile_IsLeftAsItIsCompleteOrCut) {
    // MPEG-4 with a key frame every 12: its index tells key frames from the others.
    const std::string path = dir_.File("foreign.avi");
    // Makes an AVI with ffmpeg's MPEG-4 encoder: 60 frames at 160×120.
    const ProcessResult made = RunProcess(
        {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30",
         "-frames:v", "60", "-c:v", "mpeg4", "-g", "12", path},
        std::chrono::seconds(60));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string complete = ReadAll(path);

    const std::string longer = dir_.File("foreign longer.avi");
    ASSERT_TRUE(WriteAll(longer, complete + std::string(kPageBytes, '\x55')));
    // The whole file with a page after it is still reported Complete and left unwritten.
    ExpectUntouched(longer, ReadAll(longer), RepairOutcome::Complete);

    const std::string cut = dir_.File("foreign cut.avi");
    ASSERT_TRUE(WriteAll(cut, complete.substr(0, complete.size() * 2 / 3)));
    // Cut to two thirds, this file is reported Foreign and left byte for byte as it was.
    ExpectUntouched(cut, ReadAll(cut), RepairOutcome::Foreign);
}

}  // namespace
