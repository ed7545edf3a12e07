// AVX2 members of the accurate inverse transform's store and add slots: the
// same exact sums as the plain routine (rows, then columns, 64-bit integers,
// one rounding by 2^40), four 64-bit lanes at a time. Rows: each coefficient
// broadcast times the basis of four outputs, even and odd halves. Columns:
// a row result (beyond 32 bits) splits into its low 31 bits and the rest,
// each times the 20-bit basis by a 32 x 32 -> 64-bit product, the upper
// sums shifted back once per output. Rows 4..7 or columns 4..7 that hold
// nothing leave their terms out (exact zeros). Where the processor has fused
// multiply-adds, blocks of small coefficients take the sums in double
// precision instead, exact as well. Built with -mavx2 (and FMA for those).
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/dct_x86.h"
#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/fma_target.h"

namespace {

// 0.5 C(u) cos((2x + 1) u pi / 16) in 1/2^20 for x = 0..3, as the plain transform's table.
constexpr int32_t kBasis[8][4] = {
    {370728, 370728, 370728, 370728},    {514214, 435930, 291279, 102284},   {484379, 200636, -200636, -484379},
    {435930, -102284, -514214, -291279}, {370728, -370728, -370728, 370728}, {291279, -514214, 102284, 435930},
    {200636, -484379, 484379, -200636},  {102284, -291279, 435930, -514214},
};

inline __m256i basis_lanes(int u) {
    return _mm256_setr_epi32(kBasis[u][0], 0, kBasis[u][1], 0, kBasis[u][2], 0, kBasis[u][3], 0);
}

// out[k][0]: outputs 0..3 of row k; out[k][1]: outputs 7, 6, 5, 4 (mirrored).
template <int U, int V>
inline void row_pass(const int16_t block[64], __m256i out[8][2]) {
    for (int k = 0; k < V; k++) {
        const __m256i f = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * k)));
        __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
        for (int u = 0; u < U; u++) {
            const __m256i p = _mm256_mul_epi32(_mm256_permutevar8x32_epi32(f, _mm256_set1_epi32(u)), basis_lanes(u));
            if (u & 1)
                odd = _mm256_add_epi64(odd, p);
            else
                even = _mm256_add_epi64(even, p);
        }
        out[k][0] = _mm256_add_epi64(even, odd);
        out[k][1] = _mm256_sub_epi64(even, odd);
    }
}

// (v + 2^39) >> 40 of each 64-bit lane, arithmetic: a bias that is a
// multiple of 2^40 makes every sum positive for the logical shift.
inline __m256i round40(__m256i v) {
    const __m256i bias = _mm256_set1_epi64x((int64_t{1} << 62) + (int64_t{1} << 39));
    return _mm256_sub_epi64(_mm256_srli_epi64(_mm256_add_epi64(v, bias), 40), _mm256_set1_epi64x(int64_t{1} << 22));
}

// Eight rounded 64-bit results of a row (x 0..3, then 7..4) as eight 32-bit lanes in order.
inline __m256i gather_row(__m256i low, __m256i mirrored) {
    const __m256i a = _mm256_permutevar8x32_epi32(low, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    const __m256i b = _mm256_permutevar8x32_epi32(mirrored, _mm256_setr_epi32(6, 4, 2, 0, 6, 4, 2, 0));
    return _mm256_blend_epi32(a, b, 0xF0);
}

template <int U, int V>
void transform(int16_t block[64]) {
    __m256i rows[8][2];
    row_pass<U, V>(block, rows);
    // Each row result as its low 31 bits and the rest (a small signed
    // number in the low 32 bits of the logical shift).
    __m256i low[8][2], high[8][2];
    const __m256i mask = _mm256_set1_epi64x(0x7FFFFFFF);
    for (int v = 0; v < V; v++)
        for (int h = 0; h < 2; h++) {
            low[v][h] = _mm256_and_si256(rows[v][h], mask);
            high[v][h] = _mm256_srli_epi64(rows[v][h], 31);
        }
    __m256i result[8];  // row y, eight 32-bit lanes
    for (int y = 0; y < 4; y++) {
        __m256i sums[2][2];  // [h][0 even + odd, 1 even - odd]
        for (int h = 0; h < 2; h++) {
            __m256i even_low = _mm256_setzero_si256(), even_high = even_low, odd_low = even_low, odd_high = even_low;
            for (int v = 0; v < V; v++) {
                const __m256i k = _mm256_set1_epi64x(kBasis[v][y]);
                const __m256i l = _mm256_mul_epi32(low[v][h], k), m = _mm256_mul_epi32(high[v][h], k);
                if (v & 1) {
                    odd_low = _mm256_add_epi64(odd_low, l);
                    odd_high = _mm256_add_epi64(odd_high, m);
                } else {
                    even_low = _mm256_add_epi64(even_low, l);
                    even_high = _mm256_add_epi64(even_high, m);
                }
            }
            const __m256i even = _mm256_add_epi64(even_low, _mm256_slli_epi64(even_high, 31));
            const __m256i odd = _mm256_add_epi64(odd_low, _mm256_slli_epi64(odd_high, 31));
            sums[h][0] = round40(_mm256_add_epi64(even, odd));
            sums[h][1] = round40(_mm256_sub_epi64(even, odd));
        }
        result[y] = gather_row(sums[0][0], sums[1][0]);
        result[7 - y] = gather_row(sums[0][1], sums[1][1]);
    }
    // Two rows a store, saturated to 16 bits as the plain rounding clamps.
    for (int y = 0; y < 8; y += 2)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(block + 8 * y),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(result[y], result[y + 1]), 0xD8));
}

