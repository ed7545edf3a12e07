// Field pictures with the whole CAVLC macroblock layer (Intra 4x4 / 8x8
// in every mode, Intra 16x16 with AC, P macroblocks with coded residual in
// both transforms, chroma DC/AC, many macroblocks per slice), held against
// two decodings proven elsewhere against libx264:
// - an MBAFF frame of field macroblock pairs carrying the same macroblocks:
//   its field macroblocks see the same neighbours, scans, reference fields
//   and loop-filter rules as the fields of a field pair, so the frames must
//   match sample for sample with the loop filter on;
// - a progressive frame of half height carrying the same levels in zig-zag
//   order: with the loop filter off a field must match it exactly (only the
//   scans differ between the two).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codecs/codec_list.h"
#include "codecs/h264/paff_coded_helpers.h"
#include "codecs/h264/x264_helpers.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

PaffPicture header(int structure, int type, int frame_num, int poc, bool idr, int deblocking, int qp_delta,
                   int idc = 0) {
    PaffPicture p;
    p.structure = structure;
    p.type = type;
    p.frame_num = frame_num;
    p.poc_lsb = poc;
    p.idr = idr;
    p.deblocking_idc = deblocking;
    p.slice_qp_delta = qp_delta;
    p.cabac_init_idc = idc;
    return p;
}

std::vector<PlanarFrame> decode(const Packets &packets) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    std::vector<PlanarFrame> out;
    if (!decoder) return out;
    decode_packets_with(decoder, packets, [&](const Picture &picture, const CodecSession &s) {
        out.push_back(copy_picture(picture, s.width, s.height));
    });
    return out;
}

struct ResidualCase {
    const char *name;
    bool high;
    int deblocking;  // disable_deblocking_filter_idc
    int qp_delta;    // of 26
    int mb_width, field_mb_rows;
    bool cabac = false;
    int cabac_init_idc = 0;
    bool motion_edges = false;  // P pictures of sparse residual, small vector differences
    bool bottom_first = false;  // field pairs bottom field first
    bool partitions = false;    // P macroblocks of 16x8, 8x16, 8x8 and smaller partitions (CAVLC)
};

void PrintTo(const ResidualCase &c, std::ostream *os) { *os << c.name; }

const ResidualCase residual_cases[] = {
    {"main_qp26_filtered", false, 0, 0, 4, 3},
    {"main_qp38_filtered", false, 0, 12, 4, 3},
    {"main_unfiltered", false, 1, 4, 4, 3},
    {"high_qp32_filtered", true, 0, 6, 4, 3},
    {"high_qp20_filtered_inside_slice", true, 2, -6, 3, 4},
    {"high_unfiltered", true, 1, 0, 5, 2},
    {"cabac_main_qp30_filtered", false, 0, 4, 4, 3, true, 0},
    {"cabac_main_unfiltered_model1", false, 1, -2, 4, 3, true, 1},
    {"cabac_high_qp36_filtered_model2", true, 0, 10, 4, 3, true, 2},
    {"cabac_high_unfiltered", true, 1, 0, 3, 4, true, 0},
    {"main_qp40_motion_edges", false, 0, 14, 4, 3, false, 0, true},
    {"cabac_high_qp40_motion_edges", true, 0, 14, 4, 3, true, 0, true},
    {"main_qp32_bottom_first", false, 0, 6, 4, 3, false, 0, false, true},
    {"cabac_high_qp32_bottom_first", true, 0, 6, 4, 3, true, 2, false, true},
    {"main_qp30_partitions", false, 0, 4, 4, 3, false, 0, false, false, true},
    {"high_qp34_partitions_bottom_first", true, 0, 8, 4, 3, false, 0, false, true, true},
};

class H264FieldResidualTest : public ::testing::TestWithParam<ResidualCase> {};

