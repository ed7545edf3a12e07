// The block-video encoders end to end through the codec layer, on a moving
// synthetic scene: H.261, H.263, H.263+ and Flash H.263 streams decode in our
// decoders to exactly the encoder's reconstruction; MPEG-4 streams of every
// option set decode in xvidcore's decoder to the pictures our decoder gives
// (45 dB PSNR or better per picture), in display order, one per input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

// What one encode_scene run leaves behind for the checks. Packets, types and statistics grow as
// the encoder returns data, while reconstructions skip B-pictures, so index i means the same
// picture in packets and reconstructions only for streams without them.
struct Encoded {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<PlanarFrame> reconstructions;  // in coding order, references only
    std::vector<int> types;                    // PictureType of each packet
    std::string statistics;                    // first-pass log
    int64_t bits = 0;
    int sprites = 0, moving_sprites = 0;       // S-VOPs, and those with a non-zero translation
    int p_macroblocks = 0, field_macroblocks = 0;  // of P-pictures: all, and those predicted by fields
    int b_macroblocks = 0, b_field_macroblocks = 0;  // the same of B-pictures
};

// Picture index of an input of width x height.
using SourcePicture = PlanarFrame (*)(int width, int height, int index);

using SessionSetup = std::function<void(CodecSession *)>;

// Picture i of the input: the moving scene, or (still) its first picture throughout.
bool encode_scene(const Codec *codec, int width, int height, int frames, const SessionSetup &setup, Encoded *out,
                  std::string *error, bool still = false, int grain = 0, SourcePicture source = nullptr) {
    codec_layer_register_all();
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->width = s->coded_width = width;
    s->height = s->coded_height = height;
    s->pixel_layout = 0;
    s->time_base = Ratio{1, 25};
    s->bit_rate = 400000;
    // The caller's settings come after the defaults, so they can replace the size, time base or
    // bit rate, and before the open call, which sees the final values.
    if (setup) setup(s);
    if (codec_session_open(s, codec) < 0) {
        *error = "open failed";
        memory_free(s);
        return false;
    }
    std::vector<uint8_t> buffer(1 << 20);
    // Must run straight after the encode call that returned n: the buffer is reused, and
    // coded_picture and the encoder's state are read as those of the packet just made. Zero means
    // that nothing came out, which is normal while B-pictures wait for a later reference.
    auto take = [&](int n) {
        if (n <= 0) return;
        out->packets.emplace_back(buffer.begin(), buffer.begin() + n);
        out->bits += int64_t(n) * 8;
        const Picture *coded = s->coded_picture;
        // An MPEG-1/2 sequence end after the last picture is a packet of no picture.
        if (coded && coded->picture_type == 0) return;
        out->types.push_back(coded ? coded->picture_type : 0);
        const auto *state = static_cast<const MpegVideoState *>(s->private_state);
        if (coded && coded->picture_type != PictureType::Bidirectional && state->this_picture_ref)
            out->reconstructions.push_back(copy_picture(state->this_picture_ref->picture, width, height));
        const bool b = coded && coded->picture_type == PictureType::Bidirectional;
        // Field prediction is counted from the macroblock types the encoder chose, not from the
        // bitstream. I-pictures are passed over since they have no motion to count.
        if (coded && (coded->picture_type == PictureType::Predicted || b) && state->this_picture.macroblock_types)
            for (int y = 0; y < state->macroblock_rows; y++)
                for (int x = 0; x < state->macroblock_columns; x++) {
                    const uint32_t type = state->this_picture.macroblock_types[y * state->macroblock_pitch + x];
                    (b ? out->b_macroblocks : out->p_macroblocks)++;
                    (b ? out->b_field_macroblocks : out->field_macroblocks) += (type & MacroblockType::Interlaced) != 0;
                }
        // Sprite pictures are reported with the type Predicted and told apart by sprite_enable.
        // Only the first warping point is examined: zero in both its coordinates counts as no
        // movement.
        if (coded && coded->picture_type == PictureType::Predicted && state->sprite_enable) {
            out->sprites++;
            if (state->sprite_warping_points[0][0] || state->sprite_warping_points[0][1]) out->moving_sprites++;
        }
        if (s->pass_statistics_out) out->statistics += s->pass_statistics_out;
    };
    bool ok = true;
    for (int i = 0; i < frames && ok; i++) {
        // A given source takes precedence over still. Otherwise a still clip asks for picture 0
        // each time, though the grain, when set, is still given i.
        PlanarFrame f = source ? source(width, height, i) : make_scene_picture(width, height, still ? 0 : i, false);
        if (grain) add_scene_grain(f, i, grain);
        Picture p = planar_picture(f, i);
        const int n = codec_session_encode_video(s, buffer.data(), int(buffer.size()), &p);
        if (n < 0) {
            *error = "encode failed at picture " + std::to_string(i);
            ok = false;
        }
        take(n);
    }
    // A null picture asks for what is held back. Draining ends at the first call that gives
    // nothing; 40 calls are the upper bound, so an encoder that keeps returning packets cannot
    // hang the test.
    for (int guard = 0; ok && guard < 40; guard++) {
        const int n = codec_session_encode_video(s, buffer.data(), int(buffer.size()), nullptr);
        if (n < 0) {
            *error = "drain failed";
            ok = false;
        }
        if (n <= 0) break;
        take(n);
    }
    (void)codec_session_close(s);
    memory_free(s);
    return ok;
}

