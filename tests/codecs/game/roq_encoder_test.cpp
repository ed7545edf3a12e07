// The RoQ encoder against our decoder: picture quality on a natural-looking
// clip, the bit budget, key pictures and the limits of its rate loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/codec_list.h"
#include "formats/game_formats.h"
#include "formats/memory_input.h"
#include "game_codec_helpers.h"

namespace {

using game_test::Bytes;
using game_test::DecodedPicture;
using game_test::VideoDecoder;

// In bits: 0x80008 is 524296, so with the strict comparisons in the tests a block chunk may hold
// at most 65536 bytes, since 65537 * 8 already equals the limit.
constexpr int BIT_BUDGET = 0x80008;

// Three planes of the same w by h size, as the encoder session takes Planar444; rows are packed,
// so w is also the line size.
struct Yuv {
    int w, h;
    Bytes p[3];
};

// Soft shapes drifting over a lit gradient with fine texture: the kind of
// content a game intro shows.
Yuv natural_frame(int w, int h, int t) {
    Yuv f{w, h, {}};
    for (auto &plane : f.p) plane.resize(size_t(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double luma = 60 + 100.0 * x / w + 40.0 * std::sin(y * 0.02 + t * 0.05);
            double u = 110 + 30.0 * y / h, v = 140 - 25.0 * x / w;
            // Each shape drifts at its own speed, so no single mean vector fits the whole picture,
            // while the texture added below depends on x and y alone and stays still.
            const double cx[3] = {w * 0.3 + 3 * t, w * 0.65 - 2 * t, w * 0.5 + t};
            const double cy[3] = {h * 0.4 + t, h * 0.55, h * 0.25 + 2 * t};
            const double r[3] = {h * 0.2, h * 0.15, h * 0.1};
            for (int k = 0; k < 3; k++) {
                const double d = std::hypot(x - cx[k], y - cy[k]) / r[k];
                // Soft edge: d is the distance in radii, so the weight is about 0.998 at the
                // centre, 0.5 at d = 1 and 0.002 at d = 2. Later shapes blend over earlier ones.
                const double a = 1.0 / (1.0 + std::exp((d - 1.0) * 6));
                luma = luma * (1 - a) + (k == 1 ? 220 : 40 + 50 * k) * a;
                u = u * (1 - a) + (k == 0 ? 170 : 90) * a;
                v = v * (1 - a) + (k == 2 ? 190 : 100) * a;
            }
            luma += 6 * std::sin(x * 0.7) * std::sin(y * 0.5);
            const size_t i = size_t(y) * w + x;
            f.p[0][i] = uint8_t(std::clamp(luma, 0.0, 255.0));
            f.p[1][i] = uint8_t(std::clamp(u, 0.0, 255.0));
            f.p[2][i] = uint8_t(std::clamp(v, 0.0, 255.0));
        }
    return f;
}

struct Encoder {
    CodecSession *s;
    bool opened;
    Encoder(int w, int h, int key_interval) {
        codec_layer_register_all();
        s = codec_session_alloc_for_type(MediaType::Video);
        s->pixel_layout = PixelLayout::Planar444;
        s->time_base = Ratio{1, 30};
        s->key_interval = key_interval;
        codec_session_set_dimensions(s, w, h);
        const Codec *c = codec_registry_find_encoder(CodecIdentifier::RoqVideo);
        // Stays false when the encoder is not found or refuses the session; the destructor then
        // frees the session without closing it.
        opened = c && codec_session_open(s, c) == 0;
    }
    ~Encoder() {
        if (opened) codec_session_close(s);
        std::free(s);
    }
    Bytes encode(Yuv &f, int quality) {
        Picture pic;
        picture_set_defaults(&pic);
        for (int p = 0; p < 3; p++) {
            // The picture borrows the caller's planes, which is why f is not const.
            pic.planes[p] = f.p[p].data();
            pic.line_sizes[p] = f.w;
        }
        pic.quality = quality;
        Bytes out(size_t(f.w) * f.h * 3 + 65536);
        const int n = codec_session_encode_video(s, out.data(), int(out.size()), &pic);
        EXPECT_GT(n, 0);
        // A failed encode gives an empty packet, for which read_codes leaves vq_bytes at -1.
        out.resize(size_t(std::max(n, 0)));
        return out;
    }
};

// Counts of codes by value, 0 to 3: cel for the 8x8 blocks, sub for the 4x4 parts of the blocks
// split by code 3. vq_bytes stays -1 until a block chunk is found.
struct Codes {
    int vq_bytes = -1;
    int cel[4] = {};
    int sub[4] = {};
};

// Walks the packet's chunks and its block codes (a reader written from the format).
Codes read_codes(const Bytes &b, int w, int h) {
    Codes c;
    size_t pos = 0;
    while (pos + 8 <= b.size()) {
        const int id = b[pos] | b[pos + 1] << 8;
        const uint32_t size = b[pos + 2] | b[pos + 3] << 8 | b[pos + 4] << 16 | uint32_t(b[pos + 5]) << 24;
        if (id == 0x1011) {
            c.vq_bytes = int(size);
            size_t p = pos + 8;
            int word = 0, pairs = 0;
            // A word is fetched only when a code is needed and none is left, because argument
            // bytes of earlier codes lie between the words. Codes come from the top bits down:
            // word 0xC000 yields 3 first, then seven zeros.
            auto code = [&] {
                if (!pairs) {
                    word = b[p] | b[p + 1] << 8;
                    p += 2;
                    pairs = 8;
                }
                return (word >> (2 * --pairs)) & 3;
            };
            for (int n = 0; n < w * h / 64; n++) {
                const int k = code();
                c.cel[k]++;
                // Codes 1 and 2 carry one argument byte, a motion byte or a quad index; code 0
                // carries none.
                if (k == 1 || k == 2) p++;
                if (k != 3) continue;
                for (int s = 0; s < 4; s++) {
                    const int q = code();
                    c.sub[q]++;
                    // Here code 3 no longer splits but paints four cells, so four index bytes
                    // follow.
                    p += q == 3 ? 4 : q ? 1 : 0;
                }
            }
            EXPECT_EQ(p, pos + 8 + size) << "the block chunk's size is what its codes use";
            return c;
        }
        // Other chunks, such as codebooks, are stepped over by their stated size plus the 8 header
        // bytes.
        pos += 8 + size;
    }
    return c;
}

// Identical planes would divide by zero, so they score a fixed 99 dB. An error of 1 in every
// sample gives about 48.1 dB. Both planes must have the same length.
double psnr(const Bytes &a, const Bytes &b) {
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) se += double(a[i] - b[i]) * (a[i] - b[i]);
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

void put16(Bytes &b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// Eight pictures stay inside the key interval of 12, so the later ones may build on earlier
// decoded pictures and their errors can add up; each is still measured against its own source.
TEST(RoqEncoder, NaturalClipDecodesAbove30dBWithinTheBudget) {
    constexpr int W = 320, H = 240, N = 8;
    Encoder enc(W, H, 12);
    ASSERT_TRUE(enc.opened);
    Bytes file;
    // The file header: id 0x1084, a size of 0xFFFFFFFF written as two halves, and 30 as argument.
    // Every chunk after it comes from the encoder.
    put16(file, 0x1084);
    put16(file, 0xFFFF);
    put16(file, 0xFFFF);
    put16(file, 30);
    std::vector<Yuv> frames;
    for (int t = 0; t < N; t++) {
        frames.push_back(natural_frame(W, H, t));
        const Bytes packet = enc.encode(frames.back(), 0);
        const Codes codes = read_codes(packet, W, H);
        ASSERT_GT(codes.vq_bytes, 0);
        EXPECT_LT(int64_t(codes.vq_bytes) * 8, BIT_BUDGET);
        file.insert(file.end(), packet.begin(), packet.end());
    }
    MemoryInput in(file, &roq_demuxer);
    ASSERT_EQ(in.result, 0);
    VideoDecoder dec(CodecIdentifier::RoqVideo, W, H);
    ASSERT_TRUE(dec.opened());
    int t = 0;
    double worst = 99;
    for (const ReadPacket &p : in.packets()) {
        DecodedPicture pic;
        int got = 0;
        ASSERT_EQ(dec.decode(p.payload, &pic, &got), int(p.payload.size()));
        ASSERT_EQ(got, 1);
        // Guards the index into frames should the demuxer return more packets than were encoded;
        // the check after the loop catches fewer.
        ASSERT_LT(t, N);
        const double y = psnr(pic.planes[0].samples, frames[size_t(t)].p[0]);
        const double u = psnr(pic.planes[1].samples, frames[size_t(t)].p[1]);
        const double v = psnr(pic.planes[2].samples, frames[size_t(t)].p[2]);
        std::printf("roq picture %d: PSNR Y %.2f U %.2f V %.2f dB, %zu bytes\n", t, y, u, v, p.payload.size());
        worst = std::min(worst, y);
        EXPECT_GE(y, 30.0) << "picture " << t;
        t++;
    }
    EXPECT_EQ(t, N);
    RecordProperty("worst_luma_psnr_db", std::to_string(worst));
}

TEST(RoqEncoder, KeyPicturesUseOnlyCodebookCodes) {
    constexpr int W = 64, H = 48;
    Encoder enc(W, H, 12);
    ASSERT_TRUE(enc.opened);
    // Fourteen pictures reach the second key picture, 12, and the one after it, 13.
    for (int t = 0; t < 14; t++) {
        Yuv f = natural_frame(W, H, t);
        const Codes c = read_codes(enc.encode(f, 0), W, H);
        const bool key = t % 12 == 0;
        if (key) {
            EXPECT_EQ(c.cel[0] + c.cel[1] + c.sub[0] + c.sub[1], 0) << "picture " << t;
        } else if (t % 12 == 1) {
            // Keeping shows the picture from two packets back, which here lies before the key
            // picture (11 for picture 13), so only motion from the key picture itself is allowed.
            EXPECT_EQ(c.cel[0] + c.sub[0], 0) << "picture " << t;
        }
        if (t == 5) {
            EXPECT_GT(c.cel[0] + c.cel[1] + c.sub[0] + c.sub[1], 0) << "a still area keeps or moves";
        }
    }
}

// Quality 1 gives a zero rate weight; a 1280x720 key picture of detail
// coded with four cells everywhere is far over budget, so the rate loop
// must raise the weight from zero, and end.
TEST(RoqEncoder, QualityOneLargeKeyPictureFinishesWithinTheBudget) {
    // There are 14400 blocks of 8x8. Four cells everywhere cost 2 + 4 * (2 + 32) = 138 bits a
    // block, about 1.99 million bits against a budget of 524296.
    constexpr int W = 1280, H = 720;
    Encoder enc(W, H, 12);
    ASSERT_TRUE(enc.opened);
    Yuv f = natural_frame(W, H, 0);
    uint32_t seed = 9;
    for (auto &plane : f.p)
        for (uint8_t &v : plane) {
            seed = seed * 1103515245 + 12345;
            // Adds 0 to 31 from the top five bits of a fixed-seed generator, the same on every
            // run. Sums past 255 wrap, so 250 + 31 becomes 25, a further sharp edge.
            v = uint8_t(v + (seed >> 27));
        }
    const Codes c = read_codes(enc.encode(f, 1), W, H);
    ASSERT_GT(c.vq_bytes, 0);
    EXPECT_LT(int64_t(c.vq_bytes) * 8, BIT_BUDGET);
}

int g_null_releases = 0;
// Counts releases of pictures without a first plane, then passes each on to the default release.
void counting_release(CodecSession *s, Picture *p) {
    if (!p->planes[0]) g_null_releases++;
    codec_session_default_release_picture(s, p);
}

TEST(RoqEncoder, CloseBeforeAnyPictureReleasesNothing) {
    Encoder enc(64, 64, 12);
    ASSERT_TRUE(enc.opened);
    enc.s->release_picture = counting_release;
    g_null_releases = 0;
    codec_session_close(enc.s);
    // The session is already closed, so the destructor must only free it.
    enc.opened = false;
    EXPECT_EQ(g_null_releases, 0);
}

TEST(RoqEncoder, RefusesSizesNotMultiplesOf16) {
    // The decoder does accept 40x24, clipping the edge macroblocks; the encoder must refuse it
    // when opening.
    Encoder enc(40, 24, 12);
    EXPECT_FALSE(enc.opened);
}

}  // namespace
