// Lossless JPEG decoding: streams of known samples (every predictor, YUV
// 4:2:0 and 4:2:2 in one interleaved scan or one scan per component, RGB
// with no colour transform, the LJIF transform and the reversible one, with
// and without restart intervals, odd and one-sample sizes) must decode to
// exactly those samples. Every row but an interval's first starts from the
// sample above, in the RGB path too, as other lossless JPEG writers code it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "image_codec_helpers.h"
#include "lossless_jpeg_stream_helpers.h"

namespace {

using ljpeg_test::Component;
using ljpeg_test::StreamOptions;

Component make_component(int width, int height, int h, int v, int max_value, bool noise, std::mt19937 &rng) {
    Component c;
    c.h = h;
    c.v = v;
    c.width = width;
    c.height = height;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            c.samples.push_back(noise ? (int)(rng() % (uint32_t)(max_value + 1))
                                      : (x * 7 + y * 3 + (x * y) % 5) % (max_value + 1));
    return c;
}

struct YuvCase {
    int width, height, hmax, vmax;  // luma factors; chroma 1x1
    int predictor;
    bool separate_scans;
    int restart_interval;
    bool noise;
};

TEST(LosslessJpegDecoder, YuvStreamsDecodeToTheirSamples) {
    std::vector<YuvCase> cases;
    const int sizes[][2] = {{1, 1}, {2, 2}, {7, 5}, {33, 17}, {64, 48}, {1, 9}, {15, 1}};
    for (auto &sz : sizes)
        for (int p = 1; p <= 7; p++)
            for (int f = 0; f < 2; f++) cases.push_back({sz[0], sz[1], 2, f ? 1 : 2, p, false, 0, p % 2 == 1});
    for (int p = 1; p <= 7; p++) {
        cases.push_back({33, 17, 2, 2, p, true, 0, true});
        cases.push_back({20, 10, 2, 1, p, true, 0, false});
        // Restart intervals of one and two unit rows (each starts afresh)
        // and of five units (markers inside rows, prediction goes on).
        cases.push_back({33, 17, 2, 2, p, false, 17, true});
        cases.push_back({64, 48, 2, 1, p, false, 64, false});
        cases.push_back({30, 20, 2, 2, p, false, 5, true});
    }
    std::mt19937 rng(11);
    for (const YuvCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " factors " + std::to_string(c.hmax) +
                     "x" + std::to_string(c.vmax) + " predictor " + std::to_string(c.predictor) +
                     (c.separate_scans ? " separate scans" : "") + " restart " + std::to_string(c.restart_interval));
        const int columns = (c.width + c.hmax - 1) / c.hmax, rows = (c.height + c.vmax - 1) / c.vmax;
        std::vector<Component> comps = {make_component(columns * c.hmax, rows * c.vmax, c.hmax, c.vmax, 255, c.noise, rng),
                                        make_component(columns, rows, 1, 1, 255, c.noise, rng),
                                        make_component(columns, rows, 1, 1, 255, c.noise, rng)};
        StreamOptions o;
        o.predictor = c.predictor;
        o.restart_interval = c.restart_interval;
        if (c.separate_scans) o.scans = {{0}, {1}, {2}};
        const std::vector<uint8_t> stream = ljpeg_test::write_stream(c.width, c.height, comps, o);
        const image_test::Decoded d = image_test::decode(CodecIdentifier::LosslessJpeg, stream);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.width, c.width);
        ASSERT_EQ(d.height, c.height);
        EXPECT_EQ(d.layout, c.vmax == 2 ? PixelLayout::FullRange420 : PixelLayout::FullRange422);
        for (int k = 0; k < 3; k++) {
            ASSERT_FALSE(d.planes[k].empty());
            int wrong = 0;
            for (int y = 0; y < d.plane_height[k]; y++)
                for (int x = 0; x < d.plane_width[k]; x++)
                    wrong += d.planes[k][(size_t)y * d.plane_width[k] + x] !=
                             comps[k].samples[(size_t)y * comps[k].width + x];
            EXPECT_EQ(wrong, 0) << "plane " << k;
        }
    }
}

struct RgbCase {
    int width, height, predictor;
    int transform;  // 0 none, 1 LJIF, 2 reversible (precision 9)
    int restart_interval;
};

