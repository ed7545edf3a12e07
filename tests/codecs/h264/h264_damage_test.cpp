// Damaged H.264 streams: x264 streams with bytes flipped, units lost or cut
// short, packets truncated and garbage between them decode without a crash
// or a hang (the sanitizer build runs these too), give no more pictures than
// went in, and are exact again from the first intra refresh after the damage.
#include <gtest/gtest.h>
#include <x264.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/codec_list.h"
#include "codecs/h264/h264_bits_helpers.h"
#include "codecs/h264/h264_decoder_state.h"
#include "codecs/h264/paff_coded_helpers.h"
#include "codecs/h264/x264_helpers.h"
#include "util/memory.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// Offsets of the NAL units of an Annex B packet (the first byte after each start code).
std::vector<size_t> unit_starts(const std::vector<uint8_t> &p) {
    std::vector<size_t> out;
    for (size_t i = 2; i < p.size(); i++)
        if (p[i] == 1 && p[i - 1] == 0 && p[i - 2] == 0) out.push_back(i + 1);
    return out;
}

// The first slice unit of packet n (past the parameter sets of the first).
size_t first_slice(const std::vector<uint8_t> &p) {
    for (size_t s : unit_starts(p))
        if (s < p.size() && ((p[s] & 0x1F) == 1 || (p[s] & 0x1F) == 5)) return s;
    return p.size();
}

