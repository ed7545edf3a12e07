// Macroblock prediction against a plain per-sample model: edge replication of
// the reference (the border a reference carries, or the emulated edge), the
// H.263 bilinear half-sample average and the chroma vector rules, on small
// random reference planes. The references sit inside a guard of zero bytes,
// so a read past the memory a reference really has changes the prediction;
// the fuzz loop uses exactly sized allocations for the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/h261_decoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "dsp/dsp_kit.h"

namespace {

// Luma samples of replicated margin on each side of a reference that does not use emulated edges;
// the chroma planes get half of it. It matches the lower clamp of -16 in
// expect_four_vector_prediction, so changing one means checking the other.
constexpr int BORDER = 16;

// One reference plane: w x h valid samples (w, h the picture's coded size),
// memory covering the macroblock-aligned size plus `border` samples each
// side, plus `guard` zero bytes around all of it.
struct Plane {
    // The pitch covers the aligned width plus both borders. A 48 sample wide luma plane has pitch
    // 80 with a border of 16 and pitch 48 without one, where column -1 of a row is the last sample
    // of the row above.
    int w = 0, h = 0, aligned_w = 0, aligned_h = 0, border = 0, pitch = 0;
    std::vector<uint8_t> memory;
    // Points at sample (0, 0) inside `memory`, so negative coordinates down to -border are valid
    // offsets. A copied Plane would keep pointing into the vector it was copied from, and build()
    // sets the pointer again after each reallocation.
    uint8_t *origin = nullptr;

    // Fills the aligned area with noise, then overwrites everything outside the valid size through
    // at(). That works in place because at() reads valid samples only and the second pass never
    // writes one of those.
    void build(int width, int height, int aligned_width, int aligned_height, int border_samples, int guard,
               std::mt19937 &rng) {
        w = width;
        h = height;
        aligned_w = aligned_width;
        aligned_h = aligned_height;
        border = border_samples;
        pitch = aligned_w + 2 * border;
        const int rows = aligned_h + 2 * border;
        // The guard is one run of bytes before the first row and one after the last, not a margin
        // on each row. A read past a row's end therefore lands in the neighbouring row, and only
        // reads beyond the first or last row meet zeros.
        memory.assign(static_cast<size_t>(rows) * pitch + 2 * guard, 0);
        origin = memory.data() + guard + border * pitch + border;
        // Samples stay within 16 to 239, so a zero from the guard, or the fill value 7 that one
        // test uses, can never pass for a reference sample.
        std::uniform_int_distribution<int> sample(16, 239);
        for (int y = 0; y < aligned_h; y++)
            for (int x = 0; x < aligned_w; x++) origin[y * pitch + x] = static_cast<uint8_t>(sample(rng));
        // Past the valid size (up to the aligned size and through the
        // border) every sample repeats the nearest valid one, as the margin
        // extension of a reference picture leaves it.
        for (int y = -border; y < aligned_h + border; y++)
            for (int x = -border; x < aligned_w + border; x++)
                if (x < 0 || y < 0 || x >= w || y >= h) origin[y * pitch + x] = static_cast<uint8_t>(at(x, y));
    }
    // The sample the model predicts from: positions outside the valid area
    // replaced by the nearest valid sample.
    int at(int x, int y) const {
        // Clamping before indexing makes every int position legal, which lets the models ask for
        // neighbours at x + 1 or y + 1 without checking. With w = 48, both 48 and 5000 read column
        // 47, and -5 reads column 0.
        x = x < 0 ? 0 : (x >= w ? w - 1 : x);
        y = y < 0 ? 0 : (y >= h ? h - 1 : y);
        return origin[y * pitch + x];
    }
};

// Bilinear half-sample value at half-sample position (hx, hy) of a plane (H.263 6.1.2).
int half_sample(const Plane &p, int hx, int hy, bool truncating = false) {
    // The right shift floors, so the low bit is always a step to the right or down: hx = -1 gives
    // x = -1 with the half bit set, midway between columns -1 and 0. `r` lowers the rounding term
    // by one, so samples 10, 10, 11, 11 average to 11 normally and to 10 when truncating.
    const int x = hx >> 1, y = hy >> 1, r = truncating ? 1 : 0;
    const int a = p.at(x, y);
    if (!(hx & 1) && !(hy & 1)) return a;
    if (!(hy & 1)) return (a + p.at(x + 1, y) + 1 - r) >> 1;
    if (!(hx & 1)) return (a + p.at(x, y + 1) + 1 - r) >> 1;
    return (a + p.at(x + 1, y) + p.at(x, y + 1) + p.at(x + 1, y + 1) + 2 - r) >> 2;
}

// Owns everything the state points at: session, planes, tables and buffers. The state holds raw
// pointers into these members, so a Fixture must not be copied or moved, and its vectors must not
// be resized once the constructor has run. Tests set position, layout and vectors through `->`,
// call predict(), then compare predicted() with a model.
struct Fixture {
    int width, height, columns, rows;
    bool edges_emulated;
    std::mt19937 rng;
    // An H.261 state holds the block-video state first; the loop filter reads its macroblock type.
    std::unique_ptr<H261State> h261 = std::make_unique<H261State>();
    // Initialized from h261, so it has to stay declared after it: members are initialized in
    // declaration order.
    MpegVideoState *const state = &h261->s;
    CodecSession session{};
    Plane ref[3];
    std::vector<uint8_t> out[3];  // destination planes of the picture size
    int out_pitch[3];
    std::vector<uint8_t> emulation, scratch;
    std::vector<int16_t> vector_table;
    std::vector<uint32_t> type_table;

