// H.263 streams built from the standard's syntax decode to pictures the
// test works out on its own: flat intra blocks from INTRADC, half-sample
// bilinear predictions from vectors (outside the picture too, under
// unrestricted vectors), advanced intra DC prediction, groups of blocks with
// one lost, Annex J filtering of block edges. Damaged streams must decode
// without faults. These run once the H.263 decoder is registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_tables.h"
#include "h263_stream_helpers.h"

void codec_layer_register_all();

namespace {

struct Plane {
    int w = 0, h = 0;
    std::vector<uint8_t> s;
    int at(int x, int y) const {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return s[(size_t)y * w + x];
    }
    uint8_t &ref(int x, int y) { return s[(size_t)y * w + x]; }
};

struct Frame {
    Plane p[3];
    Frame() = default;
    Frame(int w, int h) {
        p[0] = {w, h, std::vector<uint8_t>((size_t)w * h)};
        p[1] = {w / 2, h / 2, std::vector<uint8_t>((size_t)w * h / 4)};
        p[2] = p[1];
    }
};

class Decoder {
public:
    explicit Decoder(int codec_id = CodecIdentifier::H263) {
        codec_layer_register_all();
        const Codec *codec = codec_registry_find_decoder(codec_id);
        if (!codec) return;
        session_ = codec_session_alloc_for_type(MediaType::Video);
        if (session_ && codec_session_open(session_, codec) == 0) open_ = true;
    }
    ~Decoder() {
        if (session_) {
            if (open_) codec_session_close(session_);
            std::free(session_);
        }
    }
    bool available() const { return open_; }
    // Decodes one picture's bytes; false when no picture came out.
    bool decode(std::vector<uint8_t> bytes, Frame *out) {
        bytes.resize(bytes.size() + 16, 0);
        Picture pic{};
        int got = 0;
        int r = codec_session_decode_video(session_, &pic, &got, bytes.data(), (int)bytes.size() - 16);
        if (r < 0 || !got) return false;
        if (out) {
            const int w = session_->width, h = session_->height;
            *out = Frame(w, h);
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < out->p[c].h; ++y)
                    for (int x = 0; x < out->p[c].w; ++x)
                        out->p[c].ref(x, y) = pic.planes[c][(ptrdiff_t)y * pic.line_sizes[c] + x];
        }
        return true;
    }

private:
    CodecSession *session_ = nullptr;
    bool open_ = false;
};

#define REQUIRE_DECODER(d) \
    if (!(d).available()) GTEST_SKIP() << "the H.263 decoder is not registered"

// Intra DC level of block i of macroblock (mx, my): a pattern in 16..235.
int dc_level(int mx, int my, int i) { return 16 + (mx * 37 + my * 23 + i * 41) % 220; }

// An intra picture of flat blocks, each with its INTRADC, optionally with a
// GOB header before every macroblock row but the first.
std::vector<uint8_t> flat_intra_picture(const H263PictureSpec &spec, int cols, int rows, bool gobs, Frame *expected) {
    H263StreamWriter w;
    w.picture_header(spec);
    *expected = Frame(cols * 16, rows * 16);
    for (int my = 0; my < rows; ++my) {
        if (gobs && my > 0) w.gob_header(my, spec.quantiser);
        for (int mx = 0; mx < cols; ++mx) {
            w.intra_mcbpc(false, 0);
            w.cbpy(0, true);
            for (int i = 0; i < 6; ++i) {
                const int level = dc_level(mx, my, i);
                w.intra_dc(level);
                Plane &pl = expected->p[i < 4 ? 0 : i - 3];
                const int bx = i < 4 ? mx * 16 + (i & 1) * 8 : mx * 8, by = i < 4 ? my * 16 + (i >> 1) * 8 : my * 8;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) pl.ref(bx + x, by + y) = (uint8_t)level;
            }
        }
    }
    return w.finish();
}

// Half-sample prediction of a plane at (x, y) + v/2 with H.263 rounding;
// positions outside repeat the border.
int half_sample(const Plane &p, int x, int y, int vx, int vy) {
    const int ix = x + (vx >> 1), iy = y + (vy >> 1);
    const int fx = vx & 1, fy = vy & 1;
    const int a = p.at(ix, iy), b = p.at(ix + fx, iy), c = p.at(ix, iy + fy), d = p.at(ix + fx, iy + fy);
    if (fx && fy) return (a + b + c + d + 2) >> 2;
    if (fx) return (a + b + 1) >> 1;
    if (fy) return (a + c + 1) >> 1;
    return a;
}

struct Vector {
    int x = 0, y = 0;
};

int median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The 16x16 prediction of macroblock (mx, my) with vector cur, its chroma
// vector halved with quarter positions rounded to the half.
void predict_macroblock(const Frame &ref, int mx, int my, Vector cur, Frame *out) {
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            out->p[0].ref(mx * 16 + x, my * 16 + y) =
                (uint8_t)half_sample(ref.p[0], mx * 16 + x, my * 16 + y, cur.x, cur.y);
    const int cx = (cur.x >> 1) | (cur.x & 1), cy = (cur.y >> 1) | (cur.y & 1);
    for (int c = 1; c < 3; ++c)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                out->p[c].ref(mx * 8 + x, my * 8 + y) = (uint8_t)half_sample(ref.p[c], mx * 8 + x, my * 8 + y, cx, cy);
}

// The median prediction of a picture of 16x16 vectors in one slice.
Vector predict(const std::vector<Vector> &mv, const std::vector<bool> &skipped, int cols, int mx, int my) {
    auto v = [&](int x, int y) { return skipped[(size_t)y * cols + x] ? Vector{} : mv[(size_t)y * cols + x]; };
    Vector a = mx > 0 ? v(mx - 1, my) : Vector{};
    if (my == 0) return a;
    Vector b = v(mx, my - 1);
    Vector c = mx + 1 < cols ? v(mx + 1, my - 1) : Vector{};
    return {median(a.x, b.x, c.x), median(a.y, b.y, c.y)};
}

