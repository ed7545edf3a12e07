// Cinepak frames made by a writer of every chunk (V4 and V1 codebooks, full
// and selective, 6- and 4-byte entries; intra, inter and V1-only block
// codes; unknown chunks), with codebooks shared between strips or kept from
// the previous frame, decode to the pictures the Part's rules draw, in
// planar 4:2:0 and palette mode, at sizes no multiple of 4; damaged frames
// stop where their data do.
#include <gtest/gtest.h>

#include "game_container_helpers.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <cstring>
#include <random>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/codec_list.h"
#include "util/memory.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "formats/format_list.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One codebook vector: a 2x2 square of luma in raster order and the one chroma pair it shares. In
// palette mode the luma values are the palette indices and the chroma goes unused.
struct Entry {
    uint8_t y[4] = {}, u = 0, v = 0;
};
// 256 entries each, so that any index byte is valid.
struct Codebooks {
    Entry v4[256], v1[256];
};

// What a decoder holds: the picture rounded up to 4x4 and 32 strips' codebooks.
struct Model {
    int width, height, rw, rh;
    std::vector<uint8_t> y, u, v;
    std::vector<Codebooks> strips = std::vector<Codebooks>(32);
    Model(int w, int h) : width(w), height(h), rw((w + 3) & ~3), rh((h + 3) & ~3) {
        y.assign(size_t(rw) * rh, 0);
        u.assign(size_t(rw / 2) * (rh / 2), 0);
        v = u;
    }
};