void expect_same(const std::vector<PlanarFrame> &ours, const std::vector<PlanarFrame> &theirs, const char *what) {
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    for (size_t i = 0; i < ours.size(); i++) {
        const SampleDifference d = first_difference(ours[i], theirs[i]);
        EXPECT_EQ(d.plane, -1) << what << ": picture " << i << " differs first in plane " << d.plane << " at (" << d.x
                               << ", " << d.y << "): " << d.ours << " against " << d.theirs;
    }
}

// An intra frame and a P frame as field pairs, and the same macroblocks as
// MBAFF frames of field pairs. The P top field reaches both fields of the
// intra frame (indices 0 and 1 name the same fields in both streams); the
// P bottom field uses index 0 only (in a field pair index 1 would be the
// top field of its own frame, which an MBAFF frame cannot name).
TEST_P(H264FieldResidualTest, FieldPairsMatchFieldMacroblockPairs) {
    const ResidualCase &c = GetParam();
    PaffSequence q;
    q.mb_width = c.mb_width;
    q.field_mb_rows = c.field_mb_rows;
    q.high = c.high;
    q.cabac = c.cabac;
    q.ref_frames = 2;
    const int w = c.mb_width, rows = c.field_mb_rows;
    const std::vector<PaffCoded> intra_top = paff_random_macroblocks(w, rows, false, c.high, 0, 11);
    const std::vector<PaffCoded> intra_bottom = paff_random_macroblocks(w, rows, false, c.high, 0, 23);
    // The second field of the P frame may name only index 0 (its index 1 is
    // the first field of its own frame, which an MBAFF frame cannot name).
    const int top_refs = c.bottom_first ? 0 : 1;
    const std::vector<PaffCoded> p_top =
        paff_random_macroblocks(w, rows, true, c.high, top_refs, 37, c.motion_edges, c.partitions);
    const std::vector<PaffCoded> p_bottom =
        paff_random_macroblocks(w, rows, true, c.high, 1 - top_refs, 41, c.motion_edges, c.partitions);

    auto append = [](std::vector<uint8_t> *to, const std::vector<uint8_t> &units) {
        to->insert(to->end(), units.begin(), units.end());
    };
    auto field_stream = [&](const PaffSequence &sequence) {
        Packets fields(1, paff_parameter_sets(sequence));
        const int first = c.bottom_first ? 2 : 1, second = 3 - first;
        auto intra = [&](int structure) { return structure == 1 ? intra_top : intra_bottom; };
        auto inter = [&](int structure) { return structure == 1 ? p_top : p_bottom; };
        append(&fields[0],
               paff_coded_picture(sequence, header(first, 2, 0, 0, true, c.deblocking, c.qp_delta, c.cabac_init_idc),
                                  intra(first), true));
        fields.push_back(paff_coded_picture(
            sequence, header(second, 2, 0, 1, false, c.deblocking, c.qp_delta, c.cabac_init_idc), intra(second), true));
        for (int structure : {first, second}) {
            PaffPicture p = header(structure, 0, 1, structure == first ? 4 : 5, false, c.deblocking, c.qp_delta,
                                   c.cabac_init_idc);
            p.refs[0] = 2;
            fields.push_back(paff_coded_picture(sequence, p, inter(structure), true));
        }
        return fields;
    };
    const Packets fields = field_stream(q);

    PaffSequence mbaff = q;
    mbaff.mb_aff = true;
    Packets frames(1, paff_parameter_sets(mbaff));
    append(&frames[0],
           paff_coded_field_pairs(mbaff, header(3, 2, 0, 0, true, c.deblocking, c.qp_delta, c.cabac_init_idc), intra_top, intra_bottom));
    PaffPicture p = header(3, 0, 1, 4, false, c.deblocking, c.qp_delta, c.cabac_init_idc);
    p.refs[0] = 1;
    frames.push_back(paff_coded_field_pairs(mbaff, p, p_top, p_bottom));

    const std::vector<PlanarFrame> ours = decode(fields), theirs = decode(frames);
    ASSERT_EQ(theirs.size(), 2u);
    expect_same(ours, theirs, c.name);
    if (c.cabac) {
        // The same fields under CAVLC: the CABAC writer's contexts hold.
        PaffSequence cavlc = q;
        cavlc.cabac = false;
        expect_same(ours, decode(field_stream(cavlc)), "CABAC fields against CAVLC fields");
    }
    // The residual and the filter did something: the P frame is no copy of its reference.
    EXPECT_NE(first_difference(theirs[1], theirs[0]).plane, -1);
}

