#include "dsp/dsp_tables.h"

uint8_t dsp_clip_table_storage[DSP_CLIP_TABLE_SIZE];
const uint8_t *const dsp_clip_table = dsp_clip_table_storage + DSP_CLIP_TABLE_ORIGIN;

int32_t dsp_squares_table_storage[DSP_SQUARES_TABLE_SIZE];
const int32_t *const dsp_squares_table = dsp_squares_table_storage + DSP_SQUARES_TABLE_ORIGIN;

// The JPEG / MPEG-1/2 zig-zag order over an 8x8 block in raster order.
const uint8_t dsp_zigzag_direct[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

uint16_t dsp_inverse_zigzag_table[64];

void dsp_tables_init() {
    uint8_t *clip = dsp_clip_table_storage + DSP_CLIP_TABLE_ORIGIN;
    for (int v = 0; v < 256; v++) clip[v] = static_cast<uint8_t>(v);
    for (int k = 0; k < DSP_CLIP_TABLE_ORIGIN; k++) {
        dsp_clip_table_storage[k] = 0;
        clip[256 + k] = 255;
    }

    int32_t *squares = dsp_squares_table_storage + DSP_SQUARES_TABLE_ORIGIN;
    for (int k = -DSP_SQUARES_TABLE_ORIGIN; k < DSP_SQUARES_TABLE_ORIGIN; k++) squares[k] = k * k;

    for (int i = 0; i < 64; i++) dsp_inverse_zigzag_table[dsp_zigzag_direct[i]] = static_cast<uint16_t>(i + 1);
}
