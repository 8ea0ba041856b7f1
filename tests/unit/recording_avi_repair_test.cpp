#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/avi_repair.h"
#include "unit/recording_avi_repair_fixture.h"

namespace recording {
// Outcomes by name in failure messages.
void PrintTo(RepairOutcome outcome, std::ostream* out) { *out << RepairOutcomeName(outcome); }
}  // namespace recording

namespace {

using namespace avi_fixture;
using recording::RepairAviFile;
using recording::RepairAviFolder;
using recording::RepairOutcome;

constexpr std::uint32_t kIndexKeyFrame = 0x10;
constexpr std::uint32_t kAudioBytesPerSample = 2;  // mono, 16-bit

bool IsVideoChunk(const std::string& id) {
    return id.compare(2, 2, "db") == 0 || id.compare(2, 2, "dc") == 0;
}
bool IsAudioChunk(const std::string& id) { return id.compare(2, 2, "wb") == 0; }

std::uint32_t Le32At(const std::string& bytes, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Mtime {
    timespec when{};
    bool operator==(const Mtime& other) const {
        return when.tv_sec == other.when.tv_sec && when.tv_nsec == other.when.tv_nsec;
    }
};

Mtime MtimeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return {st.st_mtim};
}

// An old modification time, so that any write would show in it.
void AgeFile(const std::string& path) {
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::uint32_t VideoFrames(const std::vector<Chunk>& chunks) {
    std::uint32_t frames = 0;
    for (const Chunk& chunk : chunks) frames += IsVideoChunk(chunk.id) ? 1 : 0;
    return frames;
}

// Checks that a repaired file holds exactly `kept` (chunks of `source`, at the same places, with
// the same bytes), indexes them, counts them in its headers, and that the readers agree.
void ExpectRepairedTo(const std::string& path, const std::string& source,
                      const std::vector<Chunk>& kept, const RecordingFormat& format) {
    const std::string bytes = ReadAll(path);
    std::string why;
    const std::optional<AviLayout> layout = ParseCompleteAvi(bytes, &why);
    ASSERT_TRUE(layout) << why;
    ASSERT_FALSE(kept.empty());

    ASSERT_EQ(layout->chunks.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(layout->chunks[i].pos, kept[i].pos) << "chunk " << i;
        EXPECT_EQ(layout->chunks[i].id, kept[i].id) << "chunk " << i;
        EXPECT_EQ(layout->chunks[i].size, kept[i].size) << "chunk " << i;
    }
    const std::uint64_t data_begin = layout->movi_pos + 12;
    const std::uint64_t data_end = kept.back().End();
    EXPECT_TRUE(bytes.compare(data_begin, data_end - data_begin, source, data_begin,
                              data_end - data_begin) == 0)
        << "the kept chunks' bytes changed";

    ASSERT_TRUE(layout->has_index);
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
            EXPECT_EQ(std::uint64_t{stream.length} * stream.scale * format.audio_rate,
                      samples * stream.rate);
        }
    }

    const ProbeCounts probe = Probe(path);
    EXPECT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.video_frames, frames);
    EXPECT_EQ(probe.video_packets, frames);
    EXPECT_EQ(probe.audio_packets, format.with_audio ? long{audio_chunks} : -1);
    EXPECT_TRUE(probe.has_duration) << "no duration: the index was not used";
    EXPECT_EQ(DecodeErrors(path), "");

    // The next start finds nothing to do.
    EXPECT_EQ(RepairAviFile(path), RepairOutcome::Complete);
    EXPECT_TRUE(ReadAll(path) == bytes) << "a repaired file was written again";
}

// Whole chunks of a complete recording that survive a cut at `cut` bytes.
std::vector<Chunk> WholeChunksBefore(const AviLayout& layout, std::uint64_t cut) {
    std::vector<Chunk> whole;
    for (const Chunk& chunk : layout.chunks) {
        if (chunk.End() <= cut) whole.push_back(chunk);
    }
    return whole;
}

struct CutPoint {
    const char* name;
    // Where to cut the complete recording; nullopt when the recording has no such place.
    std::function<std::optional<std::uint64_t>(const AviLayout&)> at;
    std::size_t zero_tail = 0;  // zeros after the cut, as a power loss leaves them
};

std::uint64_t PaddedEnd(const Chunk& chunk) { return chunk.End() + (chunk.size & 1); }

const Chunk& NthVideoChunk(const AviLayout& layout, std::size_t n) {
    std::size_t seen = 0;
    for (const Chunk& chunk : layout.chunks) {
        if (IsVideoChunk(chunk.id) && seen++ == n) return chunk;
    }
    return layout.chunks.back();
}

