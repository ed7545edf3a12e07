// JPEG-LS against CharLS: pictures coded by our "jpegls" encoder must decode
// in CharLS to exactly what our encoder reconstructs (the picture itself when
// lossless, within NEAR of it otherwise), over sizes with odd and one-sample
// dimensions, noise, gradients, flat areas and mixtures, grey 8 and 16 bits
// and RGB/BGR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "charls_helpers.h"
#include "image_codec_helpers.h"
#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codec/picture_pool.h"
#include "util/memory.h"

void codec_layer_register_all();

namespace {

using charls_test::Content;
using charls_test::Image;

// The cases return directly, so the question mark is reached only by a value outside the four
// named ones.
const char *content_name(Content c) {
    switch (c) {
    case Content::Noise: return "noise";
    case Content::Gradient: return "gradient";
    case Content::Flat: return "flat";
    case Content::Mixed: return "mixed";
    }
    return "?";
}

// Hands the samples of a CharLS test image to the shared encode helper, so both codecs start from
// the same values. Only the small buffer test passes out_size.
std::vector<uint8_t> encode_ours(const Image &im, int layout, int near, std::string *error, int out_size = 0) {
    return image_test::encode("jpegls", image_test::Samples{im.width, im.height, im.components, im.samples}, layout,
                              near, error, out_size);
}

// The fields are filled by position, so their order matters. components and bits must agree with
// layout, for example 3 and 8 for Rgb24, as nothing here checks it.
struct EncoderCase {
    int width, height, components, bits, near;
    Content content;
    int layout;
};

std::string describe(const EncoderCase &c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.components) + "c " +
           std::to_string(c.bits) + "-bit NEAR " + std::to_string(c.near) + " " + content_name(c.content) +
           " layout " + std::to_string(c.layout);
}

TEST(JpegLsCharls, OurStreamsDecodeInCharlsWithinNear) {
    std::vector<EncoderCase> cases;
    const int sizes[][2] = {{1, 1}, {1, 17}, {17, 1}, {7, 5}, {33, 19}, {64, 48}, {101, 3}};
    const Content contents[] = {Content::Noise, Content::Gradient, Content::Flat, Content::Mixed};
    // Seven sizes, four contents, four NEAR values and two layouts make 224 cases; the loop below
    // adds 12 more.
    for (auto &sz : sizes)
        for (Content ct : contents)
            for (int near : {0, 1, 3, 5}) {
                cases.push_back({sz[0], sz[1], 1, 8, near, ct, PixelLayout::Gray8});
                cases.push_back({sz[0], sz[1], 3, 8, near, ct, PixelLayout::Rgb24});
            }
    for (Content ct : contents) {
        cases.push_back({37, 21, 3, 8, 2, ct, PixelLayout::Bgr24});
        cases.push_back({37, 21, 1, 16, 0, ct, PixelLayout::Gray16Native});
        cases.push_back({9, 40, 1, 16, 4, ct, PixelLayout::Gray16Native});
    }
    // Each case takes the next seed, so runs repeat exactly. Inserting a case shifts the seeds,
    // and so the pictures, of those after it.
    uint32_t seed = 1;
    for (const EncoderCase &c : cases) {
        SCOPED_TRACE(describe(c));
        const Image im = charls_test::make_image(c.width, c.height, c.components, c.bits, c.content, seed++);
        std::string error;
        const std::vector<uint8_t> stream = encode_ours(im, c.layout, c.near, &error);
        ASSERT_FALSE(stream.empty()) << error;
        Image back;
        // Neither -1 is a value the checks below expect, so a field the decoder left unset would
        // fail them.
        int near = -1, interleave = -1;
        ASSERT_TRUE(charls_test::decode(stream, &back, &near, &interleave, &error)) << error;
        EXPECT_EQ(near, c.near);
        // Three components are expected line interleaved (1), and a single grey one not
        // interleaved (0).
        EXPECT_EQ(interleave, c.components > 1 ? 1 : 0);
        // These must stop the test on a mismatch, because the loop below indexes back.samples by
        // the size of im.samples.
        ASSERT_EQ(back.width, c.width);
        ASSERT_EQ(back.height, c.height);
        ASSERT_EQ(back.components, c.components);
        ASSERT_EQ(back.bits, c.bits);
        int worst = 0;
        // The samples are promoted to int before the subtraction, so a negative difference does
        // not wrap. With NEAR 3, a sample of 100 may come back as 97 to 103.
        for (size_t i = 0; i < im.samples.size(); i++) worst = std::max(worst, std::abs(im.samples[i] - back.samples[i]));
        EXPECT_LE(worst, c.near);
        // The loop above covers only as many samples as im has; comparing the vectors also catches
        // surplus ones in back.
        if (c.near == 0) {
            EXPECT_EQ(back.samples, im.samples);
        }
    }
}

// The same picture as RGB and as BGR gives the same stream.
TEST(JpegLsCharls, BgrAndRgbPicturesGiveTheSameStream) {
    // Both calls get the same samples and differ only in the layout they ask for.
    const Image im = charls_test::make_image(23, 11, 3, 8, Content::Mixed, 99);
    std::string e1, e2;
    const auto rgb = encode_ours(im, PixelLayout::Rgb24, 1, &e1);
    const auto bgr = encode_ours(im, PixelLayout::Bgr24, 1, &e2);
    // Two failed encodes would both be empty and compare equal, so one stream must be shown to
    // hold data first.
    ASSERT_FALSE(rgb.empty()) << e1;
    EXPECT_EQ(rgb, bgr);
}

// A buffer too small for the picture is refused, not overrun.
TEST(JpegLsCharls, TooSmallOutputBufferFails) {
    // Noise hardly compresses, so the 65536 samples cannot shrink enough to fit the minimum output
    // size.
    const Image im = charls_test::make_image(256, 256, 1, 8, Content::Noise, 5);
    std::string error;
    EXPECT_TRUE(encode_ours(im, PixelLayout::Gray8, 0, &error, CODEC_MIN_VIDEO_OUTPUT_SIZE).empty());
    // Checking the text ties the empty result to the encode call, so a failure at another step
    // does not pass for a refusal.
    EXPECT_EQ(error, "encode returned -1");
}

}  // namespace
