// The block encoder's quantisers against the quantisation rules written from
// the standards' reconstruction steps, round trips through the decoders'
// dequantisers, the trellis against the plain quantiser by rate and
// distortion, clamping at the level limits, noise shaping and the small
// block routines around them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_core_test_helpers.h"
#include "dsp/dct.h"
#include "dsp/dsp_tables.h"

namespace {

enum class Rule { H263, Mpeg4, Mpeg1 };

// Synthetic code lengths that grow with the run and the level's size, as
// every real table of these codecs does; the last-of-block form costs a bit
// more, an escape costs more than any table entry.
struct CodeLengths {
    uint8_t plain[64 * 128], last[64 * 128];
    CodeLengths() {
        for (int run = 0; run < 64; run++)
            for (int level = -64; level < 64; level++) {
                int a = std::abs(level), size = 0;
                while (a) size++, a >>= 1;
                const int bits = 2 + 2 * size + (run ? 1 + run / 3 : 0);
                plain[run * 128 + level + 64] = static_cast<uint8_t>(bits);
                last[run * 128 + level + 64] = static_cast<uint8_t>(bits + 1);
            }
    }
};
const CodeLengths kLengths;

// An encoder-side state for one quantisation rule: matrices, biases, limits,
// reciprocal tables and code lengths as the encoder set-up leaves them.
struct QuantFixture {
    CoreFixture f{0, 0};
    MpegVideoState *s = nullptr;
    std::vector<int32_t> intra_table = std::vector<int32_t>(32 * 64), inter_table = std::vector<int32_t>(32 * 64);
    std::vector<uint16_t> intra_table16 = std::vector<uint16_t>(32 * 128), inter_table16 = std::vector<uint16_t>(32 * 128);
    Rule rule;

    explicit QuantFixture(Rule r, int idct_choice = IdctChoice::Auto, int intra_bias = 999999,
                          int inter_bias = 999999, const uint16_t *user_intra = nullptr, int dct_choice = DctChoice::Auto)
        : rule(r) {
        s = f.s;
        f.session->idct_choice = idct_choice;
        f.session->dct_choice = dct_choice;
        s->encoding = 1;
        if (r == Rule::Mpeg1) {
            s->codec_id = CodecIdentifier::Mpeg1Video;
            s->output_format = MpegVideoFormat::Mpeg1;
        } else {
            s->codec_id = r == Rule::Mpeg4 ? CodecIdentifier::Mpeg4Part2 : CodecIdentifier::H263;
            s->mpeg_quantiser = r == Rule::Mpeg4;
        }
        EXPECT_EQ(mpeg_video_allocate(s), 0);
        mpeg_video_install_dequantisers(s);
        const uint8_t *perm = s->dsp_kit.coefficient_permutation;
        for (int i = 0; i < 64; i++) {
            uint16_t intra = 16, inter = 16;  // H.263: one step for every coefficient
            if (r == Rule::Mpeg4) {
                intra = mpeg4_default_intra_matrix[i];
                inter = mpeg4_default_inter_matrix[i];
            } else if (r == Rule::Mpeg1) {
                intra = mpeg1_default_intra_matrix[i];
                inter = mpeg1_default_non_intra_matrix[i];
            }
            if (user_intra) intra = user_intra[i];
            s->intra_quant_matrix[perm[i]] = intra;
            s->inter_quant_matrix[perm[i]] = inter;
        }
        // The encoder's default biases: a quarter-step dead zone for H.263
        // inter blocks, 96/256 up for matrix intra blocks.
        s->intra_rounding_bias = intra_bias != 999999 ? intra_bias : r == Rule::H263 ? 0 : 96;
        s->inter_rounding_bias = inter_bias != 999999 ? inter_bias : r == Rule::H263 ? -64 : 0;
        s->lowest_level = r == Rule::H263 ? -127 : r == Rule::Mpeg1 ? -255 : -2048;
        s->highest_level = r == Rule::H263 ? 127 : r == Rule::Mpeg1 ? 255 : 2047;
        s->intra_quantiser_table = reinterpret_cast<int32_t (*)[64]>(intra_table.data());
        s->inter_quantiser_table = reinterpret_cast<int32_t (*)[64]>(inter_table.data());
        s->intra_quantiser_table16 = reinterpret_cast<uint16_t (*)[2][64]>(intra_table16.data());
        s->inter_quantiser_table16 = reinterpret_cast<uint16_t (*)[2][64]>(inter_table16.data());
        block_video_encoder_build_quantiser_tables(&s->dsp_kit, s->intra_quantiser_table, s->intra_quantiser_table16,
                                                   s->intra_quant_matrix, s->intra_rounding_bias, 1, 31, 1);
        block_video_encoder_build_quantiser_tables(&s->dsp_kit, s->inter_quantiser_table, s->inter_quantiser_table16,
                                                   s->inter_quant_matrix, s->inter_rounding_bias, 1, 31, 0);
        s->intra_code_lengths = s->inter_code_lengths = kLengths.plain;
        s->intra_last_code_lengths = s->inter_last_code_lengths = kLengths.last;
        s->escape_code_length = 30;
        s->reduce_noise = block_video_encoder_denoise_block;
    }

