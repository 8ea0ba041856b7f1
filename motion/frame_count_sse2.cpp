// SSE2 count, the baseline of every x86-64 CPU.
//
// now − previous > 20 is now > previous + 20; with the addition saturating at 255 the test stays
// exact for previous ≥ 235, where no rise of 21 fits. The saturating subtraction
// now ⊖ (previous ⊕ 20) is then non-zero exactly for the samples that count, and min(·, 1)
// turns it into 0 or 1 per byte lane. The byte lanes are summed with psadbw before they can
// overflow.
#if defined(__x86_64__)

#include <emmintrin.h>

#include "motion/frame_count.h"

namespace motion::kernels {

namespace {

inline __m128i Rises(const uint8_t* now, const uint8_t* previous, __m128i step, __m128i one) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous));
    return _mm_min_epu8(_mm_subs_epu8(a, _mm_adds_epu8(b, step)), one);
}

inline uint64_t Sum64(__m128i v) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

}  // namespace

uint32_t CountRisingSse2(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    constexpr std::size_t kVector = 16;
    constexpr std::size_t kStride = 4 * kVector;
    // Each pass adds at most 4 to a byte lane: 63 passes stay below 256.
    constexpr std::size_t kPassesPerFlush = 63;

    const __m128i step = _mm_set1_epi8(static_cast<char>(ChannelThreshold));
    const __m128i one = _mm_set1_epi8(1);
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    std::size_t i = 0;

    while (bytes - i >= kStride) {
        const std::size_t passes = (bytes - i) / kStride;
        const std::size_t end = i + (passes < kPassesPerFlush ? passes : kPassesPerFlush) * kStride;
        __m128i lanes = zero;
        for (; i < end; i += kStride) {
            const __m128i r0 = Rises(now + i, previous + i, step, one);
            const __m128i r1 = Rises(now + i + kVector, previous + i + kVector, step, one);
            const __m128i r2 = Rises(now + i + 2 * kVector, previous + i + 2 * kVector, step, one);
            const __m128i r3 = Rises(now + i + 3 * kVector, previous + i + 3 * kVector, step, one);
            lanes = _mm_add_epi8(lanes, _mm_add_epi8(_mm_add_epi8(r0, r1), _mm_add_epi8(r2, r3)));
        }
        total = _mm_add_epi64(total, _mm_sad_epu8(lanes, zero));
    }

    // At most three whole vectors are left: no overflow possible.
    __m128i lanes = zero;
    for (; bytes - i >= kVector; i += kVector) {
        lanes = _mm_add_epi8(lanes, Rises(now + i, previous + i, step, one));
    }
    total = _mm_add_epi64(total, _mm_sad_epu8(lanes, zero));

    return static_cast<uint32_t>(Sum64(total)) +
           CountRisingScalar(now + i, previous + i, bytes - i);
}

}  // namespace motion::kernels

#endif
