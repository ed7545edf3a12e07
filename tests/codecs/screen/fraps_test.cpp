// Fraps frames written here from the format's description: the packed
// versions 0 and 1, and versions 2 and 4 with Huffman trees built from the
// plane counts the way the format builds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "rle_session_helpers.h"
#include "util/byte_order.h"

namespace {

using rle_test::Bytes;
using rle_test::Decoder;

struct Node {
    int symbol;  // -1 inner
    int child;
    int64_t count;
};

// Code words of the 256 byte values for a plane's counts: the leaves sorted
// by count then symbol, pairs merged in order with each new node sunk below
// larger counts, codes 0 for the first child and 1 for the second.
struct Codes {
    uint32_t bits[256] = {};
    int length[256] = {};
};

Codes codes_for(const uint32_t counts[256]) {
    std::vector<Node> n(511);
    for (int i = 0; i < 256; i++) n[size_t(i)] = {i, -2, counts[i]};
    std::stable_sort(n.begin(), n.begin() + 256, [](const Node &a, const Node &b) {
        return a.count != b.count ? a.count < b.count : a.symbol < b.symbol;
    });
    for (int i = 0; i <= 508; i += 2) {
        size_t j = 256 + size_t(i) / 2;
        n[j] = {-1, i, n[size_t(i)].count + n[size_t(i) + 1].count};
        for (; j > 0 && n[j].count < n[j - 1].count; j--) std::swap(n[j], n[j - 1]);
    }
    Codes c;
    std::function<void(int, uint32_t, int)> walk = [&](int node, uint32_t prefix, int length) {
        const Node &x = n[size_t(node)];
        if (x.symbol != -1 || x.count == 0) {
            if (x.symbol >= 0) c.bits[x.symbol] = prefix, c.length[x.symbol] = length;
            return;
        }
        walk(x.child, prefix * 2, length + 1);
        walk(x.child + 1, prefix * 2 + 1, length + 1);
    };
    walk(510, 0, 0);
    return c;
}

// One coded plane: counts, then the codes of the prediction residuals in
// 32-bit little-endian words filled from their top bit.
Bytes code_plane(const Bytes &samples, int w, int h, bool chroma, const uint32_t *forced_counts = nullptr,
                 int pad_words = 0, bool pad_ones = false) {
    Bytes residual(samples.size());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const size_t i = size_t(y) * w + x;
            residual[i] = uint8_t(y == 0 ? samples[i] + (chroma ? 128 : 0) : samples[i] - samples[i - w]);
        }
    uint32_t counts[256] = {};
    for (uint8_t r : residual) counts[r]++;
    if (forced_counts) std::memcpy(counts, forced_counts, sizeof counts);
    const Codes c = codes_for(counts);
    Bytes out(1024);
    for (int i = 0; i < 256; i++) store_le32(out.data() + 4 * i, counts[i]);
    std::vector<uint32_t> words;
    uint64_t acc = 0;
    int filled = 0;
    for (uint8_t r : residual) {
        for (int b = c.length[r] - 1; b >= 0; b--) {
            acc = acc << 1 | ((c.bits[r] >> b) & 1);
            if (++filled == 32) words.push_back(uint32_t(acc)), acc = 0, filled = 0;
        }
    }
    if (filled) words.push_back(uint32_t(acc << (32 - filled)));
    for (int i = 0; i < pad_words; i++) words.push_back(pad_ones ? 0xFFFFFFFFu : 0);
    for (uint32_t wd : words) {
        uint8_t b[4];
        store_le32(b, wd);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

Bytes coded_frame(int version, const Bytes planes[3], bool long_header = false) {
    Bytes f(long_header ? 8 : 4, 0);
    store_le32(f.data(), uint32_t(version) | (long_header ? 1u << 30 : 0));
    const size_t data_at = f.size();
    f.insert(f.end(), {'F', 'P', 'S', 'x'});
    f.resize(f.size() + 12);
    for (int i = 0; i < 3; i++) {
        store_le32(f.data() + data_at + 4 + 4 * i, uint32_t(f.size() - data_at));
        f.insert(f.end(), planes[i].begin(), planes[i].end());
    }
    return f;
}

// A picture with flat parts, gradients and noise.
Bytes sample_plane(int w, int h, uint32_t seed) {
    Bytes p = rle_test::noise(size_t(w) * h, seed);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (x < w / 2) p[size_t(y) * w + x] = uint8_t(x * 3 + y);
    return p;
}

Bytes crop(const Bytes &plane, int stride, int w, int h) {
    Bytes out;
    for (int y = 0; y < h; y++) out.insert(out.end(), plane.begin() + y * stride, plane.begin() + y * stride + w);
    return out;
}

TEST(FrapsDecoder, HuffmanCodedPlanesDecodeExactly) {
    const int sizes[][2] = {{64, 48}, {2, 2}, {17, 13}, {330, 190}, {640, 480}};
    for (int version : {2, 4})
        for (const auto &size : sizes) {
            const int w = size[0], h = size[1];
            SCOPED_TRACE(std::to_string(version) + ": " + std::to_string(w) + "x" + std::to_string(h));
            Decoder d("fraps", w, h);
            const int cw = w / 2, ch = h / 2, pcw = (w + 1) / 2;
            Bytes src[3] = {sample_plane(w, h, 1), sample_plane(cw, ch, 2), sample_plane(cw, ch, 3)};
            Bytes coded[3] = {code_plane(src[0], w, h, false), code_plane(src[1], cw, ch, true),
                              code_plane(src[2], cw, ch, true)};
            // Short planes still need a word after their counts, and the frame its minimum size.
            for (auto &c : coded)
                while (c.size() < 1028) c.resize(c.size() + 4, 0);
            const rle_test::Frame f = d.decode(coded_frame(version, coded, w == 17));
            ASSERT_TRUE(f.got);
            EXPECT_EQ(f.layout, PixelLayout::Planar420);
            EXPECT_EQ(f.picture_type, PictureType::Intra);
            EXPECT_EQ(f.planes[0], src[0]);
            EXPECT_EQ(crop(f.planes[1], pcw, cw, ch), src[1]);
            EXPECT_EQ(crop(f.planes[2], pcw, cw, ch), src[2]);
            // Eight bytes in all repeat the picture.
            Bytes repeat(8, 0);
            store_le32(repeat.data(), uint32_t(version));
            const rle_test::Frame r = d.decode(repeat);
            ASSERT_TRUE(r.got);
            EXPECT_EQ(r.picture_type, PictureType::Predicted);
            EXPECT_EQ(r.planes[0], f.planes[0]);
        }
}

// A plane whose counts name one symbol: every sample is that symbol, whether
// the encoder wrote one bit a sample or none.
TEST(FrapsDecoder, OneSymbolPlanesNeedNoCodeBits) {
    const int w = 16, h = 8;
    for (bool ones : {false, true}) {
        Decoder d("fraps", w, h);
        uint32_t counts[256] = {};
        counts[0] = 1;  // the residuals of a flat plane
        Bytes flat(size_t(w) * h, 77), chroma(size_t(w / 2) * (h / 2), 128);
        Bytes coded[3] = {code_plane(flat, w, h, false, nullptr), code_plane(chroma, w / 2, h / 2, true, counts, 1, ones),
                          code_plane(chroma, w / 2, h / 2, true, counts, 1, ones)};
        while (coded[0].size() < 1028) coded[0].resize(coded[0].size() + 4, 0);
        const rle_test::Frame f = d.decode(coded_frame(2, coded));
        ASSERT_TRUE(f.got);
        EXPECT_EQ(f.planes[0], flat);
        EXPECT_EQ(f.planes[1], chroma) << (ones ? "one bits" : "zero bits");
        EXPECT_EQ(f.planes[2], chroma);
    }
}

// Counts that differ by 2^24 and more order the leaves as counts, not as
// their wrapped difference.
TEST(FrapsDecoder, LargeCountDifferencesKeepTheTreeOrder) {
    const int w = 8, h = 4;
    Decoder d("fraps", w, h);
    uint32_t counts[256] = {};
    counts[0] = 1u << 24;
    counts[1] = 1, counts[2] = 2, counts[3] = 3, counts[4] = 0x30000000;
    Bytes luma(size_t(w) * h);
    for (size_t i = 0; i < luma.size(); i++) luma[i] = uint8_t(i % 5);
    // Residuals of the first row are the values; later rows the differences.
    Bytes want = luma;
    // Keep the residuals within the counted symbols 0..4.
    for (int y = 1; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t r = uint8_t((x + y) % 5);
            want[size_t(y) * w + x] = uint8_t(want[size_t(y - 1) * w + x] + r);
        }
    Bytes coded[3] = {code_plane(want, w, h, false, counts), {}, {}};
    Bytes grey(size_t(w / 2) * (h / 2), 128);
    coded[1] = code_plane(grey, w / 2, h / 2, true, nullptr, 1);
    coded[2] = coded[1];
    while (coded[0].size() < 1028) coded[0].resize(coded[0].size() + 4, 0);
    const rle_test::Frame f = d.decode(coded_frame(2, coded));
    ASSERT_TRUE(f.got);
    EXPECT_EQ(f.planes[0], want);
}

TEST(FrapsDecoder, PlanesShorterThanTheirCountsOrCodesAreRefused) {
    const int w = 32, h = 16;
    Bytes src[3] = {sample_plane(w, h, 4), sample_plane(w / 2, h / 2, 5), sample_plane(w / 2, h / 2, 6)};
    Bytes coded[3] = {code_plane(src[0], w, h, false), code_plane(src[1], w / 2, h / 2, true),
                      code_plane(src[2], w / 2, h / 2, true)};
    coded[1].resize(std::max<size_t>(coded[1].size(), 1600), 0);
    Decoder d("fraps", w, h);
    // The last plane cut to 600 bytes, fewer than its count table: its first
    // count names one symbol, and what lies past the packet is zeros.
    Bytes short_plane(600, 0);
    short_plane[0] = 1;
    Bytes parts[3] = {coded[0], coded[1], short_plane};
    Bytes frame = coded_frame(2, parts);
    ASSERT_GE(frame.size(), 3096u);
    EXPECT_EQ(d.decode(frame).result, -1);
    // Codes cut short: the plane ends before its samples do.
    Bytes cut = coded_frame(2, coded);
    cut.resize(cut.size() - coded[2].size() + 1028);
    EXPECT_EQ(d.decode(cut).result, -1);
    // Offsets out of order or past the data, a missing tag, a short frame, an unknown version.
    Bytes bad = coded_frame(2, coded);
    store_le32(bad.data() + 4 + 8, 20);
    EXPECT_EQ(d.decode(bad).result, -1);
    bad = coded_frame(2, coded);
    bad[4] = 'f';
    EXPECT_EQ(d.decode(bad).result, -1);
    EXPECT_EQ(d.decode(Bytes{2, 0, 0, 0, 'F', 'P', 'S', 'x', 0, 0}).result, -1);
    EXPECT_EQ(d.decode(Bytes{3, 0, 0, 0}).result, -1);
    EXPECT_EQ(d.decode(Bytes{2, 0}).result, -1);
    // A negative count.
    bad = coded_frame(2, coded);
    store_le32(bad.data() + 4 + load_le32(bad.data() + 8) + 8, 0x80000000u);
    EXPECT_EQ(d.decode(bad).result, -1);
}

TEST(FrapsDecoder, PackedVersionsAndRepeats) {
    const int w = 16, h = 4;
    Decoder d("fraps", w, h);
    // Version 1: bottom-up BGR rows.
    Bytes bgr = rle_test::noise(size_t(w) * h * 3, 9);
    Bytes frame(4, 0);
    frame[0] = 1;
    frame.insert(frame.end(), bgr.begin(), bgr.end());
    rle_test::Frame f = d.decode(frame);
    ASSERT_TRUE(f.got);
    EXPECT_EQ(f.layout, PixelLayout::Bgr24);
    Bytes top_down;
    for (int y = h - 1; y >= 0; y--) top_down.insert(top_down.end(), bgr.begin() + y * w * 3, bgr.begin() + (y + 1) * w * 3);
    EXPECT_EQ(f.planes[0], top_down);
    EXPECT_EQ(f.picture_type, PictureType::Intra);
    // Bit 31: a repeat; a header alone: the content stays, intra.
    rle_test::Frame r = d.decode(Bytes{1, 0, 0, 0x80});
    EXPECT_EQ(r.picture_type, PictureType::Predicted);
    EXPECT_EQ(r.planes[0], top_down);
    r = d.decode(Bytes{1, 0, 0, 0});
    EXPECT_EQ(r.picture_type, PictureType::Intra);
    EXPECT_EQ(r.planes[0], top_down);
    // A wrong size is refused.
    EXPECT_EQ(d.decode(Bytes{1, 0, 0, 0, 1, 2, 3}).result, -1);

    // Version 0: per line pair and 8 columns, 8 + 8 luminance, 4 + 4 chroma.
    Bytes y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size());
    Bytes v0(4, 0);
    const Bytes data = rle_test::noise(size_t(w) * h * 3 / 2, 10);
    v0.insert(v0.end(), data.begin(), data.end());
    size_t k = 0;
    for (int yy = 0; yy < h / 2; yy++)
        for (int x = 0; x < w; x += 8) {
            for (int i = 0; i < 8; i++) y[size_t(2 * yy) * w + x + i] = data[k++];
            for (int i = 0; i < 8; i++) y[size_t(2 * yy + 1) * w + x + i] = data[k++];
            for (int i = 0; i < 4; i++) u[size_t(yy) * (w / 2) + x / 2 + i] = data[k++];
            for (int i = 0; i < 4; i++) v[size_t(yy) * (w / 2) + x / 2 + i] = data[k++];
        }
    f = d.decode(v0);
    ASSERT_TRUE(f.got);
    EXPECT_EQ(f.layout, PixelLayout::Planar420);
    EXPECT_EQ(f.planes[0], y);
    EXPECT_EQ(f.planes[1], u);
    EXPECT_EQ(f.planes[2], v);
    // Version 0 needs a width of eights and an even height.
    Decoder odd("fraps", 12, 4);
    EXPECT_EQ(odd.decode(Bytes{0, 0, 0, 0}).result, -1);
}

}  // namespace
