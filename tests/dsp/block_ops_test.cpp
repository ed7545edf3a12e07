#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsp/block_ops.h"
#include "dsp/dsp_tables.h"
#include "dsp/vector_ops.h"

namespace {

class BlockOpsTest : public ::testing::Test {
protected:
    std::mt19937 rng{12345};
    uint8_t random_byte() { return static_cast<uint8_t>(rng()); }
    // Plane with a negative-stride view: rows are walked upwards from the last one.
    static constexpr int kStride = 24;
};

int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

TEST_F(BlockOpsTest, TransfersMatchScalarDefinitions) {
    for (int trial = 0; trial < 200; trial++) {
        for (int stride : {kStride, -kStride}) {
            std::vector<uint8_t> a(8 * kStride), b(8 * kStride);
            for (auto &v : a) v = trial % 10 == 0 ? 255 * (rng() & 1) : random_byte();
            for (auto &v : b) v = random_byte();
            const uint8_t *pa = stride > 0 ? a.data() : a.data() + 7 * kStride;
            const uint8_t *pb = stride > 0 ? b.data() : b.data() + 7 * kStride;
            int16_t block[64];
            dsp_load_block(block, pa, stride);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) ASSERT_EQ(block[8 * y + x], pa[y * stride + x]);
            dsp_subtract_blocks(block, pa, pb, stride);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) ASSERT_EQ(block[8 * y + x], pa[y * stride + x] - pb[y * stride + x]);

            int16_t coefficients[64];
            std::uniform_int_distribution<int> wide(-1024, 1279), any(-32768, 32767);
            for (auto &c : coefficients) c = static_cast<int16_t>(wide(rng));
            std::vector<uint8_t> out = b;
            uint8_t *po = stride > 0 ? out.data() : out.data() + 7 * kStride;
            dsp_store_block_clamped(coefficients, po, stride);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) ASSERT_EQ(po[y * stride + x], clamp255(coefficients[8 * y + x]));
            out = b;
            dsp_add_block_clamped(coefficients, po, stride);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(po[y * stride + x], clamp255(pb[y * stride + x] + coefficients[8 * y + x]));
            for (auto &c : coefficients) c = static_cast<int16_t>(any(rng));
            dsp_store_block_signed(coefficients, po, stride);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) ASSERT_EQ(po[y * stride + x], clamp255(coefficients[8 * y + x] + 128));
            out = b;
            dsp_add_block_wrapping_8x8(po, coefficients, stride);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(po[y * stride + x],
                              static_cast<uint8_t>((pb[y * stride + x] + coefficients[8 * y + x]) & 0xFF));
            out = b;
            dsp_add_block_wrapping_4x4(po, coefficients, stride);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    int expect = x < 4 && y < 4 ? (pb[y * stride + x] + coefficients[4 * y + x]) & 0xFF
                                                : pb[y * stride + x];
                    ASSERT_EQ(po[y * stride + x], expect);
                }
        }
    }
}

TEST_F(BlockOpsTest, EdgeValuesOfClampedSignedAndWrappingForms) {
    struct Case {
        void (*routine)(const int16_t *, uint8_t *, int);
        int dst, coefficient, expect;
    };
    const Case clamped[] = {
        {dsp_store_block_signed, 0, -129, 0},    {dsp_store_block_signed, 0, -128, 0},
        {dsp_store_block_signed, 0, 127, 255},   {dsp_store_block_signed, 0, 128, 255},
        {dsp_store_block_signed, 0, 0, 128},     {dsp_add_block_clamped, 250, 10, 255},
        {dsp_add_block_clamped, 5, -10, 0},      {dsp_store_block_clamped, 9, -1024, 0},
        {dsp_store_block_clamped, 9, 1279, 255}, {dsp_store_block_clamped, 9, 32767, 255},
    };
    for (const Case &c : clamped) {
        int16_t block[64];
        uint8_t pix[64];
        for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(c.coefficient);
        std::memset(pix, c.dst, sizeof pix);
        c.routine(block, pix, 8);
        for (int i = 0; i < 64; i++) ASSERT_EQ(pix[i], c.expect) << c.coefficient;
    }
    struct Wrap {
        int dst, coefficient, expect;
    };
    for (Wrap w : {Wrap{250, 10, 4}, Wrap{0, -300, 212}, Wrap{255, 1, 0}}) {
        int16_t block[64];
        uint8_t pix[64];
        for (auto &c : block) c = static_cast<int16_t>(w.coefficient);
        std::memset(pix, w.dst, sizeof pix);
        dsp_add_block_wrapping_8x8(pix, block, 8);
        EXPECT_EQ(pix[63], w.expect);
        std::memset(pix, w.dst, sizeof pix);
        dsp_add_block_wrapping_4x4(pix, block, 4);
        EXPECT_EQ(pix[15], w.expect);
    }
}

