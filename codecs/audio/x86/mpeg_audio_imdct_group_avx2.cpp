// The AVX2 member of the Layer III long-block transform group: eight
// subbands, one a lane, each lane doing the plain routine's wrapping 32-bit
// operations in its order. Lines are transposed in in 8x8 tiles; the
// overlaps and outputs are already a subband a lane.
// Built with -mavx2: nothing here may be inlined into baseline code.
#include <immintrin.h>

#include "codecs/audio/mpeg_audio_imdct_group.h"
#include "dsp/x86/transpose_avx2.h"

namespace {

using V = __m256i;

inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
inline V twice(V a) { return _mm256_slli_epi32(a, 1); }
inline V sar1(V a) { return _mm256_srai_epi32(a, 1); }

// Upper halves of the signed 64-bit products a b, per lane.
inline V mulh(V a, V b) {
    const V even = _mm256_mul_epi32(a, b);
    const V odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}
inline V mulh(V a, int32_t b) { return mulh(a, _mm256_set1_epi32(b)); }
// Bits 23..54 of the products.
inline V mull(V a, int32_t b) {
    const V f = _mm256_set1_epi32(b);
    const V even = _mm256_mul_epi32(a, f);
    const V odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), f);
    return _mm256_blend_epi32(_mm256_srli_epi64(even, 23), _mm256_slli_epi64(odd, 9), 0xAA);
}

// The 18 values of each of eight subbands (stride 18 apart) as 18 vectors.
inline void load_lanes(const int32_t *p, V v[18]) {
    for (int tile = 0; tile < 2; tile++) {
        for (int l = 0; l < 8; l++)
            v[8 * tile + l] = _mm256_loadu_si256(reinterpret_cast<const V *>(p + 18 * l + 8 * tile));
        transpose8x8_epi32_avx2(v + 8 * tile);
    }
    for (int i = 16; i < 18; i++)
        v[i] = _mm256_setr_epi32(p[i], p[18 + i], p[36 + i], p[54 + i], p[72 + i], p[90 + i], p[108 + i], p[126 + i]);
}


}  // namespace

void mpeg_audio_imdct_group_avx2(int32_t *out, int32_t *overlap, int32_t *xin, const int32_t *window_even,
                                 const int32_t *window_odd) {
    const ImdctConstants &K = mpeg_audio_imdct_constants();
    V x[18], o[18], tmp[18];
    load_lanes(xin, x);
    for (int i = 0; i < 18; i++) o[i] = _mm256_loadu_si256(reinterpret_cast<const V *>(overlap + 32 * i));
    // The window of each lane: even subbands the first, odd the second.
    auto w = [&](int i) {
        return _mm256_blend_epi32(_mm256_set1_epi32(window_even[i]), _mm256_set1_epi32(window_odd[i]), 0xAA);
    };
    for (int i = 17; i >= 1; i--) x[i] = add(x[i], x[i - 1]);
    for (int i = 17; i >= 3; i -= 2) x[i] = add(x[i], x[i - 2]);

    for (int p = 0; p < 2; p++) {
        const V *y = x + p;
        V *t = tmp + p;
        const V y0 = y[0], y1 = y[2], y2 = y[4], y3 = y[6], y4 = y[8], y5 = y[10], y6 = y[12], y7 = y[14], y8 = y[16];
        const V t2 = sub(add(y4, y8), y2);
        const V t3 = add(y0, sar1(y6));
        const V t1 = sub(y0, y6);
        t[6] = sub(t1, sar1(t2));
        t[16] = add(t1, t2);
        const V u0 = mulh(twice(add(y2, y4)), K.c[2]);
        const V u1 = mulh(sub(y4, y8), -2 * K.c[8]);
        const V u2 = mulh(twice(add(y2, y8)), -K.c[4]);
        t[10] = sub(sub(t3, u0), u2);
        t[2] = add(add(t3, u0), u1);
        t[14] = sub(add(t3, u2), u1);
        t[4] = mulh(twice(sub(add(y5, y7), y1)), -K.c[3]);
        const V z2 = mulh(twice(add(y1, y5)), K.c[1]);
        const V z3 = mulh(sub(y5, y7), -2 * K.c[7]);
        const V z0 = mulh(twice(y3), K.c[3]);
        const V z1 = mulh(twice(add(y1, y7)), -K.c[5]);
        t[0] = add(add(z2, z3), z0);
        t[12] = sub(add(z2, z1), z0);
        t[8] = sub(sub(z3, z1), z0);
    }

    auto put = [&](int slot, V v) { _mm256_storeu_si256(reinterpret_cast<V *>(out + 32 * slot), v); };
    for (int j = 0; j < 4; j++) {
        const int i = 4 * j;
        const V s0 = add(tmp[i + 2], tmp[i]);
        const V s2 = sub(tmp[i + 2], tmp[i]);
        const V s1 = mulh(twice(add(tmp[i + 3], tmp[i + 1])), K.h[j]);
        const V s3 = mull(sub(tmp[i + 3], tmp[i + 1]), K.g[8 - j]);
        V t0 = add(s0, s1), t1 = sub(s0, s1);
        put(9 + j, add(mulh(t1, w(9 + j)), o[9 + j]));
        put(8 - j, add(mulh(t1, w(8 - j)), o[8 - j]));
        o[9 + j] = mulh(t0, w(27 + j));
        o[8 - j] = mulh(t0, w(26 - j));
        t0 = add(s2, s3);
        t1 = sub(s2, s3);
        put(17 - j, add(mulh(t1, w(17 - j)), o[17 - j]));
        put(j, add(mulh(t1, w(j)), o[j]));
        o[17 - j] = mulh(t0, w(35 - j));
        o[j] = mulh(t0, w(18 + j));
    }
    const V s0 = tmp[16];
    const V s1 = mulh(twice(tmp[17]), K.h[4]);
    const V t0 = add(s0, s1), t1 = sub(s0, s1);
    put(13, add(mulh(t1, w(13)), o[13]));
    put(4, add(mulh(t1, w(4)), o[4]));
    o[13] = mulh(t0, w(31));
    o[4] = mulh(t0, w(22));
    for (int i = 0; i < 18; i++) _mm256_storeu_si256(reinterpret_cast<V *>(overlap + 32 * i), o[i]);
}
