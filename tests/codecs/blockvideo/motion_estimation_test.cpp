// Encoder motion search on synthetic pictures: a smooth texture sampled at
// known displacements (whole, half and quarter samples, globally or per
// block) is found again by every method; vectors keep the format's range at
// the picture edges; the range code choice and the long-vector fixes on
// hand-made tables; the B search explains a cross-fade of two shifted
// pictures as the bidirectional average.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/codec_session.h"
#include "codec/dsp_choices.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "dsp/dsp_kit.h"
#include "util/memory.h"

namespace {

constexpr int BORDER = 32;

// A smooth, non-periodic texture at real-valued positions.
double texture(double x, double y, int seed) {
    const double a = 0.27 + 0.03 * seed, b = 0.33 - 0.02 * seed;
    return 128 + 45 * std::sin(a * x + 0.4 * seed) + 35 * std::cos(b * y + 1.1) +
           20 * std::sin(0.19 * (x + 0.7 * y) + seed);
}

// Finer texture for 8x8 blocks, which a few smooth waves leave ambiguous
// along their crests.
double fine_texture(double x, double y) {
    return 128 + 40 * std::sin(0.61 * x + 0.2) * std::cos(0.53 * y) + 30 * std::sin(0.37 * (x - 1.3 * y)) +
           25 * std::cos(0.83 * y + 0.45 * x);
}

uint8_t sample(double v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : std::lround(v))); }

// A plane of w x h samples with a border each side, in memory of exactly
// that size (so the sanitizer build sees a read past the bottom border).
struct Plane {
    int w, h, border, pitch;
    std::vector<uint8_t> memory;
    uint8_t *origin;
    Plane(int width, int height, int border_samples)
        : w(width), h(height), border(border_samples), pitch(width + 2 * border_samples) {
        memory.assign(size_t(pitch) * (height + 2 * border), 0);
        origin = memory.data() + border * pitch + border;
    }
    // Every sample, border included, from f(x, y).
    template <typename F>
    void fill(F f) {
        for (int y = -border; y < h + border; y++)
            for (int x = -border; x < w + border; x++) origin[y * pitch + x] = f(x, y);
    }
    uint8_t *at(int x, int y) { return origin + y * pitch + x; }
};

// A state with the kit, tables and pictures of a w x h encoder picture.
struct Search {
    CodecSession *session;
    MpegVideoState *s;
    Plane source, previous, next;
    std::vector<int16_t> block_vectors;
    std::vector<uint32_t> types;

    Search(int w, int h, bool mpeg4, bool quarter, int border = BORDER)
        : source(w, h, border), previous(w, h, border), next(w, h, border) {
        session = codec_session_alloc_for_type(MediaType::Video);
        s = static_cast<MpegVideoState *>(memory_alloc_zeroed(sizeof(MpegVideoState)));
        s->session = session;
        EXPECT_EQ(dsp_kit_init(&s->dsp_kit, session), 0);
        s->width = w;
        s->height = h;
        s->macroblock_columns = (w + 15) / 16;
        s->macroblock_rows = (h + 15) / 16;
        s->macroblock_pitch = s->macroblock_columns + 1;
        s->block8_pitch = 2 * s->macroblock_columns + 1;
        s->luma_pitch = source.pitch;
        s->output_format = MpegVideoFormat::H263;
        s->mpeg4_prediction = mpeg4;
        s->quarter_sample_vectors = quarter;
        s->first_row = 0;
        s->end_row = s->macroblock_rows;
        s->quantiser = 2;
        s->motion_estimation_method = MotionSearchMethod::Epzs;
        s->motion_compare = s->subsample_compare = CompareKind::AbsDiff;
        EXPECT_EQ(motion_estimation_allocate(s), 0);
        s->input_picture.picture.planes[0] = source.origin;
        s->previous_picture.picture.planes[0] = previous.origin;
        s->next_picture.picture.planes[0] = next.origin;
        const int b8_entries = (2 * s->macroblock_rows + 2) * s->block8_pitch + 1;
        block_vectors.assign(size_t(b8_entries) * 2, 0);
        s->this_picture.motion_vectors[0] =
            reinterpret_cast<int16_t(*)[2]>(block_vectors.data()) + s->block8_pitch + 1;
        types.assign(size_t(s->macroblock_rows + 2) * s->macroblock_pitch + 1, 0);
        s->this_picture.macroblock_types = types.data() + s->macroblock_pitch + 1;
    }
    ~Search() {
        motion_estimation_release(s);
        memory_free(s);
        memory_free(session);
    }
    int xy(int x, int y) const { return y * s->macroblock_pitch + x; }

