#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/media_enums.h"
#include "codecs/h264/h264_bits_helpers.h"
#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_macroblock_helpers.h"

namespace {

using T = MacroblockTypeFlag;

struct Parse {
    int result;
    int bits_read;
};

Parse parse(H264MacroblockBench &bench, H264Bits &bits) {
    bench.read_from(bits.bytes());
    int r = decode_h264_cavlc_macroblock(bench.state());
    return {r, bitreader_position(&bench.h().s.bit_reader)};
}

// An intra macroblock at (1, 1) with its top and left neighbours intra
// and in the slice, or at (0, 0) with none.
void place_intra(H264MacroblockBench &bench, bool with_neighbours) {
    if (with_neighbours) {
        for (int x = 0; x < 3; ++x) bench.neighbour(x, 0, T::Intra16x16);
        bench.neighbour(0, 1, T::Intra16x16);
        bench.at(1, 1);
    } else {
        bench.at(0, 0);
    }
}

// I_16x16 with no coefficients: mb_type, chroma mode, quantiser delta and
// an empty luma DC block.
H264Bits intra16(int mb_type, int chroma, int delta) {
    H264Bits b;
    b.ue(mb_type).ue(chroma).se(delta).bits("1");
    return b;
}

TEST(H264CavlcMacroblock, IntraModesAndTheirNeighbours) {
    struct Case {
        const char *name;
        bool neighbours;
        int mb_type, chroma;
        int result, mode16, chroma_mode;
    };
    const Case cases[] = {
        {"vertical, chroma DC", true, 1, 0, 0, 2, 0},
        {"plane, chroma plane", true, 4, 3, 0, 3, 3},
        {"vertical without a top", false, 1, 0, -1, 0, 0},
        {"DC without neighbours is DC 128", false, 3, 0, 0, 6, 6},
        {"chroma plane without a left", false, 3, 3, -1, 0, 0},
        {"chroma mode 4 is not a stream value", true, 1, 4, -1, 0, 0},
    };
    for (const Case &c : cases) {
        H264MacroblockBench bench(3, 3);
        place_intra(bench, c.neighbours);
        H264Bits bits = intra16(c.mb_type, c.chroma, 0);
        Parse p = parse(bench, bits);
        EXPECT_EQ(p.result, c.result) << c.name;
        if (c.result < 0) continue;
        EXPECT_EQ(p.bits_read, bits.bit_count()) << c.name;
        EXPECT_EQ(bench.h().intra16x16_prediction_mode, c.mode16) << c.name;
        EXPECT_EQ(bench.h().chroma_prediction_mode, c.chroma_mode) << c.name;
        EXPECT_TRUE(bench.h().s.this_picture.macroblock_types[bench.index(bench.h().s.macroblock_x,
                                                                          bench.h().s.macroblock_y)] &
                    T::Intra16x16);
    }
}

TEST(H264CavlcMacroblock, QuantiserDeltaWrapsAndIsBounded) {
    struct Case {
        int qp, delta, result, expected;
    };
    const Case cases[] = {{40, 25, 0, 13}, {10, -26, 0, 36}, {30, 26, -1, 30}, {30, -27, -1, 30}, {51, 1, 0, 0}};
    for (const Case &c : cases) {
        H264MacroblockBench bench(3, 3);
        place_intra(bench, true);
        bench.h().s.quantiser = c.qp;
        H264Bits bits = intra16(1, 0, c.delta);
        EXPECT_EQ(parse(bench, bits).result, c.result) << c.qp << " " << c.delta;
        EXPECT_EQ(bench.h().s.quantiser, c.expected) << c.qp << " " << c.delta;
    }
}

// MBAFF pairs: where mb_field_decoding_flag sits in the bits and what a pair
// without one takes. The pair is at column 1 of a 3x4 grid (pair rows 0-1
// and 2-3); the left pair and the pair above are in the slice with the
// coding given (-1: not decoded).
TEST(H264CavlcMacroblock, PairFieldFlagIsReadOnceOrInferred) {
    struct Case {
        const char *name;
        int slice_type;
        int pair_row;     // 0 or 2
        int left, above;  // field coding of those pairs, -1 absent
        int run;          // skip run before the top macroblock (P); -1 for an I slice
        int flag_bit;     // the bit the stream carries, -1 none
        int expected;     // the pair's mb_field_decoding_flag
    };
    const Case cases[] = {
        {"I pair reads the flag at the top", PictureType::Intra, 0, -1, -1, -1, 1, 1},
        {"I pair, frame coded", PictureType::Intra, 0, 1, -1, -1, 0, 0},
        {"top skipped, bottom coded: the bottom's flag follows the run", PictureType::Predicted, 0, 0, -1, 1, 1, 1},
        {"both skipped: the left pair's coding", PictureType::Predicted, 2, 1, 0, 2, -1, 1},
        {"both skipped: the left pair before the one above", PictureType::Predicted, 2, 0, 1, 2, -1, 0},
        {"both skipped: the pair above without a left one", PictureType::Predicted, 2, -1, 1, 2, -1, 1},
        {"both skipped, no neighbours: frame coded", PictureType::Predicted, 0, -1, -1, 2, -1, 0},
    };
    for (const Case &c : cases) {
        H264MacroblockBench bench(3, 4);
        H264DecoderState &h = bench.h();
        h.mbaff_frame = 1;
        h.slice_type = c.slice_type;
        h.list_count = c.slice_type == PictureType::Intra ? 0 : 1;
        h.ref_count[0] = h.ref_count[1] = 1;
        for (int k = 0; k < 2; ++k) {
            if (c.left >= 0) bench.neighbour(0, c.pair_row + k, T::Intra16x16 | (c.left ? T::Interlaced : 0u));
            if (c.above >= 0 && c.pair_row > 0)
                for (int x = 0; x < 3; ++x)
                    bench.neighbour(x, c.pair_row - 2 + k, T::Intra16x16 | (c.above ? T::Interlaced : 0u));
        }
        bench.at(1, c.pair_row);
        H264Bits bits;
        if (c.run >= 0) bits.ue(c.run);
        if (c.flag_bit >= 0) bits.bits(c.flag_bit ? "1" : "0");
        const int header_bits = bits.bit_count();
        if (c.slice_type == PictureType::Intra) bits.ue(3).ue(0).se(0).bits("1");  // I_16x16 DC, no coefficients
        Parse p = parse(bench, bits);
        ASSERT_EQ(p.result, 0) << c.name;
        EXPECT_EQ(h.mb_field_decoding_flag, c.expected) << c.name;
        const uint32_t type = h.s.this_picture.macroblock_types[bench.index(1, c.pair_row)];
        EXPECT_EQ((type & T::Interlaced) != 0, c.expected != 0) << c.name;
        EXPECT_EQ(p.bits_read, c.slice_type == PictureType::Intra ? bits.bit_count() : header_bits) << c.name;
    }
}

// Values read from the stream that name nothing are refused.
TEST(H264CavlcMacroblock, OutOfRangeElementsFail) {
    struct Case {
        const char *name;
        int slice_type;
        int ref_count;
        std::string prefix;  // the bits after the skip run (P and B slices)
        int result;
    };
    auto ue = [](uint32_t v) {
        H264Bits b;
        b.ue(v);
        std::string s;
        BitReader r = b.reader();
        for (int i = 0; i < b.bit_count(); ++i) s += (char)('0' + bitreader_read1(&r));
        return s;
    };
    const Case cases[] = {
        {"mb_type 26 in an I slice", PictureType::Intra, 1, ue(26), -1},
        {"mb_type 31 in a P slice", PictureType::Predicted, 1, ue(31), -1},
        {"P sub-macroblock type 4", PictureType::Predicted, 1, ue(3) + ue(4), -1},
        {"B sub-macroblock type 13", PictureType::Bidirectional, 1, ue(22) + ue(13), -1},
        {"reference index 3 of 3", PictureType::Predicted, 3, ue(0) + ue(3), -1},
        {"coded block pattern 48", PictureType::Predicted, 1, ue(0) + "1 1" + ue(48), -1},
        // With two references the inverted bit 1 is index 0; pattern 0.
        {"reference bit of two", PictureType::Predicted, 2, ue(0) + "1" + "1 1" + ue(0), 0},
    };
    for (const Case &c : cases) {
        H264MacroblockBench bench(3, 3);
        H264DecoderState &h = bench.h();
        h.slice_type = c.slice_type;
        h.list_count = c.slice_type == PictureType::Intra ? 0 : c.slice_type == PictureType::Predicted ? 1 : 2;
        h.ref_count[0] = h.ref_count[1] = c.ref_count;
        bench.at(1, 1);
        H264Bits bits;
        if (c.slice_type != PictureType::Intra) bits.ue(0);
        bits.bits(c.prefix);
        Parse p = parse(bench, bits);
        EXPECT_EQ(p.result, c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(p.bits_read, bits.bit_count()) << c.name;
            EXPECT_EQ(h.reference_cache[0][12], 0) << c.name;
        }
    }
}

// mb_type past the inter rows is intra: 5 in P slices and 23 in B slices
// are I_NxN (sixteen predicted modes, chroma DC, pattern 0).
TEST(H264CavlcMacroblock, IntraTypesInsideInterSlices) {
    for (int slice_type : {PictureType::Predicted, PictureType::Bidirectional}) {
        H264MacroblockBench bench(3, 3);
        H264DecoderState &h = bench.h();
        h.slice_type = slice_type;
        h.list_count = slice_type == PictureType::Predicted ? 1 : 2;
        place_intra(bench, true);
        H264Bits bits;
        bits.ue(0).ue(slice_type == PictureType::Predicted ? 5 : 23);
        for (int i = 0; i < 16; ++i) bits.bits("1");
        bits.ue(0).ue(3);  // chroma DC, pattern 0 (codeNum 3 of the intra map)
        Parse p = parse(bench, bits);
        ASSERT_EQ(p.result, 0) << slice_type;
        EXPECT_EQ(p.bits_read, bits.bit_count());
        EXPECT_TRUE(h.s.this_picture.macroblock_types[bench.index(1, 1)] & T::Intra4x4);
        EXPECT_EQ(h.intra4x4_mode_cache[39], 2);  // DC predicted from DC neighbours
    }
}

// P_8x8ref0 reads no reference index: four sub types, eight vector
// differences, the pattern.
TEST(H264CavlcMacroblock, PEightByEightRefZeroReadsNoIndex) {
    H264MacroblockBench bench(3, 3);
    H264DecoderState &h = bench.h();
    h.slice_type = PictureType::Predicted;
    h.list_count = 1;
    h.ref_count[0] = 4;
    bench.at(1, 1);
    H264Bits bits;
    bits.ue(0).ue(4).bits("1111");
    for (int i = 0; i < 4; ++i) bits.se(i).se(-i);
    bits.ue(0);
    Parse p = parse(bench, bits);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.bits_read, bits.bit_count());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bench.reference(0, 2 + (i & 1), 2 + (i >> 1)), 0) << i;
    // Worked by hand: sub-macroblock 0 has no neighbours (0, 0); 1 takes its
    // only usable neighbour, 0; 2 the median of 0, 0 and 1's vector; 3 has
    // no top-right yet and takes the median of 2, 1 and the top-left 0.
    const int expected[4][2] = {{0, 0}, {1, -1}, {2, -2}, {4, -4}};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) {
            const int16_t *v = bench.vector(0, 4 + 2 * (i & 1) + (k & 1), 4 + 2 * (i >> 1) + (k >> 1));
            EXPECT_EQ(v[0], expected[i][0]) << i << " " << k;
            EXPECT_EQ(v[1], expected[i][1]) << i << " " << k;
        }
}

