// AVX2 count: the SSE2 scheme (see frame_count_sse2.cpp) on 32-byte vectors. This file alone is
// built with -mavx2 and is called only after the CPU was asked. It calls no inline function of
// a header: one emitted here with AVX2 instructions could be the copy the linker keeps for the
// whole program.
#if defined(__x86_64__) && defined(__AVX2__)

#include <immintrin.h>

#include "motion/frame_count.h"

namespace motion::kernels {

namespace {

inline __m256i Rises(const uint8_t* now, const uint8_t* previous, __m256i step, __m256i one) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(now));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(previous));
    return _mm256_min_epu8(_mm256_subs_epu8(a, _mm256_adds_epu8(b, step)), one);
}

}  // namespace

uint32_t CountRisingAvx2(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    constexpr std::size_t kVector = 32;
    constexpr std::size_t kStride = 4 * kVector;
    // Each pass adds at most 4 to a byte lane: 63 passes stay below 256.
    constexpr std::size_t kPassesPerFlush = 63;

    const __m256i step = _mm256_set1_epi8(static_cast<char>(ChannelThreshold));
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;
    std::size_t i = 0;

    while (bytes - i >= kStride) {
        const std::size_t passes = (bytes - i) / kStride;
        const std::size_t end = i + (passes < kPassesPerFlush ? passes : kPassesPerFlush) * kStride;
        __m256i lanes = zero;
        for (; i < end; i += kStride) {
            const __m256i r0 = Rises(now + i, previous + i, step, one);
            const __m256i r1 = Rises(now + i + kVector, previous + i + kVector, step, one);
            const __m256i r2 = Rises(now + i + 2 * kVector, previous + i + 2 * kVector, step, one);
            const __m256i r3 = Rises(now + i + 3 * kVector, previous + i + 3 * kVector, step, one);
            lanes = _mm256_add_epi8(
                lanes, _mm256_add_epi8(_mm256_add_epi8(r0, r1), _mm256_add_epi8(r2, r3)));
        }
        total = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, zero));
    }

    // At most three whole vectors are left: no overflow possible.
    __m256i lanes = zero;
    for (; bytes - i >= kVector; i += kVector) {
        lanes = _mm256_add_epi8(lanes, Rises(now + i, previous + i, step, one));
    }
    total = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, zero));

    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    const uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                         static_cast<uint64_t>(_mm_extract_epi64(half, 1));

    return static_cast<uint32_t>(sum) + CountRisingScalar(now + i, previous + i, bytes - i);
}

}  // namespace motion::kernels

#endif
