// id CIN pictures from files written here: Huffman trees built from the
// histograms by the format's rule, pixels coded least-significant bit first,
// palettes in 6-bit and 8-bit form, and packets that end early.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "codec/codec_id.h"
#include "codecs/game/game_sample_helpers.h"
#include "formats/game_formats.h"
#include "formats/memory_input.h"
#include "game_codec_helpers.h"

namespace {

using game_test::Bytes;
using game_test::DecodedPicture;
using game_test::VideoDecoder;

void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}

// One tree as the format builds it: the two least counts join, first on ties.
struct Tree {
    // 256 leaves need at most 255 joins, so nodes run up to 510 and 512 slots are enough.
    int count[512] = {};
    bool used[512] = {};
    int child[512][2] = {};
    int root = 255;
    std::array<std::vector<int>, 256> code;  // bits from the root, per leaf

    // Counts of 1, 2, 1 for symbols 0, 1, 2 join 0 and 2 into node 256 with count 2. Symbol 1 ties
    // with that node and goes first by index, so node 257 has children 1 and 256. The codes become
    // 0 for symbol 1, 10 for symbol 0 and 11 for symbol 2.
    explicit Tree(const uint8_t *histogram) {
        for (int i = 0; i < 256; i++) count[i] = histogram[i];
        int n = 256;
        auto smallest = [&] {
            int best = -1;
            // Zero counts never take part, and the strict comparison keeps the lowest index on
            // ties. The winner is marked used at once, so the second call of a pair finds a
            // different node.
            for (int i = 0; i < n; i++)
                if (!used[i] && count[i] && (best < 0 || count[i] < count[best])) best = i;
            if (best >= 0) used[best] = true;
            return best;
        };
        for (; n < 512; n++) {
            const int a = smallest();
            if (a < 0) break;
            const int b = smallest();
            if (b < 0) break;
            child[n][0] = a, child[n][1] = b, count[n] = count[a] + count[b];
        }
        // The last node joined is the root. With no count or a single one nothing is joined, n
        // stays 256 and the root is leaf 255.
        root = n - 1;
        std::vector<int> path;
        std::function<void(int)> walk = [&](int node) {
            if (node < 256) {
                code[size_t(node)] = path;
                return;
            }
            for (int bit = 0; bit < 2; bit++) {
                path.push_back(bit);
                walk(child[node][bit]);
                path.pop_back();
            }
        };
        walk(root);
    }
    // With a leaf as root only that symbol can appear, and it costs no bits; otherwise a symbol is
    // codable when the walk gave it a path.
    bool codes(int symbol) const { return root < 256 ? symbol == root : !code[size_t(symbol)].empty(); }
};

struct BitWriter {
    Bytes out;
    // Starting at 8 makes the first bit open a new byte. Bits 1, 0, 1 give 0x05, and unused high
    // bits stay zero.
    int used = 8;
    void bit(int b) {
        if (used == 8) out.push_back(0), used = 0;
        out.back() |= uint8_t(b << used++);
    }
};

// Histograms of several shapes: wide, narrow, a single count, none.
Bytes make_tables() {
    Bytes t(65536, 0);
    for (int p = 0; p < 256; p++) {
        uint8_t *h = &t[size_t(p) * 256];
        // 255 % 7 is 3, so row 255 also gets a single count here, and the last loop has to
        // overwrite it. Otherwise a picture that reached symbol 255 would repeat it to the end
        // without using any bits.
        if (p % 7 == 3) {
            h[(p * 5) & 255] = 9;  // one count: the tree is leaf 255
        } else if (p % 7 == 5) {
            // none at all
        } else if (p % 2) {
            // Six symbols 41 apart with counts 1, 2, 5, 10, 17 and 26, which gives codes of quite
            // different lengths.
            for (int s = 0; s < 6; s++) h[(p + s * 41) & 255] = uint8_t(1 + s * s);
        } else {
            // Some counts are zero, so even the wide trees have symbols without a code.
            for (int s = 0; s < 256; s++) h[s] = uint8_t((s * p + 7) % 13 == 0 ? 0 : 1 + (s * 31 + p) % 200);
        }
    }
    // Tree 255 always serves after the degenerate ones.
    for (int s = 0; s < 256; s++) t[255 * 256 + size_t(s)] = uint8_t(1 + s % 5);
    return t;
}

struct Coded {
    Bytes packet;
    Bytes pixels;
};

Coded code_picture(const std::vector<Tree> &trees, int w, int h, uint32_t seed) {
    Coded c;
    BitWriter bw;
    int prev = 0;
    for (int i = 0; i < w * h; i++) {
        // The previous pixel selects the tree, and the first pixel uses tree 0. The order matters:
        // one wrong symbol would also put the following pixels on the wrong trees.
        const Tree &t = trees[size_t(prev)];
        int symbol = 255;
        if (t.root >= 256) {
            std::vector<int> choices;
            for (int s = 0; s < 256; s++)
                if (t.codes(s)) choices.push_back(s);
            // Unsigned arithmetic wraps, so a given seed yields the same picture on each run. The
            // choices cannot be empty, as a joined root has at least two leaves below it.
            seed = seed * 1664525 + 1013904223;
            symbol = choices[(seed >> 8) % choices.size()];
            for (int b : t.code[size_t(symbol)]) bw.bit(b);
        }
        c.pixels.push_back(uint8_t(symbol));
        prev = symbol;
    }
    c.packet = bw.out;
    return c;
}

