// Resampling quality: filter taps, flat pictures, ramps, chroma siting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scaler/scaler_internal.h"
#include "scaler_test_helpers.h"

namespace {

using scaler_test::TestPicture;

const int64_t all_methods[] = {ScalerFlag::FastBilinear, ScalerFlag::Bilinear, ScalerFlag::Bicubic, ScalerFlag::Point,
                               ScalerFlag::Area,         ScalerFlag::Bicublin, ScalerFlag::Lanczos};

TEST(ScaleFilter, TapsSumToOneAndStayInside) {
    const FilterShape shapes[] = {
        {FilterKernel::Point, 1, 0, 0.5, 3},           {FilterKernel::Linear, 0, 0, 0.5, 3},
        {FilterKernel::Linear, 1, 0, 0.5, 3},          {FilterKernel::Cubic, 1, 0, 0.5, 3},
        {FilterKernel::Cubic, 1, 1.0 / 3, 1.0 / 3, 3}, {FilterKernel::Area, 1, 0, 0.5, 3},
        {FilterKernel::Lanczos, 1, 0, 0.5, 3},
    };
    const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {3, 2}, {720, 144}, {176, 1280}, {5000, 3}, {17, 17}, {2, 1000}};
    for (const FilterShape &shape : shapes) {
        for (const auto &z : sizes) {
            const double step = double(z[0]) / z[1];
            ScaleFilter f;
            ASSERT_EQ(scale_filter_build(&f, z[0], z[1], step, 0.5 * step - 0.5, &shape, 4), 0);
            ASSERT_GE(f.length, 1);
            EXPECT_TRUE(f.length == 1 || f.length % 4 == 0 || (f.length + 3) / 4 * 4 > z[0]) << f.length;
            ASSERT_LE(f.length, z[0]);
            ASSERT_LE(f.length, SCALER_MAX_TAPS);
            for (int i = 0; i < f.count; i++) {
                ASSERT_GE(f.positions[i], 0);
                ASSERT_LE(f.positions[i] + f.length, z[0]);
                int32_t sum = 0;
                for (int k = 0; k < f.length; k++) sum += f.coefficients[i * f.length + k];
                ASSERT_EQ(sum, SCALE_ONE)
                    << "kernel " << shape.kernel << " " << z[0] << "->" << z[1] << " output " << i;
            }
            // Equal sizes keep every sample, except for a kernel that blurs at integer positions.
            if (z[0] == z[1] && z[0] > 1) {
                EXPECT_EQ(f.identity != 0, !(shape.kernel == FilterKernel::Cubic && shape.cubic_b != 0))
                    << "kernel " << shape.kernel;
            }
            scale_filter_release(&f);
        }
    }
}

// The vector pass over bytes gives exactly what the plain pass gives.
TEST(ScaleFilter, VectorPassMatchesPlainPass) {
    std::vector<uint8_t> row(3000);
    for (size_t i = 0; i < row.size(); i++) row[i] = uint8_t((i * 7919) >> 3);
    const FilterShape cubic = {FilterKernel::Cubic, 1, 0, 0.5, 3}, lanczos = {FilterKernel::Lanczos, 1, 0, 0.5, 3};
    const int sizes[][2] = {{1280, 640}, {1280, 176}, {640, 1280}, {17, 5}, {9, 31}, {3000, 7}, {8, 3}};
    for (const FilterShape *shape : {&cubic, &lanczos}) {
        for (const auto &z : sizes) {
            const double step = double(z[0]) / z[1];
            ScaleFilter f;
            ASSERT_EQ(scale_filter_build(&f, z[0], z[1], step, 0.5 * step - 0.5, shape, 4), 0);
            std::vector<int32_t> a(static_cast<size_t>(z[1])), b(static_cast<size_t>(z[1]));
            scale_filter_horizontal_bytes(a.data(), row.data(), &f);
            scale_filter_horizontal_bytes_plain(b.data(), row.data(), &f);
            EXPECT_EQ(a, b) << z[0] << " -> " << z[1] << " length " << f.length;
            scale_filter_release(&f);
        }
    }
}

