// The arithmetic decoding engine's set-up and its constant tables.
#include <algorithm>

#include "codecs/h264/h264_cabac.h"

namespace {

// rangeTabLPS by pStateIdx and qCodIRangeIdx.
constexpr uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

// transIdxLPS by pStateIdx; transIdxMPS is min(pStateIdx + 1, 62), and 63 stays.
constexpr uint8_t kTransitionLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

// Evaluated at compile time, so the tables exist before any code runs and need no set-up call.
constexpr CabacTables build_tables() {
    CabacTables t{};
    // q is bits 6 and 7 of the range. A range of 450 (0x1C2) masks to 0xC0, and 2 * 192 = 384 =
    // 128 * 3 selects the rows of q = 3.
    for (int q = 0; q < 4; ++q)
        for (int s = 0; s < 128; ++s) t.lps_range[128 * q + s] = kRangeLps[s >> 1][q];
    // On the LPS path the decoder inverts all bits of s, giving -1 - s, so its lookup at 128 + s
    // lands on 127 - s without a branch. State 0 with MPS 0 goes to entry 127, which holds 1:
    // still state 0, but with MPS 1.
    for (int s = 0; s < 128; ++s) {
        const int p = s >> 1, mps = s & 1;
        const int next_mps = p >= 62 ? p : p + 1;
        t.transition[128 + s] = uint8_t(2 * next_mps + mps);
        // An LPS in state 0 swaps the meaning of the two symbols.
        t.transition[127 - s] = uint8_t(2 * kTransitionLps[p] + (mps ^ (p == 0 ? 1 : 0)));
    }
    // No shift brings 0 up to 256, so the loop below could not end for it.
    t.renorm_shift[0] = 9;
    for (int r = 1; r < 512; ++r) {
        int shift = 0;
        while ((r << shift) < 256) ++shift;
        t.renorm_shift[r] = uint8_t(shift);
    }
    return t;
}

}  // namespace

// The extern declaration in the header gives this constexpr object external linkage; without it
// the name would be local to this source file.
constexpr CabacTables h264_cabac_table_data = build_tables();

const CabacTables &h264_cabac_tables() { return h264_cabac_table_data; }

void cabac_decoder_prepare(CabacDecoder *) {}

uint32_t cabac_decoder_load_tail(CabacDecoder *decoder) {
    const uint8_t *p = decoder->read_pointer;
    const uint8_t *end = decoder->end;
    uint32_t pair = 0;
    // The pointer may already lie past the end from an earlier call; the pair then stays zero.
    if (p < end) {
        pair = uint32_t(p[0]) << 9;
        if (end - p >= 2) pair |= uint32_t(p[1]) << 1;
    }
    // Count what was consumed past the end, but only so far that
    // cabac_decoder_overrun can tell.
    const std::ptrdiff_t past = std::min<std::ptrdiff_t>((p - decoder->start) + 2 - (end - decoder->start), 4);
    // Starting one byte before the end, successive loads leave the pointer 1, 3 and then 4 bytes
    // past it.
    decoder->read_pointer = end + past;
    return pair;
}

void cabac_decoder_start(CabacDecoder *decoder, const uint8_t *data, int size) {
    decoder->start = data;
    decoder->read_pointer = data;
    // A negative size counts as empty data.
    decoder->end = data + std::max(size, 0);
    // Nine bits of codIOffset above bit 17, seven look-ahead bits, the marker at bit 9.
    decoder->low = (cabac_decoder_load_pair(decoder) << 9) | (1u << 9);
    decoder->range = 510;
}

// Loads take two bytes of look-ahead at a time, so a pointer up to two bytes past the end does not
// yet count as an overrun.
bool cabac_decoder_overrun(const CabacDecoder *decoder) { return decoder->read_pointer - decoder->end > 2; }

const uint8_t *cabac_decoder_byte_position(const CabacDecoder *decoder) {
    // The marker sits at bit 16 - (look-ahead bits still held).
    const int held = decoder->low ? 16 - __builtin_ctz(decoder->low) : 0;
    // Right after the start two bytes are loaded and the marker at bit 9 means 7 bits are held: 16
    // - 7 = 9 bits consumed, which rounds up to byte 2.
    const std::ptrdiff_t bits = 8 * (decoder->read_pointer - decoder->start) - held;
    return decoder->start + (bits + 7) / 8;
}