// Predicted picture of 16x16 vectors (a zero vector and no residual where
// skipped), coded with the median prediction of one slice.
std::vector<uint8_t> vector_picture(const H263PictureSpec &spec, int cols, int rows, const std::vector<Vector> &mv,
                                    const std::vector<bool> &skipped, const Frame &ref, Frame *expected) {
    H263StreamWriter w;
    w.picture_header(spec);
    *expected = Frame(cols * 16, rows * 16);
    auto v = [&](int x, int y) { return skipped[(size_t)y * cols + x] ? Vector{} : mv[(size_t)y * cols + x]; };
    for (int my = 0; my < rows; ++my) {
        for (int mx = 0; mx < cols; ++mx) {
            const Vector cur = v(mx, my);
            if (skipped[(size_t)my * cols + mx]) {
                w.cod(true);
            } else {
                const Vector pred = predict(mv, skipped, cols, mx, my);
                w.cod(false);
                w.inter_mcbpc(H263MacroblockMode::Inter, 0);
                w.cbpy(0, false);
                if (spec.plus && spec.umv) {
                    w.umv_mvd(cur.x - pred.x);
                    w.umv_mvd(cur.y - pred.y);
                    if (cur.x - pred.x == 1 && cur.y - pred.y == 1) w.bits(1, 1);
                } else {
                    w.mvd(cur.x - pred.x);
                    w.mvd(cur.y - pred.y);
                }
            }
            predict_macroblock(ref, mx, my, cur, expected);
        }
    }
    return w.finish();
}

int count_differences(const Frame &a, const Frame &b, int rows_from = 0, int rows_to = 1 << 30) {
    int n = 0;
    for (int c = 0; c < 3; ++c) {
        const int shift = c ? 1 : 0;
        for (int y = std::max(0, rows_from >> shift); y < std::min(a.p[c].h, rows_to >> shift); ++y)
            for (int x = 0; x < a.p[c].w; ++x) n += a.p[c].at(x, y) != b.p[c].at(x, y);
    }
    return n;
}

// Baseline I and P pictures at three sizes: flat intra blocks, then vectors
// of every half-sample phase inside the picture, some macroblocks skipped.
TEST(H263DecoderTest, IntraDcAndHalfSampleVectors) {
    for (int format : {1, 2, 3}) {
        Decoder d;
        REQUIRE_DECODER(d);
        const int cols = h263_format_width(format) / 16, rows = h263_format_height(format) / 16;
        H263PictureSpec spec;
        spec.format = format;
        Frame expected_i, got;
        auto bytes = flat_intra_picture(spec, cols, rows, false, &expected_i);
        ASSERT_TRUE(d.decode(bytes, &got)) << format;
        EXPECT_EQ(count_differences(got, expected_i), 0) << format;

        std::vector<Vector> mv((size_t)cols * rows);
        std::vector<bool> skipped((size_t)cols * rows);
        std::mt19937 rng(format);
        for (int my = 0; my < rows; ++my)
            for (int mx = 0; mx < cols; ++mx) {
                // Inside the picture: the block and its half-sample neighbour.
                const int lox = std::max(-30, -2 * mx * 16), hix = std::min(30, 2 * ((cols - 1 - mx) * 16) - 1);
                const int loy = std::max(-30, -2 * my * 16), hiy = std::min(30, 2 * ((rows - 1 - my) * 16) - 1);
                mv[(size_t)my * cols + mx] = {lox + (int)(rng() % (unsigned)(hix - lox + 1)),
                                              loy + (int)(rng() % (unsigned)(hiy - loy + 1))};
                skipped[(size_t)my * cols + mx] = rng() % 7 == 0;
            }
        spec.inter = true;
        spec.temporal_reference = 1;
        Frame expected_p;
        bytes = vector_picture(spec, cols, rows, mv, skipped, expected_i, &expected_p);
        ASSERT_TRUE(d.decode(bytes, &got)) << format;
        EXPECT_EQ(count_differences(got, expected_p), 0) << format;
    }
}

// Unrestricted vectors reach outside the picture, which repeats its border:
// the Annex D form of the plain header and the reversible codes of PLUSPTYPE
// at a custom size.
TEST(H263DecoderTest, UnrestrictedVectorsPointOutside) {
    struct {
        bool plus;
        int width, height;
    } cases[] = {{false, 176, 144}, {true, 208, 112}};
    for (auto &c : cases) {
        Decoder d;
        REQUIRE_DECODER(d);
        const int cols = c.width / 16, rows = c.height / 16;
        H263PictureSpec spec;
        spec.plus = c.plus;
        spec.format = c.plus ? 6 : 2;
        spec.width = c.width;
        spec.height = c.height;
        spec.umv = true;
        Frame expected_i, got;
        ASSERT_TRUE(d.decode(flat_intra_picture(spec, cols, rows, false, &expected_i), &got));
        EXPECT_EQ(count_differences(got, expected_i), 0);
        std::vector<Vector> mv((size_t)cols * rows);
        std::vector<bool> skipped((size_t)cols * rows, false);
        std::mt19937 rng(7);
        // The plain header's Annex D reaches 16 samples either side of the
        // prediction (within 31.5); the reversible codes reach the whole range.
        for (int my = 0; my < rows; ++my)
            for (int mx = 0; mx < cols; ++mx) {
                const Vector pred = predict(mv, skipped, cols, mx, my);
                Vector &v = mv[(size_t)my * cols + mx];
                if (c.plus) {
                    v = {(int)(rng() % 127) - 63, (int)(rng() % 127) - 63};
                } else {
                    v = {std::clamp(pred.x + (int)(rng() % 65) - 32, -63, 63),
                         std::clamp(pred.y + (int)(rng() % 65) - 32, -63, 63)};
                }
                // The corners point well outside.
                if ((mx == 0 || mx == cols - 1) && (my == 0 || my == rows - 1)) {
                    const int want_x = mx == 0 ? -63 : 63, want_y = my == 0 ? -63 : 63;
                    v = c.plus ? Vector{want_x, want_y}
                               : Vector{std::clamp(want_x, pred.x - 32, pred.x + 32),
                                        std::clamp(want_y, pred.y - 32, pred.y + 32)};
                }
            }
        spec.inter = true;
        Frame expected_p;
        auto bytes = vector_picture(spec, cols, rows, mv, skipped, expected_i, &expected_p);
        ASSERT_TRUE(d.decode(bytes, &got));
        EXPECT_EQ(count_differences(got, expected_p), 0) << c.plus;
    }
}

