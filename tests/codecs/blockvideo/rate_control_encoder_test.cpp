// Rate control inside the MPEG-4 Part 2 encoder: a CIF clip with a panning
// texture and a moving object is coded at an asked rate in one pass, in two
// passes from the first pass's statistics and with a maximum rate and buffer
// size; the stream's size meets the rate, and the packets run through an
// independent model of the decoder's buffer never empty it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/mpeg4_encoder.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "util/memory.h"

namespace {

constexpr int W = 352, H = 288, PICTURES = 150;

int open_encoder(CodecSession *session) {
    const int r = block_video_encoder_init(session);
    MpegVideoState *s = static_cast<MpegVideoState *>(session->private_state);
    // Until the H.263-family set-up is in, it leaves the MPEG-4 tables unset.
    if (r == 0 && !s->intra_code_lengths) mpeg4_encoder_init(s);
    return r;
}

int encode(CodecSession *session, uint8_t *out, int size, const void *picture) {
    return block_video_encoder_encode_picture(session, out, size, static_cast<const Picture *>(picture));
}

const Codec test_encoder = {
    "rate-control-mpeg4", MediaType::Video, CodecIdentifier::Mpeg4Part2, int32_t(sizeof(MpegVideoState)),
    open_encoder,         encode,          block_video_encoder_close,     nullptr,
    CodecCapability::DelayedOutput, nullptr, nullptr, nullptr, nullptr,
};

// A fixed grain the picture's texture carries along as it pans.
uint8_t grain(int x, int y) {
    uint32_t h = uint32_t(x) * 0x9E3779B1u ^ uint32_t(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return uint8_t(h);
}

// Picture n: a detailed, grainy texture panning 2 samples a picture right and
// 1 down, with a bright disc crossing it and a little noise of its own; the
// grain is stronger from picture 60 to 100.
void make_picture(int n, std::vector<uint8_t> &y, std::vector<uint8_t> &u, std::vector<uint8_t> &v) {
    const double detail = n >= 60 && n < 100 ? 2.0 : 1.0;
    for (int j = 0; j < H; j++)
        for (int i = 0; i < W; i++) {
            const int x = i + 2 * n, z = j + n;
            double t = 128 + 40 * std::sin(0.11 * x) * std::cos(0.07 * z) + 20 * std::sin(0.23 * (x + z)) +
                       detail * 0.12 * (grain(x, z) - 128) + 0.03 * (grain(i + 7 * n, j) - 128);
            const double dx = i - (40 + 2.5 * n), dy = j - 144;
            if (dx * dx + dy * dy < 900) t = 230 - 0.02 * (dx * dx + dy * dy);
            y[size_t(j) * W + i] = uint8_t(t < 0 ? 0 : t > 255 ? 255 : t);
        }
    for (int j = 0; j < H / 2; j++)
        for (int i = 0; i < W / 2; i++) {
            u[size_t(j) * (W / 2) + i] = uint8_t(128 + 30 * std::sin(0.05 * (i + n)));
            v[size_t(j) * (W / 2) + i] = uint8_t(128 + 30 * std::cos(0.04 * (j + n)));
        }
}

struct Coded {
    std::vector<int> packet_bytes;
    std::string statistics;
    int64_t total_bytes = 0;
};

struct Settings {
    int bit_rate;
    int max_rate = 0, buffer = 0;
    int b_frames = 0;
    uint32_t flags = 0;
    const char *statistics = nullptr;
    int min_rate = 0;
    float luminance_masking = 0, spatial_masking = 0;
};

bool code_clip(const Settings &u, Coded *out) {
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    if (!session) return false;
    session->width = session->coded_width = W;
    session->height = session->coded_height = H;
    session->pixel_layout = 0;
    session->time_base = Ratio{1, 25};
    session->bit_rate = u.bit_rate;
    session->max_bit_rate = u.max_rate;
    session->rate_buffer_size = u.buffer;
    session->max_consecutive_b_frames = u.b_frames;
    session->flags = u.flags;
    session->pass_statistics_in = const_cast<char *>(u.statistics);
    session->min_bit_rate = u.min_rate;
    session->masking_weights[0] = u.luminance_masking;
    session->masking_weights[2] = u.spatial_masking;
    bool ok = codec_session_open(session, &test_encoder) == 0;
    std::vector<uint8_t> y(W * H), cb(W * H / 4), cr(W * H / 4), packet(W * H * 3);
    for (int n = 0; ok && n <= PICTURES + u.b_frames + 1; n++) {
        Picture p;
        picture_set_defaults(&p);
        const Picture *in = nullptr;
        if (n < PICTURES) {
            make_picture(n, y, cb, cr);
            p.planes[0] = y.data();
            p.planes[1] = cb.data();
            p.planes[2] = cr.data();
            p.line_sizes[0] = W;
            p.line_sizes[1] = p.line_sizes[2] = W / 2;
            p.pts = n;
            in = &p;
        }
        const int bytes = codec_session_encode_video(session, packet.data(), int(packet.size()), in);
        if (bytes < 0) ok = false;
        if (bytes > 0) {
            out->packet_bytes.push_back(bytes);
            out->total_bytes += bytes;
        }
        if (session->pass_statistics_out) out->statistics += session->pass_statistics_out;
    }
    session->pass_statistics_in = nullptr;
    codec_session_close(session);
    memory_free(session);
    return ok && int(out->packet_bytes.size()) == PICTURES;
}

double rate_of(const Coded &c) { return double(c.total_bytes) * 8 * 25 / PICTURES; }

struct RateCase {
    int rate, b_frames;
};

class RateControlEncoderRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateControlEncoderRate, OnePassMeetsTheRate) {
    const RateCase k = GetParam();
    Coded c;
    ASSERT_TRUE(code_clip(Settings{k.rate, 0, 0, k.b_frames}, &c));
    EXPECT_NEAR(rate_of(c) / k.rate, 1.0, 0.05) << rate_of(c);
}

TEST_P(RateControlEncoderRate, SecondPassMeetsTheRate) {
    const RateCase k = GetParam();
    Coded first;
    ASSERT_TRUE(code_clip(Settings{k.rate, 0, 0, k.b_frames, CodecFlag::Pass1}, &first));
    ASSERT_FALSE(first.statistics.empty());
    Coded second;
    ASSERT_TRUE(code_clip(Settings{k.rate, 0, 0, k.b_frames, CodecFlag::Pass2, first.statistics.c_str()}, &second));
    EXPECT_NEAR(rate_of(second) / k.rate, 1.0, 0.05) << rate_of(second);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateControlEncoderRate,
                         ::testing::Values(RateCase{400000, 0}, RateCase{800000, 0}, RateCase{400000, 2},
                                           RateCase{800000, 2}),
                         [](const ::testing::TestParamInfo<RateCase> &i) {
                             return std::to_string(i.param.rate / 1000) + "k_" + std::to_string(i.param.b_frames) +
                                    "b";
                         });

// Quantisers that vary per macroblock by the masking weights leave the rate met.
TEST(RateControlEncoder, MaskedMacroblocksMeetTheRate) {
    Settings u{800000, 0, 0, 2};
    u.luminance_masking = 0.2f;
    u.spatial_masking = 0.3f;
    Coded c;
    ASSERT_TRUE(code_clip(u, &c));
    EXPECT_NEAR(rate_of(c) / 800000, 1.0, 0.05) << rate_of(c);
}

// A constant rate (minimum = maximum): the pictures and their stuffing
// neither empty nor overflow the decoder's buffer, which takes exactly the
// rate every picture period.
TEST(RateControlEncoder, ConstantRateStuffsWithoutOverflow) {
    for (int rate : {800000, 3000000}) {
        SCOPED_TRACE(rate);
        Settings u{rate, rate, rate / 2, 0};
        u.min_rate = rate;
        Coded c;
        ASSERT_TRUE(code_clip(u, &c));
        double fullness = u.buffer * 3.0 / 4;
        for (size_t i = 0; i < c.packet_bytes.size(); i++) {
            fullness -= 8.0 * c.packet_bytes[i];
            ASSERT_GE(fullness, 0) << "picture " << i;
            fullness += rate / 25.0;
            ASSERT_LE(fullness, u.buffer) << "picture " << i;
        }
        EXPECT_NEAR(rate_of(c) / rate, 1.0, 0.05) << rate_of(c);
    }
}

// The decoder gets the stream at the maximum rate into a buffer of the asked
// size, starting three quarters full as the encoder's model does; a picture
// is taken out whole at each picture period.
TEST(RateControlEncoder, MaximumRateNeverEmptiesTheDecoderBuffer) {
    struct Case {
        int rate, max_rate, buffer, b_frames;
    };
    for (const Case &k : {Case{800000, 1000000, 400000, 0}, Case{800000, 1200000, 600000, 2}}) {
        SCOPED_TRACE(k.buffer);
        Coded c;
        ASSERT_TRUE(code_clip(Settings{k.rate, k.max_rate, k.buffer, k.b_frames}, &c));
        double fullness = k.buffer * 3.0 / 4;
        const double fill = k.max_rate / 25.0;
        for (size_t i = 0; i < c.packet_bytes.size(); i++) {
            fullness -= 8.0 * c.packet_bytes[i];
            ASSERT_GE(fullness, 0) << "picture " << i;
            fullness += std::min(fill, k.buffer - fullness);
        }
        EXPECT_NEAR(rate_of(c) / k.rate, 1.0, 0.05) << rate_of(c);
    }
}

}  // namespace
