/*
 * Tests the builder and readers of variable-length code tables, in both most- and
 * least-significant-bit-first order. Random complete prefix codes are grown as binary trees, laid
 * out as arrays for the builder, encoded into a stream and decoded again, with the reader position
 * checked after each symbol. Further cases compare a small table entry by entry, and cover
 * incomplete codes, refused input, element layouts and static tables. The random engines have
 * fixed seeds, but the standard library's distributions and shuffle may differ between
 * implementations, so the codes drawn can differ too.
 */
#include "codec/vlc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"

namespace {

// One row of a code. Codes are kept in this form throughout, and layout_of reverses them when the
// other bit order is wanted.
struct TestCode {
    uint32_t code;  // first bit highest (most-significant-bit-first form)
    uint32_t len;   // 0: no code
};

// Mirrors the low n bits and drops the rest: 110 (6) with n = 3 becomes 011 (3). Applying it twice
// gives the low n bits back, and n = 0 gives 0.
uint32_t reverse(uint32_t v, int n) {
    uint32_t r = 0;
    for (int i = 0; i < n; ++i) r |= ((v >> i) & 1) << (n - 1 - i);
    return r;
}

// A complete prefix code of `count` symbols, codes at most max_len bits, made
// by splitting leaves of a binary tree: a leaf drawn at random, or (with
// probability deep) the newest one, which grows long chains.
std::vector<TestCode> random_complete_code(std::mt19937 &rng, int count, int max_len, double deep) {
    // The root is the empty code of length 0. Each split replaces one leaf by its two children, so
    // the set stays complete and prefix-free and grows by one.
    std::vector<TestCode> leaves = {{0, 0}};
    std::uniform_real_distribution<double> unit(0, 1);
    while ((int)leaves.size() < count) {
        std::vector<size_t> splittable;
        for (size_t i = 0; i < leaves.size(); ++i)
            if ((int)leaves[i].len < max_len) splittable.push_back(i);
        // With every leaf at max_len the tree is full, so fewer than count codes may come back.
        if (splittable.empty()) break;
        // Children are appended, so the last splittable leaf is the newest one. With deep at 1.0
        // each split lengthens the same chain, and 33 leaves reach a code of 32 bits.
        size_t pick = unit(rng) < deep ? splittable.back() : splittable[rng() % splittable.size()];
        TestCode leaf = leaves[pick];
        leaves.erase(leaves.begin() + (long)pick);
        leaves.push_back({leaf.code << 1, leaf.len + 1});
        leaves.push_back({(leaf.code << 1) | 1, leaf.len + 1});
    }
    // Mixes the rows so that the builder can't rely on codes arriving sorted by value or length.
    std::shuffle(leaves.begin(), leaves.end(), rng);
    return leaves;
}

// The canonical code of the same lengths (shorter codes first, then by index).
std::vector<TestCode> canonical(const std::vector<TestCode> &codes) {
    std::vector<int> order(codes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = (int)i;
    // The sort must be stable, since codes of equal length are numbered in index order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return codes[a].len < codes[b].len; });
    std::vector<TestCode> out = codes;
    uint64_t next = 0;
    uint32_t prev_len = 0;
    for (int i : order) {
        if (codes[i].len == 0) continue;
        // Going to a longer length appends zero bits to the next free code. Lengths 1, 2, 3, 3
        // give 0, 10, 110, 111: after 0 the counter is 1 and shifts to 10, then 11 shifts to 110.
        next <<= codes[i].len - prev_len;
        prev_len = codes[i].len;
        out[i].code = (uint32_t)next++;
    }
    return out;
}

// Parallel arrays, one element per row, in the element sizes that build passes on.
struct Layout {
    std::vector<uint8_t> lengths;
    std::vector<uint32_t> words;
    std::vector<int16_t> symbols;
};

// Rows with length 0 are kept, so row numbers still match the code vector. For
// least-significant-bit-first order the word is mirrored, which puts the code's first bit in bit
// 0.
Layout layout_of(const std::vector<TestCode> &codes, bool lsb) {
    Layout l;
    for (size_t i = 0; i < codes.size(); ++i) {
        l.lengths.push_back((uint8_t)codes[i].len);
        l.words.push_back(lsb ? reverse(codes[i].code, (int)codes[i].len) : codes[i].code);
        l.symbols.push_back((int16_t)(2000 - 3 * (int)i));  // distinct, some negative, never -1
    }
    return l;
}

// Passes a stride and an element size for each array: 1-byte lengths, 4-byte words and 2-byte
// symbols. Without symbols the builder gets a null pointer and uses the row number as the symbol.
int build(VlcTable *t, int index_bits, const Layout &l, int flags, bool with_symbols = true) {
    return vlc_table_build(t, index_bits, (int)l.lengths.size(), l.lengths.data(), 1, 1, l.words.data(), 4, 4,
                           with_symbols ? l.symbols.data() : nullptr, 2, 2, flags);
}

// Bit packer for least-significant-bit-first streams.
struct LsbPacker {
    std::vector<uint8_t> bytes;
    int64_t bits = 0;
    // Sends bit 0 of value first and fills each byte from bit 0 up, opening a new byte at each
    // multiple of eight bits. Putting 011 with n = 3 into an empty packer gives the byte 0x03.
    void put(uint32_t value, int n) {
        for (int i = 0; i < n; ++i, ++bits) {
            if ((bits & 7) == 0) bytes.push_back(0);
            bytes.back() |= (uint8_t)(((value >> i) & 1) << (bits & 7));
        }
    }
};

// Encodes a random stream of the code's symbols and decodes it again; keeps
// the deepest table seen.
int g_deepest_table = 0;

// A failed ASSERT leaves just this helper, not the test that called it, so the caller goes on with
// its next case.
void check_round_trip(std::mt19937 &rng, const std::vector<TestCode> &codes, int index_bits, bool lsb) {
    Layout l = layout_of(codes, lsb);
    VlcTable t{};
    ASSERT_EQ(build(&t, index_bits, l, lsb ? VlcFlag::LsbFirst : 0), 0) << "index bits " << index_bits;
    g_deepest_table = std::max(g_deepest_table, t.max_depth);
    // Rows of length 0 have no code and can't be encoded, so the stream is drawn from the others.
    // At least one code must be present, or the modulo below would divide by zero.
    std::vector<int> present;
    for (size_t i = 0; i < codes.size(); ++i)
        if (codes[i].len) present.push_back((int)i);
    std::vector<int> stream(3000);
    for (int &s : stream) s = present[rng() % present.size()];

    std::vector<uint8_t> bytes;
    if (lsb) {
        LsbPacker p;
        // The words are already mirrored by layout_of, so they go in as they are.
        for (int s : stream) p.put(l.words[s], (int)codes[s].len);
        bytes = p.bytes;
    } else {
        // Room for the longest code, 32 bits, for each symbol, plus four spare bytes.
        bytes.resize(stream.size() * 4 + 4);
        BitWriter w;
        bitwriter_init(&w, bytes.data(), (int64_t)bytes.size());
        for (int s : stream) bitwriter_put_bits(&w, (int)codes[s].len, codes[s].code);
        bitwriter_flush(&w);
        ASSERT_FALSE(bitwriter_overflowed(&w));
        // Cuts the buffer to the bytes written, so that reading past the stream counts as an
        // overread.
        bytes.resize((size_t)(w.write_pointer - w.start));
    }

    BitReader br;
    bitreader_init(&br, bytes.data(), (int64_t)bytes.size());
    int64_t expect_pos = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        int s = stream[i];
        int got = lsb ? bitreader_read_vlc_lsb(&br, &t) : bitreader_read_vlc(&br, &t);
        ASSERT_EQ(got, l.symbols[s]) << "symbol " << i << " code length " << codes[s].len;
        // The position must advance by the full code length, however many lookups the symbol took;
        // a right symbol with a wrong length would otherwise surface only later in the stream.
        expect_pos += codes[s].len;
        ASSERT_EQ(bitreader_position(&br), expect_pos);
    }
    EXPECT_FALSE(bitreader_overread(&br));

    // The fixed-depth readers agree when the depth suffices.
    if (t.max_depth <= 3) {
        bitreader_seek(&br, 0);
        for (size_t i = 0; i < 200 && i < stream.size(); ++i) {
            int got = lsb ? bitreader_read_vlc_lsb<3>(&br, t.entries, t.index_bits)
                          : bitreader_read_vlc<3>(&br, t.entries, t.index_bits);
            ASSERT_EQ(got, l.symbols[stream[i]]);
        }
    }
    vlc_table_free(&t);
    EXPECT_EQ(t.entries, nullptr);
}

TEST(VlcTest, HandBuiltTwoLevelTable) {
    // 0 -> A, 10 -> B, 110 -> C, 1110 -> D, 1111 -> E, with 2 index bits.
    const uint8_t lengths[] = {1, 2, 3, 4, 4};
    // The same codes as numbers, right-aligned: 110 is 6 and 1110 is 14.
    const uint8_t words[] = {0, 2, 6, 14, 15};
    const uint8_t symbols[] = {'A', 'B', 'C', 'D', 'E'};
    VlcTable t{};
    ASSERT_EQ(vlc_table_build(&t, 2, 5, lengths, 1, 1, words, 1, 1, symbols, 1, 1, 0), 0);
    EXPECT_EQ(t.index_bits, 2);
    EXPECT_EQ(t.max_depth, 2);
    ASSERT_EQ(t.table_size, 8);  // 4 first-level entries, one sub-table of 2 bits
    // A negative length marks a link: index 11 leads to the sub-table at entry 4, which is indexed
    // by 2 more bits. Lengths there count only the bits after the first two, so C (110) has length
    // 1 and fills both 00 and 01, while D and E have length 2.
    const VlcEntry expect[8] = {{'A', 1}, {'A', 1}, {'B', 2}, {4, -2}, {'C', 1}, {'C', 1}, {'D', 2}, {'E', 2}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(t.entries[i].symbol, expect[i].symbol) << i;
        EXPECT_EQ(t.entries[i].length, expect[i].length) << i;
    }
    // B C E A D A: 10 110 1111 0 1110 0 -> 1011 0111 1011 1000
    const uint8_t stream[] = {0xB7, 0xB8};
    BitReader br;
    bitreader_init(&br, stream, 2);
    std::string decoded;
    for (int i = 0; i < 6; ++i) decoded += (char)bitreader_read_vlc(&br, &t);
    EXPECT_EQ(decoded,
              "BCEAD"
              "A");
    // The code lengths add up to 2 + 3 + 4 + 1 + 4 + 1 = 15, so the last padding bit stays unread.
    EXPECT_EQ(bitreader_position(&br), 15);
    vlc_table_free(&t);
}

TEST(VlcTest, RandomCodesDecodeExactly) {
    std::mt19937 rng(2024);
    struct Case {
        int count, max_len;
        double deep;
    };
    // The first cases fill their trees completely: 16 codes of at most 4 bits must all be 4 bits
    // long. The row with deep 1.0 makes one chain down to 32 bits.
    const Case cases[] = {{2, 1, 0},      {3, 2, 0},      {16, 4, 0},    {40, 8, 0.2}, {200, 16, 0.3},
                          {300, 32, 0.5}, {120, 32, 0.9}, {33, 32, 1.0}, {256, 12, 0}, {500, 20, 0.4}};
    uint32_t longest = 0;
    g_deepest_table = 0;
    for (const Case &c : cases) {
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<TestCode> tree = random_complete_code(rng, c.count, c.max_len, c.deep);
            for (auto &code : tree) longest = std::max(longest, code.len);
            // Widths from 1 to 10 bits run from many small lookups to a few wide ones.
            int index_bits = 1 + (int)(rng() % 10);
            SCOPED_TRACE(testing::Message()
                         << c.count << " codes up to " << c.max_len << " bits, index bits " << index_bits);
            check_round_trip(rng, tree, index_bits, false);
            check_round_trip(rng, tree, index_bits, true);
            // The canonical form keeps the lengths but assigns other code words, so the same
            // shapes are tried with a second set of bits.
            std::vector<TestCode> canon = canonical(tree);
            check_round_trip(rng, canon, index_bits, false);
            check_round_trip(rng, canon, index_bits, true);
        }
    }
    // These two checks guard the test itself: they fail if the random codes no longer reach the
    // full 32-bit length or a table with eight levels.
    EXPECT_EQ(longest, 32u);
    EXPECT_GE(g_deepest_table, 8);
}

