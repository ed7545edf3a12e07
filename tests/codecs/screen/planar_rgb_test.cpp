// QuickTime planar RGB frames written here from the format's description:
// per-plane row counts, then literal and run codes, at 8, 24 and 32 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec/codec_session.h"
#include "codec/pixel_layout.h"
#include "rle_session_helpers.h"
#include "util/byte_order.h"

namespace {

using rle_test::Bytes;
using rle_test::Decoder;

// Codes one row of samples with a random mix of runs and literals.
Bytes code_row(const Bytes &row, std::mt19937 &rng) {
    Bytes out;
    size_t i = 0;
    while (i < row.size()) {
        size_t run = 1;
        while (i + run < row.size() && row[i + run] == row[i] && run < 128) run++;
        if (run >= 2 && rng() % 4) {
            out.push_back(uint8_t(257 - run));
            out.push_back(row[i]);
            i += run;
        } else {
            const size_t n = std::min<size_t>(1 + rng() % 128, row.size() - i);
            out.push_back(uint8_t(n - 1));
            out.insert(out.end(), row.begin() + i, row.begin() + i + n);
            i += n;
        }
    }
    return out;
}

// planes[k]: plane k's samples, rows packed; coded_planes rows get coded, the
// others only their counts (the alpha plane's rows are left out).
Bytes frame_of(const std::vector<Bytes> &planes, int w, int h, std::mt19937 &rng) {
    Bytes counts, rows;
    for (size_t k = 0; k < planes.size(); k++)
        for (int y = 0; y < h; y++) {
            const Bytes row(planes[k].begin() + y * w, planes[k].begin() + (y + 1) * w);
            const Bytes coded = code_row(row, rng);
            counts.push_back(uint8_t(coded.size() >> 8));
            counts.push_back(uint8_t(coded.size()));
            if (k < 3) rows.insert(rows.end(), coded.begin(), coded.end());
        }
    counts.insert(counts.end(), rows.begin(), rows.end());
    return counts;
}

Bytes random_plane(int w, int h, std::mt19937 &rng) {
    Bytes p(size_t(w) * h);
    for (size_t i = 0; i < p.size(); i++) p[i] = rng() % 3 ? uint8_t(i / 7) : uint8_t(rng());
    return p;
}

void choose_argb(CodecSession *s) {
    s->choose_layout = [](CodecSession *, const int32_t *layouts) {
        for (; *layouts != -1; layouts++)
            if (*layouts == PixelLayout::Argb32) return int32_t(PixelLayout::Argb32);
        return int32_t(-1);
    };
}

struct Case {
    int bits;
    bool argb;
};

class PlanarRgbDepth : public ::testing::TestWithParam<Case> {};

TEST_P(PlanarRgbDepth, CodedPlanesInterleaveIntoPixels) {
    const Case c = GetParam();
    PaletteUpdate palette{};
    for (int i = 0; i < 256; i++) palette.palette[i] = uint32_t(i * 0x030507);
    for (const auto &size : {std::pair{17, 5}, std::pair{1, 1}, std::pair{330, 19}, std::pair{129, 2}}) {
        const int w = size.first, h = size.second;
        Decoder d("8bps", w, h, c.bits, &palette, {}, c.argb ? choose_argb : nullptr);
        ASSERT_TRUE(d.opened());
        std::mt19937 rng(unsigned(c.bits + w));
        const int planes = c.bits == 8 ? 1 : c.bits == 24 ? 3 : 4;
        for (int frame = 0; frame < 2; frame++) {
            std::vector<Bytes> src;
            for (int k = 0; k < planes; k++) src.push_back(random_plane(w, h, rng));
            const rle_test::Frame f = d.decode(frame_of(src, w, h, rng));
            ASSERT_TRUE(f.got);
            const int step = rle_test::plane0_pixel_bytes(f.layout);
            EXPECT_EQ(f.layout, c.bits == 8 ? PixelLayout::Palette8
                                : c.bits == 32 || c.argb ? PixelLayout::Argb32
                                                         : PixelLayout::Bgr24);
            // Red, green and blue at bytes 2, 1, 0 of a pixel (one plane of indices at 8 bits).
            for (int k = 0; k < std::min(planes, 3); k++) {
                const int at = planes == 1 ? 0 : 2 - k;
                for (int i = 0; i < w * h; i++)
                    ASSERT_EQ(f.planes[0][size_t(i) * step + at], src[size_t(k)][size_t(i)])
                        << "plane " << k << " sample " << i;
            }
            if (c.bits == 8) {
                EXPECT_EQ(std::memcmp(f.palette.data(), palette.palette, 1024), 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, PlanarRgbDepth,
                         ::testing::Values(Case{8, false}, Case{24, false}, Case{24, true}, Case{32, false}),
                         [](const auto &info) {
                             return std::to_string(info.param.bits) + (info.param.argb ? "argb" : "");
                         });

TEST(PlanarRgbDecoder, DamagedRowsAndPacketsEndSafely) {
    const int w = 4, h = 2;
    Decoder d("8bps", w, h, 24);
    // Truncated: the row counts alone, then a literal cut short.
    // Every row count 0: no codes are read.
    EXPECT_EQ(d.decode(Bytes(12, 0)).result, 12);
    EXPECT_EQ(d.decode(Bytes{0, 5}).result, -1);
    Bytes cut = {0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 3, 1, 2};
    EXPECT_EQ(d.decode(cut).result, -1);
    // A run of 128 in a row of 4 is cut there, its value read as the next
    // code; counts that miss 0 read on into the next rows' codes.
    Bytes over = {0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 129, 7};
    for (int i = 0; i < 5; i++) over.insert(over.end(), {0xFD, uint8_t(i)});
    const int r = d.decode(over).result;
    EXPECT_TRUE(r == -1 || r == int(over.size())) << r;
    Bytes skewed = {0, 5, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2};
    for (int i = 0; i < 6; i++) skewed.insert(skewed.end(), {0xFD, uint8_t(i + 1)});
    skewed.insert(skewed.end(), 8, 0);
    const int r2 = d.decode(skewed).result;
    EXPECT_TRUE(r2 == -1 || r2 == int(skewed.size())) << r2;
}

TEST(PlanarRgbDecoder, EightBitsWithoutAPaletteAndOtherDepthsAreRefused) {
    EXPECT_FALSE(Decoder("8bps", 4, 4, 8, nullptr).opened());
    for (int bits : {0, 16, 15}) EXPECT_FALSE(Decoder("8bps", 4, 4, bits).opened()) << bits;
}

}  // namespace
