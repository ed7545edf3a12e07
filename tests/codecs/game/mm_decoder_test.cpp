// American Laser Games MM files written here and read through the MM
// demuxer. The writer chooses the coded pixels of each chunk (runs for intra
// chunks, changed pixels for inter chunks), codes them, and draws them into
// its own copy of the picture at the chunk's resolution.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/codec_id.h"
#include "codecs/game/game_codec_helpers.h"
#include "codecs/game/game_decode_helpers.h"
#include "formats/game_formats.h"

namespace {

constexpr int W = 40, H = 20;

// Chunk types: intra and inter at full resolution, halved across, halved
// across and down.
enum Type { Inter = 5, Intra = 8, IntraH = 12, InterH = 13, IntraHV = 14, InterHV = 15 };
int steps_across(int type) { return type == Inter || type == Intra ? 1 : 2; }
int steps_down(int type) { return type == IntraHV || type == InterHV ? 2 : 1; }

struct Rng {
    uint32_t state = 4242;
    int below(int n) {
        state = state * 1103515245u + 12345u;
        return int((state >> 16) % uint32_t(n));
    }
};

struct Canvas {
    Bytes px = Bytes(W * H, 0);
    void put(int x, int y, int h, int v, uint8_t c) {
        for (int j = 0; j < v; j++)
            for (int i = 0; i < h; i++)
                if (x + i < W && y + j < H) px[size_t((y + j) * W + x + i)] = c;
    }
};

Bytes chunk(int type, const Bytes &data) {
    Bytes c;
    put_le(c, uint64_t(type), 2);
    put_le(c, data.size(), 2);
    put_le(c, 0, 2);
    append(c, data);
    return c;
}

// 128 colours of 6-bit components; the demuxer gives them as entries 0-127
// as they are and 128-255 scaled to 8 bits.
Bytes palette_chunk(int seed, std::vector<uint32_t> *palette) {
    Bytes d(4, 0);
    palette->assign(256, 0);
    for (uint32_t i = 0; i < 128; i++) {
        const uint32_t r = (i + uint32_t(seed)) % 64, g = (3 * i) % 64, b = (63 - i % 64);
        append(d, {uint8_t(r), uint8_t(g), uint8_t(b)});
        (*palette)[i] = r << 16 | g << 8 | b;
        (*palette)[i + 128] = r << 18 | g << 10 | b << 2;
    }
    return chunk(0x31, d);
}

Bytes mm_file(const std::vector<Bytes> &chunks) {
    Bytes f;
    put_le(f, 0, 2);
    put_le(f, 22, 4);
    put_le(f, 0, 2);
    put_le(f, 15, 2);  // frame rate
    put_le(f, 0, 2);
    put_le(f, W, 2);
    put_le(f, H, 2);
    f.resize(6 + 22, 0);
    for (const Bytes &c : chunks) append(f, c);
    return f;
}

// Runs along the coded rows, never across a row's end; colour 0 leaves the
// pixels. A single pixel of a colour below 128 cannot be coded: such runs
// are two long.
Bytes intra(Canvas &canvas, int type, Rng &rng, bool with_gaps) {
    const int h = steps_across(type), v = steps_down(type), columns = (W + h - 1) / h;
    Bytes d;
    for (int y = 0; y < H; y += v)
        for (int cx = 0; cx < columns;) {
            int n = 1 + rng.below(std::min(129, columns - cx));
            uint8_t colour = uint8_t(rng.below(256));
            if (with_gaps && rng.below(4) == 0) colour = 0;
            if (n == 1 && colour < 128) {
                if (cx + 2 <= columns)
                    n = 2;
                else
                    colour |= 0x80;
            }
            if (n == 1) {
                d.push_back(colour);
            } else {
                d.push_back(uint8_t(n - 2));
                d.push_back(colour);
            }
            if (colour)
                for (int k = 0; k < n; k++) canvas.put((cx + k) * h, y, h, v, colour);
            cx += n;
        }
    return d;
}

struct Change {
    int x, y;              // picture position of the first coded pixel of the record
    std::vector<int> set;  // coded pixels (0 .. 8 x mask bytes - 1) replaced
    int masks;
};

// Records in order down the picture, with skips for the rows between.
Bytes inter(Canvas &canvas, int type, const std::vector<Change> &changes, Rng &rng) {
    const int h = steps_across(type), v = steps_down(type);
    Bytes records, colours;
    int y = 0;
    for (const Change &c : changes) {
        for (int gap = c.y - y; gap > 0;) {
            const int skip = std::min(gap, 511);
            records.push_back(uint8_t(skip >> 8 << 7));
            records.push_back(uint8_t(skip));
            gap -= skip;
        }
        y = c.y;
        records.push_back(uint8_t(c.masks | (c.x >> 8) << 7));
        records.push_back(uint8_t(c.x));
        Bytes masks(size_t(c.masks), 0);
        for (int k : c.set) masks[size_t(k / 8)] |= uint8_t(0x80 >> (k % 8));
        append(records, masks);
        for (int k = 0; k < 8 * c.masks; k++)
            if (std::find(c.set.begin(), c.set.end(), k) != c.set.end()) {
                const uint8_t colour = uint8_t(1 + rng.below(255));
                colours.push_back(colour);
                canvas.put(c.x + k * h, y, h, v, colour);
            }
        y += v;
    }
    Bytes d;
    put_le(d, records.size(), 2);
    append(d, records);
    append(d, colours);
    return d;
}

TEST(MmDecoderTest, EveryChunkKindGivesTheWrittenPictures) {
    Rng rng;
    Canvas canvas;
    std::vector<Bytes> chunks;
    std::vector<Bytes> expected;
    std::vector<std::vector<uint32_t>> palettes;
    std::vector<int> changed;
    std::vector<uint32_t> palette;
    auto video = [&](int type, const Bytes &data, bool palette_now) {
        chunks.push_back(chunk(type, data));
        expected.push_back(canvas.px);
        palettes.push_back(palette);
        changed.push_back(palette_now);
    };
    chunks.push_back(palette_chunk(0, &palette));
    video(Intra, intra(canvas, Intra, rng, false), true);
    video(Inter, inter(canvas, Inter, {{0, 0, {0, 7, 8}, 2}, {3, 5, {1, 2, 3, 4, 5, 6}, 1}, {32, 6, {0, 7}, 1}}, rng),
          false);
    video(IntraH, intra(canvas, IntraH, rng, true), false);
    video(InterH, inter(canvas, InterH, {{1, 2, {0, 1, 15}, 2}, {24, 19, {0, 7}, 1}}, rng), false);
    chunks.push_back(palette_chunk(9, &palette));
    video(IntraHV, intra(canvas, IntraHV, rng, true), true);
    video(InterHV, inter(canvas, InterHV, {{5, 1, {2, 3}, 1}, {0, 12, {0, 1, 2, 3, 4, 5, 6, 7, 17}, 3}}, rng), false);
    video(Inter, inter(canvas, Inter, {}, rng), false);  // n = 0: nothing drawn
    video(Intra, intra(canvas, Intra, rng, true), false);
    const DecodeRun run = decode_file(mm_file(chunks), &mm_demuxer);
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.pictures.size(), expected.size());
    for (size_t k = 0; k < expected.size(); k++) {
        EXPECT_EQ(run.pictures[k].pixels, expected[k]) << "picture " << k;
        EXPECT_EQ(run.pictures[k].palette, palettes[k]) << "picture " << k;
        EXPECT_EQ(run.pictures[k].palette_has_changed, changed[k]) << "picture " << k;
    }
}

