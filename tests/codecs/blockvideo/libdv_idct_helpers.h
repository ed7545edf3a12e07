// Black-box probes of libdv's 8-8 inverse transform (`_dv_idct_88`, exported
// by the library but not declared in its headers): the transform our DV
// decoder reproduces, measured only through its outputs.
#pragma once

#include <cstdint>

namespace libdvtest {

// libdv's transform, in place. Input: the weighted coefficient block at
// index 8 x horizontal + vertical frequency; output: samples minus 128 at
// index 8 x row + column.
void libdv_idct_88(int16_t block[64]);
// libdv's per-coefficient prescale table (exported data, 16384 = 1.0).
const int16_t *libdv_idct_prescale();

// A DC-only block a comes out as floor((a + offsets[i]) / 128) at every
// sample i; false when no such offsets exist.
bool libdv_idct_dc_offsets(int offsets[64]);

// The first pass runs along the horizontal frequency of each vertical
// frequency line; the second along the vertical frequency of each column,
// and a second pass fed only by line 0 is exact. So the first pass's output
// on line 0 (in 1/16 of a sample) can be read back from the samples, over a
// sweep of the DC term. in holds the coefficients of line 0, horizontal
// frequency 0..7 (input index 8h); false when the samples fit no such value.
bool libdv_first_pass_line0(const int16_t in[8], int out[8]);

}  // namespace libdvtest