TEST(VlcTest, SingleLookupWhenTheIndexCoversTheLongestCode) {
    std::mt19937 rng(31);
    for (int max_len : {1, 5, 11, 16, 20}) {
        // The leaf count is limited to what max_len can hold: 2 codes for 1 bit, 32 for 5 bits,
        // and 128 from 7 bits up.
        std::vector<TestCode> code = random_complete_code(rng, 1 << std::min(max_len, 7), max_len, 0.5);
        // The longest code drawn can be shorter than max_len, so the index width follows the code
        // and not the limit.
        uint32_t longest = 0;
        for (auto &c : code) longest = std::max(longest, c.len);
        Layout l = layout_of(code, false);
        VlcTable t{};
        ASSERT_EQ(build(&t, (int)longest, l, 0), 0);
        EXPECT_EQ(t.max_depth, 1);
        // One entry for each bit pattern and no sub-tables; a longest code of 5 bits gives 32
        // entries.
        EXPECT_EQ(t.table_size, 1 << longest);
        vlc_table_free(&t);
        check_round_trip(rng, code, (int)longest, false);
    }
}

TEST(VlcTest, IncompleteCodesFlagUnusedEntries) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 30; ++trial) {
        bool lsb = trial & 1;
        std::vector<TestCode> code = random_complete_code(rng, 60, 24, 0.4);
        std::vector<TestCode> removed;
        for (int i = 0; i < 5; ++i) {
            removed.push_back(code[i]);
            // The row stays in place with length 0, so the other rows keep their symbols, and the
            // original code lives on in removed.
            code[i].len = 0;  // no longer a code
        }
        int index_bits = 1 + (int)(rng() % 9);
        Layout l = layout_of(code, lsb);
        VlcTable t{};
        ASSERT_EQ(build(&t, index_bits, l, lsb ? VlcFlag::LsbFirst : 0), 0);
        for (const TestCode &r : removed) {
            // The removed code followed by random bits starts no code.
            std::vector<uint8_t> bytes(12);
            if (lsb) {
                LsbPacker p;
                // The random bits that follow let the reader look beyond the removed code, so the
                // result can't depend on zero padding.
                p.put(reverse(r.code, (int)r.len), (int)r.len);
                p.put(rng(), 32);
                p.put(rng(), 32);
                bytes = p.bytes;
            } else {
                BitWriter w;
                bitwriter_init(&w, bytes.data(), (int64_t)bytes.size());
                bitwriter_put_bits(&w, (int)r.len, r.code);
                bitwriter_put_bits(&w, 32, rng());
                bitwriter_put_bits(&w, 32, rng());
                bitwriter_flush(&w);
            }
            BitReader br;
            bitreader_init(&br, bytes.data(), (int64_t)bytes.size());
            int got = lsb ? bitreader_read_vlc_lsb(&br, &t) : bitreader_read_vlc(&br, &t);
            EXPECT_EQ(got, -1) << "removed code of " << r.len << " bits";
            // The entry that ends the search consumes nothing; only links passed before it may
            // have moved the position, so it stops short of the removed code's length.
            EXPECT_LT(bitreader_position(&br), (int)r.len);
        }
        // The 55 codes that remain must still decode exactly, despite the gaps.
        check_round_trip(rng, code, index_bits, lsb);
        vlc_table_free(&t);
    }
    // An empty code set: every index unused.
    VlcTable t{};
    const uint8_t zero = 0;
    // One row of length 0 is valid input. With 4 index bits the table still gets its 16 entries,
    // each with symbol -1 and length 0.
    ASSERT_EQ(vlc_table_build(&t, 4, 1, &zero, 1, 1, &zero, 1, 1, nullptr, 0, 0, 0), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(t.entries[i].symbol, -1);
        EXPECT_EQ(t.entries[i].length, 0);
    }
    vlc_table_free(&t);
}

