// HuffYUV and ZLVHUFF pictures come back bit-exactly for every predictor,
// layout, interlacing and table kind; the built-in tables are the published
// ones and decode streams written here; bands are reported as they become
// final; the gray flag draws luma only; bad code tables, configurations and
// damaged packets are refused or survived.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/lossless/huffyuv.h"
#include "codecs/lossless/huffyuv_tables.h"
#include "lossless_helpers.h"

namespace {

using namespace lossless_test;

struct Size {
    int w, h;
};

struct Case {
    const char *codec;
    int layout, predictor;
    bool interlaced, per_frame;
};

std::vector<Size> sizes_for(int layout, int predictor) {
    if (layout == int(PixelLayout::Argb32)) return {{1, 1}, {2, 3}, {17, 13}, {330, 190}};
    // Pixel pairs carry chroma: widths are even; the median start needs
    // four samples of a row and a chroma row below the first.
    if (predictor == HuffYuvPredictor::Median) return {{4, 5}, {18, 13}, {330, 190}};
    return {{2, 1}, {2, 2}, {18, 13}, {330, 190}};
}

void round_trip(const Case &c, Size sz, int frames) {
    EncoderSettings st;
    st.name = c.codec;
    st.layout = c.layout;
    st.width = sz.w;
    st.height = sz.h;
    st.predictor = c.predictor;
    st.context = c.per_frame ? 1 : 0;
    st.flags = c.interlaced ? (uint32_t)CodecFlag::InterlacedMotion : 0u;
    std::vector<Frame> in;
    for (int i = 0; i < frames; i++) in.push_back(make_frame(c.layout, sz.w, sz.h, unsigned(i + sz.w)));
    const Stream s = encode(st, in);
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.packets.size(), in.size());
    for (auto &p : s.packets) ASSERT_EQ(p.size() % 4, 0u);
    const int id = std::strcmp(c.codec, "zlvhuff") ? int(CodecIdentifier::HuffYuv) : int(CodecIdentifier::Zlvhuff);
    // The processor's fastest paths, and the plain ones alone.
    for (int32_t mask : {0, 0xFFFF}) {
        DecodeOptions options;
        options.cpu_feature_mask = mask;
        const Decoded d = decode(id, sz.w, sz.h, s.extra_data, s.bits_per_sample, s.packets, options);
        ASSERT_EQ(d.error, "");
        ASSERT_EQ(d.frames.size(), in.size());
        for (size_t i = 0; i < in.size(); i++) {
            EXPECT_EQ(d.results[i], int(s.packets[i].size()));
            EXPECT_EQ(compare(in[i], d.frames[i]), "") << "picture " << i << " mask " << mask;
        }
    }
}

TEST(HuffYuv, EveryModeRoundTripsBitExactly) {
    std::vector<Case> cases;
    for (const char *codec : {"huffyuv", "zlvhuff"})
        for (int layout : {PixelLayout::Planar422, PixelLayout::Planar420, PixelLayout::Argb32})
            for (int pred : {0, 1, 2})
                for (bool il : {false, true})
                    for (bool pf : {false, true}) {
                        const bool huff = !std::strcmp(codec, "huffyuv");
                        if (huff && (pf || layout == PixelLayout::Planar420)) continue;
                        if (layout == PixelLayout::Argb32 && pred == 2) continue;
                        cases.push_back({codec, layout, pred, il, pf});
                    }
    for (const Case &c : cases)
        for (Size sz : sizes_for(c.layout, c.predictor)) {
            // The interlaced median start needs one more row.
            if (c.interlaced && c.predictor == 2 && sz.h < 6) continue;
            SCOPED_TRACE(testing::Message() << c.codec << " layout " << c.layout << " pred " << c.predictor
                                            << (c.interlaced ? " interlaced" : "") << (c.per_frame ? " per-frame" : "")
                                            << " " << sz.w << "x" << sz.h);
            round_trip(c, sz, 3);
        }
}

TEST(HuffYuv, FullHdRoundTrips) {
    round_trip({"huffyuv", PixelLayout::Planar422, 2, true, false}, {1920, 1080}, 1);
    round_trip({"zlvhuff", PixelLayout::Planar420, 1, false, true}, {1920, 1080}, 1);
    round_trip({"huffyuv", PixelLayout::Argb32, 1, false, false}, {1920, 1080}, 1);
}