DSP_FMA_BEGIN

// The same sums in double precision by fused multiply-adds, for blocks whose
// coefficients' magnitudes add up to less than 2^14: every row result
// (below 2^33) and every product and partial sum of the columns (a multiple
// of 2^-40 below 2^12, the constants taken over 2^40) is a double exactly,
// and so is the sum plus the rounding half, which floor then rounds as the
// plain transform does. Rows first, four lanes of x a register.
constexpr double kColumnUnit = 1.0 / 1099511627776.0;  // 2^-40

inline __m256d row_basis(int u) {
    return _mm256_setr_pd(kBasis[u][0], kBasis[u][1], kBasis[u][2], kBasis[u][3]);
}

template <int U, int V>
void transform_fma(int16_t block[64]) {
    alignas(32) double c[8][8];
    for (int v = 0; v < V; v++) {
        const __m256i f = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * v)));
        _mm256_store_pd(c[v], _mm256_cvtepi32_pd(_mm256_castsi256_si128(f)));
        if (U > 4) _mm256_store_pd(c[v] + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(f, 1)));
    }
    __m256d rows[8][2];  // row v at x 0..3 and 4..7
    for (int v = 0; v < V; v++) {
        __m256d even = _mm256_mul_pd(_mm256_broadcast_sd(&c[v][0]), row_basis(0));
        __m256d odd = _mm256_mul_pd(_mm256_broadcast_sd(&c[v][1]), row_basis(1));
        for (int u = 2; u < U; u += 2) {
            even = _mm256_fmadd_pd(_mm256_broadcast_sd(&c[v][u]), row_basis(u), even);
            odd = _mm256_fmadd_pd(_mm256_broadcast_sd(&c[v][u + 1]), row_basis(u + 1), odd);
        }
        rows[v][0] = _mm256_add_pd(even, odd);
        rows[v][1] = _mm256_permute4x64_pd(_mm256_sub_pd(even, odd), 0x1B);  // x 7..4 to 4..7
    }
    __m128i out[8][2];
    const __m256d half = _mm256_set1_pd(0.5);
    for (int y = 0; y < 4; y++)
        for (int h = 0; h < 2; h++) {
            __m256d even = _mm256_fmadd_pd(rows[0][h], _mm256_set1_pd(kBasis[0][y] * kColumnUnit), half);
            __m256d odd = _mm256_mul_pd(rows[1][h], _mm256_set1_pd(kBasis[1][y] * kColumnUnit));
            for (int v = 2; v < V; v += 2) {
                even = _mm256_fmadd_pd(rows[v][h], _mm256_set1_pd(kBasis[v][y] * kColumnUnit), even);
                odd = _mm256_fmadd_pd(rows[v + 1][h], _mm256_set1_pd(kBasis[v + 1][y] * kColumnUnit), odd);
            }
            out[y][h] = _mm256_cvttpd_epi32(_mm256_floor_pd(_mm256_add_pd(even, odd)));
            out[7 - y][h] = _mm256_cvttpd_epi32(_mm256_floor_pd(_mm256_sub_pd(even, odd)));
        }
    for (int y = 0; y < 8; y++)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 8 * y), _mm_packs_epi32(out[y][0], out[y][1]));
}

