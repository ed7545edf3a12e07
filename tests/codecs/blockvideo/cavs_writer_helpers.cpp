/*
 * Codes a block-based video stream in both directions with one set of syntax functions and
 * reconstructs the pictures as it goes. A Coder either writes the value it is handed or returns
 * one it has read, so Engine describes headers, macroblocks and blocks once, and write_stream and
 * read_stream differ mainly in how they drive it. For a picture the order is picture_header,
 * begin_picture, then slice_header and slice_data per slice, then end_picture. Prediction and
 * residual go into Engine::cur while the syntax is coded, because later blocks predict from those
 * samples. end_picture filters cur, sends pictures to the output in display order and shifts the
 * two references.
 */
#include "codecs/blockvideo/cavs_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace cavswriter {
namespace {

// ---------------------------------------------------------------- bits

struct BitSink {
    // bytes holds exactly enough bytes for `bits` bits, and the low three bits of `bits` give the
    // next free position in the last byte.
    Bytes bytes;
    uint64_t bits = 0;
    // Writes the low n bits of v, highest first, and nothing when n is 0. On an empty sink put(5,
    // 3) leaves the byte 0xA0 and bits at 3.
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if ((bits & 7) == 0) bytes.push_back(0);
            if ((v >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> (bits & 7));
            bits++;
        }
    }
    // A one bit, then zeros to the byte boundary.
    void stuff() {
        // On a sink that is already aligned this still adds a whole byte, 0x80, so a reader finds
        // the one bit in either case.
        put(1, 1);
        while (bits & 7) put(0, 1);
    }
    // Appends whole bytes without looking at the bit position, so the sink must be byte aligned:
    // either empty or just after stuff(). Adding 32 to the count keeps it aligned.
    void start_code(int code) {
        const uint8_t b[4] = {0, 0, 1, (uint8_t)code};
        bytes.insert(bytes.end(), b, b + 4);
        bits += 32;
    }
};

// Reading past the end is allowed: get() supplies zero bits, keeps advancing pos and latches
// `over`, which callers test once after a group of reads.
struct BitSource {
    const uint8_t *d = nullptr;
    size_t nbits = 0, pos = 0;
    bool over = false;
    // Has no range check of its own; the callers compare the position with nbits first.
    int bit(size_t p) const { return (d[p >> 3] >> (7 - (p & 7))) & 1; }
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            int b = 0;
            if (pos < nbits)
                b = bit(pos);
            else
                over = true;
            pos++;
            v = v << 1 | (uint32_t)b;
        }
        return v;
    }
    // What is left is a one bit followed by zeros (or nothing at all).
    bool only_stuffing() const {
        // This is how a reader learns that a slice has ended. Remaining bits 1000 count as
        // stuffing, while 1010 or 0100 mean that more macroblocks follow.
        if (pos >= nbits) return true;
        if (!bit(pos)) return false;
        for (size_t p = pos + 1; p < nbits; p++)
            if (bit(p)) return false;
        return true;
    }
};

// Writes the value it is given, or reads one; returns the value either way.
struct Coder {
    // One of the two pointers must be set before use. A non-null w selects writing, otherwise r is
    // dereferenced.
    BitSink *w = nullptr;
    BitSource *r = nullptr;
    bool writing() const { return w != nullptr; }
    // When writing, v comes back whole although only its low n bits reach the stream, so v has to
    // fit in n bits for writer and reader to hold the same value.
    int u(int n, int v) {
        if (w) {
            w->put((uint32_t)v, n);
            return v;
        }
        return (int)r->get(n);
    }
    // Exp-Golomb code: v + 1 in binary, preceded by one zero fewer than it has digits. For v = 4,
    // x is 101 and len is 2, giving 00101; the reader counts two zeros and returns 3 + 1 = 4.
    int ue(int v) {
        if (w) {
            const uint32_t x = (uint32_t)v + 1;
            int len = 0;
            while ((x >> len) > 1) len++;
            w->put(0, len);
            w->put(x, len + 1);
            return v;
        }
        int zeros = 0;
        while (!r->get(1)) {
            // Gives up with 0 after 32 zeros or at the end of the data. This ends the loop on
            // zero-filled input and keeps the shift below within 32 bits.
            if (++zeros > 31 || r->over) return 0;
        }
        return (int)((1u << zeros) - 1 + r->get(zeros));
    }
    // Maps 1, -1, 2, -2 to code numbers 1, 2, 3, 4. Decoding the value that ue returns works in
    // both directions: -2 is written as 4, and the even 4 turns back into -2.
    int se(int v) {
        const int k = ue(v > 0 ? 2 * v - 1 : -2 * v);
        return (k & 1) ? (k + 1) / 2 : -(k / 2);
    }
    // Exp-Golomb code of order k: ue of the high part, then k low bits.
    int egk(int k, int v) {
        // With k = 2 and v = 9, high is 2 and low is 1, so ue(2) and the bits 01 are coded and the
        // result is 2 * 4 + 1 = 9.
        const int high = ue(v >> k);
        const int low = k ? u(k, v & ((1 << k) - 1)) : 0;
        return (high << k) + low;
    }
};

// ---------------------------------------------------------------- pictures

constexpr int REF_NONE = -1, REF_INTRA = -2, REF_PENDING = -3;

// A motion vector in quarter luma samples. ref is an index into Engine::refs when it is 0 or 1;
// the negative marks separate a neighbour outside the slice or picture, an intra block, and a
// block that has no vector in this direction yet.
struct Vec {
    int x = 0, y = 0, ref = REF_NONE;
};

// A reconstructed picture plus what a later B picture needs from it for direct prediction. Both
// chroma planes have half the luma width and height.
struct Frame {
    bool valid = false;
    int w = 0, h = 0;  // whole macroblocks
    std::vector<uint8_t> plane[3];
    // Twice the coded picture distance, as set by begin_picture.
    int display_order = 0;
    int type = 0;
    // 0 stands for intra here, and direct prediction then falls back to spatial neighbours.
    std::vector<int> col_type;  // per macroblock
    std::vector<Vec> col_vec;   // 4 forward vectors per macroblock
    // Kept with the picture because its stored vectors span its own reference distances, not those
    // of the B picture that reads them later.
    int direct_den[2] = {0, 0};
    void alloc(int mbw, int mbh) {
        w = mbw * 16;
        h = mbh * 16;
        plane[0].assign((size_t)w * h, 0);
        plane[1].assign((size_t)w * h / 4, 0);
        plane[2].assign((size_t)w * h / 4, 0);
        col_type.assign((size_t)mbw * mbh, 0);
        col_vec.assign((size_t)mbw * mbh * 4, Vec());
        valid = true;
    }
    int pw(int c) const { return c ? w / 2 : w; }
    int ph(int c) const { return c ? h / 2 : h; }
    // Does no bounds check, so coordinates must lie inside the padded plane. Use clamped() for
    // positions that may fall outside.
    uint8_t &at(int c, int x, int y) { return plane[c][(size_t)y * pw(c) + x]; }
    // Repeats the border samples outwards without limit, which lets motion vectors and
    // interpolation taps point beyond the picture.
    int clamped(int c, int x, int y) const {
        x = std::clamp(x, 0, pw(c) - 1);
        y = std::clamp(y, 0, ph(c) - 1);
        return plane[c][(size_t)y * pw(c) + x];
    }
};

int clip255(int v) { return std::clamp(v, 0, 255); }
int clip3(int lo, int hi, int v) { return std::clamp(v, lo, hi); }

// ---------------------------------------------------------------- interpolation

int luma_h(const Frame &f, int x, int y) {
    // Half-sample value between x and x + 1 with taps -1, 5, 5, -1. The sum is left unrounded at 8
    // times sample scale so that the callers can combine it without losing precision.
    return -f.clamped(0, x - 1, y) + 5 * f.clamped(0, x, y) + 5 * f.clamped(0, x + 1, y) - f.clamped(0, x + 2, y);
}
int luma_v(const Frame &f, int x, int y) {
    return -f.clamped(0, x, y - 1) + 5 * f.clamped(0, x, y) + 5 * f.clamped(0, x, y + 1) - f.clamped(0, x, y + 2);
}
// Filters four rows of unrounded horizontal sums vertically, which gives the centre half sample at
// 64 times sample scale.
int luma_hv(const Frame &f, int x, int y) {
    return -luma_h(f, x, y - 1) + 5 * luma_h(f, x, y) + 5 * luma_h(f, x, y + 1) - luma_h(f, x, y + 2);
}