// The README's checks of the built-in tables: the runs expand to the
// published lengths, every code word fits its length, and the codes are a
// complete prefix code.
TEST(HuffYuv, BuiltInTablesAreCompletePrefixCodes) {
    struct T {
        const uint8_t *runs;
        int runs_size;
        const uint8_t *lengths, *words;
        int max_length;
    } tables[] = {{huffyuv_classic_luma_length_runs, huffyuv_classic_luma_length_runs_size,
                   huffyuv_classic_luma_lengths, huffyuv_classic_luma_code_words, 17},
                  {huffyuv_classic_chroma_length_runs, huffyuv_classic_chroma_length_runs_size,
                   huffyuv_classic_chroma_lengths, huffyuv_classic_chroma_code_words, 26}};
    for (const T &t : tables) {
        uint8_t lengths[256];
        EXPECT_EQ(huffyuv_read_length_table(lengths, t.runs, t.runs_size), t.runs_size);
        EXPECT_EQ(std::memcmp(lengths, t.lengths, 256), 0);
        uint64_t kraft = 0;
        int longest = 0;
        for (int i = 0; i < 256; i++) {
            EXPECT_LT(uint32_t(t.words[i]), 1u << t.lengths[i]) << i;
            kraft += uint64_t(1) << (32 - t.lengths[i]);
            longest = std::max<int>(longest, t.lengths[i]);
        }
        EXPECT_EQ(kraft, uint64_t(1) << 32);
        EXPECT_EQ(longest, t.max_length);
        for (int i = 0; i < 256; i++)
            for (int j = 0; j < 256; j++) {
                if (i == j || t.lengths[i] > t.lengths[j]) continue;
                ASSERT_NE(uint32_t(t.words[j]) >> (t.lengths[j] - t.lengths[i]), uint32_t(t.words[i]))
                    << i << " is a prefix of " << j;
            }
    }
}

// A stream of the built-in tables (no extra data: version 0), written here
// bit by bit from the tables, decodes to the pixels it codes: a tiny picture,
// and rows wide enough for several codes per lookup, mostly small steps
// (short codes) among large ones (codes longer than a lookup), and flat
// areas broken by steps (runs of the 2-bit zero codes, more to a lookup
// than any other codes, across the ends of row parts).
TEST(HuffYuv, BuiltInTablesDecode) {
    for (const Size sz : {Size{8, 2}, Size{330, 7}, Size{62, 9}}) {
        const int w = sz.w, h = sz.h;
        SCOPED_TRACE(w);
        std::vector<uint8_t> y(w * h), u(w / 2 * h), v(w / 2 * h);
        std::mt19937 rng(w);
        auto sample = [&](int i, int base) { return uint8_t(rng() % 8 ? base + i + int(rng() % 5) : rng()); };
        auto flat = [&](int i, int run) { return uint8_t(i / run * 9 + (rng() % 16 ? 0 : rng())); };
        for (int i = 0; i < w * h; i++) y[i] = w == 8 ? uint8_t(i * 7 + 3) : w == 62 ? flat(i, 23) : sample(i, 40);
        for (int i = 0; i < w / 2 * h; i++) {
            u[i] = w == 8 ? uint8_t(200 - i * 5) : w == 62 ? flat(i, 13) : sample(i, 128);
            v[i] = w == 8 ? uint8_t(i * 31) : w == 62 ? flat(i, 7) : sample(-i, 90);
        }
        // Bits per sample 16: left prediction, 4:2:2.
        std::vector<uint8_t> bits;
        auto put = [&](uint32_t code, int len) {
            for (int i = len - 1; i >= 0; i--) bits.push_back((code >> i) & 1);
        };
        auto put_luma = [&](uint8_t s) { put(huffyuv_classic_luma_code_words[s], huffyuv_classic_luma_lengths[s]); };
        auto put_chroma = [&](uint8_t s) {
            put(huffyuv_classic_chroma_code_words[s], huffyuv_classic_chroma_lengths[s]);
        };
        put(v[0], 8), put(y[1], 8), put(u[0], 8), put(y[0], 8);
        uint8_t py = y[1], pu = u[0], pv = v[0];
        auto group = [&](int yi, int ci) {
            put_luma(uint8_t(y[yi] - py)), py = y[yi];
            put_chroma(uint8_t(u[ci] - pu)), pu = u[ci];
            put_luma(uint8_t(y[yi + 1] - py)), py = y[yi + 1];
            put_chroma(uint8_t(v[ci] - pv)), pv = v[ci];
        };
        for (int x = 2; x < w; x += 2) group(x, x / 2);
        for (int r = 1; r < h; r++)
            for (int x = 0; x < w; x += 2) group(r * w + x, r * w / 2 + x / 2);
        while (bits.size() % 32) bits.push_back(0);
        std::vector<uint8_t> packet(bits.size() / 8);
        for (size_t i = 0; i < bits.size(); i++) packet[i / 8] |= uint8_t(bits[i] << (7 - i % 8));
        for (size_t i = 0; i < packet.size(); i += 4)
            std::swap(packet[i], packet[i + 3]), std::swap(packet[i + 1], packet[i + 2]);
        const Decoded d = decode(CodecIdentifier::HuffYuv, w, h, {}, 16, {packet});
        ASSERT_EQ(d.frames.size(), 1u) << d.error;
        EXPECT_EQ(d.frames[0].planes[0], y);
        EXPECT_EQ(d.frames[0].planes[1], u);
        EXPECT_EQ(d.frames[0].planes[2], v);
    }
}

