/*
 * Constant tables that turn the macroblock type, sub-macroblock type and coded block pattern
 * numbers of an H.264 stream into the form the decoder works with. A type row combines shape and
 * prediction-list flags with a partition count, or for intra types with a prediction mode and a
 * coded block pattern. The coded number is the array index, so the row order is fixed by the
 * standard and must not change.
 */
#include "codecs/h264/h264_macroblock_tables.h"

#include "codecs/h264/h264_decoder_state.h"

namespace {

using T = MacroblockTypeFlag;

// First and Second refer to the partition: L0 | L1s means list 0 for the first partition and list
// 1 for the second, and L0 | L1 means the first uses both lists.
constexpr uint32_t L0 = T::List0First, L1 = T::List1First;
constexpr uint32_t L0s = T::List0Second, L1s = T::List1Second;

// The prediction mode is renumbered to the order of the 16x16 and chroma predictor tables, where
// DC is 0 and vertical is 2. The pattern keeps luma in the low four bits and chroma above: i16(1,
// 2, 15) yields mode 1 and 15 | 32 = 47.
constexpr H264IntraTypeRow i16(int pred, int chroma, int luma) {
    // Intra16x16PredMode 0 vertical, 1 horizontal, 2 DC, 3 plane.
    constexpr uint8_t chroma_numbering[4] = {2, 1, 0, 3};
    return {T::Intra16x16, chroma_numbering[pred], (uint8_t)(luma | chroma << 4)};
}

}  // namespace

// For the 16x16 rows the index is 1 + pred + 4 * chroma, plus 12 when luma is 15; i16(2, 1, 15)
// therefore sits at 19.
const H264IntraTypeRow h264_i_macroblock_types[26] = {
    {T::Intra4x4, 0, 0},
    i16(0, 0, 0),  i16(1, 0, 0),  i16(2, 0, 0),  i16(3, 0, 0),
    i16(0, 1, 0),  i16(1, 1, 0),  i16(2, 1, 0),  i16(3, 1, 0),
    i16(0, 2, 0),  i16(1, 2, 0),  i16(2, 2, 0),  i16(3, 2, 0),
    i16(0, 0, 15), i16(1, 0, 15), i16(2, 0, 15), i16(3, 0, 15),
    i16(0, 1, 15), i16(1, 1, 15), i16(2, 1, 15), i16(3, 1, 15),
    i16(0, 2, 15), i16(1, 2, 15), i16(2, 2, 15), i16(3, 2, 15),
    {T::IntraPcm, 0, 0},
};

// The last two rows differ only in ReferenceZero.
const H264MacroblockTypeRow h264_p_macroblock_types[5] = {
    {T::Partition16x16 | L0, 1},
    {T::Partition16x8 | L0 | L0s, 2},
    {T::Partition8x16 | L0 | L0s, 2},
    {T::Partition8x8 | L0 | L0s, 4},
    {T::Partition8x8 | L0 | L0s | T::ReferenceZero, 4},
};

// From index 4 to 21 the shapes alternate, 16x8 at even and 8x16 at odd indices, with each pair
// sharing its list flags.
const H264MacroblockTypeRow h264_b_macroblock_types[23] = {
    {T::Direct, 1},
    {T::Partition16x16 | L0, 1},
    {T::Partition16x16 | L1, 1},
    {T::Partition16x16 | L0 | L1, 1},
    {T::Partition16x8 | L0 | L0s, 2},
    {T::Partition8x16 | L0 | L0s, 2},
    {T::Partition16x8 | L1 | L1s, 2},
    {T::Partition8x16 | L1 | L1s, 2},
    {T::Partition16x8 | L0 | L1s, 2},
    {T::Partition8x16 | L0 | L1s, 2},
    {T::Partition16x8 | L1 | L0s, 2},
    {T::Partition8x16 | L1 | L0s, 2},
    {T::Partition16x8 | L0 | L0s | L1s, 2},
    {T::Partition8x16 | L0 | L0s | L1s, 2},
    {T::Partition16x8 | L1 | L0s | L1s, 2},
    {T::Partition8x16 | L1 | L0s | L1s, 2},
    {T::Partition16x8 | L0 | L1 | L0s, 2},
    {T::Partition8x16 | L0 | L1 | L0s, 2},
    {T::Partition16x8 | L0 | L1 | L1s, 2},
    {T::Partition8x16 | L0 | L1 | L1s, 2},
    {T::Partition16x8 | L0 | L1 | L0s | L1s, 2},
    {T::Partition8x16 | L0 | L1 | L0s | L1s, 2},
    {T::Partition8x8 | L0 | L1 | L0s | L1s, 4},
};

// Sub-macroblocks use the macroblock shape bits: 16x16 for 8x8, 16x8 for
// 8x4, 8x16 for 4x8, 8x8 for 4x4.
const H264MacroblockTypeRow h264_p_sub_macroblock_types[4] = {
    {T::Partition16x16 | L0, 1},
    {T::Partition16x8 | L0, 2},
    {T::Partition8x16 | L0, 2},
    {T::Partition8x8 | L0, 4},
};

// Only the First flags appear, since all parts of one sub-macroblock share their lists. Direct
// counts four parts here, against one in the macroblock table.
const H264MacroblockTypeRow h264_b_sub_macroblock_types[13] = {
    {T::Direct, 4},
    {T::Partition16x16 | L0, 1},
    {T::Partition16x16 | L1, 1},
    {T::Partition16x16 | L0 | L1, 1},
    {T::Partition16x8 | L0, 2},
    {T::Partition8x16 | L0, 2},
    {T::Partition16x8 | L1, 2},
    {T::Partition8x16 | L1, 2},
    {T::Partition16x8 | L0 | L1, 2},
    {T::Partition8x16 | L0 | L1, 2},
    {T::Partition8x8 | L0, 4},
    {T::Partition8x8 | L1, 4},
    {T::Partition8x8 | L0 | L1, 4},
};

// Maps the coded number to a pattern laid out as in i16; number 0 means 47 here but 0 in the inter
// table, so the two are not interchangeable.
const uint8_t h264_intra_coded_block_patterns[48] = {
    47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
    16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
    8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41,
};

const uint8_t h264_inter_coded_block_patterns[48] = {
    0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
    14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
    17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41,
};