const std::vector<CutPoint>& CutPoints() {
    static const std::vector<CutPoint> points = {
        {"inside the header list", [](const AviLayout&) { return 200; }},
        {"inside the movi list header", [](const AviLayout& l) { return l.movi_pos + 6; }},
        {"right after the header", [](const AviLayout& l) { return l.movi_pos + 12; }},
        {"inside the first chunk header", [](const AviLayout& l) { return l.chunks[0].pos + 5; }},
        {"inside the first chunk", [](const AviLayout& l) { return l.chunks[0].pos + 20; }},
        {"after the first chunk", [](const AviLayout& l) { return PaddedEnd(l.chunks[0]); }},
        {"inside a chunk header",
         [](const AviLayout& l) { return l.chunks[l.chunks.size() / 2].pos + 3; }},
        {"inside a video frame",
         [](const AviLayout& l) {
             const Chunk& frame = NthVideoChunk(l, 10);
             return frame.pos + 8 + frame.size / 2;
         }},
        {"at a chunk boundary",
         [](const AviLayout& l) { return l.chunks[l.chunks.size() * 2 / 3].pos; }},
        {"after an odd-sized chunk, before its pad byte",
         [](const AviLayout& l) -> std::optional<std::uint64_t> {
             for (std::size_t i = l.chunks.size() / 2; i < l.chunks.size(); ++i) {
                 if (l.chunks[i].size & 1) return l.chunks[i].End();
             }
             return std::nullopt;
         }},
        {"just before the index", [](const AviLayout& l) { return l.index_pos; }},
        {"inside the index", [](const AviLayout& l) { return l.index_pos + 8 + 16 * 3 + 5; }},
        {"zeros after a chunk boundary",
         [](const AviLayout& l) { return l.chunks[l.chunks.size() / 3].pos; }, 8192},
    };
    return points;
}

class AviRepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"gst-launch-1.0", "ffprobe", "ffmpeg"}) {
            if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_FALSE(dir_.path().empty());
    }

    // A complete recording and its layout.
    std::string Record(const std::string& name, const RecordingFormat& format, AviLayout* layout) {
        const std::string path = dir_.File(name);
        const std::string error = RecordComplete(path, format);
        EXPECT_EQ(error, "");
        const std::string bytes = ReadAll(path);
        std::string why;
        const std::optional<AviLayout> parsed = ParseCompleteAvi(bytes, &why);
        EXPECT_TRUE(parsed) << why;
        if (parsed) *layout = *parsed;
        return bytes;
    }

    TempDir dir_;
};

const RecordingFormat kVideoAndSound{};
const RecordingFormat kVideoOnly{.with_audio = false};

