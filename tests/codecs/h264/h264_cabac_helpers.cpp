/*
 * Turns known bins into a CABAC byte stream that a decoder can be checked against. Each bin
 * narrows an interval kept as low and range; renormalising doubles both and passes settled bits to
 * a byte packer, while undecided ones wait as a count. Decisions also update the caller's context
 * bytes, so the decoder has to start from equal states and take the bins in the same order. A
 * terminate bin of 1 flushes to a byte boundary, and raw bytes may only follow that. The residual
 * function drives the same encoder with a block's flags, levels and signs.
 */
#include "codecs/h264/h264_cabac_helpers.h"

#include <algorithm>

namespace {

// The standard's rangeTabLPS and transIdxLPS, typed again here so that the
// decoder's copies are checked against a second one.
constexpr uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};
// State 0 stays at 0 after a less probable bin, because decision() swaps the MPS there instead.
constexpr uint8_t kTransIdxLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

}  // namespace

// Packs bits most significant first; a byte reaches bytes_ only with its eighth bit.
void TestCabacEncoder::write_bit(int bit) {
    pending_ = (pending_ << 1) | uint32_t(bit & 1);
    if (++pending_bits_ == 8) {
        bytes_.push_back(uint8_t(pending_));
        pending_ = 0;
        pending_bits_ = 0;
    }
}

// The first bit after a start is dropped: low + range is then at most 510, so this top bit can
// only be 0. Outstanding bits follow as the inverse of the settled bit, so a 1 with two waiting
// writes 1, 0, 0.
void TestCabacEncoder::put_bit(int bit) {
    if (first_bit_)
        first_bit_ = false;
    else
        write_bit(bit);
    for (; outstanding_ > 0; --outstanding_) write_bit(1 - bit);
}

void TestCabacEncoder::renormalise() {
    // Leaves range at 256 or more, which the column lookup in decision() relies on. A range of 6
    // takes six doublings to reach 384.
    while (range_ < 256) {
        if (low_ < 256) {
            put_bit(0);
        } else if (low_ >= 512) {
            low_ -= 512;
            put_bit(1);
        } else {
            // With low in 256 to 511 the interval may still end on either side of 512, so the bit
            // is only counted until a later one settles it.
            low_ -= 256;
            ++outstanding_;
        }
        range_ <<= 1;
        low_ <<= 1;
    }
}

void TestCabacEncoder::decision(uint8_t *state, int bin) {
    int p = *state >> 1, mps = *state & 1;
    // Range is 256 to 510 here, so the shift gives 4 to 7 and the mask a column of 0 to 3. At 510
    // and state 0 the LPS part is 240, leaving 270 for the MPS.
    const uint32_t lps = kRangeLps[p][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != mps) {
        // The LPS owns the upper part of the interval, so low moves past the MPS part.
        low_ += range_;
        range_ = lps;
        if (p == 0) mps = 1 - mps;
        p = kTransIdxLps[p];
    } else {
        // An MPS climbs one state and stops at 62; state 63 is kept as it is.
        p = std::min(p + 1, 62);
        if (*state >> 1 == 63) p = 63;
    }
    *state = uint8_t(2 * p + mps);
    renormalise();
}

// Doubles low instead of halving range, so range needs no renormalising and the thresholds are
// twice those of renormalise().
void TestCabacEncoder::bypass(int bin) {
    low_ <<= 1;
    if (bin) low_ += range_;
    if (low_ >= 1024) {
        put_bit(1);
        low_ -= 1024;
    } else if (low_ < 512) {
        put_bit(0);
    } else {
        low_ -= 512;
        ++outstanding_;
    }
}

void TestCabacEncoder::terminate(int bin) {
    range_ -= 2;
    if (!bin) {
        renormalise();
        return;
    }
    // The bin of 1 takes the top two values of the range. Renormalising from 2 to 256 shifts seven
    // times, then the two top bits of low and a 1 are written and zeros fill the byte.
    low_ += range_;
    range_ = 2;
    renormalise();
    put_bit((low_ >> 9) & 1);
    write_bit((low_ >> 8) & 1);
    write_bit(1);
    while (pending_bits_) write_bit(0);
}