// Big-endian, as are the other numbers written for Cinepak here.
void put16(Bytes &out, unsigned v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
// Fills in a length or count once the bytes it covers have been written.
void set16(Bytes &out, size_t at, unsigned v) {
    out[at] = uint8_t(v >> 8);
    out[at + 1] = uint8_t(v);
}

// Flag bits in 32-bit words that sit in the byte stream where the reader
// needs its next word.
struct BitWords {
    Bytes &out;
    // An index and not a pointer, since the data bytes appended after the word can make the vector
    // reallocate.
    size_t at = 0;
    // Starts as if a word were full, so the first put() reserves one and a chunk that writes no
    // flags gets none.
    int used = 32;
    void put(bool bit) {
        if (used == 32) {
            at = out.size();
            out.insert(out.end(), 4, 0);
            used = 0;
        }
        // The highest bit comes first: flag 0 is 0x80 of the word's first byte, flag 9 is 0x40 of
        // its second.
        if (bit) out[at + size_t(used >> 3)] |= uint8_t(0x80 >> (used & 7));
        used++;
    }
};

// Writes random entries into the chunk and into book together. A full chunk replaces the first 1
// to 256 entries and a selective one those whose flag is set; the rest keep their old values,
// which later blocks may still use.
void codebook_chunk(Bytes &out, Entry *book, bool v1, bool selective, bool four, std::mt19937 &rng) {
    const unsigned id = 0x2000 | (v1 ? 0x0200 : 0) | (selective ? 0x0100 : 0) | (four ? 0x0400 : 0);
    const size_t start = out.size();
    put16(out, id);
    put16(out, 0);
    const int count = selective ? 256 : 1 + int(rng() % 256);
    BitWords mask{out};
    for (int i = 0; i < count; i++) {
        if (selective) {
            const bool set = rng() % 3 == 0;
            // The flag goes in before its entry's bytes, so each new mask word lands between
            // entries: the second one follows the data of entries 0 to 31.
            mask.put(set);
            if (!set) continue;
        }
        Entry &e = book[i];
        for (uint8_t &l : e.y) out.push_back(l = uint8_t(rng()));
        if (four) {
            // Four-byte entries carry luma only, and 128 is neutral chroma. It must overwrite
            // whatever an earlier six-byte entry left here.
            e.u = e.v = 128;
        } else {
            const uint8_t u = uint8_t(rng()), v = uint8_t(rng());
            out.push_back(u);
            out.push_back(v);
            // Chroma is stored as a signed distance from 128: byte 0x00 gives 128, 0xFF gives 127,
            // and the sum wraps at 256.
            e.u = uint8_t(u + 128);
            e.v = uint8_t(v + 128);
        }
    }
    // The length counts the chunk's own four header bytes.
    set16(out, start + 2, unsigned(out.size() - start));
}

// Chooses a random code for each 4x4 block of rows y1 to y2, writes it and paints it into m. The
// rows must be multiples of 4 and lie within the rounded height, or the writes would leave the
// planes.
void block_chunk(Bytes &out, Model &m, const Codebooks &books, int y1, int y2, unsigned id, bool palette,
                 std::mt19937 &rng) {
    const size_t start = out.size();
    put16(out, id);
    put16(out, 0);
    BitWords bits{out};
    // Stepping by 4 up to the real width still covers a partial last block: at width 30 the block
    // at x = 28 fills columns 28 to 31 of the rounded row.
    for (int y = y1; y < y2; y += 4)
        for (int x = 0; x < m.width; x += 4) {
            if (id == 0x3100) {
                const bool coded = rng() % 3 != 0;
                bits.put(coded);
                // A skipped block has no further flag and no index, and m keeps what the frame
                // before left there.
                if (!coded) continue;
            }
            bool v4 = false;
            // Shares the flag words with the coded bit above. When that bit was the last of a
            // word, this one opens the next word in the middle of the block, ahead of the index
            // bytes. Chunk 0x3200 has no flags at all.
            if (id != 0x3200) bits.put(v4 = rng() % 2);
            const Entry *q[4];
            if (v4) {
                for (int k = 0; k < 4; k++) {
                    const uint8_t i = uint8_t(rng());
                    out.push_back(i);
                    q[k] = &books.v4[i];
                }
                // Each of the four entries fills one 2x2 quarter at full size: k picks the
                // quarter, c the sample in it.
                for (int k = 0; k < 4; k++)
                    for (int c = 0; c < 4; c++)
                        m.y[size_t(y + (k >> 1) * 2 + (c >> 1)) * m.rw + x + (k & 1) * 2 + (c & 1)] = q[k]->y[c];
            } else {
                const uint8_t i = uint8_t(rng());
                out.push_back(i);
                // One entry is stretched over the whole block, each luma value covering 2x2
                // pixels. Setting all four pointers lets the chroma loop below serve both kinds of
                // block.
                q[0] = q[1] = q[2] = q[3] = &books.v1[i];
                for (int r = 0; r < 4; r++)
                    for (int c = 0; c < 4; c++) m.y[size_t(y + r) * m.rw + x + c] = q[0]->y[(r >> 1) * 2 + (c >> 1)];
            }
            // A 4x4 block has 2x2 chroma samples, one for each quarter's entry.
            if (!palette)
                for (int k = 0; k < 4; k++) {
                    const size_t at = size_t(y / 2 + (k >> 1)) * (m.rw / 2) + x / 2 + (k & 1);
                    m.u[at] = q[k]->u;
                    m.v[at] = q[k]->v;
                }
        }
    set16(out, start + 2, unsigned(out.size() - start));
}

// One frame of random strips and chunks, drawn into m as it is written.
Bytes write_frame(Model &m, bool first, bool palette, std::mt19937 &rng, int extra = 0) {
    Bytes out(10 + size_t(extra), 0);
    // The first frame has no codebooks to keep, so it is written with the bit clear.
    const bool keep_codebooks = !first && rng() % 2;  // flag bit 0: strips keep their own
    out[0] = keep_codebooks ? 1 : 0;
    if (extra == 6) {
        const uint8_t marker[6] = {0xFE, 0x00, 0x00, 0x06, 0x00, 0x00};
        std::memcpy(out.data() + 10, marker, 6);
    }
    // Strips of heights in multiples of 4, covering the rounded height.
    std::vector<int> heights;
    for (int left = m.rh; left > 0;) {
        // Heights run from 4 to 16 rows, and the last strip takes what is left.
        const int h = std::min(left, 4 * (1 + int(rng() % 4)));
        heights.push_back(h);
        left -= h;
    }
    // The model holds 32 strips. If a tall picture draws more, the rows below them are left
    // uncoded in the stream and unchanged in m.
    if (heights.size() > 32) heights.resize(32);
    set16(out, 8, unsigned(heights.size()));
    int y = 0;
    for (size_t i = 0; i < heights.size(); i++) {
        Codebooks &books = m.strips[i];
        // With the bit clear a strip starts from the codebooks of the strip above, taken after
        // that strip's own chunks. Strip 0 has none above it and goes on with its own from the
        // previous frame in both cases.
        if (i > 0 && !keep_codebooks) books = m.strips[i - 1];
        const size_t start = out.size();
        put16(out, 0x1000 + unsigned(i));
        put16(out, 0);
        // The top is written as 0 and the bottom field holds the strip's height, so a strip's
        // place follows from the heights before it; y below keeps the same sum for the model.
        put16(out, 0);
        put16(out, 0);
        put16(out, unsigned(heights[i]));
        put16(out, unsigned(m.width));
        // The first strip of the first frame gets V4, V1, V4 and V1 in turn, all full chunks, so
        // both codebooks have content before a block refers to them.
        const int chunks = first && i == 0 ? 4 : int(rng() % 4);
        for (int c = 0; c < chunks; c++) {
            const bool v1 = first && i == 0 ? c % 2 : rng() % 2;
            const bool selective = !(first && i == 0) && rng() % 2;
            codebook_chunk(out, v1 ? books.v1 : books.v4, v1, selective, rng() % 3 == 0, rng);
        }
        if (rng() % 4 == 0) {
            put16(out, 0x1100);  // not a chunk this decoder knows: skipped
            // Four header bytes and three of data. The odd length puts the next chunk at an odd
            // offset unless the strip was already there.
            put16(out, 7);
            out.insert(out.end(), {1, 2, 3});
        }
        const unsigned kinds[3] = {0x3000, 0x3100, 0x3200};
        // A first frame uses only the kinds that code every block, as there is no earlier picture
        // for a skipped block to show.
        const unsigned id = first ? (rng() % 2 ? 0x3000 : 0x3200) : kinds[rng() % 3];
        block_chunk(out, m, books, y, y + heights[i], id, palette, rng);
        set16(out, start + 2, unsigned(out.size() - start));
        y += heights[i];
    }
    const size_t size = extra ? out.size() + 1 : out.size();  // a length that differs picks the extra bytes
    out[1] = uint8_t(size >> 16);
    out[2] = uint8_t(size >> 8);
    out[3] = uint8_t(size);
    return out;
}

// Owns an opened decoder, closing and freeing it at the end of the test. The decoder session may
// hold a pointer to the palette member, so a Session must not be copied or moved.
struct Session {
    CodecSession *s = nullptr;
    PaletteUpdate palette{};
    int result = 0;
    Session(int width, int height, bool with_palette, int bits_per_sample = 24) {
        codec_layer_register_all();
        s = codec_session_alloc_for_type(MediaType::Video);
        s->media_type = MediaType::Video;
        s->codec_id = CodecIdentifier::Cinepak;
        s->width = width;
        s->height = height;
        s->bits_per_sample = bits_per_sample;
        if (with_palette) {
            // Entry 3 is 0x000306 and entry 200 is 0xC990, so a shifted or byte-swapped entry
            // shows up in the comparisons.
            for (int i = 0; i < 256; i++) palette.palette[i] = uint32_t(i) * 0x000102u;
            palette.palette_changed = 1;
            // Set before the open, because the tests expect the pixel layout to be settled as soon
            // as the open returns.
            s->palette_control = &palette;
        }
        const Codec *codec = codec_registry_find_decoder(CodecIdentifier::Cinepak);
        EXPECT_NE(codec, nullptr);
        result = codec ? codec_session_open(s, codec) : -1;
    }
    ~Session() {
        codec_session_close(s);
        memory_free(s);
    }
    Picture decode(const Bytes &packet, int *got) {
        Bytes buffer = packet;
        // The 64 extra bytes are not counted in the size passed on. They are not zero, so data
        // read past the packet's end would tend to show in the picture.
        buffer.resize(packet.size() + 64, 0x5A);
        Picture picture{};
        *got = 0;
        result = codec_session_decode_video(s, &picture, got, buffer.data(), int(packet.size()));
        return picture;
    }
};

// Copies the visible part of a plane without the padding of its lines, so that it compares equal
// to a model plane with another stride.
std::vector<uint8_t> plane(const Picture &p, int i, int width, int height) {
    std::vector<uint8_t> out;
    for (int y = 0; y < height; y++)
        out.insert(out.end(), p.planes[i] + ptrdiff_t(y) * p.line_sizes[i],
                   p.planes[i] + ptrdiff_t(y) * p.line_sizes[i] + width);
    return out;
}
std::vector<uint8_t> plane(const std::vector<uint8_t> &m, int stride, int width, int height) {
    std::vector<uint8_t> out;
    for (int y = 0; y < height; y++)
        out.insert(out.end(), m.begin() + long(y) * stride, m.begin() + long(y) * stride + width);
    return out;
}

void expect_model(const Picture &p, const Model &m, bool palette, const std::string &what) {
    ASSERT_EQ(plane(p, 0, m.width, m.height), plane(m.y, m.rw, m.width, m.height)) << what;
    // In palette mode planes[1] holds the colour table and not chroma, so the comparison ends
    // here.
    if (palette) return;
    // Odd sizes round up: 37x21 luma has 19x11 chroma.
    const int cw = (m.width + 1) / 2, ch = (m.height + 1) / 2;
    ASSERT_EQ(plane(p, 1, cw, ch), plane(m.u, m.rw / 2, cw, ch)) << what;
    ASSERT_EQ(plane(p, 2, cw, ch), plane(m.v, m.rw / 2, cw, ch)) << what;
}

// ------------------------------------------------------------ through a container

using game_test::through_container;

struct StreamCase {
    int width, height;
    bool palette;
    int extra;  // bytes after the frame header
};

class CinepakStream : public testing::TestWithParam<StreamCase> {};

TEST_P(CinepakStream, EveryChunkDecodesToTheDrawnPictures) {
    const StreamCase c = GetParam();
    Session session(c.width, c.height, c.palette);
    ASSERT_EQ(session.result, 0);
    EXPECT_EQ(session.s->pixel_layout, c.palette ? PixelLayout::Palette8 : PixelLayout::Planar420);
    // Seeded from the case, so each one repeats exactly from run to run.
    std::mt19937 rng(unsigned(c.width * 7 + c.height * 3 + c.palette + c.extra));
    Model m(c.width, c.height);
    // One session and one model run through all ten frames, so a wrong codebook or block can also
    // surface in a later frame.
    for (int n = 0; n < 10; n++) {
        const Bytes frame = write_frame(m, n == 0, c.palette, rng, c.extra);
        int got = 0;
        const Picture p = session.decode(frame, &got);
        ASSERT_GT(got, 0);
        ASSERT_EQ(session.result, int(frame.size()));
        expect_model(p, m, c.palette, "frame " + std::to_string(n));
        if (c.palette) {
            // The palette was marked as changed once, before the open, so only the first picture
            // may report it.
            EXPECT_EQ(p.palette_has_changed, n == 0 ? 1 : 0);
            EXPECT_EQ(reinterpret_cast<const uint32_t *>(p.planes[1])[3], 3u * 0x000102u);
        }
    }
}

// 2x2 is smaller than one block, 30x18 and 37x21 end in partial blocks, and 8x200 needs many
// strips. The extra bytes are tried both as two zeros and as the six-byte marker.
INSTANTIATE_TEST_SUITE_P(Sizes, CinepakStream,
                         testing::Values(StreamCase{64, 48, false, 0}, StreamCase{64, 48, true, 0},
                                         StreamCase{30, 18, false, 0}, StreamCase{30, 18, true, 0},
                                         StreamCase{4, 4, false, 0}, StreamCase{2, 2, false, 0},
                                         StreamCase{160, 120, false, 2}, StreamCase{37, 21, false, 6},
                                         StreamCase{8, 200, true, 0}));

TEST(Cinepak, FortyBitsWithAPaletteStillGivesYuv) {
    Session session(16, 16, true, 40);
    ASSERT_EQ(session.result, 0);
    EXPECT_EQ(session.s->pixel_layout, PixelLayout::Planar420);
}

TEST(Cinepak, PaletteWithdrawnByTheContainerKeepsTheLastOne) {
    std::mt19937 rng(4);
    Session session(16, 8, true);
    Model m(16, 8);
    int got = 0;
    session.decode(write_frame(m, true, true, rng), &got);
    ASSERT_GT(got, 0);
    // Takes away the only source of colours between two frames; the second picture must still
    // carry the table set at the open.
    session.s->palette_control = nullptr;
    const Picture p = session.decode(write_frame(m, false, true, rng), &got);
    ASSERT_GT(got, 0);
    expect_model(p, m, true, "without a palette");
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(p.planes[1])[200], 200u * 0x000102u);
    EXPECT_EQ(p.palette_has_changed, 0);
}

