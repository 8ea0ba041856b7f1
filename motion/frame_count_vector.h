// The loop of the vector count kernels (the scheme is in frame_count_sse2.cpp), over the vector
// operations of one instruction set. Each kernel file instantiates it with operations of its own
// anonymous namespace, so the instantiation, built with that file's instructions, stays there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion/frame_count.h"

namespace motion::kernels {

// Ops: V, kVector, Splat(byte), Zero(), Rises(now, previous, step, one),
// AddBytes(a, b), SumBytes(lanes, zero) (psadbw: 64-bit lane sums), Add64(a, b), Total(v) (all
// 64-bit lanes).
// Counts the rising samples of the whole vectors of [0, bytes) and sets *done to the bytes it
// looked at; the rest is for the scalar count. `one` holds 1 in the byte lanes that are samples
// and 0 in those that are not (the fourth byte of B, G, R, X pixels): min(rise, 0) drops those
// at no cost. Vectors start at multiples of 4 bytes, so a lane is always the same byte of a pixel.
template <typename Ops>
uint64_t CountRisingVectors(const uint8_t* now, const uint8_t* previous, std::size_t bytes,
                            typename Ops::V one, std::size_t* done) {
    using V = typename Ops::V;
    constexpr std::size_t kVector = Ops::kVector;
    constexpr std::size_t kStride = 4 * kVector;
    // Each pass adds at most 4 to a byte lane: 63 passes stay below 256.
    constexpr std::size_t kPassesPerFlush = 63;

    const V step = Ops::Splat(static_cast<char>(ChannelThreshold));
    const V zero = Ops::Zero();
    V total = zero;
    std::size_t i = 0;

    while (bytes - i >= kStride) {
        const std::size_t passes = (bytes - i) / kStride;
        const std::size_t end = i + (passes < kPassesPerFlush ? passes : kPassesPerFlush) * kStride;
        V lanes = zero;
        for (; i < end; i += kStride) {
            const V r0 = Ops::Rises(now + i, previous + i, step, one);
            const V r1 = Ops::Rises(now + i + kVector, previous + i + kVector, step, one);
            const V r2 = Ops::Rises(now + i + 2 * kVector, previous + i + 2 * kVector, step, one);
            const V r3 = Ops::Rises(now + i + 3 * kVector, previous + i + 3 * kVector, step, one);
            lanes =
                Ops::AddBytes(lanes, Ops::AddBytes(Ops::AddBytes(r0, r1), Ops::AddBytes(r2, r3)));
        }
        total = Ops::Add64(total, Ops::SumBytes(lanes, zero));
    }

    // At most three whole vectors are left: no overflow possible.
    V lanes = zero;
    for (; bytes - i >= kVector; i += kVector) {
        lanes = Ops::AddBytes(lanes, Ops::Rises(now + i, previous + i, step, one));
    }
    total = Ops::Add64(total, Ops::SumBytes(lanes, zero));
    *done = i;
    return Ops::Total(total);
}

}  // namespace motion::kernels
