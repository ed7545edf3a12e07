// The 32-point transform of the MPEG audio synthesis in fixed point, written
// once over a lane type so that the plain routine (one block, 32-bit words)
// and the vector members (one block per lane) do the same operations in the
// same order. Ops supplies V and add, sub, shl<shift> and mulh (the upper 32
// bits of the signed 64-bit product with a positive factor); sums and
// differences wrap, as damaged streams may push them out of range.
#pragma once

#include <cstdint>
#include <utility>

namespace mpeg_audio_dct {

struct Butterfly {
    int32_t shift;
    int32_t factor;
};

// Butterfly constants by angle m*pi/64 (m = 1..31): (a - b) / (2 cos) is
// computed as MULH((a - b) << shift, factor), shift = floor(log2(1 / (2 cos)))
// + 2 and factor = round(2^(32 - shift) / (2 cos)), in [2^30, 2^31).
inline constexpr Butterfly butterflies[32] = {
    {0, 0},          {1, 0x4013c251}, {1, 0x404f4672}, {1, 0x40b345bd}, {1, 0x4140fb46}, {1, 0x41fa2d6d},
    {1, 0x42e13c10}, {1, 0x43f93421}, {1, 0x4545e9ef}, {1, 0x46cc1bc4}, {1, 0x48919f44}, {1, 0x4a9d9cf0},
    {1, 0x4cf8de88}, {1, 0x4fae3711}, {1, 0x52cb0e63}, {1, 0x56601ea7}, {1, 0x5a82799a}, {1, 0x5f4cf6eb},
    {1, 0x64e2402e}, {1, 0x6b6fcf26}, {1, 0x73326bbf}, {1, 0x7c7d1db3}, {2, 0x43e224a9}, {2, 0x4ad81a97},
    {2, 0x539eba45}, {2, 0x5efc8d96}, {2, 0x6e3c92c1}, {3, 0x41d95790}, {3, 0x52036742}, {3, 0x6d0b20cf},
    {4, 0x519e4e04}, {5, 0x518522fb},
};

template <typename Ops, int M>
[[gnu::always_inline]] inline typename Ops::V butterfly(typename Ops::V diff) {
    return Ops::mulh(Ops::template shl<butterflies[M].shift>(diff), butterflies[M].factor);
}

template <typename Ops, int N, int... Ns>
[[gnu::always_inline]] inline void split(const typename Ops::V *x, typename Ops::V *a, typename Ops::V *b,
                                         std::integer_sequence<int, Ns...>) {
    ((a[Ns] = Ops::add(x[Ns], x[N - 1 - Ns]),
      b[Ns] = butterfly<Ops, (2 * Ns + 1) * (32 / N)>(Ops::sub(x[Ns], x[N - 1 - Ns]))),
     ...);
}

// X[k] = sum x[n] cos((2n + 1) k pi / (2N)), in place, by even/odd
// splitting: the sums give the even outputs; the scaled differences,
// transformed, give the odd outputs as neighbouring sums. The angle of
// butterfly n at size N is (2n + 1) * (32 / N) * pi / 64.
template <typename Ops, int N>
[[gnu::always_inline]] inline void dct(typename Ops::V *x) {
    if constexpr (N == 1) {
        (void)x;
    } else {
        constexpr int H = N / 2;
        typename Ops::V a[H], b[H];
        split<Ops, N>(x, a, b, std::make_integer_sequence<int, H>{});
        dct<Ops, H>(a);
        dct<Ops, H>(b);
        for (int k = 0; k < H; k++) {
            x[2 * k] = a[k];
            x[2 * k + 1] = k + 1 < H ? Ops::add(b[k], b[k + 1]) : b[k];
        }
    }
}

// One block in 32-bit words.
struct ScalarOps {
    using V = uint32_t;
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    template <int S>
    static V shl(V v) {
        return v << S;
    }
    static V mulh(V a, int32_t b) { return (uint32_t)(int32_t)(((int64_t)(int32_t)a * b) >> 32); }
};

}  // namespace mpeg_audio_dct