// A stream of the built-in tables written here bit by bit: RGB pictures
// with and without decorrelation, depth 24 (a skipped field after the first
// pixel) and 32 (a field before it and a fourth code per pixel), left and
// plane prediction. Residuals both small (one joint lookup per pixel) and
// large (one code at a time).
TEST(HuffYuv, BuiltInTablesDecodeRgb) {
    struct Mode {
        int bits_per_sample;
        bool decorrelate, plane;
        int depth;
    } modes[] = {{25, false, false, 24}, {27, true, true, 24}, {34, true, false, 32}, {32, false, false, 32}};
    const int w = 7, h = 5;
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.bits_per_sample);
        std::vector<uint8_t> px(size_t(w) * h * 4);
        std::mt19937 rng(m.bits_per_sample);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++)
                    px[(size_t(y) * w + x) * 4 + c] =
                        uint8_t(x < 4 ? 60 + 2 * x + y + 9 * c + int(rng() % 3) : rng());  // small, then large steps
        std::vector<uint8_t> bits;
        auto put = [&](uint32_t code, int len) {
            for (int i = len - 1; i >= 0; i--) bits.push_back((code >> i) & 1);
        };
        auto code = [&](uint8_t sym) { put(huffyuv_classic_luma_code_words[sym], huffyuv_classic_luma_lengths[sym]); };
        auto at = [&](int x, int y, int c) { return px[(size_t(y) * w + x) * 4 + c]; };
        if (m.depth == 32) put(0, 8);
        put(at(0, h - 1, 2), 8), put(at(0, h - 1, 1), 8), put(at(0, h - 1, 0), 8);
        if (m.depth == 24) put(0, 8);
        int prev[3] = {at(0, h - 1, 0), at(0, h - 1, 1), at(0, h - 1, 2)};
        for (int y = h - 1; y >= 0; y--)
            for (int x = y == h - 1 ? 1 : 0; x < w; x++) {
                int v[3], res[3];
                for (int c = 0; c < 3; c++) {
                    v[c] = at(x, y, c);
                    if (m.plane && y < h - 1) v[c] = uint8_t(v[c] - at(x, y + 1, c));
                    res[c] = uint8_t(v[c] - prev[c]);
                    prev[c] = v[c];
                }
                if (m.decorrelate) {
                    code(uint8_t(res[1])), code(uint8_t(res[0] - res[1])), code(uint8_t(res[2] - res[1]));
                } else {
                    code(uint8_t(res[0])), code(uint8_t(res[1])), code(uint8_t(res[2]));
                }
                if (m.depth == 32) code(uint8_t(x * 37 + y));  // carries no sample
            }
        while (bits.size() % 32) bits.push_back(0);
        std::vector<uint8_t> packet(bits.size() / 8);
        for (size_t i = 0; i < bits.size(); i++) packet[i / 8] |= uint8_t(bits[i] << (7 - i % 8));
        for (size_t i = 0; i < packet.size(); i += 4)
            std::swap(packet[i], packet[i + 3]), std::swap(packet[i + 1], packet[i + 2]);
        const Decoded d = decode(CodecIdentifier::HuffYuv, w, h, {}, m.bits_per_sample, {packet});
        ASSERT_EQ(d.frames.size(), 1u) << d.error;
        Frame want;
        want.width = w, want.height = h, want.layout = PixelLayout::Argb32;
        want.planes[0] = px;
        EXPECT_EQ(compare(want, d.frames[0]), "");
    }
}

