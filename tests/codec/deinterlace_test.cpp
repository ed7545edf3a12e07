/*
 * Checks image_deinterlace against a plain, slow version of the same filter, writing both to
 * separate planes and in place. make_planes builds repeatable source data, view() presents it in
 * the form the routine takes, and reference_plane gives the expected bytes one plane at a time.
 * Further tests follow the limiting at 0 and 255 by hand and fix which layouts and sizes are
 * refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/image.h"
#include "codec/pixel_layout.h"

namespace {

// The filter as written down: even rows kept, odd rows from the five rows
// around them, rows outside the plane repeating the nearest edge row.
std::vector<uint8_t> reference_plane(const std::vector<uint8_t> &s, int w, int h) {
    // Reads the untouched source, never out, so a filtered row does not feed its neighbours. Only
    // y is limited; x is in range in both loops.
    auto at = [&](int x, int y) { return int(s[size_t(std::clamp(y, 0, h - 1)) * w + x]); };
    std::vector<uint8_t> out(s);
    for (int y = 1; y < h; y += 2)
        for (int x = 0; x < w; x++) {
            // The weights -1, 4, 2, 4, -1 add up to 8, and the 4 rounds the division: a flat area
            // of 100 gives 804 / 8 = 100.
            int v = 4 * (at(x, y - 1) + at(x, y + 1)) + 2 * at(x, y) + 4 - (at(x, y - 2) + at(x, y + 2));
            v = std::max(v, 0) / 8;
            out[size_t(y) * w + x] = uint8_t(std::min(v, 255));
        }
    return out;
}

struct Planes {
    std::vector<uint8_t> data[3];
    int w[3], h[3];
    // The pointers are borrowed from the vectors and hold only while those are neither resized nor
    // destroyed. Rows are packed, so the line size equals the width.
    ImagePlanes view() {
        ImagePlanes p{};
        for (int i = 0; i < 3; i++) {
            p.planes[i] = data[i].data();
            p.line_sizes[i] = w[i];
        }
        return p;
    }
};

Planes make_planes(int32_t layout, int width, int height, unsigned seed, bool extremes) {
    int sx, sy;
    pixel_layout_chroma_shift(layout, &sx, &sy);
    Planes p;
    std::mt19937 rng(seed);
    for (int i = 0; i < 3; i++) {
        // Plane 0 has full size and the other two are shifted down: 16x8 with both shifts 1 gives
        // 8x4.
        p.w[i] = i ? width >> sx : width;
        p.h[i] = i ? height >> sy : height;
        p.data[i].resize(size_t(p.w[i]) * p.h[i]);
        // Using only 0 and 255 pushes many sums below 0 or above 255, which random bytes do less
        // often.
        for (auto &b : p.data[i]) b = extremes ? (rng() & 1 ? 255 : 0) : uint8_t(rng());
    }
    return p;
}

TEST(ImageDeinterlace, MatchesTheFormulaOutOfPlaceAndInPlace) {
    struct Case {
        int32_t layout;
        int w, h;
    } cases[] = {{0, 16, 8}, {0, 12, 4}, {4, 8, 12}, {5, 4, 4}, {8, 16, 8}, {0, 36, 20}};
    for (const Case &c : cases) {
        for (bool extremes : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.layout << " " << c.w << "x" << c.h << (extremes ? " extremes" : ""));
            Planes src = make_planes(c.layout, c.w, c.h, unsigned(c.w * 31 + c.h), extremes);
            Planes out = src;
            // The copy only supplies the sizes; the fill exposes rows that were never written.
            for (auto &d : out.data) std::fill(d.begin(), d.end(), 0xEE);
            ImagePlanes s = src.view(), o = out.view();
            ASSERT_EQ(image_deinterlace(&o, &s, c.layout, c.w, c.h), 0);
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(out.data[i], reference_plane(src.data[i], src.w[i], src.h[i])) << "plane " << i;

            Planes in_place = src;
            ImagePlanes ip = in_place.view();
            // Source and destination are the same here, so each original row must be used before
            // it is overwritten.
            ASSERT_EQ(image_deinterlace(&ip, &ip, c.layout, c.w, c.h), 0);
            for (int i = 0; i < 3; i++) EXPECT_EQ(in_place.data[i], out.data[i]) << "plane " << i;
        }
    }
}

TEST(ImageDeinterlace, WorkedExampleSaturatesAtBothEnds) {
    const uint8_t rows[8] = {255, 0, 255, 255, 255, 255, 0, 0};
    // Both chroma planes share one vector: 2x4 takes 8 bytes, so the second starts at offset 8.
    std::vector<uint8_t> luma, chroma(2 * 4 * 2, 0), out(32, 0xEE), out_chroma(16, 0xEE);
    for (uint8_t r : rows) luma.insert(luma.end(), 4, r);
    ImagePlanes s{{luma.data(), chroma.data(), chroma.data() + 8}, {4, 2, 2}};
    ImagePlanes o{{out.data(), out_chroma.data(), out_chroma.data() + 8}, {4, 2, 2}};
    ASSERT_EQ(image_deinterlace(&o, &s, PixelLayout::Planar420, 4, 8), 0);
    // Row 1: 4 (255 + 255) + 0 + 4 - (255 + 255) = 1534 -> 191.
    // Row 3: 4 (255 + 255) + 510 + 4 - (0 + 255) = 2299 -> 287, limited to 255.
    // Row 5: 4 (255 + 0) + 510 + 4 - (255 + 0) = 1279 -> 159.
    // Row 7 (rows below repeat row 7): 0 + 0 + 4 - (255 + 0) stops at 0.
    const uint8_t expected[8] = {255, 191, 255, 255, 255, 159, 0, 0};
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(out[y * 4 + x], expected[y]) << "row " << y;
}

TEST(ImageDeinterlace, RefusesOtherLayoutsAndSizes) {
    Planes p = make_planes(0, 352, 16, 1, false);
    ImagePlanes v = p.view();
    EXPECT_EQ(image_deinterlace(&v, &v, PixelLayout::Planar420, 350, 16), -1);
    EXPECT_EQ(image_deinterlace(&v, &v, PixelLayout::Planar420, 352, 14), -1);
    EXPECT_EQ(image_deinterlace(&v, &v, PixelLayout::Planar420, 0, 16), -1);
    // 352x16 fits the size rule, so here the layout alone causes the refusal.
    for (int32_t layout : {2, 7, 11, 15, 37, -1}) EXPECT_EQ(image_deinterlace(&v, &v, layout, 352, 16), -1) << layout;
}

}  // namespace
