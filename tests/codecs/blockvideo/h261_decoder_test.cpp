// The H.261 decoder against pictures written from the standard's syntax by
// the test-side writer, whose decoded samples the test computes itself: intra
// tiles, inter pictures with vectors, coded blocks, skipped macroblocks,
// quantiser changes and the loop filter, the group-number rules, TR wrap, and
// damaged streams, which always give a whole picture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/parser_helpers.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/h261_stream_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

using namespace h261test;

struct Decoder {
    CodecSession *s = nullptr;
    int64_t last_pts = 0;
    Decoder() {
        s = codec_session_alloc_for_type(MediaType::Video);
        s->codec_id = CodecIdentifier::H261;
        EXPECT_EQ(codec_session_open(s, &h261_decoder), 0);
    }
    ~Decoder() {
        codec_session_close(s);
        memory_free(s);
    }
    // 1 with *out the picture, 0 for none; *used the bytes consumed.
    int decode(const std::vector<uint8_t> &bytes, Frame *out, int *used = nullptr) {
        std::vector<uint8_t> padded(bytes);
        padded.resize(bytes.size() + PARSER_INPUT_PADDING, 0);
        Picture picture{};
        int got = 0;
        const int r = codec_session_decode_video(s, &picture, &got, padded.data(), (int)bytes.size());
        if (used) *used = r;
        if (r < 0 || !got) return 0;
        last_pts = picture.pts;
        out->width = s->width;
        out->height = s->height;
        for (int c = 0; c < 3; c++) {
            const int w = c ? out->width / 2 : out->width, h = c ? out->height / 2 : out->height;
            out->planes[c].resize((size_t)w * h);
            for (int y = 0; y < h; y++)
                std::memcpy(&out->planes[c][(size_t)y * w], picture.planes[c] + (ptrdiff_t)y * picture.line_sizes[c],
                            (size_t)w);
        }
        return 1;
    }
};

int groups_of(bool cif) { return cif ? 12 : 3; }
int group_number(bool cif, int i) { return cif ? i + 1 : 2 * i + 1; }

// Intra DC code of block b of the macroblock: distinct flat tiles, 255 now and then (it stands for 128).
int tile_dc(int mb_x, int mb_y, int b, int seed) {
    const int v = 1 + (mb_x * 37 + mb_y * 61 + b * 23 + seed * 11) % 254;
    return v == 128 ? 255 : v;
}

// Every macroblock intra, flat tiles; some quantiser changes and spare bytes.
PictureSpec tiles(bool cif, int tr, int seed, bool with_ac) {
    PictureSpec p;
    p.tr = tr;
    p.cif = cif;
    p.pspare = seed % 3;
    for (int i = 0; i < groups_of(cif); i++) {
        GroupSpec g{group_number(cif, i), 1 + (seed + i) % 31, {}, i % 2};
        for (int a = 1; a <= 33; a++) {
            MacroblockSpec &m = g.macroblocks[a - 1];
            int x, y;
            macroblock_position(g.gn, a, &x, &y);
            m.coded = true;
            m.kind = a % 7 == 0 ? IntraQ : Intra;
            m.quant = 1 + (a * 5) % 31;
            for (int b = 0; b < 6; b++) m.dc[b] = tile_dc(x, y, b, seed);
            if (with_ac && a % 3 == 0) {
                m.coefficients[0] = {{0, 3}, {2, -1}, {0, 20}};  // 20 at run 0 takes the escape
                m.coefficients[4] = {{26, 1}};
                m.coefficients[5] = {{1, -7}, {5, 2}, {0, -127}};
            }
        }
        p.groups.push_back(g);
    }
    return p;
}

TEST(H261DecoderTest, IntraPicturesDecodeToTheirTiles) {
    struct Case {
        bool cif, with_ac;
        int tolerance;
    };
    // One decoder for all: each change of size makes the state again.
    Decoder d;
    for (const Case c : {Case{false, false, 0}, Case{true, false, 0}, Case{false, true, 1}, Case{true, true, 1}}) {
        SCOPED_TRACE(testing::Message() << "cif " << c.cif << " ac " << c.with_ac);
        const PictureSpec p = tiles(c.cif, 0, 3, c.with_ac);
        Frame out;
        int used = 0;
        const std::vector<uint8_t> bytes = picture_bytes(p);
        ASSERT_EQ(d.decode(bytes, &out, &used), 1);
        EXPECT_EQ(used, (int)bytes.size());
        EXPECT_EQ(out.width, c.cif ? 352 : 176);
        EXPECT_LE(max_difference(out, expected_picture(p, blank_frame(c.cif, 0))), c.tolerance);
    }
}