TEST(Cinepak, ShortFramesAndStripsPastThePicture) {
    std::mt19937 rng(9);
    Session session(16, 16, false);
    Model m(16, 16);
    int got = 0;
    Picture p = session.decode(write_frame(m, true, false, rng), &got);
    ASSERT_GT(got, 0);
    // Fewer than 10 bytes: the previous picture unchanged.
    p = session.decode({0, 0, 0, 5, 0}, &got);
    ASSERT_GT(got, 0);
    EXPECT_EQ(session.result, 5);
    expect_model(p, m, false, "short frame");
    // Two strips of 8 rows, then a third of 4 that would pass the 16 rows:
    // the first two are drawn, the third ends the frame.
    Model drawn = m, scratch(16, 20);  // the third strip is drawn nowhere
    Bytes frame(10, 0);
    set16(frame, 8, 3);
    for (int i = 0; i < 3; i++) {
        const size_t start = frame.size();
        put16(frame, 0x1000);
        put16(frame, 0);
        put16(frame, 0);
        put16(frame, 0);
        put16(frame, i < 2 ? 8 : 4);
        put16(frame, 16);
        // Every strip draws from strips[0]: flag bit 0 is clear and no codebook chunks are
        // written, so the second strip takes over the first one's codebooks. In 0x3200 each block
        // is coded, so both drawn strips are replaced completely.
        block_chunk(frame, i < 2 ? drawn : scratch, drawn.strips[0], i * 8, i * 8 + (i < 2 ? 8 : 4), 0x3200, false, rng);
        set16(frame, start + 2, unsigned(frame.size() - start));
    }
    p = session.decode(frame, &got);
    expect_model(p, drawn, false, "strip past the picture");
}

