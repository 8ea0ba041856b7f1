// SSSE3 conversion of B, G, R, X pixels, run after the CPU says it has SSSE3.
#if defined(__x86_64__)

#include <immintrin.h>

#include "motion/frame_convert.h"

namespace motion::kernels {

// 16 pixels a pass: each group of 4 is shuffled into 12 packed bytes, and the four groups are
// joined into three 16-byte stores.
__attribute__((target("ssse3"))) void BgrxToRgbSsse3(const uint8_t* in, uint8_t* out, int pixels) {
    const __m128i pick = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    int i = 0;
    for (; i + 16 <= pixels; i += 16, in += 64, out += 48) {
        const __m128i a =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), pick);
        const __m128i b =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), pick);
        const __m128i c =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), pick);
        const __m128i d =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), pick);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                         _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32),
                         _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
    }
    BgrxToRgbScalar(in, out, pixels - i);
}

}  // namespace motion::kernels

#endif
