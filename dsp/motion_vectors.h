// Sample rows as 16-bit vector lanes for the interpolation kernels: eight or
// sixteen bytes widened to 16-bit lanes, arithmetic on whole rows, and the
// narrowing store of lanes known to hold 0..255. GCC (12+) and Clang have the
// generic vectors and shuffles these need; other compilers keep the kernels'
// per-sample loops (MOTION_VECTOR_LANES 0).
#pragma once

#include <cstdint>
#include <cstring>

#include "dsp/generic_vectors.h"

#define MOTION_VECTOR_LANES DSP_GENERIC_VECTORS

#if MOTION_VECTOR_LANES
namespace dsp_motion_vectors {

using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Bytes8 = uint8_t __attribute__((vector_size(8)));
using Words = uint64_t __attribute__((vector_size(16)));
using Lanes = int16_t __attribute__((vector_size(16)));  // eight samples

// Samples p[0..N-1] (N at most 8) in the low lanes; the others are zero.
template <int N = 8>
[[gnu::always_inline]] inline Lanes widen(const uint8_t *p) {
    uint64_t w = 0;
    std::memcpy(&w, p, N);
    const Bytes16 b = reinterpret_cast<Bytes16>(Words{w, 0});
    const Bytes16 z = {};
    return reinterpret_cast<Lanes>(
        __builtin_shufflevector(b, z, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
}

// Sixteen samples as two vectors of eight.
[[gnu::always_inline]] inline void widen16(const uint8_t *p, Lanes &low, Lanes &high) {
    Bytes16 b;
    std::memcpy(&b, p, 16);
    const Bytes16 z = {};
    low = reinterpret_cast<Lanes>(
        __builtin_shufflevector(b, z, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
    high = reinterpret_cast<Lanes>(
        __builtin_shufflevector(b, z, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
}

// Stores the low N lanes (each 0..255) as bytes.
template <int N = 8>
[[gnu::always_inline]] inline void narrow(uint8_t *p, Lanes v) {
    const Bytes8 b = __builtin_convertvector(v, Bytes8);
    std::memcpy(p, &b, N);
}

// One pack of both halves.
[[gnu::always_inline]] inline void narrow16(uint8_t *p, Lanes low, Lanes high) {
    const Bytes16 b = __builtin_shufflevector(reinterpret_cast<Bytes16>(low), reinterpret_cast<Bytes16>(high), 0, 2, 4,
                                              6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    std::memcpy(p, &b, 16);
}

[[gnu::always_inline]] inline Lanes splat(int v) { return Lanes{} + static_cast<int16_t>(v); }

[[gnu::always_inline]] inline Lanes clip_sample(Lanes v) {
    const Lanes zero = {}, top = splat(255);
    v = v < zero ? zero : v;
    return v > top ? top : v;
}

// (a + b + 1) >> 1 of lanes holding 0..255.
[[gnu::always_inline]] inline Lanes average_up(Lanes a, Lanes b) { return (a + b + splat(1)) >> 1; }

}  // namespace dsp_motion_vectors
#endif