TEST(Cinepak, DamagedFramesReadNothingPastTheirEnd) {
    for (unsigned seed = 0; seed < 20; seed++) {
        std::mt19937 rng(seed);
        Model m(24, 20);
        const Bytes first = write_frame(m, true, false, rng);
        // m stays at the first picture while this copy receives the second, giving the two values
        // each sample may have.
        Model after = m;
        const Bytes second = write_frame(after, false, false, rng);
        // Each length is tried from the bare 10-byte header to 63, then every second one up to
        // 128, with steps growing further to limit the number of runs.
        for (size_t cut = 10; cut < second.size(); cut += 1 + cut / 64) {
            // A new session for each cut, since a damaged frame changes the picture and codebooks
            // that the next one would build on.
            Session session(24, 20, false);
            int got = 0;
            session.decode(first, &got);
            const Picture p = session.decode(Bytes(second.begin(), second.begin() + long(cut)), &got);
            ASSERT_GT(got, 0);
            ASSERT_EQ(session.result, int(cut));
            // Each luma sample is the first picture's or the finished one's.
            const std::vector<uint8_t> y = plane(p, 0, 24, 20), a = plane(m.y, m.rw, 24, 20),
                                       b = plane(after.y, after.rw, 24, 20);
            for (size_t i = 0; i < y.size(); i++)
                ASSERT_TRUE(y[i] == a[i] || y[i] == b[i]) << "seed " << seed << " cut " << cut;
        }
    }
}

}  // namespace

