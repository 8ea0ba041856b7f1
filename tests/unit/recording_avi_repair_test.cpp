/*
 * Tests the AVI repair on recordings made with external tools. Complete files are cut at chosen
 * places, carrying either their final header or the header written when recording began, and each
 * repaired file is checked against what the fixture expects to survive the cut. Other tests cover
 * a killed recording, an index long enough to need several writes, a complete file that must stay
 * untouched down to its modification time, and a folder scan whose report counts each kind of
 * file. The AviRepairTest fixture skips unless all three tools exist, and its Record helper parses
 * each complete recording into the layout the cut points are computed from.
 */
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
#include "unit/recording_avi_repair_expect.h"
#include "unit/recording_avi_repair_fixture.h"

namespace {

using namespace avi_fixture;
using recording::RepairAviFile;
using recording::RepairAviFolder;
using recording::RepairOutcome;

// Compares modification times to the nanosecond, since timespec has no equality operator of its
// own.
struct Mtime {
    timespec when{};
    bool operator==(const Mtime& other) const {
        return when.tv_sec == other.when.tv_sec && when.tv_nsec == other.when.tv_nsec;
    }
};

Mtime MtimeOf(const std::string& path) {
    struct stat st {};
    // The result of stat is not checked, so a missing file leaves st zeroed and reads as time
    // zero.
    stat(path.c_str(), &st);
    return {st.st_mtim};
}

// An old modification time, so that any write would show in it.
void AgeFile(const std::string& path) {
    // Sets both the access and modification times to 1000000000 seconds after the epoch; the
    // folder test checks tv_sec against this same value.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A named place where a test truncates a complete recording, computed from that recording's parsed
// layout.
struct CutPoint {
    const char* name;
    // Where to cut the complete recording; nullopt when the recording has no such place.
    std::function<std::optional<std::uint64_t>(const AviLayout&)> at;
    std::size_t zero_tail = 0;  // zeros after the cut, as a power loss leaves them
};

// Adds the RIFF pad byte that follows odd-sized data: with End() at 1001, a size of 5 gives 1002,
// while a size of 4 leaves 1001.
std::uint64_t PaddedEnd(const Chunk& chunk) { return chunk.End() + (chunk.size & 1); }

// Counts only video chunks, so n = 10 gives the eleventh. With fewer video chunks than that it
// falls back to the last chunk of any kind, which requires layout.chunks to be non-empty.
const Chunk& NthVideoChunk(const AviLayout& layout, std::size_t n) {
    std::size_t seen = 0;
    for (const Chunk& chunk : layout.chunks) {
        // Thanks to short-circuit evaluation, seen is incremented only for video chunks.
        if (IsVideoChunk(chunk.id) && seen++ == n) return chunk;
    }
    return layout.chunks.back();
}

// Built once and shared by every test iteration. Most offsets come from the layout, so they land
// on the same structure in both formats. The index cut skips the 8-byte idx1 header and three
// 16-byte entries, landing 5 bytes into the fourth entry. Only the last point appends zeros, 8192
// of them.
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
             // pos + 8 skips the chunk's id and size, and half the data lands mid-frame: a
             // 4000-byte frame at 10000 is cut at 12008.
             return frame.pos + 8 + frame.size / 2;
         }},
        {"at a chunk boundary",
         [](const AviLayout& l) { return l.chunks[l.chunks.size() * 2 / 3].pos; }},
        {"after an odd-sized chunk, before its pad byte",
         [](const AviLayout& l) -> std::optional<std::uint64_t> {
             // Searches from the middle of the movi list for the first odd size and cuts at End(),
             // which leaves out the pad byte.
             for (std::size_t i = l.chunks.size() / 2; i < l.chunks.size(); ++i) {
                 if (l.chunks[i].size & 1) return l.chunks[i].End();
             }
             // If every later chunk has an even size, the test's assertion on the cut fails.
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
            // GTEST_SKIP in SetUp marks the test as skipped, and its body does not run.
            if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_FALSE(dir_.path().empty());
    }

    // A complete recording and its layout.
    std::string Record(const std::string& name, const RecordingFormat& format, AviLayout* layout) {
        const std::string path = dir_.File(name);
        const std::string error = RecordComplete(path, format);
        // Failures here are non-fatal so the helper can still return. Callers check HasFailure()
        // before relying on layout, which stays untouched when parsing fails.
        EXPECT_EQ(error, "");
        const std::string bytes = ReadAll(path);
        std::string why;
        const std::optional<AviLayout> parsed = ParseCompleteAvi(bytes, &why);
        EXPECT_TRUE(parsed) << why;
        if (parsed) *layout = *parsed;
        return bytes;
    }

    // Files use fixed names, so later iterations and helpers write to the same paths inside this
    // directory.
    TempDir dir_;
};

// The default format records sound; the loops below tell the two formats apart by with_audio.
const RecordingFormat kVideoAndSound{};
const RecordingFormat kVideoOnly{.with_audio = false};