// Bands reported while a picture decodes: in order, without gaps or
// overlaps, together the whole picture, each final when reported (it equals
// the finished picture), with offsets of its first row in every plane.
struct BandLog {
    int next_row = 0, calls = 0, chroma_shift = 0;
    bool rgb = false;
    std::string error;
    std::vector<std::vector<uint8_t>> rows[3];  // plane rows as they were when reported
};
BandLog *band_log = nullptr;

void record_band(CodecSession *session, const Picture *p, const int offsets[4], int first, int structure, int rows) {
    BandLog &log = *band_log;
    log.calls++;
    auto fail = [&](const std::string &what) {
        if (log.error.empty()) log.error = "band " + std::to_string(log.calls) + ": " + what;
    };
    if (first != log.next_row) fail("starts at " + std::to_string(first) + ", not " + std::to_string(log.next_row));
    if (rows <= 0 || first + rows > session->height) fail("holds " + std::to_string(rows) + " rows");
    if (structure != 3) fail("structure " + std::to_string(structure));
    const int chroma_first = first >> log.chroma_shift;
    const int expected[4] = {p->line_sizes[0] * first, log.rgb ? 0 : p->line_sizes[1] * chroma_first,
                             log.rgb ? 0 : p->line_sizes[2] * chroma_first, 0};
    for (int i = 0; i < 4; i++)
        if (offsets[i] != expected[i]) fail("offset " + std::to_string(i) + " is " + std::to_string(offsets[i]));
    if (!log.error.empty()) return;
    log.next_row = first + rows;
    const int width_bytes = log.rgb ? 4 * session->width : session->width;
    for (int y = first; y < first + rows; y++)
        log.rows[0][y].assign(p->planes[0] + y * p->line_sizes[0], p->planes[0] + y * p->line_sizes[0] + width_bytes);
    if (log.rgb) return;
    const int last_chroma = (first + rows + (1 << log.chroma_shift) - 1) >> log.chroma_shift;
    for (int c = 1; c < 3; c++)
        for (int y = chroma_first; y < last_chroma; y++)
            log.rows[c][y].assign(p->planes[c] + y * p->line_sizes[c],
                                  p->planes[c] + y * p->line_sizes[c] + session->width / 2);
}

TEST(HuffYuv, BandsAreReportedInOrderWhenFinal) {
    const Case cases[] = {{"huffyuv", PixelLayout::Planar422, HuffYuvPredictor::Left, false, false},
                          {"huffyuv", PixelLayout::Planar422, HuffYuvPredictor::Plane, true, false},
                          {"huffyuv", PixelLayout::Planar422, HuffYuvPredictor::Median, false, false},
                          {"huffyuv", PixelLayout::Planar422, HuffYuvPredictor::Median, true, false},
                          {"zlvhuff", PixelLayout::Planar420, HuffYuvPredictor::Plane, false, true},
                          {"zlvhuff", PixelLayout::Planar420, HuffYuvPredictor::Median, false, false},
                          {"zlvhuff", PixelLayout::Planar420, HuffYuvPredictor::Median, true, false},
                          {"huffyuv", PixelLayout::Argb32, HuffYuvPredictor::Plane, true, false}};
    for (const Case &c : cases)
        for (Size sz : {Size{18, 13}, Size{40, 8}}) {
            SCOPED_TRACE(testing::Message() << c.codec << " layout " << c.layout << " pred " << c.predictor
                                            << (c.interlaced ? " interlaced " : " ") << sz.w << "x" << sz.h);
            EncoderSettings st;
            st.name = c.codec, st.layout = c.layout, st.width = sz.w, st.height = sz.h;
            st.predictor = c.predictor, st.context = c.per_frame;
            st.flags = c.interlaced ? (uint32_t)CodecFlag::InterlacedMotion : 0u;
            const Stream s = encode(st, {make_frame(c.layout, sz.w, sz.h, 4), make_frame(c.layout, sz.w, sz.h, 9)});
            ASSERT_EQ(s.error, "");
            const int id = std::strcmp(c.codec, "zlvhuff") ? int(CodecIdentifier::HuffYuv) : int(CodecIdentifier::Zlvhuff);
            for (const auto &packet : s.packets) {
                BandLog log;
                log.rgb = c.layout == PixelLayout::Argb32;
                log.chroma_shift = c.layout == PixelLayout::Planar420 ? 1 : 0;
                for (auto &plane : log.rows) plane.resize(size_t(sz.h));
                band_log = &log;
                DecodeOptions options;
                options.band_ready = record_band;
                const Decoded d = decode(id, sz.w, sz.h, s.extra_data, s.bits_per_sample, {packet}, options);
                band_log = nullptr;
                ASSERT_EQ(d.frames.size(), 1u) << d.error;
                EXPECT_EQ(log.error, "");
                EXPECT_EQ(log.next_row, sz.h);
                if (log.rgb) {
                    EXPECT_EQ(log.calls, 1);
                }
                const Frame &f = d.frames[0];
                for (int p = 0; p < f.plane_count; p++) {
                    int bytes, rows;
                    plane_size(f.layout, f.width, f.height, p, &bytes, &rows);
                    for (int y = 0; y < rows; y++) {
                        const std::vector<uint8_t> final_row(f.planes[p].begin() + ptrdiff_t(y) * bytes,
                                                             f.planes[p].begin() + ptrdiff_t(y + 1) * bytes);
                        EXPECT_EQ(log.rows[p][y], final_row) << "plane " << p << " row " << y;
                    }
                }
            }
        }
}

