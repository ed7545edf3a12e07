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
#include "codec/codec_util.h"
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
    // Decodes one picture's bytes into the pictures they give, in display
    // order: a decoder that gives a picture without taking the input (the
    // B picture of a PB frame) is given the same input again.
    std::vector<Frame> decode_all(std::vector<uint8_t> bytes, std::vector<int64_t> *times = nullptr,
                                  std::vector<int> *consumed = nullptr) {
        const int size = (int)bytes.size();
        bytes.resize(bytes.size() + 16, 0);
        std::vector<Frame> frames;
        for (int calls = 0; calls < 4; ++calls) {
            Picture pic{};
            int got = 0;
            const int r = codec_session_decode_video(session_, &pic, &got, bytes.data(), size);
            if (consumed) consumed->push_back(r);
            if (r < 0 || !got) break;
            const int w = session_->width, h = session_->height;
            Frame f(w, h);
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < f.p[c].h; ++y)
                    for (int x = 0; x < f.p[c].w; ++x)
                        f.p[c].ref(x, y) = pic.planes[c][(ptrdiff_t)y * pic.line_sizes[c] + x];
            frames.push_back(std::move(f));
            if (times) times->push_back(pic.pts);
            if (r != 0) break;
        }
        return frames;
    }
    // One call: its result, and the first luma sample of the picture given (-1 for none).
    int call(const std::vector<uint8_t> &bytes, int *first_sample) {
        std::vector<uint8_t> padded(bytes);
        padded.resize(bytes.size() + 16, 0);
        Picture pic{};
        int got = 0;
        const int r = codec_session_decode_video(session_, &pic, &got, bytes.empty() ? nullptr : padded.data(),
                                                 (int)bytes.size());
        *first_sample = got ? pic.planes[0][0] : -1;
        return r;
    }
    void flush() { codec_session_flush(session_); }
    // The last picture of one picture's bytes; false when none came out.
    bool decode(std::vector<uint8_t> bytes, Frame *out) {
        std::vector<Frame> frames = decode_all(std::move(bytes));
        if (frames.empty()) return false;
        if (out) *out = std::move(frames.back());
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
            // run 0 are runs of 17..26, and its last code of run 23 a run of 35.
            w.coefficient(false, 0, 13 + mb % 10, alternative != 0);
            w.coefficient(false, 0, -(22 - mb % 7), alternative != 0);
            w.coefficient(true, 23, 1, alternative != 0);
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

// PB frames: the P part of each macroblock decodes as usual beside its B
// part (MODB, CBPB, MVDB and the B blocks); the picture after it predicts
// from that P part.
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

// ---------------------------------------------------------------------------
// PB frames (Annexes G and M), worked out from the standard's rules.

// One macroblock of a PB frame: its P part and its B part.
struct PbMacroblock {
    enum Kind { Inter, FourVectors, Intra, Skipped } kind = Inter;
    Vector mv[4];   // P vectors (mv[0] only for Inter)
    int modb = 0;   // index into the MODB code table of the frame's kind
    Vector mvdb;    // written when the MODB says so
    int cbpb = 0;   // B blocks coded (bit 5 = Y1 .. bit 0 = Cr), each a DC level
    int level[6] = {3, -2, 5, 1, -4, 2};
};

// Vectors of 8x8 blocks on a grid of 2 cols x 2 rows entries (zero where
// none), predicted by H.263's median: candidates left, above and above-right
// (for block 3 above-left), one left outside counting zero, both above
// outside giving the left one, the above-right outside counting zero.
struct BlockVectors {
    int w, h;
    std::vector<Vector> v;
    BlockVectors(int cols, int rows) : w(2 * cols), h(2 * rows), v((size_t)w * h) {}
    Vector &at(int bx, int by) { return v[(size_t)by * w + bx]; }
    Vector predict(int bx, int by, int c_offset) {
        const Vector zero{};
        const Vector a = bx > 0 ? at(bx - 1, by) : zero;
        if (by == 0) return a;
        const Vector b = at(bx, by - 1);
        const Vector c = bx + c_offset < w ? at(bx + c_offset, by - 1) : zero;
        return {median(a.x, b.x, c.x), median(a.y, b.y, c.y)};
    }
    void set_macroblock(int mx, int my, const Vector *four) {
        for (int k = 0; k < 4; ++k) at(2 * mx + (k & 1), 2 * my + (k >> 1)) = four[k];
    }
};

// The chroma component of one luma vector (half samples): halved, quarter
// positions taken to the half; of four, their sum over 8 by the
// sixteenth-sample rounding table of Annex F.
int chroma_of_one(int v) { return (v >> 1) | (v & 1); }
int chroma_of_four(int sum) {
    static const int table[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
    const int m = std::abs(sum), r = 2 * (m / 16) + table[m % 16];
    return sum < 0 ? -r : r;
}

int h263_dequantised(int q, int level) {
    int rec = std::min(q * (2 * std::abs(level) + 1) - (q % 2 == 0 ? 1 : 0), 2047);
    return level < 0 ? std::max(-rec, -2048) : rec;
}

// The flat residual of an inter block holding only the level at its DC.
int dc_residual(int q, int level) {
    const int rec = h263_dequantised(q, level);
    return rec >= 0 ? (rec + 4) >> 3 : -((-rec + 4) >> 3);
}

// Intra DC levels of the P parts, unlike the intra picture's (20..219).
int pb_intra_level(int mx, int my, int i) { return dc_level(mx, my, i) * 3 % 200 + 20; }

struct PbFrameSpec {
    bool improved = false;
    bool advanced_prediction = false;  // lets P parts have four vectors (overlapped)
    int temporal_reference = 2, trb = 1, dbquant = 0;
};

// The stream of a PB frame of cols x rows macroblocks; b_forward gets the
// forward vectors of the B parts where an improved PB frame codes them.
std::vector<uint8_t> pb_frame_picture(const PbFrameSpec &f, int cols, int rows, const std::vector<PbMacroblock> &mbs,
                                      std::vector<Vector> *b_forward) {
    H263PictureSpec spec;
    spec.plus = f.improved;
    spec.inter = spec.pb_frame = true;
    spec.advanced_prediction = f.advanced_prediction;
    spec.temporal_reference = f.temporal_reference;
    spec.trb = f.trb;
    spec.dbquant = f.dbquant;
    H263StreamWriter w;
    w.picture_header(spec);
    BlockVectors p_vectors(cols, rows), b_vectors(cols, rows);
    b_forward->assign((size_t)cols * rows, Vector{});
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            const PbMacroblock &m = mbs[(size_t)my * cols + mx];
            const Vector none[4] = {};
            if (m.kind == PbMacroblock::Skipped) {
                w.cod(true);
                p_vectors.set_macroblock(mx, my, none);
                b_vectors.set_macroblock(mx, my, none);
                continue;
            }
            w.cod(false);
            const int mode = m.kind == PbMacroblock::Intra         ? H263MacroblockMode::Intra
                             : m.kind == PbMacroblock::FourVectors ? H263MacroblockMode::Inter4V
                                                                   : H263MacroblockMode::Inter;
            w.inter_mcbpc(mode, 0);
            const H263Code code = f.improved ? h263_improved_modb_codes[m.modb] : h263_modb_codes[m.modb];
            w.bits(code.length, code.code);
            const bool has_cbpb = f.improved ? (m.modb & 1) : m.modb == 2;
            const bool has_mvdb = f.improved ? (m.modb >> 1) == 1 : m.modb >= 1;
            if (has_cbpb) w.bits(6, (uint32_t)m.cbpb);
            w.cbpy(0, m.kind == PbMacroblock::Intra);
            if (m.kind == PbMacroblock::Intra) {
                p_vectors.set_macroblock(mx, my, none);
            } else {
                Vector four[4];
                for (int k = 0; k < 4; ++k) four[k] = m.mv[m.kind == PbMacroblock::FourVectors ? k : 0];
                static const int c_offset[4] = {2, 1, 1, -1};
                for (int k = 0; k < (m.kind == PbMacroblock::FourVectors ? 4 : 1); ++k) {
                    const int bx = 2 * mx + (k & 1), by = 2 * my + (k >> 1);
                    const Vector pred = p_vectors.predict(bx, by, c_offset[k]);
                    w.mvd(four[k].x - pred.x);
                    w.mvd(four[k].y - pred.y);
                    p_vectors.at(bx, by) = four[k];
                }
                p_vectors.set_macroblock(mx, my, four);
            }
            Vector forward{};
            if (has_mvdb) {
                if (f.improved) {
                    const Vector pred = b_vectors.predict(2 * mx, 2 * my, 2);
                    forward = {pred.x + m.mvdb.x, pred.y + m.mvdb.y};
                    (*b_forward)[(size_t)my * cols + mx] = forward;
                }
                w.mvd(m.mvdb.x);
                w.mvd(m.mvdb.y);
            }
            const Vector fours[4] = {forward, forward, forward, forward};
            b_vectors.set_macroblock(mx, my, f.improved && has_mvdb ? fours : none);
            if (m.kind == PbMacroblock::Intra)
                for (int i = 0; i < 6; ++i) w.intra_dc(pb_intra_level(mx, my, i));
            for (int i = 0; i < 6 && has_cbpb; ++i)
                if (m.cbpb & (32 >> i)) w.coefficient(true, 0, m.level[i]);
        }
    return w.finish();
}

// The B picture a PB frame describes, from the picture before it and the
// P picture it decoded to.
Frame expected_b_picture(const PbFrameSpec &f, int cols, int rows, const std::vector<PbMacroblock> &mbs,
                         const std::vector<Vector> &b_forward, const Frame &prev, const Frame &p, int trd) {
    Frame out(cols * 16, rows * 16);
    const int bq = std::clamp(8 * (5 + f.dbquant) / 4, 1, 31);
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            const PbMacroblock &m = mbs[(size_t)my * cols + mx];
            const bool coded = m.kind != PbMacroblock::Skipped;
            const bool has_cbpb = coded && (f.improved ? (m.modb & 1) : m.modb == 2);
            const bool has_mvdb = coded && (f.improved ? (m.modb >> 1) == 1 : m.modb >= 1);
            const int mode = f.improved && coded ? m.modb >> 1 : 0;  // 0 bidirectional, 1 forward, 2 backward
            const bool moving = m.kind == PbMacroblock::Inter || m.kind == PbMacroblock::FourVectors;
            const bool four = m.kind == PbMacroblock::FourVectors && mode == 0;
            Vector fw[4], bw[4];
            for (int k = 0; k < 4; ++k) {
                const Vector mv = moving ? m.mv[m.kind == PbMacroblock::FourVectors ? k : 0] : Vector{};
                const Vector d = has_mvdb && !f.improved ? m.mvdb : Vector{};
                auto scale = [&](int v, int delta, int *fv, int *bv) {
                    *fv = f.trb * v / trd + delta;
                    *bv = delta == 0 ? (f.trb - trd) * v / trd : *fv - v;
                };
                scale(mv.x, d.x, &fw[k].x, &bw[k].x);
                scale(mv.y, d.y, &fw[k].y, &bw[k].y);
                if (mode == 1) fw[k] = b_forward[(size_t)my * cols + mx];
            }
            for (int c = 0; c < 3; ++c) {
                const int n = c ? 8 : 16;
                const int ox = mx * n, oy = my * n;
                Vector fc = fw[0], bc = bw[0];
                if (c) {
                    if (four) {
                        fc = {chroma_of_four(fw[0].x + fw[1].x + fw[2].x + fw[3].x),
                              chroma_of_four(fw[0].y + fw[1].y + fw[2].y + fw[3].y)};
                        bc = {chroma_of_four(bw[0].x + bw[1].x + bw[2].x + bw[3].x),
                              chroma_of_four(bw[0].y + bw[1].y + bw[2].y + bw[3].y)};
                    } else {
                        fc = {chroma_of_one(fw[0].x), chroma_of_one(fw[0].y)};
                        bc = {chroma_of_one(bw[0].x), chroma_of_one(bw[0].y)};
                    }
                }
                for (int y = 0; y < n; ++y)
                    for (int x = 0; x < n; ++x) {
                        const int k = c ? 0 : (x >= 8) + 2 * (y >= 8);
                        const Vector fv = c ? fc : fw[k], bv = c ? bc : bw[k];
                        int v;
                        if (mode == 2) {
                            v = p.p[c].at(ox + x, oy + y);
                        } else {
                            v = half_sample(prev.p[c], ox + x, oy + y, fv.x, fv.y);
                            // Backward only where its samples all lie in the P macroblock.
                            const int ix = x + (bv.x >> 1), iy = y + (bv.y >> 1);
                            const bool inside = ix >= 0 && iy >= 0 && ix + (bv.x & 1) < n && iy + (bv.y & 1) < n;
                            if (mode == 0 && inside) v = (v + half_sample(p.p[c], ox + x, oy + y, bv.x, bv.y)) / 2;
                        }
                        const int block = c ? 3 + c : k;
                        if (has_cbpb && (m.cbpb & (32 >> block))) v += dc_residual(c ? bq : bq, m.level[block]);
                        out.p[c].ref(ox + x, oy + y) = (uint8_t)std::clamp(v, 0, 255);
                    }
            }
        }
    return out;
}