// Kernel parameters whose taps do not fit 16 bits are refused.
TEST(ScaleFilter, RefusesTapsBeyondSixteenBits) {
    const double wild[2] = {-9, 9};
    EXPECT_EQ(image_scaler_create(40, 40, PixelLayout::Gray8, 200, 200, PixelLayout::Gray8, ScalerFlag::Bicubic,
                                  nullptr, nullptr, wild),
              nullptr);
    const double tuned[2] = {1.0 / 3, 1.0 / 3};
    ImageScaler *s = image_scaler_create(40, 40, PixelLayout::Gray8, 200, 200, PixelLayout::Gray8, ScalerFlag::Bicubic,
                                         nullptr, nullptr, tuned);
    EXPECT_NE(s, nullptr);
    image_scaler_free(s);
}

// Bytes of a flat picture in each layout tested: the same colour everywhere.
uint8_t flat_byte(int32_t layout, int plane, int x) {
    switch (layout) {
    case PixelLayout::Rgb24: return uint8_t(x % 3 == 0 ? 10 : x % 3 == 1 ? 200 : 99);
    case PixelLayout::PackedYuyv422: return uint8_t(x % 2 == 0 ? 77 : x % 4 == 1 ? 201 : 33);
    case PixelLayout::SemiPlanarNv12: return uint8_t(plane == 0 ? 77 : x % 2 == 0 ? 201 : 33);
    default: return uint8_t(plane == 0 ? 77 : plane == 1 ? 201 : 33);
    }
}

// A flat picture stays exactly flat whatever the sizes and the filter.
TEST(ScaleQuality, FlatPictureStaysFlat) {
    struct Size {
        int sw, sh, dw, dh;
    } sizes[] = {{1280, 720, 176, 144}, {64, 48, 1, 1}, {5, 3, 2, 1}, {33, 19, 97, 61}, {3000, 2, 2, 2}};
    const int32_t layouts[] = {PixelLayout::Planar420, PixelLayout::Rgb24, PixelLayout::PackedYuyv422,
                               PixelLayout::SemiPlanarNv12, PixelLayout::Planar410};
    for (const Size &z : sizes) {
        for (int32_t layout : layouts) {
            auto pattern = [layout](int plane, int x, int) { return flat_byte(layout, plane, x); };
            TestPicture src(layout, z.sw, z.sh), expected(layout, z.dw, z.dh);
            src.fill(pattern);
            expected.fill(pattern);
            for (int64_t method : all_methods) {
                TestPicture dst(layout, z.dw, z.dh);
                ASSERT_TRUE(scaler_test::convert(src, dst, method));
                EXPECT_TRUE(dst.same_pixels(expected)) << "layout " << layout << " method " << method << " " << z.sw
                                                       << "x" << z.sh << "->" << z.dw << "x" << z.dh;
            }
        }
    }
}

// Interpolating a linear ramp gives the ramp at the output positions, away
// from the edges where the kernel folds.
TEST(ScaleQuality, UpscaledRampStaysLinear) {
    struct Case {
        int64_t method;
        int factor_num, factor_den;
        double tolerance;
    } cases[] = {
        {ScalerFlag::Bilinear, 2, 1, 0.51}, {ScalerFlag::Bilinear, 3, 1, 0.51}, {ScalerFlag::FastBilinear, 5, 2, 0.51},
        {ScalerFlag::Bicubic, 2, 1, 0.51},  {ScalerFlag::Bicubic, 7, 3, 0.51},  {ScalerFlag::Lanczos, 2, 1, 1.01},
    };
    const int n = 40;
    for (const Case &c : cases) {
        const int m = n * c.factor_num / c.factor_den;
        // Horizontal ramp through gray8, vertical through the luma of yuv444p.
        TestPicture h(PixelLayout::Gray8, n, 3), hout(PixelLayout::Gray8, m, 3);
        TestPicture v(PixelLayout::Planar444, 3, n), vout(PixelLayout::Planar444, 3, m);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < n; x++) h.row(0, y)[x] = uint8_t(20 + 5 * x);
        for (int y = 0; y < n; y++)
            for (int p = 0; p < 3; p++) std::memset(v.row(p, y), p ? 128 : 20 + 5 * y, 3);
        ASSERT_TRUE(scaler_test::convert(h, hout, c.method));
        ASSERT_TRUE(scaler_test::convert(v, vout, c.method));
        const double ratio = double(n) / m;
        for (int i = 0; i < m; i++) {
            const double p = (i + 0.5) * ratio - 0.5;
            if (p < 3 || p > n - 4) continue;
            const double want = 20 + 5 * p;
            EXPECT_NEAR(hout.row(0, 1)[i], want, c.tolerance) << "method " << c.method << " x " << i;
            EXPECT_NEAR(vout.row(0, i)[1], want, c.tolerance) << "method " << c.method << " y " << i;
        }
    }
}