    // border < 0: the pool's border (none when edges are emulated).
    Fixture(int w, int h, bool emulated, int guard = 64, uint32_t seed = 1)
        : width(w), height(h), columns((w + 15) / 16), rows((h + 15) / 16), edges_emulated(emulated), rng(seed) {
        MpegVideoState *s = state;
        EXPECT_EQ(dsp_kit_init(&s->dsp_kit, &session), 0);
        s->session = &session;
        s->width = w;
        s->height = h;
        s->edge_x = w;
        s->edge_y = h;
        s->macroblock_columns = columns;
        s->macroblock_rows = rows;
        // Both table pitches hold one spare column, so a 48 sample wide picture has 4 macroblock
        // types and 7 block vectors to a row. Tests must index the tables with these pitches and
        // not with the column count.
        s->macroblock_pitch = columns + 1;
        s->block8_pitch = 2 * columns + 1;
        s->output_format = MpegVideoFormat::H263;
        s->codec_id = CodecIdentifier::None;
        s->picture_structure = 3;
        s->picture_type = PictureType::Predicted;
        s->chroma_horizontal_shift = s->chroma_vertical_shift = 1;
        s->chroma_format = 1;
        s->flags = emulated ? uint32_t{CodecFlag::EmulatedEdges} : 0u;
        // The border has to agree with the EmulatedEdges flag set just above. With the flag the
        // planes end at the macroblock-aligned size, and nothing outside them may be read.
        const int border = emulated ? 0 : BORDER;
        ref[0].build(w, h, 16 * columns, 16 * rows, border, guard, rng);
        // Odd sizes have the chroma sample of their last luma column and row.
        for (int i = 1; i < 3; i++)
            ref[i].build((w + 1) >> 1, (h + 1) >> 1, 8 * columns, 8 * rows, border / 2, guard, rng);
        s->luma_pitch = ref[0].pitch;
        s->chroma_pitch = ref[1].pitch;
        // The current picture's own planes serve as the other field's reference.
        for (int i = 0; i < 3; i++) s->this_picture.picture.planes[i] = ref[i].origin;
        s->this_picture.picture.line_sizes[0] = ref[0].pitch;
        s->this_picture.picture.line_sizes[1] = s->this_picture.picture.line_sizes[2] = ref[1].pitch;
        // Sized in whole rows of the luma pitch because edge_emulate_block writes its rows at the
        // pitch of the source, not packed to the width of the block.
        emulation.assign(static_cast<size_t>(28) * ref[0].pitch, 0);
        scratch.assign(static_cast<size_t>(16) * ref[0].pitch, 0);
        s->edge_emulation_buffer = emulation.data();
        s->prediction_scratch = scratch.data();
        for (int i = 0; i < 3; i++) {
            // Output planes use the reference pitch, because the prediction call receives
            // destination pointers but no pitch of their own. They have no border, only the rows
            // of the macroblock-aligned picture.
            out_pitch[i] = ref[i].pitch;
            out[i].assign(static_cast<size_t>(ref[i].pitch) * (16 * rows >> (i ? 1 : 0)), 0);
        }
        // Vector and type tables with their spare row and column.
        vector_table.assign(static_cast<size_t>(2) * (2 * rows + 1) * s->block8_pitch, 0);
        // Every entry starts as intra, including the spare row and column, so a neighbour above or
        // to the left of the picture looks intra until a test writes something else.
        type_table.assign(static_cast<size_t>(rows + 1) * s->macroblock_pitch, MacroblockType::Intra4x4);
        // The pointer skips the spare row and the spare column, so index -1 in either direction
        // stays inside the table. For 3 x 2 macroblocks the table holds 35 vectors, block (0, 0)
        // is entry 8 and the last block (5, 3) is entry 34.
        s->this_picture.motion_vectors[0] = reinterpret_cast<int16_t(*)[2]>(vector_table.data()) + s->block8_pitch + 1;
        s->this_picture.macroblock_types = type_table.data() + s->macroblock_pitch + 1;
    }

    // Makes `f->` reach the decoder state while `f.` reaches the fixture itself, so `f->width` and
    // `f.width` are two separate fields.
    MpegVideoState *operator->() { return state; }

    // Finds the current macroblock from the state's macroblock_x and macroblock_y at the time of
    // the call. The position must be set before predict() and left alone until the results have
    // been read.
    uint8_t *dest(int plane) {
        const int size = plane ? 8 : 16;
        return out[plane].data() + state->macroblock_y * size * out_pitch[plane] + state->macroblock_x * size;
    }
    int predicted(int plane, int i, int j) { return dest(plane)[j * out_pitch[plane] + i]; }

    // Runs the dispatcher with the store tables unless the caller passes others. The references
    // are always the plane origins, and the vector of the macroblock moves the read position from
    // there. The 0 after the destinations goes with vectors[0], the list that the comparing tests
    // fill.
    void predict(RowPredictionRoutine (*T)[4] = nullptr, FixedPredictionRoutine (*Q)[16] = nullptr) {
        MpegVideoState *s = state;
        uint8_t *reference[3] = {ref[0].origin, ref[1].origin, ref[2].origin};
        block_video_encoder_motion_compensate(s, dest(0), dest(1), dest(2), 0, reference,
                                              T ? T : s->dsp_kit.half_pel_store, Q ? Q : s->dsp_kit.quarter_pel_store);
    }

