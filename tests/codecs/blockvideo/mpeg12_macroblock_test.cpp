// MPEG-1/2 macroblock and slice layers on macroblocks and slices written
// bit by bit here: levels and their positions, vectors and predictors of
// every motion type, skipped macroblocks, patterns, escapes, the slice
// addressing and its end, damaged input, and the sharing of slices among jobs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_core_test_helpers.h"

namespace {

// Writes MPEG-1/2 macroblock-layer syntax from values, the way an encoder would.
struct Writer {
    uint8_t buffer[8192] = {};
    BitWriter w;
    Writer() { bitwriter_init(&w, buffer, sizeof buffer - 16); }
    void bits(int n, uint32_t v) {
        if (n) bitwriter_put_bits(&w, n, v);
    }
    void code(const Mpeg12Code &c) { bits(c.length, c.code); }
    void increment(int n) {
        while (n > 33) {
            code(mpeg12_address_increment_codes[MPEG12_ADDRESS_ESCAPE]);
            n -= 33;
        }
        code(mpeg12_address_increment_codes[n - 1]);
    }
    // motion_code, sign, residual for a delta (already wrapped) at f_code f.
    void motion(int delta, int f) {
        if (delta == 0) {
            code(mpeg12_motion_codes[0]);
            return;
        }
        const int r = f - 1;
        const int a = std::abs(delta) - 1;
        code(mpeg12_motion_codes[(a >> r) + 1]);
        bits(1, delta < 0);
        bits(r, a & ((1 << r) - 1));
    }
    void dc(int diff, bool chroma) {
        int size = 0;
        for (int m = std::abs(diff); m; m >>= 1) size++;
        code((chroma ? mpeg12_dc_size_chroma_codes : mpeg12_dc_size_luma_codes)[size]);
        if (size) bits(size, diff > 0 ? diff : diff + (1 << size) - 1);
    }
    // One (run, level) of table one or zero; escape when the table has no code.
    void coefficient(int run, int level, bool table_one, bool mpeg2, bool first_inter = false) {
        if (first_inter && run == 0 && std::abs(level) == 1) {
            bits(2, level < 0 ? 3 : 2);
            return;
        }
        const uint16_t(*codes)[2] = table_one ? mpeg2_run_level_codes : mpeg1_run_level_codes;
        for (int i = 0; i < MPEG12_RUN_LEVEL_COUNT; i++) {
            if (mpeg12_run_level_runs[i] == run && mpeg12_run_level_levels[i] == std::abs(level)) {
                bits(codes[i][1], codes[i][0]);
                bits(1, level < 0);
                return;
            }
        }
        bits(codes[MPEG12_RUN_LEVEL_ESCAPE][1], codes[MPEG12_RUN_LEVEL_ESCAPE][0]);
        bits(6, run);
        if (mpeg2) {
            bits(12, static_cast<uint32_t>(level) & 0xFFF);
        } else if (level > -128 && level < 128) {
            bits(8, static_cast<uint32_t>(level) & 0xFF);
        } else if (level < 0) {
            bits(8, 0x80);
            bits(8, static_cast<uint32_t>(level + 256));
        } else {
            bits(8, 0);
            bits(8, static_cast<uint32_t>(level));
        }
    }
    void end_of_block(bool table_one) {
        const uint16_t(*codes)[2] = table_one ? mpeg2_run_level_codes : mpeg1_run_level_codes;
        bits(codes[MPEG12_RUN_LEVEL_END_OF_BLOCK][1], codes[MPEG12_RUN_LEVEL_END_OF_BLOCK][0]);
    }
    // The type and quantiser of an intra macroblock, or of a P macroblock
    // with a zero forward vector, the quantiser and coded block pattern.
    void quantised_macroblock(bool intra, uint32_t quantiser, int pattern) {
        if (intra)
            bits(2, 1);  // intra with quantiser
        else
            code(mpeg12_p_macroblock_type_codes[p_type(MacroblockType::Forward | MacroblockType::BlockPattern |
                                                       MacroblockType::ZeroVector | MacroblockType::Size16x16 |
                                                       MacroblockType::Quantiser)]);
        bits(5, quantiser);
        if (!intra) code(mpeg12_coded_block_pattern_codes[pattern]);
    }
    int p_type(uint32_t type) const { return find(mpeg12_p_macroblock_types, MPEG12_P_MACROBLOCK_TYPES, type); }
    int b_type(uint32_t type) const { return find(mpeg12_b_macroblock_types, MPEG12_B_MACROBLOCK_TYPES, type); }
    static int find(const uint32_t *types, int n, uint32_t type) {
        for (int i = 0; i < n; i++)
            if (types[i] == type) return i;
        return -1;
    }
    // The start-code prefix that ends a slice, after byte alignment.
    void slice_end() {
        bitwriter_align(&w);
        bits(24, 1);
        bits(8, 0xB7);
    }
    int finish() {
        bitwriter_flush(&w);
        return static_cast<int>(bitwriter_byte_count(&w));
    }
};

constexpr uint32_t FORWARD = MacroblockType::Forward;
constexpr uint32_t BACKWARD = MacroblockType::Backward;
constexpr uint32_t PATTERN = MacroblockType::BlockPattern;

struct Picture2 {
    int structure = 3, chroma_format = 1, type = PictureType::Intra, codec = CodecIdentifier::Mpeg2Video;
    int frame_pred_frame_dct = 1, intra_vlc_format = 0, top_field_first = 1, concealment = 0, dc_precision = 0;
    int f_code = 1;
};

// A decoder state with a picture begun, for macroblocks of picture p.
struct Decoder {
    CoreFixture f;
    explicit Decoder(const Picture2 &p, int w = 64, int h = 64) : f(w, h) {
        EXPECT_EQ(init_mpeg1_decoder_vlcs(), 0);
        MpegVideoState *s = f.s;
        s->output_format = MpegVideoFormat::Mpeg1;
        s->codec_id = p.codec;
        s->chroma_format = p.chroma_format;
        f.session->pixel_layout = p.chroma_format == 2 ? PixelLayout::Planar422 : PixelLayout::Planar420;
        EXPECT_EQ(mpeg_video_allocate(s), 0);
        s->context_ready = 1;
        mpeg_video_install_dequantisers(s);
        s->intra_dc_precision = p.dc_precision;
        mpeg_video_init_dc_scale(s);
        // A reference first, so P and B pictures have one.
        s->picture_structure = 3;
        s->picture_type = PictureType::Intra;
        EXPECT_EQ(mpeg_video_begin_picture(s, f.session), 0);
        mpeg_video_end_picture(s);
        if (p.type == PictureType::Bidirectional) {
            s->picture_type = PictureType::Predicted;
            EXPECT_EQ(mpeg_video_begin_picture(s, f.session), 0);
            mpeg_video_end_picture(s);
        }
        s->picture_type = p.type;
        s->picture_structure = p.structure;
        s->first_field = p.structure != 3;
        EXPECT_EQ(mpeg_video_begin_picture(s, f.session), 0);
        s->frame_pred_frame_dct = p.frame_pred_frame_dct;
        s->intra_vlc_format = p.intra_vlc_format;
        s->top_field_first = p.top_field_first;
        s->concealment_vectors = p.concealment;
        for (auto &d : s->mpeg_range_codes) d[0] = d[1] = p.f_code;
        mpeg_video_set_qscale(s, 4);
        mpeg_video_reset_predictors(s);
        // Flat matrices: every weight 16, so that coefficients follow from
        // the levels by the quantiser alone.
        for (int i = 0; i < 64; i++)
            s->intra_quant_matrix[i] = s->inter_quant_matrix[i] = s->chroma_intra_quant_matrix[i] =
                s->chroma_inter_quant_matrix[i] = 16;
        s->dequantise_intra = s->dequantise_inter = mpeg_video_dequantise_passthrough;
    }
    MpegVideoState *s() { return f.s; }
    // Decodes one coded macroblock from the writer's bits.
    int macroblock(Writer &wr) {
        const int size = wr.finish();
        bitreader_init(&f.s->bit_reader, wr.buffer, size);
        f.s->skipped_run = 0;
        return mpeg_video_decode_macroblock(f.s);
    }
    int16_t level(int block, int scan_index) {
        return f.s->blocks[64 * block + f.s->intra_scan.permutated[scan_index]];
    }
};

// Coefficients of ISO/IEC 11172-2 2.4.4 and 13818-2 7.4 for weight 16 and
// quantiser code q (linear scale): intra F = 2 L q W / 16 (MPEG-1 then odd
// toward zero), non-intra F = (2 L + 1) q W / 16 (MPEG-2 with q the scale
// 2 q and / 32: the same), saturated to -2048..2047.
int expected_coefficient(bool mpeg2, bool intra, int level, int q) {
    const int m = std::abs(level);
    int v = intra ? (2 * m * q * 16) / 16 : ((2 * m + 1) * q * 16) / 16;
    if (!mpeg2 && v) v = (v - 1) | 1;
    v = level < 0 ? -v : v;
    return v < -2048 ? -2048 : v > 2047 ? 2047 : v;
}

TEST(Mpeg12MacroblockTest, IntraBlocksGiveLevelsDcAndLastPositions) {
    struct Case {
        const char *name;
        int codec, intra_vlc_format, dc_precision;
    } cases[] = {
        {"MPEG-1", CodecIdentifier::Mpeg1Video, 0, 0},
        {"MPEG-2 table zero", CodecIdentifier::Mpeg2Video, 0, 0},
        {"MPEG-2 table one, 10-bit DC", CodecIdentifier::Mpeg2Video, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Picture2 p;
        p.codec = c.codec;
        p.intra_vlc_format = c.intra_vlc_format;
        p.dc_precision = c.dc_precision;
        Decoder d(p);
        const bool mpeg2 = c.codec == CodecIdentifier::Mpeg2Video;
        const bool one = c.intra_vlc_format != 0;
        Writer w;
        w.bits(2, 1);  // intra with quantiser
        w.bits(5, 9);
        // Block 0: DC +5, (0, 3), (2, -1), (20, 200) escaped, end. Blocks 1-5: DC -3 (chroma +2), end.
        w.dc(5, false);
        w.coefficient(0, 3, one, mpeg2);
        w.coefficient(2, -1, one, mpeg2);
        w.coefficient(20, 200, one, mpeg2);
        w.end_of_block(one);
        for (int n = 1; n < 6; n++) {
            w.dc(n < 4 ? -3 : 2, n >= 4);
            w.end_of_block(one);
        }
        ASSERT_EQ(d.macroblock(w), 0);
        MpegVideoState *s = d.s();
        EXPECT_EQ(s->quantiser, 9);
        EXPECT_TRUE(s->macroblock_is_intra);
        const int reset = 1 << (7 + c.dc_precision);
        const int dc_step = 8 >> c.dc_precision;
        EXPECT_EQ(d.level(0, 0), (reset + 5) * dc_step);
        EXPECT_EQ(d.level(0, 1), expected_coefficient(mpeg2, true, 3, 9));
        EXPECT_EQ(d.level(0, 4), expected_coefficient(mpeg2, true, -1, 9));
        EXPECT_EQ(d.level(0, 25), 2047);  // saturated
        EXPECT_EQ(s->last_coded_position[0], 25);
        // Luma predicts from block to block; Cb and Cr each from their own.
        EXPECT_EQ(d.level(1, 0), (reset + 2) * dc_step);
        EXPECT_EQ(d.level(3, 0), (reset - 4) * dc_step);
        EXPECT_EQ(d.level(4, 0), (reset + 2) * dc_step);
        EXPECT_EQ(d.level(5, 0), (reset + 2) * dc_step);
        EXPECT_EQ(s->last_coded_position[5], 0);
        EXPECT_EQ(bitreader_bits_left(&s->bit_reader) / 8, 0);
    }
}

TEST(Mpeg12MacroblockTest, Mpeg1EscapesOfWideLevels) {
    Picture2 p;
    p.codec = CodecIdentifier::Mpeg1Video;
    p.type = PictureType::Predicted;
    Decoder d(p);
    Writer w;
    w.code(mpeg12_p_macroblock_type_codes[w.p_type(FORWARD | PATTERN | MacroblockType::ZeroVector |
                                                   MacroblockType::Size16x16)]);
    w.code(mpeg12_coded_block_pattern_codes[0x20]);  // block 0 only
    w.coefficient(0, -1, false, false, true);        // the first-coefficient "1s" form
    w.coefficient(3, 130, false, false);             // byte 0, then the level
    w.coefficient(1, -129, false, false);            // byte 0x80, then the level + 256
    w.coefficient(0, -127, false, false);
    w.end_of_block(false);
    ASSERT_EQ(d.macroblock(w), 0);
    EXPECT_EQ(d.level(0, 0), expected_coefficient(false, false, -1, 4));
    EXPECT_EQ(d.level(0, 4), expected_coefficient(false, false, 130, 4));
    EXPECT_EQ(d.level(0, 6), expected_coefficient(false, false, -129, 4));
    EXPECT_EQ(d.level(0, 7), expected_coefficient(false, false, -127, 4));
    EXPECT_EQ(d.s()->last_coded_position[0], 7);
    for (int n = 1; n < 6; n++) EXPECT_EQ(d.s()->last_coded_position[n], -1);
}

// The block kinds the coefficient readers tell apart: codec, intra table, intra or not.
struct BlockKind {
    const char *name;
    int codec, intra_vlc_format;
    bool intra;
};
constexpr BlockKind kBlockKinds[] = {
    {"MPEG-1 intra", CodecIdentifier::Mpeg1Video, 0, true},
    {"MPEG-1 non-intra", CodecIdentifier::Mpeg1Video, 0, false},
    {"MPEG-2 intra, table zero", CodecIdentifier::Mpeg2Video, 0, true},
    {"MPEG-2 intra, table one", CodecIdentifier::Mpeg2Video, 1, true},
    {"MPEG-2 non-intra", CodecIdentifier::Mpeg2Video, 0, false},
};

// Levels at the extremes at quantiser 31 and 26 (the lowest at which a
// table code of the flat matrix saturates in MPEG-2: 81 x 52 x 16 / 32 is
// 2106): the longest table codes, escapes of the widest levels and of level
// 0, saturation on either side, and the MPEG-2 mismatch control over the
// saturated sum.
TEST(Mpeg12MacroblockTest, ExtremeLevelsSaturateAndEscape) {
    for (const int q : {31, 26}) {
        for (const BlockKind &c : kBlockKinds) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(q);
            const bool mpeg2 = c.codec == CodecIdentifier::Mpeg2Video, one = c.intra_vlc_format && c.intra;
            Picture2 p;
            p.codec = c.codec;
            p.intra_vlc_format = c.intra_vlc_format;
            p.type = c.intra ? PictureType::Intra : PictureType::Predicted;
            Decoder d(p);
            const int wide = mpeg2 ? 2047 : 255, widest = mpeg2 ? -2048 : -255;
            // (run, level): table codes of 18 and 40, escapes, then the shortest code.
            const int levels[][2] = {{0, 40}, {0, -40}, {1, 18}, {0, -18}, {1, wide}, {0, widest},
                                     {2, 0},  {0, 1},   {3, -1}, {0, 3},   {0, -127}, {1, -128}};
            Writer w;
            w.quantised_macroblock(c.intra, q, 0x20);  // block 0 only
            if (c.intra) w.dc(0, false);
            for (const auto &l : levels) {
                // MPEG-1 has no escape of level 0.
                if (!mpeg2 && l[1] == 0) {
                    w.coefficient(l[0], 2, one, mpeg2);
                    continue;
                }
                w.coefficient(l[0], l[1], one, mpeg2);
            }
            w.end_of_block(one);
            for (int n = 1; c.intra && n < 6; n++) {
                w.dc(0, n >= 4);
                w.end_of_block(one);
            }
            ASSERT_EQ(d.macroblock(w), 0);
            MpegVideoState *s = d.s();
            int position = c.intra ? 0 : -1, sum = c.intra ? 128 * 8 : 0;
            for (const auto &l : levels) {
                position += l[0] + 1;
                const int level = !mpeg2 && l[1] == 0 ? 2 : l[1];
                const int expected = expected_coefficient(mpeg2, c.intra, level, q);
                sum += expected;
                if (position == 63) continue;
                EXPECT_EQ(d.level(0, position), expected) << position;
            }
            EXPECT_EQ(s->last_coded_position[0], position);
            const int last = s->blocks[s->dsp_kit.coefficient_permutation[63]];
            EXPECT_EQ(last, mpeg2 && !(sum & 1) ? 1 : 0);
        }
    }
}

// The block decoders read a macroblock with room after it through a window
// that never tests the buffer's end, and one near the end through the
// checked reader: both give the same blocks, positions, result and reader
// position, for blocks of short, long and escaped codes, runs past a
// block's end, and data cut within the macroblock (the checked reader gives
// zeros past the end, the room after it holds zeros); the reader goes on
// from where they left it.
TEST(Mpeg12MacroblockTest, BlocksReadTheSameWithOrWithoutRoomAfterThem) {
    uint32_t seed = 12345;
    const auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (const BlockKind &c : kBlockKinds) {
        SCOPED_TRACE(c.name);
        const bool mpeg2 = c.codec == CodecIdentifier::Mpeg2Video, one = c.intra_vlc_format && c.intra;
        const int widest = mpeg2 ? 2047 : 255;
        for (int trial = 0; trial < 20; trial++) {
            SCOPED_TRACE(trial);
            Writer w;
            w.quantised_macroblock(c.intra, 1 + next(31), 63);
            const bool run_past = trial % 5 == 4;
            for (int n = 0; n < 6; n++) {
                if (c.intra) w.dc(static_cast<int>(next(61)) - 30, n >= 4);
                int position = c.intra ? 0 : -1;
                for (int k = 0; k < 40; k++) {
                    const uint32_t kind = next(10);
                    // Mostly short runs and levels; long codes and escapes now and then.
                    int run = kind < 8 ? static_cast<int>(next(4)) : static_cast<int>(next(20));
                    int level = kind < 6 ? 1 + static_cast<int>(next(3))
                                : kind < 9 ? 1 + static_cast<int>(next(40))
                                           : 1 + static_cast<int>(next(widest));
                    if (position + run + 1 > 63) {
                        if (!run_past || n != 3) break;
                        run = 63 - position;  // one past the end
                    }
                    level = next(2) ? -level : level;
                    w.coefficient(run, level, one, mpeg2, !c.intra && k == 0);
                    position += run + 1;
                }
                w.end_of_block(one);
            }
            w.bits(24, 0xA5C3E1);  // what follows the macroblock, read after it
            const int size = w.finish();
            // Whole, then cut within the macroblock; each held in memory of
            // its own size, so that a read past it is caught by the sanitizer.
            for (const int bytes : {size, static_cast<int>(next(static_cast<uint32_t>(size)))}) {
                SCOPED_TRACE(bytes);
                Picture2 p;
                p.codec = c.codec;
                p.intra_vlc_format = c.intra_vlc_format;
                p.type = c.intra ? PictureType::Intra : PictureType::Predicted;
                Decoder tight(p);
                const std::vector<uint8_t> exact(w.buffer, w.buffer + bytes);
                bitreader_init(&tight.s()->bit_reader, exact.data(), bytes);
                tight.s()->skipped_run = 0;
                const int r = mpeg_video_decode_macroblock(tight.s());
                if (bytes == size) {
                    EXPECT_EQ(r, run_past ? -1 : 0);
                }
                for (const int room : {64, 700, 1200, 1400, 1800, 4096}) {
                    SCOPED_TRACE(room);
                    Decoder roomy(p);
                    std::vector<uint8_t> padded(w.buffer, w.buffer + bytes);
                    padded.resize(bytes + room);
                    bitreader_init(&roomy.s()->bit_reader, padded.data(), static_cast<int64_t>(padded.size()));
                    roomy.s()->skipped_run = 0;
                    EXPECT_EQ(mpeg_video_decode_macroblock(roomy.s()), r);
                    EXPECT_EQ(bitreader_position(&roomy.s()->bit_reader), bitreader_position(&tight.s()->bit_reader));
                    EXPECT_EQ(std::memcmp(tight.s()->blocks, roomy.s()->blocks, 12 * 64 * sizeof(int16_t)), 0);
                    for (int n = 0; n < 12; n++)
                        EXPECT_EQ(tight.s()->last_coded_position[n], roomy.s()->last_coded_position[n]) << n;
                    BitReader after = tight.s()->bit_reader;
                    EXPECT_EQ(bitreader_read(&roomy.s()->bit_reader, 24), bitreader_read(&after, 24));
                }
            }
        }
    }
}

struct MotionCase {
    const char *name;
    int structure, frame_pred_frame_dct, motion_type, f_code;
    std::vector<int> coded;                 // deltas and field selects in coded order (see the test)
    std::vector<int> vectors;               // expected vectors[0][0..3] (x, y)
    int layout;
    std::vector<int> predictors;            // expected vector_predictors[0][0..1] (x, y)
    int first_predictor_y = 8;              // vertical part of the first forward predictor
};

TEST(Mpeg12MacroblockTest, MotionTypesGiveVectorsAndPredictors) {
    // The forward predictors start at (6, 8) and (-4, 10).
    const MotionCase cases[] = {
        {"frame vector", 3, 1, 2, 2, {5, -3}, {11, 5}, VectorLayout::Single, {11, 5, 11, 5}},
        {"frame vector wraps", 3, 1, 2, 1, {12, 0}, {-14, 8}, VectorLayout::Single, {-14, 8, -14, 8}},
        // After a field vector of -16 the predictor is -32, outside f_code 1:
        // a zero difference wraps it like any other.
        {"zero difference wraps", 3, 1, 2, 1, {0, 0}, {6, 0}, VectorLayout::Single, {6, 0, 6, 0}, -32},
        // Field vectors of a frame picture: vertical predictors halved, kept doubled.
        {"field vectors", 3, 0, 1, 3, {1, 2, -1, 0, -7, 3}, {8, 3, -11, 8}, VectorLayout::Field, {8, 6, -11, 16}},
        // Field picture, one vector with its field.
        {"field picture field vector", 1, 0, 1, 2, {1, -2, 1}, {4, 9}, VectorLayout::Field, {4, 9, 4, 9}},
        {"field picture 16x8", 2, 0, 2, 2, {0, 1, 1, 1, 4, -2}, {7, 9, 0, 8}, VectorLayout::TwoHalves,
         {7, 9, 0, 8}},
        // Dual prime in a frame picture (top field first): field vector (7, 1), dmv (+1, -1).
        {"dual prime frame", 3, 0, 3, 2, {1, 1, -3, -1}, {7, 1, 7, 1, 5, -1, 12, 2}, VectorLayout::DualPrime,
         {7, 2, 7, 2}},
        // Dual prime in a top field: (7, 9), dmv (-1, 0).
        {"dual prime field", 1, 0, 3, 2, {1, -1, 1, 0}, {7, 9, 7, 9, 3, 4}, VectorLayout::DualPrime,
         {7, 9, 7, 9}},
    };
    for (const MotionCase &c : cases) {
        SCOPED_TRACE(c.name);
        Picture2 p;
        p.type = PictureType::Predicted;
        p.structure = c.structure;
        p.frame_pred_frame_dct = c.frame_pred_frame_dct;
        p.f_code = c.f_code;
        Decoder d(p);
        MpegVideoState *s = d.s();
        s->vector_predictors[0][0][0] = 6;
        s->vector_predictors[0][0][1] = c.first_predictor_y;
        s->vector_predictors[0][1][0] = -4;
        s->vector_predictors[0][1][1] = 10;
        Writer w;
        w.code(mpeg12_p_macroblock_type_codes[w.p_type(FORWARD)]);
        if (!c.frame_pred_frame_dct) w.bits(2, c.motion_type);
        const auto &v = c.coded;
        if (c.motion_type == 2 && c.structure == 3) {
            w.motion(v[0], c.f_code);
            w.motion(v[1], c.f_code);
        } else if (c.motion_type == 3) {
            w.motion(v[0], c.f_code);
            w.bits(v[1] ? 2 : 1, v[1] == 0 ? 0 : v[1] > 0 ? 2 : 3);
            w.motion(v[2], c.f_code);
            w.bits(v[3] ? 2 : 1, v[3] == 0 ? 0 : v[3] > 0 ? 2 : 3);
        } else {
            // Field select, then x and y deltas, once or per half / field.
            for (size_t i = 0; i < v.size(); i += 3) {
                w.bits(1, v[i]);
                w.motion(v[i + 1], c.f_code);
                w.motion(v[i + 2], c.f_code);
            }
        }
        ASSERT_EQ(d.macroblock(w), 0);
        EXPECT_EQ(s->vector_layout, c.layout);
        EXPECT_EQ(s->vector_directions, VectorDirection::Forward);
        for (size_t i = 0; i < c.vectors.size(); i++)
            EXPECT_EQ(s->vectors[0][i / 2][i & 1], c.vectors[i]) << "vector component " << i;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(s->vector_predictors[0][i / 2][i & 1], c.predictors[i]) << "predictor component " << i;
        for (int n = 0; n < 6; n++) EXPECT_EQ(s->last_coded_position[n], -1);
    }
}

TEST(Mpeg12MacroblockTest, InvalidMotionCodesFailInsteadOfGivingVectors) {
    // 0000 0000 01 starts no motion code; a far range code is refused too.
    for (int f_code : {2, 12}) {
        SCOPED_TRACE(f_code);
        Picture2 p;
        p.type = PictureType::Predicted;
        Decoder d(p);
        MpegVideoState *s = d.s();
        s->mpeg_range_codes[0][0] = s->mpeg_range_codes[0][1] = f_code;
        Writer w;
        w.code(mpeg12_p_macroblock_type_codes[w.p_type(FORWARD)]);
        if (f_code == 2) {
            w.bits(10, 1);
        } else {
            w.motion(3, 2);
            w.motion(3, 2);
        }
        w.bits(16, 0xFFFF);
        EXPECT_EQ(d.macroblock(w), -1);
        EXPECT_NE(s->vectors[0][0][0], 65535);
        EXPECT_NE(s->vectors[0][0][1], 65535);
        EXPECT_EQ(mpeg_video_decode_motion(s, f_code, 0), 65535) << "marker of a code that gives no vector";
    }
}

TEST(Mpeg12MacroblockTest, SkippedMacroblocks) {
    // P: zero forward vector, predictors cleared, same-parity field in field pictures.
    for (int structure : {3, 2}) {
        SCOPED_TRACE(structure);
        Picture2 p;
        p.type = PictureType::Predicted;
        p.structure = structure;
        Decoder d(p);
        MpegVideoState *s = d.s();
        s->vector_predictors[0][0][0] = 5;
        s->skipped_run = 2;
        s->macroblock_x = 1;
        ASSERT_EQ(mpeg_video_decode_macroblock(s), 0);
        EXPECT_EQ(s->skipped_run, 1);
        EXPECT_TRUE(s->macroblock_skipped);
        EXPECT_EQ(s->vector_directions, VectorDirection::Forward);
        EXPECT_EQ(s->vectors[0][0][0], 0);
        EXPECT_EQ(s->vector_predictors[0][0][0], 0);
        EXPECT_EQ(s->vector_layout, structure == 3 ? VectorLayout::Single : VectorLayout::Field);
        if (structure != 3) {
            EXPECT_EQ(s->field_select[0][0], 1);
        }
        EXPECT_TRUE(s->this_picture.macroblock_types[1] & MacroblockType::Skip);
    }
    // I: refused.
    {
        Picture2 p;
        Decoder d(p);
        d.s()->skipped_run = 1;
        EXPECT_EQ(mpeg_video_decode_macroblock(d.s()), -1);
    }
    // B: the previous macroblock's directions and vectors (MPEG-1 full-pel
    // vectors doubled); refused after an intra macroblock.
    for (bool after_intra : {false, true}) {
        SCOPED_TRACE(after_intra);
        Picture2 p;
        p.type = PictureType::Bidirectional;
        p.codec = CodecIdentifier::Mpeg1Video;
        Decoder d(p);
        MpegVideoState *s = d.s();
        s->full_pel_vectors[1] = 1;
        Writer w;
        if (after_intra) {
            w.code(mpeg12_b_macroblock_type_codes[w.b_type(MacroblockType::Intra4x4)]);
            for (int n = 0; n < 6; n++) {
                w.dc(0, n >= 4);
                w.end_of_block(false);
            }
        } else {
            w.code(mpeg12_b_macroblock_type_codes[w.b_type(BACKWARD)]);
            w.motion(3, 1);
            w.motion(-2, 1);
        }
        ASSERT_EQ(d.macroblock(w), 0);
        s->macroblock_x = 1;
        s->skipped_run = 1;
        if (after_intra) {
            EXPECT_EQ(mpeg_video_decode_macroblock(s), -1);
            continue;
        }
        ASSERT_EQ(mpeg_video_decode_macroblock(s), 0);
        EXPECT_EQ(s->vector_directions, VectorDirection::Backward);
        EXPECT_EQ(s->vectors[1][0][0], 6);
        EXPECT_EQ(s->vectors[1][0][1], -4);
        EXPECT_FALSE(s->macroblock_skipped);
        EXPECT_EQ(s->this_picture.macroblock_types[1] & (FORWARD | BACKWARD), BACKWARD);
    }
}

TEST(Mpeg12MacroblockTest, CodedBlockPatternsOf420And422) {
    struct Case {
        int chroma_format, pattern, extra_bits;
        bool ok;
        std::vector<int> coded;  // blocks that must hold a level
    } cases[] = {
        {1, 0x21, 0, true, {0, 5}},
        {1, 0, 0, false, {}},
        {2, 0x01, 2, true, {5, 6}},  // 4:2:2: two more bits for blocks 6 and 7
        {2, 0, 1, true, {7}},        // pattern 0 is fine when the extra bits code blocks
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chroma_format * 100 + c.pattern);
        Picture2 p;
        p.type = PictureType::Predicted;
        p.chroma_format = c.chroma_format;
        Decoder d(p);
        Writer w;
        w.code(mpeg12_p_macroblock_type_codes[w.p_type(FORWARD | PATTERN | MacroblockType::ZeroVector |
                                                       MacroblockType::Size16x16)]);
        w.code(mpeg12_coded_block_pattern_codes[c.pattern]);
        if (c.chroma_format == 2) w.bits(2, c.extra_bits);
        for (size_t i = 0; i < c.coded.size(); i++) {
            w.coefficient(1, 2 + static_cast<int>(i), false, true, true);
            w.end_of_block(false);
        }
        ASSERT_EQ(d.macroblock(w), c.ok ? 0 : -1);
        if (!c.ok) continue;
        const int blocks = c.chroma_format == 2 ? 8 : 6;
        for (int n = 0; n < blocks; n++) {
            bool coded = false;
            for (int b : c.coded) coded |= b == n;
            EXPECT_EQ(d.s()->last_coded_position[n], coded ? 1 : -1) << "block " << n;
        }
    }
}

