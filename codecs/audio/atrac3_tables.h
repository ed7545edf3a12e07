// Constant tables of ATRAC3: the subband layout of the 1024-line spectrum,
// the coefficient codes and quantiser steps, the QMF prototype and the key
// that RealMedia files scramble frames with.
#pragma once

#include <cstdint>

#include "codec/vlc.h"

inline constexpr int ATRAC3_SUBBANDS = 32;
inline constexpr int ATRAC3_SELECTORS = 8;  // coefficient selectors 0-7 (0 codes nothing)
inline constexpr int ATRAC3_VLC_PAIR_CODES = 9;

// Subband i covers lines bounds[i] up to bounds[i + 1].
extern const uint16_t atrac3_subband_bounds[ATRAC3_SUBBANDS + 1];
// Largest quantised magnitude plus one half, by selector; a decoded integer
// is scaled by the reciprocal.
extern const float atrac3_quant_levels[ATRAC3_SELECTORS];
// Bits per fixed-length code word by selector (selector 1: one word a pair).
extern const uint8_t atrac3_clc_lengths[ATRAC3_SELECTORS];
// Value of a 2-bit half of a selector-1 fixed-length word.
extern const int8_t atrac3_pair_values[4];
// The two coefficients of each selector-1 variable-length symbol.
extern const int8_t atrac3_vlc_pair_values[ATRAC3_VLC_PAIR_CODES][2];
// The first half of the 48-tap QMF prototype (taps i and 47 - i are 2 x half[i]).
extern const float atrac3_qmf_prototype_half[24];
// Frame byte k of a RealMedia stream is combined with key[k mod 4].
extern const uint8_t atrac3_descramble_key[4];

// The seven variable-length coefficient codes, by selector 1-7; code s
// decodes to symbol s. Selector 1's symbols index atrac3_vlc_pair_values,
// the others' give (s + 1) >> 1, negated when s + 1 is odd.
struct Atrac3SpectralCode {
    const VlcCode *codes;
    int count;
};
extern const Atrac3SpectralCode atrac3_spectral_codes[ATRAC3_SELECTORS];  // entry 0 is empty
