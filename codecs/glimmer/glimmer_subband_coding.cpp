// Reading and writing one Glimmer subband.
#include "codecs/glimmer/glimmer_subband_coding.h"

#include <cstdlib>

#include "codec/range_coder.h"
#include "codecs/glimmer/glimmer_coding.h"
#include "codecs/glimmer/glimmer_state.h"
#include "util/log.h"

namespace {

// Codes a subband in raster order with adaptive binary contexts. A position with a non-zero left,
// upper-left, upper, upper-right or parent coefficient gets its own significance bit; the others
// are covered by zero runs. The writer scans the subband once to collect the runs, because their
// count goes first, and again to emit symbols. The reader repeats the same decisions from what it
// has decoded and builds a sparse list with an end mark per row. Both sides must derive equal
// contexts in equal order, or the decoder falls out of step.
constexpr int RUN_ROW = 1, COUNT_ROW = 30, MAGNITUDE_ROW = 2;
constexpr int RUN_PARAMETER = 3;
// Signs share context row 0 with the significance bits and use states 20 to 28: 20 + 2 + 3 * 2 is
// the largest.
constexpr int SIGN_CONTEXT = 20;
// Unary steps of a run-length symbol never reach past state 31.
constexpr int MAX_RUN_PARAMETER = 27;
// A reader that has decoded this far past the packet's end decodes nothing real.
constexpr int READ_SLACK = 2;

// Sign class of a neighbour's code (low 8 bits): 0 zero, 1 positive, 2 negative.
constexpr int8_t sign_class(int code) { return code == 0 ? 0 : (code & 1) ? 2 : 1; }

struct SignTable {
    int8_t v[256];
    constexpr SignTable() : v() {
        for (int i = 0; i < 256; i++) v[i] = sign_class(i);
    }
};
constexpr SignTable sign_table;

// Writes 1 bits while v fills the current bucket, then a 0 and the k remainder bits. For v = 10
// and k = 3, the bucket of 8 is passed, leaving 2 with k = 4, so the bits are 1, 0 and then 0010.
// A negative k starts with buckets of size 1 and has no remainder until k rises above 0.
void put_run_symbol(AdaptiveRangeCoder *c, uint8_t *s, int v, int k) {
    int r = k >= 0 ? 1 << k : 1;
    while (v >= r) {
        range_coder_put_bit(c, s + 4 + k, 1);
        v -= r;
        k++;
        if (k > 0) r <<= 1;
    }
    range_coder_put_bit(c, s + 4 + k, 0);
    for (int i = k - 1; i >= 0; i--) range_coder_put_bit(c, s + 31 - i, (v >> i) & 1);
}

// -1 marks the coder invalid: a unary part longer than the states allow.
int get_run_symbol(AdaptiveRangeCoder *c, uint8_t *s, int k) {
    int v = 0, r = k >= 0 ? 1 << k : 1;
    while (range_coder_get_bit(c, s + 4 + k)) {
        v += r;
        // The next unary bit would use state 4 + 28 = 32, one past the row of 32 states. Returning
        // 0 is not enough to tell the caller, so it has to look at the invalid flag.
        if (++k > MAX_RUN_PARAMETER) {
            c->invalid = 1;
            return 0;
        }
        if (k > 0) r <<= 1;
    }
    for (int i = k - 1; i >= 0; i--) v += range_coder_get_bit(c, s + 31 - i) << i;
    return v;
}

// Whether a subband read before holds no non-zero coefficient (true for none).
bool all_zero(const GlimmerSubband *b) {
    if (!b) return true;
    // Looking at the first height entries is enough: every all-zero row adds just one end mark, so
    // the first non-zero coefficient, in row r, sits at entry r.
    for (int y = 0; y < b->height; y++)
        if (b->coded_entries[y].column < b->width) return false;
    return true;
}

// 5 becomes 10 and -5 becomes 11, the same form the reader stores in its entries.
int code_of(int v) { return v > 0 ? 2 * v : v < 0 ? -2 * v + 1 : 0; }

int significance_context(int g) { return glimmer_log2(unsigned(g)); }

// Only the low byte of a code counts, so +128 (code 256) is classed as zero. Writer and reader
// both come through here and therefore agree.
int sign_context(int l_code, int t_code) {
    return SIGN_CONTEXT + sign_table.v[l_code & 255] + 3 * sign_table.v[t_code & 255];
}

}  // namespace

