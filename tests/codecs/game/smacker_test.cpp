// Smacker pictures and sound from files written here: Huffman trees of
// several shapes (balanced and one-sided, single-leaf and absent byte trees,
// escape leaves or spare ones for the recent values), every block kind and
// the SMK4 full-block modes, key and delta pictures with palette changes,
// 8- and 16-bit mono and stereo audio, compressed and raw, all read through
// the real demuxer; then damaged trees, packets and audio sizes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/codec_list.h"
#include "formats/game_formats.h"
#include "formats/memory_input.h"
#include "game_codec_helpers.h"
#include "game_decode_helpers.h"

namespace {

// ------------------------------------------------------------ bits

// Least-significant bit first.
struct Bits {
    Bytes out;
    // A count of 8 means the last byte is full, so the first bit ever written pushes a byte and an
    // untouched writer stays empty. Bits not reached in the last byte stay 0, which pads the
    // stream to whole bytes.
    int used = 8;
    void bit(int b) {
        if (used == 8) out.push_back(0), used = 0;
        out.back() = uint8_t(out.back() | (b & 1) << used++);
    }
    // Writes v from bit 0 up, so bits(6, 3) gives 0, 1, 1. n may be 32 at most, as v is shifted by
    // up to n - 1.
    void bits(uint32_t v, int n) {
        for (int i = 0; i < n; i++) bit(int(v >> i & 1));
    }
    void path(const std::vector<int> &p) {
        for (int b : p) bit(b);
    }
};

// A tree over n leaves in prefix order: a node is a 1 bit, its 0-branch,
// its 1-branch; a leaf a 0 bit and what leaf(i) writes. One-sided trees
// put a single leaf on every 0-branch.
void write_shape(Bits &w, int n, bool one_sided, std::vector<std::vector<int>> &paths,
                 const std::function<void(int)> &leaf) {
    // Sized before the walk because the leaves fill it by index. n must be at least 1: with no
    // leaves the range never narrows to one and the walk would not end.
    paths.assign(size_t(n), {});
    std::vector<int> path;
    // Covers the leaves lo to hi - 1. Four leaves get the paths 00, 01, 10, 11 when balanced and
    // 0, 10, 110, 111 when one-sided. A lone leaf has an empty path, so coding it later costs no
    // bits at all.
    std::function<void(int, int)> walk = [&](int lo, int hi) {
        if (hi - lo == 1) {
            w.bit(0);
            // The path is stored before leaf() writes the leaf's contents, and copied, since the
            // walk goes on changing the same vector.
            paths[size_t(lo)] = path;
            leaf(lo);
            return;
        }
        const int mid = one_sided ? lo + 1 : (lo + hi) / 2;
        w.bit(1);
        path.push_back(0);
        walk(lo, mid);
        // The branch bit is switched in place and popped after the second half, so the caller
        // finds its path as it left it.
        path.back() = 1;
        walk(mid, hi);
        path.pop_back();
    };
    walk(0, n);
}

// A prefix code for byte values. write() must run before put(), because the codes come from the
// shape that write() lays down. The values must be distinct, or a later leaf would replace the
// code of an earlier one.
struct ByteTree {
    std::vector<int> values;
    std::map<int, std::vector<int>> code;
    bool absent = false;

    // Writes the presence bit, the tree and the bit after it.
    void write(Bits &w, bool one_sided) {
        if (absent) {
            w.bit(0);
            return;
        }
        w.bit(1);
        std::vector<std::vector<int>> paths;
        write_shape(w, int(values.size()), one_sided, paths, [&](int i) { w.bits(uint32_t(values[size_t(i)]), 8); });
        for (size_t i = 0; i < values.size(); i++) code[values[i]] = paths[i];
        w.bit(0);
    }
    // An absent tree stands for the value 0 and costs no bits, so any other value could not be
    // coded and fails the test. With a single leaf the path is empty and nothing is written
    // either.
    void put(Bits &w, int v) const {
        if (absent) {
            EXPECT_EQ(v, 0);
            return;
        }
        auto it = code.find(v);
        ASSERT_NE(it, code.end()) << "byte " << v;
        w.path(it->second);
    }
};

// The set gives distinct values in ascending order. An empty set still gets one leaf of 0, because
// write_shape() cannot lay out a tree without leaves.
ByteTree byte_tree_of(const std::set<int> &values) {
    ByteTree t;
    t.values.assign(values.begin(), values.end());
    if (t.values.empty()) t.values.push_back(0);
    return t;
}

// ------------------------------------------------------------ big trees

struct BigTreeOptions {
    bool absent = false;
    int escape_leaves = 3;     // leaves that hold the recent values; the others take spare entries
    bool one_sided = false;
    bool low_absent = false;   // every low byte 0, its byte tree left out
    int size_entries_less = 0; // the size value claims this many entries fewer than the tree has
};

// A tree of 16-bit values whose leaves are themselves coded by two byte trees, one for the low and
// one for the high byte. The order is build(), which settles leaves, escapes and size, then
// write(), which fills the paths that TreeCoder needs.
struct BigTree {
    BigTreeOptions o;
    std::vector<int> leaf_values;  // in prefix order; escape leaves hold their escape value
    std::vector<std::vector<int>> paths;
    int escapes[3] = {};
    int slot_leaf[3] = {-1, -1, -1};  // -1: a spare entry no walk reaches
    uint32_t size_value = 0;

