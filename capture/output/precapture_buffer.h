// The seconds before a motion: the last pictures and sound of the preview, kept while record on
// motion waits, so that a recording it starts can begin with them. It belongs to no graph: the
// preview graph fills it, the recording graph that replaces it empties it.
//
// Filled from streaming threads, taken on the UI thread. Bounded twice: by time (what is older
// than the newest minus the kept span goes) and by bytes (the oldest of either stream goes).
// Storage of dropped chunks is reused, so a full buffer allocates nothing per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace capture {

enum class PreCaptureStream { Video, Audio };

struct PreCaptureChunk {
    std::int64_t time_ns = 0;  // on the clock all graphs share
    std::int64_t duration_ns = 0;
    std::vector<std::uint8_t> bytes;
    std::int64_t end_ns() const { return time_ns + duration_ns; }
};

struct PreCaptureStreamData {
    std::string format;  // as its graph described it; chunks of another format are not mixed
    std::deque<PreCaptureChunk> chunks;
    bool empty() const { return chunks.empty(); }
};

struct PreCaptureSnapshot {
    PreCaptureStreamData video;
    PreCaptureStreamData audio;
    bool empty() const { return video.empty() && audio.empty(); }
};

class PreCaptureBuffer {
  public:
    // 2 s before the motion tick and the time the monitor takes to see a change (the picture
    // reaching the screen, the next tick): measured 0.17 s, up to 0.4 s kept for a busy machine.
    static constexpr std::int64_t kDefaultKeepNs = 2'400'000'000;
    // Room for that of 640 × 480 YUY2 at 30 frames/s (44.9 MB) and its sound (0.5 MB). Larger
    // raw pictures are kept as JPEG instead (HoldsRaw), as the file stores them anyway.
    static constexpr std::size_t kDefaultMaxBytes = 48u << 20;
    // What the kept sound takes per second at most: 48 kHz, two channels of 16 bits.
    static constexpr std::size_t kSoundBytesPerSecond = 48000 * 2 * 2;
    // What ended longer ago than this at the take is no picture of the moment before.
    static constexpr std::int64_t kMaxAgeNs = 1'000'000'000;

    explicit PreCaptureBuffer(std::int64_t keep_ns = kDefaultKeepNs,
                              std::size_t max_bytes = kDefaultMaxBytes)
        : keep_ns_(keep_ns), max_bytes_(max_bytes) {}
    PreCaptureBuffer(const PreCaptureBuffer&) = delete;
    PreCaptureBuffer& operator=(const PreCaptureBuffer&) = delete;

    // Keeps a copy of one chunk. A chunk of another format than the stream's starts the stream
    // over.
    void Push(PreCaptureStream stream, const std::string& format, std::int64_t time_ns,
              std::int64_t duration_ns, const std::uint8_t* data, std::size_t size);

    // Hands over what is kept, leaving the buffer empty. Nothing when the newest chunk ended
    // more than kMaxAgeNs before `now_ns`.
    PreCaptureSnapshot Take(std::int64_t now_ns);
    // Empties the buffer and gives its memory back.
    void Clear();

    // Whether the kept span of raw pictures of `picture_bytes` each, `fps` a second, fits
    // within the bound beside its sound.
    bool HoldsRaw(std::size_t picture_bytes, double fps) const;

    std::size_t bytes() const;
    std::int64_t keep_ns() const { return keep_ns_; }
    std::size_t max_bytes() const { return max_bytes_; }

  private:
    struct Stream {
        PreCaptureStreamData data;
        std::vector<std::vector<std::uint8_t>> spare;  // storage of dropped chunks
    };
    Stream& Of(PreCaptureStream stream) {
        return stream == PreCaptureStream::Video ? video_ : audio_;
    }
    void DropFront(Stream& stream);
    void Trim();

    const std::int64_t keep_ns_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    Stream video_;
    Stream audio_;
    std::size_t bytes_ = 0;
    std::int64_t newest_end_ns_ = 0;
};

}  // namespace capture