int glimmer_subband_scratch_size(int width, int height) {
    // The scratch serves either the writer's run list or the reader's three rows, so the larger
    // need wins. For 16 x 16 that is max(73, 54) + 16 = 89.
    const int64_t finest = int64_t(width + 1) * (height + 1) / 4 + 1;
    const int64_t rows = 3 * int64_t(width + 2);
    return int(finest > rows ? finest : rows) + 16;
}

int glimmer_write_subband(GlimmerState *g, GlimmerSubband *b, const int32_t *q, const int32_t *parent_q, int stride) {
    AdaptiveRangeCoder *c = &g->coder;
    const int w = b->width, h = b->height;
    const GlimmerSubband *parent = b->parent;
    auto parent_at = [&](int x, int y) -> int {
        if (!parent_q || !parent || (x >> 1) >= parent->width || (y >> 1) >= parent->height) return 0;
        return parent_q[(x >> 1) + (y >> 1) * 2 * stride];
    };
    auto at = [&](int x, int y) -> int {
        if (x < 0 || y < 0 || x >= w) return 0;
        return q[x + y * stride];
    };
    // Zero runs among the isolated positions; the last entry is the final run.
    int32_t *runs = g->run_scratch;
    int m = 0, run = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The neighbours tested are ones the reader already knows at this point. The second
            // pass must use the same test, or the collected runs would no longer match the
            // positions.
            if (at(x - 1, y) | at(x - 1, y - 1) | at(x, y - 1) | at(x + 1, y - 1) | parent_at(x, y)) continue;
            if (q[x + y * stride]) {
                runs[m++] = run;
                run = 0;
            } else {
                run++;
            }
        }
    // Isolated values 0, 0, 5, 0, 7, 0 give runs 2 and 1 with a final run of 1. The final run ends
    // at no coefficient, so it is kept for counting down but not written.
    runs[m] = run;
    uint8_t(*ctx)[32] = b->contexts;
    put_run_symbol(c, ctx[COUNT_ROW], m, 0);
    if (m > 0) put_run_symbol(c, ctx[RUN_ROW], runs[0], RUN_PARAMETER);
    int run_index = 0, run_left = runs[0];
    for (int y = 0; y < h; y++) {
        // Room is checked once per row, at 40 bytes per coefficient, because the loop below writes
        // without checking.
        if (c->end - c->position < int64_t(w) * 40) {
            log_message(g->session, LogLevel::Error, "glimmer: the output buffer is too small for the picture\n");
            return -1;
        }
        for (int x = 0; x < w; x++) {
            const int l = at(x - 1, y), lt = at(x - 1, y - 1), t = at(x, y - 1), rt = at(x + 1, y - 1);
            const int p = parent_at(x, y);
            const int v = q[x + y * stride];
            int context = 0;
            if (l | lt | t | rt | p) {
                context =
                    significance_context(3 * std::abs(l) + std::abs(lt) + 2 * std::abs(t) + std::abs(rt) + std::abs(p));
                range_coder_put_bit(c, &ctx[0][context], v != 0);
            } else if (run_left == 0) {
                // A run used up at an isolated position means the coefficient here is non-zero, so
                // no significance bit is needed. The next run goes out before this magnitude, in
                // the order the reader expects.
                run_index++;
                run_left = runs[run_index];
                if (run_index < m) put_run_symbol(c, ctx[RUN_ROW], run_left, RUN_PARAMETER);
            } else {
                run_left--;
            }
            if (v) {
                // The value is known to be non-zero, so magnitude minus one is coded. Larger
                // neighbours raise the starting parameter; an isolated value starts at -4.
                put_run_symbol(c, ctx[MAGNITUDE_ROW + context], std::abs(v) - 1, context - 4);
                range_coder_put_bit(c, &ctx[0][sign_context(code_of(l), code_of(t))], v < 0);
            }
        }
    }
    return 0;
}