using Points = std::vector<std::pair<int, int>>;

// 1 where the picture is not 0.
Bytes drawn_pixels(const game_test::DecodedPicture &p) {
    Bytes out(W * H, 0);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) out[size_t(y * W + x)] = p.planes[0].at(x, y) != 0;
    return out;
}

Bytes marked(const Points &points) {
    Bytes out(W * H, 0);
    for (auto [x, y] : points) out[size_t(y * W + x)] = 1;
    return out;
}

// Runs and records of a single packet each, on a fresh session.
TEST(MmDecoderTest, RunAndRecordExamples) {
    struct Case {
        const char *name;
        int type;
        Bytes data;
        Points drawn;  // the pixels not 0 afterwards
    };
    const Case cases[] = {
        {"0x00 with colour 0 only advances", Intra, {0x00, 0x00, 0x85}, {{2, 0}}},
        {"0x00 with colour 0 halved across", IntraH, {0x00, 0x00, 0x85}, {{4, 0}, {5, 0}}},
        {"a run to the row's end wraps", Intra, {uint8_t(W - 2), 0, 0x90}, {{0, 1}}},
        {"a halved run to the row's end wraps two rows",
         IntraHV,
         {uint8_t(W / 2 - 2), 0, 0x90},
         {{0, 2}, {1, 2}, {0, 3}, {1, 3}}},
        {"skip five rows, then a record", Inter, {5, 0, 0x00, 0x05, 0x01, 0x02, 0x80, 7}, {{2, 5}}},
        {"a record at x 3 replaces bits 0 and 7", Inter, {3, 0, 0x01, 0x03, 0x81, 7, 8}, {{3, 0}, {10, 0}}},
    };
    for (const Case &c : cases) {
        PaletteUpdate palette{};
        game_test::VideoDecoder decoder(CodecIdentifier::LaserGamesMmVideo, W, H, {}, &palette);
        ASSERT_TRUE(decoder.opened());
        game_test::DecodedPicture picture;
        int got = 0;
        const Bytes p = chunk(c.type, c.data);
        EXPECT_EQ(decoder.decode(p, &picture, &got), int(p.size())) << c.name;
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(drawn_pixels(picture), marked(c.drawn)) << c.name;
    }
}

