// The AVS decoder against a second reading of the format: streams written by
// the test-side writer, decoded by the decoder, must give the writer's own
// reconstruction bit-exactly, picture for picture. The writer's engine is
// itself checked by decoding the reference streams with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "codecs/blockvideo/cavs_test_helpers.h"
#include "codecs/blockvideo/cavs_writer.h"

namespace {

using namespace cavswriter;

// ------------------------------------------------------------ stream maker

struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed * 2654435761u + 1) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); }
    bool chance(int percent) { return range(0, 99) < percent; }
};

struct Case {
    const char *name;
    int width, height;
    const char *gop;  // picture types in coding order, e.g. "IPBBP"
    bool loop_filter;
    int alpha_offset, beta_offset;
    std::vector<int> slice_rows;
    bool fixed_qp;
    bool skip_mode;
    bool two_refs;  // P pictures code reference indexes
    int qp;
    uint32_t seed;
    int first_distance = 0;  // picture_distance of the first picture (wraps at 256)
    bool low_delay = false;
    int skip_percent = 0;  // share of skipped macroblocks in P and B pictures; 0 for the usual mix
    int b8x8_percent = 0;  // share of B_8x8 among coded inter B macroblocks; 0 for an even mix of types
};

// Levels of one block: mostly small, some large (escapes), long runs too.
void fill_levels(Rng &r, int16_t *levels, int qp) {
    const int big = qp < 24 ? 40 : 10;
    const int count = r.range(1, 10);
    for (int i = 0; i < count; i++) {
        const int pos = r.chance(70) ? r.range(0, 20) : r.range(0, 63);
        int v = r.chance(80) ? r.range(1, 3) : r.range(4, big);
        if (r.chance(50)) v = -v;
        levels[pos] = (int16_t)v;
    }
}

Mv random_mv(Rng &r) {
    if (r.chance(15)) return {r.range(-90, 90), r.range(-90, 90)};  // beyond the picture edges too
    return {r.range(-20, 20), r.range(-20, 20)};
}

// Intra modes that only use the neighbours the block has.
void choose_intra(Rng &r, Macroblock &mb, bool left, bool top) {
    for (int b = 0; b < 4; b++) {
        const bool l = (b & 1) || left, t = (b & 2) || top;
        std::vector<int> ok{2};
        if (t) ok.push_back(0);
        if (l) ok.push_back(1);
        if (l && t) {
            ok.push_back(3);
            ok.push_back(4);
        }
        mb.luma_modes[b] = ok[(size_t)r.range(0, (int)ok.size() - 1)];
    }
    std::vector<int> ok{0};
    if (left) ok.push_back(1);
    if (top) ok.push_back(2);
    if (left && top) ok.push_back(3);
    mb.chroma_mode = ok[(size_t)r.range(0, (int)ok.size() - 1)];
}