// Vector differences that leave the legal range (a damaged or hostile
// stream) are held to it: under PLUSPTYPE's limited unrestricted vectors a
// QCIF vector stays within -32..31.5 samples, and the next macroblocks
// predict from the held value.
TEST(H263DecoderTest, OutOfRangeVectorsAreHeldToTheLegalRange) {
    Decoder d;
    REQUIRE_DECODER(d);
    const int cols = 11, rows = 9;
    H263PictureSpec spec;
    spec.plus = true;
    spec.umv = true;
    Frame ref, got;
    ASSERT_TRUE(d.decode(flat_intra_picture(spec, cols, rows, false, &ref), &got));
    spec.inter = true;
    H263StreamWriter w;
    w.picture_header(spec);
    std::vector<Vector> held((size_t)cols * rows);
    std::vector<bool> skipped((size_t)cols * rows, false);
    Frame expected(cols * 16, rows * 16);
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            const Vector pred = predict(held, skipped, cols, mx, my);
            // Every third macroblock asks for a vector far outside the range.
            const bool wild = (mx + my) % 3 == 0;
            const Vector diff = wild ? Vector{(mx % 2 ? 1 : -1) * 9000, (my % 2 ? -1 : 1) * 5000} : Vector{2, -1};
            Vector v{std::clamp(pred.x + diff.x, -64, 63), std::clamp(pred.y + diff.y, -64, 63)};
            held[(size_t)my * cols + mx] = v;
            w.cod(false);
            w.inter_mcbpc(H263MacroblockMode::Inter, 0);
            w.cbpy(0, false);
            w.umv_mvd(diff.x);
            w.umv_mvd(diff.y);
            if (diff.x == 1 && diff.y == 1) w.bits(1, 1);
            predict_macroblock(ref, mx, my, v, &expected);
        }
    ASSERT_TRUE(d.decode(w.finish(), &got));
    EXPECT_EQ(count_differences(got, expected), 0);
}

// Alternative inter VLC (Annex S): an inter block that Table 16 cannot hold
// (its runs pass the 64th coefficient) was coded with the intra table, and
// decodes to the same picture as the same levels coded with Table 16.
TEST(H263DecoderTest, AlternativeInterVlcBlocks) {
    Frame pictures[2];
    for (int alternative = 0; alternative < 2; ++alternative) {
        Decoder d;
        REQUIRE_DECODER(d);
        H263PictureSpec spec;
        spec.plus = true;
        spec.alternative_inter_vlc = alternative != 0;
        Frame ref, got;
        ASSERT_TRUE(d.decode(flat_intra_picture(spec, 11, 9, false, &ref), &got));
        spec.inter = true;
        H263StreamWriter w;
        w.picture_header(spec);
        for (int mb = 0; mb < 99; ++mb) {
            w.cod(false);
            w.inter_mcbpc(H263MacroblockMode::Inter, 0);
            w.cbpy(8, false);  // Y1 only
            w.mvd(0);
            w.mvd(0);
            // Read with Table 16 the intra table's codes of levels 13..22 at
            // run 0 are runs of 17..26, and its last code of run 24 a run of 38.
            w.coefficient(false, 0, 13 + mb % 10, alternative != 0);
            w.coefficient(false, 0, -(22 - mb % 7), alternative != 0);
            w.coefficient(true, 24, 1, alternative != 0);
        }
        ASSERT_TRUE(d.decode(w.finish(), &pictures[alternative]));
        EXPECT_GT(count_differences(pictures[alternative], ref), 0);
    }
    EXPECT_EQ(count_differences(pictures[0], pictures[1]), 0);
}

// Advanced intra on flat blocks: each block's DC is 2 Q L plus the prediction
// from its left and above neighbours (their mean, or the one there is, or
// 1024), made odd; a flat block shows (DC + 4) >> 3.
TEST(H263DecoderTest, AdvancedIntraDcPrediction) {
    Decoder d;
    REQUIRE_DECODER(d);
    const int cols = 11, rows = 9, q = 4;
    H263PictureSpec spec;
    spec.plus = true;
    spec.advanced_intra = true;
    spec.quantiser = q;
    H263StreamWriter w;
    w.picture_header(spec);
    // DC per 8x8 block of each plane, in block units.
    std::vector<int> dc[3] = {std::vector<int>((size_t)cols * 2 * rows * 2), std::vector<int>((size_t)cols * rows),
                              std::vector<int>((size_t)cols * rows)};
    Frame expected(cols * 16, rows * 16);
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            // INTRA_MODE 0 predicts the DC from both neighbours, 1 from the
            // block above, 2 from the block to the left (1024 when it is not there).
            const int mode = (mx + 2 * my) % 3;
            w.intra_mcbpc(false, 3);
            w.intra_mode(mode);
            w.cbpy(15, true);
            for (int i = 0; i < 6; ++i) {
                const int c = i < 4 ? 0 : i - 3;
                const int bw = c ? cols : cols * 2;
                const int bx = c ? mx : mx * 2 + (i & 1), by = c ? my : my * 2 + (i >> 1);
                const bool has_left = bx > 0, has_above = by > 0;
                const int left = has_left ? dc[c][(size_t)by * bw + bx - 1] : 0;
                const int above = has_above ? dc[c][(size_t)(by - 1) * bw + bx] : 0;
                int pred = has_left && has_above ? (left + above) >> 1 : has_left ? left : has_above ? above : 1024;
                if (mode == 1) pred = has_above ? above : 1024;
                if (mode == 2) pred = has_left ? left : 1024;
                int level = std::clamp((dc_level(mx, my, i) * 8 - pred) / (2 * q), -127, 127);
                if (level == 0) level = 1;
                w.coefficient(true, 0, level, true);
                int value = 2 * q * level + pred;
                value = value < 0 ? 0 : std::min(2047, value | 1);
                dc[c][(size_t)by * bw + bx] = value;
                const int sample = std::clamp((value + 4) >> 3, 0, 255);
                Plane &pl = expected.p[c];
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) pl.ref(bx * 8 + x, by * 8 + y) = (uint8_t)sample;
            }
        }
    Frame got;
    ASSERT_TRUE(d.decode(w.finish(), &got));
    EXPECT_EQ(count_differences(got, expected), 0);
}