TEST_F(AviRepairTest, CutRecording_KeepsEveryWholeChunkAndEndsSoundWithPicture) {
    for (const RecordingFormat& format : {kVideoAndSound, kVideoOnly}) {
        SCOPED_TRACE(format.with_audio ? "video and sound" : "video only");
        AviLayout layout;
        const std::string complete = Record("complete.avi", format, &layout);
        // Stops here if recording or parsing failed, since layout would still be
        // default-constructed.
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(layout.has_index);
        // The fractional chunk indices and NthVideoChunk(l, 10) need a recording with enough
        // chunks.
        ASSERT_GE(layout.chunks.size(), 30u);

        // The header as avimux writes it when a recording starts, from a killed recording of
        // the same format; the cuts of the complete file carry its final header.
        const std::string killed_path = dir_.File("killed.avi");
        ASSERT_EQ(RecordKilled(killed_path, format, 1), "");
        const std::string killed = ReadAll(killed_path);
        // Splicing only makes sense when the killed file's movi list starts at the same offset, so
        // that both headers have the same length.
        ASSERT_EQ(FindMoviList(killed), layout.movi_pos) << "header layouts differ";
        // movi_pos + 12 takes everything up to and including the movi LIST header: the LIST id,
        // its size and the movi type.
        const std::string start_header = killed.substr(0, layout.movi_pos + 12);
        // The two headers must differ, or the second pass would only repeat the first.
        ASSERT_NE(start_header, complete.substr(0, layout.movi_pos + 12));

        for (const bool final_header : {true, false}) {
            SCOPED_TRACE(final_header ? "final header" : "header from the start");
            // The spliced file keeps the complete recording's chunks and index behind the header
            // as written at the start.
            const std::string full =
                final_header ? complete : start_header + complete.substr(start_header.size());
            for (const CutPoint& point : CutPoints()) {
                SCOPED_TRACE(point.name);
                const std::optional<std::uint64_t> cut = point.at(layout);
                ASSERT_TRUE(cut) << "the recording has no such place";
                // A cut at or past the end would leave the file whole.
                ASSERT_LT(*cut, full.size());
                const std::string input = full.substr(0, *cut) + std::string(point.zero_tail, '\0');
                const std::string path = dir_.File("cut.avi");
                ASSERT_TRUE(WriteAll(path, input));

                // Worked out from the cut bytes before the repair rewrites the file.
                const Expected expected = KeptAfterCut(input, layout.chunks, *cut);
                // Counted before the repair, so the repaired file can be compared with what a
                // player got from the cut one.
                const long before = DecodablePictures(path);
                const RepairOutcome outcome = RepairAviFile(path);
                // Sound without a single picture is not worth a file that readers reject.
                if (VideoFrames(expected.kept) == 0) {
                    EXPECT_EQ(outcome, RepairOutcome::Unrepairable);
                    // EXPECT_TRUE on == keeps a failure from printing both whole files.
                    EXPECT_TRUE(ReadAll(path) == input) << "an unrepairable file was written";
                } else {
                    ASSERT_EQ(outcome, RepairOutcome::Repaired);
                    ExpectRepairedTo(path, input, expected, format);
                    // Never fewer pictures than a player could show of the cut file.
                    EXPECT_GE(DecodablePictures(path), before);
                }
                // An ASSERT inside ExpectRepairedTo returns only from that helper; this check ends
                // the test instead of moving on to the next cut.
                if (HasFatalFailure()) return;
            }
        }
    }
}

// More entries than the repair writes at once: every write of the index goes after the one
// before it.
TEST_F(AviRepairTest, LongRecording_IndexWrittenInSeveralBlocksNamesEveryChunk) {
    // 1500 frames without sound make more than 1024 chunks, which the assertion below requires.
    const RecordingFormat format{.with_audio = false, .frames = 1500};
    AviLayout layout;
    const std::string complete = Record("long.avi", format, &layout);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(layout.chunks.size(), 1024u);
    // Cut exactly where the index begins, so every chunk is whole and only the index is missing.
    const std::string input = complete.substr(0, layout.index_pos);
    const std::string path = dir_.File("cut.avi");
    ASSERT_TRUE(WriteAll(path, input));
    const Expected expected = KeptAfterCut(input, layout.chunks, layout.index_pos);

    ASSERT_EQ(RepairAviFile(path), RepairOutcome::Repaired);
    ExpectRepairedTo(path, input, expected, format);
}