uint32_t next_random(uint32_t *state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

enum class Damage { FlipBytes, LoseSlice, CutSlice, TruncatePackets, Garbage, ZeroRun };

struct DamageCase {
    const char *name;
    X264Settings settings;
    Damage damage;
    bool recovers;  // pictures after the next IDR are exact again (no reordering across it)
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

// Damages pictures 3 to 6 of the stream (packets in coding order).
Packets damaged(const Packets &in, Damage kind) {
    Packets out = in;
    uint32_t seed = 12345;
    for (size_t n = 3; n <= 6 && n < out.size(); n++) {
        std::vector<uint8_t> &p = out[n];
        const size_t slice = first_slice(p);
        if (slice + 8 >= p.size()) continue;
        switch (kind) {
        case Damage::FlipBytes:
            for (int k = 0; k < 6; k++) p[slice + 1 + next_random(&seed) % (p.size() - slice - 1)] ^= 0x5A;
            break;
        case Damage::LoseSlice: {
            const std::vector<size_t> starts = unit_starts(p);
            size_t end = p.size();
            for (size_t s : starts)
                if (s > slice) {
                    end = s - 3;
                    break;
                }
            p.erase(p.begin() + (long)(slice - 3), p.begin() + (long)end);
            break;
        }
        case Damage::CutSlice: {
            const std::vector<size_t> starts = unit_starts(p);
            size_t end = p.size();
            for (size_t s : starts)
                if (s > slice) {
                    end = s - 3;
                    break;
                }
            const size_t keep = slice + 2 + (end - slice) / 3;
            p.erase(p.begin() + (long)keep, p.begin() + (long)end);
            break;
        }
        case Damage::TruncatePackets: p.resize(slice + 1 + (p.size() - slice) / 2); break;
        case Damage::Garbage:
            for (size_t i = slice + 4; i < p.size(); i++) p[i] = (uint8_t)next_random(&seed);
            break;
        case Damage::ZeroRun:
            std::fill(p.begin() + (long)slice + 3, p.begin() + (long)std::min(p.size(), slice + 40), 0);
            break;
        }
    }
    return out;
}

X264Settings stream(const char *profile, int bframes, int slices, int key_interval) {
    X264Settings s;
    s.profile = profile;
    s.frames = 24;
    s.bframes = bframes;
    s.b_pyramid = bframes ? X264_B_PYRAMID_NORMAL : X264_B_PYRAMID_NONE;
    s.references = 3;
    s.slices = slices;
    s.key_interval = key_interval;
    s.transform8x8 = std::string(profile) == "high";
    s.weighted_p = std::string(profile) == "baseline" ? 0 : X264_WEIGHTP_SMART;
    return s;
}

X264Settings cabac_stream(const char *profile, int bframes, int slices, int key_interval) {
    X264Settings s = stream(profile, bframes, slices, key_interval);
    s.cabac = true;
    return s;
}

X264Settings cabac_mbaff_stream(const char *profile, int bframes, int slices, int key_interval) {
    X264Settings s = cabac_stream(profile, bframes, slices, key_interval);
    s.interlaced = 1;
    return s;
}

// Macroblock-adaptive frames of a combed scene (field and frame pairs).
X264Settings mbaff(X264Settings s, int order) {
    s.interlaced = order;
    return s;
}

const DamageCase damage_cases[] = {
    {"flipped_bytes", stream("baseline", 0, 0, 10), Damage::FlipBytes, true},
    {"lost_slices", stream("baseline", 0, 3, 10), Damage::LoseSlice, true},
    {"cut_slices", stream("baseline", 0, 3, 10), Damage::CutSlice, true},
    {"truncated_packets", stream("baseline", 0, 0, 10), Damage::TruncatePackets, true},
    {"garbage", stream("baseline", 0, 2, 10), Damage::Garbage, true},
    {"zero_runs", stream("baseline", 0, 0, 10), Damage::ZeroRun, true},
    {"flipped_bytes_bframes", stream("high", 3, 2, 12), Damage::FlipBytes, false},
    {"lost_slices_bframes", stream("high", 3, 3, 12), Damage::LoseSlice, false},
    {"garbage_bframes", stream("main", 2, 0, 12), Damage::Garbage, false},
    {"truncated_bframes", stream("high", 3, 0, 12), Damage::TruncatePackets, false},
    // CABAC slices: the arithmetic decoder runs past damaged or missing data.
    {"cabac_flipped_bytes", cabac_stream("main", 0, 0, 10), Damage::FlipBytes, true},
    {"cabac_cut_slices", cabac_stream("high", 0, 3, 10), Damage::CutSlice, true},
    {"cabac_truncated_packets", cabac_stream("high", 0, 0, 10), Damage::TruncatePackets, true},
    {"cabac_zero_runs", cabac_stream("main", 0, 2, 10), Damage::ZeroRun, true},
    {"cabac_garbage_bframes", cabac_stream("high", 3, 2, 12), Damage::Garbage, false},
    {"cabac_lost_slices_bframes", cabac_stream("high", 3, 3, 12), Damage::LoseSlice, false},
    {"cabac_flipped_bytes_bframes", cabac_stream("main", 2, 0, 12), Damage::FlipBytes, false},
    {"cabac_mbaff_flipped_bytes", cabac_mbaff_stream("high", 2, 0, 12), Damage::FlipBytes, false},
    {"cabac_mbaff_cut_slices", cabac_mbaff_stream("main", 0, 3, 10), Damage::CutSlice, true},
    {"flipped_bytes_mbaff", mbaff(stream("main", 0, 2, 10), 1), Damage::FlipBytes, true},
    {"garbage_mbaff", mbaff(stream("main", 0, 0, 10), 2), Damage::Garbage, true},
    {"zero_runs_mbaff", mbaff(stream("high", 0, 0, 10), 1), Damage::ZeroRun, true},
    {"cut_slices_mbaff", mbaff(stream("main", 0, 3, 10), 1), Damage::CutSlice, true},
    {"truncated_mbaff_bframes", mbaff(stream("high", 2, 0, 12), 1), Damage::TruncatePackets, false},
    {"lost_slices_mbaff_bframes", mbaff(stream("high", 3, 3, 12), 2), Damage::LoseSlice, false},
    {"flipped_bytes_mbaff_bframes", mbaff(stream("main", 2, 2, 12), 1), Damage::FlipBytes, false},
};

class H264DamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(H264DamageTest, DecodesOnAndRecovers) {
    const DamageCase &c = GetParam();
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    if (!decoder) GTEST_SKIP() << "no h264 decoder is registered";
    X264Stream s;
    std::string error;
    ASSERT_TRUE(x264_encode(c.settings, &s, &error)) << error;
    const Packets bad = damaged(s.packets, c.damage);
    std::vector<PlanarFrame> ours;
    ASSERT_TRUE(decode_packets_with(decoder, bad, [&](const Picture &picture, const CodecSession &session) {
        ours.push_back(copy_picture(picture, session.width, session.height));
    }));
    EXPECT_LE(ours.size(), s.reconstructed.size());
    EXPECT_GE(ours.size(), s.reconstructed.size() / 2) << "the decoder gave up on the stream";
    if (!c.recovers) return;
    // Baseline: output order is coding order. The damage ends at picture 6;
    // the IDR at 10 and everything after it are exact.
    ASSERT_EQ(ours.size(), s.reconstructed.size());
    for (size_t i = (size_t)c.settings.key_interval; i < ours.size(); i++)
        EXPECT_EQ(first_difference(ours[i], s.reconstructed[i]).plane, -1) << c.name << " picture " << i;
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(first_difference(ours[i], s.reconstructed[i]).plane, -1) << c.name << " picture " << i;
}

// The motion tables of a pool entry hold its last picture until the next
// picture's macroblocks write them; what a damaged picture leaves unwritten
// (a macroblock that fails halfway, the rest of its slice) must not reach its
// output or later pictures'. Decoded again with those tables of every free
// entry overwritten before each packet, the damaged stream must come out the
// same, with concealment and without it.
TEST_P(H264DamageTest, OutputDoesNotDependOnWhatThePoolHeldBefore) {
    const DamageCase &c = GetParam();
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    if (!decoder) GTEST_SKIP() << "no h264 decoder is registered";
    X264Stream s;
    std::string error;
    ASSERT_TRUE(x264_encode(c.settings, &s, &error)) << error;
    const Packets bad = damaged(s.packets, c.damage);
    for (const int concealment : {1, 0}) {
        SCOPED_TRACE(concealment ? "concealed" : "not concealed");
        std::vector<PlanarFrame> runs[2];
        for (int poisoned = 0; poisoned < 2; poisoned++) {
            CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
            ASSERT_NE(session, nullptr);
            ASSERT_GE(codec_session_open(session, decoder), 0);
            MpegVideoState *v = &h264_state(session)->s;
            v->error_resilience_level = concealment;
            uint32_t seed = 777;
            for (const auto &packet : bad) {
                for (int i = 0; poisoned && v->pictures && i < v->picture_count; i++) {
                    CodecPicture *p = &v->pictures[i];
                    if (p->in_use || !p->table_storage || !p->motion_vectors[0] || !p->reference_indices[0]) continue;
                    const int blocks = v->macroblock_columns * v->macroblock_rows;
                    for (int list = 0; list < 2; list++) {
                        for (int b = 0; b < 16 * blocks; b++) {
                            p->motion_vectors[list][b][0] = int16_t(next_random(&seed) % 64 - 32);
                            p->motion_vectors[list][b][1] = int16_t(next_random(&seed) % 64 - 32);
                        }
                        for (int b = 0; b < 4 * blocks; b++)
                            p->reference_indices[list][b] = int8_t(next_random(&seed) % 3);
                    }
                }
                std::vector<uint8_t> padded(packet);
                padded.resize(packet.size() + PARSER_INPUT_PADDING, 0);
                Picture picture{};
                int got = 0;
                if (codec_session_decode_video(session, &picture, &got, padded.data(), (int)packet.size()) < 0)
                    continue;
                if (got) runs[poisoned].push_back(copy_picture(picture, session->width, session->height));
            }
            for (;;) {
                Picture picture{};
                int got = 0;
                (void)codec_session_decode_video(session, &picture, &got, nullptr, 0);
                if (!got) break;
                runs[poisoned].push_back(copy_picture(picture, session->width, session->height));
            }
            (void)codec_session_close(session);
            memory_free(session);
        }
        ASSERT_EQ(runs[0].size(), runs[1].size());
        for (size_t i = 0; i < runs[0].size(); i++) {
            const SampleDifference d = first_difference(runs[1][i], runs[0][i]);
            EXPECT_EQ(d.plane, -1) << c.name << " picture " << i << " plane " << d.plane << " at " << d.x << ","
                                   << d.y;
        }
    }
}

// A picture whose first slice is lost: its other slices arrive whole and
// predict from whole pictures, so with the loop filter off they come out
// exactly as coded. They are numbered from 0 again, as the lost one was in
// the picture before: that picture's marks must not make the lost area a
// neighbour of theirs.
TEST(H264DamageTest, SlicesAfterALostFirstSliceDecodeExactly) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    for (bool cabac : {false, true}) {
        X264Settings settings = cabac ? cabac_stream("main", 0, 3, 250) : stream("baseline", 0, 3, 250);
        settings.frames = 6;
        settings.references = 1;
        settings.deblock = false;
        settings.weighted_p = 0;
        X264Stream s;
        std::string error;
        ASSERT_TRUE(x264_encode(settings, &s, &error)) << error;
        Packets bad = s.packets;
        const size_t lost = 3;  // a P picture after whole ones
        const size_t slice = first_slice(bad[lost]);
        size_t end = bad[lost].size();
        for (size_t start : unit_starts(bad[lost]))
            if (start > slice) {
                end = start - 3;
                break;
            }
        ASSERT_LT(end, bad[lost].size()) << "the picture has one slice";
        bad[lost].erase(bad[lost].begin() + (long)(slice - 3), bad[lost].begin() + (long)end);
        std::vector<PlanarFrame> ours;
        ASSERT_TRUE(decode_packets_with(decoder, bad, [&](const Picture &picture, const CodecSession &session) {
            ours.push_back(copy_picture(picture, session.width, session.height));
        }));
        ASSERT_GT(ours.size(), lost);
        // 99 macroblocks in three slices of 33: the lost one is rows 0-2.
        const PlanarFrame &a = ours[lost], &b = s.reconstructed[lost];
        for (int plane = 0; plane < 3; plane++) {
            const int width = plane ? (a.width + 1) / 2 : a.width, first_row = plane ? 24 : 48;
            const int rows = plane ? (a.height + 1) / 2 : a.height;
            for (int y = first_row; y < rows; y++)
                for (int x = 0; x < width; x++)
                    ASSERT_EQ(a.planes[plane][size_t(y) * width + x], b.planes[plane][size_t(y) * width + x])
                        << (cabac ? "CABAC" : "CAVLC") << " plane " << plane << " sample " << x << "," << y;
        }
    }
}

// The parser writes the size of each sequence parameter set it reads into
// the session, ahead of the decoder: the pictures a stream leaves waiting for
// output (B-frames) come out after it has named the next sequence's size.
// Readers size pictures by the session: each must come with its own size.
TEST(H264DamageTest, WaitingPicturesComeWithTheirOwnSizeAfterTheParserNamedAnother) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    X264Settings settings = stream("main", 2, 0, 250);
    settings.frames = 8;
    X264Stream s;
    std::string error;
    ASSERT_TRUE(x264_encode(settings, &s, &error)) << error;
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    ASSERT_NE(session, nullptr);
    ASSERT_GE(codec_session_open(session, decoder), 0);
    std::vector<PlanarFrame> ours;
    for (const auto &packet : s.packets) {
        std::vector<uint8_t> padded(packet);
        padded.resize(packet.size() + PARSER_INPUT_PADDING, 0);
        Picture picture{};
        int got = 0;
        ASSERT_GT(codec_session_decode_video(session, &picture, &got, padded.data(), (int)packet.size()), 0);
        if (got) ours.push_back(copy_picture(picture, session->width, session->height));
    }
    ASSERT_LT(ours.size(), s.reconstructed.size()) << "no picture waits";
    session->width = 2 * settings.width;  // what the parser read of the next sequence
    session->height = 2 * settings.height;
    for (;;) {
        Picture picture{};
        int got = 0;
        (void)codec_session_decode_video(session, &picture, &got, nullptr, 0);
        if (!got) break;
        EXPECT_EQ(session->width, settings.width);
        EXPECT_EQ(session->height, settings.height);
        ours.push_back(copy_picture(picture, session->width, session->height));
    }
    (void)codec_session_close(session);
    memory_free(session);
    ASSERT_EQ(ours.size(), s.reconstructed.size());
    for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(first_difference(ours[i], s.reconstructed[i]).plane, -1) << i;
}

