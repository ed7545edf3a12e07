// Residual blocks of CABAC slices: coded_block_flag, the significance map
// and the levels, stored at their scan positions.
#include "codecs/h264/h264_cabac.h"

namespace {

// Context offsets of categories 0-4 inside the significance and level groups.
constexpr int kSignificanceOffset[5] = {0, 15, 29, 44, 47};
// Category 3 takes nine level contexts where the others take ten: with at most four coefficients,
// greater_than_one peaks at 3, so the highest index is 5 + 3 = 8.
constexpr int kLevelOffset[5] = {0, 10, 20, 30, 39};

// 8x8 blocks: significance context by scan index for frame and field
// macroblocks, and the last-coefficient context shared by both.
constexpr uint8_t kSignificance8x8[2][63] = {
    {
        0,  1,  2,  3,  4,  5,  5,  4,  4,  3,  3,  4,  4,  4,  5,  5,  4,  4,  4,  4,  3,
        3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,  7,  6,  11, 12, 13, 11, 6,  7,  8,  9,
        14, 10, 9,  8,  6,  11, 12, 13, 11, 6,  9,  14, 10, 9,  11, 12, 13, 11, 14, 10, 12,
    },
    {
        0,  1,  1,  2,  2,  3,  3,  4,  5,  6,  7,  7,  7,  8,  4,  5,  6,  9,  10, 10, 8,
        11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,  10, 10, 8,  11, 12, 11, 9,  9,
        10, 10, 8,  13, 13, 9,  9,  10, 10, 8,  13, 13, 9,  9,  10, 10, 14, 14, 14, 14, 14,
    },
};
// Index 63 has no entry because its significance is inferred, never read.
constexpr uint8_t kLast8x8[63] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8,
};

// A valid 16-bit level needs at most 15 prefix bins of its Exp-Golomb
// suffix; more is damage.
constexpr int kMaxSuffixPrefix = 16;

}  // namespace

