// MMX2 cache hints: prefetcht0 for each of h rows; h <= 0 does nothing.
#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/prefetch_rows_loop.h"

void dsp_prefetch_rows_mmx2(const uint8_t *mem, int stride, int h) { DSP_PREFETCH_ROWS("prefetcht0", mem, stride, h); }