    void set_quantiser(int q) {
        mpeg_video_set_qscale(s, q);
        // The encoder's lambda of this quantiser (q = (lambda * 139 + 8192) >> 14).
        s->rd_lambda = (q * 16384 + 69) / 139;
        s->rd_lambda_squared = (s->rd_lambda * s->rd_lambda + 64) >> 7;
    }
    // Reconstruction step of a coefficient at natural position j, in the
    // forward transform's scale (8 times orthonormal): 2Q for H.263, Q x W / 8
    // for the matrix rules (14496-2 7.4.4.1, 11172-2 2.4.4).
    double step(bool intra, int j, int q) const {
        if (rule == Rule::H263) return 16.0 * q;
        const uint16_t *m = intra ? s->intra_quant_matrix : s->inter_quant_matrix;
        return double(q) * m[s->dsp_kit.coefficient_permutation[j]];
    }
};

// A block of samples (intra) or of differences (inter) with detail in every frequency.
void random_block(std::mt19937 &rng, int16_t block[64], bool intra, int amplitude) {
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    const int base = intra ? 128 : 0;
    for (int i = 0; i < 64; i++) {
        int v = base + d(rng) + ((i & 7) < 4 ? amplitude / 3 : -amplitude / 3);
        if (intra) v = v < 0 ? 0 : v > 255 ? 255 : v;
        block[i] = static_cast<int16_t>(v);
    }
}

void forward(const MpegVideoState *s, const int16_t in[64], int16_t out[64]) {
    std::memcpy(out, in, 128);
    s->dsp_kit.forward_dct(out);
}

// Level of natural position j in a quantised block (levels lie at permutated positions).
int level_at(const MpegVideoState *s, const int16_t *block, int j) { return block[s->dsp_kit.coefficient_permutation[j]]; }

// floor(|x| / step + bias / 256) with the sign of x; NaN-free: the caller skips
// values within rounding of a boundary (the reciprocals are truncated to 22 bits).
bool rule_level(double x, double step, int bias, int *level) {
    const double r = std::fabs(x) / step + bias / 256.0;
    if (std::fabs(r - std::round(r)) < 1e-4) return false;
    const int l = r < 0 ? 0 : static_cast<int>(std::floor(r));
    *level = x < 0 ? -l : l;
    return true;
}

int last_scan_index(const MpegVideoState *s, const int16_t *block, int start) {
    int last = start - 1;
    for (int i = start; i < 64; i++)
        if (block[s->intra_scan.permutated[i]]) last = i;
    return last;
}

// Quantised levels follow the rules for every coefficient, the intra DC
// takes its own step, and the result names the last level in scan order.
TEST(QuantiseTest, PlainQuantiserFollowsTheRules) {
    struct Case {
        const char *name;
        Rule rule;
        int idct_choice;
        bool intra;
        int q;
        int dct_choice = DctChoice::Auto;
    };
    const Case cases[] = {
        {"h263 inter scaled transform", Rule::H263, IdctChoice::Auto, false, 4, DctChoice::AlternativeA},
        {"mpeg4 intra scaled transform", Rule::Mpeg4, IdctChoice::Auto, true, 3, DctChoice::AlternativeA},
        {"mpeg1 inter transform b", Rule::Mpeg1, IdctChoice::Auto, false, 6, DctChoice::AlternativeB},
        {"h263 inter q1", Rule::H263, IdctChoice::Auto, false, 1},
        {"h263 inter q7", Rule::H263, IdctChoice::Auto, false, 7},
        {"h263 intra q4", Rule::H263, IdctChoice::Auto, true, 4},
        {"h263 intra q31", Rule::H263, IdctChoice::Auto, true, 31},
        {"h263 inter permuted transform", Rule::H263, IdctChoice::Alternative, false, 3},
        {"mpeg4 intra q2", Rule::Mpeg4, IdctChoice::Auto, true, 2},
        {"mpeg4 inter q9", Rule::Mpeg4, IdctChoice::Auto, false, 9},
        {"mpeg4 intra permuted transform", Rule::Mpeg4, IdctChoice::Alternative, true, 5},
        {"mpeg1 intra q3", Rule::Mpeg1, IdctChoice::Auto, true, 3},
        {"mpeg1 inter q12", Rule::Mpeg1, IdctChoice::Auto, false, 12},
    };
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        QuantFixture qf(c.rule, c.idct_choice, 999999, 999999, nullptr, c.dct_choice);
        MpegVideoState *s = qf.s;
        qf.set_quantiser(c.q);
        s->macroblock_is_intra = c.intra;
        const int bias = c.intra ? s->intra_rounding_bias : s->inter_rounding_bias;
        // The scaled transform's output carries its factor, which its reciprocals undo.
        const bool scaled = s->dsp_kit.forward_dct == dct_forward_alternative_a;
        ASSERT_EQ(scaled, c.dct_choice == DctChoice::AlternativeA) << c.name;
        for (int trial = 0; trial < 40; trial++) {
            int16_t source[64], x[64], block[64];
            random_block(rng, source, c.intra, 20 + trial * 6);
            forward(s, source, x);
            std::memcpy(block, source, sizeof block);
            int overflow = -1;
            const int n = trial & 3 ? 0 : 4;
            const int last = block_video_encoder_quantise_block(s, block, n, c.q, &overflow);
            int largest = 0, bits = 0;
            for (int j = c.intra ? 1 : 0; j < 64; j++) {
                largest = std::max(largest, std::abs(level_at(s, block, j)));
                bits |= std::abs(level_at(s, block, j));
                int expected;
                const double coefficient = scaled ? x[j] * 16384.0 / dct_alternative_a_scale[j] : x[j];
                // The scaled transform rounds after its factor: allow its rounding.
                if (scaled) {
                    const double r = std::fabs(coefficient) / qf.step(c.intra, j, c.q) + bias / 256.0;
                    const double margin = 16384.0 / dct_alternative_a_scale[j] / qf.step(c.intra, j, c.q);
                    if (std::fabs(r - std::round(r)) < margin) continue;
                }
                if (!rule_level(coefficient, qf.step(c.intra, j, c.q), bias, &expected)) continue;
                EXPECT_EQ(level_at(s, block, j), expected) << c.name << " trial " << trial << " position " << j;
            }
            // A level past the limit is always reported; the test may also
            // report when only the magnitudes' bits together pass it.
            if (largest > s->highest_level) {
                EXPECT_EQ(overflow, 1) << c.name;
            } else if (bits <= s->highest_level) {
                EXPECT_EQ(overflow, 0) << c.name;
            }
            if (c.intra) {  // the scaled transform leaves the DC unscaled
                const int d = 8 * (n < 4 ? s->luma_dc_scale : s->chroma_dc_scale);
                EXPECT_EQ(block[0], (x[0] + d / 2) / d) << c.name;
            }
            EXPECT_EQ(last, last_scan_index(s, block, c.intra ? 1 : 0)) << c.name << " trial " << trial;
        }
    }
}