// A field against a progressive frame of half its frame's height: the same
// levels (field scan in the field, zig-zag in the frame), filter off.
TEST_P(H264FieldResidualTest, FieldMatchesAFrameOfHalfHeightWithTheFieldScans) {
    const ResidualCase &c = GetParam();
    if (c.deblocking != 1) GTEST_SKIP() << "fields and frames filter intra edges differently";
    PaffSequence q;
    q.mb_width = c.mb_width;
    q.field_mb_rows = c.field_mb_rows;
    q.high = c.high;
    q.cabac = c.cabac;
    PaffSequence progressive = q;
    progressive.progressive = true;
    const int w = c.mb_width, rows = c.field_mb_rows;
    const std::vector<PaffCoded> intra = paff_random_macroblocks(w, rows, false, c.high, 0, 5);
    const std::vector<PaffCoded> inter = paff_random_macroblocks(w, rows, true, c.high, 0, 9);
    auto append = [](std::vector<uint8_t> *to, const std::vector<uint8_t> &units) {
        to->insert(to->end(), units.begin(), units.end());
    };
    Packets fields(1, paff_parameter_sets(q));
    append(&fields[0], paff_coded_picture(q, header(1, 2, 0, 0, true, 1, c.qp_delta, c.cabac_init_idc), intra, true));
    fields.push_back(paff_coded_picture(q, header(2, 2, 0, 1, false, 1, c.qp_delta, c.cabac_init_idc), intra, true));
    fields.push_back(paff_coded_picture(q, header(1, 0, 1, 4, false, 1, c.qp_delta, c.cabac_init_idc), inter, true));
    fields.push_back(paff_coded_picture(q, header(2, 2, 1, 5, false, 1, c.qp_delta, c.cabac_init_idc), intra, true));
    Packets frames(1, paff_parameter_sets(progressive));
    append(&frames[0], paff_coded_picture(progressive, header(3, 2, 0, 0, true, 1, c.qp_delta, c.cabac_init_idc), intra, false));
    frames.push_back(paff_coded_picture(progressive, header(3, 0, 1, 2, false, 1, c.qp_delta, c.cabac_init_idc), inter, false));
    const std::vector<PlanarFrame> ours = decode(fields), theirs = decode(frames);
    ASSERT_EQ(ours.size(), 2u);
    ASSERT_EQ(theirs.size(), 2u);
    for (int k = 0; k < 2; k++) {
        // The top field's lines of the decoded frame.
        PlanarFrame top = theirs[(size_t)k];
        for (int plane = 0; plane < 3; plane++) {
            const int width = plane ? top.width / 2 : top.width, lines = plane ? top.height / 2 : top.height;
            for (int y = 0; y < lines; y++)
                for (int x = 0; x < width; x++)
                    top.planes[plane][(size_t)y * width + x] = ours[(size_t)k].planes[plane][(size_t)(2 * y) * width + x];
        }
        const SampleDifference d = first_difference(top, theirs[(size_t)k]);
        EXPECT_EQ(d.plane, -1) << c.name << ": picture " << k << " differs first in plane " << d.plane << " at ("
                               << d.x << ", " << d.y << "): " << d.ours << " against " << d.theirs;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, H264FieldResidualTest, ::testing::ValuesIn(residual_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// B fields against the field macroblocks of MBAFF B frames: direct
// prediction (spatial, temporal) from a co-located field, a field pair or
// an MBAFF frame of field or frame pairs, default, implicit and explicit
// weights. The fields name the same reference fields under the same indices
// as the field macroblocks do (the B frame is no reference, so neither of
// its fields sees the other), and each field of every frame has the order
// count it has as a field macroblock of the MBAFF stream; the explicit
// weights of field indices 2i and 2i + 1 are those of frame index i.
struct DirectCase {
    const char *name;
    bool cabac, spatial;
    int bipred;  // weighted_bipred_idc
    int col;     // the co-located frame: 0 a field pair, 1 MBAFF field pairs, 2 MBAFF frame pairs
    bool high;
};

void PrintTo(const DirectCase &c, std::ostream *os) { *os << c.name; }

const DirectCase direct_cases[] = {
    {"spatial_field_col", false, true, 0, 0, false},
    {"temporal_field_col", false, false, 0, 0, false},
    {"temporal_implicit_field_col", false, false, 2, 0, true},
    {"spatial_explicit_field_col", false, true, 1, 0, false},
    {"temporal_mbaff_field_col", false, false, 0, 1, false},
    {"spatial_mbaff_frame_col", false, true, 0, 2, false},
    {"temporal_mbaff_frame_col", false, false, 0, 2, true},
    {"temporal_explicit_mbaff_frame_col", false, false, 1, 2, false},
    {"cabac_spatial_implicit_field_col", true, true, 2, 0, true},
    {"cabac_temporal_explicit_field_col", true, false, 1, 0, false},
    {"cabac_temporal_mbaff_frame_col", true, false, 0, 2, true},
    {"cabac_spatial_mbaff_frame_col", true, true, 1, 2, false},
};

class H264FieldDirectTest : public ::testing::TestWithParam<DirectCase> {};

TEST_P(H264FieldDirectTest, BFieldsMatchFieldMacroblocksOfMbaffFrames) {
    const DirectCase &c = GetParam();
    PaffSequence q;
    q.mb_width = 4;
    q.field_mb_rows = 3;
    q.high = c.high;
    q.cabac = c.cabac;
    q.mb_aff = true;
    q.pic_order_present = true;
    q.ref_frames = 2;
    q.weighted_bipred_idc = c.bipred;
    const int w = q.mb_width, rows = q.field_mb_rows;
    const std::vector<PaffCoded> intra_top = paff_random_macroblocks(w, rows, false, c.high, 0, 11);
    const std::vector<PaffCoded> intra_bottom = paff_random_macroblocks(w, rows, false, c.high, 0, 23);
    const std::vector<PaffCoded> p_top = paff_random_macroblocks(w, rows, true, c.high, 1, 37);
    const std::vector<PaffCoded> p_bottom = paff_random_macroblocks(w, rows, true, c.high, 0, 41);
    const std::vector<PaffCoded> p_frame = paff_random_macroblocks(w, 2 * rows, true, c.high, 0, 43);
    const std::vector<PaffCoded> b_top = paff_random_b_macroblocks(w, rows, c.high, 51);
    const std::vector<PaffCoded> b_bottom = paff_random_b_macroblocks(w, rows, c.high, 53);
    static constexpr int frame_weights[2][2][6] = {{{40, -3, 30, 2, 36, -1}, {20, 5, 34, -2, 28, 3}},
                                                   {{28, 2, 33, 1, 29, 0}, {44, -6, 31, -3, 35, 4}}};
    auto b_header = [&](int structure, int poc, bool fields) {
        PaffPicture p = header(structure, 1, 2, poc, false, 0, 4, 1);
        p.nal_ref_idc = 0;
        p.direct_spatial = c.spatial;
        p.refs[0] = p.refs[1] = fields ? 4 : 2;
        p.delta_poc_bottom = 1;
        p.luma_log2_denom = 5;
        p.chroma_log2_denom = 5;
        for (int list = 0; list < 2; list++)
            for (int i = 0; i < p.refs[list]; i++) {
                const int *f = frame_weights[list][fields ? i / 2 : i];
                p.weights[list].emplace_back(f, f + 6);
            }
        return p;
    };
    auto append = [](std::vector<uint8_t> *to, const std::vector<uint8_t> &units) {
        to->insert(to->end(), units.begin(), units.end());
    };
    PaffPicture mbaff_p = header(3, 0, 1, 8, false, 0, 4, 1);
    mbaff_p.refs[0] = 1;
    mbaff_p.delta_poc_bottom = 1;
    auto mbaff_p_frame = [&]() {
        return c.col == 2 ? paff_coded_frame_pairs(q, mbaff_p, p_frame) : paff_coded_field_pairs(q, mbaff_p, p_top, p_bottom);
    };

    Packets fields(1, paff_parameter_sets(q));
    append(&fields[0], paff_coded_picture(q, header(1, 2, 0, 0, true, 0, 4, 1), intra_top, true));
    fields.push_back(paff_coded_picture(q, header(2, 2, 0, 1, false, 0, 4, 1), intra_bottom, true));
    if (c.col == 0) {
        PaffPicture top = header(1, 0, 1, 8, false, 0, 4, 1), bottom = header(2, 0, 1, 9, false, 0, 4, 1);
        top.refs[0] = bottom.refs[0] = 2;
        fields.push_back(paff_coded_picture(q, top, p_top, true));
        fields.push_back(paff_coded_picture(q, bottom, p_bottom, true));
    } else {
        fields.push_back(mbaff_p_frame());
    }
    fields.push_back(paff_coded_picture(q, b_header(1, 4, true), b_top, true));
    fields.push_back(paff_coded_picture(q, b_header(2, 5, true), b_bottom, true));

    Packets frames(1, paff_parameter_sets(q));
    PaffPicture idr = header(3, 2, 0, 0, true, 0, 4, 1);
    idr.delta_poc_bottom = 1;
    append(&frames[0], paff_coded_field_pairs(q, idr, intra_top, intra_bottom));
    frames.push_back(mbaff_p_frame());
    frames.push_back(paff_coded_field_pairs(q, b_header(3, 4, false), b_top, b_bottom));

    const std::vector<PlanarFrame> ours = decode(fields), theirs = decode(frames);
    ASSERT_EQ(theirs.size(), 3u);
    expect_same(ours, theirs, c.name);
    // The B frame is a prediction of its own, not a copy of either reference.
    EXPECT_NE(first_difference(theirs[1], theirs[0]).plane, -1);
    EXPECT_NE(first_difference(theirs[1], theirs[2]).plane, -1);
    if (c.cabac) {
        PaffSequence cavlc = q;
        cavlc.cabac = false;
        Packets plain(1, paff_parameter_sets(cavlc));
        append(&plain[0], paff_coded_picture(cavlc, header(1, 2, 0, 0, true, 0, 4, 1), intra_top, true));
        plain.push_back(paff_coded_picture(cavlc, header(2, 2, 0, 1, false, 0, 4, 1), intra_bottom, true));
        mbaff_p.refs[0] = 1;
        if (c.col == 0) {
            PaffPicture top = header(1, 0, 1, 8, false, 0, 4, 1), bottom = header(2, 0, 1, 9, false, 0, 4, 1);
            top.refs[0] = bottom.refs[0] = 2;
            plain.push_back(paff_coded_picture(cavlc, top, p_top, true));
            plain.push_back(paff_coded_picture(cavlc, bottom, p_bottom, true));
        } else {
            plain.push_back(c.col == 2 ? paff_coded_frame_pairs(cavlc, mbaff_p, p_frame)
                                       : paff_coded_field_pairs(cavlc, mbaff_p, p_top, p_bottom));
        }
        plain.push_back(paff_coded_picture(cavlc, b_header(1, 4, true), b_top, true));
        plain.push_back(paff_coded_picture(cavlc, b_header(2, 5, true), b_bottom, true));
        expect_same(ours, decode(plain), "CABAC fields against CAVLC fields");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, H264FieldDirectTest, ::testing::ValuesIn(direct_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Explicit weights of a P field belong to its field indices: the same
// residual-free P top field (macroblocks alternating between index 0, the
// top field before, and 1, the bottom one, with differences that keep the
// vectors whole samples) decoded without weights and with a distinct
// weight and offset per index must differ exactly by those weights, sample
// by sample (rounded, offset, clipped as the weighted prediction formula says).
TEST(H264FieldWeightsTest, ExplicitWeightsFollowTheFieldIndex) {
    PaffSequence q;
    q.mb_width = 3;
    q.field_mb_rows = 2;
    const std::vector<PaffCoded> intra_top = paff_random_macroblocks(3, 2, false, false, 0, 61);
    const std::vector<PaffCoded> intra_bottom = paff_random_macroblocks(3, 2, false, false, 0, 67);
    std::vector<PaffCoded> inter(6);
    for (int i = 0; i < 6; i++) {
        inter[(size_t)i].type = PaffCodedType::Inter;
        inter[(size_t)i].ref = i % 2;
        inter[(size_t)i].mvd[0] = 4 * (i % 3) - 4;
        inter[(size_t)i].mvd[1] = 4 * (i / 3);
    }
    // luma weight, offset, Cb weight, offset, Cr weight, offset by index; denominators 2^5, 2^4.
    static constexpr int weights[2][6] = {{45, -7, 20, 3, 13, -2}, {19, 9, 11, -4, 24, 6}};
    std::vector<PlanarFrame> out[2];
    for (int weighted = 0; weighted < 2; weighted++) {
        PaffSequence sequence = q;
        sequence.weighted_pred = weighted != 0;
        Packets packets(1, paff_parameter_sets(sequence));
        const std::vector<uint8_t> first = paff_coded_picture(sequence, header(1, 2, 0, 0, true, 1, 0), intra_top, true);
        packets[0].insert(packets[0].end(), first.begin(), first.end());
        packets.push_back(paff_coded_picture(sequence, header(2, 2, 0, 1, false, 1, 0), intra_bottom, true));
        PaffPicture p = header(1, 0, 1, 4, false, 1, 0);
        p.refs[0] = 2;
        p.luma_log2_denom = 5;
        p.chroma_log2_denom = 4;
        for (const int *w : weights) p.weights[0].emplace_back(w, w + 6);
        packets.push_back(paff_coded_picture(sequence, p, inter, true));
        packets.push_back(paff_coded_picture(sequence, header(2, 2, 1, 5, false, 1, 0), intra_bottom, true));
        out[weighted] = decode(packets);
        ASSERT_EQ(out[weighted].size(), 2u);
    }
    const PlanarFrame &plain = out[0][1], &weighted = out[1][1];
    int checked = 0;
    for (int plane = 0; plane < 3; plane++) {
        const int size = plane ? 8 : 16, width = plane ? plain.width / 2 : plain.width;
        const int denom = plane ? 4 : 5;
        for (int mb = 0; mb < 6; mb++) {
            const int *w = weights[mb % 2];
            const int scale = w[2 * plane], offset = w[2 * plane + 1];
            for (int r = 0; r < size; r++)
                for (int c = 0; c < size; c++) {
                    const size_t at = (size_t)(2 * (size * (mb / 3) + r)) * width + size * (mb % 3) + c;
                    const int expected =
                        std::clamp(((plain.planes[plane][at] * scale + (1 << (denom - 1))) >> denom) + offset, 0, 255);
                    ASSERT_EQ(weighted.planes[plane][at], expected) << "plane " << plane << " macroblock " << mb;
                    checked++;
                }
        }
    }
    EXPECT_EQ(checked, 6 * 384);
}

}  // namespace