TEST_F(BlockOpsTest, StatisticsAndClearing) {
    std::vector<uint8_t> plane(16 * 40);
    for (int trial = 0; trial < 100; trial++) {
        for (auto &v : plane) v = trial == 0 ? 255 : random_byte();
        int sum = 0, energy = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                int v = plane[40 * y + x];
                sum += v;
                energy += v * v;
            }
        ASSERT_EQ(dsp_pixel_sum_16x16(plane.data(), 40), sum);
        ASSERT_EQ(dsp_pixel_energy_16x16(plane.data(), 40), energy);
        const int mean = trial % 256;
        int deviation = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) deviation += std::abs(plane[40 * y + x] - mean);
        ASSERT_EQ(dsp_pixel_deviation_16x16(plane.data(), 40, mean), deviation);
        // Bottom-up view of the same block.
        ASSERT_EQ(dsp_pixel_sum_16x16(plane.data() + 15 * 40, -40), sum);
    }
    EXPECT_EQ(dsp_pixel_sum_16x16(std::vector<uint8_t>(16 * 16, 255).data(), 16), 65280);

    int16_t block[64];
    for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(i % 2 ? -i * 500 : i * 500);
    int expect = 0;
    for (int i = 0; i < 64; i++) expect += std::abs(block[i]);
    EXPECT_EQ(dsp_sum_abs_coefficients(block), expect);
    for (auto &c : block) c = -32768;
    EXPECT_EQ(dsp_sum_abs_coefficients(block), 64 * 32768);

    int16_t blocks[6 * 64 + 2];
    for (auto &c : blocks) c = 7;
    dsp_clear_six_blocks(blocks + 1);
    EXPECT_EQ(blocks[0], 7);
    EXPECT_EQ(blocks[6 * 64 + 1], 7);
    for (int i = 1; i <= 6 * 64; i++) ASSERT_EQ(blocks[i], 0);
}

TEST_F(BlockOpsTest, PermuteMovesScannedCoefficientsOnly) {
    uint8_t transpose[64], scan[64];
    for (int i = 0; i < 64; i++) transpose[i] = static_cast<uint8_t>(((i & 7) << 3) | (i >> 3));
    std::copy(dsp_zigzag_direct, dsp_zigzag_direct + 64, scan);
    for (int last : {-1, 0, 1, 5, 40, 63}) {
        int16_t block[64], expect[64];
        for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(100 + i);
        if (last <= 0) {
            std::memcpy(expect, block, sizeof block);
        } else {
            std::memcpy(expect, block, sizeof block);
            for (int i = 0; i <= last; i++) expect[scan[i]] = 0;
            for (int i = 0; i <= last; i++) expect[transpose[scan[i]]] = block[scan[i]];
        }
        dsp_permute_block(block, transpose, scan, last);
        for (int i = 0; i < 64; i++) ASSERT_EQ(block[i], expect[i]) << "last " << last << " at " << i;
    }
}