    // Values the tree must give.
    void build(const std::set<int> &values, std::mt19937 &rng) {
        std::set<int> all = values;
        // 0 is given a leaf even if no symbol uses it, so the tree has at least one leaf. Values
        // put in here also keep a plain leaf of their own, so coding them does not depend on the
        // recent values.
        all.insert(0);
        leaf_values.assign(all.begin(), all.end());
        // Looks for three escape values that no real value uses; a clash would turn an ordinary
        // leaf into an escape. The candidates run 0xF0E1, 0xF1E2, 0xF2E3 and on, or 0xF000,
        // 0xF100, 0xF200 when low bytes must be 0. k moves on only when a candidate is taken, c
        // each time.
        for (int k = 0, c = 0; k < 3; c++) {
            const int candidate = o.low_absent ? (0xF0 + c) << 8 : 0xF0E1 + c * 0x0101;
            if (all.count(candidate)) continue;
            escapes[k++] = candidate;
            all.insert(candidate);
        }
        std::shuffle(leaf_values.begin(), leaf_values.end(), rng);
        // Escapes without a leaf are still written in the tree's header, but nothing in the tree
        // matches them, so their slot_leaf stays -1.
        for (int k = 0; k < o.escape_leaves; k++) {
            const size_t at = rng() % (leaf_values.size() + 1);
            leaf_values.insert(leaf_values.begin() + ptrdiff_t(at), escapes[k]);
        }
        // The positions are searched for after all the insertions, since a later insertion can
        // shift an escape leaf placed before it.
        for (int k = 0; k < o.escape_leaves; k++)
            for (size_t i = 0; i < leaf_values.size(); i++)
                if (leaf_values[i] == escapes[k]) slot_leaf[k] = int(i);
        // A binary tree of n leaves has n - 1 nodes, so 2n - 1 entries of 4 bytes. Five leaves
        // make 9 entries and a size of 36; with size_entries_less at 3 the size says 24.
        const int entries = 2 * int(leaf_values.size()) - 1;
        size_value = uint32_t(4 * (entries - o.size_entries_less));
    }
    void write(Bits &w) {
        if (o.absent) {
            w.bit(0);
            return;
        }
        w.bit(1);
        // The bytes are gathered from the leaves, escape leaves included, so that each leaf
        // written below finds both its halves in the byte trees.
        std::set<int> lows, highs;
        for (int v : leaf_values) lows.insert(v & 0xFF), highs.insert(v >> 8);
        ByteTree low = byte_tree_of(lows), high = byte_tree_of(highs);
        low.absent = o.low_absent;
        low.write(w, o.one_sided);
        // The high-byte tree takes the opposite shape of the low one, so a single big tree brings
        // both a balanced and a one-sided byte tree.
        high.write(w, !o.one_sided);
        // All three escapes are written, low byte first, even those with no leaf: 48 bits between
        // the byte trees and the big tree.
        for (int e : escapes) w.bits(uint32_t(e & 0xFF), 8), w.bits(uint32_t(e >> 8), 8);
        // Writes each leaf as its low-byte code followed by its high-byte code, and records in
        // paths how each leaf is reached.
        write_shape(w, int(leaf_values.size()), o.one_sided, paths, [&](int i) {
            low.put(w, leaf_values[size_t(i)] & 0xFF);
            high.put(w, leaf_values[size_t(i)] >> 8);
        });
        w.bit(0);
    }
};

// The writer's view of the recent values, as the decoder keeps them.
struct TreeCoder {
    // Held by reference, so the tree must outlive the coder and must have been written before the
    // first put().
    const BigTree &t;
    int slot_value[3] = {0, 0, 0};

