// Derived DV tables: the windowed code lookup, the encoder's code map, the
// integer weights, and the 2-4-8 inverse transform.
#include "codecs/blockvideo/dv_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

// Holds the three frame layouts and derives, once per process, the tables that encoder and decoder
// share. dv_shared_tables runs build under a call_once: the code list is first spread over all
// 16-bit windows and folded into a two-level lookup, then the code map, weights and steps are
// filled from the constant tables. If allocation or the lookup fails, the result stays null for
// every later call, so callers must check it.
const DvCodecProfile dv_codec_profiles[DV_CODEC_PROFILE_COUNT] = {
    {0, 120000, 10, 1, 480, 720, dv_macroblock_places_row_0, PixelLayout::Planar411},
    {1, 144000, 12, 1, 576, 720, dv_macroblock_places_row_1, PixelLayout::Planar420},
    {1, 144000, 12, 1, 576, 720, dv_macroblock_places_row_2, PixelLayout::Planar411},
};

// k counts channels, then sequences, then the 27 segments of a sequence. With 10 sequences, k = 31
// gives c = 0, s = 1, v = 4, so 12000 + 560 + 1280 + 400 = 14240.
int dv_segment_offset(const DvCodecProfile *p, int k) {
    const int per_channel = DV_SEGMENTS_PER_SEQUENCE * p->sequence_count;
    const int c = k / per_channel, r = k % per_channel;
    const int s = r / DV_SEGMENTS_PER_SEQUENCE, v = r % DV_SEGMENTS_PER_SEQUENCE;
    return c * p->sequence_count * DV_SEQUENCE_BYTES + s * DV_SEQUENCE_BYTES + 560 + 1280 * (v / 3) + 400 * (v % 3);
}