std::vector<PictureDesc> make_pictures(const Case &c) {
    Rng r(c.seed);
    const int mbw = (c.width + 15) / 16, mbh = (c.height + 15) / 16;
    std::vector<PictureDesc> pics;
    // Display order: an I or P picture after the B pictures that precede it.
    int anchor = 0, refs_seen = 0;
    const std::string gop = c.gop;
    for (size_t k = 0; k < gop.size(); k++) {
        PictureDesc pd;
        pd.type = gop[k] == 'I' ? 1 : gop[k] == 'P' ? 2 : 3;
        if (pd.type != 3) {
            int b_after = 0;
            while (k + 1 + b_after < gop.size() && gop[k + 1 + b_after] == 'B') b_after++;
            pd.distance = refs_seen ? anchor + b_after + 1 : 0;
            if (refs_seen) anchor = pd.distance;
            refs_seen++;
        } else {
            int b_before = 0;
            while (gop[k - 1 - b_before] == 'B') b_before++;
            int b_total = b_before;
            while (k + 1 + (b_total - b_before) < gop.size() && gop[k + 1 + (b_total - b_before)] == 'B') b_total++;
            pd.distance = anchor - (b_total + 1) + b_before + 1;
        }
        pd.distance = (pd.distance + c.first_distance) & 255;
        pd.qp = c.qp + r.range(-3, 3);
        pd.fixed_qp = c.fixed_qp;
        pd.loop_filter_disable = !c.loop_filter;
        pd.loop_filter_params = c.alpha_offset || c.beta_offset;
        pd.alpha_offset = c.alpha_offset;
        pd.beta_offset = c.beta_offset;
        pd.skip_mode = c.skip_mode;
        pd.reference_flag = !(c.two_refs && refs_seen > 2);
        pd.slice_rows = c.slice_rows;
        for (size_t s = 0; s < c.slice_rows.size(); s++) pd.slice_qps.push_back(pd.qp + r.range(-4, 4));
        pd.mbs.resize((size_t)mbw * mbh);
        for (int y = 0; y < mbh; y++) {
            int slice_top = 0;
            for (int row : c.slice_rows)
                if (row <= y) slice_top = row;
            for (int x = 0; x < mbw; x++) {
                Macroblock &mb = pd.mbs[(size_t)y * mbw + x];
                const int roll = r.range(0, 99);
                const bool skip = c.skip_percent ? roll < c.skip_percent
                                                 : roll >= 12 && roll < (pd.type == 2 ? 30 : 25) + 12;
                if (skip && pd.type != 1) {
                    mb.type = pd.type == 2 ? P_Skip : B_Skip;
                } else if (pd.type == 1 || roll < 12) {
                    mb.type = I_8x8;
                    choose_intra(r, mb, x > 0, y > slice_top);
                } else if (pd.type == 2) {
                    mb.type = r.range(P_16x16, P_8x8);
                    for (int i = 0; i < 4; i++) {
                        mb.fwd[i] = random_mv(r);
                        mb.refs[i] = pd.reference_flag ? 0 : r.range(0, 1);
                    }
                } else {
                    mb.type = c.b8x8_percent && r.chance(c.b8x8_percent) ? B_8x8 : r.range(B_Direct, B_8x8);
                    for (int i = 0; i < 4; i++) {
                        mb.fwd[i] = random_mv(r);
                        mb.bck[i] = random_mv(r);
                        mb.sub_types[i] = r.range(0, 3);
                    }
                }
                if (mb.type != P_Skip && mb.type != B_Skip) {
                    for (int b = 0; b < 6; b++)
                        if (r.chance(mb.type == I_8x8 ? 60 : 35)) fill_levels(r, mb.levels[b], pd.qp);
                    mb.qp_delta = c.fixed_qp ? 0 : r.range(-4, 4);
                }
            }
        }
        pics.push_back(pd);
    }
    return pics;
}

// Coding indexes in the order a decoder hands the pictures out.
std::vector<int> output_order(const std::vector<PictureDesc> &pics) {
    std::vector<int> order;
    int held = -1;
    for (int i = 0; i < (int)pics.size(); i++) {
        if (pics[(size_t)i].type == 3) {
            order.push_back(i);
        } else {
            if (held >= 0) order.push_back(held);
            held = i;
        }
    }
    if (held >= 0) order.push_back(held);
    return order;
}

std::vector<Bytes> decode_with_decoder(const Bytes &stream) {
    cavstest::Decoder d;
    std::vector<Bytes> pictures;
    if (!d.s) return pictures;
    for (const Bytes &packet : cavstest::split_pictures(stream)) EXPECT_GE(d.decode(packet, &pictures), 0);
    d.drain(&pictures);
    return pictures;
}

// Where two I420 pictures first differ, with the macroblock's type.
std::string first_difference(const Case &c, const PictureDesc &pd, const Bytes &a, const Bytes &b) {
    const int w = c.width, h = c.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (size_t k = 0; k < a.size() && k < b.size(); k++) {
        if (a[k] == b[k]) continue;
        int plane = 0, off = (int)k, pw = w;
        if (off >= w * h) {
            off -= w * h;
            plane = 1 + off / (cw * ch);
            off %= cw * ch;
            pw = cw;
        }
        const int x = off % pw, y = off / pw, scale = plane ? 8 : 16;
        const int mbw = (w + 15) / 16, m = (y / scale) * mbw + x / scale;
        std::ostringstream o;
        o << "plane " << plane << " at (" << x << ", " << y << "): writer " << (int)a[k] << ", decoder " << (int)b[k]
          << "; macroblock (" << x / scale << ", " << y / scale << ") type " << pd.mbs[(size_t)m].type;
        return o.str();
    }
    return "sizes differ";
}

class CavsWriterStream : public ::testing::TestWithParam<Case> {};

