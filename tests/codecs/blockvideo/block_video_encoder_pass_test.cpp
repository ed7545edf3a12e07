// Pictures coded on several slice threads and in packets of a set size: the
// merged stream decodes in our decoder to exactly the encoder's
// reconstruction, the packet callback is told of packets that tile each
// picture's bytes and macroblocks, and the threads' squared errors add up to
// the pictures' own.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/worker_pool.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h261_decoder.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

constexpr int W = 176, PICTURES = 8;

int encode(CodecSession *session, uint8_t *out, int size, const void *picture) {
    return block_video_encoder_encode_picture(session, out, size, static_cast<const Picture *>(picture));
}

Codec encoder_of(int id) {
    // H.261's hooks take the state as the start of an H261State.
    const int32_t size = id == CodecIdentifier::H261 ? int32_t(sizeof(H261State)) : int32_t(sizeof(MpegVideoState));
    return Codec{"slice-threads", MediaType::Video, id, size, block_video_encoder_init, encode,
                 block_video_encoder_close, nullptr, CodecCapability::DelayedOutput, nullptr, nullptr, nullptr,
                 nullptr};
}

struct Packet {
    const uint8_t *start;
    int size, macroblocks;
    uint8_t head[4];
};

// The callback may run on several threads at once.
std::mutex g_mutex;
std::vector<Packet> g_packets;

void note_packet(CodecSession *, uint8_t *packet, int size, int macroblocks) {
    Packet p{packet, size, macroblocks, {}};
    for (int i = 0; i < 4 && i < size; i++) p.head[i] = packet[i];
    std::lock_guard<std::mutex> lock(g_mutex);
    g_packets.push_back(p);
}

struct Case {
    const char *name;
    int codec;
    uint32_t flags;
    int workers, packet_size, b_frames;
    int quantiser = 5;
    int output_size = W * 144 * 3;  // bytes given to each encode call
    int height = 144;
    bool exceeds_first_share = false;
    int loss = 0;  // percent of packets dropped
};

class SliceThreadsTest : public ::testing::TestWithParam<Case> {};

