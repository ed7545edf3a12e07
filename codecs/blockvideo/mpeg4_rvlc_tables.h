// Decoding tables of the reversible coefficient codes (RVLC) of MPEG-4
// Part 2 data-partitioned texture, for reading forward and backward.
#pragma once

#include <cstdint>

#include "codec/vlc.h"

inline constexpr int MPEG4_RVLC_CODES = 169;
// Symbol of the escape code word 0000, read both ways.
inline constexpr int MPEG4_RVLC_ESCAPE = MPEG4_RVLC_CODES;
inline constexpr int MPEG4_RVLC_VLC_BITS = 9;

struct Mpeg4RvlcTable {
    // Symbols are row indexes. backward holds every code word bit-reversed,
    // for a stream read from its end.
    VlcTable forward, backward;
    uint8_t last[MPEG4_RVLC_CODES], run[MPEG4_RVLC_CODES], level[MPEG4_RVLC_CODES];
};

struct Mpeg4RvlcTables {
    Mpeg4RvlcTable intra, inter;
    bool ok;
};

// Built once for the process; ok is false when a table failed to build.
const Mpeg4RvlcTables &mpeg4_rvlc_tables();