// Groups of blocks: every row after the first has a GOB header; with one
// group's bytes lost, the other rows still decode exactly.
TEST(H263DecoderTest, GroupsOfBlocksResynchronise) {
    Decoder d;
    REQUIRE_DECODER(d);
    H263PictureSpec spec;
    Frame expected, got;
    auto bytes = flat_intra_picture(spec, 11, 9, true, &expected);
    ASSERT_TRUE(d.decode(bytes, &got));
    EXPECT_EQ(count_differences(got, expected), 0);
    // Cut out the middle of row 4 (between its GOB header and the next one).
    std::vector<size_t> gob_starts;
    for (size_t i = 3; i + 2 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && (bytes[i + 2] & 0x80)) gob_starts.push_back(i);
    ASSERT_GE(gob_starts.size(), 8u);
    std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + (long)gob_starts[3] + 8);
    damaged.insert(damaged.end(), bytes.begin() + (long)gob_starts[4], bytes.end());
    Decoder d2;
    ASSERT_TRUE(d2.decode(damaged, &got));
    EXPECT_EQ(count_differences(got, expected, 0, 4 * 16), 0);
    EXPECT_EQ(count_differences(got, expected, 5 * 16), 0);
}

// Annex J on flat blocks of vertical stripes: horizontal edges change
// nothing, each vertical block edge moves its four samples by the filter's
// formula with the strength of the quantiser.
TEST(H263DecoderTest, DeblockingFilterSmoothsBlockEdges) {
    Decoder d;
    REQUIRE_DECODER(d);
    static const int strength[32] = {0, 1, 1, 2, 2, 3, 3, 4,  4,  4,  5,  5,  6,  6,  7,  7,
                                     7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12, 12};
    const int cols = 11, rows = 9, q = 10;
    H263PictureSpec spec;
    spec.plus = true;
    spec.deblocking = true;
    spec.quantiser = q;
    H263StreamWriter w;
    w.picture_header(spec);
    auto column_level = [](int bx) { return 60 + (bx % 3) * 9; };  // steps of 9 and 18 between blocks
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            w.intra_mcbpc(false, 0);
            w.cbpy(0, true);
            for (int i = 0; i < 6; ++i) w.intra_dc(i < 4 ? column_level(mx * 2 + (i & 1)) : 128);
        }
    Frame got;
    ASSERT_TRUE(d.decode(w.finish(), &got));
    // Expected luma row: filter each edge between block columns.
    std::vector<int> row((size_t)cols * 16);
    for (int x = 0; x < cols * 16; ++x) row[(size_t)x] = column_level(x / 8);
    std::vector<int> filtered = row;
    const int s = strength[q];
    for (int e = 8; e < cols * 16; e += 8) {
        const int a = row[(size_t)e - 2], b = row[(size_t)e - 1], c = row[(size_t)e], dd = row[(size_t)e + 1];
        int delta = (a - 4 * b + 4 * c - dd) / 8;
        int d1 = std::abs(delta) >= 2 * s ? 0
                 : std::abs(delta) >= s   ? (delta > 0 ? 1 : -1) * (2 * s - std::abs(delta))
                                          : delta;
        const int d2 = std::clamp((a - dd) / 4, -std::abs(d1) / 2, std::abs(d1) / 2);
        filtered[(size_t)e - 2] = a - d2;
        filtered[(size_t)e - 1] = std::clamp(b + d1, 0, 255);
        filtered[(size_t)e] = std::clamp(c - d1, 0, 255);
        filtered[(size_t)e + 1] = dd + d2;
    }
    int wrong = 0;
    for (int y = 0; y < rows * 16; ++y)
        for (int x = 0; x < cols * 16; ++x) wrong += got.p[0].at(x, y) != filtered[(size_t)x];
    EXPECT_EQ(wrong, 0);
    EXPECT_NE(filtered, row);
}

