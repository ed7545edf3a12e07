// The H.263 code tables, typed as the standard prints them (bit strings,
// spaces ignored), turned into code words at compile time.
#include "codecs/blockvideo/h263_tables.h"

#include <mutex>

#include "codecs/blockvideo/h263_syntax.h"

namespace {

// Code tables written as bit strings become numeric code words at compile time, and decoding
// tables are built from them once at run time. The run/level rows are split into parallel arrays,
// checked for repeated pairs, and published through plain pointers. h263_tables is the way in to
// the decoding tables: its first call runs build_all under a once flag, which fills g_tables and
// the two index stores, and later calls return the same object. Whether every table was built is
// told by its ok field alone.
constexpr H263Code bits(const char *s) { return vlc_code_from_text(s); }

// A row does not say whether it is a LAST = 0 or LAST = 1 code; its position does, with
// H263_TCOEF_LAST_START as the border. Rows therefore can't be moved across that index.
struct RunLevelRow {
    uint8_t run, level;
    const char *code;
};

// Table 16 (TCOEF), LAST = 0 then LAST = 1, without the sign bit.
constexpr RunLevelRow TCOEF[H263_TCOEF_COUNT] = {
    {0, 1, "10"}, {0, 2, "1111"}, {0, 3, "0101 01"}, {0, 4, "0010 111"}, {0, 5, "0001 1111"},
    {0, 6, "0001 0010 1"}, {0, 7, "0001 0010 0"}, {0, 8, "0000 1000 01"}, {0, 9, "0000 1000 00"},
    {0, 10, "0000 0000 111"}, {0, 11, "0000 0000 110"}, {0, 12, "0000 0100 000"},
    {1, 1, "110"}, {1, 2, "0101 00"}, {1, 3, "0001 1110"}, {1, 4, "0000 0011 11"}, {1, 5, "0000 0100 001"},
    {1, 6, "0000 0101 0000"},
    {2, 1, "1110"}, {2, 2, "0001 1101"}, {2, 3, "0000 0011 10"}, {2, 4, "0000 0101 0001"},
    {3, 1, "0110 1"}, {3, 2, "0001 0001 1"}, {3, 3, "0000 0011 01"},
    {4, 1, "0110 0"}, {4, 2, "0001 0001 0"}, {4, 3, "0000 0101 0010"},
    {5, 1, "0101 1"}, {5, 2, "0000 0011 00"}, {5, 3, "0000 0101 0011"},
    {6, 1, "0100 11"}, {6, 2, "0000 0010 11"}, {6, 3, "0000 0101 0100"},
    {7, 1, "0100 10"}, {7, 2, "0000 0010 10"},
    {8, 1, "0100 01"}, {8, 2, "0000 0010 01"},
    {9, 1, "0100 00"}, {9, 2, "0000 0010 00"},
    {10, 1, "0010 110"}, {10, 2, "0000 0101 0101"},
    {11, 1, "0010 101"}, {12, 1, "0010 100"}, {13, 1, "0001 1100"}, {14, 1, "0001 1011"},
    {15, 1, "0001 0000 1"}, {16, 1, "0001 0000 0"}, {17, 1, "0000 1111 1"}, {18, 1, "0000 1111 0"},
    {19, 1, "0000 1110 1"}, {20, 1, "0000 1110 0"}, {21, 1, "0000 1101 1"}, {22, 1, "0000 1101 0"},
    {23, 1, "0000 0100 010"}, {24, 1, "0000 0100 011"}, {25, 1, "0000 0101 0110"}, {26, 1, "0000 0101 0111"},
    // LAST = 1
    {0, 1, "0111"}, {0, 2, "0000 1100 1"}, {0, 3, "0000 0000 101"},
    {1, 1, "0011 11"}, {1, 2, "0000 0000 100"},
    {2, 1, "0011 10"}, {3, 1, "0011 01"}, {4, 1, "0011 00"}, {5, 1, "0010 011"}, {6, 1, "0010 010"},
    {7, 1, "0010 001"}, {8, 1, "0010 000"}, {9, 1, "0001 1010"}, {10, 1, "0001 1001"}, {11, 1, "0001 1000"},
    {12, 1, "0001 0111"}, {13, 1, "0001 0110"}, {14, 1, "0001 0101"}, {15, 1, "0001 0100"}, {16, 1, "0001 0011"},
    {17, 1, "0000 1100 0"}, {18, 1, "0000 1011 1"}, {19, 1, "0000 1011 0"}, {20, 1, "0000 1010 1"},
    {21, 1, "0000 1010 0"}, {22, 1, "0000 1001 1"}, {23, 1, "0000 1001 0"}, {24, 1, "0000 1000 1"},
    {25, 1, "0000 0001 11"}, {26, 1, "0000 0001 10"}, {27, 1, "0000 0001 01"}, {28, 1, "0000 0001 00"},
    {29, 1, "0000 0100 100"}, {30, 1, "0000 0100 101"}, {31, 1, "0000 0100 110"}, {32, 1, "0000 0100 111"},
    {33, 1, "0000 0101 1000"}, {34, 1, "0000 0101 1001"}, {35, 1, "0000 0101 1010"}, {36, 1, "0000 0101 1011"},
    {37, 1, "0000 0101 1100"}, {38, 1, "0000 0101 1101"}, {39, 1, "0000 0101 1110"}, {40, 1, "0000 0101 1111"},
};

// Table I.2 (advanced intra coding): Table 16's code words with runs and
// levels that suit intra blocks; LAST = 0 then LAST = 1.
constexpr RunLevelRow INTRA_AIC[H263_TCOEF_COUNT] = {
    {0, 1, "10"}, {0, 2, "110"}, {0, 3, "1110"}, {0, 4, "0110 0"}, {0, 5, "0110 1"}, {0, 6, "0100 00"},
    {0, 7, "0100 01"}, {0, 8, "0100 10"}, {0, 9, "0010 110"}, {0, 10, "0001 1011"}, {0, 11, "0001 0000 0"},
    {0, 12, "0001 0000 1"}, {0, 13, "0000 1101 0"}, {0, 14, "0000 1101 1"}, {0, 15, "0000 1110 0"},
    {0, 16, "0000 1110 1"}, {0, 17, "0000 1111 0"}, {0, 18, "0000 1111 1"}, {0, 19, "0000 0100 011"},
    {0, 20, "0000 0100 010"}, {0, 21, "0000 0101 0111"}, {0, 22, "0000 0101 0110"}, {0, 23, "0000 0101 0101"},
    {0, 24, "0000 0101 0100"}, {0, 25, "0000 0101 0011"}, {1, 1, "1111"}, {1, 2, "0101 00"}, {1, 3, "0010 100"},
    {1, 4, "0001 1110"}, {1, 5, "0000 0011 11"}, {1, 6, "0000 0100 001"}, {1, 7, "0000 0101 0000"}, {2, 1, "0101 1"},
    {2, 2, "0010 101"}, {2, 3, "0000 0011 10"}, {2, 4, "0000 0010 01"}, {3, 1, "0101 01"}, {3, 2, "0001 1101"},
    {3, 3, "0000 0011 01"}, {3, 4, "0000 0101 0001"}, {4, 1, "0100 11"}, {4, 2, "0001 0001 1"},
    {4, 3, "0000 0000 111"}, {5, 1, "0010 111"}, {5, 2, "0001 0001 0"}, {5, 3, "0000 0101 0010"}, {6, 1, "0001 1100"},
    {6, 2, "0000 0011 00"}, {7, 1, "0001 1111"}, {7, 2, "0000 0010 11"}, {8, 1, "0001 0010 1"},
    {8, 2, "0000 0010 10"}, {9, 1, "0001 0010 0"}, {9, 2, "0000 0000 110"}, {10, 1, "0000 1000 01"},
    {11, 1, "0000 1000 00"}, {12, 1, "0000 0010 00"}, {13, 1, "0000 0100 000"},
    // LAST = 1
    {0, 1, "0111"}, {0, 2, "0011 00"}, {0, 3, "0010 000"}, {0, 4, "0001 0011"}, {0, 5, "0000 1000 1"},
    {0, 6, "0000 1001 0"}, {0, 7, "0000 0001 00"}, {0, 8, "0000 0100 111"}, {0, 9, "0000 0100 110"},
    {0, 10, "0000 0101 1111"}, {1, 1, "0011 11"}, {1, 2, "0000 1001 1"}, {1, 3, "0000 0001 01"},
    {1, 4, "0000 0100 101"}, {2, 1, "0011 10"}, {2, 2, "0000 1010 0"}, {2, 3, "0000 0100 100"}, {3, 1, "0011 01"},
    {3, 2, "0000 0001 10"}, {3, 3, "0000 0101 1110"}, {4, 1, "0010 001"}, {4, 2, "0000 0001 11"}, {5, 1, "0010 011"},
    {5, 2, "0000 0101 1101"}, {6, 1, "0010 010"}, {6, 2, "0000 0101 1100"}, {7, 1, "0001 0100"},
    {7, 2, "0000 0101 1011"}, {8, 1, "0001 0101"}, {9, 1, "0001 1010"}, {10, 1, "0001 1001"}, {11, 1, "0001 1000"},
    {12, 1, "0001 0111"}, {13, 1, "0001 0110"}, {14, 1, "0000 1100 1"}, {15, 1, "0000 1010 1"},
    {16, 1, "0000 1011 0"}, {17, 1, "0000 1100 0"}, {18, 1, "0000 1011 1"}, {19, 1, "0000 0000 100"},
    {20, 1, "0000 0000 101"}, {21, 1, "0000 0101 1000"}, {22, 1, "0000 0101 1001"}, {23, 1, "0000 0101 1010"},
};

// Shared by both run/level tables. It has no run or level of its own, so it is kept out of the
// rows and appended by make_arrays.
constexpr H263Code ESCAPE = bits("0000 011");

// The rows turned into one array per column, the shape RunLevelTable points at. codes has one
// entry more than runs and levels, for the escape code.
struct RunLevelArrays {
    uint16_t codes[H263_TCOEF_COUNT + 1][2];
    uint8_t runs[H263_TCOEF_COUNT];
    uint8_t levels[H263_TCOEF_COUNT];
};

// Keeps the row order, so index i means the same code in all three arrays. The first TCOEF row,
// {0, 1, "10"}, becomes code word 2 with length 2, run 0 and level 1.
constexpr RunLevelArrays make_arrays(const RunLevelRow (&rows)[H263_TCOEF_COUNT]) {
    // The braces zero the arrays; a constexpr function could not leave them uninitialised before
    // C++20.
    RunLevelArrays a{};
    for (int i = 0; i < H263_TCOEF_COUNT; ++i) {
        H263Code c = bits(rows[i].code);
        a.codes[i][0] = c.code;
        a.codes[i][1] = c.length;
        a.runs[i] = rows[i].run;
        a.levels[i] = rows[i].level;
    }
    // The escape sits at index H263_TCOEF_COUNT, right after the last real code, where runs and
    // levels have no entry.
    a.codes[H263_TCOEF_COUNT][0] = ESCAPE.code;
    a.codes[H263_TCOEF_COUNT][1] = ESCAPE.length;
    return a;
}

// Being constants at namespace scope, these arrays last for the whole program, which the pointers
// published below and those kept in the RunLevelTables depend on.
constexpr RunLevelArrays TCOEF_ARRAYS = make_arrays(TCOEF);
constexpr RunLevelArrays AIC_ARRAYS = make_arrays(INTRA_AIC);

// True when no run/level pair occurs twice under the same LAST value. The same pair in both halves
// is fine: run 0, level 1 is "10" with LAST = 0 and "0111" with LAST = 1.
template <int N>
constexpr bool distinct_pairs(const RunLevelRow (&rows)[N]) {
    for (int i = 0; i < N; ++i)
        for (int j = i + 1; j < N; ++j)
            if ((i < H263_TCOEF_LAST_START) == (j < H263_TCOEF_LAST_START) && rows[i].run == rows[j].run &&
                rows[i].level == rows[j].level)
                return false;
    return true;
}
// A typing slip that repeats a pair stops the build here. The bit strings themselves are not
// compared, so a wrong code word would pass.
static_assert(distinct_pairs(TCOEF) && distinct_pairs(INTRA_AIC));

}  // namespace

