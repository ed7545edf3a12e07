// JPEG-LS decoding: streams CharLS makes in the test run (lossless and NEAR
// 1..5; grey of 2 to 16 bits, three components in separate scans and line
// interleaved; default, written-out and custom coding parameters) must decode
// in ours to exactly what CharLS decodes from them, and ours round trip
// through our encoder. Damaged streams must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "charls_helpers.h"
#include "image_codec_helpers.h"
#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "util/log.h"

void codec_layer_register_all();

namespace {

using charls_test::Content;
using charls_test::Image;

struct Decoded {
    bool ok = false;
    int width = 0, height = 0, layout = -1;
    std::vector<uint16_t> samples;
};

Decoded decode_ours(const std::vector<uint8_t> &stream) {
    const image_test::Decoded d = image_test::decode(CodecIdentifier::JpegLs, stream);
    return Decoded{d.ok, d.width, d.height, d.layout, d.samples.values};
}

struct Case {
    int width, height, components, bits;
    Content content;
    charls_test::EncodeOptions options;
};

std::string describe(const Case &c) {
    return std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.components) + "c " +
           std::to_string(c.bits) + "-bit NEAR " + std::to_string(c.options.near) + " interleave " +
           std::to_string(c.options.interleave) + (c.options.preset_segment ? " with LSE" : "") + " T " +
           std::to_string(c.options.t1) + "/" + std::to_string(c.options.t2) + "/" + std::to_string(c.options.t3) +
           " RESET " + std::to_string(c.options.reset) + " content " + std::to_string((int)c.content);
}

std::vector<Case> cases() {
    std::vector<Case> v;
    const int sizes[][2] = {{1, 1}, {1, 17}, {17, 1}, {7, 5}, {33, 19}, {64, 48}};
    const Content contents[] = {Content::Noise, Content::Gradient, Content::Flat, Content::Mixed};
    for (auto &sz : sizes)
        for (Content ct : contents)
            for (int near : {0, 1, 2, 5}) {
                v.push_back({sz[0], sz[1], 1, 8, ct, {near, 0, false}});
                v.push_back({sz[0], sz[1], 3, 8, ct, {near, 1, false}});
                v.push_back({sz[0], sz[1], 3, 8, ct, {near, 0, near == 1}});
            }
    for (Content ct : contents) {
        v.push_back({29, 13, 1, 16, ct, {0, 0, false}});
        v.push_back({29, 13, 1, 16, ct, {3, 0, true}});
        v.push_back({29, 13, 1, 12, ct, {0, 0, false}});
        v.push_back({29, 13, 1, 12, ct, {4, 0, false}});
        v.push_back({29, 13, 1, 5, ct, {0, 0, false}});
        v.push_back({29, 13, 1, 2, ct, {0, 0, false}});
        // Custom thresholds and reset, carried by an LSE segment.
        charls_test::EncodeOptions custom{0, 1, false, 5, 11, 40, 20, 0};
        v.push_back({40, 30, 3, 8, ct, custom});
        custom.near = 2;
        v.push_back({40, 30, 1, 8, ct, custom});
        charls_test::EncodeOptions reset_only{1, 0, false, 0, 0, 0, 200, 0};
        v.push_back({40, 30, 1, 8, ct, reset_only});
    }
    return v;
}

TEST(JpegLsDecoder, CharlsStreamsDecodeAsCharlsDecodesThem) {
    uint32_t seed = 7;
    for (const Case &c : cases()) {
        SCOPED_TRACE(describe(c));
        const Image im = charls_test::make_image(c.width, c.height, c.components, c.bits, c.content, seed++);
        std::vector<uint8_t> stream;
        std::string error;
        ASSERT_TRUE(charls_test::encode(im, c.options, &stream, &error)) << error;
        Image reference;
        int near = -1, interleave = -1;
        ASSERT_TRUE(charls_test::decode(stream, &reference, &near, &interleave, &error)) << error;
        const Decoded ours = decode_ours(stream);
        ASSERT_TRUE(ours.ok);
        ASSERT_EQ(ours.width, c.width);
        ASSERT_EQ(ours.height, c.height);
        EXPECT_EQ(ours.layout, c.components > 1 ? PixelLayout::Rgb24
                               : c.bits > 8     ? PixelLayout::Gray16Native
                                                : PixelLayout::Gray8);
        // Fewer bits than the picture's 8 or 16 come out shifted up.
        const int shift = (c.bits > 8 ? 16 : 8) - c.bits;
        std::vector<uint16_t> expected = reference.samples;
        for (uint16_t &s : expected) s = (uint16_t)(s << shift);
        ASSERT_EQ(ours.samples.size(), expected.size());
        size_t first = 0;
        while (first < expected.size() && ours.samples[first] == expected[first]) first++;
        EXPECT_EQ(first, expected.size()) << "first difference at sample " << first;
    }
}

