// The MPEG-1/2 video code tables, typed as the standard prints them (bit
// strings, spaces ignored), turned into code words at compile time.
#include "codecs/blockvideo/mpeg12_tables.h"

#include <mutex>

#include "codec/tracked_alloc.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "util/common.h"
#include "util/memory.h"

namespace {

// Leading zeros count: "0010" and "10" have the same code value, 2, but lengths 4 and 2, so the
// tables below always need the pair, never the value alone.
constexpr Mpeg12Code bits(const char *s) { return vlc_code_from_text(s); }

// One (run, level) pair with its code in each table. The row's index is the symbol that the
// decoding tables and the writers share, so moving a row renumbers it everywhere.
struct RunLevelRow {
    uint8_t run, level;
    const char *zero;  // table zero (B-14)
    const char *one;   // table one (B-15)
};

// B-14 and B-15 side by side, sign bit left out. Where the tables agree the
// second column repeats the first.
constexpr RunLevelRow RUN_LEVELS[MPEG12_RUN_LEVEL_COUNT] = {
    {0, 1, "11", "10"},
    {0, 2, "0100", "110"},
    {0, 3, "0010 1", "0111"},
    {0, 4, "0000 110", "1110 0"},
    {0, 5, "0010 0110", "1110 1"},
    {0, 6, "0010 0001", "0001 01"},
    {0, 7, "0000 0010 10", "0001 00"},
    {0, 8, "0000 0001 1101", "1111 011"},
    {0, 9, "0000 0001 1000", "1111 100"},
    {0, 10, "0000 0001 0011", "0010 0011"},
    {0, 11, "0000 0001 0000", "0010 0010"},
    {0, 12, "0000 0000 1101 0", "1111 1010"},
    {0, 13, "0000 0000 1100 1", "1111 1011"},
    {0, 14, "0000 0000 1100 0", "1111 1110"},
    {0, 15, "0000 0000 1011 1", "1111 1111"},
    {0, 16, "0000 0000 0111 11", "0000 0000 0111 11"},
    {0, 17, "0000 0000 0111 10", "0000 0000 0111 10"},
    {0, 18, "0000 0000 0111 01", "0000 0000 0111 01"},
    {0, 19, "0000 0000 0111 00", "0000 0000 0111 00"},
    {0, 20, "0000 0000 0110 11", "0000 0000 0110 11"},
    {0, 21, "0000 0000 0110 10", "0000 0000 0110 10"},
    {0, 22, "0000 0000 0110 01", "0000 0000 0110 01"},
    {0, 23, "0000 0000 0110 00", "0000 0000 0110 00"},
    {0, 24, "0000 0000 0101 11", "0000 0000 0101 11"},
    {0, 25, "0000 0000 0101 10", "0000 0000 0101 10"},
    {0, 26, "0000 0000 0101 01", "0000 0000 0101 01"},
    {0, 27, "0000 0000 0101 00", "0000 0000 0101 00"},
    {0, 28, "0000 0000 0100 11", "0000 0000 0100 11"},
    {0, 29, "0000 0000 0100 10", "0000 0000 0100 10"},
    {0, 30, "0000 0000 0100 01", "0000 0000 0100 01"},
    {0, 31, "0000 0000 0100 00", "0000 0000 0100 00"},
    {0, 32, "0000 0000 0011 000", "0000 0000 0011 000"},
    {0, 33, "0000 0000 0010 111", "0000 0000 0010 111"},
    {0, 34, "0000 0000 0010 110", "0000 0000 0010 110"},
    {0, 35, "0000 0000 0010 101", "0000 0000 0010 101"},
    {0, 36, "0000 0000 0010 100", "0000 0000 0010 100"},
    {0, 37, "0000 0000 0010 011", "0000 0000 0010 011"},
    {0, 38, "0000 0000 0010 010", "0000 0000 0010 010"},
    {0, 39, "0000 0000 0010 001", "0000 0000 0010 001"},
    {0, 40, "0000 0000 0010 000", "0000 0000 0010 000"},
    {1, 1, "011", "010"},
    {1, 2, "0001 10", "0011 0"},
    {1, 3, "0010 0101", "1111 001"},
    {1, 4, "0000 0011 00", "0010 0111"},
    {1, 5, "0000 0001 1011", "0010 0000"},
    {1, 6, "0000 0000 1011 0", "0000 0000 1011 0"},
    {1, 7, "0000 0000 1010 1", "0000 0000 1010 1"},
    {1, 8, "0000 0000 0011 111", "0000 0000 0011 111"},
    {1, 9, "0000 0000 0011 110", "0000 0000 0011 110"},
    {1, 10, "0000 0000 0011 101", "0000 0000 0011 101"},
    {1, 11, "0000 0000 0011 100", "0000 0000 0011 100"},
    {1, 12, "0000 0000 0011 011", "0000 0000 0011 011"},
    {1, 13, "0000 0000 0011 010", "0000 0000 0011 010"},
    {1, 14, "0000 0000 0011 001", "0000 0000 0011 001"},
    {1, 15, "0000 0000 0001 0011", "0000 0000 0001 0011"},
    {1, 16, "0000 0000 0001 0010", "0000 0000 0001 0010"},
    {1, 17, "0000 0000 0001 0001", "0000 0000 0001 0001"},
    {1, 18, "0000 0000 0001 0000", "0000 0000 0001 0000"},
    {2, 1, "0101", "0010 1"},
    {2, 2, "0000 100", "0000 111"},
    {2, 3, "0000 0010 11", "1111 1100"},
    {2, 4, "0000 0001 0100", "0000 0011 00"},
    {2, 5, "0000 0000 1010 0", "0000 0000 1010 0"},
    {3, 1, "0011 1", "0011 1"},
    {3, 2, "0010 0100", "0010 0110"},
    {3, 3, "0000 0001 1100", "0000 0001 1100"},
    {3, 4, "0000 0000 1001 1", "0000 0000 1001 1"},
    {4, 1, "0011 0", "0001 10"},
    {4, 2, "0000 0011 11", "1111 1101"},
    {4, 3, "0000 0001 0010", "0000 0001 0010"},
    {5, 1, "0001 11", "0001 11"},
    {5, 2, "0000 0010 01", "0000 0010 0"},
    {5, 3, "0000 0000 1001 0", "0000 0000 1001 0"},
    {6, 1, "0001 01", "0000 110"},
    {6, 2, "0000 0001 1110", "0000 0001 1110"},
    {6, 3, "0000 0000 0001 0100", "0000 0000 0001 0100"},
    {7, 1, "0001 00", "0000 100"},
    {7, 2, "0000 0001 0101", "0000 0001 0101"},
    {8, 1, "0000 111", "0000 101"},
    {8, 2, "0000 0001 0001", "0000 0001 0001"},
    {9, 1, "0000 101", "1111 000"},
    {9, 2, "0000 0000 1000 1", "0000 0000 1000 1"},
    {10, 1, "0010 0111", "1111 010"},
    {10, 2, "0000 0000 1000 0", "0000 0000 1000 0"},
    {11, 1, "0010 0011", "0010 0001"},
    {11, 2, "0000 0000 0001 1010", "0000 0000 0001 1010"},
    {12, 1, "0010 0010", "0010 0101"},
    {12, 2, "0000 0000 0001 1001", "0000 0000 0001 1001"},
    {13, 1, "0010 0000", "0010 0100"},
    {13, 2, "0000 0000 0001 1000", "0000 0000 0001 1000"},
    {14, 1, "0000 0011 10", "0000 0010 1"},
    {14, 2, "0000 0000 0001 0111", "0000 0000 0001 0111"},
    {15, 1, "0000 0011 01", "0000 0011 1"},
    {15, 2, "0000 0000 0001 0110", "0000 0000 0001 0110"},
    {16, 1, "0000 0010 00", "0000 0011 01"},
    {16, 2, "0000 0000 0001 0101", "0000 0000 0001 0101"},
    {17, 1, "0000 0001 1111", "0000 0001 1111"},
    {18, 1, "0000 0001 1010", "0000 0001 1010"},
    {19, 1, "0000 0001 1001", "0000 0001 1001"},
    {20, 1, "0000 0001 0111", "0000 0001 0111"},
    {21, 1, "0000 0001 0110", "0000 0001 0110"},
    {22, 1, "0000 0000 1111 1", "0000 0000 1111 1"},
    {23, 1, "0000 0000 1111 0", "0000 0000 1111 0"},
    {24, 1, "0000 0000 1110 1", "0000 0000 1110 1"},
    {25, 1, "0000 0000 1110 0", "0000 0000 1110 0"},
    {26, 1, "0000 0000 1101 1", "0000 0000 1101 1"},
    {27, 1, "0000 0000 0001 1111", "0000 0000 0001 1111"},
    {28, 1, "0000 0000 0001 1110", "0000 0000 0001 1110"},
    {29, 1, "0000 0000 0001 1101", "0000 0000 0001 1101"},
    {30, 1, "0000 0000 0001 1100", "0000 0000 0001 1100"},
    {31, 1, "0000 0000 0001 1011", "0000 0000 0001 1011"},
};

// Both tables use this code. Its sixth bit is a 1, which keeps it in the short half of the
// coefficient tables.
constexpr Mpeg12Code ESCAPE = bits("0000 01");
constexpr Mpeg12Code END_OF_BLOCK_ZERO = bits("10");
// Table one has "10" for (0, 1), so its end of block is a different code from table zero's and the
// two need separate constants.
constexpr Mpeg12Code END_OF_BLOCK_ONE = bits("0110");

// The code arrays hold {code, length} pairs of 16-bit values, a stride of 4 bytes that
// mpeg_video_build_run_level_vlc counts on. Their two extra slots are the escape (111) and the end
// of block (112). runs and levels have no such slots, so neither symbol may index them.
struct RunLevelArrays {
    uint16_t zero[MPEG12_RUN_LEVEL_COUNT + 2][2];
    uint16_t one[MPEG12_RUN_LEVEL_COUNT + 2][2];
    uint8_t runs[MPEG12_RUN_LEVEL_COUNT];
    uint8_t levels[MPEG12_RUN_LEVEL_COUNT];
};

// Splits the rows into parallel arrays under the same index. Row (0, 2), for instance, gives {4,
// 4} in zero from "0100" and {6, 3} in one from "110".
constexpr RunLevelArrays make_arrays() {
    RunLevelArrays a{};
    for (int i = 0; i < MPEG12_RUN_LEVEL_COUNT; ++i) {
        const Mpeg12Code z = bits(RUN_LEVELS[i].zero), o = bits(RUN_LEVELS[i].one);
        a.zero[i][0] = z.code;
        a.zero[i][1] = z.length;
        a.one[i][0] = o.code;
        a.one[i][1] = o.length;
        a.runs[i] = RUN_LEVELS[i].run;
        a.levels[i] = RUN_LEVELS[i].level;
    }
    // The escape and end of block have no row in RUN_LEVELS, so their slots are filled by hand;
    // left out, they would stay codes of length 0.
    a.zero[MPEG12_RUN_LEVEL_ESCAPE][0] = a.one[MPEG12_RUN_LEVEL_ESCAPE][0] = ESCAPE.code;
    a.zero[MPEG12_RUN_LEVEL_ESCAPE][1] = a.one[MPEG12_RUN_LEVEL_ESCAPE][1] = ESCAPE.length;
    a.zero[MPEG12_RUN_LEVEL_END_OF_BLOCK][0] = END_OF_BLOCK_ZERO.code;
    a.zero[MPEG12_RUN_LEVEL_END_OF_BLOCK][1] = END_OF_BLOCK_ZERO.length;
    a.one[MPEG12_RUN_LEVEL_END_OF_BLOCK][0] = END_OF_BLOCK_ONE.code;
    a.one[MPEG12_RUN_LEVEL_END_OF_BLOCK][1] = END_OF_BLOCK_ONE.length;
    return a;
}

// The exported pointers and both RunLevelTables point into this object, which is why it is a
// namespace-scope constant and not a temporary of the build.
constexpr RunLevelArrays RUN_LEVEL_ARRAYS = make_arrays();

// Runs ascend and the levels of a run count up from 1: writers find a pair
// at the run's first index + level - 1.
constexpr bool run_major_order() {
    // Compares each row with the one before it, so a pair that is missing, doubled or out of place
    // breaks the chain at that row.
    for (int i = 0; i < MPEG12_RUN_LEVEL_COUNT; ++i) {
        const RunLevelRow &r = RUN_LEVELS[i];
        // The first row has no predecessor and must be (0, 1) itself; otherwise a table starting
        // at a later run or level could still pass.
        if (i == 0) {
            if (r.run != 0 || r.level != 1) return false;
            continue;
        }
        const RunLevelRow &p = RUN_LEVELS[i - 1];
        // Only two steps are allowed: one level up within a run, as (0, 1) to (0, 2), or on to the
        // next run at level 1, as (0, 40) to (1, 1).
        const bool next_level = r.run == p.run && r.level == p.level + 1;
        const bool next_run = r.run == p.run + 1 && r.level == 1;
        if (!next_level && !next_run) return false;
    }
    return true;
}
// Run 0 fills indices 0 to 39, so run 1 starts at 40 and (1, 3) is at 40 + 3 - 1 = 42. An edit
// that breaks this arithmetic stops the build here.
static_assert(run_major_order());

}  // namespace