    // Sets whole planes and not only the current macroblock, so a prediction that writes nothing,
    // or that averages with the old content, becomes visible.
    void fill_destination(uint8_t value) {
        for (auto &plane : out) std::fill(plane.begin(), plane.end(), value);
    }
};

struct Position {
    int mb_x, mb_y, vx, vy;
};

// Vectors (half samples) of every position class on a 3x2 macroblock
// picture: inside, crossing each edge, wholly outside each side and corner,
// far off, and huge.
const Position half_positions[] = {
    {1, 0, 0, 0},       {1, 1, 3, -1},         {0, 0, -1, -1},
    {0, 1, -5, 7},      {2, 0, 1, 0},          {2, 1, 9, 3},
    {0, 0, -40, 0},     {2, 0, 40, 1},         {1, 0, 1, -40},
    {1, 1, 0, 41},      {0, 0, -41, -41},      {2, 1, 41, 41},
    {1, 0, -400, 3},    {1, 1, 5, 900},        {0, 1, -31, -33},
    {2, 0, 1 << 20, 0}, {1, 1, 0, -(1 << 24)}, {1, 0, INT32_MAX, INT32_MIN},
    {0, 0, -33, 31},
};

// Runs each position for two chroma rules, with and without a border, on even and odd picture
// sizes. The expectation is the same with a border and with emulated edges, as both have to look
// like endless replication of the edge samples.
TEST(BlockVideoMotionCompensationTest, HalfSampleSingleVectorMatchesTheModelEverywhere) {
    // MPEG-4 Part 2 and H.263 share the H.263 chroma rule; then plain 4:2:0.
    for (int format : {MpegVideoFormat::H263, MpegVideoFormat::Mpeg1}) {
        // Bit 0 selects emulated edges and bit 1 the odd size. 47 x 29 still rounds up to 3 x 2
        // macroblocks, so the same position list fits both sizes.
        for (int odd = 0; odd < 4; odd++) {
            const bool emulated = odd & 1;
            Fixture f(odd & 2 ? 47 : 48, odd & 2 ? 29 : 32, emulated);
            f->output_format = format;
            for (const Position &c : half_positions) {
                f->macroblock_x = c.mb_x;
                f->macroblock_y = c.mb_y;
                f->vector_layout = VectorLayout::Single;
                f->vectors[0][0][0] = c.vx;
                f->vectors[0][0][1] = c.vy;
                f.predict();
                // The dispatcher bounds vectors far outside; the block stays wholly outside.
                const int vx = std::clamp(c.vx, -4 * (8192 + 64), 4 * (8192 + 64));
                const int vy = std::clamp(c.vy, -4 * (8192 + 64), 4 * (8192 + 64));
                // A macroblock step is 32 half samples and a sample step is 2. For macroblock 1, i
                // = 3 and vx = 3 the position is 32 + 6 + 3 = 41, halfway between columns 20 and
                // 21.
                for (int j = 0; j < 16; j++)
                    for (int i = 0; i < 16; i++)
                        ASSERT_EQ(f.predicted(0, i, j),
                                  half_sample(f.ref[0], 32 * c.mb_x + 2 * i + vx, 32 * c.mb_y + 2 * j + vy))
                            << "format " << format << " mb " << c.mb_x << "," << c.mb_y << " v " << c.vx << "," << c.vy
                            << " at " << i << "," << j;
                // Chroma displacement in chroma half samples.
                int cx, cy;
                if (format == MpegVideoFormat::H263) {
                    // H.263 6.1.1: luma vector / 2, quarter positions to the half sample.
                    cx = 2 * (vx >> 2) + ((vx & 3) != 0);
                    // Any remainder becomes exactly one half sample, counted upward from the
                    // floored whole position. So 7 gives 2 * 1 + 1 = 3, -1 gives 2 * -1 + 1 = -1,
                    // and 4 gives 2, one whole chroma sample.
                    cy = 2 * (vy >> 2) + ((vy & 3) != 0);
                } else {
                    // Division truncates toward zero where a shift would floor: -5 becomes -2 and
                    // not -3, and -1 becomes 0. These are half samples of the chroma plane, used
                    // without further rounding.
                    cx = vx / 2;
                    cy = vy / 2;
                }
                for (int plane = 1; plane < 3; plane++)
                    for (int j = 0; j < 8; j++)
                        for (int i = 0; i < 8; i++)
                            ASSERT_EQ(f.predicted(plane, i, j),
                                      half_sample(f.ref[plane], 16 * c.mb_x + 2 * i + cx, 16 * c.mb_y + 2 * j + cy))
                                << "chroma of v " << c.vx << "," << c.vy;
                // This check does not go through half_sample. From macroblock column 1, a vector
                // of -400 half samples moves the block to columns -184 to -169, so all sixteen
                // samples of a row must be equal.
                if (c.vx == -400) {
                    // Wholly left: every row repeats the leftmost sample.
                    for (int j = 0; j < 16; j++)
                        for (int i = 0; i < 16; i++) ASSERT_EQ(f.predicted(0, i, j), f.predicted(0, 0, j));
                }
            }
        }
    }
}

// One field of a frame plane: rows 2 y + parity, the frame's edge replication.
struct FieldView {
    // Held by reference, so a view must not outlive its plane. The tests build one as a temporary
    // inside each call.
    const Plane &frame;
    int parity;
    // Clamping happens on frame rows after the field row has been converted. Field row 16 of the
    // even field in a 32 row frame is frame row 32, which clamps to 31, a row of the odd field.
    // Replication outside the picture therefore ignores parity.
    int at(int x, int y) const { return frame.at(x, 2 * y + parity); }
};

// Same average as half_sample, without the truncating variant, but one row down means one row of
// the same field. All four samples are fetched up front, which is harmless because at() accepts
// any position.
int field_half_sample(const FieldView &f, int hx, int hy) {
    const int x = hx >> 1, y = hy >> 1;
    const int a = f.at(x, y), b = f.at(x + 1, y), c = f.at(x, y + 1), d = f.at(x + 1, y + 1);
    switch ((hx & 1) + 2 * (hy & 1)) {
    case 0: return a;
    case 1: return (a + b + 1) >> 1;
    case 2: return (a + c + 1) >> 1;
    default: return (a + b + c + d + 2) >> 2;
    }
}

// Each field of the macroblock is predicted as a block 16 samples wide and 8 rows high, and its
// rows go to every second output row. The first two vectors of a set serve the same-parity or
// selected field, and the last two are used by dual prime only.
TEST(BlockVideoMotionCompensationTest, FieldAndDualPrimeFramePredictionsInterleaveTheFields) {
    Fixture f(48, 32, false);
    // (vx, vy) per field in half samples of the field; the last pair far below.
    const int vectors[][4][2] = {{{3, -2}, {-5, 1}, {0, 0}, {7, 3}},
                                 {{1, 1}, {2, 5}, {-3, -3}, {6, -1}},
                                 {{-40, 30}, {41, 100}, {1, -60}, {0, 1}}};
    for (int layout : {VectorLayout::Field, VectorLayout::DualPrime}) {
        for (const auto &v : vectors) {
            for (int mb = 0; mb < 6; mb++) {
                f->macroblock_x = mb % 3;
                f->macroblock_y = mb / 3;
                f->vector_layout = layout;
                // The selectors are crossed: even output rows come from the odd reference field
                // and odd rows from the even one. Code that ignored the selector and used the
                // field of equal parity would give different samples.
                f->field_select[0][0] = 1;
                f->field_select[0][1] = 0;
                for (int k = 0; k < 4; k++) {
                    f->vectors[0][k][0] = v[k][0];
                    f->vectors[0][k][1] = v[k][1];
                }
                f.predict();
                for (int parity = 0; parity < 2; parity++) {
                    // Field prediction: field `parity` from the selected field;
                    // dual prime: the same-parity field averaged with the other.
                    auto luma = [&](int sel, const int *w, int i, int j) {
                        // Vertically a macroblock covers 8 rows of a field, so its step is 16 half
                        // samples while the horizontal step stays 32.
                        return field_half_sample(FieldView{f.ref[0], sel}, 32 * f->macroblock_x + 2 * i + w[0],
                                                 16 * f->macroblock_y + 2 * j + w[1]);
                    };
                    auto chroma = [&](int plane, int sel, const int *w, int i, int j) {
                        // Horizontal and vertical parts both follow the H.263 rule used for frame
                        // vectors. The vertical result counts half samples of a chroma field,
                        // where a macroblock covers 4 rows, hence the step of 8 below.
                        const int cx = 2 * (w[0] >> 2) + ((w[0] & 3) != 0), cy = 2 * (w[1] >> 2) + ((w[1] & 3) != 0);
                        return field_half_sample(FieldView{f.ref[plane], sel}, 16 * f->macroblock_x + 2 * i + cx,
                                                 8 * f->macroblock_y + 2 * j + cy);
                    };
                    for (int j = 0; j < 8; j++)
                        for (int i = 0; i < 16; i++) {
                            // Dual prime rounds twice: each field prediction is first rounded to a
                            // whole value, then the two are averaged with halves rounded up.
                            // Summing unrounded values would differ in some samples.
                            int expected;
                            if (layout == VectorLayout::Field)
                                expected = luma(f->field_select[0][parity], v[parity], i, j);
                            else
                                expected =
                                    (luma(parity, v[parity], i, j) + luma(parity ^ 1, v[2 + parity], i, j) + 1) >> 1;
                            ASSERT_EQ(f.predicted(0, i, 2 * j + parity), expected)
                                << "layout " << layout << " mb " << mb << " parity " << parity << " at " << i << ","
                                << j;
                        }
                    // A chroma block has 8 rows, so each parity owns 4 of them, and j runs over
                    // field rows just as in the luma loop.
                    for (int plane = 1; plane < 3; plane++)
                        for (int j = 0; j < 4; j++)
                            for (int i = 0; i < 8; i++) {
                                int expected;
                                if (layout == VectorLayout::Field)
                                    expected = chroma(plane, f->field_select[0][parity], v[parity], i, j);
                                else
                                    expected = (chroma(plane, parity, v[parity], i, j) +
                                                chroma(plane, parity ^ 1, v[2 + parity], i, j) + 1) >>
                                               1;
                                ASSERT_EQ(f.predicted(plane, i, 2 * j + parity), expected)
                                    << "chroma layout " << layout << " mb " << mb << " parity " << parity;
                            }
                }
            }
        }
    }
}

TEST(BlockVideoMotionCompensationTest, H261ChromaTakesWholeSamplesAndTheLoopFilterSmoothsThePrediction) {
    Fixture f(48, 32, false);
    f->output_format = MpegVideoFormat::H261;
    f->vector_layout = VectorLayout::Single;
    // Whole-sample luma vectors (in half samples); chroma halves them toward zero.
    const int vectors[][2] = {{0, 0}, {2, -2}, {-2, 6}, {-6, -10}, {14, 4}, {-30, 30}};
    // One buffer with a fixed pitch of 16 serves all planes; for chroma only the top left 8 x 8
    // samples are used.
    std::vector<uint8_t> expected(16 * 16);
    for (int filter = 0; filter < 2; filter++) {
        f.h261->macroblock_type = filter ? H261TypeFlag::LoopFilter : 0;
        for (const auto &v : vectors) {
            f->macroblock_x = 1;
            f->macroblock_y = 1;
            f->vectors[0][0][0] = v[0];
            f->vectors[0][0][1] = v[1];
            // These are the same addresses that predict() passes as destinations. dest() depends
            // on the macroblock position, so this has to follow the assignments of macroblock_x
            // and macroblock_y.
            for (int plane = 0; plane < 3; plane++) f->output_planes[plane] = f.dest(plane);
            f.predict();
            for (int plane = 0; plane < 3; plane++) {
                // Luma vectors are even, so halving them is exact; the division by 4 for chroma
                // drops any fraction toward zero. The vector (-6, -10) moves luma by (-3, -5) and
                // chroma by (-1, -2).
                const int n = plane ? 8 : 16, dx = plane ? v[0] / 4 : v[0] / 2, dy = plane ? v[1] / 4 : v[1] / 2;
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < n; i++)
                        expected[j * 16 + i] = static_cast<uint8_t>(f.ref[plane].at(n + i + dx, n + j + dy));
                // The filter works on 8 x 8 blocks, four in luma and one in each chroma plane;
                // luma block 3 starts at offset 128 + 8 = 136. The model calls the kit's own
                // routine, so this checks which blocks are smoothed and in what place, not the
                // filter arithmetic.
                if (filter)
                    for (int b = 0; b < n * n / 64; b++)
                        f->dsp_kit.h261_smooth_block(&expected[(b >> 1) * 8 * 16 + (b & 1) * 8], 16);
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < n; i++)
                        ASSERT_EQ(f.predicted(plane, i, j), expected[j * 16 + i])
                            << "plane " << plane << " v " << v[0] << "," << v[1] << " filter " << filter;
            }
        }
    }
}

