// AVX2 members of the fast inverse transform's store and add slots: the
// same results as the plain routine (rows, then columns, 32-bit integers).
// Each pass is one set of 32-bit sums over eight lanes: the row pass has a
// row in each lane (even rows in the low half, odd rows in the high half),
// the column pass a column. Every rotation is one _mm256_madd_epi16 of a
// pair of inputs, so the block is shuffled into those pairs on the way in
// and between the passes instead of being transposed.
// Built with -mavx2 only: nothing here may be inlined into baseline code.
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/dsp_x86.h"

namespace {

// 2048 sqrt(2) cos(k pi / 16), as in the plain transform.
constexpr int kW1 = 2841, kW2 = 2676, kW3 = 2408, kW5 = 1609, kW6 = 1108, kW7 = 565;

constexpr uint32_t inverse_of(uint32_t odd) {
    uint32_t x = odd;  // right in the low 3 bits; each step doubles that
    for (int i = 0; i < 5; i++) x *= 2 - odd * x;
    return x;
}

// A row result is only ever kept to its 16 bits above the 8 fraction bits,
// so the row pass can run modulo 2^32: 181 (v + kRowBias) = 181 v + 128
// there, which rounds the 181/256 rotation without a separate addition.
constexpr uint32_t kRowBias = 128u * inverse_of(181);
static_assert(181u * kRowBias == 128u);

struct alignas(32) Lanes {
    int32_t lane[8];
};

constexpr Lanes splat(int32_t v) { return Lanes{{v, v, v, v, v, v, v, v}}; }

// Two 16-bit weights in each lane: lo times a pair's low word plus hi times
// its high word.
constexpr Lanes weights(int lo, int hi) {
    return splat(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16 |
                                      static_cast<uint16_t>(lo)));
}

// A byte shuffle given as the 16 indices of the low half, repeated, or as both halves.
constexpr Lanes bytes(const int (&low)[16], const int (&high)[16]) {
    Lanes l{};
    for (int i = 0; i < 4; i++) {
        l.lane[i] = low[4 * i] | low[4 * i + 1] << 8 | low[4 * i + 2] << 16 | low[4 * i + 3] << 24;
        l.lane[4 + i] = high[4 * i] | high[4 * i + 1] << 8 | high[4 * i + 2] << 16 | high[4 * i + 3] << 24;
    }
    return l;
}

constexpr int kPairs[16] = {0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 14, 15, 10, 11, 6, 7};
constexpr int kPickLow[16] = {1, 2, 5, 6, 1, 2, 5, 6, 9, 10, 13, 14, 9, 10, 13, 14};
constexpr int kPickHigh[16] = {1, 2, 13, 14, 1, 2, 13, 14, 5, 6, 9, 10, 5, 6, 9, 10};

// Every constant of the transform in one table, read through memory
// operands: the compiler would otherwise build most of them from immediates
// on each call.
struct Constants {
    Lanes pairs, pick;
    Lanes r04_sum, r04_difference, r26_sum, r26_difference, r17_sum, r17_difference, r53_sum, r53_difference;
    Lanes r_bias, r_bias181, r_181;
    Lanes c04_sum, c04_difference, c_bias, c_four, c_low15, c_23168, c_pair;
};

constexpr Constants kConstants = {
    bytes(kPairs, kPairs), bytes(kPickLow, kPickHigh),
    weights(2048, 2048), weights(2048, -2048), weights(kW2, kW6), weights(kW6, -kW2),
    weights(kW1, kW7), weights(kW7, -kW1), weights(kW5, kW3), weights(kW3, -kW5),
    splat(128), splat(static_cast<int32_t>(kRowBias)), splat(181),
    weights(256, 256), weights(256, -256), splat(8192), splat(4), splat(0x7FFF), splat(23168), weights(1, 23168),
};

inline __m256i load(const Lanes &l) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(l.lane)); }

// The column pass needs (181 v + 128) >> 8 exactly, v within 2^30: with
// v = 2^15 h + l, 0 <= l < 2^15, that is 23168 h + ((181 l + 128) >> 8),
// the second term a rounding high product (23168 l + 2^14) >> 15 of 16-bit
// values; one madd then adds the two with h in the high word of 2 v.
inline __m256i times181_over256(__m256i v, const Constants &k) {
    const __m256i low = _mm256_and_si256(v, load(k.c_low15));
    const __m256i rounded = _mm256_mulhrs_epi16(low, load(k.c_23168));
    const __m256i pair = _mm256_blend_epi16(rounded, _mm256_slli_epi32(v, 1), 0xAA);
    return _mm256_madd_epi16(pair, load(k.c_pair));
}

// The eight output rows of the transform, each eight 16-bit results in
// order, two rows a vector.
struct Rows {
    __m256i r01, r23, r45, r67;
};

