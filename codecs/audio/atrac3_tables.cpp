/*
 * Supplies the fixed numbers that ATRAC3 decoding looks up while it turns a sound unit into
 * spectral lines and merges the bands. The public arrays are plain constants, while the code words
 * sit in private constexpr arrays reached through the spectral code table at the end, which pairs
 * each with its length. Nothing here changes at run time, so several decoders can read it without
 * locking. The header has to be included, because its extern declarations give these const arrays
 * external linkage; a const at namespace scope is otherwise local to its file.
 */
#include "codecs/audio/atrac3_tables.h"

// Widths grow with frequency: eight subbands of 8 lines, eight of 16, ten of 32, four of 64 and
// two of 128, 1024 in all. The extra last entry lets bounds[i + 1] work for subband 31. Each width
// is even, so selector 1 can fill a subband with whole pairs.
const uint16_t atrac3_subband_bounds[ATRAC3_SUBBANDS + 1] = {0,   8,   16,  24,  32,  40,  48,  56,  64,  80,  96,
                                                             112, 128, 144, 160, 176, 192, 224, 256, 288, 320, 352,
                                                             384, 416, 448, 480, 512, 576, 640, 704, 768, 896, 1024};

// Selector 5 has 15 symbols, so its magnitudes reach 7 and its entry is 7.5; a decoded 3 scales to
// 3 / 7.5 = 0.4. Entry 0 has no usable reciprocal, so selector 0 must be handled before any
// scaling.
const float atrac3_quant_levels[ATRAC3_SELECTORS] = {0, 1.5f, 2.5f, 3.5f, 4.5f, 7.5f, 15.5f, 31.5f};

// Each width from selector 2 up is the smallest that holds the selector's range as a signed
// number: 31 for selector 7 needs 6 bits.
const uint8_t atrac3_clc_lengths[ATRAC3_SELECTORS] = {0, 4, 3, 3, 4, 4, 5, 6};

// The index is a two's complement number, so halves 01 and 11 give 1 and -1.
const int8_t atrac3_pair_values[4] = {0, 1, -2, -1};

