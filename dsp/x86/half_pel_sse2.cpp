// SSE2 half-sample members (dsp/x86/half_pel_rows.h).
#include "dsp/x86/half_pel_rows.h"
#include "dsp/x86/half_pel_x86.h"

DSP_HALF_PEL_ROWS_MEMBERS(sse2)