// The parser gives the session each sequence parameter set's size as it
// reads it, so a later set's larger size can be in the session when the
// decoder takes a new picture buffer: the decoder's pictures must still all
// have the stride its prediction shares between picture and references.
TEST(H264DamageTest, PicturesKeepTheirGeometryWhileTheParserNamesAnotherSize) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    X264Settings settings = stream("main", 2, 0, 250);
    settings.frames = 8;
    X264Stream s;
    std::string error;
    ASSERT_TRUE(x264_encode(settings, &s, &error)) << error;
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    ASSERT_NE(session, nullptr);
    ASSERT_GE(codec_session_open(session, decoder), 0);
    std::vector<PlanarFrame> ours;
    std::vector<int> strides;
    const auto take = [&](const Picture &picture) {
        strides.push_back(picture.line_sizes[0]);
        ours.push_back(copy_picture(picture, session->width, session->height));
    };
    for (const auto &packet : s.packets) {
        std::vector<uint8_t> padded(packet);
        padded.resize(packet.size() + PARSER_INPUT_PADDING, 0);
        if (&packet != &s.packets.front()) {
            session->width = 4 * settings.width;  // what the parser read of a later sequence
            session->height = 4 * settings.height;
        }
        Picture picture{};
        int got = 0;
        ASSERT_GT(codec_session_decode_video(session, &picture, &got, padded.data(), (int)packet.size()), 0);
        if (got) take(picture);
    }
    for (;;) {
        Picture picture{};
        int got = 0;
        (void)codec_session_decode_video(session, &picture, &got, nullptr, 0);
        if (!got) break;
        take(picture);
    }
    (void)codec_session_close(session);
    memory_free(session);
    ASSERT_EQ(ours.size(), s.reconstructed.size());
    for (size_t i = 0; i < ours.size(); i++) {
        EXPECT_EQ(strides[i], strides[0]) << i;
        EXPECT_EQ(first_difference(ours[i], s.reconstructed[i]).plane, -1) << i;
    }
}

