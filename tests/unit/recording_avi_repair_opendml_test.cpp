// A recording cut after it went past 1 GB: the multiplexer had closed the first RIFF with its
// standard indexes (ix00, ix01) and idx1, and was writing the first OpenDML part (AVIX) when it
// was killed. The file is built from a real recording's header and chunks in the layout the
// multiplexer writes past 1 GB; the bulk of the first part is one sparse JUNK chunk, so that the
// offsets are those of a real one while the file takes a few hundred KB of disk.

#include <fcntl.h>
#include <unistd.h>

#include <map>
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
    std::vector<Chunk> first;   // the chunks of the first part, whole
    std::vector<Chunk> second;  // the chunks of the AVIX part, the last one torn
    std::uint64_t part_pos = 0;
    std::uint64_t size = 0;
};

// Writes the cut recording to path from the header a recording starts with and the chunks of a
// complete one.
std::optional<OpenDmlCut> WriteOpenDmlCut(const std::string& path, const std::string& start_header,
                                          const std::string& complete,
                                          const std::vector<Chunk>& chunks) {
    OpenDmlCut cut;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    bool ok = PWriteAll(fd, 0, start_header);
    std::uint64_t pos = start_header.size();
    const std::uint64_t movi_pos = pos - 12;
    const std::size_t half = chunks.size() / 2;
    auto copy_chunk = [&](const Chunk& chunk) {
        const std::uint64_t bytes = 8 + chunk.size + (chunk.size & 1);
        ok = ok && PWriteAll(fd, pos, complete.substr(chunk.pos, bytes));
        const Chunk placed{pos, chunk.id, chunk.size};
        pos += bytes;
        return placed;
    };
    for (std::size_t i = 0; i < half; ++i) cut.first.push_back(copy_chunk(chunks[i]));
    // The bulk of the first gigabyte, as a hole.
    const std::uint64_t junk = kFirstPartBytes - pos - 8;
    ok = ok && PWriteAll(fd, pos, "JUNK" + Le32Bytes(static_cast<std::uint32_t>(junk)));
    pos += 8 + junk;
    std::string closing = StandardIndex("00db", 0, OfStream(cut.first, "00db")) +
                          StandardIndex("01wb", 0, OfStream(cut.first, "01wb")) +
                          LegacyIndex(movi_pos, cut.first);
    ok = ok && PWriteAll(fd, pos, closing);
    pos += closing.size();
    // The part header with the sizes it has while the part is written.
    cut.part_pos = pos;
    ok = ok && PWriteAll(fd, pos, "RIFF" + Le32Bytes(12) + "AVIX" + "LIST" + Le32Bytes(0) + "movi");
    pos += 24;
    std::size_t i = half;
    for (int pictures = 0; i < chunks.size() && pictures < 8; ++i) {
        cut.second.push_back(copy_chunk(chunks[i]));
        if (IsVideoChunk(chunks[i].id)) ++pictures;
    }
    // Killed halfway through the next picture.
    for (; i < chunks.size(); ++i) {
        if (!IsVideoChunk(chunks[i].id)) {
            cut.second.push_back(copy_chunk(chunks[i]));
            continue;
        }
        const std::uint64_t bytes = 8 + chunks[i].size / 2;
        ok = ok && PWriteAll(fd, pos, complete.substr(chunks[i].pos, bytes));
        cut.second.push_back({pos, chunks[i].id, chunks[i].size});
        pos += bytes;
        break;
    }
    close(fd);
    cut.size = pos;
    if (!ok) return std::nullopt;
    return cut;
}

class AviOpenDmlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"gst-launch-1.0", "ffprobe"}) {
            if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_FALSE(dir_.path().empty());
    }

    TempDir dir_;
};

const RecordingFormat kFormat{.frames = 60};