TEST(VlcTest, RefusesConflictingAndOverSubscribedCodes) {
    // Each case breaks the prefix rule in its own way, including at 31 and 32 bits, where shifts
    // and sums are closest to overflowing.
    struct Case {
        std::vector<uint8_t> lengths;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {{1, 1, 2}, {0, 1, 2}},        // over-subscribed (Kraft sum 5/4)
        {{1, 2}, {0, 1}},              // "0" is a prefix of "01"
        {{3, 3}, {5, 5}},              // duplicate
        {{2, 5, 5}, {2, 0x11, 0x12}},  // "10" prefix of "10001" and "10010"
        {{32, 32}, {0xFFFFFFFF, 0xFFFFFFFF}},
        {{32, 31}, {0x80000000, 0x40000000}},  // the 31-bit 1000...0 is a prefix of the 32-bit one
    };
    for (const Case &c : cases) {
        for (int flags : {0, (int)VlcFlag::LsbFirst}) {
            // The same stream-order bits in each order's form.
            std::vector<uint32_t> words = c.words;
            // Mirroring each word by its own length keeps the conflict: 01 with length 2 becomes
            // 10, whose first bit in this order is still the 0 that clashes with the one-bit code.
            if (flags)
                for (size_t i = 0; i < words.size(); ++i) words[i] = reverse(words[i], c.lengths[i]);
            VlcTable t{};
            EXPECT_EQ(vlc_table_build(&t, 4, (int)c.lengths.size(), c.lengths.data(), 1, 1, words.data(), 4, 4, nullptr,
                                      0, 0, flags),
                      ResultCode::Invalid)
                << (int)c.lengths[0] << " " << c.words[0] << " flags " << flags;
            // A refused build must leave no allocation behind, as nothing here frees the table.
            EXPECT_EQ(t.entries, nullptr);
        }
    }
    // A complete random code plus one more code of any length is over-subscribed.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<TestCode> code = random_complete_code(rng, 2 + (int)(rng() % 100), 20, 0.3);
        // A complete code already uses up the whole code space, so even a 20-bit addition must
        // collide with an existing code.
        uint32_t len = 1 + rng() % 20;
        // The mask keeps the word within its length, so the refusal comes from the collision and
        // not from stray high bits.
        code.push_back({(uint32_t)rng() & ((1u << len) - 1), len});
        Layout l = layout_of(code, false);
        VlcTable t{};
        EXPECT_EQ(build(&t, 1 + (int)(rng() % 9), l, 0), ResultCode::Invalid);
    }
}

