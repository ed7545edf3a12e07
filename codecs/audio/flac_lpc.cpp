// Linear prediction for the FLAC encoder.
#include "codecs/audio/flac_lpc.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/audio/flac_encoder.h"
#include "dsp/cpu_variants.h"
#include "util/least_squares.h"

namespace {

// Reflection magnitude above which an order is judged worth its coefficients
// (the order estimate of FlacOrderMethod::Estimate).
constexpr double kEstimateThreshold = 0.10;
// Scales the least-squares error drops into the range of reflection magnitudes.
constexpr double kLeastSquaresReflectionDivisor = 65536.0;

// Marks an order whose residual left the 32-bit range. As the largest value it loses every cost
// comparison to an order that works.
constexpr uint64_t kNotUsable = UINT64_MAX;

// Reads r[0..order] and extends the predictor by one coefficient per pass, so one run yields every
// order: lpc[i] gets the i + 1 coefficients of order i + 1, newest sample first. The recursion
// works on the negated coefficients, hence the sign change on copying. With r = {1, 0.5, 0.25} the
// first k is -0.5, lpc[0] is {0.5} and err 0.75; the second k is 0 and lpc[1] is {0.5, 0}.
void levinson_durbin(const double *r, int order, double lpc[][FLAC_ENCODER_MAX_ORDER], double *reflection) {
    double a[FLAC_ENCODER_MAX_ORDER] = {};
    double err = r[0];
    for (int i = 0; i < order; i++) {
        double k = 0;
        // A vanishing error leaves nothing to predict: the higher orders repeat the last.
        if (err > 0 && std::isfinite(err)) {
            double sum = r[i + 1];
            for (int j = 0; j < i; j++) sum += a[j] * r[i - j];
            k = -sum / err;
            if (!std::isfinite(k)) k = 0;
        }
        reflection[i] = std::fabs(k);
        a[i] = k;
        // Updates the coefficients in place from both ends. Each pair needs the other's old value,
        // so t keeps a[j] before it changes. With odd i the middle coefficient pairs with itself
        // and is handled after the loop: for i = 3 the loop covers 0 and 2, the line below covers
        // 1.
        for (int j = 0; j < i / 2; j++) {
            const double t = a[j];
            a[j] += k * a[i - 1 - j];
            a[i - 1 - j] += k * t;
        }
        if (i & 1) a[i / 2] += k * a[i / 2];
        for (int j = 0; j <= i; j++) lpc[i][j] = -a[j];
        err *= 1.0 - k * k;
    }
}

// Iteratively reweighted least squares. The first pass weighs all samples alike; each later pass
// weighs a sample by how badly the previous solution predicted it. Needs passes >= 1, as the last
// model is read afterwards, and n > order, as weight is a divisor.
void least_squares_coefficients(const int32_t *s, int n, int order, int passes, double lpc[][FLAC_ENCODER_MAX_ORDER],
                                double *reflection) {
    LeastSquaresState models[2];
    double weight = 0;
    double v[FLAC_ENCODER_MAX_ORDER + 1];
    for (int pass = 0; pass < passes; pass++) {
        LeastSquaresState *m = &models[pass & 1];
        // The two models alternate between current and previous. In pass 0 this points at a model
        // not yet initialised, which is harmless only because that pass does not evaluate it.
        const LeastSquaresState *previous = &models[(pass - 1) & 1];
        least_squares_init(m, order);
        weight = 0;
        for (int i = order; i < n; i++) {
            // v[0] is the sample to predict, v[1..order] the samples before it, newest first.
            // Starting at i = order keeps this history inside the block.
            for (int j = 0; j <= order; j++) v[j] = s[i - j];
            if (pass == 0) {
                weight += 1;
            } else {
                // (512 >> pass) stays at least 1: passes are at most 10.
                const double e = (512 >> pass) + std::fabs(least_squares_evaluate(previous, v + 1, order - 1) - v[0]);
                // Scaling target and history by 1/sqrt(e) gives the squared error the weight 1/e.
                // In pass 1 a sample predicted exactly has e = 256, one missed by 768 has e = 1024
                // and counts a quarter as much.
                const double scale = 1.0 / std::sqrt(e);
                for (int j = 0; j <= order; j++) v[j] *= scale;
                weight += 1.0 / e;
            }
            least_squares_add(m, v, 1.0);
        }
        least_squares_solve(m, 0.001, 0);
    }
    const LeastSquaresState *last = &models[(passes - 1) & 1];
    for (int i = 0; i < order; i++) {
        for (int j = 0; j < order; j++) lpc[i][j] = j <= i ? last->coefficients[i][j] : 0;
        reflection[i] = std::sqrt(last->variance[i] / weight) * (n - order) / kLeastSquaresReflectionDivisor;
    }
    // Turns error levels into the drop each added order brings, so the caller can test them like
    // reflection magnitudes. It runs from the top down because each step needs the unchanged level
    // below it: 0.9, 0.5, 0.45 become 0.9, 0.4, 0.05. Entry 0 stays a level.
    for (int i = order - 1; i > 0; i--) reflection[i] = reflection[i - 1] - reflection[i];
}

// The plain entry requires no CPU feature, so the list has a usable member on every platform.
constexpr CpuVariant<FlacLagSumsRoutine> lag_sums_members[] = {
    {"plain", 0, flac_lag_sums_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"sse2", CpuFeature::Sse2, flac_lag_sums_sse2},
#endif
};

constexpr CpuVariant<FlacStereoSumsRoutine> stereo_sums_members[] = {
    {"plain", 0, flac_stereo_sums_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"sse2", CpuFeature::Sse2, flac_stereo_sums_sse2},
    {"avx2", CpuFeature::Avx2, flac_stereo_sums_avx2},
#endif
};

constexpr CpuVariant<FlacFixedSumsRoutine> fixed_sums_members[] = {
    {"plain", 0, flac_fixed_sums_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"sse2", CpuFeature::Sse2, flac_fixed_sums_sse2},
    {"avx2", CpuFeature::Avx2, flac_fixed_sums_avx2},
#endif
};

// Folds signed residuals into unsigned values that grow with magnitude: 0, -1, 1, -2 become 0, 1,
// 2, 3. The right shift yields all ones for a negative r, which inverts the doubled value.
inline uint32_t zigzag(int32_t r) { return ((uint32_t)r << 1) ^ (uint32_t)(r >> 31); }

// Chosen once per process: no session is at hand here, so the environment's
// mask is the only one that applies.
FlacLagSumsRoutine chosen_lag_sums() {
    // Resolved at the first call; the language makes concurrent first calls initialise it once.
    static const FlacLagSumsRoutine chosen = cpu_variant_choose(flac_lag_sums_variants, cpu_features_usable(0));
    return chosen;
}

}  // namespace