    void run_p() {
        motion_estimation_init(s);
        for (int y = 0; y < s->macroblock_rows; y++) {
            s->top_row_of_slice = y == 0;
            for (int x = 0; x < s->macroblock_columns; x++) motion_estimation_p_macroblock(s, x, y);
        }
    }
    void run_b() {
        motion_estimation_init(s);
        for (int y = 0; y < s->macroblock_rows; y++) {
            s->top_row_of_slice = y == 0;
            for (int x = 0; x < s->macroblock_columns; x++) motion_search_b_macroblock(s, x, y);
        }
    }
};

// Motion in quarter samples per macroblock: the source at (x, y) shows the
// reference texture at (x + mx / 4, y + my / 4).
struct Motion {
    const char *name;
    int mx, my;          // global part
    bool per_block;      // add a different displacement per macroblock
    bool needs_quarter;  // only quarter-sample vectors can express it
};

void per_block_extra(int bx, int by, int *ex, int *ey) {
    static const int table[6][2] = {{0, 0}, {4, -4}, {-8, 4}, {8, 8}, {-4, 0}, {0, -8}};
    const int i = (bx + 2 * by) % 6;
    *ex = table[i][0];
    *ey = table[i][1];
}

void build(Search &t, const Motion &m) {
    t.previous.fill([](int x, int y) { return sample(texture(x, y, 0)); });
    t.source.fill([&](int x, int y) {
        int ex = 0, ey = 0;
        if (m.per_block) per_block_extra((x < 0 ? 0 : x) / 16, (y < 0 ? 0 : y) / 16, &ex, &ey);
        return sample(texture(x + (m.mx + ex) / 4.0, y + (m.my + ey) / 4.0, 0));
    });
}

struct MethodCase {
    const char *name;
    int method;
};

const MethodCase methods[] = {
    {"full", MotionSearchMethod::Full}, {"log", MotionSearchMethod::Log}, {"phods", MotionSearchMethod::Phods},
    {"epzs", MotionSearchMethod::Epzs}, {"x1", MotionSearchMethod::X1},   {"hex", MotionSearchMethod::Hex},
    {"umh", MotionSearchMethod::Umh},   {"iter", MotionSearchMethod::Iter},
};

const Motion motions[] = {
    {"still", 0, 0, false, false},          {"whole", 12, -8, false, false},
    {"half", -10, 6, false, false},         {"quarter", 5, -3, false, true},
    {"whole per block", 4, 0, true, false}, {"quarter per block", -3, 7, true, true},
};

TEST(MotionEstimation, EveryMethodRecoversKnownTranslations) {
    for (const MethodCase &method : methods)
        for (const Motion &m : motions) {
            const bool quarter = m.needs_quarter || (m.mx & 1) || (m.my & 1);
            Search t(96, 64, true, quarter);
            t.s->motion_estimation_method = method.method;
            build(t, m);
            t.run_p();
            int exact = 0, total = 0;
            for (int y = 0; y < t.s->macroblock_rows; y++)
                for (int x = 0; x < t.s->macroblock_columns; x++) {
                    int ex = 0, ey = 0;
                    if (m.per_block) per_block_extra(x, y, &ex, &ey);
                    // Quarter units, or half units: 2 quarters per half.
                    const int want_x = quarter ? m.mx + ex : (m.mx + ex) / 2;
                    const int want_y = quarter ? m.my + ey : (m.my + ey) / 2;
                    const int16_t *v = t.s->motion_vector_tables.p[t.xy(x, y)];
                    total++;
                    exact += v[0] == want_x && v[1] == want_y;
                    EXPECT_TRUE(t.s->macroblock_kinds[t.xy(x, y)] & MacroblockCandidate::Inter)
                        << method.name << " " << m.name << " mb " << x << "," << y;
                }
            // Every macroblock for a global motion; the per-block case may
            // leave a few where a neighbour's predictor wins a local minimum.
            EXPECT_GE(exact, m.per_block ? total - 2 : total) << method.name << " " << m.name;
        }
}

