// 3DNow! cache hints: prefetch for each of h rows; h <= 0 does nothing.
#include "dsp/x86/dsp_x86.h"

void dsp_prefetch_rows_3dnow(const uint8_t *mem, int stride, int h) {
    const intptr_t s = stride;
    for (int i = 0; i < h; i++, mem += s) __asm__ volatile("prefetch (%0)" ::"r"(mem));
}