// The chunks of a killed recording by their headers, from the start of movi to the end of the
// file (the last may run past it).
std::vector<Chunk> ChunksOfCutFile(const std::string& bytes, std::uint64_t movi_pos) {
    std::vector<Chunk> chunks;
    // The + 12 skips the movi LIST header to reach the first chunk.
    std::uint64_t pos = movi_pos + 12;
    // A chunk is taken only when its whole 8-byte header is in the file; a partial header at the
    // end is dropped.
    while (pos + 8 <= bytes.size()) {
        const Chunk chunk{pos, bytes.substr(pos, 4), Le32At(bytes, pos + 4)};
        // Stops at the first id that is neither video nor audio, such as zeros or an index.
        if (!IsVideoChunk(chunk.id) && !IsAudioChunk(chunk.id)) break;
        chunks.push_back(chunk);
        // Steps over the pad byte after odd-sized chunks, as PaddedEnd does.
        pos = chunk.End() + (chunk.size & 1);
    }
    return chunks;
}

TEST_F(AviRepairTest, KilledRecording_KeepsItsWholeFramesAndReadsBackWithIndex) {
    for (const RecordingFormat& format : {kVideoAndSound, kVideoOnly}) {
        SCOPED_TRACE(format.with_audio ? "video and sound" : "video only");
        const std::string path = dir_.File("killed.avi");
        ASSERT_EQ(RecordKilled(path, format, 130 * 1024), "");
        const std::string input = ReadAll(path);
        const std::uint64_t movi_pos = FindMoviList(input);
        // The assertion treats 0 as a movi list that was not found.
        ASSERT_NE(movi_pos, 0u);
        // Still the sizes of the start: the RIFF ends before the first chunk.
        ASSERT_LT(Le32At(input, 4) + std::uint64_t{8}, input.size());
        const Expected expected =
            KeptAfterCut(input, ChunksOfCutFile(input, movi_pos), input.size());
        // Requiring more than ten kept chunks means the killed recording ran long enough to have
        // whole frames to keep.
        ASSERT_GT(expected.kept.size(), 10u);

        ASSERT_EQ(RepairAviFile(path), RepairOutcome::Repaired);
        ExpectRepairedTo(path, input, expected, format);
        if (HasFatalFailure()) return;
    }
}

TEST_F(AviRepairTest, CompleteRecording_IsLeftByteForByteWithItsTime) {
    for (const RecordingFormat& format : {kVideoAndSound, kVideoOnly}) {
        SCOPED_TRACE(format.with_audio ? "video and sound" : "video only");
        AviLayout layout;
        const std::string bytes = Record("complete.avi", format, &layout);
        ASSERT_FALSE(HasFailure());
        // This is the same file Record just wrote.
        const std::string path = dir_.File("complete.avi");
        // Aged first, so that any rewrite, even of identical bytes, would move its time.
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
    // Cut 100 bytes into the middle chunk, leaving whole chunks before it and a partial one at the
    // end.
    const std::string cut = complete.substr(0, layout.chunks[layout.chunks.size() / 2].pos + 100);

    // A second directory outside Records holds the link's target.
    TempDir other;
    const std::string records = dir_.File("Records");
    ASSERT_EQ(mkdir(records.c_str(), 0755), 0);
    // A directory named like a recording, holding a cut file the scan must not reach.
    ASSERT_EQ(mkdir((records + "/old.avi").c_str(), 0755), 0);
    struct Entry {
        std::string name;
        std::string bytes;
        bool repaired;
    };
    // The report's counts below add up to seven, matching the first seven entries. The .part file,
    // the file inside old.avi and link.avi appear in no count.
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
        // Aged so that the check after the scan can spot any file that was rewritten.
        AgeFile(path);
    }
    const std::string target = other.File("target.avi");
    ASSERT_TRUE(WriteAll(target, cut));
    // The link points at a cut file; the last check shows the scan did not write through it.
    ASSERT_EQ(symlink(target.c_str(), (records + "/link.avi").c_str()), 0);

    // Another process still recording holds the lock.
    const int holder = open((records + "/locked.avi").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A non-blocking exclusive flock succeeds only while no one else holds the lock, so the repair
    // then meets a held lock.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(RepairAviFile(records + "/locked.avi"), RepairOutcome::Locked);

    const recording::FolderRepairReport report = RepairAviFolder(records);
    // The lock is released only after the folder scan has met it.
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
            // A repaired file checks as Complete afterwards and no longer matches the cut it
            // started as.
            EXPECT_EQ(RepairAviFile(path), RepairOutcome::Complete);
            EXPECT_FALSE(ReadAll(path) == cut);
        } else {
            EXPECT_TRUE(ReadAll(path) == entry.bytes);
            // tv_sec still equals the value AgeFile set, so the file was not written.
            EXPECT_TRUE(MtimeOf(path).when.tv_sec == 1000000000);
        }
    }
    EXPECT_TRUE(ReadAll(target) == cut) << "the link was followed";
}

TEST(AviRepairFolder, MissingFolder_GivesAnEmptyReport) {
    const TempDir dir;
    const recording::FolderRepairReport report = RepairAviFolder(dir.File("none"));
    // A folder that does not exist yields no error count: every field stays zero, io_errors
    // included.
    EXPECT_EQ(report.complete + report.repaired + report.not_avi + report.unrepairable +
                  report.locked + report.io_errors,
              0);
}

}  // namespace