// Each call changes one argument of an otherwise valid two-code build: index width, count, element
// size, null lengths, flags, symbol range, code length or word width.
TEST(VlcTest, RefusesBadArguments) {
    const uint8_t lengths[] = {1, 1};
    const uint8_t words[] = {0, 1};
    // 40000 is more than a signed 16-bit value can hold.
    const int32_t big_symbols[] = {0, 40000};
    const uint8_t long_length[] = {33, 1};
    // The word 2 needs two bits, but its length is given as 1.
    const uint8_t wide_word[] = {2, 1};
    VlcTable t{};
    EXPECT_EQ(vlc_table_build(&t, 0, 2, lengths, 1, 1, words, 1, 1, nullptr, 0, 0, 0), ResultCode::Invalid);
    EXPECT_EQ(vlc_table_build(&t, VLC_MAX_INDEX_BITS + 1, 2, lengths, 1, 1, words, 1, 1, nullptr, 0, 0, 0),
              ResultCode::Invalid);
    EXPECT_EQ(vlc_table_build(&t, 4, -1, lengths, 1, 1, words, 1, 1, nullptr, 0, 0, 0), ResultCode::Invalid);
    EXPECT_EQ(vlc_table_build(&t, 4, 2, lengths, 1, 3, words, 1, 1, nullptr, 0, 0, 0), ResultCode::Invalid);
    EXPECT_EQ(vlc_table_build(&t, 4, 2, nullptr, 1, 1, words, 1, 1, nullptr, 0, 0, 0), ResultCode::Invalid);
    EXPECT_EQ(vlc_table_build(&t, 4, 2, lengths, 1, 1, words, 1, 1, nullptr, 0, 0, 8), ResultCode::Invalid);
    EXPECT_EQ(vlc_table_build(&t, 4, 2, lengths, 1, 1, words, 1, 1, big_symbols, 4, 4, 0), ResultCode::Invalid);
    EXPECT_EQ(vlc_table_build(&t, 4, 2, long_length, 1, 1, words, 1, 1, nullptr, 0, 0, 0), ResultCode::Invalid);
    EXPECT_EQ(vlc_table_build(&t, 4, 2, lengths, 1, 1, wide_word, 1, 1, nullptr, 0, 0, 0), ResultCode::Invalid);
    EXPECT_EQ(t.entries, nullptr);
    vlc_table_free(&t);  // a cleared table is fine
    vlc_table_free(nullptr);
    BitReader br{};
    // Reading from a table without entries reports -1, the same result as for a bit pattern that
    // starts no code.
    EXPECT_EQ(bitreader_read_vlc(&br, &t), -1);  // never built
}

