/*
 * Checks the table that describes pixel layouts and the functions built on it: names in both
 * directions, the printed description, the loss of a conversion and the choice of the best target.
 * The tests share no state, but the last one is judged by the same loss flags that the loss cases
 * pin down. Layouts are often given as plain numbers, so reordering the table shows up here.
 * Invalid input has a fixed answer that depends on the function: a null row, a placeholder name,
 * Count or -1.
 */
#include "codec/pixel_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(PixelLayoutTable, RowsCarryTheFactsOtherCodeReliesOn) {
    std::set<std::string> names;
    for (int32_t i = 0; i < PixelLayout::Count; i++) {
        const PixelLayoutInfo *info = pixel_layout_info(i);
        ASSERT_NE(info, nullptr);
        ASSERT_NE(info->name, nullptr);
        EXPECT_GT(std::strlen(info->name), 0u);
        EXPECT_TRUE(names.insert(info->name).second) << "duplicate name " << info->name;
        // Only bit 0 of has_alpha is compared, so other bits may be set without failing; layouts 6
        // and 14 are the two that must have it.
        EXPECT_EQ(info->has_alpha & 1, (i == 6 || i == 14) ? 1 : 0) << i;
    }
    for (int32_t i : {0, 4, 5, 7, 8}) {
        EXPECT_EQ(pixel_layout_info(i)->pixel_type, PixelType::Planar) << i;
        EXPECT_EQ(pixel_layout_info(i)->colour_type, ColourType::Yuv) << i;
    }
    for (int32_t i : {15, 16, 17}) {
        EXPECT_EQ(pixel_layout_info(i)->pixel_type, PixelType::Planar) << i;
        EXPECT_EQ(pixel_layout_info(i)->colour_type, ColourType::FullRangeYuv) << i;
    }
    EXPECT_EQ(pixel_layout_info(11)->colour_type, ColourType::Gray);
    EXPECT_EQ(pixel_layout_info(14)->pixel_type, PixelType::Palette);
    EXPECT_EQ(pixel_layout_info(9)->depth, pixel_layout_info(10)->depth);
    // The loop above needs a row for each index below Count and 37 has none, so Count can be at
    // most 37.
    EXPECT_EQ(pixel_layout_info(-1), nullptr);
    EXPECT_EQ(pixel_layout_info(37), nullptr);

    // The results are shifts, not divisors: 2 and 2 mean one chroma sample for 4x4 luma samples, 2
    // and 0 one for 4x1.
    int sx, sy;
    pixel_layout_chroma_shift(PixelLayout::Planar410, &sx, &sy);
    EXPECT_EQ(sx, 2);
    EXPECT_EQ(sy, 2);
    pixel_layout_chroma_shift(PixelLayout::Planar411, &sx, &sy);
    EXPECT_EQ(sx, 2);
    EXPECT_EQ(sy, 0);
}

TEST(PixelLayoutNames, LookupBothWays) {
    for (int32_t i = 0; i < PixelLayout::Count; i++) EXPECT_EQ(pixel_layout_find_by_name(pixel_layout_get_name(i)), i);
    EXPECT_EQ(pixel_layout_find_by_name("yuv420p"), PixelLayout::Planar420);
    EXPECT_EQ(pixel_layout_find_by_name("pal8"), PixelLayout::Palette8);
    EXPECT_EQ(pixel_layout_find_by_name("gray16le"), PixelLayout::Gray16Native);
    // Matching is exact in case and length, and Count is the answer for not found.
    EXPECT_EQ(pixel_layout_find_by_name("YUV420P"), PixelLayout::Count);
    EXPECT_EQ(pixel_layout_find_by_name("yuv420"), PixelLayout::Count);
    EXPECT_EQ(pixel_layout_find_by_name("no such layout"), PixelLayout::Count);
    // Unlike pixel_layout_info, the name function returns text for an index out of range, so a
    // caller needs no null check before printing it.
    const char *placeholder = pixel_layout_get_name(-1);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_STREQ(pixel_layout_get_name(37), placeholder);
    EXPECT_STREQ(pixel_layout_get_name(INT32_MIN), placeholder);
}

TEST(PixelLayoutNames, DescribeWritesHeaderAndRows) {
    char header[128], row[128];
    pixel_layout_describe(header, sizeof header, -1);
    pixel_layout_describe(row, sizeof row, PixelLayout::Argb32);
    EXPECT_NE(std::string(header), std::string(row));
    EXPECT_NE(std::string(row).find("rgba32"), std::string::npos);
    // The flag is the very last character, so nothing such as a newline may follow it.
    EXPECT_EQ(std::string(row).back(), 'y');
    pixel_layout_describe(row, sizeof row, PixelLayout::Rgb24);
    EXPECT_EQ(std::string(row).back(), 'n');
    char tiny[4];
    // Four bytes hold three characters and the terminator; longer text is cut to fit.
    pixel_layout_describe(tiny, sizeof tiny, PixelLayout::Rgb24);
    EXPECT_EQ(std::strlen(tiny), 3u);
}

