// HuffYUV and ZLVHUFF pictures come back bit-exactly for every predictor,
// layout, interlacing and table kind; the built-in tables are the published
// ones; bad code tables and damaged packets are refused or survived.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/lossless/huffyuv.h"
#include "codecs/lossless/huffyuv_tables.h"
#include "lossless_helpers.h"

namespace {

using namespace lossless_test;

struct Size {
    int w, h;
};

struct Case {
    const char *codec;
    int layout, predictor;
    bool interlaced, per_frame;
};

std::vector<Size> sizes_for(int layout, int predictor) {
    if (layout == int(PixelLayout::Argb32)) return {{1, 1}, {2, 3}, {17, 13}, {330, 190}};
    // Pixel pairs carry chroma: widths are even; the median start needs
    // four samples of a row and a chroma row below the first.
    if (predictor == HuffYuvPredictor::Median) return {{4, 5}, {18, 13}, {330, 190}};
    return {{2, 1}, {2, 2}, {18, 13}, {330, 190}};
}

void round_trip(const Case &c, Size sz, int frames) {
    EncoderSettings st;
    st.name = c.codec;
    st.layout = c.layout;
    st.width = sz.w;
    st.height = sz.h;
    st.predictor = c.predictor;
    st.context = c.per_frame ? 1 : 0;
    st.flags = c.interlaced ? (uint32_t)CodecFlag::InterlacedMotion : 0u;
    std::vector<Frame> in;
    for (int i = 0; i < frames; i++) in.push_back(make_frame(c.layout, sz.w, sz.h, unsigned(i + sz.w)));
    const Stream s = encode(st, in);
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.packets.size(), in.size());
    for (auto &p : s.packets) ASSERT_EQ(p.size() % 4, 0u);
    const int id = std::strcmp(c.codec, "zlvhuff") ? int(CodecIdentifier::HuffYuv) : int(CodecIdentifier::Zlvhuff);
    const Decoded d = decode(id, sz.w, sz.h, s.extra_data, s.bits_per_sample, s.packets);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.frames.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) {
        EXPECT_EQ(d.results[i], int(s.packets[i].size()));
        EXPECT_EQ(compare(in[i], d.frames[i]), "") << "picture " << i;
    }
}

TEST(HuffYuv, EveryModeRoundTripsBitExactly) {
    std::vector<Case> cases;
    for (const char *codec : {"huffyuv", "zlvhuff"})
        for (int layout : {PixelLayout::Planar422, PixelLayout::Planar420, PixelLayout::Argb32})
            for (int pred : {0, 1, 2})
                for (bool il : {false, true})
                    for (bool pf : {false, true}) {
                        const bool huff = !std::strcmp(codec, "huffyuv");
                        if (huff && (pf || layout == PixelLayout::Planar420)) continue;
                        if (layout == PixelLayout::Argb32 && pred == 2) continue;
                        cases.push_back({codec, layout, pred, il, pf});
                    }
    for (const Case &c : cases)
        for (Size sz : sizes_for(c.layout, c.predictor)) {
            // The interlaced median start needs one more row.
            if (c.interlaced && c.predictor == 2 && sz.h < 6) continue;
            SCOPED_TRACE(testing::Message() << c.codec << " layout " << c.layout << " pred " << c.predictor
                                            << (c.interlaced ? " interlaced" : "") << (c.per_frame ? " per-frame" : "")
                                            << " " << sz.w << "x" << sz.h);
            round_trip(c, sz, 3);
        }
}

TEST(HuffYuv, FullHdRoundTrips) {
    round_trip({"huffyuv", PixelLayout::Planar422, 2, true, false}, {1920, 1080}, 1);
    round_trip({"zlvhuff", PixelLayout::Planar420, 1, false, true}, {1920, 1080}, 1);
    round_trip({"huffyuv", PixelLayout::Argb32, 1, false, false}, {1920, 1080}, 1);
}