// Table 7: MB type 3 (intra) and 4 (intra + Q), CBPC 00..11.
const H263Code h263_intra_mcbpc_codes[20] = {
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    bits("1"), bits("001"), bits("010"), bits("011"),
    bits("0001"), bits("0000 01"), bits("0000 10"), bits("0000 11"),
};

// Table 8 (with the INTER4V + Q rows of the H.263+ options).
const H263Code h263_inter_mcbpc_codes[24] = {
    bits("1"), bits("0011"), bits("0010"), bits("0001 01"),
    bits("011"), bits("0000 111"), bits("0000 110"), bits("0000 0010 1"),
    bits("010"), bits("0000 101"), bits("0000 100"), bits("0000 0101"),
    bits("0001 1"), bits("0000 0100"), bits("0000 0011"), bits("0000 011"),
    bits("0001 00"), bits("0000 0010 0"), bits("0000 0001 1"), bits("0000 0001 0"),
    bits("0000 0000 010"), bits("0000 0000 0110 0"), bits("0000 0000 0111 0"), bits("0000 0000 0111 1"),
};

// Table 12, by CBPY of an intra macroblock.
const H263Code h263_cbpy_codes[16] = {
    bits("0011"), bits("0010 1"), bits("0010 0"), bits("1001"), bits("0001 1"), bits("0111"),
    bits("0000 10"), bits("1011"), bits("0001 0"), bits("0000 11"), bits("0101"), bits("1010"),
    bits("0100"), bits("1000"), bits("0110"), bits("11"),
};