// Slice-structured pictures (Annex K): slices start inside rows, and the
// vectors predict as if macroblocks of other slices lay outside the picture
// (one candidate outside counts zero, two outside take the third).
TEST(H263DecoderTest, SlicesInsideRowsPredictWithinTheSlice) {
    Decoder d;
    REQUIRE_DECODER(d);
    const int cols = 11, rows = 9, count = cols * rows;
    H263PictureSpec spec;
    spec.plus = true;
    spec.slices = true;
    Frame ref, got;
    ASSERT_TRUE(d.decode(flat_intra_picture(spec, cols, rows, false, &ref), &got));
    EXPECT_EQ(count_differences(got, ref), 0);

    const int starts[] = {0, 5, 17, 30, 31, 60, 98};
    auto slice_of = [&](int mb) {
        int k = 0;
        for (int i = 0; i < 7; ++i)
            if (mb >= starts[i]) k = i;
        return k;
    };
    std::vector<Vector> mv((size_t)count);
    std::mt19937 rng(11);
    for (auto &v : mv) v = {(int)(rng() % 41) - 20, (int)(rng() % 41) - 20};
    for (int mx = 0; mx < cols; ++mx) mv[(size_t)mx].y = std::max(mv[(size_t)mx].y, 0);
    for (int mx = 0; mx < cols; ++mx)
        mv[(size_t)(rows - 1) * cols + mx].y = std::min(mv[(size_t)(rows - 1) * cols + mx].y, 0);
    for (int my = 0; my < rows; ++my) {
        mv[(size_t)my * cols].x = std::max(mv[(size_t)my * cols].x, 0);
        mv[(size_t)my * cols + cols - 1].x = std::min(mv[(size_t)my * cols + cols - 1].x, 0);
    }
    spec.inter = true;
    H263StreamWriter w;
    w.picture_header(spec);
    Frame expected(cols * 16, rows * 16);
    for (int mb = 0; mb < count; ++mb) {
        const int mx = mb % cols, my = mb / cols;
        if (mb > 0 && slice_of(mb) != slice_of(mb - 1)) w.slice_header(mb, spec.quantiser, count);
        auto inside = [&](int x, int y) {
            return x >= 0 && x < cols && y >= 0 && slice_of(x + y * cols) == slice_of(mb);
        };
        Vector cand[3];
        bool in[3] = {inside(mx - 1, my), inside(mx, my - 1), inside(mx + 1, my - 1)};
        const int pos[3][2] = {{mx - 1, my}, {mx, my - 1}, {mx + 1, my - 1}};
        int outside = 0;
        for (int k = 0; k < 3; ++k) {
            if (in[k])
                cand[k] = mv[(size_t)pos[k][0] + (size_t)pos[k][1] * cols];
            else
                ++outside;
        }
        if (outside == 2)
            for (int k = 0; k < 3; ++k)
                if (in[k]) cand[0] = cand[1] = cand[2] = cand[k];
        const Vector pred =
            outside == 3 ? Vector{}
                         : Vector{median(cand[0].x, cand[1].x, cand[2].x), median(cand[0].y, cand[1].y, cand[2].y)};
        const Vector cur = mv[(size_t)mb];
        w.cod(false);
        w.inter_mcbpc(H263MacroblockMode::Inter, 0);
        w.cbpy(0, false);
        w.mvd(cur.x - pred.x);
        w.mvd(cur.y - pred.y);
        predict_macroblock(ref, mx, my, cur, &expected);
    }
    ASSERT_TRUE(d.decode(w.finish(), &got));
    EXPECT_EQ(count_differences(got, expected), 0);
}

// Quantiser changes: DQUANT of the plain syntax, and Annex T's two-bit steps,
// absolute quantisers, chroma quantiser table and extended levels, seen in
// the flat residual each inter block adds: (Q (2|L| + 1) - (Q even)) / 8.
TEST(H263DecoderTest, QuantiserChangesAndExtendedLevels) {
    for (bool modified : {false, true}) {
        Decoder d;
        REQUIRE_DECODER(d);
        const int cols = 11, rows = 9;
        H263PictureSpec spec;
        spec.plus = true;
        spec.modified_quantiser = modified;
        spec.quantiser = 10;
        Frame ref, got;
        ASSERT_TRUE(d.decode(flat_intra_picture(spec, cols, rows, false, &ref), &got));
        spec.inter = true;
        H263StreamWriter w;
        w.picture_header(spec);
        Frame expected = ref;
        int q = spec.quantiser;
        std::mt19937 rng(modified ? 5 : 6);
        static const uint8_t chroma_table[32] = {0,  1,  2,  3,  4,  5,  6,  6,  7,  8,  9,  9,  10, 10, 11, 11,
                                                 12, 12, 12, 13, 13, 13, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15};
        for (int my = 0; my < rows; ++my)
            for (int mx = 0; mx < cols; ++mx) {
                w.cod(false);
                w.inter_mcbpc(H263MacroblockMode::InterQ, 3);
                w.cbpy(15, false);
                if (!modified) {
                    static const int steps[4] = {-1, -2, 1, 2};
                    int code = (int)(rng() % 4);
                    if (q + steps[code] < 1 || q + steps[code] > 31) code = q < 16 ? 3 : 1;
                    w.dquant(code);
                    q += steps[code];
                } else if (rng() % 3 == 0) {
                    const int absolute = 1 + (int)(rng() % 31);
                    w.bits(1, 0);
                    w.bits(5, (uint32_t)absolute);
                    q = absolute;
                } else {
                    const int code = 2 + (int)(rng() % 2);
                    w.bits(2, (uint32_t)code);
                    q = h263_modified_dquant(q, code);
                }
                w.mvd(0);
                w.mvd(0);
                for (int i = 0; i < 6; ++i) {
                    const int qb = i < 4 || !modified ? q : chroma_table[q];
                    int level = (int)(rng() % 9) - 4;
                    if (level == 0) level = 1;
                    const bool extended = modified && i == 0 && mx % 3 == 0;
                    if (extended) {
                        level = (rng() % 2 ? 1 : -1) * (128 + (int)(rng() % 600));
                        w.extended_coefficient(true, 0, level);
                    } else {
                        w.coefficient(true, 0, level);
                    }
                    int rec = qb * (2 * std::abs(level) + 1) - (qb % 2 == 0);
                    rec = std::min(rec, 2047);
                    if (level < 0) rec = std::max(-rec, -2048);
                    // A flat residual of rec / 8, rounded to the nearest, halves away from zero.
                    const int add = rec >= 0 ? (rec + 4) >> 3 : -((-rec + 4) >> 3);
                    Plane &pl = expected.p[i < 4 ? 0 : i - 3];
                    const int bx = i < 4 ? mx * 16 + (i & 1) * 8 : mx * 8, by = i < 4 ? my * 16 + (i >> 1) * 8 : my * 8;
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x)
                            pl.ref(bx + x, by + y) =
                                (uint8_t)std::clamp(ref.p[i < 4 ? 0 : i - 3].at(bx + x, by + y) + add, 0, 255);
                }
            }
        ASSERT_TRUE(d.decode(w.finish(), &got));
        EXPECT_EQ(count_differences(got, expected), 0) << modified;
    }
}

