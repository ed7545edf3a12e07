// Macroblock and sub-macroblock types of ITU-T H.264 Tables 7-11, 7-13,
// 7-14, 7-17 and 7-18 as MacroblockTypeFlag words, and the coded block
// pattern maps of Table 9-4.
#pragma once

#include <cstdint>

struct H264MacroblockTypeRow {
    uint32_t type;  // MacroblockTypeFlag word
    uint8_t count;  // partitions, or sub-partitions of a sub-macroblock
};

struct H264IntraTypeRow {
    uint32_t type;
    uint8_t prediction_mode;      // Intra16x16PredMode in the chroma numbering (0 DC, 1 H, 2 V, 3 plane)
    uint8_t coded_block_pattern;  // luma 0 or 15 | chroma << 4
};

extern const H264IntraTypeRow h264_i_macroblock_types[26];
extern const H264MacroblockTypeRow h264_p_macroblock_types[5];
extern const H264MacroblockTypeRow h264_b_macroblock_types[23];
extern const H264MacroblockTypeRow h264_p_sub_macroblock_types[4];
extern const H264MacroblockTypeRow h264_b_sub_macroblock_types[13];

// codeNum of coded_block_pattern to the pattern (luma bits 0-3, chroma << 4).
extern const uint8_t h264_intra_coded_block_patterns[48];  // Intra_4x4 and Intra_8x8
extern const uint8_t h264_inter_coded_block_patterns[48];