// clang-format off
// B-1.
const Mpeg12Code mpeg12_address_increment_codes[MPEG12_ADDRESS_INCREMENT_COUNT] = {
    bits("1"), bits("011"), bits("010"), bits("0011"),
    bits("0010"), bits("0001 1"), bits("0001 0"), bits("0000 111"),
    bits("0000 110"), bits("0000 1011"), bits("0000 1010"), bits("0000 1001"),
    bits("0000 1000"), bits("0000 0111"), bits("0000 0110"), bits("0000 0101 11"),
    bits("0000 0101 10"), bits("0000 0101 01"), bits("0000 0101 00"), bits("0000 0100 11"),
    bits("0000 0100 10"), bits("0000 0100 011"), bits("0000 0100 010"), bits("0000 0100 001"),
    bits("0000 0100 000"), bits("0000 0011 111"), bits("0000 0011 110"), bits("0000 0011 101"),
    bits("0000 0011 100"), bits("0000 0011 011"), bits("0000 0011 010"), bits("0000 0011 001"),
    bits("0000 0011 000"),
    bits("0000 0001 000"),  // escape
    bits("0000 0001 111"),  // stuffing
    bits("0000 0000"),      // start code prefix
};

// B-2 and the D-picture code.
const Mpeg12Code mpeg12_i_macroblock_type_codes[2] = {bits("1"), bits("01")};
const Mpeg12Code mpeg12_d_macroblock_type_code = bits("1");