TEST_P(CavsWriterStream, DecoderGivesTheWritersReconstruction) {
    const Case &c = GetParam();
    std::vector<PictureDesc> pics = make_pictures(c);
    SequenceDesc seq;
    seq.width = c.width;
    seq.height = c.height;
    seq.low_delay = c.low_delay;
    std::vector<Bytes> recon;
    const Bytes stream = write_stream(seq, pics, &recon);
    ASSERT_EQ(recon.size(), pics.size());

    // The writer's own reading of its stream: same syntax both ways, and no
    // start code emulated inside the data.
    std::vector<Bytes> reread;
    std::string error;
    ASSERT_TRUE(read_stream(stream, &reread, &error)) << error;
    ASSERT_EQ(reread.size(), recon.size());
    for (size_t i = 0; i < recon.size(); i++) ASSERT_TRUE(reread[i] == recon[i]) << "writer re-read, picture " << i;

    const std::vector<Bytes> decoded = decode_with_decoder(stream);
    ASSERT_EQ(decoded.size(), recon.size());
    const std::vector<int> order = output_order(pics);
    int wrong = 0;
    for (size_t i = 0; i < recon.size(); i++)
        if (decoded[i] != recon[i] && wrong++ < 3) {
            const PictureDesc &pd = pics[(size_t)order[i]];
            ADD_FAILURE() << "picture " << i << " (coding " << order[i] << ", type " << pd.type
                          << "): " << first_difference(c, pd, recon[i], decoded[i]);
        }
    EXPECT_EQ(wrong, 0);
}

const Case kCases[] = {
    {"Intra_Qcif_NoFilter", 176, 144, "II", false, 0, 0, {0}, true, true, false, 28, 1},
    {"Intra_200x120_NoFilter_Slices", 200, 120, "III", false, 0, 0, {0, 3, 5}, true, true, false, 20, 2},
    {"P_Qcif_NoFilter", 176, 144, "IPPP", false, 0, 0, {0}, true, true, false, 26, 3},
    {"P_TwoRefs_NoSkipMode_NoFilter", 176, 144, "IPPPP", false, 0, 0, {0}, true, false, true, 26, 4},
    {"B_Qcif_NoFilter", 176, 144, "IPBBPBB", false, 0, 0, {0}, true, true, false, 30, 5},
    {"B_200x120_NoSkipMode_NoFilter", 200, 120, "IPBPB", false, 0, 0, {0}, true, false, false, 30, 6},
    {"QpDeltas_SliceQps_NoFilter", 176, 144, "IPBBP", false, 0, 0, {0, 4, 7}, false, true, true, 30, 7},
    {"Intra_Filter", 176, 144, "II", true, 0, 0, {0}, true, true, false, 34, 8},
    {"P_Filter", 176, 144, "IPPP", true, 0, 0, {0}, true, true, true, 34, 9},
    {"B_Filter_Offsets", 176, 144, "IPBBP", true, 3, -2, {0}, true, true, false, 36, 10},
    {"B_200x120_Filter_Slices_QpDeltas", 200, 120, "IPBPB", true, -2, 1, {0, 2, 5}, false, true, true, 32, 11},
    {"Tiny_40x24_FarVectors", 40, 24, "IPBBPBP", true, 0, 0, {0}, true, true, true, 30, 12},
    {"DistanceWrap", 176, 144, "IPBBPBB", true, 0, 0, {0, 5}, true, true, true, 30, 13, 250},
    // Low delay: no B pictures, pictures leave in coding order.
    {"LowDelay_IPP", 176, 144, "IPPIP", true, 0, 0, {0}, true, true, true, 30, 16, 0, true},
    {"HighQp_Filter", 176, 144, "IPBP", true, 2, 2, {0}, true, true, false, 52, 14},
    {"LowQp_Escapes_Filter", 176, 144, "IPBP", true, 0, 0, {0}, true, true, false, 6, 15},
    // B pictures after an I anchor: every co-located macroblock is intra.
    {"B_After_I", 176, 144, "IPBBIBB", true, 0, 0, {0}, true, true, false, 30, 17},
    // Mostly skipped: runs that end slices and fill whole pictures.
    {"SkipRuns_Slices", 176, 144, "IPBBPBB", true, 0, 0, {0, 2, 3, 8}, true, true, false, 30, 18, 0, false, 93},
    {"SkipRuns_NoSkipMode", 176, 144, "IPBBP", false, 0, 0, {0, 4}, true, false, false, 30, 19, 0, false, 80},
    // Mostly B_8x8 over an I anchor: direct blocks whose co-located
    // macroblock is intra, next to forward, backward and symmetric blocks.
    {"B8x8_After_I", 176, 144, "IPBBIBB", true, 0, 0, {0, 4}, true, true, false, 30, 20, 0, false, 0, 70},
};