TEST(BlockVideoMotionCompensationTest, MpegVideoHoldsVectorsOutsideThePictureAtItsEdge) {
    Fixture f(48, 32, false);
    f->output_format = MpegVideoFormat::Mpeg1;
    // The codec id matters next to the format. The single vector test uses the Mpeg1 format with
    // the id None and expects positions outside the picture to be replicated, whereas here the
    // block is held inside.
    f->codec_id = CodecIdentifier::Mpeg2Video;
    f->macroblock_x = 0;
    f->macroblock_y = 0;
    f->vector_layout = VectorLayout::Single;
    // Half a sample left of the picture, then far below it: whole samples at the edge.
    const int vectors[2][2] = {{-1, 0}, {0, 100}};
    for (const auto &v : vectors) {
        f->vectors[0][0][0] = v[0];
        f->vectors[0][0][1] = v[1];
        // 7 lies below the sample range of the planes, so an output sample that was not written
        // cannot match by chance.
        f.fill_destination(7);
        f.predict();
        // The vector of 100 half samples asks for row 50. The block is held at row 16, the last
        // one where 16 rows still fit into 32, so its bottom row is row 31. Chroma is held at row
        // 8 accordingly.
        const int row = v[1] ? 16 : 0;
        EXPECT_EQ(f.predicted(0, 3, 3), f.ref[0].at(3, row + 3));
        EXPECT_EQ(f.predicted(0, 15, 15), f.ref[0].at(15, row + 15));
        EXPECT_EQ(f.predicted(1, 3, 3), f.ref[1].at(3, row / 2 + 3));
    }
    // A vector that stays inside must still be followed: 2 half samples are one whole sample to
    // the right.
    f->vectors[0][0][0] = 2;
    f->vectors[0][0][1] = 0;
    f.predict();
    EXPECT_EQ(f.predicted(0, 0, 0), f.ref[0].at(1, 0));
}

TEST(BlockVideoMotionCompensationTest, UnknownLayoutWritesNothing) {
    Fixture f(48, 32, false);
    f->macroblock_x = 1;
    f->vector_layout = 5;
    f.fill_destination(99);
    f.predict();
    for (int plane = 0; plane < 3; plane++)
        for (uint8_t v : f.out[plane]) ASSERT_EQ(v, 99);
    // No refill is needed, because the loop above has just proved that all samples are still 99.
    f->vector_layout = -1;
    f.predict();
    for (uint8_t v : f.out[0]) ASSERT_EQ(v, 99);
}

// The model of four half-sample vectors: each 8x8 block at its clamped
// position (half position dropped where clamped to the far edge), chroma from
// the sum of the vectors rounded by H.263 Table 16.
int table16_chroma(int sum) {
    // Working on the magnitude makes the rounding symmetric around zero, so -4 gives -1 just as 4
    // gives 1. Shifting the negative sum directly would favour one direction.
    const int magnitude = sum < 0 ? -sum : sum;
    const int fraction = magnitude % 16;
    const int units = 2 * (magnitude / 16) + (fraction < 3 ? 0 : (fraction < 14 ? 1 : 2));
    return sum < 0 ? -units : units;
}