// A CAVLC 8x8 block is four interleaved 4x4 parts, each with its own nC;
// the block's first cache entry takes the sum, its coefficients land at
// the 8x8 scan positions 4i + part.
TEST(H264CavlcMacroblock, EightByEightBlockAsFourParts) {
    H264MacroblockBench bench(3, 3);
    H264DecoderState &h = bench.h();
    h.slice_type = PictureType::Predicted;
    h.list_count = 1;
    h.active_pps.transform_8x8_mode = 1;
    bench.at(0, 0);
    H264Bits bits;
    bits.ue(0).ue(0).se(0).se(0);  // skip run, P_L0_16x16, mvd (0, 0)
    bits.ue(2).bits("1");          // pattern 1 (first 8x8 block), transform_size_8x8_flag
    bits.se(0);                    // quantiser delta
    bits.bits("01 0 1");           // part 0 (nC 0): one +1 at index 0
    bits.bits("1");                // part 1 (nC 1): nothing
    bits.bits("1");                // part 2 (nC 1): nothing
    bits.bits("01 0 010");         // part 3 (nC 0): one +1 after two zeros
    Parse p = parse(bench, bits);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.bits_read, bits.bit_count());
    EXPECT_TRUE(h.s.this_picture.macroblock_types[bench.index(0, 0)] & T::Transform8x8);
    const uint8_t *nz = h.non_zero_count_cache;
    EXPECT_EQ(nz[12], 2);
    EXPECT_EQ(nz[13], 0);
    EXPECT_EQ(nz[20], 0);
    EXPECT_EQ(nz[21], 1);
    EXPECT_EQ(h.macroblock_coefficients[0], 1);
    EXPECT_EQ(h.macroblock_coefficients[25], 1);  // 8x8 zig-zag index 11
    int nonzero = 0;
    for (int i = 0; i < 384; ++i) nonzero += h.macroblock_coefficients[i] != 0;
    EXPECT_EQ(nonzero, 2);
    EXPECT_EQ(h.coded_block_pattern_table[bench.index(0, 0)] >> 12, 1);
}