// Table 14, by |MVD| in half samples, sign bit excluded.
const H263Code h263_mvd_codes[33] = {
    bits("1"), bits("01"), bits("001"), bits("0001"), bits("0000 11"), bits("0000 101"), bits("0000 100"),
    bits("0000 011"), bits("0000 0101 1"), bits("0000 0101 0"), bits("0000 0100 1"), bits("0000 0100 01"),
    bits("0000 0100 00"), bits("0000 0011 11"), bits("0000 0011 10"), bits("0000 0011 01"),
    bits("0000 0011 00"), bits("0000 0010 11"), bits("0000 0010 10"), bits("0000 0010 01"),
    bits("0000 0010 00"), bits("0000 0001 11"), bits("0000 0001 10"), bits("0000 0001 01"),
    bits("0000 0001 00"), bits("0000 0000 111"), bits("0000 0000 110"), bits("0000 0000 101"),
    bits("0000 0000 100"), bits("0000 0000 011"), bits("0000 0000 010"), bits("0000 0000 0011"),
    bits("0000 0000 0010"),
};

// A pointer to rows of two: [i][0] is the code word, [i][1] its length in bits. Index
// H263_TCOEF_COUNT is valid here and gives the escape.
const uint16_t (*const h263_tcoef_codes)[2] = TCOEF_ARRAYS.codes;
// Valid only for indexes below H263_TCOEF_COUNT, so the escape must be handled before a run or
// level is looked up.
const uint8_t *const h263_tcoef_runs = TCOEF_ARRAYS.runs;
const uint8_t *const h263_tcoef_levels = TCOEF_ARRAYS.levels;
// An index from this table goes only with the two intra_aic arrays below: index 1 is run 0, level
// 3 in neither table, but level 2 in both, while index 2 is level 3 in both and their code words
// differ.
const uint16_t (*const h263_intra_aic_codes)[2] = AIC_ARRAYS.codes;
const uint8_t *const h263_intra_aic_runs = AIC_ARRAYS.runs;
const uint8_t *const h263_intra_aic_levels = AIC_ARRAYS.levels;