TEST_F(BlockOpsTest, BasisRoutinesFollowTheirFormulas) {
    std::uniform_int_distribution<int> residual(-16000, 16000), weight(15, 60), basis(-4000, 4000), scale(-2047, 2047);
    for (int trial = 0; trial < 500; trial++) {
        int16_t r[64], w[64], b[64];
        for (int i = 0; i < 64; i++) {
            r[i] = static_cast<int16_t>(residual(rng));
            w[i] = static_cast<int16_t>(weight(rng));
            b[i] = static_cast<int16_t>(trial == 0 ? 0 : basis(rng));
        }
        int s = scale(rng);
        uint32_t sum = 0;
        for (int i = 0; i < 64; i++) {
            int v = w[i] * ((r[i] + ((b[i] * s + 512) >> 10)) >> 6);
            sum += static_cast<uint32_t>((v * v) >> 4);
        }
        ASSERT_EQ(dsp_basis_try(r, w, b, s), static_cast<int>(sum >> 2));
        int16_t expect[64];
        for (int i = 0; i < 64; i++) expect[i] = static_cast<int16_t>(r[i] + ((b[i] * s + 512) >> 10));
        dsp_basis_add(r, b, s);
        for (int i = 0; i < 64; i++) ASSERT_EQ(r[i], expect[i]);
    }
}

TEST_F(BlockOpsTest, ByteRowsAndSwapAgreeWithPlainLoops) {
    for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 100}) {
        std::vector<uint8_t> a(n + 1), b(n + 1), dst(n + 1, 0x5A), expect(n + 1, 0x5A);
        for (auto &v : a) v = random_byte();
        for (auto &v : b) v = random_byte();
        dst = a;
        expect = a;
        for (int i = 0; i < n; i++) expect[i] = static_cast<uint8_t>(a[i] + b[i]);
        dsp_add_byte_rows(dst.data(), b.data(), n);
        ASSERT_EQ(dst, expect) << n;
        for (int i = 0; i < n; i++) expect[i] = static_cast<uint8_t>(a[i] - b[i]);
        dst.assign(n + 1, 0x5A);
        expect[n] = 0x5A;
        dsp_subtract_byte_rows(dst.data(), a.data(), b.data(), n);
        ASSERT_EQ(dst, expect) << n;

        std::vector<uint32_t> words(n + 1, 0xDEADBEEF), swapped(n + 1, 0xDEADBEEF);
        for (int i = 0; i < n; i++) words[i] = static_cast<uint32_t>(rng());
        dsp_swap_bytes_32(swapped.data(), words.data(), n);
        for (int i = 0; i < n; i++) {
            uint8_t in[4], out[4];
            std::memcpy(in, &words[i], 4);
            std::memcpy(out, &swapped[i], 4);
            ASSERT_TRUE(in[0] == out[3] && in[1] == out[2] && in[2] == out[1] && in[3] == out[0]);
        }
        EXPECT_EQ(swapped[n], 0xDEADBEEF);
        std::vector<uint32_t> in_place = words;
        dsp_swap_bytes_32(in_place.data(), in_place.data(), n);
        for (int i = 0; i < n; i++) ASSERT_EQ(in_place[i], swapped[i]);
    }
}

TEST_F(BlockOpsTest, MedianPredictionAgainstDefinition) {
    for (int n : {1, 2, 16, 33}) {
        std::vector<uint8_t> above(n), cur(n), dst(n);
        for (int trial = 0; trial < 50; trial++) {
            for (auto &v : above) v = random_byte();
            for (auto &v : cur) v = trial % 5 == 0 ? 255 * (rng() & 1) : random_byte();
            int left = static_cast<int>(rng() % 1000) - 300, left_above = static_cast<int>(rng() % 1000) - 300;
            int l = left & 0xFF, tl = left_above & 0xFF;
            std::vector<uint8_t> expect(n);
            for (int i = 0; i < n; i++) {
                int t = above[i], g = (l + t - tl) & 0xFF;
                int p = std::max(std::min(l, t), std::min(std::max(l, t), g));
                expect[i] = static_cast<uint8_t>(cur[i] - p);
                tl = t;
                l = cur[i];
            }
            dsp_subtract_median_prediction(dst.data(), above.data(), cur.data(), n, &left, &left_above);
            ASSERT_EQ(dst, expect);
            EXPECT_EQ(left, l);
            EXPECT_EQ(left_above, tl);
        }
    }
    int left = 0x1FF, left_above = -1;
    dsp_subtract_median_prediction(nullptr, nullptr, nullptr, 0, &left, &left_above);
    EXPECT_EQ(left, 0xFF);
    EXPECT_EQ(left_above, 0xFF);
}

