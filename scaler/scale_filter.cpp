// Construction of the fixed-point resampling filters and the horizontal and
// vertical passes that apply them.
//
// Weights are computed in double, folded onto the edge samples where a
// kernel reaches past the picture, normalised, and turned into 14-bit taps by
// rounding their running sum, so the taps of every output add up to exactly
// SCALE_ONE: flat areas stay flat and no output drifts by a rounding step.
// All outputs of a filter share one tap count (the widest span), their
// windows clamped inside the source, so the passes never test an edge.
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scaler/scaler_internal.h"
#include "util/clamp.h"
#include "util/memory.h"

namespace {

// Weights smaller than this count as zero. nonzero_span and the fill loop of scale_filter_build
// must use the same cut: a sample kept only by the fill could land outside the window that was
// sized from the span.
constexpr double WEIGHT_EPSILON = 1e-9;

// Two-piece cubic that is zero from distance 2 outwards. With b 0 and c 0.5 it gives 1 at distance
// 0 and 0 at distance 1, so an output lying exactly on a source sample needs that sample alone.
// Halfway between samples the four weights are -0.0625, 0.5625, 0.5625 and -0.0625.
double cubic(double x, double b, double c) {
    x = std::fabs(x);
    if (x < 1) return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
    if (x < 2)
        return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x + (8 * b + 24 * c)) / 6;
    return 0;
}

double lanczos(double x, double a) {
    x = std::fabs(x);
    // The formula below would divide 0 by 0 at the centre, where its limit is 1.
    if (x < 1e-12) return 1;
    if (x >= a) return 0;
    const double px = M_PI * x;
    return a * std::sin(px) * std::sin(px / a) / (px * px);
}

// The reach of the kernel around an output's centre, in source samples, and
// the stretch applied to its argument.
struct Reach {
    double radius;
    double stretch;
};

// The radius is capped so that a kernel touches at most SCALER_MAX_TAPS samples: a closed interval
// of length 255 holds no more than 256 integers. For the stretched kernels the cap falls on the
// stretch instead, 255 / 4 = 63.75 for the cubic, so the kernel keeps its shape when it is
// limited.
Reach reach_of(const FilterShape &shape, double step) {
    double base;
    switch (shape.kernel) {
    case FilterKernel::Point: return {0.5, 1};
    case FilterKernel::Area: {
        // Half the output's footprint plus half a source sample, since a sample overlaps the
        // footprint until its centre is that far away.
        double radius = step / 2 + 0.5;
        return {std::fmin(radius, (SCALER_MAX_TAPS - 1) / 2.0), 1};
    }
    case FilterKernel::Linear: base = 1; break;
    case FilterKernel::Lanczos: base = shape.lobes; break;
    default: base = 2; break;
    }
    // Only a reduction with widen set stretches the kernel. Enlargement keeps the natural width,
    // because a step below 1 would otherwise narrow it until some outputs reached no sample.
    double stretch = shape.widen && step > 1 ? step : 1;
    stretch = std::fmin(stretch, (SCALER_MAX_TAPS - 1) / (2 * base));
    return {base * stretch, stretch};
}

// Weight of source sample j for an output centred on p.
double weight(const FilterShape &shape, const Reach &reach, double step, double p, int j) {
    const double d = j - p;
    switch (shape.kernel) {
    case FilterKernel::Linear: return std::fmax(0.0, 1 - std::fabs(d) / reach.stretch);
    case FilterKernel::Lanczos: return lanczos(d / reach.stretch, shape.lobes);
    case FilterKernel::Area: {
        // Overlap of source sample j with the output's footprint, clipped to
        // the widest kernel on deep reductions.
        const double half = std::fmin(step / 2, reach.radius - 0.5);
        // Intersection of the sample's interval with the footprint, both measured from p. With
        // step 2 and p 0.5, half is 1: samples 0 and 1 each weigh 1, and sample 2 gives lo = hi =
        // 1, hence 0.
        const double lo = std::fmax(d - 0.5, -half), hi = std::fmin(d + 0.5, half);
        return hi > lo ? hi - lo : 0;
    }
    default: return cubic(d / reach.stretch, shape.cubic_b, shape.cubic_c);
    }
}