// Our encoder's streams come back through our decoder exactly as CharLS
// decodes them (which is the encoder's reconstruction).
TEST(JpegLsDecoder, OurStreamsDecodeInOursAsInCharls) {
    const int layouts[][3] = {{PixelLayout::Gray8, 1, 8}, {PixelLayout::Rgb24, 3, 8}, {PixelLayout::Bgr24, 3, 8},
                              {PixelLayout::Gray16Native, 1, 16}};
    const int sizes[][2] = {{1, 1}, {1, 9}, {13, 1}, {45, 23}};
    uint32_t seed = 300;
    for (auto &l : layouts)
        for (auto &sz : sizes)
            for (int near : {0, 1, 3, 5})
                for (Content ct : {Content::Mixed, Content::Noise, Content::Gradient, Content::Flat}) {
                    SCOPED_TRACE("layout " + std::to_string(l[0]) + " " + std::to_string(sz[0]) + "x" +
                                 std::to_string(sz[1]) + " NEAR " + std::to_string(near) + " content " +
                                 std::to_string((int)ct));
                    const Image im = charls_test::make_image(sz[0], sz[1], l[1], l[2], ct, seed++);
                    std::string error;
                    const std::vector<uint8_t> stream = image_test::encode(
                        "jpegls", image_test::Samples{im.width, im.height, im.components, im.samples}, l[0], near,
                        &error);
                    ASSERT_FALSE(stream.empty()) << error;
                    Image reference;
                    int n = 0, il = 0;
                    ASSERT_TRUE(charls_test::decode(stream, &reference, &n, &il, &error)) << error;
                    const Decoded ours = decode_ours(stream);
                    ASSERT_TRUE(ours.ok);
                    EXPECT_EQ(ours.samples, reference.samples);
                }
}

// Offset of the first marker code (0xFF, code) at or after from; size when none.
size_t find_marker(const std::vector<uint8_t> &v, int code, size_t from = 0) {
    for (size_t i = from; i + 1 < v.size(); i++)
        if (v[i] == 0xFF && v[i + 1] == code) return i;
    return v.size();
}

// A picture of three components sent as three scans has nowhere to put a
// fourth: it must leave the picture as the three scans made it.
TEST(JpegLsDecoder, AScanBeyondThePicturesComponentsChangesNothing) {
    const Image im = charls_test::make_image(19, 7, 3, 8, Content::Mixed, 41);
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(charls_test::encode(im, {0, 0, false}, &stream, &error)) << error;
    // Repeat the third scan before the end of the image.
    size_t third = find_marker(stream, 0xDA);
    third = find_marker(stream, 0xDA, third + 2);
    third = find_marker(stream, 0xDA, third + 2);
    const size_t end = find_marker(stream, 0xD9, third + 2);
    ASSERT_LT(end, stream.size());
    std::vector<uint8_t> four(stream.begin(), stream.begin() + end);
    four.insert(four.end(), stream.begin() + third, stream.begin() + end);
    four.insert(four.end(), stream.begin() + end, stream.end());
    const Decoded ours = decode_ours(four);
    ASSERT_TRUE(ours.ok);
    EXPECT_EQ(ours.samples, im.samples);
}

