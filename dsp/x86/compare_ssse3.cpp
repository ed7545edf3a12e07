// SSSE3 Hadamard and coefficient-sum members (magnitudes by pabsw). The
// coefficient block must be 16-byte aligned.
#include <tmmintrin.h>

#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/hadamard_sse_body.h"

namespace {

__m128i magnitude(__m128i x) { return _mm_abs_epi16(x); }

}  // namespace

int dsp_compare_hadamard_8_ssse3(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int) {
    return hadamard8<magnitude>(a, b, stride);
}
int dsp_compare_hadamard_16_ssse3(MpegVideoState *, const uint8_t *a, const uint8_t *b, int stride, int h) {
    return hadamard16<magnitude>(a, b, stride, h);
}
int dsp_sum_abs_coefficients_ssse3(const int16_t block[64]) { return coefficient_sum<magnitude>(block); }