// MPEG-2 siting: chroma co-sited with the even luma columns, centred between
// luma rows. Bilinear upsampling to 4:4:4 shows both.
TEST(ScaleQuality, ChromaSitingOf420) {
    TestPicture src(PixelLayout::Planar420, 4, 4), dst(PixelLayout::Planar444, 4, 4);
    src.fill([](int plane, int x, int y) -> uint8_t {
        if (plane == 0) return 100;
        if (plane == 1) return uint8_t(x == 0 ? 40 : 200);  // U changes across
        return uint8_t(y == 0 ? 40 : 200);                  // V changes down
    });
    ASSERT_TRUE(scaler_test::convert(src, dst, ScalerFlag::Bilinear));
    const int across[4] = {40, 120, 200, 200};  // at chroma positions 0, 0.5, 1, 1.5
    const int down[4] = {40, 80, 160, 200};     // at chroma positions -0.25, 0.25, 0.75, 1.25
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(dst.row(1, 2)[i], across[i]) << i;
        EXPECT_EQ(dst.row(2, i)[2], down[i]) << i;
    }
    // Down to 4:2:0: the filter is centred on even columns and between rows.
    TestPicture full(PixelLayout::Planar444, 8, 8), sub(PixelLayout::Planar420, 8, 8);
    full.fill([](int plane, int x, int y) -> uint8_t {
        if (plane == 1) return uint8_t(x == 2 ? 255 : 0);
        if (plane == 2) return uint8_t(y == 2 ? 255 : 0);
        return 100;
    });
    ASSERT_TRUE(scaler_test::convert(full, sub, ScalerFlag::Bilinear));
    // Columns weigh 1/4, 1/2, 1/4 around 2i; rows 1/8, 3/8, 3/8, 1/8 around 2i + 0.5.
    const int u_row[4] = {0, 128, 0, 0};
    const int v_col[4] = {32, 96, 0, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(sub.row(1, 1)[i], u_row[i]) << i;
        EXPECT_EQ(sub.row(2, i)[1], v_col[i]) << i;
    }
}