// A stream that changes its picture size while B-pictures of the first size
// still wait for output: they leave before the new size is taken (the packet
// that brings it is taken nothing of meanwhile, and handed in again), so
// every picture of both sizes comes out, exact and with its own size.
TEST(H264DamageTest, PicturesWaitingAtASizeChangeComeOutBeforeTheNewSize) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    struct Part {
        int width, height;
        X264Stream coded;
    };
    Part parts[2] = {{176, 144, {}}, {160, 112, {}}};
    for (Part &part : parts) {
        X264Settings settings = stream("main", 2, 0, 250);
        settings.frames = 10;
        settings.width = part.width;
        settings.height = part.height;
        std::string error;
        ASSERT_TRUE(x264_encode(settings, &part.coded, &error)) << error;
    }
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    ASSERT_NE(session, nullptr);
    ASSERT_GE(codec_session_open(session, decoder), 0);
    struct Out {
        int width, height;
        PlanarFrame frame;
    };
    std::vector<Out> ours;
    const auto take = [&](const Picture &picture) {
        ours.push_back({session->width, session->height, copy_picture(picture, session->width, session->height)});
    };
    for (const Part &part : parts) {
        for (const auto &packet : part.coded.packets) {
            std::vector<uint8_t> padded(packet);
            padded.resize(packet.size() + PARSER_INPUT_PADDING, 0);
            for (int again = 0; again < 32; again++) {
                Picture picture{};
                int got = 0;
                const int used = codec_session_decode_video(session, &picture, &got, padded.data(), (int)packet.size());
                ASSERT_GE(used, 0);
                if (got) take(picture);
                if (used > 0) break;
                ASSERT_TRUE(got) << "a packet taken nothing of gave no picture";
            }
        }
    }
    for (;;) {
        Picture picture{};
        int got = 0;
        (void)codec_session_decode_video(session, &picture, &got, nullptr, 0);
        if (!got) break;
        take(picture);
    }
    (void)codec_session_close(session);
    memory_free(session);
    std::vector<const Part *> expected_parts;
    std::vector<const PlanarFrame *> expected;
    for (const Part &part : parts)
        for (const PlanarFrame &f : part.coded.reconstructed) {
            expected_parts.push_back(&part);
            expected.push_back(&f);
        }
    ASSERT_EQ(ours.size(), expected.size());
    for (size_t i = 0; i < ours.size(); i++) {
        EXPECT_EQ(ours[i].width, expected_parts[i]->width) << i;
        EXPECT_EQ(ours[i].height, expected_parts[i]->height) << i;
        EXPECT_EQ(first_difference(ours[i].frame, *expected[i]).plane, -1) << i;
    }
}