// Luma sample at quarter-sample position (qx, qy).
int luma_sample(const Frame &f, int qx, int qy) {
    // The arithmetic shift rounds down and the mask is never negative, so negative positions split
    // properly: qx = -3 gives x = -1 and dx = 1.
    const int x = qx >> 2, y = qy >> 2, dx = qx & 3, dy = qy & 3;
    auto A = [&](int i, int j) { return f.clamped(0, x + i, y + j); };
    int v = 0;
    // The case label is dx + 4 * dy: 2, 8 and 10 are the half samples, and the others except 0 are
    // quarter positions built from them.
    switch (dx + 4 * dy) {
    case 0: return A(0, 0);
    case 2: v = (luma_h(f, x, y) + 4) >> 3; break;
    case 8: v = (luma_v(f, x, y) + 4) >> 3; break;
    case 10: v = (luma_hv(f, x, y) + 32) >> 6; break;
    // Quarter samples weight four points on the half-sample grid 1, 7, 7, 1. Half sums are already
    // 8 times too large, so full samples get an extra factor of 8: 8 + 56 + 56 + 8 = 128, removed
    // by the shift of 7.
    case 1: v = (luma_h(f, x - 1, y) + 56 * A(0, 0) + 7 * luma_h(f, x, y) + 8 * A(1, 0) + 64) >> 7; break;
    case 3: v = (8 * A(0, 0) + 7 * luma_h(f, x, y) + 56 * A(1, 0) + luma_h(f, x + 1, y) + 64) >> 7; break;
    case 4: v = (luma_v(f, x, y - 1) + 56 * A(0, 0) + 7 * luma_v(f, x, y) + 8 * A(0, 1) + 64) >> 7; break;
    case 12: v = (8 * A(0, 0) + 7 * luma_v(f, x, y) + 56 * A(0, 1) + luma_v(f, x, y + 1) + 64) >> 7; break;
    case 9:
        // Here the centre sums carry a factor of 64 and the one-way sums a factor of 8, so the
        // weights add up to 64 + 448 + 448 + 64 = 1024, hence the shift of 10.
        v = (luma_hv(f, x - 1, y) + 56 * luma_v(f, x, y) + 7 * luma_hv(f, x, y) + 8 * luma_v(f, x + 1, y) + 512) >> 10;
        break;
    case 11:
        v = (8 * luma_v(f, x, y) + 7 * luma_hv(f, x, y) + 56 * luma_v(f, x + 1, y) + luma_hv(f, x + 1, y) + 512) >> 10;
        break;
    case 6:
        v = (luma_hv(f, x, y - 1) + 56 * luma_h(f, x, y) + 7 * luma_hv(f, x, y) + 8 * luma_h(f, x, y + 1) + 512) >> 10;
        break;
    case 14:
        v = (8 * luma_h(f, x, y) + 7 * luma_hv(f, x, y) + 56 * luma_h(f, x, y + 1) + luma_hv(f, x, y + 1) + 512) >> 10;
        break;
    // The four diagonal positions average the centre half sample with the nearest full sample. The
    // full sample is multiplied by 64 to match the scale of the centre sum.
    case 5: v = (luma_hv(f, x, y) + 64 * A(0, 0) + 64) >> 7; break;
    case 7: v = (luma_hv(f, x, y) + 64 * A(1, 0) + 64) >> 7; break;
    case 13: v = (luma_hv(f, x, y) + 64 * A(0, 1) + 64) >> 7; break;
    case 15: v = (luma_hv(f, x, y) + 64 * A(1, 1) + 64) >> 7; break;
    }
    return clip255(v);
}

// Chroma sample at eighth-sample position (ex, ey).
int chroma_sample(const Frame &f, int c, int ex, int ey) {
    // Bilinear weights that add up to 64. With fx = 2 and fy = 0 they are 48, 16, 0 and 0.
    const int x = ex >> 3, y = ey >> 3, fx = ex & 7, fy = ey & 7;
    return ((8 - fx) * (8 - fy) * f.clamped(c, x, y) + fx * (8 - fy) * f.clamped(c, x + 1, y) +
            (8 - fx) * fy * f.clamped(c, x, y + 1) + fx * fy * f.clamped(c, x + 1, y + 1) + 32) >>
           6;
}

// ---------------------------------------------------------------- transform

void add_residual(Frame &f, int c, int px, int py, const int16_t coef[64]) {
    // Inverse transform, rows first and then columns. The two passes can't be swapped, because the
    // intermediate values are clipped and rounded and the result would differ in the last bit.
    int tmp[8][8];
    for (int r = 0; r < 8; r++)
        for (int k = 0; k < 8; k++) {
            int s = 0;
            for (int j = 0; j < 8; j++) s += transform_matrix[j][k] * coef[8 * r + j];
            // The sum is clipped to 16 bits before the rounding offset is added. Both steps have
            // to stay in this order to give the same samples for extreme coefficients.
            tmp[r][k] = (clip3(-32768, 32767, s) + 4) >> 3;
        }
    for (int k = 0; k < 8; k++)
        for (int i = 0; i < 8; i++) {
            int s = 0;
            for (int j = 0; j < 8; j++) s += transform_matrix[j][i] * tmp[j][k];
            const int v = (clip3(-32768, 32767, s) + 64) >> 7;
            // The residual is added to what the frame already holds, so the prediction for this
            // block must have been written first.
            uint8_t &d = f.at(c, px + k, py + i);
            d = (uint8_t)clip255(d + v);
        }
}

// ---------------------------------------------------------------- intra prediction

int LP(const int *e, int i) { return (e[i - 1] + 2 * e[i] + e[i + 1] + 2) >> 2; }

// Luma modes 0-4 coded, 5 DC left, 6 DC top, 7 DC 128; chroma 0 DC, 1
// horizontal, 2 vertical, 3 plane, 4 DC left, 5 DC top, 6 DC 128.
enum Pred { VERT, HORIZ, DC, DOWN_LEFT, DOWN_RIGHT, DC_LEFT, DC_TOP, DC_128, PLANE };

// Fills an 8x8 block from its edges. Index 0 of t and l is the corner and 1 to 8 are the adjacent
// samples. DOWN_LEFT reads up to index 17, so it needs arrays of 18; the other kinds stay within
// index 9.
void predict_block(Frame &f, int c, int px, int py, int kind, const int *t, const int *l) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            int v = 128;
            switch (kind) {
            case VERT: v = t[x + 1]; break;
            case HORIZ: v = l[y + 1]; break;
            // Not one mean for the block: each sample averages the smoothed top value of its
            // column with the smoothed left value of its row.
            case DC: v = (LP(t, x + 1) + LP(l, y + 1)) >> 1; break;
            case DOWN_LEFT: v = (LP(t, x + y + 2) + LP(l, x + y + 2)) >> 1; break;
            // Off the diagonal the index is at least 1, so the filter reaches back to the corner
            // but not before it. On the diagonal the corner is smoothed with one neighbour from
            // each edge.
            case DOWN_RIGHT: v = x > y ? LP(t, x - y) : x < y ? LP(l, y - x) : (t[1] + 2 * t[0] + l[1] + 2) >> 2; break;
            case DC_LEFT: v = LP(l, y + 1); break;
            case DC_TOP: v = LP(t, x + 1); break;
            case DC_128: v = 128; break;
            case PLANE: {
                int H = 0, V = 0;
                // Weighted differences taken symmetrically around index 4 give the slope in 32nds
                // of a sample. For t[i] = 2 * i, H is 4 + 16 + 36 + 64 = 120 and b = 2056 >> 5 =
                // 64, which is 2 per column.
                for (int i = 1; i <= 4; i++) {
                    H += i * (t[4 + i] - t[4 - i]);
                    V += i * (l[4 + i] - l[4 - i]);
                }
                const int b = (17 * H + 16) >> 5, k = (17 * V + 16) >> 5, a = 16 * (t[8] + l[8]) + 16;
                v = clip255((a + (x - 3) * b + (y - 3) * k) >> 5);
                break;
            }
            }
            f.at(c, px + x, py + y) = (uint8_t)v;
        }
}

// Coded mode number to prediction kind. Luma and chroma number their modes differently, hence the
// two tables.
const int luma_kind[8] = {VERT, HORIZ, DC, DOWN_LEFT, DOWN_RIGHT, DC_LEFT, DC_TOP, DC_128};
const int chroma_kind[7] = {DC, HORIZ, VERT, PLANE, DC_LEFT, DC_TOP, DC_128};
// Replacement of a mode when the left (top) neighbour is missing; -1 refused.
const int luma_no_left[8] = {0, -1, 6, -1, -1, 7, 6, 7};
// Applied to the result of the left table, which is why modes 5 to 7 have entries. With neither
// neighbour, mode 2 becomes 6 and then 7, a flat 128.
const int luma_no_top[8] = {-1, 1, 5, -1, -1, 5, 7, 7};
// Same scheme as luma: with neither neighbour, DC goes from 0 to 5 and then to 6.
const int chroma_no_left[7] = {5, -1, 2, -1, 6, 5, 6};
const int chroma_no_top[7] = {4, 1, -1, -1, 4, 6, 6};

// ---------------------------------------------------------------- 2-D VLC

struct Family {
    // Indexed by table and code number, giving a signed level and the zeros before it. {0, 0} ends
    // the block, and a negative zero count marks a code that the reader refuses.
    const int8_t (*vlc)[59][2];
    int tables;
    // Per table: the Golomb order of its codes, the level size above which coding moves on to the
    // next table, and the longest zero run that ref_abs covers.
    const int *order, *threshold, *max_run;
    // For a table and a zero run, the amount taken off an escaped level before it is coded.
    const int (*ref_abs)[32];
    int escape_order;
};
// Residual code picks these by position: 0 for intra luma, 1 for inter luma and 2 for chroma.
const Family families[3] = {
    {vlc_intra, 7, vlc_code_order_intra, vlc_switch_threshold_intra, vlc_max_run_intra, vlc_ref_abs_level_intra,
     vlc_escape_order_intra},
    {vlc_inter, 7, vlc_code_order_inter, vlc_switch_threshold_inter, vlc_max_run_inter, vlc_ref_abs_level_inter,
     vlc_escape_order_inter},
    {vlc_chroma, 5, vlc_code_order_chroma, vlc_switch_threshold_chroma, vlc_max_run_chroma, vlc_ref_abs_level_chroma,
     vlc_escape_order_chroma},
};

