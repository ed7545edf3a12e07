// FLIC files written here chunk by chunk from target pictures; the 8-bit
// chunks are checked against Pillow's FLI reader, the 15/16-bit ones against
// the pictures they were written from.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "codec/codec_session.h"
#include "codec/pixel_layout.h"
#include "codecs/game/game_decode_helpers.h"
#include "formats/game_formats.h"
#include "support/test_files.h"

namespace {

using namespace test_support;

// The file so far, and the number of frames in it, which finish() writes into the header.
struct Flic {
    Bytes b;
    int frames = 0;
};

// The file size at byte 0 and the frame count at byte 6 stay zero until finish(). The depth sits
// at byte 12, so cutting the header to 12 bytes removes it.
Bytes flic_header(uint16_t kind, int width, int height, int depth) {
    Bytes h;
    put_le(h, 0, 4);
    put_le(h, kind, 2);
    put_le(h, 0, 2);  // frame count, set at the end
    put_le(h, width, 2);
    put_le(h, height, 2);
    put_le(h, depth, 2);
    put_le(h, 0, 2);
    put_le(h, 5, 4);
    h.resize(128, 0);
    return h;
}

Bytes chunk(int type, const Bytes &payload, bool pad = false) {
    Bytes c;
    // The size covers the six header bytes and the padding as well as the payload. A padded chunk
    // therefore has one byte more than its data needs, which the decoder has to step over.
    put_le(c, 6 + payload.size() + (pad ? 1 : 0), 4);
    put_le(c, type, 2);
    append(c, payload);
    if (pad) c.push_back(0);
    return c;
}

// The frame size includes its own 16-byte header, so the chunks are joined first to learn their
// length. An empty list gives a valid frame of 16 bytes.
void add_frame(Flic &f, const std::vector<Bytes> &chunks) {
    Bytes body;
    for (const Bytes &c : chunks) append(body, c);
    put_le(f.b, 16 + body.size(), 4);
    put_le(f.b, 0xF1FA, 2);
    put_le(f.b, chunks.size(), 2);
    f.b.resize(f.b.size() + 8, 0);
    append(f.b, body);
    f.frames++;
}

// Takes a copy, so the caller's Flic can still grow. Only three size bytes and one count byte are
// written, which limits files to less than 16 MB and 255 frames.
Bytes finish(Flic f) {
    f.b[0] = uint8_t(f.b.size()), f.b[1] = uint8_t(f.b.size() >> 8), f.b[2] = uint8_t(f.b.size() >> 16);
    f.b[6] = uint8_t(f.frames);
    return f.b;
}

// Pictures as rows of elements of `unit` bytes.
struct Image {
    int w, h, unit;
    Bytes px;
    // Rows are packed without padding, and `unit` is the number of bytes per pixel: 1 for
    // palettised pictures, 2 for the 16-bit ones.
    const uint8_t *at(int x, int y) const { return px.data() + (size_t(y) * w + x) * unit; }
    bool same(int x, int y, const Image &o) const { return std::equal(at(x, y), at(x, y) + unit, o.at(x, y)); }
};

Image pattern(int w, int h, int unit, uint32_t seed) {
    Image im{w, h, unit, Bytes(size_t(w) * h * unit)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // One step per pixel, even where the pixel then repeats its left neighbour, which
            // happens for three of the four values of the two bits tested. The first pixel of a
            // row is always fresh.
            seed = seed * 1103515245 + 12345;
            // Stretches of equal elements, so runs and copies both occur.
            const bool repeat = x > 0 && ((seed >> 20) & 3) != 0;
            // Each byte of an element comes from a different shift of the seed, so swapped bytes
            // in a 16-bit pixel show up.
            for (int k = 0; k < unit; k++)
                im.px[(size_t(y) * w + x) * unit + k] =
                    repeat ? im.px[(size_t(y) * w + x - 1) * unit + k] : uint8_t(seed >> (8 + 5 * k));
        }
    return im;
}

// Run-length rows: repeats of equal elements, copies otherwise.
Bytes run_rows(const Image &im, int unit) {
    Bytes out;
    // `unit` is the size of the element being run-length coded and may be smaller than a pixel:
    // seven 16-bit pixels make 14 elements for the byte runs of chunk 15, but 7 for chunk 25.
    const int per_row = im.w * im.unit / unit;
    for (int y = 0; y < im.h; y++) {
        const uint8_t *row = im.px.data() + size_t(y) * im.w * im.unit;
        Bytes runs;
        int packets = 0;
        auto elem = [&](int i) { return row + size_t(i) * unit; };
        auto equal = [&](int i, int j) { return std::equal(elem(i), elem(i) + unit, elem(j)); };
        // A positive count repeats one element and a negative one copies that many. Both stop at
        // 127 to fit a signed byte. The row A B C C becomes 2 packets: -2 A B, then 2 C.
        for (int i = 0; i < per_row;) {
            int r = 1;
            while (i + r < per_row && r < 127 && equal(i, i + r)) r++;
            if (r >= 2) {
                runs.push_back(uint8_t(r));
                runs.insert(runs.end(), elem(i), elem(i) + unit);
            } else {
                // The copy grows until the next two elements are equal, so that those start a
                // repeat. The last element of a row has no successor and joins the copy.
                r = 1;
                while (i + r < per_row && r < 127 && !(i + r + 1 < per_row && equal(i + r, i + r + 1))) r++;
                runs.push_back(uint8_t(-r));
                runs.insert(runs.end(), elem(i), elem(i + r));
            }
            i += r;
            packets++;
        }
        // The packet count comes before the packets but is known only afterwards, hence the
        // separate buffer for each row.
        out.push_back(uint8_t(packets));
        append(out, runs);
    }
    return out;
}

// Packets of one row between two pictures, in elements of `step` pixels:
// (skip, count) pairs with the skip in `skip_unit`s; equal spans repeat.
int delta_packets(const Image &from, const Image &to, int y, int columns, int step, int skip_unit, Bytes &out) {
    // `x` is the column where the last packet ended. Skips are counted from there, not from the
    // start of the row.
    int packets = 0, x = 0;
    auto differs = [&](int c) {
        for (int k = 0; k < step; k++)
            if (!from.same(c * step + k, y, to)) return true;
        return false;
    };
    auto pair_equal = [&](int a, int b) {
        return std::equal(to.at(a * step, y), to.at(a * step, y) + step * to.unit, to.at(b * step, y));
    };
    for (int c = 0; c < columns;) {
        if (!differs(c)) {
            c++;
            continue;
        }
        // Spans stop at 100 columns so that the count fits a signed byte with either sign; a
        // longer change continues in a new packet with a skip of 0.
        int end = c;
        while (end < columns && differs(end) && end - c < 100) end++;
        // Converts columns to the unit the chunk counts in. Three unchanged pairs in a word delta
        // give a skip of 6 pixels, while a pixel delta divides its bytes by 2 and counts 16-bit
        // pixels. The result must stay below 256, which these narrow pictures guarantee.
        out.push_back(uint8_t((c - x) * step * to.unit / skip_unit));
        // The signs are the opposite of those in run_rows(): here a negative count repeats one
        // element and a positive one copies. A single column is always a copy.
        bool all_equal = end - c >= 2;
        for (int k = c + 1; k < end; k++) all_equal = all_equal && pair_equal(c, k);
        if (all_equal) {
            out.push_back(uint8_t(-(end - c)));
            out.insert(out.end(), to.at(c * step, y), to.at(c * step, y) + step * to.unit);
        } else {
            out.push_back(uint8_t(end - c));
            out.insert(out.end(), to.at(c * step, y), to.at(end * step, y));
        }
        packets++;
        x = c = end;
    }
    // The count is returned rather than written because the chunks store it differently: two bytes
    // in word and pixel deltas, one in a byte delta.
    return packets;
}

bool row_changed(const Image &a, const Image &b, int y) {
    for (int x = 0; x < a.w; x++)
        if (!a.same(x, y, b)) return true;
    return false;
}

// Word delta of 8-bit pictures: pixel pairs, the odd last column by opcode.
Bytes word_delta(const Image &from, const Image &to) {
    // The line count must come first but leaves out skipped rows, so the rows are collected here
    // and counted on the way. Unchanged rows at the bottom are never mentioned.
    Bytes body;
    int lines = 0, skip = 0;
    for (int y = 0; y < to.h; y++) {
        if (!row_changed(from, to, y)) {
            skip++;
            continue;
        }
        // Skipped rows are one negative word before the next changed row: two rows give 0xFFFE.
        // Its top two bits are both set, which tells it from the last-pixel word, where only the
        // top one is.
        if (skip) put_le(body, uint16_t(-skip), 2);
        skip = 0;
        // Pairs can't reach the last column of an odd width. With nine columns, four pairs cover 0
        // to 7 and this word carries the value of column 8 in its low byte.
        if (to.w & 1 && !from.same(to.w - 1, y, to)) put_le(body, 0x8000 | *to.at(to.w - 1, y), 2);
        Bytes packets;
        // The count may be 0 when only the last column changed. It is still written, since it is
        // the word that ends the row's opcodes.
        const int n = delta_packets(from, to, y, to.w / 2, 2, 1, packets);
        put_le(body, n, 2);
        append(body, packets);
        lines++;
    }
    Bytes out;
    put_le(out, lines, 2);
    append(out, body);
    return out;
}

// Pixel delta of 16-bit pictures.
Bytes pixel_delta(const Image &from, const Image &to) {
    Bytes body;
    int lines = 0, skip = 0;
    for (int y = 0; y < to.h; y++) {
        if (!row_changed(from, to, y)) {
            skip++;
            continue;
        }
        if (skip) put_le(body, uint16_t(-skip), 2);
        skip = 0;
        Bytes packets;
        // One pixel per column and a skip unit of two bytes, so odd widths need no special word as
        // they do in word_delta().
        const int n = delta_packets(from, to, y, to.w, 1, 2, packets);
        put_le(body, n, 2);
        append(body, packets);
        lines++;
    }
    Bytes out;
    put_le(out, lines, 2);
    append(out, body);
    return out;
}

// Byte delta of 8-bit pictures, from the first changed row to the last.
Bytes byte_delta(const Image &from, const Image &to) {
    // For identical pictures `first` runs to the height, and the chunk is then just that row
    // number and a line count of 0.
    int first = 0, last = to.h - 1;
    while (first < to.h && !row_changed(from, to, first)) first++;
    while (last > first && !row_changed(from, to, last)) last--;
    Bytes out;
    put_le(out, first, 2);
    put_le(out, first < to.h ? last - first + 1 : 0, 2);
    // Rows between the two ends can't be skipped here: an unchanged one is written as a packet
    // count of 0.
    for (int y = first; y <= last && first < to.h; y++) {
        Bytes packets;
        const int n = delta_packets(from, to, y, to.w, 1, 1, packets);
        out.push_back(uint8_t(n));
        append(out, packets);
    }
    return out;
}

Bytes raw_rows(const Image &im) { return im.px; }

// Works on its own copy. The right and bottom limits are exclusive, and some pixels inside the
// rectangle may keep their value where the new pattern happens to match.
Image changed(Image im, int x0, int y0, int x1, int y1, uint32_t seed) {
    const Image fresh = pattern(im.w, im.h, im.unit, seed);
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            std::copy(fresh.at(x, y), fresh.at(x, y) + im.unit, im.px.begin() + (size_t(y) * im.w + x) * im.unit);
    return im;
}

// Every frame's indices and the first frame's palette as Pillow reads them.
bool pillow_frames(const Bytes &file, int frames, int pixels, Bytes &palette, std::vector<Bytes> &out) {
    const std::string in = temp_path("pillow_in.flc"), result = temp_path("pillow_out.bin");
    if (!write_file(in, file)) return false;
    // The palette is saved before the first seek, so it belongs to the first frame. The output is
    // 768 palette bytes followed by one index per pixel for each frame.
    const std::string script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nout = open(sys.argv[2], 'wb')\n"
        "out.write(bytes(im.getpalette()[:768]))\nfor i in range(im.n_frames):\n    im.seek(i)\n"
        "    out.write(im.tobytes())\n";
    const RunResult r = run({"/usr/bin/python3", "-c", script, in, result});
    if (r.status != 0) {
        ADD_FAILURE() << r.messages;
        return false;
    }
    const Bytes all = read_file(result);
    // A different number of frames read by Pillow shows up here as a wrong file size, before the
    // bytes are cut into pictures.
    if (all.size() != 768 + size_t(frames) * pixels) return false;
    palette.assign(all.begin(), all.begin() + 768);
    for (int i = 0; i < frames; i++)
        out.emplace_back(all.begin() + 768 + size_t(i) * pixels, all.begin() + 768 + size_t(i + 1) * pixels);
    return true;
}

TEST(FlicDecoderTest, PalettisedChunksMatchPillow) {
    // The odd width is needed for the last-column word in the word delta.
    const int w = 9, h = 6;
    Flic f;
    f.b = flic_header(0xAF12, w, h, 8);
    std::vector<uint32_t> palette(256);
    Bytes colours;
    put_le(colours, 1, 2);
    colours.push_back(0);
    colours.push_back(0);  // 256 entries
    for (int i = 0; i < 256; i++) {
        const uint8_t r = uint8_t(i * 7), g = uint8_t(255 - i), b = uint8_t(i * 13 + 1);
        colours.insert(colours.end(), {r, g, b});
        palette[i] = uint32_t(r) << 16 | g << 8 | b;
    }
    std::vector<Image> targets;
    const Image black{w, h, 1, Bytes(size_t(w) * h, 0)};
    targets.push_back(pattern(w, h, 1, 1));
    add_frame(f, {chunk(4, colours), chunk(15, run_rows(targets[0], 1), true)});

    // A 64-level palette change: entries 5 to 7, then past 255 back to 0.
    Bytes six;
    put_le(six, 2, 2);
    six.insert(six.end(), {5, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The first packet ends at entry 8, and skipping 250 more leads to 258. Writing is expected to
    // restart at entry 0, not at 258 - 256 = 2.
    six.insert(six.end(), {250, 1, 63, 62, 61});
    // Six-bit levels are multiplied by four without filling the low bits, so 1, 2, 3 becomes
    // 0x04080C and 63 becomes 252, not 255.
    for (int i = 0; i < 3; i++) palette[5 + i] = uint32_t(1 + 3 * i) << 18 | uint32_t(2 + 3 * i) << 10 | (3 + 3 * i) << 2;
    palette[0] = uint32_t(252) << 16 | 248 << 8 | 244;
    targets.push_back(changed(targets[0], 2, 1, 7, 4, 2));
    add_frame(f, {chunk(11, six), chunk(12, byte_delta(targets[0], targets[1]))});

    // Word delta: rows 0 and 3 untouched (skips), the odd last column by opcode.
    Image t2 = changed(targets[1], 0, 1, 9, 3, 3);
    t2 = changed(t2, 1, 4, 9, 6, 4);
    targets.push_back(t2);
    add_frame(f, {chunk(7, word_delta(targets[1], targets[2]))});
    targets.push_back(pattern(w, h, 1, 5));
    // The second chunk of this frame must leave the picture and the palette flag alone.
    add_frame(f, {chunk(16, raw_rows(targets[3])), chunk(18, Bytes(20, 9))});
    targets.push_back(black);
    add_frame(f, {chunk(13, Bytes(4, 0xEE))});  // padded: Pillow wants 10 bytes a chunk
    targets.push_back(changed(black, 3, 2, 8, 5, 6));
    add_frame(f, {chunk(12, byte_delta(black, targets[5]))});
    add_frame(f, {});  // a frame of no chunks repeats the picture
    targets.push_back(targets[5]);
    const Bytes file = finish(f);

    Bytes pillow_palette;
    std::vector<Bytes> pillow;
    ASSERT_TRUE(pillow_frames(file, f.frames, w * h, pillow_palette, pillow));
    const DecodeRun run = decode_file(file, &flic_demuxer);
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.pictures.size(), targets.size());
    // Comparing with both sources separates the causes: if Pillow's picture matches and the target
    // doesn't, the chunk writer in this test is wrong.
    for (size_t i = 0; i < targets.size(); i++) {
        EXPECT_EQ(run.pictures[i].pixels, pillow[i]) << "frame " << i;
        EXPECT_EQ(run.pictures[i].pixels, targets[i].px) << "frame " << i;
    }
    for (int i = 0; i < 256; i++) {
        const uint32_t p = uint32_t(pillow_palette[3 * i]) << 16 | pillow_palette[3 * i + 1] << 8 | pillow_palette[3 * i + 2];
        ASSERT_EQ(run.pictures[0].palette[i], p) << i;
    }
    // The script saves only the first palette, so the one after the 64-level change is compared
    // with the table built by hand above.
    EXPECT_EQ(run.pictures[1].palette, palette);
    const std::vector<int> changes{1, 1, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < changes.size(); i++) EXPECT_EQ(run.pictures[i].palette_has_changed, changes[i]) << i;
}

TEST(FlicDecoderTest, SixteenBitChunksGiveTheWrittenPictures) {
    const int w = 7, h = 5;
    // Both kinds are given the same chunks and must return the same pixel bytes.
    for (const auto &[kind, layout] : {std::pair{0xAF11, int(PixelLayout::Rgb565)}, std::pair{0xAF12, int(PixelLayout::Rgb555)}}) {
        Flic f;
        f.b = flic_header(uint16_t(kind), w, h, 16);
        std::vector<Image> targets;
        targets.push_back(pattern(w, h, 2, 11));
        // The colour chunk has no meaning at 16 bits and must not disturb the picture that follows
        // it.
        add_frame(f, {chunk(4, Bytes(10, 1)), chunk(25, run_rows(targets[0], 2))});
        targets.push_back(changed(targets[0], 1, 1, 6, 3, 12));
        add_frame(f, {chunk(27, pixel_delta(targets[0], targets[1]))});
        targets.push_back(changed(targets[1], 0, 3, 7, 5, 13));
        // At this depth chunk 7 has the same layout as chunk 27, with skips and counts in pixels
        // instead of pairs; the padding byte is extra.
        add_frame(f, {chunk(7, pixel_delta(targets[1], targets[2]), true)});
        targets.push_back(pattern(w, h, 2, 14));
        // Chunk 15 still counts bytes at 16 bits, so the rows are coded with a unit of 1.
        add_frame(f, {chunk(15, run_rows(targets[3], 1))});
        targets.push_back(pattern(w, h, 2, 15));
        add_frame(f, {chunk(26, raw_rows(targets[4]))});
        targets.push_back(pattern(w, h, 2, 16));
        // The 8-bit chunks come after the copy on purpose: if they were applied, they would spoil
        // a picture already finished.
        add_frame(f, {chunk(16, raw_rows(targets[5])), chunk(11, Bytes(4, 0)), chunk(12, Bytes(8, 1))});
        targets.push_back(Image{w, h, 2, Bytes(size_t(w) * h * 2, 0)});
        add_frame(f, {chunk(13, {}), chunk(18, Bytes(3, 0))});
        // An oversized copy is skipped: the black picture stays.
        targets.push_back(targets.back());
        // The payload is 72 bytes for a picture of 70. The frame must still yield a picture rather
        // than an error.
        add_frame(f, {chunk(26, Bytes(size_t(w) * h * 2 + 2, 7))});

        const Bytes file = finish(f);
        const DecodeRun run = decode_file(file, &flic_demuxer);
        ASSERT_EQ(run.open_result, 0);
        ASSERT_EQ(run.pictures.size(), targets.size());
        for (size_t i = 0; i < targets.size(); i++)
            EXPECT_EQ(run.pictures[i].pixels, targets[i].px) << std::hex << kind << " frame " << i;
        (void)layout;
    }
}

// The short header has no depth: such files are palettised, and their
// 256-level colour chunks hold 6-bit components after all.
TEST(FlicDecoderTest, ShortHeaderColoursAreSixBit) {
    Bytes colour;
    // One packet: skip no entries, change one, with the components 63, 1 and 0.
    put_le(colour, 1, 2);
    colour.insert(colour.end(), {0, 1, 63, 1, 0});
    Image picture = pattern(4, 2, 1, 9);
    for (const bool short_header : {true, false}) {
        Flic f;
        f.b = flic_header(0xAF12, 4, 2, 8);
        // Drops everything from the depth field on, so the first frame starts at byte 12. The
        // frame count at byte 6 survives.
        if (short_header) f.b.resize(12);
        add_frame(f, {chunk(4, colour), chunk(15, run_rows(picture, 1))});
        for (int i = 0; i < 8; i++) add_frame(f, {});  // the reader takes 128 bytes before it looks
        const DecodeRun run = decode_file(finish(f), &flic_demuxer);
        ASSERT_EQ(run.pictures.size(), 9u) << short_header;
        EXPECT_EQ(run.pictures[0].pixels, picture.px);
        // The same bytes read both ways: times four they are 0xFC, 0x04, 0x00, and taken as they
        // stand 0x3F, 0x01, 0x00.
        EXPECT_EQ(run.pictures[0].palette[0], short_header ? 0xFC0400u : 0x3F0100u);
    }
}

// One frame of one chunk, decoded after a first frame that clears the picture.
std::vector<int> results_of(const Bytes &payload, int type, int width = 8, int height = 4) {
    // The chunk under test is in the second frame, so callers look at element 1 of the results.
    Flic f;
    f.b = flic_header(0xAF12, width, height, 8);
    add_frame(f, {chunk(13, {})});
    add_frame(f, {chunk(type, payload)});
    return decode_file(finish(f), &flic_demuxer).results;
}

// The picture is 8 by 4. Each payload is complete and well formed in itself; what must fail is the
// position it leads to, as a row number or as a length.
TEST(FlicDecoderTest, WritesOutsideThePictureFailTheFrame) {
    Bytes far_last_pixel;  // skip 16384 rows, then set the "last pixel"
    put_le(far_last_pixel, 1, 2);
    put_le(far_last_pixel, 0xC000, 2);
    put_le(far_last_pixel, 0x80AB, 2);
    put_le(far_last_pixel, 0, 2);
    Bytes far_rows;  // byte delta from row 60000
    put_le(far_rows, 60000, 2);
    put_le(far_rows, 1, 2);
    far_rows.insert(far_rows.end(), {1, 0, 2, 1, 2});
    Bytes long_pairs;  // 127 pairs from the last row
    put_le(long_pairs, 1, 2);
    put_le(long_pairs, uint16_t(-3), 2);
    put_le(long_pairs, 1, 2);
    // The skip of three rows leads to the last one, where 127 pairs would be 254 bytes and only 8
    // are left.
    long_pairs.insert(long_pairs.end(), {0, uint8_t(-127), 1, 2});
    EXPECT_EQ(results_of(far_last_pixel, 7)[1], -1);
    EXPECT_EQ(results_of(long_pairs, 7)[1], -1);
    EXPECT_EQ(results_of(far_rows, 12)[1], -1);
}

// A short byte run fails its frame, because the copy of 8 has only 2 bytes behind it. A short
// colour chunk doesn't: a count of 0 promises 256 entries, one is present, and the frame still
// decodes.
TEST(FlicDecoderTest, CutAndUnknownChunksAreHandled) {
    // A byte run whose rows need more bytes than the chunk holds.
    EXPECT_EQ(results_of(Bytes{1, uint8_t(-8), 1, 2}, 15)[1], -1);
    // Colours past the chunk end are not read; the frame still decodes.
    EXPECT_GT(results_of(Bytes{1, 0, 0, 0, 1, 2, 3}, 4)[1], 0);
    // An unknown chunk is skipped.
    EXPECT_GT(results_of(Bytes(5, 1), 0x77)[1], 0);
    // A chunk that claims more bytes than the frame has.
    Flic f;
    f.b = flic_header(0xAF12, 4, 4, 8);
    add_frame(f, {chunk(13, {})});
    Bytes bad = f.b;
    // The chunk follows the 128-byte file header and the 16-byte frame header. Its size goes from
    // 6 to 240, while the frame has just 6 bytes for it.
    bad[128 + 16] = 0xF0;  // the black chunk's size
    EXPECT_EQ(decode_file(finish(Flic{bad, 1}), &flic_demuxer).results, std::vector<int>{-1});
}

}  // namespace