// Field pictures (a top and a bottom field slice per frame, I then P with
// every macroblock skipped), in a sequence with and without MBAFF frames,
// whole and with bytes flipped: the decoder, which does not decode fields as
// such, reads them on without a fault and gives no more pictures than fields.
std::vector<uint8_t> rbsp(H264Bits &b) {
    b.bits("1");
    return b.bytes();
}

Packets field_stream(bool mbaff) {
    Packets packets(1);
    H264Bits sps;
    sps.value(8, 77).value(8, 0).value(8, 30).ue(0).ue(0).ue(0).ue(0).ue(2).bits("0");
    sps.ue(3).ue(1).bits("0").bits(mbaff ? "1" : "0").bits("1").bits("0").bits("0");  // 4 x 2 pairs, no crop, no VUI
    h264_append_unit(0x67, rbsp(sps), &packets[0]);
    H264Bits pps;
    pps.ue(0).ue(0).bits("0 0").ue(0).ue(0).ue(0).bits("0").value(2, 0).se(0).se(0).se(0).bits("1 0 0");
    h264_append_unit(0x68, rbsp(pps), &packets[0]);
    for (int frame = 0; frame < 6; frame++) {
        for (int bottom = 0; bottom < 2; bottom++) {
            const bool idr = frame == 0 && bottom == 0, intra = frame % 3 == 0;
            H264Bits slice;
            slice.ue(0).ue(intra ? 7 : 5).ue(0).value(4, (uint32_t)frame).bits("1").bits(bottom ? "1" : "0");
            if (idr) slice.ue(0);
            slice.value(4, (uint32_t)((2 * frame + bottom) & 15));
            if (!intra) slice.bits("0 0");  // no reference count override, no reordering
            slice.bits(idr ? "0 0" : "0");   // marking: sliding window
            slice.se(0).ue(0).se(0).se(0);
            for (int mb = 0; mb < 8; mb++) {
                if (intra)
                    slice.ue(3).ue(0).se(0).bits("1");  // I_16x16 DC, no coefficients
                else if (mb == 0)
                    slice.ue(8);  // the whole field skipped
            }
            if (frame || bottom) packets.emplace_back();
            h264_append_unit(idr ? 0x65 : 0x41, rbsp(slice), &packets.back());
        }
    }
    return packets;
}