// The P picture of a PB frame without four vectors: the 16x16 predictions
// and the intra macroblocks' flat blocks.
Frame expected_p_picture(int cols, int rows, const std::vector<PbMacroblock> &mbs, const Frame &prev) {
    Frame out(cols * 16, rows * 16);
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            const PbMacroblock &m = mbs[(size_t)my * cols + mx];
            predict_macroblock(prev, mx, my, m.kind == PbMacroblock::Inter ? m.mv[0] : Vector{}, &out);
            if (m.kind != PbMacroblock::Intra) continue;
            for (int i = 0; i < 6; ++i) {
                Plane &pl = out.p[i < 4 ? 0 : i - 3];
                const int bx = i < 4 ? mx * 16 + (i & 1) * 8 : mx * 8, by = i < 4 ? my * 16 + (i >> 1) * 8 : my * 8;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) pl.ref(bx + x, by + y) = (uint8_t)pb_intra_level(mx, my, i);
            }
        }
    return out;
}

// Macroblocks of every kind and B mode, vectors of every half-sample phase
// (the P parts' inside the picture), B levels in some.
std::vector<PbMacroblock> pb_macroblocks(const PbFrameSpec &f, int cols, int rows, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<PbMacroblock> mbs((size_t)cols * rows);
    for (int my = 0; my < rows; ++my)
        for (int mx = 0; mx < cols; ++mx) {
            PbMacroblock &m = mbs[(size_t)my * cols + mx];
            const unsigned pick = rng() % 10;
            m.kind = pick == 0 ? PbMacroblock::Intra : pick == 1 ? PbMacroblock::Skipped : PbMacroblock::Inter;
            if (f.advanced_prediction && pick >= 5) m.kind = PbMacroblock::FourVectors;
            for (Vector &v : m.mv)
                v = {std::clamp((int)(rng() % 25) - 12, -2 * 16 * mx, 2 * 16 * (cols - 1 - mx)),
                     std::clamp((int)(rng() % 25) - 12, -2 * 16 * my, 2 * 16 * (rows - 1 - my))};
            m.modb = (int)(rng() % (f.improved ? 6 : 3));
            m.mvdb = {(int)(rng() % 13) - 6, (int)(rng() % 13) - 6};
            m.cbpb = 1 + (int)(rng() % 63);
            for (int &l : m.level) {
                const int v = (int)(rng() % 11) - 5;
                l = v ? v : 1;
            }
        }
    return mbs;
}