// Bounds of the source samples with non-zero weight for the output at p,
// after clamping into 0 .. n - 1.
void nonzero_span(const FilterShape &shape, const Reach &reach, double step, double p, int n, int *first, int *last) {
    if (shape.kernel == FilterKernel::Point) {
        // Ties go to the higher sample: p = 0.5 selects sample 1.
        int j = clamp_int(static_cast<int>(std::floor(p + 0.5)), 0, n - 1);
        *first = *last = j;
        return;
    }
    // These bounds are deliberately left unclamped. Positions beyond the picture still carry
    // weight, and each is moved onto the edge sample inside the loop.
    const int lo = static_cast<int>(std::ceil(p - reach.radius)), hi = static_cast<int>(std::floor(p + reach.radius));
    int a = n, b = -1;
    for (int j = lo; j <= hi; j++) {
        // Dropping the kernel's zeros keeps spans short. At equal sizes a default cubic centred on
        // a sample shrinks to one tap, which is what lets the filter be recognised as an identity.
        if (std::fabs(weight(shape, reach, step, p, j)) < WEIGHT_EPSILON) continue;
        int k = clamp_int(j, 0, n - 1);
        a = k < a ? k : a;
        b = k > b ? k : b;
    }
    if (b < 0) {  // nothing reached: the nearest sample alone
        a = b = clamp_int(static_cast<int>(std::floor(p + 0.5)), 0, n - 1);
    }
    *first = a;
    *last = b;
}

}  // namespace

// Works in two passes over the outputs. The first only measures the widest span, which fixes the
// shared tap count and the allocation sizes; the second recomputes each span and turns its weights
// into taps. Both must derive p in the same way, or a span could exceed the measured length.
int scale_filter_build(ScaleFilter *filter, int source_count, int count, double step, double offset,
                       const FilterShape *shape, int length_multiple) {
    // The old pointers are overwritten here, not freed, so a filter that still holds arrays has to
    // go through scale_filter_release before it is built again.
    std::memset(filter, 0, sizeof *filter);
    if (source_count <= 0 || count <= 0) return -1;
    const Reach reach = reach_of(*shape, step);

    int length = 1;
    for (int i = 0; i < count; i++) {
        int a, b;
        nonzero_span(*shape, reach, step, i * step + offset, source_count, &a, &b);
        length = b - a + 1 > length ? b - a + 1 : length;
    }
    // A single tap stays unpadded so that the identity and row-copy shortcuts still apply. With a
    // multiple of 4, five taps become eight if the source has at least eight samples; otherwise
    // they stay five and the plain pass handles them.
    if (length > 1 && length_multiple > 1) {
        const int padded = (length + length_multiple - 1) / length_multiple * length_multiple;
        length = padded <= source_count ? padded : length;
    }

    filter->positions = static_cast<int32_t *>(memory_alloc(sizeof(int32_t) * size_t(count)));
    filter->coefficients = static_cast<int16_t *>(memory_alloc(sizeof(int16_t) * size_t(count) * size_t(length)));
    double *w = static_cast<double *>(memory_alloc(sizeof(double) * size_t(length)));
    if (!filter->positions || !filter->coefficients || !w) {
        memory_free(w);
        scale_filter_release(filter);
        return -1;
    }
    filter->length = length;
    filter->count = count;
    filter->source_count = source_count;

    bool identity = length == 1 && count == source_count;
    for (int i = 0; i < count; i++) {
        const double p = i * step + offset;
        int a, b;
        nonzero_span(*shape, reach, step, p, source_count, &a, &b);
        // Slides the window back when it would run past the end. With 10 source samples, length 4
        // and a = 8, start is 6 and the first weight lands in w[2]. No pass checks bounds, so this
        // keeps their reads inside the row.
        const int start = a < source_count - length ? a : source_count - length;
        for (int k = 0; k < length; k++) w[k] = 0;
        if (shape->kernel == FilterKernel::Point || a == b) {
            w[a - start] = 1;
        } else {
            const int lo = static_cast<int>(std::ceil(p - reach.radius));
            const int hi = static_cast<int>(std::floor(p + reach.radius));
            for (int j = lo; j <= hi; j++) {
                double v = weight(*shape, reach, step, p, j);
                // Adding rather than assigning is what folds the edge. For the default cubic at p
                // = 0.5, positions -1 and 0 both land on sample 0, giving 0.5 there, then 0.5625
                // and -0.0625 for samples 1 and 2.
                if (std::fabs(v) >= WEIGHT_EPSILON) w[clamp_int(j, 0, source_count - 1) - start] += v;
            }
        }
        double sum = 0;
        for (int k = 0; k < length; k++) sum += w[k];
        // Dividing by a sum near zero would blow the taps up. The negated comparison also catches
        // a sum that is not a number.
        if (!(sum > WEIGHT_EPSILON)) {  // a kernel cancelling itself: nearest sample
            for (int k = 0; k < length; k++) w[k] = 0;
            w[clamp_int(static_cast<int>(std::floor(p + 0.5)), 0, source_count - 1) - start] = 1;
            sum = 1;
        }
        int16_t *taps = filter->coefficients + size_t(i) * length;
        double running = 0;
        int64_t given = 0;
        for (int k = 0; k < length; k++) {
            running += w[k] / sum;
            // Each tap is the difference between successive rounded running sums. Three equal
            // weights give 5461, 10923 and 16384, hence taps 5461, 5462 and 5461; rounding each
            // alone would total 16383. The last sum is set to SCALE_ONE outright, so error
            // gathered in running cannot change the total.
            int64_t upto = k == length - 1 ? SCALE_ONE : std::llround(running * SCALE_ONE);
            // Tested before narrowing, since a tap that wrapped in int16_t would break the sum
            // unnoticed.
            if (upto - given < INT16_MIN || upto - given > INT16_MAX) {
                memory_free(w);
                scale_filter_release(filter);
                return -1;
            }
            taps[k] = static_cast<int16_t>(upto - given);
            given = upto;
        }
        filter->positions[i] = start;
        // Equal counts alone do not make an identity: one output reading another sample, as with a
        // shifted offset, clears it for the whole filter.
        identity = identity && start == i && taps[0] == SCALE_ONE;
    }
    filter->identity = identity;
    memory_free(w);
    return 0;
}