TEST(MotionEstimation, ZeroMethodKeepsTheZeroVector) {
    Search t(64, 48, true, false);
    t.s->motion_estimation_method = MotionSearchMethod::Zero;
    build(t, {"whole", 8, 8, false, false});
    t.run_p();
    for (int y = 0; y < t.s->macroblock_rows; y++)
        for (int x = 0; x < t.s->macroblock_columns; x++) {
            EXPECT_EQ(t.s->motion_vector_tables.p[t.xy(x, y)][0], 0);
            EXPECT_EQ(t.s->motion_vector_tables.p[t.xy(x, y)][1], 0);
        }
}

// A motion far larger than the format allows: every vector stays inside
// its window (the picture for plain H.263, the border and range otherwise).
TEST(MotionEstimation, VectorsStayInRangeAtThePictureEdges) {
    struct Case {
        const char *name;
        bool mpeg4, quarter, h263_umv;
        int range;  // motion_search_range
        bool h261 = false;
    } cases[] = {
        {"h263 restricted", false, false, false, 0}, {"h263 unrestricted", false, false, true, 0},
        {"mpeg4 half", true, false, false, 0},       {"mpeg4 quarter", true, true, false, 0},
        {"mpeg4 range 3", true, true, false, 3},     {"h261", false, false, false, 0, true},
    };
    for (const Case &c : cases)
        for (const MethodCase &method : methods) {
            // References with the 16-sample border real pictures carry.
            Search t(80, 48, c.mpeg4, c.quarter, 16);
            t.s->h263_unrestricted_vectors = c.h263_umv;
            if (c.h261) t.s->output_format = MpegVideoFormat::H261;
            t.s->motion_search_range = c.range;
            t.s->motion_estimation_method = method.method;
            // Content moving 40 samples right and 30 down, and the reverse.
            for (int dir = -1; dir <= 1; dir += 2) {
                t.previous.fill([](int x, int y) { return sample(texture(x, y, 1)); });
                t.source.fill([&](int x, int y) { return sample(texture(x + 40 * dir, y + 30 * dir, 1)); });
                t.run_p();
                const int unit = c.quarter ? 4 : 2;
                for (int y = 0; y < t.s->macroblock_rows; y++)
                    for (int x = 0; x < t.s->macroblock_columns; x++) {
                        const int16_t *v = t.s->motion_vector_tables.p[t.xy(x, y)];
                        const std::string where = std::string(c.name) + " " + method.name + " mb " +
                                                  std::to_string(x) + "," + std::to_string(y);
                        if (!c.mpeg4) {
                            EXPECT_GE(v[0], -32) << where;
                            EXPECT_LE(v[0], 31) << where;
                            EXPECT_GE(v[1], -32) << where;
                            EXPECT_LE(v[1], 31) << where;
                        }
                        if (!c.mpeg4 && !c.h263_umv) {
                            // The whole block, interpolated samples included, inside the picture.
                            EXPECT_GE(16 * x * unit + v[0], 0) << where;
                            EXPECT_GE(16 * y * unit + v[1], 0) << where;
                            EXPECT_LE(16 * x * unit + v[0], (80 - 16) * unit) << where;
                            EXPECT_LE(16 * y * unit + v[1], (48 - 16) * unit) << where;
                        } else {
                            // Inside the reference's 16-sample border.
                            EXPECT_GE(16 * x * unit + v[0], -16 * unit) << where;
                            EXPECT_GE(16 * y * unit + v[1], -16 * unit) << where;
                            EXPECT_LE(16 * x * unit + v[0], 80 * unit) << where;
                            EXPECT_LE(16 * y * unit + v[1], 48 * unit) << where;
                        }
                        if (c.h261) {
                            // Whole samples (even half-sample values), at most 15 each way.
                            EXPECT_EQ(v[0] & 1, 0) << where;
                            EXPECT_EQ(v[1] & 1, 0) << where;
                            EXPECT_LE(std::abs(v[0]), 30) << where;
                            EXPECT_LE(std::abs(v[1]), 30) << where;
                        }
                        if (c.range) {
                            EXPECT_LE(std::abs(v[0]), c.range * unit) << where;
                            EXPECT_LE(std::abs(v[1]), c.range * unit) << where;
                        }
                    }
                // After the range code is fixed, every kept vector fits it.
                for (int f = 1; f <= 2; f++) {
                    t.s->forward_f_code = f;
                    motion_estimation_fix_long_p_vectors(t.s);
                    motion_estimation_fix_long_vectors(t.s, nullptr, 0, t.s->motion_vector_tables.p, f, 2, 0);
                    for (int y = 0; y < t.s->macroblock_rows; y++)
                        for (int x = 0; x < t.s->macroblock_columns; x++) {
                            const int i = t.xy(x, y);
                            ASSERT_NE(t.s->macroblock_kinds[i], 0);
                            if (!(t.s->macroblock_kinds[i] & MacroblockCandidate::Inter)) continue;
                            const int16_t *v = t.s->motion_vector_tables.p[i];
                            EXPECT_GE(v[0], motion_estimation_range_low(f));
                            EXPECT_LE(v[0], motion_estimation_range_high(f));
                            EXPECT_GE(v[1], motion_estimation_range_low(f));
                            EXPECT_LE(v[1], motion_estimation_range_high(f));
                        }
                }
            }
        }
}