TEST(H264FieldPictureTest, FieldSlicesAndDamagedOnesDecodeWithoutFault) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    if (!decoder) GTEST_SKIP() << "no h264 decoder is registered";
    for (bool mbaff : {false, true}) {
        for (bool damage : {false, true}) {
            Packets packets = field_stream(mbaff);
            uint32_t seed = 99;
            if (damage)
                for (size_t n = 1; n < packets.size(); n++)
                    for (int k = 0; k < 3; k++) packets[n][5 + next_random(&seed) % (packets[n].size() - 5)] ^= 0x24;
            int pictures = 0;
            ASSERT_TRUE(decode_packets_with(decoder, packets, [&](const Picture &, const CodecSession &) { pictures++; }))
                << mbaff << damage;
            EXPECT_LE(pictures, 12) << "mbaff " << mbaff << " damaged " << damage;
        }
    }
}

// Field pictures that really decode as fields (pairs both ways round, P/B
// fields over both parities, field marking and reordering, a frame between
// pairs, a lone field; and fields of coded macroblocks of every kind under
// CAVLC and CABAC, B fields with both direct modes), one field or one frame
// per packet, damaged every way the x264 rows are: no fault, no hang, never
// more pictures than frames.
TEST(H264FieldPictureTest, DamagedFieldStreamsDecodeWithoutFault) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    for (int stream = 0; stream < 3; stream++) {
    int frames = 0;
    // Residual-free macroblocks, then whole-syntax ones under CAVLC and CABAC.
    const Packets fields = stream == 0 ? paff_mixed_stream(&frames) : paff_coded_field_stream(stream == 2, true, &frames);
    // Whole, the stream gives its frames.
    int whole = 0;
    ASSERT_TRUE(decode_packets_with(decoder, fields, [&](const Picture &, const CodecSession &) { whole++; }));
    EXPECT_EQ(whole, frames) << stream;
    Packets paired;
    for (size_t i = 0; i < fields.size(); i++) {
        if (i % 2 == 0) paired.emplace_back();
        paired.back().insert(paired.back().end(), fields[i].begin(), fields[i].end());
    }
    for (const Packets *input : {&fields, const_cast<const Packets *>(&paired)}) {
        for (Damage kind : {Damage::FlipBytes, Damage::LoseSlice, Damage::CutSlice, Damage::TruncatePackets,
                            Damage::Garbage, Damage::ZeroRun}) {
            Packets packets = *input;
            for (size_t n = 1; n < packets.size(); n += 3) {
                const Packets one = damaged(Packets{packets[0], packets[0], packets[0], packets[n]}, kind);
                packets[n] = one[3];
            }
            int pictures = 0;
            ASSERT_TRUE(decode_packets_with(decoder, packets, [&](const Picture &, const CodecSession &) { pictures++; }));
            EXPECT_LE(pictures, (int)fields.size()) << (int)kind;
        }
        uint32_t seed = 4321;
        for (int round = 0; round < 40; round++) {
            Packets packets = *input;
            for (size_t n = 1; n < packets.size(); n++)
                for (int k = 0; k < 4; k++) packets[n][5 + next_random(&seed) % (packets[n].size() - 5)] ^= (uint8_t)(1 << (next_random(&seed) & 7));
            int pictures = 0;
            ASSERT_TRUE(decode_packets_with(decoder, packets, [&](const Picture &, const CodecSession &) { pictures++; }));
            EXPECT_LE(pictures, (int)fields.size());
        }
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, H264DamageTest, ::testing::ValuesIn(damage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
