// Shared between the MPEG-4 Part 2 header and macroblock writers.
#pragma once

#include <cstdint>

#include "codec/bit_writer.h"
#include "codecs/blockvideo/mpeg_video_state.h"

// Bits needed for the values 0..n (at least 1), as the header parser reads them.
inline int mpeg4_bits_for(uint32_t n) {
    int bits = 1;
    while (bits < 32 && (n >> bits) != 0) ++bits;
    return bits;
}

// Resync marker length of the picture being coded: 17 bits in I-VOPs,
// 16 + forward f_code in P/S-VOPs, 16 + the larger f_code (at least 2) in B-VOPs.
int mpeg4_resync_marker_length(const MpegVideoState *s);

// One vector component difference (already taken from its prediction) in the
// range code f_code: the MVD code, its sign and the residual bits. Returns the bits.
int mpeg4_write_vector_difference(BitWriter *w, int difference, int f_code);
