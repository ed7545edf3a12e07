// Glimmer encoder and decoder through codec sessions: the decoder rebuilds
// exactly the pictures the encoder kept as references, in every mode.
#include <gtest/gtest.h>

#include "codec/media_enums.h"
#include "glimmer_codec_helpers.h"

using namespace glimmer_test;

namespace {

std::vector<Frame> clip(int width, int height, int count, int plane_count = 3) {
    std::vector<Frame> frames;
    for (int t = 0; t < count; t++) frames.push_back(make_clip_frame(width, height, t, plane_count));
    return frames;
}

struct Mode {
    const char *name;
    Settings settings;
    int pictures;
};

Settings fixed(int width, int height, int quality) {
    Settings s;
    s.width = width;
    s.height = height;
    s.flags = CodecFlag::FixedQuality;
    s.quality = quality;
    return s;
}

Settings with(Settings s, uint32_t flags, int wavelet = 0, int references = 1, int method = 0) {
    s.flags |= flags;
    s.wavelet = wavelet;
    s.references = references;
    s.motion_method = method;
    return s;
}

Settings rate(int width, int height, int bit_rate) {
    Settings s;
    s.width = width;
    s.height = height;
    s.bit_rate = bit_rate;
    return s;
}

Settings key_only(Settings s) {
    s.key_interval = 0;
    return s;
}

Settings gray(Settings s) {
    s.plane_count = 1;
    return s;
}

const Mode modes[] = {
    {"key_only", key_only(fixed(176, 144, 400)), 3},
    {"predicted_default_search", fixed(176, 144, 400), 6},
    {"predicted_zero_search", with(fixed(176, 144, 400), 0, 0, 1, 1), 4},
    {"predicted_epzs", with(fixed(176, 144, 400), 0, 0, 1, 5), 4},
    {"predicted_iterative", with(fixed(176, 144, 400), 0, 0, 1, 9), 4},
    {"predicted_full_search", with(fixed(176, 144, 400), 0, 0, 1, 2), 3},
    {"predicted_log_search", with(fixed(176, 144, 400), 0, 0, 1, 3), 3},
    {"predicted_phods", with(fixed(176, 144, 400), 0, 0, 1, 4), 3},
    {"predicted_x1", with(fixed(176, 144, 400), 0, 0, 1, 6), 3},
    {"predicted_hex", with(fixed(176, 144, 400), 0, 0, 1, 7), 3},
    {"predicted_umh", with(fixed(176, 144, 400), 0, 0, 1, 8), 3},
    {"iterative_references_53", with(fixed(330, 190, 400), CodecFlag::FourMotionVectors, 1, 3, 9), 4},
    {"quarter_sample", with(fixed(176, 144, 400), CodecFlag::QuarterPel), 4},
    {"four_vectors", with(fixed(176, 144, 400), CodecFlag::FourMotionVectors), 4},
    {"qpel_four_vectors_iterative",
     with(fixed(176, 144, 400), CodecFlag::QuarterPel | CodecFlag::FourMotionVectors, 0, 1, 9), 4},
    {"three_references", with(fixed(176, 144, 400), 0, 0, 3), 6},
    {"wavelet_53", with(fixed(176, 144, 400), 0, 1), 4},
    {"wavelet_53_references", with(fixed(176, 144, 300), CodecFlag::FourMotionVectors, 1, 2), 5},
    {"odd_size", fixed(330, 190, 500), 4},
    {"odd_size_53_qpel", with(fixed(330, 190, 500), CodecFlag::QuarterPel, 1), 3},
    {"pal", fixed(720, 576, 600), 2},
    {"hd", fixed(1280, 720, 800), 2},
    {"gray", gray(fixed(176, 144, 400)), 4},
    {"one_pass_rate_control", rate(176, 144, 300000), 8},
    {"one_pass_rate_control_four_vectors", with(rate(176, 144, 150000), CodecFlag::FourMotionVectors), 8},
    {"memc_only",
     [] {
         Settings s = fixed(176, 144, 400);
         s.flags2 = CodecFlag2::MemcOnly;
         return s;
     }(),
     3},
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

class GlimmerModeTest : public ::testing::TestWithParam<Mode> {};

TEST_P(GlimmerModeTest, DecoderRebuildsTheEncodersReferences) {
    const Mode &m = GetParam();
    const auto frames = clip(m.settings.width, m.settings.height, m.pictures, m.settings.plane_count);
    const Encoded e = encode(m.settings, frames);
    ASSERT_EQ(e.error, "");
    ASSERT_EQ(e.packets.size(), frames.size());
    const Decoded d = decode(m.settings.width, m.settings.height, e.packets);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        // A clip without cuts has no scene change: only the interval makes key pictures.
        EXPECT_EQ(e.key[i], m.settings.key_interval == 0 || int(i) % m.settings.key_interval == 0) << "picture " << i;
        EXPECT_EQ(d.results[i], int(e.packets[i].size())) << "picture " << i;
        EXPECT_EQ(compare(d.frames[i], e.reconstructions[i]), "") << "picture " << i;
        // The reconstruction is near the source (memc_only shows the prediction alone).
        if (!(m.settings.flags2 & CodecFlag2::MemcOnly)) {
            EXPECT_GT(psnr(frames[i], e.reconstructions[i], 0), 26.0) << "picture " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, GlimmerModeTest, ::testing::ValuesIn(modes),
                         [](const ::testing::TestParamInfo<Mode> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// One decoder follows streams whose key headers change the block depth and
// the reference count: its block array and line pool hold any of them.
TEST(GlimmerStreamChangeTest, KeyHeadersMayChangeDepthAndReferences) {
    const auto frames = clip(176, 144, 3);
    Settings four = fixed(176, 144, 400);
    four.flags |= CodecFlag::FourMotionVectors;
    four.references = 3;
    const Settings one = fixed(176, 144, 400);
    const Encoded a = encode(four, frames), b = encode(one, frames);
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    // Depth 0 first: an array sized by the first header would be too small for the second stream.
    std::vector<std::vector<uint8_t>> packets = b.packets;
    packets.insert(packets.end(), a.packets.begin(), a.packets.end());
    packets.insert(packets.end(), b.packets.begin(), b.packets.end());
    const Decoded d = decode(176, 144, packets);
    ASSERT_EQ(d.frames.size(), 9u);
    for (size_t i = 0; i < 9; i++) {
        const Encoded &e = (i / 3 == 1) ? a : b;
        EXPECT_EQ(compare(d.frames[i], e.reconstructions[i % 3]), "") << "picture " << i;
    }
}

}  // namespace

namespace {

// With the reference-management debug flag the decoder shows the
// motion-compensated prediction alone: for a motion-compensation-only stream
// that is exactly what the encoder kept of its predicted pictures.
TEST(GlimmerDebugTest, ThePredictionAloneIsShownOnRequest) {
    Settings s = fixed(176, 144, 400);
    s.flags2 = CodecFlag2::MemcOnly;
    const auto frames = clip(176, 144, 3);
    const Encoded e = encode(s, frames);
    ASSERT_EQ(e.error, "");
    const Decoded d = decode(176, 144, e.packets, DebugFlag::ReferenceManagement);
    ASSERT_EQ(d.frames.size(), 3u);
    for (size_t i = 1; i < 3; i++) EXPECT_EQ(compare(d.frames[i], e.reconstructions[i]), "") << i;
    // A key picture has no prediction: mid-grey.
    for (uint8_t v : d.frames[0].planes[0]) ASSERT_EQ(v, 128);
}

}  // namespace
