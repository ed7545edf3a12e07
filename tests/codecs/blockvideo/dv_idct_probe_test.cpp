// What libdv's 8-8 inverse transform does, found only through its public
// decoder: lone 8-8 blocks written into DV frames and decoded by libdv. Its
// prescale factors are measured this way, and our fixed-point model of the
// transform gives its samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "codecs/blockvideo/dv_fixed_inverse.h"
#include "codecs/blockvideo/dv_inverse.h"
#include "codecs/blockvideo/dv_tables.h"
#include "codecs/blockvideo/libdv_helpers.h"
#include "codecs/blockvideo/libdv_idct_helpers.h"

namespace {

using libdvtest::DvCodedBlock;
using Samples = std::array<uint8_t, 64>;

// Our model's samples of a coded block, with a given prescale table (ours
// when null); false when the block lies beyond the model's range.
bool ours(const DvCodedBlock &b, Samples *out, const int *prescale = nullptr) {
    int32_t fixed[64];
    unsigned rows;
    libdvtest::dv_block_fixed_input(b, fixed, &rows);
    return prescale ? dv_fixed_inverse_88_store_prescaled(out->data(), 8, fixed, rows, prescale)
                    : dv_fixed_inverse_88_store(out->data(), 8, fixed, rows);
}

// Where two sets of samples first differ, or nothing when they agree.
std::string difference(const Samples &a, const Samples &b) {
    for (int i = 0; i < 64; i++)
        if (a[i] != b[i])
            return "sample " + std::to_string(i) + ": ours " + std::to_string(a[i]) + ", libdv's " +
                   std::to_string(b[i]);
    return "";
}

std::vector<Samples> libdv(const std::vector<DvCodedBlock> &blocks) {
    std::vector<Samples> out;
    EXPECT_TRUE(libdvtest::libdv_decode_88_blocks(blocks, &out));
    return out;
}

int scan_position(int natural) {
    for (int p = 0; p < 64; p++)
        if (dv_scan_88[p] == natural) return p;
    return -1;
}

// A class and quantiser number that take scan position p's level to libdv's
// transform unshifted, or shifted by shift.
bool class_and_qno(int p, int shift, int *class_number, int *qno) {
    const DvSharedTables *t = dv_shared_tables();
    for (int c = 0; c < 4; c++)
        for (int q = 0; q < 16; q++)
            if (t->fixed_steps[c == 3][dv_class_offsets[c] + q][p] == 64 << shift) {
                *class_number = c;
                *qno = q;
                return true;
            }
    return false;
}

// The factor of coefficient (column c, line l) by the weighting rule and the
// scaled transform: the inverse weight times a(c) a(l), a(0) = 1 and
// a(k) = sqrt(2) cos(k pi / 16), at 16384 = 1, with column 7 at four times the
// scale, column 6 and column 5 on lines 4 to 7 at twice.
double formula_factor(int c, int l) {
    const auto a = [](int k) { return k ? std::sqrt(2.0) * std::cos(k * M_PI / 16) : 1.0; };
    const double w = l || c ? dv_weights_88_by_scan[scan_position(8 * l + c)] : 0.25;
    const int s = c == 7 ? 4 : c == 6 || (c == 5 && l >= 4) ? 2 : 1;
    return s * 16384.0 * a(c) * a(l) / (4 * w);
}

// Each factor measured: blocks holding the DC term and the lone coefficient
// (column c, line l) at every level, unshifted, over a set of DC values and
// of a second, already measured coefficient, go through libdv; of the factors within 8 of the formula's value, exactly
// one makes our model give libdv's samples for all of them, and it is ours. The DC factor comes first, from DC-only
// blocks, and the others use it.
TEST(DvLibdvIdct, PrescaleFactorsAreMeasuredFromLoneCoefficients) {
    // DC values and levels of a second coefficient already measured, on
    // column 0 of the line (line 1 for line 0) or, from column 4 on, four
    // columns to the left, that move the rounding of the sums.
    static constexpr int OFFSETS[][3] = {
        {0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {6, 0, 0},   {-77, 0, 0},  {130, 0, 0},  {-200, 0, 0}, {255, 0, 0},
        {0, 1, 0}, {0, -1, 0}, {3, 5, 0}, {-9, -5, 0}, {0, 23, 0},   {40, -23, 0}, {0, 60, 0},   {-3, -97, 0},
        {0, 0, 1}, {0, 0, -1}, {5, 0, 3}, {0, 0, -7},  {-11, 0, 30}, {0, 0, -61}};
    int measured[64];
    for (int k = 0; k < 64; k++) measured[k] = (int)std::lround(formula_factor(k / 8, k % 8));
    std::vector<DvCodedBlock> blocks;
    std::vector<int> first(65);
    for (int k = 0; k < 64; k++) {
        first[k] = (int)blocks.size();
        const int c = k / 8, l = k % 8, p = scan_position(8 * l + c);
        const int others[2] = {scan_position(l ? 8 * l : 8), scan_position(8 * l + c - 4)};
        if (!k) {
            for (int dc = -256; dc < 256; dc++) blocks.push_back({dc, 0, 15, {}});
            continue;
        }
        int class_number, qno;
        ASSERT_TRUE(class_and_qno(p, 0, &class_number, &qno)) << "position " << p;
        for (const auto &offset : OFFSETS)
            for (int level = -255; level <= 255; level++) {
                if (!level || (offset[1] && !c) || (offset[2] && c < 4)) continue;
                DvCodedBlock b{offset[0], class_number, qno, {{p, level}}};
                for (int j = 0; j < 2; j++)
                    if (offset[j + 1]) b.levels.push_back({others[j], offset[j + 1]});
                std::sort(b.levels.begin(), b.levels.end());
                Samples unused;
                if (libdvtest::dv_block_fits(b) && ours(b, &unused)) blocks.push_back(b);
            }
    }
    first[64] = (int)blocks.size();
    const std::vector<Samples> theirs = libdv(blocks);
    ASSERT_EQ(theirs.size(), blocks.size());
    double low = 1e9, high = -1e9;
    for (int k = 0; k < 64; k++) {
        const int centre = measured[k];
        const double exact = formula_factor(k / 8, k % 8);
        std::vector<int> fits;
        for (int f = centre - 8; f <= centre + 8; f++) {
            int table[64];
            std::copy(measured, measured + 64, table);
            table[k] = f;
            bool all = true;
            for (int n = first[k]; n < first[k + 1] && all; n++) {
                Samples s;
                ASSERT_TRUE(ours(blocks[n], &s, table));
                all = s == theirs[n];
            }
            if (all) fits.push_back(f);
        }
        ASSERT_FALSE(fits.empty()) << "column " << k / 8 << " line " << k % 8;
        // Factors that fit must be one: what of their product with any
        // coefficient a DV block can bring (64 n, |n| < 256) reaches the
        // transform is alike. On lines 0 to 3 the sums drop the lowest bit of
        // columns 4 and 6 (the DC product is a multiple of 16, column 2's
        // enters doubled) and the lowest two of column 7.
        const int c = k / 8, l = k % 8, drop = l < 4 && c == 7 ? 2 : l < 4 && (c == 4 || c == 6) ? 1 : 0;
        for (int f : fits)
            for (int n = -255; n < 256; n++)
                ASSERT_EQ(64 * n * f >> 16 >> drop, 64 * n * fits[0] >> 16 >> drop)
                    << "column " << c << " line " << l << ": factors " << fits[0] << " and " << f;
        const int found = *std::min_element(fits.begin(), fits.end(),
                                            [&](int a, int b) { return std::abs(a - exact) < std::abs(b - exact); });
        measured[k] = found;
        EXPECT_EQ(found, dv_fixed_inverse_prescale()[k]) << "column " << k / 8 << " line " << k % 8;
        low = std::min(low, found - exact);
        high = std::max(high, found - exact);
    }
    std::printf("measured factors lie %.2f .. %.2f from the formula\n", low, high);
}
// Flat blocks of every DC value and class: ours as libdv's, also where
// libdv lands two steps from the block's value.
TEST(DvLibdvIdct, DcBlocksComeOutAsLibdvs) {
    std::vector<DvCodedBlock> blocks;
    for (int class_number = 0; class_number < 4; class_number++)
        for (int dc = -256; dc < 256; dc++) blocks.push_back({dc, class_number, 15, {}});
    const std::vector<Samples> theirs = libdv(blocks);
    ASSERT_EQ(theirs.size(), blocks.size());
    int two_off = 0;
    for (size_t n = 0; n < blocks.size(); n++) {
        Samples s;
        ASSERT_TRUE(ours(blocks[n], &s));
        const int exact = (int)std::floor(blocks[n].dc / 2.0 + 128.5);
        for (int i = 0; i < 64; i++) {
            ASSERT_EQ(s[i], theirs[n][i]) << "dc " << blocks[n].dc << " sample " << i;
            two_off += std::abs(theirs[n][i] - std::clamp(exact, 0, 255)) > 1;
        }
    }
    EXPECT_GT(two_off, 0);
}

// Every coefficient alone, at every level and quantiser shift the model
// covers, with a DC term.
TEST(DvLibdvIdct, EveryCoefficientAloneComesOutAsLibdvs) {
    std::vector<DvCodedBlock> blocks;
    for (int p = 1; p < 64; p++)
        for (int shift = 0; shift < 4; shift++) {
            int class_number, qno;
            if (!class_and_qno(p, shift, &class_number, &qno)) continue;
            for (int level = -255; level <= 255; level++) {
                if (!level || std::abs(64 * level << shift) > 16383) continue;
                blocks.push_back({(level * 37 + p) % 256, class_number, qno, {{p, level}}});
            }
        }
    EXPECT_GT(blocks.size(), 50000u);
    const std::vector<Samples> theirs = libdv(blocks);
    ASSERT_EQ(theirs.size(), blocks.size());
    for (size_t n = 0; n < blocks.size(); n++) {
        Samples s;
        ASSERT_TRUE(ours(blocks[n], &s));
        ASSERT_EQ(difference(s, theirs[n]), "")
            << "position " << blocks[n].levels[0].first << " level " << blocks[n].levels[0].second << " class "
            << blocks[n].class_number << " qno " << blocks[n].qno;
    }
}

struct RandomCase {
    const char *name;
    int coefficients;  // at most this many AC terms
    int first_line;    // on lines first_line .. first_line + lines - 1
    int lines;
    int largest_level;
};

class DvLibdvRandomBlocks : public ::testing::TestWithParam<RandomCase> {};

// Random blocks of any class and quantiser that fit their bits and the
// model's range: ours gives libdv's samples exactly.
TEST_P(DvLibdvRandomBlocks, ComeOutAsLibdvs) {
    const RandomCase c = GetParam();
    std::mt19937 random(6);
    std::vector<DvCodedBlock> blocks;
    while (blocks.size() < 20000) {
        DvCodedBlock b{(int)(random() % 512) - 256, (int)(random() % 4), (int)(random() % 16), {}};
        const int count = 1 + (int)(random() % c.coefficients);
        for (int i = 0; i < count; i++) {
            const int natural = 8 * (c.first_line + (int)(random() % c.lines)) + (int)(random() % 8);
            const int p = scan_position(natural);
            const int size = random() % 2 ? 4 : c.largest_level;
            const int level = (1 + (int)(random() % size)) * (random() % 2 ? 1 : -1);
            if (!p || std::any_of(b.levels.begin(), b.levels.end(), [&](const auto &e) { return e.first == p; }))
                continue;
            b.levels.push_back({p, level});
        }
        std::sort(b.levels.begin(), b.levels.end());
        Samples unused;
        if (libdvtest::dv_block_fits(b) && ours(b, &unused)) blocks.push_back(b);
    }
    const std::vector<Samples> theirs = libdv(blocks);
    ASSERT_EQ(theirs.size(), blocks.size());
    for (size_t n = 0; n < blocks.size(); n++) {
        Samples s;
        ASSERT_TRUE(ours(blocks[n], &s));
        ASSERT_EQ(difference(s, theirs[n]), "") << "block " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, DvLibdvRandomBlocks,
                         ::testing::Values(RandomCase{"all_lines", 12, 0, 8, 40},
                                           RandomCase{"first_four_lines", 12, 0, 4, 40},
                                           RandomCase{"last_four_lines", 12, 4, 4, 40},
                                           RandomCase{"dense_small", 40, 0, 8, 2},
                                           RandomCase{"sparse_large", 4, 0, 8, 255}),
                         [](const auto &info) { return std::string(info.param.name); });

// How far apart two sets of samples are: the largest difference and how many
// samples differ by 1, by 2 and by 3 or more.
struct Spread {
    long samples = 0, by[4] = {};
    int largest = 0;
    void add(int a, int b) {
        const int d = std::abs(a - b);
        samples++;
        by[std::min(d, 3)]++;
        largest = std::max(largest, d);
    }
    double percent(int d) const { return 100.0 * by[d] / samples; }
    void print(const char *name, const char *pair) const {
        std::printf("%s %s: largest %d, %.3f%% at 1, %.4f%% at 2, %.4f%% at 3 or more\n", name, pair, largest,
                    percent(1), percent(2), percent(3));
    }
};

struct NaturalCase {
    const char *name;
    int height;
    int frame;
};

class DvNaturalBlocks : public ::testing::TestWithParam<NaturalCase> {};

// Blocks of a natural-looking picture, transformed and quantised as DV does
// at every quantiser and class (in scan order as far as the block's own bits
// hold them), then decoded by our 8-8 path, by libdv, by our floating-point
// transform and in double precision (rounded to nearest). Ours gives libdv's
// samples exactly, although libdv strays up to three steps from the exact
// transform; the floating-point transform, left for blocks beyond libdv's
// range, stays within one step of it.
TEST_P(DvNaturalBlocks, OursComesOutAsLibdvsAndTheFloatTransformNearTheExactOne) {
    const NaturalCase c = GetParam();
    const DvSharedTables *tables = dv_shared_tables();
    ASSERT_NE(tables, nullptr);
    double basis[8][8];
    for (int u = 0; u < 8; u++)
        for (int x = 0; x < 8; x++)
            basis[u][x] = (u ? 0.5 : 0.5 / std::sqrt(2.0)) * std::cos((2 * x + 1) * u * M_PI / 16);
    // Forward or inverse separable transform of an 8 x 8 array (index 8 x row + column).
    const auto transform = [&](const double in[64], double out[64], bool inverse) {
        double t[64];
        for (int r = 0; r < 8; r++)
            for (int k = 0; k < 8; k++) {
                double sum = 0;
                for (int j = 0; j < 8; j++) sum += in[8 * r + j] * (inverse ? basis[j][k] : basis[k][j]);
                t[8 * r + k] = sum;
            }
        for (int k = 0; k < 8; k++)
            for (int col = 0; col < 8; col++) {
                double sum = 0;
                for (int j = 0; j < 8; j++) sum += t[8 * j + col] * (inverse ? basis[j][k] : basis[k][j]);
                out[8 * k + col] = sum;
            }
    };
    const std::vector<uint8_t> rgb = libdvtest::natural_rgb(720, c.height, c.frame);
    std::vector<DvCodedBlock> blocks;
    std::vector<std::array<float, 64>> coefficients;
    for (int by = 0; by < c.height / 8; by++)
        for (int bx = 0; bx < 90; bx++) {
            const int channel = (bx + by) % 3, class_number = (bx ^ by) & 1 ? 3 : (bx + by) % 3;
            const int qno = (bx * 7 + by * 3) % 16, row = dv_class_offsets[class_number] + qno;
            double samples[64], spectrum[64];
            for (int i = 0; i < 64; i++)
                samples[i] = rgb[((size_t)(8 * by + i / 8) * 720 + 8 * bx + i % 8) * 3 + channel];
            transform(samples, spectrum, false);
            DvCodedBlock b{std::clamp((int)std::lround((spectrum[0] - 1024) / 4), -256, 255), class_number, qno, {}};
            std::array<float, 64> real{};
            real[0] = (float)(b.dc * 4 + 1024);
            for (int p = 1; p < 64; p++) {
                const int i = dv_scan_88[p];
                const float step = tables->steps[0][class_number == 3][row][p];
                const int level = std::clamp((int)std::lround(spectrum[i] / step), -255, 255);
                if (!level) continue;
                b.levels.push_back({p, level});
                if (!libdvtest::dv_block_fits(b)) {
                    b.levels.pop_back();
                    break;
                }
                real[i] = (float)level * step;
            }
            Samples unused;
            if (!ours(b, &unused)) continue;
            blocks.push_back(b);
            coefficients.push_back(real);
        }
    EXPECT_GT(blocks.size(), (size_t)c.height / 8 * 90 * 9 / 10);
    const std::vector<Samples> theirs = libdv(blocks);
    ASSERT_EQ(theirs.size(), blocks.size());
    Spread ours_libdv, ours_exact, libdv_exact, float_exact;
    for (size_t n = 0; n < blocks.size(); n++) {
        Samples fixed;
        ASSERT_TRUE(ours(blocks[n], &fixed));
        unsigned rows = 0;
        double exact_in[64], exact[64];
        for (int i = 0; i < 64; i++) {
            exact_in[i] = coefficients[n][i];
            if (i && coefficients[n][i] != 0) rows |= 1u << (i >> 3);
        }
        uint8_t floating[64];
        dv_inverse_88_store(floating, 8, coefficients[n].data(), rows);
        transform(exact_in, exact, true);
        for (int i = 0; i < 64; i++) {
            const int e = std::clamp((int)std::lround(exact[i]), 0, 255);
            ours_libdv.add(fixed[i], theirs[n][i]);
            ours_exact.add(fixed[i], e);
            libdv_exact.add(theirs[n][i], e);
            float_exact.add(floating[i], e);
        }
    }
    ours_libdv.print(c.name, "ours against libdv");
    ours_exact.print(c.name, "ours against the exact transform");
    libdv_exact.print(c.name, "libdv against the exact transform");
    float_exact.print(c.name, "the float transform against the exact transform");
    EXPECT_EQ(ours_libdv.largest, 0);
    EXPECT_LE(float_exact.largest, 1);
    EXPECT_GT(libdv_exact.by[3], 0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, DvNaturalBlocks,
                         ::testing::Values(NaturalCase{"pal_still", 576, 0}, NaturalCase{"pal_moved", 576, 8},
                                           NaturalCase{"ntsc_still", 480, 0}, NaturalCase{"ntsc_moved", 480, 8}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