// PB frames give two pictures, the B picture first: the B picture predicts
// from the picture before (vectors scaled by TRB / TRD, MVDB added) and,
// only where that prediction stays inside the P macroblock, averaged with
// the backward prediction from it; improved PB frames also predict forward
// only (a vector of its own, predicted from the neighbours' forward
// vectors) or backward only. Each comes out with its time from the
// temporal references; two PB frames follow each other.
TEST(H263DecoderTest, PbFramesGiveTheirBPictureFirst) {
    struct Case {
        const char *name;
        PbFrameSpec first, second;
        int codec = CodecIdentifier::H263;
    };
    const Case cases[] = {
        {"pb", {false, false, 2, 1, 0}, {false, false, 4, 1, 0}},
        {"pb thirds, dbquant 2", {false, false, 3, 2, 2}, {false, false, 6, 1, 3}},
        {"pb four vectors", {false, true, 2, 1, 1}, {false, true, 5, 2, 0}},
        {"improved pb", {true, false, 2, 1, 0}, {true, false, 7, 3, 1}},
        {"improved pb four vectors", {true, true, 3, 1, 0}, {true, true, 5, 1, 2}},
        // The Intel variant reads the plain header of the standard formats.
        {"intel pb", {false, false, 2, 1, 0}, {false, true, 5, 3, 1}, CodecIdentifier::IntelH263},
    };
    for (const Case &c : cases) {
        Decoder d(c.codec);
        REQUIRE_DECODER(d);
        const int cols = 11, rows = 9;
        H263PictureSpec intra;
        intra.plus = c.first.improved;
        Frame prev;
        std::vector<int64_t> times;
        ASSERT_EQ(d.decode_all(flat_intra_picture(intra, cols, rows, false, &prev), &times).size(), 1u) << c.name;
        int last_tr = 0;
        unsigned seed = 5;
        for (const PbFrameSpec &f : {c.first, c.second}) {
            const std::vector<PbMacroblock> mbs = pb_macroblocks(f, cols, rows, seed++);
            std::vector<Vector> b_forward;
            std::vector<int> consumed;
            const std::vector<uint8_t> bytes = pb_frame_picture(f, cols, rows, mbs, &b_forward);
            const std::vector<Frame> out = d.decode_all(bytes, &times, &consumed);
            ASSERT_EQ(out.size(), 2u) << c.name;
            // The B picture takes none of the input: the P picture comes with it.
            EXPECT_EQ(consumed[0], 0) << c.name;
            EXPECT_EQ(consumed[1], (int)bytes.size()) << c.name;
            if (!f.advanced_prediction) {
                EXPECT_EQ(count_differences(out[1], expected_p_picture(cols, rows, mbs, prev)), 0) << c.name;
            }
            const Frame b = expected_b_picture(f, cols, rows, mbs, b_forward, prev, out[1], f.temporal_reference - last_tr);
            EXPECT_EQ(count_differences(out[0], b), 0) << c.name << " TR " << f.temporal_reference;
            last_tr = f.temporal_reference;
            prev = out[1];
        }
        const std::vector<int64_t> want = {0,
                                           c.first.trb,
                                           c.first.temporal_reference,
                                           c.first.temporal_reference + c.second.trb,
                                           c.second.temporal_reference};
        EXPECT_EQ(times, want) << c.name;
    }
}

