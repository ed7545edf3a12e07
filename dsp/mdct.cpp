#include "dsp/mdct.h"

#include <cmath>

#include "util/common.h"
#include "util/memory.h"

void mdct_plan_free(MdctPlan *plan) {
    memory_free_and_clear(&plan->twiddle);
    memory_free_and_clear(&plan->fft_roots);
    memory_free_and_clear(&plan->bit_reverse);
    *plan = MdctPlan{};
}

int mdct_plan_init(MdctPlan *plan, int log2_size) {
    if (plan->log2_size) mdct_plan_free(plan);
    *plan = MdctPlan{};
    if (log2_size < MDCT_MIN_LOG2 || log2_size > MDCT_MAX_LOG2) return ResultCode::Invalid;
    const int n = 1 << log2_size, half = n / 2, quarter = n / 4;
    plan->twiddle = static_cast<float *>(memory_alloc(sizeof(float) * 2 * quarter));
    plan->fft_roots = static_cast<float *>(memory_alloc(sizeof(float) * 2 * (quarter / 2 + 1)));
    plan->bit_reverse = static_cast<int *>(memory_alloc(sizeof(int) * quarter));
    if (!plan->twiddle || !plan->fft_roots || !plan->bit_reverse) {
        mdct_plan_free(plan);
        return ResultCode::NoMemory;
    }
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < quarter; ++k) {
        const double a = pi * (k + 0.125) / half;
        plan->twiddle[2 * k] = (float)std::cos(a);
        plan->twiddle[2 * k + 1] = (float)-std::sin(a);
    }
    for (int k = 0; k <= quarter / 2; ++k) {
        const double a = 2 * pi * k / quarter;
        plan->fft_roots[2 * k] = (float)std::cos(a);
        plan->fft_roots[2 * k + 1] = (float)-std::sin(a);
    }
    const int bits = log2_size - 2;
    for (int i = 0; i < quarter; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
        plan->bit_reverse[i] = r;
    }
    plan->log2_size = log2_size;
    plan->size = n;
    return ResultCode::Ok;
}

namespace {

// In-place radix-2 forward FFT of m complex values already in bit-reversed order.
void fft(float *z, int m, const float *roots) {
    for (int len = 2; len <= m; len <<= 1) {
        const int stride = m / len;
        for (int start = 0; start < m; start += len) {
            for (int j = 0; j < len / 2; ++j) {
                const float wr = roots[2 * j * stride], wi = roots[2 * j * stride + 1];
                float *a = z + 2 * (start + j), *b = z + 2 * (start + j + len / 2);
                const float br = b[0] * wr - b[1] * wi, bi = b[0] * wi + b[1] * wr;
                b[0] = a[0] - br;
                b[1] = a[1] - bi;
                a[0] += br;
                a[1] += bi;
            }
        }
    }
}

}  // namespace

void mdct_inverse(const MdctPlan *plan, float *out, const float *in, float *scratch) {
    const int n = plan->size, half = n / 2, quarter = n / 4;
    const float *w = plan->twiddle;
    // A DCT-IV of the N/2 coefficients: even and reversed odd inputs paired
    // into complex values, twiddled on both sides of the FFT.
    for (int k = 0; k < quarter; ++k) {
        const float re = in[2 * k], im = in[half - 1 - 2 * k];
        float *z = scratch + 2 * plan->bit_reverse[k];
        z[0] = re * w[2 * k] - im * w[2 * k + 1];
        z[1] = re * w[2 * k + 1] + im * w[2 * k];
    }
    fft(scratch, quarter, plan->fft_roots);
    // The DCT-IV output u: u[2j] = Re c[j], u[N/2 - 1 - 2j] = -Im c[j].
    // Written into the upper half of out, as the FFT values are still read.
    float *u = out + half;
    for (int j = 0; j < quarter; ++j) {
        const float *z = scratch + 2 * j;
        u[2 * j] = z[0] * w[2 * j] - z[1] * w[2 * j + 1];
        u[half - 1 - 2 * j] = -(z[0] * w[2 * j + 1] + z[1] * w[2 * j]);
    }
    // The IMDCT is u unfolded: out[n] = u[n + N/4] below N/4, -u[3N/4 - 1 - n]
    // below 3N/4, -u[n - 3N/4] above.
    for (int i = 0; i < half; ++i) scratch[i] = u[i];
    for (int i = 0; i < quarter; ++i) out[i] = scratch[i + quarter];
    for (int i = quarter; i < 3 * quarter; ++i) out[i] = -scratch[3 * quarter - 1 - i];
    for (int i = 3 * quarter; i < n; ++i) out[i] = -scratch[i - 3 * quarter];
}
