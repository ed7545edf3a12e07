// The plain block quantiser of the shared encoder, its reciprocal tables and
// the small block routines around quantisation (noise reduction, clamping,
// elimination of lone levels, squared error, the MPEG matrix writer).
#include <cstring>

#include "codec/macroblock_decision.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/block_video_quantise_internal.h"
#include "dsp/dct.h"
#include "dsp/dsp_tables.h"
#include "dsp/block_ops.h"
#include "util/log.h"

namespace {

// Weight of a lone +-1 level by the zero run before it: a level right after
// another costs many bits for little, far ones are nearly free to drop.
constexpr uint8_t kLoneLevelWeight[64] = {
    3, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

}  // namespace

// Transforms the block in place, applies noise reduction if its sums exist, and quantises intra DC
// here so that the level loop can begin at coefficient 1. The order matters: noise reduction works
// on coefficients, before any division. q selects a row of tables that are built for 1..31 only.
int block_video_quantise_start(MpegVideoState *s, int16_t block[64], int n, int q, QuantiseStart *out) {
    s->dsp_kit.forward_dct(block);
    if (s->noise_error_sums) s->reduce_noise(s, block);
    if (s->macroblock_is_intra) {
        int d, rounding;
        if (s->advanced_intra) {
            d = 8;
            rounding = 4;
        } else {
            d = 8 * (n < 4 ? s->luma_dc_scale : s->chroma_dc_scale);
            if (d <= 0) d = 8;  // a state whose DC scale was never set
            rounding = d >> 1;
        }
        // With a DC scale of 8 the divisor is 64, so 1000 becomes (1000 + 32) / 64 = 16.
        block[0] = static_cast<int16_t>((block[0] + rounding) / d);
        out->table = s->intra_quantiser_table[q];
        out->start = 1;
        out->dc_divisor = d;
    } else {
        out->table = s->inter_quantiser_table[q];
        out->start = 0;
        out->dc_divisor = 0;
    }
    return out->start;
}

// Multiplies by reciprocals in 1/2^22 instead of dividing. For a divisor of 64 the entry is 65536:
// coefficient 200 with a bias of 2^20 gives 14155776 >> 22 = 3, and -200 gives -3. Returns the
// last scan position with a level, or start - 1 if there is none.
int block_video_quantise_levels(int16_t block[64], const int32_t table[64], const uint8_t rank[64], int start,
                                int64_t bias, int64_t *levels_or) {
    // The largest product magnitude that still rounds to level 0 once the bias is added.
    const int64_t threshold = (int64_t{1} << 22) - 1 - bias;
    int last = start - 1;
    int64_t any = 0;
    for (int j = start; j < 64; j++) {
        const int64_t p = int64_t(block[j]) * table[j];
        if (!quantise_significant(p, threshold)) {
            block[j] = 0;
            continue;
        }
        const int64_t level = p > 0 ? (p + bias) >> 22 : (bias - p) >> 22;
        // Collects magnitudes before they are narrowed to 16 bits. The OR is never below the
        // largest level (5 and 10 give 15), and it exceeds a bound of the form 2^k - 1 exactly
        // when some level does.
        any |= level;
        block[j] = static_cast<int16_t>(p > 0 ? level : -level);
        // The loop runs in natural order, not scan order, so the last position is the maximum rank
        // rather than the final hit.
        if (rank[j] > last) last = rank[j];
    }
    *levels_or = any;
    return last;
}

int block_video_encoder_quantise_block(MpegVideoState *s, int16_t block[64], int n, int q, int *overflow) {
    QuantiseStart st;
    const int start = block_video_quantise_start(s, block, n, q, &st);
    // Rounding biases are in 1/256 of a level; 2^14 brings them to the 2^22 scale of the products,
    // so 64 becomes 2^20, a quarter of a level. A start of 1 marks an intra block.
    const int64_t bias = int64_t(start ? s->intra_rounding_bias : s->inter_rounding_bias) * (1 << 14);
    const uint8_t *rank = s->intra_scan.rank;
    int64_t levels = 0;
    int last;
#if defined(__i386__) || defined(__x86_64__)
    if ((s->dsp_kit.cpu_features & CpuFeature::Avx2) && bias >= BLOCK_VIDEO_QUANTISE_LEVELS_BIAS_MIN &&
        bias <= BLOCK_VIDEO_QUANTISE_LEVELS_BIAS_MAX)
        last = block_video_quantise_levels_avx2(block, st.table, rank, start, bias, &levels);
    else
#endif
        last = block_video_quantise_levels(block, st.table, rank, start, bias, &levels);
    *overflow = levels > s->highest_level;
    // Permutation comes after quantising because the reciprocals and ranks are indexed by natural
    // position. From here on, levels are found through intra_scan.permutated.
    if (s->dsp_kit.permutation_kind != IdctPermutation::Identity && last >= start)
        dsp_permute_block(block, s->dsp_kit.coefficient_permutation, s->intra_scan.scan, last);
    return last;
}

// Shrinks each coefficient towards zero by its offset without crossing it, and gathers statistics
// separately for intra and inter blocks. The sums take the magnitude before shrinking: -20 with
// offset 10 adds 20 and leaves -10, while -7 becomes 0.
void block_video_encoder_denoise_block(MpegVideoState *s, int16_t block[64]) {
    const int intra = s->macroblock_is_intra ? 1 : 0;
    s->noise_block_counts[intra]++;
    int32_t *sums = s->noise_error_sums[intra];
    const uint16_t *offsets = s->noise_offsets[intra];
    for (int i = 0; i < 64; i++) {
        int x = block[i];
        if (!x) continue;
        if (x > 0) {
            sums[i] += x;
            x -= offsets[i];
            if (x < 0) x = 0;
        } else {
            sums[i] -= x;
            x += offsets[i];
            if (x > 0) x = 0;
        }
        block[i] = static_cast<int16_t>(x);
    }
}

// Fills the reciprocal rows for q_first..q_last, limited to 1..31; row 0 is never written. The
// entry format depends on kit->forward_dct, so the transform must be chosen first and the tables
// rebuilt if it changes. matrix is read in permutated positions, while the rows are indexed by
// natural ones.
void block_video_encoder_build_quantiser_tables(const DspKit *kit, int32_t table[32][64], uint16_t table16[32][2][64],
                                                const uint16_t matrix[64], int bias, int q_first, int q_last,
                                                int first_coefficient) {
    if (q_first < 1) q_first = 1;
    if (q_last > 31) q_last = 31;
    const bool plain = kit->forward_dct == dct_forward_default || kit->forward_dct == dct_forward_alternative_b;
    const bool scaled = kit->forward_dct == dct_forward_alternative_a;
    int shift = 0;
    for (int q = q_first; q <= q_last; q++) {
        for (int i = 0; i < 64; i++) {
            // A zero matrix entry is refused by the encoder set-up; never divide by it here.
            int64_t qm = int64_t(q) * matrix[kit->coefficient_permutation[i]];
            if (qm < 1) qm = 1;
            if (scaled) {
                // This transform's output carries a scale per coefficient, with 2^14 meaning 1, so
                // the reciprocal removes that scale as well as the divisor.
                table[q][i] = static_cast<int32_t>((int64_t{1} << 36) / (qm * dct_alternative_a_scale[i]));
            } else {
                table[q][i] = static_cast<int32_t>((int64_t{1} << 22) / qm);
                if (!plain && table16) {
                    int r = static_cast<int16_t>(65536 / qm);
                    // Divisors 1 and 2 give 65536 and 32768, which wrap to 0 and -32768 in 16
                    // bits; the largest positive value takes their place and also keeps the
                    // division below from seeing zero.
                    if (r == 0 || r == -32768) r = 32767;
                    const unsigned ur = static_cast<unsigned>(r);
                    table16[q][0][i] = static_cast<uint16_t>(r);
                    // The bias converted to coefficient units: bias 64 with divisor 64 (r = 1024)
                    // gives 16896 / 1024 = 16, a quarter of the divisor.
                    table16[q][1][i] = static_cast<uint16_t>(
                        bias > 0 ? (bias * 256 + int(ur >> 1)) / int(ur) : (bias * 256 - int(ur >> 1)) / int(ur));
                }
            }
        }
        for (int i = first_coefficient; i < 64; i++) {
            // shift only grows, so it ends as the worst excess over 31 bits among all rows. A
            // divisor of 1 gives 8191 * 2^22 and needs 4; from 16 upwards none is needed. It
            // serves the message below only.
            const int64_t largest = scaled ? (int64_t(dct_alternative_a_scale[i]) * 8191) >> 14 : 8191;
            while (shift < 22 && ((largest * table[q][i]) >> shift) > 2147483647) shift++;
        }
    }
    // The plain and trellis quantisers form their products in 64 bits, so a
    // large reciprocal cannot wrap; the levels it gives past highest_level
    // are reported as overflow and clamped by the caller.
    if (shift)
        log_message(nullptr, LogLevel::Info,
                    "the quantiser matrix gives products above %d bits from coefficient %d on; levels past the "
                    "codable range are clamped\n",
                    31 + shift, first_coefficient);
}

// Clears a block whose few +-1 levels are not worth coding. A negative threshold lets DC be scored
// and cleared too; otherwise a DC of +-1 is passed over and DC survives. Scan levels 0, 1, 0, 0, 1
// score 2 + 2 = 4, so threshold 5 drops them and 4 keeps them.
void block_video_encoder_drop_lone_coefficients(MpegVideoState *s, int n, int threshold) {
    int skip_dc = 1;
    if (threshold < 0) {
        skip_dc = 0;
        threshold = -threshold;
    }
    const int last = s->last_coded_position[n];
    if (last <= skip_dc - 1) return;
    int16_t *block = s->blocks + 64 * n;
    const uint8_t *order = s->intra_scan.permutated;
    int score = 0, run = 0;
    for (int i = 0; i <= last && i < 64; i++) {
        const int level = block[order[i]] < 0 ? -block[order[i]] : block[order[i]];
        if (level == 1) {
            if (skip_dc && i == 0) continue;
            score += kLoneLevelWeight[run];
            run = 0;
        } else if (level > 1) {
            // One level of magnitude 2 or more, DC included, keeps the whole block.
            return;
        } else {
            run++;
        }
    }
    if (score >= threshold) return;
    for (int i = skip_dc; i <= last && i < 64; i++) block[order[i]] = 0;
    s->last_coded_position[n] = block[0] ? 0 : -1;
}

// Expects levels already in permutated positions. Intra DC is left alone, as it has its own
// divisor and is not an AC level.
void block_video_encoder_clip_coefficients(MpegVideoState *s, int16_t block[64], int last_index) {
    const int lowest = s->lowest_level, highest = s->highest_level;
    const uint8_t *order = s->intra_scan.permutated;
    int clamped = 0;
    if (last_index > 63) last_index = 63;
    for (int i = s->macroblock_is_intra ? 1 : 0; i <= last_index; i++) {
        const int j = order[i];
        const int level = block[j];
        if (level > highest) {
            block[j] = static_cast<int16_t>(highest);
            clamped++;
        } else if (level < lowest) {
            block[j] = static_cast<int16_t>(lowest);
            clamped++;
        }
    }
    if (clamped && s->session && s->session->macroblock_decision == MacroblockDecision::Simple)
        log_message(s->session, LogLevel::Info, "%d coefficients clamped to %d..%d\n", clamped, lowest, highest);
}

uint32_t block_video_encoder_sum_squared_error(MpegVideoState *s, const uint8_t *a, const uint8_t *b, int width,
                                               int height, int stride) {
    if (width == 16 && height == 16) return static_cast<uint32_t>(s->dsp_kit.compare_squared_diff[0](s, a, b, stride, 16));
    if (width == 8 && height == 8) return static_cast<uint32_t>(s->dsp_kit.compare_squared_diff[1](s, a, b, stride, 8));
    // Other sizes go through a table of squares indexed by a signed difference, -255..255, so its
    // pointer must have valid entries on both sides of zero.
    uint32_t sum = 0;
    for (int y = 0; y < height; y++, a += stride, b += stride)
        for (int x = 0; x < width; x++) sum += static_cast<uint32_t>(dsp_squares_table[a[x] - b[x]]);
    return sum;
}

// Writes a 0 bit for a null matrix, otherwise a 1 bit and 64 bytes in zigzag order. The matrix
// must be in natural order, and only the low 8 bits of an entry are written.
void block_video_encoder_write_quant_matrix(BitWriter *w, const uint16_t *matrix) {
    if (!matrix) {
        bitwriter_put_bit(w, 0);
        return;
    }
    bitwriter_put_bit(w, 1);
    for (int i = 0; i < 64; i++) bitwriter_put_bits(w, 8, matrix[dsp_zigzag_direct[i]] & 0xFF);
}

namespace {

// Floor of the square root, one result bit at a time.
unsigned integer_sqrt(unsigned v) {
    // bit starts at the largest power of four not above v. For 200 it runs through 64, 16, 4 and 1
    // while root goes 64, 48, 28, 14; for 0 it shifts out and the result is 0.
    unsigned root = 0, bit = 1u << 30;
    while (bit > v) bit >>= 2;
    while (bit) {
        if (v >= root + bit) {
            v -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return root;
}

// Roots below 128 come from a table built at compile time.
struct SmallRoots {
    uint8_t value[128];
    constexpr SmallRoots() : value() {
        for (int v = 0, r = 0; v < 128; v++) {
            while ((r + 1) * (r + 1) <= v) r++;
            value[v] = static_cast<uint8_t>(r);
        }
    }
};
constexpr SmallRoots kSmallRoots;

}  // namespace

// Each weight is 36 times the standard deviation of the 3x3 neighbourhood, cut off at the block
// border so that no sample outside the 8x8 is read. A flat area gives 0; a corner with samples 0,
// 0, 255, 255 gives 36 * 510 / 4 = 4590.
void block_video_encoder_block_weights(int16_t weights[64], const uint8_t *pixels, int stride) {
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            int sum = 0, squares = 0, count = 0;
            for (int y2 = y > 0 ? y - 1 : 0; y2 < (y + 2 < 8 ? y + 2 : 8); y2++) {
                for (int x2 = x > 0 ? x - 1 : 0; x2 < (x + 2 < 8 ? x + 2 : 8); x2++) {
                    const int v = pixels[x2 + y2 * stride];
                    sum += v;
                    squares += v * v;
                    count++;
                }
            }
            // Equals count squared times the variance, which avoids a division before the root and
            // cannot be negative; dividing the root by count below gives the deviation.
            const unsigned spread = static_cast<unsigned>(count * squares - sum * sum);
            const unsigned root = spread < 128 ? kSmallRoots.value[spread] : integer_sqrt(spread);
            weights[8 * y + x] = static_cast<int16_t>(36 * int(root) / count);
        }
    }
}
