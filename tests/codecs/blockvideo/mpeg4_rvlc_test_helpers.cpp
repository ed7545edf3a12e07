/*
 * Builds data-partitioned MPEG-4 packets for the tests from random macroblocks. The code book
 * parses two text tables of reversible codes; the generator draws run and level events partly from
 * that book and partly at random, and the packet writer turns them into bits. With a book, each
 * event becomes its reversible code or, when it has none, a reversible escape; without one, every
 * event becomes a plain fixed-length escape. The same macroblocks can therefore be written both
 * ways and must decode alike. Recorded texture positions let a test damage a chosen macroblock.
 */
#include "mpeg4_rvlc_test_helpers.h"

#include <cstdlib>
#include <sstream>

#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg4_tables.h"

namespace {

// Rows: code word without its sign bit, LAST, RUN, |LEVEL|.
const char *const INTRA_TABLE = R"(
110 0 0 1
111 0 0 2
1010 0 0 3
01001 0 0 4
010100 0 0 5
010101 0 0 6
0110100 0 0 7
01110100 0 0 8
01110101 0 0 9
011011101 0 0 10
011101100 0 0 11
0111101100 0 0 12
0111101101 0 0 13
0111110100 0 0 14
01111101100 0 0 15
01111101101 0 0 16
01111110100 0 0 17
011101111101 0 0 18
011110111100 0 0 19
0111110111101 0 0 20
0111111011100 0 0 21
011110111101 0 0 22
0111111011101 0 0 23
01111110111101 0 0 24
01111111011100 0 0 25
01111111011101 0 0 26
001111111111100 0 0 27
0001 0 1 1
01000 0 1 2
0101101 0 1 3
01101100 0 1 4
01101101 0 1 5
011011100 0 1 6
0111011101 0 1 7
01111011100 0 1 8
01111011101 0 1 9
011101111100 0 1 10
0111110111100 0 1 11
01111101111101 0 1 12
01111110111100 0 1 13
00100 0 2 1
0101100 0 2 2
010111100 0 2 3
0111011100 0 2 4
01110111100 0 2 5
01110111101 0 2 6
0111011111101 0 2 7
0111101111100 0 2 8
0111101111101 0 2 9
01111011111101 0 2 10
01111101111100 0 2 11
00101 0 3 1
01011100 0 3 2
010111101 0 3 3
01101111101 0 3 4
011011111100 0 3 5
0111011111100 0 3 6
01110111111101 0 3 7
01111011111100 0 3 8
001111111111101 0 3 9
001100 0 4 1
01011101 0 4 2
0110111101 0 4 3
001111111101 0 4 4
011011111101 0 4 5
01101111111101 0 4 6
001101 0 5 1
001111101 0 5 2
01011111100 0 5 3
010111111100 0 5 4
01101111111100 0 5 5
01110111111100 0 5 6
0011100 0 6 1
0101111100 0 6 2
01011111101 0 6 3
010111111101 0 6 4
010111111111100 0 6 5
0011101 0 7 1
0101111101 0 7 2
01101111100 0 7 3
0110111111101 0 7 4
010111111111101 0 7 5
00111100 0 8 1
0110111100 0 8 2
0101111111101 0 8 3
01011111111101 0 8 4
00111101 0 9 1
00111111101 0 9 2
0110111111100 0 9 3
011011111111100 0 9 4
001111100 0 10 1
001111111100 0 10 2
0011111100 0 11 1
0101111111100 0 11 2
0011111101 0 12 1
011011111111101 0 12 2
00111111100 0 13 1
0011111111100 0 14 1
0011111111101 0 15 1
00111111111100 0 16 1
00111111111101 0 17 1
01011111111100 0 18 1
011101111111100 0 19 1
1011 1 0 1
01111000 1 0 2
01111110101 1 0 3
0111111101100 1 0 4
01111111101100 1 0 5
10010 1 1 1
011101101 1 1 2
011111011100 1 1 3
01111111101101 1 1 4
011101111111101 1 1 5
10011 1 2 1
01111111000 1 2 2
011110111111100 1 2 3
011000 1 3 1
011111011101 1 3 2
011001 1 4 1
011111101100 1 4 2
100010 1 5 1
0111111101101 1 5 2
100011 1 6 1
0111111110100 1 6 2
0110101 1 7 1
0111111110101 1 7 2
0111000 1 8 1
0111111111000 1 8 2
0111001 1 9 1
0111111111001 1 9 2
1000010 1 10 1
01111111110100 1 10 2
1000011 1 11 1
01111111110101 1 11 2
01111001 1 12 1
01111111111000 1 12 2
10000010 1 13 1
011110111111101 1 13 2
10000011 1 14 1
011110100 1 15 1
011110101 1 16 1
011111000 1 17 1
011111001 1 18 1
100000010 1 19 1
100000011 1 20 1
0111110101 1 21 1
0111111000 1 22 1
0111111001 1 23 1
1000000010 1 24 1
1000000011 1 25 1
01111111001 1 26 1
10000000010 1 27 1
10000000011 1 28 1
011111101101 1 29 1
011111110100 1 30 1
011111110101 1 31 1
011111111000 1 32 1
011111111001 1 33 1
100000000010 1 34 1
100000000011 1 35 1
1000000000010 1 36 1
1000000000011 1 37 1
01111111111001 1 38 1
10000000000010 1 39 1
10000000000011 1 40 1
011111011111100 1 41 1
011111011111101 1 42 1
011111101111100 1 43 1
011111101111101 1 44 1
)";