// Dequantised by the decoders' own rules, every coefficient lands within the
// interval the bias leaves around it: half a step either way when rounding
// to the nearest reconstruction point.
TEST(QuantiseTest, RoundTripThroughTheDequantisersStaysWithinTheStep) {
    struct Case {
        const char *name;
        Rule rule;
        bool intra;
        int bias;  // chosen so that the rule rounds to its nearest reconstruction point
        int q;
    };
    // H.263 and the matrix inter rules reconstruct at (L + 1/2) steps (bias 0
    // is nearest); the matrix intra rule at L steps (bias 128).
    const Case cases[] = {
        {"h263 inter", Rule::H263, false, 0, 6},   {"h263 intra", Rule::H263, true, 0, 3},
        {"mpeg4 inter", Rule::Mpeg4, false, 0, 4}, {"mpeg4 intra", Rule::Mpeg4, true, 128, 8},
        {"mpeg1 inter", Rule::Mpeg1, false, 0, 5}, {"mpeg1 intra", Rule::Mpeg1, true, 128, 2},
    };
    std::mt19937 rng(11);
    for (const Case &c : cases) {
        QuantFixture qf(c.rule, IdctChoice::Auto, c.bias, c.bias);
        MpegVideoState *s = qf.s;
        qf.set_quantiser(c.q);
        s->macroblock_is_intra = c.intra;
        double worst = 0;
        for (int trial = 0; trial < 60; trial++) {
            int16_t source[64], x[64], block[64];
            random_block(rng, source, c.intra, 30 + trial * 3);
            forward(s, source, x);
            std::memcpy(block, source, sizeof block);
            int overflow;
            s->last_coded_position[0] = block_video_encoder_quantise_block(s, block, 0, c.q, &overflow);
            int16_t levels[64];
            std::memcpy(levels, block, sizeof levels);
            (c.intra ? s->dequantise_intra : s->dequantise_inter)(s, block, 0, c.q);
            for (int j = c.intra ? 1 : 0; j < 64; j++) {
                // The dequantised value is the orthonormal coefficient; x is 8 times it.
                const double step = qf.step(c.intra, j, c.q) / 8;
                const double error = level_at(s, block, j) - x[j] / 8.0;
                // Slack: the transform's rounding, the dequantisers' truncation,
                // MPEG-1's odd values and the mismatch control's change of the
                // last coefficient.
                const double slack = (c.rule == Rule::Mpeg1 ? 2.5 : 1.2) / step;
                if (level_at(s, levels, j) == 0) {
                    // A zero level: the coefficient lay inside the zero interval.
                    const double zero_interval = c.rule == Rule::H263 || !c.intra ? 1.0 : 0.5;
                    EXPECT_LE(std::fabs(x[j] / 8.0) / step, zero_interval + slack) << c.name << " position " << j;
                } else {
                    EXPECT_LE(std::fabs(error) / step, 0.5 + slack) << c.name << " position " << j;
                    worst = std::max(worst, std::fabs(error) / step);
                }
            }
        }
        EXPECT_GT(worst, 0.3) << c.name;  // the bound is met by real errors, not by empty blocks
    }
}

// Rate and distortion of a block of levels, measured independently: the
// squared error of the decoder's dequantised coefficients against the
// transformed block plus lambda times the bits of the code-length tables
// (escapes for levels outside them; the last level by the last-of-block
// table for H.263, an end-of-block code of two bits otherwise).
int64_t rate_distortion(MpegVideoState *s, const int16_t levels[64], const int16_t x[64], bool intra, int q,
                        bool h263) {
    int16_t deq[64];
    std::memcpy(deq, levels, sizeof deq);
    const int start = intra ? 1 : 0;
    s->last_coded_position[0] = last_scan_index(s, levels, start);
    (intra ? s->dequantise_intra : s->dequantise_inter)(s, deq, 0, q);
    int64_t distortion = 0;
    for (int j = start; j < 64; j++) {
        const int64_t d = 8 * level_at(s, deq, j) - std::abs(x[j]) * (level_at(s, levels, j) < 0 ? -1 : 1);
        distortion += d * d;
    }
    const int64_t lambda = static_cast<unsigned>(s->rd_lambda_squared) >> 1;
    int64_t bits = 0;
    const int last = s->last_coded_position[0];
    int run = 0;
    for (int i = start; i <= last; i++) {
        const int v = levels[s->intra_scan.permutated[i]];
        if (!v) {
            run++;
            continue;
        }
        const uint8_t *table = i == last && h263 ? (intra ? s->intra_last_code_lengths : s->inter_last_code_lengths)
                                                 : (intra ? s->intra_code_lengths : s->inter_code_lengths);
        bits += v >= -64 && v <= 63 ? table[run * 128 + v + 64] : s->escape_code_length;
        run = 0;
    }
    if (!h263 && last >= start) bits += 2;
    return distortion + lambda * bits;
}

