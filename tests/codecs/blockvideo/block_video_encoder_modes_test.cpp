// The mode decision inside the whole encoder of each format: a moving scene
// coded with each decision setting (bits, rate and distortion, quantiser and
// skip trials; MPEG-4 four vectors, quarter samples, data partitioning,
// B-pictures, trellis with masking, field DCT, grey luma; H.263 four vectors
// and overlapped prediction, H.263+ advanced intra and slices; H.261; Flash
// H.263) decodes in our decoder to exactly the encoder's own
// pictures: the squared error of every decoded picture against its source
// equals what the encoder measured on its reconstruction; the MPEG-4 streams
// decode alike in xvidcore.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h261_decoder.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "codecs/codec_list.h"
#include "util/memory.h"
#include "xvid_helpers.h"

namespace {

constexpr int W = 176, H = 144, PICTURES = 12;

int encode(CodecSession *session, uint8_t *out, int size, const void *picture) {
    return block_video_encoder_encode_picture(session, out, size, static_cast<const Picture *>(picture));
}

int open_encoder(CodecSession *session) { return block_video_encoder_init(session); }

// One encoder descriptor per format: the descriptor's identifier picks the
// writers; H.261 keeps its own state after the shared one.
constexpr Codec encoder_for(int codec_id, size_t state_size = sizeof(MpegVideoState)) {
    return Codec{
        "modes-encoder",  MediaType::Video, codec_id, int32_t(state_size), open_encoder, encode,
        block_video_encoder_close, nullptr, CodecCapability::DelayedOutput, nullptr, nullptr, nullptr, nullptr,
    };
}
const Codec mpeg4_encoder = encoder_for(CodecIdentifier::Mpeg4Part2);
const Codec h263_encoder = encoder_for(CodecIdentifier::H263);
const Codec h263_plus_encoder = encoder_for(CodecIdentifier::H263Plus);
const Codec h261_encoder = encoder_for(CodecIdentifier::H261, sizeof(H261State));
const Codec flash_h263_encoder = encoder_for(CodecIdentifier::FlashH263);

struct ModeCase {
    const char *name;
    const Codec *encoder;
    const char *decoder;
    int decision;
    uint32_t flags, flags2;
    int b_frames = 0, packet_size = 0;
    float spatial_masking = 0;
    int fixed_quantiser = 0;  // 0: the rate of 250 kbit/s decides
};

constexpr uint32_t QP_RD = CodecFlag::QpRateDistortion;
constexpr uint32_t SKIP_RD = CodecFlag2::SkipRateDistortion;
constexpr int SIMPLE = MacroblockDecision::Simple, BITS = MacroblockDecision::Bits,
              RD = MacroblockDecision::RateDistortion;

const ModeCase mode_cases[] = {
    {"simple", &mpeg4_encoder, "mpeg4", SIMPLE, 0, 0},
    {"bits", &mpeg4_encoder, "mpeg4", BITS, 0, 0},
    {"rate_distortion", &mpeg4_encoder, "mpeg4", RD, 0, 0},
    {"quantiser_skip_and_pattern_trials", &mpeg4_encoder, "mpeg4", RD,
     QP_RD | CodecFlag::CbpRateDistortion | CodecFlag::Trellis, SKIP_RD},
    {"four_vectors_quarter_samples", &mpeg4_encoder, "mpeg4", RD,
     CodecFlag::FourMotionVectors | CodecFlag::QuarterPel | QP_RD, 0},
    {"partitioned_packets", &mpeg4_encoder, "mpeg4", RD, CodecFlag::DataPartitioning | QP_RD, SKIP_RD, 0, 150},
    {"b_pictures_with_trials", &mpeg4_encoder, "mpeg4", RD, QP_RD | CodecFlag::FourMotionVectors, SKIP_RD, 2},
    {"bits_b_pictures", &mpeg4_encoder, "mpeg4", BITS, 0, 0, 2},
    {"trellis_masking", &mpeg4_encoder, "mpeg4", RD, CodecFlag::Trellis, 0, 1, 0, 0.3f},
    {"trellis_b_pictures_quarter_samples", &mpeg4_encoder, "mpeg4", RD,
     CodecFlag::Trellis | CodecFlag::QuarterPel | CodecFlag::FourMotionVectors, 0, 2},
    {"field_dct", &mpeg4_encoder, "mpeg4", RD, CodecFlag::InterlacedDct | QP_RD, 0, 1},
    {"gray", &mpeg4_encoder, "mpeg4", RD, CodecFlag::Gray, 0},
    {"h263_bits", &h263_encoder, "h263", BITS, 0, 0},
    {"h263_trials", &h263_encoder, "h263", RD, QP_RD, SKIP_RD},
    {"h263_four_vectors", &h263_encoder, "h263", RD, CodecFlag::FourMotionVectors | QP_RD, 0},
    {"h263_overlapped", &h263_encoder, "h263", SIMPLE, CodecFlag::FourMotionVectors | CodecFlag::Obmc, 0},
    {"h263p_advanced_intra_trials", &h263_plus_encoder, "h263", RD, CodecFlag::AdvancedIntra | QP_RD, SKIP_RD},
    {"h263p_slices_trials", &h263_plus_encoder, "h263", RD, CodecFlag::SliceStructured | QP_RD, SKIP_RD, 0, 200},
    {"h261_bits", &h261_encoder, "h261", BITS, 0, 0},
    {"h261_trials", &h261_encoder, "h261", RD, QP_RD, SKIP_RD},
    {"flash_h263_trials", &flash_h263_encoder, "flv", RD, QP_RD, SKIP_RD},
};

struct Encoded {
    std::vector<std::vector<uint8_t>> packets;
    std::map<int64_t, std::array<int64_t, 3>> errors;  // by pts: the encoder's squared error per plane
};

std::vector<PlanarFrame> make_clip(bool interlaced) {
    std::vector<PlanarFrame> clip;
    for (int i = 0; i < PICTURES; i++) clip.push_back(make_scene_picture(W, H, i, interlaced));
    return clip;
}

bool encode_clip(const ModeCase &c, const std::vector<PlanarFrame> &clip, Encoded *out) {
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    if (!session) return false;
    session->width = session->coded_width = W;
    session->height = session->coded_height = H;
    session->pixel_layout = 0;
    session->time_base = Ratio{1, 25};
    session->bit_rate = 250000;
    session->key_interval = 8;
    session->max_consecutive_b_frames = c.b_frames;
    session->macroblock_decision = c.decision;
    session->flags = c.flags | CodecFlag::Psnr;
    session->flags2 = c.flags2;
    session->packet_size = c.packet_size;
    session->masking_weights[2] = c.spatial_masking;
    if (c.fixed_quantiser) {
        session->flags |= CodecFlag::FixedQuality;
        session->fixed_quality = c.fixed_quantiser * 118;
    }
    bool ok = codec_session_open(session, c.encoder) == 0;
    std::vector<uint8_t> packet(W * H * 3);
    for (int n = 0; ok && n <= PICTURES + c.b_frames + 1; n++) {
        Picture p;
        picture_set_defaults(&p);
        const Picture *in = nullptr;
        if (n < PICTURES) {
            for (int i = 0; i < 3; i++) {
                p.planes[i] = const_cast<uint8_t *>(clip[n].planes[i].data());
                p.line_sizes[i] = i ? W / 2 : W;
            }
            p.pts = n;
            in = &p;
        }
        const int bytes = codec_session_encode_video(session, packet.data(), int(packet.size()), in);
        if (bytes < 0) ok = false;
        if (bytes > 0) {
            out->packets.emplace_back(packet.begin(), packet.begin() + bytes);
            const Picture *coded = session->coded_picture;
            out->errors[coded->pts] = {coded->error_measure[0], coded->error_measure[1], coded->error_measure[2]};
        }
    }
    codec_session_close(session);
    memory_free(session);
    return ok;
}

int64_t squared_error(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    int64_t sum = 0;
    for (size_t i = 0; i < a.size(); i++) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

class BlockVideoEncoderModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BlockVideoEncoderModes, DecodeToTheEncodersPictures) {
    const ModeCase &c = GetParam();
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name(c.decoder);
    ASSERT_NE(decoder, nullptr);
    const std::vector<PlanarFrame> clip = make_clip((c.flags & CodecFlag::InterlacedDct) != 0);
    Encoded e;
    ASSERT_TRUE(encode_clip(c, clip, &e));
    ASSERT_EQ(e.packets.size(), size_t(PICTURES));
    ASSERT_EQ(e.errors.size(), size_t(PICTURES));
    std::vector<PlanarFrame> decoded;
    ASSERT_TRUE(decode_packets_with(decoder, e.packets, [&](const Picture &p, const CodecSession &) {
        decoded.push_back(copy_picture(p, W, H));
    }));
    ASSERT_EQ(decoded.size(), size_t(PICTURES));
    for (int i = 0; i < PICTURES; i++) {
        SCOPED_TRACE(i);
        const std::array<int64_t, 3> &encoder = e.errors[i];
        // Grey coding leaves the chroma of its reconstruction unformed.
        const int planes = (c.flags & CodecFlag::Gray) ? 1 : 3;
        for (int plane = 0; plane < planes; plane++)
            EXPECT_EQ(squared_error(decoded[i].planes[plane], clip[i].planes[plane]), encoder[plane]) << plane;
        // A sanity floor: the pictures are coded, not merely present.
        EXPECT_GT(planar_psnr(decoded[i], clip[i]), 24.0);
    }
    // MPEG-4 streams (xvidcore reads no data partitioning) decode alike in
    // xvidcore, whose inverse transform differs slightly from ours.
    if (c.encoder != &mpeg4_encoder || (c.flags & CodecFlag::DataPartitioning)) return;
    std::vector<PlanarFrame> theirs;
    std::string error;
    ASSERT_TRUE(xvid_decode(e.packets, &theirs, &error)) << error;
    ASSERT_EQ(theirs.size(), decoded.size());
    for (size_t i = 0; i < theirs.size(); i++) EXPECT_GE(planar_psnr(theirs[i], decoded[i]), 45.0) << "picture " << i;
}

// Under rate-distortion decision the candidates are ranked by the plain
// quantiser and the trellis quantises the winner again. At one quantiser the
// trellis, which rounds to the nearest level before it drops what does not
// pay, leaves a fifth less error than the plain quantiser's dead zone for
// somewhat more bits; were the winners not quantised again, only the
// macroblocks without a choice (and the pictures predicted from them) would
// gain, a tenth.
TEST(BlockVideoEncoderTrellis, WinnerOfTheRateDistortionDecisionIsQuantisedByTheTrellis) {
    const std::vector<PlanarFrame> clip = make_clip(false);
    int64_t bytes[2] = {0, 0}, error[2] = {0, 0};
    for (int trellis = 0; trellis < 2; trellis++) {
        ModeCase c{"fixed", &mpeg4_encoder, "mpeg4", RD, trellis ? uint32_t(CodecFlag::Trellis) : 0u, 0, 2};
        c.fixed_quantiser = 6;
        Encoded e;
        ASSERT_TRUE(encode_clip(c, clip, &e));
        for (const auto &p : e.packets) bytes[trellis] += int64_t(p.size());
        for (const auto &[pts, planes] : e.errors) error[trellis] += planes[0] + planes[1] + planes[2];
    }
    EXPECT_LT(error[1] * 100, error[0] * 85) << bytes[0] << " " << bytes[1];
    EXPECT_LT(bytes[1] * 4, bytes[0] * 5) << error[0] << " " << error[1];
}

INSTANTIATE_TEST_SUITE_P(Settings, BlockVideoEncoderModes, ::testing::ValuesIn(mode_cases),
                         [](const ::testing::TestParamInfo<ModeCase> &i) { return std::string(i.param.name); });

}  // namespace
