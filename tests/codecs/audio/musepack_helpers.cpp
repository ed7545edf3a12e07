/*
 * Draws a random frame that FrameWriter can code without loss, so resolutions, scale indexes and
 * sample values are each bent to what the bitstream can express.
 */
#include "codecs/audio/musepack_helpers.h"

#include <algorithm>

namespace musepack_test {

// A frame of random side information and values over the given resolutions.
TestFrame random_frame(std::mt19937 &rng, const std::vector<int> &resolutions, int bands, bool mid_side) {
    TestFrame f;
    for (int b = 0; b < bands; ++b) {
        TestBand &band = f.bands[b];
        for (int ch = 0; ch < 2; ++ch) {
            int r = resolutions[rng() % resolutions.size()];
            // Band 0 is coded raw (0..15); later bands reach any resolution
            // by differences or by the raw escape.
            if (b == 0 && (r < 0 || r > 15)) r = 15;
            if (b > 0) {
                const int t = r - f.bands[b - 1].res[ch];
                // The raw escape holds only 0 to 15, so -1, 16 or 17 beyond the reach of a
                // difference repeats the band below: after 3, 17 would need +14 and becomes 3.
                if ((t < -5 || t > 3 || t == 4) && (r < 0 || r > 15)) r = f.bands[b - 1].res[ch];
                band.escape_res[ch] = r >= 0 && r <= 15 && rng() % 4 == 0;
            }
            band.res[ch] = r;
            band.pattern[ch] = (int)(rng() % 4);
            band.set[ch] = (int)(rng() % 2);
            const int base = 30 + (int)(rng() % 40);
            for (int p = 0; p < 3; ++p) band.scale[ch][p] = std::clamp(base + (int)(rng() % 19) - 9, 0, 63);
            // The pattern decides which indexes are sent, so the unsent ones must equal those they
            // are copied from.
            if (band.pattern[ch] == 1) band.scale[ch][2] = band.scale[ch][1];
            if (band.pattern[ch] == 2) band.scale[ch][1] = band.scale[ch][0];
            if (band.pattern[ch] == 3) band.scale[ch][1] = band.scale[ch][2] = band.scale[ch][0];
            for (int k = 0; k < 36; ++k) {
                int32_t v = 0;
                if (r >= 1 && r <= 4) v = (int32_t)(rng() % (2 * r + 1)) - r;
                if (r >= 5 && r <= 7) v = (int32_t)(rng() % ((1u << (r - 1)) - 1)) - ((1 << (r - 2)) - 1);
                // Resolution 8 gives -63 to 64, one more above zero than below, which fills all
                // 128 values of its 7 bits.
                if (r >= 8) v = (int32_t)(rng() % (1u << (r - 1))) - ((1 << (r - 2)) - 1);
                band.q[ch][k] = v;
            }
        }
        band.mid_side = mid_side && (rng() % 2);
    }
    return f;
}

}  // namespace musepack_test
