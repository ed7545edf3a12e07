// JPEG-LS context modelling, prediction and Golomb coding of one line.
#include "codecs/image/jpegls.h"

#include <cstdlib>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"

namespace {

// Run-length orders J[RUNindex].
constexpr uint8_t run_orders[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                                    4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Limits of the prediction correction c[q]. update_regular stops stepping there, so a long
// one-sided bias cannot move a prediction by more than about 128.
constexpr int min_bias = -128, max_bias = 127;
constexpr int default_reset = 64;

// The clamp of the default-threshold derivation: values outside lo..max_value fall back to lo.
int threshold_clamp(int v, int lo, int max_value) { return (v > max_value || v < lo) ? lo : v; }

struct Thresholds {
    int t1, t2, t3;
};

// Both branches scale the basic thresholds 3, 7 and 21 to the sample range and widen them with
// near. For max_value 255 and near 0 the factor is (255 + 128) >> 8 = 1, which gives exactly 3, 7,
// 21.
Thresholds default_thresholds(int max_value, int near) {
    Thresholds t;
    if (max_value >= 128) {
        const int factor = ((max_value < 4095 ? max_value : 4095) + 128) >> 8;
        // Each clamp takes the threshold before it as its lower bound, so t1 <= t2 <= t3 holds
        // whatever near is.
        t.t1 = threshold_clamp(factor * (3 - 2) + 2 + 3 * near, near + 1, max_value);
        t.t2 = threshold_clamp(factor * (7 - 3) + 3 + 5 * near, t.t1, max_value);
        t.t3 = threshold_clamp(factor * (21 - 4) + 4 + 7 * near, t.t2, max_value);
    } else {
        // Small ranges divide instead of multiply, with floors of 2, 3 and 4 so the thresholds
        // stay apart. For max_value 15 the factor is 16, the quotients are 0, 0 and 1, and the
        // result is 2, 3, 4.
        const int factor = 256 / (max_value + 1);
        auto at_least = [](int v, int lo) { return v > lo ? v : lo; };
        t.t1 = threshold_clamp(at_least(3 / factor + 3 * near, 2), near + 1, max_value);
        t.t2 = threshold_clamp(at_least(7 / factor + 5 * near, 3), t.t1, max_value);
        t.t3 = threshold_clamp(at_least(21 / factor + 7 * near, 4), t.t2, max_value);
    }
    return t;
}

// Gives the bits needed to tell v values apart: 256 gives 8, 257 gives 9 and 1 gives 0.
int bits_for(int v) {  // ceil(log2(v)) for v >= 1
    int b = 0;
    while ((1 << b) < v) b++;
    return b;
}

// Gradient quantised to -4..4.
inline int quantise_gradient(const JpegLsState *s, int d) {
    // The comparisons are inclusive on the negative side and strict on the positive one, so that d
    // and -d give opposite results: with thresholds 3, 7, 21, a gradient of 3 gives 2 and -3 gives
    // -2. context_of depends on this symmetry to merge mirrored contexts.
    if (d <= -s->t3) return -4;
    if (d <= -s->t2) return -3;
    if (d <= -s->t1) return -2;
    if (d < -s->near) return -1;
    if (d <= s->near) return 0;
    if (d < s->t1) return 1;
    if (d < s->t2) return 2;
    if (d < s->t3) return 3;
    return 4;
}

// Takes the smaller or larger neighbour when rc suggests an edge, otherwise the plane through all
// three. With ra 10 and rb 20, an rc of 25 gives 10, an rc of 5 gives 20 and an rc of 12 gives 18.
inline int median_prediction(int ra, int rb, int rc) {
    const int lo = ra < rb ? ra : rb, hi = ra < rb ? rb : ra;
    if (rc >= hi) return lo;
    if (rc <= lo) return hi;
    return ra + rb - rc;
}

// Finds the smallest k with n * 2^k >= a, so 2^k is near the mean error magnitude of the context.
// With n 4 and a 30 the products run 4, 8, 16, 32 and k is 3. The 64-bit shift keeps large counts
// from overflowing.
inline int golomb_parameter(int n, int a) {
    int k = 0;
    while (((int64_t)n << k) < a && k < 30) k++;
    return k;
}

inline int clamp_sample(const JpegLsState *s, int v) { return v < 0 ? 0 : (v > s->max_value ? s->max_value : v); }

// Reconstruction from a prediction and a quantised error, with the modulo
// wrap of T.87; the clamp keeps damaged streams within the sample range.
inline int reconstruct(const JpegLsState *s, int prediction, int error) {
    // Undoes quantise_error, including its wrap. For 8-bit lossless samples, a prediction of 250
    // and an error of 10 give 260, which is above 255 and wraps by 256 to 4.
    int v = prediction + error * s->quantisation_step;
    const int wrap = s->range * s->quantisation_step;
    if (v < -s->near)
        v += wrap;
    else if (v > s->max_value + s->near)
        v -= wrap;
    return clamp_sample(s, v);
}

// Error quantised for NEAR and reduced modulo RANGE.
inline int quantise_error(const JpegLsState *s, int e) {
    // Rounds to the nearest multiple of the step, so the reconstruction is at most near away. With
    // near 2 the step is 5, and an error of 3 becomes (2 + 3) / 5 = 1, rebuilt as 5.
    if (s->near > 0) e = e > 0 ? (s->near + e) / s->quantisation_step : -(s->near - e) / s->quantisation_step;
    // Folds the error into half the range on either side of zero. Sample 4 predicted as 250 has
    // error -246, which becomes 10 with range 256 and costs far fewer bits.
    if (e < 0) e += s->range;
    if (e >= (s->range + 1) / 2) e -= s->range;
    return e;
}

// A can only near the int32 limit with the largest RESET and errors of
// half the range throughout; it saturates there rather than wrap.
inline int32_t add_saturated(int32_t a, int v) {
    const int64_t sum = (int64_t)a + v;
    return sum > INT32_MAX ? INT32_MAX : (int32_t)sum;
}

// Learns from one coded error: a sums magnitudes for golomb_parameter, b sums signed errors for
// the bias, and n counts samples. Encoder and decoder must call it with the same error at the same
// point, or their contexts drift apart.
inline void update_regular(JpegLsState *s, int q, int error) {
    s->b[q] += error * s->quantisation_step;
    s->a[q] = add_saturated(s->a[q], std::abs(error));
    // Halving all three keeps their ratios while giving recent samples more weight. It comes
    // before the increment, so n stays within 1..reset.
    if (s->n[q] == s->reset) {
        s->a[q] >>= 1;
        s->b[q] >>= 1;
        s->n[q] >>= 1;
    }
    s->n[q]++;
    // Brings b back to just above -n and at most 0, and moves c by one step per sample at most.
    // With n 5, a b of -7 becomes -2 and c drops by one, while a b of 3 becomes -2 and c rises by
    // one.
    if (s->b[q] <= -s->n[q]) {
        s->b[q] += s->n[q];
        if (s->c[q] > min_bias) s->c[q]--;
        if (s->b[q] <= -s->n[q]) s->b[q] = -s->n[q] + 1;
    } else if (s->b[q] > 0) {
        s->b[q] -= s->n[q];
        if (s->c[q] < max_bias) s->c[q]++;
        if (s->b[q] > 0) s->b[q] = 0;
    }
}

inline void update_interruption(JpegLsState *s, int q, int error, int mapped, int ri_type) {
    // Here b counts negative errors instead of summing them. interruption_map compares it with
    // half of n to see which sign is more frequent.
    if (error < 0) s->b[q]++;
    // Recovers the magnitude from the mapped value: it adds |e| for ri_type 0 and |e| - 1 for
    // ri_type 1. An error of -3 mapped to 6 with ri_type 0 adds 7 >> 1 = 3.
    s->a[q] = add_saturated(s->a[q], (mapped + 1 - ri_type) >> 1);
    if (s->n[q] == s->reset) {
        s->a[q] >>= 1;
        s->n[q] >>= 1;
        s->b[q] >>= 1;
    }
    s->n[q]++;
}

// The regular context of three gradients: index 0..364 and the sign.
inline int context_of(const JpegLsState *s, int d1, int d2, int d3, int *sign) {
    // The three digits form a base-9 number, at most 4 * 81 + 4 * 9 + 4 = 364. Gradients quantised
    // to (-1, 2, 0) give -63 and share context 63 with (1, -2, 0), with the sign reversed. Index 0
    // needs three flat gradients, which the line coders send to run mode.
    int q = (quantise_gradient(s, d1) * 9 + quantise_gradient(s, d2)) * 9 + quantise_gradient(s, d3);
    *sign = q < 0 ? -1 : 1;
    return q < 0 ? -q : q;
}

// Interruption map bit: whether the mapped error is 2|e| - RItype - 1.
inline bool interruption_map(const JpegLsState *s, int q, int k, int error) {
    // With k 0 the more frequent sign gets the bit and so the smaller mapped value. With larger k
    // the bit simply marks negative errors. decode_line inverts the same rule through
    // positive_when_mapped.
    if (k == 0 && error > 0 && 2 * s->b[q] < s->n[q]) return true;
    if (error < 0 && 2 * s->b[q] >= s->n[q]) return true;
    return error < 0 && k != 0;
}

// ---------------------------------------------------------------------------
// Decoding

// Mapped error value with the code limit (escape at limit - 1 zeros); an
// over-long prefix of a damaged stream gives 0.
// Values above RANGE, which no valid stream codes, are held at RANGE so that
// the context counters of a damaged stream stay bounded.
inline int read_golomb(const JpegLsState *s, BitReader *br, int k, int limit) {
    if (limit < 2) limit = 2;
    // The zeros before the 1 bit are the high part, followed by k low bits. With k 2, three zeros,
    // a 1 and the bits 01 give 3 * 4 + 1 = 13.
    const int prefix = bitreader_read_unary(br, 0, limit);
    uint64_t value = 0;
    if (prefix < limit - 1)
        value = k ? ((uint64_t)prefix << k) | bitreader_read(br, k) : (uint64_t)prefix;
    else if (prefix == limit - 1)
        value = (uint64_t)bitreader_read(br, s->qbpp) + 1;
    return value > (uint64_t)s->range ? s->range : (int)value;
}

template <typename Sample>
void decode_line(JpegLsState *s, BitReader *br, const Sample *prev, Sample *cur, int corner, int count, int stride,
                 int component) {
    int &run_index = s->run_index[component];
    // At the left edge there is no left neighbour, so ra takes the sample above and rc the
    // caller's corner.
    int rc = corner, ra = prev[0];
    int i = 0;
    while (i < count) {
        const int at = i * stride;
        const int rb = prev[at];
        // The last column has no sample above and to the right, so rb is used again; encode_line
        // must do the same.
        const int rd = i + 1 < count ? prev[at + stride] : rb;
        const int d1 = rd - rb, d2 = rb - rc, d3 = rc - ra;
        // A flat neighbourhood within near starts run mode, without any flag in the stream: both
        // coders reach the same choice from samples they already have.
        if (std::abs(d1) <= s->near && std::abs(d2) <= s->near && std::abs(d3) <= s->near) {
            // Run mode: whole blocks of 2^J samples while the bits say 1.
            const int run_value = ra;
            int left = count - i;
            bool line_done = false;
            while (bitreader_read1(br)) {
                const int block = 1 << run_orders[run_index];
                const int fill = block < left ? block : left;
                for (int j = 0; j < fill; j++) cur[(i + j) * stride] = (Sample)run_value;
                i += fill;
                left -= fill;
                // The index grows only for a complete block, including one that ends exactly at
                // the line end. With J 1 and one sample left, the 1 bit fills that sample and
                // leaves the index alone, as encode_line does.
                if (fill == block && run_index < 31) run_index++;
                if (left == 0) {
                    line_done = true;
                    break;
                }
                if (bitreader_overread(br)) break;
            }
            if (line_done) break;
            // The 0 bit that ended the loop is followed by the rest of the run length in J bits,
            // because the rest is shorter than a block.
            int rest = run_orders[run_index] ? (int)bitreader_read(br, run_orders[run_index]) : 0;
            if (rest > left) rest = left;
            for (int j = 0; j < rest; j++) cur[(i + j) * stride] = (Sample)run_value;
            i += rest;
            if (i >= count) break;
            // Run interruption sample.
            const int at2 = i * stride;
            const int rb2 = prev[at2];
            const int ra2 = run_value;
            const int ri_type = std::abs(ra2 - rb2) <= s->near ? 1 : 0;
            const int q = JPEGLS_REGULAR_CONTEXTS + ri_type;
            const int temp = ri_type ? s->a[q] + (s->n[q] >> 1) : s->a[q];
            const int k = golomb_parameter(s->n[q], temp);
            // The code limit shrinks by the 0 bit and the J bits already spent on the run. This
            // must use run_index before it is lowered below.
            const int mapped = read_golomb(s, br, k, s->limit - run_orders[run_index] - 1);
            const int t = mapped + ri_type;
            const int map = t & 1;
            // Inverts mapped = 2|e| - ri_type - map. A mapped 4 with ri_type 1 gives t 5, map 1
            // and magnitude 3.
            const int magnitude = (t + map) >> 1;
            const bool positive_when_mapped = k == 0 && 2 * s->b[q] < s->n[q];
            int error = (map != 0) == positive_when_mapped ? magnitude : -magnitude;
            // The context learns the error before its sign is turned back, as in the encoder,
            // which also stores the direction-normalised error.
            update_interruption(s, q, error, mapped, ri_type);
            if (ri_type == 0 && ra2 > rb2) error = -error;
            const int value = reconstruct(s, ri_type ? ra2 : rb2, error);
            cur[at2] = (Sample)value;
            if (run_index > 0) run_index--;
            rc = rb2;
            ra = value;
            i++;
            continue;
        }
        int sign;
        const int q = context_of(s, d1, d2, d3, &sign);
        int prediction = median_prediction(ra, rb, rc);
        // The learned bias is applied in the direction of the context's sign, because mirrored
        // contexts share one c[q].
        prediction = clamp_sample(s, prediction + (sign > 0 ? s->c[q] : -s->c[q]));
        const int k = golomb_parameter(s->n[q], s->a[q]);
        const int mapped = read_golomb(s, br, k, s->limit);
        // Unfolds 0, 1, 2, 3 to 0, -1, 1, -2.
        int error = (mapped & 1) ? -((mapped + 1) >> 1) : mapped >> 1;
        // With k 0 and a clearly negative bias the encoder swaps the two signs so that -1 gets the
        // shortest code; this swaps them back. It reads b and n, so it must precede
        // update_regular.
        if (s->near == 0 && k == 0 && 2 * s->b[q] <= -s->n[q]) error = -error - 1;
        update_regular(s, q, error);
        const int value = reconstruct(s, prediction, sign * error);
        cur[at] = (Sample)value;
        rc = rb;
        ra = value;
        i++;
    }
}

// ---------------------------------------------------------------------------
// Encoding

inline void write_zeros(BitWriter *w, int n) {
    // Splits long prefixes into pieces of 31 bits. With 16-bit lossless samples the limit is 48,
    // so an escape needs 47 zeros.
    while (n > 31) {
        bitwriter_put_bits(w, 31, 0);
        n -= 31;
    }
    if (n > 0) bitwriter_put_bits(w, n, 0);
}

// Values whose prefix would reach the limit are escaped: limit - 1 zeros, a 1, then value - 1 in
// qbpp bits. With k 0 and limit 24, the value 30 becomes 23 zeros, a 1 and 29.
inline void write_golomb(const JpegLsState *s, BitWriter *w, int value, int k, int limit) {
    const int high = value >> k;
    if (high + 1 < limit) {
        // high zeros and a 1, then the k low bits.
        write_zeros(w, high);
        bitwriter_put_bits(w, 1, 1);
        if (k) bitwriter_put_bits(w, k, (uint32_t)value);
    } else {
        write_zeros(w, limit - 1);
        bitwriter_put_bits(w, 1, 1);
        bitwriter_put_bits(w, s->qbpp, (uint32_t)(value - 1));
    }
}

template <typename Sample>
void encode_line(JpegLsState *s, BitWriter *w, const Sample *prev, Sample *cur, int corner, int count, int stride,
                 int component) {
    int &run_index = s->run_index[component];
    int rc = corner, ra = prev[0];
    int i = 0;
    while (i < count) {
        const int at = i * stride;
        const int rb = prev[at];
        const int rd = i + 1 < count ? prev[at + stride] : rb;
        const int d1 = rd - rb, d2 = rb - rc, d3 = rc - ra;
        if (std::abs(d1) <= s->near && std::abs(d2) <= s->near && std::abs(d3) <= s->near) {
            const int run_value = ra;
            int run = 0;
            while (i + run < count && std::abs((int)cur[(i + run) * stride] - run_value) <= s->near) {
                // Samples within near are replaced by the run value, because the decoder will hold
                // that value and later predictions must start from it.
                cur[(i + run) * stride] = (Sample)run_value;
                run++;
            }
            const bool line_end = i + run == count;
            i += run;
            // Writes a 1 for each full block, with blocks growing as the index rises. A run of 7
            // from index 3 splits into 1 + 2 + 2 + 2 and takes four 1 bits.
            while (run >= (1 << run_orders[run_index])) {
                bitwriter_put_bits(w, 1, 1);
                run -= 1 << run_orders[run_index];
                if (run_index < 31) run_index++;
            }
            if (line_end) {
                // One more 1 bit covers a partial block at the line end, since the decoder stops
                // filling there. When nothing remains no bit is written, as the decoder has
                // already finished the line.
                if (run > 0) bitwriter_put_bits(w, 1, 1);
                break;
            }
            bitwriter_put_bits(w, 1, 0);
            if (run_orders[run_index]) bitwriter_put_bits(w, run_orders[run_index], (uint32_t)run);
            // Run interruption sample.
            const int at2 = i * stride;
            const int rb2 = prev[at2];
            const int ra2 = run_value;
            const int ri_type = std::abs(ra2 - rb2) <= s->near ? 1 : 0;
            const int q = JPEGLS_REGULAR_CONTEXTS + ri_type;
            const int prediction = ri_type ? ra2 : rb2;
            const int sign = (ri_type == 0 && ra2 > rb2) ? -1 : 1;
            const int error = quantise_error(s, sign * ((int)cur[at2] - prediction));
            const int value = reconstruct(s, prediction, sign * error);
            const int temp = ri_type ? s->a[q] + (s->n[q] >> 1) : s->a[q];
            const int k = golomb_parameter(s->n[q], temp);
            // k and the map bit are taken from the context before update_interruption changes it,
            // because the decoder has only that older state when it reads the code.
            const int mapped = 2 * std::abs(error) - ri_type - (interruption_map(s, q, k, error) ? 1 : 0);
            write_golomb(s, w, mapped, k, s->limit - run_orders[run_index] - 1);
            update_interruption(s, q, error, mapped, ri_type);
            cur[at2] = (Sample)value;
            if (run_index > 0) run_index--;
            rc = rb2;
            ra = value;
            i++;
            continue;
        }
        int sign;
        const int q = context_of(s, d1, d2, d3, &sign);
        int prediction = median_prediction(ra, rb, rc);
        prediction = clamp_sample(s, prediction + (sign > 0 ? s->c[q] : -s->c[q]));
        const int error = quantise_error(s, sign * ((int)cur[at] - prediction));
        const int value = reconstruct(s, prediction, sign * error);
        const int k = golomb_parameter(s->n[q], s->a[q]);
        int mapped;
        // Under a strong negative bias the codes swap: -1 maps to 0 and 0 to 1, instead of 0 to 0
        // and -1 to 1.
        if (s->near == 0 && k == 0 && 2 * s->b[q] <= -s->n[q])
            mapped = error >= 0 ? 2 * error + 1 : -2 * (error + 1);
        else
            mapped = error >= 0 ? 2 * error : -2 * error - 1;
        write_golomb(s, w, mapped, k, s->limit);
        update_regular(s, q, error);
        cur[at] = (Sample)value;
        rc = rb;
        ra = value;
        i++;
    }
}

}  // namespace

// Works in order of dependence: bits give the largest sample value, that limits near, and both
// decide the thresholds.
void jpegls_set_thresholds(JpegLsState *s, int mode) {
    const int bits = s->bits < 2 ? 2 : (s->bits > 16 ? 16 : s->bits);
    s->bits = bits;
    const int full = (1 << bits) - 1;
    if (mode == 1) {
        // Clearing the thresholds and reset makes the checks below fill every one with its
        // default.
        s->max_value = full;
        s->t1 = s->t2 = s->t3 = 0;
        s->reset = 0;
    }
    if (s->max_value <= 0 || s->max_value > 65535) s->max_value = full;
    // NEAR may not exceed min(255, MAXVAL / 2).
    const int near_limit = s->max_value / 2 < 255 ? s->max_value / 2 : 255;
    if (s->near < 0 || s->near > near_limit) s->near = s->near < 0 ? 0 : near_limit;
    const Thresholds d = default_thresholds(s->max_value, s->near);
    // Thresholds of a parameter segment must keep NEAR + 1 <= T1 <= T2 <= T3 <= MAXVAL.
    if (s->t1 == 0 || s->t1 < s->near + 1 || s->t1 > s->max_value) s->t1 = d.t1;
    // A default may lie below a given lower threshold, so it is raised to it. For 8-bit lossless
    // samples with t1 given as 10 and t2 as 0, the default 7 becomes 10.
    if (s->t2 == 0 || s->t2 < s->t1 || s->t2 > s->max_value) s->t2 = d.t2 < s->t1 ? s->t1 : d.t2;
    if (s->t3 == 0 || s->t3 < s->t2 || s->t3 > s->max_value) s->t3 = d.t3 < s->t2 ? s->t2 : d.t3;
    if (s->reset < 3 || s->reset > 65535) s->reset = default_reset;
}

void jpegls_reset_state(JpegLsState *s) {
    s->quantisation_step = 2 * s->near + 1;
    // Number of distinct quantised errors. For max_value 255 it is 256 with near 0, and (255 + 4)
    // / 5 + 1 = 52 with near 2.
    s->range = (s->max_value + 2 * s->near) / s->quantisation_step + 1;
    s->qbpp = bits_for(s->range);
    const int bpp = bits_for(s->max_value + 1) < 2 ? 2 : bits_for(s->max_value + 1);
    // Longest prefix allowance before the escape value. For 8-bit lossless samples it is 2 * (8 +
    // 8) - 8 = 24.
    s->limit = 2 * (bpp + (bpp > 8 ? bpp : 8)) - s->qbpp;
    int a = (s->range + 32) >> 6;
    if (a < 2) a = 2;
    for (int q = 0; q < JPEGLS_CONTEXTS; q++) {
        s->a[q] = a;
        s->b[q] = 0;
        // The count starts at 1, because golomb_parameter could not reach a by shifting 0 and
        // would run up to its cap.
        s->n[q] = 1;
    }
    for (int q = 0; q < JPEGLS_REGULAR_CONTEXTS; q++) s->c[q] = 0;
    for (int &r : s->run_index) r = 0;
}

void jpegls_decode_line(JpegLsState *s, BitReader *reader, const void *previous, void *current, int corner, int count,
                        int stride, int component, int sample_bits) {
    // The line coder reads prev[0] before its loop and indexes run_index by component, so an empty
    // line or a bad component must stop here.
    if (count <= 0 || component < 0 || component >= JPEGLS_MAX_COMPONENTS) return;
    if (sample_bits == 8)
        decode_line(s, reader, static_cast<const uint8_t *>(previous), static_cast<uint8_t *>(current), corner, count,
                    stride, component);
    else
        decode_line(s, reader, static_cast<const uint16_t *>(previous), static_cast<uint16_t *>(current), corner,
                    count, stride, component);
}

void jpegls_encode_line(JpegLsState *s, BitWriter *writer, const void *previous, void *current, int corner, int count,
                        int stride, int component, int sample_bits) {
    if (count <= 0 || component < 0 || component >= JPEGLS_MAX_COMPONENTS) return;
    if (sample_bits == 8)
        encode_line(s, writer, static_cast<const uint8_t *>(previous), static_cast<uint8_t *>(current), corner, count,
                    stride, component);
    else
        encode_line(s, writer, static_cast<const uint16_t *>(previous), static_cast<uint16_t *>(current), corner,
                    count, stride, component);
}