// Decodes the packets in order and keeps each picture the decoder hands out. The decoder's result
// is dropped, so a failure shows as a short list; callers therefore check the number of pictures
// before they index it.
std::vector<PlanarFrame> our_decode(const Codec *decoder, const std::vector<std::vector<uint8_t>> &packets, int w,
                                    int h) {
    std::vector<PlanarFrame> frames;
    (void)decode_packets_with(decoder, packets,
                              [&](const Picture &p, const CodecSession &) { frames.push_back(copy_picture(p, w, h)); });
    return frames;
}

struct ExactCase {
    const char *name;
    const Codec *encoder;
    const Codec *decoder;
    int width, height;
    SessionSetup setup;
};

class EncoderReconstruction : public ::testing::TestWithParam<ExactCase> {};

// Without B-pictures every packet is one reference picture, decoded in order.
TEST_P(EncoderReconstruction, DecodesToTheEncodersReconstruction) {
    const ExactCase &c = GetParam();
    Encoded e;
    std::string error;
    ASSERT_TRUE(encode_scene(c.encoder, c.width, c.height, 20, c.setup, &e, &error)) << error;
    const std::vector<PlanarFrame> decoded = our_decode(c.decoder, e.packets, c.width, c.height);
    // The count comes first, since the loop below indexes both lists by the same i. Twenty
    // reconstructions for twenty inputs also show that no B-picture was made.
    ASSERT_EQ(decoded.size(), e.reconstructions.size());
    ASSERT_EQ(decoded.size(), 20u);
    for (size_t i = 0; i < decoded.size(); i++) {
        // Exact equality is needed, not a close match: prediction builds on earlier pictures, so
        // one differing sample could spread through the rest of the clip. On a failure the PSNR
        // tells a small drift from a broken picture.
        for (int plane = 0; plane < 3; plane++)
            ASSERT_TRUE(decoded[i].planes[plane] == e.reconstructions[i].planes[plane])
                << "picture " << i << " plane " << plane << " (" << planar_psnr(decoded[i], e.reconstructions[i])
                << " dB)";
        // Agreeing with the decoder is not enough: the pictures must also be near the source.
        EXPECT_GE(planar_psnr(decoded[i], make_scene_picture(c.width, c.height, int(i), false)), 30.0)
            << "picture " << i;
    }
}