// Values run from 0 to top: seed 1 with top 63 begins 13, 20, 27.
Bytes palette_bytes(int seed, int top) {
    Bytes p;
    for (int i = 0; i < 768; i++) p.push_back(uint8_t((i * 7 + seed * 13) % (top + 1)));
    return p;
}

// Shift 2 scales 6-bit components to 8 bits: 13, 20, 27 become 52, 80, 108, packed as 0x34506C.
// Shift 0 takes 8-bit components as they are.
uint32_t entry(const Bytes &pal, int i, int shift) {
    return uint32_t(pal[3 * i]) << (16 + shift) | uint32_t(pal[3 * i + 1]) << (8 + shift) | uint32_t(pal[3 * i + 2]) << shift;
}

TEST(IdCinDecoder, PicturesAndPalettesThroughTheDemuxer) {
    constexpr int W = 24, H = 10;
    const Bytes tables = make_tables();
    std::vector<Tree> trees;
    for (int p = 0; p < 256; p++) trees.emplace_back(&tables[size_t(p) * 256]);
    // Confirms that the tables include both degenerate shapes, one count and none, whose root is a
    // leaf.
    ASSERT_EQ(trees[3].root, 255);
    ASSERT_EQ(trees[5].root, 255);

    Bytes file;
    for (uint32_t v : {uint32_t(W), uint32_t(H), 0u, 0u, 0u}) put32(file, v);
    file.insert(file.end(), tables.begin(), tables.end());
    const Bytes pal6 = palette_bytes(1, 63), pal8 = palette_bytes(2, 255);
    std::vector<Coded> pictures;
    for (int i = 0; i < 3; i++) {
        pictures.push_back(code_picture(trees, W, H, uint32_t(i + 1)));
        // The first picture brings the 6-bit palette, the second none and the third the 8-bit one,
        // so the second has to show the first palette again.
        const Bytes *pal = i == 0 ? &pal6 : i == 2 ? &pal8 : nullptr;
        put32(file, pal ? 1 : 0);
        if (pal) file.insert(file.end(), pal->begin(), pal->end());
        // The stored size also counts the 32-bit word that follows it: a 100-byte packet is
        // written as 104.
        put32(file, uint32_t(pictures.back().packet.size() + 4));
        put32(file, 0);
        file.insert(file.end(), pictures.back().packet.begin(), pictures.back().packet.end());
    }
    // A 2 in place of the palette word ends the pictures; the reading loop must then stop after
    // three.
    put32(file, 2);

    keep_sample_file(file, "idcin.cin");

    MemoryInput in(file, &idcin_demuxer);
    ASSERT_EQ(in.result, 0);
    CodecSession *demuxed = in.c->streams[0]->codec_session;
    Bytes extra(demuxed->extra_data, demuxed->extra_data + demuxed->extra_data_size);
    // Sharing the demuxer's palette_control is what carries palettes from the file to this
    // separate decoder session.
    VideoDecoder d(CodecIdentifier::IdCinVideo, W, H, extra, demuxed->palette_control);
    ASSERT_TRUE(d.opened());
    int i = 0;
    // One packet at a time: the reader hands over each palette as it meets it.
    for (std::vector<ReadPacket> next = in.packets(nullptr, 1); !next.empty(); next = in.packets(nullptr, 1)) {
        const ReadPacket &p = next[0];
        ASSERT_LT(i, 3);
        DecodedPicture pic;
        int got = 0;
        ASSERT_EQ(d.decode(p.payload, &pic, &got), int(p.payload.size()));
        ASSERT_EQ(got, 1);
        EXPECT_EQ(pic.planes[0].samples, pictures[size_t(i)].pixels) << "picture " << i;
        const Bytes &pal = i < 2 ? pal6 : pal8;
        for (int k = 0; k < 256; k++)
            ASSERT_EQ(pic.palette[size_t(k)], entry(pal, k, i < 2 ? 2 : 0)) << "picture " << i << " entry " << k;
        i++;
    }
    EXPECT_EQ(i, 3);
}

TEST(IdCinDecoder, ShortPacketsNoPaletteAndBadTables) {
    constexpr int W = 40, H = 30;
    const Bytes tables = make_tables();
    std::vector<Tree> trees;
    for (int p = 0; p < 256; p++) trees.emplace_back(&tables[size_t(p) * 256]);
    const Coded c = code_picture(trees, W, H, 77);

    // No palette from a container; a packet cut to a third ends early but
    // still gives the picture, its first pixels right.
    VideoDecoder d(CodecIdentifier::IdCinVideo, W, H, tables, nullptr);
    ASSERT_TRUE(d.opened());
    Bytes cut(c.packet.begin(), c.packet.begin() + long(c.packet.size() / 3));
    DecodedPicture pic;
    int got = 0;
    ASSERT_EQ(d.decode(cut, &pic, &got), int(cut.size()));
    ASSERT_EQ(got, 1);
    // Only the first four rows, 160 of 1200 pixels, are compared, since pixels further on depend
    // on bits that were cut off.
    for (int k = 0; k < W * 4; k++) ASSERT_EQ(pic.planes[0].samples[size_t(k)], c.pixels[size_t(k)]) << k;
    EXPECT_EQ(d.decode({}, &pic, &got), 0);

    // 1000 bytes cannot hold the 65536 bytes of histograms, so opening has to fail.
    VideoDecoder short_tables(CodecIdentifier::IdCinVideo, W, H, Bytes(1000, 1));
    EXPECT_FALSE(short_tables.opened());
}

}  // namespace