constexpr uint32_t RES = LayoutLoss::Resolution, DEPTH = LayoutLoss::Depth, CS = LayoutLoss::ColourSpace,
                   ALPHA = LayoutLoss::Alpha, QUANT = LayoutLoss::Quantisation, CHROMA = LayoutLoss::Chroma;

// The target comes first, then the source. Flags are compared for equality, so a flag too many
// fails as well. Loss has a direction: 10 from 9 loses depth, while 9 from 10 loses nothing.
// Dropping alpha counts only when alpha_used is set, as the two rows for 2 from 6 show.
TEST(PixelLayoutLoss, Cases) {
    struct Case {
        int32_t target, source;
        int alpha_used;
        uint32_t loss;
    } cases[] = {
        {11, 0, 0, CS | CHROMA},  // grey from YUV
        {10, 9, 0, DEPTH},        // rgb555 from rgb565
        {9, 10, 0, 0},
        {0, 5, 0, RES},  // 4:2:0 from 4:4:4
        {5, 0, 0, 0},
        {7, 0, 0, RES},
        {2, 0, 0, CS},  // RGB from YUV: the shifts do not grow
        {0, 2, 0, CS | RES},
        {15, 0, 0, 0},   // full range from limited range
        {0, 15, 0, CS},  // limited range from full range
        {15, 2, 0, CS | RES},
        {2, 6, 1, ALPHA},
        {2, 6, 0, 0},
        {14, 2, 0, QUANT},
        {14, 11, 0, 0},  // grey fits a palette
        {14, 14, 0, 0},
        {9, 2, 0, DEPTH},
        {12, 11, 0, DEPTH},
        {2, 11, 0, 0},
        {25, 2, 0, DEPTH},  // bgr8 is 3:3:2
        {35, 11, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pixel_layout_conversion_loss(c.target, c.source, c.alpha_used), c.loss)
            << c.target << " from " << c.source;
}

// Builds a candidate mask with one bit per layout, so {0, 2} gives 5 and an empty list 0. Each
// number must be 0 to 31, as a shift by 32 or more is undefined for a 32-bit value.
uint32_t bits(std::initializer_list<int> layouts) {
    uint32_t m = 0;
    for (int l : layouts) m |= 1u << l;
    return m;
}

TEST(PixelLayoutFindBest, Cases) {
    struct Case {
        uint32_t candidates;
        int32_t source;
        int alpha_used;
        int32_t best;
        uint32_t loss;
    } cases[] = {
        {bits({0, 2}), 5, 0, 0, RES},   // subsampling before a colour-space change
        {bits({2, 3, 6}), 2, 0, 2, 0},  // lossless; the smaller pixel wins
        {bits({3, 6}), 2, 0, 3, 0},
        {bits({6, 3}), 3, 0, 3, 0},
        {bits({0, 11}), 2, 0, 0, RES | CS},  // colour kept over grey
        {bits({2, 14}), 6, 1, 2, ALPHA},     // alpha dropped before quantising
        {bits({2, 14}), 6, 0, 2, 0},
        {bits({2, 3}), 0, 0, 2, CS},  // tie: the lower value
        {bits({0, 4, 5}), 4, 0, 4, 0},
        {bits({0, 5}), 4, 0, 5, 0},           // lossless beats smaller
        {bits({11}), 2, 0, 11, CS | CHROMA},  // only one candidate: taken at the last pass
        {bits({14}), 5, 0, 14, CS | QUANT},
        {bits({18}), 0, 0, -1, 0},  // a hardware surface is no target
        {0, 0, 0, -1, 0},
    };
    for (const Case &c : cases) {
        // Preset to an odd value so that a loss the function fails to write is noticed.
        uint32_t loss = 0xDEAD;
        EXPECT_EQ(pixel_layout_find_best(c.candidates, c.source, c.alpha_used, &loss), c.best)
            << std::hex << c.candidates << " from " << std::dec << c.source;
        // With no usable candidate only the -1 is checked; the content of loss is left open.
        if (c.best >= 0) {
            EXPECT_EQ(loss, c.loss) << c.source;
        }
        EXPECT_EQ(pixel_layout_find_best(c.candidates, c.source, c.alpha_used, nullptr), c.best);
    }
    // Layouts 32 to 36 are never candidates: a 16-bit grey source goes to
    // the closest 8-bit layout.
    int32_t best = pixel_layout_find_best(~0u, PixelLayout::Gray16Native, 0, nullptr);
    EXPECT_GE(best, 0);
    EXPECT_LT(best, 32);
    EXPECT_EQ(pixel_layout_find_best(bits({0, 2, 11}), PixelLayout::Gray16Native, 0, nullptr), PixelLayout::Gray8);
    EXPECT_EQ(pixel_layout_find_best(~0u, -1, 0, nullptr), -1);
}

}  // namespace