// The README's checks of the built-in tables: the runs expand to the
// published lengths, every code word fits its length, and the codes are a
// complete prefix code.
TEST(HuffYuv, BuiltInTablesAreCompletePrefixCodes) {
    struct T {
        const uint8_t *runs;
        int runs_size;
        const uint8_t *lengths, *words;
        int max_length;
    } tables[] = {{huffyuv_classic_luma_length_runs, huffyuv_classic_luma_length_runs_size,
                   huffyuv_classic_luma_lengths, huffyuv_classic_luma_code_words, 17},
                  {huffyuv_classic_chroma_length_runs, huffyuv_classic_chroma_length_runs_size,
                   huffyuv_classic_chroma_lengths, huffyuv_classic_chroma_code_words, 26}};
    for (const T &t : tables) {
        uint8_t lengths[256];
        EXPECT_EQ(huffyuv_read_length_table(lengths, t.runs, t.runs_size), t.runs_size);
        EXPECT_EQ(std::memcmp(lengths, t.lengths, 256), 0);
        uint64_t kraft = 0;
        int longest = 0;
        for (int i = 0; i < 256; i++) {
            EXPECT_LT(uint32_t(t.words[i]), 1u << t.lengths[i]) << i;
            kraft += uint64_t(1) << (32 - t.lengths[i]);
            longest = std::max<int>(longest, t.lengths[i]);
        }
        EXPECT_EQ(kraft, uint64_t(1) << 32);
        EXPECT_EQ(longest, t.max_length);
        for (int i = 0; i < 256; i++)
            for (int j = 0; j < 256; j++) {
                if (i == j || t.lengths[i] > t.lengths[j]) continue;
                ASSERT_NE(uint32_t(t.words[j]) >> (t.lengths[j] - t.lengths[i]), uint32_t(t.words[i]))
                    << i << " is a prefix of " << j;
            }
    }
}

// A stream of the built-in tables (no extra data: version 0), written here
// bit by bit from the tables, decodes to the pixels it codes.
TEST(HuffYuv, BuiltInTablesDecode) {
    const int w = 8, h = 2;
    std::vector<uint8_t> y(w * h), u(w / 2 * h), v(w / 2 * h);
    for (int i = 0; i < w * h; i++) y[i] = uint8_t(i * 7 + 3);
    for (int i = 0; i < w / 2 * h; i++) u[i] = uint8_t(200 - i * 5), v[i] = uint8_t(i * 31);
    // Bits per sample 16: left prediction, 4:2:2.
    std::vector<uint8_t> bits;
    auto put = [&](uint32_t code, int len) {
        for (int i = len - 1; i >= 0; i--) bits.push_back((code >> i) & 1);
    };
    auto put_luma = [&](uint8_t s) { put(huffyuv_classic_luma_code_words[s], huffyuv_classic_luma_lengths[s]); };
    auto put_chroma = [&](uint8_t s) {
        put(huffyuv_classic_chroma_code_words[s], huffyuv_classic_chroma_lengths[s]);
    };
    put(v[0], 8), put(y[1], 8), put(u[0], 8), put(y[0], 8);
    uint8_t py = y[1], pu = u[0], pv = v[0];
    auto group = [&](int yi, int ci) {
        put_luma(uint8_t(y[yi] - py)), py = y[yi];
        put_chroma(uint8_t(u[ci] - pu)), pu = u[ci];
        put_luma(uint8_t(y[yi + 1] - py)), py = y[yi + 1];
        put_chroma(uint8_t(v[ci] - pv)), pv = v[ci];
    };
    for (int x = 2; x < w; x += 2) group(x, x / 2);
    for (int x = 0; x < w; x += 2) group(w + x, w / 2 + x / 2);
    while (bits.size() % 32) bits.push_back(0);
    std::vector<uint8_t> packet(bits.size() / 8);
    for (size_t i = 0; i < bits.size(); i++) packet[i / 8] |= uint8_t(bits[i] << (7 - i % 8));
    for (size_t i = 0; i < packet.size(); i += 4) std::swap(packet[i], packet[i + 3]), std::swap(packet[i + 1], packet[i + 2]);
    const Decoded d = decode(CodecIdentifier::HuffYuv, w, h, {}, 16, {packet});
    ASSERT_EQ(d.frames.size(), 1u) << d.error;
    EXPECT_EQ(d.frames[0].planes[0], y);
    EXPECT_EQ(d.frames[0].planes[1], u);
    EXPECT_EQ(d.frames[0].planes[2], v);
}

