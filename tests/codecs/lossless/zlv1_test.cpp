// ZLV1 pictures come back bit-exactly with both residual codes, both context
// models and every layout; statistics carry between pictures until a key
// picture; damaged and cut packets are refused or survived.
#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/lossless/zlv1.h"
#include "lossless_helpers.h"

namespace {

using namespace lossless_test;

const int kLayouts[] = {PixelLayout::Planar420, PixelLayout::Planar422, PixelLayout::Planar444,
                        PixelLayout::Planar410, PixelLayout::Planar411, PixelLayout::Argb32};

Stream encode_zlv1(int layout, int w, int h, int coder, int context, int key_interval,
                   const std::vector<Frame> &frames, int out_size = 0) {
    EncoderSettings st;
    st.name = "zlv1";
    st.layout = layout;
    st.width = w, st.height = h;
    st.coder = coder, st.context = context, st.key_interval = key_interval;
    return encode(st, frames, out_size);
}

void round_trip(int layout, int w, int h, int coder, int context, int frames, int key_interval) {
    std::vector<Frame> in;
    for (int i = 0; i < frames; i++) in.push_back(make_frame(layout, w, h, unsigned(i * 7 + w)));
    const Stream s = encode_zlv1(layout, w, h, coder, context, key_interval, in);
    ASSERT_EQ(s.error, "");
    const Decoded d = decode(CodecIdentifier::Zlv1, w, h, s.extra_data, s.bits_per_sample, s.packets);
    ASSERT_EQ(d.frames.size(), in.size());
    EXPECT_EQ(d.layout, layout);
    for (size_t i = 0; i < in.size(); i++) {
        EXPECT_EQ(d.results[i], int(s.packets[i].size())) << "picture " << i;
        EXPECT_EQ(compare(in[i], d.frames[i]), "") << "picture " << i;
        EXPECT_EQ(s.key[i], key_interval <= 0 || int(i) % key_interval == 0);
    }
}

TEST(Zlv1, EveryLayoutCoderAndModelRoundTripsBitExactly) {
    const int sizes[][2] = {{1, 1}, {2, 3}, {17, 13}, {330, 190}};
    for (int layout : kLayouts)
        for (int coder : {0, 1})
            for (int context : {0, 1})
                for (auto &sz : sizes) {
                    SCOPED_TRACE(testing::Message() << "layout " << layout << " coder " << coder << " context "
                                                    << context << " " << sz[0] << "x" << sz[1]);
                    round_trip(layout, sz[0], sz[1], coder, context, 3, 2);
                }
}

TEST(Zlv1, FullHdRoundTrips) {
    round_trip(PixelLayout::Planar420, 1920, 1080, 0, 0, 2, 0);
    round_trip(PixelLayout::Argb32, 1920, 1080, 1, 1, 1, 0);
}

// Flat pictures keep the run mode going over many lines: the run position
// must stay inside its table whatever the width.
TEST(Zlv1, LongRunsOverManyLinesStayInRange) {
    // A line of 70000 samples completes every run step, the last one too.
    for (auto [w, h] : {std::pair{1, 300}, {5, 300}, {4000, 300}, {70000, 3}}) {
        Frame f;
        f.width = w, f.height = h, f.layout = PixelLayout::Planar444, f.plane_count = 3;
        for (auto &p : f.planes) p.assign(size_t(w) * h, 77);
        f.planes[0][size_t(w) * (h / 2)] = 3;  // one break in the middle
        const Stream s = encode_zlv1(f.layout, w, h, 0, 0, 0, {f});
        ASSERT_EQ(s.error, "");
        const Decoded d = decode(CodecIdentifier::Zlv1, w, h, {}, 0, s.packets);
        ASSERT_EQ(d.frames.size(), 1u);
        EXPECT_EQ(compare(f, d.frames[0]), "");
    }
}

TEST(Zlv1, PredictedPicturesNeedTheStatisticsOfThePicturesBefore) {
    std::vector<Frame> in;
    for (int i = 0; i < 3; i++) in.push_back(make_frame(PixelLayout::Planar420, 40, 30, unsigned(i)));
    for (int coder : {0, 1}) {
        const Stream s = encode_zlv1(PixelLayout::Planar420, 40, 30, coder, 0, 10, in);
        ASSERT_EQ(s.error, "");
        // Without the key picture nothing decodes.
        Decoded d = decode(CodecIdentifier::Zlv1, 40, 30, {}, 0, {s.packets[1]});
        EXPECT_TRUE(d.frames.empty());
        // After another picture than its own predecessor it does not come out
        // as coded: its codes decode to other samples, or run out of the
        // packet and the picture is refused as damaged.
        d = decode(CodecIdentifier::Zlv1, 40, 30, {}, 0, {s.packets[0], s.packets[2]});
        ASSERT_GE(d.frames.size(), 1u);
        ASSERT_LE(d.frames.size(), 2u);
        EXPECT_EQ(compare(in[0], d.frames[0]), "");
        if (d.frames.size() == 2) {
            EXPECT_NE(compare(in[2], d.frames[1]), "");
        }
    }
}

// A picture whose codes stop short of its samples is refused, not filled out
// from zeros past its packet (which for a large picture also took seconds).
TEST(Zlv1, PicturesCutShortAreRefused) {
    const std::vector<Frame> in = {make_frame(PixelLayout::Planar420, 96, 64, 5u)};
    for (int coder : {0, 1}) {
        const Stream s = encode_zlv1(PixelLayout::Planar420, 96, 64, coder, 0, 10, in);
        ASSERT_EQ(s.error, "");
        ASSERT_GT(s.packets[0].size(), 64u);
        const std::vector<uint8_t> cut(s.packets[0].begin(), s.packets[0].begin() + s.packets[0].size() / 3);
        const Decoded d = decode(CodecIdentifier::Zlv1, 96, 64, {}, 0, {cut});
        EXPECT_TRUE(d.frames.empty()) << "coder " << coder;
        ASSERT_EQ(d.results.size(), 1u);
        EXPECT_LT(d.results[0], 0) << "coder " << coder;
    }
}

// A key picture whose header breaks part way leaves no stream to predict from.
TEST(Zlv1, PredictedPicturesAfterABrokenKeyHeaderAreRefused) {
    std::vector<Frame> in;
    for (int i = 0; i < 2; i++) in.push_back(make_frame(PixelLayout::Planar422, 24, 8, unsigned(i)));
    const Stream golomb = encode_zlv1(PixelLayout::Planar422, 24, 8, 0, 0, 10, in);
    const Stream range = encode_zlv1(PixelLayout::Planar422, 24, 8, 1, 1, 10, in);
    ASSERT_EQ(golomb.error, "");
    ASSERT_EQ(range.error, "");
    // A range-coder key picture, then a key picture cut inside its header
    // (a Golomb-Rice one: its coder kind is read before the tables), then a
    // predicted range-coder picture.
    std::vector<uint8_t> cut(golomb.packets[0].begin(), golomb.packets[0].begin() + 3);
    const Decoded d = decode(CodecIdentifier::Zlv1, 24, 8, {}, 0, {range.packets[0], cut, range.packets[1]});
    ASSERT_EQ(d.results.size(), 3u);
    EXPECT_GE(d.results[0], 0);
    EXPECT_LT(d.results[1], 0);
    EXPECT_LT(d.results[2], 0);
}

// Key pictures fall on the multiples of the interval, whatever its sign;
// only 0 makes every picture a key picture.
TEST(Zlv1, KeyPicturesFallOnMultiplesOfANegativeInterval) {
    std::vector<Frame> in;
    for (int i = 0; i < 7; i++) in.push_back(make_frame(PixelLayout::Planar444, 12, 5, unsigned(i)));
    const Stream s = encode_zlv1(PixelLayout::Planar444, 12, 5, 0, 0, -3, in);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.key, (std::vector<int>{1, 0, 0, 1, 0, 0, 1}));
    const Decoded d = decode(CodecIdentifier::Zlv1, 12, 5, {}, 0, s.packets);
    ASSERT_EQ(d.frames.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) EXPECT_EQ(compare(in[i], d.frames[i]), "") << "picture " << i;
}

