// Tables and small routines the MPEG-1/2 header and macroblock writers
// share (mpeg12_encoder.cpp, mpeg12_encoder_macroblock.cpp).
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

inline constexpr int MPEG12_VECTOR_CENTRE = 2048;
inline constexpr int MPEG12_VECTOR_ENTRIES = 2 * MPEG12_VECTOR_CENTRE + 1;

// Built once for the process from the code tables of mpeg12_tables.h.
struct Mpeg12EncoderTables {
    uint8_t vector_bit_cost[8 * MPEG12_VECTOR_ENTRIES];  // by f_code * entries + delta + centre
    uint8_t range_code_by_vector[MPEG12_VECTOR_ENTRIES];  // by delta + centre
    // DC differences -255..255 (index + 255): length in the low 8 bits, code above.
    uint32_t luma_dc_codes[511];
    uint32_t chroma_dc_codes[511];
};
const Mpeg12EncoderTables &mpeg12_encoder_tables();

// The 5-bit quantiser_scale_code of the current quantiser.
int mpeg12_encoder_quantiser_code(const MpegVideoState *s);