TEST(Mpeg12MacroblockTest, IntraDcPredictionRestartsAfterNonIntraMacroblocks) {
    for (bool skipped : {false, true}) {
        SCOPED_TRACE(skipped);
        Picture2 p;
        p.type = PictureType::Predicted;
        Decoder d(p);
        MpegVideoState *s = d.s();
        const auto intra = [&](int diff) {
            Writer w;
            w.code(mpeg12_p_macroblock_type_codes[w.p_type(MacroblockType::Intra4x4)]);
            for (int n = 0; n < 6; n++) {
                w.dc(n == 0 ? diff : 0, n >= 4);
                w.end_of_block(false);
            }
            return d.macroblock(w);
        };
        ASSERT_EQ(intra(10), 0);
        EXPECT_EQ(d.level(0, 0), 138 * 8);
        std::memset(s->blocks, 0, 12 * 64 * sizeof *s->blocks);
        ASSERT_EQ(intra(1), 0);  // intra after intra keeps predicting
        EXPECT_EQ(d.level(0, 0), 139 * 8);
        std::memset(s->blocks, 0, 12 * 64 * sizeof *s->blocks);
        s->macroblock_x = 1;
        if (skipped) {
            s->skipped_run = 1;
            ASSERT_EQ(mpeg_video_decode_macroblock(s), 0);
        } else {
            Writer w;
            w.code(mpeg12_p_macroblock_type_codes[w.p_type(FORWARD)]);
            w.motion(1, 1);
            w.motion(0, 1);
            ASSERT_EQ(d.macroblock(w), 0);
        }
        s->macroblock_x = 2;
        ASSERT_EQ(intra(2), 0);
        EXPECT_EQ(d.level(0, 0), 130 * 8);
        EXPECT_EQ(d.level(4, 0), 128 * 8);
    }
}