// Compares the macroblock at the state's current position, so it must be called right after
// predict(). A failing ASSERT_EQ in here leaves only this helper, and the calling test goes on
// with its next case.
void expect_four_vector_prediction(Fixture &f, const int v[4][2], const char *what) {
    const int w = f->width, h = f->height;
    for (int k = 0; k < 4; k++) {
        // Bit 0 of k is the block column and bit 1 the block row. The shift floors and the low bit
        // keeps the half: -41 becomes -21 plus one half.
        int x = 16 * f->macroblock_x + 8 * (k & 1) + (v[k][0] >> 1),
            y = 16 * f->macroblock_y + 8 * (k >> 1) + (v[k][1] >> 1);
        int fx = v[k][0] & 1, fy = v[k][1] & 1;
        x = std::clamp(x, -16, w);
        y = std::clamp(y, -16, h);
        // Dropping the half does not change the expected values, since all columns from w onward
        // repeat one sample and the average of equal samples is that sample. It only keeps the
        // model in step with the rule stated above table16_chroma.
        if (x == w) fx = 0;
        if (y == h) fy = 0;
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++)
                ASSERT_EQ(f.predicted(0, 8 * (k & 1) + i, 8 * (k >> 1) + j),
                          half_sample(f.ref[0], 2 * (x + i) + fx, 2 * (y + j) + fy))
                    << what << " block " << k << " v " << v[k][0] << "," << v[k][1] << " at " << i << "," << j;
    }
    // The sum uses the vectors as given, not the clamped block positions, so one far vector also
    // moves the chroma block as a whole.
    int sx = 0, sy = 0;
    for (int k = 0; k < 4; k++) {
        sx += v[k][0];
        sy += v[k][1];
    }
    const int ax = table16_chroma(sx), ay = table16_chroma(sy);
    // The chroma limits are half the luma size rounded down. For a width of 45 that is column 22,
    // the last valid one of the 23 column plane, so a block held there already consists of that
    // one repeated column.
    int x = std::clamp(8 * f->macroblock_x + (ax >> 1), -8, w / 2),
        y = std::clamp(8 * f->macroblock_y + (ay >> 1), -8, h / 2);
    const int fx = x == w / 2 ? 0 : ax & 1, fy = y == h / 2 ? 0 : ay & 1;
    for (int plane = 1; plane < 3; plane++)
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++)
                ASSERT_EQ(f.predicted(plane, i, j), half_sample(f.ref[plane], 2 * (x + i) + fx, 2 * (y + j) + fy))
                    << what << " chroma sum " << sx << "," << sy;
}

TEST(BlockVideoMotionCompensationTest, FourHalfSampleVectorsStayInsideReferenceMemory) {
    // Bordered references read the border at the clamped positions; without
    // a border the blocks must be emulated even when unrestricted vectors
    // are off (a damaged stream's vectors are not restricted): the zero guard
    // around the planes would otherwise show in the prediction.
    const int sets[][4][2] = {
        {{0, 0}, {1, 1}, {-3, 2}, {4, -5}},       {{-40, -40}, {-41, -39}, {-60, 3}, {-33, -33}},
        {{50, 1}, {51, 49}, {3, 60}, {77, 77}},   {{-2000, 0}, {0, 2000}, {2000, -2000}, {31, 31}},
        {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}}, {{7, -9}, {-13, 11}, {15, 15}, {-17, -3}},
    };
    for (int odd = 0; odd < 4; odd++) {
        const bool emulated = odd & 1;
        // The expected prediction is the same for both values: the switch must not decide whether
        // a block near the edge is read safely from a reference without a border.
        for (bool unrestricted : {false, true}) {
            Fixture f(odd & 2 ? 45 : 48, odd & 2 ? 31 : 32, emulated);
            f->unrestricted_vectors = unrestricted;
            f->vector_layout = VectorLayout::FourBlocks;
            for (int mb = 0; mb < 6; mb++) {
                f->macroblock_x = mb % 3;
                f->macroblock_y = mb / 3;
                for (const auto &set : sets) {
                    for (int k = 0; k < 4; k++) {
                        f->vectors[0][k][0] = set[k][0];
                        f->vectors[0][k][1] = set[k][1];
                    }
                    f.predict();
                    expect_four_vector_prediction(f, set, emulated ? "emulated edges" : "bordered");
                }
            }
        }
    }
}

// With equal vectors all predictions of a sample are the same value p. The blending weights add up
// to 8, so (8 * p + 4) >> 3 is p again and the four vector model applies unchanged.
TEST(BlockVideoMotionCompensationTest, OverlappedWithFiveEqualVectorsIsThePlainBlockPrediction) {
    Fixture f(48, 32, true);
    f->overlapped_compensation = 1;
    f->unrestricted_vectors = 1;
    const int vectors[][2] = {{0, 0}, {3, -5}, {-37, 21}, {61, 61}};
    for (const auto &v : vectors) {
        // Every block of the picture carries the same vector and is inter.
        for (int by = 0; by < 2 * f.rows; by++)
            for (int bx = 0; bx < 2 * f.columns; bx++) {
                // Overlapped prediction takes its vectors from the picture's table. This test
                // never fills `vectors`, so a path reading that array would fail for the nonzero
                // cases.
                f->this_picture.motion_vectors[0][bx + by * f->block8_pitch][0] = static_cast<int16_t>(v[0]);
                f->this_picture.motion_vectors[0][bx + by * f->block8_pitch][1] = static_cast<int16_t>(v[1]);
            }
        // Only entries of the picture itself become inter. The spare row and column keep zero
        // vectors and the intra type, so blocks at the top and left have to fall back to their own
        // vector; blending in the zero vectors would break the match.
        for (int my = 0; my < f.rows; my++)
            for (int mx = 0; mx < f.columns; mx++)
                f->this_picture.macroblock_types[mx + my * f->macroblock_pitch] = MacroblockType::Size16x16 |
                                                                                  MacroblockType::Forward0;
        for (int mb = 0; mb < 6; mb++) {
            f->macroblock_x = mb % 3;
            f->macroblock_y = mb / 3;
            f->vector_layout = 5;  // the overlapped path does not look at it
            f.predict();
            const int set[4][2] = {{v[0], v[1]}, {v[0], v[1]}, {v[0], v[1]}, {v[0], v[1]}};
            expect_four_vector_prediction(f, set, "overlapped");
        }
    }
}

