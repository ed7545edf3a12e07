// The plain clearing forms of the fast and accurate transforms (see idct_clear.h).
#include "dsp/idct_clear.h"

#include "dsp/idct.h"

// In all four functions the transform must run before the clear: it reads its coefficients from
// block, so zeroing first would lose them before they reach dst.
void idct_fast_store_clear(uint8_t *dst, int stride, int16_t block[64]) {
    idct_fast_store(dst, stride, block);
    dsp_clear_coefficients(block);
}

void idct_fast_add_clear(uint8_t *dst, int stride, int16_t block[64]) {
    idct_fast_add(dst, stride, block);
    dsp_clear_coefficients(block);
}

void idct_default_store_clear(uint8_t *dst, int stride, int16_t block[64]) {
    idct_default_store(dst, stride, block);
    dsp_clear_coefficients(block);
}

void idct_default_add_clear(uint8_t *dst, int stride, int16_t block[64]) {
    idct_default_add(dst, stride, block);
    // Overwrites the transform's output, which idct_default_add leaves in block; the samples in
    // dst are untouched.
    dsp_clear_coefficients(block);
}
