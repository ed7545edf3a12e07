// The DV encoder: its frames decode in libdv without error, close to the
// source, and in our decoder as in libdv's; eight workers write the same
// bytes as one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codec/worker_pool.h"
#include <tuple>
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/libdv_helpers.h"
#include "util/memory.h"

namespace {

using libdvtest::Planes;

// BT.601 studio-range planes of a natural-looking clip frame, subsampled by
// averaging to the layout of the profile.
Planes source(bool pal, int n) {
    const int w = 720, h = pal ? 576 : 480;
    const std::vector<uint8_t> rgb = libdvtest::natural_rgb(w, h, n);
    std::vector<double> y(w * h), cb(w * h), cr(w * h);
    for (int i = 0; i < w * h; i++) {
        const double r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        // The luma weights add up to 219, so black maps to 16 and white (255, 255, 255) to 235.
        // The weights of each chroma row add up to zero, so grey gives 128, and a full-scale
        // colour reaches at most 16 or 240. Rounding to uint8_t therefore cannot wrap.
        y[i] = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
        cb[i] = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
        cr[i] = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
    }
    Planes p;
    p.width = w;
    p.height = h;
    p.chroma_width = pal ? w / 2 : w / 4;
    p.chroma_height = pal ? h / 2 : h;
    // Source samples averaged into one chroma sample: 2 across and 2 down for PAL (360 x 288
    // planes), 4 across and 1 down for NTSC (180 x 480 planes).
    const int sx = w / p.chroma_width, sy = h / p.chroma_height;
    p.y.resize(w * h);
    for (int i = 0; i < w * h; i++) p.y[i] = (uint8_t)std::lround(y[i]);
    p.cb.resize(p.chroma_width * p.chroma_height);
    p.cr.resize(p.cb.size());
    for (int cy = 0; cy < p.chroma_height; cy++)
        for (int cx = 0; cx < p.chroma_width; cx++) {
            double u = 0, v = 0;
            for (int dy = 0; dy < sy; dy++)
                for (int dx = 0; dx < sx; dx++) {
                    // The sums use the unrounded values, so each chroma sample is rounded only
                    // once, after the division.
                    u += cb[(cy * sy + dy) * w + cx * sx + dx];
                    v += cr[(cy * sy + dy) * w + cx * sx + dx];
                }
            p.cb[cy * p.chroma_width + cx] = (uint8_t)std::lround(u / (sx * sy));
            p.cr[cy * p.chroma_width + cx] = (uint8_t)std::lround(v / (sx * sy));
        }
    return p;
}

// Owns one codec session, opened as encoder or decoder depending on the codec passed in. Size,
// layout and flags are set before the open call so that the codec can see them there, and a worker
// pool is added only afterwards. A failed open is reported but does not stop the constructor.
struct Session {
    CodecSession *s = nullptr;
    Session(const Codec *codec, bool pal, int threads, uint32_t flags = 0) {
        s = codec_session_alloc_for_type(MediaType::Video);
        s->codec_id = CodecIdentifier::DvVideo;
        s->width = 720;
        s->height = pal ? 576 : 480;
        s->pixel_layout = pal ? PixelLayout::Planar420 : PixelLayout::Planar411;
        s->flags = flags;
        s->time_base = {1, 25};
        EXPECT_EQ(codec_session_open(s, codec), 0);
        if (threads > 1) {
            EXPECT_EQ(codec_worker_pool_create(s, threads), 0);
        }
    }
    ~Session() {
        codec_session_close(s);
        memory_free(s);
    }
    // Encodes one picture and returns exactly the bytes written, or an empty string on failure.
    // The picture only points into p, so p must outlive the call.
    std::string encode(Planes &p) {
        Picture picture{};
        picture.planes[0] = p.y.data();
        picture.planes[1] = p.cb.data();
        picture.planes[2] = p.cr.data();
        picture.line_sizes[0] = p.width;
        picture.line_sizes[1] = picture.line_sizes[2] = p.chroma_width;
        // Larger than either frame size (144000 for PAL, 120000 for NTSC); cut down to the
        // returned length below.
        std::string out(200000, '\0');
        const int n = codec_session_encode_video(s, (uint8_t *)out.data(), (int)out.size(), &picture);
        EXPECT_GT(n, 0);
        // A negative error code converted to a size would ask for a huge string, so it becomes
        // zero.
        out.resize(n > 0 ? n : 0);
        return out;
    }
};

// Pools the squared error of all three planes, so each sample counts alike and luma makes up two
// thirds of the result in both layouts. The loops follow a's sizes; b must have planes at least as
// large.
double psnr(const Planes &a, const Planes &b) {
    double se = 0;
    long n = 0;
    const std::vector<uint8_t> *pa[3] = {&a.y, &a.cb, &a.cr}, *pb[3] = {&b.y, &b.cb, &b.cr};
    for (int c = 0; c < 3; c++) {
        for (size_t i = 0; i < pa[c]->size(); i++) {
            const double d = (double)(*pa[c])[i] - (*pb[c])[i];
            se += d * d;
        }
        n += (long)pa[c]->size();
    }
    // Identical pictures would divide by zero, so they score a fixed 99 dB.
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / se);
}