// The cases between them use every macroblock type, intra mode and B_8x8
// block kind, slices that end in a skip run, and the places where the
// reference decoder departs from the plain reading: chroma DC past the top
// edge with a macroblock above right, direct B_8x8 blocks over an intra
// co-located macroblock, and chroma residual on filtered pictures above
// quantiser 42.
TEST(CavsWriterCases, CoverEveryTypeAndMode) {
    std::vector<int> types(30), luma(5), chroma(4), kinds(4);
    int slices_ending_in_skips = 0, chroma_dc_above_right = 0, direct_over_intra = 0, high_qp_filtered_chroma = 0;
    for (const Case &c : kCases) {
        const std::vector<PictureDesc> pics = make_pictures(c);
        const PictureDesc *anchor = nullptr;  // the later reference of a B picture
        for (const PictureDesc &pd : pics) {
            const int mbw = (c.width + 15) / 16, mbh = (c.height + 15) / 16;
            for (size_t s = 0; s < pd.slice_rows.size(); s++) {
                const int end = s + 1 < pd.slice_rows.size() ? pd.slice_rows[s + 1] : mbh;
                const int t = pd.mbs[(size_t)(end * mbw - 1)].type;
                if (t == P_Skip || t == B_Skip) slices_ending_in_skips++;
            }
            for (size_t m = 0; m < pd.mbs.size(); m++) {
                const Macroblock &mb = pd.mbs[m];
                const int x = (int)m % mbw, y = (int)m / mbw;
                int slice_top = 0;
                for (int row : pd.slice_rows)
                    if (row <= y) slice_top = row;
                types[(size_t)mb.type]++;
                if (mb.type == I_8x8) {
                    for (int mode : mb.luma_modes) luma[(size_t)mode]++;
                    chroma[(size_t)mb.chroma_mode]++;
                    if (mb.chroma_mode == 0 && y > slice_top && x < mbw - 1) chroma_dc_above_right++;
                }
                if (mb.type == B_8x8)
                    for (int k : mb.sub_types) {
                        kinds[(size_t)k]++;
                        if (k == 0 && anchor && anchor->mbs[m].type == I_8x8) direct_over_intra++;
                    }
                const bool chroma_residual = std::any_of(mb.levels[4], mb.levels[6], [](int16_t v) { return v != 0; });
                if (!pd.loop_filter_disable && pd.qp > 42 && chroma_residual && mb.type != P_Skip &&
                    mb.type != B_Skip)
                    high_qp_filtered_chroma++;
            }
            if (pd.type != 3) anchor = &pd;
        }
    }
    EXPECT_GT(slices_ending_in_skips, 3);
    EXPECT_GT(chroma_dc_above_right, 10);
    EXPECT_GT(direct_over_intra, 10);
    EXPECT_GT(high_qp_filtered_chroma, 10);
    for (size_t i = 0; i < types.size(); i++) EXPECT_GT(types[i], 0) << "type " << i;
    for (size_t i = 0; i < luma.size(); i++) EXPECT_GT(luma[i], 0) << "luma mode " << i;
    for (size_t i = 0; i < chroma.size(); i++) EXPECT_GT(chroma[i], 0) << "chroma mode " << i;
    for (size_t i = 0; i < kinds.size(); i++) EXPECT_GT(kinds[i], 0) << "B_8x8 kind " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, CavsWriterStream, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------ the engine on reference streams

struct EngineCase {
    const char *name;
    Options options;
};

class CavsWriterEngine : public ::testing::TestWithParam<EngineCase> {};

// The writer's reconstruction decodes the reference streams to the reference
// decoder's pictures.
TEST_P(CavsWriterEngine, DecodesTheReferenceStreams) {
    const std::string base = cavstest::samples_dir() + GetParam().name;
    Bytes stream;
    if (!cavstest::read_file(base + ".avs", &stream)) GTEST_SKIP() << base << ".avs missing";
    const std::vector<std::string> expected = cavstest::reference_md5s(base + ".md5");
    std::vector<Bytes> pictures;
    std::string error;
    ASSERT_TRUE(read_stream(stream, &pictures, &error, GetParam().options)) << error;
    ASSERT_EQ(pictures.size(), expected.size());
    int wrong = 0;
    for (size_t i = 0; i < pictures.size(); i++)
        if (cavstest::md5_hex(pictures[i]) != expected[i] && wrong++ < 3)
            ADD_FAILURE() << "picture " << i << " differs";
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Samples, CavsWriterEngine, ::testing::Values(EngineCase{"avs_qcif_lowqp_nolf", {}}),
                         [](const ::testing::TestParamInfo<EngineCase> &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(LoopFiltered, CavsWriterEngine,
                         ::testing::Values(EngineCase{"avs_cif_i_only", {}}, EngineCase{"avs_cif_ip_2ref", {}},
                                           EngineCase{"avs_cif_ipbb_2ref", {}},
                                           EngineCase{"avs_qvga_highqp_lfoffs_slices", {}}),
                         [](const ::testing::TestParamInfo<EngineCase> &i) { return std::string(i.param.name); });

}  // namespace