// B-3.
const Mpeg12Code mpeg12_p_macroblock_type_codes[MPEG12_P_MACROBLOCK_TYPES] = {
    bits("1"), bits("01"), bits("001"), bits("0001 1"), bits("0001 0"), bits("0000 1"), bits("0000 01"),
};
// Parallel to the codes above: the symbol decoded by mpeg12_p_macroblock_type_vlc indexes this
// array. "001" is symbol 2, forward prediction without a coded block pattern. Codes and words must
// be reordered together.
const uint32_t mpeg12_p_macroblock_types[MPEG12_P_MACROBLOCK_TYPES] = {
    MacroblockType::Forward | MacroblockType::BlockPattern,
    MacroblockType::Forward | MacroblockType::BlockPattern | MacroblockType::ZeroVector | MacroblockType::Size16x16,
    MacroblockType::Forward,
    MacroblockType::Intra4x4,
    MacroblockType::Forward | MacroblockType::BlockPattern | MacroblockType::Quantiser,
    MacroblockType::Forward | MacroblockType::BlockPattern | MacroblockType::ZeroVector | MacroblockType::Size16x16 |
        MacroblockType::Quantiser,
    MacroblockType::Intra4x4 | MacroblockType::Quantiser,
};

// B-4.
const Mpeg12Code mpeg12_b_macroblock_type_codes[MPEG12_B_MACROBLOCK_TYPES] = {
    bits("10"), bits("11"), bits("010"), bits("011"), bits("0010"), bits("0011"),
    bits("0001 1"), bits("0001 0"), bits("0000 11"), bits("0000 10"), bits("0000 01"),
};
// Indexed by the symbol of mpeg12_b_macroblock_type_vlc. The first six codes form pairs whose last
// bit adds BlockPattern: "010" is backward alone, "011" backward with a pattern. The words with
// Quantiser, apart from the intra one, all carry BlockPattern too.
const uint32_t mpeg12_b_macroblock_types[MPEG12_B_MACROBLOCK_TYPES] = {
    MacroblockType::Forward | MacroblockType::Backward,
    MacroblockType::Forward | MacroblockType::Backward | MacroblockType::BlockPattern,
    MacroblockType::Backward,
    MacroblockType::Backward | MacroblockType::BlockPattern,
    MacroblockType::Forward,
    MacroblockType::Forward | MacroblockType::BlockPattern,
    MacroblockType::Intra4x4,
    MacroblockType::Forward | MacroblockType::Backward | MacroblockType::BlockPattern | MacroblockType::Quantiser,
    MacroblockType::Forward | MacroblockType::BlockPattern | MacroblockType::Quantiser,
    MacroblockType::Backward | MacroblockType::BlockPattern | MacroblockType::Quantiser,
    MacroblockType::Intra4x4 | MacroblockType::Quantiser,
};

