// Float inverse MDCT of 2^log2_size outputs from half as many coefficients,
// through a complex FFT of a quarter the size:
//   out[n] = sum over k < N/2 of in[k] cos(2 pi / N (n + N/4 + 1/2)(k + 1/2)),
// unscaled (N = 2^log2_size).
#pragma once

struct MdctPlan {
    int log2_size;     // 0 while not set up
    int size;          // N outputs
    float *twiddle;    // N/4 complex (cos, -sin) pairs of pi (k + 1/8) / (N/2)
    float *fft_roots;  // N/8 complex roots of the N/4-point FFT
    int *bit_reverse;  // N/4 indexes
};

// Sizes this plan accepts: 2^3 .. 2^16 outputs.
inline constexpr int MDCT_MIN_LOG2 = 3;
inline constexpr int MDCT_MAX_LOG2 = 16;

// 0, or ResultCode::Invalid (size) / ResultCode::NoMemory; the plan is left
// cleared on failure. A plan set up before is released first.
[[nodiscard]] int mdct_plan_init(MdctPlan *plan, int log2_size);
void mdct_plan_free(MdctPlan *plan);

// N outputs from N/2 inputs; scratch holds N/2 floats (N/4 complex values).
// out must not overlap in or scratch.
void mdct_inverse(const MdctPlan *plan, float *out, const float *in, float *scratch);