// Records and runs that reach outside the picture or past the packet: the
// chunk is drawn up to there and nothing outside the picture is written
// (x up to 511 plus the mask, row skips and runs were never checked).
TEST(MmDecoderTest, DrawingStopsAtTheFirstPixelOutsideThePictureOrRead) {
    struct Case {
        const char *name;
        int type;
        Bytes data;
        Points drawn;
    };
    const Case cases[] = {
        {"x 500", Inter, {6, 0, 0x01, 0x01, 0x80, 0x81, 0xF4, 0x01, 5, 6}, {{1, 0}}},
        {"mask running past the right edge", Inter, {3, 0, 0x01, W - 4, 0x88, 5, 6}, {{W - 4, 0}}},
        {"halved mask running past the right edge",
         InterH,
         {3, 0, 0x01, W - 6, 0x24, 5, 6},
         {{W - 6 + 4, 0}, {W - 6 + 5, 0}}},
        {"skip past the last row", Inter, {8, 0, 0x01, 0x00, 0x80, 0x80, 0xFF, 0x01, 0x00, 0x80, 4, 5}, {{0, 0}}},
        {"colours past the packet", Inter, {3, 0, 0x01, 0x00, 0xE0, 4, 5}, {{0, 0}, {1, 0}}},
        {"mask bytes past the packet", Inter, {2, 0, 0x03, 0x00}, {}},
        {"intra runs past the last row", IntraHV,
         [] {
             Bytes d;
             for (int i = 0; i < 12; i++) append(d, {uint8_t(W / 2 - 2), 0x33});
             return d;
         }(),
         [] {
             Points all;
             for (int y = 0; y < H; y++)
                 for (int x = 0; x < W; x++) all.push_back({x, y});
             return all;
         }()},
        {"intra run past the right edge is cut there",
         Intra,
         {0x7F, 0x44},
         [] {
             Points row;
             for (int x = 0; x < W; x++) row.push_back({x, 0});
             return row;
         }()},
        {"intra colour past the packet", Intra, {0x85, 0x02}, {{0, 0}}},
    };
    for (const Case &c : cases) {
        PaletteUpdate palette{};
        game_test::VideoDecoder decoder(CodecIdentifier::LaserGamesMmVideo, W, H, {}, &palette);
        ASSERT_TRUE(decoder.opened());
        game_test::DecodedPicture picture;
        int got = 0;
        const Bytes p = chunk(c.type, c.data);
        EXPECT_EQ(decoder.decode(p, &picture, &got), int(p.size())) << c.name;
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(drawn_pixels(picture), marked(c.drawn)) << c.name;
    }
}