TEST(QuantiseTest, TrellisNeverCostsMoreThanThePlainQuantiser) {
    struct Case {
        const char *name;
        Rule rule;
        bool intra;
        int q;
        bool h263_codes;  // the real H.263 code lengths instead of the synthetic ones
    };
    const Case cases[] = {
        {"h263 inter q2", Rule::H263, false, 2, false},   {"h263 inter q10", Rule::H263, false, 10, false},
        {"h263 intra q5", Rule::H263, true, 5, false},    {"h263 intra q24", Rule::H263, true, 24, false},
        {"mpeg1 intra q3", Rule::Mpeg1, true, 3, false},  {"mpeg1 intra q12", Rule::Mpeg1, true, 12, false},
        {"h263 codes inter q3", Rule::H263, false, 3, true}, {"h263 codes intra q9", Rule::H263, true, 9, true},
    };
    std::mt19937 rng(23);
    for (const Case &c : cases) {
        QuantFixture qf(c.rule);
        MpegVideoState *s = qf.s;
        if (c.h263_codes) {
            const BlockVideoCodeLengths *t = block_video_encoder_code_lengths(BlockVideoCodeTable::H263);
            s->intra_code_lengths = s->inter_code_lengths = t->plain;
            s->intra_last_code_lengths = s->inter_last_code_lengths = t->last;
            s->escape_code_length = t->escape;
        }
        qf.set_quantiser(c.q);
        s->macroblock_is_intra = c.intra;
        const bool h263 = c.rule == Rule::H263;
        int strictly_better = 0;
        for (int trial = 0; trial < 80; trial++) {
            int16_t source[64], x[64], plain[64], trellis[64];
            random_block(rng, source, c.intra, 4 + trial * 2);
            forward(s, source, x);
            std::memcpy(plain, source, sizeof plain);
            std::memcpy(trellis, source, sizeof trellis);
            int overflow_plain, overflow_trellis;
            block_video_encoder_quantise_block(s, plain, 0, c.q, &overflow_plain);
            const int last = block_video_encoder_quantise_block_trellis(s, trellis, 0, c.q, &overflow_trellis);
            if (c.intra) {
                EXPECT_EQ(plain[0], trellis[0]) << c.name;
            }
            EXPECT_EQ(last, last_scan_index(s, trellis, c.intra ? 1 : 0)) << c.name << " trial " << trial;
            const int64_t cost_plain = rate_distortion(s, plain, x, c.intra, c.q, h263);
            const int64_t cost_trellis = rate_distortion(s, trellis, x, c.intra, c.q, h263);
            EXPECT_LE(cost_trellis, cost_plain) << c.name << " trial " << trial;
            strictly_better += cost_trellis < cost_plain;
            // Only the two nearest levels of each coefficient are ever chosen.
            for (int j = c.intra ? 1 : 0; j < 64; j++) {
                const double r = std::fabs(x[j]) / qf.step(c.intra, j, c.q);
                const int a = std::abs(level_at(s, trellis, j));
                EXPECT_LE(a, std::floor(r) + 1) << c.name;
                if (a) {
                    EXPECT_GE(a, std::floor(r - 1e-3) - 1) << c.name;  // the reciprocals are truncated
                }
            }
        }
        EXPECT_GT(strictly_better, 0) << c.name;
    }
}

// Lengths of codes of ITU-T H.263 Table 16 and ISO/IEC 14496-2 Tables B-16,
// B-17 with their sign bit, and the escapes of both standards.
TEST(QuantiseTest, CodeLengthsFollowTheCoefficientTablesAndEscapes) {
    struct Case {
        const char *name;
        int table, last, run, level, bits;
    };
    const Case cases[] = {
        {"h263 0 0 1: 10s", BlockVideoCodeTable::H263, 0, 0, 1, 3},
        {"h263 0 0 -2: 1111s", BlockVideoCodeTable::H263, 0, 0, -2, 5},
        {"h263 0 1 1: 110s", BlockVideoCodeTable::H263, 0, 1, 1, 4},
        {"h263 0 2 1: 1110s", BlockVideoCodeTable::H263, 0, 2, 1, 5},
        {"h263 0 0 3: 0101 01s", BlockVideoCodeTable::H263, 0, 0, 3, 7},
        {"h263 last 0 1: 0111s", BlockVideoCodeTable::H263, 1, 0, 1, 5},
        {"h263 escape: 7 + 1 + 6 + 8", BlockVideoCodeTable::H263, 0, 0, 13, 22},
        {"h263 escape, last", BlockVideoCodeTable::H263, 1, 40, -63, 22},
        {"mpeg4 inter level past LMAX 12: type 1", BlockVideoCodeTable::Mpeg4Inter, 0, 0, 13, 7 + 1 + 3},
        {"mpeg4 inter run past RMAX 26: type 2", BlockVideoCodeTable::Mpeg4Inter, 0, 27, 1, 7 + 2 + 3},
        {"mpeg4 inter far: type 3", BlockVideoCodeTable::Mpeg4Inter, 0, 50, 40, 30},
        {"mpeg4 intra 0 0 1: 10s", BlockVideoCodeTable::Mpeg4Intra, 0, 0, 1, 3},
        {"mpeg4 intra level past LMAX 27: type 1", BlockVideoCodeTable::Mpeg4Intra, 0, 0, -28, 7 + 1 + 3},
        {"mpeg1 0 1: 11s", BlockVideoCodeTable::Mpeg1, 0, 0, 1, 3},
        {"mpeg1 0 2: 0100s", BlockVideoCodeTable::Mpeg1, 0, 0, -2, 5},
        {"mpeg1 1 1: 011s", BlockVideoCodeTable::Mpeg1, 0, 1, 1, 4},
        // Blocks end with an end-of-block code: the last level costs what any other does.
        {"mpeg1 last 1 1: 011s", BlockVideoCodeTable::Mpeg1, 1, 1, 1, 4},
        {"mpeg1 run 40: escape, run, 8-bit level", BlockVideoCodeTable::Mpeg1, 0, 40, 1, 20},
        {"mpeg2 run 40: escape, run, 12-bit level", BlockVideoCodeTable::Mpeg2Inter, 0, 40, 1, 24},
        {"mpeg2 intra 0 1: 10s", BlockVideoCodeTable::Mpeg2Intra, 0, 0, 1, 3},
        {"mpeg2 intra 0 2: 110s", BlockVideoCodeTable::Mpeg2Intra, 0, 0, 2, 4},
        {"mpeg2 intra 1 1: 010s", BlockVideoCodeTable::Mpeg2Intra, 1, 1, -1, 4},
    };
    for (const Case &c : cases) {
        const BlockVideoCodeLengths *t = block_video_encoder_code_lengths(c.table);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ((c.last ? t->last : t->plain)[c.run * 128 + c.level + 64], c.bits) << c.name;
    }
    EXPECT_EQ(block_video_encoder_code_lengths(BlockVideoCodeTable::H263)->escape, 22);
    EXPECT_EQ(block_video_encoder_code_lengths(BlockVideoCodeTable::Mpeg4Intra)->escape, 30);
    EXPECT_EQ(block_video_encoder_code_lengths(BlockVideoCodeTable::Mpeg2Intra + 1), nullptr);
    // Every level of every run has a length no longer than the escape.
    for (int table = 0; table <= BlockVideoCodeTable::Mpeg2Intra; table++) {
        const BlockVideoCodeLengths *t = block_video_encoder_code_lengths(table);
        for (int i = 0; i < 64 * 128; i++) {
            if ((i & 127) == 64) continue;  // level 0
            EXPECT_GE(t->plain[i], 3);
            EXPECT_LE(t->plain[i], t->escape);
            EXPECT_LE(t->last[i], t->escape);
        }
    }
}