TEST(BlockVideoMotionCompensationTest, OverlappedBlendsNeighbourPredictionsByTheWeightTable) {
    Fixture f(48, 32, false);
    f->overlapped_compensation = 1;
    f->macroblock_x = 1;
    f->macroblock_y = 1;
    // Own vectors differ per block; left is intra (repeats own), above and right inter.
    auto mv = [&](int bx, int by, int x, int y) {
        // Coordinates count 8 x 8 blocks over the whole picture. Macroblock (1, 1) owns blocks (2,
        // 2) to (3, 3), row 1 belongs to the macroblock above and column 4 to the one on the
        // right.
        f->this_picture.motion_vectors[0][bx + by * f->block8_pitch][0] = static_cast<int16_t>(x);
        f->this_picture.motion_vectors[0][bx + by * f->block8_pitch][1] = static_cast<int16_t>(y);
    };
    mv(2, 2, 2, 0);
    mv(3, 2, -1, 3);
    mv(2, 3, 5, 5);
    mv(3, 3, 0, -4);
    mv(2, 1, -6, 1);
    mv(3, 1, 7, -7);
    mv(4, 2, 9, 2);
    mv(4, 3, -3, -8);
    f->this_picture.macroblock_types[1 + f->macroblock_pitch] = MacroblockType::Size8x8;
    // The macroblock above is marked 16x16 although its two lower blocks carry different vectors.
    // The model expects each upper block to use the vector of the block directly above it.
    f->this_picture.macroblock_types[1] = MacroblockType::Size16x16;
    f->this_picture.macroblock_types[2 + f->macroblock_pitch] = MacroblockType::Size8x8;
    // The left macroblock keeps the zero vectors of the table. If it were not treated as intra,
    // those zeros would enter the left half of the blocks and differ from the block's own vector.
    f->this_picture.macroblock_types[f->macroblock_pitch] = MacroblockType::Intra4x4;
    f.predict();
    // H.263 Annex F weights of the own (H0), above/below (H1) and left/right (H2) predictions.
    static const int h0[8][8] = {{4, 5, 5, 5, 5, 5, 5, 4}, {5, 5, 5, 5, 5, 5, 5, 5}, {5, 5, 6, 6, 6, 6, 5, 5},
                                 {5, 5, 6, 6, 6, 6, 5, 5}, {5, 5, 6, 6, 6, 6, 5, 5}, {5, 5, 6, 6, 6, 6, 5, 5},
                                 {5, 5, 5, 5, 5, 5, 5, 5}, {4, 5, 5, 5, 5, 5, 5, 4}};
    // The third table is not stored, since the three weights of a sample add up to 8. The corner
    // has 4 + 2, which leaves 2 for the horizontal neighbour; the middle has 6 + 1, which leaves
    // 1.
    static const int h1[8][8] = {{2, 2, 2, 2, 2, 2, 2, 2}, {1, 1, 2, 2, 2, 2, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
                                 {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
                                 {1, 1, 2, 2, 2, 2, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2}};
    const int own[2][2][2] = {{{2, 0}, {-1, 3}}, {{5, 5}, {0, -4}}};
    for (int k = 0; k < 4; k++) {
        const int bx = k & 1, by = k >> 1;
        const int *o = own[by][bx];
        // A lower block takes the vector of the upper block in the same macroblock; an upper block
        // takes the one set for the macroblock above. `right` below follows the same pattern
        // across columns.
        const int above[2] = {by ? own[0][bx][0] : (bx ? 7 : -6), by ? own[0][bx][1] : (bx ? -7 : 1)};
        const int *below = by ? o : own[1][bx];  // below the macroblock its own lower vectors serve
        const int *left = bx ? own[by][0] : o;   // the left macroblock is intra
        const int right[2] = {bx ? (by ? -3 : 9) : own[by][1][0], bx ? (by ? -8 : 2) : own[by][1][1]};
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++) {
                const int x = 16 + 8 * bx + i, y = 16 + 8 * by + j;
                // A neighbour contributes only its vector. The prediction is still taken at the
                // position of the sample being computed, not at the neighbour's position.
                auto pred = [&](const int *v) { return half_sample(f.ref[0], 2 * x + v[0], 2 * y + v[1]); };
                const int vertical = j < 4 ? pred(above) : pred(below);
                const int horizontal = i < 4 ? pred(left) : pred(right);
                // Each prediction is a finished rounded value before weighting, and the 4 rounds
                // the division by 8 to nearest. Weights 4, 2, 2 with predictions 100, 60, 40 give
                // (400 + 120 + 80 + 4) >> 3 = 75.
                const int expected =
                    (h0[j][i] * pred(o) + h1[j][i] * vertical + (8 - h0[j][i] - h1[j][i]) * horizontal + 4) >> 3;
                ASSERT_EQ(f.predicted(0, 8 * bx + i, 8 * by + j), expected) << "block " << k << " at " << i << "," << j;
            }
    }
}

// Quarter-sample prediction: luma as the kit's filter over the replicated
// 17 x 17 window, chroma by the derivation and its defect variants.
TEST(BlockVideoMotionCompensationTest, QuarterSampleSingleVectorAndChromaDerivation) {
    // Vectors are in quarter luma samples. Each case fixes the chroma result as a literal, so the
    // derivation is checked against written numbers and not against a second copy of the formula.
    struct Case {
        int vx, vy;
        uint32_t defects;
        int chroma_x, chroma_y;  // expected chroma displacement in chroma half samples
    };
    // The cases without defect flags agree with halving toward zero followed by the H.263 rule: 7
    // / 2 = 3 gives 1, -9 / 2 = -4 gives -2, and -100 / 2 = -50 gives 2 * -13 + 1 = -25.
    const Case cases[] = {
        {1, 0, 0, 0, 0},                                     // whole chroma column 8 mb_x
        {1, 0, EncoderDefect::QuarterSampleChroma, 1, 0},    // half between 8 mb_x and 8 mb_x + 1
        {-1, 0, 0, 0, 0},                                    // column 8 mb_x
        {-1, 0, EncoderDefect::QuarterSampleChroma, -1, 0},  // half between 8 mb_x - 1 and 8 mb_x
        {0, 1, EncoderDefect::QuarterSampleChroma, 0, 1},
        {7, 0, 0, 1, 0},                                        // 7/8 chroma sample: plain rule to the half
        {7, 0, EncoderDefect::QuarterSampleChromaTable, 2, 0},  // the nearest half sample: the next whole one
        {-7, 0, EncoderDefect::QuarterSampleChromaTable, -2, 0},
        {6, -6, EncoderDefect::QuarterSampleChromaTable, 1, -1},  // ties go to the half sample
        {2, 9, EncoderDefect::QuarterSampleChromaTable | EncoderDefect::QuarterSampleChroma, 1, 2},
        {-9, 3, 0, -2, 1},
        {-100, -100, 0, -25, -25},  // wholly outside
        {137, 70, 0, 34, 17},
    };
    Fixture f(48, 32, false);
    f->quarter_sample_vectors = 1;
    f->vector_layout = VectorLayout::Single;
    std::vector<uint8_t> window(17 * 17), expected(16 * 16);
    for (const Case &c : cases) {
        for (int mb = 0; mb < 6; mb++) {
            f->macroblock_x = mb % 3;
            f->macroblock_y = mb / 3;
            f->workaround_flags = c.defects;
            f->vectors[0][0][0] = c.vx;
            f->vectors[0][0][1] = c.vy;
            f.predict();
            // The floored shift and the two low bits belong together: -9 is three whole samples to
            // the left plus three quarters to the right, -12 + 3. Truncating division would not
            // match the mask for negative vectors.
            const int x0 = 16 * f->macroblock_x + (c.vx >> 2), y0 = 16 * f->macroblock_y + (c.vy >> 2);
            for (int j = 0; j < 17; j++)
                for (int i = 0; i < 17; i++) window[j * 17 + i] = static_cast<uint8_t>(f.ref[0].at(x0 + i, y0 + j));
            // The kit's routine reads a window of one pitch; copy into the model's.
            std::vector<uint8_t> wide(17 * 32), dst(16 * 32);
            // The kit routine takes one pitch for both source and destination, so the packed 17
            // column window is spread over rows of 32 and dst uses 32 as well.
            for (int j = 0; j < 17; j++) std::memcpy(&wide[j * 32], &window[j * 17], 17);
            // The index combines the quarter fraction of x in the low two bits with that of y
            // above them, so (1, 2) selects entry 9. Because the model uses the same routine, this
            // tests the window position and the choice of entry, not the filter taps.
            f->dsp_kit.quarter_pel_store[0][(c.vx & 3) + 4 * (c.vy & 3)](dst.data(), wide.data(), 32);
            for (int j = 0; j < 16; j++)
                for (int i = 0; i < 16; i++)
                    ASSERT_EQ(f.predicted(0, i, j), dst[j * 32 + i])
                        << "v " << c.vx << "," << c.vy << " at " << i << "," << j;
            for (int plane = 1; plane < 3; plane++)
                for (int j = 0; j < 8; j++)
                    for (int i = 0; i < 8; i++)
                        ASSERT_EQ(f.predicted(plane, i, j),
                                  half_sample(f.ref[plane], 16 * f->macroblock_x + 2 * i + c.chroma_x,
                                              16 * f->macroblock_y + 2 * j + c.chroma_y))
                            << "chroma of v " << c.vx << "," << c.vy << " defects " << c.defects;
        }
    }
}

TEST(BlockVideoMotionCompensationTest, FourQuarterSampleVectorsTakeChromaFromTheHalvedSum) {
    Fixture f(48, 32, true);
    f->quarter_sample_vectors = 1;
    f->vector_layout = VectorLayout::FourBlocks;
    f->macroblock_x = 1;
    f->macroblock_y = 0;
    // vx / 2 rounds toward zero: -3 contributes -1.
    const int v[4][2] = {{-3, 5}, {-3, 5}, {-3, 5}, {-3, 5}};
    for (int k = 0; k < 4; k++) {
        f->vectors[0][k][0] = v[k][0];
        f->vectors[0][k][1] = v[k][1];
    }
    f.predict();
    // The halved vectors are -1 and 2, so the sums are -4 and 8. Both lie in the range that rounds
    // to one half sample, which gives chroma displacements of -1 and 1.
    const int ax = table16_chroma(-4), ay = table16_chroma(8);
    for (int plane = 1; plane < 3; plane++)
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++)
                ASSERT_EQ(f.predicted(plane, i, j), half_sample(f.ref[plane], 16 + 2 * i + ax, 2 * j + ay));
}