// The same code word can mean another event here than in the intra table: 111 is run 0, level 2
// there and run 1, level 1 here. Writing a block from the wrong table would still give valid
// codes, but different coefficients.
const char *const INTER_TABLE = R"(
110 0 0 1
0001 0 0 2
00100 0 0 3
0011100 0 0 4
00111100 0 0 5
00111101 0 0 6
001111100 0 0 7
0011111100 0 0 8
0011111101 0 0 9
00111111100 0 0 10
00111111101 0 0 11
001111111100 0 0 12
0011111111100 0 0 13
0011111111101 0 0 14
0101111111100 0 0 15
0101111111101 0 0 16
00111111111100 0 0 17
00111111111101 0 0 18
001111111111100 0 0 19
111 0 1 1
001100 0 1 2
01011100 0 1 3
001111101 0 1 4
0101111100 0 1 5
01011111100 0 1 6
001111111101 0 1 7
0110111111100 0 1 8
01011111111100 0 1 9
01011111111101 0 1 10
1010 0 2 1
0011101 0 2 2
010111100 0 2 3
01011111101 0 2 4
010111111100 0 2 5
01101111111100 0 2 6
01101111111101 0 2 7
00101 0 3 1
01011101 0 3 2
0101111101 0 3 3
010111111101 0 3 4
0110111111101 0 3 5
01110111111100 0 3 6
001111111111101 0 3 7
01000 0 4 1
01101100 0 4 2
01101111100 0 4 3
0111011111100 0 4 4
010111111111100 0 4 5
01001 0 5 1
010111101 0 5 2
01101111101 0 5 3
0111011111101 0 5 4
001101 0 6 1
0110111100 0 6 2
011011111100 0 6 3
01110111111101 0 6 4
010100 0 7 1
0110111101 0 7 2
011011111101 0 7 3
010111111111101 0 7 4
010101 0 8 1
0111011100 0 8 2
0111101111100 0 8 3
0101100 0 9 1
0111011101 0 9 2
01111011111100 0 9 3
0101101 0 10 1
01110111100 0 10 2
0110100 0 11 1
011101111100 0 11 2
01101101 0 12 1
0111101111101 0 12 2
01110100 0 13 1
01111011111101 0 13 2
01110101 0 14 1
01111101111100 0 14 2
011011100 0 15 1
01111101111101 0 15 2
011011101 0 16 1
01111110111100 0 16 2
011101100 0 17 1
011011111111100 0 17 2
0111101100 0 18 1
0111101101 0 19 1
0111110100 0 20 1
01110111101 0 21 1
01111011100 0 22 1
01111011101 0 23 1
01111101100 0 24 1
01111101101 0 25 1
01111110100 0 26 1
011101111101 0 27 1
011110111100 0 28 1
011110111101 0 29 1
0111110111100 0 30 1
0111110111101 0 31 1
0111111011100 0 32 1
0111111011101 0 33 1
01111110111101 0 34 1
01111111011100 0 35 1
01111111011101 0 36 1
011011111111101 0 37 1
011101111111100 0 38 1
1011 1 0 1
01111000 1 0 2
01111110101 1 0 3
0111111101100 1 0 4
01111111101100 1 0 5
10010 1 1 1
011101101 1 1 2
011111011100 1 1 3
01111111101101 1 1 4
011101111111101 1 1 5
10011 1 2 1
01111111000 1 2 2
011110111111100 1 2 3
011000 1 3 1
011111011101 1 3 2
011001 1 4 1
011111101100 1 4 2
100010 1 5 1
0111111101101 1 5 2
100011 1 6 1
0111111110100 1 6 2
0110101 1 7 1
0111111110101 1 7 2
0111000 1 8 1
0111111111000 1 8 2
0111001 1 9 1
0111111111001 1 9 2
1000010 1 10 1
01111111110100 1 10 2
1000011 1 11 1
01111111110101 1 11 2
01111001 1 12 1
01111111111000 1 12 2
10000010 1 13 1
011110111111101 1 13 2
10000011 1 14 1
011110100 1 15 1
011110101 1 16 1
011111000 1 17 1
011111001 1 18 1
100000010 1 19 1
100000011 1 20 1
0111110101 1 21 1
0111111000 1 22 1
0111111001 1 23 1
1000000010 1 24 1
1000000011 1 25 1
01111111001 1 26 1
10000000010 1 27 1
10000000011 1 28 1
011111101101 1 29 1
011111110100 1 30 1
011111110101 1 31 1
011111111000 1 32 1
011111111001 1 33 1
100000000010 1 34 1
100000000011 1 35 1
1000000000010 1 36 1
1000000000011 1 37 1
01111111111001 1 38 1
10000000000010 1 39 1
10000000000011 1 40 1
011111011111100 1 41 1
011111011111101 1 42 1
011111101111100 1 43 1
011111101111101 1 44 1
)";

