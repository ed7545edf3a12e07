// CABAC residual blocks written by an independent encoder from the residual
// syntax come back with their coefficients, positions, scaling, counts and
// coded flags, for every block category, frame and field contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "codecs/h264/h264_cabac.h"
#include "codecs/h264/h264_cabac_helpers.h"

namespace {

// One residual block as both coders see it. The category selects the contexts and the size in
// kMax; n picks the block within that category: the plane for chroma DC, a 4x4 index otherwise,
// stepping by four for 8x8 blocks. a speaks for the left neighbour, b for the one above.
struct Block {
    int category;
    int n;
    std::vector<int> coefficients;  // scan order; size = the category's maximum
    int a, b;                       // coded_block_flag condition bits the neighbours give
};

// The blocks of a case share one arithmetic stream and one set of adapting context states, so
// their order matters: a block misread early also spoils those after it.
struct ResidualCase {
    std::string name;
    bool field;
    std::vector<Block> blocks;
    bool scaled;  // ordinary blocks get a scale table (DC blocks never)
};

// Coefficients per category: luma DC, luma AC, whole luma 4x4, chroma DC, chroma AC, luma 8x8. The
// AC categories hold 15 because their DC travels in another block.
constexpr int kMax[6] = {16, 15, 16, 4, 15, 64};

// Each coefficient is non-zero with probability density. Of those, about 60% have magnitude 1, 25%
// have 2 to 6, 12% have 7 to 26 and the rest 1 to big, so short and long level codes both occur.
// big is a modulus and must be positive.
std::vector<int> random_block(int category, unsigned seed, double density, int big) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<int> c(size_t(kMax[category]), 0);
    for (int &v : c) {
        if (u(rng) >= density) continue;
        const double r = u(rng);
        int magnitude = r < 0.6 ? 1 : r < 0.85 ? 2 + int(rng() % 5) : r < 0.97 ? 7 + int(rng() % 20) : 1 + int(rng() % unsigned(big));
        v = rng() % 2 ? -magnitude : magnitude;
    }
    return c;
}

// Works on its own copy and sets (scan index, value) pairs; indices are not checked and must lie
// below the category's size.
std::vector<int> with(std::vector<int> c, std::initializer_list<std::pair<int, int>> set) {
    for (auto [i, v] : set) c[size_t(i)] = v;
    return c;
}

std::vector<int> zeros(int category) { return std::vector<int>(size_t(kMax[category]), 0); }

// The cache position a block's count lands in.
int cache_position(int category, int n) {
    // Chroma AC counts follow the 16 luma entries of the position table. An 8x8 block uses the
    // entry of its first 4x4 block, so n = 4 to 7 all give entry 4.
    if (category == 4) return h264_block_cache_position[16 + n];
    return h264_block_cache_position[category == 5 ? 4 * (n / 4) : n];
}

void PrintTo(const ResidualCase &c, std::ostream *os) { *os << c.name; }

// A macroblock's decoder state reading the encoder's finished stream from
// a heap copy of exactly its bytes (reads past them show under the sanitizer).
struct ResidualDecoder {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    std::unique_ptr<H264DecoderState> h = std::make_unique<H264DecoderState>();
    uint16_t pattern = 0;

    // slice_type, idc and qp must equal those the encoder's states were initialised with;
    // otherwise the two sides start from different probabilities and the bins no longer match.
    ResidualDecoder(const TestCabacEncoder &e, int slice_type, int idc, int qp, bool field) {
        const std::vector<uint8_t> &stream = e.bytes();
        size = stream.size();
        data.reset(new uint8_t[size]);
        std::memcpy(data.get(), stream.data(), size);
        // The decoder state points into this object from here on, so a ResidualDecoder must stay
        // where it was built.
        h->coded_block_pattern_table = &pattern;
        h->s.macroblock_pitch = 1;
        h->mb_field_decoding_flag = field;
        init_h264_cabac_states(h->cabac_states, slice_type, idc, qp);
        cabac_decoder_prepare(&h->cabac_decoder);
        cabac_decoder_start(&h->cabac_decoder, data.get(), int(size));
    }
};

class CabacResidual : public ::testing::TestWithParam<ResidualCase> {};