namespace {

TEST(Cinepak, DecodesThroughAvi) {
    for (bool palette : {false, true}) {
        const int w = 30, h = 18;
        std::mt19937 rng(12);
        Model m(w, h);
        std::vector<Bytes> packets;
        std::vector<Model> models;
        for (int n = 0; n < 5; n++) {
            packets.push_back(write_frame(m, n == 0, palette, rng));
            // A copy for each frame, because m is drawn over before the packets are decoded.
            models.push_back(m);
        }
        Bytes colours;
        for (uint32_t i = 0; palette && i < 256; i++) {
            const uint32_t c = i * 0x000102u;
            // Blue, green, red and a zero byte, which is the table's value in little-endian order.
            // Without a palette the loop does not run and no colours are stored.
            colours.insert(colours.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0});
        }
        through_container(palette ? "cvid8.avi" : "cvid.avi", CodecIdentifier::Cinepak, w, h, palette ? 8 : 24, colours,
                          packets, [&](const CodecSession *s, const Picture &p, size_t i) {
                              EXPECT_EQ(s->pixel_layout, palette ? PixelLayout::Palette8 : PixelLayout::Planar420);
                              expect_model(p, models[i], palette, "frame " + std::to_string(i));
                              if (palette) {
                                  EXPECT_EQ(reinterpret_cast<const uint32_t *>(p.planes[1])[77], 77u * 0x000102u);
                              }
                          });
    }
}

}  // namespace