// An inter picture of every macroblock kind, vectors inside the picture, and
// random coefficients.
PictureSpec mixed_inter(bool cif, int tr, unsigned seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    PictureSpec p;
    p.tr = tr;
    p.cif = cif;
    const int width = cif ? 352 : 176, height = cif ? 288 : 144;
    for (int i = 0; i < groups_of(cif); i++) {
        GroupSpec g{group_number(cif, i), pick(1, 31), {}, 0};
        for (int a = 1; a <= 33; a++) {
            MacroblockSpec &m = g.macroblocks[a - 1];
            int x, y;
            macroblock_position(g.gn, a, &x, &y);
            const int k = pick(0, 10);
            if (k == 10) continue;  // skipped
            m.coded = true;
            m.kind = k;
            m.quant = pick(1, 31);
            m.mv_x = std::clamp(pick(-15, 15), -16 * x, width - 16 - 16 * x);
            m.mv_y = std::clamp(pick(-15, 15), -16 * y, height - 16 - 16 * y);
            m.cbp = pick(1, 63);
            for (int b = 0; b < 6; b++) {
                m.dc[b] = tile_dc(x, y, b, (int)seed);
                const int n = pick(m.kind <= IntraQ ? 0 : 1, 4);
                int pos = m.kind <= IntraQ ? 1 : 0;
                for (int j = 0; j < n && pos < 60; j++) {
                    const int run = pick(0, 3);
                    int level = pick(1, 4) * (pick(0, 1) ? -1 : 1);
                    if (pick(0, 9) == 0) level = pick(-60, 60) | 1;
                    m.coefficients[b].push_back({run, level});
                    pos += run + 1;
                }
            }
        }
        p.groups.push_back(g);
    }
    return p;
}

TEST(H261DecoderTest, InterPicturesFollowTheirVectorsBlocksAndFilter) {
    for (const bool cif : {false, true}) {
        SCOPED_TRACE(testing::Message() << "cif " << cif);
        Decoder d;
        Frame previous;
        ASSERT_EQ(d.decode(picture_bytes(tiles(cif, 0, 1, false)), &previous), 1);
        for (int n = 1; n <= 4; n++) {
            const PictureSpec p = mixed_inter(cif, n, 100 * n + cif);
            Frame out;
            ASSERT_EQ(d.decode(picture_bytes(p), &out), 1);
            EXPECT_LE(max_difference(out, expected_picture(p, previous)), 1) << "picture " << n;
            previous = out;
        }
    }
}

// Vectors alone, where the model leaves nothing to rounding: prediction,
// chroma halving towards zero, the vector prediction rules and the filter.
TEST(H261DecoderTest, VectorPredictionAndLoopFilterAreExact) {
    Decoder d;
    Frame reference;
    ASSERT_EQ(d.decode(picture_bytes(tiles(false, 0, 2, false)), &reference), 1);
    PictureSpec p;
    p.tr = 1;
    GroupSpec g{3, 9, {}, 0};
    // Address 1 restarts prediction; 2 follows 1 (difference from 1's vector);
    // 4 comes after a skipped 3; 12 and 23 restart; 13 a +15 difference on
    // +10 wraps (10 + 15 - 32 = -7).
    const struct {
        int address, kind, mv_x, mv_y;
    } mbs[] = {{1, Mc, 3, 5}, {2, Fil, -3, 7}, {4, Mc, -5, -1}, {5, Fil, 1, -5}, {11, Mc, -7, 3}, {12, Fil, 4, 4},
               {13, Mc, 10, 0}, {14, Mc, -5, 0}, {22, Fil, 0, 0}, {23, Fil, 5, -9}, {33, Mc, -15, -9}};
    for (const auto &m : mbs) {
        MacroblockSpec &s = g.macroblocks[m.address - 1];
        s.coded = true;
        s.kind = m.kind;
        s.mv_x = m.mv_x;
        s.mv_y = m.mv_y;
    }
    p.groups.push_back(g);
    Frame out;
    ASSERT_EQ(d.decode(picture_bytes(p), &out), 1);
    EXPECT_EQ(max_difference(out, expected_picture(p, reference)), 0);
}