// Annex G MODB; Annex M (Table M.1) MODB of improved PB frames.
const H263Code h263_modb_codes[3] = {bits("0"), bits("10"), bits("11")};
// Each symbol is its own number of ones closed by a zero, except the last, 11111, which needs no
// zero. Five bits is the longest, hence the 5 in build_all.
const H263Code h263_improved_modb_codes[6] = {bits("0"),     bits("10"),    bits("110"),
                                              bits("1110"),  bits("11110"), bits("11111")};
// Mode 0 costs one bit, modes 1 and 2 cost two.
const H263Code h263_intra_mode_codes[3] = {bits("0"), bits("10"), bits("11")};

// Annex T: chroma quantiser (Table T.?) and the two-bit DQUANT steps (Table T.1).
const uint8_t h263_modified_chroma_quantiser[32] = {0,  1,  2,  3,  4,  5,  6,  6,  7,  8,  9,  9,  10, 10, 11, 11,
                                                   12, 12, 12, 13, 13, 13, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15};
// The identity map. finish_header picks it when the modified quantiser is off, so the chroma
// quantiser comes from a lookup in either case.
const uint8_t h263_linear_quantiser[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
// The same 8 for every quantiser; finish_header installs it for both luma and chroma.
const uint8_t h263_dc_scale[32] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                   8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
// Indexed by the two-bit code, whose order is not that of the steps: 0 gives -1, 1 gives -2, 2
// gives 1 and 3 gives 2.
const int8_t h263_dquant[4] = {-1, -2, 1, 2};

// The step grows with the quantiser, so a single bit stays useful over the whole range: from 5 the
// codes lead to 4 or 6, from 15 to 13 or 17, from 25 to 22 or 28.
int h263_modified_dquant(int quantiser, int code) {
    if (quantiser < 1) quantiser = 1;
    if (quantiser > 31) quantiser = 31;
    // Only the lowest bit of code counts here, so "10" and a bare 0 act alike.
    int up = code & 1;  // "11"
    int change;
    // Nothing lies below 1, so both codes go up: to 2 when the bit is set, to 3 when it is clear.
    if (quantiser == 1) change = up ? 1 : 2;
    else if (quantiser <= 10) change = up ? 1 : -1;
    else if (quantiser <= 20) change = up ? 2 : -2;
    else if (quantiser <= 28) change = up ? 3 : -3;
    else if (quantiser == 29) change = up ? 2 : -3;
    else if (quantiser == 30) change = up ? 1 : -3;
    else change = up ? -5 : -3;
    // Needs no clamp, as the steps narrow near the top: 28 + 3, 29 + 2 and 30 + 1 all give 31, and
    // 31 itself goes to 26 or 28.
    return quantiser + change;
}

namespace {

H263Tables g_tables;
std::once_flag g_once;
// Each run/level table gets a store of its own, in static memory because the finished tables are
// kept until the program ends.
uint8_t g_tcoef_store[RUN_LEVEL_INDEX_STORE_SIZE];
uint8_t g_aic_store[RUN_LEVEL_INDEX_STORE_SIZE];

// A VLC table over the codes that have a length; the symbol is the index.
bool build(VlcTable *t, int index_bits, const H263Code *codes, int count) {
    // Room for 64 codes; the longest list passed in, the vector differences, has 33.
    uint16_t lengths[64], words[64];
    int16_t symbols[64];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        // Empty entries are left out of the packed arrays, so n can fall behind i. That is why the
        // symbol is stored and not implied by position.
        if (!codes[i].length) continue;
        lengths[n] = codes[i].length;
        words[n] = codes[i].code;
        symbols[n] = (int16_t)i;
        ++n;
    }
    // The 2s are byte counts that go with the 16-bit elements of the three arrays; a change of
    // element type has to change them too.
    return vlc_table_build(t, index_bits, n, lengths, 2, 2, words, 2, 2, symbols, 2, 2, VlcFlag::Static) == 0;
}

// Like build, but adds the stuffing code, which is not in the published tables, under a symbol of
// its own. The intra table has 12 empty entries, so it ends up with symbols 12 to 19 plus
// stuffing.
bool build_mcbpc(VlcTable *t, const H263Code *codes, int count, H263Code stuffing) {
    H263Code all[H263_MCBPC_STUFFING + 1] = {};
    for (int i = 0; i < count; ++i) all[i] = codes[i];
    // 32 entries hold the largest case, 24 inter codes and the stuffing.
    uint16_t lengths[32], words[32];
    int16_t symbols[32];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        if (!all[i].length) continue;
        lengths[n] = all[i].length;
        words[n] = all[i].code;
        symbols[n] = (int16_t)i;
        ++n;
    }
    lengths[n] = stuffing.length;
    words[n] = stuffing.code;
    symbols[n] = H263_MCBPC_STUFFING;
    ++n;
    return vlc_table_build(t, H263_MCBPC_VLC_BITS, n, lengths, 2, 2, words, 2, 2, symbols, 2, 2, VlcFlag::Static) ==
           0;
}