// The P picture of a PB frame waits for the call after its B picture: a
// drain gives it as well as the same input does, and a flush forgets it.
TEST(H263DecoderTest, HeldPPictureComesWithTheDrainAndGoesWithAFlush) {
    const int cols = 11, rows = 9;
    const PbFrameSpec f{false, false, 2, 1, 0};
    std::vector<PbMacroblock> mbs = pb_macroblocks(f, cols, rows, 3);
    for (PbMacroblock &m : mbs) m.kind = PbMacroblock::Skipped;  // P = the intra picture, B its average with it
    std::vector<Vector> b_forward;
    const std::vector<uint8_t> pb = pb_frame_picture(f, cols, rows, mbs, &b_forward);
    Frame intra_expected;
    const std::vector<uint8_t> intra = flat_intra_picture(H263PictureSpec{}, cols, rows, false, &intra_expected);
    const int corner = intra_expected.p[0].at(0, 0);
    for (bool drain : {true, false}) {
        Decoder d;
        REQUIRE_DECODER(d);
        int sample;
        ASSERT_EQ(d.call(intra, &sample), (int)intra.size());
        EXPECT_EQ(sample, corner);
        ASSERT_EQ(d.call(pb, &sample), 0);
        EXPECT_EQ(sample, corner);  // the B picture
        if (drain) {
            EXPECT_EQ(d.call({}, &sample), 0);
            EXPECT_EQ(sample, corner);  // the P picture
            EXPECT_EQ(d.call({}, &sample), 0);
            EXPECT_EQ(sample, -1);
        } else {
            d.flush();
            EXPECT_EQ(d.call({}, &sample), 0);
            EXPECT_EQ(sample, -1);
            // After the flush the PB frame has no picture before it: its P picture alone comes out.
            EXPECT_EQ(d.call(pb, &sample), (int)pb.size());
            EXPECT_NE(sample, -1);
        }
    }
}

// Truncated, bit-flipped and shuffled streams of every kind above (PB
// frames too) decode without faults (run under the sanitizer build) and the
// decoder goes on.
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
    // PB frames of both kinds, four vectors among them: B parts built beside
    // damaged P parts, and the P picture held for the second call.
    for (const PbFrameSpec &pb : {PbFrameSpec{false, true, 2, 1, 1}, PbFrameSpec{true, true, 3, 2, 2}}) {
        std::vector<Vector> b_forward;
        streams.push_back(pb_frame_picture(pb, 11, 9, pb_macroblocks(pb, 11, 9, 11), &b_forward));
    }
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