const CpuVariantList<FlacLagSumsRoutine> flac_lag_sums_variants(lag_sums_members);
const CpuVariantList<FlacStereoSumsRoutine> flac_stereo_sums_variants(stereo_sums_members);
const CpuVariantList<FlacFixedSumsRoutine> flac_fixed_sums_variants(fixed_sums_members);

FlacStereoSumsRoutine flac_stereo_sums_chosen() {
    static const FlacStereoSumsRoutine chosen = cpu_variant_choose(flac_stereo_sums_variants, cpu_features_usable(0));
    return chosen;
}

FlacFixedSumsRoutine flac_fixed_sums_chosen() {
    static const FlacFixedSumsRoutine chosen = cpu_variant_choose(flac_fixed_sums_variants, cpu_features_usable(0));
    return chosen;
}

// Adds to sums the absolute second differences of left, right, mid and side, in that order. The
// caller clears sums beforehand and passes start >= 2, since two earlier samples are read. Mid and
// side are formed from the differences rather than from the samples: l = 10 and r = 4 add 10, 4, 7
// and 6.
void flac_stereo_sums_plain(const int32_t *left, const int32_t *right, int start, int n, uint64_t sums[4]) {
    for (int i = start; i < n; i++) {
        const int64_t l = (int64_t)left[i] - 2 * (int64_t)left[i - 1] + left[i - 2];
        const int64_t r = (int64_t)right[i] - 2 * (int64_t)right[i - 1] + right[i - 2];
        sums[0] += (uint64_t)(l < 0 ? -l : l);
        sums[1] += (uint64_t)(r < 0 ? -r : r);
        const int64_t mid = (l + r) >> 1;
        sums[2] += (uint64_t)(mid < 0 ? -mid : mid);
        const int64_t side = l - r;
        sums[3] += (uint64_t)(side < 0 ? -side : side);
    }
}