TEST(Mpeg12MacroblockTest, Mpeg2MismatchControlAndChromaMatrices) {
    // One level 1 at scan index 0 of luma block 0 and of the 4:2:2 block 6
    // (Cb, whose matrix weighs 32): (2 + 1) x scale x W / 32.
    struct Case {
        int quantiser, chroma_format;
        int luma, chroma, luma_last, chroma_last;  // expected coefficients 0 and 63
    } cases[] = {
        {4, 1, 12, 0, 1, 0},   // 12: even sum, the last coefficient turns 1
        {5, 1, 15, 0, 0, 0},   // 15: odd, nothing changes
        {5, 2, 15, 30, 0, 1},  // chroma matrix of 4:2:2: 30, even
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quantiser * 10 + c.chroma_format);
        Picture2 p;
        p.type = PictureType::Predicted;
        p.chroma_format = c.chroma_format;
        Decoder d(p);
        MpegVideoState *s = d.s();
        for (uint16_t &w : s->chroma_inter_quant_matrix) w = 32;
        mpeg_video_set_qscale(s, c.quantiser);
        Writer w;
        w.code(mpeg12_p_macroblock_type_codes[w.p_type(FORWARD | PATTERN | MacroblockType::ZeroVector |
                                                       MacroblockType::Size16x16)]);
        w.code(mpeg12_coded_block_pattern_codes[c.chroma_format == 2 ? 0x20 : 0x20]);
        if (c.chroma_format == 2) w.bits(2, 2);  // block 6
        for (int k = 0; k < (c.chroma_format == 2 ? 2 : 1); k++) {
            w.coefficient(0, 1, false, true, true);
            w.end_of_block(false);
        }
        ASSERT_EQ(d.macroblock(w), 0);
        EXPECT_EQ(d.level(0, 0), c.luma);
        EXPECT_EQ(s->blocks[s->dsp_kit.coefficient_permutation[63]], c.luma_last);
        if (c.chroma_format == 2) {
            EXPECT_EQ(d.level(6, 0), c.chroma);
            EXPECT_EQ(s->blocks[64 * 6 + s->dsp_kit.coefficient_permutation[63]], c.chroma_last);
        }
    }
}