TEST_P(SliceThreadsTest, MergedPicturesDecodeToTheReconstruction) {
    const Case &c = GetParam();
    const int H = c.height;
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name(
        c.codec == CodecIdentifier::Mpeg4Part2 ? "mpeg4" : c.codec == CodecIdentifier::H261 ? "h261" : "h263");
    ASSERT_NE(decoder, nullptr);
    const Codec codec = encoder_of(c.codec);
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    ASSERT_NE(session, nullptr);
    session->width = session->coded_width = W;
    session->height = session->coded_height = H;
    session->pixel_layout = 0;
    session->time_base = Ratio{1, 25};
    session->flags = CodecFlag::FixedQuality | CodecFlag::Psnr | c.flags;
    session->max_consecutive_b_frames = c.b_frames;
    session->min_quantiser = 1;
    session->packet_size = c.packet_size;
    session->packet_callback = note_packet;
    session->packet_loss_rate = c.loss;
    if (c.workers > 1) {
        ASSERT_EQ(codec_worker_pool_create(session, c.workers), 0);
    }
    ASSERT_EQ(codec_session_open(session, &codec), 0);
    MpegVideoState *s = static_cast<MpegVideoState *>(session->private_state);
    int threads = 0;
    while (threads < MPEG_VIDEO_MAX_SLICE_THREADS && s->slice_contexts[threads]) threads++;
    EXPECT_EQ(threads, c.workers);

    std::vector<std::vector<uint8_t>> packets;
    std::map<int, PlanarFrame> reconstructed;  // by display number
    int dropped = 0;
    std::vector<uint8_t> out(c.output_size);
    for (int n = 0; n < PICTURES + c.b_frames + 1; n++) {
        PlanarFrame frame;
        Picture p;
        picture_set_defaults(&p);
        const Picture *in = nullptr;
        if (n < PICTURES) {
            frame = make_scene_picture(W, H, n, false);
            for (int i = 0; i < 3; i++) {
                p.planes[i] = frame.planes[i].data();
                p.line_sizes[i] = i ? (W + 1) / 2 : W;
            }
            p.pts = n;
            p.quality = c.quantiser * 118;
            in = &p;
        }
        g_packets.clear();
        const int bytes = codec_session_encode_video(session, out.data(), int(out.size()), in);
        ASSERT_GE(bytes, 0) << n;
        if (bytes == 0) continue;
        if (c.exceeds_first_share && n == 0) {
            // What the case is about: more bytes than the first thread's share.
            EXPECT_GT(bytes, (int)((int64_t)c.output_size * s->end_row / s->macroblock_rows));
        }
        // A B-picture's record gives its planes back once coded; the state's
        // copy still names them (pool memory stays until reused).
        const CodecPicture *coded = s->this_picture_ref->picture.planes[0] ? s->this_picture_ref : &s->this_picture;
        reconstructed[s->this_picture_ref->display_number] = copy_picture(coded->picture, W, H);
        packets.emplace_back(out.begin(), out.begin() + bytes);

        // The packets tile the picture: every macroblock once, every byte once.
        int total_bytes = 0, total_macroblocks = 0;
        for (const Packet &k : g_packets) {
            // A dropped packet is told with size 0; the next one took its place.
            if (k.size == 0 && c.loss) {
                dropped++;
                total_macroblocks += k.macroblocks;
                continue;
            }
            EXPECT_GT(k.size, 0) << n;
            EXPECT_GT(k.macroblocks, 0) << n;
            total_bytes += k.size;
            total_macroblocks += k.macroblocks;
        }
        EXPECT_EQ(total_bytes, bytes) << n;
        EXPECT_EQ(total_macroblocks, s->macroblock_count) << n;
        if (c.packet_size == 0) {
            EXPECT_EQ((int)g_packets.size(), threads) << n;
        }
        if (c.packet_size > 0 && c.packet_size < bytes / 4) {
            EXPECT_GT((int)g_packets.size(), 2) << n;
        }
        // Every packet opens with a start code or resync marker: 16 or more
        // zero bits, then a one within the next byte.
        // (H.261's picture start code has 15 zero bits.)
        for (const Packet &k : g_packets) {
            const bool h261_start = c.codec == CodecIdentifier::H261 && k.head[1] == 1;
            EXPECT_TRUE(k.size == 0 || (k.head[0] == 0 && (k.head[1] == 0 ? k.head[2] != 0 : h261_start))) << n;
        }
        // H.263 without slices starts packets only with a group of blocks (whole rows here).
        if (c.codec == CodecIdentifier::H263) {
            for (const Packet &k : g_packets) EXPECT_EQ(k.macroblocks % s->macroblock_columns, 0) << n;
        }
    }
    // The squared error the slice threads summed, plane by plane, against the sources.
    int64_t expected_error[3] = {};
    for (const auto &r : reconstructed) {
        const PlanarFrame source = make_scene_picture(W, H, r.first, false);
        for (int plane = 0; plane < 3; plane++)
            for (size_t i = 0; i < source.planes[plane].size(); i++) {
                const int d = source.planes[plane][i] - r.second.planes[plane][i];
                expected_error[plane] += d * d;
            }
    }
    // (With the loop filter the error is taken before filtering, while the
    // source of each macroblock still exists beside its reconstruction.)
    if (!(c.flags & CodecFlag::LoopFilter)) {
        for (int plane = 0; plane < 3; plane++) EXPECT_EQ(session->error_sums[plane], expected_error[plane]) << plane;
    }
    ASSERT_EQ(codec_session_close(session), 0);
    codec_worker_pool_destroy(session);
    memory_free(session);

    std::vector<PlanarFrame> ours;
    ASSERT_TRUE(decode_packets_with(decoder, packets, [&](const Picture &p, const CodecSession &) {
        ours.push_back(copy_picture(p, W, H));
    }));
    ASSERT_EQ(ours.size(), (size_t)PICTURES);
    if (c.loss) {
        // The stream lacks what was dropped: the decoder conceals it.
        EXPECT_GT(dropped, 0);
        return;
    }
    ASSERT_EQ(reconstructed.size(), (size_t)PICTURES);
    for (int i = 0; i < PICTURES; i++) {
        SCOPED_TRACE(i);
        for (int plane = 0; plane < 3; plane++) EXPECT_EQ(ours[i].planes[plane], reconstructed[i].planes[plane]);
    }
}

const Case cases[] = {
    {"mpeg4_one_thread", CodecIdentifier::Mpeg4Part2, 0, 1, 0, 0},
    {"mpeg4_three_threads", CodecIdentifier::Mpeg4Part2, 0, 3, 0, 0},
    {"mpeg4_packets", CodecIdentifier::Mpeg4Part2, 0, 1, 300, 0},
    {"mpeg4_threads_packets_b", CodecIdentifier::Mpeg4Part2, 0, 4, 250, 1},
    {"mpeg4_partitioned_threads", CodecIdentifier::Mpeg4Part2, CodecFlag::DataPartitioning, 3, 400, 0},
    {"mpeg4_partitioned_b", CodecIdentifier::Mpeg4Part2, CodecFlag::DataPartitioning, 2, 0, 2},
    {"mpeg4_packets_lost", CodecIdentifier::Mpeg4Part2, 0, 2, 120, 0, 5, W * 144 * 3, 144, false, 25},
    {"h261", CodecIdentifier::H261, 0, 1, 0, 0},
    {"h263_gob_packets", CodecIdentifier::H263, 0, 1, 120, 0},
    {"h263_plus_slice_threads", CodecIdentifier::H263Plus, CodecFlag::SliceStructured, 3, 0, 0},
    {"h263_plus_slice_packets", CodecIdentifier::H263Plus, CodecFlag::SliceStructured, 2, 150, 0},
    {"h263_plus_loop_filter_threads", CodecIdentifier::H263Plus, CodecFlag::SliceStructured | CodecFlag::LoopFilter, 3,
     0, 0},
    // The merged picture is larger than the first thread's share of the output.
    {"mpeg4_threads_first_share_exceeded", CodecIdentifier::Mpeg4Part2, 0, 2, 0, 0, 1, 16384, 288, true},
};

INSTANTIATE_TEST_SUITE_P(Table, SliceThreadsTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
