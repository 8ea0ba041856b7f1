/*
 * Dispatches the rising-sample count to a scalar, SSE2 or AVX2 kernel, for RGB or B, G, R, X data.
 * KernelFor maps a kernel and a layout to a function, or to null where the build or the CPU lacks
 * that kernel. FastestKernel tries AVX2 first, then SSE2. Fastest caches the chosen function for
 * each layout, so the CPU is asked only once. The entries that take an explicit kernel return 0
 * when it is unsupported; the others, and CountChangedSamples, use the cached choice.
 */
#include "motion/frame_count.h"

#include <algorithm>

namespace motion {

namespace {

using KernelFunction = uint32_t (*)(const uint8_t*, const uint8_t*, std::size_t);

bool CpuHasAvx2() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// The default layout lets KernelSupported test a kernel through its RGB variant. Each case pairs
// both layouts on the same builds, so that answer holds for B, G, R, X too.
KernelFunction KernelFor(CountKernel kernel, Frame::Layout layout = Frame::Layout::kRgb) {
    const bool rgb = layout == Frame::Layout::kRgb;
    switch (kernel) {
        case CountKernel::kScalar:
            return rgb ? kernels::CountRisingScalar : kernels::CountRisingBgrxScalar;
#if defined(__x86_64__)
        case CountKernel::kSse2:
            return rgb ? kernels::CountRisingSse2 : kernels::CountRisingBgrxSse2;
        case CountKernel::kAvx2:
            // SSE2 needs no check because every x86-64 CPU has it; AVX2 must be confirmed at run
            // time.
            if (!CpuHasAvx2()) return nullptr;
            return rgb ? kernels::CountRisingAvx2 : kernels::CountRisingBgrxAvx2;
#else
        case CountKernel::kSse2:
        case CountKernel::kAvx2:
            return nullptr;
#endif
    }
    // Reached only for a value outside the enum's three members.
    return nullptr;
}

KernelFunction Fastest(Frame::Layout layout) {
    // Function-local statics are initialised once, on the first call, and that initialisation is
    // thread-safe. Later calls skip the CPU query.
    static const KernelFunction rgb = KernelFor(FastestKernel(), Frame::Layout::kRgb);
    static const KernelFunction bgrx = KernelFor(FastestKernel(), Frame::Layout::kBgrx);
    return layout == Frame::Layout::kRgb ? rgb : bgrx;
}

}  // namespace

bool KernelSupported(CountKernel kernel) { return KernelFor(kernel) != nullptr; }

CountKernel FastestKernel() {
    // The kernels are tried from fastest to slowest, and the first supported one wins.
    for (const CountKernel kernel : {CountKernel::kAvx2, CountKernel::kSse2}) {
        if (KernelSupported(kernel)) {
            return kernel;
        }
    }
    return CountKernel::kScalar;
}

uint32_t CountRisingSamples(CountKernel kernel, const uint8_t* now, const uint8_t* previous,
                            std::size_t bytes) {
    const KernelFunction function = KernelFor(kernel);
    // An unsupported kernel yields 0 instead of a call through a null pointer.
    return function != nullptr ? function(now, previous, bytes) : 0;
}

uint32_t CountRisingSamples(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    return Fastest(Frame::Layout::kRgb)(now, previous, bytes);
}

uint32_t CountRisingBgrxSamples(CountKernel kernel, const uint8_t* now, const uint8_t* previous,
                                std::size_t bytes) {
    const KernelFunction function = KernelFor(kernel, Frame::Layout::kBgrx);
    return function != nullptr ? function(now, previous, bytes) : 0;
}

uint32_t CountRisingBgrxSamples(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    return Fastest(Frame::Layout::kBgrx)(now, previous, bytes);
}

RowCount RowCountFor(Frame::Layout layout) { return Fastest(layout); }

uint32_t CountChangedSamples(const Frame& now, const Frame* previous, std::size_t n) {
    // A shape mismatch returns 0, so the first tick after a resize or a layout change never counts
    // as motion.
    if (previous == nullptr || !now.SameShape(*previous)) {
        return 0;
    }
    // `n` caps the pixels compared. For example, a 100×50 frame with n = 10000 compares 5000
    // pixels: 15000 bytes for RGB, or 20000 for B, G, R, X.
    const std::size_t pixels = std::min(n, now.pixel_count());
    return Fastest(now.layout())(now.data(), previous->data(),
                                 pixels * static_cast<std::size_t>(now.bytes_per_pixel()));
}

}  // namespace motion
