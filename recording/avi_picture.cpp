#include "recording/avi_picture.h"

#include <algorithm>
#include <vector>

namespace recording::avi {
namespace {

constexpr u8 kMarker = 0xFF;
constexpr u8 kStartOfImage = 0xD8;
constexpr u8 kEndOfImage = 0xD9;
constexpr u8 kStartOfScan = 0xDA;
// Where the end of image usually is: the last bytes, perhaps with zeros after it.
constexpr std::size_t kTailBytes = 512;
constexpr std::size_t kBlockBytes = 256 * 1024;

bool IsStandAlone(u8 code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD7); }

// Follows the markers and segment lengths from after the start of image, and the compressed
// data of each scan up to the marker that ends it, a block at a time.
class JpegWalk {
  public:
    // False once the answer is known.
    bool Feed(const u8* bytes, std::size_t count);
    bool whole() const { return whole_; }

  private:
    enum class State { Prefix, Code, Length1, Length2, Segment, Entropy, EntropyMarker };
    bool Code(u8 code);
    // After a start of scan its compressed data follows.
    void EndSegment() {
        scanned_ = scanned_ || code_ == kStartOfScan;
        state_ = code_ == kStartOfScan ? State::Entropy : State::Prefix;
    }

    State state_ = State::Prefix;
    u8 code_ = 0;
    u32 left_ = 0;
    bool scanned_ = false;
    bool whole_ = false;
};

bool JpegWalk::Code(u8 code) {
    if (code == kMarker) return true;  // fill
    if (code == kEndOfImage) {
        whole_ = scanned_;
        return false;
    }
    if (code == 0x00 || code == kStartOfImage) return false;
    if (IsStandAlone(code)) {
        state_ = State::Prefix;
        return true;
    }
    code_ = code;
    state_ = State::Length1;
    return true;
}

bool JpegWalk::Feed(const u8* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const u8 b = bytes[i];
        switch (state_) {
            case State::Prefix:
                if (b != kMarker) return false;
                state_ = State::Code;
                break;
            case State::Code:
                if (!Code(b)) return false;
                break;
            case State::Length1:
                left_ = u32{b} << 8;
                state_ = State::Length2;
                break;
            case State::Length2:
                left_ |= b;
                if (left_ < 2) return false;
                left_ -= 2;
                if (left_ == 0) {
                    EndSegment();
                } else {
                    state_ = State::Segment;
                }
                break;
            case State::Segment: {
                const std::size_t take = std::min<std::size_t>(left_, count - i);
                left_ -= static_cast<u32>(take);
                i += take - 1;
                if (left_ == 0) EndSegment();
                break;
            }
            case State::Entropy: {
                const u8* marker = std::find(bytes + i, bytes + count, kMarker);
                i = static_cast<std::size_t>(marker - bytes);
                if (i < count) state_ = State::EntropyMarker;
                break;
            }
            case State::EntropyMarker:
                // Stuffed bytes and restart markers belong to the scan; any other ends it.
                if (b == 0x00 || IsStandAlone(b)) {
                    state_ = State::Entropy;
                } else if (b != kMarker && !Code(b)) {
                    return false;
                }
                break;
        }
    }
    return true;
}

}  // namespace

Picture CheckPictureEnds(File& file, u64 pos, u32 size) {
    if (size < 4) return Picture::Broken;
    u8 start[2];
    if (!file.Read(pos, start, sizeof start)) return Picture::Io;
    if (start[0] != kMarker || start[1] != kStartOfImage) return Picture::Broken;

    const std::size_t tail_bytes = std::min<std::size_t>(size - 2, kTailBytes);
    std::vector<u8> tail(tail_bytes);
    if (!file.Read(pos + size - tail_bytes, tail.data(), tail.size())) return Picture::Io;
    std::size_t end = tail.size();
    while (end > 0 && tail[end - 1] == 0) --end;
    if (end >= 2 && tail[end - 2] == kMarker && tail[end - 1] == kEndOfImage) return Picture::Whole;
    return Picture::Broken;
}

Picture CheckPicture(File& file, u64 pos, u32 size) {
    const Picture ends = CheckPictureEnds(file, pos, size);
    if (ends == Picture::Whole || ends == Picture::Io) return ends;
    if (size < 4) return Picture::Broken;
    u8 start[2];
    if (!file.Read(pos, start, sizeof start)) return Picture::Io;
    if (start[0] != kMarker || start[1] != kStartOfImage) return Picture::Broken;

    // Some cameras leave other bytes after the end of image: follow the picture itself.
    JpegWalk walk;
    std::vector<u8> block;
    for (u64 at = 2; at < size; at += kBlockBytes) {
        block.resize(static_cast<std::size_t>(std::min<u64>(kBlockBytes, size - at)));
        if (!file.Read(pos + at, block.data(), block.size())) return Picture::Io;
        if (!walk.Feed(block.data(), block.size())) break;
        if (file.Stopped()) return Picture::Broken;
    }
    return walk.whole() ? Picture::Whole : Picture::Broken;
}

}  // namespace recording::avi