namespace {

DvSharedTables *shared;

constexpr int WINDOW_BITS = 16;  // the longest code, sign included

// A code owns every window that begins with it: one of length 4 fills 4096 consecutive entries.
// length must not exceed 16.
void fill_window(DvCodeLookup *window, uint32_t code, int length, int level, int run_plus) {
    const int spare = WINDOW_BITS - length;
    for (uint32_t i = 0; i < (1u << spare); i++) window[(code << spare) | i] = {(int16_t)level, (uint8_t)length, (uint8_t)run_plus};
}

// The two tables from the entry of every 16-bit window: a 9-bit prefix that
// all its windows agree on is one entry, else a second table indexed by the
// bits up to the longest code under that prefix.
bool build_lookup(DvSharedTables *t) {
    // Zeroed, so a window that no code claims keeps length 0.
    DvCodeLookup *window = new (std::nothrow) DvCodeLookup[1 << WINDOW_BITS]();
    if (!window) return false;
    for (int i = 0; i < DV_AC_CODE_COUNT; i++) {
        const DvAcCode &c = dv_ac_code_table[i];
        if (c.run == 127) {
            fill_window(window, c.code, c.length, 0, 0);
        } else if (c.amplitude == 0) {
            fill_window(window, c.code, c.length, 0, c.run + 1);
        } else {
            // The sign is the last bit of the code, 1 for negative, and counts in the length.
            fill_window(window, (uint32_t)c.code << 1, c.length + 1, c.amplitude, c.run + 1);
            fill_window(window, ((uint32_t)c.code << 1) | 1, c.length + 1, -c.amplitude, c.run + 1);
        }
    }
    constexpr int REST = WINDOW_BITS - DV_CODE_FIRST_BITS;
    int used = 0;
    bool fits = true;
    for (int prefix = 0; prefix < (1 << DV_CODE_FIRST_BITS); prefix++) {
        const DvCodeLookup *under = window + (prefix << REST);
        int longest = 0;
        for (int i = 0; i < (1 << REST); i++) longest = std::max<int>(longest, under[i].length);
        // A code of at most 9 bits covers the whole prefix, so under[0] speaks for all 128
        // windows, also when none is a code.
        if (longest <= DV_CODE_FIRST_BITS) {
            t->lookup_first[prefix] = under[0];
            continue;
        }
        const int bits = longest - DV_CODE_FIRST_BITS;
        if (used + (1 << bits) > DV_CODE_SECOND_ENTRIES) {
            fits = false;
            // Leaves the loop instead of returning so that window is still freed.
            break;
        }
        t->lookup_first[prefix] = {(int16_t)used, (uint8_t)(DV_CODE_SECOND | bits), 0};
        // Bits past the longest code cannot matter, so one window in each group is sampled:
        // longest 12 gives 3 bits and a stride of 16. The copied length still includes the first 9
        // bits.
        for (int i = 0; i < (1 << bits); i++) t->lookup_second[used + i] = under[i << (REST - bits)];
        used += 1 << bits;
    }
    delete[] window;
    return fits;
}

bool build(DvSharedTables *t) {
    if (!build_lookup(t)) return false;
    for (int i = 0; i < DV_AC_CODE_COUNT; i++) {
        const DvAcCode &c = dv_ac_code_table[i];
        if (c.run >= 64) continue;
        DvCodeEntry &e = t->code_map[c.run][c.amplitude];
        // The first entry listed for a pair wins; size 0 marks a free slot.
        if (e.size) continue;
        const int signed_code = c.amplitude != 0;
        e.code = (uint32_t)c.code << signed_code;
        e.size = (uint8_t)(c.length + signed_code);
    }
    for (int run = 0; run < 64; run++) {
        for (int level = 1; level < 256; level++) {
            DvCodeEntry &e = t->code_map[run][level];
            if (!e.size) {
                // A pair without its own code becomes two: (run - 1, 0) passes run coefficients,
                // then (0, level) follows. Run 0 must therefore have a code for every level, or
                // the row index would be -1.
                const DvCodeEntry &escape = t->code_map[run - 1][0], &tail = t->code_map[0][level];
                e.code = (escape.code << tail.size) | tail.code;
                e.size = (uint8_t)(escape.size + tail.size);
            }
            // Positive codes end in sign bit 0, so setting it negates; level -1 lands at index
            // 511.
            t->code_map[run][(-level) & 511] = {e.code | 1, e.size};
        }
    }
    for (int p = 0; p < 64; p++) {
        const double w[2] = {dv_weights_88_by_scan[p], dv_weights_248_by_scan[p]};
        const int area = p < dv_area_starts[1] ? 0 : p < dv_area_starts[2] ? 1 : p < dv_area_starts[3] ? 2 : 3;
        for (int m = 0; m < 2; m++) {
            t->weights[m][p] = (int32_t)std::lround(w[m] * (1 << 22) / 8.0);
            t->weights_natural[m][(m ? dv_scan_248 : dv_scan_88)[p]] = p ? t->weights[m][p] : 0;
            // Multiplied by a step of (1 << shift) / w, the weight cancels and leaves 64 << shift,
            // the value in fixed_steps.
            if (!m) t->fixed_scales[dv_scan_88[p]] = p ? (float)(64 * w[0]) : 0.0f;
            // Class 3 doubles every step.
            for (int c3 = 0; c3 < 2; c3++)
                for (int row = 0; row < 22; row++)
                    t->steps[m][c3][row][p] = p ? (float)((1 << (dv_quant_shifts[row][area] + c3)) / w[m]) : 0.0f;
            if (!m)
                for (int c3 = 0; c3 < 2; c3++)
                    for (int row = 0; row < 22; row++)
                        t->fixed_steps[c3][row][p] = p ? 64 << (dv_quant_shifts[row][area] + c3) : 0;
        }
    }
    for (int i = 0; i < DV_MAX_SEGMENTS; i++) {
        t->job_indexes[i] = i;
        // These pointers lead into the same object, so the tables must not be copied or moved.
        t->job_arguments[i] = &t->job_indexes[i];
    }
    return true;
}

}  // namespace

const DvSharedTables *dv_shared_tables() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Value-initialised because build takes a zero size as an empty code map slot.
        shared = new (std::nothrow) DvSharedTables();
        if (shared && !build(shared)) {
            delete shared;
            shared = nullptr;
        }
    });
    return shared;
}