TEST(HuffYuv, LengthTablesAreCheckedBeforeUse) {
    uint8_t lengths[256];
    uint32_t codes[256];
    // 256 lengths of 1 leave the counter even at every level but over-fill the space.
    std::memset(lengths, 1, 256);
    EXPECT_EQ(huffyuv_make_codes(codes, lengths), -1);
    // One length of 1 and the rest 8: over-full too.
    std::memset(lengths, 8, 256);
    lengths[0] = 1;
    EXPECT_EQ(huffyuv_make_codes(codes, lengths), -1);
    std::memset(lengths, 8, 256);
    EXPECT_EQ(huffyuv_make_codes(codes, lengths), 0);
    // Runs past 256 entries, and tables cut short.
    const uint8_t over[] = {8, 0, 8, 200, 8, 100};
    EXPECT_EQ(huffyuv_read_length_table(lengths, over, sizeof over), -1);
    const uint8_t cut[] = {8, 0};
    EXPECT_EQ(huffyuv_read_length_table(lengths, cut, 1), -1);
    // Runs of 7 take one byte, of 8 two.
    uint8_t out[512];
    for (int i = 0; i < 256; i++) lengths[i] = uint8_t(i < 7 ? 5 : i < 15 ? 6 : 8);
    const int n = huffyuv_write_length_table(out, lengths);
    EXPECT_EQ(out[0], 5 | 7 << 5);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(out[2], 8);
    uint8_t back[256];
    EXPECT_EQ(huffyuv_read_length_table(back, out, n), n);
    EXPECT_EQ(std::memcmp(back, lengths, 256), 0);
}

TEST(HuffYuv, CodeLengthsFitTheFieldAndDefaultTablesAreIdentical) {
    uint64_t counts[256];
    // Fibonacci counts would need codes far longer than 31 bits.
    counts[0] = 1, counts[1] = 1;
    for (int i = 2; i < 256; i++) counts[i] = i < 60 ? counts[i - 1] + counts[i - 2] : 0;
    uint8_t lengths[256];
    huffyuv_build_code_lengths(lengths, counts, 256);
    uint32_t codes[256];
    int longest = 0;
    for (int i = 0; i < 256; i++) longest = std::max<int>(longest, lengths[i]);
    EXPECT_EQ(longest, 31);
    EXPECT_EQ(huffyuv_make_codes(codes, lengths), 0);
    // Without a pass log the three tables come out identical.
    EncoderSettings st;
    st.name = "huffyuv";
    st.layout = PixelLayout::Planar422;
    st.width = 16, st.height = 16;
    const Stream s = encode(st, {});
    ASSERT_EQ(s.error, "");
    uint8_t t[3][256];
    int pos = 4;
    for (auto &table : t) pos += huffyuv_read_length_table(table, s.extra_data.data() + pos, int(s.extra_data.size()) - pos);
    EXPECT_EQ(pos, int(s.extra_data.size()));
    EXPECT_EQ(std::memcmp(t[0], t[1], 256), 0);
    EXPECT_EQ(std::memcmp(t[0], t[2], 256), 0);
}

TEST(HuffYuv, RefusedConfigurations) {
    EncoderSettings st;
    st.name = "huffyuv";
    st.width = 16, st.height = 16;
    st.layout = PixelLayout::Planar420;
    EXPECT_NE(encode(st, {}).error, "");
    st.layout = PixelLayout::Planar422;
    st.context = 1;
    EXPECT_NE(encode(st, {}).error, "");
    st.context = 0;
    st.layout = PixelLayout::Argb32;
    st.predictor = 2;
    EXPECT_NE(encode(st, {}).error, "");
    st.predictor = 7;
    st.layout = PixelLayout::Planar422;
    EXPECT_NE(encode(st, {}).error, "");
    st.name = "zlvhuff";
    st.predictor = 0;
    st.context = 1;
    st.flags = CodecFlag::Pass1;
    EXPECT_NE(encode(st, {}).error, "");
    st.flags = 0;
    st.width = 17;
    EXPECT_NE(encode(st, {}).error, "");
}

// An output buffer too small gives an error, never a packet that does not decode.
TEST(HuffYuv, ShortOutputIsAnError) {
    EncoderSettings st;
    st.name = "huffyuv";
    st.layout = PixelLayout::Planar422;
    st.width = 256, st.height = 256;
    const Stream s = encode(st, {make_frame(st.layout, 256, 256, 1)}, 20000);
    EXPECT_NE(s.error, "");
    EXPECT_TRUE(s.packets.empty());
}