// Keeps the bytes already written and does not touch pending bits, so it needs a byte boundary.
void TestCabacEncoder::restart() {
    low_ = 0;
    range_ = 510;
    first_bit_ = true;
    outstanding_ = 0;
}

void TestCabacEncoder::raw_bytes(const std::vector<uint8_t> &bytes) {
    // Goes straight into bytes_, past the bit packer; without a terminate of 1 first, pending bits
    // would land behind these bytes.
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    restart();
}

// Writes the coded flag, then the significance map forwards, then levels and signs backwards. A
// category 5 block needs a nonzero coefficient, since it has no flag to say it is empty.
void encode_test_cabac_residual(TestCabacEncoder *e, uint8_t *states, int category,
                                const std::vector<int> &coefficients, int a, int b, bool field) {
    static constexpr int kBlockOffset[5] = {0, 15, 29, 44, 47};
    static constexpr int kLevelOffset[5] = {0, 10, 20, 30, 39};
    static constexpr uint8_t kSig8x8Frame[63] = {
        0, 1, 2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
        3, 6, 7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
        14, 10, 9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9, 11, 12, 13, 11, 14, 10, 12};
    static constexpr uint8_t kSig8x8Field[63] = {
        0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,  6,  9,  10, 10, 8,
        11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,
        10, 10, 8,  13, 13, 9,  9,  10, 10, 8,  13, 13, 9,  9,  10, 10, 14, 14, 14, 14, 14};
    static constexpr uint8_t kLast8x8[63] = {
        0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
        3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

    const int count = int(coefficients.size());
    int last = -1;
    for (int i = 0; i < count; ++i)
        if (coefficients[i]) last = i;
    if (category != 5) {
        // Category 2 with both neighbour bits set uses context 85 + 8 + 3 = 96.
        e->decision(states + 85 + 4 * category + a + 2 * b, last >= 0);
        if (last < 0) return;
    }
    // The final position gets no flags: if no earlier coefficient was marked last, it is implied
    // to be nonzero.
    for (int i = 0; i < count - 1; ++i) {
        const int significant = coefficients[i] != 0;
        uint8_t *sig, *end;
        if (category == 5) {
            sig = states + (field ? 436 + kSig8x8Field[i] : 402 + kSig8x8Frame[i]);
            end = states + (field ? 451 : 417) + kLast8x8[i];
        } else {
            sig = states + (field ? 277 : 105) + kBlockOffset[category] + i;
            end = states + (field ? 338 : 166) + kBlockOffset[category] + i;
        }
        e->decision(sig, significant);
        if (significant) {
            e->decision(end, i == last);
            if (i == last) break;
        }
    }
    uint8_t *levels = states + (category == 5 ? 426 : 227 + kLevelOffset[category]);
    // Counts of earlier levels equal to one and above one, in coding order, which choose the
    // contexts below.
    int eq1 = 0, gt1 = 0;
    for (int i = last; i >= 0; --i) {
        if (!coefficients[i]) continue;
        const int value = (coefficients[i] < 0 ? -coefficients[i] : coefficients[i]) - 1;
        // Truncated unary prefix of at most 14 bins, then an order-0 Exp-Golomb suffix.
        const int prefix = std::min(value, 14);
        // A value of 2 gives 1, 1, 0; from 14 up there are fourteen ones and no closing zero.
        for (int bin = 0; bin < std::min(prefix + 1, 14); ++bin) {
            // The first bin uses context 0 once a level above one has been seen; category 3 has
            // one context fewer for the later bins.
            const int inc = bin == 0 ? (gt1 ? 0 : std::min(4, 1 + eq1)) : 5 + std::min(4 - (category == 3), gt1);
            e->decision(levels + inc, bin < prefix);
        }
        if (value >= 14) {
            // A magnitude of 18 leaves suffix 3, written as 1, 1, 0 and then the two bits 00.
            int suffix = value - 14, k = 0;
            while (suffix >= (1 << k)) {
                e->bypass(1);
                suffix -= 1 << k;
                ++k;
            }
            e->bypass(0);
            while (k--) e->bypass((suffix >> k) & 1);
        }
        e->bypass(coefficients[i] < 0);
        // Counted after coding, so a level never affects its own contexts.
        if (value == 0)
            ++eq1;
        else
            ++gt1;
    }
}