// The table keeps pointers into the arrays and copies nothing, so a must outlive it.
bool build_run_level(RunLevelTable *rl, const RunLevelArrays &a, uint8_t *store) {
    rl->count = H263_TCOEF_COUNT;
    rl->last_start = H263_TCOEF_LAST_START;
    rl->codes = a.codes;
    rl->runs = a.runs;
    rl->levels = a.levels;
    // The fields above have to be filled in first, and the VLC step runs only if the index step
    // succeeded.
    return run_level_table_init(rl, store) == 0 && run_level_init_vlc(rl, 1) == 0;
}

void build_all() {
    H263Tables &t = g_tables;
    bool ok = build_mcbpc(&t.intra_mcbpc, h263_intra_mcbpc_codes, 20, H263_MCBPC_STUFFING_INTRA);
    // &= does not short-circuit, so the remaining tables are still built after a failure, and ok
    // ends up true only if all succeeded.
    ok &= build_mcbpc(&t.inter_mcbpc, h263_inter_mcbpc_codes, 24, H263_MCBPC_STUFFING_INTER);
    ok &= build(&t.cbpy, H263_CBPY_VLC_BITS, h263_cbpy_codes, 16);
    ok &= build(&t.mvd, H263_MVD_VLC_BITS, h263_mvd_codes, 33);
    // The index width of 2 equals the longest code in this list, as does the 2 for the intra
    // modes.
    ok &= build(&t.modb, 2, h263_modb_codes, 3);
    ok &= build(&t.improved_modb, 5, h263_improved_modb_codes, 6);
    ok &= build(&t.intra_mode, 2, h263_intra_mode_codes, 3);
    ok &= build_run_level(&t.tcoef, TCOEF_ARRAYS, g_tcoef_store);
    ok &= build_run_level(&t.intra_aic, AIC_ARRAYS, g_aic_store);
    t.ok = ok;
}

}  // namespace

// Threads that arrive during the first call wait until build_all has returned. A failed build also
// counts as done, so it is not tried again and shows only in ok.
const H263Tables &h263_tables() {
    std::call_once(g_once, build_all);
    return g_tables;
}

// The state is not used, since the tables are shared by all decoders; the call just moves the
// building ahead of the first picture.
void h263_decoder_init_vlc(MpegVideoState *) { (void)h263_tables(); }