// B-9, by pattern.
const Mpeg12Code mpeg12_coded_block_pattern_codes[64] = {
    bits("0000 0000 1"), bits("0101 1"),    bits("0100 1"),    bits("0011 01"),      // 0-3
    bits("1101"),        bits("0010 111"),  bits("0010 011"),  bits("0001 1111"),    // 4-7
    bits("1100"),        bits("0010 110"),  bits("0010 010"),  bits("0001 1110"),    // 8-11
    bits("1001 1"),      bits("0001 1011"), bits("0001 0111"), bits("0001 0011"),    // 12-15
    bits("1011"),        bits("0010 101"),  bits("0010 001"),  bits("0001 1101"),    // 16-19
    bits("1000 1"),      bits("0001 1001"), bits("0001 0101"), bits("0001 0001"),    // 20-23
    bits("0011 11"),     bits("0000 1111"), bits("0000 1101"), bits("0000 0001 1"),  // 24-27
    bits("0111 1"),      bits("0000 1011"), bits("0000 0111"), bits("0000 0011 1"),  // 28-31
    bits("1010"),        bits("0010 100"),  bits("0010 000"),  bits("0001 1100"),    // 32-35
    bits("0011 10"),     bits("0000 1110"), bits("0000 1100"), bits("0000 0001 0"),  // 36-39
    bits("1000 0"),      bits("0001 1000"), bits("0001 0100"), bits("0001 0000"),    // 40-43
    bits("0111 0"),      bits("0000 1010"), bits("0000 0110"), bits("0000 0011 0"),  // 44-47
    bits("1001 0"),      bits("0001 1010"), bits("0001 0110"), bits("0001 0010"),    // 48-51
    bits("0110 1"),      bits("0000 1001"), bits("0000 0101"), bits("0000 0010 1"),  // 52-55
    bits("0110 0"),      bits("0000 1000"), bits("0000 0100"), bits("0000 0010 0"),  // 56-59
    bits("111"),         bits("0101 0"),    bits("0100 0"),    bits("0011 00"),      // 60-63
};

