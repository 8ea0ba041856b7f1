// A recording cut after it went past 1 GB: the multiplexer had closed the first RIFF with its
// standard indexes (ix00, ix01) and idx1, and each further gigabyte's OpenDML part (AVIX) with
// its own, and was writing the last part when it was killed. The file is built from a real
// recording's header and chunks in the layout the multiplexer writes past 1 GB; the bulk of each
// part is one sparse JUNK chunk, so that the offsets are those of a real one while the file
// takes a few hundred KB of disk.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <optional>
#include <set>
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

constexpr std::uint64_t kFirstPartBytes = (1ull << 30) + 4096;

std::string Le32Bytes(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}
std::string Le16Bytes(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Le64Bytes(std::uint64_t v) {
    return Le32Bytes(static_cast<std::uint32_t>(v)) +
           Le32Bytes(static_cast<std::uint32_t>(v >> 32));
}

// ix## as the multiplexer writes it when it closes a part: offsets of the data from base.
std::string StandardIndex(const std::string& chunk_id, std::uint64_t base,
                          const std::vector<Chunk>& chunks) {
    std::string body = Le16Bytes(2) + std::string(1, '\0') + std::string(1, '\1') +
                       Le32Bytes(static_cast<std::uint32_t>(chunks.size())) + chunk_id +
                       Le64Bytes(base) + Le32Bytes(0);
    for (const Chunk& chunk : chunks)
        body += Le32Bytes(static_cast<std::uint32_t>(chunk.pos + 8 - base)) + Le32Bytes(chunk.size);
    return "ix" + chunk_id.substr(0, 2) + Le32Bytes(static_cast<std::uint32_t>(body.size())) + body;
}

std::string LegacyIndex(std::uint64_t movi_pos, const std::vector<Chunk>& chunks) {
    std::string body;
    for (const Chunk& chunk : chunks) {
        body += chunk.id + Le32Bytes(0x10) +
                Le32Bytes(static_cast<std::uint32_t>(chunk.pos - movi_pos - 8)) +
                Le32Bytes(chunk.size);
    }
    return "idx1" + Le32Bytes(static_cast<std::uint32_t>(body.size())) + body;
}

bool PWriteAll(int fd, std::uint64_t pos, const std::string& bytes) {
    return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(pos)) ==
           static_cast<ssize_t>(bytes.size());
}

