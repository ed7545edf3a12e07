// Plain H.264 inverse transforms and DC-only additions.
#include "dsp/h264_transform.h"

#include <cstring>

#include "util/clamp.h"

namespace {

inline void transform4(int32_t &a, int32_t &b, int32_t &c, int32_t &d) {
    const int32_t e0 = a + c, e1 = a - c, e2 = (b >> 1) - d, e3 = b + (d >> 1);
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
void h264_transform4_add_plain(uint8_t *dst, int16_t *block, int stride) {
    int32_t t[16];
    for (int i = 0; i < 16; i++) t[i] = block[i];
    for (int r = 0; r < 4; r++) transform4(t[4 * r], t[4 * r + 1], t[4 * r + 2], t[4 * r + 3]);
    for (int c = 0; c < 4; c++) transform4(t[c], t[4 + c], t[8 + c], t[12 + c]);
    for (int y = 0; y < 4; y++, dst += stride)
        for (int x = 0; x < 4; x++) dst[x] = clamp_uint8(dst[x] + ((t[4 * y + x] + 32) >> 6));
}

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

// Row y of Cb and row y of Cr share one vector: widened into two vectors of
// eight 16-bit lanes (a sample and a zero byte make a little-endian lane),
// added, clamped and packed back. GCC from 12 and Clang have the shuffles.
#if defined(__GNUC__) && (defined(__clang__) || __GNUC__ >= 12) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
namespace {

using DcLanes = int16_t __attribute__((vector_size(16)));
using DcWords = int32_t __attribute__((vector_size(16)));
using DcBytes = uint8_t __attribute__((vector_size(16)));
using DcHalves = uint64_t __attribute__((vector_size(16)));

inline void add_rows(uint8_t *cb, uint8_t *cr, DcLanes add_cb, DcLanes add_cr) {
    uint64_t x, y;
    std::memcpy(&x, cb, 8);
    std::memcpy(&y, cr, 8);
    const DcHalves rows = {x, y};
    const DcBytes v = (DcBytes)rows, z = {};
    DcLanes lo = (DcLanes)__builtin_shufflevector(v, z, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    DcLanes hi = (DcLanes)__builtin_shufflevector(v, z, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const DcLanes zero = {}, high = zero + 255;
    lo += add_cb;
    hi += add_cr;
    lo = lo < zero ? zero : lo;
    lo = lo > high ? high : lo;
    hi = hi < zero ? zero : hi;
    hi = hi > high ? high : hi;
    const DcHalves out = (DcHalves)__builtin_shufflevector((DcBytes)lo, (DcBytes)hi, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18,
                                                           20, 22, 24, 26, 28, 30);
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
    // Each block's value four times: interleaving with itself twice.
    const DcWords pairs_cb = (DcWords)__builtin_shufflevector(r, r, 0, 8, 1, 9, 2, 10, 3, 11);
    const DcWords pairs_cr = (DcWords)__builtin_shufflevector(r, r, 4, 12, 5, 13, 6, 14, 7, 15);
    const DcLanes cb_top = (DcLanes)__builtin_shufflevector(pairs_cb, pairs_cb, 0, 4, 1, 5);
    const DcLanes cb_bottom = (DcLanes)__builtin_shufflevector(pairs_cb, pairs_cb, 2, 6, 3, 7);
    const DcLanes cr_top = (DcLanes)__builtin_shufflevector(pairs_cr, pairs_cr, 0, 4, 1, 5);
    const DcLanes cr_bottom = (DcLanes)__builtin_shufflevector(pairs_cr, pairs_cr, 2, 6, 3, 7);
    for (int y = 0; y < 4; y++) add_rows(cb + y * stride, cr + y * stride, cb_top, cr_top);
    for (int y = 4; y < 8; y++) add_rows(cb + y * stride, cr + y * stride, cb_bottom, cr_bottom);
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