TEST(BlockVideoMotionCompensationTest, GlobalTranslationOnWholeAndHalfSamplesUsesTheStoreTables) {
    Fixture f(48, 32, false);
    f->vector_layout = VectorLayout::Single;
    f->global_motion_macroblock = 1;
    f->global_motion_points = 1;
    for (int accuracy = 0; accuracy < 4; accuracy++) {
        for (int rounding_down = 0; rounding_down < 2; rounding_down++) {
            f->global_motion_accuracy = accuracy;
            f->rounding_down = rounding_down;
            // Offsets in 1 / 2^(a+1) samples: whole and half samples only.
            const int unit = 1 << accuracy;  // half a sample
            // Multiples of `unit` keep the fraction at zero or one half for every accuracy. The
            // last pair moves 20 samples left, which takes the block from column 16 to column -4
            // and so across the left edge.
            const int offsets[][2] = {{0, 0}, {unit, 0}, {0, -unit}, {3 * unit, 5 * unit}, {-40 * unit, 2 * unit}};
            for (const auto &o : offsets) {
                f->global_motion_offsets[0][0] = o[0];
                f->global_motion_offsets[0][1] = o[1];
                f->global_motion_offsets[1][0] = f->global_motion_offsets[1][1] = 0;
                f->macroblock_x = 1;
                f->macroblock_y = 1;
                // If the blend tables passed below were used, the result would be averaged with
                // 200 and would no longer equal the plain prediction.
                f.fill_destination(200);
                // Blend tables passed: they must not be used.
                f.predict(f->dsp_kit.half_pel_blend, f->dsp_kit.quarter_pel_blend);
                // The shift is exact here because every offset is a multiple of 1 << accuracy.
                // Offset 3 * unit gives hx = 3: one whole sample and a half.
                const int hx = o[0] >> accuracy, hy = o[1] >> accuracy;  // half samples
                int x = std::clamp(16 + (hx >> 1), -16, 48), y = std::clamp(16 + (hy >> 1), -16, 32);
                for (int j = 0; j < 16; j++)
                    for (int i = 0; i < 16; i++)
                        ASSERT_EQ(f.predicted(0, i, j),
                                  half_sample(f.ref[0], 2 * (x + i) + (hx & 1), 2 * (y + j) + (hy & 1), rounding_down))
                            << "accuracy " << accuracy << " offset " << o[0] << "," << o[1];
                // Chroma offset 0: the plain copy.
                for (int j = 0; j < 8; j++)
                    for (int i = 0; i < 8; i++) ASSERT_EQ(f.predicted(1, i, j), f.ref[1].at(8 + i, 8 + j));
            }
        }
    }
}

TEST(BlockVideoMotionCompensationTest, AffineWarpOfUnitStepsIsTheReplicatedBilinearShift) {
    // Warp positions carry 16 + accuracy + 1 fractional bits; unit steps per
    // column and row make the warp a plain shift by the offset.
    Fixture f(48, 32, true);
    f->vector_layout = VectorLayout::Single;
    f->global_motion_macroblock = 1;
    f->global_motion_points = 2;
    const int shifts[][2] = {{0, 0}, {3, -2}, {-41, 7}, {5, 45}, {60, -60}};
    for (int accuracy = 0; accuracy < 4; accuracy++) {
        // One whole sample in warp units, from 1 << 17 at accuracy 0 to 1 << 20 at accuracy 3. The
        // largest offset used is 121 half samples, which still fits an int at the highest
        // accuracy.
        const int one = 1 << (16 + accuracy + 1), half = one / 2;
        f->global_motion_accuracy = accuracy;
        // Ones on the diagonal and zeros elsewhere mean that a step of one column or row moves the
        // source by exactly one sample, with no rotation or shear.
        f->global_motion_deltas[0][0] = f->global_motion_deltas[1][1] = one;
        f->global_motion_deltas[0][1] = f->global_motion_deltas[1][0] = 0;
        for (const auto &d : shifts) {
            for (int halves = 0; halves < 4; halves++) {
                // The two bits of `halves` add half a sample to x and y separately, so each shift
                // is tried in all four fraction combinations. The shift -41 with the x bit set is
                // -81 half samples, or 40.5 samples to the left.
                const int hx = 2 * d[0] + (halves & 1), hy = 2 * d[1] + (halves >> 1);  // half samples
                f->global_motion_offsets[0][0] = hx * half;
                f->global_motion_offsets[0][1] = hy * half;
                // Chroma has an offset of its own and gets the whole-sample shift without the
                // halves. The expected chroma is therefore a plain copy from the replicated plane,
                // whatever fraction luma has.
                f->global_motion_offsets[1][0] = d[0] * one;
                f->global_motion_offsets[1][1] = d[1] * one;
                for (int mb = 0; mb < 6; mb++) {
                    f->macroblock_x = mb % 3;
                    f->macroblock_y = mb / 3;
                    f.predict();
                    for (int j = 0; j < 16; j++)
                        for (int i = 0; i < 16; i++) {
                            // Outside the plane the warp repeats the edge row or column.
                            const int x = 2 * (16 * f->macroblock_x + i) + hx, y = 2 * (16 * f->macroblock_y + j) + hy;
                            // The limits are the last column and row in half samples, 94 and 62.
                            // Both are even, so a position beyond them ends on a whole sample of
                            // the edge.
                            const int cx = std::clamp(x, 0, 2 * 47), cy = std::clamp(y, 0, 2 * 31);
                            ASSERT_EQ(f.predicted(0, i, j), half_sample(f.ref[0], cx, cy))
                                << "accuracy " << accuracy << " offset " << hx << "," << hy << " mb " << mb;
                        }
                    for (int j = 0; j < 8; j++)
                        for (int i = 0; i < 8; i++)
                            ASSERT_EQ(f.predicted(2, i, j),
                                      f.ref[2].at(8 * f->macroblock_x + i + d[0], 8 * f->macroblock_y + j + d[1]));
                }
            }
        }
    }
}