// A new palette reaches the picture even when the chunk's type has no
// decoder; other sizes and a missing palette do not open.
TEST(MmDecoderTest, UnknownChunkTypesFailAfterThePaletteCopy) {
    PaletteUpdate palette{};
    game_test::VideoDecoder decoder(CodecIdentifier::LaserGamesMmVideo, W, H, {}, &palette);
    ASSERT_TRUE(decoder.opened());
    int got = 0;
    for (int i = 0; i < 256; i++) palette.palette[i] = uint32_t(i) * 0x10101u;
    palette.palette_changed = 1;
    for (int type : {0, 2, 4, 6, 7, 9, 10, 11, 16, 0x31}) {
        EXPECT_EQ(decoder.decode(chunk(type, {1, 2, 3}), nullptr, &got), -1) << type;
        EXPECT_EQ(got, 0);
    }
    EXPECT_EQ(palette.palette_changed, 0);
    game_test::DecodedPicture picture;
    EXPECT_EQ(decoder.decode(chunk(Inter, {0, 0}), &picture, &got), 8);
    EXPECT_EQ(picture.palette[0x80], 0x808080u);
    EXPECT_EQ(decoder.decode({8, 0, 0}, nullptr, &got), -1);  // shorter than the preamble
    EXPECT_FALSE(game_test::VideoDecoder(CodecIdentifier::LaserGamesMmVideo, W, H).opened());
    EXPECT_FALSE(game_test::VideoDecoder(CodecIdentifier::LaserGamesMmVideo, 0, H, {}, &palette).opened());
}

// Every cut and random damage of each kind, each packet ending at an
// unreadable page.
TEST(MmDecoderTest, CutAndDamagedChunksStayInsideThePacketAndPicture) {
    Rng rng;
    Canvas canvas;
    std::vector<Bytes> packets;
    for (int type : {Intra, IntraH, IntraHV}) packets.push_back(chunk(type, intra(canvas, type, rng, true)));
    for (int type : {Inter, InterH, InterHV})
        packets.push_back(chunk(type, inter(canvas, type, {{0, 1, {0, 3, 9}, 2}, {7, 9, {1, 2}, 1}}, rng)));
    PaletteUpdate palette{};
    game_test::VideoDecoder decoder(CodecIdentifier::LaserGamesMmVideo, W, H, {}, &palette);
    ASSERT_TRUE(decoder.opened());
    for (const Bytes &whole : packets) {
        for (size_t cut = 1; cut <= whole.size(); cut++) {
            int got = 0;
            EXPECT_EQ(decoder.decode(Bytes(whole.begin(), whole.begin() + long(cut)), nullptr, &got),
                      cut >= 6 ? int(cut) : -1);
        }
        for (int round = 0; round < 100; round++) {
            Bytes damaged = whole;
            for (int k = 0; k < 4; k++)
                damaged[size_t(6 + rng.below(int(damaged.size()) - 6))] = uint8_t(rng.below(256));
            int got = 0;
            EXPECT_EQ(decoder.decode(damaged, nullptr, &got), int(damaged.size()));
        }
    }
}

}  // namespace