// Parameter segments whose length runs past the packet, or that are too
// short for their parameters, fail the packet.
TEST(JpegLsDecoder, ParameterSegmentsLongerThanThePacketOrTooShortAreRefused) {
    const Image im = charls_test::make_image(8, 8, 1, 8, Content::Gradient, 3);
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(charls_test::encode(im, {0, 0, false, 5, 11, 40, 20, 0}, &stream, &error)) << error;
    const size_t lse = find_marker(stream, 0xF8);
    ASSERT_LT(lse + 4, stream.size());
    ASSERT_TRUE(decode_ours(stream).ok);
    // Cut inside the segment.
    const std::vector<uint8_t> cut(stream.begin(), stream.begin() + lse + 8);
    const image_test::Decoded d1 = image_test::decode(CodecIdentifier::JpegLs, cut);
    EXPECT_FALSE(d1.ok);
    EXPECT_LT(d1.result, 0);
    // A length field of 5 for coding parameters that need 13 bytes.
    std::vector<uint8_t> short_length = stream;
    short_length[lse + 2] = 0;
    short_length[lse + 3] = 5;
    const image_test::Decoded d2 = image_test::decode(CodecIdentifier::JpegLs, short_length);
    EXPECT_FALSE(d2.ok);
    EXPECT_LT(d2.result, 0);
}

// Damaged streams (cut anywhere, bytes flipped, runs zeroed) decode or fail
// without reading or writing outside their memory (the sanitizer build
// shows that) and without hanging.
TEST(JpegLsDecoder, DamagedStreamsNeverFault) {
    std::vector<std::vector<uint8_t>> streams;
    std::string error;
    for (int near : {0, 3})
        for (int il : {0, 1}) {
            std::vector<uint8_t> st;
            ASSERT_TRUE(charls_test::encode(charls_test::make_image(23, 9, 3, 8, Content::Mixed, 9 + near), {near, il, true}, &st, &error));
            streams.push_back(st);
        }
    std::vector<uint8_t> wide;
    ASSERT_TRUE(charls_test::encode(charls_test::make_image(17, 11, 1, 16, Content::Noise, 2), {2, 0, false}, &wide, &error));
    streams.push_back(wide);
    std::mt19937 rng(77);
    for (const auto &st : streams) {
        for (size_t cut = 0; cut < st.size(); cut += 3) decode_ours(std::vector<uint8_t>(st.begin(), st.begin() + cut));
        for (int trial = 0; trial < 150; trial++) {
            std::vector<uint8_t> d = st;
            const int flips = 1 + (int)(rng() % 4);
            for (int f = 0; f < flips; f++) d[rng() % d.size()] ^= (uint8_t)(1u << (rng() % 8));
            if (trial % 5 == 0) {
                const size_t at = rng() % d.size();
                for (size_t i = at; i < d.size() && i < at + 6; i++) d[i] = trial % 2 ? 0xFF : 0;
            }
            decode_ours(d);
        }
    }
}

std::vector<std::string> g_errors;
void keep_errors(const void *, int level, const char *format, va_list args) {
    if (level > LogLevel::Error) return;
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    g_errors.push_back(text);
}

// A frame header promising far more rows than the scan data holds stops at
// the end of the data instead of decoding zero bits for the rest (a few
// bytes must not buy minutes of work), and precisions outside 2..16 are
// refused.
TEST(JpegLsDecoder, ScansStopWhereTheirDataEndsAndOddPrecisionsAreRefused) {
    const Image im = charls_test::make_image(64, 8, 1, 8, Content::Noise, 12);
    std::vector<uint8_t> stream;
    std::string error;
    ASSERT_TRUE(charls_test::encode(im, {0, 0, false}, &stream, &error)) << error;
    const size_t sof = find_marker(stream, 0xF7);
    ASSERT_LT(sof + 9, stream.size());
    std::vector<uint8_t> tall = stream;
    tall[sof + 5] = 0xEA;  // 60000 rows
    tall[sof + 6] = 0x60;
    std::vector<uint8_t> deep = stream;
    deep[sof + 4] = 17;
    g_errors.clear();
    log_set_callback(keep_errors);
    decode_ours(tall);
    const std::vector<std::string> tall_errors = g_errors;
    g_errors.clear();
    decode_ours(deep);
    const std::vector<std::string> deep_errors = g_errors;
    log_set_callback(nullptr);
    bool stopped = false;
    for (const std::string &e : tall_errors) {
        int row = 0, rows = 0;
        if (std::sscanf(e.c_str(), "JPEG-LS scan data ends at row %d of %d", &row, &rows) == 2)
            stopped = rows == 60000 && row < 100;
    }
    EXPECT_TRUE(stopped);
    bool refused = false;
    for (const std::string &e : deep_errors) refused = refused || e.find("precision 17") != std::string::npos;
    EXPECT_TRUE(refused);
}

}  // namespace
