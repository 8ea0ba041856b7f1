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
#include "motion/frame_count_vector.h"

namespace motion::kernels {

namespace {

struct Sse2 {
    using V = __m128i;
    static constexpr std::size_t kVector = 16;
    static V Splat(char byte) { return _mm_set1_epi8(byte); }
    static V Zero() { return _mm_setzero_si128(); }
    static V Rises(const uint8_t* now, const uint8_t* previous, V step, V one) {
        const V a = _mm_loadu_si128(reinterpret_cast<const V*>(now));
        const V b = _mm_loadu_si128(reinterpret_cast<const V*>(previous));
        return _mm_min_epu8(_mm_subs_epu8(a, _mm_adds_epu8(b, step)), one);
    }
    static V AddBytes(V a, V b) { return _mm_add_epi8(a, b); }
    static V SumBytes(V lanes, V zero) { return _mm_sad_epu8(lanes, zero); }
    static V Add64(V a, V b) { return _mm_add_epi64(a, b); }
    static uint64_t Total(V v) {
        return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    }
};

}  // namespace

uint32_t CountRisingSse2(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    std::size_t i = 0;
    const uint64_t sum = CountRisingVectors<Sse2>(now, previous, bytes, Sse2::Splat(1), &i);
    return static_cast<uint32_t>(sum) + CountRisingScalar(now + i, previous + i, bytes - i);
}

uint32_t CountRisingBgrxSse2(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    std::size_t i = 0;
    const uint64_t sum =
        CountRisingVectors<Sse2>(now, previous, bytes, _mm_set1_epi32(0x00010101), &i);
    return static_cast<uint32_t>(sum) + CountRisingBgrxScalar(now + i, previous + i, bytes - i);
}

}  // namespace motion::kernels

#endif