namespace {

void put32(Bytes &out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// A Sega FILM file of one Cinepak track: header, FDSC description, STAB
// table of every sample's offset, size and time, then the samples.
Bytes film_file(int width, int height, const std::vector<Bytes> &frames) {
    // FILM header 16, FDSC 32, STAB 16 and 16 more for each sample: 144 bytes for five frames.
    const uint32_t header_size = 16 + 32 + 16 + 16 * uint32_t(frames.size());
    Bytes out;
    out.insert(out.end(), {'F', 'I', 'L', 'M'});
    put32(out, header_size);
    out.insert(out.end(), {'1', '.', '0', '9'});
    put32(out, 0);
    out.insert(out.end(), {'F', 'D', 'S', 'C'});
    put32(out, 32);
    out.insert(out.end(), {'c', 'v', 'i', 'd'});
    put32(out, uint32_t(height));
    put32(out, uint32_t(width));
    // Fills FDSC up to the 32 bytes it declares, after 20 bytes of tag, length, codec tag, height
    // and width.
    out.insert(out.end(), 12, 0);  // depth, no sound
    out.insert(out.end(), {'S', 'T', 'A', 'B'});
    put32(out, 16 + 16 * uint32_t(frames.size()));
    put32(out, 600);  // clock
    put32(out, uint32_t(frames.size()));
    // Offsets count from the end of the header, so the first sample is at 0.
    uint32_t offset = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        put32(out, offset);
        put32(out, uint32_t(frames[i].size()));
        // Samples are 40 ticks apart, 15 a second at a clock of 600. The top bit is set on all but
        // the first, the only frame sure to need no earlier picture: sample 1 is stored as
        // 0x80000028.
        put32(out, uint32_t(i * 40) | (i ? 0x80000000u : 0));
        put32(out, 1);
        offset += uint32_t(frames[i].size());
    }
    for (const Bytes &f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// FILM's Cinepak frames carry six bytes after their header, and a frame
// length that is not the sample's size.
TEST(Cinepak, DecodesThroughFilm) {
    const int w = 36, h = 20;
    std::mt19937 rng(15);
    Model m(w, h);
    std::vector<Bytes> packets;
    std::vector<Model> models;
    for (int n = 0; n < 5; n++) {
        packets.push_back(write_frame(m, n == 0, false, rng, 6));
        models.push_back(m);
    }
    const std::string path = test_support::temp_path("cinepak.cpk");
    const Bytes file = film_file(w, h, packets);
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    // Closed before the container opens the path, so that buffered bytes have reached the file.
    std::fclose(f);

    format_registry_register_all();
    Container *in = nullptr;
    ASSERT_EQ(container_open_input_file(&in, path.c_str(), nullptr, 0, nullptr), 0);
    ASSERT_EQ(in->stream_count, 1u);
    // This session belongs to the container's stream; the test opens and closes the decoder on it
    // but leaves freeing to container_close_input.
    CodecSession *s = in->streams[0]->codec_session;
    ASSERT_EQ(s->codec_id, CodecIdentifier::Cinepak);
    ASSERT_EQ(codec_session_open(s, codec_registry_find_decoder(s->codec_id)), 0);
    size_t index = 0;
    for (Packet p{}; container_read_frame(in, &p) == 0; packet_release(&p)) {
        Picture picture{};
        int got = 0;
        EXPECT_EQ(codec_session_decode_video(s, &picture, &got, p.payload, p.payload_size), p.payload_size);
        ASSERT_GT(got, 0);
        // Stops before models is indexed out of range if the demuxer returns more packets than
        // were written.
        ASSERT_LT(index, models.size());
        expect_model(picture, models[index], false, "frame " + std::to_string(index));
        index++;
    }
    // Without this the test would also pass if the demuxer stopped early.
    EXPECT_EQ(index, packets.size());
    codec_session_close(s);
    container_close_input(in);
}

}  // namespace