std::string ReadRange(const std::string& path, std::uint64_t pos, std::size_t bytes) {
    std::string out(bytes, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : pread(fd, out.data(), bytes, static_cast<off_t>(pos));
    if (fd >= 0) close(fd);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::uint64_t FileSizeOf(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = fd < 0 ? 0 : lseek(fd, 0, SEEK_END);
    if (fd >= 0) close(fd);
    return static_cast<std::uint64_t>(size);
}

std::vector<Chunk> OfStream(const std::vector<Chunk>& chunks, const std::string& id) {
    std::vector<Chunk> out;
    for (const Chunk& chunk : chunks) {
        if (chunk.id == id) out.push_back(chunk);
    }
    return out;
}

struct OpenDmlCut {
    std::vector<Chunk> chunks;          // in file order; the last one torn
    std::vector<std::uint64_t> parts;   // of each AVIX part's RIFF
    std::uint64_t indexes_pos = 0;      // of the first part's ix00
    std::uint64_t legacy_pos = 0;       // of its idx1
    std::uint64_t size = 0;
};

// Writes the cut recording to path from the header a recording starts with and the chunks of a
// complete one: `parts` RIFFs, all but the last closed with their standard indexes (and the
// first with its idx1), the last killed halfway through a picture.
std::optional<OpenDmlCut> WriteOpenDmlCut(const std::string& path, const std::string& start_header,
                                          const std::string& complete,
                                          const std::vector<Chunk>& chunks, int parts) {
    OpenDmlCut cut;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    bool ok = PWriteAll(fd, 0, start_header);
    std::uint64_t pos = start_header.size();
    const std::uint64_t movi_pos = pos - 12;
    const std::size_t half = chunks.size() / 2;
    std::size_t next = 0;
    // The chunks of the complete recording in order, its second half again and again.
    auto copy_chunk = [&]() {
        const Chunk& chunk = chunks[next];
        next = next + 1 < chunks.size() ? next + 1 : half;
        const std::uint64_t bytes = 8 + chunk.size + (chunk.size & 1);
        ok = ok && PWriteAll(fd, pos, complete.substr(chunk.pos, bytes));
        cut.chunks.push_back({pos, chunk.id, chunk.size});
        pos += bytes;
    };
    // The bulk of a gigabyte part, as a hole, then its standard indexes; where they begin.
    auto close_part = [&](std::uint64_t part_pos, std::size_t first_chunk) {
        const std::uint64_t junk = part_pos + kFirstPartBytes - pos - 8;
        ok = ok && PWriteAll(fd, pos, "JUNK" + Le32Bytes(static_cast<std::uint32_t>(junk)));
        pos += 8 + junk;
        const std::uint64_t indexes_pos = pos;
        const std::vector<Chunk> own(cut.chunks.begin() + static_cast<std::ptrdiff_t>(first_chunk),
                                     cut.chunks.end());
        const std::string indexes = StandardIndex("00db", part_pos, OfStream(own, "00db")) +
                                    StandardIndex("01wb", part_pos, OfStream(own, "01wb"));
        ok = ok && PWriteAll(fd, pos, indexes);
        pos += indexes.size();
        return indexes_pos;
    };
    for (std::size_t i = 0; i < half; ++i) copy_chunk();
    cut.indexes_pos = close_part(0, 0);
    cut.legacy_pos = pos;
    const std::string legacy = LegacyIndex(movi_pos, cut.chunks);
    ok = ok && PWriteAll(fd, pos, legacy);
    pos += legacy.size();

    for (int part = 1; part < parts; ++part) {
        const std::uint64_t part_pos = pos;
        cut.parts.push_back(part_pos);
        // The sizes it has while the part is written.
        ok = ok && PWriteAll(fd, pos, "RIFF" + Le32Bytes(12) + "AVIX" + "LIST" + Le32Bytes(0) +
                                          "movi");
        pos += 24;
        const std::size_t first_chunk = cut.chunks.size();
        if (part + 1 < parts) {
            for (int i = 0; i < 3; ++i) copy_chunk();
            close_part(part_pos, first_chunk);
            ok = ok && PWriteAll(fd, part_pos + 4,
                                 Le32Bytes(static_cast<std::uint32_t>(pos - part_pos - 8))) &&
                 PWriteAll(fd, part_pos + 16,
                           Le32Bytes(static_cast<std::uint32_t>(pos - part_pos - 20)));
            continue;
        }
        for (int pictures = 0; pictures < 8;) {
            if (IsVideoChunk(chunks[next].id)) ++pictures;
            copy_chunk();
        }
        while (!IsVideoChunk(chunks[next].id)) copy_chunk();
        // Killed halfway through the next picture.
        const Chunk& torn = chunks[next];
        const std::uint64_t bytes = 8 + torn.size / 2;
        ok = ok && PWriteAll(fd, pos, complete.substr(torn.pos, bytes));
        cut.chunks.push_back({pos, torn.id, torn.size});
        pos += bytes;
    }
    close(fd);
    cut.size = pos;
    if (!ok) return std::nullopt;
    return cut;
}

bool Zero(const std::string& path, std::uint64_t begin, std::uint64_t end) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && PWriteAll(fd, begin, std::string(end - begin, '\0'));
    if (fd >= 0) close(fd);
    return ok;
}

struct OpenDmlCase {
    const char* name;
    int parts;
    // The damage done to the cut recording, as [begin, end) spans of zeros.
    std::function<std::vector<std::pair<std::uint64_t, std::uint64_t>>(const OpenDmlCut&)> zeros;
    // The header has room for 32 standard indexes per stream, each reaching 4 GB: past that the
    // parts stay whole but unindexed.
    bool indexed_to_the_end = true;
};

const std::vector<OpenDmlCase>& OpenDmlCases() {
    using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    static const std::vector<OpenDmlCase> cases = {
        {"two parts", 2, [](const OpenDmlCut&) { return Spans{}; }},
        {"the second part's header lost", 2,
         [](const OpenDmlCut& c) { return Spans{{c.parts[0], c.parts[0] + 24}}; }},
        {"idx1's header lost", 2,
         [](const OpenDmlCut& c) { return Spans{{c.legacy_pos, c.legacy_pos + 8}}; }},
        {"idx1's header and two and a half entries lost", 2,
         [](const OpenDmlCut& c) { return Spans{{c.legacy_pos, c.legacy_pos + 8 + 40}}; }},
        {"idx1 lost", 2, [](const OpenDmlCut& c) { return Spans{{c.legacy_pos, c.parts[0]}}; }},
        {"ix00, ix01 and idx1 of the first part lost", 2,
         [](const OpenDmlCut& c) { return Spans{{c.indexes_pos, c.parts[0]}}; }},
        {"32 parts", 32, [](const OpenDmlCut&) { return Spans{}; }},
        {"40 parts", 40, [](const OpenDmlCut&) { return Spans{}; }},
        {"40 parts, idx1's header lost", 40,
         [](const OpenDmlCut& c) { return Spans{{c.legacy_pos, c.legacy_pos + 8}}; }},
        {"130 parts", 130, [](const OpenDmlCut&) { return Spans{}; }, false},
    };
    return cases;
}

class AviOpenDmlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"gst-launch-1.0", "ffprobe", "ffmpeg"}) {
            if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_FALSE(dir_.path().empty());
    }

    // Repairs the cases of fewest to most parts.
    void RepairEach(int fewest, int most);

    TempDir dir_;
};