    // What the decoder would get at this leaf now: an escape leaf gives the current recent value
    // of its slot, any other leaf its own value.
    int value_of(int leaf) const {
        for (int k = 0; k < 3; k++)
            if (t.slot_leaf[k] == leaf) return slot_value[k];
        return t.leaf_values[size_t(leaf)];
    }
    void put(Bits &w, int v, bool prefer_recent) {
        if (t.o.absent) {
            ASSERT_EQ(v, 0);
            return;
        }
        int chosen = -1;
        // Several leaves can give the same value: on a fresh coder all three slots hold 0, so 0
        // has its plain leaf and every escape leaf. The first match is kept as a fallback, and a
        // later match replaces it if it is of the preferred sort.
        for (int leaf = 0; leaf < int(t.leaf_values.size()); leaf++) {
            if (value_of(leaf) != v) continue;
            const bool recent = t.slot_leaf[0] == leaf || t.slot_leaf[1] == leaf || t.slot_leaf[2] == leaf;
            if (chosen < 0 || recent == prefer_recent) chosen = leaf;
        }
        ASSERT_GE(chosen, 0) << "value " << v;
        w.path(t.paths[size_t(chosen)]);
        // The slots move only after the leaf is chosen, as the leaf was judged by their old
        // contents. A repeat of the newest value changes nothing; with 5, 3, 0 in the slots,
        // putting 3 gives 3, 5, 3, so a value may sit in two slots.
        if (v != slot_value[0]) {
            slot_value[2] = slot_value[1];
            slot_value[1] = slot_value[0];
            slot_value[0] = v;
        }
    }
};

// ------------------------------------------------------------ pictures

enum Kind { Mono, Full, Skip, Solid };
// Indexes the trees, options, masks and sizes; the order is also that in which the trees and their
// sizes are written to the file.
enum TreeId { Mmap, Mclr, FullTree, Type };

// One stretch of blocks of the same kind. run_index is 0 to 63 and goes through
// run_length_by_rule(); colour matters for solid blocks and mode for full ones, though the type
// symbol carries the colour for all kinds.
struct Run {
    int kind, run_index, colour, mode;  // mode: SMK4 full blocks, 0 normal, 1 doubled, 2 paired
};

// What a picture is coded as: tree values and raw bits in stream order.
struct Symbol {
    int tree;  // -1: raw bits
    int value;
    int raw_bits;
};

// A tightly packed picture of one palette index per pixel, rows from the top, with no padding
// between them.
struct Picture8 {
    int width, height;
    Bytes pixels;
    uint8_t &at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// The run table's rule: one to 59 blocks, then 128 doubling to 2048.
constexpr int run_length_by_rule(int i) { return i < 59 ? i + 1 : 128 << (i - 59); }

// Paints the target picture from the runs (random contents drawn from small
// sets, so that trees stay small and values repeat) and lists its symbols.
std::vector<Symbol> paint(Picture8 &pic, const std::vector<Run> &runs, bool smk4, const int mask[4], std::mt19937 &rng) {
    std::vector<Symbol> out;
    // Only whole 4x4 blocks count: 37x29 has 9 columns and 7 rows of them. The pixels right of and
    // below these are not painted.
    const int columns = pic.width / 4, total = columns * (pic.height / 4);
    int block = 0;
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    for (const Run &r : runs) {
        if (block >= total) break;
        // Packs kind in bits 0 and 1, run index in bits 2 to 7 and colour from bit 8. A solid run
        // of index 3 and colour 41 is 3 | 12 | 0x2900, or 0x290F, and covers four blocks.
        out.push_back({Type, r.kind | r.run_index << 2 | r.colour << 8, 0});
        // The mode is sent once per run, right after its type: a 1 for doubled, 0 then 1 for
        // paired, 0 then 0 for normal. SMK2 files have no such bits, and there the mode is
        // ignored.
        if (r.kind == Full && smk4) {
            if (r.mode == 1) out.push_back({-1, 1, 1});
            else out.push_back({-1, 0, 1}), out.push_back({-1, r.mode == 2, 1});
        }
        // A run may claim more blocks than are left; it is cut at the picture's end and the type
        // symbol keeps its full length.
        const int end = std::min(total, block + run_length_by_rule(r.run_index));
        for (; block < end; block++) {
            const int x0 = block % columns * 4, y0 = block / columns * 4;
            auto px = [&](int x, int y) -> uint8_t & { return pic.at(x0 + x, y0 + y); };
            if (r.kind == Mono) {
                // The low byte is the colour for clear map bits, the high byte for set ones. The
                // mask cuts the value down to what the tree can hold: nothing if it is absent, the
                // high byte alone if its low-byte tree is left out.
                const int colours = ((10 + pick(5)) | (20 + pick(5)) << 8) & mask[Mclr];
                const int c0 = colours & 0xFF, c1 = colours >> 8;
                static const int maps[] = {0x0000, 0xFFFF, 0x1234, 0xF0F0, 0x8001, 0x6996};
                const int map = maps[pick(6)] & mask[Mmap];
                out.push_back({Mclr, colours, 0});
                out.push_back({Mmap, map, 0});
                // Bit k of the map belongs to column k & 3 of row k >> 2, so 0x8001 gives the
                // second colour to the top left and bottom right pixels.
                for (int k = 0; k < 16; k++) px(k & 3, k >> 2) = uint8_t(map >> k & 1 ? c1 : c0);
            } else if (r.kind == Full) {
                auto value = [&] { return ((100 + pick(4)) | (200 + pick(3)) << 8) & mask[FullTree]; };
                if (smk4 && r.mode == 1) {
                    // Doubled: one value for each pair of rows, its low byte filling the left 2x2
                    // square and its high byte the right one, so a block takes two values.
                    for (int half = 0; half < 2; half++) {
                        const int v = value();
                        out.push_back({FullTree, v, 0});
                        for (int y = 2 * half; y < 2 * half + 2; y++)
                            px(0, y) = px(1, y) = uint8_t(v), px(2, y) = px(3, y) = uint8_t(v >> 8);
                    }
                } else if (smk4 && r.mode == 2) {
                    // Paired: two values for each pair of rows, which share the same four pixels.
                    // Here the left half comes first, unlike in the normal mode below; a block
                    // takes four values.
                    for (int half = 0; half < 2; half++) {
                        const int a = value(), b = value();
                        out.push_back({FullTree, a, 0});
                        out.push_back({FullTree, b, 0});
                        for (int y = 2 * half; y < 2 * half + 2; y++)
                            px(0, y) = uint8_t(a), px(1, y) = uint8_t(a >> 8), px(2, y) = uint8_t(b),
                                 px(3, y) = uint8_t(b >> 8);
                    }
                } else {
                    // Normal: two values for each row, the right pair of pixels before the left
                    // one, so a block takes eight. Swapping the two pushes would mirror the halves
                    // in the decoded picture.
                    for (int y = 0; y < 4; y++) {
                        const int right = value(), left = value();
                        out.push_back({FullTree, right, 0});
                        out.push_back({FullTree, left, 0});
                        px(0, y) = uint8_t(left), px(1, y) = uint8_t(left >> 8);
                        px(2, y) = uint8_t(right), px(3, y) = uint8_t(right >> 8);
                    }
                }
            } else if (r.kind == Solid) {
                for (int k = 0; k < 16; k++) px(k & 3, k >> 2) = uint8_t(r.colour);
            }
        }
    }
    EXPECT_EQ(block, total) << "the runs do not cover the picture";
    return out;
}

// Draws runs until they cover all the blocks; the last may go past the end, and paint() cuts it.
// Most are 1 to 8 blocks long, and the colours are 1, 41 or 81, which keeps the type tree small.
std::vector<Run> random_runs(int total, bool allow_skip, std::mt19937 &rng) {
    std::vector<Run> runs;
    for (int covered = 0; covered < total;) {
        Run r{int(rng() % 4), int(rng() % 8), int(rng() % 3) * 40 + 1, int(rng() % 3)};
        // The first picture has nothing before it to keep, so a skip there is turned into a solid
        // run.
        if (!allow_skip && r.kind == Skip) r.kind = Solid;
        if (rng() % 9 == 0) r.run_index = 59 + int(rng() % 5);  // the long runs, cut at the last block
        runs.push_back(r);
        covered += run_length_by_rule(r.run_index);
    }
    return runs;
}

// ------------------------------------------------------------ files

struct Palette {
    std::array<std::array<uint8_t, 3>, 256> rgb6;
    std::vector<uint32_t> expanded() const {
        std::vector<uint32_t> out;
        // The top two bits are repeated below, so the range stretches to its full width: 0 stays
        // 0, 32 becomes 130 and 63 becomes 255. The colour is packed with the first channel in
        // bits 16 to 23.
        auto x = [](int v) { return uint32_t(v << 2 | v >> 4); };
        for (const auto &c : rgb6) out.push_back(x(c[0]) << 16 | x(c[1]) << 8 | x(c[2]));
        return out;
    }
};

Palette random_palette(std::mt19937 &rng) {
    Palette p;
    for (auto &c : p.rgb6)
        for (auto &v : c) v = uint8_t(rng() % 64);
    return p;
}

// What goes into one frame's body. The audio chunks should stand in rising track order, because
// the flags byte tells which tracks are present but not where each one lies.
struct FrameSpec {
    bool key = false;
    const Palette *palette = nullptr;
    std::vector<std::pair<int, Bytes>> audio;  // track, chunk data
    Bytes video;
};

// Flag bits kept above the sample rate in the same 32-bit word, so a rate such as 22050 can simply
// be combined with them.
constexpr uint32_t AUDIO_COMPRESSED = 1u << 31, AUDIO_16BIT = 1u << 29, AUDIO_STEREO = 1u << 28;

// Lays out header, frame sizes, frame flags, trees and then frame bodies. The bodies are built
// first because their sizes come before them in the file.
Bytes smacker_file(bool smk4, int width, int height, const uint32_t sizes[4], const Bytes &trees,
                   const std::vector<uint32_t> &audio_rates, const std::vector<FrameSpec> &frames) {
    Bytes b;
    for (char ch : std::string(smk4 ? "SMK4" : "SMK2")) b.push_back(uint8_t(ch));
    put_le(b, uint32_t(width), 4);
    put_le(b, uint32_t(height), 4);
    put_le(b, frames.size(), 4);
    put_le(b, 100, 4);  // frame time in milliseconds
    put_le(b, 0, 4);
    for (int i = 0; i < 7; i++) put_le(b, 0, 4);
    put_le(b, trees.size(), 4);
    for (int i = 0; i < 4; i++) put_le(b, sizes[i], 4);
    // The header has seven track words whatever the number of tracks; 0 fills the unused ones.
    for (int i = 0; i < 7; i++) put_le(b, i < int(audio_rates.size()) ? audio_rates[size_t(i)] : 0, 4);
    put_le(b, 0, 4);
    std::vector<Bytes> bodies;
    for (const FrameSpec &f : frames) {
        Bytes body;
        if (f.palette) {
            // Colours written out one by one: 256 triplets, padded to whole words.
            const int words = (1 + 768 + 3) / 4;
            // The length is counted in words and includes its own byte: 1 + 768 bytes round up to
            // 193 words, or 772 bytes with 3 of padding. It still fits in one byte.
            body.push_back(uint8_t(words));
            for (const auto &c : f.palette->rgb6) body.insert(body.end(), c.begin(), c.end());
            body.resize(size_t(4 * words), 0);
        }
        for (const auto &a : f.audio) {
            // The length in front of an audio chunk counts its own four bytes too.
            put_le(body, a.second.size() + 4, 4);
            append(body, a.second);
        }
        append(body, f.video);
        // Padding to a multiple of four leaves the low two bits of the body size clear, and the
        // size table needs bit 0 for the key flag.
        body.resize((body.size() + 3) & ~size_t(3), 0);
        bodies.push_back(body);
    }
    for (size_t i = 0; i < frames.size(); i++) put_le(b, bodies[i].size() | (frames[i].key ? 1 : 0), 4);
    for (const FrameSpec &f : frames) {
        int flags = f.palette ? 1 : 0;
        // Bit 0 is the palette, bit 1 track 0 and so on up to bit 7 for track 6, so seven tracks
        // just fill the byte.
        for (const auto &a : f.audio) flags |= 2 << a.first;
        b.push_back(uint8_t(flags));
    }
    append(b, trees);
    for (const Bytes &body : bodies) append(b, body);
    return b;
}

// A movie: the trees come from every picture's symbols.
struct Movie {
    bool smk4 = false;
    int width = 0, height = 0;
    // Indexed by TreeId. The type tree should keep its values whole, because paint() masks the
    // other three trees' values to fit these options but not the type symbols.
    BigTreeOptions options[4];
    std::vector<std::vector<Run>> runs;  // per picture
    std::vector<bool> keys;
    std::vector<const Palette *> palettes;  // null: unchanged
    bool prefer_recent = true;
    uint32_t seed = 1;