// Row order is tied to codes_1: symbol 3 has the code 1100 and gives the pair 1, 0. Moving a row
// without its code would decode wrong pairs.
const int8_t atrac3_vlc_pair_values[ATRAC3_VLC_PAIR_CODES][2] = {{0, 0}, {0, 1},  {0, -1}, {1, 0},  {-1, 0},
                                                                 {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

// The taps are symmetric, so half is enough: the middle pair, taps 23 and 24, both become 2 x
// 0.46424159 = 0.92848318.
const float atrac3_qmf_prototype_half[24] = {
    -0.00001461907f,  -0.00009205479f, -0.000056157569f, 0.00030117269f, 0.0002422519f,   -0.00085293897f,
    -0.0005205574f,   0.0020340169f,   0.00078333891f,   -0.0042153862f, -0.00075614988f, 0.0078402944f,
    -0.000061169922f, -0.01344162f,    0.0024626821f,    0.021736089f,   -0.007801671f,   -0.034090221f,
    0.01880949f,      0.054326009f,    -0.043596379f,    -0.099384367f,  0.13207909f,     0.46424159f};

const uint8_t atrac3_descramble_key[4] = {0x53, 0x7f, 0x61, 0x03};

namespace {

// A word's place in the array is its symbol, so the order carries meaning. The words form a
// complete prefix code, with the shortest for the pair of zeros.
constexpr VlcCode codes_1[] = {vlc_code_from_text("0"),     vlc_code_from_text("100"),   vlc_code_from_text("101"),
                               vlc_code_from_text("1100"),  vlc_code_from_text("1101"),  vlc_code_from_text("11100"),
                               vlc_code_from_text("11101"), vlc_code_from_text("11110"), vlc_code_from_text("11111")};
// Word 110 is symbol 3, which gives (3 + 1) >> 1 = 2; word 111 is symbol 4, and as 5 is odd it
// gives -2.
constexpr VlcCode codes_2[] = {vlc_code_from_text("0"), vlc_code_from_text("100"), vlc_code_from_text("101"),
                               vlc_code_from_text("110"), vlc_code_from_text("111")};
constexpr VlcCode codes_3[] = {vlc_code_from_text("0"),    vlc_code_from_text("100"),  vlc_code_from_text("101"),
                               vlc_code_from_text("1100"), vlc_code_from_text("1101"), vlc_code_from_text("1110"),
                               vlc_code_from_text("1111")};
constexpr VlcCode codes_4[] = {vlc_code_from_text("0"),     vlc_code_from_text("100"),   vlc_code_from_text("101"),
                               vlc_code_from_text("1100"),  vlc_code_from_text("1101"),  vlc_code_from_text("11100"),
                               vlc_code_from_text("11101"), vlc_code_from_text("11110"), vlc_code_from_text("11111")};
// The last two symbols, 13 and 14, stand for 7 and -7 and have 4-bit words, shorter than those of
// 5 and 6, so length does not rise steadily with the symbol.
constexpr VlcCode codes_5[] = {vlc_code_from_text("00"),     vlc_code_from_text("010"),    vlc_code_from_text("011"),
                               vlc_code_from_text("1000"),   vlc_code_from_text("1001"),   vlc_code_from_text("1010"),
                               vlc_code_from_text("1011"),   vlc_code_from_text("11100"),  vlc_code_from_text("11101"),
                               vlc_code_from_text("111100"), vlc_code_from_text("111101"), vlc_code_from_text("111110"),
                               vlc_code_from_text("111111"), vlc_code_from_text("1100"),   vlc_code_from_text("1101")};
constexpr VlcCode codes_6[] = {
    vlc_code_from_text("000"),     vlc_code_from_text("0010"),    vlc_code_from_text("0011"),
    vlc_code_from_text("0100"),    vlc_code_from_text("0101"),    vlc_code_from_text("0110"),
    vlc_code_from_text("0111"),    vlc_code_from_text("10100"),   vlc_code_from_text("10101"),
    vlc_code_from_text("10110"),   vlc_code_from_text("10111"),   vlc_code_from_text("11000"),
    vlc_code_from_text("11001"),   vlc_code_from_text("110100"),  vlc_code_from_text("110101"),
    vlc_code_from_text("110110"),  vlc_code_from_text("110111"),  vlc_code_from_text("111000"),
    vlc_code_from_text("111001"),  vlc_code_from_text("111010"),  vlc_code_from_text("111011"),
    vlc_code_from_text("1111000"), vlc_code_from_text("1111001"), vlc_code_from_text("1111010"),
    vlc_code_from_text("1111011"), vlc_code_from_text("1111100"), vlc_code_from_text("1111101"),
    vlc_code_from_text("1111110"), vlc_code_from_text("1111111"), vlc_code_from_text("1000"),
    vlc_code_from_text("1001")};
// Symbols 61 and 62, the extremes 31 and -31, again have short words at the end of the list; the
// longest words take 8 bits.
constexpr VlcCode codes_7[] = {
    vlc_code_from_text("000"),      vlc_code_from_text("01000"),    vlc_code_from_text("01001"),
    vlc_code_from_text("01010"),    vlc_code_from_text("01011"),    vlc_code_from_text("01100"),
    vlc_code_from_text("01101"),    vlc_code_from_text("01110"),    vlc_code_from_text("01111"),
    vlc_code_from_text("10000"),    vlc_code_from_text("10001"),    vlc_code_from_text("100100"),
    vlc_code_from_text("100101"),   vlc_code_from_text("100110"),   vlc_code_from_text("100111"),
    vlc_code_from_text("101000"),   vlc_code_from_text("101001"),   vlc_code_from_text("101010"),
    vlc_code_from_text("101011"),   vlc_code_from_text("101100"),   vlc_code_from_text("101101"),
    vlc_code_from_text("101110"),   vlc_code_from_text("101111"),   vlc_code_from_text("110000"),
    vlc_code_from_text("110001"),   vlc_code_from_text("110010"),   vlc_code_from_text("110011"),
    vlc_code_from_text("1101000"),  vlc_code_from_text("1101001"),  vlc_code_from_text("1101010"),
    vlc_code_from_text("1101011"),  vlc_code_from_text("1101100"),  vlc_code_from_text("1101101"),
    vlc_code_from_text("1101110"),  vlc_code_from_text("1101111"),  vlc_code_from_text("1110000"),
    vlc_code_from_text("1110001"),  vlc_code_from_text("1110010"),  vlc_code_from_text("1110011"),
    vlc_code_from_text("1110100"),  vlc_code_from_text("1110101"),  vlc_code_from_text("11101100"),
    vlc_code_from_text("11101101"), vlc_code_from_text("11101110"), vlc_code_from_text("11101111"),
    vlc_code_from_text("11110000"), vlc_code_from_text("11110001"), vlc_code_from_text("11110010"),
    vlc_code_from_text("11110011"), vlc_code_from_text("11110100"), vlc_code_from_text("11110101"),
    vlc_code_from_text("11110110"), vlc_code_from_text("11110111"), vlc_code_from_text("11111000"),
    vlc_code_from_text("11111001"), vlc_code_from_text("11111010"), vlc_code_from_text("11111011"),
    vlc_code_from_text("11111100"), vlc_code_from_text("11111101"), vlc_code_from_text("11111110"),
    vlc_code_from_text("11111111"), vlc_code_from_text("0010"),     vlc_code_from_text("0011")};

}  // namespace

// The index is the selector itself, which is why the empty entry 0 is kept. Counts come from the
// arrays, so they follow when a code list changes.
const Atrac3SpectralCode atrac3_spectral_codes[ATRAC3_SELECTORS] = {
    {nullptr, 0},
    {codes_1, (int)(sizeof codes_1 / sizeof codes_1[0])},
    {codes_2, (int)(sizeof codes_2 / sizeof codes_2[0])},
    {codes_3, (int)(sizeof codes_3 / sizeof codes_3[0])},
    {codes_4, (int)(sizeof codes_4 / sizeof codes_4[0])},
    {codes_5, (int)(sizeof codes_5 / sizeof codes_5[0])},
    {codes_6, (int)(sizeof codes_6 / sizeof codes_6[0])},
    {codes_7, (int)(sizeof codes_7 / sizeof codes_7[0])},
};