// Describes one code through several memory layouts and expects the same entries each time as in
// the reference table.
TEST(VlcTest, ElementSizesAndStridesGiveTheSameTable) {
    std::mt19937 rng(4);
    std::vector<TestCode> code = random_complete_code(rng, 90, 14, 0.3);
    Layout l = layout_of(code, false);
    VlcTable reference{};
    ASSERT_EQ(build(&reference, 6, l, 0), 0);

    // Interleaved rows of (32-bit length, 16-bit code, 8-bit symbol index
    // offset), as format tables are often laid out.
    struct Row {
        // The code is built with at most 14 bits, so its words fit the 16-bit field.
        uint32_t length;
        uint16_t word;
        int16_t symbol;
    };
    std::vector<Row> rows;
    std::vector<uint16_t> lengths16;
    for (size_t i = 0; i < code.size(); ++i) {
        rows.push_back({code[i].len, (uint16_t)code[i].code, l.symbols[i]});
        lengths16.push_back((uint16_t)code[i].len);
    }
    VlcTable t{};
    // The stride is the distance from one row to the next and the size is the width of the field,
    // so the builder can step over the other fields in a row.
    ASSERT_EQ(vlc_table_build(&t, 6, (int)rows.size(), &rows[0].length, sizeof(Row), 4, &rows[0].word, sizeof(Row), 2,
                              &rows[0].symbol, sizeof(Row), 2, 0),
              0);
    ASSERT_EQ(t.table_size, reference.table_size);
    EXPECT_EQ(std::memcmp(t.entries, reference.entries, sizeof(VlcEntry) * (size_t)t.table_size), 0);
    vlc_table_free(&t);

    // Wider symbols with unchanged values, paired with 2-byte lengths, try another mix of element
    // sizes.
    std::vector<int32_t> symbols32(l.symbols.begin(), l.symbols.end());
    ASSERT_EQ(vlc_table_build(&t, 6, (int)code.size(), lengths16.data(), 2, 2, l.words.data(), 4, 4, symbols32.data(),
                              4, 4, 0),
              0);
    EXPECT_EQ(std::memcmp(t.entries, reference.entries, sizeof(VlcEntry) * (size_t)t.table_size), 0);
    vlc_table_free(&t);

    // Without symbols a code's symbol is its row.
    ASSERT_EQ(build(&t, 6, l, 0, false), 0);
    BitReader br;
    std::vector<uint8_t> bytes(8);
    // Encodes one code at a time at the start of the buffer, so a wrong symbol points directly to
    // its row.
    for (size_t i = 0; i < code.size(); ++i) {
        BitWriter w;
        bitwriter_init(&w, bytes.data(), 8);
        bitwriter_put_bits(&w, (int)code[i].len, code[i].code);
        bitwriter_flush(&w);
        bitreader_init(&br, bytes.data(), 8);
        EXPECT_EQ(bitreader_read_vlc(&br, &t), (int)i);
    }
    vlc_table_free(&t);
    vlc_table_free(&reference);
}