TEST(Mpeg12MacroblockTest, ConcealmentVectorsOfIntraMacroblocks) {
    // Intra macroblocks carry (field select,) x, y and a marker bit before
    // their blocks; both forward predictors take the vector.
    for (int structure : {3, 1}) {
        SCOPED_TRACE(structure);
        Picture2 p;
        p.concealment = 1;
        p.structure = structure;
        p.f_code = 2;
        Decoder d(p);
        MpegVideoState *s = d.s();
        s->vector_predictors[0][0][0] = 4;
        Writer w;
        w.bits(1, 1);                      // intra
        if (structure != 3) w.bits(1, 1);  // field select, not used
        w.motion(3, 2);
        w.motion(-5, 2);
        w.bits(1, 1);  // marker
        for (int n = 0; n < 6; n++) {
            w.dc(0, n >= 4);
            w.end_of_block(false);
        }
        ASSERT_EQ(d.macroblock(w), 0);
        EXPECT_EQ(s->vectors[0][0][0], 7);
        EXPECT_EQ(s->vectors[0][0][1], -5);
        for (int k = 0; k < 2; k++) {
            EXPECT_EQ(s->vector_predictors[0][k][0], 7);
            EXPECT_EQ(s->vector_predictors[0][k][1], -5);
        }
        EXPECT_EQ(bitreader_bits_left(&s->bit_reader) / 8, 0);
        for (int n = 0; n < 6; n++) EXPECT_EQ(s->last_coded_position[n], 0);
    }
}