// Rows pair a codec with one group of coding tools, so a failing name points at the tool. Sizes
// matter too: 160x112 is none of H.263's standard sizes, and 2880 lines are 180 macroblock rows,
// enough to pass row 175.
const ExactCase exact_cases[] = {
    {"h261_qcif", &h261_encoder, &h261_decoder, 176, 144, nullptr},
    {"h261_cif", &h261_encoder, &h261_decoder, 352, 288, nullptr},
    {"h263_qcif", &h263_encoder, &h263_decoder, 176, 144, nullptr},
    {"h263_qcif_4mv_rd", &h263_encoder, &h263_decoder, 176, 144,
     [](CodecSession *s) {
         s->flags |= CodecFlag::FourMotionVectors;
         s->macroblock_decision = MacroblockDecision::RateDistortion;
     }},
    {"h263_obmc", &h263_encoder, &h263_decoder, 176, 144, [](CodecSession *s) { s->flags |= CodecFlag::Obmc; }},
    {"h263p_custom_size", &h263_plus_encoder, &h263_decoder, 160, 112, nullptr},
    {"h263p_annexes", &h263_plus_encoder, &h263_decoder, 176, 144,
     [](CodecSession *s) {
         // Several H.263+ options at once, since they interact: the loop filter alters the
         // references that unrestricted vectors then read, also beyond the picture edge.
         s->flags |= CodecFlag::UnrestrictedVectors | CodecFlag::AdvancedIntra | CodecFlag::LoopFilter |
                     CodecFlag::AlternativeInterVlc | CodecFlag::FourMotionVectors;
     }},
    {"h263p_slices", &h263_plus_encoder, &h263_decoder, 176, 144,
     [](CodecSession *s) {
         s->flags |= CodecFlag::SliceStructured;
         s->packet_size = 300;
     }},
    {"flv", &flash_h263_encoder, &flash_h263_decoder, 176, 144, nullptr},
    {"mpeg1", &mpeg1_video_encoder, &mpeg1_video_decoder, 352, 288, nullptr},
    {"mpeg1_slices", &mpeg1_video_encoder, &mpeg1_video_decoder, 176, 144, [](CodecSession *s) { s->packet_size = 400; }},
    {"mpeg2_field_coding", &mpeg2_video_encoder, &mpeg2_video_decoder, 176, 144,
     [](CodecSession *s) { s->flags |= CodecFlag::InterlacedDct | CodecFlag::InterlacedMotion; }},
    {"mpeg2_intra_vlc_alternate_scan", &mpeg2_video_encoder, &mpeg2_video_decoder, 176, 144,
     [](CodecSession *s) {
         s->flags |= CodecFlag::AlternateScan;
         s->flags2 |= CodecFlag2::IntraVlc;
         s->dc_precision = 2;
     }},
    // Rows past 175 carry slice_vertical_position_extension.
    {"mpeg2_tall", &mpeg2_video_encoder, &mpeg2_video_decoder, 32, 2880, nullptr},
    {"h263_trellis_qscale", &h263_encoder, &h263_decoder, 176, 144,
     [](CodecSession *s) {
         s->flags |= CodecFlag::Trellis | CodecFlag::FixedQuality;
         s->fixed_quality = 5 * 118;
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, EncoderReconstruction, ::testing::ValuesIn(exact_cases),
                         [](const ::testing::TestParamInfo<ExactCase> &info) { return std::string(info.param.name); });

// With two_pass set, setup is applied in both passes. Rows name xvid_reads only to turn off the
// comparison with xvidcore's pictures.
struct Mpeg4Case {
    const char *name;
    SessionSetup setup;
    bool two_pass;
    bool xvid_reads = true;  // xvidcore's decoder has no data partitioning
};

class Mpeg4AgainstXvid : public ::testing::TestWithParam<Mpeg4Case> {};

// Encodes once, or twice for two_pass, then gives the same packets to both decoders. Our pictures
// are held against xvidcore's and against the source.
TEST_P(Mpeg4AgainstXvid, XvidDecodesWhatOurDecoderDecodes) {
    const Mpeg4Case &c = GetParam();
    const int w = 176, h = 144, frames = 30;
    Encoded e;
    std::string error;
    if (c.two_pass) {
        Encoded first;
        ASSERT_TRUE(encode_scene(&mpeg4_encoder, w, h, frames,
                                 [&](CodecSession *s) {
                                     // The row's settings go in first in both passes, so that the
                                     // second pass runs with the same options the log was made
                                     // with.
                                     if (c.setup) c.setup(s);
                                     s->flags |= CodecFlag::Pass1;
                                 },
                                 &first, &error))
            << error;
        ASSERT_FALSE(first.statistics.empty());
        // pass_statistics_in is given a bare pointer into this string, so the string must outlive
        // the encode_scene call.
        std::string log = first.statistics;
        ASSERT_TRUE(encode_scene(&mpeg4_encoder, w, h, frames,
                                 [&](CodecSession *s) {
                                     if (c.setup) c.setup(s);
                                     s->flags |= CodecFlag::Pass2;
                                     s->pass_statistics_in = log.data();
                                 },
                                 &e, &error))
            << error;
    } else {
        ASSERT_TRUE(encode_scene(&mpeg4_encoder, w, h, frames, c.setup, &e, &error)) << error;
    }
    // The scene pans: global motion is a real translation, not the zero one.
    if (e.sprites) {
        // Half of the sprite pictures must move, rounded down: 29 ask for 14.
        EXPECT_GE(e.moving_sprites, e.sprites / 2);
    }
    const std::vector<PlanarFrame> ours = our_decode(&mpeg4_decoder, e.packets, w, h);
    std::vector<PlanarFrame> theirs;
    ASSERT_TRUE(xvid_decode(e.packets, &theirs, &error)) << error;
    ASSERT_EQ(ours.size(), size_t(frames));
    if (c.xvid_reads) {
        ASSERT_EQ(theirs.size(), ours.size());
    }
    for (size_t i = 0; i < ours.size(); i++) {
        if (c.xvid_reads) {
            // The two decoders need not agree bit for bit, since their inverse transforms may
            // round differently and a difference carries over into later predictions. The limit
            // allows for that, but not for pictures that are plainly different.
            EXPECT_GE(planar_psnr(ours[i], theirs[i]), 45.0) << "picture " << i;
        }
        // Display order: each decoded picture is near its own source, not a neighbour's.
        EXPECT_GE(planar_psnr(ours[i], make_scene_picture(w, h, int(i), false)), 25.0) << "picture " << i;
    }
}

const Mpeg4Case mpeg4_cases[] = {
    {"simple", nullptr, false},
    {"bframes", [](CodecSession *s) { s->max_consecutive_b_frames = 2; }, false},
    {"bframes_by_differences",
     [](CodecSession *s) {
         s->max_consecutive_b_frames = 3;
         s->b_picture_strategy = 1;
     },
     false},
    {"qpel", [](CodecSession *s) { s->flags |= CodecFlag::QuarterPel; }, false},
    {"qpel_bframes",
     [](CodecSession *s) {
         s->flags |= CodecFlag::QuarterPel;
         s->max_consecutive_b_frames = 2;
     },
     false},
    {"four_vectors", [](CodecSession *s) { s->flags |= CodecFlag::FourMotionVectors; }, false},
    {"gmc", [](CodecSession *s) { s->flags |= CodecFlag::GlobalMotion; }, false},
    {"gmc_bframes",
     [](CodecSession *s) {
         s->flags |= CodecFlag::GlobalMotion;
         s->max_consecutive_b_frames = 2;
     },
     false},
    {"gmc_four_vectors_rd",
     [](CodecSession *s) {
         s->flags |= CodecFlag::GlobalMotion | CodecFlag::FourMotionVectors;
         s->macroblock_decision = MacroblockDecision::RateDistortion;
     },
     false},
    {"gmc_qpel_packets",
     [](CodecSession *s) {
         s->flags |= CodecFlag::GlobalMotion | CodecFlag::QuarterPel;
         s->packet_size = 300;
         s->worker_count = 2;
     },
     false},
    {"interlaced",
     [](CodecSession *s) { s->flags |= CodecFlag::InterlacedDct | CodecFlag::InterlacedMotion; }, false},
    {"trellis_rd",
     [](CodecSession *s) {
         s->flags |= CodecFlag::Trellis;
         s->macroblock_decision = MacroblockDecision::RateDistortion;
         s->max_consecutive_b_frames = 2;
     },
     false},
    {"mpeg_quant", [](CodecSession *s) { s->mpeg_quantiser = 1; }, false},
    {"partitions",
     [](CodecSession *s) {
         // Data partitioning separates motion from texture within each packet. The second false of
         // this row is xvid_reads: our decoder alone is then held against the source.
         s->flags |= CodecFlag::DataPartitioning;
         s->packet_size = 400;
     },
     false, false},
    {"video_packets", [](CodecSession *s) { s->packet_size = 300; }, false},
    {"bframes_by_trials",
     [](CodecSession *s) {
         s->max_consecutive_b_frames = 2;
         s->b_picture_strategy = 2;
         s->b_strategy_shift = 1;
     },
     false},
    {"gmc_qpel_bframes",
     [](CodecSession *s) {
         s->flags |= CodecFlag::GlobalMotion | CodecFlag::QuarterPel;
         s->max_consecutive_b_frames = 1;
     },
     false},
    {"closed_gop_strict",
     [](CodecSession *s) {
         s->flags |= CodecFlag::ClosedGop;
         s->flags2 |= CodecFlag2::StrictGop;
         s->scene_change_threshold = 1000000000;
         s->key_interval = 8;
         s->max_consecutive_b_frames = 2;
     },
     false},
    {"threads",
     [](CodecSession *s) {
         s->worker_count = 3;
         s->max_consecutive_b_frames = 1;
     },
     false},
    {"two_pass", [](CodecSession *s) { s->max_consecutive_b_frames = 1; }, true},
};

INSTANTIATE_TEST_SUITE_P(Table, Mpeg4AgainstXvid, ::testing::ValuesIn(mpeg4_cases),
                         [](const ::testing::TestParamInfo<Mpeg4Case> &info) { return std::string(info.param.name); });

// Interlaced motion on pictures whose two fields move apart: field
// prediction is chosen for most macroblocks, the stream decodes in our
// decoder to the encoder's reconstruction (and, MPEG-4, in xvidcore's
// decoder to our pictures, with and without field motion), and at one
// quantiser it is clearly smaller than the stream of frame prediction with
// field DCT alone.
TEST(EncoderFieldMotion, PartingFieldsArePredictedByFields) {
    // The trailing defaults let rows stop early. xvid asks for a second decoding by xvidcore;
    // fields_pay is false where no field vectors are expected; b_frames above 0 drops the exact
    // comparison and leaves the PSNR limits.
    struct Case {
        const char *name;
        const Codec *encoder, *decoder;
        int decision;
        bool xvid;
        uint32_t flags = 0;
        bool fields_pay = true;
        int b_frames = 0;
    } cases[] = {
        {"mpeg2", &mpeg2_video_encoder, &mpeg2_video_decoder, MacroblockDecision::Simple, false},
        {"mpeg2_rd", &mpeg2_video_encoder, &mpeg2_video_decoder, MacroblockDecision::RateDistortion, false},
        {"mpeg2_b", &mpeg2_video_encoder, &mpeg2_video_decoder, MacroblockDecision::Simple, false, 0, true, 2},
        {"mpeg2_b_rd", &mpeg2_video_encoder, &mpeg2_video_decoder, MacroblockDecision::RateDistortion, false, 0, true,
         2},
        {"mpeg4", &mpeg4_encoder, &mpeg4_decoder, MacroblockDecision::Simple, true},
        {"mpeg4_rd", &mpeg4_encoder, &mpeg4_decoder, MacroblockDecision::RateDistortion, true},
        {"mpeg4_4mv_rd", &mpeg4_encoder, &mpeg4_decoder, MacroblockDecision::RateDistortion, true,
         CodecFlag::FourMotionVectors},
        // xvidcore's decoder reads quarter-sample field vectors otherwise than ours: none are made.
        {"mpeg4_qpel", &mpeg4_encoder, &mpeg4_decoder, MacroblockDecision::Simple, true, CodecFlag::QuarterPel, false},
    };
    const int w = 176, h = 144, frames = 12;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Encoded with, without;
        for (Encoded *e : {&with, &without}) {
            std::string error;
            // Both runs share everything but InterlacedMotion, so a gain in size comes from field
            // prediction. InterlacedDct stays on in both, or its own gain would be mixed in.
            const uint32_t flags = c.flags | CodecFlag::InterlacedDct | (e == &with ? CodecFlag::InterlacedMotion : 0u);
            ASSERT_TRUE(encode_scene(
                c.encoder, w, h, frames,
                [&](CodecSession *s) {
                    s->flags |= flags | CodecFlag::FixedQuality;
                    // A fixed 4 * 118 = 472 in both runs makes their bits comparable; with rate
                    // control both would aim at the same size.
                    s->fixed_quality = 4 * 118;
                    s->macroblock_decision = c.decision;
                    s->max_consecutive_b_frames = c.b_frames;
                },
                e, &error, false, 0, make_parting_fields_picture))
                << error;
            const std::vector<PlanarFrame> decoded = our_decode(c.decoder, e->packets, w, h);
            ASSERT_EQ(decoded.size(), size_t(frames));
            // Reconstructions are of references only, in coding order.
            if (!c.b_frames) {
                // With B-pictures, decoded is in display order while reconstructions hold
                // references in coding order, so position i would name different pictures; the
                // exact check below is then off.
                ASSERT_EQ(e->reconstructions.size(), size_t(frames));
            }
            double psnr = 0;
            for (size_t i = 0; i < decoded.size(); i++) {
                for (int plane = 0; plane < 3 && !c.b_frames; plane++) {
                    ASSERT_TRUE(decoded[i].planes[plane] == e->reconstructions[i].planes[plane])
                        << "picture " << i << " plane " << plane;
                }
                const double p = planar_psnr(decoded[i], make_parting_fields_picture(w, h, int(i)));
                EXPECT_GE(p, 40.0) << "picture " << i;
                psnr += p / frames;
            }
            if (c.xvid) {
                std::vector<PlanarFrame> theirs;
                ASSERT_TRUE(xvid_decode(e->packets, &theirs, &error)) << error;
                ASSERT_EQ(theirs.size(), decoded.size());
                for (size_t i = 0; i < decoded.size(); i++)
                    EXPECT_GE(planar_psnr(decoded[i], theirs[i]), 45.0) << "picture " << i;
            }
            std::printf("[ parting fields %-10s %s ] %lld bits, %.2f dB, field-predicted: %d of %d P, %d of %d B "
                        "macroblocks\n",
                        c.name, e == &with ? "+ilme" : "-ilme", (long long)e->bits, psnr, e->field_macroblocks,
                        e->p_macroblocks, e->b_field_macroblocks, e->b_macroblocks);
        }
        // The control run: without InterlacedMotion, a single field-predicted macroblock would
        // mean that the flag is ignored or the count is wrong.
        EXPECT_EQ(without.b_field_macroblocks, 0);
        if (c.b_frames) {
            EXPECT_GE(with.b_field_macroblocks, with.b_macroblocks / 3);
        }
        EXPECT_EQ(without.field_macroblocks, 0);
        if (!c.fields_pay) {
            // This row expects no field vectors, so the share and size limits below cannot hold;
            // continue leaves them out.
            EXPECT_EQ(with.field_macroblocks, 0);
            continue;
        }
        EXPECT_GE(with.field_macroblocks, with.p_macroblocks / 2);
        // At least 15 % smaller: 1000000 bits without field motion leave room for fewer than
        // 850000 with it.
        EXPECT_LT(double(with.bits), 0.85 * double(without.bits));
    }
}

// The queue and type decision: with two B-pictures and a fixed count the
// first two calls give nothing, then I, P, B, B in coding order.
TEST(EncoderQueue, TwoBPicturesComeOutAfterTheirLaterReference) {
    // Inputs 0 to 6 are shown as I B B P B B P but coded as 0, 3, 1, 2, 6, 4, 5, because a
    // B-picture needs the reference on each side of it decoded first. Seven is 1 + 2 * 3, so the
    // last group is full and the drain meets no partial one.
    Encoded e;
    std::string error;
    ASSERT_TRUE(encode_scene(&mpeg4_encoder, 176, 144, 7,
                             [](CodecSession *s) { s->max_consecutive_b_frames = 2; }, &e, &error))
        << error;
    const std::vector<int> expected = {PictureType::Intra, PictureType::Predicted, PictureType::Bidirectional,
                                       PictureType::Bidirectional, PictureType::Predicted,
                                       PictureType::Bidirectional, PictureType::Bidirectional};
    EXPECT_EQ(e.types, expected);
}

// Pictures the skip test finds like the last reference are left out (the
// call gives nothing); a moving scene is not.
TEST(EncoderQueue, PicturesLikeTheLastReferenceAreSkipped) {
    const SessionSetup skip = [](CodecSession *s) {
        s->skip_threshold = 60000;
        s->skip_exponent = 1;
    };
    Encoded still, moving;
    std::string error;
    ASSERT_TRUE(encode_scene(&mpeg4_encoder, 176, 144, 10, skip, &still, &error, true)) << error;
    // Only the first picture, which has nothing to be compared with, comes out. The nine empty
    // results are not errors to encode_scene, which ignores them.
    EXPECT_EQ(still.packets.size(), 1u);
    ASSERT_TRUE(encode_scene(&mpeg4_encoder, 176, 144, 10, skip, &moving, &error)) << error;
    EXPECT_EQ(moving.packets.size(), 10u);
}

// A minimum rate equal to the maximum: pictures too small for the buffer
// model get MPEG-4 stuffing (the stuffing start code and 0xFF bytes) that
// both decoders pass over.
TEST(EncoderQueue, AConstantRateStuffsSmallPictures) {
    Encoded e;
    std::string error;
    // The still scene is chosen by the last argument: pictures after the first need few bits and
    // fall below their share of the constant rate, 1500000 / 25 = 60000 bits each.
    ASSERT_TRUE(encode_scene(&mpeg4_encoder, 176, 144, 20,
                             [](CodecSession *s) {
                                 s->bit_rate = s->min_bit_rate = s->max_bit_rate = 1500000;
                                 s->rate_buffer_size = 200000;
                             },
                             &e, &error, true))
        << error;
    // The start code prefix 0, 0, 1, then 0xC3 for stuffing and its first 0xFF. MPEG-4 picture
    // data cannot imitate the prefix, so a hit is real stuffing.
    const uint8_t code[] = {0, 0, 1, 0xC3, 0xFF};
    int stuffed = 0;
    for (const auto &p : e.packets)
        if (std::search(p.begin(), p.end(), code, code + 5) != p.end()) stuffed++;
    EXPECT_GT(stuffed, 0);
    // 20 pictures at 25 per second last 0.8 s, so about 1200000 bits are due; 1080000 to 1320000
    // pass.
    EXPECT_NEAR(double(e.bits) / (20 / 25.0) / 1500000, 1.0, 0.1);
    std::vector<PlanarFrame> theirs;
    ASSERT_TRUE(xvid_decode(e.packets, &theirs, &error)) << error;
    const std::vector<PlanarFrame> ours = our_decode(&mpeg4_decoder, e.packets, 176, 144);
    ASSERT_EQ(ours.size(), 20u);
    ASSERT_EQ(theirs.size(), 20u);
    for (size_t i = 0; i < ours.size(); i++) EXPECT_GE(planar_psnr(ours[i], theirs[i]), 45.0) << i;
}

// Noise reduction takes small coefficients off: at one fixed quantiser the
// stream gets smaller with the strength, and stays near the source.
TEST(EncoderQueue, NoiseReductionShrinksTheStream) {
    int64_t bits[2] = {0, 0};
    for (int strength : {0, 1}) {
        Encoded e;
        std::string error;
        ASSERT_TRUE(encode_scene(&mpeg4_encoder, 176, 144, 12,
                                 [strength](CodecSession *s) {
                                     s->flags |= CodecFlag::FixedQuality;
                                     // 3 * 118 = 354 in both runs; under rate control the saved
                                     // bits could be spent again and the sizes would hardly
                                     // differ.
                                     s->fixed_quality = 3 * 118;
                                     s->noise_reduction = strength ? 400 : 0;
                                 },
                                 &e, &error))
            << error;
        bits[strength] = e.bits;
        const std::vector<PlanarFrame> ours = our_decode(&mpeg4_decoder, e.packets, 176, 144);
        ASSERT_EQ(ours.size(), 12u);
        // Only the last picture, number 11, is compared: what is taken off in one picture is
        // carried on by prediction, so loss that piled up would show there.
        EXPECT_GE(planar_psnr(ours.back(), make_scene_picture(176, 144, 11, false)), 28.0);
    }
    // Multiplied before dividing, to lose nothing to integer rounding early: 400000 bits must
    // shrink below 380000.
    EXPECT_LT(bits[1], bits[0] * 95 / 100);
}

// A CIF clip of 300 pictures with motion at 800 kbit/s: our rate lands
// within 5 % of the asked one and our pictures are at most 0.5 dB worse than
// xvidcore's encoder gives at that rate.
TEST(EncoderRate, CifAt800kLandsOnTheRateBesideXvidcore) {
    const int w = 352, h = 288, frames = 300;
    const SessionSetup rate = [](CodecSession *s) { s->bit_rate = 800000; };
    Encoded ours, theirs;
    std::string error;
    ASSERT_TRUE(encode_scene(&mpeg4_encoder, w, h, frames, rate, &ours, &error, false, 3)) << error;
    ASSERT_TRUE(encode_scene(&libxvid_encoder, w, h, frames, rate, &theirs, &error, false, 3)) << error;
    // Both streams go through our decoder, so differences in decoding cannot favour one encoder.
    // The result is the mean of the PSNR of each picture.
    auto quality = [&](const Encoded &e) {
        const std::vector<PlanarFrame> decoded = our_decode(&mpeg4_decoder, e.packets, w, h);
        EXPECT_EQ(decoded.size(), size_t(frames));
        double sum = 0;
        for (size_t i = 0; i < decoded.size(); i++) {
            // The source must be rebuilt just as encode_scene made it, with the same index and
            // strength 3; against the clean scene the grain would count as coding error.
            PlanarFrame source = make_scene_picture(w, h, int(i), false);
            add_scene_grain(source, int(i), 3);
            sum += planar_psnr(decoded[i], source);
        }
        // The count check above does not stop the test, so an empty list can reach this line and
        // must not divide by zero.
        return decoded.empty() ? 0.0 : sum / double(decoded.size());
    };
    // 300 pictures at 25 per second last 12 s: 9600000 bits are 800000 per second, and 5 % either
    // way allows 9120000 to 10080000.
    const double our_rate = double(ours.bits) / (frames / 25.0);
    const double our_psnr = quality(ours), their_psnr = quality(theirs);
    std::printf("[ 800 kbit/s CIF ] ours %.0f bit/s %.2f dB, xvidcore %.0f bit/s %.2f dB\n", our_rate, our_psnr,
                double(theirs.bits) / (frames / 25.0), their_psnr);
    EXPECT_NEAR(our_rate / 800000, 1.0, 0.05);
    EXPECT_GE(our_psnr, their_psnr - 0.5);
}

// Fewer pictures than the B-picture delay: the first empty call already
// gives a picture (a caller stops draining at the first call that gives
// none), and every input comes out.
TEST(EncoderQueue, AShortInputDrainsWhole) {
    // With up to three B-pictures, the next reference may be as late as the fourth picture after
    // the first, which none of these lengths reaches. The encoder has to finish the group with
    // what it has when the drain calls start.
    for (int frames : {1, 2, 3}) {
        Encoded e;
        std::string error;
        ASSERT_TRUE(encode_scene(&mpeg4_encoder, 176, 144, frames,
                                 [](CodecSession *s) { s->max_consecutive_b_frames = 3; }, &e, &error))
            << error;
        // encode_scene stops draining at the first empty call, so a gap in the output would leave
        // the packets short here. Decoding then shows that they hold as many pictures, not merely
        // as many packets.
        EXPECT_EQ(e.packets.size(), size_t(frames)) << frames << " pictures";
        const std::vector<PlanarFrame> decoded = our_decode(&mpeg4_decoder, e.packets, 176, 144);
        EXPECT_EQ(decoded.size(), size_t(frames)) << frames << " pictures";
    }
}

}  // namespace