// Flash H.263: its own picture header (a custom size here) over the H.263
// macroblock layer; version 1 codes escaped levels in 7 or 11 bits.
TEST(H263DecoderTest, FlashPicturesWithWideEscapes) {
    Decoder d(CodecIdentifier::FlashH263);
    REQUIRE_DECODER(d);
    const int cols = 5, rows = 3, width = 80, height = 48;
    auto header = [&](H263StreamWriter &w, int type) {
        w.bits(17, 1);
        w.bits(5, 1);  // version 1
        w.bits(8, 0);
        w.bits(3, 0);
        w.bits(8, width);
        w.bits(8, height);
        w.bits(2, (uint32_t)type);
        w.bits(1, 0);
        w.bits(5, 3);  // quantiser
        w.bits(1, 0);
    };
    H263StreamWriter wi;
    header(wi, 0);
    Frame ref(width, height);
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            wi.intra_mcbpc(false, 0);
            wi.cbpy(0, true);
            for (int i = 0; i < 6; ++i) {
                wi.intra_dc(dc_level(mx, my, i));
                Plane &pl = ref.p[i < 4 ? 0 : i - 3];
                const int bx = i < 4 ? mx * 16 + (i & 1) * 8 : mx * 8, by = i < 4 ? my * 16 + (i >> 1) * 8 : my * 8;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) pl.ref(bx + x, by + y) = (uint8_t)dc_level(mx, my, i);
            }
        }
    Frame got;
    ASSERT_TRUE(d.decode(wi.finish(), &got));
    EXPECT_EQ(count_differences(got, ref), 0);
    // Inter macroblocks of zero vectors with one escaped DC level per luma block.
    H263StreamWriter wp;
    header(wp, 1);
    Frame expected = ref;
    const int q = 3;
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            wp.cod(false);
            wp.inter_mcbpc(H263MacroblockMode::Inter, 0);
            wp.cbpy(15, false);
            wp.mvd(0);
            wp.mvd(0);
            for (int i = 0; i < 4; ++i) {
                const bool wide = (mx + i) % 2 == 0;
                const int level = wide ? -(200 + 10 * mx) : 30 + i;
                wp.bits(7, 3);  // escape
                wp.bits(1, wide);
                wp.bits(1, 1);  // last
                wp.bits(6, 0);
                wp.bits(wide ? 11 : 7, (uint32_t)level & (wide ? 0x7FF : 0x7F));
                int rec = std::min(q * (2 * std::abs(level) + 1), 2047);
                if (level < 0) rec = std::max(-rec, -2048);
                const int add = rec >= 0 ? (rec + 4) >> 3 : -((-rec + 4) >> 3);
                const int bx = mx * 16 + (i & 1) * 8, by = my * 16 + (i >> 1) * 8;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        expected.p[0].ref(bx + x, by + y) =
                            (uint8_t)std::clamp(ref.p[0].at(bx + x, by + y) + add, 0, 255);
            }
        }
    ASSERT_TRUE(d.decode(wp.finish(), &got));
    EXPECT_EQ(count_differences(got, expected), 0);
}

// PB frames: the P part of each macroblock decodes as usual while its B
// part (MODB, CBPB, MVDB and the B blocks) is read past; the picture after
// it predicts from that P part.
TEST(H263DecoderTest, PbFramesDecodeTheirPPart) {
    for (bool improved : {false, true}) {
        Decoder d;
        REQUIRE_DECODER(d);
        const int cols = 11, rows = 9;
        H263PictureSpec spec;
        spec.plus = improved;
        Frame ref, got;
        ASSERT_TRUE(d.decode(flat_intra_picture(spec, cols, rows, false, &ref), &got));
        std::vector<Vector> mv((size_t)cols * rows);
        std::vector<bool> skipped((size_t)cols * rows, false);
        std::mt19937 rng(21);
        for (int my = 0; my < rows; ++my)
            for (int mx = 0; mx < cols; ++mx)
                mv[(size_t)my * cols + mx] = {
                    std::clamp((int)(rng() % 21) - 10, -2 * 16 * mx, 2 * 16 * (cols - 1 - mx)),
                    std::clamp((int)(rng() % 21) - 10, -2 * 16 * my, 2 * 16 * (rows - 1 - my))};
        spec.inter = true;
        spec.pb_frame = true;
        H263StreamWriter w;
        w.picture_header(spec);
        Frame expected(cols * 16, rows * 16);
        for (int my = 0; my < rows; ++my)
            for (int mx = 0; mx < cols; ++mx) {
                const Vector cur = mv[(size_t)my * cols + mx], pred = predict(mv, skipped, cols, mx, my);
                // Annex G: 0, 10 (MVDB), 11 (CBPB, MVDB). Annex M: bidirectional,
                // forward (with MVDB) or backward, each with or without CBPB.
                const int modb = improved ? (mx + 2 * my) % 6 : (mx + my) % 3;
                const bool has_cbpb = improved ? (modb & 1) : modb == 2;
                const bool has_mvdb = improved ? (modb >> 1) == 1 : modb >= 1;
                const H263Code code = improved ? h263_improved_modb_codes[modb] : h263_modb_codes[modb];
                w.cod(false);
                w.inter_mcbpc(H263MacroblockMode::Inter, 0);
                w.bits(code.length, code.code);
                if (has_cbpb) w.bits(6, 0x21);  // CBPB: Y1 and Cr
                w.cbpy(0, false);
                w.mvd(cur.x - pred.x);
                w.mvd(cur.y - pred.y);
                if (has_mvdb) {
                    w.mvd(3);
                    w.mvd(-5);
                }
                if (has_cbpb) {
                    w.coefficient(false, 2, 3);
                    w.coefficient(true, 10, -1);
                    w.coefficient(true, 0, 200);  // an escape
                }
                predict_macroblock(ref, mx, my, cur, &expected);
            }
        ASSERT_TRUE(d.decode(w.finish(), &got));
        EXPECT_EQ(count_differences(got, expected), 0) << improved;
        // A plain P picture of zero vectors after it shows the P part again.
        std::vector<Vector> zero((size_t)cols * rows);
        H263PictureSpec plain;
        plain.inter = true;
        Frame again;
        ASSERT_TRUE(d.decode(vector_picture(plain, cols, rows, zero, skipped, expected, &again), &got));
        EXPECT_EQ(count_differences(got, expected), 0) << improved;
    }
}