// Codes the levels of one block (8 * row + column); false on a damaged block.
bool code_levels(Coder &c, int16_t levels[64], const Family &fam) {
    // One nonzero level and the number of zeros directly before it in scan order.
    struct Pair {
        int level, zeros;
    };
    std::vector<Pair> pairs;
    // The current table. It only moves up, driven by the size of the levels coded so far, so
    // writer and reader must call next_table after the same pairs.
    int T = 0;
    auto next_table = [&](int abs_level) {
        while (T < fam.tables - 1 && abs_level > fam.threshold[T]) T++;
    };
    if (c.writing()) {
        // Starting at -1 makes the zero count of a level at scan position 0 come out as 0.
        int last = -1;
        for (int pos = 0; pos < 64; pos++)
            if (levels[scan_frame[pos]]) {
                pairs.push_back({levels[scan_frame[pos]], pos - last - 1});
                last = pos;
            }
        // The stream carries the pair with the highest scan position first.
        std::reverse(pairs.begin(), pairs.end());
        for (const Pair &p : pairs) {
            int n = -1;
            // Levels are compared with their sign. If the pair isn't in the current table, n stays
            // -1 and the escape form is used.
            for (int k = 0; k < 59; k++)
                if (fam.vlc[T][k][0] == p.level && fam.vlc[T][k][1] == p.zeros) n = k;
            const int a = std::abs(p.level);
            if (n >= 0) {
                c.egk(fam.order[T], n);
            } else {
                const int inc = p.zeros > fam.max_run[T] ? 1 : fam.ref_abs[T][p.zeros];
                // An escape packs run and sign into one number from 59 up. Level 7 after 3 zeros
                // gives 66, which the reader splits into run (66 - 59) >> 1 = 3 and, being even, a
                // positive level. Level -7 gives 65.
                c.egk(fam.order[T], 59 + 2 * p.zeros + (p.level > 0 ? 1 : 0));
                c.egk(fam.escape_order, a - inc);
            }
            next_table(a);
        }
        // The end code is looked up in whatever table the last level led to. If that table has no
        // such entry the block can't be ended and coding fails.
        int eob = -1;
        for (int k = 0; k < 59; k++)
            if (fam.vlc[T][k][0] == 0 && fam.vlc[T][k][1] == 0) eob = k;
        if (eob < 0) return false;
        c.egk(fam.order[T], eob);
        return true;
    }
    for (;;) {
        const int n = c.egk(fam.order[T], 0);
        if (c.r->over) return false;
        int level, zeros;
        if (n < 59) {
            level = fam.vlc[T][n][0];
            zeros = fam.vlc[T][n][1];
            // Has to come before the test for level 0, or a refused code whose level is 0 would
            // pass as the end of the block.
            if (zeros < 0) return false;
            if (level == 0) break;
        } else {
            zeros = (n - 59) >> 1;
            const int inc = zeros > fam.max_run[T] ? 1 : fam.ref_abs[T][zeros];
            level = c.egk(fam.escape_order, 0) + inc;
            if (n & 1) level = -level;
        }
        pairs.push_back({level, zeros});
        // A block has 64 positions, so more pairs can only come from damaged data. The limit also
        // bounds the loop.
        if (pairs.size() > 64) return false;
        next_table(std::abs(level));
    }
    std::memset(levels, 0, 64 * sizeof(int16_t));
    int pos = -1;
    // Walking the pairs backwards visits the positions in rising order. If {1, 2} was read before
    // {5, 0}, level 5 lands at scan position 0 and level 1 at position 3.
    for (size_t i = pairs.size(); i-- > 0;) {
        pos += pairs[i].zeros + 1;
        // Each run may be plausible alone while their sum leaves the block, so the position is
        // checked before every store.
        if (pos > 63) return false;
        levels[scan_frame[pos]] = (int16_t)pairs[i].level;
    }
    return true;
}

// ---------------------------------------------------------------- B types

const int two_partition_preds[9][2] = {{1, 1}, {2, 2}, {1, 2}, {2, 1}, {1, 3}, {2, 3}, {3, 1}, {3, 2}, {3, 3}};

// Inverse lookup for the 64-entry coded block pattern tables: the writer has the pattern and needs
// its code number.
int index_of(const int *table, int value) {
    for (int i = 0; i < 64; i++)
        if (table[i] == value) return i;
    return -1;
}

// ---------------------------------------------------------------- engine

enum PredMode { MEDIAN, LEFT, TOP, TOPRIGHT, PSKIP, DIRECT_FALLBACK };

// Holds the state of the sequence, the current picture and the current slice. The fields are
// public because write_stream and read_stream set the size and picture description directly. Sizes
// must be known before begin_picture, which allocates the per-picture arrays that the macroblock
// functions index.
class Engine {
public:
    explicit Engine(const Options &o) : opt(o) {}

    Options opt;
    // Empty while all is well. Many functions just record a problem here and carry on; slice_data
    // checks it before going on to another macroblock.
    std::string error;
    // width and height are the visible size in samples; mbw and mbh count macroblocks, rounded up.
    int width = 0, height = 0, mbw = 0, mbh = 0;
    bool low_delay = false;
    // refs[0] is the reference coded last and refs[1] the one before it. For a B picture that
    // makes refs[1] the forward and refs[0] the backward reference.
    Frame refs[2];
    Frame cur;
    std::vector<Bytes> output;

    // Picture state.
    PictureDesc pic;
    // Distances to the two references, with reciprocals scaled by 512 for vector scaling and by
    // 16384 for direct prediction, so the vector code multiplies and shifts where it would have to
    // divide.
    int dist[2] = {0, 0}, scale_den[2] = {0, 0}, sym_factor = 0, direct_den[2] = {0, 0};
    // Index 0 holds forward and index 1 backward vectors, in raster order with 2 * mbw blocks per
    // row.
    std::vector<Vec> mvs[2];    // per 8x8 block
    std::vector<int> mb_slice;  // slice of each decoded macroblock, -1 before
    std::vector<int> mb_qp, mb_type;
    std::vector<int> block_mode;  // intra mode context per 8x8 block
    // slice counts the slices of the picture from 0. qp is the running quantiser, which carries
    // over from one macroblock to the next.
    int slice = 0, qp = 0;
    bool fixed = true;
    int mbx = 0, mby = 0;
    bool has_left = false, has_top = false, has_topright = false;

    // Fields passed as constants are written with that value; when reading, their content is
    // consumed and dropped without a check.
    void sequence_header(Coder &c) {
        c.u(8, 32);
        c.u(8, 64);
        c.u(1, 1);
        width = c.u(14, width);
        height = c.u(14, height);
        c.u(2, 1);
        c.u(3, 1);
        c.u(4, 1);
        c.u(4, 3);
        c.u(18, 1000);
        c.u(1, 1);
        c.u(12, 0);
        low_delay = c.u(1, low_delay);
        c.u(1, 1);
        c.u(18, 1000);
        c.u(3, 0);
        // Rounds up to whole macroblocks: a height of 1080 gives 1095 >> 4 = 68 rows, which is
        // 1088 lines. cropped() removes the excess again.
        mbw = (width + 15) >> 4;
        mbh = (height + 15) >> 4;
    }

    // Returns false for what this engine does not handle.
    bool picture_header(Coder &c, int code) {
        c.u(16, 0xFFFF);
        if (code == 0xB3) {
            pic.type = 1;
            if (c.u(1, 0)) c.u(24, 0);
            c.u(1, 1);  // marker
        } else {
            // Only start code 0xB6 carries a picture type, stored less one; 0xB3 implies type 1.
            pic.type = c.u(2, pic.type - 1) + 1;
        }
        pic.distance = c.u(8, pic.distance);
        if (low_delay) c.ue(0);
        const int progressive_frame = c.u(1, 1);
        int structure = 1;
        // The structure bit is present only when the progressive bit is 0. The writer always sends
        // 1 and so omits it, while the reader accepts such frames and refuses separate fields.
        if (!progressive_frame) structure = c.u(1, 1);
        if (!structure) {
            error = "field pictures";
            return false;
        }
        c.u(1, 0);
        c.u(1, 0);
        pic.fixed_qp = c.u(1, pic.fixed_qp);
        pic.qp = c.u(6, pic.qp);
        if (pic.type == 2) pic.reference_flag = c.u(1, pic.reference_flag);
        c.u(4, 0);
        if (pic.type != 1) pic.skip_mode = c.u(1, pic.skip_mode);
        pic.loop_filter_disable = c.u(1, pic.loop_filter_disable);
        if (!pic.loop_filter_disable) {
            pic.loop_filter_params = c.u(1, pic.loop_filter_params);
            if (pic.loop_filter_params) {
                pic.alpha_offset = c.se(pic.alpha_offset);
                pic.beta_offset = c.se(pic.beta_offset);
            } else {
                pic.alpha_offset = pic.beta_offset = 0;
            }
        }
        if (pic.type == 3 && !(refs[0].valid && refs[1].valid)) {
            error = "B picture without two references";
            return false;
        }
        return true;
    }