// With the gray flag only luma is drawn: the chroma codes are read past
// (luma comes out as without the flag) and the chroma planes keep what the
// picture buffer held (the pool fills new buffers with 128) except for the
// first samples, which the stream carries as plain bytes.
TEST(HuffYuv, GrayFlagDrawsLumaOnly) {
    const Case cases[] = {{"huffyuv", PixelLayout::Planar422, HuffYuvPredictor::Left, false, false},
                          {"huffyuv", PixelLayout::Planar422, HuffYuvPredictor::Median, true, false},
                          {"zlvhuff", PixelLayout::Planar420, HuffYuvPredictor::Plane, false, true},
                          {"zlvhuff", PixelLayout::Planar420, HuffYuvPredictor::Median, false, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.codec << " layout " << c.layout << " pred " << c.predictor);
        EncoderSettings st;
        st.name = c.codec, st.layout = c.layout, st.width = 34, st.height = 11;
        st.predictor = c.predictor, st.context = c.per_frame;
        st.flags = c.interlaced ? (uint32_t)CodecFlag::InterlacedMotion : 0u;
        const std::vector<Frame> in = {make_frame(c.layout, 34, 11, 2), make_frame(c.layout, 34, 11, 7)};
        const Stream s = encode(st, in);
        ASSERT_EQ(s.error, "");
        const int id = std::strcmp(c.codec, "zlvhuff") ? int(CodecIdentifier::HuffYuv) : int(CodecIdentifier::Zlvhuff);
        DecodeOptions gray;
        gray.flags = CodecFlag::Gray;
        const Decoded d = decode(id, 34, 11, s.extra_data, s.bits_per_sample, s.packets, gray);
        ASSERT_EQ(d.frames.size(), 2u) << d.error;
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(d.results[i], int(s.packets[i].size()));
            EXPECT_EQ(d.frames[i].planes[0], in[i].planes[0]) << "picture " << i;
            for (int p = 1; p < 3; p++) {
                std::vector<uint8_t> want(in[i].planes[p].size(), 128);
                want[0] = in[i].planes[p][0];
                EXPECT_EQ(d.frames[i].planes[p], want) << "picture " << i << " plane " << p;
            }
        }
    }
}