TEST(Mpeg12MacroblockTest, RunsPastTheBlockEndFailAndLeaveCleanBlocks) {
    Picture2 p;
    p.type = PictureType::Predicted;
    Decoder d(p);
    Writer w;
    w.code(mpeg12_p_macroblock_type_codes[w.p_type(FORWARD | PATTERN | MacroblockType::ZeroVector |
                                                   MacroblockType::Size16x16)]);
    w.code(mpeg12_coded_block_pattern_codes[0x20]);
    w.coefficient(0, 5, false, true, true);
    w.coefficient(40, 1, false, true);
    w.coefficient(30, 1, false, true);  // position 71
    w.end_of_block(false);
    EXPECT_EQ(d.macroblock(w), -1);
    for (int i = 0; i < 12 * 64; i++) ASSERT_EQ(d.s()->blocks[i], 0) << i;
}

// A slice of intra macroblocks with DC levels only, in one row of a 64x32 picture.
std::vector<uint8_t> dc_slice(int start_column, int columns, int quantiser, bool end_code) {
    Writer w;
    w.bits(5, quantiser);
    w.bits(1, 0);
    w.increment(start_column + 1);
    for (int x = 0; x < columns; x++) {
        if (x) w.increment(1);
        w.bits(1, 1);
        for (int n = 0; n < 6; n++) {
            w.dc(n < 4 ? (x == 0 && n == 0 ? 8 : 0) : 0, n >= 4);
            w.end_of_block(false);
        }
    }
    if (end_code) w.slice_end();
    const int size = w.finish();
    return std::vector<uint8_t>(w.buffer, w.buffer + size + 8);
}

