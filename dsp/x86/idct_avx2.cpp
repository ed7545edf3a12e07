// AVX2 members of the fast inverse transform's store and add slots and of
// their clearing forms: the same results as the plain routine (rows, then columns, 32-bit integers).
// Each pass is one set of 32-bit sums over eight lanes: the row pass has a
// row in each lane (even rows in the low half, odd rows in the high half),
// the column pass a column. Every rotation is one _mm256_madd_epi16 of a
// pair of inputs, so the block is shuffled into those pairs on the way in
// and between the passes instead of being transposed. Blocks of only a DC
// and the mismatch-control coefficient take a short form.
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

// A byte shuffle from the 16 indices of each half.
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

// The column pass needs (181 v + 128) >> 8 exactly, v below 2^26 (it holds
// for any 16-bit rows; 2^30 would do): with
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

[[gnu::always_inline]] inline Rows transform(const Rows &in) {
    const Constants *table = &kConstants;
    asm("" : "+r"(table));  // the values stay in memory
    const Constants &k = *table;
    auto madd = [](__m256i pairs, const Lanes &w) { return _mm256_madd_epi16(pairs, load(w)); };

    // Each row's coefficients as the pairs (0, 4), (2, 6), (1, 7), (5, 3).
    const __m256i order = load(k.pairs);
    const __m256i q01 = _mm256_shuffle_epi8(in.r01, order), q23 = _mm256_shuffle_epi8(in.r23, order);
    const __m256i q45 = _mm256_shuffle_epi8(in.r45, order), q67 = _mm256_shuffle_epi8(in.r67, order);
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

// Blocks of a DC and at most the last coefficient, that one -1, 0 or 1:
// MPEG-2's mismatch control sets the last coefficient of a block whose
// coefficients sum to an even number, so these are most blocks of one
// coefficient. Row 0 gives r = (int16_t)(8 DC) everywhere, row 7 a fixed
// pattern, so the column sums are 256 r + 8192 + c with a constant c for
// each sample: below 2^13 in magnitude. With r = 64 q + s, 0 <= s < 64, the
// result is q + ((256 s + 8192 + c) >> 14), all within 16 bits.
struct alignas(32) Words {
    int16_t word[16];
};

struct LastTables {
    Words rows[3][4];  // [last + 1][k]: the constants c of rows 2k and 2k + 1
};

// (181 v + 128) >> 8 for the tables.
constexpr int64_t rotated(int64_t v) { return (181 * v + 128) >> 8; }

constexpr LastTables make_last_tables() {
    LastTables t{};
    for (int last = -1; last <= 1; last++) {
        // The row pass of row 7: only its coefficient 7 is set.
        const int64_t x1 = int64_t{kW7} * last, x6 = -int64_t{kW1} * last;  // x4 = x1, x5 = x6
        const int64_t x2 = rotated(x1 + x6), x4 = rotated(x1 - x6);
        const int64_t sums[8] = {128 + x1, 128 + x2, 128 + x4, 128 + x6, 128 - x6, 128 - x4, 128 - x2, 128 - x1};
        for (int x = 0; x < 8; x++) {
            const int64_t r7 = static_cast<int16_t>(sums[x] >> 8);
            // The column pass with r7 alone, the DC's share left out.
            const int64_t o4 = (kW7 * r7 + 4) >> 3, o5 = (-kW1 * r7 + 4) >> 3;
            const int64_t o2 = rotated(o4 + o5), o3 = rotated(o4 - o5);
            const int64_t c[8] = {o4, o2, o3, o5, -o5, -o3, -o2, -o4};
            for (int y = 0; y < 8; y++) t.rows[last + 1][y / 2].word[8 * (y % 2) + x] = static_cast<int16_t>(c[y]);
        }
    }
    return t;
}

constexpr LastTables kLastTables = make_last_tables();

constexpr bool tables_in_range() {
    for (const auto &rows : kLastTables.rows)
        for (const Words &w : rows)
            for (int16_t c : w.word)
                if (c <= -8192 || c >= 8192) return false;
    return true;
}
static_assert(tables_in_range(), "the constants must keep 256 s + 8192 + c within 0..32767");

// The block's four pairs of rows; true when the block holds only a DC and a
// last coefficient of -1, 0 or 1.
inline bool load_block(const int16_t block[64], Rows &in) {
    const __m256i *p = reinterpret_cast<const __m256i *>(block);
    in = Rows{_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1), _mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)};
    const __m256i first = _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i last = _mm256_setr_epi16(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0);
    const __m256i rest = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(in.r01, first), in.r23),
                                         _mm256_or_si256(in.r45, _mm256_and_si256(in.r67, last)));
    return _mm256_testz_si256(rest, rest) && static_cast<unsigned>(block[63] + 1) <= 2;
}

inline Rows dc_and_last(const int16_t block[64]) {
    const int r = static_cast<int16_t>(block[0] * 8);
    const __m256i q = _mm256_set1_epi16(static_cast<int16_t>(r >> 6));
    const __m256i s = _mm256_set1_epi16(static_cast<int16_t>(((r & 63) << 8) + 8192));
    const Words *c = kLastTables.rows[block[63] + 1];
    auto two_rows = [&](const Words &w) {
        const __m256i sum = _mm256_add_epi16(_mm256_load_si256(reinterpret_cast<const __m256i *>(w.word)), s);
        return _mm256_add_epi16(_mm256_srai_epi16(sum, 14), q);
    };
    return Rows{two_rows(c[0]), two_rows(c[1]), two_rows(c[2]), two_rows(c[3])};
}

// The transform of the block, by the short form where it applies.
[[gnu::always_inline]] inline Rows inverse(const int16_t block[64]) {
    Rows in;
    if (load_block(block, in)) return dc_and_last(block);
    return transform(in);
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

inline void clear(int16_t block[64]) {
    __m256i *out = reinterpret_cast<__m256i *>(block);
    const __m256i zero = _mm256_setzero_si256();
    _mm256_storeu_si256(out, zero);
    _mm256_storeu_si256(out + 1, zero);
    _mm256_storeu_si256(out + 2, zero);
    _mm256_storeu_si256(out + 3, zero);
}

// The block's samples, then the block left holding the transform or zeros.
template <bool clearing>
[[gnu::always_inline]] inline void store_form(uint8_t *dst, int stride, int16_t block[64]) {
    const Rows rows = inverse(block);
    if (clearing)
        clear(block);
    else
        keep(block, rows);
    store_four(dst, stride, _mm256_packus_epi16(rows.r01, rows.r23));
    store_four(dst + 4 * stride, stride, _mm256_packus_epi16(rows.r45, rows.r67));
}

template <bool clearing>
[[gnu::always_inline]] inline void add_form(uint8_t *dst, int stride, int16_t block[64]) {
    const Rows rows = inverse(block);
    if (clearing)
        clear(block);
    else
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

}  // namespace

void dsp_idct_fast_store_avx2(uint8_t *dst, int stride, int16_t block[64]) { store_form<false>(dst, stride, block); }
void dsp_idct_fast_add_avx2(uint8_t *dst, int stride, int16_t block[64]) { add_form<false>(dst, stride, block); }
void dsp_idct_fast_store_clear_avx2(uint8_t *dst, int stride, int16_t block[64]) {
    store_form<true>(dst, stride, block);
}
void dsp_idct_fast_add_clear_avx2(uint8_t *dst, int stride, int16_t block[64]) { add_form<true>(dst, stride, block); }
