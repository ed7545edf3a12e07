// The checking harness of the half-sample prediction and block-difference
// members (dsp/x86/motion_compare_x86.h): each is fed random and extreme
// blocks (all 0, all 255, alternating) at odd strides, heights and
// alignments beside the plain routine; predictions must match byte for byte
// with the bytes around them untouched, differences must give the same sum.
// Exit status 0 when every member agrees.
//
//   checkasm_motion [--seed N]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/compare.h"
#include "dsp/dsp_kit.h"
#include "dsp/motion.h"
#include "dsp/x86/motion_compare_x86.h"
#include "platform/cpu_features.h"

namespace {

using Rng = std::mt19937_64;

// Kind 2 alternates over the buffer index, not within a row: an even stride gives vertical
// stripes, an odd one a checkerboard. Any kind other than 0 to 2 is random, and only that one
// advances rng.
void fill(std::vector<uint8_t> &v, Rng &rng, int kind) {
    for (size_t i = 0; i < v.size(); i++) {
        switch (kind) {
        case 0: v[i] = 0; break;
        case 1: v[i] = 255; break;
        case 2: v[i] = (i & 1) ? 255 : 0; break;
        default: v[i] = uint8_t(rng()); break;
        }
    }
}

int failures = 0;

// Every mismatch is counted, but only the first ten are printed; the count decides the exit
// status.
void report(const char *what, int w, int form, int trial) {
    if (failures++ < 10) std::printf("%s width %d form %d: mismatch at trial %d\n", what, w, form, trial);
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t seed = 62;
    // Base 0 lets the seed be written in decimal, hexadecimal or octal. Any other argument list
    // silently keeps the default seed.
    if (argc == 3 && std::strcmp(argv[1], "--seed") == 0) seed = std::strtoull(argv[2], nullptr, 0);
    if (!(cpu_features_detected() & CpuFeature::Sse2)) {
        std::printf("motion and compare sse2: not runnable here, skipped\n");
        return 0;
    }
    Rng rng(seed);
    // Two kits keep the sides apart: this one supplies the expected quarter-sample results, and
    // quarter holds the members under test.
    DspKit plain{};
    dsp_kit_init_half_pel(&plain);
    dsp_kit_init_mpeg4_qpel(&plain);
    DspKit quarter{};
    dsp_mpeg4_qpel_fill_sse2(&quarter);
    // The first index is the width, 0 for 16 and 1 for 8, and the second the half-sample position.
    // The order must match the SSE2 tables, which are read with the same indices.
    const CompareRoutine plain_abs[2][4] = {
        {dsp_compare_abs_diff_16, dsp_compare_abs_diff_16_x2, dsp_compare_abs_diff_16_y2, dsp_compare_abs_diff_16_xy2},
        {dsp_compare_abs_diff_8, dsp_compare_abs_diff_8_x2, dsp_compare_abs_diff_8_y2, dsp_compare_abs_diff_8_xy2},
    };
    // Position 0 repeats the ordinary routine, because without interpolation there is nothing to
    // round or truncate.
    const CompareRoutine plain_truncating[2][4] = {
        {dsp_compare_abs_diff_16, dsp_compare_abs_diff_16_x2_truncating, dsp_compare_abs_diff_16_y2_truncating,
         dsp_compare_abs_diff_16_xy2_truncating},
        {dsp_compare_abs_diff_8, dsp_compare_abs_diff_8_x2_truncating, dsp_compare_abs_diff_8_y2_truncating,
         dsp_compare_abs_diff_8_xy2_truncating},
    };
    const CompareRoutine plain_squared[2] = {dsp_compare_squared_diff_16, dsp_compare_squared_diff_8};
    int trials = 0;
    for (int trial = 0; trial < 3000; trial++) {
        const int stride = 24 + int(rng() % 41);  // at least a block and its right neighbour
        const int h = 1 + int(rng() % 17);
        const int offset = int(rng() % 16);
        // The first 40 trials step through all 16 pairs of fill kinds, so extremes meet each
        // other; trial 6 pairs alternating with all 255. After that both blocks are random.
        const int kind_a = trial < 40 ? trial % 4 : 3, kind_b = trial < 40 ? (trial / 4) % 4 : 3;
        // The two extra rows cover the row below the block that vertical positions read, and the
        // 64 bytes cover the offset of up to 15 and the reads past a row's end.
        const size_t bytes = size_t(stride) * (h + 2) + 64;
        std::vector<uint8_t> src(bytes), other(bytes);
        fill(src, rng, kind_a);
        fill(other, rng, kind_b);
        const uint8_t *s = src.data() + offset, *o = other.data() + offset;
        for (int w = 0; w < 2; w++) {
            const int width = w ? 8 : 16;
            for (int pos = 0; pos < 4; pos++)
                if (dsp_compare_abs_diff_sse2[w][pos](nullptr, o, s, stride, h) !=
                    plain_abs[w][pos](nullptr, o, s, stride, h))
                    report("abs_diff", width, pos, trial);
            for (int pos = 0; pos < 4; pos++)
                if (dsp_compare_abs_diff_truncating_sse2[w][pos](nullptr, o, s, stride, h) !=
                    plain_truncating[w][pos](nullptr, o, s, stride, h))
                    report("abs_diff truncating", width, pos, trial);
            // The feature test comes before the call in the && chain, so the AVX2 routine is not
            // run on a processor that lacks it.
            if (w == 0 && (cpu_features_detected() & CpuFeature::Avx2) &&
                dsp_compare_abs_diff_16_avx2(nullptr, o, s, stride, h) != plain_abs[0][0](nullptr, o, s, stride, h))
                report("abs_diff avx2", width, 0, trial);
            if (w == 0 && (cpu_features_detected() & CpuFeature::Avx2))
                for (int down = 0; down < 2; down++)
                    for (int pos = 1; pos < 4; pos++)
                        if (dsp_compare_abs_diff_16_half_avx2[down][pos - 1](nullptr, o, s, stride, h) !=
                            (down ? plain_truncating : plain_abs)[0][pos](nullptr, o, s, stride, h))
                            report(down ? "abs_diff truncating avx2" : "abs_diff avx2", width, pos, trial);
            if (dsp_compare_squared_diff_sse2[w](nullptr, o, s, stride, h) != plain_squared[w](nullptr, o, s, stride, h))
                report("squared_diff", width, 0, trial);
            // Quarter samples: the (width + 1)-square window at s, the whole
            // destination buffer compared so that a stray write shows.
            for (int table = 0; table < 3; table++) {
                auto &ours = table == 0 ? quarter.quarter_pel_store[w]
                                        : (table == 1 ? quarter.quarter_pel_store_truncating[w] : quarter.quarter_pel_blend[w]);
                auto &theirs = table == 0 ? plain.quarter_pel_store[w]
                                          : (table == 1 ? plain.quarter_pel_store_truncating[w] : plain.quarter_pel_blend[w]);
                // Position 0 is left out, so entries 1 to 15 of each table are compared.
                for (int pos = 1; pos < 16; pos++) {
                    std::vector<uint8_t> a(bytes + size_t(stride) * 18), b;
                    fill(a, rng, 3);
                    // Both destinations must start identical: the blend forms depend on the old
                    // contents, and the comparison takes in bytes that neither call should touch.
                    b = a;
                    // Holds width + 1 rows plus slack for the offset: at width 16 and stride 24
                    // that is 472 bytes, of which the last row ends by byte 416.
                    std::vector<uint8_t> window(size_t(stride) * (width + 1) + 64);
                    fill(window, rng, trial < 40 ? kind_a : 3);
                    ours[pos](a.data() + offset, window.data() + offset, stride);
                    theirs[pos](b.data() + offset, window.data() + offset, stride);
                    // The form number packs both indices: 37 means table 2, the blend, at position
                    // 5.
                    if (a != b) report("quarter_pel", width, table * 16 + pos, trial);
                }
            }
        }
        trials++;
    }
    std::printf("motion and compare sse2: %d trials, %d failures\n", trials, failures);
    return failures ? 1 : 0;
}