TEST(HuffYuv, LengthTablesAreCheckedBeforeUse) {
    uint8_t lengths[256];
    uint32_t codes[256];
    // 256 lengths of 1 leave the counter even at every level but over-fill the space.
    std::memset(lengths, 1, 256);
    EXPECT_EQ(huffyuv_make_codes(codes, lengths), -1);
    // One length of 1 and the rest 8: over-full too.
    std::memset(lengths, 8, 256);
    lengths[0] = 1;
    EXPECT_EQ(huffyuv_make_codes(codes, lengths), -1);
    std::memset(lengths, 8, 256);
    EXPECT_EQ(huffyuv_make_codes(codes, lengths), 0);
    // Lengths beyond the 5-bit field are refused even where they would fit the code space.
    lengths[255] = 32;
    EXPECT_EQ(huffyuv_make_codes(codes, lengths), -1);
    // Runs past 256 entries, and tables cut short.
    const uint8_t over[] = {8, 0, 8, 200, 8, 100};
    EXPECT_EQ(huffyuv_read_length_table(lengths, over, sizeof over), -1);
    const uint8_t cut[] = {8, 0};
    EXPECT_EQ(huffyuv_read_length_table(lengths, cut, 1), -1);
    // Runs of 7 take one byte, of 8 two.
    uint8_t out[512];
    for (int i = 0; i < 256; i++) lengths[i] = uint8_t(i < 7 ? 5 : i < 15 ? 6 : 8);
    const int n = huffyuv_write_length_table(out, lengths);
    EXPECT_EQ(out[0], 5 | 7 << 5);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(out[2], 8);
    uint8_t back[256];
    EXPECT_EQ(huffyuv_read_length_table(back, out, n), n);
    EXPECT_EQ(std::memcmp(back, lengths, 256), 0);
}

TEST(HuffYuv, CodeLengthsFitTheFieldAndDefaultTablesAreIdentical) {
    uint64_t counts[256];
    // Fibonacci counts would need codes far longer than 31 bits.
    counts[0] = 1, counts[1] = 1;
    for (int i = 2; i < 256; i++) counts[i] = i < 60 ? counts[i - 1] + counts[i - 2] : 0;
    uint8_t lengths[256];
    huffyuv_build_code_lengths(lengths, counts, 256);
    uint32_t codes[256];
    int longest = 0;
    for (int i = 0; i < 256; i++) longest = std::max<int>(longest, lengths[i]);
    EXPECT_EQ(longest, 31);
    EXPECT_EQ(huffyuv_make_codes(codes, lengths), 0);
    // Without a pass log the three tables come out identical.
    EncoderSettings st;
    st.name = "huffyuv";
    st.layout = PixelLayout::Planar422;
    st.width = 16, st.height = 16;
    const Stream s = encode(st, {});
    ASSERT_EQ(s.error, "");
    uint8_t t[3][256];
    int pos = 4;
    for (auto &table : t) pos += huffyuv_read_length_table(table, s.extra_data.data() + pos, int(s.extra_data.size()) - pos);
    EXPECT_EQ(pos, int(s.extra_data.size()));
    EXPECT_EQ(std::memcmp(t[0], t[1], 256), 0);
    EXPECT_EQ(std::memcmp(t[0], t[2], 256), 0);
}

TEST(HuffYuv, RefusedConfigurations) {
    EncoderSettings st;
    st.name = "huffyuv";
    st.width = 16, st.height = 16;
    st.layout = PixelLayout::Planar420;
    EXPECT_NE(encode(st, {}).error, "");
    st.layout = PixelLayout::Planar422;
    st.context = 1;
    EXPECT_NE(encode(st, {}).error, "");
    st.context = 0;
    st.layout = PixelLayout::Argb32;
    st.predictor = 2;
    EXPECT_NE(encode(st, {}).error, "");
    st.predictor = 7;
    st.layout = PixelLayout::Planar422;
    EXPECT_NE(encode(st, {}).error, "");
    st.name = "zlvhuff";
    st.predictor = 0;
    st.context = 1;
    st.flags = CodecFlag::Pass1;
    EXPECT_NE(encode(st, {}).error, "");
    st.flags = 0;
    st.width = 17;
    EXPECT_NE(encode(st, {}).error, "");
}

