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

KernelFunction KernelFor(CountKernel kernel) {
    switch (kernel) {
        case CountKernel::kScalar:
            return kernels::CountRisingScalar;
#if defined(__x86_64__)
        case CountKernel::kSse2:
            return kernels::CountRisingSse2;
        case CountKernel::kAvx2:
            return CpuHasAvx2() ? kernels::CountRisingAvx2 : nullptr;
#else
        case CountKernel::kSse2:
        case CountKernel::kAvx2:
            return nullptr;
#endif
    }
    return nullptr;
}

KernelFunction Fastest() {
    static const KernelFunction chosen = KernelFor(FastestKernel());
    return chosen;
}

}  // namespace

bool KernelSupported(CountKernel kernel) { return KernelFor(kernel) != nullptr; }

CountKernel FastestKernel() {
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
    return function != nullptr ? function(now, previous, bytes) : 0;
}

uint32_t CountRisingSamples(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    return Fastest()(now, previous, bytes);
}

uint32_t CountChangedSamples(const Frame& now, const Frame* previous, std::size_t n) {
    if (previous == nullptr || !now.SameSize(*previous)) {
        return 0;
    }
    const std::size_t pixels = std::min(n, now.pixel_count());
    return CountRisingSamples(now.data(), previous->data(), pixels * Frame::kBytesPerPixel);
}

}  // namespace motion