TEST(Mpeg12SliceTest, IntraSliceFillsItsMacroblocksAndStopsBeforeTheNextStartCode) {
    Picture2 p;
    Decoder d(p, 64, 32);
    MpegVideoState *s = d.s();
    std::vector<uint8_t> data = dc_slice(1, 3, 4, true);
    const uint8_t *ptr = data.data();
    ASSERT_EQ(mpeg_video_decode_slice(s, 1, &ptr, static_cast<int>(data.size())), 0);
    // The pointer rests at or before the next start code's first byte.
    const uint8_t *code = data.data() + (data.size() - 8 - 4);
    EXPECT_LE(ptr, code);
    EXPECT_GE(ptr, code - 2);
    EXPECT_EQ(s->slice_start_x, 1);
    EXPECT_EQ(s->slice_start_y, 1);
    EXPECT_EQ(s->macroblock_x, 0);  // the row was finished
    EXPECT_EQ(s->macroblock_y, 2);
    // DC 128 + 8 in luma block 0 of the first macroblock: (136 * 8) / 8 samples.
    const Picture &pic = s->this_picture.picture;
    EXPECT_EQ(pic.planes[0][16 * pic.line_sizes[0] + 16], 136);
    EXPECT_EQ(pic.planes[0][16 * pic.line_sizes[0] + 16 + 8], 136);
    EXPECT_EQ(pic.planes[0][24 * pic.line_sizes[0] + 40], 136);
    EXPECT_EQ(pic.planes[1][8 * pic.line_sizes[1] + 8], 128);
}

