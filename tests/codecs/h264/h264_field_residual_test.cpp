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

class Random {
public:
    explicit Random(uint32_t seed) : state_(seed * 2654435761u + 12345) {}
    int below(int n) {
        state_ = state_ * 1664525u + 1013904223u;
        return (int)((state_ >> 8) % (uint32_t)n);
    }

private:
    uint32_t state_;
};

// Intra prediction modes a block may use with the neighbours it has.
int pick_mode(Random &r, int modes, bool top, bool left, bool top_left, int tried) {
    // 4x4 / 8x8 modes: 0 V, 1 H, 2 DC, 3 down-left, 4 down-right, 5 vertical-right,
    // 6 horizontal-down, 7 vertical-left, 8 horizontal-up.
    for (int k = 0; k < 9; k++) {
        const int mode = (tried + k) % modes;
        const bool ok = mode == 2 || ((mode == 0 || mode == 3 || mode == 7) && top) || ((mode == 1 || mode == 8) && left) ||
                        ((mode >= 4 && mode <= 6) && top && left && top_left);
        if (ok) return mode;
    }
    (void)r;
    return 2;
}

void fill_levels(Random &r, int16_t *levels, int count, int density, int skip_first = 0) {
    for (int i = skip_first; i < count; i++) {
        if (r.below(100) >= density) continue;
        const int kind = r.below(10);
        int v = kind < 5 ? 1 : kind < 8 ? 1 + r.below(4) : kind < 9 ? 5 + r.below(20) : 30 + r.below(200);
        levels[i] = (int16_t)(r.below(2) ? -v : v);
    }
}