// A skip run longer than the picture is held to the picture's macroblocks
// (the count never wraps the 32-bit run).
TEST(H264CavlcMacroblock, HugeSkipRunIsHeldToThePicture) {
    H264MacroblockBench bench(3, 3);
    H264DecoderState &h = bench.h();
    h.slice_type = PictureType::Predicted;
    h.list_count = 1;
    H264Bits bits;
    bits.ue(0x80000000u);
    bench.read_from(bits.bytes());
    bench.at(0, 0);
    ASSERT_EQ(decode_h264_cavlc_macroblock(&h), 0);
    EXPECT_TRUE(h.s.this_picture.macroblock_types[bench.index(0, 0)] & T::Skip);
    EXPECT_EQ(h.s.skipped_run, 8);
}

// A skip run of two: both macroblocks take the P_Skip vector (zero at the
// picture's top), their counts 0 and the running quantiser.
TEST(H264CavlcMacroblock, SkipRun) {
    H264MacroblockBench bench(3, 3);
    H264DecoderState &h = bench.h();
    h.slice_type = PictureType::Predicted;
    h.list_count = 1;
    h.s.quantiser = 31;
    H264Bits bits;
    bits.ue(2).ue(0).se(0).se(0).ue(0);
    bench.read_from(bits.bytes());
    for (int x = 0; x < 3; ++x) {
        bench.at(x, 0);
        ASSERT_EQ(decode_h264_cavlc_macroblock(&h), 0) << x;
    }
    EXPECT_EQ(bitreader_position(&h.s.bit_reader), bits.bit_count());
    for (int x = 0; x < 2; ++x) {
        uint32_t type = h.s.this_picture.macroblock_types[bench.index(x, 0)];
        EXPECT_TRUE(type & T::Skip) << x;
        EXPECT_EQ(h.s.this_picture.quantiser_table[bench.index(x, 0)], 31);
        EXPECT_EQ(bench.reference(0, 2 * x, 0), 0);
    }
    EXPECT_FALSE(h.s.this_picture.macroblock_types[bench.index(2, 0)] & T::Skip);
}

}  // namespace

