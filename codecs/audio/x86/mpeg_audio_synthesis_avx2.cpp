// The AVX2 member of the synthesis windowing slot. Built with -mavx2: nothing
// here may be inlined into baseline code.
#include "codecs/audio/mpeg_audio_synthesis.h"
#include "codecs/audio/x86/mpeg_audio_synthesis_lanes.h"

// The same sums, eight values of j at a time (j = 1..8 and 8..15).
void synthesis_window_sums_avx2(const int32_t *w, const int32_t *r, int64_t *up, int64_t *down) {
    using namespace mpeg_audio_synthesis_lanes;
    for (int pass = 0; pass < 2; pass++) {
        const int j0 = pass ? 8 : 1;
        __m256i a_even, a_odd, b_even, b_odd, low, high;
        window_pass(w, r, j0, a_even, a_odd, b_even, b_odd);
        in_order(a_even, a_odd, low, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(up + j0), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(up + j0 + 4), high);
        in_order(b_even, b_odd, low, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(down + j0), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(down + j0 + 4), high);
    }
}
