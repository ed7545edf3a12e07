// MPEG-4 quarter-sample prediction of 16x16 and 8x8 luma blocks in 128-bit
// lanes: the eight-tap half-sample filter in 16-bit sums (which stay within
// -14 x 255 .. 46 x 255), shifted and clamped to bytes by packuswb, the
// quarter-sample and blend averages in bytes (pavgb, less the odd bit where
// the table rounds down). The windows, mirroring and passes are the plain
// routines', and so is every byte.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "dsp/x86/motion_compare_x86.h"

namespace {

enum class Lean { None, Before, After };

template <int N>
inline __m128i load(const uint8_t *p) {
    if constexpr (N == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

template <int N>
inline void store(uint8_t *p, __m128i v) {
    if constexpr (N == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
}

template <bool Down>
inline __m128i average(__m128i a, __m128i b) {
    const __m128i up = _mm_avg_epu8(a, b);
    if constexpr (Down) return _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
    return up;
}

// The taps over eight 16-bit vectors: (20 (r3 + r4) - 6 (r2 + r5) + 3 (r1 + r6)
// - (r0 + r7) + rounding) >> 5, as 20 a + 3 (c - 2 b) - e: one multiply
// (which only one pipe takes) and additions.
template <bool Down>
inline __m128i taps16(const __m128i r[8]) {
    const __m128i a = _mm_add_epi16(r[3], r[4]), b = _mm_add_epi16(r[2], r[5]);
    const __m128i c = _mm_add_epi16(r[1], r[6]), e = _mm_add_epi16(r[0], r[7]);
    const __m128i x = _mm_sub_epi16(c, _mm_add_epi16(b, b));
    __m128i t = _mm_mullo_epi16(a, _mm_set1_epi16(20));
    t = _mm_add_epi16(t, _mm_add_epi16(x, _mm_add_epi16(x, x)));
    t = _mm_sub_epi16(t, _mm_sub_epi16(e, _mm_set1_epi16(Down ? 15 : 16)));
    return _mm_srai_epi16(t, 5);
}

// One output row from eight byte rows (N bytes each): the filtered half
// samples clamped to bytes, averaged with r3 or r4 as L says, blended into d.
template <int N, bool Down, Lean L, bool Blend>
inline void taps_row(uint8_t *d, const uint8_t *const rows[8]) {
    const __m128i zero = _mm_setzero_si128();
    __m128i bytes[8], lo[8], hi[8];
    for (int k = 0; k < 8; k++) {
        bytes[k] = load<N>(rows[k]);
        lo[k] = _mm_unpacklo_epi8(bytes[k], zero);
        if constexpr (N == 16) hi[k] = _mm_unpackhi_epi8(bytes[k], zero);
    }
    const __m128i vlo = taps16<Down>(lo);
    const __m128i vhi = N == 16 ? taps16<Down>(hi) : zero;
    __m128i v = _mm_packus_epi16(vlo, vhi);
    if constexpr (L == Lean::Before) v = average<Down>(v, bytes[3]);
    if constexpr (L == Lean::After) v = average<Down>(v, bytes[4]);
    if constexpr (Blend) v = _mm_avg_epu8(load<N>(d), v);
    store<N>(d, v);
}

// Horizontal filter of the N + 1 samples of each row, mirrored three deep
// at both ends. Every row is padded before any is filtered: wide loads right
// after the narrow stores that made them would wait for the stores.
template <int N, bool Down, Lean L = Lean::None, bool Blend = false>
void lowpass_h(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t src_pitch, int rows) {
    constexpr int P = N + 16;
    alignas(16) uint8_t padded[(N + 1) * P];
    for (int r = 0; r < rows; r++) {
        const uint8_t *s = src + r * src_pitch;
        uint8_t *p = padded + r * P;
        std::memcpy(p + 3, s, N + 1);
        p[0] = s[2];
        p[1] = s[1];
        p[2] = s[0];
        p[N + 4] = s[N];
        p[N + 5] = s[N - 1];
        p[N + 6] = s[N - 2];
    }
    for (int r = 0; r < rows; r++) {
        const uint8_t *p = padded + r * P;
        const uint8_t *const views[8] = {p, p + 1, p + 2, p + 3, p + 4, p + 5, p + 6, p + 7};
        taps_row<N, Down, L, Blend>(dst + r * dst_pitch, views);
    }
}

// Vertical filter of N + 1 rows into N, the rows mirrored three deep at both ends.
template <int N, bool Down, bool Blend, Lean L = Lean::None>
void lowpass_v(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_pitch, ptrdiff_t src_pitch) {
    const uint8_t *rows[N + 7];
    for (int k = 0; k < N + 7; k++) {
        const int m = k - 3 < 0 ? 2 - k : (k - 3 > N ? 2 * N + 1 - (k - 3) : k - 3);
        rows[k] = src + m * src_pitch;
    }
    for (int r = 0; r < N; r++) taps_row<N, Down, L, Blend>(dst + r * dst_pitch, rows + r);
}

enum class Table { Store, StoreTruncating, Blend };

template <Table T, int N, int X, int Y>
void qpel(uint8_t *dst, const uint8_t *src, int stride) {
    constexpr bool down = T == Table::StoreTruncating;
    constexpr bool blend = T == Table::Blend;
    constexpr Lean across = X == 1 ? Lean::Before : (X == 3 ? Lean::After : Lean::None);
    constexpr Lean down_lean = Y == 1 ? Lean::Before : (Y == 3 ? Lean::After : Lean::None);
    if constexpr (Y == 0) {
        lowpass_h<N, down, across, blend>(dst, src, stride, stride, N);
    } else if constexpr (X == 0) {
        lowpass_v<N, down, blend, down_lean>(dst, src, stride, stride);
    } else {
        alignas(16) uint8_t q[(N + 1) * N];
        lowpass_h<N, down, across>(q, src, N, stride, N + 1);
        lowpass_v<N, down, blend, down_lean>(dst, q, stride, N);
    }
}

// Positions 1 to 15 (0, the plain copy, stays as it is).
template <Table T, int N, int... E>
void fill_row(FixedPredictionRoutine (&row)[16], std::integer_sequence<int, E...>) {
    ((row[E + 1] = qpel<T, N, (E + 1) & 3, ((E + 1) >> 2)>), ...);
}

}  // namespace

void dsp_mpeg4_qpel_fill_sse2(DspKit *kit) {
    constexpr auto positions = std::make_integer_sequence<int, 15>{};
    fill_row<Table::Store, 16>(kit->quarter_pel_store[0], positions);
    fill_row<Table::StoreTruncating, 16>(kit->quarter_pel_store_truncating[0], positions);
    fill_row<Table::Blend, 16>(kit->quarter_pel_blend[0], positions);
    fill_row<Table::Store, 8>(kit->quarter_pel_store[1], positions);
    fill_row<Table::StoreTruncating, 8>(kit->quarter_pel_store_truncating[1], positions);
    fill_row<Table::Blend, 8>(kit->quarter_pel_blend[1], positions);
}