void scale_filter_release(ScaleFilter *filter) {
    memory_free_and_clear(&filter->positions);
    memory_free_and_clear(&filter->coefficients);
    filter->length = filter->count = filter->source_count = 0;
}

namespace {

// Length is a template argument so the inner loop has a constant trip count the compiler can
// unroll.
template <typename In, int Shift, int Length>
void horizontal_fixed(int32_t *__restrict out, const In *__restrict in, const ScaleFilter *f) {
    const int32_t *pos = f->positions;
    const int16_t *c = f->coefficients;
    const int count = f->count;
    for (int i = 0; i < count; i++, c += Length) {
        const In *s = in + pos[i];
        // Half the divisor, so the shift rounds to nearest. For bytes the shift is 8: 255 under a
        // full tap gives (255 * 16384 + 128) >> 8 = 16320, which is 255 << 6.
        int32_t acc = 1 << (Shift - 1);
        for (int k = 0; k < Length; k++) acc += int32_t(s[k]) * c[k];
        out[i] = acc >> Shift;
    }
}

// The same arithmetic for tap counts without a fixed-length instance.
template <typename In, int Shift>
void horizontal_any(int32_t *__restrict out, const In *__restrict in, const ScaleFilter *f) {
    const int32_t *pos = f->positions;
    const int16_t *c = f->coefficients;
    const int count = f->count, length = f->length;
    for (int i = 0; i < count; i++, c += length) {
        const In *s = in + pos[i];
        int32_t acc = 1 << (Shift - 1);
        for (int k = 0; k < length; k++) acc += int32_t(s[k]) * c[k];
        out[i] = acc >> Shift;
    }
}

template <typename In, int Shift>
void horizontal(int32_t *out, const In *in, const ScaleFilter *f) {
    switch (f->length) {
    case 1: horizontal_fixed<In, Shift, 1>(out, in, f); break;
    case 2: horizontal_fixed<In, Shift, 2>(out, in, f); break;
    case 3: horizontal_fixed<In, Shift, 3>(out, in, f); break;
    case 4: horizontal_fixed<In, Shift, 4>(out, in, f); break;
    case 5: horizontal_fixed<In, Shift, 5>(out, in, f); break;
    case 6: horizontal_fixed<In, Shift, 6>(out, in, f); break;
    case 7: horizontal_fixed<In, Shift, 7>(out, in, f); break;
    case 8: horizontal_fixed<In, Shift, 8>(out, in, f); break;
    default: horizontal_any<In, Shift>(out, in, f); break;
    }
}

#if defined(__SSE2__)
// Bytes widened to 16 bits meet the 16-bit taps in pmaddwd: four taps of two
// outputs, or eight taps of one, per instruction.
constexpr int BYTE_SHIFT = SCALE_BITS - SAMPLE_FRACTION_BITS;

// The copy permits unaligned addresses and reads exactly four bytes, so a window ending at the
// row's last byte is not overrun.
inline __m128i load4(const uint8_t *p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Needs a tap count that is a multiple of 4, which scale_filter_horizontal_bytes checks. Rounding
// and shift match the scalar loops, so the results are equal bit for bit.
void horizontal_bytes_sse2(int32_t *__restrict out, const uint8_t *__restrict in, const ScaleFilter *f) {
    const int32_t *pos = f->positions;
    const int16_t *c = f->coefficients;
    const int count = f->count, length = f->length;
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(1 << (BYTE_SHIFT - 1));
    int i = 0;
    if (length == 4) {
        for (; i + 1 < count; i += 2) {
            const __m128i s = _mm_unpacklo_epi8(_mm_unpacklo_epi32(load4(in + pos[i]), load4(in + pos[i + 1])), zero);
            const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + 4 * i));
            const __m128i p = _mm_madd_epi16(s, k);  // i: taps 0+1, 2+3; i + 1: the same
            // Swapping neighbours and adding leaves output i's total in lane 0 and output i + 1's
            // in lane 2; the next shuffle brings these two together.
            const __m128i sums = _mm_add_epi32(p, _mm_shuffle_epi32(p, _MM_SHUFFLE(2, 3, 0, 1)));
            const __m128i two = _mm_shuffle_epi32(sums, _MM_SHUFFLE(2, 0, 2, 0));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i),
                             _mm_srai_epi32(_mm_add_epi32(two, round), BYTE_SHIFT));
        }
    } else {
        // Four outputs at a time: their four partial sums are transposed and added.
        auto dot = [&](int o) {
            const uint8_t *s = in + pos[o];
            const int16_t *t = c + size_t(o) * length;
            __m128i acc = zero;
            int k = 0;
            for (; k + 8 <= length; k += 8) {
                const __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + k)), zero);
                acc = _mm_add_epi32(acc, _mm_madd_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + k))));
            }
            if (k < length) {  // four taps remain
                const __m128i v = _mm_unpacklo_epi8(load4(s + k), zero);
                acc = _mm_add_epi32(acc, _mm_madd_epi16(v, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(t + k))));
            }
            return acc;
        };
        for (; i + 3 < count; i += 4) {
            const __m128i a = dot(i), b = dot(i + 1), d = dot(i + 2), e = dot(i + 3);
            // Gives a0+a2, b0+b2, a1+a3, b1+b3. Once de is formed alike, adding the low and high
            // halves leaves the complete sums of a, b, d and e in output order.
            const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
            const __m128i de = _mm_add_epi32(_mm_unpacklo_epi32(d, e), _mm_unpackhi_epi32(d, e));
            const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(ab, de), _mm_unpackhi_epi64(ab, de));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                             _mm_srai_epi32(_mm_add_epi32(sums, round), BYTE_SHIFT));
        }
    }
    for (; i < count; i++) {  // the outputs left over
        const uint8_t *s = in + pos[i];
        const int16_t *t = c + size_t(i) * length;
        int32_t acc = 1 << (BYTE_SHIFT - 1);
        for (int k = 0; k < length; k++) acc += int32_t(s[k]) * t[k];
        out[i] = acc >> BYTE_SHIFT;
    }
}
#endif