void put_code(BitWriterVector &w, const H263Code &c) { w.put(c.length, c.code); }

// ESCAPE, a bit, LAST, RUN, marker, |LEVEL| (11 bits), marker, ESCAPE, sign.
void put_rvlc_escape(BitWriterVector &w, const RvlcEvent &e) {
    // The escape word stands at both ends so that a reader coming from the back can recognise the
    // event too. The sign is the final bit, as it is after a table code, and the whole event takes
    // 30 bits.
    w.bits("0000");
    w.bit(1);
    w.bit(e.last);
    w.put(6, (uint32_t)e.run);
    w.bit(1);
    // The magnitude is sent without its sign and has to fit in 11 bits, so levels stay within 2047
    // either way.
    w.put(11, (uint32_t)std::abs(e.level));
    w.bit(1);
    w.bits("0000");
    w.bit(e.level < 0);
}

// The plain syntax's third escape: LAST, RUN, marker, LEVEL (12 bits), marker.
void put_plain_escape(BitWriterVector &w, bool intra, const RvlcEvent &e) {
    // The escape code is stored in the entry just past the last regular one, at index count.
    const uint16_t *escape = intra ? mpeg4_intra_run_level.codes[mpeg4_intra_run_level.count]
                                   : h263_tcoef_codes[H263_TCOEF_COUNT];
    w.put(escape[1], escape[0]);
    // Two 1 bits after the escape code select the third, fixed-length form.
    w.put(2, 3);
    w.bit(e.last);
    w.put(6, (uint32_t)e.run);
    w.bit(1);
    // Here the sign is part of the level, as 12-bit two's complement: -5 is written as 0xFFB.
    w.put(12, (uint32_t)e.level & 0xFFF);
    w.bit(1);
}

// Sends the size code from the luma table for blocks 0 to 3 or the chroma table for 4 and 5, then
// as many difference bits as the size says. Sizes above 2 would index past the tables.
void write_dc(BitWriterVector &w, const PartitionedMacroblock &m, int n) {
    static const uint8_t luma[3][2] = {{3, 3}, {3, 2}, {2, 2}};  // sizes 0..2: code, length
    static const uint8_t chroma[3][2] = {{3, 2}, {2, 2}, {1, 2}};
    const uint8_t *c = n < 4 ? luma[m.dc_size[n]] : chroma[m.dc_size[n]];
    w.put(c[1], c[0]);
    if (m.dc_size[n]) w.put(m.dc_size[n], (uint32_t)m.dc_bits[n]);
}

// A zero has no sign bit. The magnitude indexes the code table directly, so it must stay within
// that table; the generator draws at most 3.
void write_vector_component(BitWriterVector &w, int v) {
    const int magnitude = v < 0 ? -v : v;
    put_code(w, h263_mvd_codes[magnitude]);
    if (magnitude) w.bit(v < 0);
}

// These two modes carry a two-bit quantiser change; its place in the packet depends on the picture
// type.
bool has_q(const PartitionedMacroblock &m) {
    return m.mode == H263MacroblockMode::IntraQ || m.mode == H263MacroblockMode::InterQ;
}

}  // namespace