// Hand-made tables: a 4 x 2 picture whose macroblocks carry the given vectors.
struct Table {
    Search t{64, 32, true, false};
    void set(int i, int x, int y, uint16_t kinds) {
        const int xy = t.xy(i % 4, i / 4);
        t.s->motion_vector_tables.p[xy][0] = int16_t(x);
        t.s->motion_vector_tables.p[xy][1] = int16_t(y);
        t.s->macroblock_kinds[xy] = kinds;
    }
};

TEST(MotionEstimation, BestRangeCodeSuitsTheVectors) {
    struct Case {
        const char *name;
        int v[8][2];
        uint16_t kinds;  // the same for all eight
        int want;
    } cases[] = {
        {"all small", {{0, 0}, {31, -32}, {5, 5}, {-1, 0}, {0, 0}, {2, 2}, {0, 3}, {-32, 31}}, 2, 1},
        {"one past code 1", {{32, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 2, 2},
        {"lower end of code 2", {{-64, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 2, 2},
        {"past code 2", {{0, -65}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 2, 3},
        {"all large", {{500, 0}, {-400, 3}, {300, 300}, {0, 260}, {-511, 0}, {0, 0}, {1, 1}, {400, 2}}, 2, 5},
        {"other candidates ignored", {{900, 900}, {900, 900}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 1,
         1},
    };
    for (const Case &c : cases) {
        Table tab;
        for (int i = 0; i < 8; i++) tab.set(i, c.v[i][0], c.v[i][1], c.kinds);
        EXPECT_EQ(motion_estimation_best_fcode(tab.t.s, tab.t.s->motion_vector_tables.p, 2), c.want) << c.name;
    }
    // Many small vectors and one far outlier: the outlier is given up
    // rather than every vector paying for the wider code.
    {
        Search wide(256, 64, true, false);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 16; x++) {
                const int i = wide.xy(x, y);
                wide.s->motion_vector_tables.p[i][0] = x == 5 && y == 2 ? 2000 : 30;
                wide.s->motion_vector_tables.p[i][1] = -20;
                wide.s->macroblock_kinds[i] = MacroblockCandidate::Inter;
            }
        EXPECT_EQ(motion_estimation_best_fcode(wide.s, wide.s->motion_vector_tables.p, 2), 1);
    }
    Table tab;
    for (int i = 0; i < 8; i++) tab.set(i, 300, 0, 2);
    // Plain H.263 has one range code.
    tab.t.s->mpeg4_prediction = 0;
    EXPECT_EQ(motion_estimation_best_fcode(tab.t.s, tab.t.s->motion_vector_tables.p, 2), 1);
}

TEST(MotionEstimation, LongVectorsAreClampedOrLoseTheirCandidate) {
    Table tab;
    MpegVideoState *s = tab.t.s;
    auto &p = s->motion_vector_tables.p;
    tab.set(0, 40, 0, MacroblockCandidate::Inter);                                // out: becomes intra
    tab.set(1, 40, -3, MacroblockCandidate::Inter | MacroblockCandidate::Intra);  // out: intra stays
    tab.set(2, 31, -32, MacroblockCandidate::Inter);                              // fits code 1
    tab.set(3, -33, 0, MacroblockCandidate::Intra);                               // not an inter candidate
    motion_estimation_fix_long_vectors(s, nullptr, 0, p, 1, MacroblockCandidate::Inter, 0);
    EXPECT_EQ(s->macroblock_kinds[tab.t.xy(0, 0)], MacroblockCandidate::Intra);
    EXPECT_EQ(s->macroblock_kinds[tab.t.xy(1, 0)], MacroblockCandidate::Intra);
    EXPECT_EQ(s->macroblock_kinds[tab.t.xy(2, 0)], MacroblockCandidate::Inter);
    EXPECT_EQ(p[tab.t.xy(2, 0)][0], 31);
    EXPECT_EQ(p[tab.t.xy(3, 0)][0], -33);

    // Truncation (B-pictures) clamps into the range and keeps the candidate.
    auto &fwd = s->motion_vector_tables.b_forward;
    const int a = tab.t.xy(0, 1), b = tab.t.xy(1, 1);
    fwd[a][0] = 100, fwd[a][1] = -100;
    fwd[b][0] = 10, fwd[b][1] = 70;
    s->macroblock_kinds[a] = s->macroblock_kinds[b] = MacroblockCandidate::Forward;
    motion_estimation_fix_long_vectors(s, nullptr, 0, fwd, 2, MacroblockCandidate::Forward, 1);
    EXPECT_EQ(fwd[a][0], 63);
    EXPECT_EQ(fwd[a][1], -64);
    EXPECT_EQ(fwd[b][0], 10);
    EXPECT_EQ(fwd[b][1], 63);
    EXPECT_EQ(s->macroblock_kinds[a], MacroblockCandidate::Forward);

    // With a select table only the macroblocks of that reference field are fixed.
    uint8_t *select = s->motion_vector_tables.p_field_select[0];
    auto &field = s->motion_vector_tables.p_field[0][1];
    const int c = tab.t.xy(2, 1), d = tab.t.xy(3, 1);
    field[c][0] = field[d][0] = 90;
    select[c] = 1;
    select[d] = 0;
    s->macroblock_kinds[c] = s->macroblock_kinds[d] = MacroblockCandidate::FieldInter | MacroblockCandidate::Inter;
    motion_estimation_fix_long_vectors(s, select, 1, field, 1, MacroblockCandidate::FieldInter, 0);
    EXPECT_EQ(s->macroblock_kinds[c], MacroblockCandidate::Inter);
    EXPECT_EQ(s->macroblock_kinds[d], MacroblockCandidate::FieldInter | MacroblockCandidate::Inter);

    // Four vectors: one block vector past the code drops the candidate.
    s->forward_f_code = 1;
    const int e = tab.t.xy(0, 0);
    s->macroblock_kinds[e] = MacroblockCandidate::FourVectors | MacroblockCandidate::Inter;
    s->this_picture.motion_vectors[0][1][0] = 35;  // block 1 of macroblock (0, 0)
    motion_estimation_fix_long_p_vectors(s);
    EXPECT_EQ(s->macroblock_kinds[e], MacroblockCandidate::Inter);
    s->macroblock_kinds[e] = MacroblockCandidate::FourVectors;
    motion_estimation_fix_long_p_vectors(s);
    EXPECT_EQ(s->macroblock_kinds[e], MacroblockCandidate::Intra);
}

TEST(MotionEstimation, FourVectorsFollowPerBlockMotion) {
    Search t(64, 48, true, false);
    t.s->flags |= CodecFlag::FourMotionVectors;
    // Each 8x8 block of the picture moves its own way (half samples).
    static const int moves[4][2] = {{4, 0}, {2, 2}, {4, -2}, {7, 1}};
    t.previous.fill([](int x, int y) { return sample(fine_texture(x, y)); });
    t.source.fill([&](int x, int y) {
        const int k = ((x < 0 ? 0 : x) / 8 & 1) + 2 * ((y < 0 ? 0 : y) / 8 & 1);
        return sample(fine_texture(x + moves[k][0] / 2.0, y + moves[k][1] / 2.0));
    });
    t.run_p();
    int four = 0;
    for (int y = 0; y < t.s->macroblock_rows; y++)
        for (int x = 0; x < t.s->macroblock_columns; x++) {
            if (!(t.s->macroblock_kinds[t.xy(x, y)] & MacroblockCandidate::FourVectors)) continue;
            four++;
            for (int k = 0; k < 4; k++) {
                const int i = 2 * y * t.s->block8_pitch + 2 * x + (k & 1) + (k >> 1) * t.s->block8_pitch;
                EXPECT_EQ(t.s->this_picture.motion_vectors[0][i][0], moves[k][0]) << x << "," << y << " " << k;
                EXPECT_EQ(t.s->this_picture.motion_vectors[0][i][1], moves[k][1]) << x << "," << y << " " << k;
            }
        }
    EXPECT_EQ(four, t.s->macroblock_rows * t.s->macroblock_columns);
}

// previous and next show unrelated scenes; the B picture is their average,
// each shifted its own way (half samples).
void cross_fade(Search &t, int fx, int fy, int bx, int by) {
    t.previous.fill([](int x, int y) { return sample(texture(x, y, 0)); });
    t.next.fill([](int x, int y) { return sample(fine_texture(x, y)); });
    t.source.fill([&](int x, int y) {
        const int a = sample(texture(x + fx / 2.0, y + fy / 2.0, 0));
        const int b = sample(fine_texture(x + bx / 2.0, y + by / 2.0));
        return uint8_t((a + b + 1) >> 1);
    });
}

TEST(MotionEstimation, BSearchFindsTheAverageOfACrossFade) {
    for (bool quarter : {false, true}) {
        Search t(64, 48, true, quarter);
        t.session->macroblock_decision = MacroblockDecision::Simple;
        t.s->reference_distance = 2;
        t.s->backward_distance = 1;
        const int fx = 6, fy = -4, bx = -8, by = 2;  // half samples
        cross_fade(t, fx, fy, bx, by);
        t.run_b();
        const int u = quarter ? 2 : 1;
        for (int y = 0; y < t.s->macroblock_rows; y++)
            for (int x = 0; x < t.s->macroblock_columns; x++) {
                const int i = t.xy(x, y);
                EXPECT_EQ(t.s->macroblock_kinds[i], MacroblockCandidate::Bidirectional) << x << "," << y;
                EXPECT_EQ(t.s->motion_vector_tables.bidirectional_forward[i][0], fx * u) << x << "," << y;
                EXPECT_EQ(t.s->motion_vector_tables.bidirectional_forward[i][1], fy * u) << x << "," << y;
                EXPECT_EQ(t.s->motion_vector_tables.bidirectional_backward[i][0], bx * u) << x << "," << y;
                EXPECT_EQ(t.s->motion_vector_tables.bidirectional_backward[i][1], by * u) << x << "," << y;
            }
        // A plain forward shift is found as forward.
        t.source.fill([&](int x, int y) { return sample(texture(x + 2, y - 1, 0)); });
        t.run_b();
        for (int y = 0; y < t.s->macroblock_rows; y++)
            for (int x = 0; x < t.s->macroblock_columns; x++) {
                const int i = t.xy(x, y);
                EXPECT_EQ(t.s->macroblock_kinds[i], MacroblockCandidate::Forward) << x << "," << y;
                EXPECT_EQ(t.s->motion_vector_tables.b_forward[i][0], 4 * u);
                EXPECT_EQ(t.s->motion_vector_tables.b_forward[i][1], -2 * u);
            }
    }
}

// MPEG-4 direct mode: a B picture lying halfway along the later reference's
// own motion is found as direct with a zero delta; one that leaves it by a
// half sample as direct with that delta.
TEST(MotionEstimation, BSearchFindsDirectModeAlongTheColocatedMotion) {
    for (int delta : {0, 1}) {
        Search t(64, 48, true, false);
        t.session->macroblock_decision = MacroblockDecision::Simple;
        t.s->reference_distance = 2;
        t.s->backward_distance = 1;
        // The later reference moved (8, 4) half samples against the earlier.
        std::vector<int16_t> next_vectors(t.block_vectors.size());
        auto *mv = reinterpret_cast<int16_t(*)[2]>(next_vectors.data()) + t.s->block8_pitch + 1;
        for (int y = 0; y < 2 * t.s->macroblock_rows; y++)
            for (int x = 0; x < 2 * t.s->macroblock_columns; x++) {
                mv[y * t.s->block8_pitch + x][0] = 8;
                mv[y * t.s->block8_pitch + x][1] = 4;
            }
        std::vector<uint32_t> next_types(t.types.size(), MacroblockType::Size16x16 | MacroblockType::Forward0);
        t.s->next_picture.motion_vectors[0] = mv;
        t.s->next_picture.macroblock_types = next_types.data() + t.s->macroblock_pitch + 1;
        // Derived: forward (4, 2) + delta, backward forward - (8, 4) when delta is set, else (-4, -2).
        const int fx = 4 + delta, fy = 2, bx = delta ? fx - 8 : -4, by = -2;
        cross_fade(t, fx, fy, bx, by);
        t.run_b();
        for (int y = 0; y < t.s->macroblock_rows; y++)
            for (int x = 0; x < t.s->macroblock_columns; x++) {
                const int i = t.xy(x, y);
                EXPECT_EQ(t.s->macroblock_kinds[i],
                          delta ? MacroblockCandidate::Direct : MacroblockCandidate::DirectZero)
                    << delta << " " << x << "," << y;
                EXPECT_EQ(t.s->motion_vector_tables.b_direct[i][0], delta);
                EXPECT_EQ(t.s->motion_vector_tables.b_direct[i][1], 0);
            }
    }
}

// A cut to unrelated content sums a positive scene-change score; a moving
// picture a negative one.
TEST(MotionEstimation, SceneChangeScoreSeparatesCutsFromMotion) {
    Search t(96, 64, true, false);
    build(t, {"whole", 8, -4, false, false});
    t.run_p();
    EXPECT_LT(t.s->scene_change_sum, 0);
    t.s->scene_change_sum = 0;
    t.source.fill([](int x, int y) { return uint8_t((x * 37 + y * 91 + (x * y) % 7 * 50) & 255); });
    t.run_p();
    EXPECT_GT(t.s->scene_change_sum, 0);
}

// The pre-pass seeds the table from the right and below; the main pass then
// starts from those vectors.
TEST(MotionEstimation, PrePassSeedsThePTable) {
    Search t(96, 64, true, false);
    build(t, {"whole", 16, 8, false, false});
    motion_estimation_init(t.s);
    t.s->search_pre_pass = 1;
    for (int y = t.s->macroblock_rows - 1; y >= 0; y--)
        for (int x = t.s->macroblock_columns - 1; x >= 0; x--) motion_estimation_pre_pass_macroblock(t.s, x, y);
    t.s->search_pre_pass = 0;
    for (int y = 0; y < t.s->macroblock_rows; y++)
        for (int x = 0; x < t.s->macroblock_columns; x++) {
            EXPECT_EQ(t.s->motion_vector_tables.p[t.xy(x, y)][0], 8);
            EXPECT_EQ(t.s->motion_vector_tables.p[t.xy(x, y)][1], 4);
        }
}

}  // namespace

// Interlaced motion: each field of the source shows one field of the
// reference moved its own way; the search finds both fields' reference
// field and vector and offers field prediction, within the window the
// format allows.
TEST(MotionEstimation, FieldSearchFollowsEachFieldToItsReferenceField) {
    struct FieldMotion {
        int select, dx, dy;  // reference field; displacement in samples and field lines
    };
    struct Case {
        const char *name;
        bool mpeg2, quarter;
        FieldMotion top, bottom;
    } cases[] = {
        {"mpeg4 apart", false, false, {0, 3, 0}, {1, -3, 0}},
        {"mpeg4 crossed", false, false, {1, 2, -1}, {0, -2, 1}},
        {"mpeg4 quarter crossed", false, true, {1, -4, 1}, {0, 5, -1}},
        {"mpeg2 apart", true, false, {0, -2, 1}, {1, 4, 0}},
        {"mpeg2 crossed", true, false, {1, 3, 0}, {0, -3, -1}},
    };
    for (const Case &c : cases)
        for (const MethodCase &method : methods) {
            const std::string name = std::string(c.name) + " " + method.name;
            const int w = 96, h = 64;
            Search t(w, h, !c.mpeg2, c.quarter, 16);
            if (c.mpeg2) t.s->output_format = MpegVideoFormat::Mpeg1;
            t.s->flags |= CodecFlag::InterlacedMotion;
            t.s->picture_structure = 3;
            t.s->motion_estimation_method = method.method;
            t.previous.fill([](int x, int y) { return sample(texture(x, y, 0)); });
            // Source line 2l + i is line l + dy of reference field select, moved dx.
            t.source.fill([&](int x, int y) {
                const FieldMotion &m = (y & 1) ? c.bottom : c.top;
                const int l = (y - (y & 1)) / 2;
                return sample(texture(x + m.dx, 2 * (l + m.dy) + m.select, 0));
            });
            t.run_p();
            if (c.quarter) {
                // Quarter-sample layers keep to frame prediction (xvidcore's
                // decoder reads their field vectors otherwise).
                for (int y = 0; y < t.s->macroblock_rows; y++)
                    for (int x = 0; x < t.s->macroblock_columns; x++)
                        EXPECT_FALSE(t.s->macroblock_kinds[t.xy(x, y)] & MacroblockCandidate::FieldInter) << name;
                continue;
            }
            const int unit = 2;
            int found = 0, total = 0;
            for (int y = 0; y < t.s->macroblock_rows; y++)
                for (int x = 0; x < t.s->macroblock_columns; x++) {
                    const int xy = t.xy(x, y);
                    const std::string where = name + " mb " + std::to_string(x) + "," + std::to_string(y);
                    bool exact = (t.s->macroblock_kinds[xy] & MacroblockCandidate::FieldInter) != 0;
                    for (int i = 0; i < 2; i++) {
                        const FieldMotion &m = i ? c.bottom : c.top;
                        const int select = t.s->motion_vector_tables.p_field_select[i][xy];
                        const int16_t *v = t.s->motion_vector_tables.p_field[i][select][xy];
                        exact &= select == m.select && v[0] == m.dx * unit && v[1] == m.dy * unit;
                        if (c.mpeg2) {
                            // Vectors of either field keep the block, interpolation
                            // included, inside that field of the picture.
                            for (int j = 0; j < 2; j++) {
                                const int16_t *u = t.s->motion_vector_tables.p_field[i][j][xy];
                                EXPECT_GE(16 * x * unit + u[0], 0) << where;
                                EXPECT_GE(8 * y * unit + u[1], 0) << where;
                                EXPECT_LE(16 * x * unit + u[0], (w - 16) * unit) << where;
                                EXPECT_LE(8 * y * unit + u[1], (h / 2 - 8) * unit) << where;
                            }
                        }
                    }
                    // Frame prediction cannot follow fields that part: field
                    // prediction is the one candidate of the simple decision.
                    if (exact) {
                        EXPECT_EQ(t.s->macroblock_kinds[xy], MacroblockCandidate::FieldInter) << where;
                        EXPECT_TRUE(t.types[size_t(xy + t.s->macroblock_pitch + 1)] & MacroblockType::Interlaced)
                            << where;
                    }
                    found += exact;
                    total++;
                }
            // The restricted window of MPEG-2 keeps the edge macroblocks off
            // some of their true vectors.
            EXPECT_GE(found, c.mpeg2 ? total / 3 : total - 2) << name;
        }
}