TEST_F(BlockOpsTest, ReducedInverseWrappersPlaceAndClampTheirSamples) {
    struct Case {
        int dc, expect;
    };
    for (Case c : {Case{-4, 0}, Case{2044, 255}, Case{100, 13}, Case{32767, 255}, Case{-32768, 0}}) {
        int16_t block[64] = {};
        block[0] = static_cast<int16_t>(c.dc);
        uint8_t pix = 7;
        dsp_idct1x1_store(&pix, 8, block);
        EXPECT_EQ(pix, c.expect) << c.dc;
    }
    int16_t block[64] = {};
    block[0] = 80;  // adds 10
    uint8_t pix = 250;
    dsp_idct1x1_add(&pix, 8, block);
    EXPECT_EQ(pix, 255);

    // A flat DC gives flat N x N samples and leaves the rest of the plane alone.
    struct Wrapper {
        void (*store)(uint8_t *, int, int16_t *);
        void (*add)(uint8_t *, int, int16_t *);
        int size;
    };
    for (Wrapper w : {Wrapper{dsp_idct4x4_store, dsp_idct4x4_add, 4}, Wrapper{dsp_idct2x2_store, dsp_idct2x2_add, 2},
                      Wrapper{dsp_idct_alternative_store, dsp_idct_alternative_add, 8}}) {
        uint8_t plane[10 * 10];
        std::memset(plane, 200, sizeof plane);
        int16_t b[64] = {};
        b[0] = 8 * 40;
        w.store(plane, 10, b);
        for (int y = 0; y < 10; y++)
            for (int x = 0; x < 10; x++) ASSERT_EQ(plane[10 * y + x], x < w.size && y < w.size ? 40 : 200) << w.size;
        std::memset(b, 0, sizeof b);
        b[0] = -8 * 50;
        w.add(plane, 10, b);
        for (int y = 0; y < w.size; y++)
            for (int x = 0; x < w.size; x++) ASSERT_EQ(plane[10 * y + x], 0) << w.size;
    }
}

TEST(VectorOpsTest, FloatRoutinesAgainstPlainArithmetic) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> d(-100, 100);
    for (int n : {0, 1, 3, 64}) {
        std::vector<float> a(n + 1), b(n + 1), c(n + 1), dst(3 * n + 3, -1.0f);
        for (int i = 0; i <= n; i++) {
            a[i] = d(rng);
            b[i] = d(rng);
            c[i] = d(rng);
        }
        std::vector<float> m = a;
        dsp_float_multiply(m.data(), b.data(), n);
        for (int i = 0; i < n; i++) ASSERT_EQ(m[i], a[i] * b[i]);
        EXPECT_EQ(m[n], a[n]);
        dsp_float_multiply_reversed(m.data(), a.data(), b.data(), n);
        for (int i = 0; i < n; i++) ASSERT_EQ(m[i], a[i] * b[n - 1 - i]);
        dsp_float_multiply_add(dst.data(), a.data(), b.data(), c.data(), -385, n, 3);
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(dst[3 * i], static_cast<float>(static_cast<double>(a[i]) * b[i] + c[i] - 385.0));
            ASSERT_EQ(dst[3 * i + 1], -1.0f);
        }
    }
    float one_a = 3, one_b = 5, one_out = 0;
    dsp_float_multiply_reversed(&one_out, &one_a, &one_b, 1);
    EXPECT_EQ(one_out, 15);
}