TEST_P(CabacResidual, BlocksRoundTrip) {
    const ResidualCase &c = GetParam();
    // A scan that is not the identity and scale factors that differ per
    // position show where each level lands and how it is scaled.
    uint8_t scan[64];
    uint32_t scale[64];
    for (int i = 0; i < 64; ++i) {
        // 37 is odd, hence coprime with 64, so this is a permutation: 0, 1, 2 go to 11, 48, 21 and
        // no two levels share a position.
        scan[i] = uint8_t((i * 37 + 11) % 64);
        scale[i] = uint32_t(16 + 3 * i);
    }

    uint8_t states[H264_CABAC_STATES];
    init_h264_cabac_states(states, 2, 1, 31);
    TestCabacEncoder e;
    // The same states array runs through all blocks, adapting just as the decoder's own copy does
    // when it reads them back in this order.
    for (const Block &b : c.blocks) encode_test_cabac_residual(&e, states, b.category, b.coefficients, b.a, b.b, c.field);
    e.terminate(1);
    ResidualDecoder d(e, 2, 1, 31, c.field);
    H264DecoderState *h = d.h.get();
    uint16_t &pattern = d.pattern;

    // Accumulates over the blocks and is never reset, like the decoder's pattern, so a flag set by
    // the wrong block shows at once.
    uint16_t expected_pattern = 0;
    for (size_t k = 0; k < c.blocks.size(); ++k) {
        const Block &b = c.blocks[k];
        SCOPED_TRACE("block " + std::to_string(k) + " category " + std::to_string(b.category));
        const bool dc = b.category == 0 || b.category == 3;
        // The neighbours' state as the caches hold it.
        h->left_coded_block_pattern = h->top_coded_block_pattern = 0;
        // Clearing the counts keeps earlier blocks from posing as neighbours; only a and b decide
        // the flag's context.
        std::memset(h->non_zero_count_cache, 0, sizeof h->non_zero_count_cache);
        const int pos = cache_position(b.category, b.n);
        if (b.category == 0) {
            h->left_coded_block_pattern = b.a << 8;
            h->top_coded_block_pattern = b.b << 8;
        } else if (b.category == 3) {
            // Bit 6 belongs to plane 0 and bit 7 to plane 1, the same bits the decoder sets for
            // coded chroma DC blocks.
            h->left_coded_block_pattern = b.a << (6 + b.n);
            h->top_coded_block_pattern = b.b << (6 + b.n);
        } else if (b.category != 5) {
            // The cache is eight entries wide, so pos - 1 is left and pos - 8 above. Any non-zero
            // count must act as coded, whether an ordinary 1 to 16 or the 64 that marks an
            // unavailable neighbour.
            h->non_zero_count_cache[pos - 1] = uint8_t(b.a ? 1 + k % 16 : 0);
            h->non_zero_count_cache[pos - 8] = uint8_t(b.b ? 64 : 0);
        }
        // No block has 99 coefficients, so the marker shows whether the count was written; an
        // empty non-DC block must still replace it with 0.
        h->non_zero_count_cache[pos] = 99;
        alignas(16) int16_t block[64] = {};
        const int max = kMax[b.category];
        ASSERT_EQ(0, decode_h264_cabac_residual(h, block, b.category, b.n, scan, dc || !c.scaled ? nullptr : scale,
                                                max));
        int16_t expected[64] = {};
        int count = 0;
        for (int i = 0; i < max; ++i) {
            const int v = b.coefficients[size_t(i)];
            if (!v) continue;
            ++count;
            const int p = scan[i];
            // The factor is looked up by position, not scan index, and the result is rounded. At
            // scan index 0 the position is 11 and the factor 49: level 3 gives (147 + 32) >> 6 =
            // 2, level -1 gives -17 >> 6 = -1.
            expected[p] = dc || !c.scaled ? int16_t(v) : int16_t((v * int(scale[p]) + 32) >> 6);
        }
        // All 64 positions are compared even for small blocks, since the scan scatters their
        // levels over the whole array and stray writes must show.
        for (int p = 0; p < 64; ++p) EXPECT_EQ(expected[p], block[p]) << "position " << p;
        if (b.category == 0 && count) expected_pattern |= 0x100;
        if (b.category == 3 && count) expected_pattern |= uint16_t(0x40 << b.n);
        EXPECT_EQ(expected_pattern, pattern);
        if (b.category == 5) {
            // An 8x8 block's total is repeated in the entries of its four 4x4 blocks, two in each
            // of two cache rows.
            for (int off : {0, 1, 8, 9}) EXPECT_EQ(count, h->non_zero_count_cache[pos + off]) << "8x8 count at +" << off;
        } else if (!dc) {
            EXPECT_EQ(count, h->non_zero_count_cache[pos]);
        } else {
            EXPECT_EQ(99, h->non_zero_count_cache[pos]) << "DC blocks leave the counts alone";
        }
    }
    // Reading the end bin and stopping exactly at the buffer's end proves that the decoder
    // consumed as many bins as were written.
    EXPECT_EQ(1, decode_h264_cabac_terminate(&h->cabac_decoder));
    EXPECT_EQ(d.data.get() + d.size, cabac_decoder_byte_position(&h->cabac_decoder));
}

