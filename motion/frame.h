#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace motion {

// A picture of the preview area: width × height pixels, rows from the bottom of the picture
// upwards, no padding between rows. A pixel is 3 bytes (red, green, blue), or, as the screen
// holds it, 4 (blue, green, red and a byte that is no colour): copying the screen's rows costs
// far less than reordering them.
class Frame {
  public:
    enum class Layout { kRgb, kBgrx };

    Frame() = default;

    // The pixels are left uninitialised: every producer writes each byte, and zero-filling a
    // frame ten times a second would cost as much as the comparison itself.
    Frame(int width, int height, Layout layout = Layout::kRgb)
        : width_(width > 0 && height > 0 ? width : 0),
          height_(width > 0 && height > 0 ? height : 0),
          layout_(layout),
          pixels_(std::make_unique_for_overwrite<uint8_t[]>(byte_size())) {}

    // A frame of that size and layout in `spare`'s buffer where it has them, else a new one;
    // its pixels are left as they were, for a producer that writes each byte.
    static Frame Reusing(Frame&& spare, int width, int height, Layout layout = Layout::kRgb) {
        Frame wanted;
        wanted.width_ = width > 0 && height > 0 ? width : 0;
        wanted.height_ = width > 0 && height > 0 ? height : 0;
        wanted.layout_ = layout;
        if (spare.SameShape(wanted) && spare.pixels_) return std::move(spare);
        return Frame(width, height, layout);
    }

    // A moved-from frame is empty, so its size never describes a buffer it no longer holds.
    Frame(Frame&& other) noexcept
        : width_(std::exchange(other.width_, 0)),
          height_(std::exchange(other.height_, 0)),
          layout_(other.layout_),
          pixels_(std::move(other.pixels_)) {}
    Frame& operator=(Frame&& other) noexcept {
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
        layout_ = other.layout_;
        pixels_ = std::move(other.pixels_);
        return *this;
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    static constexpr int BytesPerPixel(Layout layout) { return layout == Layout::kRgb ? 3 : 4; }

    int width() const { return width_; }
    int height() const { return height_; }
    Layout layout() const { return layout_; }
    int bytes_per_pixel() const { return BytesPerPixel(layout_); }
    std::size_t pixel_count() const {
        return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    }
    std::size_t byte_size() const {
        return pixel_count() * static_cast<std::size_t>(bytes_per_pixel());
    }
    std::size_t row_bytes() const {
        return static_cast<std::size_t>(width_) * static_cast<std::size_t>(bytes_per_pixel());
    }
    bool empty() const { return pixel_count() == 0; }

    uint8_t* data() { return pixels_.get(); }
    const uint8_t* data() const { return pixels_.get(); }

    // Row y counted from the bottom of the picture, as stored.
    uint8_t* row(int y) { return data() + static_cast<std::size_t>(y) * row_bytes(); }
    const uint8_t* row(int y) const { return data() + static_cast<std::size_t>(y) * row_bytes(); }

    // Same size and layout: what a comparison of the two needs.
    bool SameShape(const Frame& other) const {
        return width_ == other.width_ && height_ == other.height_ && layout_ == other.layout_;
    }

  private:
    int width_ = 0;
    int height_ = 0;
    Layout layout_ = Layout::kRgb;
    std::unique_ptr<uint8_t[]> pixels_;
};

}  // namespace motion
