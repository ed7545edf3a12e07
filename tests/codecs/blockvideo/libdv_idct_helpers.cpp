#include "libdv_idct_helpers.h"

#include <libdv/dv.h>

#include <algorithm>
#include <cstring>

extern "C" void _dv_idct_88(int16_t *block);
extern "C" int16_t preSC[64];

namespace libdvtest {

namespace {

// A decoder's creation sets up libdv's process-wide tables (the prescale
// among them) once.
void set_up_libdv() {
    static const bool ready = [] {
        dv_decoder_free(dv_decoder_new(0, 0, 0));
        return true;
    }();
    (void)ready;
}

}  // namespace

void libdv_idct_88(int16_t block[64]) {
    set_up_libdv();
    _dv_idct_88(block);
}

const int16_t *libdv_idct_prescale() {
    set_up_libdv();
    return preSC;
}

bool libdv_idct_dc_offsets(int offsets[64]) {
    int lo[64], hi[64];
    std::fill(lo, lo + 64, -(1 << 30));
    std::fill(hi, hi + 64, 1 << 30);
    for (int a = -16384; a < 16384; a++) {
        int16_t b[64] = {};
        b[0] = (int16_t)a;
        libdv_idct_88(b);
        for (int i = 0; i < 64; i++) {
            lo[i] = std::max(lo[i], b[i] * 128 - a);
            hi[i] = std::min(hi[i], b[i] * 128 + 127 - a);
        }
    }
    for (int i = 0; i < 64; i++) {
        if (lo[i] > hi[i]) return false;
        offsets[i] = lo[i];
    }
    return true;
}

bool libdv_first_pass_line0(const int16_t in[8], int out[8]) {
    static int offsets[64];
    static const bool have_offsets = libdv_idct_dc_offsets(offsets);
    if (!have_offsets) return false;
    int lo[8], hi[8];
    std::fill(lo, lo + 8, -(1 << 30));
    std::fill(hi, hi + 8, 1 << 30);
    // The DC term moves every first-pass output of line 0 by d exactly (8
    // input steps each); 16 steps find each output's value to the unit.
    for (int d = 0; d < 16; d++) {
        int16_t b[64] = {};
        for (int h = 0; h < 8; h++) b[8 * h] = in[h];
        b[0] = (int16_t)(b[0] + 8 * d);
        libdv_idct_88(b);
        for (int x = 0; x < 8; x++)
            for (int y = 0; y < 8; y++) {
                const int i = 8 * y + x, c = offsets[i] / 8;
                lo[x] = std::max(lo[x], 16 * b[i] - c - d);
                hi[x] = std::min(hi[x], 16 * b[i] - c + 15 - d);
            }
    }
    for (int x = 0; x < 8; x++) {
        if (lo[x] != hi[x]) return false;
        out[x] = lo[x];
    }
    return true;
}

}  // namespace libdvtest