    void begin_picture() {
        // end_picture may have moved the old frame into refs, so every picture starts from a fresh
        // one.
        cur = Frame();
        cur.alloc(mbw, mbh);
        cur.type = pic.type;
        // Distances are doubled, which makes the 8-bit counter wrap at 512. From distance 255 to
        // distance 1, (2 - 510 + 512) % 512 = 4, or two pictures.
        const int D = 2 * pic.distance;
        cur.display_order = D;
        const int R0 = refs[0].valid ? refs[0].display_order : 0, R1 = refs[1].valid ? refs[1].display_order : 0;
        // In a B picture refs[0] is displayed later, so its distance is measured forward in time.
        // Otherwise both references lie in the past.
        dist[0] = pic.type == 3 ? (R0 - D + 512) % 512 : (D - R0 + 512) % 512;
        dist[1] = (D - R1 + 512) % 512;
        for (int i = 0; i < 2; i++) scale_den[i] = dist[i] ? 512 / dist[i] : 0;
        // Only pictures that become references store these values, for direct prediction in a
        // later B picture.
        if (pic.type != 3) {
            for (int i = 0; i < 2; i++) direct_den[i] = dist[i] ? 16384 / dist[i] : 0;
            cur.direct_den[0] = direct_den[0];
            cur.direct_den[1] = direct_den[1];
        } else {
            // Ratio of the backward to the forward distance in units of 1/512, used by
            // symmetric().
            sym_factor = dist[0] * scale_den[1];
        }
        const size_t blocks = (size_t)4 * mbw * mbh;
        Vec pending;
        pending.ref = REF_PENDING;
        mvs[0].assign(blocks, pending);
        mvs[1].assign(blocks, pending);
        mb_slice.assign((size_t)mbw * mbh, -1);
        mb_qp.assign((size_t)mbw * mbh, 0);
        mb_type.assign((size_t)mbw * mbh, 0);
        block_mode.assign(blocks, -1);
        qp = pic.qp;
        fixed = pic.fixed_qp;
        // slice_header increments first, so the first slice gets number 0, distinct from the -1 of
        // macroblocks not coded yet.
        slice = -1;
    }

    void slice_header(Coder &c) {
        slice++;
        if (!pic.fixed_qp) {
            fixed = c.u(1, 0);
            // A slice without an entry of its own in slice_qps keeps the quantiser reached at the
            // end of the previous slice.
            const int want = c.writing() && slice < (int)pic.slice_qps.size() ? pic.slice_qps[slice] : qp;
            qp = c.u(6, want);
        }
        if (pic.type != 1) {
            if (c.u(1, 0)) error = "weighted prediction";
        }
    }

    int bidx(int bx, int by) const { return by * 2 * mbw + bx; }

    // A neighbour counts only if it was already coded in the same slice. The current macroblock is
    // accepted explicitly, because its mb_slice entry is set only after it has been coded.
    bool mb_usable(int x, int y) const {
        if (x < 0 || y < 0 || x >= mbw || y >= mbh) return false;
        if (x == mbx && y == mby) return true;
        return mb_slice[(size_t)y * mbw + x] == slice;
    }

    Vec nb(int dir, int bx, int by) const {
        if (bx < 0 || by < 0 || bx >= 2 * mbw || by >= 2 * mbh || !mb_usable(bx >> 1, by >> 1)) return Vec();
        return mvs[dir][bidx(bx, by)];
    }

    // Stretches a neighbour's vector to another reference distance, rounding to nearest. With v =
    // 10, a neighbour distance of 4 (scale 128) and a target of 8, (10240 + 256) >> 9 = 20. The
    // extra -1 makes -10 give -20, and halves round the same way for both signs.
    int scaled(int v, int ref_of_neighbour, int distance) const {
        // Blocks without a vector count as zero in the median, and the negative mark must not
        // reach the array index.
        if (ref_of_neighbour < 0) return 0;
        return (v * distance * scale_den[ref_of_neighbour] + 256 + (v < 0 ? -1 : 0)) >> 9;
    }

    // The predicted vector of a partition at block (bx, by), w blocks wide.
    Mv predictor(int dir, int bx, int by, int w, PredMode mode, int ref) const {
        // A is the block to the left, B the one above and C the one above right, just past the
        // partition's width. If C lies outside the slice or picture, the block above left takes
        // its place.
        Vec A = nb(dir, bx - 1, by), B = nb(dir, bx, by - 1), C = nb(dir, bx + w, by - 1);
        if (C.ref == REF_NONE) C = nb(dir, bx - 1, by - 1);
        const int distance = dist[ref];
        Mv p;
        auto avail = [](const Vec &v) { return v.ref == 0 || v.ref == 1; };
        auto zero0 = [](const Vec &v) { return v.x == 0 && v.y == 0 && v.ref == 0; };
        // A skipped macroblock keeps the zero vector at the edge of a slice or picture, or when
        // the left or upper neighbour itself stands still on reference 0.
        if (mode == PSKIP && (A.ref == REF_NONE || B.ref == REF_NONE || zero0(A) || zero0(B))) {
            // (0, 0)
        } else if (avail(A) + avail(B) + avail(C) == 1) {
            // A single neighbour with a vector is taken as it is, without scaling, even when it
            // uses the other reference.
            const Vec &v = avail(C) ? C : avail(B) ? B : A;
            p = {v.x, v.y};
        } else if (mode == LEFT && A.ref == ref) {
            p = {A.x, A.y};
        } else if (mode == TOP && B.ref == ref) {
            p = {B.x, B.y};
        } else if (mode == TOPRIGHT && C.ref == ref) {
            p = {C.x, C.y};
        } else {
            const int ax = scaled(A.x, A.ref, distance), ay = scaled(A.y, A.ref, distance);
            const int bxs = scaled(B.x, B.ref, distance), bys = scaled(B.y, B.ref, distance);
            const int cx = scaled(C.x, C.ref, distance), cy = scaled(C.y, C.ref, distance);
            // Takes the median of the three pairwise distances and picks the vector that isn't
            // part of that pair. With A, B and C at x = 0, 4 and 10 the distances are 4, 6 and 10;
            // the median 6 belongs to B and C, so A wins. On ties C comes before A, and A before
            // B.
            const int dab = std::abs(ax - bxs) + std::abs(ay - bys);
            const int dbc = std::abs(bxs - cx) + std::abs(bys - cy);
            const int dca = std::abs(cx - ax) + std::abs(cy - ay);
            const int m = std::min(std::max(dab, dbc), std::max(std::min(dab, dbc), dca));
            if (dab == m)
                p = {cx, cy};
            else if (dbc == m)
                p = {ax, ay};
            else
                p = {bxs, bys};
        }
        return p;
    }

    // Predicts the vector of a partition at block (bx, by), w x h blocks,
    // and codes its difference; the partition's blocks get the vector.
    Mv predict(Coder &c, int dir, int bx, int by, int w, int h, PredMode mode, int ref, Mv chosen) {
        Mv p = predictor(dir, bx, by, w, mode, ref);
        // The skip and direct modes sort from PSKIP up and send no difference.
        if (mode < PSKIP) {
            // se() returns the difference in either direction, so the writer ends with the chosen
            // vector and the reader with the same one, both wrapped to 16 bits.
            p.x = (int16_t)(p.x + c.se(chosen.x - p.x));
            p.y = (int16_t)(p.y + c.se(chosen.y - p.y));
        }
        // Must happen before the next partition is predicted, since that may use this one as a
        // neighbour.
        set_partition(dir, bx, by, w, h, p, ref);
        return p;
    }

