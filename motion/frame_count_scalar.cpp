// The reference count: one sample at a time. Built without auto-vectorisation so it stays a true
// scalar baseline for the tests and benchmarks that hold the vector kernels to it.
#include "motion/frame_count.h"

namespace motion::kernels {

uint32_t CountRisingScalar(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    uint32_t count = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const int rise = static_cast<int>(now[i]) - static_cast<int>(previous[i]);
        if (rise > ChannelThreshold) {
            ++count;
        }
    }
    return count;
}

uint32_t CountRisingBgrxScalar(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    uint32_t count = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const int rise = static_cast<int>(now[i]) - static_cast<int>(previous[i]);
        if (i % 4 != 3 && rise > ChannelThreshold) {
            ++count;
        }
    }
    return count;
}

}  // namespace motion::kernels