void leave_coefficients(int16_t *) {}

// With the transform left out the coefficients are exact: an H.263 step of
// 16 at quantiser 1 (reciprocal 2^18) puts the thresholds at known values.
TEST(QuantiseTest, ThresholdsSitWhereTheBiasPutsThem) {
    struct Case {
        int bias, coefficient, level;
    };
    const Case cases[] = {
        {0, 16, 1},   {0, 15, 0},   {0, -16, -1}, {0, 31, 1},   {0, 32, 2},    // product 2^22 is significant
        {-64, 19, 0}, {-64, 20, 1}, {-64, -20, -1}, {-64, 36, 2}, {-64, 35, 1},  // a quarter-step dead zone
        {128, 8, 1},  {128, 7, 0},  {128, 24, 2}, {128, -24, -2},                // rounding to nearest
    };
    for (const Case &c : cases) {
        QuantFixture qf(Rule::H263, IdctChoice::Auto, c.bias, c.bias);
        MpegVideoState *s = qf.s;
        s->dsp_kit.forward_dct = leave_coefficients;
        qf.set_quantiser(1);
        s->macroblock_is_intra = 0;
        int16_t block[64] = {};
        block[s->intra_scan.scan[9]] = static_cast<int16_t>(c.coefficient);
        int overflow;
        const int last = block_video_encoder_quantise_block(s, block, 0, 1, &overflow);
        EXPECT_EQ(block[s->intra_scan.permutated[9]], c.level) << c.bias << " " << c.coefficient;
        EXPECT_EQ(last, c.level ? 9 : -1) << c.bias << " " << c.coefficient;
    }
}

TEST(QuantiseTest, EmptyBlocksComeBackClearedFromBothQuantisers) {
    QuantFixture qf(Rule::H263);
    MpegVideoState *s = qf.s;
    qf.set_quantiser(8);
    using Quantiser = int (*)(MpegVideoState *, int16_t *, int, int, int *);
    for (Quantiser quantise : {Quantiser(block_video_encoder_quantise_block),
                               Quantiser(block_video_encoder_quantise_block_trellis)}) {
        int16_t block[64];
        for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>((i * 7) % 3 - 1);  // differences of +-1
        s->macroblock_is_intra = 0;
        int overflow = -1;
        EXPECT_EQ(quantise(s, block, 0, 8, &overflow), -1);
        EXPECT_EQ(overflow, 0);
        for (int i = 0; i < 64; i++) EXPECT_EQ(block[i], 0);
        for (int i = 0; i < 64; i++) block[i] = 100;  // a flat intra block: only its DC
        s->macroblock_is_intra = 1;
        EXPECT_EQ(quantise(s, block, 0, 8, &overflow), 0);
        EXPECT_EQ(block[0], (64 * 100 + 32) / 64);
        for (int i = 1; i < 64; i++) EXPECT_EQ(block[i], 0);
    }
}

// A user matrix of small entries at quantiser 1 makes reciprocals of up to
// 2^22: products with large coefficients pass 32 bits. The levels must still
// be right (not wrapped) and be reported, so that clamping brings them to
// the codable limit with the right sign.
TEST(QuantiseTest, LargeProductsAreReportedAndClampedNotWrapped) {
    uint16_t ones[64];
    for (uint16_t &m : ones) m = 1;
    QuantFixture qf(Rule::Mpeg4, IdctChoice::Auto, 0, 0, ones);
    MpegVideoState *s = qf.s;
    qf.set_quantiser(1);
    s->macroblock_is_intra = 1;
    int16_t source[64], x[64], block[64];
    for (int i = 0; i < 64; i++) source[i] = static_cast<int16_t>(((i & 7) ^ (i >> 3)) & 1 ? 255 : 0);
    forward(s, source, x);
    std::memcpy(block, source, sizeof block);
    int overflow = 0;
    const int last = block_video_encoder_quantise_block(s, block, 0, 1, &overflow);
    EXPECT_EQ(overflow, 1);
    int big = 0;
    for (int j = 1; j < 64; j++) {
        // Reciprocal 2^22 exactly: the level is the coefficient itself, up to 8 x 1000.
        const int expected = x[j];
        EXPECT_EQ(level_at(s, block, j), expected) << "position " << j;
        big += std::abs(expected) > 2047;
    }
    ASSERT_GT(big, 0);
    block_video_encoder_clip_coefficients(s, block, last);
    for (int j = 1; j < 64; j++) {
        const int v = level_at(s, block, j);
        EXPECT_GE(v, s->lowest_level);
        EXPECT_LE(v, s->highest_level);
        if (std::abs(x[j]) > 2100) {
            EXPECT_EQ(v, x[j] > 0 ? s->highest_level : s->lowest_level) << "position " << j;
        }
    }
}

