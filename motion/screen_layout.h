// The screen image's geometry and pixel layout: rectangles on the root window, and how its
// pixels are laid out in a ZPixmap image.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>

namespace motion {

struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    // 64-bit: a rectangle near the end of the int range must not wrap around.
    int64_t right() const { return int64_t{left} + width; }
    int64_t bottom() const { return int64_t{top} + height; }
    bool empty() const { return width <= 0 || height <= 0; }
    bool Contains(const Rect& other) const {
        return other.left >= left && other.top >= top && other.right() <= right() &&
               other.bottom() <= bottom();
    }
};

Rect Intersect(const Rect& a, const Rect& b);

// How the root window's pixels are laid out in a ZPixmap image.
struct PixelFormat {
    enum class Kind {
        kUnknown,  // not a true-colour visual: read as black
        kBgrx32,   // 32 bits, least significant byte first, 8-bit channels: B, G, R, X bytes
        kMasked,   // anything else with colour masks
    };

    Kind kind = Kind::kUnknown;
    int bits_per_pixel = 0;
    int scanline_pad = 32;
    bool msb_first = false;
    uint32_t masks[3] = {};  // red, green, blue
    int shifts[3] = {};
    int bits[3] = {};

    std::size_t BytesPerPixel() const { return static_cast<std::size_t>(bits_per_pixel) / 8; }
    std::size_t Stride(int width) const {
        const std::size_t pad = static_cast<std::size_t>(scanline_pad);
        const std::size_t row_bits = static_cast<std::size_t>(width) * bits_per_pixel;
        return (row_bits + pad - 1) / pad * pad / 8;
    }
};

// The pixel format of the screen's root window.
PixelFormat DescribeRoot(const xcb_setup_t* setup, const xcb_screen_t* screen);

}  // namespace motion
