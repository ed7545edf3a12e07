// MPEG-4 Part 2 decoding against xvidcore: streams xvidcore makes in the run
// (B-VOPs, quarter samples, GMC, interlacing, MPEG quantisation, packed
// bitstreams, closed and open groups) decode through the registered "mpeg4"
// decoder to as many pictures, in the same order, as xvidcore's own decoder
// gives, each within 45 dB PSNR of it.
#include <gtest/gtest.h>
#include <xvid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

enum class Feed { XvidPackets, ParserCut };

struct CompareCase {
    const char *name;
    XvidSettings settings;
    Feed feed;
};

XvidSettings row(int width, int height, int bframes, int vol_flags, int global_flags = 0, int key_interval = 300) {
    XvidSettings s;
    s.width = width;
    s.height = height;
    s.frames = 30;
    s.max_bframes = bframes;
    s.vol_flags = vol_flags;
    s.global_flags = global_flags;
    s.key_interval = key_interval;
    return s;
}

XvidSettings interlaced_row(int bframes) {
    XvidSettings s = row(176, 144, bframes, XVID_VOL_INTERLACING);
    s.interlaced_scene = true;
    s.vop_flags = XVID_VOP_TOPFIELDFIRST;
    return s;
}

XvidSettings sliced_row(int bframes) {
    XvidSettings s = row(176, 144, bframes, XVID_VOL_QUARTERPEL);
    s.slices = 4;
    return s;
}

XvidSettings custom_matrix_row() {
    XvidSettings s = row(176, 144, 1, XVID_VOL_MPEGQUANT);
    s.custom_matrices = true;
    return s;
}

const CompareCase compare_cases[] = {
    {"simple_ip", row(176, 144, 0, 0), Feed::XvidPackets},
    {"bframes", row(176, 144, 2, 0), Feed::XvidPackets},
    {"bframes_parsed", row(176, 144, 2, 0), Feed::ParserCut},
    {"quarter_sample", row(176, 144, 0, XVID_VOL_QUARTERPEL), Feed::XvidPackets},
    {"quarter_sample_bframes", row(176, 144, 2, XVID_VOL_QUARTERPEL), Feed::XvidPackets},
    {"gmc", row(176, 144, 0, XVID_VOL_GMC), Feed::XvidPackets},
    {"gmc_quarter_sample_bframes", row(176, 144, 1, XVID_VOL_GMC | XVID_VOL_QUARTERPEL), Feed::XvidPackets},
    {"interlaced", interlaced_row(0), Feed::XvidPackets},
    {"interlaced_bframes", interlaced_row(1), Feed::XvidPackets},
    {"mpeg_quant", row(176, 144, 1, XVID_VOL_MPEGQUANT), Feed::XvidPackets},
    {"mpeg_quant_custom_matrices", custom_matrix_row(), Feed::XvidPackets},
    {"packed", row(176, 144, 2, 0, XVID_GLOBAL_PACKED), Feed::XvidPackets},
    {"packed_parsed", row(176, 144, 2, 0, XVID_GLOBAL_PACKED), Feed::ParserCut},
    {"closed_gop", row(176, 144, 2, 0, XVID_GLOBAL_CLOSED_GOP, 8), Feed::XvidPackets},
    {"open_gop", row(176, 144, 2, 0, 0, 8), Feed::XvidPackets},
    {"video_packets", sliced_row(0), Feed::XvidPackets},
    {"video_packets_bframes", sliced_row(2), Feed::XvidPackets},
};

// Pictures of a size that is no multiple of 16: references are replicated
// from the macroblock-aligned edge, as xvidcore replicates them; from the
// picture's own edge, wherever a vector reaches past the right or bottom
// edge, the error built up over the P-VOPs (at 200x120: mean 44.9 dB,
// minimum 37.0 dB, against 57.6 / 52.8 dB now).
const CompareCase odd_size_cases[] = {
    {"odd_size_quarter_sample_bframes", row(200, 120, 1, XVID_VOL_QUARTERPEL), Feed::XvidPackets},
    {"odd_width", row(200, 144, 0, 0), Feed::XvidPackets},
    {"odd_height", row(176, 120, 0, 0), Feed::XvidPackets},
};