// Macroblocks of one picture (width x rows, raster): a mix of every kind,
// modes valid for their neighbours, levels sparse and dense, small and
// escaped. P pictures mix intra and inter macroblocks; max_ref bounds the
// reference index.
std::vector<PaffCoded> make_macroblocks(int width, int rows, bool p_slice, bool high, int max_ref, uint32_t seed,
                                        bool motion_edges = false) {
    Random r(seed);
    std::vector<PaffCoded> out((size_t)(width * rows));
    if (p_slice && motion_edges) {
        // Inter macroblocks whose edges the loop filter weighs by their
        // vectors alone: vertical differences around the field limit, one
        // coded block each (top left, so most edges carry no levels).
        for (PaffCoded &m : out) {
            m.type = PaffCodedType::Inter;
            m.ref = r.below(max_ref + 1);
            m.mvd[0] = r.below(3) - 1;
            m.mvd[1] = r.below(7) - 3;
            m.luma[0][0] = (int16_t)(r.below(2) ? 3 : -2);
        }
        return out;
    }
    int counter = (int)seed;
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < width; x++) {
            PaffCoded &m = out[(size_t)(x + width * y)];
            const int i = x + width * y;
            const int choice = (i + (int)seed) % (p_slice ? 6 : 5);
            if (choice == 5 || (p_slice && choice == 4))
                m.type = PaffCodedType::Inter;
            else if (choice == 0)
                m.type = PaffCodedType::Intra4x4;
            else if (choice == 1)
                m.type = high ? PaffCodedType::Intra8x8 : PaffCodedType::Intra4x4;
            else if (choice == 2 || choice == 3)
                m.type = PaffCodedType::Intra16x16;
            else
                m.type = PaffCodedType::Intra4x4;
            if (i == 3 && !p_slice) m.type = PaffCodedType::Pcm;
            const bool top = y > 0, left = x > 0, corner = x > 0 && y > 0;
            switch (m.type) {
            case PaffCodedType::Pcm:
                paff_fill_samples(m.samples, seed + (uint32_t)i);
                break;
            case PaffCodedType::Intra4x4:
                for (int blk = 0; blk < 16; blk++) {
                    const int bx = ((blk >> 2) & 1) * 2 + (blk & 1), by = (blk >> 3) * 2 + ((blk >> 1) & 1);
                    m.modes[blk] = (int8_t)pick_mode(r, 9, by > 0 || top, bx > 0 || left,
                                                     (bx > 0 || left) && (by > 0 || top), counter++);
                    fill_levels(r, m.luma[blk], 16, (blk + i) % 3 ? 20 : 0);
                }
                break;
            case PaffCodedType::Intra8x8:
                for (int b8 = 0; b8 < 4; b8++) {
                    const int bx = b8 & 1, by = b8 >> 1;
                    m.modes[b8] = (int8_t)pick_mode(r, 9, by > 0 || top, bx > 0 || left,
                                                    (bx > 0 || left) && (by > 0 || top), counter++);
                    fill_levels(r, m.luma8[b8], 64, (b8 + i) % 3 ? 12 : 0);
                }
                break;
            case PaffCodedType::Intra16x16: {
                static constexpr int needs[4] = {1, 2, 0, 3};  // V top, H left, DC, plane all
                int mode = counter++ % 4;
                while (!(needs[mode] == 0 || (needs[mode] == 1 && top) || (needs[mode] == 2 && left) ||
                         (needs[mode] == 3 && corner)))
                    mode = (mode + 1) % 4;
                m.intra16_mode = mode;
                fill_levels(r, m.luma_dc, 16, 40);
                if (i % 2)
                    for (int blk = 0; blk < 16; blk++) fill_levels(r, m.luma[blk], 16, 15, 1);
                break;
            }
            case PaffCodedType::Direct:
                break;
            case PaffCodedType::Inter:
                m.ref = r.below(max_ref + 1);
                m.mvd[0] = r.below(41) - 20;
                m.mvd[1] = r.below(33) - 16;
                m.transform8x8 = high && i % 2;
                if (m.transform8x8)
                    for (int b8 = 0; b8 < 4; b8++) fill_levels(r, m.luma8[b8], 64, b8 == 2 ? 0 : 10);
                else
                    for (int blk = 0; blk < 16; blk++) fill_levels(r, m.luma[blk], 16, blk % 5 == 1 ? 0 : 15);
                break;
            }
            if (m.type != PaffCodedType::Pcm && m.type != PaffCodedType::Inter) {
                int mode = counter++ % 4;  // 0 DC, 1 H, 2 V, 3 plane
                while (!(mode == 0 || (mode == 1 && left) || (mode == 2 && top) || (mode == 3 && corner)))
                    mode = (mode + 1) % 4;
                m.chroma_mode = mode;
            }
            if (m.type != PaffCodedType::Pcm) {
                const int chroma = i % 3;  // none, DC only, DC and AC
                for (int c = 0; c < 2; c++)
                    for (int k = 0; k < 4; k++) {
                        if (chroma >= 1) fill_levels(r, &m.chroma_dc[c][k], 1, 60);
                        if (chroma == 2) fill_levels(r, m.chroma_ac[c][k], 16, 12, 1);
                    }
                // Varying quantisers; every such macroblock codes its
                // difference (a luma level in its first block), so its
                // quantiser is the same whatever order the writer takes.
                m.qp_offset = i % 4 == 1 ? 3 : i % 4 == 2 ? -4 : 0;
                if (m.type == PaffCodedType::Intra8x8 || (m.type == PaffCodedType::Inter && m.transform8x8))
                    m.luma8[0][0] = m.luma8[0][0] ? m.luma8[0][0] : 2;
                else if (m.type != PaffCodedType::Intra16x16)
                    m.luma[0][0] = m.luma[0][0] ? m.luma[0][0] : -1;
            }
        }
    return out;
}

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
    const std::vector<PaffCoded> intra_top = make_macroblocks(w, rows, false, c.high, 0, 11);
    const std::vector<PaffCoded> intra_bottom = make_macroblocks(w, rows, false, c.high, 0, 23);
    const std::vector<PaffCoded> p_top = make_macroblocks(w, rows, true, c.high, 1, 37, c.motion_edges);
    const std::vector<PaffCoded> p_bottom = make_macroblocks(w, rows, true, c.high, 0, 41, c.motion_edges);

    auto append = [](std::vector<uint8_t> *to, const std::vector<uint8_t> &units) {
        to->insert(to->end(), units.begin(), units.end());
    };
    auto field_stream = [&](const PaffSequence &sequence) {
        Packets fields(1, paff_parameter_sets(sequence));
        append(&fields[0], paff_coded_picture(sequence, header(1, 2, 0, 0, true, c.deblocking, c.qp_delta, c.cabac_init_idc),
                                              intra_top, true));
        fields.push_back(paff_coded_picture(
            sequence, header(2, 2, 0, 1, false, c.deblocking, c.qp_delta, c.cabac_init_idc), intra_bottom, true));
        PaffPicture top = header(1, 0, 1, 4, false, c.deblocking, c.qp_delta, c.cabac_init_idc);
        top.refs[0] = 2;
        fields.push_back(paff_coded_picture(sequence, top, p_top, true));
        PaffPicture bottom = header(2, 0, 1, 5, false, c.deblocking, c.qp_delta, c.cabac_init_idc);
        bottom.refs[0] = 2;
        fields.push_back(paff_coded_picture(sequence, bottom, p_bottom, true));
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
    const std::vector<PaffCoded> intra = make_macroblocks(w, rows, false, c.high, 0, 5);
    const std::vector<PaffCoded> inter = make_macroblocks(w, rows, true, c.high, 0, 9);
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

// B macroblocks: direct ones, single-list and bi-predicted 16x16 ones with
// any of the four field indices, a few intra ones; residual on some.
std::vector<PaffCoded> make_b_macroblocks(int width, int rows, bool high, uint32_t seed) {
    Random r(seed);
    std::vector<PaffCoded> out((size_t)(width * rows));
    for (size_t i = 0; i < out.size(); i++) {
        PaffCoded &m = out[i];
        const int kind = r.below(10);
        if (kind < 4) {
            m.type = PaffCodedType::Direct;
        } else if (kind < 9) {
            m.type = PaffCodedType::Inter;
            m.lists = 1 + r.below(3);
            m.ref = r.below(4);
            m.ref1 = r.below(4);
            for (int k = 0; k < 2; k++) {
                m.mvd[k] = r.below(29) - 14;
                m.mvd1[k] = r.below(29) - 14;
            }
        } else {
            m.type = PaffCodedType::Intra16x16;
            m.intra16_mode = 2;
            m.luma_dc[0] = 5;
        }
        if (m.type != PaffCodedType::Intra16x16 && r.below(2)) {
            m.transform8x8 = high && r.below(2);
            if (m.transform8x8)
                fill_levels(r, m.luma8[r.below(4)], 64, 8);
            else
                fill_levels(r, m.luma[r.below(16)], 16, 30);
            fill_levels(r, m.chroma_dc[r.below(2)], 4, 40);
        }
    }
    return out;
}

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
    const std::vector<PaffCoded> intra_top = make_macroblocks(w, rows, false, c.high, 0, 11);
    const std::vector<PaffCoded> intra_bottom = make_macroblocks(w, rows, false, c.high, 0, 23);
    const std::vector<PaffCoded> p_top = make_macroblocks(w, rows, true, c.high, 1, 37);
    const std::vector<PaffCoded> p_bottom = make_macroblocks(w, rows, true, c.high, 0, 41);
    const std::vector<PaffCoded> p_frame = make_macroblocks(w, 2 * rows, true, c.high, 0, 43);
    const std::vector<PaffCoded> b_top = make_b_macroblocks(w, rows, c.high, 51);
    const std::vector<PaffCoded> b_bottom = make_b_macroblocks(w, rows, c.high, 53);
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

}  // namespace
