// AVX2 count: the SSE2 scheme (see frame_count_sse2.cpp) on 32-byte vectors. This file alone is
// built with -mavx2 and is called only after the CPU was asked. It calls no inline function of
// a header: one emitted here with AVX2 instructions could be the copy the linker keeps for the
// whole program. The loop template of frame_count_vector.h is no such function: instantiated
// with this file's own operations, its copy is this file's alone.
#if defined(__x86_64__) && defined(__AVX2__)

#include <immintrin.h>

#include "motion/frame_count.h"
#include "motion/frame_count_vector.h"

namespace motion::kernels {

namespace {

struct Avx2 {
    using V = __m256i;
    static constexpr std::size_t kVector = 32;
    static V Splat(char byte) { return _mm256_set1_epi8(byte); }
    static V Zero() { return _mm256_setzero_si256(); }
    static V Rises(const uint8_t* now, const uint8_t* previous, V step, V one) {
        const V a = _mm256_loadu_si256(reinterpret_cast<const V*>(now));
        const V b = _mm256_loadu_si256(reinterpret_cast<const V*>(previous));
        return _mm256_min_epu8(_mm256_subs_epu8(a, _mm256_adds_epu8(b, step)), one);
    }
    static V AddBytes(V a, V b) { return _mm256_add_epi8(a, b); }
    static V SumBytes(V lanes, V zero) { return _mm256_sad_epu8(lanes, zero); }
    static V Add64(V a, V b) { return _mm256_add_epi64(a, b); }
    static uint64_t Total(V v) {
        const __m128i half =
            _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        return static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
               static_cast<uint64_t>(_mm_extract_epi64(half, 1));
    }
};

}  // namespace

uint32_t CountRisingAvx2(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    std::size_t i = 0;
    const uint64_t sum = CountRisingVectors<Avx2>(now, previous, bytes, Avx2::Splat(1), &i);
    return static_cast<uint32_t>(sum) + CountRisingScalar(now + i, previous + i, bytes - i);
}

uint32_t CountRisingBgrxAvx2(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    std::size_t i = 0;
    const uint64_t sum =
        CountRisingVectors<Avx2>(now, previous, bytes, _mm256_set1_epi32(0x00010101), &i);
    return static_cast<uint32_t>(sum) + CountRisingBgrxScalar(now + i, previous + i, bytes - i);
}

}  // namespace motion::kernels

#endif