    // Filled by frames(), which adds to it without clearing, so file() is meant to be called once
    // per Movie and before the pictures are compared.
    std::vector<Picture8> expected;
    BigTree trees[4];
    Bytes extra_bits;

    // Works in two passes: all pictures are painted first to learn which values occur, then the
    // trees are built from them, and only then can the symbols be coded. One generator, seeded
    // here, feeds the painting and the trees in turn, so changing the order of these steps changes
    // the file.
    std::vector<FrameSpec> frames() {
        std::mt19937 rng(seed);
        std::vector<std::vector<Symbol>> symbols;
        Picture8 pic{width, height, Bytes(size_t(width) * size_t(height), 0)};
        int mask[4];
        // An absent tree can only give 0, and one without low bytes only multiples of 256; the
        // values painted must obey this or they could not be coded.
        for (int t = 0; t < 4; t++) mask[t] = options[t].absent ? 0 : options[t].low_absent ? 0xFF00 : 0xFFFF;
        for (const auto &r : runs) {
            // The same picture is painted over each time, so skipped blocks show what earlier
            // pictures left; a copy of each state is kept to compare with.
            symbols.push_back(paint(pic, r, smk4, mask, rng));
            expected.push_back(pic);
        }
        std::set<int> values[4];
        for (const auto &list : symbols)
            for (const Symbol &s : list)
                if (s.tree >= 0) values[s.tree].insert(s.value);
        Bits w;
        // All four trees go into one bit writer, so a tree starts at the very bit after the one
        // before it, with no padding to a byte.
        for (int t = 0; t < 4; t++) {
            trees[t].o = options[t];
            trees[t].build(values[t], rng);
            trees[t].write(w);
        }
        extra_bits = w.out;
        std::vector<FrameSpec> out;
        for (size_t i = 0; i < symbols.size(); i++) {
            // New coders for each picture: the recent values start again at 0, while the trees
            // stay the same for the whole movie.
            TreeCoder coders[4] = {{trees[0]}, {trees[1]}, {trees[2]}, {trees[3]}};
            Bits v;
            // With prefer_recent set, the choice alternates with the picture number plus the
            // value, so both escape leaves and plain ones get used for repeated values.
            for (const Symbol &s : symbols[i]) {
                if (s.tree < 0) v.bits(uint32_t(s.value), s.raw_bits);
                else coders[s.tree].put(v, s.value, prefer_recent && (i + size_t(s.value)) % 2 == 0);
            }
            FrameSpec f;
            f.key = keys[i];
            f.palette = palettes[i];
            f.video = v.out;
            out.push_back(f);
        }
        return out;
    }
    uint32_t sizes[4] = {};
    Bytes file(const std::vector<uint32_t> &audio_rates = {},
               const std::vector<std::vector<std::pair<int, Bytes>>> &audio = {}) {
        // Must come before the sizes are read, since building the trees is what sets them.
        std::vector<FrameSpec> f = frames();
        // The outer list goes by frame, the inner one holds the track number and chunk of each
        // track in that frame.
        for (size_t i = 0; i < audio.size() && i < f.size(); i++) f[i].audio = audio[i];
        for (int t = 0; t < 4; t++) sizes[t] = trees[t].size_value;
        return smacker_file(smk4, width, height, sizes, extra_bits, audio_rates, f);
    }
};

// Compares a decoded run with what paint() kept, so m.file() must have been called on this very
// Movie.
void expect_pictures(const DecodeRun &run, Movie &m) {
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.pictures.size(), m.expected.size());
    for (int r : run.results) EXPECT_GT(r, 0);
    const Palette *palette = nullptr;
    for (size_t i = 0; i < m.expected.size(); i++) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const DecodedPicture &d = run.pictures[i];
        ASSERT_EQ(d.width, m.width);
        int wrong = 0;
        // Only whole 4x4 blocks are compared; for 37x29 that is 36x28, as the rest is not coded.
        for (int y = 0; y < m.height / 4 * 4; y++)
            for (int x = 0; x < m.width / 4 * 4; x++)
                wrong += d.pixels[size_t(y) * size_t(m.width) + size_t(x)] != m.expected[i].at(x, y);
        EXPECT_EQ(wrong, 0);
        // A palette holds until the next one, so later pictures are checked against the last one
        // given, while the changed flag is expected only on the picture that brings it.
        if (m.palettes[i]) palette = m.palettes[i];
        EXPECT_EQ(d.palette_has_changed, m.palettes[i] ? 1 : 0);
        EXPECT_EQ(d.is_key, m.keys[i] ? 1 : 0);
        if (palette) {
            EXPECT_EQ(d.palette, palette->expanded());
        }
    }
}

