// x86 forms of the default forward transform, reached from the plain routine
// itself (the kit's slot keeps naming the plain routine, which the encoders'
// quantiser tables key on).
#pragma once

#include <cstdint>

// The default forward transform of a block whose values all lie within
// -511..511, exactly as the plain routine; false (block untouched) for any
// other block.
bool dsp_dct_forward_default_avx2(int16_t block[64]);

// The same with the row stage in double precision by fused multiply-adds,
// for processors that have them besides AVX2.
bool dsp_dct_forward_default_fma(int16_t block[64]);
// Whether the processor has fused multiply-adds (a mask that switches AVX2
// off switches the routines that use them off with it).
bool dsp_fma_runnable();
