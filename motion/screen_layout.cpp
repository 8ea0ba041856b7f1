/*
 * Clips rectangles and works out how the root window's pixels are laid out. Intersect returns an
 * empty Rect when there is no overlap. DescribeRoot takes bits per pixel and padding from the
 * pixmap format that matches the root depth, then masks, shifts and widths from the root visual.
 * It sets a kind other than kUnknown only when every check passes.
 */
#include "motion/screen_layout.h"

#include <algorithm>
#include <bit>

namespace motion {

// Edges are compared in 64 bits. (0,0,10,10) and (5,5,10,10) give (5,5,5,5); rectangles that only
// touch give an empty Rect.
Rect Intersect(const Rect& a, const Rect& b) {
    const int left = std::max(a.left, b.left);
    const int top = std::max(a.top, b.top);
    const int64_t right = std::min(a.right(), b.right());
    const int64_t bottom = std::min(a.bottom(), b.bottom());
    if (right <= left || bottom <= top) {
        return {};
    }
    return {left, top, static_cast<int>(right - left), static_cast<int>(bottom - top)};
}

PixelFormat DescribeRoot(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    PixelFormat format;
    // When several entries share the root depth, the last one wins.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) {
            format.bits_per_pixel = it.data->bits_per_pixel;
            format.scanline_pad = it.data->scanline_pad;
        }
    }
    const xcb_visualtype_t* visual = nullptr;
    // Stops at the first depth that holds the root visual.
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0 && !visual;
         xcb_depth_next(&depths)) {
        for (auto it = xcb_depth_visuals_iterator(depths.data); it.rem > 0;
             xcb_visualtype_next(&it)) {
            if (it.data->visual_id == screen->root_visual) {
                visual = it.data;
                break;
            }
        }
    }
    format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

    const bool whole_bytes = format.bits_per_pixel == 8 || format.bits_per_pixel == 16 ||
                             format.bits_per_pixel == 24 || format.bits_per_pixel == 32;
    // Any failed check leaves kind kUnknown, which Grab treats as unreadable.
    if (visual == nullptr || !whole_bytes || format.scanline_pad <= 0 ||
        (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
         visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
        return format;
    }
    const uint32_t masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    for (int c = 0; c < 3; ++c) {
        if (masks[c] == 0) {
            return format;
        }
        format.masks[c] = masks[c];
        // Green 0xff00 gives shift 8 and 8 bits; a red mask of 0xf800 gives shift 11 and 5 bits.
        format.shifts[c] = std::countr_zero(masks[c]);
        format.bits[c] = std::popcount(masks[c]);
    }
    // Only this exact layout stores B, G, R, X bytes in memory; every other true-colour layout is
    // kMasked.
    const bool bgrx = format.bits_per_pixel == 32 && !format.msb_first && masks[0] == 0xff0000 &&
                      masks[1] == 0xff00 && masks[2] == 0xff;
    format.kind = bgrx ? PixelFormat::Kind::kBgrx32 : PixelFormat::Kind::kMasked;
    return format;
}

}  // namespace motion