// Table 0 is intra and table 1 inter, the order the lookups below rely on. Rows are read as four
// fields separated by white space until extraction fails, so a malformed row would end its table
// early and drop the rows after it.
RvlcCodeBook::RvlcCodeBook() {
    for (int t = 0; t < 2; ++t) {
        std::istringstream in(t ? INTER_TABLE : INTRA_TABLE);
        Row r;
        while (in >> r.code >> r.last >> r.run >> r.level) rows_[t].push_back(r);
    }
}

// A linear search by magnitude; the caller writes the sign. The pointer refers to a string inside
// the book, so the book must outlive its use. Null means that the event needs an escape: intra run
// 0 stops at level 27, so level 28 has no code.
const std::string *RvlcCodeBook::find(bool intra, int last, int run, int level) const {
    for (const Row &r : rows_[intra ? 0 : 1])
        if (r.last == last && r.run == run && r.level == level) return &r.code;
    return nullptr;
}

// Draws rows until one has the wanted LAST flag. Both tables hold rows of either kind, so the loop
// comes to an end. The sign is drawn separately because the rows store magnitudes.
RvlcEvent RvlcCodeBook::pick(bool intra, int last, std::mt19937 &rng) const {
    const std::vector<Row> &rows = rows_[intra ? 0 : 1];
    for (;;) {
        const Row &r = rows[rng() % rows.size()];
        if (r.last == last) return {r.last, r.run, (rng() & 1) ? -r.level : r.level};
    }
}

bool PartitionedMacroblock::intra() const {
    return mode == H263MacroblockMode::Intra || mode == H263MacroblockMode::IntraQ;
}

// Works in two passes: modes, patterns, DCs and vectors for all macroblocks first, then the
// texture events. The result depends on the order of the draws, so adding or moving one changes
// every later macroblock for the same seed.
std::vector<PartitionedMacroblock> random_partitioned_macroblocks(std::mt19937 &rng, const RvlcCodeBook &book,
                                                                  bool intra_picture, int count) {
    std::vector<PartitionedMacroblock> mbs((size_t)count);
    for (PartitionedMacroblock &m : mbs) {
        // About one macroblock in six of a P-picture is skipped and keeps its default fields.
        if (!intra_picture && rng() % 6 == 0) {
            m.not_coded = true;
            continue;
        }
        static const int p_modes[] = {H263MacroblockMode::Inter, H263MacroblockMode::InterQ,
                                      H263MacroblockMode::Inter4V, H263MacroblockMode::Intra,
                                      H263MacroblockMode::IntraQ};
        // An I-picture takes Intra or the enumerator after it; a P-picture mixes all five modes.
        m.mode = intra_picture ? H263MacroblockMode::Intra + (int)(rng() % 2) : p_modes[rng() % 5];
        m.cbpc = (int)(rng() % 4);
        m.cbpy = (int)(rng() % 16);
        m.ac_pred = rng() & 1;
        m.dquant = (int)(rng() % 4);
        for (int n = 0; n < 6; ++n) {
            m.dc_size[n] = (int)(rng() % 3);
            // The bits always fit the size drawn just before: size 2 gives 0 to 3, size 0 gives 0.
            m.dc_bits[n] = (int)(rng() % (1u << m.dc_size[n]));
        }
        for (auto &v : m.mvd)
            for (int &c : v) c = (int)(rng() % 7) - 3;
    }
    // Events are drawn for both meanings a macroblock may take (a test may
    // turn intra macroblocks into inter ones): by the table of its mode.
    for (PartitionedMacroblock &m : mbs) {
        if (m.not_coded) continue;
        for (int n = 0; n < 6; ++n) {
            // Blocks outside the pattern keep an empty list. A test that later sets a pattern bit
            // has to supply the events as well, or the block would be announced but have no
            // texture.
            if (!(m.cbp() & (32 >> n))) continue;
            const bool intra = m.intra();
            const int extra = (int)(rng() % 4);
            // An intra block's first position belongs to its DC, which is sent apart from the
            // texture.
            int used = intra ? 1 : 0;
            for (int i = 0; i <= extra; ++i) {
                const int last = i == extra;
                // Each later event needs at least one position. For the first of four events in an
                // intra block the room is 64 - 1 - 3 = 60. It does not drop below 1, so an event
                // with run 0 fits at every step.
                const int room = 64 - used - (extra - i);  // positions this event may take
                for (;;) {
                    // Three draws in four come from the book. The rest have a run of 0 to 11 and a
                    // level of 1 to 2047, mostly without a code, which exercises the escapes; 2047
                    // is the largest magnitude the escape can hold.
                    RvlcEvent e = rng() % 4 ? book.pick(intra, last, rng)
                                            : RvlcEvent{last, (int)(rng() % 12), (int)(rng() % 2047) + 1};
                    // The free draws are positive, so this is where some of them become negative.
                    if (rng() % 8 == 0 && e.level > 0) e.level = -e.level;
                    if (e.run + 1 > room) continue;
                    used += e.run + 1;
                    m.blocks[n].push_back(e);
                    break;
                }
            }
        }
    }
    return mbs;
}