// Picture and group structure: group numbers, groups ended early, a missing
// group, spare bytes; all that is not decoded is the previous picture.
TEST(H261DecoderTest, GroupRulesKeepThePictureWhole) {
    struct Case {
        const char *name;
        bool cif;
        std::vector<int> groups;  // numbers written in turn
        std::vector<int> decoded;  // those the picture takes
    };
    const Case cases[] = {
        {"all QCIF", false, {1, 3, 5}, {1, 3, 5}},
        {"QCIF group 3 missing", false, {1, 5}, {1, 5}},
        {"QCIF group number 2 ends the picture", false, {1, 2, 3}, {1}},
        {"CIF groups missing", true, {1, 2, 4, 12}, {1, 2, 4, 12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d;
        Frame reference;
        ASSERT_EQ(d.decode(picture_bytes(tiles(c.cif, 0, 4, false)), &reference), 1);
        PictureSpec written = tiles(c.cif, 1, 9, false), taken = written;
        written.groups.clear();
        taken.groups.clear();
        for (int gn : c.groups) {
            GroupSpec g{gn, 5, {}, 1};
            // The group's macroblocks stop below 33 and its successor's start code follows at once.
            for (int a = 1; a <= 20; a++) {
                MacroblockSpec &m = g.macroblocks[a - 1];
                int x, y;
                macroblock_position(gn == 2 && !c.cif ? 3 : gn, a, &x, &y);
                m.coded = a % 4 != 0;
                for (int b = 0; b < 6; b++) m.dc[b] = tile_dc(x, y, b, 7);
            }
            written.groups.push_back(g);
            for (int t : c.decoded)
                if (t == gn) taken.groups.push_back(g);
        }
        Frame out;
        ASSERT_EQ(d.decode(picture_bytes(written), &out), 1);
        EXPECT_EQ(max_difference(out, expected_picture(taken, reference)), 0);
    }
}

// Damage inside a group: the group is given up where the damage is and its
// rest, like every group never reached, is the previous picture, not
// whatever the picture's buffer held before.
TEST(H261DecoderTest, DamagedGroupsAreFilledFromThePreviousPicture) {
    struct Case {
        const char *name;
        void (*damage)(Writer &w);
    };
    const Case cases[] = {
        // MC+MQUANT with the pattern code of 0 (0000 0000 1), which H.261 lacks: taken
        // as no coded block, the macroblock would be moved by its vector.
        {"pattern 0 with a quantiser change",
         [](Writer &w) { w.mtype(McQ), w.bits(5, 12), w.mvd(5), w.mvd(3), w.code("000000001"); }},
        {"intra DC 0", [](Writer &w) { w.mtype(Intra), w.intra_dc(0); }},
        {"intra DC 128", [](Writer &w) { w.mtype(Intra), w.intra_dc(128); }},
        {"run past the block end", [](Writer &w) { w.mtype(Intra), w.intra_dc(50), w.coefficient(62, 1, false); }},
        {"no such type", [](Writer &w) { w.code("0000000000"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d;
        Frame first, second, out;
        ASSERT_EQ(d.decode(picture_bytes(tiles(false, 0, 5, false)), &first), 1);
        ASSERT_EQ(d.decode(picture_bytes(tiles(false, 1, 6, false)), &second), 1);
        // Group 1: two macroblocks, then the damaged third; group 3 whole; group 5 never sent.
        PictureSpec p = tiles(false, 2, 8, false), taken = p;
        p.groups.resize(1);
        for (int a = 3; a <= 33; a++) p.groups[0].macroblocks[a - 1].coded = false;
        Writer w;
        write_picture(w, p);
        w.mba(1);
        c.damage(w);
        // A sound macroblock follows: the group is given up all the same.
        w.mba(1);
        w.mtype(Intra);
        for (int b = 0; b < 6; b++) w.intra_dc(200), w.eob();
        PictureSpec rest = tiles(false, 2, 8, false);
        rest.groups.erase(rest.groups.begin());
        rest.groups.pop_back();
        // Group 3 after the damage: the bits of a picture of it alone, past its header.
        {
            PictureSpec only = rest;
            only.pspare = 0;
            Writer tail;
            write_picture(tail, only);
            const std::vector<uint8_t> t = tail.bytes();
            // Header: 20 + 5 + 6 + 1 = 32 bits, a whole four bytes.
            for (size_t i = 4; i < t.size(); i++) w.bits(8, t[i]);
        }
        taken.groups = {p.groups[0], rest.groups[0]};
        ASSERT_EQ(d.decode(w.bytes(), &out), 1);
        EXPECT_EQ(max_difference(out, expected_picture(taken, second)), 0);
    }
}

TEST(H261DecoderTest, EmptyPacketFailsAndBoundlessSpareBytesEnd) {
    Decoder d;
    Picture picture{};
    int got = 0;
    const uint8_t nothing[PARSER_INPUT_PADDING] = {};
    EXPECT_EQ(h261_decoder.decode(d.s, &picture, &got, nothing, 0), -1);
    EXPECT_EQ(got, 0);

    Frame first, out;
    ASSERT_EQ(d.decode(picture_bytes(tiles(false, 0, 1, false)), &first), 1);
    // PEI set and nothing but ones after it: the spare bytes run to the end of the data.
    Writer w;
    w.picture_header(1, false);
    std::vector<uint8_t> bytes = w.bytes();
    bytes.back() |= 1;  // PEI
    bytes.resize(bytes.size() + 65536, 0xFF);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(d.decode(bytes, &out), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(max_difference(out, first), 0);
}

// Every H.261 picture is predicted: asking for key pictures only, or being
// far behind, skips them all, each packet used up whole.
TEST(H261DecoderTest, SkippingLeavesOutEveryPictureAndUsesThePacket) {
    struct Case {
        int urgency, discard, pictures;
    };
    for (const Case c : {Case{0, 0, 1}, Case{4, 0, 1}, Case{5, 0, 0}, Case{0, DiscardLevel::DropDisposable, 1},
                         Case{0, DiscardLevel::KeyFramesOnly, 0}, Case{0, DiscardLevel::DropAll, 0}}) {
        Decoder d;
        d.s->decode_urgency = c.urgency;
        d.s->picture_discard_level = c.discard;
        const std::vector<uint8_t> bytes = picture_bytes(tiles(false, 0, 1, false));
        Frame out;
        int used = 0;
        EXPECT_EQ(d.decode(bytes, &out, &used), c.pictures) << c.urgency << " " << c.discard;
        EXPECT_EQ(used, (int)bytes.size());
    }
}

TEST(H261DecoderTest, TemporalReferencesCountOnPastTheirWrap) {
    Decoder d;
    const struct {
        int tr;
        int64_t pts;
    } steps[] = {{30, 30}, {31, 31}, {2, 34}, {3, 35}, {1, 65}};
    for (const auto &s : steps) {
        Frame out;
        ASSERT_EQ(d.decode(picture_bytes(tiles(false, s.tr, 1, false)), &out), 1);
        EXPECT_EQ(d.last_pts, s.pts) << "TR " << s.tr;
    }
    EXPECT_EQ(d.s->time_base.num, 1001);
    EXPECT_EQ(d.s->time_base.den, 30000);
}

// A stream cut by the parser decodes picture by picture; truncated and
// flipped copies never crash and every picture found comes back whole.
TEST(H261DecoderTest, ParsedStreamsAndDamagedStreams) {
    codec_layer_register_all();
    for (const bool cif : {false, true}) {
        SCOPED_TRACE(testing::Message() << "cif " << cif);
        Writer w;
        std::vector<PictureSpec> specs = {tiles(cif, 0, 3, true)};
        for (int n = 1; n < 6; n++) specs.push_back(mixed_inter(cif, n, 7 * n));
        for (size_t i = 0; i < specs.size(); i++) write_picture(w, specs[i], i % 2 == 0);
        const std::vector<uint8_t> stream = w.bytes();

        std::vector<std::vector<uint8_t>> frames;
        ParserState *state = parser_open(CodecIdentifier::H261);
        ASSERT_NE(state, nullptr);
        CodecSession session{};
        auto keep = [&](const uint8_t *f, int n) { frames.emplace_back(f, f + n); };
        feed_parser(state, &session, stream, {333}, keep);
        const uint8_t *frame;
        int frame_size;
        parser_parse(state, &session, &frame, &frame_size, nullptr, 0, 0, 0);
        if (frame_size > 0) keep(frame, frame_size);
        parser_close(state);
        ASSERT_EQ(frames.size(), specs.size());

        Decoder d;
        Frame previous = blank_frame(cif, 0);
        for (size_t i = 0; i < frames.size(); i++) {
            Frame out;
            ASSERT_EQ(d.decode(frames[i], &out), 1);
            EXPECT_LE(max_difference(out, expected_picture(specs[i], previous)), 1) << "picture " << i;
            previous = out;
        }

        std::mt19937 rng(cif ? 11 : 12);
        for (int trial = 0; trial < 60; trial++) {
            Decoder damaged;
            for (const std::vector<uint8_t> &f : frames) {
                std::vector<uint8_t> copy = f;
                if (trial % 3 == 0) copy.resize(copy.size() * (trial + 1) / 61);
                const int flips = trial % 3 == 1 ? 1 : 6;
                for (int k = 0; k < flips && !copy.empty(); k++)
                    copy[rng() % copy.size()] ^= (uint8_t)(1 + rng() % 255);
                Frame out;
                // Whatever follows an intact start code, a whole picture comes back.
                const bool start_intact = copy.size() >= 8 && copy[0] == 0 && copy[1] == 1 && (copy[2] & 0xF0) == 0;
                const int got = damaged.decode(copy, &out);
                if (start_intact) {
                    EXPECT_EQ(got, 1) << "trial " << trial;
                }
            }
        }
    }
}

}  // namespace