[[gnu::always_inline]] inline Rows transform(const int16_t block[64]) {
    const Constants *table = &kConstants;
    asm("" : "+r"(table));  // the values stay in memory
    const Constants &k = *table;
    auto madd = [](__m256i pairs, const Lanes &w) { return _mm256_madd_epi16(pairs, load(w)); };

    // Each row's coefficients as the pairs (0, 4), (2, 6), (1, 7), (5, 3).
    const __m256i order = load(k.pairs);
    const __m256i *in = reinterpret_cast<const __m256i *>(block);
    const __m256i q01 = _mm256_shuffle_epi8(_mm256_loadu_si256(in), order);
    const __m256i q23 = _mm256_shuffle_epi8(_mm256_loadu_si256(in + 1), order);
    const __m256i q45 = _mm256_shuffle_epi8(_mm256_loadu_si256(in + 2), order);
    const __m256i q67 = _mm256_shuffle_epi8(_mm256_loadu_si256(in + 3), order);
    // One pair of every row in each vector, rows 0, 4, 2, 6 | 1, 5, 3, 7.
    const __m256i a = _mm256_unpacklo_epi32(q01, q45), b = _mm256_unpackhi_epi32(q01, q45);
    const __m256i c = _mm256_unpacklo_epi32(q23, q67), d = _mm256_unpackhi_epi32(q23, q67);
    const __m256i f04 = _mm256_unpacklo_epi64(a, c), f26 = _mm256_unpackhi_epi64(a, c);
    const __m256i f17 = _mm256_unpacklo_epi64(b, d), f53 = _mm256_unpackhi_epi64(b, d);

    __m256i r[8];  // r[x]: result x of every row, in bits 8..23
    {
        const __m256i e0 = _mm256_add_epi32(madd(f04, k.r04_sum), load(k.r_bias));
        const __m256i e1 = _mm256_add_epi32(madd(f04, k.r04_difference), load(k.r_bias));
        const __m256i e2 = madd(f26, k.r26_sum), e3 = madd(f26, k.r26_difference);
        const __m256i o4 = madd(f17, k.r17_sum), o5 = madd(f17, k.r17_difference);
        const __m256i o6 = madd(f53, k.r53_sum), o7 = madd(f53, k.r53_difference);
        const __m256i x1 = _mm256_add_epi32(o4, o6);
        const __m256i x4 = _mm256_add_epi32(_mm256_sub_epi32(o4, o6), load(k.r_bias181));
        const __m256i x6 = _mm256_add_epi32(o5, o7), x5 = _mm256_sub_epi32(o5, o7);
        const __m256i x7 = _mm256_add_epi32(e0, e2), x8 = _mm256_sub_epi32(e0, e2);
        const __m256i x3 = _mm256_add_epi32(e1, e3), x0 = _mm256_sub_epi32(e1, e3);
        const __m256i x2 = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_add_epi32(x4, x5), load(k.r_181)), 8);
        const __m256i y4 = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(x4, x5), load(k.r_181)), 8);
        r[0] = _mm256_add_epi32(x7, x1);
        r[1] = _mm256_add_epi32(x3, x2);
        r[2] = _mm256_add_epi32(x0, y4);
        r[3] = _mm256_add_epi32(x8, x6);
        r[4] = _mm256_sub_epi32(x8, x6);
        r[5] = _mm256_sub_epi32(x0, y4);
        r[6] = _mm256_sub_epi32(x3, x2);
        r[7] = _mm256_sub_epi32(x7, x1);
    }

    // The row results' 16 bits as the column pass's pairs of rows (0, 4),
    // (2, 6) from the low half and (1, 7), (5, 3) from the high half, one
    // column a lane. The byte shuffle takes each pair out of result x into
    // lanes 0 and 2 of a half and again into 1 and 3, where result x + 1
    // goes in the blend.
    const __m256i pick = load(k.pick);
    auto merge = [&](__m256i even, __m256i odd) {
        return _mm256_blend_epi32(_mm256_shuffle_epi8(even, pick), _mm256_shuffle_epi8(odd, pick), 0xAA);
    };
    const __m256i v01 = merge(r[0], r[1]), v23 = merge(r[2], r[3]);
    const __m256i v45 = merge(r[4], r[5]), v67 = merge(r[6], r[7]);
    const __m256i u1 = _mm256_unpacklo_epi64(v01, v23), u2 = _mm256_unpacklo_epi64(v45, v67);
    const __m256i u3 = _mm256_unpackhi_epi64(v01, v23), u4 = _mm256_unpackhi_epi64(v45, v67);
    const __m256i t04 = _mm256_permute2x128_si256(u1, u2, 0x20), t17 = _mm256_permute2x128_si256(u1, u2, 0x31);
    const __m256i t26 = _mm256_permute2x128_si256(u3, u4, 0x20), t53 = _mm256_permute2x128_si256(u3, u4, 0x31);

    auto product = [&](__m256i pairs, const Lanes &w) {
        return _mm256_srai_epi32(_mm256_add_epi32(madd(pairs, w), load(k.c_four)), 3);
    };
    const __m256i e0 = _mm256_add_epi32(madd(t04, k.c04_sum), load(k.c_bias));
    const __m256i e1 = _mm256_add_epi32(madd(t04, k.c04_difference), load(k.c_bias));
    const __m256i e2 = product(t26, k.r26_sum), e3 = product(t26, k.r26_difference);
    const __m256i o4 = product(t17, k.r17_sum), o5 = product(t17, k.r17_difference);
    const __m256i o6 = product(t53, k.r53_sum), o7 = product(t53, k.r53_difference);
    const __m256i x1 = _mm256_add_epi32(o4, o6), x4 = _mm256_sub_epi32(o4, o6);
    const __m256i x6 = _mm256_add_epi32(o5, o7), x5 = _mm256_sub_epi32(o5, o7);
    const __m256i x7 = _mm256_add_epi32(e0, e2), x8 = _mm256_sub_epi32(e0, e2);
    const __m256i x3 = _mm256_add_epi32(e1, e3), x0 = _mm256_sub_epi32(e1, e3);
    const __m256i x2 = times181_over256(_mm256_add_epi32(x4, x5), k);
    const __m256i y4 = times181_over256(_mm256_sub_epi32(x4, x5), k);
    // Results within 13 bits: the saturating pack keeps them.
    auto two_rows = [](__m256i upper, __m256i lower) {
        const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(upper, 14), _mm256_srai_epi32(lower, 14));
        return _mm256_permute4x64_epi64(packed, 0xD8);
    };
    return Rows{two_rows(_mm256_add_epi32(x7, x1), _mm256_add_epi32(x3, x2)),
                two_rows(_mm256_add_epi32(x0, y4), _mm256_add_epi32(x8, x6)),
                two_rows(_mm256_sub_epi32(x8, x6), _mm256_sub_epi32(x0, y4)),
                two_rows(_mm256_sub_epi32(x3, x2), _mm256_sub_epi32(x7, x1))};
}

