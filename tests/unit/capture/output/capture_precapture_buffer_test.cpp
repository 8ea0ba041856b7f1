/*
 * Checks PreCaptureBuffer, which keeps recent video and audio chunks per stream, bounded by a time
 * span and optionally by a byte count. Each Push carries a stream, a format string, a start and
 * duration in nanoseconds, and the bytes. Take(now) returns a snapshot and leaves the buffer
 * empty, and a second Take gives nothing. Also checks KeepsAsJpeg, which decides from a camera
 * mode and the buffer's bounds whether raw pictures are kept as JPEG.
 */
#include "capture/output/precapture_buffer.h"

#include <gst/gst.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/output/gst_precapture_tap.h"

namespace {

using capture::PreCaptureBuffer;
using capture::PreCaptureSnapshot;
using capture::PreCaptureStream;

// kMs is nanoseconds per millisecond. kFrameNs is one frame at 30 frames per second, so 30 frames
// span 999,999,990 ns.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kFrameNs = 33'333'333;

// Pushes count back-to-back chunks, each step long, starting at start. The first byte holds the
// frame's index, so a test can tell which frames survived.
void PushFrames(PreCaptureBuffer& buffer, PreCaptureStream stream, int count, std::int64_t start,
                std::int64_t step, std::size_t size, const char* format = "I420") {
    std::vector<std::uint8_t> bytes(size);
    for (int i = 0; i < count; ++i) {
        bytes[0] = static_cast<std::uint8_t>(i);
        buffer.Push(stream, format, start + i * step, step, bytes.data(), bytes.size());
    }
}

// With a 2000 ms span, video ends at 90 × kFrameNs = 2,999,999,970 ns, and anything starting
// before 999,999,970 ns goes. Frame 30 starts at 999,999,990 ns and is kept, so 60 frames remain,
// the first tagged 30. Audio is 149 chunks of 20 ms, ending at 2,980 ms.
TEST(PreCaptureBuffer, KeepsTheLastTwoSecondsOfEachStream) {
    PreCaptureBuffer buffer(2000 * kMs);
    // 3 s of both streams: the first second goes.
    PushFrames(buffer, PreCaptureStream::Video, 90, 0, kFrameNs, 1000);
    PushFrames(buffer, PreCaptureStream::Audio, 149, 0, 20 * kMs, 100);
    const std::int64_t end = 90 * kFrameNs;
    PreCaptureSnapshot kept = buffer.Take(end);
    ASSERT_EQ(kept.video.chunks.size(), 60u);
    EXPECT_EQ(kept.video.chunks.front().bytes[0], 30);
    EXPECT_GE(kept.video.chunks.front().time_ns, end - 2000 * kMs);
    EXPECT_EQ(kept.video.chunks.back().end_ns(), end);
    ASSERT_FALSE(kept.audio.chunks.empty());
    EXPECT_GE(kept.audio.chunks.front().time_ns, end - 2000 * kMs);
    EXPECT_LE(kept.audio.chunks.front().time_ns, end - 1980 * kMs);
    EXPECT_EQ(kept.video.format, "I420");
}

// Audio adds 1,000 bytes and video 12,000, which crosses the 10,000-byte bound. Dropping from the
// oldest front removes all of the audio, which covers 0 to 100 ms, and video frames 0 and 1. That
// leaves 10 frames, the first tagged 2.
TEST(PreCaptureBuffer, ByteBoundDropsTheOlderFrontFirst) {
    PreCaptureBuffer buffer(2000 * kMs, 10'000);
    PushFrames(buffer, PreCaptureStream::Audio, 10, 0, 10 * kMs, 100);  // 1000 bytes, 0-100 ms
    PushFrames(buffer, PreCaptureStream::Video, 12, 50 * kMs, kFrameNs, 1000);
    EXPECT_LE(buffer.bytes(), 10'000u);
    PreCaptureSnapshot kept = buffer.Take(500 * kMs);
    // The sound is older than the pictures that came over the bound, so it went first.
    EXPECT_TRUE(kept.audio.chunks.empty());
    ASSERT_EQ(kept.video.chunks.size(), 10u);
    EXPECT_EQ(kept.video.chunks.front().bytes[0], 2);
    EXPECT_EQ(buffer.bytes(), 0u);
}

// Only the video stream changed format. Its five I420 chunks are dropped and the three YUY2 chunks
// kept, while the audio's five chunks stay.
TEST(PreCaptureBuffer, AnotherFormatStartsItsStreamOver) {
    PreCaptureBuffer buffer;
    PushFrames(buffer, PreCaptureStream::Video, 5, 0, kFrameNs, 100, "I420 640x480");
    PushFrames(buffer, PreCaptureStream::Audio, 5, 0, 20 * kMs, 10, "S16LE 48000 2");
    PushFrames(buffer, PreCaptureStream::Video, 3, 5 * kFrameNs, kFrameNs, 100, "YUY2 320x240");
    PreCaptureSnapshot kept = buffer.Take(8 * kFrameNs);
    EXPECT_EQ(kept.video.format, "YUY2 320x240");
    EXPECT_EQ(kept.video.chunks.size(), 3u);
    EXPECT_EQ(kept.audio.chunks.size(), 5u);
}

// Chunks are handed over only when now lies within 1000 ms of the last chunk's end. Even when they
// are too old, Take still empties the buffer.
TEST(PreCaptureBuffer, TakeHandsOverOnceAndNothingStale) {
    struct Case {
        const char* what;
        std::int64_t now_ns;
        bool handed_over;
    };
    const std::int64_t end = 30 * kFrameNs;
    for (const Case& c :
         {Case{"at once", end, true}, Case{"a second after the last frame", end + 1000 * kMs, true},
          Case{"later than that", end + 1001 * kMs, false}}) {
        SCOPED_TRACE(c.what);
        PreCaptureBuffer buffer;
        PushFrames(buffer, PreCaptureStream::Video, 30, 0, kFrameNs, 100);
        EXPECT_EQ(buffer.bytes(), 3000u);
        PreCaptureSnapshot first = buffer.Take(c.now_ns);
        EXPECT_EQ(first.video.chunks.size(), c.handed_over ? 30u : 0u);
        EXPECT_EQ(buffer.bytes(), 0u);
        EXPECT_TRUE(buffer.Take(c.now_ns).empty());
    }
}

// Rejected chunks are one larger than the 1,000-byte bound, one of zero size, and one with null
// data. A chunk of 10 bytes is kept. Clear empties the buffer, and Take on an empty buffer returns
// an empty snapshot.
TEST(PreCaptureBuffer, EmptyAndOversizedChunksAreNotKept) {
    PreCaptureBuffer buffer(PreCaptureBuffer::kDefaultKeepNs, 1000);
    std::vector<std::uint8_t> big(1001);
    buffer.Push(PreCaptureStream::Video, "I420", 0, kFrameNs, big.data(), big.size());
    buffer.Push(PreCaptureStream::Video, "I420", 0, kFrameNs, big.data(), 0);
    buffer.Push(PreCaptureStream::Video, "I420", 0, kFrameNs, nullptr, 10);
    EXPECT_EQ(buffer.bytes(), 0u);
    buffer.Push(PreCaptureStream::Video, "I420", 0, kFrameNs, big.data(), 10);
    EXPECT_EQ(buffer.bytes(), 10u);
    buffer.Clear();
    EXPECT_EQ(buffer.bytes(), 0u);
    EXPECT_TRUE(buffer.Take(0).empty());
}

}  // namespace

// What each camera mode keeps in the default bound: raw pictures as they come where the whole
// span fits beside its sound, else as JPEG (as the file stores them); JPEG cameras' as they come.
TEST(PreCaptureKeeping, RawPicturesTooLargeForTheSpanAreKeptAsJpeg) {
    gst_init(nullptr, nullptr);
    const PreCaptureBuffer buffer;
    // From the sizes in the table, spans up to 44 MiB stay raw and spans from 66.8 MiB on are kept
    // as JPEG. JPEG cameras, and modes with no rate, are always kept as they come.
    const struct {
        VideoFormat format;
        bool jpeg;
    } modes[] = {
        {{"YUY2", 640, 480, 30, 1}, false},   // 73 × 600 KiB = 42.8 MiB
        {{"I420", 640, 480, 30, 1}, false},
        {{"YUY2", 320, 240, 30, 1}, false},
        {{"YUY2", 640, 480, 60, 1}, true},    // 145 × 600 KiB = 85 MiB
        {{"YUY2", 800, 600, 30, 1}, true},    // 73 × 938 KiB = 66.8 MiB
        {{"YUY2", 1280, 720, 10, 1}, false},  // 25 × 1.76 MiB = 44 MiB
        {{"YUY2", 1280, 720, 30, 1}, true},
        {{"I420", 1280, 720, 30, 1}, true},   // 73 × 1.32 MiB = 96 MiB
        {{"YUY2", 1920, 1080, 30, 1}, true},  // 73 × 3.96 MiB = 289 MiB
        {{"NV12", 1920, 1080, 5, 1}, false},  // 13 × 2.97 MiB = 38.6 MiB
        {{"MJPG", 1920, 1080, 30, 1}, false},
        {{"YUY2", 1920, 1080, 0, 1}, false},  // no rate: as it comes
    };
    for (const auto& mode : modes) {
        // Names the mode in any failure, for example "YUY2 640x480@30".
        SCOPED_TRACE(mode.format.pixel_format + " " + std::to_string(mode.format.width) + "x" +
                     std::to_string(mode.format.height) + "@" +
                     std::to_string(mode.format.fps_numerator));
        EXPECT_EQ(capture::KeepsAsJpeg(mode.format, buffer), mode.jpeg);
    }
    // With no mode at all, nothing is kept as JPEG.
    EXPECT_FALSE(capture::KeepsAsJpeg(std::nullopt, buffer));
}