// A refused picture leaves the statistics part way through it: the predicted
// pictures after it cannot come out as coded and are refused until the next
// key picture, which decodes exactly again.
TEST(Zlv1, PredictedPicturesAfterARefusedPictureAreRefused) {
    std::vector<Frame> in;
    for (int i = 0; i < 3; i++) in.push_back(make_frame(PixelLayout::Planar420, 96, 64, unsigned(i)));
    for (int coder : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "coder " << coder);
        const Stream s = encode_zlv1(PixelLayout::Planar420, 96, 64, coder, 0, 10, in);
        const Stream key = encode_zlv1(PixelLayout::Planar420, 96, 64, coder, 0, 10, {in[2]});
        ASSERT_EQ(s.error, "");
        ASSERT_EQ(key.error, "");
        for (size_t cut_at : {size_t(0), size_t(1)}) {
            std::vector<std::vector<uint8_t>> packets = s.packets;
            packets[cut_at].resize(packets[cut_at].size() / 2);
            packets.push_back(key.packets[0]);
            const Decoded d = decode(CodecIdentifier::Zlv1, 96, 64, {}, 0, packets);
            ASSERT_EQ(d.results.size(), 4u);
            for (size_t i = cut_at; i < 3; i++) EXPECT_LT(d.results[i], 0) << "picture " << i << " cut " << cut_at;
            EXPECT_EQ(d.results[3], int(key.packets[0].size()));
            ASSERT_EQ(d.frames.size(), cut_at + 1);
            EXPECT_EQ(compare(in[2], d.frames.back()), "");
        }
    }
}

TEST(Zlv1, ShortOutputIsAnError) {
    const Frame f = make_frame(PixelLayout::Planar444, 256, 256, 1);
    for (int coder : {0, 1}) {
        const Stream s = encode_zlv1(PixelLayout::Planar444, 256, 256, coder, 0, 0, {f}, 20000);
        EXPECT_NE(s.error, "");
        EXPECT_TRUE(s.packets.empty());
    }
}

TEST(Zlv1, DamagedPacketsNeverCrash) {
    std::mt19937 rng(5);
    for (int layout : {PixelLayout::Planar420, PixelLayout::Argb32})
        for (int coder : {0, 1})
            for (int context : {0, 1}) {
                const Frame f = make_frame(layout, 33, 9, 2);
                const Stream s = encode_zlv1(layout, 33, 9, coder, context, 2, {f, f});
                ASSERT_EQ(s.error, "");
                for (int trial = 0; trial < 200; trial++) {
                    std::vector<uint8_t> p = s.packets[trial & 1];
                    if (trial % 3 == 0) p.resize(rng() % (p.size() + 1));
                    for (int k = 0; k < 1 + trial % 4; k++)
                        if (!p.empty()) p[rng() % p.size()] = uint8_t(rng());
                    decode(CodecIdentifier::Zlv1, 33, 9, {}, 0, {s.packets[0], p, s.packets[1]});
                }
            }
}

}  // namespace
