// The Glimmer encoder's set-up checks, lossless coding, two passes, output
// room and damaged input to the decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "glimmer_codec_helpers.h"

using namespace glimmer_test;

void codec_layer_register_all();

namespace {

std::vector<Frame> clip(int width, int height, int count, int plane_count = 3) {
    std::vector<Frame> frames;
    for (int t = 0; t < count; t++) frames.push_back(make_clip_frame(width, height, t, plane_count));
    return frames;
}

Settings fixed(int width, int height, int quality, int wavelet = 0) {
    Settings s;
    s.width = width;
    s.height = height;
    s.flags = CodecFlag::FixedQuality;
    s.quality = quality;
    s.wavelet = wavelet;
    return s;
}

TEST(GlimmerEncoderTest, SetUpRefusesWhatCannotBeCoded) {
    struct Case {
        const char *what;
        Settings settings;
    } cases[] = {
        {"13/7 wavelet, which the decoder cannot synthesise", fixed(176, 144, 400, 2)},
        {"negative wavelet kind", fixed(176, 144, 400, -1)},
        {"unknown wavelet kind", fixed(176, 144, 400, 3)},
        {"lossless with the 9/7 wavelet", fixed(176, 144, 0, 0)},
        {"picture smaller than five levels need", fixed(48, 64, 400, 1)},
        {"not experimental",
         [] {
             Settings s = fixed(176, 144, 400);
             s.compliance = 0;
             return s;
         }()},
    };
    for (const Case &k : cases) EXPECT_EQ(encode(k.settings, clip(176, 144, 1)).error, "open failed") << k.what;
}

TEST(GlimmerEncoderTest, LosslessReproducesTheSource) {
    for (int plane_count : {3, 1})
        for (int width : {176, 330}) {
            const int height = width == 176 ? 144 : 190;
            Settings s = fixed(width, height, 0, 1);
            s.plane_count = plane_count;
            const auto frames = clip(width, height, 4, plane_count);
            const Encoded e = encode(s, frames);
            ASSERT_EQ(e.error, "");
            const Decoded d = decode(width, height, e.packets);
            ASSERT_EQ(d.frames.size(), frames.size());
            for (size_t i = 0; i < frames.size(); i++) {
                EXPECT_EQ(compare(frames[i], d.frames[i]), "")
                    << width << " planes " << plane_count << " picture " << i;
                EXPECT_EQ(compare(d.frames[i], e.reconstructions[i]), "");
            }
        }
}

// Pictures without a quality of their own take the session's fixed quality
// (not lossless coding, which a quality of 0 in both asks for).
TEST(GlimmerEncoderTest, PicturesWithoutQualityTakeTheSessions) {
    Settings s = fixed(176, 144, 600);
    s.quality_in_session_only = true;
    const auto frames = clip(176, 144, 3);
    const Encoded e = encode(s, frames);
    ASSERT_EQ(e.error, "");
    const Encoded reference = encode(fixed(176, 144, 600), frames);
    ASSERT_EQ(reference.error, "");
    EXPECT_EQ(e.packets, reference.packets);
}

// A predicted picture whose scene-change score passes the threshold is coded
// again from its start as a key picture, in the caller's picture type too.
TEST(GlimmerEncoderTest, ASceneChangeRestartsThePictureAsKey) {
    const auto frames = clip(176, 144, 4);
    for (int threshold : {-2000000000, 2000000000}) {
        Settings s = fixed(176, 144, 400);
        s.scene_change_threshold = threshold;
        const Encoded e = encode(s, frames);
        ASSERT_EQ(e.error, "");
        const bool all_key = threshold < 0;
        EXPECT_EQ(e.key, (std::vector<int>{1, all_key, all_key, all_key}));
        EXPECT_EQ(e.picture_types[2], all_key ? PictureType::Intra : PictureType::Predicted);
        const Decoded d = decode(176, 144, e.packets);
        ASSERT_EQ(d.frames.size(), frames.size());
        for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(compare(d.frames[i], e.reconstructions[i]), "") << i;
    }
}

// A grey source has one plane: the pictures come out with flat chroma.
TEST(GlimmerEncoderTest, GreySourcesCodeOnePlane) {
    Settings s = fixed(176, 144, 300);
    s.plane_count = 1;
    const Encoded e = encode(s, clip(176, 144, 3, 1));
    ASSERT_EQ(e.error, "");
    const Decoded d = decode(176, 144, e.packets);
    ASSERT_EQ(d.frames.size(), 3u);
    for (int p = 1; p < 3; p++)
        for (uint8_t v : d.frames[2].planes[p]) ASSERT_NEAR(v, 128, 2);
}

// A second pass longer than the first pass's log goes on with the key
// interval for the pictures the log lacks.
TEST(GlimmerEncoderTest, SecondPassPastTheFirstPassLog) {
    Settings first;
    first.bit_rate = 200000;
    first.flags = CodecFlag::Pass1;
    first.key_interval = 3;
    const Encoded a = encode(first, clip(176, 144, 3));
    ASSERT_EQ(a.error, "");
    ASSERT_FALSE(a.statistics.empty());
    Settings second = first;
    second.flags = CodecFlag::Pass2;
    second.statistics_in = a.statistics;
    const Encoded b = encode(second, clip(176, 144, 7));
    ASSERT_EQ(b.error, "");
    ASSERT_EQ(b.packets.size(), 7u);
    EXPECT_EQ(b.key, (std::vector<int>{1, 0, 0, 1, 0, 0, 1}));
    const Decoded d = decode(176, 144, b.packets);
    ASSERT_EQ(d.frames.size(), 7u);
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(compare(d.frames[i], b.reconstructions[i]), "") << i;
}

// A picture that does not fit is refused whole; the next one is a key
// picture, so nothing is ever predicted from what the decoder never saw.
TEST(GlimmerEncoderTest, APictureWithoutRoomIsRefusedAndTheNextIsKey) {
    codec_layer_register_all();
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->pixel_layout = PixelLayout::Planar420;
    s->time_base = Ratio{1, 25};
    s->flags |= CodecFlag::FixedQuality;
    s->fixed_quality = 200;
    s->compliance_level = ComplianceLevel::Experimental;
    codec_session_set_dimensions(s, 176, 144);
    ASSERT_EQ(codec_session_open(s, codec_registry_find_encoder_by_name("glimmer")), 0);
    const auto frames = clip(176, 144, 4);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<Frame> recon;
    for (int i = 0; i < 4; i++) {
        Picture pic{};
        for (int p = 0; p < 3; p++) {
            pic.planes[p] = const_cast<uint8_t *>(frames[i].planes[p].data());
            pic.line_sizes[p] = plane_width(176, p);
        }
        pic.quality = 200;
        // Picture 2 is noise: far more than the smallest buffer the codec layer passes on.
        std::vector<uint8_t> noise[3];
        if (i == 2) {
            std::mt19937 rng(3);
            for (int p = 0; p < 3; p++) {
                noise[p].resize(frames[i].planes[p].size());
                for (auto &v : noise[p]) v = uint8_t(rng());
                pic.planes[p] = noise[p].data();
            }
        }
        std::vector<uint8_t> buf(i == 2 ? CODEC_MIN_VIDEO_OUTPUT_SIZE : 400000);
        const int n = codec_session_encode_video(s, buf.data(), int(buf.size()), &pic);
        if (i == 2) {
            EXPECT_LT(n, 0);
            continue;
        }
        ASSERT_GT(n, 0);
        buf.resize(size_t(n));
        packets.push_back(buf);
        if (i == 3) {
            EXPECT_EQ(s->coded_picture->is_key, 1);
        }
        Frame f;
        f.width = 176;
        f.height = 144;
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < plane_height(144, p); y++) {
                const uint8_t *row = s->coded_picture->planes[p] + ptrdiff_t(y) * s->coded_picture->line_sizes[p];
                f.planes[p].insert(f.planes[p].end(), row, row + plane_width(176, p));
            }
        recon.push_back(f);
    }
    codec_session_close(s);
    std::free(s);
    const Decoded d = decode(176, 144, packets);
    ASSERT_EQ(d.frames.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(compare(d.frames[i], recon[i]), "") << i;
}

// Damaged packets are refused or decoded, never read outside, and never
// counted as more than the packet.
TEST(GlimmerDecoderTest, DamagedPacketsStayInsideThePacket) {
    Settings st = fixed(176, 144, 300);
    st.flags |= CodecFlag::FourMotionVectors;
    const Encoded e = encode(st, clip(176, 144, 4));
    ASSERT_EQ(e.error, "");
    std::mt19937 rng(11);
    for (int trial = 0; trial < 60; trial++) {
        std::vector<std::vector<uint8_t>> packets = e.packets;
        auto &p = packets[size_t(trial) % packets.size()];
        if (trial % 3 == 0) p.resize(p.size() * (trial % 7 + 1) / 9 + 1);
        for (int k = 0; k < 1 + trial % 5; k++) p[rng() % p.size()] ^= uint8_t(1 + rng() % 255);
        const Decoded d = decode(176, 144, packets);
        ASSERT_EQ(d.error, "");
        for (size_t i = 0; i < packets.size(); i++) EXPECT_LE(d.results[i], int(packets[i].size()));
    }
}

// A large declared picture with a few bytes of data is refused at once
// instead of being decoded from zeros.
TEST(GlimmerDecoderTest, APictureFarLongerThanItsPacketIsRefused) {
    const Encoded e = encode(fixed(1280, 720, 300), clip(1280, 720, 1));
    ASSERT_EQ(e.error, "");
    std::vector<std::vector<uint8_t>> cut = {std::vector<uint8_t>(e.packets[0].begin(), e.packets[0].begin() + 40)};
    const Decoded d = decode(1280, 720, cut);
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_LT(d.results[0], 0);
}

}  // namespace

namespace {

// Finer quantisers cost more bytes and give more PSNR, step by step.
TEST(GlimmerEncoderTest, SizeAndQualityFollowTheQuantiser) {
    const auto frames = clip(176, 144, 6);
    size_t last_size = 0;
    double last_psnr = 1e9;
    for (int qscale : {1, 2, 4, 8, 16, 31}) {
        Settings s = fixed(176, 144, qscale * 118);
        s.key_interval = 3;
        const Encoded e = encode(s, frames);
        ASSERT_EQ(e.error, "");
        size_t size = 0;
        double psnr_sum = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            size += e.packets[i].size();
            psnr_sum += psnr(frames[i], e.reconstructions[i], 0);
        }
        const double mean = psnr_sum / double(frames.size());
        if (last_size) {
            EXPECT_LT(size, last_size) << "qscale " << qscale;
            EXPECT_LT(mean, last_psnr) << "qscale " << qscale;
        }
        last_size = size;
        last_psnr = mean;
    }
}

}  // namespace