// Sum over the rows into acc (Q28).
void accumulate(int32_t *__restrict acc, const int32_t *const *rows, const int16_t *taps, int length, int width) {
    // The first one or two rows are stored rather than added, so acc needs no clearing. The
    // remaining rows go in pairs, which loads and stores acc half as often, and an odd last row is
    // added alone.
    const int32_t *__restrict r0 = rows[0];
    const int32_t t0 = taps[0];
    if (length >= 2) {
        const int32_t *__restrict r1 = rows[1];
        const int32_t t1 = taps[1];
        for (int x = 0; x < width; x++) acc[x] = r0[x] * t0 + r1[x] * t1;
    } else {
        for (int x = 0; x < width; x++) acc[x] = r0[x] * t0;
    }
    int k = 2;
    for (; k + 1 < length; k += 2) {
        const int32_t *__restrict ra = rows[k];
        const int32_t *__restrict rb = rows[k + 1];
        const int32_t ta = taps[k], tb = taps[k + 1];
        for (int x = 0; x < width; x++) acc[x] += ra[x] * ta + rb[x] * tb;
    }
    if (k < length) {
        const int32_t *__restrict ra = rows[k];
        const int32_t ta = taps[k];
        for (int x = 0; x < width; x++) acc[x] += ra[x] * ta;
    }
}

}  // namespace

