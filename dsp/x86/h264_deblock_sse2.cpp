// SSE2 members of the H.264 luma normal filter (bS < 4): the sixteen samples
// along an edge in one register. A horizontal edge loads its rows as they
// are; a vertical edge turns sixteen lines of eight samples into rows and the
// four changed rows back into lines. Thresholds of 256 or more pass every
// difference and those of 0 or less none, as in the plain routine; edges
// whose four tc0 are all negative are left alone.
#include <emmintrin.h>

#include <cstring>

#include "dsp/x86/x86_families.h"

namespace {

inline __m128i abs_diff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// All ones where d < limit.
inline __m128i below(__m128i d, int limit) {
    if (limit <= 0) return _mm_setzero_si128();
    if (limit > 255) return _mm_set1_epi8(-1);
    return _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(static_cast<char>(limit - 1))), _mm_setzero_si128());
}

// (a + b) >> 1 from the rounding average.
inline __m128i avg_down(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// tc0 of each four-lane segment.
inline __m128i segment_lanes(const int8_t tc0[4]) {
    int32_t w;
    std::memcpy(&w, tc0, 4);
    const __m128i v = _mm_cvtsi32_si128(w);
    const __m128i twice = _mm_unpacklo_epi8(v, v);
    return _mm_unpacklo_epi16(twice, twice);
}

// p0 and q0 moved by ((q0 - p0) + ((p1 - q1) >> 2) + 1) >> 1 held within -tc..tc.
inline void correct_half(__m128i &p0, __m128i &q0, __m128i p1, __m128i q1, __m128i tc) {
    const __m128i delta = _mm_srai_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(q0, p0), _mm_srai_epi16(_mm_sub_epi16(p1, q1), 2)), _mm_set1_epi16(1)),
        1);
    const __m128i held = _mm_max_epi16(_mm_min_epi16(delta, tc), _mm_sub_epi16(_mm_setzero_si128(), tc));
    p0 = _mm_add_epi16(p0, held);
    q0 = _mm_sub_epi16(q0, held);
}

// Filters p1..q1 in place from p2..q2; false when no lane passes.
inline bool filter_normal(__m128i p2, __m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1, __m128i q2,
                          const int8_t tc0[4], int alpha, int beta) {
    const __m128i tc0v = segment_lanes(tc0);
    const __m128i on = _mm_andnot_si128(_mm_cmplt_epi8(tc0v, _mm_setzero_si128()),
                                        _mm_and_si128(below(abs_diff(p0, q0), alpha),
                                                      _mm_and_si128(below(abs_diff(p1, p0), beta),
                                                                    below(abs_diff(q1, q0), beta))));
    if (_mm_movemask_epi8(on) == 0) return false;
    const __m128i t0 = _mm_and_si128(tc0v, on);
    const __m128i ap = _mm_and_si128(below(abs_diff(p2, p0), beta), on);
    const __m128i aq = _mm_and_si128(below(abs_diff(q2, q0), beta), on);
    const __m128i tc = _mm_sub_epi8(_mm_sub_epi8(t0, ap), aq);
    const __m128i mean = _mm_avg_epu8(p0, q0), tp = _mm_and_si128(t0, ap), tq = _mm_and_si128(t0, aq);
    const __m128i np1 = _mm_min_epu8(_mm_max_epu8(avg_down(p2, mean), _mm_subs_epu8(p1, tp)), _mm_adds_epu8(p1, tp));
    const __m128i nq1 = _mm_min_epu8(_mm_max_epu8(avg_down(q2, mean), _mm_subs_epu8(q1, tq)), _mm_adds_epu8(q1, tq));
    const __m128i zero = _mm_setzero_si128();
    __m128i p0l = _mm_unpacklo_epi8(p0, zero), p0h = _mm_unpackhi_epi8(p0, zero);
    __m128i q0l = _mm_unpacklo_epi8(q0, zero), q0h = _mm_unpackhi_epi8(q0, zero);
    correct_half(p0l, q0l, _mm_unpacklo_epi8(p1, zero), _mm_unpacklo_epi8(q1, zero), _mm_unpacklo_epi8(tc, zero));
    correct_half(p0h, q0h, _mm_unpackhi_epi8(p1, zero), _mm_unpackhi_epi8(q1, zero), _mm_unpackhi_epi8(tc, zero));
    p0 = _mm_packus_epi16(p0l, p0h);
    q0 = _mm_packus_epi16(q0l, q0h);
    p1 = np1;
    q1 = nq1;
    return true;
}

inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store16(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }

}  // namespace

void dsp_h264_deblock_luma_horizontal_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]) {
    if ((tc0[0] & tc0[1] & tc0[2] & tc0[3]) < 0) return;
    const ptrdiff_t s = stride;
    __m128i p1 = load16(pix - 2 * s), p0 = load16(pix - s), q0 = load16(pix), q1 = load16(pix + s);
    if (!filter_normal(load16(pix - 3 * s), p1, p0, q0, q1, load16(pix + 2 * s), tc0, alpha, beta)) return;
    store16(pix - 2 * s, p1);
    store16(pix - s, p0);
    store16(pix, q0);
    store16(pix + s, q1);
}

void dsp_h264_deblock_luma_vertical_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]) {
    if ((tc0[0] & tc0[1] & tc0[2] & tc0[3]) < 0) return;
    const ptrdiff_t s = stride;
    // p3..q3 of lines 0-15; a[i] interleaves lines 2i and 2i+1 sample by sample.
    const uint8_t *at = pix - 4;
    __m128i a[8];
    for (int i = 0; i < 8; i++, at += 2 * s) a[i] = _mm_unpacklo_epi8(load8(at), load8(at + s));
    // b[2j] samples 0-3 and b[2j+1] samples 4-7 of lines 4j..4j+3.
    __m128i b[8];
    for (int j = 0; j < 4; j++) {
        b[2 * j] = _mm_unpacklo_epi16(a[2 * j], a[2 * j + 1]);
        b[2 * j + 1] = _mm_unpackhi_epi16(a[2 * j], a[2 * j + 1]);
    }
    // c: samples (0,1), (2,3) of lines 0-7 and 8-15, then (4,5), (6,7).
    const __m128i c0 = _mm_unpacklo_epi32(b[0], b[2]), c1 = _mm_unpackhi_epi32(b[0], b[2]);
    const __m128i c2 = _mm_unpacklo_epi32(b[4], b[6]), c3 = _mm_unpackhi_epi32(b[4], b[6]);
    const __m128i c4 = _mm_unpacklo_epi32(b[1], b[3]), c5 = _mm_unpackhi_epi32(b[1], b[3]);
    const __m128i c6 = _mm_unpacklo_epi32(b[5], b[7]), c7 = _mm_unpackhi_epi32(b[5], b[7]);
    // Rows: sample k of every line.
    const __m128i p2 = _mm_unpackhi_epi64(c0, c2);
    __m128i p1 = _mm_unpacklo_epi64(c1, c3), p0 = _mm_unpackhi_epi64(c1, c3);
    __m128i q0 = _mm_unpacklo_epi64(c4, c6), q1 = _mm_unpackhi_epi64(c4, c6);
    const __m128i q2 = _mm_unpacklo_epi64(c5, c7);
    if (!filter_normal(p2, p1, p0, q0, q1, q2, tc0, alpha, beta)) return;
    // Back as four samples (p1, p0, q0, q1) of each line.
    const __m128i lo = _mm_unpacklo_epi8(p1, p0), hi = _mm_unpackhi_epi8(p1, p0);
    const __m128i qlo = _mm_unpacklo_epi8(q0, q1), qhi = _mm_unpackhi_epi8(q0, q1);
    __m128i w[4] = {_mm_unpacklo_epi16(lo, qlo), _mm_unpackhi_epi16(lo, qlo), _mm_unpacklo_epi16(hi, qhi),
                    _mm_unpackhi_epi16(hi, qhi)};
    uint8_t *out = pix - 2;
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 4; i++, out += s) {
            const int32_t v = _mm_cvtsi128_si32(w[k]);
            std::memcpy(out, &v, 4);
            w[k] = _mm_srli_si128(w[k], 4);
        }
}
