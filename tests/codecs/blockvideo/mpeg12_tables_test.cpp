#include "codecs/blockvideo/mpeg12_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codecs/blockvideo/mpeg_video_state.h"

namespace {

struct Code {
    uint32_t code;
    int length;
};

struct TableCase {
    const char *name;
    std::vector<Code> codes;
    const VlcTable *vlc;
    int index_bits;
    // Kraft sum of the codes as a fraction of 2^16 (a sign bit after a code
    // splits its space without changing it); the standard leaves exactly
    // these code spaces unused.
    uint32_t kraft_of_65536;
};

std::vector<Code> of(const Mpeg12Code *codes, int count) {
    std::vector<Code> v;
    for (int i = 0; i < count; ++i) v.push_back({codes[i].code, codes[i].length});
    return v;
}

std::vector<Code> of_pairs(const uint16_t (*codes)[2], int count) {
    std::vector<Code> v;
    for (int i = 0; i < count; ++i) v.push_back({codes[i][0], codes[i][1]});
    return v;
}

bool is_prefix(const Code &a, const Code &b) {
    return a.length <= b.length && (b.code >> (b.length - a.length)) == a.code;
}

std::vector<TableCase> table_cases() {
    EXPECT_EQ(init_mpeg1_decoder_vlcs(), 0);
    return {
        // 0000 0001 001..110 and 0000 0010 start nothing.
        {"address increment", of(mpeg12_address_increment_codes, MPEG12_ADDRESS_INCREMENT_COUNT),
         &mpeg12_address_increment_vlc, MPEG12_ADDRESS_VLC_BITS, 65536 - 14 * 32},
        {"P macroblock type", of(mpeg12_p_macroblock_type_codes, MPEG12_P_MACROBLOCK_TYPES),
         &mpeg12_p_macroblock_type_vlc, MPEG12_MACROBLOCK_TYPE_VLC_BITS, 65536 - 1024},
        {"B macroblock type", of(mpeg12_b_macroblock_type_codes, MPEG12_B_MACROBLOCK_TYPES),
         &mpeg12_b_macroblock_type_vlc, MPEG12_MACROBLOCK_TYPE_VLC_BITS, 65536 - 1024},
        // Only 0000 0000 0 is forbidden.
        {"coded block pattern", of(mpeg12_coded_block_pattern_codes, 64), &mpeg12_coded_block_pattern_vlc,
         MPEG12_PATTERN_VLC_BITS, 65536 - 128},
        // 0000 000 and 0000 0010 start nothing.
        {"motion code", of(mpeg12_motion_codes, MPEG12_MOTION_CODES), &mpeg12_motion_vlc, MPEG12_MOTION_VLC_BITS,
         65536 - 512 - 256},
        {"DC size luma", of(mpeg12_dc_size_luma_codes, MPEG12_DC_SIZES), &mpeg12_dc_size_luma_vlc, MPEG12_DC_VLC_BITS,
         65536},
        {"DC size chroma", of(mpeg12_dc_size_chroma_codes, MPEG12_DC_SIZES), &mpeg12_dc_size_chroma_vlc,
         MPEG12_DC_VLC_BITS, 65536},
        {"dmvector", of(mpeg12_dmvector_codes, 3), nullptr, 0, 65536},
        {"I macroblock type", of(mpeg12_i_macroblock_type_codes, 2), nullptr, 0, 65536 - 16384},
    };
}

// In units of 2^-32.
uint64_t kraft(const std::vector<Code> &codes) {
    uint64_t sum = 0;
    for (const Code &c : codes) sum += uint64_t{1} << (32 - c.length);
    return sum;
}

// Writes code, then a trailer, and reads it back with table.
int read_back(const Code &c, uint32_t trailer, const VlcTable *table, int *consumed) {
    uint8_t buf[16] = {};
    BitWriter w;
    bitwriter_init(&w, buf, sizeof buf);
    bitwriter_put_bits(&w, c.length, c.code);
    bitwriter_put_bits(&w, 24, trailer);
    bitwriter_flush(&w);
    BitReader r;
    EXPECT_EQ(bitreader_init(&r, buf, sizeof buf), 0);
    const int symbol = bitreader_read_vlc(&r, table);
    *consumed = bitreader_position(&r);
    return symbol;
}

TEST(Mpeg12TablesTest, CodeTablesArePrefixFreeWithTheStandardsCodeSpace) {
    for (const TableCase &t : table_cases()) {
        for (size_t i = 0; i < t.codes.size(); ++i) {
            ASSERT_GE(t.codes[i].length, 1) << t.name << " " << i;
            ASSERT_LE(t.codes[i].length, 16) << t.name << " " << i;
            ASSERT_LT(t.codes[i].code, 1u << t.codes[i].length) << t.name << " " << i;
            for (size_t j = 0; j < t.codes.size(); ++j) {
                if (i == j) continue;
                EXPECT_FALSE(is_prefix(t.codes[i], t.codes[j])) << t.name << " " << i << " " << j;
            }
        }
        EXPECT_EQ(kraft(t.codes), uint64_t{t.kraft_of_65536} << 16) << t.name;
    }
}

TEST(Mpeg12TablesTest, EveryCodeDecodesToItsSymbol) {
    for (const TableCase &t : table_cases()) {
        if (!t.vlc) continue;
        ASSERT_NE(t.vlc->entries, nullptr) << t.name;
        EXPECT_EQ(t.vlc->index_bits, t.index_bits) << t.name;
        for (int i = 0; i < (int)t.codes.size(); ++i)
            for (uint32_t trailer : {0u, 0xFFFFFFu, 0x5A5A5Au}) {
                int consumed = 0;
                EXPECT_EQ(read_back(t.codes[i], trailer, t.vlc, &consumed), i) << t.name << " code " << i;
                EXPECT_EQ(consumed, t.codes[i].length) << t.name << " code " << i;
            }
    }
    // Rows as printed: increment 33 is 0000 0011 000, the escape 0000 0001
    // 000, pattern 60 is 111, motion code 16 is 0000 0011 00(s), chroma DC
    // size 11 is 1111 1111 11.
    EXPECT_EQ(mpeg12_address_increment_codes[32].code, 0x18);
    EXPECT_EQ(mpeg12_address_increment_codes[MPEG12_ADDRESS_ESCAPE].code, 0x08);
    EXPECT_EQ(mpeg12_address_increment_codes[MPEG12_ADDRESS_ESCAPE].length, 11);
    EXPECT_EQ(mpeg12_coded_block_pattern_codes[60].code, 7);
    EXPECT_EQ(mpeg12_motion_codes[16].code, 0x0C);
    EXPECT_EQ(mpeg12_dc_size_chroma_codes[11].code, 0x3FF);
}

// Eight zero bits end a slice; the first zero bits of a start code (followed
// by more zeros) still read as the end, not as an increment.
TEST(Mpeg12TablesTest, StartCodePrefixReadsAsSliceEnd) {
    ASSERT_EQ(init_mpeg1_decoder_vlcs(), 0);
    const uint8_t start[8] = {0x00, 0x00, 0x01, 0x05};
    BitReader r;
    ASSERT_EQ(bitreader_init(&r, start, sizeof start), 0);
    EXPECT_EQ(bitreader_read_vlc(&r, &mpeg12_address_increment_vlc), MPEG12_ADDRESS_END);
    EXPECT_EQ(bitreader_position(&r), 8);
    // Motion, pattern and DC tables refuse an all-zero string.
    for (const VlcTable *t : {&mpeg12_motion_vlc, &mpeg12_coded_block_pattern_vlc, &mpeg12_p_macroblock_type_vlc}) {
        ASSERT_EQ(bitreader_init(&r, start, sizeof start), 0);
        EXPECT_EQ(bitreader_read_vlc(&r, t), -1);
    }
}

// The macroblock type words follow B-3 and B-4: a table of the standard's
// columns (quant, forward, backward, pattern, intra) by code.
TEST(Mpeg12TablesTest, MacroblockTypeWordsFollowTheStandardsColumns) {
    struct Row {
        const char *code;
        bool quant, forward, backward, pattern, intra;
    };
    const Row p_rows[] = {{"1", 0, 1, 0, 1, 0},     {"01", 0, 0, 0, 1, 0},    {"001", 0, 1, 0, 0, 0},
                          {"00011", 0, 0, 0, 0, 1}, {"00010", 1, 1, 0, 1, 0}, {"00001", 1, 0, 0, 1, 0},
                          {"000001", 1, 0, 0, 0, 1}};
    const Row b_rows[] = {{"10", 0, 1, 1, 0, 0},     {"11", 0, 1, 1, 1, 0},    {"010", 0, 0, 1, 0, 0},
                          {"011", 0, 0, 1, 1, 0},    {"0010", 0, 1, 0, 0, 0},  {"0011", 0, 1, 0, 1, 0},
                          {"00011", 0, 0, 0, 0, 1},  {"00010", 1, 1, 1, 1, 0}, {"000011", 1, 1, 0, 1, 0},
                          {"000010", 1, 0, 1, 1, 0}, {"000001", 1, 0, 0, 0, 1}};
    auto check = [](const Row *rows, int n, const Mpeg12Code *codes, const uint32_t *words, bool p) {
        for (int i = 0; i < n; ++i) {
            uint32_t code = 0;
            int len = 0;
            for (const char *c = rows[i].code; *c; ++c, ++len) code = code << 1 | (*c == '1');
            EXPECT_EQ(codes[i].code, code) << rows[i].code;
            EXPECT_EQ(codes[i].length, len) << rows[i].code;
            const uint32_t w = words[i];
            EXPECT_EQ(!!(w & MacroblockType::Quantiser), rows[i].quant) << rows[i].code;
            EXPECT_EQ(!!(w & MacroblockType::BlockPattern), rows[i].pattern) << rows[i].code;
            EXPECT_EQ(!!(w & MacroblockType::AnyIntra), rows[i].intra) << rows[i].code;
            EXPECT_EQ(!!(w & MacroblockType::Backward), rows[i].backward) << rows[i].code;
            // P macroblocks without motion compensation predict from the
            // forward reference with a zero vector.
            const bool zero_vector = p && !rows[i].forward && !rows[i].intra;
            EXPECT_EQ(!!(w & MacroblockType::ZeroVector), zero_vector) << rows[i].code;
            EXPECT_EQ(!!(w & MacroblockType::Forward), rows[i].forward || zero_vector) << rows[i].code;
        }
    };
    check(p_rows, MPEG12_P_MACROBLOCK_TYPES, mpeg12_p_macroblock_type_codes, mpeg12_p_macroblock_types, true);
    check(b_rows, MPEG12_B_MACROBLOCK_TYPES, mpeg12_b_macroblock_type_codes, mpeg12_b_macroblock_types, false);
}

// Both coefficient tables: prefix-free with their sign bits, the standard's
// code space (table zero leaves only twelve zero bits unused; table one also
// the codes whose pairs it moved to shorter words), and every entry decodes.
TEST(Mpeg12TablesTest, CoefficientTablesDecodeEveryEntry) {
    ASSERT_EQ(init_mpeg1_decoder_vlcs(), 0);
    struct {
        const char *name;
        const RunLevelTable *rl;
        const uint16_t (*codes)[2];
        uint64_t unused_of_4096;
    } tables[] = {{"table zero", &mpeg1_run_level_table, mpeg1_run_level_codes, 1},
                  {"table one", &mpeg2_run_level_table, mpeg2_run_level_codes, 1 + 6 + 2}};
    for (auto &t : tables) {
        const std::vector<Code> codes = of_pairs(t.codes, MPEG12_RUN_LEVEL_COUNT + 2);
        for (size_t i = 0; i < codes.size(); ++i) {
            for (size_t j = 0; j < codes.size(); ++j) {
                if (i == j) continue;
                EXPECT_FALSE(is_prefix(codes[i], codes[j])) << t.name << " " << i << " " << j;
            }
        }
        EXPECT_EQ(kraft(codes), (uint64_t{4096} - t.unused_of_4096) << 20) << t.name;

        ASSERT_NE(t.rl->level_vlc[0], nullptr) << t.name;
        EXPECT_EQ(t.rl->count, MPEG12_RUN_LEVEL_COUNT);
        for (int i = 0; i < (int)codes.size(); ++i) {
            uint8_t buf[16] = {};
            BitWriter w;
            bitwriter_init(&w, buf, sizeof buf);
            bitwriter_put_bits(&w, codes[i].length, codes[i].code);
            bitwriter_put_bits(&w, 16, 0xA5A5);
            bitwriter_flush(&w);
            BitReader r;
            ASSERT_EQ(bitreader_init(&r, buf, sizeof buf), 0);
            int level, run;
            bitreader_read_run_level(&r, t.rl->level_vlc[0], RUN_LEVEL_VLC_BITS, &level, &run);
            EXPECT_EQ(bitreader_position(&r), codes[i].length) << t.name << " " << i;
            if (i == MPEG12_RUN_LEVEL_ESCAPE) {
                EXPECT_EQ(run, MPEG12_RUN_ESCAPE);
                EXPECT_EQ(level, 0);
            } else if (i == MPEG12_RUN_LEVEL_END_OF_BLOCK) {
                EXPECT_EQ(run, 0);
                EXPECT_EQ(level, MPEG12_LEVEL_END_OF_BLOCK);
            } else {
                EXPECT_EQ(run, mpeg12_run_level_runs[i] + 1) << t.name << " " << i;
                EXPECT_EQ(level, mpeg12_run_level_levels[i]) << t.name << " " << i;
            }
        }
        // Twelve zero bits start no code: the run carries the position past 63.
        const uint8_t zeros[8] = {};
        BitReader r;
        ASSERT_EQ(bitreader_init(&r, zeros, sizeof zeros), 0);
        int level, run;
        bitreader_read_run_level(&r, t.rl->level_vlc[0], RUN_LEVEL_VLC_BITS, &level, &run);
        EXPECT_GE(run, 65) << t.name;
        EXPECT_EQ(level, RUN_LEVEL_MAX_LEVEL) << t.name;
    }
    // Rows as printed in B-14 and B-15.
    const struct {
        const uint16_t (*codes)[2];
        int run, level;
        uint16_t code, length;
    } rows[] = {
        {mpeg1_run_level_codes, 0, 1, 0x3, 2},    {mpeg1_run_level_codes, 31, 1, 0x1B, 16},
        {mpeg1_run_level_codes, 0, 40, 0x10, 15}, {mpeg1_run_level_codes, 6, 3, 0x14, 16},
        {mpeg2_run_level_codes, 0, 1, 0x2, 2},    {mpeg2_run_level_codes, 0, 15, 0xFF, 8},
        {mpeg2_run_level_codes, 16, 1, 0xD, 10},  {mpeg2_run_level_codes, 9, 1, 0x78, 7},
    };
    for (auto &row : rows) {
        int i = 0;
        while (i < MPEG12_RUN_LEVEL_COUNT &&
               (mpeg12_run_level_runs[i] != row.run || mpeg12_run_level_levels[i] != row.level))
            ++i;
        ASSERT_LT(i, MPEG12_RUN_LEVEL_COUNT);
        EXPECT_EQ(row.codes[i][0], row.code) << row.run << "/" << row.level;
        EXPECT_EQ(row.codes[i][1], row.length) << row.run << "/" << row.level;
    }
    EXPECT_EQ(mpeg2_run_level_codes[MPEG12_RUN_LEVEL_END_OF_BLOCK][0], 0x6);
    EXPECT_EQ(mpeg1_run_level_codes[MPEG12_RUN_LEVEL_END_OF_BLOCK][0], 0x2);
}

// The block decoders' one-lookup tables against the code tables: every
// code with either sign (and any bits after it) gives its run, signed level
// and length; the escape, the end of block, the first code of a non-intra
// block and bits that start no code give their markers; every index that
// no code covers is marked so.
TEST(Mpeg12TablesTest, BlockTablesGiveEveryCodeInOneLookup) {
    const Mpeg12BlockTables &t = mpeg12_block_tables;
    struct Lookup {
        Mpeg12CoefficientEntry entry;
        bool long_code;
    };
    // The entry for the 32 bits that follow, as the block decoder finds it.
    auto lookup = [](const Mpeg12CoefficientTable &table, const Mpeg12CoefficientEntry *short_codes, uint32_t bits) {
        const Mpeg12CoefficientEntry e = short_codes[bits >> (32 - MPEG12_SHORT_CODE_BITS)];
        if (e.advance != MPEG12_ADVANCE_LONG) return Lookup{e, false};
        return Lookup{table.long_codes[(bits << 6) >> (32 - MPEG12_LONG_CODE_BITS)], true};
    };
    struct {
        const char *name;
        const Mpeg12CoefficientTable *table;
        const Mpeg12CoefficientEntry *short_codes;
        const uint16_t (*codes)[2];
        bool intra, first;
    } cases[] = {
        {"intra table zero", &t.intra[0], t.intra[0].short_codes, mpeg1_run_level_codes, true, false},
        {"intra table one", &t.intra[1], t.intra[1].short_codes, mpeg2_run_level_codes, true, false},
        {"non-intra", &t.inter, t.inter.short_codes, mpeg1_run_level_codes, false, false},
        {"first non-intra", &t.inter, t.first_inter, mpeg1_run_level_codes, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t covered = 0;  // in units of 2^-32 of the code space
        for (int i = 0; i < MPEG12_RUN_LEVEL_COUNT + 2; ++i) {
            const uint32_t code = c.codes[i][0];
            const int length = c.codes[i][1];
            const bool special = i >= MPEG12_RUN_LEVEL_COUNT;
            // "1s" replaces the codes starting with 1 at a non-intra block's first code.
            if (c.first && (code >> (length - 1)) == 1) continue;
            for (uint32_t sign = 0; sign < (special ? 1u : 2u); ++sign) {
                const int bits_used = special ? length : length + 1;
                const uint32_t word = special ? code : code << 1 | sign;
                covered += uint64_t{1} << (32 - bits_used);
                for (uint32_t trailer : {0u, 0xFFFFFFFFu, 0x5A5A5A5Au}) {
                    const uint32_t bits = word << (32 - bits_used) | trailer >> bits_used;
                    const Lookup l = lookup(*c.table, c.short_codes, bits);
                    const Mpeg12CoefficientEntry e = l.entry;
                    SCOPED_TRACE(i);
                    // Codes of six leading zeros, and only those, take the second lookup.
                    EXPECT_EQ(l.long_code, bits < 1u << 26);
                    EXPECT_EQ(e.length, bits_used);
                    if (i == MPEG12_RUN_LEVEL_ESCAPE) {
                        EXPECT_EQ(e.advance, MPEG12_ADVANCE_ESCAPE);
                    } else if (i == MPEG12_RUN_LEVEL_END_OF_BLOCK) {
                        EXPECT_EQ(e.advance, MPEG12_ADVANCE_END);
                    } else {
                        const int level = mpeg12_run_level_levels[i];
                        const int value = c.intra ? 2 * level : 2 * level + 1;
                        EXPECT_EQ(e.advance, mpeg12_run_level_runs[i] + 1);
                        EXPECT_EQ(e.value, sign ? -value : value);
                        EXPECT_EQ(e.bias, sign ? 31 : 0);
                    }
                }
            }
        }
        if (c.first) {
            for (uint32_t sign = 0; sign < 2; ++sign) {
                const Mpeg12CoefficientEntry e = lookup(*c.table, c.short_codes, (2 | sign) << 30).entry;
                EXPECT_EQ(e.length, 2);
                EXPECT_EQ(e.advance, 1);
                EXPECT_EQ(e.value, sign ? -3 : 3);
                EXPECT_EQ(e.bias, sign ? 31 : 0);
            }
            covered += uint64_t{1} << 31;
        }
        // Whatever no code covers is marked as starting none.
        uint64_t marked = 0;
        for (int k = 0; k < 1 << MPEG12_SHORT_CODE_BITS; ++k) {
            const Mpeg12CoefficientEntry &e = c.short_codes[k];
            if (e.advance == MPEG12_ADVANCE_LONG) {
                EXPECT_LT(k, 1 << (MPEG12_SHORT_CODE_BITS - 6));
                continue;
            }
            if (e.advance == MPEG12_ADVANCE_NONE) {
                EXPECT_EQ(e.length, 0);
                marked += uint64_t{1} << (32 - MPEG12_SHORT_CODE_BITS);
            }
        }
        for (const Mpeg12CoefficientEntry &e : c.table->long_codes)
            if (e.advance == MPEG12_ADVANCE_NONE) marked += uint64_t{1} << (32 - 6 - MPEG12_LONG_CODE_BITS);
        EXPECT_EQ(covered + marked, uint64_t{1} << 32);
        // Twelve zero bits start no code.
        EXPECT_EQ(lookup(*c.table, c.short_codes, 0).entry.advance, MPEG12_ADVANCE_NONE);
        EXPECT_EQ(lookup(*c.table, c.short_codes, 0x000FFFFF).entry.advance, MPEG12_ADVANCE_NONE);
    }
    // DC sizes: every code, whatever follows it.
    for (int component = 0; component < 2; ++component) {
        const Mpeg12Code *codes = component ? mpeg12_dc_size_chroma_codes : mpeg12_dc_size_luma_codes;
        for (int size = 0; size < MPEG12_DC_SIZES; ++size) {
            const int shift = MPEG12_DC_SIZE_BITS - codes[size].length;
            for (uint32_t trailer : {0u, (1u << shift) - 1}) {
                const Mpeg12DcSizeEntry e = t.dc_sizes[component][(uint32_t{codes[size].code} << shift) | trailer];
                EXPECT_EQ(e.size, size) << component;
                EXPECT_EQ(e.length, codes[size].length) << component;
            }
        }
    }
}

// A table built for one user is released with run_level_free_vlc (the
// sanitizer build sees a leak otherwise).
TEST(Mpeg12TablesTest, NonStaticRunLevelTableIsReleased) {
    RunLevelTable rl{};
    rl.count = MPEG12_RUN_LEVEL_COUNT;
    rl.last_start = MPEG12_RUN_LEVEL_COUNT;
    rl.codes = mpeg1_run_level_codes;
    rl.runs = mpeg12_run_level_runs;
    rl.levels = mpeg12_run_level_levels;
    ASSERT_EQ(mpeg_video_build_run_level_vlc(&rl, 0), 0);
    ASSERT_NE(rl.level_vlc[0], nullptr);
    EXPECT_FALSE(rl.vlc.is_static);
    run_level_free_vlc(&rl);
    EXPECT_EQ(rl.level_vlc[0], nullptr);
    EXPECT_EQ(rl.vlc.entries, nullptr);
}

}  // namespace
