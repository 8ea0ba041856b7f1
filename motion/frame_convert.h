// The screen's pixels into a frame's red, green, blue: the converters beside the count kernels,
// picked once for the CPU as those are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion/screen_layout.h"

namespace motion {

// 32-bit B, G, R, X pixels (the usual 24-bit root) into packed R, G, B.
using BgrxConverter = void (*)(const uint8_t* in, uint8_t* out, int pixels);
// The fastest one the CPU runs.
BgrxConverter ChooseBgrxConverter();

// Any true-colour layout with channel masks, one pixel at a time.
void MaskedToRgb(const PixelFormat& format, const uint8_t* in, uint8_t* out, int pixels);
// The same into B, G, R and a zero byte.
void MaskedToBgrx(const PixelFormat& format, const uint8_t* in, uint8_t* out, int pixels);

// Asks for a row to be fetched ahead of its use.
void PrefetchRow(const uint8_t* row, std::size_t bytes);

namespace kernels {
void BgrxToRgbScalar(const uint8_t* in, uint8_t* out, int pixels);
void BgrxToRgbSsse3(const uint8_t* in, uint8_t* out, int pixels);
}  // namespace kernels

}  // namespace motion
