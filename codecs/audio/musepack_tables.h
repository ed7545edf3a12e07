// Code lists and constants of Musepack SV7 (shared by the decoder and the
// test-side frame writer). A code is (code word, length), right-aligned,
// most significant bit first; a table's symbols are the indexes of its codes.
#pragma once

#include <array>
#include <cstdint>

struct MusepackCode {
    uint16_t code;
    uint16_t length;
};

inline constexpr int MUSEPACK_SCFI_CODES = 4;
inline constexpr int MUSEPACK_DSCF_CODES = 16;
inline constexpr int MUSEPACK_HDR_CODES = 10;
inline constexpr int MUSEPACK_QUANT_TABLES = 7;
inline constexpr int MUSEPACK_MAX_QUANT_CODES = 63;

// Scale-factor pattern (0-3).
extern const MusepackCode musepack_scfi_codes[MUSEPACK_SCFI_CODES];
// Scale-index difference: symbol - 7, with 8 escaping to 6 raw bits.
extern const MusepackCode musepack_dscf_codes[MUSEPACK_DSCF_CODES];
// Resolution difference: symbol - 5, with 4 escaping to 4 raw bits.
extern const MusepackCode musepack_hdr_codes[MUSEPACK_HDR_CODES];
// Quantiser tables of resolutions 1..7, two sets each (the set is the bit
// in front of the band's values).
extern const uint8_t musepack_quant_sizes[MUSEPACK_QUANT_TABLES];
extern const MusepackCode musepack_quant_codes[MUSEPACK_QUANT_TABLES][2][MUSEPACK_MAX_QUANT_CODES];
// Value offset of each quantiser table (value = symbol - offset; tables 0
// and 1 expand through the triples and pairs instead).
extern const uint8_t musepack_quant_offsets[MUSEPACK_QUANT_TABLES];
// The three values (-1..1) of each symbol of table 0, the two (-2..2) of table 1.
extern const int8_t musepack_triples[3][27];
extern const int8_t musepack_pairs[2][25];

// Dequantisation: musepack_res_scale[r + 1] for resolution r = -1..17 times
// musepack_scale_factors[s - MUSEPACK_MIN_SCALE_INDEX] for scale index
// s = -8..127 (differences can carry an index below 0) gives a step on the
// 23-fraction-bit scale of the synthesis filter.
inline constexpr int MUSEPACK_RESOLUTIONS = 19;
inline constexpr int MUSEPACK_MIN_SCALE_INDEX = -8;
inline constexpr int MUSEPACK_MAX_SCALE_INDEX = 127;
inline constexpr int MUSEPACK_SCALE_INDEXES = MUSEPACK_MAX_SCALE_INDEX - MUSEPACK_MIN_SCALE_INDEX + 1;
extern const std::array<float, MUSEPACK_RESOLUTIONS> musepack_res_scale;
extern const std::array<float, MUSEPACK_SCALE_INDEXES> musepack_scale_factors;
