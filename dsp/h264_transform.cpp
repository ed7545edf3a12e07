// Plain H.264 inverse transforms and DC-only additions.
#include "dsp/h264_transform.h"

#include <cstring>

#include "dsp/generic_vectors.h"
#include "util/clamp.h"

namespace {

// One 1-D pass over four values, or over four vectors lane by lane.
template <class V>
inline void transform4(V &a, V &b, V &c, V &d) {
    const V e0 = a + c, e1 = a - c, e2 = (b >> 1) - d, e3 = b + (d >> 1);
    a = e0 + e3;
    b = e1 + e2;
    c = e1 - e2;
    d = e0 - e3;
}

inline void transform8(int32_t *v, int step) {
    const int32_t d0 = v[0], d1 = v[step], d2 = v[2 * step], d3 = v[3 * step];
    const int32_t d4 = v[4 * step], d5 = v[5 * step], d6 = v[6 * step], d7 = v[7 * step];
    const int32_t a0 = d0 + d4, a4 = d0 - d4, a2 = (d2 >> 1) - d6, a6 = d2 + (d6 >> 1);
    const int32_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    const int32_t a1 = -d3 + d5 - d7 - (d7 >> 1);
    const int32_t a3 = d1 + d7 - d3 - (d3 >> 1);
    const int32_t a5 = -d1 + d7 + d5 + (d5 >> 1);
    const int32_t a7 = d3 + d5 + d1 + (d1 >> 1);
    const int32_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    v[0] = b0 + b7;
    v[step] = b2 + b5;
    v[2 * step] = b4 + b3;
    v[3 * step] = b6 + b1;
    v[4 * step] = b6 - b1;
    v[5 * step] = b4 - b3;
    v[6 * step] = b2 - b5;
    v[7 * step] = b0 - b7;
}

// The block's rows gathered into one array, so that the clamped additions
// run over all of it at once in the compiler's vector lanes.
template <int N>
inline void add_dc(uint8_t *dst, const int16_t *block, int stride) {
    const int16_t dc = static_cast<int16_t>((block[0] + 32) >> 6);
    uint8_t t[N * N];
    for (int y = 0; y < N; y++) std::memcpy(t + N * y, dst + y * stride, N);
    for (int i = 0; i < N * N; i++) {
        const int16_t v = static_cast<int16_t>(t[i] + dc);
        t[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    for (int y = 0; y < N; y++) std::memcpy(dst + y * stride, t + N * y, N);
}

}  // namespace

// Rows (horizontal) first, then columns, as the standard orders them.
#if DSP_GENERIC_VECTORS_LE
namespace {

using TransformWords = int32_t __attribute__((vector_size(16)));
using TransformLanes = int16_t __attribute__((vector_size(16)));
using TransformBytes = uint8_t __attribute__((vector_size(16)));

inline void transpose4(TransformWords &a, TransformWords &b, TransformWords &c, TransformWords &d) {
    const TransformWords t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5), t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const TransformWords t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5), t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

}  // namespace

// The four rows in 32-bit vector lanes, transposed around the row pass so
// that both passes work across vectors; the rounded residual (within 16 bits
// for 16-bit levels) is added to the four sample rows in 16-bit lanes.
void h264_transform4_add_plain(uint8_t *dst, int16_t *block, int stride) {
    using W = TransformWords;
    using L = TransformLanes;
    using B = TransformBytes;
    L lo, hi;
    std::memcpy(&lo, block, sizeof lo);
    std::memcpy(&hi, block + 8, sizeof hi);
    // Each level doubled into a word and shifted down: sign-extended rows.
    W r0 = (W)__builtin_shufflevector(lo, lo, 0, 0, 1, 1, 2, 2, 3, 3) >> 16;
    W r1 = (W)__builtin_shufflevector(lo, lo, 4, 4, 5, 5, 6, 6, 7, 7) >> 16;
    W r2 = (W)__builtin_shufflevector(hi, hi, 0, 0, 1, 1, 2, 2, 3, 3) >> 16;
    W r3 = (W)__builtin_shufflevector(hi, hi, 4, 4, 5, 5, 6, 6, 7, 7) >> 16;
    transpose4(r0, r1, r2, r3);
    transform4(r0, r1, r2, r3);  // r_k: column k of the row-transformed block
    transpose4(r0, r1, r2, r3);
    transform4(r0, r1, r2, r3);  // r_k: row k
    const L d01 = __builtin_shufflevector((L)((r0 + 32) >> 6), (L)((r1 + 32) >> 6), 0, 2, 4, 6, 8, 10, 12, 14);
    const L d23 = __builtin_shufflevector((L)((r2 + 32) >> 6), (L)((r3 + 32) >> 6), 0, 2, 4, 6, 8, 10, 12, 14);
    uint32_t w[4];
    for (int y = 0; y < 4; y++) std::memcpy(&w[y], dst + y * stride, 4);
    const W pw = {static_cast<int32_t>(w[0]), static_cast<int32_t>(w[1]), static_cast<int32_t>(w[2]),
                  static_cast<int32_t>(w[3])};
    const B pb = (B)pw, z = {};
    L v01 = (L)__builtin_shufflevector(pb, z, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23) + d01;
    L v23 = (L)__builtin_shufflevector(pb, z, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31) + d23;
    const L zero = {}, high = zero + 255;
    v01 = v01 < zero ? zero : v01;
    v01 = v01 > high ? high : v01;
    v23 = v23 < zero ? zero : v23;
    v23 = v23 > high ? high : v23;
    const W out = (W)__builtin_shufflevector((B)v01, (B)v23, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    for (int y = 0; y < 4; y++) {
        const auto o = static_cast<uint32_t>(out[y]);
        std::memcpy(dst + y * stride, &o, 4);
    }
}
#else
void h264_transform4_add_plain(uint8_t *dst, int16_t *block, int stride) {
    int32_t t[16];
    for (int i = 0; i < 16; i++) t[i] = block[i];
    for (int r = 0; r < 4; r++) transform4(t[4 * r], t[4 * r + 1], t[4 * r + 2], t[4 * r + 3]);
    for (int c = 0; c < 4; c++) transform4(t[c], t[4 + c], t[8 + c], t[12 + c]);
    for (int y = 0; y < 4; y++, dst += stride)
        for (int x = 0; x < 4; x++) dst[x] = clamp_uint8(dst[x] + ((t[4 * y + x] + 32) >> 6));
}
#endif

void h264_transform8_add_plain(uint8_t *dst, int16_t *block, int stride) {
    int32_t t[64];
    for (int i = 0; i < 64; i++) t[i] = block[i];
    for (int r = 0; r < 8; r++) transform8(t + 8 * r, 1);
    for (int c = 0; c < 8; c++) transform8(t + c, 8);
    for (int y = 0; y < 8; y++, dst += stride)
        for (int x = 0; x < 8; x++) dst[x] = clamp_uint8(dst[x] + ((t[8 * y + x] + 32) >> 6));
}

void h264_dc4_add_plain(uint8_t *dst, int16_t *block, int stride) { add_dc<4>(dst, block, stride); }

void h264_dc8_add_plain(uint8_t *dst, int16_t *block, int stride) { add_dc<8>(dst, block, stride); }

// Row y of Cb and row y of Cr share one byte vector. The rounded DC of each
// block splits into a rise and a fall, each clamped to 0..255 and at most
// one of them non-zero, and the samples move by them with byte minima
// instead of clamping wider lanes: p + min(rise, 255 - p), then minus
// min(fall, that). GCC from 12 and Clang have the shuffles; the byte and
// lane order they are written for is little-endian.
#if DSP_GENERIC_VECTORS_LE
namespace {

using DcLanes = int16_t __attribute__((vector_size(16)));
using DcBytes = uint8_t __attribute__((vector_size(16)));
using DcHalves = uint64_t __attribute__((vector_size(16)));

inline DcBytes byte_min(DcBytes a, DcBytes b) { return a < b ? a : b; }

inline void add_rows(uint8_t *cb, uint8_t *cr, DcBytes rise, DcBytes fall) {
    uint64_t x, y;
    std::memcpy(&x, cb, 8);
    std::memcpy(&y, cr, 8);
    const DcHalves rows = {x, y};
    DcBytes v = (DcBytes)rows;
    v += byte_min(rise, ~v);
    v -= byte_min(fall, v);
    const DcHalves out = (DcHalves)v;
    x = out[0];
    y = out[1];
    std::memcpy(cb, &x, 8);
    std::memcpy(cr, &y, 8);
}

}  // namespace

void h264_chroma_dc_add_plain(uint8_t *cb, uint8_t *cr, const int16_t dc[8], int stride) {
    DcLanes r;
    std::memcpy(&r, dc, sizeof r);
    r = (r >> 6) + (((r & 63) + 32) >> 6);  // (dc + 32) >> 6 without leaving 16 bits
    const DcLanes zero = {}, high = zero + 255;
    DcLanes rise = r > zero ? r : zero, fall = -r;
    fall = fall > zero ? fall : zero;
    rise = rise < high ? rise : high;
    fall = fall < high ? fall : high;
    // Bytes 0-7 the rises of blocks 0-7, 8-15 their falls; then each byte
    // four times: blocks 0, 1 of Cb and 0, 1 of Cr (4, 5) in the upper rows.
    const DcBytes both = __builtin_shufflevector((DcBytes)rise, (DcBytes)fall, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20,
                                                 22, 24, 26, 28, 30);
    const DcLanes rise2 = (DcLanes)__builtin_shufflevector(both, both, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6,
                                                           22, 7, 23);
    const DcLanes fall2 = (DcLanes)__builtin_shufflevector(both, both, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29,
                                                           14, 30, 15, 31);
    const DcHalves rise_cb = (DcHalves)__builtin_shufflevector(rise2, rise2, 0, 8, 1, 9, 2, 10, 3, 11);
    const DcHalves rise_cr = (DcHalves)__builtin_shufflevector(rise2, rise2, 4, 12, 5, 13, 6, 14, 7, 15);
    const DcHalves fall_cb = (DcHalves)__builtin_shufflevector(fall2, fall2, 0, 8, 1, 9, 2, 10, 3, 11);
    const DcHalves fall_cr = (DcHalves)__builtin_shufflevector(fall2, fall2, 4, 12, 5, 13, 6, 14, 7, 15);
    const DcBytes rise_top = (DcBytes)__builtin_shufflevector(rise_cb, rise_cr, 0, 2);
    const DcBytes rise_bottom = (DcBytes)__builtin_shufflevector(rise_cb, rise_cr, 1, 3);
    const DcBytes fall_top = (DcBytes)__builtin_shufflevector(fall_cb, fall_cr, 0, 2);
    const DcBytes fall_bottom = (DcBytes)__builtin_shufflevector(fall_cb, fall_cr, 1, 3);
    for (int y = 0; y < 4; y++) add_rows(cb + y * stride, cr + y * stride, rise_top, fall_top);
    for (int y = 4; y < 8; y++) add_rows(cb + y * stride, cr + y * stride, rise_bottom, fall_bottom);
}
#else
void h264_chroma_dc_add_plain(uint8_t *cb, uint8_t *cr, const int16_t dc[8], int stride) {
    uint8_t t[8][16];
    for (int y = 0; y < 8; y++) {
        std::memcpy(t[y], cb + y * stride, 8);
        std::memcpy(t[y] + 8, cr + y * stride, 8);
    }
    for (int y = 0; y < 8; y++)
        for (int i = 0; i < 16; i++) {
            const int add = (dc[4 * (i >> 3) + 2 * (y >> 2) + ((i >> 2) & 1)] + 32) >> 6;
            t[y][i] = clamp_uint8(t[y][i] + add);
        }
    for (int y = 0; y < 8; y++) {
        std::memcpy(cb + y * stride, t[y], 8);
        std::memcpy(cr + y * stride, t[y] + 8, 8);
    }
}
#endif
