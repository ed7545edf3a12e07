// The AVX2 members of the FLAC encoder's block sums: eight lanes a step.
// Built with -mavx2: nothing here may be inlined into baseline code.
#include "codecs/audio/flac_lpc.h"
#include "codecs/audio/x86/flac_lanes.h"

void flac_stereo_sums_avx2(const int32_t *left, const int32_t *right, int start, int n, uint64_t sums[4]) {
    FlacLanes<8>::stereo_sums(left, right, start, n, sums);
}

void flac_fixed_sums_avx2(const int32_t *s, int start, int n, uint64_t sums[5]) {
    FlacLanes<8>::fixed_sums(s, start, n, sums);
}