inline void keep(int16_t block[64], const Rows &rows) {
    __m256i *out = reinterpret_cast<__m256i *>(block);
    _mm256_storeu_si256(out, rows.r01);
    _mm256_storeu_si256(out + 1, rows.r23);
    _mm256_storeu_si256(out + 2, rows.r45);
    _mm256_storeu_si256(out + 3, rows.r67);
}

// Four rows of bytes from a vector holding rows y, y + 2 in its low half and
// y + 1, y + 3 in its high half.
inline void store_four(uint8_t *dst, int stride, __m256i bytes) {
    const __m128i low = _mm256_castsi256_si128(bytes), high = _mm256_extracti128_si256(bytes, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), low);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + stride), high);
    _mm_storeh_pi(reinterpret_cast<__m64 *>(dst + 2 * stride), _mm_castsi128_ps(low));
    _mm_storeh_pi(reinterpret_cast<__m64 *>(dst + 3 * stride), _mm_castsi128_ps(high));
}

// Rows y and y + 1 of samples as 16-bit values.
inline __m256i load_two(const uint8_t *dst, int stride) {
    const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dst));
    const __m128i both =
        _mm_castps_si128(_mm_loadh_pi(_mm_castsi128_ps(low), reinterpret_cast<const __m64 *>(dst + stride)));
    return _mm256_cvtepu8_epi16(both);
}

}  // namespace

void dsp_idct_fast_store_avx2(uint8_t *dst, int stride, int16_t block[64]) {
    const Rows rows = transform(block);
    keep(block, rows);
    store_four(dst, stride, _mm256_packus_epi16(rows.r01, rows.r23));
    store_four(dst + 4 * stride, stride, _mm256_packus_epi16(rows.r45, rows.r67));
}

void dsp_idct_fast_add_avx2(uint8_t *dst, int stride, int16_t block[64]) {
    const Rows rows = transform(block);
    keep(block, rows);
    // The results are within 13 bits: the 16-bit sums are exact.
    uint8_t *lower = dst + 4 * stride;
    const __m256i s01 = _mm256_add_epi16(load_two(dst, stride), rows.r01);
    const __m256i s23 = _mm256_add_epi16(load_two(dst + 2 * stride, stride), rows.r23);
    const __m256i s45 = _mm256_add_epi16(load_two(lower, stride), rows.r45);
    const __m256i s67 = _mm256_add_epi16(load_two(lower + 2 * stride, stride), rows.r67);
    store_four(dst, stride, _mm256_packus_epi16(s01, s23));
    store_four(lower, stride, _mm256_packus_epi16(s45, s67));
}