struct Case {
    const char *name;
    bool pal;
    bool interlaced_dct;
};

class DvEncoder : public ::testing::TestWithParam<Case> {};

TEST_P(DvEncoder, FramesDecodeInLibdvCloseToTheSource) {
    const Case c = GetParam();
    // Both encoders live through all frames and get the same sequence, so anything a session
    // carries from frame to frame is compared too.
    Session one(&dv_encoder, c.pal, 1, c.interlaced_dct ? (uint32_t)CodecFlag::InterlacedDct : 0u);
    Session eight(&dv_encoder, c.pal, 8, c.interlaced_dct ? (uint32_t)CodecFlag::InterlacedDct : 0u);
    double lowest = 99, sum = 0;
    const int frames = 3;
    for (int n = 0; n < frames; n++) {
        // A still frame twice, then moved content.
        Planes src = source(c.pal, n == 1 ? 0 : 5 * n);
        const std::string dv = one.encode(src);
        ASSERT_EQ(dv.size(), c.pal ? 144000u : 120000u);
        EXPECT_TRUE(dv == eight.encode(src)) << "frame " << n;
        std::string error;
        const std::vector<Planes> theirs = libdvtest::libdv_decode(dv, &error);
        ASSERT_EQ(theirs.size(), 1u) << error;
        const double q = psnr(src, theirs[0]);
        lowest = std::min(lowest, q);
        sum += q;

        // A new decoder for each frame, so its picture cannot depend on an earlier one.
        Session decoder(&dv_decoder, c.pal, 1);
        Picture picture{};
        int got = 0;
        std::string copy = dv;
        ASSERT_EQ(codec_session_decode_video(decoder.s, &picture, &got, (uint8_t *)copy.data(), (int)copy.size()),
                  (int)dv.size());
        ASSERT_TRUE(got);
        int largest = 0;
        long beyond_one = 0, samples = 0;
        const std::vector<uint8_t> *ref[3] = {&theirs[0].y, &theirs[0].cb, &theirs[0].cr};
        for (int p = 0; p < 3; p++) {
            const int w = p ? src.chroma_width : src.width, h = p ? src.chroma_height : src.height;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    // The decoder's rows are line_sizes[p] apart, while libdv's planes are indexed
                    // as tightly packed rows of w samples.
                    const int d = std::abs(picture.planes[p][(ptrdiff_t)y * picture.line_sizes[p] + x] -
                                           (*ref[p])[(size_t)y * w + x]);
                    largest = std::max(largest, d);
                    beyond_one += d > 1;
                    samples++;
                }
        }
        // 8-8 blocks come out exactly as libdv's, 2-4-8 blocks within one step.
        printf("%s frame %d: largest %d, %ld of %ld samples beyond 1\n", c.name, n, largest, beyond_one, samples);
        EXPECT_LE(largest, c.interlaced_dct ? 1 : 0);
        EXPECT_EQ(beyond_one, 0);
    }
    printf("%s: PSNR through libdv mean %.2f dB, lowest %.2f dB\n", c.name, sum / frames, lowest);
    // The lowest frame is tested, not the mean, so that one poor frame cannot hide behind good
    // ones.
    EXPECT_GE(lowest, 38.0);
}

INSTANTIATE_TEST_SUITE_P(Clips, DvEncoder,
                         ::testing::Values(Case{"pal", true, false}, Case{"ntsc", false, false},
                                           Case{"pal_interlaced_dct", true, true},
                                           Case{"ntsc_interlaced_dct", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DvEncoderRefusal, OtherSizesAndLayoutsAreRefused) {
    // In turn: a width other than 720, the NTSC size with 4:2:0 instead of 4:1:1, and the PAL size
    // with 4:2:2.
    for (auto [w, h, layout] : {std::tuple{704, 576, (int)PixelLayout::Planar420},
                                std::tuple{720, 480, (int)PixelLayout::Planar420},
                                std::tuple{720, 576, (int)PixelLayout::Planar422}}) {
        CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
        s->codec_id = CodecIdentifier::DvVideo;
        s->width = w;
        s->height = h;
        s->pixel_layout = layout;
        s->time_base = {1, 25};
        // A refusal may come from either call: a failed open already passes, otherwise encoding
        // must return an error.
        if (codec_session_open(s, &dv_encoder) == 0) {
            // Full-size chroma buffers cover every layout listed, 4:2:2 included, which needs w /
            // 2 by h.
            std::vector<uint8_t> y(w * h, 128), c(w * h, 128);
            Picture picture{};
            picture.planes[0] = y.data();
            picture.planes[1] = picture.planes[2] = c.data();
            picture.line_sizes[0] = w;
            picture.line_sizes[1] = picture.line_sizes[2] = w / 2;
            std::vector<uint8_t> out(200000);
            EXPECT_LT(codec_session_encode_video(s, out.data(), (int)out.size(), &picture), 0) << w << "x" << h;
            codec_session_close(s);
        }
        memory_free(s);
    }
}

}  // namespace