// B-10 by magnitude.
const Mpeg12Code mpeg12_motion_codes[MPEG12_MOTION_CODES] = {
    bits("1"), bits("01"), bits("001"), bits("0001"),
    bits("0000 11"), bits("0000 101"), bits("0000 100"), bits("0000 011"),
    bits("0000 0101 1"), bits("0000 0101 0"), bits("0000 0100 1"), bits("0000 0100 01"),
    bits("0000 0100 00"), bits("0000 0011 11"), bits("0000 0011 10"), bits("0000 0011 01"),
    bits("0000 0011 00"),
};

// B-11: -1, 0, +1.
const Mpeg12Code mpeg12_dmvector_codes[3] = {bits("11"), bits("0"), bits("10")};

// B-12 and B-13.
constexpr Mpeg12Code mpeg12_dc_size_luma_codes[MPEG12_DC_SIZES] = {
    bits("100"), bits("00"), bits("01"), bits("101"), bits("110"), bits("1110"),
    bits("1111 0"), bits("1111 10"), bits("1111 110"), bits("1111 1110"), bits("1111 1111 0"), bits("1111 1111 1"),
};
// The two longest codes here have 10 bits, one more than the longest luma code, and so set the
// least value MPEG12_DC_SIZE_BITS can have. Both arrays are constexpr so that build_dc_sizes can
// read them during compilation; the header's extern declaration still gives them external linkage.
constexpr Mpeg12Code mpeg12_dc_size_chroma_codes[MPEG12_DC_SIZES] = {
    bits("00"), bits("01"), bits("10"), bits("110"), bits("1110"), bits("1111 0"),
    bits("1111 10"), bits("1111 110"), bits("1111 1110"),
    bits("1111 1111 0"), bits("1111 1111 10"), bits("1111 1111 11"),
};
// clang-format on

