// CamStudio: key and difference frames written here from the format's
// description, compressed with liblzo2 (its fast and best LZO1X
// compressors) and with zlib, decode at every depth to the pictures they
// were made from, with the default picture pool and with one that never
// gives old memory back; damaged data and unknown methods do no harm.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "zlibscreen_helpers.h"

namespace {

using namespace zscreen;

Bytes lzo_compress(const Bytes &data, bool best) {
    static const bool ready = lzo_init() == LZO_E_OK;
    EXPECT_TRUE(ready);
    Bytes out(data.size() + data.size() / 16 + 64 + 3);
    std::vector<unsigned char> work(best ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
    lzo_uint size = out.size();
    const int r = best ? lzo1x_999_compress(data.data(), data.size(), out.data(), &size, work.data())
                       : lzo1x_1_compress(data.data(), data.size(), out.data(), &size, work.data());
    EXPECT_EQ(r, LZO_E_OK);
    out.resize(size);
    return out;
}

int layout_of(int bits) {
    return bits == 16 ? PixelLayout::Rgb555 : bits == 24 ? PixelLayout::Bgr24 : PixelLayout::Argb32;
}

// The picture's rows from the bottom up.
Bytes bottom_up(const Image &im) {
    Bytes out;
    for (int y = im.height - 1; y >= 0; y--)
        out.insert(out.end(), im.row(y), im.row(y) + size_t(im.width) * im.bytes_per_pixel);
    return out;
}

enum class Method { LzoFast, LzoBest, Zlib };

Bytes packet(bool key, Method m, const Bytes &frame) {
    const int method = m == Method::Zlib ? 1 : 0;
    Bytes out = {uint8_t((key ? 1 : 0) | method << 1), 0};
    const Bytes body = m == Method::Zlib ? zlib_compress(frame) : lzo_compress(frame, m == Method::LzoBest);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

DecodeOptions options(int w, int h, int bits, bool fresh = false) {
    DecodeOptions o;
    o.codec_id = CodecIdentifier::CamStudio, o.width = w, o.height = h, o.bits_per_sample = bits;
    o.fresh_pool = fresh;
    return o;
}

// Difference frames added to the picture memory the pool gave back; with
// another pool they added to whatever that memory held.
TEST(CamStudioDecoder, KeyAndDifferenceFramesDecodeWithAnyPicturePool) {
    const int sizes[][2] = {{1, 1}, {3, 2}, {17, 13}, {330, 190}};
    for (int bits : {16, 24, 32})
        for (Method m : {Method::LzoFast, Method::LzoBest, Method::Zlib})
            for (auto &sz : sizes)
                for (bool fresh : {false, true}) {
                    const int w = sz[0], h = sz[1];
                    SCOPED_TRACE(testing::Message() << bits << " bits, method " << int(m) << ", " << w << "x" << h
                                                    << (fresh ? ", fresh pool" : ""));
                    std::vector<Image> frames;
                    std::vector<Bytes> packets;
                    for (unsigned i = 0; i < 5; i++) {
                        frames.push_back(
                            make_image(layout_of(bits), w, h, i, i == 3 ? Content::Noise : Content::Screen));
                        const Bytes now = bottom_up(frames.back());
                        if (i == 0 || i == 3) {
                            packets.push_back(packet(true, m, now));
                        } else {
                            const Bytes before = bottom_up(frames[i - 1]);
                            Bytes diff(now.size());
                            for (size_t k = 0; k < diff.size(); k++) diff[k] = uint8_t(now[k] - before[k]);
                            packets.push_back(packet(false, m, diff));
                        }
                    }
                    const Decoded d = decode(options(w, h, bits, fresh), packets);
                    ASSERT_EQ(d.error, "");
                    ASSERT_EQ(d.frames.size(), frames.size());
                    EXPECT_EQ(d.layout, layout_of(bits));
                    for (size_t i = 0; i < frames.size(); i++) {
                        EXPECT_EQ(d.results[i], int(packets[i].size()));
                        EXPECT_EQ(compare(frames[i], d.frames[i]), "") << "frame " << i;
                        EXPECT_EQ(d.key[i], i == 0 || i == 3);
                    }
                }
}

TEST(CamStudioDecoder, DifferencesAddBytewise) {
    const int w = 3, h = 2;  // 24 bits: rows of 9 bytes
    Bytes key(18);
    for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(10 * i);
    const Bytes zeros(18, 0), minus_one(18, 0xFF);
    const Decoded d = decode(options(w, h, 24), {packet(true, Method::LzoFast, key), packet(false, Method::Zlib, zeros),
                                                 packet(false, Method::LzoBest, minus_one)});
    ASSERT_EQ(d.frames.size(), 3u);
    // The first 9 bytes are the bottom row.
    EXPECT_EQ(Bytes(d.frames[0].row(1), d.frames[0].row(1) + 9), Bytes(key.begin(), key.begin() + 9));
    EXPECT_EQ(d.frames[1].pixels, d.frames[0].pixels);
    for (size_t i = 0; i < 18; i++) EXPECT_EQ(d.frames[2].pixels[i], uint8_t(d.frames[0].pixels[i] - 1));
}

TEST(CamStudioDecoder, BadPacketsAreRefusedOrSurvived) {
    const int w = 40, h = 20;
    const Bytes frame = bottom_up(make_image(PixelLayout::Bgr24, w, h, 1));
    Bytes lzo = packet(true, Method::LzoBest, frame), zl = packet(true, Method::Zlib, frame);
    std::vector<Bytes> packets = {Bytes{1}};
    for (int method = 2; method < 8; method++) packets.push_back(Bytes{uint8_t(1 | method << 1), 0, 1, 2, 3});
    // Damaged and cut data: refused, where what an earlier frame left in
    // the buffer was added in.
    Bytes lzo_damaged = lzo, zl_damaged = zl;
    for (size_t i = 2; i < lzo_damaged.size(); i += 7) lzo_damaged[i] ^= 0x5A;
    zl_damaged[5] ^= 0xFF;
    packets.push_back(lzo_damaged);
    packets.push_back(Bytes(lzo.begin(), lzo.begin() + long(lzo.size() / 2)));
    packets.push_back(zl_damaged);
    const Decoded d = decode(options(w, h, 24), packets);
    ASSERT_EQ(d.results.size(), packets.size());
    for (size_t k = 0; k < packets.size(); k++) EXPECT_EQ(d.results[k], -1) << k;
    for (int bits : {0, 8, 15}) EXPECT_EQ(decode(options(w, h, bits), {}).error, "open failed") << bits;
}

// A difference frame that decompressed short added what the frame before
// it had left in the buffer's tail.
TEST(CamStudioDecoder, ShortDifferenceFramesAddNothingStale) {
    const int w = 16, h = 8;
    const Bytes key = bottom_up(make_image(PixelLayout::Bgr24, w, h, 2, Content::Noise));
    const Bytes half_zero(key.size() / 2, 0);
    for (Method m : {Method::LzoFast, Method::Zlib}) {
        const Decoded d = decode(options(w, h, 24), {packet(true, m, key), packet(false, m, half_zero)});
        ASSERT_EQ(d.results.size(), 2u);
        EXPECT_EQ(d.results[1], -1) << int(m);
        const Decoded again = decode(options(w, h, 24), {packet(true, m, key), packet(false, m, Bytes(key.size(), 0))});
        ASSERT_EQ(again.frames.size(), 2u);
        EXPECT_EQ(compare(again.frames[0], again.frames[1]), "");
    }
}

}  // namespace
