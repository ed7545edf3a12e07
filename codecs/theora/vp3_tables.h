// Fixed data of VP3 and Theora: the VP3 set-up defaults, the 80 VP3 token
// code tables, the run, mode and vector codes, the token layout and the DC
// prediction weights.
#pragma once

#include <cstdint>

struct Vp3Code {
    uint16_t code;  // right-aligned, first bit read is the most significant
    uint8_t length;
};

// A token that codes a zero run followed by one coefficient: the first
// coefficient_bits extra bits give the coefficient (their top bit its sign
// when sign_first), then run_bits more bits are added to run_base.
struct Vp3CoefficientToken {
    uint8_t coefficient_bits;
    uint8_t sign_first;
    int16_t magnitude_base;  // the coefficient itself when sign_first is 0
    uint8_t run_base;
    uint8_t run_bits;
};

extern const uint8_t vp3_loop_filter_limits[64];
extern const uint16_t vp3_ac_scale[64];
extern const uint16_t vp3_dc_scale[64];
extern const uint8_t vp3_base_matrices[3][64];       // intra luma, intra chroma, inter
extern const uint8_t vp3_quant_range_bases[2][3];    // [inter][plane]: the one matrix over all 63 steps
extern const Vp3Code vp3_huffman_codes[80][32];      // [16 group + table][token]
extern const Vp3Code vp3_superblock_run_codes[34];   // symbol s < 33: run s + 1; 33: 34 + 12 bits
extern const Vp3Code vp3_block_run_codes[30];        // symbol s: run s + 1
extern const Vp3Code vp3_mode_codes[8];
extern const uint8_t vp3_mode_alphabets[6][8];       // schemes 1 to 6
extern const Vp3Code vp3_vector_codes[63];
extern const int8_t vp3_vector_values[63];
extern const uint16_t vp3_eob_run_base[7];
extern const uint8_t vp3_eob_run_bits[7];
extern const Vp3CoefficientToken vp3_coefficient_tokens[25];  // tokens 7 to 31
// [left 1 + up-right 2 + up 4 + up-left 8][up-left, up, up-right, left], over 128.
extern const int16_t vp3_dc_weights[16][4];
