/*
 * Turns the fixed code lists into lookup tables held in one process-wide object. The first call of
 * the accessor runs the whole build under a once flag; concurrent callers wait for it and later
 * ones share the result. If a table fails to build, every call returns null.
 */
#include "codecs/vc1/vc1_tables.h"

#include <mutex>

namespace {

Vc1CodeTables g_tables;
bool g_tables_ok = false;

// Length, code and symbol are read straight from the array of structs, each with the struct size
// as its step.
bool build(VlcTable *t, int bits, const Vc1Code *codes, int count) {
    return vlc_table_build(t, bits, count, &codes[0].length, sizeof(Vc1Code), 1, &codes[0].code, sizeof(Vc1Code), 4,
                           &codes[0].symbol, sizeof(Vc1Code), 2, VlcFlag::Static) == 0;
}

void build_all() {
    Vc1CodeTables &t = g_tables;
    // A failure clears this for good, though the remaining tables are still attempted.
    bool ok = true;
    for (int i = 0; i < 8; i++) ok &= build(&t.ac[i], 9, vc1_ac_sets[i].codes, vc1_ac_sets[i].count);
    ok &= build(&t.imode, 4, vc1_imode_codes, 7);
    ok &= build(&t.norm2, 3, vc1_norm2_codes, 4);
    ok &= build(&t.norm6, 9, vc1_norm6_codes, 64);
    ok &= build(&t.cbpcy_i, 9, vc1_cbpcy_i_codes, 64);
    for (int i = 0; i < 4; i++) {
        ok &= build(&t.cbpcy_p[i], 9, vc1_cbpcy_p_codes[i], 64);
        ok &= build(&t.mvdiff[i], 9, vc1_mvdiff_codes[i], 73);
    }
    for (int i = 0; i < 3; i++) {
        ok &= build(&t.ttmb[i], 9, vc1_ttmb_codes[i], 16);
        ok &= build(&t.ttblk[i], 5, vc1_ttblk_codes[i], 8);
        ok &= build(&t.subblock_pattern[i], 6, vc1_subblock_pattern_codes[i], 15);
    }
    for (int m = 0; m < 2; m++)
        for (int c = 0; c < 2; c++) ok &= build(&t.dc[m][c], 9, vc1_dc_codes[m][c], 120);
    ok &= build(&t.bfraction, 7, vc1_bfraction_codes, 23);
    g_tables_ok = ok;
}

}  // namespace

const Vc1CodeTables *vc1_code_tables() {
    static std::once_flag once;
    std::call_once(once, build_all);
    return g_tables_ok ? &g_tables : nullptr;
}