    void set_partition(int dir, int bx, int by, int w, int h, Mv v, int ref) {
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                Vec &e = mvs[dir][bidx(bx + i, by + j)];
                e.x = v.x;
                e.y = v.y;
                e.ref = ref;
            }
    }

    // Derives the backward vector by mirroring the forward one, so the forward vector has to be
    // set first. With distances of 2 to the later and 4 to the earlier reference, sym_factor is
    // 256 and a forward x of 8 gives -4. No bits are spent.
    void symmetric(int bx, int by, int w, int h) {
        const Vec &f = mvs[0][bidx(bx, by)];
        Mv b{-((f.x * sym_factor + 256) >> 9), -((f.y * sym_factor + 256) >> 9)};
        set_partition(1, bx, by, w, h, b, 0);
    }

    // Temporal direct vectors of block i; false when the co-located
    // macroblock is intra.
    bool direct_block(int i) {
        const int m = mby * mbw + mbx;
        if (refs[0].col_type[m] == 0) return false;
        const Vec col = refs[0].col_vec[4 * m + i];
        // The co-located vector is measured against the reference that refs[0] used when it was
        // coded, so the matching reciprocal comes from that frame.
        const int den = refs[0].direct_den[col.ref];
        auto q = [&](int v, int d) {
            // Works on the magnitude and restores the sign, so opposite vectors stay exact
            // opposites. For v = 8 over a distance of 8, den is 2048; at d = 4 the result is
            // (65536 + 2047) >> 14 = 4. The product is formed in 64 bits to avoid overflow.
            const int r = (int)(((int64_t)std::abs(v) * d * den + den - 1) >> 14);
            return v < 0 ? -r : r;
        };
        const int bx = 2 * mbx + (i & 1), by = 2 * mby + (i >> 1);
        set_partition(0, bx, by, 1, 1, {q(col.x, dist[1]), q(col.y, dist[1])}, 1);
        set_partition(1, bx, by, 1, 1, {-q(col.x, dist[0]), -q(col.y, dist[0])}, 0);
        return true;
    }

    // ------------------------------------------------ macroblock

    int mode_nb(int bx, int by) const {
        // -1 stands for no usable mode. Inter blocks give it too, because motion_compensate resets
        // their entry.
        if (bx < 0 || by < 0 || !mb_usable(bx >> 1, by >> 1)) return -1;
        return block_mode[bidx(bx, by)];
    }

    void residual(Coder &c, Macroblock &mb, const Family &luma) {
        for (int b = 0; b < 4; b++)
            if (mb.cbp & (1 << b))
                residual_block(c, mb.levels[b], luma, qp, 0, 16 * mbx + 8 * (b & 1), 16 * mby + 8 * (b >> 1));
        for (int p = 0; p < 2; p++)
            if (mb.cbp & (16 << p))
                residual_block(c, mb.levels[4 + p], families[2], chroma_qp[qp], 1 + p, 8 * mbx, 8 * mby);
    }

    // Codes one block, then dequantises it with rounding and adds it to the prediction in cur. The
    // writer does the same, so both sides predict from identical samples. A damaged block leaves
    // the prediction unchanged and keeps the first error message.
    void residual_block(Coder &c, int16_t levels[64], const Family &fam, int q, int plane, int px, int py) {
        if (!code_levels(c, levels, fam)) {
            if (error.empty()) error = "damaged block";
            return;
        }
        int16_t coef[64];
        const int mul = dequant_multiplier[q], shift = dequant_shift[q];
        for (int i = 0; i < 64; i++) coef[i] = (int16_t)((levels[i] * mul + (1 << (shift - 1))) >> shift);
        add_residual(cur, plane, px, py, coef);
    }

    void cbp_and_qp(Coder &c, Macroblock &mb) {
        if (c.writing()) {
            mb.cbp = 0;
            for (int b = 0; b < 6; b++)
                for (int i = 0; i < 64; i++)
                    if (mb.levels[b][i]) mb.cbp |= 1 << b;
        }
        // A quantiser change is sent only when there are coefficients to use it. The writer
        // otherwise clears qp_delta, so the description matches what a reader will see.
        if (mb.cbp && !fixed) {
            mb.qp_delta = c.se(mb.qp_delta);
            // The quantiser wraps within 0 to 63: 60 with a delta of 5 becomes 1.
            qp = (qp + mb.qp_delta) & 63;
        } else if (c.writing()) {
            mb.qp_delta = 0;
        }
    }

    // Sets bit b for each block with a nonzero level: bits 0 to 3 for luma, 4 and 5 for chroma.
    // The writer needs this before it can form an intra macroblock type, which embeds the pattern
    // in P and B pictures.
    void levels_cbp(Macroblock &mb) {
        mb.cbp = 0;
        for (int b = 0; b < 6; b++)
            for (int i = 0; i < 64; i++)
                if (mb.levels[b][i]) mb.cbp |= 1 << b;
    }

    // Codes all modes, the pattern and the quantiser first, then predicts and reconstructs block
    // by block, because each luma block may use the finished samples of the ones before it.
    void intra_macroblock(Coder &c, Macroblock &mb) {
        const int bx0 = 2 * mbx, by0 = 2 * mby;
        for (int b = 0; b < 4; b++) {
            const int bx = bx0 + (b & 1), by = by0 + (b >> 1);
            // The smaller neighbouring mode is the guess. As a missing mode is -1, one missing
            // neighbour is enough to select DC, mode 2.
            int pred = std::min(mode_nb(bx - 1, by), mode_nb(bx, by - 1));
            if (pred < 0) pred = 2;
            const int want = mb.luma_modes[b];
            const int flag = c.u(1, want == pred);
            int mode = pred;
            if (!flag) {
                // The guess is already ruled out here, so the four remaining modes fit in two
                // bits. With a guess of 2, mode 4 is sent as 3 and read back as 3 + 1, while mode
                // 1 is sent unchanged.
                const int r = c.u(2, want < pred ? want : want - 1);
                mode = r >= pred ? r + 1 : r;
            }
            mb.luma_modes[b] = mode;
            block_mode[bidx(bx, by)] = mode;
        }
        mb.chroma_mode = c.ue(mb.chroma_mode);
        if (mb.chroma_mode > 3) {
            error = "chroma mode";
            return;
        }
        if (c.writing()) levels_cbp(mb);
        if (pic.type == 1) {
            const int code = c.ue(c.writing() ? index_of(cbp_intra, mb.cbp) : 0);
            if (code > 63) {
                error = "cbp";
                return;
            }
            mb.cbp = cbp_intra[code];
        }
        cbp_and_qp(c, mb);
        // Luma blocks, each predicted from what is reconstructed before it.
        for (int b = 0; b < 4; b++) {
            int mode = mb.luma_modes[b];
            const bool left = (b & 1) || has_left, top = (b & 2) || has_top;
            // The left table comes first and may already refuse the mode; the second lookup is
            // then skipped so that -1 isn't used as an index.
            if (!left) mode = luma_no_left[mode];
            if (mode >= 0 && !top) mode = luma_no_top[mode];
            if (mode < 0) {
                error = "luma mode needs a missing neighbour";
                // Keeps the table index valid for the rest of this macroblock; the recorded error
                // stops the slice afterwards.
                mode = 0;
            }
            const int px = 16 * mbx + 8 * (b & 1), py = 16 * mby + 8 * (b >> 1);
            int t[18], l[18];
            auto S = [&](int x, int y) { return (int)cur.clamped(0, x, y); };
            for (int i = 1; i <= 8; i++) {
                t[i] = S(px + i - 1, py - 1);
                l[i] = S(px - 1, py + i - 1);
            }
            // Above-right: the macroblock above for block 0, the one above
            // right for block 1, block 1 for block 2, none for block 3.
            const bool above_right = b == 0 || b == 2 || (b == 1 && has_topright);
            for (int i = 9; i <= 16; i++) t[i] = above_right ? S(px + i - 1, py - 1) : t[8];
            // Below-left: only block 0 has it (the macroblock to the left).
            for (int i = 9; i <= 16; i++) l[i] = b == 0 ? S(px - 1, py + i - 1) : l[8];
            // One extra entry, because the smoothing filter at index 16 also reads index 17.
            t[17] = t[16];
            l[17] = l[16];
            const int corner = S(px - 1, py - 1);
            // The corner sample belongs to a different macroblock for each block: above left for
            // block 0, above for block 1, left for block 2 and the current one for block 3. Where
            // it isn't available the first edge sample stands in for it.
            switch (b) {
            case 0:
                t[0] = has_left && has_top ? corner : t[1];
                l[0] = has_left && has_top ? corner : l[1];
                break;
            case 1:
                t[0] = has_top ? corner : t[1];
                l[0] = has_top ? corner : l[1];
                break;
            case 2:
                t[0] = has_left ? corner : t[1];
                l[0] = corner;
                break;
            case 3: t[0] = l[0] = corner; break;
            }
            predict_block(cur, 0, px, py, luma_kind[mode], t, l);
            if (mb.cbp & (1 << b)) residual_block(c, mb.levels[b], families[0], qp, 0, px, py);
        }
        int cm = mb.chroma_mode;
        if (!has_left) cm = chroma_no_left[cm];
        if (cm >= 0 && !has_top) cm = chroma_no_top[cm];
        if (cm < 0) {
            error = "chroma mode needs a missing neighbour";
            cm = 0;
        }
        for (int p = 1; p <= 2; p++) {
            const int px = 8 * mbx, py = 8 * mby;
            int t[10], l[10];
            for (int i = 1; i <= 8; i++) {
                t[i] = cur.clamped(p, px + i - 1, py - 1);
                l[i] = cur.clamped(p, px - 1, py + i - 1);
            }
            // Past the top edge comes the first sample of the macroblock
            // above right, when there is one.
            t[9] = has_topright ? cur.clamped(p, px + 8, py - 1) : t[8];
            l[9] = l[8];
            if (has_left && has_top)
                t[0] = l[0] = cur.clamped(p, px - 1, py - 1);
            else {
                t[0] = t[1];
                l[0] = l[1];
            }
            predict_block(cur, p, px, py, chroma_kind[cm], t, l);
            // p runs from 1 here, so 8 << p picks pattern bits 4 and 5.
            if (mb.cbp & (8 << p)) residual_block(c, mb.levels[3 + p], families[2], chroma_qp[qp], p, px, py);
        }
        // Marks the blocks for both directions, so that vector prediction treats them as having no
        // vector and the loop filter gives their edges the highest strength.
        for (int i = 0; i < 4; i++) {
            Vec intra;
            intra.ref = REF_INTRA;
            mvs[0][bidx(bx0 + (i & 1), by0 + (i >> 1))] = intra;
            mvs[1][bidx(bx0 + (i & 1), by0 + (i >> 1))] = intra;
        }
        const int m = mby * mbw + mbx;
        if (pic.type != 3) cur.col_type[m] = 0;
    }

    // Predicts the macroblock block by block from one or two references. A negative ref drops that
    // direction, and a backward vector reads refs[0] whatever its index says.
    void motion_compensate() {
        for (int i = 0; i < 4; i++) {
            const int bx = 2 * mbx + (i & 1), by = 2 * mby + (i >> 1);
            const Vec f = mvs[0][bidx(bx, by)], b = mvs[1][bidx(bx, by)];
            const Frame *src[2] = {f.ref >= 0 ? &refs[f.ref] : nullptr, b.ref >= 0 ? &refs[0] : nullptr};
            const Vec v[2] = {f, b};
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    int sum = 0, n = 0;
                    for (int d = 0; d < 2; d++)
                        if (src[d] && src[d]->valid) {
                            sum += luma_sample(*src[d], 4 * (8 * bx + x) + v[d].x, 4 * (8 * by + y) + v[d].y);
                            n++;
                        }
                    // Two predictions are averaged with halves rounded up. With no valid source
                    // the sample stays as it was.
                    if (n) cur.at(0, 8 * bx + x, 8 * by + y) = (uint8_t)(n == 2 ? (sum + 1) >> 1 : sum);
                }
            for (int p = 1; p <= 2; p++)
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++) {
                        int sum = 0, n = 0;
                        for (int d = 0; d < 2; d++)
                            if (src[d] && src[d]->valid) {
                                // The vector needs no conversion: a quarter of a luma sample is an
                                // eighth of a chroma sample, as chroma has half the resolution.
                                sum += chroma_sample(*src[d], p, 8 * (4 * bx + x) + v[d].x, 8 * (4 * by + y) + v[d].y);
                                n++;
                            }
                        if (n) cur.at(p, 4 * bx + x, 4 * by + y) = (uint8_t)(n == 2 ? (sum + 1) >> 1 : sum);
                    }
        }
        for (int i = 0; i < 4; i++) block_mode[bidx(2 * mbx + (i & 1), 2 * mby + (i >> 1))] = -1;
    }

    void p_macroblock(Coder &c, Macroblock &mb) {
        const int bx = 2 * mbx, by = 2 * mby, t = mb.type;
        int parts = t == P_Skip ? 0 : t == P_16x16 ? 1 : t == P_8x8 ? 4 : 2;
        // Unused entries, and all of them when the picture header fixes the reference, are set to
        // 0, so the description holds what the stream implies.
        for (int i = 0; i < 4; i++)
            if (i >= parts || pic.reference_flag) mb.refs[i] = 0;
        if (!pic.reference_flag)
            for (int i = 0; i < parts; i++) mb.refs[i] = c.u(1, mb.refs[i]);
        // All reference bits come before the first vector. Partitions must then follow in this
        // order, because the second one predicts from the vector that the first has just stored.
        switch (t) {
        case P_Skip: predict(c, 0, bx, by, 2, 2, PSKIP, 0, {}); break;
        case P_16x16: mb.fwd[0] = predict(c, 0, bx, by, 2, 2, MEDIAN, mb.refs[0], mb.fwd[0]); break;
        case P_16x8:
            mb.fwd[0] = predict(c, 0, bx, by, 2, 1, TOP, mb.refs[0], mb.fwd[0]);
            mb.fwd[1] = predict(c, 0, bx, by + 1, 2, 1, LEFT, mb.refs[1], mb.fwd[1]);
            break;
        case P_8x16:
            mb.fwd[0] = predict(c, 0, bx, by, 1, 2, LEFT, mb.refs[0], mb.fwd[0]);
            mb.fwd[1] = predict(c, 0, bx + 1, by, 1, 2, TOPRIGHT, mb.refs[1], mb.fwd[1]);
            break;
        case P_8x8:
            for (int i = 0; i < 4; i++)
                mb.fwd[i] = predict(c, 0, bx + (i & 1), by + (i >> 1), 1, 1, MEDIAN, mb.refs[i], mb.fwd[i]);
            break;
        }
        motion_compensate();
        const int m = mby * mbw + mbx;
        // Saved for direct prediction in B pictures that later use this picture as refs[0].
        for (int i = 0; i < 4; i++) cur.col_vec[4 * m + i] = mvs[0][bidx(bx + (i & 1), by + (i >> 1))];
        cur.col_type[m] = t;
        if (t != P_Skip) inter_residual(c, mb);
    }

    // Runs after motion compensation, because the residual is added to the prediction already in
    // cur.
    void inter_residual(Coder &c, Macroblock &mb) {
        if (c.writing()) levels_cbp(mb);
        const int code = c.ue(c.writing() ? index_of(cbp_inter, mb.cbp) : 0);
        if (code > 63) {
            error = "cbp";
            return;
        }
        mb.cbp = cbp_inter[code];
        cbp_and_qp(c, mb);
        residual(c, mb, families[1]);
    }

    void b_direct_16x16(Coder &c) {
        const int bx = 2 * mbx, by = 2 * mby;
        // With an intra co-located macroblock there are no vectors to scale, so both directions
        // are predicted from the spatial neighbours instead. The test covers the whole macroblock,
        // which is why the result of direct_block can be ignored below.
        if (refs[0].col_type[mby * mbw + mbx] == 0) {
            predict(c, 0, bx, by, 2, 2, DIRECT_FALLBACK, 1, {});
            predict(c, 1, bx, by, 2, 2, DIRECT_FALLBACK, 0, {});
        } else {
            for (int i = 0; i < 4; i++) direct_block(i);
        }
    }

    void b_macroblock(Coder &c, Macroblock &mb) {
        const int bx = 2 * mbx, by = 2 * mby, t = mb.type;
        // Both directions start without a vector, so one that this macroblock type doesn't use is
        // skipped by motion compensation and counts as zero in later predictions.
        Vec pending;
        pending.ref = REF_PENDING;
        for (int i = 0; i < 4; i++) {
            mvs[0][bidx(bx + (i & 1), by + (i >> 1))] = pending;
            mvs[1][bidx(bx + (i & 1), by + (i >> 1))] = pending;
        }
        if (t == B_Skip || t == B_Direct) {
            b_direct_16x16(c);
        } else if (t == B_Fwd) {
            mb.fwd[0] = predict(c, 0, bx, by, 2, 2, MEDIAN, 1, mb.fwd[0]);
        } else if (t == B_Bck) {
            mb.bck[0] = predict(c, 1, bx, by, 2, 2, MEDIAN, 0, mb.bck[0]);
        } else if (t == B_Sym) {
            mb.fwd[0] = predict(c, 0, bx, by, 2, 2, MEDIAN, 1, mb.fwd[0]);
            symmetric(bx, by, 2, 2);
        } else if (t == B_8x8) {
            // The four sub-types come first: 0 direct, 1 forward, 2 backward, 3 symmetric. Forward
            // vectors follow for the blocks that have one, and a second loop then codes the
            // backward vectors.
            for (int i = 0; i < 4; i++) mb.sub_types[i] = c.u(2, mb.sub_types[i]);
            for (int i = 0; i < 4; i++) {
                const int x = bx + (i & 1), y = by + (i >> 1);
                switch (mb.sub_types[i]) {
                case 0:
                    // With an intra co-located macroblock the block takes what
                    // the whole macroblock would get from its neighbours.
                    if (!direct_block(i)) {
                        // Predicting from the macroblock's origin with width 2 uses only
                        // neighbours outside the macroblock, so the result doesn't depend on the
                        // sub-blocks handled so far.
                        set_partition(0, x, y, 1, 1, predictor(0, bx, by, 2, DIRECT_FALLBACK, 1), 1);
                        set_partition(1, x, y, 1, 1, predictor(1, bx, by, 2, DIRECT_FALLBACK, 0), 0);
                    }
                    break;
                case 1: mb.fwd[i] = predict(c, 0, x, y, 1, 1, MEDIAN, 1, mb.fwd[i]); break;
                case 3:
                    mb.fwd[i] = predict(c, 0, x, y, 1, 1, MEDIAN, 1, mb.fwd[i]);
                    symmetric(x, y, 1, 1);
                    break;
                }
            }
            for (int i = 0; i < 4; i++)
                if (mb.sub_types[i] == 2)
                    mb.bck[i] = predict(c, 1, bx + (i & 1), by + (i >> 1), 1, 1, MEDIAN, 0, mb.bck[i]);
        } else {
            // Types from 11 up alternate between horizontal and vertical halves. Type 16 has
            // offset 5: odd, so vertical, with pair 5 >> 1 = 2, which is forward for the first
            // half and backward for the second.
            const bool horizontal = ((t - 11) & 1) == 0;
            const int *pr = two_partition_preds[(t - 11) >> 1];
            // Partition p: position, size and prediction mode.
            auto part = [&](int p, int dir, Mv chosen, int ref) {
                if (horizontal) return predict(c, dir, bx, by + p, 2, 1, p ? LEFT : TOP, ref, chosen);
                return predict(c, dir, bx + p, by, 1, 2, p ? TOPRIGHT : LEFT, ref, chosen);
            };
            // Forward vectors of both halves precede the backward ones in the stream. Mirrored
            // vectors are stored in this pass too, so the backward predictions in the next loop
            // can see them.
            for (int p = 0; p < 2; p++) {
                if (pr[p] == 1 || pr[p] == 3) mb.fwd[p] = part(p, 0, mb.fwd[p], 1);
                if (pr[p] == 3) {
                    if (horizontal)
                        symmetric(bx, by + p, 2, 1);
                    else
                        symmetric(bx + p, by, 1, 2);
                }
            }
            for (int p = 0; p < 2; p++)
                if (pr[p] == 2) mb.bck[p] = part(p, 1, mb.bck[p], 0);
        }
        motion_compensate();
        if (t != B_Skip) inter_residual(c, mb);
    }

    // Codes one macroblock at (mbx, mby) of the current slice.
    void macroblock(Coder &c, Macroblock &mb) {
        // The column test is enough, since slices start at column 0 and the left neighbour is
        // therefore in the same slice.
        has_left = mbx > 0;
        has_top = mby > 0 && mb_slice[(size_t)(mby - 1) * mbw + mbx] == slice;
        has_topright = has_top && mbx < mbw - 1;
        if (mb.type == I_8x8)
            intra_macroblock(c, mb);
        else if (mb.type <= P_8x8)
            p_macroblock(c, mb);
        else
            b_macroblock(c, mb);
        const int m = mby * mbw + mbx;
        mb_slice[m] = slice;
        // The quantiser after any change is what the loop filter uses, and skipped macroblocks
        // record the running value.
        mb_qp[m] = qp;
        mb_type[m] = mb.type;
        if (++mbx == mbw) {
            mbx = 0;
            mby++;
        }
    }

    // Intra types follow the inter types and include the pattern's index. With skip runs in use,
    // the skip type needs no code and the numbers move down by one: in a P picture, intra with
    // pattern index 0 is 6 - 2 = 4. mb_from_code reverses this.
    int mb_type_code(const Macroblock &mb) const {
        if (pic.type == 2) {
            const int t = mb.type == I_8x8 ? 6 + index_of(cbp_intra, mb.cbp) : mb.type;
            return t - (pic.skip_mode ? 2 : 1);
        }
        const int t = mb.type == I_8x8 ? 30 + index_of(cbp_intra, mb.cbp) : mb.type;
        return t - (pic.skip_mode ? 7 : 6);
    }

    void mb_from_code(Macroblock &mb, int k) {
        if (pic.type == 2) {
            const int t = k + (pic.skip_mode ? 2 : 1);
            if (t <= 5)
                mb.type = t;
            else {
                mb.type = I_8x8;
                // Too large a code is reported as an error, with a pattern of 0 so that the table
                // isn't read past its end.
                mb.cbp = t - 6 < 64 ? cbp_intra[t - 6] : 0;
                if (t - 6 > 63) error = "cbp";
            }
        } else {
            const int t = k + (pic.skip_mode ? 7 : 6);
            if (t <= 29)
                mb.type = t;
            else {
                mb.type = I_8x8;
                mb.cbp = t - 30 < 64 ? cbp_intra[t - 30] : 0;
                if (t - 30 > 63) error = "cbp";
            }
        }
    }

    // The macroblocks of one slice, from row `row` to row `end_row`
    // (writing) or to the end of the slice data (reading).
    void slice_data(Coder &c, int row, int end_row, BitSource *src) {
        mbx = 0;
        mby = row;
        const int end = end_row * mbw;
        // The writer stops at the next slice's row, the reader when only stuffing is left, and
        // both at an error or the end of the picture. desc() has no check of its own, so this test
        // must pass before it is used.
        auto more = [&]() {
            const int idx = mby * mbw + mbx;
            if (idx >= mbw * mbh || !error.empty()) return false;
            return c.writing() ? idx < end : !src->only_stuffing();
        };
        auto desc = [&]() -> Macroblock & { return pic.mbs[(size_t)mby * mbw + mbx]; };
        const int skip_type = pic.type == 2 ? P_Skip : B_Skip;
        while (more()) {
            if (pic.type == 1) {
                desc().type = I_8x8;
                macroblock(c, desc());
                continue;
            }
            if (pic.skip_mode) {
                // Each coded macroblock is preceded by the number of skipped ones, which may be 0.
                // Two skipped and one P_16x16 give the run 2, then the type. The count stops at
                // the slice end.
                int run = 0;
                if (c.writing())
                    for (int i = mby * mbw + mbx; i < end && pic.mbs[i].type == skip_type; i++) run++;
                run = c.ue(run);
                // The row test guards against a run read from the stream that is longer than the
                // rest of the picture.
                for (int i = 0; i < run && mby < mbh; i++) {
                    desc().type = skip_type;
                    macroblock(c, desc());
                }
                // A slice may end in skipped macroblocks, and then no type follows the run.
                if (!more()) break;
            }
            Macroblock &mb = desc();
            if (c.writing() && mb.type == I_8x8) levels_cbp(mb);
            const int k = c.ue(c.writing() ? mb_type_code(mb) : 0);
            if (!c.writing()) mb_from_code(mb, k);
            macroblock(c, mb);
        }
    }

    // ------------------------------------------------ loop filter

    // Forward vectors and references always count; in B macroblocks the
    // backward ones as well.
    int strength(int t, const Vec &pf, const Vec &pb, const Vec &qf, const Vec &qb) const {
        // Strength 2 whenever either side is intra. Otherwise an edge is filtered only if the
        // references differ or the vectors are at least one full luma sample apart.
        if (pf.ref == REF_INTRA || qf.ref == REF_INTRA) return 2;
        auto differ = [](const Vec &a, const Vec &b) {
            return std::abs(a.x - b.x) > 3 || std::abs(a.y - b.y) > 3 || a.ref != b.ref;
        };
        if (differ(pf, qf)) return 1;
        return t > 5 && differ(pb, qb) ? 1 : 0;
    }

    // One edge line: p[-k * step] before the edge, p[k * step] after it.
    static void filter_line(uint8_t *q, ptrdiff_t step, bool luma, int bs, int alpha, int beta, int tc) {
        // q points at the first sample after the edge. All inputs are read before anything is
        // stored, so the formulas below see unfiltered values on both sides.
        const int p0 = q[-step], p1 = q[-2 * step], q0 = q[0], q1 = q[step];
        // A step of alpha or more across the edge, or strong detail beside it, is taken for
        // picture content and left alone.
        if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) return;
        const int p2 = luma ? q[-3 * step] : 0, q2 = luma ? q[2 * step] : 0;
        if (bs == 2) {
            if (luma) {
                const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0), small = (alpha >> 2) + 2;
                // Flat sides get two samples smoothed, others one. With p samples of 100, q
                // samples of 108 and small above 8, p0 and p1 become 410 >> 2 = 102, and q0 and q1
                // become 106.
                if (ap < beta && std::abs(p0 - q0) < small) {
                    q[-step] = (uint8_t)((p1 + 2 * p0 + q0 + 2) >> 2);
                    q[-2 * step] = (uint8_t)((2 * p1 + p0 + q0 + 2) >> 2);
                } else {
                    q[-step] = (uint8_t)((2 * p1 + p0 + q0 + 2) >> 2);
                }
                if (aq < beta && std::abs(p0 - q0) < small) {
                    q[0] = (uint8_t)((q1 + 2 * q0 + p0 + 2) >> 2);
                    q[step] = (uint8_t)((2 * q1 + q0 + p0 + 2) >> 2);
                } else {
                    q[0] = (uint8_t)((2 * q1 + q0 + p0 + 2) >> 2);
                }
            } else {
                // Chroma: p0 and q0 only, with the same flatness test on p2 and q2.
                const int p2c = q[-3 * step], q2c = q[2 * step], small = (alpha >> 2) + 2;
                q[-step] = (uint8_t)(std::abs(p2c - p0) < beta && std::abs(p0 - q0) < small
                                         ? (p1 + 2 * p0 + q0 + 2) >> 2
                                         : (2 * p1 + p0 + q0 + 2) >> 2);
                q[0] = (uint8_t)(std::abs(q2c - q0) < beta && std::abs(p0 - q0) < small ? (q1 + 2 * q0 + p0 + 2) >> 2
                                                                                        : (2 * q1 + q0 + p0 + 2) >> 2);
            }
            return;
        }
        // Moves both sides towards each other by at most tc. For 100, 100 | 108, 108 the delta is
        // (24 - 8 + 4) >> 3 = 2, giving 102 and 106 if tc allows it.
        const int delta = clip3(-tc, tc, ((q0 - p0) * 3 + (p1 - q1) + 4) >> 3);
        const int P0 = clip255(p0 + delta), Q0 = clip255(q0 - delta);
        q[-step] = (uint8_t)P0;
        q[0] = (uint8_t)Q0;
        if (!luma) return;
        // The second luma sample is corrected from the already filtered P0 and Q0, so it must come
        // after them.
        if (std::abs(p2 - p0) < beta) {
            const int d = clip3(-tc, tc, ((P0 - p1) * 3 + (p2 - Q0) + 4) >> 3);
            q[-2 * step] = (uint8_t)clip255(p1 + d);
        }
        if (std::abs(q2 - q0) < beta) {
            const int d = clip3(-tc, tc, ((q1 - Q0) * 3 + (P0 - q2) + 4) >> 3);
            q[step] = (uint8_t)clip255(q1 - d);
        }
    }

    // An edge of `len` lines starting at (x, y) of plane c; vertical edges
    // lie left of column x.
    void filter_edge(int c, int x, int y, bool vertical, int len, int bs0, int bs1, int q) {
        // The offsets from the picture header can push the index out of the tables, hence the
        // clipping.
        const int i = clip3(0, 63, q + pic.alpha_offset), j = clip3(0, 63, q + pic.beta_offset);
        const int alpha = lf_alpha[i], beta = lf_beta[j], tc = lf_clip[i];
        const int pitch = cur.pw(c);
        for (int k = 0; k < len; k++) {
            // Each half of the edge has its own strength, because a macroblock side borders two
            // 8x8 blocks.
            const int bs = k < len / 2 ? bs0 : bs1;
            if (!bs) continue;
            uint8_t *s = vertical ? &cur.at(c, x, y + k) : &cur.at(c, x + k, y);
            filter_line(s, vertical ? 1 : pitch, c == 0, bs, alpha, beta, tc);
        }
    }

    // Runs only once the whole picture is reconstructed, since intra prediction reads unfiltered
    // samples. The raster order matters as well: a macroblock's edges touch samples that its left
    // and upper neighbours have already filtered.
    void loop_filter() {
        if (pic.loop_filter_disable) return;
        for (int y = 0; y < mbh; y++)
            for (int x = 0; x < mbw; x++) filter_mb(x, y);
    }

    void filter_mb(int x, int y) {
        const int m = y * mbw + x, t = mb_type[m], q = mb_qp[m];
        const int bx = 2 * x, by = 2 * y;
        auto F = [&](int dir, int i, int j) {
            if (i < 0 || j < 0) return Vec();
            return mvs[dir][bidx(i, j)];
        };
        const bool left = x > 0;
        const bool top = y > 0 && mb_slice[m - mbw] == mb_slice[m];
        // Two entries per edge: 0 and 1 left, 2 and 3 middle vertical, 4 and 5 top, 6 and 7 middle
        // horizontal.
        int bs[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        // Sides of each edge half: (P block, Q block) in 8x8 units.
        const int sides[8][4] = {
            {bx - 1, by, bx, by}, {bx - 1, by + 1, bx, by + 1}, {bx, by, bx + 1, by}, {bx, by + 1, bx + 1, by + 1},
            {bx, by - 1, bx, by}, {bx + 1, by - 1, bx + 1, by}, {bx, by, bx, by + 1}, {bx + 1, by, bx + 1, by + 1}};
        // Inner edges are examined only for types that can have different vectors on the two
        // sides.
        const bool split_v = t == P_8x16 || t == P_8x8 || t == B_Skip || t == B_Direct || t == B_8x8 ||
                             (t >= 11 && t <= 28 && ((t - 11) & 1));
        const bool split_h = t == P_16x8 || t == P_8x8 || t == B_Skip || t == B_Direct || t == B_8x8 ||
                             (t >= 11 && t <= 28 && !((t - 11) & 1));
        for (int e = 0; e < 8; e++) {
            if (t == I_8x8) {
                bs[e] = 2;
                continue;
            }
            if ((e == 2 || e == 3) && !split_v) continue;
            if ((e == 6 || e == 7) && !split_h) continue;
            const int *sd = sides[e];
            // Avoids using vectors from beyond the picture or slice. The resulting strength has no
            // effect, since those edges aren't filtered below.
            const bool outside = (e < 2 && !left) || ((e == 4 || e == 5) && !top);
            Vec none;
            const Vec pf = outside ? none : F(0, sd[0], sd[1]), pb = outside ? none : F(1, sd[0], sd[1]);
            bs[e] = strength(t, pf, pb, F(0, sd[2], sd[3]), F(1, sd[2], sd[3]));
        }
        if (!std::any_of(bs, bs + 8, [](int v) { return v != 0; })) return;
        // The option selects whether the two quantisers are mapped to chroma before averaging or
        // averaged as luma values.
        auto chroma_q = [&](int qa, int qb) {
            return opt.chroma_filter_mapped_qp ? (chroma_qp[qa] + chroma_qp[qb] + 1) >> 1 : (qa + qb + 1) >> 1;
        };
        if (left) {
            const int ql = mb_qp[m - 1];
            filter_edge(0, 16 * x, 16 * y, true, 16, bs[0], bs[1], (ql + q + 1) >> 1);
            filter_edge(1, 8 * x, 8 * y, true, 8, bs[0], bs[1], chroma_q(ql, q));
            filter_edge(2, 8 * x, 8 * y, true, 8, bs[0], bs[1], chroma_q(ql, q));
        }
        // Inner edges exist for luma only; a chroma block covers the whole macroblock. Edges share
        // samples, so changing the order of these calls changes the result.
        filter_edge(0, 16 * x + 8, 16 * y, true, 16, bs[2], bs[3], q);
        filter_edge(0, 16 * x, 16 * y + 8, false, 16, bs[6], bs[7], q);
        if (top) {
            const int qt = mb_qp[m - mbw];
            filter_edge(0, 16 * x, 16 * y, false, 16, bs[4], bs[5], (qt + q + 1) >> 1);
            filter_edge(1, 8 * x, 8 * y, false, 8, bs[4], bs[5], chroma_q(qt, q));
            filter_edge(2, 8 * x, 8 * y, false, 8, bs[4], bs[5], chroma_q(qt, q));
        }
    }

    // ------------------------------------------------ picture end and output

    Bytes cropped(const Frame &f) const {
        Bytes out;
        for (int c = 0; c < 3; c++) {
            // Chroma sizes round up, so an odd luma width or height keeps its last chroma column
            // or row.
            const int w = c ? (width + 1) / 2 : width, h = c ? (height + 1) / 2 : height;
            for (int y = 0; y < h; y++) {
                const uint8_t *row = &f.plane[c][(size_t)y * f.pw(c)];
                out.insert(out.end(), row, row + w);
            }
        }
        return out;
    }

    // A B picture is output at once and isn't kept. A reference waits until the next one arrives,
    // because B pictures coded after it may be displayed first: the coding order I0 P3 B1 B2 comes
    // out as I0 B1 B2, and P3 follows with the next reference or drain().
    void end_picture() {
        loop_filter();
        if (pic.type == 3) {
            output.push_back(cropped(cur));
            return;
        }
        // The older slot must be filled first, or the previous reference would be overwritten.
        refs[1] = std::move(refs[0]);
        refs[0] = std::move(cur);
        if (refs[1].valid) output.push_back(cropped(refs[1]));
    }

    // Outputs the last reference, which end_picture is still holding back. It doesn't clear it, so
    // it should be called once, at the end.
    void drain() {
        if (refs[0].valid) output.push_back(cropped(refs[0]));
    }
};