// JPEG siting: yuvj chroma is centred between luma columns as well as rows,
// so bilinear upsampling weighs columns as rows; a change of range to or from
// a limited layout moves chroma a quarter of a sample across as well.
TEST(ScaleQuality, ChromaSitingOfJpegLayouts) {
    const auto ramp = [](int plane, int x, int y) -> uint8_t {
        if (plane == 0) return 100;
        if (plane == 1) return uint8_t(x == 0 ? 40 : 200);
        return uint8_t(y == 0 ? 40 : 200);
    };
    const int centred[4] = {40, 80, 160, 200};  // at chroma positions -0.25, 0.25, 0.75, 1.25
    struct Case {
        int32_t from, to;
    } up[] = {{PixelLayout::FullRange420, PixelLayout::FullRange444},
              {PixelLayout::FullRange422, PixelLayout::FullRange444}};
    for (const Case &c : up) {
        TestPicture src(c.from, 4, 4), dst(c.to, 4, 4);
        src.fill(ramp);
        ASSERT_TRUE(scaler_test::convert(src, dst, ScalerFlag::Bilinear));
        for (int i = 0; i < 4; i++) EXPECT_EQ(dst.row(1, 2)[i], centred[i]) << c.from << " column " << i;
    }
    // Into RGB: red follows V across (Y fixed, U neutral).
    TestPicture src(PixelLayout::FullRange420, 4, 2), rgb(PixelLayout::Rgb24, 4, 2);
    src.fill([](int plane, int x, int) -> uint8_t {
        return plane == 0 ? 100 : plane == 1 ? 128 : uint8_t(x ? 178 : 78);
    });
    ASSERT_TRUE(scaler_test::convert(src, rgb, ScalerFlag::Bilinear));
    // V - 128 at the four columns: -50, -25, 25, 50; R = Y + 1.402 (V - 128).
    const int red[4] = {30, 65, 135, 170};
    for (int i = 0; i < 4; i++) EXPECT_NEAR(rgb.row(0, 1)[3 * i], red[i], 1) << "column " << i;

    // Across the change of siting: a quarter of a chroma sample each way.
    TestPicture j(PixelLayout::FullRange420, 8, 2), limited(PixelLayout::Planar420, 8, 2),
        back(PixelLayout::FullRange420, 8, 2);
    j.fill([](int plane, int x, int) -> uint8_t { return plane ? uint8_t(x < 2 ? 128 : 255) : 128; });
    ASSERT_TRUE(scaler_test::convert(j, limited, ScalerFlag::Bilinear));
    // Limited chroma column 2 lies at luma 4, centred chroma columns 1 and 2
    // at 2.5 and 4.5: three quarters of the high one.
    const int want_limited[4] = {128, 128, 128 + (3 * 127 * 224 / 255 + 2) / 4, 240};
    for (int i = 0; i < 4; i++) EXPECT_NEAR(limited.row(1, 0)[i], want_limited[i], 1) << "column " << i;
    ASSERT_TRUE(scaler_test::convert(limited, back, ScalerFlag::Bilinear));
    EXPECT_EQ(back.row(1, 0)[0], 128);
    EXPECT_EQ(back.row(1, 0)[3], 255);
}

TEST(ScaleQuality, MethodsDiffer) {
    // A checkerboard halved: area and the widened kernels average it, point
    // picks samples, fast bilinear interpolates without widening.
    TestPicture board(PixelLayout::Gray8, 16, 16);
    board.fill([](int, int x, int y) -> uint8_t { return uint8_t((x + y) % 2 ? 255 : 0); });
    struct Case {
        int64_t method;
        int low, high;
    } cases[] = {
        {ScalerFlag::Area, 127, 128},
        {ScalerFlag::Bilinear, 120, 135},
        {ScalerFlag::Point, 0, 255},
        {ScalerFlag::FastBilinear, 127, 128},
    };
    for (const Case &c : cases) {
        TestPicture half(PixelLayout::Gray8, 8, 8);
        ASSERT_TRUE(scaler_test::convert(board, half, c.method));
        for (int y = 1; y < 7; y++)
            for (int x = 1; x < 7; x++) {
                const int v = half.row(0, y)[x];
                if (c.method == ScalerFlag::Point)
                    EXPECT_TRUE(v == 0 || v == 255) << v;
                else
                    EXPECT_TRUE(v >= c.low && v <= c.high) << "method " << c.method << " value " << v;
            }
    }
    // bicublin: bicubic luma, bilinear chroma.
    TestPicture src(PixelLayout::Planar444, 24, 24), lin(PixelLayout::Planar444, 10, 10),
        cub(PixelLayout::Planar444, 10, 10), mix(PixelLayout::Planar444, 10, 10);
    src.fill([](int plane, int x, int y) -> uint8_t { return uint8_t((x * 47 + y * 29 + plane * 7) % 251); });
    ASSERT_TRUE(scaler_test::convert(src, lin, ScalerFlag::Bilinear));
    ASSERT_TRUE(scaler_test::convert(src, cub, ScalerFlag::Bicubic));
    ASSERT_TRUE(scaler_test::convert(src, mix, ScalerFlag::Bicublin));
    for (int y = 0; y < 10; y++) {
        EXPECT_EQ(std::memcmp(mix.row(0, y), cub.row(0, y), 10), 0);
        EXPECT_EQ(std::memcmp(mix.row(1, y), lin.row(1, y), 10), 0);
        EXPECT_EQ(std::memcmp(mix.row(2, y), lin.row(2, y), 10), 0);
    }
    EXPECT_FALSE(lin.same_pixels(cub));
}

}  // namespace
