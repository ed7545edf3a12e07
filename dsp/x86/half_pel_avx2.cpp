// AVX2 half-sample members: the SSE2 body (dsp/x86/half_pel_rows.h) in its
// three-operand forms with unaligned memory operands. Built with -mavx2:
// nothing here may be inlined into baseline code.
#include "dsp/x86/half_pel_rows.h"
#include "dsp/x86/half_pel_x86.h"

DSP_HALF_PEL_ROWS_MEMBERS(avx2)