TEST(LosslessJpegDecoder, RgbStreamsDecodeToTheirPixels) {
    std::vector<RgbCase> cases;
    const int sizes[][2] = {{1, 1}, {7, 5}, {40, 9}, {1, 12}, {13, 1}};
    for (auto &sz : sizes)
        for (int p = 1; p <= 7; p++)
            for (int t = 0; t < 3; t++) cases.push_back({sz[0], sz[1], p, t, 0});
    for (int p = 1; p <= 7; p++) {
        cases.push_back({40, 9, p, 2, 40});
        cases.push_back({40, 9, p, 0, 80});
        cases.push_back({13, 6, p, 1, 13});
    }
    std::mt19937 rng(5);
    for (const RgbCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " predictor " +
                     std::to_string(c.predictor) + " transform " + std::to_string(c.transform) + " restart " +
                     std::to_string(c.restart_interval));
        // The pixels, and the component values the stream codes for them.
        std::vector<int> r, g, b;
        for (int i = 0; i < c.width * c.height; i++) {
            r.push_back((int)(rng() % 256));
            g.push_back((i * 5) % 256);
            b.push_back((int)(rng() % 256) / 2 + 60);
        }
        std::vector<Component> comps(3);
        for (auto &k : comps) {
            k.width = c.width;
            k.height = c.height;
        }
        for (int i = 0; i < c.width * c.height; i++) {
            int v[3];
            if (c.transform == 2) {
                v[0] = (r[i] + 2 * g[i] + b[i]) >> 2;
                v[1] = b[i] - g[i] + 256;
                v[2] = r[i] - g[i] + 256;
            } else if (c.transform == 1) {
                // LJIF: G = Y - ((Cb + Cr) >> 2), bytes Cb + G and Cr + G.
                v[1] = (b[i] - g[i]) & 255;
                v[2] = (r[i] - g[i]) & 255;
                v[0] = (g[i] + ((v[1] + v[2]) >> 2)) & 255;
            } else {
                v[0] = b[i];
                v[1] = g[i];
                v[2] = r[i];
            }
            for (int k = 0; k < 3; k++) comps[k].samples.push_back(v[k]);
        }
        StreamOptions o;
        o.predictor = c.predictor;
        o.precision = c.transform == 2 ? 9 : 8;
        o.ljif_rgb = c.transform == 1;
        o.restart_interval = c.restart_interval;
        const std::vector<uint8_t> stream = ljpeg_test::write_stream(c.width, c.height, comps, o);
        const image_test::Decoded d = image_test::decode(CodecIdentifier::LosslessJpeg, stream);
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.layout, PixelLayout::Argb32);
        ASSERT_EQ(d.samples.values.size(), (size_t)c.width * c.height * 3);
        int wrong = 0;
        for (int i = 0; i < c.width * c.height; i++)
            wrong += d.samples.values[3 * i] != r[i] || d.samples.values[3 * i + 1] != g[i] ||
                     d.samples.values[3 * i + 2] != b[i];
        EXPECT_EQ(wrong, 0);
    }
}

// Damaged streams (cut anywhere, bytes flipped, runs overwritten), frames
// of four components and scans naming components the picture has no plane
// for decode or fail without touching memory outside the picture (the
// sanitizer build shows that) and without hanging.
TEST(LosslessJpegDecoder, DamagedStreamsNeverFault) {
    std::mt19937 rng(3);
    std::vector<std::vector<uint8_t>> streams;
    {
        std::vector<Component> yuv = {make_component(34, 18, 2, 2, 255, true, rng),
                                      make_component(17, 9, 1, 1, 255, true, rng),
                                      make_component(17, 9, 1, 1, 255, true, rng)};
        StreamOptions o;
        o.predictor = 4;
        o.restart_interval = 17;
        streams.push_back(ljpeg_test::write_stream(33, 17, yuv, o));
        o.scans = {{0}, {1}, {2}};
        o.restart_interval = 0;
        streams.push_back(ljpeg_test::write_stream(33, 17, yuv, o));
        // A fourth component in the frame and in the scan: it has no plane.
        std::vector<Component> four = yuv;
        four.push_back(yuv[1]);
        o.scans = {{0, 1, 2, 3}};
        streams.push_back(ljpeg_test::write_stream(33, 17, four, o));
    }
    {
        std::vector<Component> rgb(3);
        for (auto &k : rgb) k = make_component(21, 7, 1, 1, 511, true, rng);
        StreamOptions o;
        o.predictor = 7;
        o.precision = 9;
        streams.push_back(ljpeg_test::write_stream(21, 7, rgb, o));
    }
    for (const auto &st : streams) {
        for (size_t cut = 0; cut < st.size(); cut += 2)
            image_test::decode(CodecIdentifier::LosslessJpeg, std::vector<uint8_t>(st.begin(), st.begin() + cut));
        for (int trial = 0; trial < 200; trial++) {
            std::vector<uint8_t> d = st;
            const int flips = 1 + (int)(rng() % 4);
            for (int f = 0; f < flips; f++) d[rng() % d.size()] ^= (uint8_t)(1u << (rng() % 8));
            if (trial % 4 == 0) {
                const size_t at = rng() % d.size();
                for (size_t i = at; i < d.size() && i < at + 5; i++) d[i] = trial % 8 ? 0xFF : (uint8_t)rng();
            }
            image_test::decode(CodecIdentifier::LosslessJpeg, d);
        }
    }
}

}  // namespace