// Makes a packet on its own, without any header in front, so the recorded positions count from its
// first bit.
std::vector<uint8_t> write_partitioned_packet(const std::vector<PartitionedMacroblock> &mbs, bool intra_picture,
                                              const RvlcCodeBook *book, std::vector<int> *texture_starts) {
    BitWriterVector w;
    append_partitioned_packet(w, mbs, intra_picture, book, texture_starts);
    return w.bytes();
}

// Appends to whatever the writer already holds, such as a picture or packet header. The recorded
// positions then count from the start of the writer, not of this packet.
void append_partitioned_packet(BitWriterVector &w, const std::vector<PartitionedMacroblock> &mbs, bool intra_picture,
                               const RvlcCodeBook *book, std::vector<int> *texture_starts) {
    for (const PartitionedMacroblock &m : mbs) {
        if (!intra_picture) w.bit(m.not_coded);
        if (m.not_coded) continue;
        // Mode and chroma pattern share one code, found at mode times four plus pattern.
        put_code(w, intra_picture ? h263_intra_mcbpc_codes[(m.mode << 2) | m.cbpc]
                                  : h263_inter_mcbpc_codes[(m.mode << 2) | m.cbpc]);
        // Decides what goes ahead of the marker: quantiser change and DCs in an I-picture, vectors
        // in a P-picture. Intra macroblocks of a P-picture send their DCs after the marker
        // instead.
        if (intra_picture) {
            if (has_q(m)) w.put(2, (uint32_t)m.dquant);
            for (int n = 0; n < 6; ++n) write_dc(w, m, n);
        } else if (!m.intra()) {
            const int vectors = m.mode == H263MacroblockMode::Inter4V ? 4 : 1;
            for (int k = 0; k < vectors; ++k) {
                write_vector_component(w, m.mvd[k][0]);
                write_vector_component(w, m.mvd[k][1]);
            }
        }
    }
    // The 19-bit marker closes a DC partition, the 17-bit one a motion partition.
    if (intra_picture)
        w.put(19, 0x6B001);
    else
        w.put(17, 0x1F001);
    for (const PartitionedMacroblock &m : mbs) {
        if (m.not_coded) continue;
        if (m.intra()) w.bit(m.ac_pred);
        // The luma pattern is inverted for inter macroblocks, so cbpy 1 is sent as the code for
        // 14.
        put_code(w, h263_cbpy_codes[m.intra() ? m.cbpy : m.cbpy ^ 15]);
        if (!intra_picture) {
            if (has_q(m)) w.put(2, (uint32_t)m.dquant);
            if (m.intra())
                for (int n = 0; n < 6; ++n) write_dc(w, m, n);
        }
    }
    // The list ends up with one entry more than there are macroblocks, so entries i and i + 1
    // bound the texture of macroblock i.
    if (texture_starts) texture_starts->clear();
    for (const PartitionedMacroblock &m : mbs) {
        // Recorded before the skip test so that indices keep matching the macroblocks; one without
        // texture gets the same position as its successor.
        if (texture_starts) texture_starts->push_back(w.position());
        if (m.not_coded) continue;
        for (int n = 0; n < 6; ++n) {
            if (!(m.cbp() & (32 >> n))) continue;
            for (const RvlcEvent &e : m.blocks[n]) {
                // The table follows the mode at the time of writing. If a test switches a
                // macroblock to inter after its events were drawn, they are looked up in the inter
                // table, and those without a code there become escapes.
                const std::string *code = book ? book->find(m.intra(), e.last, e.run, std::abs(e.level)) : nullptr;
                if (code) {
                    w.bits(*code);
                    // The table words leave out the sign, so it follows as a separate bit.
                    w.bit(e.level < 0);
                } else if (book) {
                    put_rvlc_escape(w, e);
                } else {
                    put_plain_escape(w, m.intra(), e);
                }
            }
        }
    }
    // The closing entry is taken before the stuffing, which would otherwise count as texture of
    // the last macroblock.
    if (texture_starts) texture_starts->push_back(w.position());
    w.stuffing();
}