struct Unit {
    int code;
    size_t begin, end;  // payload after the start code
};

// Splits the stream at each 0, 0, 1 prefix followed by a code byte. A unit runs up to the next
// prefix or the end of the stream, and bytes before the first prefix are ignored.
std::vector<Unit> units_of(const Bytes &s) {
    std::vector<Unit> units;
    for (size_t i = 0; i + 3 < s.size(); i++)
        if (!s[i] && !s[i + 1] && s[i + 2] == 1) {
            if (!units.empty()) units.back().end = i;
            units.push_back({s[i + 3], i + 4, s.size()});
            i += 3;
        }
    return units;
}

}  // namespace

// Inverse of the type split in b_macroblock: the pair {2, 1} has index 3, giving 17 for horizontal
// and 18 for vertical halves. Returns -1 for a pair that isn't in the table.
int b_two_partition_type(bool horizontal_16x8, int pred0, int pred1) {
    for (int i = 0; i < 9; i++)
        if (two_partition_preds[i][0] == pred0 && two_partition_preds[i][1] == pred1)
            return 11 + 2 * i + (horizontal_16x8 ? 0 : 1);
    return -1;
}

// Takes the pictures in coding order and updates them in place with what was actually coded, such
// as patterns and predicted vectors. recon may be null; otherwise it receives the reconstructed
// pictures in display order.
Bytes write_stream(const SequenceDesc &seq, std::vector<PictureDesc> &pictures, std::vector<Bytes> *recon,
                   const Options &options) {
    Engine e(options);
    BitSink w;
    Coder c;
    c.w = &w;
    e.width = seq.width;
    e.height = seq.height;
    e.low_delay = seq.low_delay;
    w.start_code(0xB0);
    e.sequence_header(c);
    w.stuff();
    for (PictureDesc &pd : pictures) {
        e.pic = pd;
        // Descriptions that the caller left out are filled with default macroblocks, so that every
        // position in the picture has an entry.
        e.pic.mbs.resize((size_t)((seq.width + 15) >> 4) * ((seq.height + 15) >> 4));
        w.start_code(pd.type == 1 ? 0xB3 : 0xB6);
        e.picture_header(c, pd.type == 1 ? 0xB3 : 0xB6);
        w.stuff();
        e.begin_picture();
        for (size_t s = 0; s < pd.slice_rows.size(); s++) {
            const int row = pd.slice_rows[s];
            // A slice extends to the first row of the next one, so slice_rows has to be in rising
            // order; the last slice runs to the bottom.
            const int end = s + 1 < pd.slice_rows.size() ? pd.slice_rows[s + 1] : e.mbh;
            w.start_code(row);
            e.slice_header(c);
            e.slice_data(c, row, end, nullptr);
            w.stuff();
        }
        e.end_picture();
        pd = e.pic;
    }
    e.drain();
    w.start_code(0xB1);
    if (recon) *recon = e.output;
    return w.bytes;
}