// Adds the folded residuals of fixed orders 0 to 4 to sums, which the caller clears. Needs start
// >= 4. Each order is the one below it minus that order's value at the previous sample: for 1, 4,
// 9, 16, 25 the last sample gives 25, 9, 2, 0, 0.
void flac_fixed_sums_plain(const int32_t *s, int start, int n, uint64_t sums[5]) {
    for (int i = start; i < n; i++) {
        const int32_t r0 = s[i];
        const int32_t r1 = r0 - s[i - 1];
        const int32_t r2 = r1 - (s[i - 1] - s[i - 2]);
        const int32_t r3 = r2 - (s[i - 1] - 2 * s[i - 2] + s[i - 3]);
        const int32_t r4 = r3 - (s[i - 1] - 3 * s[i - 2] + 3 * s[i - 3] - s[i - 4]);
        sums[0] += zigzag(r0);
        sums[1] += zigzag(r1);
        sums[2] += zigzag(r2);
        sums[3] += zigzag(r3);
        sums[4] += zigzag(r4);
    }
}

// Reads y from -(lags - 1) on, and y[n] when n is odd, so the caller provides zeros there.
void flac_lag_sums_plain(const double *y, int n, int lags, double *r) {
    for (int lag = 0; lag < lags; lag++) {
        // Sums over the even and the odd samples apart, in the order the
        // vector members keep for each lag.
        double even = 0, odd = 0;
        for (int i = 0; i < n; i += 2) {
            even += y[i] * y[i - lag];
            odd += y[i + 1] * y[i + 1 - lag];
        }
        // The added 1.0 keeps r[0] positive for silence. All lags are then 1, so levinson_durbin
        // finds the coefficient 1 at order 1, its error falls to 0 and the higher orders repeat
        // that predictor.
        r[lag] = 1.0 + (even + odd);
    }
}

void flac_encoder_autocorrelation(const int32_t *x, int n, int lags, double *r) {
    // The window is 0 at both ends; zeros in front stand for the samples
    // before the block (and let the lag groups below read past lags - 1).
    constexpr int pad = FLAC_ENCODER_MAX_ORDER + 8;
    // Kept per thread and only ever grown, so encoders on different threads do not share it and
    // blocks of similar size do not allocate again.
    thread_local std::vector<double> buffer;
    if (buffer.size() < (size_t)(n + pad + 1)) buffer.assign((size_t)(n + pad + 1), 0.0);
    double *y = buffer.data() + pad;
    std::memset(buffer.data(), 0, sizeof(double) * pad);
    // A single sample would divide by zero; with scale 0 it gets t = -1 and weight 0.
    const double scale = n > 1 ? 2.0 / (n - 1) : 0.0;
    for (int i = 0; i < n; i++) {
        // t runs from -1 to 1 over the block, giving a parabolic window: for n = 5 the weights are
        // 0, 0.75, 1, 0.75, 0.
        const double t = i * scale - 1.0;
        y[i] = x[i] * (1.0 - t * t);
    }
    // Has to be written on every call, since the buffer may still hold a sample of an earlier,
    // longer block here.
    y[n] = 0;  // lets the sample loop run in pairs
    if (lags > FLAC_ENCODER_MAX_ORDER + 1) lags = FLAC_ENCODER_MAX_ORDER + 1;
    chosen_lag_sums()(y, n, lags, r);
}