// Packets as the registered MPEG-4 parser cuts the elementary stream.
std::vector<std::vector<uint8_t>> parser_packets(const std::vector<uint8_t> &elementary) {
    std::vector<std::vector<uint8_t>> out;
    parser_register_once(&mpeg4_video_parser);
    ParserState *state = parser_open(CodecIdentifier::Mpeg4Part2);
    if (!state) return out;
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    std::vector<uint8_t> data(elementary);
    data.resize(data.size() + PARSER_INPUT_PADDING, 0);
    const int total = (int)elementary.size();
    int offset = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        const int piece = std::min(total - offset, 4096);
        const uint8_t *frame = nullptr;
        int frame_size = 0;
        const int used = parser_parse(state, session, &frame, &frame_size, data.data() + offset, piece, 0, 0);
        if (frame_size > 0) out.emplace_back(frame, frame + frame_size);
        offset += used;
        if (piece == 0 && frame_size == 0) break;
    }
    parser_close(state);
    memory_free(session);
    return out;
}

// Our decode of the packets through the codec layer, pictures in output order.
bool decode_ours(const Codec *decoder, const std::vector<std::vector<uint8_t>> &packets,
                 std::vector<PlanarFrame> *frames, std::string *error) {
    auto take = [&](const Picture &picture, const CodecSession &session) {
        frames->push_back(copy_picture(picture, session.width, session.height));
    };
    if (decode_packets_with(decoder, packets, take)) return true;
    *error = "mpeg4 decoder did not open";
    return false;
}

void compare_with_xvidcore(const CompareCase &c) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("mpeg4");
    if (!decoder) GTEST_SKIP() << "no mpeg4 decoder is registered";
    XvidStream stream;
    std::string error;
    ASSERT_TRUE(xvid_encode(c.settings, &stream, &error)) << error;
    std::vector<PlanarFrame> reference;
    ASSERT_TRUE(xvid_decode(stream.packets, &reference, &error)) << error;
    // xvidcore's packed mode drops the last picture of the input.
    ASSERT_GE((int)reference.size(), c.settings.frames - 1) << "xvidcore's own decode";

    const std::vector<std::vector<uint8_t>> packets = c.feed == Feed::ParserCut ? parser_packets(stream.elementary)
                                                                                : stream.packets;
    ASSERT_FALSE(packets.empty());
    std::vector<PlanarFrame> ours;
    ASSERT_TRUE(decode_ours(decoder, packets, &ours, &error)) << error;
    ASSERT_EQ(ours.size(), reference.size());
    double sum = 0, lowest = 99;
    int lowest_at = -1;
    for (size_t i = 0; i < ours.size(); ++i) {
        const double psnr = planar_psnr(ours[i], reference[i]);
        sum += psnr;
        if (psnr < lowest) {
            lowest = psnr;
            lowest_at = (int)i;
        }
        EXPECT_GE(psnr, 45.0) << c.name << " picture " << i;
    }
    std::printf("[ %-28s ] %zu pictures, PSNR mean %.2f dB, minimum %.2f dB (picture %d)\n", c.name, ours.size(),
                sum / ours.size(), lowest, lowest_at);
}

class Mpeg4XvidCompareTest : public ::testing::TestWithParam<CompareCase> {};
TEST_P(Mpeg4XvidCompareTest, SamePicturesAsXvidcore) { compare_with_xvidcore(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, Mpeg4XvidCompareTest, ::testing::ValuesIn(compare_cases),
                         [](const auto &info) { return std::string(info.param.name); });

class Mpeg4XvidOddSizeCompareTest : public ::testing::TestWithParam<CompareCase> {};
TEST_P(Mpeg4XvidOddSizeCompareTest, SamePicturesAsXvidcore) { compare_with_xvidcore(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Rows, Mpeg4XvidOddSizeCompareTest, ::testing::ValuesIn(odd_size_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