// A picture whose codes stop short of its samples is refused, not filled out
// from zeros past its packet (which for a large picture also took seconds).
TEST(HuffYuv, PicturesCutShortAreRefused) {
    const Case cases[] = {{"huffyuv", PixelLayout::Planar422, HuffYuvPredictor::Left, false, false},
                          {"huffyuv", PixelLayout::Planar422, HuffYuvPredictor::Median, false, false},
                          {"zlvhuff", PixelLayout::Planar420, HuffYuvPredictor::Median, false, false},
                          {"huffyuv", PixelLayout::Argb32, HuffYuvPredictor::Plane, false, false}};
    for (const Case &c : cases) {
        EncoderSettings st;
        st.name = c.codec;
        st.layout = c.layout;
        st.width = 96, st.height = 64;
        st.predictor = c.predictor;
        const Stream s = encode(st, {make_frame(c.layout, 96, 64, 3)});
        ASSERT_EQ(s.error, "");
        ASSERT_EQ(s.packets.size(), 1u);
        const std::vector<uint8_t> cut(s.packets[0].begin(), s.packets[0].begin() + s.packets[0].size() / 3 / 4 * 4);
        const int id = std::strcmp(c.codec, "zlvhuff") ? int(CodecIdentifier::HuffYuv) : int(CodecIdentifier::Zlvhuff);
        const Decoded d = decode(id, 96, 64, s.extra_data, s.bits_per_sample, {cut});
        EXPECT_TRUE(d.frames.empty()) << c.codec << " layout " << c.layout << " predictor " << c.predictor;
        ASSERT_EQ(d.results.size(), 1u);
        EXPECT_LT(d.results[0], 0);
    }
}

TEST(HuffYuv, TwoPassStatisticsGiveAStreamThatDecodes) {
    EncoderSettings st;
    st.name = "huffyuv";
    st.layout = PixelLayout::Planar422;
    st.width = 64, st.height = 32;
    st.flags = CodecFlag::Pass1;
    st.flags2 = CodecFlag2::NoOutput;
    std::vector<Frame> in;
    for (int i = 0; i < 3; i++) in.push_back(make_frame(st.layout, 64, 32, unsigned(i)));
    const Stream first = encode(st, in);
    ASSERT_EQ(first.error, "");
    ASSERT_FALSE(first.statistics[0].empty());
    st.flags = CodecFlag::Pass2;
    st.flags2 = 0;
    st.statistics_in = first.statistics[0];
    const Stream second = encode(st, in);
    ASSERT_EQ(second.error, "");
    // The first picture's own statistics make shorter codes than the defaults.
    st.flags = 0;
    st.statistics_in.clear();
    const Stream plain = encode(st, in);
    EXPECT_LT(second.packets[0].size(), plain.packets[0].size());
    const Decoded d = decode(CodecIdentifier::HuffYuv, 64, 32, second.extra_data, second.bits_per_sample,
                             second.packets);
    ASSERT_EQ(d.frames.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(compare(in[i], d.frames[i]), "");
    st.statistics_in = "12 x";
    EXPECT_NE(encode(st, in).error, "");
}

TEST(HuffYuv, DamagedPacketsAndConfigurationsNeverCrash) {
    std::mt19937 rng(3);
    for (const char *codec : {"huffyuv", "zlvhuff"})
        for (int layout : {PixelLayout::Planar422, PixelLayout::Argb32}) {
            EncoderSettings st;
            st.name = codec;
            st.layout = layout;
            st.width = 34, st.height = 9;
            st.predictor = 1;
            st.context = !std::strcmp(codec, "zlvhuff");
            const Frame f = make_frame(layout, 34, 9, 5);
            const Stream s = encode(st, {f});
            ASSERT_EQ(s.error, "");
            const int id = std::strcmp(codec, "zlvhuff") ? int(CodecIdentifier::HuffYuv) : int(CodecIdentifier::Zlvhuff);
            for (int trial = 0; trial < 300; trial++) {
                std::vector<uint8_t> p = s.packets[0];
                if (trial % 3 == 0) p.resize(rng() % (p.size() + 1));
                for (int k = 0; k < 1 + trial % 5; k++)
                    if (!p.empty()) p[rng() % p.size()] = uint8_t(rng());
                std::vector<uint8_t> extra = s.extra_data;
                if (trial % 7 == 0 && extra.size() > 4) extra[4 + rng() % (extra.size() - 4)] ^= uint8_t(rng());
                if (trial % 11 == 0) extra.resize(rng() % extra.size());
                decode(id, 34, 9, extra, s.bits_per_sample, {p, p});
            }
        }
}

}  // namespace