// Matrices may change between slices (a quant matrix extension before a
// picture) at an unchanged quantiser; the next slice dequantises with the new ones.
TEST(Mpeg12SliceTest, MatricesChangedBetweenSlicesTakeEffect) {
    Picture2 p;
    Decoder d(p, 64, 32);
    MpegVideoState *s = d.s();
    Writer w;
    w.bits(5, 4);
    w.bits(1, 0);
    w.increment(1);
    w.bits(1, 1);  // intra
    for (int n = 0; n < 6; n++) {
        w.dc(0, n >= 4);
        if (n == 0) w.coefficient(0, 5, false, true);
        w.end_of_block(false);
    }
    w.slice_end();
    const int size = w.finish();
    auto first_row = [&](int weight) {
        for (uint16_t &m : s->intra_quant_matrix) m = static_cast<uint16_t>(weight);
        const uint8_t *ptr = w.buffer;
        EXPECT_EQ(mpeg_video_decode_slice(s, 0, &ptr, size), 0);
        const uint8_t *row = s->this_picture.picture.planes[0];
        return std::vector<int>(row, row + 8);
    };
    const std::vector<int> flat = first_row(16), steep = first_row(32), again = first_row(16);
    EXPECT_EQ(again, flat);
    // A first horizontal coefficient twice as large: the row's slope doubles.
    EXPECT_NEAR(steep[0] - steep[7], 2 * (flat[0] - flat[7]), 2);
    EXPECT_GT(flat[0] - flat[7], 10);
}

// An MPEG-2 slice ends with its row. One that runs on (damage) fails at the
// row's end without writing a macroblock of the next row, which belongs to
// another slice and, decoded in parallel, to another job; an MPEG-1 slice
// may go on into the next row.
TEST(Mpeg12SliceTest, Mpeg2SlicesStayInTheirRow) {
    struct Case {
        int codec, columns, result;
        bool next_row_written;
    };
    const Case cases[] = {
        {CodecIdentifier::Mpeg2Video, 4, 0, false},
        {CodecIdentifier::Mpeg2Video, 6, -1, false},
        {CodecIdentifier::Mpeg1Video, 6, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.columns);
        Picture2 p;
        p.codec = c.codec;
        Decoder d(p, 64, 32);
        MpegVideoState *s = d.s();
        const Picture &pic = s->this_picture.picture;
        for (int y = 16; y < 32; y++) std::memset(pic.planes[0] + y * pic.line_sizes[0], 7, 64);
        std::vector<uint8_t> data = dc_slice(0, c.columns, 4, true);
        const uint8_t *ptr = data.data();
        EXPECT_EQ(mpeg_video_decode_slice(s, 0, &ptr, static_cast<int>(data.size())), c.result);
        EXPECT_EQ(pic.planes[0][16 * pic.line_sizes[0]] != 7, c.next_row_written);
        EXPECT_EQ(pic.planes[0][16 * pic.line_sizes[0] + 16] != 7, c.next_row_written);
        EXPECT_EQ(pic.planes[0][0], 136);
    }
}

TEST(Mpeg12SliceTest, VectorsOutsideThePictureAreHeldAtItsEdge) {
    // A P slice of one row: macroblock 0 points 10 samples left of the
    // picture, macroblock 3 (the last column) 12.5 samples right of it.
    Picture2 p;
    p.type = PictureType::Predicted;
    p.f_code = 3;
    Decoder d(p, 64, 16);
    MpegVideoState *s = d.s();
    Picture &ref = s->previous_picture.picture;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 64; x++) ref.planes[0][y * ref.line_sizes[0] + x] = static_cast<uint8_t>(3 * x + y);
    Writer w;
    w.bits(5, 4);
    w.bits(1, 0);
    w.increment(1);
    w.code(mpeg12_p_macroblock_type_codes[w.p_type(FORWARD)]);
    w.motion(-20, 3);
    w.motion(0, 3);
    w.increment(3);  // two skipped macroblocks, then the last column
    w.code(mpeg12_p_macroblock_type_codes[w.p_type(FORWARD)]);
    w.motion(45, 3);  // against the predictor -20: +25 half samples
    w.motion(0, 3);
    w.slice_end();
    const int size = w.finish();
    const uint8_t *ptr = w.buffer;
    ASSERT_EQ(mpeg_video_decode_slice(s, 0, &ptr, size + 8), 0);
    const Picture &out = s->this_picture.picture;
    for (int y = 0; y < 16; y++)
        for (int x : {0, 15, 48, 63})  // both held where they fit: columns 0..15 and 48..63
            EXPECT_EQ(out.planes[0][y * out.line_sizes[0] + x], ref.planes[0][y * ref.line_sizes[0] + x]) << x << "," << y;
}

TEST(Mpeg12SliceTest, DPicturesHoldDcCoefficientsOnly) {
    Picture2 p;
    p.codec = CodecIdentifier::Mpeg1Video;
    p.type = 4;  // picture_coding_type of D pictures
    Decoder d(p, 32, 16);
    MpegVideoState *s = d.s();
    // Two macroblocks: luma DC +16 then -8 (predicted across both), chroma +4;
    // each macroblock closes with its end bit; then a missing end bit fails.
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        Writer w;
        w.bits(5, 4);
        w.bits(1, 0);
        w.increment(1);
        for (int x = 0; x < 2; x++) {
            if (x) w.increment(1);
            w.bits(1, 1);  // macroblock type: intra
            for (int n = 0; n < 6; n++) w.dc(n < 4 ? (n == 0 ? (x ? -8 : 16) : 0) : (x ? 0 : 4), n >= 4);
            w.bits(1, damaged && x == 1 ? 0 : 1);
        }
        w.slice_end();
        const int size = w.finish();
        const uint8_t *ptr = w.buffer;
        ASSERT_EQ(mpeg_video_decode_slice(s, 0, &ptr, size + 8), damaged ? -1 : 0);
        if (damaged) continue;
        const Picture &out = s->this_picture.picture;
        EXPECT_EQ(out.planes[0][5 * out.line_sizes[0] + 5], 144);
        EXPECT_EQ(out.planes[0][12 * out.line_sizes[0] + 20], 136);
        EXPECT_EQ(out.planes[1][3 * out.line_sizes[1] + 3], 132);
        EXPECT_EQ(out.planes[2][3 * out.line_sizes[1] + 11], 132);
    }
}