// Draws the runs at once, from a generator apart from the one frames() uses. Options, palettes and
// prefer_recent are read later, so a test may still set them before it calls file().
Movie movie(bool smk4, int width, int height, int pictures, uint32_t seed) {
    Movie m;
    m.smk4 = smk4;
    m.width = width;
    m.height = height;
    m.seed = seed;
    std::mt19937 rng(seed * 7 + 3);
    const int total = width / 4 * (height / 4);
    for (int i = 0; i < pictures; i++) {
        m.runs.push_back(random_runs(total, i > 0, rng));
        // Picture 3 is a key picture besides the first, to check that the flag is carried for a
        // later picture as well.
        m.keys.push_back(i == 0 || i == 3);
        m.palettes.push_back(nullptr);
    }
    return m;
}

// ------------------------------------------------------------ the cases

TEST(SmackerVideoTest, EveryBlockKindAndTreeShapeThroughTheDemuxer) {
    // Static, because the movies hold plain pointers to the palettes.
    static const Palette first = [] {
        std::mt19937 rng(5);
        return random_palette(rng);
    }();
    static const Palette second = [] {
        std::mt19937 rng(6);
        return random_palette(rng);
    }();
    struct Case {
        const char *name;
        bool smk4;
        int width, height;
        std::function<void(Movie &)> setup;
    };
    const Case cases[] = {
        {"SMK2, escape leaves", false, 64, 48, [](Movie &) {}},
        {"SMK4 doubled, paired and normal full blocks", true, 40, 32, [](Movie &) {}},
        {"odd size, one-sided trees", false, 37, 29,
         [](Movie &m) {
             for (auto &o : m.options) o.one_sided = true;
         }},
        {"no escape leaves: recent values in spare entries", true, 32, 16,
         [](Movie &m) {
             for (auto &o : m.options) o.escape_leaves = 0;
         }},
        {"one or two escape leaves", false, 24, 24,
         [](Movie &m) {
             // These are the map, colour and type trees; the full-block tree keeps its three
             // escape leaves, so one file mixes all the counts.
             m.options[0].escape_leaves = 1;
             m.options[1].escape_leaves = 2;
             m.options[3].escape_leaves = 1;
         }},
        {"recent leaves never chosen", true, 24, 20, [](Movie &m) { m.prefer_recent = false; }},
        // The size value leaves no spare entries: the tree fills its room.
        {"trees that fill their room", true, 32, 24,
         [](Movie &m) {
             for (auto &o : m.options) o.escape_leaves = 0, o.size_entries_less = 3;
         }},
        {"absent colour tree: two-colour blocks of colour 0", false, 16, 16,
         [](Movie &m) { m.options[Mclr].absent = true; }},
        {"absent map and full trees", true, 20, 12,
         [](Movie &m) {
             m.options[Mmap].absent = true;
             m.options[FullTree].absent = true;
         }},
        // Every value's low byte is 0 and that byte tree is left out.
        {"absent low-byte trees", false, 24, 16,
         [](Movie &m) {
             // The type tree is left alone: its low byte holds the kind and the run index, which
             // cannot all be 0.
             m.options[Mmap].low_absent = true;
             m.options[Mclr].low_absent = true;
             m.options[FullTree].low_absent = true;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Movie m = movie(c.smk4, c.width, c.height, 5, uint32_t(c.width * 131 + c.height));
        // The second palette comes with picture 2, a delta picture, and key picture 3 has none, so
        // neither flag can stand in for the other unnoticed.
        m.palettes[0] = &first;
        m.palettes[2] = &second;
        c.setup(m);
        const Bytes file = m.file();
        DecodeRun run = decode_file(file, &smacker_demuxer);
        expect_pictures(run, m);
    }
}

// ------------------------------------------------------------ audio

struct AudioChunk {
    bool stereo = false, wide = false;
    std::vector<int> channel[2];  // 16-bit: signed samples; 8-bit: 0..255
    int mono_start = 0;           // mono: the value the first delta applies to

    size_t frames() const { return channel[0].size(); }
    int samples() const { return int(frames()) * (stereo ? 2 : 1); }
    // Deltas in stream order, with the channel each belongs to.
    std::vector<std::pair<int, int>> deltas() const {
        // In stereo the first sample of each channel is sent whole and its deltas begin with the
        // second; in mono the first sample is already a delta from mono_start. Differences wrap at
        // the sample width: going from 250 to 4 in 8 bits is (4 - 250) & 0xFF, or 10.
        std::vector<std::pair<int, int>> out;
        const int mask = wide ? 0xFFFF : 0xFF;
        int prev[2] = {stereo ? channel[0][0] : mono_start, stereo ? channel[1][0] : 0};
        for (int i = stereo ? 2 : 0; i < samples(); i++) {
            const int c = stereo ? i & 1 : 0;
            const int x = channel[c][size_t(stereo ? i / 2 : i)];
            out.push_back({c, (x - prev[c]) & mask});
            prev[c] = x;
        }
        return out;
    }
    Bytes packet() const {
        // Gathers the bytes each tree must hold: for 16 bits a low and a high tree per channel at
        // 2c and 2c + 1, for 8 bits one tree per channel at c.
        std::set<int> values[4];
        for (auto [c, d] : deltas()) {
            if (wide) values[2 * c].insert(d & 0xFF), values[2 * c + 1].insert(d >> 8);
            else values[c].insert(d);
        }
        Bits w;
        w.bit(1);
        w.bit(stereo);
        w.bit(wide);
        // One tree for 8-bit mono, two for 8-bit stereo or 16-bit mono, four for 16-bit stereo.
        const int trees = 1 << (int(stereo) + int(wide));
        ByteTree t[4];
        for (int i = 0; i < trees; i++) {
            t[i] = byte_tree_of(values[i]);
            // A tree of zeros alone may be left out.
            t[i].absent = values[i] == std::set<int>{0} && i % 2 == 1;
            t[i].write(w, i >= 2);
        }
        const int starts[2] = {stereo ? channel[0][0] : mono_start, stereo ? channel[1][0] : 0};
        // The start values go out with the last channel first, and a 16-bit one with its high byte
        // first: -1234 is 0xFB2E, so 0xFB and then 0x2E. The deltas below use the opposite order,
        // low byte before high.
        for (int c = stereo; c >= 0; c--) {
            if (wide) w.bits(uint32_t(starts[c] & 0xFFFF) >> 8, 8), w.bits(uint32_t(starts[c] & 0xFF), 8);
            else w.bits(uint32_t(starts[c]), 8);
        }
        for (auto [c, d] : deltas()) {
            if (wide) t[2 * c].put(w, d & 0xFF), t[2 * c + 1].put(w, d >> 8);
            else t[c].put(w, d);
        }
        Bytes out;
        // The unpacked size in bytes, counting both channels, with one byte per sample for 8-bit
        // sound.
        put_le(out, uint32_t(wide ? 2 * samples() : samples()), 4);
        append(out, w.out);
        return out;
    }
    // The output is 16-bit and interleaved whatever the input. 8-bit samples are centred and
    // scaled, so 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
    std::vector<int16_t> expected() const {
        std::vector<int16_t> out;
        for (size_t k = 0; k < frames(); k++)
            for (int c = 0; c <= int(stereo); c++) {
                const int x = channel[c][k];
                out.push_back(wide ? int16_t(x) : int16_t((x - 128) * 256));
            }
        return out;
    }
};

// A walk with steps from a few sizes, or a ramp of one step (one-leaf trees).
std::vector<int> signal(size_t n, bool wide, int kind, std::mt19937 &rng) {
    std::vector<int> out;
    int x = wide ? int(rng() % 20000) - 10000 : int(rng() % 200) + 20;
    static const int steps[] = {-700, -33, -2, 0, 1, 5, 260, 901};
    for (size_t i = 0; i < n; i++) {
        // For 8 bits the remainder keeps the sign and shrinks the steps to between -7 and 8: -700
        // becomes -7 and 260 becomes 8.
        if (kind == 0) x += wide ? steps[rng() % 8] : steps[rng() % 8] % 9;
        else if (kind == 1) x += 3;
        // Samples wrap at their width instead of being clipped, so the delta between neighbours
        // stays equal to the step and the trees stay small.
        if (wide) x = int(int16_t(uint16_t(x)));
        else x &= 0xFF;
        out.push_back(x);
    }
    return out;
}

// Channel 0 is a walk in any case; kind1 shapes only the second channel and has no effect in mono.
// The mono start is a fixed value unrelated to the first sample, so the first delta has to be
// applied for the sound to match.
AudioChunk chunk(bool stereo, bool wide, size_t frames, int kind1, std::mt19937 &rng) {
    AudioChunk a;
    a.stereo = stereo;
    a.wide = wide;
    a.channel[0] = signal(frames, wide, 0, rng);
    if (stereo) a.channel[1] = signal(frames, wide, kind1, rng);
    a.mono_start = wide ? -1234 : 77;
    return a;
}

TEST(SmackerAudioTest, CompressedAndRawTracksThroughTheDemuxer) {
    std::mt19937 rng(11);
    struct Track {
        uint32_t rate;
        std::vector<AudioChunk> compressed;  // per frame; raw tracks use the samples as PCM
    };
    const int frames = 3;
    std::vector<Track> tracks;
    auto add = [&](uint32_t flags, int kind1) {
        Track t{22050 | flags, {}};
        // The lengths are 40, 57 and 74 frames, so a chunk given to the wrong frame shows up. The
        // masked flags become true for any bit left set.
        for (int f = 0; f < frames; f++)
            t.compressed.push_back(chunk(flags & AUDIO_STEREO, flags & AUDIO_16BIT, 40 + 17 * f, kind1, rng));
        tracks.push_back(t);
    };
    add(AUDIO_COMPRESSED | AUDIO_16BIT | AUDIO_STEREO, 1);  // a ramp: its trees have one leaf
    add(AUDIO_COMPRESSED | AUDIO_16BIT, 0);
    add(AUDIO_COMPRESSED | AUDIO_STEREO, 0);
    add(AUDIO_COMPRESSED, 2);
    add(AUDIO_COMPRESSED | AUDIO_STEREO, 2);  // channel 1 silent: a tree of zeros
    add(AUDIO_16BIT | AUDIO_STEREO, 0);      // raw
    add(0, 0);                               // raw 8-bit
    std::vector<uint32_t> rates;
    std::vector<std::vector<std::pair<int, Bytes>>> audio(frames);
    for (size_t t = 0; t < tracks.size(); t++) {
        rates.push_back(tracks[t].rate);
        for (int f = 0; f < frames; f++) {
            const AudioChunk &a = tracks[t].compressed[size_t(f)];
            Bytes data;
            if (tracks[t].rate & AUDIO_COMPRESSED) {
                data = a.packet();
            } else {
                // Raw tracks carry the samples themselves. For 8 bits the scaling of expected() is
                // undone: 20 became -27648, its high part is -108, and adding 128 gives 20 again.
                for (int16_t v : a.expected()) {
                    if (a.wide) put_le(data, uint16_t(v), 2);
                    else data.push_back(uint8_t((v >> 8) + 128));
                }
            }
            audio[size_t(f)].push_back({int(t), data});
        }
    }
    // A chunk that says it carries no data decodes to nothing.
    Bytes empty;
    put_le(empty, 4000, 4);
    // The size claims 4000 bytes, but the first bit after it is 0, which says that no data
    // follows.
    empty.push_back(0);
    audio[1][0].second = empty;

    Movie m = movie(false, 8, 8, frames, 3);
    const Bytes file = m.file(rates, audio);
    const std::vector<DecodedAudio> decoded = decode_audio_file(file, &smacker_demuxer);
    ASSERT_EQ(decoded.size(), tracks.size());
    for (size_t t = 0; t < tracks.size(); t++) {
        SCOPED_TRACE("track " + std::to_string(t));
        const DecodedAudio &d = decoded[t];
        ASSERT_EQ(d.open_result, 0);
        EXPECT_EQ(d.channels, tracks[t].rate & AUDIO_STEREO ? 2 : 1);
        std::vector<int16_t> want;
        for (int f = 0; f < frames; f++) {
            // Track 0 loses its middle chunk to the empty one above, yet its packet must still be
            // reported as fully consumed in the results below.
            if (t == 0 && f == 1) continue;
            const std::vector<int16_t> e = tracks[t].compressed[size_t(f)].expected();
            want.insert(want.end(), e.begin(), e.end());
        }
        EXPECT_EQ(d.samples, want);
        ASSERT_EQ(d.results.size(), size_t(frames));
        for (int f = 0; f < frames; f++) EXPECT_EQ(d.results[size_t(f)], int(audio[size_t(f)][t].second.size()));
    }
}

// ------------------------------------------------------------ damage

struct Stream {
    Bytes extra;
    std::vector<Bytes> video;
    std::vector<Bytes> audio;
};

// Runs the real demuxer over a file and copies out the extra data and packets, so they outlive the
// input. Stream 0 is the video; packets of all other streams land together in audio.
Stream packets_of(const Bytes &file) {
    Stream out;
    MemoryInput in(file, &smacker_demuxer);
    EXPECT_EQ(in.result, 0);
    if (in.result < 0) return out;
    const CodecSession *v = in.c->streams[0]->codec_session;
    out.extra.assign(v->extra_data, v->extra_data + v->extra_data_size);
    for (const ReadPacket &p : in.packets()) (p.stream == 0 ? out.video : out.audio).push_back(p.payload);
    return out;
}

// Audio decoded straight into a buffer whose bytes past the room are watched.
struct AudioSession {
    CodecSession *s;
    AudioSession() {
        codec_layer_register_all();
        s = codec_session_alloc_for_type(MediaType::Audio);
        s->media_type = MediaType::Audio;
        s->codec_id = CodecIdentifier::SmackerAudio;
        s->sample_rate = 22050;
        s->channels = 2;
        EXPECT_EQ(codec_session_open(s, codec_registry_find_decoder(CodecIdentifier::SmackerAudio)), 0);
    }
    ~AudioSession() {
        codec_session_close(s);
        std::free(s);
    }
    // Result; *produced the bytes reported; *beyond whether a byte past them
    // (past the room when refused) changed.
    int decode(const Bytes &packet, int room, int *produced, bool *beyond) {
        // The buffer is larger than the room it is said to have, and filled with a known byte, so
        // that writes past the room land in memory owned here and can be seen.
        std::vector<uint8_t> out(size_t(room) + 4096, 0x5A);
        game_test::GuardedBytes guarded(packet);
        *produced = room;
        const int r = codec_session_decode_audio(s, reinterpret_cast<int16_t *>(out.data()), produced, guarded.data(),
                                                 guarded.size());
        // A refused packet may leave samples within the room.
        const size_t used = size_t(r < 0 ? room : std::max(*produced, 0));
        *beyond = false;
        for (size_t i = used; i < out.size(); i++) *beyond |= out[i] != 0x5A;
        return r;
    }
};

TEST(SmackerAudioTest, OutputStaysWithinTheRoomAndTheReportedSize) {
    std::mt19937 rng(4);
    const int room = CODEC_MIN_AUDIO_OUTPUT_SIZE;
    AudioSession a;
    int produced = 0;
    bool beyond = false;
    // Stereo that fills the room exactly: every byte written is reported.
    AudioChunk full = chunk(true, true, size_t(room / 4), 0, rng);
    EXPECT_EQ(a.decode(full.packet(), room, &produced, &beyond), int(full.packet().size()));
    EXPECT_EQ(produced, room);
    EXPECT_FALSE(beyond);
    // 8-bit samples also come out as two bytes each, so this packet fills the room while its size
    // field claims half of it.
    AudioChunk narrow = chunk(true, false, size_t(room / 4), 0, rng);
    EXPECT_EQ(a.decode(narrow.packet(), room, &produced, &beyond), int(narrow.packet().size()));
    EXPECT_EQ(produced, room);
    EXPECT_FALSE(beyond);
    // More than the room: refused, nothing written. Silence's trees have
    // one leaf each, so the few bytes of the packet are enough for it all.
    for (bool wide : {true, false}) {
        // One sample per byte of room needs twice the room in 16-bit output. The 8-bit packet
        // claims just the room in its size field, so a check of that field alone would let it
        // through.
        AudioChunk silence = chunk(false, wide, size_t(room), 1, rng);
        silence.channel[0].assign(size_t(room), 0);
        // Starting from 0 makes the first delta 0 as well; any other start would add a second
        // leaf, and each sample would then cost a bit.
        silence.mono_start = 0;
        const Bytes p = silence.packet();
        EXPECT_LT(p.size(), 64u);
        EXPECT_EQ(a.decode(p, room, &produced, &beyond), -1);
        EXPECT_FALSE(beyond);
    }
    // A negative unpacked size.
    Bytes negative = full.packet();
    // The size is stored low byte first, so this sets its sign bit.
    negative[3] = 0x80;
    EXPECT_EQ(a.decode(negative, room, &produced, &beyond), -1);
    // No data: the whole packet is taken, nothing given.
    Bytes none = {0x10, 0, 0, 0, 0xFE, 0x7F};
    EXPECT_EQ(a.decode(none, room, &produced, &beyond), int(none.size()));
    EXPECT_EQ(produced, 0);
    // The size alone, without even the bit that says whether data follows, is refused.
    EXPECT_EQ(a.decode(Bytes{1, 0, 0, 0}, room, &produced, &beyond), -1);
}

TEST(SmackerAudioTest, DamagedPacketsNeverReadPastTheirEnd) {
    std::mt19937 rng(8);
    // A single session takes all the packets, so each one also follows whatever state the refused
    // ones before it left.
    AudioSession a;
    const int room = CODEC_MIN_AUDIO_OUTPUT_SIZE;
    for (bool stereo : {false, true})
        for (bool wide : {false, true}) {
            const Bytes p = chunk(stereo, wide, 30, 0, rng).packet();
            for (size_t cut = 1; cut < p.size(); cut++) {
                int produced = 0;
                bool beyond = false;
                const int r = a.decode(Bytes(p.begin(), p.begin() + ptrdiff_t(cut)), room, &produced, &beyond);
                // Cut anywhere before its last byte, the data runs out.
                if (cut + 1 < p.size()) {
                    EXPECT_EQ(r, -1) << cut;
                }
                EXPECT_FALSE(beyond);
            }
            for (int k = 0; k < 200; k++) {
                Bytes damaged = p;
                // The size field is spared, so the damage falls on the flags, trees, start values
                // and deltas. Such packets may decode or be refused; only the bounds are checked.
                damaged[4 + rng() % (damaged.size() - 4)] ^= uint8_t(1 << (rng() % 8));
                int produced = 0;
                bool beyond = false;
                a.decode(damaged, room, &produced, &beyond);
                EXPECT_FALSE(beyond);
                EXPECT_LE(produced, room);
            }
        }
}

TEST(SmackerVideoTest, HeadOnlyPacketsAreTakenWholeAndShortOnesRefused) {
    Movie m = movie(true, 16, 8, 2, 9);
    const Stream st = packets_of(m.file());
    ASSERT_EQ(st.video.size(), 2u);
    game_test::VideoDecoder d(CodecIdentifier::SmackerVideo, 16, 8, st.extra);
    ASSERT_TRUE(d.opened());
    // This decoder is opened without the demuxer, so the test supplies the tag itself, first
    // letter in the lowest byte. The picture is coded with SMK4 mode bits.
    d.session()->codec_tag = uint32_t('S') | uint32_t('M') << 8 | uint32_t('K') << 16 | uint32_t('4') << 24;
    // Starts at 1, so the check below fails if the decoder leaves it untouched.
    int got = 1;
    // The packet's head is 769 bytes, 1 + 256 * 3, and the coded blocks follow it. Exactly the
    // head is accepted without a picture; one byte fewer is an error.
    const Bytes head(st.video[0].begin(), st.video[0].begin() + 769);
    EXPECT_EQ(d.decode(head, nullptr, &got), 769);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(d.decode(Bytes(head.begin(), head.end() - 1), nullptr, &got), -1);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(d.decode(Bytes{}, nullptr, &got), 0);  // drains: nothing held back
    game_test::DecodedPicture pic;
    // The whole packet is sent last, to show that the head-only, short and empty ones before it do
    // no harm to later decoding.
    EXPECT_EQ(d.decode(st.video[0], &pic, &got), int(st.video[0].size()));
    EXPECT_NE(got, 0);
    EXPECT_EQ(pic.planes[0].samples, m.expected[0].pixels);
}

TEST(SmackerVideoTest, DamagedPacketsAndTreesNeverReadPastTheirEnd) {
    Movie m = movie(true, 36, 20, 4, 21);
    m.options[Mclr].one_sided = true;
    const Stream st = packets_of(m.file());
    ASSERT_EQ(st.video.size(), 4u);
    std::mt19937 rng(2);
    // Every cut of every packet; then bits flipped.
    {
        game_test::VideoDecoder d(CodecIdentifier::SmackerVideo, 36, 20, st.extra);
        ASSERT_TRUE(d.opened());
        for (const Bytes &p : st.video)
            for (size_t cut = 769; cut <= p.size(); cut++) {
                int got = 0;
                const int r = d.decode(Bytes(p.begin(), p.begin() + ptrdiff_t(cut)), nullptr, &got);
                EXPECT_TRUE(r == -1 || r == int(cut)) << r;
            }
        for (int k = 0; k < 300; k++) {
            Bytes p = st.video[rng() % st.video.size()];
            // The flips stay behind the head, within the coded blocks.
            p[769 + rng() % (p.size() - 769)] ^= uint8_t(1 << (rng() % 8));
            int got = 0;
            d.decode(p, nullptr, &got);
        }
    }
    // Extra data cut anywhere or damaged: the open succeeds from 16 bytes on,
    // the pictures decode or are refused.
    for (size_t cut = 0; cut <= st.extra.size(); cut++) {
        game_test::VideoDecoder d(CodecIdentifier::SmackerVideo, 36, 20, Bytes(st.extra.begin(), st.extra.begin() + ptrdiff_t(cut)));
        EXPECT_EQ(d.opened(), cut >= 16) << cut;
        for (const Bytes &p : st.video) {
            int got = 0;
            d.decode(p, nullptr, &got);
        }
    }
    for (int k = 0; k < 300; k++) {
        Bytes extra = st.extra;
        // Flips three random bits in the trees, which start after the 16 bytes of sizes.
        for (int n = 0; n < 3; n++) extra[16 + rng() % (extra.size() - 16)] ^= uint8_t(1 << (rng() % 8));
        if (k % 10 == 0) extra[rng() % 16] ^= 0x40;  // a size value far off
        game_test::VideoDecoder d(CodecIdentifier::SmackerVideo, 36, 20, extra);
        EXPECT_TRUE(d.opened());
        for (const Bytes &p : st.video) {
            int got = 0;
            d.decode(p, nullptr, &got);
        }
    }
}

// Trees of a million levels: refused at a bounded depth, so the open
// succeeds with trees that give 0 and the stack is never at risk.
TEST(SmackerVideoTest, TreesTooDeepAreRefusedWithoutRecursing) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big tree" : "byte tree");
        Bits w;
        w.bit(1);  // MMAP present
        w.bit(1);  // its low-byte tree present
        if (big) {
            // Single-leaf byte trees, escapes, then a big tree of nodes only.
            w.bit(0), w.bits(0, 8), w.bit(0);
            w.bit(1), w.bit(0), w.bits(0, 8), w.bit(0);
            w.bits(0xFFFFFFFF, 32), w.bits(0xFFFF, 16);
        }
        // Each set bit is a node whose 0-branch comes next, so the depth grows by one with every
        // bit and no leaf is ever reached.
        for (int i = 0; i < 2000000; i++) w.bit(1);
        Bytes extra;
        // The sizes claim huge trees, so that the depth and not a lack of room is what stops the
        // reading.
        for (int t = 0; t < 4; t++) put_le(extra, 0x0FFFFFFE, 4);
        append(extra, w.out);
        game_test::VideoDecoder d(CodecIdentifier::SmackerVideo, 16, 16, extra);
        ASSERT_TRUE(d.opened());
        // Every tree now gives 0: one-block runs of two-colour blocks of colour 0.
        Bytes packet(769 + 8, 0);
        packet[0] = 2;
        game_test::DecodedPicture pic;
        int got = 0;
        EXPECT_EQ(d.decode(packet, &pic, &got), int(packet.size()));
        ASSERT_NE(got, 0);
        EXPECT_EQ(pic.planes[0].samples, Bytes(256, 0));
    }
}

}  // namespace