const RecordingFormat kFormat{.frames = 60};

// Repairs the cases of fewest to most parts and checks what each repaired file holds.
void AviOpenDmlTest::RepairEach(int fewest, int most) {
    RecordedStart recorded;
    ASSERT_EQ(RecordCompleteAndStart(dir_, kFormat, &recorded), "");
    const std::string& complete = recorded.complete;
    const AviLayout* layout = &recorded.layout;
    const std::string& start_header = recorded.start_header;

    for (const OpenDmlCase& c : OpenDmlCases()) {
        if (c.parts < fewest || c.parts > most) continue;
        SCOPED_TRACE(c.name);
        const std::string path = dir_.File("cut.avi");
        const std::optional<OpenDmlCut> cut =
            WriteOpenDmlCut(path, start_header, complete, layout->chunks, c.parts);
        ASSERT_TRUE(cut) << "could not write the cut recording";
        ASSERT_EQ(cut->parts.size(), static_cast<std::size_t>(c.parts - 1));
        ASSERT_GT(cut->parts[0], 1ull << 30);
        for (const auto& [begin, end] : c.zeros(*cut)) ASSERT_TRUE(Zero(path, begin, end));
        const long before = DecodablePictures(path);

        // What stays: every whole chunk, and the torn picture with what it has.
        std::vector<Chunk> kept(cut->chunks.begin(), cut->chunks.end() - 1);
        const Chunk& last = cut->chunks.back();
        if (const std::optional<Chunk> torn = TornChunkKept(last, cut->size)) kept.push_back(*torn);
        kept = SoundEndedWithPicture(kept, kFormat);

        ASSERT_EQ(RepairAviFile(path), c.indexed_to_the_end ? RepairOutcome::Repaired
                                                            : RepairOutcome::RepairedIndexedInPart);
        const std::uint64_t size = FileSizeOf(path);

        // The parts' sizes tile the file.
        const std::string head = ReadRange(path, 0, start_header.size());
        EXPECT_EQ(8 + std::uint64_t{Le32At(head, 4)}, cut->parts[0]);
        for (std::size_t i = 0; i < cut->parts.size(); ++i) {
            SCOPED_TRACE("part " + std::to_string(i + 1));
            const std::uint64_t end = i + 1 < cut->parts.size() ? cut->parts[i + 1] : size;
            const std::string part = ReadRange(path, cut->parts[i], 24);
            ASSERT_EQ(part.compare(0, 4, "RIFF"), 0);
            ASSERT_EQ(part.compare(8, 4, "AVIX"), 0);
            EXPECT_EQ(cut->parts[i] + 8 + Le32At(part, 4), end);
            EXPECT_EQ(cut->parts[i] + 12 + 8 + Le32At(part, 16), end) << "movi of the AVIX part";
        }

        // Each stream's super index lists standard indexes that name exactly the kept chunks (or,
        // past the indexes' reach, the kept chunks of the parts within it).
        std::map<std::string, std::vector<Chunk>> indexed;
        for (std::size_t slot = head.find("indx"); slot != std::string::npos;
             slot = head.find("indx", slot + 4)) {
            const std::uint32_t entries = Le32At(head, slot + 12);
            const std::string stream_id = head.substr(slot + 16, 4);
            if (c.parts <= 32) {
                std::set<std::uint64_t> parts_with_chunks;
                for (const Chunk& chunk : OfStream(kept, stream_id)) {
                    parts_with_chunks.insert(static_cast<std::uint64_t>(
                        std::upper_bound(cut->parts.begin(), cut->parts.end(), chunk.pos) -
                        cut->parts.begin()));
                }
                EXPECT_EQ(entries, parts_with_chunks.size())
                    << stream_id << ": one standard index per part";
            } else {
                EXPECT_LE(entries, 32u) << stream_id << ": more than the super index has room for";
            }
            for (std::uint32_t e = 0; e < entries; ++e) {
                const std::size_t at = slot + 32 + 16 * e;
                const std::uint64_t offset = Le32At(head, at) | std::uint64_t{Le32At(head, at + 4)}
                                                                    << 32;
                const std::string ix = ReadRange(path, offset, Le32At(head, at + 8));
                ASSERT_EQ(ix.compare(0, 2, "ix"), 0) << "at " << offset;
                ASSERT_EQ(ix.substr(16, 4), stream_id);
                const std::uint64_t base = Le32At(ix, 20) | std::uint64_t{Le32At(ix, 24)} << 32;
                for (std::uint32_t n = 0; n < Le32At(ix, 12); ++n) {
                    const std::uint64_t data = base + Le32At(ix, 32 + 8 * n);
                    indexed[stream_id].push_back({data - 8, stream_id, Le32At(ix, 36 + 8 * n)});
                }
            }
        }
        for (const std::string id : {"00db", "01wb"}) {
            SCOPED_TRACE(id);
            const std::vector<Chunk> expected = OfStream(kept, id);
            if (c.indexed_to_the_end) {
                ASSERT_EQ(indexed[id].size(), expected.size());
            } else {
                // At least three gigabyte parts per standard index, the first part's among them.
                const std::uint64_t reach = cut->parts[32 * 3 - 1];
                const auto within = std::count_if(expected.begin(), expected.end(),
                                                  [&](const Chunk& k) { return k.pos < reach; });
                ASSERT_GE(indexed[id].size(), static_cast<std::size_t>(within));
                ASSERT_LT(indexed[id].size(), expected.size());
            }
            for (std::size_t i = 0; i < indexed[id].size(); ++i) {
                EXPECT_EQ(indexed[id][i].pos, expected[i].pos) << "chunk " << i;
                EXPECT_EQ(indexed[id][i].size, expected[i].size) << "chunk " << i;
                EXPECT_EQ(ReadRange(path, expected[i].pos, 4), id) << "chunk " << i;
            }
        }
        // The first part keeps an idx1 of its own chunks right after its movi list.
        const std::uint64_t movi_end = layout->movi_pos + 8 + Le32At(head, layout->movi_pos + 4);
        const std::string idx1 = ReadRange(path, movi_end, 8);
        ASSERT_EQ(idx1.substr(0, 4), "idx1");
        const auto first_part_kept = std::count_if(
            kept.begin(), kept.end(), [&](const Chunk& chunk) { return chunk.pos < cut->parts[0]; });
        EXPECT_EQ(Le32At(idx1, 4), 16 * first_part_kept);

        // Every kept picture plays in order, also those past the indexes' reach.
        const ProbeCounts after = Probe(path);
        EXPECT_EQ(after.video_frames, VideoFrames(kept));
        EXPECT_GE(DecodablePictures(path), before);
        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_TRUE(after.has_duration);
        EXPECT_EQ(RepairAviFile(path), RepairOutcome::Complete);
        EXPECT_EQ(FileSizeOf(path), size);
        if (HasFatalFailure()) return;
    }
}

TEST_F(AviOpenDmlTest, CutAfterTheFirstGigabyte_KeepsBothPartsAndIndexesThemWhateverIndexWasLost) {
    RepairEach(2, 2);
}

TEST_F(AviOpenDmlTest, CutAfterManyGigabytes_KeepsEveryPartAndIndexesIt) { RepairEach(3, 40); }

TEST_F(AviOpenDmlTest, CutPastWhatTheIndexesReach_KeepsEveryPartAndIndexesWhatTheyReach) {
    RepairEach(41, 1000);
}

}  // namespace