TEST(VlcTest, StaticTablesAreBuiltOnceAndKept) {
    const uint8_t lengths[] = {1, 2, 2};
    const uint8_t words[] = {1, 0, 1};
    // Static storage also zeroes the table before the first build. If the test is repeated in one
    // process, the first call below finds the table built and the checks still hold.
    static VlcTable t;  // process-wide, as the codecs keep them
    ASSERT_EQ(vlc_table_build(&t, 3, 3, lengths, 1, 1, words, 1, 1, nullptr, 0, 0, VlcFlag::Static), 0);
    VlcEntry *entries = t.entries;
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(t.is_static, 1);
    // A second build returns at once, whatever it is given.
    EXPECT_EQ(vlc_table_build(&t, 3, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, VlcFlag::Static), 0);
    EXPECT_EQ(t.entries, entries);
    // Freeing a static table has no effect, so entries may still be read below.
    vlc_table_free(&t);
    EXPECT_EQ(t.entries, entries);
    // With 3 index bits a code of 2 bits fills two entries and a code of 1 bit fills four: 00
    // takes entries 0 and 1, 01 takes 2 and 3, and 1 takes 4 to 7.
    EXPECT_EQ(t.entries[0].symbol, 1);  // 00x -> row 1
    EXPECT_EQ(t.entries[4].symbol, 0);  // 1xx -> row 0
}

}  // namespace