DSP_FMA_END

// Whether the coefficients' magnitudes add up to less than 2^14.
inline bool small_sum(__m256i r01, __m256i r23, __m256i r45, __m256i r67) {
    const __m256i a01 = _mm256_abs_epi16(r01), a23 = _mm256_abs_epi16(r23);
    const __m256i a45 = _mm256_abs_epi16(r45), a67 = _mm256_abs_epi16(r67);
    // Magnitudes up to 2^14 - 1 each first, so the 16-bit pair sums stay positive.
    const __m256i largest = _mm256_max_epu16(_mm256_max_epu16(a01, a23), _mm256_max_epu16(a45, a67));
    if (!_mm256_testz_si256(largest, _mm256_set1_epi16(int16_t(0xC000)))) return false;
    const __m256i one = _mm256_set1_epi16(1);
    __m256i sum = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(a01, one), _mm256_madd_epi16(a23, one)),
                                   _mm256_add_epi32(_mm256_madd_epi16(a45, one), _mm256_madd_epi16(a67, one)));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s) < (1 << 14);
}

bool fma_usable() {
    static const bool usable = dsp_fma_runnable();
    return usable;
}

// False for an all-zero block (its transform is zero, left as it is).
bool transform_block(int16_t block[64]) {
    const __m256i *p = reinterpret_cast<const __m256i *>(block);
    const __m256i r01 = _mm256_loadu_si256(p), r23 = _mm256_loadu_si256(p + 1);
    const __m256i r45 = _mm256_loadu_si256(p + 2), r67 = _mm256_loadu_si256(p + 3);
    const __m256i upper_rows = _mm256_or_si256(r45, r67);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(r01, r23), upper_rows);
    if (_mm256_testz_si256(any, any)) return false;
    // Columns 4..7 of every row: the upper 64 bits of each 128-bit row.
    const __m256i upper_columns = _mm256_set_epi64x(-1, 0, -1, 0);
    const bool wide = !_mm256_testz_si256(any, upper_columns);
    const bool tall = !_mm256_testz_si256(upper_rows, upper_rows);
    if (fma_usable() && small_sum(r01, r23, r45, r67)) {
        if (wide) {
            if (tall)
                transform_fma<8, 8>(block);
            else
                transform_fma<8, 4>(block);
        } else {
            if (tall)
                transform_fma<4, 8>(block);
            else
                transform_fma<4, 4>(block);
        }
        return true;
    }
    if (wide) {
        if (tall)
            transform<8, 8>(block);
        else
            transform<8, 4>(block);
    } else {
        if (tall)
            transform<4, 8>(block);
        else
            transform<4, 4>(block);
    }
    return true;
}

}  // namespace

void dsp_idct_default_store_avx2(uint8_t *dst, int stride, int16_t block[64]) {
    transform_block(block);
    for (int y = 0; y < 8; y += 2) {
        const __m128i packed =
            _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * y)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * y + 8)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + y * stride), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + (y + 1) * stride), _mm_srli_si128(packed, 8));
    }
}

void dsp_idct_default_add_avx2(uint8_t *dst, int stride, int16_t block[64]) {
    if (!transform_block(block)) return;
    const __m128i zero = _mm_setzero_si128(), lowest = _mm_set1_epi16(-256), highest = _mm_set1_epi16(511);
    for (int y = 0; y < 8; y += 2) {
        uint8_t *row0 = dst + y * stride, *row1 = row0 + stride;
        // The plain add limits the result to -256..511 first, where every 16-bit sum is exact.
        auto limited = [&](int r) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 8 * r));
            return _mm_min_epi16(_mm_max_epi16(v, lowest), highest);
        };
        const __m128i s0 =
            _mm_add_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row0)), zero), limited(y));
        const __m128i s1 = _mm_add_epi16(
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row1)), zero), limited(y + 1));
        const __m128i packed = _mm_packus_epi16(s0, s1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(row0), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(row1), _mm_srli_si128(packed, 8));
    }
}
