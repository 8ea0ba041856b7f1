#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace motion {

// A picture of the preview area: width × height pixels of 3 bytes (red, green, blue), rows from
// the bottom of the picture upwards, no padding between rows.
class Frame {
  public:
    Frame() = default;

    // The pixels are left uninitialised: every producer writes each byte, and zero-filling a
    // frame ten times a second would cost as much as the comparison itself.
    Frame(int width, int height)
        : width_(width > 0 && height > 0 ? width : 0),
          height_(width > 0 && height > 0 ? height : 0),
          pixels_(std::make_unique_for_overwrite<uint8_t[]>(byte_size())) {}

    // A moved-from frame is empty, so its size never describes a buffer it no longer holds.
    Frame(Frame&& other) noexcept
        : width_(std::exchange(other.width_, 0)),
          height_(std::exchange(other.height_, 0)),
          pixels_(std::move(other.pixels_)) {}
    Frame& operator=(Frame&& other) noexcept {
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        pixels_ = std::move(other.pixels_);
        return *this;
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    static constexpr int kBytesPerPixel = 3;

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t pixel_count() const {
        return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    }
    std::size_t byte_size() const { return pixel_count() * kBytesPerPixel; }
    std::size_t row_bytes() const { return static_cast<std::size_t>(width_) * kBytesPerPixel; }
    bool empty() const { return pixel_count() == 0; }

    uint8_t* data() { return pixels_.get(); }
    const uint8_t* data() const { return pixels_.get(); }

    // Row y counted from the bottom of the picture, as stored.
    uint8_t* row(int y) { return data() + static_cast<std::size_t>(y) * row_bytes(); }
    const uint8_t* row(int y) const { return data() + static_cast<std::size_t>(y) * row_bytes(); }

    bool SameSize(const Frame& other) const {
        return width_ == other.width_ && height_ == other.height_;
    }

  private:
    int width_ = 0;
    int height_ = 0;
    std::unique_ptr<uint8_t[]> pixels_;
};

}  // namespace motion
