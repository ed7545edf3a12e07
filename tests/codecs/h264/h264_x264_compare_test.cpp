// H.264 decoding against libx264's own reconstruction: CAVLC streams x264
// makes in the run, over a table of encoder settings, decode through the
// registered "h264" decoder to exactly the pictures x264 reconstructed, in
// display order; and Baseline streams decode to exactly what libopenh264
// decodes from them.
#include <gtest/gtest.h>
#include <x264.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codecs/codec_list.h"
#include "codecs/h264/deblocking_idc_helpers.h"
#include "codecs/h264/x264_helpers.h"

namespace {

struct CompareCase {
    const char *name;
    X264Settings settings;
};

X264Settings row(const char *profile, int width = 176, int height = 144) {
    X264Settings s;
    s.profile = profile;
    s.width = width;
    s.height = height;
    s.frames = 30;
    return s;
}

X264Settings with_b(X264Settings s, int bframes, int pyramid, int direct) {
    s.bframes = bframes;
    s.b_pyramid = pyramid;
    s.direct = direct;
    return s;
}

X264Settings with_refs(X264Settings s, int refs) {
    s.references = refs;
    return s;
}

X264Settings high_8x8(bool matrices) {
    X264Settings s = row("high");
    s.transform8x8 = true;
    s.custom_matrices = matrices;
    return s;
}

X264Settings sliced(X264Settings s, int count, int bytes) {
    s.slices = count;
    s.slice_max_bytes = bytes;
    return s;
}

X264Settings weighted(X264Settings s, int weighted_p, bool weighted_b) {
    s.weighted_p = weighted_p;
    s.weighted_b = weighted_b;
    s.fade = true;
    return s;
}

X264Settings lossless(X264Settings s) {
    s.qp = 0;
    return s;
}

X264Settings sized(X264Settings s, int width, int height) {
    s.width = width;
    s.height = height;
    return s;
}

X264Settings keyed(X264Settings s, int key_interval) {
    s.key_interval = key_interval;
    return s;
}

X264Settings deblocked(X264Settings s, bool on) {
    s.deblock = on;
    return s;
}

// Macroblock-adaptive frames: 1 top field first, 2 bottom field first.
X264Settings interlaced(X264Settings s, int order) {
    s.interlaced = order;
    return s;
}

X264Settings cabac(X264Settings s) {
    s.cabac = true;
    return s;
}

// CABAC with the given P/B context model at a quantiser: each initial state
// is a line in the quantiser, so two quantisers pin down both its constants.
X264Settings cabac_model(X264Settings s, int idc, int qp) {
    s.cabac = true;
    s.cabac_init_idc = idc;
    s.qp = qp;
    return s;
}

X264Settings constrained(X264Settings s) {
    s.constrained_intra = true;
    return s;
}

// Progressive frames marked as interlaced in picture timing SEI.
X264Settings fake_interlaced(X264Settings s) {
    s.fake_interlaced = true;
    return s;
}

X264Settings quantised(X264Settings s, int qp) {
    s.qp = qp;
    return s;
}

X264Settings sliced_by_macroblocks(X264Settings s, int count) {
    s.slice_max_macroblocks = count;
    return s;
}

X264Settings lengthened(X264Settings s, int frames) {
    s.frames = frames;
    return s;
}

// Slices of one macroblock (pair) each, over B pictures with an 8x8 transform.
X264Settings macroblock_slices(int width, int height, int frames) {
    return lengthened(
        sized(sliced_by_macroblocks(with_b(high_8x8(false), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 1),
              width, height),
        frames);
}

// What the slice rows share: B pyramid, 8x8 transform, three references, sixty pictures.
X264Settings slice_row(int count) {
    return lengthened(
        sliced(with_refs(with_b(high_8x8(false), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 3), count, 0),
        60);
}

void PrintTo(const CompareCase &c, std::ostream *os) { *os << c.name; }

const CompareCase compare_cases[] = {
    {"baseline", row("baseline")},
    {"baseline_refs4", with_refs(row("baseline"), 4)},
    {"baseline_slices_by_count", sliced(row("baseline"), 4, 0)},
    {"baseline_slices_by_size", sliced(row("baseline"), 0, 180)},
    {"baseline_idr_every_8", keyed(row("baseline"), 8)},
    {"main_cavlc", with_b(row("main"), 1, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL)},
    {"high_8x8", high_8x8(false)},
    {"high_8x8_scaling_lists", high_8x8(true)},
    {"bframes3_pyramid_spatial", with_b(row("high"), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL)},
    {"bframes3_pyramid_temporal", with_b(row("high"), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_TEMPORAL)},
    {"bframes3_strict_pyramid_temporal", with_b(row("main"), 3, X264_B_PYRAMID_STRICT, X264_DIRECT_PRED_TEMPORAL)},
    {"refs4_bframes", with_refs(with_b(row("high"), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 4)},
    {"refs16", with_refs(row("high"), 16)},
    {"refs16_bframes3", with_refs(with_b(high_8x8(false), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_TEMPORAL), 16)},
    {"weighted_p", weighted(with_refs(row("main"), 3), X264_WEIGHTP_SMART, false)},
    {"weighted_p_simple", weighted(row("main"), X264_WEIGHTP_SIMPLE, false)},
    {"weighted_bi_implicit",
     weighted(with_b(row("main"), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), X264_WEIGHTP_SMART, true)},
    {"high_slices_bframes", sliced(with_b(high_8x8(true), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_TEMPORAL), 3, 0)},
    {"lossless_qp0", lossless(row("high444"))},
    {"lossless_qp0_bframes", lossless(with_b(row("high444"), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL))},
    {"odd_size_baseline", row("baseline", 100, 70)},
    {"mbaff_p_tff", interlaced(row("main"), 1)},
    {"mbaff_p_bff", interlaced(row("main"), 2)},
    {"mbaff_p_nodeblock", interlaced(deblocked(row("main"), false), 1)},
    {"mbaff_refs4", with_refs(interlaced(row("main"), 1), 4)},
    {"mbaff_high_8x8", interlaced(high_8x8(false), 1)},
    {"mbaff_weighted_p", interlaced(weighted(with_refs(row("main"), 3), X264_WEIGHTP_SMART, false), 1)},
    {"mbaff_bframes_spatial", interlaced(with_b(row("main"), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL), 1)},
    {"mbaff_bframes_temporal", interlaced(with_b(row("main"), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_TEMPORAL), 1)},
    {"mbaff_bff_pyramid_spatial",
     interlaced(with_refs(with_b(high_8x8(false), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 3), 2)},
    {"mbaff_slices", interlaced(sliced(with_b(high_8x8(false), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL), 3, 0), 1)},
    {"mbaff_refs16_temporal",
     interlaced(with_refs(with_b(row("main"), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_TEMPORAL), 16), 2)},
    {"fake_interlaced", fake_interlaced(with_b(high_8x8(false), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL))},
    {"mbaff_constrained_intra", constrained(interlaced(with_b(row("main"), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL), 1))},
    {"cabac_mbaff_constrained_intra", cabac(constrained(interlaced(high_8x8(false), 2)))},
    {"mbaff_lossless_qp0", interlaced(lossless(with_b(row("high444"), 1, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL)), 1)},
    {"mbaff_weighted_bi_implicit",
     interlaced(weighted(with_b(row("main"), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL), 0, true), 1)},
    // At a low quantiser x264 mixes B_8x8 macroblocks whose direct blocks use one list with neighbours
    // that use the other: the unused list's index must read as "not used", not "not available".
    {"bframes2_pyramid_spatial_qp8", quantised(with_b(row("high"), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 8)},
    {"odd_size_high_bframes",
     with_b(sized(high_8x8(true), 200, 90), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL)},
    // CABAC: the same tools through the arithmetic decoder.
    {"cabac_main", cabac(with_b(row("main"), 1, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL))},
    {"cabac_intra_only", cabac(keyed(row("main"), 1))},
    {"cabac_high_8x8_scaling_lists", cabac(high_8x8(true))},
    {"cabac_bframes3_pyramid_spatial",
     cabac(with_b(high_8x8(false), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL))},
    {"cabac_bframes3_pyramid_temporal",
     cabac(with_b(row("high"), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_TEMPORAL))},
    {"cabac_bframes3_strict_pyramid_temporal",
     cabac(with_b(row("main"), 3, X264_B_PYRAMID_STRICT, X264_DIRECT_PRED_TEMPORAL))},
    {"cabac_refs16", cabac(with_refs(row("high"), 16))},
    {"cabac_refs16_bframes3",
     cabac(with_refs(with_b(high_8x8(true), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 16))},
    {"cabac_weighted_p", cabac(weighted(with_refs(row("main"), 3), X264_WEIGHTP_SMART, false))},
    {"cabac_weighted_bi_implicit",
     cabac(
         weighted(with_b(row("high"), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_TEMPORAL), X264_WEIGHTP_SMART, true))},
    {"cabac_constrained_intra",
     cabac(constrained(with_b(high_8x8(false), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL)))},
    {"cabac_slices_by_count",
     cabac(sliced(with_b(high_8x8(true), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_TEMPORAL), 4, 0))},
    // Slices by count: every slice but the last ends on its end_of_slice_flag, whose bins read up to the
    // stop bit, also where that bit stands alone in the last byte; the neighbours a macroblock takes its
    // contexts from stop at the slice edge.
    {"cabac_slices2", cabac(slice_row(2))},
    {"cabac_slices3", cabac(slice_row(3))},
    {"cabac_slices4", cabac(slice_row(4))},
    {"cabac_slices3_temporal_qp18",
     cabac(quantised(
         lengthened(
             sliced(with_refs(with_b(high_8x8(true), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_TEMPORAL), 2), 3, 0),
             60),
         18))},
    {"cabac_intra_only_slices2", cabac(quantised(lengthened(sliced(keyed(row("main"), 1), 2, 0), 60), 32))},
    {"cabac_intra_only_slices3", cabac(lengthened(sliced(keyed(row("main"), 1), 3, 0), 60))},
    {"cabac_intra_only_8x8_slices2", cabac(lengthened(sliced(keyed(high_8x8(false), 1), 2, 0), 60))},
    {"cabac_p_only_slices3", cabac(lengthened(sliced(row("main"), 3, 0), 60))},
    {"cabac_slices3_nodeblock", cabac(deblocked(slice_row(3), false))},
    {"cabac_mbaff_slices3",
     cabac(interlaced(
         lengthened(sliced(with_b(high_8x8(false), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 3, 0), 40),
         1))},
    {"cavlc_slices3", slice_row(3)},
    // Every macroblock (pair) a slice of its own: no neighbour is ever available; past 255 slices in a
    // picture the slice marks wrap.
    {"cabac_slices_of_one_macroblock", cabac(macroblock_slices(176, 144, 20))},
    {"cavlc_slices_of_one_macroblock", macroblock_slices(176, 144, 20)},
    {"cabac_300_slices_per_picture", cabac(macroblock_slices(320, 240, 10))},
    {"cabac_mbaff_slices_of_one_pair", cabac(interlaced(macroblock_slices(320, 240, 10), 1))},
    {"cabac_weighted_p_slices3",
     cabac(lengthened(sliced(weighted(with_refs(row("main"), 3), X264_WEIGHTP_SMART, false), 3, 0), 60))},
    {"cabac_constrained_intra_slices3",
     cabac(lengthened(
         sliced(constrained(with_b(high_8x8(false), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL)), 3, 0), 60))},
    {"cabac_odd_size_slices5",
     cabac(lengthened(
         sliced(with_b(sized(high_8x8(true), 200, 90), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 5, 0),
         60))},
    {"cabac_mbaff_bff_slices4",
     cabac(interlaced(
         lengthened(
             sliced(with_refs(with_b(high_8x8(false), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 3), 4, 0),
             60),
         2))},
    {"cabac_slices_by_size",
     cabac(sliced(with_b(row("main"), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 0, 200))},
    {"cabac_lossless_qp0", cabac(lossless(row("high444")))},
    {"cabac_lossless_qp0_bframes",
     cabac(lossless(with_b(row("high444"), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL)))},
    {"cabac_mbaff_p_tff", cabac(interlaced(row("main"), 1))},
    {"cabac_mbaff_p_bff", cabac(interlaced(row("main"), 2))},
    {"cabac_mbaff_high_8x8_refs4", cabac(with_refs(interlaced(high_8x8(true), 1), 4))},
    {"cabac_mbaff_weighted_p", cabac(interlaced(weighted(with_refs(row("main"), 3), X264_WEIGHTP_SMART, false), 1))},
    {"cabac_mbaff_bframes_spatial",
     cabac(interlaced(with_b(row("main"), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL), 1))},
    {"cabac_mbaff_bframes_temporal",
     cabac(interlaced(with_b(row("main"), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_TEMPORAL), 1))},
    {"cabac_mbaff_bff_pyramid_spatial",
     cabac(interlaced(with_refs(with_b(high_8x8(false), 3, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 3), 2))},
    // The three P/B context models and the I model at low and high quantisers, frame and field contexts.
    {"cabac_model0_qp14", cabac_model(with_b(high_8x8(true), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 0, 14)},
    {"cabac_model0_qp40", cabac_model(with_b(high_8x8(true), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 0, 40)},
    {"cabac_model1_qp14", cabac_model(with_b(high_8x8(true), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 1, 14)},
    {"cabac_model1_qp40", cabac_model(with_b(high_8x8(true), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 1, 40)},
    {"cabac_model2_qp14", cabac_model(with_b(high_8x8(true), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 2, 14)},
    {"cabac_model2_qp40", cabac_model(with_b(high_8x8(true), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL), 2, 40)},
    {"cabac_model0_qp14_mbaff", cabac_model(interlaced(with_b(high_8x8(false), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_TEMPORAL), 1), 0, 14)},
    {"cabac_model0_qp40_mbaff", cabac_model(interlaced(with_b(high_8x8(false), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_TEMPORAL), 1), 0, 40)},
    {"cabac_model1_qp14_mbaff", cabac_model(interlaced(with_b(high_8x8(false), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_TEMPORAL), 1), 1, 14)},
    {"cabac_model1_qp40_mbaff", cabac_model(interlaced(with_b(high_8x8(false), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_TEMPORAL), 1), 1, 40)},
    {"cabac_model2_qp14_mbaff", cabac_model(interlaced(with_b(high_8x8(false), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_TEMPORAL), 1), 2, 14)},
    {"cabac_model2_qp40_mbaff", cabac_model(interlaced(with_b(high_8x8(false), 2, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_TEMPORAL), 1), 2, 40)},
    {"cabac_odd_size_high_bframes",
     cabac(with_b(sized(high_8x8(true), 200, 90), 2, X264_B_PYRAMID_NORMAL, X264_DIRECT_PRED_SPATIAL))},
};

const Codec *our_decoder() {
    codec_layer_register_all();
    return codec_registry_find_decoder_by_name("h264");
}

bool decode_ours(const Codec *decoder, const std::vector<std::vector<uint8_t>> &packets,
                 std::vector<PlanarFrame> *frames) {
    return decode_packets_with(decoder, packets, [&](const Picture &picture, const CodecSession &session) {
        frames->push_back(copy_picture(picture, session.width, session.height));
    });
}

void expect_same_pictures(const char *name, const std::vector<PlanarFrame> &ours,
                          const std::vector<PlanarFrame> &reference) {
    ASSERT_EQ(ours.size(), reference.size()) << name;
    int differing = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(ours[i].width, reference[i].width) << name << " picture " << i;
        ASSERT_EQ(ours[i].height, reference[i].height) << name << " picture " << i;
        const SampleDifference d = first_difference(ours[i], reference[i]);
        if (d.plane < 0) continue;
        if (++differing <= 3)
            ADD_FAILURE() << name << " picture " << i << ": plane " << d.plane << " (" << d.x << ", " << d.y
                          << ") is " << d.ours << ", reference " << d.theirs << " (PSNR "
                          << planar_psnr(ours[i], reference[i]) << " dB)";
    }
    EXPECT_EQ(differing, 0) << name << ": pictures that differ";
}

// The harness itself: the two independent tools agree on Baseline streams,
// so either is a sound reference where the other has no say.
TEST(H264ReferenceToolsTest, OpenH264DecodesX264BaselineToItsReconstruction) {
    for (const X264Settings &s : {row("baseline"), sliced(row("baseline", 100, 70), 3, 0)}) {
        X264Stream stream;
        std::string error;
        ASSERT_TRUE(x264_encode(s, &stream, &error)) << error;
        ASSERT_EQ((int)stream.reconstructed.size(), s.frames);
        std::vector<PlanarFrame> decoded;
        ASSERT_TRUE(openh264_decode(stream.packets, &decoded, &error)) << error;
        expect_same_pictures("openh264", decoded, stream.reconstructed);
        // Coding at qp 26 loses something: the reference is no copy of the source.
        EXPECT_LT(planar_psnr(stream.reconstructed[5], stream.source[5]), 60.0);
    }
}

class H264X264CompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(H264X264CompareTest, BitExactToX264Reconstruction) {
    const CompareCase &c = GetParam();
    X264Stream stream;
    std::string error;
    ASSERT_TRUE(x264_encode(c.settings, &stream, &error)) << error;
    ASSERT_EQ((int)stream.reconstructed.size(), c.settings.frames);
    const Codec *decoder = our_decoder();
    if (!decoder) GTEST_SKIP() << "no h264 decoder is registered";
    std::vector<PlanarFrame> ours;
    ASSERT_TRUE(decode_ours(decoder, stream.packets, &ours)) << "h264 decoder did not open";
    expect_same_pictures(c.name, ours, stream.reconstructed);
    if (c.settings.qp == 0) {
        for (size_t i = 0; i < ours.size() && i < stream.source.size(); ++i)
            EXPECT_EQ(first_difference(ours[i], stream.source[i]).plane, -1) << "lossless picture " << i;
    }
    std::printf("[ %-34s ] %zu pictures, %zu bytes\n", c.name, ours.size(), stream.elementary.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, H264X264CompareTest, ::testing::ValuesIn(compare_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A progressive stream followed by an MBAFF one (each from an IDR, same size,
// as a splice gives them): the first MBAFF picture must not take the
// progressive picture's macroblocks for decoded neighbours.
TEST(H264X264SpliceTest, ProgressiveThenMbaffStreamsBothDecodeExactly) {
    const Codec *decoder = our_decoder();
    if (!decoder) GTEST_SKIP() << "no h264 decoder is registered";
    std::vector<std::vector<uint8_t>> packets;
    std::vector<PlanarFrame> reference;
    // 160 rows: ten macroblock rows either way, so the size stays and the tables with it.
    for (const X264Settings &s : {row("main", 176, 160), interlaced(with_b(row("main", 176, 160), 1, X264_B_PYRAMID_NONE, X264_DIRECT_PRED_SPATIAL), 1)}) {
        X264Stream stream;
        std::string error;
        ASSERT_TRUE(x264_encode(s, &stream, &error)) << error;
        packets.insert(packets.end(), stream.packets.begin(), stream.packets.end());
        reference.insert(reference.end(), stream.reconstructed.begin(), stream.reconstructed.end());
    }
    std::vector<PlanarFrame> ours;
    ASSERT_TRUE(decode_ours(decoder, packets, &ours));
    expect_same_pictures("progressive then mbaff", ours, reference);
}

TEST(H264OpenH264CompareTest, BaselineStreamsDecodeAsOpenH264Does) {
    const Codec *decoder = our_decoder();
    if (!decoder) GTEST_SKIP() << "no h264 decoder is registered";
    for (const X264Settings &s :
         {with_refs(row("baseline"), 3), sliced(row("baseline", 100, 70), 0, 160), keyed(row("baseline"), 7)}) {
        X264Stream stream;
        std::string error;
        ASSERT_TRUE(x264_encode(s, &stream, &error)) << error;
        std::vector<PlanarFrame> theirs, ours;
        ASSERT_TRUE(openh264_decode(stream.packets, &theirs, &error)) << error;
        ASSERT_TRUE(decode_ours(decoder, stream.packets, &ours));
        expect_same_pictures("openh264 baseline", ours, theirs);
    }
}

// Slices whose filter stops at their edges (disable_deblocking_filter_idc 2,
// set in x264's slice headers), CAVLC and CABAC, decode as libopenh264
// decodes them; with the headers rewritten to what x264 wrote (idc 0) all
// three agree, so the rewrite itself changes nothing else.
TEST(H264OpenH264CompareTest, SliceEdgesLeftUnfilteredDecodeAsOpenH264Does) {
    const Codec *decoder = our_decoder();
    if (!decoder) GTEST_SKIP() << "no h264 decoder is registered";
    for (const X264Settings &s : {sliced(row("baseline"), 3, 0), sliced(with_refs(row("baseline", 100, 70), 2), 4, 0),
                                  cabac(sliced(row("main"), 3, 0)), cabac(quantised(sliced(row("main"), 4, 0), 34))}) {
        X264Stream stream;
        std::string error;
        ASSERT_TRUE(x264_encode(s, &stream, &error)) << error;
        for (int idc : {0, 2}) {
            std::vector<std::vector<uint8_t>> packets = stream.packets;
            ASSERT_TRUE(rewrite_deblocking_idc(&packets, idc, &error)) << error;
            std::vector<PlanarFrame> theirs, ours;
            ASSERT_TRUE(openh264_decode(packets, &theirs, &error)) << error;
            ASSERT_TRUE(decode_ours(decoder, packets, &ours));
            const std::string name = std::string(s.cabac ? "cabac" : "cavlc") + " idc " + std::to_string(idc);
            // libopenh264 keeps the last picture of a Main stream back; the others come in order.
            ASSERT_GE(theirs.size() + 1, ours.size()) << name;
            ASSERT_LE(theirs.size(), ours.size()) << name;
            const std::vector<PlanarFrame> ours_given(ours.begin(), ours.begin() + (long)theirs.size());
            expect_same_pictures(name.c_str(), ours_given, theirs);
            if (idc == 0) {
                expect_same_pictures((name + " against x264").c_str(), ours, stream.reconstructed);
            } else {
                // The slice edges kept their blocking: the pictures are not x264's.
                int differing = 0;
                for (size_t i = 0; i < ours.size() && i < stream.reconstructed.size(); ++i)
                    differing += first_difference(ours[i], stream.reconstructed[i]).plane >= 0;
                EXPECT_GT(differing, s.frames / 2) << name;
            }
        }
    }
}

}  // namespace