namespace {

// Fills the entries of a code of length bits (sign included) with e; false
// when one was filled already (the codes would not be prefix-free) or the
// code fits neither half of the table.
constexpr bool put_code(Mpeg12CoefficientTable &t, uint32_t code, int length, Mpeg12CoefficientEntry e) {
    // Set before length is reduced below, so that an entry in the long half still reports the
    // whole code with its six zeros, which is what a reader has to skip.
    e.length = static_cast<uint8_t>(length);
    Mpeg12CoefficientEntry *entries = t.short_codes;
    int bits = MPEG12_SHORT_CODE_BITS;
    // A code whose first six bits are zero goes to the long half. Dropping leading zeros leaves
    // its value alone and changes only the length. (0, 16) with a positive sign is code 62 of 15
    // bits: 62 >> 9 is 0, so it is stored as 62 in 9 bits. The length test comes first to keep the
    // shift from going negative.
    if (length >= 6 && code >> (length - 6) == 0) {
        entries = t.long_codes;
        bits = MPEG12_LONG_CODE_BITS;
        length -= 6;
    }
    // Also keeps the shifts below from going negative. The longest codes, 16 bits and a sign,
    // leave exactly 11 bits after the six zeros and just fit.
    if (length > bits) return false;
    // The code is aligned to the top of the index and each value of the bits after it gets the
    // same entry. "011" with sign 0 is code 6 of 4 bits, so in the 9-bit half it fills 6 << 5 =
    // 192 up to 223.
    const uint32_t first = code << (bits - length), count = 1u << (bits - length);
    for (uint32_t k = first; k < first + count; ++k) {
        // Works only on a table whose free entries are marked MPEG12_ADVANCE_NONE beforehand. A
        // clash may leave part of the range written, which does no harm as the caller then reports
        // the whole table as failed.
        if (entries[k].advance != MPEG12_ADVANCE_NONE) return false;
        entries[k] = e;
    }
    return true;
}

// Builds one table in four steps: mark all entries free, enter the pairs with both signs, enter
// the two codes without a sign, then link the short half to the long one. Failures collect in ok,
// which the static_assert on BUILT_TABLES tests.
constexpr bool build_coefficients(Mpeg12CoefficientTable &t, const uint16_t (*codes)[2], bool intra) {
    // Value-initialised entries have advance 0, which put_code would take for filled. What no code
    // claims keeps this mark and length 0, and so decodes as a bad code.
    for (auto &e : t.short_codes) e = {0, MPEG12_ADVANCE_NONE, 0, 0};
    for (auto &e : t.long_codes) e = {0, MPEG12_ADVANCE_NONE, 0, 0};
    bool ok = true;
    for (int i = 0; i < MPEG12_RUN_LEVEL_COUNT; ++i) {
        // Level 3 becomes 6 for intra and 7 for non-intra blocks. The largest level, 40, gives 81,
        // which still fits the signed byte of the entry.
        const int level = RUN_LEVEL_ARRAYS.levels[i], value = intra ? 2 * level : 2 * level + 1;
        // The longest run is 31, so a real advance is at most 32 and cannot be mistaken for the
        // special values from 0x80 up.
        const uint8_t advance = static_cast<uint8_t>(RUN_LEVEL_ARRAYS.runs[i] + 1);
        for (uint32_t sign = 0; sign < 2; ++sign) {
            const Mpeg12CoefficientEntry e{0, advance, static_cast<int8_t>(sign ? -value : value),
                                           static_cast<uint8_t>(sign ? 31 : 0)};
            // The sign is appended as the lowest bit, making two codes of each one listed. (0, 1)
            // in table zero is "11", value 3 of 2 bits, and is entered as 6 and 7 of 3 bits for
            // plus and minus.
            ok &= put_code(t, uint32_t{codes[i][0]} << 1 | sign, codes[i][1] + 1, e);
        }
    }
    // No sign bit belongs to the escape or the end of block, so their code and length go in
    // unchanged. The run and level after an escape are left for the reader to fetch.
    ok &= put_code(t, codes[MPEG12_RUN_LEVEL_ESCAPE][0], codes[MPEG12_RUN_LEVEL_ESCAPE][1],
                   {0, MPEG12_ADVANCE_ESCAPE, 0, 0});
    ok &= put_code(t, codes[MPEG12_RUN_LEVEL_END_OF_BLOCK][0], codes[MPEG12_RUN_LEVEL_END_OF_BLOCK][1],
                   {0, MPEG12_ADVANCE_END, 0, 0});
    // The 8 short indices that begin with six zero bits must still be free, since put_code sends
    // such codes to the long half. They are turned into links last, after that has been checked.
    for (int k = 0; k < 1 << (MPEG12_SHORT_CODE_BITS - 6); ++k) {
        ok &= t.short_codes[k].advance == MPEG12_ADVANCE_NONE;
        t.short_codes[k] = {0, MPEG12_ADVANCE_LONG, 0, 0};
    }
    return ok;
}

// The DC sizes of codes into sizes; false unless every index gets exactly one code.
constexpr bool build_dc_sizes(Mpeg12DcSizeEntry (&sizes)[1 << MPEG12_DC_SIZE_BITS], const Mpeg12Code *codes) {
    // Here length 0 marks a free entry, so sizes must come in zeroed, as the value-initialised
    // BuiltTables provides.
    bool ok = true;
    for (int size = 0; size < MPEG12_DC_SIZES; ++size) {
        // The bits left over after the code select among equal entries. Luma size 1 is "00", so
        // the shift is 8 and it fills indices 0 to 255.
        const int shift = MPEG12_DC_SIZE_BITS - codes[size].length;
        for (uint32_t k = 0; k < 1u << shift; ++k) {
            Mpeg12DcSizeEntry &e = sizes[(uint32_t{codes[size].code} << shift) + k];
            ok &= e.length == 0;
            e = {codes[size].length, static_cast<uint8_t>(size)};
        }
    }
    // With no gaps left, a lookup needs no branch for a bad code.
    for (const Mpeg12DcSizeEntry &e : sizes) ok &= e.length != 0;
    return ok;
}

// Carries the verdict out of the compile-time build next to the tables, so that a static_assert
// can test it while only the tables are exported.
struct BuiltTables {
    Mpeg12BlockTables tables;
    bool ok;
};

constexpr BuiltTables make_block_tables() {
    BuiltTables b{};
    Mpeg12BlockTables &t = b.tables;
    // Stops at the first failure. t.inter has to be complete before its short half is copied into
    // first_inter below.
    b.ok = build_coefficients(t.intra[0], RUN_LEVEL_ARRAYS.zero, true) &&
           build_coefficients(t.intra[1], RUN_LEVEL_ARRAYS.one, true) &&
           build_coefficients(t.inter, RUN_LEVEL_ARRAYS.zero, false) &&
           build_dc_sizes(t.dc_sizes[0], mpeg12_dc_size_luma_codes) &&
           build_dc_sizes(t.dc_sizes[1], mpeg12_dc_size_chroma_codes);
    // First code of a non-intra block: "1s" takes the place of "11s" and of
    // the end of block ("10"), both of which start with a 1.
    constexpr int half = 1 << (MPEG12_SHORT_CODE_BITS - 1), quarter = half / 2;
    // Indices 0 to 255 start with a 0 bit and keep their meaning, links included, so a long first
    // code is still looked up in t.inter.long_codes.
    for (int k = 0; k < half; ++k) t.first_inter[k] = t.inter.short_codes[k];
    // Indices 256 to 383 start with "10" and mean +1, 384 to 511 start with "11" and mean -1. Each
    // takes 2 bits and moves one position; the value is 2 * 1 + 1 = 3 with the sign applied, the
    // same as (0, 1) gets in t.inter.
    for (int k = half; k < 2 * half; ++k)
        t.first_inter[k] = k < half + quarter ? Mpeg12CoefficientEntry{2, 1, 3, 0}
                                              : Mpeg12CoefficientEntry{2, 1, -3, 31};
    return b;
}

// Being constexpr, this forces the whole build to run in the compiler, so nothing is left to do at
// startup.
constexpr BuiltTables BUILT_TABLES = make_block_tables();
static_assert(BUILT_TABLES.ok, "codes overlap, leave DC bits without a code or do not fit their lookup");

}  // namespace