// Advanced prediction (Annex F): 16x16 and four-vector macroblocks, an intra
// and a skipped one, predicted block by block as the weighted sum of the
// block's own prediction and those with its neighbours' vectors (the right
// neighbour's read ahead of its macroblock); chroma from the four vectors' sum.
TEST(H263DecoderTest, AdvancedPredictionOverlapsBlocks) {
    Decoder d;
    REQUIRE_DECODER(d);
    static const int own_w[8][8] = {{4, 5, 5, 5, 5, 5, 5, 4}, {5, 5, 5, 5, 5, 5, 5, 5}, {5, 5, 6, 6, 6, 6, 5, 5},
                                    {5, 5, 6, 6, 6, 6, 5, 5}, {5, 5, 6, 6, 6, 6, 5, 5}, {5, 5, 6, 6, 6, 6, 5, 5},
                                    {5, 5, 5, 5, 5, 5, 5, 5}, {4, 5, 5, 5, 5, 5, 5, 4}};
    static const int vertical_w[8][8] = {{2, 2, 2, 2, 2, 2, 2, 2}, {1, 1, 2, 2, 2, 2, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
                                         {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
                                         {1, 1, 2, 2, 2, 2, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2}};
    static const int horizontal_w[8][8] = {{2, 1, 1, 1, 1, 1, 1, 2}, {2, 2, 1, 1, 1, 1, 2, 2}, {2, 2, 1, 1, 1, 1, 2, 2},
                                           {2, 2, 1, 1, 1, 1, 2, 2}, {2, 2, 1, 1, 1, 1, 2, 2}, {2, 2, 1, 1, 1, 1, 2, 2},
                                           {2, 2, 1, 1, 1, 1, 2, 2}, {2, 1, 1, 1, 1, 1, 1, 2}};
    const int cols = 11, rows = 9;
    H263PictureSpec spec;
    Frame ref, got;
    ASSERT_TRUE(d.decode(flat_intra_picture(spec, cols, rows, false, &ref), &got));
    // Per macroblock: 0 16x16, 1 four vectors, 2 intra, 3 skipped.
    std::vector<int> kind((size_t)cols * rows);
    std::vector<Vector> grid((size_t)cols * 2 * rows * 2);
    std::mt19937 rng(9);
    const int bw = cols * 2;
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            int k = (int)(rng() % 8);
            kind[(size_t)my * cols + mx] = k < 4 ? 0 : k < 7 ? 1 : (k == 7 && mx % 2 ? 2 : 3);
            Vector v{(int)(rng() % 13) - 6, (int)(rng() % 13) - 6};
            for (int b = 0; b < 4; ++b) {
                Vector vb = kind[(size_t)my * cols + mx] == 1 ? Vector{(int)(rng() % 13) - 6, (int)(rng() % 13) - 6}
                                                              : v;
                if (kind[(size_t)my * cols + mx] >= 2) vb = Vector{};
                grid[(size_t)(my * 2 + (b >> 1)) * bw + mx * 2 + (b & 1)] = vb;
            }
        }
    auto g = [&](int bx, int by) { return grid[(size_t)by * bw + bx]; };
    auto intra_at = [&](int bx, int by) { return kind[(size_t)(by / 2) * cols + bx / 2] == 2; };
    spec.inter = true;
    spec.advanced_prediction = true;
    H263StreamWriter w;
    w.picture_header(spec);
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            const int kd = kind[(size_t)my * cols + mx];
            if (kd == 3) {
                w.cod(true);
                continue;
            }
            w.cod(false);
            if (kd == 2) {
                w.inter_mcbpc(H263MacroblockMode::Intra, 0);
                w.cbpy(0, true);
                for (int i = 0; i < 6; ++i) w.intra_dc(dc_level(mx, my, i) ^ 0x20);
                continue;
            }
            w.inter_mcbpc(kd == 1 ? H263MacroblockMode::Inter4V : H263MacroblockMode::Inter, 0);
            w.cbpy(0, false);
            for (int b = 0; b < (kd == 1 ? 4 : 1); ++b) {
                const int bx = mx * 2 + (b & 1), by = my * 2 + (b >> 1);
                static const int cx_off[4] = {2, 1, 1, -1};
                Vector a = bx > 0 ? g(bx - 1, by) : Vector{};
                Vector pred = a;
                if (by > 0) {
                    const int cx = bx + cx_off[b];
                    Vector c = cx < bw ? g(cx, by - 1) : Vector{};
                    Vector bb = g(bx, by - 1);
                    pred = {median(a.x, bb.x, c.x), median(a.y, bb.y, c.y)};
                }
                const Vector cur = g(bx, by);
                w.mvd(cur.x - pred.x);
                w.mvd(cur.y - pred.y);
            }
        }
    Frame expected(cols * 16, rows * 16);
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            const int kd = kind[(size_t)my * cols + mx];
            if (kd == 2) {
                for (int i = 0; i < 6; ++i) {
                    Plane &pl = expected.p[i < 4 ? 0 : i - 3];
                    const int bx = i < 4 ? mx * 16 + (i & 1) * 8 : mx * 8, by = i < 4 ? my * 16 + (i >> 1) * 8 : my * 8;
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x) pl.ref(bx + x, by + y) = (uint8_t)(dc_level(mx, my, i) ^ 0x20);
                }
                continue;
            }
            int sx = 0, sy = 0;
            for (int b = 0; b < 4; ++b) {
                const int bx = mx * 2 + (b & 1), by = my * 2 + (b >> 1);
                const Vector own = g(bx, by);
                sx += own.x;
                sy += own.y;
                auto neighbour = [&](int nx, int ny, bool below_inside) {
                    if (nx < 0 || ny < 0 || nx >= bw) return own;
                    if (!below_inside) return own;
                    if (intra_at(nx, ny)) return own;
                    return g(nx, ny);
                };
                const Vector above = neighbour(bx, by - 1, true);
                const Vector below = (b >> 1) ? own : g(bx, by + 1);
                const Vector left = neighbour(bx - 1, by, true), right = neighbour(bx + 1, by, true);
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        const int px = bx * 8 + x, py = by * 8 + y;
                        const Vector vv = y < 4 ? above : below, hh = x < 4 ? left : right;
                        const int v = own_w[y][x] * half_sample(ref.p[0], px, py, own.x, own.y) +
                                      vertical_w[y][x] * half_sample(ref.p[0], px, py, vv.x, vv.y) +
                                      horizontal_w[y][x] * half_sample(ref.p[0], px, py, hh.x, hh.y);
                        expected.p[0].ref(px, py) = (uint8_t)((v + 4) >> 3);
                    }
            }
            // Chroma: the sum of the four vectors in sixteenths, rounded by the standard's table.
            static const int sixteenth[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
            auto chroma = [](int sum) {
                const int m = std::abs(sum), v = 2 * (m / 16) + sixteenth[m % 16];
                return sum < 0 ? -v : v;
            };
            const int cx = chroma(sx), cy = chroma(sy);
            for (int c = 1; c < 3; ++c)
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        expected.p[c].ref(mx * 8 + x, my * 8 + y) =
                            (uint8_t)half_sample(ref.p[c], mx * 8 + x, my * 8 + y, cx, cy);
        }
    ASSERT_TRUE(d.decode(w.finish(), &got));
    EXPECT_EQ(count_differences(got, expected), 0);
}

