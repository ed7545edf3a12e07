// Data-partitioned MPEG-4 video packets: the same macroblocks written once
// in the plain syntax and once split into the DC (I) or motion (P)
// partition, the marker and the texture, decode to the same coefficients,
// vectors, modes and quantisers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg4_internal.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_core_test_helpers.h"

namespace {

// The picture is 64x48 luma samples, 12 macroblocks, and it is read as a single slice starting at
// macroblock 0.
constexpr int COLUMNS = 4, ROWS = 3, COUNT = COLUMNS * ROWS;

// The index stands for one combination of run, level and LAST, in the intra or the inter table
// according to the macroblock's mode. The sign is held apart because it goes out as its own bit
// after the code.
struct Coefficient {
    int index;  // code of the block's table
    int negative;
};

// Holds syntax elements, not decoded values, so both writers can lay out the same choices in
// different orders. The generator fills some fields the mode has no use for, such as mvd in an
// intra macroblock or dquant without a Q mode; the writers leave those out.
struct Macroblock {
    bool not_coded = false;
    int mode = 0;  // H263MacroblockMode
    int cbpc = 0, cbpy = 0;
    bool ac_pred = false;
    int dquant = 0;            // two-bit code
    // dc_size[n] is the number of bits in dc_bits[n], so dc_bits[n] must stay below 1 <<
    // dc_size[n]. Sizes stop at 2, where the code tables below end.
    int dc_size[6] = {}, dc_bits[6] = {};
    int mvd[4][2] = {};        // MVD magnitudes with sign, f_code 1
    std::vector<Coefficient> blocks[6];
    bool intra() const { return mode == H263MacroblockMode::Intra || mode == H263MacroblockMode::IntraQ; }
    // Six bits, block 0 at bit 5 and block 5 at bit 0, which is why the writers test 32 >> n. With
    // cbpy 8 and cbpc 1 the result is 33: blocks 0 and 5 have texture.
    int cbp() const { return ((intra() ? cbpy : cbpy) << 2) | cbpc; }
};

struct Writer {
    uint8_t buf[8192] = {};
    BitWriter w;
    Writer() { bitwriter_init(&w, buf, sizeof buf); }
    void put(int n, uint32_t v) {
        // A DC of size 0 has no difference bits, so callers may pass a length of zero.
        if (n) bitwriter_put_bits(&w, n, v);
    }
    void code(const H263Code &c) { put(c.length, c.code); }
};

const uint8_t dc_luma[3][2] = {{3, 3}, {3, 2}, {2, 2}};  // sizes 0..2: code, length
const uint8_t dc_chroma[3][2] = {{3, 2}, {2, 2}, {1, 2}};

// Blocks 0 to 3 are luma and use the luma size codes, 4 and 5 the chroma ones. For block 0 with
// size 2 and bits 1, the code 10 is followed by 01.
void write_dc(Writer &out, const Macroblock &m, int n) {
    const uint8_t *c = n < 4 ? dc_luma[m.dc_size[n]] : dc_chroma[m.dc_size[n]];
    out.put(c[1], c[0]);
    out.put(m.dc_size[n], (uint32_t)m.dc_bits[n]);
}

// The magnitude picks the code and a sign bit follows unless the value is zero: -3 is code 3 and
// then a 1. With f_code 1 there are no residual bits to add.
void write_vector_component(Writer &out, int v) {
    int magnitude = v < 0 ? -v : v;
    out.code(h263_mvd_codes[magnitude]);
    if (magnitude) out.put(1, v < 0);
}

// Horizontal comes before vertical in each pair. Four-vector macroblocks send four pairs, the
// other inter modes just mvd[0].
void write_vectors(Writer &out, const Macroblock &m) {
    int count = m.mode == H263MacroblockMode::Inter4V ? 4 : 1;
    for (int k = 0; k < count; ++k) {
        write_vector_component(out, m.mvd[k][0]);
        write_vector_component(out, m.mvd[k][1]);
    }
}

// Writes table codes and signs with no escapes, so every event must have an entry in the table of
// the macroblock's mode. The LAST flag is part of the code, so the final entry of the list is what
// ends the block.
void write_texture(Writer &out, const Macroblock &m, int n) {
    const uint16_t(*codes)[2] = m.intra() ? mpeg4_intra_run_level.codes : h263_tcoef_codes;
    for (const Coefficient &c : m.blocks[n]) {
        out.put(codes[c.index][1], codes[c.index][0]);
        out.put(1, c.negative);
    }
}

bool has_q(const Macroblock &m) { return m.mode == H263MacroblockMode::IntraQ || m.mode == H263MacroblockMode::InterQ; }

// Each macroblock is complete before the next begins: header, quantiser change, vectors, then the
// blocks. An intra block's DC comes directly before its own texture, which is the interleaving the
// partitioned form takes apart.
void write_plain(Writer &out, const std::vector<Macroblock> &mbs, bool intra_picture) {
    for (const Macroblock &m : mbs) {
        if (!intra_picture) out.put(1, m.not_coded);
        if (m.not_coded) continue;
        // The table is indexed by mode and chroma pattern together, four entries to a mode.
        out.code(intra_picture ? h263_intra_mcbpc_codes[(m.mode << 2) | m.cbpc]
                               : h263_inter_mcbpc_codes[(m.mode << 2) | m.cbpc]);
        if (m.intra()) out.put(1, m.ac_pred);
        // Inter macroblocks send the luma pattern inverted: cbpy 5 goes out as the code for 10,
        // and an empty pattern as the code for 15.
        out.code(h263_cbpy_codes[m.intra() ? m.cbpy : m.cbpy ^ 15]);
        if (has_q(m)) out.put(2, m.dquant);
        if (!m.intra()) write_vectors(out, m);
        for (int n = 0; n < 6; ++n) {
            if (m.intra()) write_dc(out, m, n);
            if (m.cbp() & (32 >> n)) write_texture(out, m, n);
        }
    }
}

// Goes over the macroblocks three times, once for each part of the packet. All passes must skip
// the same uncoded macroblocks, since nothing after the first pass says which ones they are.
void write_partitioned(Writer &out, const std::vector<Macroblock> &mbs, bool intra_picture) {
    for (const Macroblock &m : mbs) {
        if (!intra_picture) out.put(1, m.not_coded);
        if (m.not_coded) continue;
        out.code(intra_picture ? h263_intra_mcbpc_codes[(m.mode << 2) | m.cbpc]
                               : h263_inter_mcbpc_codes[(m.mode << 2) | m.cbpc]);
        // In an I-picture the quantiser change and all six DCs belong in front of the marker. In a
        // P-picture just the vectors do, so an intra macroblock there adds nothing beyond its mode
        // code.
        if (intra_picture) {
            if (has_q(m)) out.put(2, m.dquant);
            for (int n = 0; n < 6; ++n) write_dc(out, m, n);
        } else if (!m.intra()) {
            write_vectors(out, m);
        }
    }
    // The marker tells the reader where the first partition ends. Its length and value differ
    // between the DC partition and the motion partition.
    if (intra_picture)
        out.put(19, 0x6B001);
    else
        out.put(17, 0x1F001);
    for (const Macroblock &m : mbs) {
        if (m.not_coded) continue;
        if (m.intra()) out.put(1, m.ac_pred);
        out.code(h263_cbpy_codes[m.intra() ? m.cbpy : m.cbpy ^ 15]);
        // In P-pictures the quantiser change and the intra DCs were held back from the first
        // partition, so they are sent here after the pattern.
        if (!intra_picture) {
            if (has_q(m)) out.put(2, m.dquant);
            if (m.intra())
                for (int n = 0; n < 6; ++n) write_dc(out, m, n);
        }
    }
    for (const Macroblock &m : mbs)
        if (!m.not_coded)
            for (int n = 0; n < 6; ++n)
                if (m.cbp() & (32 >> n)) write_texture(out, m, n);
}

// A block of 1..4 table codes whose runs stay inside the block.
std::vector<Coefficient> random_block(std::mt19937 &rng, bool intra) {
    const RunLevelTable &t = intra ? mpeg4_intra_run_level : *mpeg4_inter_run_level;
    std::vector<Coefficient> out;
    // The DC takes position 0 of an intra block, leaving 63 positions for the codes.
    int used = intra ? 1 : 0;
    int extra = (int)(rng() % 4);
    for (int i = 0; i <= extra; ++i) {
        bool last = i == extra;
        for (;;) {
            // Entries below last_start have LAST clear and those from it on have LAST set, so the
            // final code comes from the upper range and the earlier ones from the lower.
            int index = last ? t.last_start + (int)(rng() % (t.count - t.last_start)) : (int)(rng() % t.last_start);
            // Keeps one position free for each code still to come. For the first of four codes in
            // an intra block, used is 1 and the run plus one may be at most 60; a draw that does
            // not fit is repeated.
            if (used + t.runs[index] + 1 > 64 - (extra - i)) continue;
            used += t.runs[index] + 1;
            out.push_back({index, (int)(rng() & 1)});
            break;
        }
    }
    return out;
}

std::vector<Macroblock> random_macroblocks(std::mt19937 &rng, bool intra_picture) {
    std::vector<Macroblock> mbs(COUNT);
    for (Macroblock &m : mbs) {
        if (!intra_picture && rng() % 5 == 0) {
            m.not_coded = true;
            continue;
        }
        static const int p_modes[] = {H263MacroblockMode::Inter, H263MacroblockMode::InterQ,
                                      H263MacroblockMode::Inter4V, H263MacroblockMode::Intra,
                                      H263MacroblockMode::IntraQ};
        // Adding 0 or 1 relies on IntraQ being the enumerator right after Intra.
        m.mode = intra_picture ? H263MacroblockMode::Intra + (int)(rng() % 2) : p_modes[rng() % 5];
        m.cbpc = (int)(rng() % 4);
        m.cbpy = (int)(rng() % 16);
        m.ac_pred = rng() & 1;
        m.dquant = (int)(rng() % 4);
        for (int n = 0; n < 6; ++n) {
            m.dc_size[n] = (int)(rng() % 3);
            // For size 0 the modulus is 1, so the bits come out as 0.
            m.dc_bits[n] = (int)(rng() % (1u << m.dc_size[n]));
            if (m.cbp() & (32 >> n)) m.blocks[n] = random_block(rng, m.intra());
        }
        // Differences run from -3 to 3 and are drawn for every coded macroblock, whatever its
        // mode.
        for (auto &v : m.mvd)
            for (int &c : v) c = (int)(rng() % 7) - 3;
    }
    return mbs;
}

// A snapshot of what the decoder left in its state after one macroblock; the next call overwrites
// those fields.
struct Decoded {
    int16_t blocks[6][64];
    int last[6];
    int vectors[4][2];
    int intra, skipped, ac_prediction, quantiser, result;
};

// Decodes the whole picture from `bits` the way the driver walks a slice.
std::vector<Decoded> decode(const uint8_t *data, int bytes, bool intra_picture, bool partitioned, bool intact = true,
                            bool interlaced = false) {
    CoreFixture f(16 * COLUMNS, 16 * ROWS);
    MpegVideoState *s = f.s;
    std::vector<Decoded> out;
    EXPECT_EQ(mpeg_video_allocate(s), 0);
    s->mpeg4_prediction = 1;
    s->luma_dc_scale_table = mpeg4_luma_dc_scale_table;
    s->chroma_dc_scale_table = mpeg4_chroma_dc_scale_table;
    s->forward_f_code = 1;
    s->picture_type = intra_picture ? PictureType::Intra : PictureType::Predicted;
    s->picture_partitioned = partitioned;
    s->interlaced = interlaced;
    EXPECT_EQ(mpeg_video_begin_picture(s, f.session), 0);
    EXPECT_EQ(bitreader_init(&s->bit_reader, data, bytes), 0);
    // The decoder gets zeroed coefficients for each macroblock: cleared here, and again in the
    // loop once the results have been copied out.
    alignas(32) static int16_t blocks[12 * 64];
    std::memset(blocks, 0, sizeof blocks);
    s->macroblock_x = s->macroblock_y = 0;
    s->slice_start_x = s->slice_start_y = 0;
    s->top_row_of_slice = 1;
    mpeg_video_set_qscale(s, 10);
    if (partitioned) {
        int r = mpeg4_decode_partitions(s);
        // Damaged input may fail in the partitions, and then the list comes back empty. For intact
        // input the same failure fails the test.
        if (intact) {
            EXPECT_EQ(r, 0);
        }
        if (r < 0) return out;
        // The partitions are read for the whole packet before any macroblock is decoded, so
        // position, slice flag and quantiser go back to the packet's start for the second walk.
        s->top_row_of_slice = 1;
        s->macroblock_x = s->macroblock_y = 0;
        mpeg_video_set_qscale(s, 10);
    }
    for (int y = 0; y < ROWS; ++y) {
        s->macroblock_y = y;
        mpeg_video_start_row(s);
        for (int x = 0; x < COLUMNS; ++x) {
            s->macroblock_x = x;
            mpeg_video_advance_macroblock(s);
            // The slice starts at macroblock 0, so from the second row on the row above belongs to
            // it and may serve for prediction.
            if (x == 0 && y == 1) s->top_row_of_slice = 0;
            s->vector_directions = VectorDirection::Forward;
            s->vector_layout = VectorLayout::Single;
            Decoded d{};
            d.result = mpeg4_decode_macroblock(s, blocks);
            // Damaged input ends the walk without an entry for the failing macroblock. Intact
            // input records the failing result first, so the caller's checks can see it.
            if (d.result < 0 && !intact) return out;
            // Later macroblocks predict their vectors from the stored ones, so this has to happen
            // before the walk moves on.
            if (!intra_picture) h263_store_macroblock_motion(s);
            std::memcpy(d.blocks, blocks, sizeof d.blocks);
            std::memset(blocks, 0, sizeof blocks);
            for (int n = 0; n < 6; ++n) d.last[n] = s->last_coded_position[n];
            std::memcpy(d.vectors, s->vectors[0], sizeof d.vectors);
            d.intra = s->macroblock_is_intra;
            d.skipped = s->macroblock_skipped;
            d.ac_prediction = s->ac_prediction;
            d.quantiser = s->quantiser;
            out.push_back(d);
            if (d.result < 0) return out;
        }
    }
    return out;
}

TEST(Mpeg4PartitionsTest, PartitionedPacketsDecodeLikeThePlainSyntax) {
    ASSERT_EQ(mpeg4_tables_init(), 0);
    std::mt19937 rng(5);
    for (int trial = 0; trial < 40; ++trial) {
        // Even trials are I-pictures and odd ones P-pictures, 20 of each, from a fixed seed.
        bool intra_picture = trial % 2 == 0;
        SCOPED_TRACE(trial);
        std::vector<Macroblock> mbs = random_macroblocks(rng, intra_picture);
        Writer plain, parted;
        write_plain(plain, mbs, intra_picture);
        write_partitioned(parted, mbs, intra_picture);
        bitwriter_flush(&plain.w);
        bitwriter_flush(&parted.w);
        std::vector<Decoded> a = decode(plain.buf, (int)bitwriter_byte_count(&plain.w), intra_picture, false);
        std::vector<Decoded> b = decode(parted.buf, (int)bitwriter_byte_count(&parted.w), intra_picture, true);
        ASSERT_EQ(a.size(), (size_t)COUNT);
        ASSERT_EQ(b.size(), (size_t)COUNT);
        for (int i = 0; i < COUNT; ++i) {
            SCOPED_TRACE(i);
            // The partitioned read must return exactly 0 before the last macroblock; the plain
            // read is just required not to fail there.
            EXPECT_GE(a[i].result, i + 1 == COUNT ? H263_SLICE_END : 0);
            EXPECT_EQ(b[i].result, i + 1 == COUNT ? H263_SLICE_END : 0);
            EXPECT_EQ(a[i].intra, b[i].intra);
            EXPECT_EQ(a[i].skipped, b[i].skipped);
            EXPECT_EQ(a[i].ac_prediction, b[i].ac_prediction);
            EXPECT_EQ(a[i].quantiser, b[i].quantiser);
            EXPECT_EQ(0, std::memcmp(a[i].vectors, b[i].vectors, sizeof a[i].vectors));
            for (int n = 0; n < 6; ++n) {
                EXPECT_EQ(a[i].last[n], b[i].last[n]) << "block " << n;
                EXPECT_EQ(0, std::memcmp(a[i].blocks[n], b[i].blocks[n], sizeof a[i].blocks[n])) << "block " << n;
            }
        }
        // Damaged copies (flipped bytes, truncation) stop in an error, within the data.
        int size = (int)bitwriter_byte_count(&parted.w);
        for (int k = 0; k < 8; ++k) {
            std::vector<uint8_t> damaged(parted.buf, parted.buf + size);
            // The xor value lies between 1 and 255, so the chosen byte really changes. Odd copies
            // are also cut to between 1 byte and the full size, which may remove the changed byte
            // again.
            damaged[rng() % size] ^= (uint8_t)(1 + rng() % 255);
            if (k & 1) damaged.resize(rng() % size + 1);
            (void)decode(damaged.data(), (int)damaged.size(), intra_picture, true, false);
        }
    }
}

// A field-predicted macroblock gives its right neighbour the frame
// equivalent of its two field vectors: x the mean (rounded to the odd
// half-sample), y the sum of the field lines (each field line two frame lines).
TEST(Mpeg4MacroblockFieldTest, FieldVectorsPredictTheirNeighbourInFrameUnits) {
    ASSERT_EQ(mpeg4_tables_init(), 0);
    Writer out;
    auto vector = [&](int v) { write_vector_component(out, v); };
    // Macroblock 0: inter, nothing coded, field prediction from fields 0 and 1,
    // top (2, 3) and bottom (4, 5) against a zero predictor.
    out.put(1, 0);
    // Entry 0 is mode Inter with no chroma texture, and entry 15 of the next table is the inverted
    // empty luma pattern.
    out.code(h263_inter_mcbpc_codes[0]);
    out.code(h263_cbpy_codes[15]);
    // The first bit turns field prediction on; the other two name the reference fields, 0 for the
    // top field and 1 for the bottom.
    out.put(3, 0b101);
    vector(2), vector(3), vector(4), vector(5);
    // Macroblock 1: a frame vector with zero differences takes its predictor.
    out.put(1, 0);
    out.code(h263_inter_mcbpc_codes[0]);
    out.code(h263_cbpy_codes[15]);
    // A single 0 bit selects frame prediction, so one vector follows.
    out.put(1, 0);
    vector(0), vector(0);
    bitwriter_flush(&out.w);
    // Two macroblocks are written out of twelve, so the walk is run as not intact: it may stop
    // early and still hand back the two that matter.
    std::vector<Decoded> d = decode(out.buf, (int)bitwriter_byte_count(&out.w), false, false, false, true);
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d[0].vectors[0][0], 2);
    EXPECT_EQ(d[0].vectors[0][1], 3);
    EXPECT_EQ(d[0].vectors[1][0], 4);
    EXPECT_EQ(d[0].vectors[1][1], 5);
    // The horizontal sum is 2 + 4 = 6, giving 3 | 0 = 3. An odd sum such as 5 would give 2 | 1 =
    // 3. Macroblock 1 is in the top row, so its left neighbour alone supplies the predictor.
    EXPECT_EQ(d[1].vectors[0][0], (6 >> 1) | (6 & 1));
    EXPECT_EQ(d[1].vectors[0][1], 3 + 5);
}

}  // namespace