// Usable without init_mpeg1_decoder_vlcs, unlike the VlcTable and RunLevelTable objects below. The
// header's extern declaration makes this constexpr object visible to other sources.
constexpr Mpeg12BlockTables mpeg12_block_tables = BUILT_TABLES.tables;

// These four pointers are constant-initialised, so writers can use the codes before or without the
// decoder's init call.
const uint16_t (*const mpeg1_run_level_codes)[2] = RUN_LEVEL_ARRAYS.zero;
const uint16_t (*const mpeg2_run_level_codes)[2] = RUN_LEVEL_ARRAYS.one;
const uint8_t *const mpeg12_run_level_runs = RUN_LEVEL_ARRAYS.runs;
const uint8_t *const mpeg12_run_level_levels = RUN_LEVEL_ARRAYS.levels;

// Not symmetric: row 1, column 3 is 24 but row 3, column 1 is 22. Code that transposes or reorders
// coefficients has to reorder this matrix the same way.
const uint8_t mpeg1_default_intra_matrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,
};
// With all weights equal, the coefficient order makes no difference to this one.
const uint8_t mpeg1_default_non_intra_matrix[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
};

// Table 7-6, q_scale_type 1.
const uint8_t mpeg2_nonlinear_quantiser_scale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                                     24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

// The tables from here on are written only by build_all, under g_once. A thread that has returned
// from init_mpeg1_decoder_vlcs can therefore read them without a lock.
VlcTable mpeg12_dc_size_luma_vlc;
VlcTable mpeg12_dc_size_chroma_vlc;
VlcTable mpeg12_motion_vlc;
VlcTable mpeg12_address_increment_vlc;
VlcTable mpeg12_coded_block_pattern_vlc;
VlcTable mpeg12_p_macroblock_type_vlc;
VlcTable mpeg12_b_macroblock_type_vlc;
RunLevelTable mpeg1_run_level_table;
RunLevelTable mpeg2_run_level_table;

// Builds an ordinary VLC whose symbols are code indices, then translates it entry by entry so that
// one lookup yields run and level directly. rl is changed only at the very end; a call that fails
// leaves it as it was.
int mpeg_video_build_run_level_vlc(RunLevelTable *rl, int use_static) {
    if (!rl || !rl->codes || !rl->runs || !rl->levels || rl->count < 1) return ResultCode::Invalid;
    // A filled level_vlc[0] marks the static table as built. The test takes no lock; build_all
    // reaches it under g_once. Without use_static an earlier table is replaced without being
    // released, so the caller has to free it first.
    if (use_static && rl->level_vlc[0]) return ResultCode::Ok;
    // Keeps real entries apart from the special ones: a run is stored plus 1, so 63 is the largest
    // that stays below MPEG12_RUN_ESCAPE, and a level must stay below the end-of-block mark.
    for (int i = 0; i < rl->count; ++i)
        if (rl->runs[i] >= MPEG12_RUN_ESCAPE - 1 || rl->levels[i] >= MPEG12_LEVEL_END_OF_BLOCK)
            return ResultCode::Invalid;
    VlcTable vlc{};
    // Lengths and codes are read from the same pairs, 4 bytes apart and 2 bytes wide. No symbol
    // array is passed, so the symbols are the indices 0 to count + 1, which the loop below relies
    // on.
    int result = vlc_table_build(&vlc, RUN_LEVEL_VLC_BITS, rl->count + 2, &rl->codes[0][1], 4, 2, &rl->codes[0][0], 4,
                                 2, nullptr, 0, 0, use_static ? VlcFlag::Static : 0);
    if (result < 0) return result;
    // One translated entry for each VLC entry, sub-tables included, so that positions in the two
    // tables match and links stay valid.
    const uint32_t bytes = (uint32_t)vlc.table_size * sizeof(RunLevelVlcEntry);
    auto *table = static_cast<RunLevelVlcEntry *>(use_static ? tracked_alloc_zeroed(bytes) : memory_alloc(bytes));
    if (!table) {
        // The VLC still belongs to this call, as rl has not been given it yet.
        vlc_table_free(&vlc);
        return ResultCode::NoMemory;
    }
    for (int i = 0; i < vlc.table_size; ++i) {
        const int code = vlc.entries[i].symbol, length = vlc.entries[i].length;
        RunLevelVlcEntry e;
        e.length = (int8_t)length;
        // No code starts with these bits. The oversized run carries the position past 63, so the
        // block decoder's ordinary range test catches it.
        if (length == 0) {
            e.level = RUN_LEVEL_MAX_LEVEL;
            e.run = MPEG12_RUN_ESCAPE;
        } else if (length < 0) {
            // A negative length marks a link to a sub-table. Its symbol is copied unchanged and
            // the length stays negative, so a reader can follow it at the same place in the
            // translated table.
            e.level = (int16_t)code;
            e.run = 0;
        } else if (code == rl->count) {
            // Shares its run with the bad-code entries; level 0 is what tells the escape from
            // them.
            e.level = 0;
            e.run = MPEG12_RUN_ESCAPE;
        } else if (code == rl->count + 1) {
            e.level = MPEG12_LEVEL_END_OF_BLOCK;
            e.run = 0;
        } else {
            // Pair (2, 1) is stored as run 3, level 1: two zeros skipped plus the coefficient
            // itself.
            e.level = rl->levels[code];
            e.run = (uint8_t)(rl->runs[code] + 1);
        }
        table[i] = e;
    }
    // Set only once all entries are written, since a non-null pointer here is what the use_static
    // shortcut takes as finished.
    rl->level_vlc[0] = table;
    rl->vlc = vlc;
    return ResultCode::Ok;
}