TEST_F(AviOpenDmlTest, CutAfterTheFirstGigabyte_KeepsBothPartsAndIndexesThem) {
    RecordedStart recorded;
    ASSERT_EQ(RecordCompleteAndStart(dir_, kFormat, &recorded), "");
    const std::string& complete = recorded.complete;
    const AviLayout* layout = &recorded.layout;
    const std::string& start_header = recorded.start_header;

    for (const bool part_header_lost : {false, true}) {
        SCOPED_TRACE(part_header_lost ? "the part's header lost" : "the part's header whole");
        const std::string path = dir_.File("cut.avi");
        const std::optional<OpenDmlCut> cut =
            WriteOpenDmlCut(path, start_header, complete, layout->chunks);
        ASSERT_TRUE(cut) << "could not write the cut recording";
        ASSERT_GT(cut->part_pos, 1ull << 30);
        if (part_header_lost) {
            // A page of zeros over the part's header; its chunks are whole.
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_TRUE(fd >= 0 && PWriteAll(fd, cut->part_pos, std::string(24, '\0')));
            close(fd);
        }
        const ProbeCounts before = Probe(path);

        // What stays: every chunk of the first part, every whole chunk of the second, and the
        // torn picture with what it has.
        const std::string input_part = ReadRange(path, cut->part_pos, cut->size - cut->part_pos);
        std::vector<Chunk> kept = cut->first;
        for (const Chunk& chunk : cut->second) {
            if (chunk.End() <= cut->size) {
                kept.push_back(chunk);
                continue;
            }
            const std::optional<Chunk> torn =
                TornChunkKept(input_part, Chunk{chunk.pos - cut->part_pos, chunk.id, chunk.size},
                              cut->size - cut->part_pos);
            ASSERT_TRUE(torn) << "the torn picture has no compressed data";
            kept.push_back({chunk.pos, chunk.id, torn->size});
        }

        ASSERT_EQ(RepairAviFile(path), RepairOutcome::Repaired);
        const std::string tail = ReadRange(path, cut->part_pos, FileSizeOf(path) - cut->part_pos);

        // The parts' sizes tile the file.
        const std::string head = ReadRange(path, 0, start_header.size());
        const std::uint64_t size = FileSizeOf(path);
        EXPECT_EQ(8 + std::uint64_t{Le32At(head, 4)}, cut->part_pos);
        ASSERT_EQ(tail.compare(0, 4, "RIFF"), 0);
        ASSERT_EQ(tail.compare(8, 4, "AVIX"), 0);
        EXPECT_EQ(cut->part_pos + 8 + Le32At(tail, 4), size);
        EXPECT_EQ(cut->part_pos + 12 + 8 + Le32At(tail, 16), size) << "movi of the AVIX part";

        // Each stream's super index lists standard indexes that name exactly the kept chunks.
        std::map<std::string, std::vector<Chunk>> indexed;
        for (std::size_t slot = head.find("indx"); slot != std::string::npos;
             slot = head.find("indx", slot + 4)) {
            const std::uint32_t entries = Le32At(head, slot + 12);
            const std::string stream_id = head.substr(slot + 16, 4);
            EXPECT_EQ(entries, 2u) << stream_id << ": one standard index per part";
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
            ASSERT_EQ(indexed[id].size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(indexed[id][i].pos, expected[i].pos) << "chunk " << i;
                EXPECT_EQ(indexed[id][i].size, expected[i].size) << "chunk " << i;
                EXPECT_EQ(ReadRange(path, expected[i].pos, 4), id) << "chunk " << i;
            }
        }
        // The first part keeps an idx1 of its own chunks right after its movi list.
        const std::uint64_t movi_end = layout->movi_pos + 8 + Le32At(head, layout->movi_pos + 4);
        const std::string idx1 = ReadRange(path, movi_end, 8);
        ASSERT_EQ(idx1.substr(0, 4), "idx1");
        EXPECT_EQ(Le32At(idx1, 4), 16 * cut->first.size());

        const ProbeCounts after = Probe(path);
        EXPECT_EQ(after.video_frames, VideoFrames(kept));
        EXPECT_GE(after.video_frames, before.video_frames);
        EXPECT_TRUE(after.has_duration);
        EXPECT_EQ(RepairAviFile(path), RepairOutcome::Complete);
        EXPECT_EQ(FileSizeOf(path), size);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