// Turns m real coefficients into integers within -qmax..qmax and a common right shift of 0..15,
// using the largest shift at which the biggest coefficient still fits. With precision 12, qmax is
// 2047, so a biggest coefficient of 1.5 gets shift 10 (1536), as 11 would give 3072. May scale a
// in place.
void flac_encoder_quantize_coefficients(double *a, int m, int precision, int32_t *q, int *shift) {
    const int qmax = (1 << (precision - 1)) - 1;
    double cmax = 0;
    for (int j = 0; j < m; j++) cmax = std::fmax(cmax, std::fabs(a[j]));
    // Below 1/32768 even the largest shift leaves every coefficient under 1. The zero predictor
    // makes the residual equal to the samples.
    if (!(cmax * 32768.0 >= 1.0)) {
        for (int j = 0; j < m; j++) q[j] = 0;
        *shift = 0;
        return;
    }
    int sh = 15;
    while (sh > 0 && cmax * (double)(1 << sh) > qmax) sh--;
    // Even unshifted the biggest coefficient is out of range, so all shrink together and keep
    // their proportions.
    if (sh == 0 && cmax > qmax) {
        const double scale = qmax / cmax;
        for (int j = 0; j < m; j++) a[j] *= scale;
    }
    // Carries each rounding or clamping error into the next coefficient, which keeps their sum
    // close to the real one: scaled values 10.4 and 10.4 become 10 and 11.
    double error = 0;
    for (int j = 0; j < m; j++) {
        error += a[j] * (double)(1 << sh);
        long v = std::lrintf((float)error);
        if (v > qmax) v = qmax;
        if (v < -qmax) v = -qmax;
        q[j] = (int32_t)v;
        error -= (double)v;
    }
    *shift = sh;
}

namespace {

// Sum is int32_t where order * |sample| * |coefficient| stays within 32
// bits, int64_t otherwise. A fixed order lets the compiler unroll the sum.
template <typename Sum, int Order>
bool residual_of_order(const int32_t *s, int n, const int32_t *q, int order, int shift, int32_t *residual) {
    const int m = Order > 0 ? Order : order;
    // A local copy cannot overlap residual, so the writes below do not force the coefficients to
    // be reloaded.
    int32_t c[FLAC_ENCODER_MAX_ORDER];
    for (int j = 0; j < m; j++) c[j] = q[j];
    // The range is gathered and tested once after the loop, which keeps the loop free of exits. On
    // false, residual already holds truncated values and must not be used.
    int64_t low = 0, high = 0;
    for (int i = m; i < n; i++) {
        const int32_t *past = s + i - 1;
        Sum sum = 0;
#pragma GCC unroll 32
        for (int j = 0; j < m; j++) sum += (Sum)c[j] * past[-j];
        // The right shift rounds towards minus infinity (-5 >> 1 is -3), and a decoder has to
        // round the same way to restore the samples. The difference is taken in 64 bits because it
        // may not fit 32.
        const int64_t r = (int64_t)s[i] - (int64_t)(sum >> shift);
        low = r < low ? r : low;
        high = r > high ? r : high;
        residual[i] = (int32_t)r;
    }
    return low >= INT32_MIN && high <= INT32_MAX;
}

template <typename Sum>
bool residual_any_order(const int32_t *s, int n, const int32_t *q, int order, int shift, int32_t *residual) {
    // Orders without a case of their own, such as 9 or 11, take the general loop; the results are
    // the same.
    switch (order) {
    case 1: return residual_of_order<Sum, 1>(s, n, q, order, shift, residual);
    case 2: return residual_of_order<Sum, 2>(s, n, q, order, shift, residual);
    case 3: return residual_of_order<Sum, 3>(s, n, q, order, shift, residual);
    case 4: return residual_of_order<Sum, 4>(s, n, q, order, shift, residual);
    case 5: return residual_of_order<Sum, 5>(s, n, q, order, shift, residual);
    case 6: return residual_of_order<Sum, 6>(s, n, q, order, shift, residual);
    case 7: return residual_of_order<Sum, 7>(s, n, q, order, shift, residual);
    case 8: return residual_of_order<Sum, 8>(s, n, q, order, shift, residual);
    case 10: return residual_of_order<Sum, 10>(s, n, q, order, shift, residual);
    case 12: return residual_of_order<Sum, 12>(s, n, q, order, shift, residual);
    default: return residual_of_order<Sum, 0>(s, n, q, order, shift, residual);
    }
}

}  // namespace