namespace {

std::once_flag g_once;
// Written only inside the call_once and read after it, so it needs no atomic.
int g_result = ResultCode::Ok;
// One index store for each run-level table, static because both tables stay in use for the life of
// the process.
uint8_t g_zero_store[RUN_LEVEL_INDEX_STORE_SIZE];
uint8_t g_one_store[RUN_LEVEL_INDEX_STORE_SIZE];

// Reads length (1 byte) and code (2 bytes) in place from the Mpeg12Code array, stepping by the
// size of the struct. The symbol is the array index, so the order of a code table defines what its
// decoder returns.
int build(VlcTable *t, int index_bits, const Mpeg12Code *codes, int count) {
    return vlc_table_build(t, index_bits, count, &codes[0].length, sizeof(Mpeg12Code), 1, &codes[0].code,
                           sizeof(Mpeg12Code), 2, nullptr, 0, 0, VlcFlag::Static);
}

// The fields must be set before the two calls: mpeg_video_build_run_level_vlc rejects a table
// without codes, runs, levels or a count. The first error is passed on.
int build_run_level(RunLevelTable *rl, const uint16_t (*codes)[2], uint8_t *store) {
    rl->count = MPEG12_RUN_LEVEL_COUNT;
    rl->last_start = MPEG12_RUN_LEVEL_COUNT;  // no code ends its block by itself
    rl->codes = codes;
    rl->runs = RUN_LEVEL_ARRAYS.runs;
    rl->levels = RUN_LEVEL_ARRAYS.levels;
    const int result = run_level_table_init(rl, store);
    return result < 0 ? result : mpeg_video_build_run_level_vlc(rl, 1);
}

// Runs once, from init_mpeg1_decoder_vlcs. The order matters only on failure, as it decides which
// tables are left empty.
void build_all() {
    // Each index width must be the one the readers of that table use for their lookups, so both
    // sides take it from the header's constants. Some codes are longer than their width, such as
    // the 11-bit address escape with 9 index bits.
    const struct {
        VlcTable *table;
        int bits;
        const Mpeg12Code *codes;
        int count;
    } tables[] = {
        {&mpeg12_dc_size_luma_vlc, MPEG12_DC_VLC_BITS, mpeg12_dc_size_luma_codes, MPEG12_DC_SIZES},
        {&mpeg12_dc_size_chroma_vlc, MPEG12_DC_VLC_BITS, mpeg12_dc_size_chroma_codes, MPEG12_DC_SIZES},
        {&mpeg12_motion_vlc, MPEG12_MOTION_VLC_BITS, mpeg12_motion_codes, MPEG12_MOTION_CODES},
        {&mpeg12_address_increment_vlc, MPEG12_ADDRESS_VLC_BITS, mpeg12_address_increment_codes,
         MPEG12_ADDRESS_INCREMENT_COUNT},
        {&mpeg12_coded_block_pattern_vlc, MPEG12_PATTERN_VLC_BITS, mpeg12_coded_block_pattern_codes, 64},
        {&mpeg12_p_macroblock_type_vlc, MPEG12_MACROBLOCK_TYPE_VLC_BITS, mpeg12_p_macroblock_type_codes,
         MPEG12_P_MACROBLOCK_TYPES},
        {&mpeg12_b_macroblock_type_vlc, MPEG12_MACROBLOCK_TYPE_VLC_BITS, mpeg12_b_macroblock_type_codes,
         MPEG12_B_MACROBLOCK_TYPES},
    };
    // The first failure ends the whole build, run-level tables included, and its code is kept for
    // the callers.
    for (const auto &t : tables) {
        const int result = build(t.table, t.bits, t.codes, t.count);
        if (result < 0) {
            g_result = result;
            return;
        }
    }
    int result = build_run_level(&mpeg1_run_level_table, RUN_LEVEL_ARRAYS.zero, g_zero_store);
    if (result >= 0) result = build_run_level(&mpeg2_run_level_table, RUN_LEVEL_ARRAYS.one, g_one_store);
    if (result < 0) g_result = result;
}

}  // namespace

// Threads arriving during the build wait for it to end. A failed build also counts as done,
// because build_all returns normally: later calls give the same error again and do not retry.
int init_mpeg1_decoder_vlcs() {
    std::call_once(g_once, build_all);
    return g_result;
}