// Everything the decoder takes from a file is checked before use: the
// configuration's size, depth and every length table in it, the tables of
// each packet, and packets too short for the picture they declare.
TEST(HuffYuv, ConfigurationsAndPacketsFromAFileAreChecked) {
    EncoderSettings st;
    st.name = "zlvhuff", st.layout = PixelLayout::Planar422, st.width = 32, st.height = 8;
    st.predictor = HuffYuvPredictor::Left;
    const Frame f = make_frame(st.layout, 32, 8, 1);
    const Stream fixed = encode(st, {f});
    ASSERT_EQ(fixed.error, "");
    const int id = CodecIdentifier::Zlvhuff;
    ASSERT_EQ(decode(id, 32, 8, fixed.extra_data, 16, fixed.packets).frames.size(), 1u);
    // Extra data cut anywhere inside its header or tables.
    for (size_t n = 1; n < fixed.extra_data.size(); n++) {
        const std::vector<uint8_t> cut(fixed.extra_data.begin(), fixed.extra_data.begin() + ptrdiff_t(n));
        EXPECT_EQ(decode(id, 32, 8, cut, 16, fixed.packets).error, "open failed") << n << " bytes";
    }
    // Depths that give no layout, and a first table of 256 one-bit codes.
    for (uint8_t depth : {8, 20, 40}) {
        std::vector<uint8_t> e = fixed.extra_data;
        e[1] = depth;
        EXPECT_EQ(decode(id, 32, 8, e, 0, fixed.packets).error, "open failed") << int(depth);
    }
    std::vector<uint8_t> overfull(fixed.extra_data.begin(), fixed.extra_data.begin() + 4);
    for (uint8_t b : {1, 255, 1 | 1 << 5}) overfull.push_back(b);  // length 1, 255 times, then once more
    overfull.insert(overfull.end(), fixed.extra_data.begin() + 4, fixed.extra_data.end());
    EXPECT_EQ(decode(id, 32, 8, overfull, 16, fixed.packets).error, "open failed");
    // An odd width cannot carry 4:2:2 pairs.
    EXPECT_EQ(decode(id, 33, 8, fixed.extra_data, 16, fixed.packets).error, "open failed");

    // Tables per packet: packets cut inside the tables, or holding the tables only.
    st.context = 1;
    const Stream per_packet = encode(st, {f});
    ASSERT_EQ(per_packet.error, "");
    const std::vector<uint8_t> &p = per_packet.packets[0];
    std::vector<uint8_t> unswapped = p;  // the tables are read from the byte-swapped words
    for (size_t i = 0; i + 4 <= unswapped.size(); i += 4)
        std::swap(unswapped[i], unswapped[i + 3]), std::swap(unswapped[i + 1], unswapped[i + 2]);
    int table_bytes = 0;
    uint8_t lengths[256];
    for (int t = 0; t < 3; t++) {
        const int n = huffyuv_read_length_table(lengths, unswapped.data() + table_bytes, int(p.size()) - table_bytes);
        ASSERT_GT(n, 0);
        table_bytes += n;
    }
    // An empty packet carries no picture at all (the codec layer's rule).
    for (int n : {0, 1, 3, table_bytes - 1, table_bytes, table_bytes + 4}) {
        const Decoded d = decode(id, 32, 8, per_packet.extra_data, 16, {std::vector<uint8_t>(p.begin(), p.begin() + n)});
        EXPECT_TRUE(d.frames.empty()) << n << " bytes";
        if (n > 0) {
            EXPECT_LT(d.results.at(0), 0) << n << " bytes";
        }
    }

    // A large declared picture and a few bytes: refused, not decoded on from zeros.
    st.context = 0;
    st.width = 4096, st.height = 2160;
    const Stream large = encode(st, {});
    ASSERT_EQ(large.error, "");
    for (const auto &packet : {std::vector<uint8_t>(64, 0), std::vector<uint8_t>(64, 0xFF)}) {
        const Decoded d = decode(CodecIdentifier::Zlvhuff, 4096, 2160, large.extra_data, 16, {packet});
        EXPECT_TRUE(d.frames.empty());
        EXPECT_LT(d.results.at(0), 0);
    }
}

// An output buffer too small gives an error, never a packet that does not decode.
TEST(HuffYuv, ShortOutputIsAnError) {
    EncoderSettings st;
    st.name = "huffyuv";
    st.layout = PixelLayout::Planar422;
    st.width = 256, st.height = 256;
    const Stream s = encode(st, {make_frame(st.layout, 256, 256, 1)}, 20000);
    EXPECT_NE(s.error, "");
    EXPECT_TRUE(s.packets.empty());
}