TEST(BlockVideoMotionCompensationTest, EdgeEmulationReplicatesTheNearestSampleForAnyPosition) {
    std::mt19937 rng(7);
    Plane p;
    p.build(13, 9, 13, 9, 6, 0, rng);  // pitch 25: room for the widest block
    std::vector<uint8_t> dst(18 * 25);
    // The extreme positions are halves of the int limits, so adding a block offset in the
    // comparison cannot overflow.
    const int positions[][2] = {{0, 0},  {-3, 2},   {10, -4},           {-30, -30},        {40, 3},
                                {5, 50}, {-20, 60}, {INT32_MIN / 2, 0}, {2, INT32_MAX / 2}};
    for (const auto &at : positions)
        for (int bw : {1, 9, 17, 20})
            for (int bh : {1, 9, 18}) {
                // Cleared for every block size, since a smaller block would otherwise find samples
                // left by an earlier call; no reference sample is 0.
                std::fill(dst.begin(), dst.end(), 0);
                // The row offset is computed in ptrdiff_t, because INT32_MAX / 2 times the pitch
                // of 25 does not fit an int.
                const uint8_t *src = p.origin + static_cast<ptrdiff_t>(at[1]) * p.pitch + at[0];
                edge_emulate_block(dst.data(), src, p.pitch, bw, bh, at[0], at[1], 13, 9);
                for (int j = 0; j < bh; j++)
                    for (int i = 0; i < bw; i++)
                        ASSERT_EQ(dst[j * p.pitch + i], p.at(at[0] + i, at[1] + j))
                            << at[0] << "," << at[1] << " " << i << "," << j;
            }
}

// Random, often huge vectors on every path and switch, on references of
// exactly their memory: under the sanitizer build any read outside it fails.
TEST(BlockVideoMotionCompensationTest, RandomVectorsOnEveryPathReadOnlyReferenceMemory) {
    // A fixed seed repeats the same sequence of cases in each run, so a failing round can be
    // reproduced.
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> any(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int> small(-80, 80);
    const int sizes[][2] = {{48, 32}, {40, 24}, {17, 30}, {16, 16}};
    for (const auto &size : sizes) {
        for (int emulated = 0; emulated < 2; emulated++) {
            // With the guard at 0 the allocation ends exactly where the reference does. The seed
            // depends on width and edge mode, so the two modes of one size do not share their
            // plane content.
            Fixture f(size[0], size[1], emulated != 0, 0, static_cast<uint32_t>(size[0] + emulated));
            for (int round = 0; round < 1500; round++) {
                // One random word drives most switches, each from its own bits, so independent
                // combinations of paths come up. A new switch should take unused bits or a fresh
                // draw to keep it that way.
                const uint32_t r = rng();
                f->macroblock_x = static_cast<int>(r % f.columns);
                f->macroblock_y = static_cast<int>((r >> 4) % f.rows);
                // Values run from 0 to 5, so the layout that writes nothing is part of the mix.
                f->vector_layout = static_cast<int>((r >> 8) % 6);
                f->quarter_sample_vectors = (r >> 11) & 1;
                // Overlapped prediction is on in one round of eight and global motion in one of
                // four. Keeping them rarer leaves most rounds to the layout chosen above.
                f->overlapped_compensation = ((r >> 12) & 7) == 0;
                f->unrestricted_vectors = (r >> 15) & 1;
                f->global_motion_macroblock = ((r >> 16) & 3) == 0;
                f->global_motion_points = 1 + static_cast<int>((r >> 18) % 3);
                f->global_motion_accuracy = static_cast<int>((r >> 20) & 3);
                f->rounding_down = (r >> 22) & 1;
                f->output_format = ((r >> 23) & 3) == 0   ? MpegVideoFormat::Mpeg1
                                   : ((r >> 23) & 3) == 1 ? MpegVideoFormat::H261
                                                          : MpegVideoFormat::H263;
                f->workaround_flags = ((r >> 25) & 1 ? uint32_t{EncoderDefect::QuarterSampleChroma} : 0u) |
                                      ((r >> 26) & 1 ? uint32_t{EncoderDefect::QuarterSampleChromaTable} : 0u) |
                                      ((r >> 27) & 1 ? uint32_t{EncoderDefect::FieldChromaHalfSample} : 0u);
                // The flags are rebuilt in each round, and EmulatedEdges has to be kept in step
                // with how the planes were built: dropping it for a plane without a border would
                // allow reads outside the allocation.
                f->flags = (emulated ? uint32_t{CodecFlag::EmulatedEdges} : 0u) |
                           (((r >> 28) & 7) == 0 ? uint32_t{CodecFlag::Gray} : 0u);
                const bool huge = (r >> 31) & 1;
                // Both vector lists and all four vectors are filled whatever the layout, so no
                // path works on values left from an earlier round.
                for (int d = 0; d < 2; d++)
                    for (int k = 0; k < 4; k++)
                        for (int c = 0; c < 2; c++) f->vectors[d][k][c] = huge ? any(rng) : small(rng);
                for (int c = 0; c < 2; c++) {
                    f->field_select[0][c] = rng() & 1;
                    f->global_motion_offsets[0][c] = huge ? any(rng) : small(rng) * 4;
                    f->global_motion_offsets[1][c] = huge ? any(rng) : small(rng) * 2;
                    f->global_motion_deltas[0][c] = huge ? any(rng) : small(rng) * 64;
                    f->global_motion_deltas[1][c] = huge ? any(rng) : small(rng) * 64;
                }
                // The table holds 16 bit values, so a huge number keeps only its low 16 bits. The
                // loop also covers the spare row and column, which means neighbours outside the
                // picture carry random vectors and types too.
                for (auto &v : f.vector_table) v = static_cast<int16_t>(huge ? any(rng) : small(rng));
                for (auto &t : f.type_table) t = rng() & 1 ? MacroblockType::Intra4x4 : MacroblockType::Size8x8;
                // Nothing is compared afterwards. The round passes if the call returns without
                // touching memory outside the buffers, which only an instrumented build reports
                // dependably.
                f.predict();
            }
        }
    }
}

}  // namespace