int glimmer_read_subband(GlimmerState *g, GlimmerSubband *b, const GlimmerSubband *parent) {
    AdaptiveRangeCoder *c = &g->coder;
    const int w = b->width, h = b->height;
    GlimmerCodedEntry *out = b->coded_entries;
    // Dense codes of the row above, this row and the parent's row.
    int32_t *above = g->run_scratch, *row = above + w + 2, *up = row + w + 2;
    // The row over the first one counts as zeros.
    for (int x = 0; x < w + 2; x++) above[x] = 0;
    uint8_t(*ctx)[32] = b->contexts;
    int runs_left = get_run_symbol(c, ctx[COUNT_ROW], 0);
    int run = -1;  // -1: no run ends any more
    if (runs_left > 0) {
        run = get_run_symbol(c, ctx[RUN_ROW], RUN_PARAMETER);
        runs_left--;
    }
    // With no parent coefficient and no run to end, nothing could start a non-zero neighbourhood,
    // so the lists are filled without reading further bits.
    if (run < 0 && all_zero(parent)) {
        // No run ends and nothing around is non-zero: every position is an
        // isolated zero.
        int n = 0;
        for (int y = 0; y <= h; y++) out[n++] = GlimmerCodedEntry{int16_t(w + 1), 0};
        return c->invalid || c->position > c->end + READ_SLACK ? -1 : 0;
    }
    const GlimmerCodedEntry *parent_row = parent ? parent->coded_entries : nullptr;
    const GlimmerCodedEntry *parent_next = parent_row;
    const int pw = parent ? parent->width : 0;
    int n = 0;
    for (int y = 0; y < h; y++) {
        if (c->invalid || c->position > c->end + READ_SLACK) return -1;
        for (int x = 0; x < (w >> 1) + 2; x++) up[x] = 0;
        if (parent && (y >> 1) < parent->height) {
            // Two rows share one parent row: y = 1 reads the list of y = 0 again, and y = 2 moves
            // on to where that list ended.
            if ((y & 1) == 0 && y > 0) parent_row = parent_next;
            const GlimmerCodedEntry *e = parent_row;
            for (; e->column < pw; e++)
                if (e->column < (w >> 1) + 2) up[e->column] = e->code;
            parent_next = e + 1;
        }
        int left = 0;
        for (int x = 0; x < w; x++) {
            const int t = above[x], lt = x ? above[x - 1] : 0, rt = x + 1 < w ? above[x + 1] : 0;
            const int p = (x >> 1) < pw ? up[x >> 1] : 0;
            int code = 0;
            if (left | lt | t | rt | p) {
                // Shifting a code right by one gives its magnitude, and t & ~1 gives twice the
                // magnitude: code 7 (-3) yields 6. The sum thus equals the writer's.
                const int context = significance_context(3 * (left >> 1) + (lt >> 1) + (t & ~1) + (rt >> 1) + (p >> 1));
                if (range_coder_get_bit(c, &ctx[0][context])) {
                    const int magnitude = get_run_symbol(c, ctx[MAGNITUDE_ROW + context], context - 4) + 1;
                    // Beyond this limit the code would not fit the entry's 16 bits: 2 * 32767 + 1
                    // = 65535.
                    if (magnitude > GLIMMER_MAX_MAGNITUDE) return -1;
                    code = 2 * magnitude + range_coder_get_bit(c, &ctx[0][sign_context(left, t)]);
                }
            } else {
                if (run == 0) {
                    if (runs_left > 0) {
                        run = get_run_symbol(c, ctx[RUN_ROW], RUN_PARAMETER);
                        runs_left--;
                    } else {
                        // After the last run, -1 matches neither branch, so later isolated
                        // positions become zeros without reading a bit.
                        run = -1;
                    }
                    const int magnitude = get_run_symbol(c, ctx[MAGNITUDE_ROW], -4) + 1;
                    if (magnitude > GLIMMER_MAX_MAGNITUDE) return -1;
                    // Left and upper are both zero here, so this is what sign_context would
                    // return.
                    code = 2 * magnitude + range_coder_get_bit(c, &ctx[0][SIGN_CONTEXT]);
                } else if (run > 0) {
                    run--;
                }
            }
            if (c->invalid) return -1;
            if (code) out[n++] = GlimmerCodedEntry{int16_t(x), uint16_t(code)};
            row[x] = code;
            left = code;
        }
        out[n++] = GlimmerCodedEntry{int16_t(w + 1), 0};
        int32_t *swap = above;
        above = row;
        row = swap;
    }
    // One more end mark follows the last row's, which is the extra entry in the list's capacity.
    out[n++] = GlimmerCodedEntry{int16_t(w + 1), 0};
    if (c->invalid || c->position > c->end + READ_SLACK) return -1;
    return 0;
}
