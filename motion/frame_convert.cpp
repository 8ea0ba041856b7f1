/*
 * Converts screen pixels into the frame layouts. For B, G, R, X input, one converter is chosen per
 * CPU: a scalar byte swap or the SSSE3 kernel. For any other layout, each pixel is built into a
 * 32-bit value from its bytes in the layout's byte order, then every channel is masked, shifted
 * and widened to 8 bits.
 */
#include "motion/frame_convert.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace motion {

namespace {

// Widens a channel of `bits` bits to 8. Wider channels keep their top 8 bits. Narrower ones are
// scaled to 0..255, rounded to nearest: for 5 bits and value 16, max is 31, so (16·255 + 15) / 31
// = 132.
uint8_t ScaleChannel(uint32_t value, int bits) {
    if (bits >= 8) {
        return static_cast<uint8_t>(value >> (bits - 8));
    }
    const uint32_t max = (1u << bits) - 1;
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

}  // namespace

namespace kernels {

void BgrxToRgbScalar(const uint8_t* in, uint8_t* out, int pixels) {
    for (int i = 0; i < pixels; ++i, in += 4, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
    }
}

}  // namespace kernels

BgrxConverter ChooseBgrxConverter() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) {
        return kernels::BgrxToRgbSsse3;
    }
#endif
    return kernels::BgrxToRgbScalar;
}

namespace {

// out_order: where red, green and blue go in each out_pixel bytes; the bytes left are zeroed.
template <int kOutPixel>
void MaskedToPacked(const PixelFormat& format, const uint8_t* in, uint8_t* out, int pixels,
                    const int (&out_order)[3]) {
    const std::size_t bytes = format.BytesPerPixel();
    for (int i = 0; i < pixels; ++i, in += bytes, out += kOutPixel) {
        uint32_t value = 0;
        for (std::size_t b = 0; b < bytes; ++b) {
            // With msb_first, the first byte in memory is the most significant one. For example,
            // in a 2-byte pixel, byte 0 is shifted by 8.
            const std::size_t shift = 8 * (format.msb_first ? bytes - 1 - b : b);
            value |= static_cast<uint32_t>(in[b]) << shift;
        }
        // In B, G, R, X output, the fourth byte is no colour and is written as zero, so no stale
        // byte is left in a reused buffer.
        if constexpr (kOutPixel > 3) out[3] = 0;
        for (int c = 0; c < 3; ++c) {
            out[out_order[c]] =
                ScaleChannel((value & format.masks[c]) >> format.shifts[c], format.bits[c]);
        }
    }
}

}  // namespace

void MaskedToRgb(const PixelFormat& format, const uint8_t* in, uint8_t* out, int pixels) {
    MaskedToPacked<3>(format, in, out, pixels, {0, 1, 2});
}

void MaskedToBgrx(const PixelFormat& format, const uint8_t* in, uint8_t* out, int pixels) {
    MaskedToPacked<4>(format, in, out, pixels, {2, 1, 0});
}

void PrefetchRow([[maybe_unused]] const uint8_t* row, [[maybe_unused]] std::size_t bytes) {
#if defined(__x86_64__)
    for (std::size_t offset = 0; offset < bytes; offset += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(row + offset), _MM_HINT_T0);
    }
#endif
}

}  // namespace motion