TEST(VectorOpsTest, BiasedFloatsSaturateForEveryFloat) {
    struct Case {
        float in;
        int expect;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {385.0f, 0},
        {384.0f, -32768},
        {385.999969482421875f, 32767},
        {385.0f - 17.0f / 32768, -17},
        {385.0f + 1.0f / 32768, 1},
        {400.0f, 32767},
        {416.0f, 32767},  // outside the window although its low pattern bits look inside
        {512.0f, 32767},
        {386.0f, 32767},
        {100.0f, -32768},
        {383.99996948242188f, -32768},
        {-17.0f, -32768},  // negative floats lie below the window
        {-385.0f, -32768},
        {0.0f, -32768},
        {-0.0f, -32768},
        {inf, 32767},
        {-inf, -32768},
        {1e30f, 32767},
    };
    for (const Case &c : cases) {
        int16_t out = 12345;
        dsp_biased_floats_to_samples(&out, &c.in, 1);
        EXPECT_EQ(out, c.expect) << c.in;
    }
    // Every sample value round-trips through its biased float.
    std::vector<float> in(65536);
    std::vector<int16_t> out(65536);
    for (int s = -32768; s < 32768; s++) in[s + 32768] = 385.0f + static_cast<float>(s) / 32768.0f;
    dsp_biased_floats_to_samples(out.data(), in.data(), 65536);
    for (int s = -32768; s < 32768; s++) ASSERT_EQ(out[s + 32768], s);
}

TEST(VectorOpsTest, InverseCouplingUndoesSquarePolarMapping) {
    // Vorbis I square polar mapping, forward: from channels (l, r) to
    // magnitude and angle; the inverse must give (l, r) back.
    std::mt19937 rng(6);
    std::uniform_int_distribution<int> d(-50, 50);
    std::vector<float> mag, ang, left, right;
    for (int i = 0; i < 2000; i++) {
        float l = static_cast<float>(d(rng)), r = static_cast<float>(i % 11 == 0 ? l : d(rng));
        float m, a;
        if (std::fabs(l) > std::fabs(r)) {
            m = l;
            a = l > 0 ? l - r : r - l;
        } else {
            m = r;
            a = r > 0 ? l - r : r - l;
        }
        mag.push_back(m);
        ang.push_back(a);
        left.push_back(l);
        right.push_back(r);
    }
    // The four documented cases directly.
    struct Case {
        float m, a, out_m, out_a;
    };
    const Case cases[] = {{5, 2, 5, 3}, {5, -2, 3, 5}, {-5, 2, -5, -3}, {-5, -2, -3, -5}, {0, 0, 0, 0}};
    for (const Case &c : cases) {
        float m = c.m, a = c.a;
        inverse_channel_coupling_plain(&m, &a, 1);
        EXPECT_EQ(m, c.out_m);
        EXPECT_EQ(a, c.out_a);
    }
    inverse_channel_coupling_plain(mag.data(), ang.data(), static_cast<int>(mag.size()));
    for (size_t i = 0; i < mag.size(); i++) {
        // The pair comes back, possibly as (l, r) in either slot order decided by the sign cases.
        bool same = mag[i] == left[i] && ang[i] == right[i];
        bool swapped = mag[i] == right[i] && ang[i] == left[i];
        ASSERT_TRUE(same || swapped) << i;
    }
}

}  // namespace

// Callers hand the prefetch hints for blocks ahead without checking that they
// lie in any memory (past a plane's end, from a null or wild base): the hint
// must neither fault nor change memory.
TEST_F(BlockOpsTest, PrefetchHintsNeverFaultNorWrite) {
    std::vector<uint8_t> plane(16 * kStride);
    for (uint8_t &b : plane) b = random_byte();
    const std::vector<uint8_t> before = plane;
    const auto wild = [](uintptr_t address) { return reinterpret_cast<const uint8_t *>(address); };
    struct Case {
        const uint8_t *base;
        int stride, rows;
    } cases[] = {
        {plane.data(), kStride, 16},
        {plane.data() + plane.size() - 1, kStride, 8},  // runs past the end
        {plane.data() + plane.size() - 1, -kStride, 24},  // runs before the start
        {nullptr, 4096, 4},
        {wild(~uintptr_t{0} - 64), 1 << 20, 4},  // wraps the address space
        {wild(uintptr_t{1} << 47), -(1 << 30), 4},
        {plane.data(), kStride, 0},
    };
    for (const Case &c : cases) dsp_prefetch_rows(c.base, c.stride, c.rows);
    EXPECT_EQ(plane, before);
}