// Extreme blocks at the extreme quantisers: whatever both quantisers and the
// noise shaping make of them, the reported last index is right and, after
// clamping on a reported overflow, every level is codable.
TEST(QuantiseTest, ExtremeBlocksGiveCodableLevelsAfterClamping) {
    using Quantiser = int (*)(MpegVideoState *, int16_t *, int, int, int *);
    const Quantiser quantisers[] = {block_video_encoder_quantise_block, block_video_encoder_quantise_block_trellis};
    for (Rule rule : {Rule::H263, Rule::Mpeg4, Rule::Mpeg1}) {
        QuantFixture qf(rule);
        MpegVideoState *s = qf.s;
        s->session->noise_shaping = 3;
        for (int q : {1, 2, 31}) {
            qf.set_quantiser(q);
            for (int intra = 0; intra <= 1; intra++) {
                s->macroblock_is_intra = intra;
                for (int pattern = 0; pattern < 5; pattern++) {
                    int16_t source[64];
                    uint8_t pixels[64];
                    for (int i = 0; i < 64; i++) {
                        const int x = i & 7, y = i >> 3;
                        int v = pattern == 0 ? 255 : pattern == 1 ? 0 : pattern == 2 ? ((x ^ y) & 1) * 255
                                : pattern == 3 ? (i == 27) * 255 : (x < 4) * 255;
                        pixels[i] = static_cast<uint8_t>(v);
                        source[i] = static_cast<int16_t>(intra ? v : (v ? 255 : -255));
                    }
                    for (Quantiser quantise : quantisers) {
                        int16_t block[64], weights[64];
                        std::memcpy(block, source, sizeof block);
                        int overflow = 0;
                        const int n = pattern & 1 ? 4 : 0;
                        int last = quantise(s, block, n, q, &overflow);
                        ASSERT_EQ(last, last_scan_index(s, block, intra)) << int(rule) << " q " << q << " " << pattern;
                        if (overflow) block_video_encoder_clip_coefficients(s, block, last);
                        for (int i = intra; i < 64; i++) {
                            EXPECT_GE(block[i], s->lowest_level);
                            EXPECT_LE(block[i], s->highest_level);
                        }
                        block_video_encoder_block_weights(weights, pixels, 8);
                        s->last_coded_position[n] = last;
                        last = block_video_encoder_shape_noise(s, block, weights, source, n, q);
                        EXPECT_EQ(last, last_scan_index(s, block, intra)) << int(rule) << " q " << q << " " << pattern;
                        // Shaping never steps a level out of the codable range.
                        for (int i = intra; i < 64; i++) {
                            EXPECT_GE(block[i], s->lowest_level) << int(rule) << " q " << q << " " << pattern;
                            EXPECT_LE(block[i], s->highest_level) << int(rule) << " q " << q << " " << pattern;
                        }
                    }
                }
            }
        }
    }
}

TEST(QuantiseTest, ClampingHoldsLevelsAtTheLimitsAndLeavesTheIntraDc) {
    QuantFixture qf(Rule::H263);
    MpegVideoState *s = qf.s;
    struct Case {
        int intra, scan_index, level, expected;
    };
    const Case cases[] = {
        {0, 0, 300, 127}, {0, 5, -128, -127}, {0, 9, 127, 127}, {0, 63, -127, -127},
        {1, 0, 300, 300},  // the intra DC is coded apart and stays
        {1, 1, -1000, -127}, {1, 20, 128, 127},
        {0, 30, 900, 900},  // beyond the last index given: untouched
    };
    for (const Case &c : cases) {
        int16_t block[64] = {};
        block[s->intra_scan.permutated[c.scan_index]] = static_cast<int16_t>(c.level);
        s->macroblock_is_intra = c.intra;
        block_video_encoder_clip_coefficients(s, block, c.scan_index == 30 ? 20 : c.scan_index);
        EXPECT_EQ(block[s->intra_scan.permutated[c.scan_index]], c.expected) << c.scan_index << " " << c.level;
    }
}

// Weighted error of a block of levels against the source: orthonormal
// inverse transform in double precision of the H.263 dequantised values.
double weighted_error(MpegVideoState *s, const int16_t levels[64], const int16_t weights[64],
                      const int16_t source[64], bool intra, int q, int dc_step) {
    double coefficient[64];
    for (int j = 0; j < 64; j++) {
        const int v = level_at(s, levels, j);
        const int qadd = (q - 1) | 1;
        coefficient[j] = v > 0 ? 2 * q * v + qadd : v < 0 ? 2 * q * v - qadd : 0;
    }
    if (intra) coefficient[0] = double(dc_step) * level_at(s, levels, 0) / 8;
    double sum = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            double value = 0;
            for (int v = 0; v < 8; v++)
                for (int u = 0; u < 8; u++) {
                    const double cv = v ? 1 : std::sqrt(0.5), cu = u ? 1 : std::sqrt(0.5);
                    value += cv * cu / 4 * coefficient[8 * v + u] * std::cos((2 * y + 1) * v * M_PI / 16) *
                             std::cos((2 * x + 1) * u * M_PI / 16);
                }
            const double e = (value - source[8 * y + x]) * weights[8 * y + x];
            sum += e * e;
        }
    return sum;
}