// Returns false at the first problem and sets *error. Once a picture header has been reached,
// *pictures also receives the pictures finished before the failure. A successful return leaves
// *error untouched.
bool read_stream(const Bytes &stream, std::vector<Bytes> *pictures, std::string *error, const Options &options) {
    Engine e(options);
    const std::vector<Unit> units = units_of(stream);
    bool in_picture = false;
    for (const Unit &u : units) {
        BitSource src;
        src.d = stream.data() + u.begin;
        src.nbits = (u.end - u.begin) * 8;
        Coder c;
        c.r = &src;
        // Codes up to 0xAF are slices, and the code itself is the first macroblock row.
        const bool slice = u.code <= 0xAF;
        // Nothing in the stream marks the end of a picture, so any unit other than a slice closes
        // the open one.
        if (in_picture && !slice) {
            e.end_picture();
            in_picture = false;
        }
        if (u.code == 0xB0) {
            e.sequence_header(c);
        } else if (u.code == 0xB3 || u.code == 0xB6) {
            if (!e.mbw) {
                *error = "picture before a sequence header";
                return false;
            }
            // Starting from defaults keeps header fields that this picture doesn't carry from
            // being inherited from the previous one.
            e.pic = PictureDesc();
            if (!e.picture_header(c, u.code)) {
                *error = e.error;
                e.drain();
                *pictures = e.output;
                return false;
            }
            e.pic.mbs.assign((size_t)e.mbw * e.mbh, Macroblock());
            e.begin_picture();
            in_picture = true;
        } else if (slice && in_picture) {
            e.slice_header(c);
            // The end row matters only when writing; a reader stops where the slice's data ends.
            e.slice_data(c, u.code, e.mbh, &src);
            if (!e.error.empty()) {
                *error = e.error;
                e.drain();
                *pictures = e.output;
                return false;
            }
        }
    }
    // Covers a stream that stops after its last slice with no further unit behind it.
    if (in_picture) e.end_picture();
    e.drain();
    *pictures = e.output;
    return true;
}

}  // namespace cavswriter