// Returns 0 for a decoded or uncoded block and -1 for a damaged level. Only nonzero coefficients
// are written, so other entries of block keep their previous contents. Category 5 ignores
// max_coefficients.
int decode_h264_cabac_residual(H264DecoderState *h, int16_t *block, int category, int n, const uint8_t *scan,
                               const uint32_t *scale, int max_coefficients) {
    // Decoding advances this local copy, so every return must store it back or the next syntax
    // element starts at a stale position.
    CabacDecoder c = h->cabac_decoder;
    uint8_t *const states = h->cabac_states;
    uint8_t *const nz = h->non_zero_count_cache;
    const bool field = h->mb_field_decoding_flag != 0;
    // Categories 0 and 3 leave this at 0 and keep their flags in the coded block pattern instead.
    // For category 5, n & 12 selects the first 4x4 block of the 8x8 block, e.g. 6 becomes 4.
    int cache_position = 0;
    if (category == 1 || category == 2)
        cache_position = h264_block_cache_position[n & 15];
    else if (category == 4)
        cache_position = h264_block_cache_position[16 + (n & 7)];
    else if (category == 5)
        cache_position = h264_block_cache_position[n & 12];

    if (category != 5) {
        int a, b;
        if (category == 0) {
            a = (h->left_coded_block_pattern >> 8) & 1;
            b = (h->top_coded_block_pattern >> 8) & 1;
        } else if (category == 3) {
            // Bits 6 and 7 match the 0x40 << n stored below for n = 0 and 1.
            a = (h->left_coded_block_pattern >> (6 + n)) & 1;
            b = (h->top_coded_block_pattern >> (6 + n)) & 1;
        } else {
            // The cache is eight entries wide, so -1 is the left neighbour and -8 the one above.
            a = nz[cache_position - 1] != 0;
            b = nz[cache_position - 8] != 0;
        }
        // Category 2 with both neighbours coded uses state 85 + 8 + 1 + 2 = 96.
        if (!cabac_decoder_decode_decision(&c, states + 85 + 4 * category + a + 2 * b)) {
            // Later blocks derive their a and b from this entry, so an old count must not survive.
            if (category != 0 && category != 3) nz[cache_position] = 0;
            h->cabac_decoder = c;
            return 0;
        }
    }

    // Scan indices of the significant coefficients, in scan order.
    uint8_t significant[64];
    int count = 0;
    const int last_index = max_coefficients - 1;
    if (category != 5) {
        uint8_t *const sig = states + (field ? 277 : 105) + kSignificanceOffset[category];
        uint8_t *const last = sig + 61;
        int i = 0;
        for (; i < last_index; ++i) {
            if (cabac_decoder_decode_decision(&c, sig + i)) {
                significant[count++] = uint8_t(i);
                if (cabac_decoder_decode_decision(&c, last + i)) break;
            }
        }
        // Running out of indices without a last flag means the final coefficient is significant
        // without being coded. A break always leaves i below last_index.
        if (i == last_index) significant[count++] = uint8_t(last_index);
    } else {
        uint8_t *const sig = states + (field ? 436 : 402);
        uint8_t *const last = states + (field ? 451 : 417);
        const uint8_t *const offsets = kSignificance8x8[field];
        int i = 0;
        for (; i < 63; ++i) {
            if (cabac_decoder_decode_decision(&c, sig + offsets[i])) {
                significant[count++] = uint8_t(i);
                if (cabac_decoder_decode_decision(&c, last + kLast8x8[i])) break;
            }
        }
        if (i == 63) significant[count++] = 63;
    }

    switch (category) {
    case 0: h->coded_block_pattern_table[h->s.macroblock_x + h->s.macroblock_y * h->s.macroblock_pitch] |= 0x100; break;
    case 3:
        h->coded_block_pattern_table[h->s.macroblock_x + h->s.macroblock_y * h->s.macroblock_pitch] |=
            uint16_t(0x40 << (n & 1));
        break;
    case 5:
        // All four covered 4x4 entries get the count, so any neighbour lookup sees the 8x8 block
        // as coded.
        nz[cache_position] = nz[cache_position + 1] = nz[cache_position + 8] = nz[cache_position + 9] = uint8_t(count);
        break;
    default: nz[cache_position] = uint8_t(count); break;
    }

    uint8_t *const level_states = states + (category == 5 ? 426 : 227 + kLevelOffset[category]);
    int equal_to_one = 1, greater_than_one = 0;
    // Levels arrive in reverse scan order, and the context counters depend on that order.
    for (int k = count - 1; k >= 0; --k) {
        int level;
        // Levels 1, 1, 3 use contexts 1, 2, 3; after the 3, every later coefficient uses context
        // 0.
        const int first_context = greater_than_one ? 0 : (equal_to_one < 4 ? equal_to_one : 4);
        if (!cabac_decoder_decode_decision(&c, level_states + first_context)) {
            level = 1;
            ++equal_to_one;
        } else {
            uint8_t *const rest = level_states + 5 + (greater_than_one < 4 ? greater_than_one : 4);
            level = 2;
            while (level < 15 && cabac_decoder_decode_decision(&c, rest)) ++level;
            if (level == 15) {
                int m = 0;
                while (decode_h264_cabac_bypass(&c)) {
                    // Bounds the loop on damaged data and keeps the shifts by m within int.
                    // Coefficients already written stay in block on this exit.
                    if (++m > kMaxSuffixPrefix) {
                        h->cabac_decoder = c;
                        return -1;
                    }
                }
                int bits = 0;
                for (int j = 0; j < m; ++j) bits = (bits << 1) | decode_h264_cabac_bypass(&c);
                // With m = 2 and bits = 1 the level is 14 + 4 + 1 = 19; m = 0 gives 15, the
                // smallest escaped level.
                level = 14 + (1 << m) + bits;
            }
            ++greater_than_one;
        }
        // negative is 0 or -1, and the xor and subtraction negate only for -1: 5 becomes -6, then
        // -5.
        const int negative = -decode_h264_cabac_bypass(&c);
        level = (level ^ negative) - negative;
        // scale is indexed by block position, not scan index; a null scale stores the raw level.
        // Level 3 with scale 40 gives (120 + 32) >> 6 = 2.
        const int p = scan[significant[k]];
        // Scaled as a signed product, rounding as the dequantiser's tables expect.
        block[p] = scale ? int16_t(int32_t(uint32_t(level) * scale[p] + 32u) >> 6) : int16_t(level);
    }
    h->cabac_decoder = c;
    return 0;
}