namespace {

// Random bits never make the macroblock layer read or write outside its
// tables (the sanitizer build checks): every slice type, every position,
// with and without the 8x8 transform and constrained intra prediction.
TEST(H264CavlcMacroblock, RandomBitsStayInsideTheTables) {
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 300; ++round) {
        H264MacroblockBench bench(4, 3);
        H264DecoderState &h = bench.h();
        const int types[3] = {PictureType::Intra, PictureType::Predicted, PictureType::Bidirectional};
        h.slice_type = types[round % 3];
        h.list_count = round % 3;
        h.ref_count[0] = 1 + (int)(next() % 4);
        h.ref_count[1] = 1 + (int)(next() % 3);
        h.active_pps.transform_8x8_mode = (round >> 1) & 1;
        h.active_pps.constrained_intra_pred = (round >> 2) & 1;
        h.s.quantiser = (int)(next() % 52);
        std::vector<uint8_t> bytes(96);
        for (auto &b : bytes) {
            uint32_t r = next();
            // Runs of zeros too, so long codes and escapes come up.
            b = (uint8_t)((r & 3) == 0 ? 0 : r >> 4);
        }
        bench.read_from(bytes);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                bench.at(x, y);
                if (decode_h264_cavlc_macroblock(&h) < 0) goto next_round;
                ASSERT_GE(h.s.quantiser, 0);
                ASSERT_LE(h.s.quantiser, 51);
            }
    next_round:;
    }
}

}  // namespace