TEST(Mpeg12SliceTest, DamagedSlicesFailWithoutMovingThePointer) {
    struct Case {
        const char *name;
        int row;
        std::vector<uint8_t> data;
    } cases[] = {
        {"row past the picture", 2, dc_slice(0, 1, 4, true)},
        {"quantiser 0", 0, dc_slice(0, 1, 0, true)},
        {"first column past the row", 0, dc_slice(4, 1, 4, true)},
        {"escape right before the end code", 0, [] {
             Writer w;
             w.bits(5, 4);
             w.bits(1, 0);
             w.increment(1);
             w.bits(1, 1);
             for (int n = 0; n < 6; n++) {
                 w.dc(0, n >= 4);
                 w.end_of_block(false);
             }
             w.code(mpeg12_address_increment_codes[MPEG12_ADDRESS_ESCAPE]);
             w.slice_end();
             const int size = w.finish();
             return std::vector<uint8_t>(w.buffer, w.buffer + size + 8);
         }()},
        {"trailing garbage after the last row", 1, [] {
             std::vector<uint8_t> v = dc_slice(3, 1, 4, false);
             v.insert(v.end() - 8, {0xFF, 0xFF, 0xFF});
             return v;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Picture2 p;
        Decoder d(p, 64, 32);
        const uint8_t *ptr = c.data.data();
        EXPECT_EQ(mpeg_video_decode_slice(d.s(), c.row, &ptr, static_cast<int>(c.data.size())), -1);
        EXPECT_EQ(ptr, c.data.data());
    }
}

TEST(Mpeg12SliceTest, FieldPicturesRefuseRowsOfTheOtherHalf) {
    Picture2 p;
    p.structure = 1;
    Decoder d(p, 64, 64);
    std::vector<uint8_t> data = dc_slice(0, 4, 4, true);
    const uint8_t *ptr = data.data();
    EXPECT_EQ(mpeg_video_decode_slice(d.s(), 2, &ptr, static_cast<int>(data.size())), -1);
    EXPECT_EQ(mpeg_video_decode_slice(d.s(), 1, &ptr, static_cast<int>(data.size())), 0);
    // Field row 1 of the top field is frame lines 32, 34, ... 62.
    const Picture &frame = d.s()->this_picture_ref->picture;
    EXPECT_EQ(frame.planes[0][32 * frame.line_sizes[0]], 136);
    EXPECT_EQ(frame.planes[0][46 * frame.line_sizes[0]], 136);
}

TEST(Mpeg12SliceTest, JobsShareTheRowsInShrinkingBandsAndIgnoreSlicesPastThePicture) {
    Picture2 p;
    Decoder d(p, 64, 576);  // 36 rows
    MpegVideoState *s = d.s();
    d.f.session->worker_count = 4;
    // A few bands a worker, so that threads the system keeps waiting hold
    // back little; the last ones of a single row, so that no thread is left
    // finishing a large band while the others wait.
    const int n = mpeg_video_slice_band_count(d.f.session);
    ASSERT_EQ(n, 4 * MPEG_VIDEO_BANDS_PER_WORKER);
    for (int j = 1; j < n; j++) s->slice_contexts[j] = mpeg_video_alloc_slice_context();
    uint8_t data[16] = {};
    int count = 0;
    std::vector<int> opened;
    for (int row = 0; row < 40; row++) {
        const int r = mpeg_video_open_slice_job(s, &count, row, data, data + sizeof data);
        ASSERT_GE(r, 0);
        if (r) opened.push_back(row);
    }
    const std::vector<int> expected{0, 6, 11, 16, 20, 24, 27, 30, 32, 34, 35};
    EXPECT_EQ(opened, expected);
    ASSERT_EQ(count, static_cast<int>(expected.size()));
    for (int j = 0; j < count; j++) {
        const MpegVideoState *job = j ? s->slice_contexts[j] : s;
        EXPECT_EQ(job->first_row, expected[j]);
        EXPECT_EQ(job->end_row, j + 1 < count ? expected[j + 1] : 36);
    }
    EXPECT_EQ(s->slice_contexts[2]->this_picture.picture.planes[0], s->this_picture.picture.planes[0]);
    EXPECT_NE(s->slice_contexts[2]->blocks, s->blocks);
    for (int j = 1; j < n; j++) mpeg_video_free_slice_context(&s->slice_contexts[j]);
}

TEST(Mpeg12SliceTest, DeferredJobsTakeThePictureWhenRefreshedAndKeepTheirBands) {
    Picture2 p;
    Decoder d(p, 64, 576);
    MpegVideoState *s = d.s();
    d.f.session->worker_count = 4;
    const int n = mpeg_video_slice_band_count(d.f.session);
    for (int j = 1; j < n; j++) s->slice_contexts[j] = mpeg_video_alloc_slice_context();
    uint8_t data[16] = {};
    int count = 0;
    // A first picture sizes every job state (not ready: refreshed on opening).
    for (int row = 0; row < 36; row++) ASSERT_GE(mpeg_video_open_slice_job(s, &count, row, data, data + 16, true), 0);
    MpegVideoState *job = s->slice_contexts[3];
    ASSERT_TRUE(mpeg_video_slice_job_ready(job, s));
    uint8_t *const planes = s->this_picture.picture.planes[0];
    int16_t *const blocks = job->blocks;

    // The next picture: a ready job is only given its band when opened.
    s->this_picture.picture.planes[0] = planes + 16;
    s->intra_quant_matrix[5] = 77;
    uint8_t next[16] = {};
    count = 0;
    for (int row = 0; row < 36; row++) ASSERT_GE(mpeg_video_open_slice_job(s, &count, row, next, next + 16, true), 0);
    EXPECT_EQ(job->this_picture.picture.planes[0], planes);
    EXPECT_EQ(job->first_row, 16);
    EXPECT_EQ(job->end_row, 20);
    mpeg_video_refresh_slice_job(job, s);
    EXPECT_EQ(job->this_picture.picture.planes[0], planes + 16);
    EXPECT_EQ(job->intra_quant_matrix[5], 77);
    EXPECT_EQ(job->first_row, 16);
    EXPECT_EQ(job->end_row, 20);
    EXPECT_EQ(job->bit_reader.data, next);
    EXPECT_EQ(job->blocks, blocks);
    EXPECT_EQ(job->slice_contexts[1], nullptr);
    s->this_picture.picture.planes[0] = planes;
    for (int j = 1; j < n; j++) mpeg_video_free_slice_context(&s->slice_contexts[j]);
}

TEST(Mpeg12SliceTest, BandsAreCappedByTheJobStates) {
    CodecSession session{};
    for (const auto &[workers, bands] : std::vector<std::pair<int, int>>{
             {0, 1}, {1, 1}, {2, 2 * MPEG_VIDEO_BANDS_PER_WORKER}, {64, MPEG_VIDEO_MAX_SLICE_THREADS}}) {
        session.worker_count = workers;
        EXPECT_EQ(mpeg_video_slice_band_count(&session), bands) << workers;
    }
    EXPECT_EQ(mpeg_video_slice_band_count(nullptr), 1);
}

}  // namespace