// Copies the warm-up samples, then writes the prediction errors. Returns -1 if one of them does
// not fit 32 bits, leaving residual unusable. The choice of sum width relies on q staying within
// the limits flac_encoder_quantize_coefficients keeps for the same precision.
int flac_encoder_lpc_residual(const int32_t *samples, int n, const int32_t *q, int order, int shift, int sample_bits,
                              int precision, int32_t *residual) {
    for (int i = 0; i < order && i < n; i++) residual[i] = samples[i];
    // The sums stay in 32 bits while order * |sample| * |coefficient| does;
    // side channels (17 bits) and high precisions or orders need 64.
    const int64_t bound = ((int64_t)1 << (sample_bits - 1)) * (((int64_t)1 << (precision - 1)) - 1) * order;
    // At precision 15 a 16-bit channel keeps 32-bit sums up to order 4 (bound 2147352576), a
    // 17-bit side channel only up to order 2.
    const bool fits = bound <= INT32_MAX ? residual_any_order<int32_t>(samples, n, q, order, shift, residual)
                                         : residual_any_order<int64_t>(samples, n, q, order, shift, residual);
    return fits ? 0 : -1;
}

// Computes predictors for all orders up to the maximum, picks one by the configured method and
// fills sub with it. Returns the estimated bits, or UINT32_MAX if the pick is unusable;
// sub->residual is then overwritten while the kind, order and coefficients stay as they were.
uint32_t flac_encoder_analyse_lpc(FlacEncoderState *st, FlacSubframe *sub, int n) {
    const FlacEncoderOptions &o = st->options;
    const int max_order = o.max_prediction_order;
    // An LPC subframe has at least one coefficient, so a minimum of 0 counts as 1.
    const int min_order = o.min_prediction_order < 1 ? 1 : o.min_prediction_order;
    const int precision = o.lpc_precision;
    const int b = sub->sample_bits;
    const int32_t *s = sub->samples;

    double lpc[FLAC_ENCODER_MAX_ORDER][FLAC_ENCODER_MAX_ORDER] = {};
    double reflection[FLAC_ENCODER_MAX_ORDER] = {};
    if (o.lpc_method == 1) {
        double r[FLAC_ENCODER_MAX_ORDER + 1];
        flac_encoder_autocorrelation(s, n, max_order + 1, r);
        levinson_durbin(r, max_order, lpc, reflection);
    } else {
        least_squares_coefficients(s, n, max_order, o.lpc_method - 1, lpc, reflection);
    }

    int32_t q[FLAC_ENCODER_MAX_ORDER][FLAC_ENCODER_MAX_ORDER];
    int shifts[FLAC_ENCODER_MAX_ORDER];
    uint64_t cost[FLAC_ENCODER_MAX_ORDER];
    bool costed[FLAC_ENCODER_MAX_ORDER] = {};
    FlacRiceParams rice;
    // Costs an order at most once, on demand: the residual estimate plus b bits per warm-up sample
    // and precision bits per coefficient. It overwrites sub->residual each time. index is the
    // order minus 1.
    auto cost_of = [&](int index) -> uint64_t {
        if (!costed[index]) {
            costed[index] = true;
            const int m = index + 1;
            if (flac_encoder_lpc_residual(s, n, q[index], m, shifts[index], b, precision, sub->residual) < 0)
                cost[index] = kNotUsable;
            else
                cost[index] = flac_encoder_choose_rice_params(sub->residual, n, m, o.min_partition_order,
                                                              o.max_partition_order, &rice) +
                              (uint64_t)(b + precision) * m + 15;
        }
        return cost[index];
    };

    int best = 0;
    if (o.prediction_order_method == FlacOrderMethod::Estimate) {
        best = 0;
        // Takes the highest order above the threshold, or order 1 if none is. Only that order is
        // quantized, and no costs are compared.
        for (int i = max_order - 1; i >= 0; i--)
            if (reflection[i] > kEstimateThreshold) {
                best = i;
                break;
            }
        flac_encoder_quantize_coefficients(lpc[best], best + 1, precision, q[best], &shifts[best]);
    } else {
        for (int i = 0; i < max_order; i++)
            flac_encoder_quantize_coefficients(lpc[i], i + 1, precision, q[i], &shifts[i]);
        const int first = min_order - 1;
        if (o.prediction_order_method <= FlacOrderMethod::EightLevel) {
            // Tries 2, 4 or 8 orders spread over the range, highest first, so a tie keeps the
            // higher one. For orders 1..8 and four levels the indices are 7 (clamped from 8), 6, 4
            // and 2.
            const int levels = 2 << (o.prediction_order_method - FlacOrderMethod::TwoLevel);
            bool have = false;
            for (int idx = levels - 1; idx >= 0; idx--) {
                int index = first + (max_order - min_order + 1) * (idx + 1) / levels;
                if (index < 0) index = 0;
                if (index > max_order - 1) index = max_order - 1;
                if (!have || cost_of(index) < cost_of(best)) best = index;
                have = true;
            }
        } else if (o.prediction_order_method == FlacOrderMethod::Search) {
            best = first;
            for (int index = first; index < max_order; index++)
                if (index == first || cost_of(index) < cost_of(best)) best = index;
        } else {
            // Starts a third of the way up and probes both sides at steps 16, 8, 4, 2, 1, moving
            // to the best order found. For orders 1..12 it starts at index 3; step 16 costs only
            // that index, step 8 then adds index 11.
            best = (max_order - min_order) / 3 + min_order - 1;
            for (int step = 16; step > 0; step >>= 1) {
                // Fixed for the step, because best may move while its neighbours are probed.
                const int start = best;
                for (int index = start - step; index <= start + step; index += step) {
                    if (index < first || index >= max_order || costed[index]) continue;
                    const uint64_t c = cost_of(index);
                    // cost[best] is unset until best has been costed, so that is tested first; the
                    // first order costed thus always takes over.
                    if (!costed[best] || c < cost[best]) best = index;
                }
            }
        }
        // A lone candidate is chosen without any comparison, so its cost may still be missing
        // here.
        cost_of(best);
        if (cost[best] == kNotUsable) return UINT32_MAX;
    }

    const int order = best + 1;
    // Computed again because sub->residual holds whichever order was costed last. With the
    // estimate method this is the first check that the residual fits.
    if (flac_encoder_lpc_residual(s, n, q[best], order, shifts[best], b, precision, sub->residual) < 0)
        return UINT32_MAX;
    const uint32_t bits = flac_encoder_choose_rice_params(sub->residual, n, order, o.min_partition_order,
                                                          o.max_partition_order, &sub->rice);
    sub->kind = FlacSubframeKind::Lpc;
    sub->type_code = 32 + order - 1;
    sub->order = order;
    std::memcpy(sub->coefficients, q[best], sizeof(int32_t) * order);
    sub->shift = shifts[best];
    // The same side cost as in cost_of; the two have to change together.
    return bits + (uint32_t)((b + precision) * order + 15);
}