namespace {

// I_PCM: alignment bits skipped unread, 256 luma then 64 + 64 chroma bytes
// into the 4x4 block layout, counts 16, quantiser entry 0; a cut one fails.
TEST(H264CavlcMacroblock, PcmSamples) {
    H264MacroblockBench bench(2, 2);
    H264DecoderState &h = bench.h();
    bench.at(1, 1);
    H264Bits bits;
    bits.ue(25).bits("111");  // mb_type I_PCM (9 bits) and alignment bits
    ASSERT_NE(bits.bit_count() % 8, 0);
    bits.value(8 - (int)(bits.bit_count() % 8), 0);
    for (int i = 0; i < 256; ++i) bits.value(8, (uint32_t)i);
    for (int i = 0; i < 128; ++i) bits.value(8, (uint32_t)(200 - i));
    bits.bits("1");  // the next macroblock's first bit
    Parse p = parse(bench, bits);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.bits_read, bits.bit_count() - 1);
    const int16_t *c = h.macroblock_coefficients;
    EXPECT_EQ(c[17], 5);            // (5, 0): block 1, row 0, column 1
    EXPECT_EQ(c[96], 8 + 16 * 4);   // (8, 4): block 6, first sample
    EXPECT_EQ(c[255], 255);         // (15, 15)
    EXPECT_EQ(c[256 + 48], 200 - (8 * 4 + 4));  // Cb (4, 4): its block 3
    EXPECT_EQ(c[320], 200 - 64);    // Cr (0, 0)
    for (int i = 0; i < 16; ++i) EXPECT_EQ(h.non_zero_count_table[bench.index(1, 1)][i], 16);
    EXPECT_EQ(h.s.this_picture.quantiser_table[bench.index(1, 1)], 0);
    EXPECT_TRUE(h.s.this_picture.macroblock_types[bench.index(1, 1)] & T::IntraPcm);

    H264MacroblockBench cut(2, 2);
    cut.at(0, 0);
    H264Bits short_bits;
    short_bits.ue(25).value(7, 0).value(8, 1);
    EXPECT_EQ(parse(cut, short_bits).result, -1);
}

}  // namespace