// A picture whose codes stop short of its samples is refused, not filled out
// from zeros past its packet (which for a large picture also took seconds).
TEST(HuffYuv, PicturesCutShortAreRefused) {
    const Case cases[] = {{"huffyuv", PixelLayout::Planar422, HuffYuvPredictor::Left, false, false},
                          {"huffyuv", PixelLayout::Planar422, HuffYuvPredictor::Median, false, false},
                          {"zlvhuff", PixelLayout::Planar420, HuffYuvPredictor::Median, false, false},
                          {"huffyuv", PixelLayout::Argb32, HuffYuvPredictor::Plane, false, false}};
    for (const Case &c : cases) {
        EncoderSettings st;
        st.name = c.codec;
        st.layout = c.layout;
        st.width = 96, st.height = 64;
        st.predictor = c.predictor;
        const Stream s = encode(st, {make_frame(c.layout, 96, 64, 3)});
        ASSERT_EQ(s.error, "");
        ASSERT_EQ(s.packets.size(), 1u);
        const std::vector<uint8_t> cut(s.packets[0].begin(), s.packets[0].begin() + s.packets[0].size() / 3 / 4 * 4);
        const int id = std::strcmp(c.codec, "zlvhuff") ? int(CodecIdentifier::HuffYuv) : int(CodecIdentifier::Zlvhuff);
        const Decoded d = decode(id, 96, 64, s.extra_data, s.bits_per_sample, {cut});
        EXPECT_TRUE(d.frames.empty()) << c.codec << " layout " << c.layout << " predictor " << c.predictor;
        ASSERT_EQ(d.results.size(), 1u);
        EXPECT_LT(d.results[0], 0);
    }
}

TEST(HuffYuv, TwoPassStatisticsGiveAStreamThatDecodes) {
    EncoderSettings st;
    st.name = "huffyuv";
    st.layout = PixelLayout::Planar422;
    st.width = 64, st.height = 32;
    st.flags = CodecFlag::Pass1;
    st.flags2 = CodecFlag2::NoOutput;
    std::vector<Frame> in;
    for (int i = 0; i < 3; i++) in.push_back(make_frame(st.layout, 64, 32, unsigned(i)));
    const Stream first = encode(st, in);
    ASSERT_EQ(first.error, "");
    ASSERT_FALSE(first.statistics[0].empty());
    st.flags = CodecFlag::Pass2;
    st.flags2 = 0;
    st.statistics_in = first.statistics[0];
    const Stream second = encode(st, in);
    ASSERT_EQ(second.error, "");
    // The first picture's own statistics make shorter codes than the defaults.
    st.flags = 0;
    st.statistics_in.clear();
    const Stream plain = encode(st, in);
    EXPECT_LT(second.packets[0].size(), plain.packets[0].size());
    const Decoded d = decode(CodecIdentifier::HuffYuv, 64, 32, second.extra_data, second.bits_per_sample,
                             second.packets);
    ASSERT_EQ(d.frames.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(compare(in[i], d.frames[i]), "");
    st.statistics_in = "12 x";
    EXPECT_NE(encode(st, in).error, "");
}

TEST(HuffYuv, DamagedPacketsAndConfigurationsNeverCrash) {
    std::mt19937 rng(3);
    for (const char *codec : {"huffyuv", "zlvhuff"})
        for (int layout : {PixelLayout::Planar422, PixelLayout::Argb32}) {
            EncoderSettings st;
            st.name = codec;
            st.layout = layout;
            st.width = 34, st.height = 9;
            st.predictor = 1;
            st.context = !std::strcmp(codec, "zlvhuff");
            const Frame f = make_frame(layout, 34, 9, 5);
            const Stream s = encode(st, {f});
            ASSERT_EQ(s.error, "");
            const int id = std::strcmp(codec, "zlvhuff") ? int(CodecIdentifier::HuffYuv) : int(CodecIdentifier::Zlvhuff);
            for (int trial = 0; trial < 300; trial++) {
                std::vector<uint8_t> p = s.packets[0];
                if (trial % 3 == 0) p.resize(rng() % (p.size() + 1));
                for (int k = 0; k < 1 + trial % 5; k++)
                    if (!p.empty()) p[rng() % p.size()] = uint8_t(rng());
                std::vector<uint8_t> extra = s.extra_data;
                if (trial % 7 == 0 && extra.size() > 4) extra[4 + rng() % (extra.size() - 4)] ^= uint8_t(rng());
                if (trial % 11 == 0) extra.resize(rng() % extra.size());
                decode(id, 34, 9, extra, s.bits_per_sample, {p, p});
            }
        }
}

}  // namespace