// Intel H.263 shares the plain picture header for the standard formats and
// the H.263 macroblock layer.
TEST(H263DecoderTest, IntelPicturesDecodeLikeH263) {
    Decoder d(CodecIdentifier::IntelH263);
    REQUIRE_DECODER(d);
    H263PictureSpec spec;
    Frame expected_i, got;
    ASSERT_TRUE(d.decode(flat_intra_picture(spec, 11, 9, false, &expected_i), &got));
    EXPECT_EQ(count_differences(got, expected_i), 0);
    std::vector<Vector> mv(99, Vector{3, -1});
    std::vector<bool> skipped(99, false);
    for (int mx = 0; mx < 11; ++mx) mv[(size_t)mx].y = 1;
    for (int my = 0; my < 9; ++my) mv[(size_t)my * 11 + 10].x = -2;
    spec.inter = true;
    Frame expected_p;
    ASSERT_TRUE(d.decode(vector_picture(spec, 11, 9, mv, skipped, expected_i, &expected_p), &got));
    EXPECT_EQ(count_differences(got, expected_p), 0);
}

// Truncated, bit-flipped and shuffled streams of every kind above decode
// without faults (run under the sanitizer build) and the decoder goes on.
TEST(H263DecoderTest, DamagedStreamsDecodeSafely) {
    Decoder probe;
    REQUIRE_DECODER(probe);
    std::vector<std::vector<uint8_t>> streams;
    Frame f, ref;
    H263PictureSpec spec;
    streams.push_back(flat_intra_picture(spec, 11, 9, true, &ref));
    std::vector<Vector> mv(99);
    std::vector<bool> skipped(99, false);
    std::mt19937 rng(3);
    for (auto &v : mv) v = {(int)(rng() % 40) - 20, (int)(rng() % 40) - 20};
    spec.inter = true;
    streams.push_back(vector_picture(spec, 11, 9, mv, skipped, ref, &f));
    H263PictureSpec plus;
    plus.plus = true;
    plus.umv = plus.uui_unlimited = plus.advanced_intra = plus.deblocking = plus.modified_quantiser = true;
    plus.alternative_inter_vlc = plus.advanced_prediction = true;
    plus.format = 6;
    plus.width = 176;
    plus.height = 144;
    streams.push_back(flat_intra_picture(plus, 11, 9, false, &ref));
    plus.inter = true;
    streams.push_back(vector_picture(plus, 11, 9, mv, skipped, ref, &f));
    // Overlapped prediction reads vectors ahead; slices and groups resynchronise.
    H263PictureSpec overlapped;
    overlapped.inter = overlapped.advanced_prediction = true;
    for (size_t i = 0; i < skipped.size(); i += 5) skipped[i] = true;
    streams.push_back(vector_picture(overlapped, 11, 9, mv, skipped, ref, &f));
    H263PictureSpec sliced;
    sliced.plus = sliced.slices = true;
    {
        H263StreamWriter w;
        w.picture_header(sliced);
        for (int mb = 0; mb < 99; ++mb) {
            if (mb && mb % 7 == 0) w.slice_header(mb, 8, 99);
            w.intra_mcbpc(false, 0);
            w.cbpy(0, true);
            for (int i = 0; i < 6; ++i) w.intra_dc(100 + i);
        }
        streams.push_back(w.finish());
    }
    H263PictureSpec gobs;
    streams.push_back(flat_intra_picture(gobs, 11, 9, true, &ref));
    for (int round = 0; round < 300; ++round) {
        Decoder d;
        for (int k = 0; k < 4; ++k) {
            std::vector<uint8_t> b = streams[(size_t)(rng() % streams.size())];
            switch (rng() % 3) {
            case 0: b.resize(rng() % (b.size() + 1)); break;
            case 1:
                for (int n = 0; n < 1 + (int)(rng() % 6); ++n) b[rng() % b.size()] ^= (uint8_t)(1u << (rng() % 8));
                break;
            default:
                for (size_t i = 4 + rng() % 8; i < b.size(); ++i) b[i] = (uint8_t)rng();
            }
            d.decode(b, nullptr);
        }
    }
}

}  // namespace
