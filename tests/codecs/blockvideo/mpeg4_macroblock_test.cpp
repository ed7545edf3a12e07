// MPEG-4 Part 2 block and macroblock layer: coefficient escapes, DC
// prediction, direct-mode vectors and damaged block data, each against
// values worked out by hand from the standard's rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg4_internal.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "dsp/dsp_tables.h"

namespace {

// A state over one picture of 3x3 macroblocks with identity permutation and
// zig-zag scans everywhere, its tables owned by the fixture.
struct SmallPicture {
    static constexpr int columns = 3, rows = 3;
    MpegVideoState s{};
    std::vector<int16_t> dc;
    std::vector<int16_t> ac;
    std::vector<int8_t> quantisers;
    std::vector<int16_t> vectors;
    std::vector<uint32_t> types;
    int luma_pitch = 2 * columns + 1, chroma_pitch = columns + 1;
    int luma_size = (2 * columns + 1) * (2 * rows + 1), chroma_size = (columns + 1) * (rows + 1);

    SmallPicture() {
        dc.assign(luma_size + 2 * chroma_size, MPEG4_DC_RESET);
        ac.assign(16 * (luma_size + 2 * chroma_size), 0);
        quantisers.assign((columns + 1) * (rows + 1), 0);
        vectors.assign(2 * luma_size, 0);
        types.assign((columns + 1) * (rows + 1), 0);
        s.dc_values = dc.data();
        s.ac_values = reinterpret_cast<int16_t(*)[16]>(ac.data());
        s.macroblock_columns = columns;
        s.macroblock_rows = rows;
        s.macroblock_pitch = columns + 1;
        s.block8_pitch = luma_pitch;
        for (int i = 0; i < 64; ++i) s.dsp_kit.coefficient_permutation[i] = (uint8_t)i;
        for (CoefficientScan *scan : {&s.intra_scan, &s.intra_horizontal_scan, &s.intra_vertical_scan, &s.inter_scan})
            for (int i = 0; i < 64; ++i) scan->permutated[i] = dsp_zigzag_direct[i];
        s.this_picture.quantiser_table = quantisers.data() + columns + 2;
        s.next_picture.motion_vectors[0] = reinterpret_cast<int16_t(*)[2]>(vectors.data());
        s.next_picture.macroblock_types = types.data() + columns + 2;
        set_quantiser(8);
        EXPECT_EQ(mpeg4_tables_init(), 0);
    }
    void set_quantiser(int q) {
        s.quantiser = q;
        s.luma_dc_scale = mpeg4_luma_dc_scale_table[q];
        s.chroma_dc_scale = mpeg4_chroma_dc_scale_table[q];
    }
    // Block positions of macroblock (x, y) in the tables (spare row and column first).
    void at(int x, int y) {
        s.macroblock_x = x;
        s.macroblock_y = y;
        for (int k = 0; k < 4; ++k) {
            s.block_positions[k] = (2 * x + 1 + (k & 1)) + (2 * y + 1 + (k >> 1)) * luma_pitch;
            s.block_pitches[k] = luma_pitch;
        }
        for (int c = 0; c < 2; ++c) {
            s.block_positions[4 + c] = luma_size + c * chroma_size + (x + 1) + (y + 1) * chroma_pitch;
            s.block_pitches[4 + c] = chroma_pitch;
        }
    }
};

struct Bits {
    uint8_t buf[64] = {};
    BitWriter w;
    Bits() { bitwriter_init(&w, buf, sizeof buf); }
    Bits &put(int n, uint32_t v) {
        bitwriter_put_bits(&w, n, v);
        return *this;
    }
    // A table code of index i with its sign.
    Bits &code(const uint16_t (*codes)[2], int i, int negative) {
        put(codes[i][1], codes[i][0]);
        return put(1, negative);
    }
    BitReader reader() {
        bitwriter_flush(&w);
        BitReader br;
        EXPECT_EQ(bitreader_init(&br, buf, sizeof buf), 0);
        return br;
    }
};

constexpr uint32_t ESCAPE = 3;  // 0000 011
int inter_index(int last, int run, int level) {
    for (int i = 0; i < H263_TCOEF_COUNT; ++i)
        if ((i >= H263_TCOEF_LAST_START) == last && h263_tcoef_runs[i] == run && h263_tcoef_levels[i] == level) return i;
    return -1;
}
int intra_index(int last, int run, int level) {
    const RunLevelTable &t = mpeg4_intra_run_level;
    for (int i = 0; i < t.count; ++i)
        if ((i >= t.last_start) == last && t.runs[i] == run && t.levels[i] == level) return i;
    return -1;
}

struct EscapeCase {
    const char *name;
    bool intra;
    void (*write)(Bits &b);
    int expect_result;  // 0 or negative
    int position;       // scan index of the one level (block checked when result 0)
    int level;
};

const EscapeCase escape_cases[] = {
    // Type 1 adds LMAX(last, run): inter last codes of run 0 reach level 3, so 2 stands for 5.
    {"inter type 1", false,
     [](Bits &b) { b.put(7, ESCAPE).put(1, 0).code(h263_tcoef_codes, inter_index(1, 0, 2), 1); }, 0, 0, -5},
    // Type 2 adds RMAX(last, level) + 1: inter last codes of level 1 reach run 40.
    {"inter type 2", false,
     [](Bits &b) { b.put(7, ESCAPE).put(2, 2).code(h263_tcoef_codes, inter_index(1, 2, 1), 0); }, 0, 43, 1},
    // Type 3: last 1, run 6, marker, level 12 bits, marker.
    {"inter type 3", false,
     [](Bits &b) { b.put(7, ESCAPE).put(2, 3).put(1, 1).put(6, 9).put(1, 1).put(12, 0xED4).put(1, 1); }, 0, 9,
     -300},
    {"type 3 without its first marker", false,
     [](Bits &b) { b.put(7, ESCAPE).put(2, 3).put(1, 1).put(6, 9).put(1, 0).put(12, 0xED4).put(1, 1); }, -1, 0, 0},
    {"type 3 of level 0", false,
     [](Bits &b) { b.put(7, ESCAPE).put(2, 3).put(1, 1).put(6, 0).put(1, 1).put(12, 0).put(1, 1); }, -1, 0, 0},
    // Intra LMAX(1, 0) is 8: level 3 stands for 11 (position 1: after the DC).
    {"intra type 1", true,
     [](Bits &b) { b.put(7, ESCAPE).put(1, 0).code(mpeg4_intra_run_level.codes, intra_index(1, 0, 3), 0); }, 0, 1,
     11},
    // Intra RMAX(1, 2) is 6: run 1 stands for 8, after the DC at 0: index 9.
    {"intra type 2", true,
     [](Bits &b) { b.put(7, ESCAPE).put(2, 2).code(mpeg4_intra_run_level.codes, intra_index(1, 1, 2), 1); }, 0, 9,
     -2},
    {"escape in escape", false, [](Bits &b) { b.put(7, ESCAPE).put(1, 0).put(7, ESCAPE); }, -1, 0, 0},
    // Runs summing past 63 end the block in error instead of writing outside it.
    {"runs past the block", false,
     [](Bits &b) {
         for (int i = 0; i < 3; ++i) b.put(7, ESCAPE).put(2, 3).put(1, 0).put(6, 30).put(1, 1).put(12, 1).put(1, 1);
     },
     -1, 0, 0},
};

TEST(Mpeg4MacroblockTest, EscapeModesGiveTheStandardsRunsAndLevels) {
    for (const EscapeCase &c : escape_cases) {
        SCOPED_TRACE(c.name);
        SmallPicture p;
        p.at(0, 0);
        Bits bits;
        if (c.intra) bits.put(3, 3);  // luma dct_dc_size 0: DC differential 0
        c.write(bits);
        BitReader br = bits.reader();
        int16_t block[64] = {};
        int r = c.intra ? mpeg4_decode_intra_block(&p.s, &br, block, 0, 1, Mpeg4DcMode::Vlc)
                        : mpeg4_decode_inter_block(&p.s, &br, block, 0);
        ASSERT_EQ(r < 0 ? -1 : 0, c.expect_result);
        if (r < 0) continue;
        EXPECT_EQ(p.s.last_coded_position[0], c.position);
        for (int i = 0; i < 64; ++i) {
            int expect = i == c.position ? c.level : 0;
            if (c.intra && i == 0) expect = MPEG4_DC_RESET / 16;  // predicted DC at quantiser 8 (scale 16)
            EXPECT_EQ(block[dsp_zigzag_direct[i]], expect) << "scan index " << i;
        }
    }
}

// Above intra_dc_vlc_thr the DC is the block's first coefficient code (of
// the intra table, from scan index 0) and the prediction is added to it.
TEST(Mpeg4MacroblockTest, DcCodedAsAcTakesThePredictionToo) {
    SmallPicture p;
    p.at(0, 0);
    Bits bits;
    bits.code(mpeg4_intra_run_level.codes, intra_index(0, 0, 5), 1);  // DC difference -5
    bits.code(mpeg4_intra_run_level.codes, intra_index(1, 2, 1), 0);  // then run 2, level 1, last
    BitReader br = bits.reader();
    int16_t block[64] = {};
    ASSERT_EQ(mpeg4_decode_intra_block(&p.s, &br, block, 4, 1, Mpeg4DcMode::AsAc), 0);
    // Chroma scale at quantiser 8 is 10: the reset value 1024 predicts (1024 + 5) / 10 = 102.
    EXPECT_EQ(block[0], 102 - 5);
    EXPECT_EQ(block[dsp_zigzag_direct[3]], 1);
    EXPECT_EQ(p.s.last_coded_position[4], 3);
    EXPECT_EQ(p.dc[p.s.block_positions[4]], (102 - 5) * 10);
}

TEST(Mpeg4MacroblockTest, DcPredictionFollowsTheGradientAndStaysInThePacket) {
    SmallPicture p;
    // Macroblock (1, 1); its neighbour blocks: A left of block 0, B above-left, C above.
    p.at(1, 1);
    int pos = p.s.block_positions[0], pitch = p.luma_pitch;
    struct Case {
        int a, b, c, slice_x, slice_y, quantiser, level, expect_level, expect_dir;
    } cases[] = {
        // |A - B| < |B - C|: from C (above), rounded division by the scale (16 at q 8).
        {800, 810, 400, 0, 0, 8, 3, (400 + 8) / 16 + 3, 1},
        // |A - B| >= |B - C|: from A (left).
        {200, 900, 880, 0, 0, 8, -2, (200 + 8) / 16 - 2, 0},
        // Quantiser 20: luma scale 28; 1000 / 28 rounds to 36.
        {1000, 500, 500, 0, 0, 20, 0, (1000 + 14) / 28, 0},
        // The packet starts at this macroblock: A, B and C are all outside it (1024 each).
        {100, 2000, 300, 1, 1, 8, 1, 1024 / 16 + 1, 0},
        // The packet starts at (2, 0): the left neighbour is in it, above and above-left are not.
        {320, 2000, 300, 2, 0, 8, 0, (320 + 8) / 16, 0},
    };
    for (const Case &c : cases) {
        p.dc[pos - 1] = (int16_t)c.a;
        p.dc[pos - 1 - pitch] = (int16_t)c.b;
        p.dc[pos - pitch] = (int16_t)c.c;
        p.s.slice_start_x = c.slice_x;
        p.s.slice_start_y = c.slice_y;
        p.set_quantiser(c.quantiser);
        int dir = -1;
        int level = mpeg4_predict_dc(&p.s, 0, c.level, &dir);
        EXPECT_EQ(level, c.expect_level) << c.a << " " << c.b << " " << c.c;
        EXPECT_EQ(dir, c.expect_dir);
        EXPECT_EQ(p.dc[pos], c.expect_level * p.s.luma_dc_scale);
    }
}

TEST(Mpeg4MacroblockTest, AcPredictionRescalesTheNeighboursFirstRow) {
    SmallPicture p;
    p.at(1, 1);
    int pos = p.s.block_positions[0];
    // The block above (in macroblock (1, 0), quantiser 4) had first row 0, 10, -7, 3, ...
    p.s.this_picture.quantiser_table[1] = 4;
    int16_t *above = p.s.ac_values[pos - p.luma_pitch];
    const int row[8] = {0, 10, -7, 3, 1, 0, 0, -1};
    for (int k = 0; k < 8; ++k) above[k] = (int16_t)row[k];
    p.set_quantiser(6);
    p.s.ac_prediction = 1;
    int16_t block[64] = {};
    block[1] = 2;
    mpeg4_predict_ac(&p.s, block, 0, 1);
    // QF = coded + pred * 4 // 6, rounded half away from zero.
    const int expect[8] = {0, 2 + 7, -5, 2, 1, 0, 0, -1};
    for (int k = 1; k < 8; ++k) EXPECT_EQ(block[k], expect[k]) << k;
    // The block's own first row is kept for its right and lower neighbours.
    for (int k = 1; k < 8; ++k) EXPECT_EQ(p.s.ac_values[pos][k], expect[k]);
}

TEST(Mpeg4MacroblockTest, DirectVectorsScaleTheColocatedVectors) {
    SmallPicture p;
    p.at(1, 1);
    p.s.backward_distance = 1;  // TRB
    p.s.reference_distance = 3; // TRD
    struct Case {
        uint32_t colocated_type;
        int mv[4][2];
        int delta_x, delta_y;
    } cases[] = {
        {MacroblockType::Size16x16 | MacroblockType::Forward, {{5, -3}, {0, 0}, {0, 0}, {0, 0}}, 0, 0},
        {MacroblockType::Size16x16 | MacroblockType::Forward, {{5, -3}, {0, 0}, {0, 0}, {0, 0}}, 1, -2},
        {MacroblockType::Size8x8 | MacroblockType::Forward, {{6, 2}, {-7, 9}, {1, -1}, {-30, 12}}, 0, 3},
        {MacroblockType::Intra4x4, {{6, 2}, {-7, 9}, {1, -1}, {-30, 12}}, 2, 0},
    };
    for (const Case &c : cases) {
        p.s.next_picture.macroblock_types[1 + p.s.macroblock_pitch] = c.colocated_type;
        for (int k = 0; k < 4; ++k) {
            p.s.next_picture.motion_vectors[0][p.s.block_positions[k]][0] = (int16_t)c.mv[k][0];
            p.s.next_picture.motion_vectors[0][p.s.block_positions[k]][1] = (int16_t)c.mv[k][1];
        }
        mpeg4_set_direct_vectors(&p.s, c.delta_x, c.delta_y);
        EXPECT_EQ(p.s.vector_layout, VectorLayout::FourBlocks);
        for (int k = 0; k < 4; ++k) {
            int src = (c.colocated_type & MacroblockType::Size8x8) ? k : 0;
            for (int comp = 0; comp < 2; ++comp) {
                int mv = (c.colocated_type & MacroblockType::Intra4x4) ? 0 : c.mv[src][comp];
                int delta = comp ? c.delta_y : c.delta_x;
                // MVF = TRB * MV / TRD + MVD; MVB = MVD ? MVF - MV : (TRB - TRD) * MV / TRD (toward zero).
                int mvf = 1 * mv / 3 + delta;
                int mvb = delta ? mvf - mv : -2 * mv / 3;
                EXPECT_EQ(p.s.vectors[0][k][comp], mvf) << k << comp;
                EXPECT_EQ(p.s.vectors[1][k][comp], mvb) << k << comp;
            }
        }
    }
    // Producers with the block-size defect predict a 16x16 co-located
    // macroblock's direct vectors as one block; four co-located vectors stay four.
    p.s.workaround_flags = EncoderDefect::DirectBlockSize;
    for (uint32_t type : {MacroblockType::Size16x16, MacroblockType::Size8x8}) {
        p.s.next_picture.macroblock_types[1 + p.s.macroblock_pitch] = type | MacroblockType::Forward;
        mpeg4_set_direct_vectors(&p.s, 0, 0);
        EXPECT_EQ(p.s.vector_layout, type == MacroblockType::Size8x8 ? VectorLayout::FourBlocks : VectorLayout::Single);
    }
}

TEST(Mpeg4MacroblockTest, DamagedBlockDataFailsWithoutReadingOutside) {
    SmallPicture p;
    p.at(1, 1);
    srand(7);
    int failures = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        int size = 1 + rand() % 12;
        std::vector<uint8_t> data(size);
        for (uint8_t &v : data) v = (uint8_t)rand();
        BitReader br;
        ASSERT_EQ(bitreader_init(&br, data.data(), size), 0);
        int16_t block[64] = {};
        int n = trial % 6;
        p.s.ac_prediction = trial & 1;
        p.s.alternate_scan = (trial >> 1) & 1;
        int r = trial & 4 ? mpeg4_decode_inter_block(&p.s, &br, block, n)
                          : mpeg4_decode_intra_block(&p.s, &br, block, n, 1, trial % 3);
        if (r < 0) {
            ++failures;
        } else {
            EXPECT_GE(p.s.last_coded_position[n], 0);
            EXPECT_LE(p.s.last_coded_position[n], 63);
        }
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