void scale_filter_horizontal_bytes_plain(int32_t *out, const uint8_t *in, const ScaleFilter *filter) {
    if (filter->identity) {
        for (int i = 0; i < filter->count; i++) out[i] = int32_t(in[i]) << SAMPLE_FRACTION_BITS;
        return;
    }
    horizontal<uint8_t, SCALE_BITS - SAMPLE_FRACTION_BITS>(out, in, filter);
}

void scale_filter_horizontal_bytes(int32_t *out, const uint8_t *in, const ScaleFilter *filter) {
#if defined(__SSE2__)
    // An identity is better served by the plain form's simple shift. Other tap counts, including
    // those left unpadded over a short source, also go there.
    if (!filter->identity && filter->length % 4 == 0) {
        horizontal_bytes_sse2(out, in, filter);
        return;
    }
#endif
    scale_filter_horizontal_bytes_plain(out, in, filter);
}

void scale_filter_horizontal_words(int32_t *out, const int32_t *in, const ScaleFilter *filter) {
    if (filter->identity) {
        std::memcpy(out, in, sizeof(int32_t) * size_t(filter->count));
        return;
    }
    // Input and output are both Q14, so only the 14 coefficient bits are shifted out, against 8
    // for bytes.
    horizontal<int32_t, SCALE_BITS>(out, in, filter);
}

void scale_filter_vertical_words(int32_t *out, const int32_t *const *rows, const int16_t *taps, int length, int width) {
    // A full tap would reproduce the row exactly, since (v * 16384 + 8192) >> 14 is v, so copying
    // gives the same result.
    if (length == 1 && taps[0] == SCALE_ONE) {
        std::memcpy(out, rows[0], sizeof(int32_t) * size_t(width));
        return;
    }
    accumulate(out, rows, taps, length, width);
    // No clamp here: overshoot below 0 or above 255 << 6 stays in the words for a later step to
    // handle.
    for (int x = 0; x < width; x++) out[x] = (out[x] + (1 << (SCALE_BITS - 1))) >> SCALE_BITS;
}

void scale_filter_vertical_bytes(uint8_t *__restrict out, int32_t *__restrict accumulator, const int32_t *const *rows,
                                 const int16_t *taps, int length, int width) {
    constexpr int shift = SCALE_BITS + SAMPLE_FRACTION_BITS;
    // Skips the multiplication without changing a result, as both sides of the shift are merely
    // divided by 16384. A sample of 6432 gives (6432 + 32) >> 6 = 101, and 6431 gives 100.
    if (length == 1 && taps[0] == SCALE_ONE) {
        const int32_t *__restrict r = rows[0];
        for (int x = 0; x < width; x++)
            out[x] = static_cast<uint8_t>(
                clamp_int((r[x] + (1 << (SAMPLE_FRACTION_BITS - 1))) >> SAMPLE_FRACTION_BITS, 0, 255));
        return;
    }
    // The sums need 32 bits while out holds bytes, hence the separate scratch row. The shift of 20
    // then removes the tap and sample fractions in one rounding, and the clamp catches overshoot
    // from negative taps.
    accumulate(accumulator, rows, taps, length, width);
    for (int x = 0; x < width; x++)
        out[x] = static_cast<uint8_t>(clamp_int((accumulator[x] + (1 << (shift - 1))) >> shift, 0, 255));
}
