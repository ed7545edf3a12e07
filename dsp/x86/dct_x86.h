// x86 forms of the default forward transform, reached from the plain routine
// itself (the kit's slot keeps naming the plain routine, which the encoders'
// quantiser tables key on).
#pragma once

#include <cstdint>

// The default forward transform of a block whose values all lie within
// -511..511, exactly as the plain routine; false (block untouched) for any
// other block.
bool dsp_dct_forward_default_avx2(int16_t block[64]);
