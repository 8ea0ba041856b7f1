#pragma once

#include <cstddef>
#include <cstdint>

#include "motion/frame.h"

namespace motion {

// A sample counts when it rose by more than this (21 or more).
inline constexpr int ChannelThreshold = 20;
// A tick is a motion tick when more than this many samples count.
inline constexpr uint32_t MotionThreshold = 500;

// Samples (a pixel has three: red, green, blue) of `now` that rose by more than ChannelThreshold
// since `previous`. No previous frame, or one of another size (the screen area can change size
// when the device pixel ratio does) or layout, gives 0. At most n pixels are compared, and never
// more than the frames hold.
uint32_t CountChangedSamples(const Frame& now, const Frame* previous, std::size_t n);

inline bool IsMotion(uint32_t changed_samples) { return changed_samples > MotionThreshold; }

// The comparison kernels over raw samples; the frame function above picks the fastest one the
// CPU runs. Exposed so tests and benchmarks can hold each one to the scalar reference.
enum class CountKernel { kScalar, kSse2, kAvx2 };

bool KernelSupported(CountKernel kernel);
CountKernel FastestKernel();
// Returns 0 when the kernel is not supported on this CPU.
uint32_t CountRisingSamples(CountKernel kernel, const uint8_t* now, const uint8_t* previous,
                            std::size_t bytes);
// Same as CountRisingSamples with FastestKernel(), without choosing it again.
uint32_t CountRisingSamples(const uint8_t* now, const uint8_t* previous, std::size_t bytes);

// The same over B, G, R, X pixels: the fourth byte of each pixel is no sample and never counts.
// `bytes` from the start of a pixel.
uint32_t CountRisingBgrxSamples(CountKernel kernel, const uint8_t* now, const uint8_t* previous,
                                std::size_t bytes);
uint32_t CountRisingBgrxSamples(const uint8_t* now, const uint8_t* previous, std::size_t bytes);

// The fastest count for rows of frames of this layout.
using RowCount = uint32_t (*)(const uint8_t* now, const uint8_t* previous, std::size_t bytes);
RowCount RowCountFor(Frame::Layout layout);

namespace kernels {
uint32_t CountRisingScalar(const uint8_t* now, const uint8_t* previous, std::size_t bytes);
uint32_t CountRisingSse2(const uint8_t* now, const uint8_t* previous, std::size_t bytes);
uint32_t CountRisingAvx2(const uint8_t* now, const uint8_t* previous, std::size_t bytes);
uint32_t CountRisingBgrxScalar(const uint8_t* now, const uint8_t* previous, std::size_t bytes);
uint32_t CountRisingBgrxSse2(const uint8_t* now, const uint8_t* previous, std::size_t bytes);
uint32_t CountRisingBgrxAvx2(const uint8_t* now, const uint8_t* previous, std::size_t bytes);
}  // namespace kernels

}  // namespace motion