TEST(QuantiseTest, NoiseShapingLowersTheWeightedError) {
    QuantFixture qf(Rule::H263);
    MpegVideoState *s = qf.s;
    s->session->noise_shaping = 2;
    std::mt19937 rng(5);
    for (int intra = 0; intra <= 1; intra++) {
        s->macroblock_is_intra = intra;
        qf.set_quantiser(intra ? 6 : 4);
        const int q = s->quantiser;
        s->rd_lambda_squared = 0;  // pure weighted error: it must never rise
        double before_sum = 0, after_sum = 0;
        for (int trial = 0; trial < 30; trial++) {
            uint8_t pixels[64];
            int16_t source[64], block[64], weights[64];
            for (int i = 0; i < 64; i++) {
                // A smooth half next to a textured half: the weights differ.
                const int x = i & 7;
                pixels[i] = static_cast<uint8_t>(x < 4 ? 100 + x * 3 : 60 + (rng() % 120));
                source[i] = static_cast<int16_t>(intra ? pixels[i] : pixels[i] - 110);
            }
            block_video_encoder_block_weights(weights, pixels, 8);
            std::memcpy(block, source, sizeof block);
            int overflow;
            s->last_coded_position[0] = block_video_encoder_quantise_block(s, block, 0, q, &overflow);
            int16_t before[64];
            std::memcpy(before, block, sizeof before);
            const int last = block_video_encoder_shape_noise(s, block, weights, source, 0, q);
            EXPECT_EQ(last, last_scan_index(s, block, intra));
            // The routine leaves the weights it used in the array.
            const double e0 = weighted_error(s, before, weights, source, intra, q, 8 * s->luma_dc_scale);
            const double e1 = weighted_error(s, block, weights, source, intra, q, 8 * s->luma_dc_scale);
            EXPECT_LE(e1, e0 * 1.001 + 1) << "intra " << intra << " trial " << trial;
            before_sum += e0;
            after_sum += e1;
        }
        EXPECT_LT(after_sum, before_sum * 0.97) << "intra " << intra;
    }
}