TEST_F(AviRepairTest, CutRecording_KeepsTheWholeChunksAndReadsBackWithIndex) {
    for (const RecordingFormat& format : {kVideoAndSound, kVideoOnly}) {
        SCOPED_TRACE(format.with_audio ? "video and sound" : "video only");
        AviLayout layout;
        const std::string complete = Record("complete.avi", format, &layout);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(layout.has_index);
        ASSERT_GE(layout.chunks.size(), 30u);

        // The header as avimux writes it when a recording starts, from a killed recording of
        // the same format; the cuts of the complete file carry its final header.
        const std::string killed_path = dir_.File("killed.avi");
        ASSERT_EQ(RecordKilled(killed_path, format, 1), "");
        const std::string killed = ReadAll(killed_path);
        ASSERT_EQ(FindMoviList(killed), layout.movi_pos) << "header layouts differ";
        const std::string start_header = killed.substr(0, layout.movi_pos + 12);
        ASSERT_NE(start_header, complete.substr(0, layout.movi_pos + 12));

        for (const bool final_header : {true, false}) {
            SCOPED_TRACE(final_header ? "final header" : "header from the start");
            const std::string full =
                final_header ? complete : start_header + complete.substr(start_header.size());
            for (const CutPoint& point : CutPoints()) {
                SCOPED_TRACE(point.name);
                const std::optional<std::uint64_t> cut = point.at(layout);
                ASSERT_TRUE(cut) << "the recording has no such place";
                ASSERT_LT(*cut, full.size());
                const std::string input = full.substr(0, *cut) + std::string(point.zero_tail, '\0');
                const std::string path = dir_.File("cut.avi");
                ASSERT_TRUE(WriteAll(path, input));

                const std::vector<Chunk> kept = WholeChunksBefore(layout, *cut);
                const RepairOutcome outcome = RepairAviFile(path);
                // Sound without a single picture is not worth a file that readers reject.
                if (VideoFrames(kept) == 0) {
                    EXPECT_EQ(outcome, RepairOutcome::Unrepairable);
                    EXPECT_TRUE(ReadAll(path) == input) << "an unrepairable file was written";
                } else {
                    ASSERT_EQ(outcome, RepairOutcome::Repaired);
                    ExpectRepairedTo(path, input, kept, format);
                }
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Chunks whose headers say they end within the file, from the start of movi until the first
// that does not (what a killed recording holds).
std::vector<Chunk> WholeChunksOfCutFile(const std::string& bytes, std::uint64_t movi_pos) {
    std::vector<Chunk> whole;
    std::uint64_t pos = movi_pos + 12;
    while (pos + 8 <= bytes.size()) {
        const Chunk chunk{pos, bytes.substr(pos, 4), Le32At(bytes, pos + 4)};
        if (!IsVideoChunk(chunk.id) && !IsAudioChunk(chunk.id)) break;
        if (chunk.End() > bytes.size()) break;
        whole.push_back(chunk);
        pos = chunk.End() + (chunk.size & 1);
    }
    return whole;
}

TEST_F(AviRepairTest, KilledRecording_KeepsItsWholeFramesAndReadsBackWithIndex) {
    for (const RecordingFormat& format : {kVideoAndSound, kVideoOnly}) {
        SCOPED_TRACE(format.with_audio ? "video and sound" : "video only");
        const std::string path = dir_.File("killed.avi");
        ASSERT_EQ(RecordKilled(path, format, 130 * 1024), "");
        const std::string input = ReadAll(path);
        const std::uint64_t movi_pos = FindMoviList(input);
        ASSERT_NE(movi_pos, 0u);
        // Still the sizes of the start: the RIFF ends before the first chunk.
        ASSERT_LT(Le32At(input, 4) + std::uint64_t{8}, input.size());
        const std::vector<Chunk> kept = WholeChunksOfCutFile(input, movi_pos);
        ASSERT_GT(kept.size(), 10u);

        ASSERT_EQ(RepairAviFile(path), RepairOutcome::Repaired);
        ExpectRepairedTo(path, input, kept, format);
        if (HasFatalFailure()) return;
    }
}

TEST_F(AviRepairTest, CompleteRecording_IsLeftByteForByteWithItsTime) {
    for (const RecordingFormat& format : {kVideoAndSound, kVideoOnly}) {
        SCOPED_TRACE(format.with_audio ? "video and sound" : "video only");
        AviLayout layout;
        const std::string bytes = Record("complete.avi", format, &layout);
        ASSERT_FALSE(HasFailure());
        const std::string path = dir_.File("complete.avi");
        AgeFile(path);
        const Mtime before = MtimeOf(path);

        EXPECT_EQ(RepairAviFile(path), RepairOutcome::Complete);
        EXPECT_TRUE(ReadAll(path) == bytes);
        EXPECT_TRUE(MtimeOf(path) == before);
    }
}

TEST_F(AviRepairTest, Folder_RepairsCutFilesAndLeavesEveryOtherFileAsItWas) {
    AviLayout layout;
    const std::string complete = Record("source.avi", kVideoAndSound, &layout);
    ASSERT_FALSE(HasFailure());
    const std::string cut = complete.substr(0, layout.chunks[layout.chunks.size() / 2].pos + 100);

    TempDir other;
    const std::string records = dir_.File("Records");
    ASSERT_EQ(mkdir(records.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((records + "/old.avi").c_str(), 0755), 0);
    struct Entry {
        std::string name;
        std::string bytes;
        bool repaired;
    };
    const std::vector<Entry> entries = {
        {"2024-05-01 10.00.00 .avi", complete, false},
        {"2024-05-01 11.00.00 .avi", cut, true},
        {"UPPER.AVI", cut, true},
        {"notes.avi", "not a recording\n", false},
        {"empty.avi", "", false},
        {"cut in header.avi", complete.substr(0, 300), false},
        {"locked.avi", cut, false},
        {"cut.avi.part", cut, false},
        {"old.avi/inside.avi", cut, false},
    };
    for (const Entry& entry : entries) {
        const std::string path = records + "/" + entry.name;
        ASSERT_TRUE(WriteAll(path, entry.bytes)) << entry.name;
        AgeFile(path);
    }
    const std::string target = other.File("target.avi");
    ASSERT_TRUE(WriteAll(target, cut));
    ASSERT_EQ(symlink(target.c_str(), (records + "/link.avi").c_str()), 0);

    // Another process still recording holds the lock.
    const int holder = open((records + "/locked.avi").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(RepairAviFile(records + "/locked.avi"), RepairOutcome::Locked);

    const recording::FolderRepairReport report = RepairAviFolder(records);
    close(holder);

    EXPECT_EQ(report.complete, 1);
    EXPECT_EQ(report.repaired, 2);
    EXPECT_EQ(report.not_avi, 1);
    EXPECT_EQ(report.unrepairable, 2);
    EXPECT_EQ(report.locked, 1);
    EXPECT_EQ(report.io_errors, 0);
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        const std::string path = records + "/" + entry.name;
        if (entry.repaired) {
            EXPECT_EQ(RepairAviFile(path), RepairOutcome::Complete);
            EXPECT_TRUE(ReadAll(path).size() > cut.size());
        } else {
            EXPECT_TRUE(ReadAll(path) == entry.bytes);
            EXPECT_TRUE(MtimeOf(path).when.tv_sec == 1000000000);
        }
    }
    EXPECT_TRUE(ReadAll(target) == cut) << "the link was followed";
}

TEST(AviRepairFolder, MissingFolder_GivesAnEmptyReport) {
    const TempDir dir;
    const recording::FolderRepairReport report = RepairAviFolder(dir.File("none"));
    EXPECT_EQ(report.complete + report.repaired + report.not_avi + report.unrepairable +
                  report.locked + report.io_errors,
              0);
}

}  // namespace