// Levels 1, 1, 1, 3 in decoding order step the first-bin contexts; |level| 15
// is 14 prefix bins and a suffix bin 0; 16 and above carry longer suffixes.
const std::vector<int> kLevelSteps = {3, 0, 1, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Magnitude 14 is the largest without a suffix. After the 14 prefix bins, 16 adds the suffix 100,
// 17 adds 101 and 30 adds 111100000.
const std::vector<int> kLevel15 = {15, -15, 14, 16, -17, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Besides random data, the rows hold empty blocks, a lone coefficient at the last position, whose
// significance is implied rather than coded, full blocks, and the int16_t extremes in an unscaled
// DC block.
INSTANTIATE_TEST_SUITE_P(
    Rows, CabacResidual,
    ::testing::Values(
        ResidualCase{"luma_dc_levels",
                     false,
                     {{0, 0, kLevelSteps, 0, 0}, {0, 0, kLevel15, 1, 1},
                      {0, 0, with(zeros(0), {{15, 2047}, {0, -2048}, {7, 32767}, {3, -32768}}), 1, 0}},
                     false},
        ResidualCase{"luma_4x4_random",
                     false,
                     {{2, 0, random_block(2, 1, 0.3, 200), 0, 0}, {2, 5, random_block(2, 2, 0.6, 3000), 1, 0},
                      {2, 10, random_block(2, 3, 0.9, 40), 0, 1}, {2, 15, zeros(2), 1, 1},
                      {2, 3, with(zeros(2), {{15, -1}}), 1, 1}, {2, 7, std::vector<int>(16, 2), 0, 0}},
                     true},
        ResidualCase{"luma_ac_15_without_last_flag",
                     false,
                     {{1, 4, with(zeros(1), {{14, 5}}), 0, 0}, {1, 9, std::vector<int>(15, -1), 1, 1},
                      {1, 2, random_block(1, 4, 0.5, 100), 1, 0}},
                     true},
        ResidualCase{"chroma_dc_cb_cr",
                     false,
                     {{3, 0, {1, 0, -2, 0}, 0, 0}, {3, 1, {0, 0, 0, 9}, 1, 0}, {3, 1, {20, -1, 1, 300}, 1, 1},
                      {3, 0, {0, 0, 0, 0}, 1, 1}},
                     false},
        ResidualCase{"chroma_ac",
                     false,
                     {{4, 0, random_block(4, 5, 0.4, 50), 0, 0}, {4, 5, random_block(4, 6, 0.7, 50), 1, 1},
                      {4, 7, zeros(4), 0, 1}},
                     true},
        ResidualCase{"luma_8x8_frame",
                     false,
                     {{5, 0, random_block(5, 7, 0.3, 500), 0, 0}, {5, 4, with(zeros(5), {{63, 3}}), 0, 0},
                      {5, 8, random_block(5, 8, 0.95, 40), 0, 0}, {5, 12, with(zeros(5), {{0, -1}}), 0, 0}},
                     true},
        ResidualCase{"field_macroblock",
                     true,
                     {{0, 0, kLevel15, 1, 0}, {2, 6, random_block(2, 9, 0.5, 100), 1, 1},
                      {1, 1, random_block(1, 10, 0.5, 100), 0, 1}, {3, 1, {2, 2, 0, -2}, 0, 1},
                      {4, 3, random_block(4, 11, 0.5, 20), 1, 0}, {5, 4, random_block(5, 12, 0.4, 500), 0, 0},
                      {5, 8, random_block(5, 13, 0.9, 30), 0, 0}},
                     true},
        ResidualCase{"unscaled_lossless_style",
                     false,
                     {{2, 1, random_block(2, 14, 0.8, 255), 0, 1}, {5, 0, random_block(5, 15, 0.6, 255), 0, 0}},
                     false}),
    [](const auto &info) { return info.param.name; });

// A level whose suffix prefix runs on (damaged data) is refused, and the
// decoder never reads past the buffer while finding out.
TEST(CabacResidualDamage, RunawayLevelSuffixIsRefused) {
    uint8_t states[H264_CABAC_STATES];
    init_h264_cabac_states(states, 1, 0, 26);
    TestCabacEncoder e;
    // Offset 8 is four contexts per category times category 2; nothing is added because both
    // neighbours' counts are zero in the fresh state.
    e.decision(states + 85 + 8, 1);              // coded_block_flag, category 2
    e.decision(states + 105 + 29 + 0, 1);        // significant at 0
    e.decision(states + 166 + 29 + 0, 1);        // and last
    // The first bin uses context 1, as no level has been decoded yet, and the following ones
    // context 5. Fourteen ones exhaust the prefix and force a suffix.
    for (int i = 0; i < 14; ++i) e.decision(states + 227 + 20 + (i ? 5 : 1), 1);
    // Each one doubles the suffix's range, so forty of them run far past anything a 16-bit level
    // needs.
    for (int i = 0; i < 40; ++i) e.bypass(1);
    e.terminate(1);
    ResidualDecoder d(e, 1, 0, 26, false);
    int16_t block[16] = {};
    uint8_t scan[16];
    for (int i = 0; i < 16; ++i) scan[i] = uint8_t(i);
    EXPECT_EQ(-1, decode_h264_cabac_residual(d.h.get(), block, 2, 0, scan, nullptr, 16));
}

}  // namespace