// The basis table is process-wide: concurrent first users see one complete
// table, and the refinement gives the same levels whatever coefficient
// order the encoder's inverse transform uses.
TEST(QuantiseTest, BasisTableIsBuiltOnceAndIndependentOfThePermutation) {
    std::vector<std::thread> threads;
    std::vector<const int16_t (*)[64]> seen(8);
    for (int t = 0; t < 8; t++) threads.emplace_back([&seen, t] { seen[t] = block_video_encoder_basis_table(); });
    for (std::thread &t : threads) t.join();
    for (int t = 1; t < 8; t++) EXPECT_EQ(seen[t], seen[0]);
    const int16_t (*basis)[64] = seen[0];
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++)
            for (int x = 0; x < 8; x++)
                for (int y = 0; y < 8; y++) {
                    const double c = (u ? 1 : std::sqrt(0.5)) * (v ? 1 : std::sqrt(0.5)) / 4;
                    const double b = c * std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
                    EXPECT_NEAR(basis[8 * u + v][8 * x + y], 65536 * b, 1.0);
                }

    // The permuted encoder shapes first, so a table laid out by its order
    // would mislead the natural-order one.
    std::vector<int16_t> results[2];
    for (int pass = 0; pass < 2; pass++) {
        QuantFixture qf(Rule::H263, pass == 0 ? IdctChoice::Alternative : IdctChoice::Auto);
        MpegVideoState *s = qf.s;
        ASSERT_EQ(s->dsp_kit.permutation_kind,
                  pass == 0 ? int32_t(IdctPermutation::AltOrder) : int32_t(IdctPermutation::Identity));
        s->session->noise_shaping = 3;
        qf.set_quantiser(5);
        s->macroblock_is_intra = 0;
        std::mt19937 rng(99);
        for (int trial = 0; trial < 10; trial++) {
            uint8_t pixels[64];
            int16_t source[64], block[64], weights[64];
            for (int i = 0; i < 64; i++) {
                pixels[i] = static_cast<uint8_t>(rng() % 200);
                source[i] = static_cast<int16_t>(pixels[i] - 100);
            }
            block_video_encoder_block_weights(weights, pixels, 8);
            std::memcpy(block, source, sizeof block);
            int overflow;
            s->last_coded_position[0] = block_video_encoder_quantise_block(s, block, 0, 5, &overflow);
            block_video_encoder_shape_noise(s, block, weights, source, 0, 5);
            for (int j = 0; j < 64; j++) results[pass].push_back(static_cast<int16_t>(level_at(s, block, j)));
        }
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST(QuantiseTest, DenoiseMovesCoefficientsTowardsZeroAndCounts) {
    QuantFixture qf(Rule::H263);
    MpegVideoState *s = qf.s;
    int32_t sums[2][64] = {};
    uint16_t offsets[2][64] = {};
    s->noise_error_sums = sums;
    s->noise_offsets = offsets;
    offsets[0][3] = 5;
    offsets[0][4] = 5;
    offsets[0][5] = 5;
    offsets[1][3] = 1;
    int16_t block[64] = {};
    block[3] = -12;
    block[4] = 3;  // smaller than its offset: stops at zero
    block[5] = 0;
    s->macroblock_is_intra = 0;
    block_video_encoder_denoise_block(s, block);
    EXPECT_EQ(block[3], -7);
    EXPECT_EQ(block[4], 0);
    EXPECT_EQ(block[5], 0);
    EXPECT_EQ(sums[0][3], 12);
    EXPECT_EQ(sums[0][4], 3);
    EXPECT_EQ(sums[1][3], 0);
    EXPECT_EQ(s->noise_block_counts[0], 1);
    EXPECT_EQ(s->noise_block_counts[1], 0);
}

TEST(QuantiseTest, LoneCoefficientsAreDroppedBelowTheThreshold) {
    QuantFixture qf(Rule::H263);
    MpegVideoState *s = qf.s;
    const uint8_t *order = s->intra_scan.permutated;
    struct Case {
        const char *name;
        int levels[3][2];  // (scan index, level), index -1 ends
        int threshold;
        bool dropped;
        int last_after;
    };
    const Case cases[] = {
        {"dc counts, weights below", {{0, 1}, {5, -1}, {-1, 0}}, -10, true, -1},
        {"dc counts, weights reach", {{0, 1}, {1, 1}, {2, 1}}, -4, false, 2},
        {"dc skipped, far level dropped", {{0, 1}, {40, 1}, {-1, 0}}, 5, true, 0},
        {"dc skipped, near levels kept", {{0, 1}, {1, -1}, {2, 1}}, 5, false, 2},
        {"a level of 2 keeps the block", {{3, 2}, {9, 1}, {-1, 0}}, 50, false, 9},
        {"skipped dc of 2 keeps the block", {{0, 2}, {40, 1}, {-1, 0}}, 5, false, 40},
    };
    for (const Case &c : cases) {
        std::memset(s->blocks, 0, 64 * sizeof(int16_t));
        int last = -1;
        for (const auto &l : c.levels) {
            if (l[0] < 0) break;
            s->blocks[order[l[0]]] = static_cast<int16_t>(l[1]);
            last = l[0];
        }
        s->last_coded_position[0] = last;
        block_video_encoder_drop_lone_coefficients(s, 0, c.threshold);
        EXPECT_EQ(s->last_coded_position[0], c.last_after) << c.name;
        int ac = 0;
        for (int i = 1; i < 64; i++) ac += s->blocks[order[i]] != 0;
        EXPECT_EQ(ac == 0, c.dropped) << c.name;
    }
}

TEST(QuantiseTest, SixteenBitReciprocalsNeverTakeTheZeroOrSignValue) {
    DspKit kit{};
    for (int i = 0; i < 64; i++) kit.coefficient_permutation[i] = static_cast<uint8_t>(i);
    kit.forward_dct = dct_forward_second_default;  // a transform the 22-bit tables alone do not serve
    uint16_t matrix[64];
    for (int i = 0; i < 64; i++) matrix[i] = static_cast<uint16_t>(i == 0 ? 1 : i == 1 ? 2 : 16);
    static int32_t table[32][64];
    static uint16_t table16[32][2][64];
    block_video_encoder_build_quantiser_tables(&kit, table, table16, matrix, 64, 1, 2, 0);
    EXPECT_EQ(table16[1][0][0], 32767);  // 65536 / 1
    EXPECT_EQ(table16[1][0][1], 32767);  // 65536 / 2
    EXPECT_EQ(table16[2][0][1], 16384);  // 65536 / 4
    EXPECT_EQ(table16[1][0][2], 4096);
    EXPECT_EQ(table16[1][1][2], (64 * 256 + 2048) / 4096);
    EXPECT_EQ(table[1][2], (1 << 22) / 16);
    EXPECT_EQ(table[2][0], (1 << 22) / 2);
}

TEST(QuantiseTest, MatrixWriterPutsOneBitOrTheZigzagBytes) {
    uint8_t buffer[80] = {};
    BitWriter w;
    bitwriter_init(&w, buffer, sizeof buffer);
    block_video_encoder_write_quant_matrix(&w, nullptr);
    EXPECT_EQ(bitwriter_bit_count(&w), 1);
    uint16_t matrix[64];
    for (int i = 0; i < 64; i++) matrix[i] = static_cast<uint16_t>(i + 1);  // natural order
    block_video_encoder_write_quant_matrix(&w, matrix);
    EXPECT_EQ(bitwriter_bit_count(&w), 1 + 1 + 64 * 8);
    bitwriter_flush(&w);
    // Bits: 0, 1, then byte k = matrix[zigzag[k]], so every byte straddles two.
    for (int k = 0; k < 64; k++) {
        const int value = ((buffer[k] << 8 | buffer[k + 1]) >> 6) & 0xFF;
        EXPECT_EQ(value, dsp_zigzag_direct[k] + 1) << k;
    }
    EXPECT_EQ(buffer[0] >> 6, 1);  // 0 then 1
}

TEST(QuantiseTest, BlockWeightsFollowTheLocalSpread) {
    uint8_t flat[64], stripes[64];
    for (int i = 0; i < 64; i++) {
        flat[i] = 77;
        stripes[i] = (i & 1) ? 255 : 0;  // odd columns bright
    }
    int16_t weights[64];
    block_video_encoder_block_weights(weights, flat, 8);
    for (int i = 0; i < 64; i++) EXPECT_EQ(weights[i], 0);
    block_video_encoder_block_weights(weights, stripes, 8);
    // Inside: 9 samples, 3 bright: sqrt(9 * 3 * 255^2 - (3 * 255)^2) = 1081.9.
    EXPECT_EQ(weights[8 * 3 + 3], 36 * 1081 / 9);
    // Corner: 4 samples, 2 bright: sqrt(4 * 2 * 255^2 - 510^2) = 510.
    EXPECT_EQ(weights[0], 36 * 510 / 4);
    uint8_t small[64];
    for (int i = 0; i < 64; i++) small[i] = (i == 9) ? 101 : 100;  // spreads below 128 take the table
    block_video_encoder_block_weights(weights, small, 8);
    EXPECT_EQ(weights[0], 36 * 1 / 4);  // 4 samples: 4 * 10001 + ... - 401^2 = 3: root 1
    EXPECT_EQ(weights[9], 36 * 2 / 9);  // 9 * (8 * 10000 + 10201) - 901^2 = 8: root 2
}

TEST(QuantiseTest, SumOfSquaredErrorOfEverySize) {
    QuantFixture qf(Rule::H263);
    MpegVideoState *s = qf.s;
    std::mt19937 rng(3);
    std::vector<uint8_t> a(32 * 20), b(32 * 20);
    for (size_t i = 0; i < a.size(); i++) a[i] = rng() & 255, b[i] = rng() & 255;
    for (auto size : {std::pair{16, 16}, std::pair{8, 8}, std::pair{4, 4}, std::pair{16, 3}, std::pair{1, 1}}) {
        uint32_t expected = 0;
        for (int y = 0; y < size.second; y++)
            for (int x = 0; x < size.first; x++) {
                const int d = a[y * 32 + x] - b[y * 32 + x];
                expected += d * d;
            }
        EXPECT_EQ(block_video_encoder_sum_squared_error(s, a.data(), b.data(), size.first, size.second, 32), expected)
            << size.first << "x" << size.second;
    }
}

}  // namespace
