// 3DNow! cache hints: prefetch for each of h rows; h <= 0 does nothing.
#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/prefetch_rows_loop.h"

void dsp_prefetch_rows_3dnow(const uint8_t *mem, int stride, int h) { DSP_PREFETCH_ROWS("prefetch", mem, stride, h); }
