// Test-side VC-1 writer: headers, bit planes, macroblock and block syntax,
// walked together with the reference reconstruction of each picture.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/bit_writer.h"
#include "vc1_test_tables.h"
#include "vc1_writer.h"

namespace vc1_test {

using namespace vc1_test_tables;

namespace {

// Owns one output buffer of 1 << 22 bytes and the writer that points into it. The vector is not
// resized after construction, so the pointers held by w stay good. A copied Bits would still have
// its writer aimed at the original's buffer, so the struct is used in place or by reference.
struct Bits {
    std::vector<uint8_t> buf;
    BitWriter w{};
    Bits() : buf(size_t(1) << 22) { bitwriter_init(&w, buf.data(), int64_t(buf.size())); }
    // Zero-width fields are dropped here, which lets callers pass computed widths. put_mvdata
    // relies on it: a zero vector component has size 0 and sends no extra bits.
    void put(int n, uint32_t v) {
        if (n) bitwriter_put_bits(&w, n, v);
    }
    void bit(int b) { put(1, uint32_t(b & 1)); }
    // Takes a code as a string of '0' and '1' characters and sends it from left to right. Table
    // entries and literals such as "110" go out exactly as they read.
    void code(const char *c) {
        for (; *c; c++) bit(*c == '1');
    }
    // The flush comes first, because bits still held in the writer would otherwise be missing from
    // the copied range. The length is taken from the distance between the writer's own pointers,
    // not from the size of buf.
    std::vector<uint8_t> bytes() {
        bitwriter_flush(&w);
        return std::vector<uint8_t>(buf.begin(), buf.begin() + (w.write_pointer - w.start));
    }
};

// 0 -> "0", 1 -> "10", 2 -> "11".
const char *code012(int v) { return v == 0 ? "0" : v == 1 ? "10" : "11"; }

// The set keeps its entries for last == 0 in [0, first_last) and those for last == 1 in
// [first_last, count), so the search is confined to one half. The level is a magnitude, as signs
// are sent separately. A result of -1 makes put_coef turn to an escape.
int find_ac(int cs, int last, int run, int level) {
    const AcSet &s = ac_sets[cs];
    const int from = last ? s.first_last : 0, to = last ? s.count : s.first_last;
    for (int i = from; i < to; i++)
        if (s.codes[i].run == run && s.codes[i].level == level) return i;
    return -1;
}

// Zero counts as positive, but both dequantisers test for a nonzero level before they ask for its
// sign.
int sign_of(int v) { return v < 0 ? -1 : 1; }

}  // namespace

// Expands a range-reduced frame around 128 on a copy, leaving the stored reference in its reduced
// form for later prediction. A sample of 100 becomes 2 * (100 - 128) + 128 = 72, and 200 would
// become 272 and is clamped to 255. Clearing the flag on the copy keeps it from being expanded
// twice.
Frame displayed(const Frame &f) {
    Frame out = f;
    if (f.range_reduced)
        for (auto &plane : out.planes)
            for (uint8_t &v : plane) v = uint8_t(std::clamp(2 * (v - 128) + 128, 0, 255));
    out.range_reduced = 0;
    return out;
}

// Inserts a 3 before a byte of 0 to 3 that follows two zero bytes, so that no start code pattern
// can appear inside a payload. For example 00 00 01 becomes 00 00 03 01. The zero count restarts
// after an insertion, so 00 00 00 00 becomes 00 00 03 00 00.
std::vector<uint8_t> escape_bytes(const std::vector<uint8_t> &raw) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : raw) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Holds the state of a single picture; write_picture builds a fresh one per call. What has to last
// from one picture to the next, such as the rounding flag, the motion range and the intensity
// tables, is kept in the model behind m. The model and the picture description are held by
// reference and must outlive this object.
struct Vc1Model::Impl {
    Vc1Model &m;
    const SequenceParams &seq;
    const PictureDesc &pic;
    Bits bits;
    // Once false it stays false. The picture and macroblock loops test it, and write_picture then
    // throws the partial bit stream away.
    bool ok = true;
    int mbw, mbh, W, H, bw, bh;
    bool adv;
    int kind;  // KindI, KindP, KindB, KindBI
    int pq = 0, uniform = 1, halfqp = 0;
    int q = 1, mspel = 1, mode = MvQuarter, ic = 0;
    int rnd = 0, rr = 0;
    int intra_set = 0, inter_set = 0, tt_index = 0;
    int dquant_frame = 0;
    // Field widths for the raw escape form. Zero means that they have not been sent yet: the first
    // raw escape of the picture writes them and later ones reuse them.
    int esc3_level = 0, esc3_run = 0;
    int mv_range_x = 0, mv_range_y = 0, mv_bits_x = 0, mv_bits_y = 0;
    int bfrac = 0;
    Frame cur;
    // Arrays ending in _l have one entry per 8x8 luma block (bw x bh), while the chroma arrays and
    // mbq have one per macroblock (mbw x mbh). The DC values are stored quantised. A zero in mbq
    // marks a macroblock without a quantiser of its own, and the rescaling in intra_block leaves
    // values from it unchanged.
    std::vector<int> dc_l, dc_c[2], coded_l, intra_l, intra_c, mbq;
    // Quantised levels kept for AC prediction: entries 1 to 7 hold a block's first column, entries
    // 9 to 15 its first row. Entries 0 and 8 stay zero.
    std::vector<std::array<int, 16>> ac_l, ac_c[2];
    // Vectors in quarter-sample units on the luma block grid. In a P picture the entry of bwd at a
    // macroblock's top left block is the vector that a following B picture scales for direct
    // prediction, since write_picture hands bwd over as backward_mv.
    std::vector<std::array<int, 2>> fwd, bwd;
    // Decoded bit planes (for the non-raw modes) and their raw flags.
    std::vector<int> plane_mvtype, plane_skip, plane_direct, plane_acpred, plane_over;
    int raw_mvtype = 0, raw_skip = 0, raw_direct = 0, raw_acpred = 0, raw_over = 0;
    int mbx = 0, mby = 0;
    // Indexed by direction (0 forward, 1 backward), then luma block, then x and y. Macroblocks
    // with one vector use block 0.
    int vec[2][4][2] = {};
    // Forward and backward references; the model rotates its references
    // only after the picture, so a P picture predicts from the newer one.
    const RefPicture *fref = nullptr, *bref = nullptr;

    Impl(Vc1Model &model, const PictureDesc &p)
        : m(model), seq(model.seq_), pic(p), adv(model.seq_.profile == 3), kind(p.kind) {
        W = seq.width;
        H = seq.height;
        mbw = (W + 15) / 16;
        mbh = (H + 15) / 16;
        bw = 2 * mbw;
        bh = 2 * mbh;
        cur.width = W;
        cur.height = H;
        cur.planes[0].assign(size_t(W) * H, 0);
        cur.planes[1].assign(size_t(W / 2) * (H / 2), 0);
        cur.planes[2].assign(size_t(W / 2) * (H / 2), 0);
        dc_l.assign(size_t(bw) * bh, 0);
        coded_l.assign(size_t(bw) * bh, 0);
        intra_l.assign(size_t(bw) * bh, 0);
        ac_l.assign(size_t(bw) * bh, {});
        for (int c = 0; c < 2; c++) {
            dc_c[c].assign(size_t(mbw) * mbh, 0);
            ac_c[c].assign(size_t(mbw) * mbh, {});
        }
        intra_c.assign(size_t(mbw) * mbh, 0);
        mbq.assign(size_t(mbw) * mbh, 0);
        fwd.assign(size_t(bw) * bh, {0, 0});
        bwd.assign(size_t(bw) * bh, {0, 0});
        if (kind == KindP) {
            fref = &model.next_;
        } else {
            fref = &model.prev_;
            bref = &model.next_;
        }
    }

    // Keeps the first message, since later failures are often just consequences of it. It does not
    // unwind: a caller returns from its own function, and the loops further up stop when they see
    // ok is false.
    void fail(const std::string &why) {
        if (ok) m.error = why;
        ok = false;
    }

    // ---- block positions ----
    // Luma block n of the current macroblock.
    int lbx(int n) const { return 2 * mbx + (n & 1); }
    // Blocks 0 to 3 run left to right, then top to bottom. Block 3 of the macroblock at (2, 1)
    // therefore lies at column 5, row 3 of the block grid.
    int lby(int n) const { return 2 * mby + (n >> 1); }

    // ---- coefficients ----
    void put_coef(int cs, int last, int run, int level, int force) {
        // With force at 0 the forms are tried in order: a direct code, an escape with reduced
        // level, an escape with reduced run, then raw fields. A nonzero force skips the direct
        // code. Values 1 and 2 demand that escape mode and fail if it cannot express the event,
        // and 3 goes straight to the raw fields.
        const AcSet &s = ac_sets[cs];
        const int a = std::abs(level);
        const int sg = level < 0;
        int idx = force ? -1 : find_ac(cs, last, run, a);
        if (idx >= 0) {
            bits.code(s.codes[idx].code);
            bits.bit(sg);
            return;
        }
        // Mode 1: level reduced by the largest level of its run.
        if (!force || force == 1) {
            if (run < s.delta_level_size[last]) {
                // With a delta of 3 for this run, a level of 5 is sent as the code for level 2
                // behind the escape. A reduced level below 1 cannot be coded this way and falls
                // through to the next mode.
                const int l2 = a - s.delta_level[last][run];
                if (l2 >= 1 && (idx = find_ac(cs, last, run, l2)) >= 0) {
                    bits.code(s.escape);
                    bits.code("1");
                    bits.code(s.codes[idx].code);
                    bits.bit(sg);
                    return;
                }
            }
            if (force == 1) return fail("escape mode 1 cannot code this event");
        }
        if (!force || force == 2) {
            if (a < s.delta_run_size[last]) {
                // The same idea applied to the run, with an extra 1 taken off so that the first
                // run past the delta maps to 0. With a delta of 4, run 5 is sent as run 0 and run
                // 6 as run 1.
                const int r2 = run - s.delta_run[last][a] - 1;
                if (r2 >= 0 && (idx = find_ac(cs, last, r2, a)) >= 0) {
                    bits.code(s.escape);
                    bits.code("01");
                    bits.code(s.codes[idx].code);
                    bits.bit(sg);
                    return;
                }
            }
            if (force == 2) return fail("escape mode 2 cannot code this event");
        }
        bits.code(s.escape);
        bits.code("00");
        bits.bit(last);
        // A picture with a low quantiser or with macroblock quantisers gets the wider level field
        // by default, 11 bits against 8. The same condition selects how the width itself is
        // written below, so both uses have to stay in step.
        const bool conservative = pq < 8 || dquant_frame;
        if (!esc3_level) {
            esc3_level = pic.esc3_level_bits ? pic.esc3_level_bits : (conservative ? 11 : 8);
            esc3_run = pic.esc3_run_bits ? pic.esc3_run_bits : 6;
            if (conservative) {
                // Widths 1 to 7 fit the 3-bit field directly. Widths 8 to 11 send 0 there and then
                // two more bits, so a width of 10 goes out as 000 followed by 10.
                if (esc3_level < 1 || esc3_level > 11) return fail("bad escape level size");
                if (esc3_level <= 7)
                    bits.put(3, uint32_t(esc3_level));
                else {
                    bits.put(3, 0);
                    bits.put(2, uint32_t(esc3_level - 8));
                }
            } else {
                // Here the width is sent in unary: width - 2 zeros, then a 1. Width 5 is 0001. The
                // largest width, 8, is six zeros without the closing 1, because no longer code
                // exists.
                if (esc3_level < 2 || esc3_level > 8) return fail("bad escape level size");
                for (int i = 0; i < esc3_level - 2; i++) bits.bit(0);
                if (esc3_level < 8) bits.bit(1);
            }
            if (esc3_run < 3 || esc3_run > 6) return fail("bad escape run size");
            bits.put(2, uint32_t(esc3_run - 3));
        }
        // Checked against the widths in force for the whole picture, not just for this event.
        // Widths chosen too small at the first raw escape therefore make a later, larger event
        // fail. With a 6-bit run and an 8-bit level the limits are 63 and 255.
        if (run >= (1 << esc3_run) || a >= (1 << esc3_level)) return fail("escape 3 value too wide");
        // In the raw form the sign sits between run and level, whereas the table-coded forms put
        // it last.
        bits.put(esc3_run, uint32_t(run));
        bits.bit(sg);
        bits.put(esc3_level, uint32_t(a));
    }

    // Writes the events of one block part and places their levels at
    // base + scan[position], positions from start.
    void put_events(const std::vector<Coef> &ev, int cs, const int *scan, int positions, int start, int base,
                    int levels[64]) {
        // pos is the next free scan position. From start 0, runs of 2, 0 and 3 place their levels
        // at positions 2, 3 and 7, since the position moves on by one after each level.
        int pos = start;
        for (size_t i = 0; i < ev.size(); i++) {
            const Coef &c = ev[i];
            // A zero level has no table code, but the raw escape can carry it. Such an event still
            // advances the position, and the dequantisers skip the zero it leaves in levels.
            if (c.level == 0 && c.escape != 3) return fail("zero level");
            pos += c.run;
            if (pos >= positions) return fail("events run past the block");
            // The last flag is derived from the place in the list, so the description need not
            // mark its final event. An empty list writes nothing at all, not even an end marker.
            put_coef(cs, i + 1 == ev.size(), c.run, c.level, c.escape);
            levels[base + scan[pos]] = c.level;
            pos++;
        }
    }

    // ---- intra blocks ----
    // variant 0: simple/main I picture, 1: advanced I picture, 2: intra block in P/B.
    void intra_block(int n, const BlockDesc &b, int variant, int mquant, int cs, int acpred, int top_av, int left_av,
                     int16_t out[64]) {
        // Writes one intra block and rebuilds its coefficients into out. The DC differential is
        // written first. The prediction direction is then settled, because the scan for the AC
        // events can depend on it. After AC prediction the block's levels are saved for its
        // neighbours and dequantised. The inverse transform, and the offset of 128 where it
        // applies, are left to the caller.
        const bool luma = n < 4;
        const int qdc = variant == 0 ? pq : mquant;
        const int s = dc_step[qdc];
        // DC differential.
        {
            // Symbols 0 to 118 have their own codes and 119 is the escape to a plain value. At
            // quantisers 1 and 2 the differentials are larger, so a symbol there covers a small
            // group of values and extra bits choose within it.
            const char *const *tab = dc_codes[pic.transdctab][luma ? 0 : 1];
            const int a = std::abs(b.dc);
            if (qdc == 1) {
                // Each nonzero symbol covers four magnitudes. For a = 10, sym is 13 >> 2 = 3 and
                // the two extra bits are 13 & 3 = 1, which reads back as 4 * 3 + 1 - 3 = 10.
                const int sym = (a + 3) >> 2;
                if (a && sym < 119) {
                    bits.code(tab[sym]);
                    bits.put(2, uint32_t((a + 3) & 3));
                } else if (a) {
                    bits.code(tab[119]);
                    bits.put(10, uint32_t(a));
                } else {
                    bits.code(tab[0]);
                }
            } else if (qdc == 2) {
                // Here a symbol covers two magnitudes. For a = 7, sym is 4 and the extra bit is 0,
                // which reads back as 2 * 4 + 0 - 1 = 7.
                const int sym = (a + 1) >> 1;
                if (a && sym < 119) {
                    bits.code(tab[sym]);
                    bits.put(1, uint32_t((a + 1) & 1));
                } else if (a) {
                    bits.code(tab[119]);
                    bits.put(9, uint32_t(a));
                } else {
                    bits.code(tab[0]);
                }
            } else {
                if (a < 119)
                    bits.code(tab[a]);
                else {
                    bits.code(tab[119]);
                    bits.put(8, uint32_t(a));
                }
            }
            // A zero differential has no sign bit, so its code ends with the symbol.
            if (a) bits.bit(b.dc < 0);
        }
        // Neighbours: positions in the luma block grid or the macroblock grid.
        int *dcv;
        std::array<int, 16> *acv;
        int cx, cy, gw, gh;
        if (luma) {
            cx = lbx(n);
            cy = lby(n);
            gw = bw;
            gh = bh;
            dcv = dc_l.data();
            acv = ac_l.data();
        } else {
            cx = mbx;
            cy = mby;
            gw = mbw;
            gh = mbh;
            dcv = dc_c[n - 4].data();
            acv = ac_c[n - 4].data();
        }
        (void)gh;
        auto at = [&](int x, int y) { return y * gw + x; };
        // Macroblock index of a neighbouring block.
        auto mb_of = [&](int x, int y) { return luma ? (y / 2) * mbw + x / 2 : y * mbw + x; };
        const int here = at(cx, cy);
        const int mb = mby * mbw + mbx;
        int pa, pb, pc;
        int dir_left;
        int use_pred = acpred;
        if (variant == 0) {
            // Stands in for neighbours outside the picture. When overlap is on at pq 9 or more,
            // intra_picture adds 128 after the transform and the neutral DC is 0. Otherwise the DC
            // itself carries the mean brightness, so a default that depends on the step is needed.
            const int c = (pq >= 9 && seq.overlap) ? 0 : dc_unavailable_by_step[s];
            pa = cy > 0 ? dcv[at(cx, cy - 1)] : c;
            pb = (cy > 0 && cx > 0) ? dcv[at(cx - 1, cy - 1)] : c;
            pc = cx > 0 ? dcv[at(cx - 1, cy)] : c;
            // Predicts along the direction in which the neighbours vary less. With above 10,
            // above-left 10 and left 30, the differences are 0 and 20, so the left value 30 is
            // taken. Ties go to the left.
            dir_left = std::abs(pa - pb) <= std::abs(pb - pc);
        } else {
            // The caller must have stored this macroblock's quantiser in mbq before it gets here,
            // as both DC and AC rescaling read it back.
            const int q1 = mbq[mb];
            auto rescale = [&](int v, int nbmb) {
                const int q2 = mbq[nbmb];
                // Converts a neighbour's quantised DC from its own step to this macroblock's.
                // Adding 0x20000, half of 1 << 18, makes the shift round to nearest. Equal
                // quantisers, or a neighbour entry of 0, leave the value unchanged.
                if (q2 && q2 != q1) v = (v * dc_step[q2] * dqscale[dc_step[q1] - 1] + 0x20000) >> 18;
                return v;
            };
            pa = pb = pc = 0;
            if (left_av) {
                pc = dcv[at(cx - 1, cy)];
                // The left neighbour of blocks 1 and 3 lies in the same macroblock and so shares
                // its quantiser. The tests for the above neighbour (blocks 2 and 3) and the
                // above-left one (block 3) follow the same reasoning.
                if (n != 1 && n != 3) pc = rescale(pc, mb_of(cx - 1, cy));
            }
            if (top_av) {
                pa = dcv[at(cx, cy - 1)];
                if (n != 2 && n != 3) pa = rescale(pa, mb_of(cx, cy - 1));
            }
            if (left_av && top_av) {
                pb = dcv[at(cx - 1, cy - 1)];
                if (n != 3) pb = rescale(pb, mb_of(cx - 1, cy - 1));
            }
            if (left_av && top_av)
                dir_left = std::abs(pa - pb) <= std::abs(pb - pc);
            else
                dir_left = !top_av;
        }
        int pred = dir_left ? pc : pa;
        if (variant != 0 && !left_av && !top_av) pred = 0;
        const int dc = b.dc + pred;
        // The quantised sum is stored rather than the value multiplied by the step, since later
        // blocks predict from it and rescale it themselves.
        dcv[here] = dc;
        if (variant != 0) {
            if (!top_av) dir_left = 1;
            if (!left_av) dir_left = 0;
            use_pred = acpred && (top_av || left_av);
        }
        // AC events.
        int levels[64] = {};
        const int *scan = variant == 2 ? scan_inter_8x8
                          : !acpred     ? scan_intra_normal
                          : dir_left    ? scan_intra_vertical
                                        : scan_intra_horizontal;
        // Events start at position 1 because the DC was coded separately. levels[0] stays zero,
        // and out[0] is filled from dc further down.
        if (!b.ac.empty()) put_events(b.ac, cs, scan, 64, 1, 0, levels);
        // AC prediction from the neighbour in the prediction direction.
        if (use_pred) {
            int pv[8] = {};
            const int nx = dir_left ? cx - 1 : cx, ny = dir_left ? cy : cy - 1;
            if (nx >= 0 && ny >= 0) {
                const std::array<int, 16> &e = acv[at(nx, ny)];
                // Prediction from the left uses the neighbour's first column, prediction from
                // above its first row, matching the layout written at the end of this method.
                for (int k = 1; k < 8; k++) pv[k] = dir_left ? e[k] : e[8 + k];
                if (variant != 0) {
                    const int q1 = mbq[mb];
                    int q2 = mbq[mb_of(nx, ny)];
                    if ((n == 1 && dir_left) || (n == 2 && !dir_left) || n == 3) q2 = q1;
                    if (q2 && q2 != q1) {
                        // AC levels are rescaled by the ratio of 2 * q - 1 terms rather than of DC
                        // steps, so quantiser 5 without a half step gives 9. The half step counts
                        // just for a macroblock that uses the picture's quantiser, in line with
                        // the scale used for dequantising below.
                        const int a1 = 2 * q1 + (q1 == pq ? halfqp : 0) - 1;
                        const int a2 = 2 * q2 + (q2 == pq ? halfqp : 0) - 1;
                        for (int k = 1; k < 8; k++) pv[k] = (pv[k] * a2 * dqscale[a1 - 1] + 0x20000) >> 18;
                    }
                }
            }
            for (int k = 1; k < 8; k++) {
                if (dir_left)
                    levels[8 * k] += pv[k];
                else
                    levels[k] += pv[k];
            }
        }
        // Saved after the prediction was added, so a run of predicted blocks passes full levels
        // along. This is done even with AC prediction off, because a later block may still predict
        // from this one.
        std::array<int, 16> &e = acv[here];
        e.fill(0);
        for (int k = 1; k < 8; k++) {
            e[k] = levels[8 * k];
            e[8 + k] = levels[k];
        }
        const int qac = variant == 0 ? pq : mquant;
        // Each level is multiplied by twice the quantiser plus the half step. The non-uniform
        // quantiser then moves it a further qac away from zero. With quantiser 10, no half step
        // and level -3, the result is -60 when uniform and -70 when not.
        const int scale = 2 * qac + (variant == 0 || qac == pq ? halfqp : 0);
        std::memset(out, 0, 64 * sizeof(int16_t));
        // The DC has its own step and takes neither the half step nor the non-uniform offset.
        out[0] = int16_t(dc * s);
        for (int k = 1; k < 64; k++)
            if (levels[k]) out[k] = int16_t(levels[k] * scale + (uniform ? 0 : sign_of(levels[k]) * qac));
    }

    // ---- sample helpers ----
    uint8_t *plane_ptr(int p, int x, int y) {
        const int pw = p ? W / 2 : W;
        return cur.planes[p].data() + size_t(y) * pw + x;
    }
    int pitch(int p) const { return p ? W / 2 : W; }
    // Origin of block n of the current macroblock.
    uint8_t *block_origin(int n) {
        // (n & 2) * 4 is 8 for the lower two luma blocks and 0 for the upper two. Blocks 4 and 5
        // map to planes 1 and 2 at half the luma position.
        if (n < 4) return plane_ptr(0, 16 * mbx + (n & 1) * 8, 16 * mby + (n & 2) * 4);
        return plane_ptr(n - 3, 8 * mbx, 8 * mby);
    }
    void store_block(int n, const int16_t *v) {
        // Replaces what is in the picture, as intra blocks have no motion prediction under them.
        // Values are clamped to 0..255 here, after the caller has added any offset.
        uint8_t *d = block_origin(n);
        const int st = pitch(n < 4 ? 0 : 1);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) d[y * st + x] = uint8_t(std::clamp<int>(v[y * 8 + x], 0, 255));
    }
    void add_block(int n, const int16_t *v) {
        // Adds a residual to what the picture already holds, so motion compensation for the block
        // must have run first. Clamping happens on the sum, not on the residual.
        uint8_t *d = block_origin(n);
        const int st = pitch(n < 4 ? 0 : 1);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) d[y * st + x] = uint8_t(std::clamp<int>(d[y * st + x] + v[y * 8 + x], 0, 255));
    }
    // ---- bit planes ----
    void put_bitplane(const BitplaneChoice &ch, const std::vector<int> &flags, int *raw) {
        // Writes the inversion bit, the mode code and, unless the mode is raw, the whole plane. In
        // raw mode nothing more goes out here: *raw tells the macroblock loop to send the flag
        // with each macroblock instead.
        const int w = mbw, h = mbh;
        const int inv = ch.invert;
        bits.bit(inv);
        bits.code(imode[ch.mode]);
        *raw = ch.mode == 0;
        if (*raw) return;
        auto f = [&](int x, int y) { return flags[size_t(y) * w + x]; };
        std::vector<int> c(flags.size());
        auto cc = [&](int x, int y) -> int & { return c[size_t(y) * w + x]; };
        // The differential modes send each flag XORed with a prediction from its left and upper
        // neighbours. If those two disagree, the inversion bit is the prediction. The prediction
        // reads the original flags, not the residuals, because those are what a reader has
        // recovered by that point.
        if (ch.mode == 2 || ch.mode == 4) {
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    int pred;
                    if (x == 0 && y == 0)
                        pred = inv;
                    else if (y == 0)
                        pred = f(x - 1, 0);
                    else if (x == 0)
                        pred = f(0, y - 1);
                    else
                        pred = f(x - 1, y) != f(x, y - 1) ? inv : f(x - 1, y);
                    cc(x, y) = f(x, y) ^ pred;
                }
        } else {
            // Without differential coding the inversion bit simply flips the plane, which turns a
            // plane of mostly ones into the cheap mostly-zero case.
            for (size_t i = 0; i < flags.size(); i++) c[i] = flags[i] ^ inv;
        }
        // Sends one bit per column saying whether it holds a one, and the column's flags just when
        // it does. Besides serving as a mode of its own, it covers the columns that the six-flag
        // tiles leave over.
        auto colskip = [&](int x0, int x1, int y0, int y1) {
            for (int x = x0; x < x1; x++) {
                int any = 0;
                for (int y = y0; y < y1; y++) any |= cc(x, y);
                bits.bit(any);
                if (any)
                    for (int y = y0; y < y1; y++) bits.bit(cc(x, y));
            }
        };
        auto rowskip = [&](int x0, int x1, int y0, int y1) {
            for (int y = y0; y < y1; y++) {
                int any = 0;
                for (int x = x0; x < x1; x++) any |= cc(x, y);
                bits.bit(any);
                if (any)
                    for (int x = x0; x < x1; x++) bits.bit(cc(x, y));
            }
        };
        switch (ch.mode) {
            case 1:
            case 2: {
                size_t i = 0;
                const size_t n = c.size();
                // An odd number of flags sends the first one on its own, and the rest go out in
                // pairs. Five flags give one single and the pairs (1, 2) and (3, 4). Pairs follow
                // raster order and may straddle two rows.
                if (n & 1) bits.bit(c[i++]);
                for (; i < n; i += 2) bits.code(norm2[c[i] + 2 * c[i + 1]]);
                break;
            }
            case 3:
            case 4:
                // Tiles are two wide and three high when the height divides by three and the width
                // does not; otherwise they are three wide and two high. At 5 x 3 the tiles start
                // at columns 1 and 3, and column 0 is sent by colskip after them.
                if (h % 3 == 0 && w % 3 != 0) {
                    for (int y = 0; y < h; y += 3)
                        for (int x = w & 1; x < w; x += 2) {
                            const int s = cc(x, y) | cc(x + 1, y) << 1 | cc(x, y + 1) << 2 | cc(x + 1, y + 1) << 3 |
                                          cc(x, y + 2) << 4 | cc(x + 1, y + 2) << 5;
                            bits.code(norm6[s]);
                        }
                    if (w & 1) colskip(0, 1, 0, h);
                } else {
                    // What does not fit the tiles lies at the top and left. At 5 x 5 the tiles
                    // start at row 1, column 2. Columns 0 and 1 are then sent over their full
                    // height, and row 0 is sent for columns 2 to 4 alone, so no flag goes out
                    // twice.
                    for (int y = h & 1; y < h; y += 2)
                        for (int x = w % 3; x < w; x += 3) {
                            const int s = cc(x, y) | cc(x + 1, y) << 1 | cc(x + 2, y) << 2 | cc(x, y + 1) << 3 |
                                          cc(x + 1, y + 1) << 4 | cc(x + 2, y + 1) << 5;
                            bits.code(norm6[s]);
                        }
                    if (w % 3) colskip(0, w % 3, 0, h);
                    if (h & 1) rowskip(w % 3, w, 0, 1);
                }
                break;
            case 5:
                rowskip(0, w, 0, h);
                break;
            case 6:
                colskip(0, w, 0, h);
                break;
        }
    }

    // ---- picture types ----
    void choose_sets(int luma_index, int chroma_index) {
        static constexpr int intra_sets[3] = {2, 0, 4};  // low motion, high motion, mid rate
        static constexpr int inter_sets[3] = {3, 1, 5};
        // Index 0 has a special set for low quantisers, chosen by the transmitted index and not by
        // the derived pq. With index 0, a pqindex of 8 gives set 6 and a pqindex of 9 gives set 2.
        // intra_set serves luma intra blocks, while inter_set serves chroma intra blocks and inter
        // blocks.
        intra_set = luma_index == 0 && pic.pqindex <= 8 ? 6 : intra_sets[luma_index];
        inter_set = chroma_index == 0 && pic.pqindex <= 8 ? 7 : inter_sets[chroma_index];
    }

    void write_quant_fields() {
        bits.put(5, uint32_t(pic.pqindex));
        if (pic.pqindex < 1 || pic.pqindex > 31) return fail("bad PQINDEX");
        // With quantizer 0 the index also implies the quantiser type, so pq comes from a table and
        // indices up to 8 are uniform. With 2 the type is fixed as non-uniform, with 1 a bit is
        // sent below, and other values stay uniform.
        pq = seq.quantizer == 0 ? pquant_implicit[pic.pqindex] : pic.pqindex;
        uniform = 1;
        if (seq.quantizer == 0) uniform = pic.pqindex <= 8;
        if (seq.quantizer == 2) uniform = 0;
        halfqp = 0;
        // The half step is sent just for indices up to 8. It is reset to 0 above, so larger
        // indices dequantise without it.
        if (pic.pqindex <= 8) {
            halfqp = pic.halfqp;
            bits.bit(halfqp);
        }
        if (seq.quantizer == 1) {
            uniform = pic.pquantizer;
            bits.bit(uniform);
        }
    }

    void write_vopdquant() {
        if (seq.dquant == 2) {
            bits.put(3, uint32_t(pic.pqdiff));
            if (pic.pqdiff == 7) {
                bits.put(5, uint32_t(pic.abspq));
                m.alt_pq_ = pic.abspq;
            } else {
                m.alt_pq_ = pq + pic.pqdiff + 1;
            }
            return;
        }
        // The frame flag decides whether put_mquant does anything. When it is 0 the remaining
        // fields are not sent, and put_mquant returns pq without looking at the model's dq_
        // values.
        dquant_frame = pic.dquantfrm;
        bits.bit(dquant_frame);
        if (!dquant_frame) return;
        m.dq_profile_ = pic.dqprofile;
        bits.put(2, uint32_t(pic.dqprofile));
        if (pic.dqprofile == 1 || pic.dqprofile == 2) {
            m.dq_edge_ = pic.dqedge;
            bits.put(2, uint32_t(pic.dqedge));
        } else if (pic.dqprofile == 3) {
            m.dq_bilevel_ = pic.dqbilevel;
            bits.bit(pic.dqbilevel);
        }
        // Profile 3 without the two-level choice lets each macroblock send its own quantiser, so
        // there is no alternative one to announce. In the other cases pqdiff 0 to 6 means pq +
        // pqdiff + 1, for example 11 for pq 10 and pqdiff 0, and 7 introduces an explicit 5-bit
        // value.
        if (!(m.dq_profile_ == 3 && !m.dq_bilevel_)) {
            bits.put(3, uint32_t(pic.pqdiff));
            if (pic.pqdiff == 7) {
                bits.put(5, uint32_t(pic.abspq));
                m.alt_pq_ = pic.abspq;
            } else {
                m.alt_pq_ = pq + pic.pqdiff + 1;
            }
        }
    }

    // MQUANT of the current macroblock, writing what the syntax carries.
    int put_mquant(const MbDesc &d) {
        // Must be called at the point in the macroblock where the quantiser belongs, since it may
        // write bits. The edge profiles write nothing, because a macroblock's position alone tells
        // which quantiser it uses.
        if (!dquant_frame) return pq;
        if (m.dq_profile_ == 3) {
            if (m.dq_bilevel_) {
                bits.bit(d.alt);
                return d.alt ? m.alt_pq_ : pq;
            }
            // A zero mquant in the description means the picture quantiser. Differences of 0 to 6
            // take three bits; anything else sends 7 and the value itself. With pq 10, a quantiser
            // of 14 is sent as 4, and 8 is sent as 7 followed by 8.
            const int mq = d.mquant ? d.mquant : pq;
            const int diff = mq - pq;
            if (diff >= 0 && diff < 7) {
                bits.put(3, uint32_t(diff));
            } else {
                bits.put(3, 7);
                bits.put(5, uint32_t(mq));
            }
            return mq;
        }
        // Mask bits 0 to 3 stand for the left, top, right and bottom edges. Profile 1 picks two
        // adjacent edges, and the remainder by 15 wraps the last choice round: 3 << 3 is 24, which
        // becomes 9, the left and bottom edges.
        int mask = 15;
        if (m.dq_profile_ == 2) mask = 1 << m.dq_edge_;
        if (m.dq_profile_ == 1) mask = (3 << m.dq_edge_) % 15;
        const bool edge = ((mask & 1) && mbx == 0) || ((mask & 2) && mby == 0) || ((mask & 4) && mbx == mbw - 1) ||
                          ((mask & 8) && mby == mbh - 1);
        return edge ? m.alt_pq_ : pq;
    }

    const MbDesc &mbdesc() {
        // A picture may list fewer macroblocks than it has; the others fall back to this default
        // description. It is static so that the returned reference stays good after the call.
        static const MbDesc empty;
        const size_t i = size_t(mby) * mbw + mbx;
        if (i < pic.mbs.size()) return pic.mbs[i];
        return empty;
    }

    // Coded-block pattern of an intra macroblock of an I picture, with the
    // luma bits turned into differences against their prediction.
    void put_intra_cbp(const MbDesc &d) {
        int pattern = 0;
        for (int k = 0; k < 6; k++) {
            int coded = !d.block[k].ac.empty();
            if (k < 4) {
                const int x = lbx(k), y = lby(k);
                auto flag = [&](int xx, int yy) { return (xx < 0 || yy < 0) ? 0 : coded_l[size_t(yy) * bw + xx]; };
                const int fl = flag(x - 1, y), fd = flag(x - 1, y - 1), ft = flag(x, y - 1);
                // Takes the left flag when the above and above-left flags agree, otherwise the
                // above flag. With above-left 0, above 1 and left 0 the prediction is 1, so a
                // coded block contributes 0 to the pattern.
                const int predicted = fd == ft ? fl : ft;
                // The true flag is stored before the XOR, because later blocks predict from real
                // flags and not from differences.
                coded_l[size_t(y) * bw + x] = coded;
                coded ^= predicted;
            }
            // Block 0 ends up in the highest of six bits and block 5 in the lowest. The P and B
            // paths build their patterns in the same order.
            pattern |= coded << (5 - k);
        }
        bits.code(cbpcy_i[pattern]);
    }

    // Blocks that take part in overlap smoothing: an edge is smoothed when
    // the blocks on both sides are marked. All vertical edges of the picture
    // are smoothed before the horizontal ones.
    std::vector<int> smooth_l, smooth_c;
    void mark_smooth(int n) {
        // The maps are allocated at the first marked block, so an empty map means that the picture
        // has nothing to smooth and smooth_picture returns at once. Both chroma blocks of a
        // macroblock share one flag.
        if (smooth_l.empty()) {
            smooth_l.assign(size_t(bw) * bh, 0);
            smooth_c.assign(size_t(mbw) * mbh, 0);
        }
        if (n < 4)
            smooth_l[size_t(lby(n)) * bw + lbx(n)] = 1;
        else
            smooth_c[size_t(mby) * mbw + mbx] = 1;
    }
    void smooth_picture() {
        if (smooth_l.empty()) return;
        const int ls = W, cs = W / 2;
        for (int pass = 0; pass < 2; pass++) {
            for (int y = 0; y < bh; y++)
                for (int x = 0; x < bw; x++) {
                    if (!smooth_l[size_t(y) * bw + x]) continue;
                    uint8_t *o = cur.planes[0].data() + size_t(8 * y) * ls + 8 * x;
                    // The right-hand or lower block of a pair handles their common edge, so an
                    // edge is visited once and picture borders are left out. o is the first sample
                    // beyond that edge.
                    if (pass == 0 && x > 0 && smooth_l[size_t(y) * bw + x - 1]) ref::overlap_vertical_edge(o, ls);
                    if (pass == 1 && y > 0 && smooth_l[size_t(y - 1) * bw + x]) ref::overlap_horizontal_edge(o, ls);
                }
            for (int y = 0; y < mbh; y++)
                for (int x = 0; x < mbw; x++) {
                    if (!smooth_c[size_t(y) * mbw + x]) continue;
                    for (int p = 1; p < 3; p++) {
                        uint8_t *o = cur.planes[p].data() + size_t(8 * y) * cs + 8 * x;
                        if (pass == 0 && x > 0 && smooth_c[size_t(y) * mbw + x - 1]) ref::overlap_vertical_edge(o, cs);
                        if (pass == 1 && y > 0 && smooth_c[size_t(y - 1) * mbw + x]) ref::overlap_horizontal_edge(o, cs);
                    }
                }
        }
    }

    void intra_picture() {
        choose_sets(pic.transacfrm2, pic.transacfrm);
        for (mby = 0; mby < mbh && ok; mby++)
            for (mbx = 0; mbx < mbw && ok; mbx++) {
                const MbDesc &d = mbdesc();
                const int mb = mby * mbw + mbx;
                put_intra_cbp(d);
                int acpred = d.ac_pred;
                int over = 0;
                int mquant = pq;
                if (!adv) {
                    bits.bit(acpred);
                    mbq[mb] = pq;
                } else {
                    // In raw mode the flag travels with the macroblock. Otherwise it was already
                    // sent as part of the plane, and the decoded copy is used without writing
                    // anything.
                    if (raw_acpred)
                        bits.bit(acpred);
                    else
                        acpred = plane_acpred[mb];
                    if (pic.condover == 2) {
                        if (raw_over) {
                            over = d.overflag;
                            bits.bit(over);
                        } else {
                            over = plane_over[mb];
                        }
                    } else {
                        // Above pq 8 OVERLAP smooths every macroblock; no CONDOVER is sent.
                        over = pic.condover == 1 || (seq.overlap && pq > 8);
                    }
                    // Comes after the AC prediction and overlap flags, which is their order in the
                    // stream. The result is stored in mbq before the blocks are coded, since
                    // intra_block reads it from there.
                    mquant = put_mquant(d);
                    mbq[mb] = mquant;
                }
                int16_t blk[6][64];
                for (int k = 0; k < 6; k++) {
                    const int cs = k < 4 ? intra_set : inter_set;
                    if (!adv) {
                        intra_block(k, d.block[k], 0, pq, cs, acpred, 0, 0, blk[k]);
                        ref::inverse_8x8(blk[k]);
                        if (pq > 8 && seq.overlap)
                            for (int i = 0; i < 64; i++) blk[k][i] += 128;
                    } else {
                        // Blocks inside the macroblock have neighbours even at the picture edge:
                        // the lower blocks have one above, and the right-hand blocks have one to
                        // the left.
                        const int top = mby > 0 || k == 2 || k == 3;
                        const int left = mbx > 0 || k == 1 || k == 3;
                        intra_block(k, d.block[k], 1, mquant, cs, acpred, top, left, blk[k]);
                        ref::inverse_8x8(blk[k]);
                        for (int i = 0; i < 64; i++) blk[k][i] += 128;
                    }
                    if (k < 4)
                        intra_l[size_t(lby(k)) * bw + lbx(k)] = 1;
                    else
                        intra_c[mb] = 1;
                }
                for (int k = 0; k < 6; k++) store_block(k, blk[k]);
                if (adv ? over : (pq > 8 && seq.overlap))
                    for (int k = 0; k < 6; k++) mark_smooth(k);
            }
        // Smoothing waits until the whole picture is stored, because an edge needs the finished
        // samples of the blocks on both sides.
        smooth_picture();
    }

    // ---- motion vectors ----
    void put_mvdata(int dx, int dy, int has_coef, int intra, int force_escape) {
        // The table has two halves: entries 0 to 35 for macroblocks or blocks without
        // coefficients, 36 to 72 for those with them. Entries 34 and 71 are the escapes, while 35
        // and 72 mean intra and carry no vector.
        const char *const *tab = mvdiff[pic.mvtab];
        if (intra) {
            bits.code(tab[has_coef ? 72 : 35]);
            return;
        }
        // Splits a magnitude into a class and extra bits. Class i starts at offset[i], and the
        // sign is the lowest extra bit. A difference of -5 falls in class 2, which covers 3 to 6,
        // with the value 2 * (5 - 3) + 1 = 5 in three bits.
        static constexpr int size[6] = {0, 2, 3, 4, 5, 8}, offset[6] = {0, 1, 3, 7, 15, 31};
        auto cls = [&](int d, int *v) {
            if (d == 0) {
                *v = 0;
                return 0;
            }
            const int a = std::abs(d);
            for (int i = 1; i < 6; i++) {
                // In half-sample mode the top class has one bit less, so it reaches 31 to 94
                // instead of 31 to 158. The same correction has to be made when the extra bits are
                // written below.
                const int n = size[i] - (!q && i == 5);
                if (a >= offset[i] && a - offset[i] < (1 << (n - 1))) {
                    *v = 2 * (a - offset[i]) + (d < 0);
                    return i;
                }
            }
            return -1;
        };
        int vx = 0, vy = 0;
        const int cx = cls(dx, &vx), cy = cls(dy, &vy);
        const int index = cx < 0 || cy < 0 ? -1 : cx + 6 * cy;
        // Two combinations have no code of their own. Index 35, both components in the top class,
        // would land on the escape entry. Index 0 without coefficients would fall before the start
        // of the table. Both are sent as escapes, as are components too large for a class.
        if (force_escape || index < 0 || index == 35 || (index == 0 && !has_coef)) {
            bits.code(tab[has_coef ? 71 : 34]);
            // The widths follow the motion range and lose one bit in half-sample mode. With range
            // 0 that is 9 and 8 bits for quarter samples, or 8 and 7 for half samples. mv_bits_x
            // and mv_bits_y must be set before the first macroblock.
            bits.put(mv_bits_x - 1 + q, uint32_t(dx));
            bits.put(mv_bits_y - 1 + q, uint32_t(dy));
            return;
        }
        bits.code(tab[has_coef ? index + 36 : index - 1]);
        bits.put(size[cx] - (!q && cx == 5), uint32_t(vx));
        bits.put(size[cy] - (!q && cy == 5), uint32_t(vy));
    }

    std::array<int, 2> fwd_at(int x, int y) const {
        // Positions outside the picture count as zero vectors, and intra_at likewise reports them
        // as not intra, so callers can look past the edges without checks of their own.
        if (x < 0 || y < 0 || x >= bw || y >= bh) return {0, 0};
        return fwd[size_t(y) * bw + x];
    }
    int intra_at(int x, int y) const {
        if (x < 0 || y < 0 || x >= bw || y >= bh) return 0;
        return intra_l[size_t(y) * bw + x];
    }

    // Folds a component into [-r, r) by wrapping, not clamping; r must be a power of two. With r =
    // 256, a sum of 300 becomes 300 - 512 = -212.
    int wrap(int v, int r) const { return ((v + r) & (2 * r - 1)) - r; }

    // Vector prediction of a P macroblock (four = 0, n = 0) or of block n of
    // a four-vector one; d in coded units.
    void predict_p(int n, int four, int dx, int dy, int intra, int pick_a) {
        // Half-sample differences are doubled, so stored vectors are in quarter samples whatever
        // the picture's mode.
        dx *= q ? 1 : 2;
        dy *= q ? 1 : 2;
        const int x = lbx(n), y = lby(n);
        // Writes both tables, so that an intra macroblock also leaves a zero vector behind for
        // direct prediction in a later B picture.
        auto set = [&](int xx, int yy, std::array<int, 2> v) {
            fwd[size_t(yy) * bw + xx] = v;
            bwd[size_t(yy) * bw + xx] = v;
        };
        if (intra) {
            vec[0][n][0] = vec[0][n][1] = 0;
            set(x, y, {0, 0});
            if (!four) {
                set(x + 1, y, {0, 0});
                set(x, y + 1, {0, 0});
                set(x + 1, y + 1, {0, 0});
            }
            return;
        }
        int off;
        // Picks the third neighbour in the row above. A one-vector macroblock looks above the next
        // macroblock, or one block to the left in the last column. In four-vector mode blocks 2
        // and 3 use the upper blocks of their own macroblock, so the blocks must be predicted in
        // the order 0 to 3.
        if (!four)
            off = mbx == mbw - 1 ? -1 : 2;
        else
            off = n == 0 ? (mbx > 0 ? -1 : 1) : n == 1 ? (mbx == mbw - 1 ? -1 : 1) : n == 2 ? 1 : -1;
        const std::array<int, 2> C = fwd_at(x - 1, y), A = fwd_at(x, y - 1), B = fwd_at(x + off, y - 1);
        const int a_ok = mby > 0 || n == 2 || n == 3, c_ok = mbx > 0 || n == 1 || n == 3;
        int px = 0, py = 0;
        if (a_ok) {
            // In a picture one macroblock wide there is no useful third neighbour, so the vector
            // above is taken as it is instead of a median. In the top row the left vector is used,
            // and the very first block starts from zero.
            if (mbw == 1) {
                px = A[0];
                py = A[1];
            } else {
                px = ref::median3(A[0], B[0], C[0]);
                py = ref::median3(A[1], B[1], C[1]);
            }
        } else if (c_ok) {
            px = C[0];
            py = C[1];
        }
        const int qx = 64 * mbx + ((n == 1 || n == 3) ? 32 : 0), qy = 64 * mby + ((n == 2 || n == 3) ? 32 : 0);
        // Keeps the predicted position near the picture, in quarter samples with 64 to a
        // macroblock. At mbx 0 a prediction of -100 is pulled back to -60, or to -28 for a single
        // 8x8 block. This limits the prediction alone; the coded difference is added afterwards.
        const int X = 64 * mbw - 4, Y = 64 * mbh - 4, lim = four ? -28 : -60;
        if (qx + px < lim) px = lim - qx;
        if (qy + py < lim) py = lim - qy;
        if (qx + px > X) px = X - qx;
        if (qy + py > Y) py = Y - qy;
        if (a_ok && c_ok) {
            // When the prediction is more than 32 away from the above vector, or failing that from
            // the left one, a bit selects one of the two outright. With a prediction of (10, 0)
            // and (50, 0) above, the sum is 40 and the bit is sent. An intra neighbour is measured
            // against zero.
            int sum = intra_at(x, y - 1) ? std::abs(px) + std::abs(py) : std::abs(px - A[0]) + std::abs(py - A[1]);
            bool send = sum > 32;
            if (!send) {
                sum = intra_at(x - 1, y) ? std::abs(px) + std::abs(py) : std::abs(px - C[0]) + std::abs(py - C[1]);
                send = sum > 32;
            }
            if (send) {
                // This bit follows the vector difference in the stream, so callers write
                // put_mvdata first and call predict_p after it. It can also appear for skipped
                // macroblocks, which have no difference. The chosen neighbour replaces the
                // pulled-back prediction.
                bits.bit(pick_a);
                px = pick_a ? A[0] : C[0];
                py = pick_a ? A[1] : C[1];
            }
        }
        const int vx = wrap(px + dx, mv_range_x), vy = wrap(py + dy, mv_range_y);
        vec[0][n][0] = vx;
        vec[0][n][1] = vy;
        fwd[size_t(y) * bw + x] = {vx, vy};
        if (!four) {
            fwd[size_t(y) * bw + x + 1] = {vx, vy};
            fwd[size_t(y + 1) * bw + x] = {vx, vy};
            fwd[size_t(y + 1) * bw + x + 1] = {vx, vy};
        }
    }

    // ---- motion compensation ----
    // Reference sample with the border repeated, range reduction and
    // intensity compensation applied.
    int ref_sample(const Frame &f, int p, int x, int y, bool lut) const {
        const int pw = p ? W / 2 : W, ph = p ? H / 2 : H;
        x = std::clamp(x, 0, pw - 1);
        y = std::clamp(y, 0, ph - 1);
        int v = f.planes[p][size_t(y) * pw + x];
        // A reference in the other range domain is brought into this one.
        if (rr && !f.range_reduced) v = ((v - 128) >> 1) + 128;
        if (!rr && f.range_reduced) v = std::clamp(2 * (v - 128) + 128, 0, 255);
        // The intensity table comes after the range conversion, so it is applied to samples in the
        // current picture's range.
        if (lut) v = p ? m.chroma_lut_[v] : m.luma_lut_[v];
        return v;
    }

    void clamp_luma(int &sx, int &sy) const {
        // Limits just the whole-sample position; the fraction is passed on separately and is not
        // changed. Beyond these limits the prediction would read mostly repeated border samples.
        // The advanced profile bounds positions by the picture size and the others by the
        // macroblock count.
        if (!adv) {
            sx = std::clamp(sx, -16, 16 * mbw);
            sy = std::clamp(sy, -16, 16 * mbh);
        } else {
            sx = std::clamp(sx, -17, W);
            sy = std::clamp(sy, -18, H + 1);
        }
    }
    void clamp_chroma(int &sx, int &sy) const {
        if (!adv) {
            sx = std::clamp(sx, -8, 8 * mbw);
            sy = std::clamp(sy, -8, 8 * mbh);
        } else {
            sx = std::clamp(sx, -8, W >> 1);
            sy = std::clamp(sy, -8, H >> 1);
        }
    }

    // size x size luma prediction at (dx0, dy0) of the picture from source
    // position (sx, sy) with quarter fraction (fx, fy).
    void luma_pred(const Frame &f, int dx0, int dy0, int size, int sx, int sy, int mx, int my, bool lut) {
        uint8_t *dst = plane_ptr(0, dx0, dy0);
        if (mspel) {
            for (int by = 0; by < size; by += 8)
                for (int bx = 0; bx < size; bx += 8) {
                    // Each 8x8 part needs one extra sample before it and two after it in both
                    // directions, hence 11 x 11. area + 12 is row 1, column 1, the sample at the
                    // block's own origin.
                    int area[11 * 11];
                    for (int y = 0; y < 11; y++)
                        for (int x = 0; x < 11; x++)
                            area[y * 11 + x] = ref_sample(f, 0, sx + bx + x - 1, sy + by + y - 1, lut);
                    ref::bicubic_8x8(dst + by * W + bx, W, area + 12, 11, mx & 3, my & 3, rnd);
                }
            return;
        }
        // Bilinear mode looks at the half-sample bit alone. Vectors in that mode were doubled when
        // they were stored, so the lowest bit is zero.
        const int fx = (mx & 2) >> 1, fy = (my & 2) >> 1;
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++) {
                const int a = ref_sample(f, 0, sx + x, sy + y, lut), b = ref_sample(f, 0, sx + x + 1, sy + y, lut);
                const int c = ref_sample(f, 0, sx + x, sy + y + 1, lut),
                          d = ref_sample(f, 0, sx + x + 1, sy + y + 1, lut);
                // The rounding flag lowers the bias before the shift. Averaging 10 and 11 gives 11
                // with rnd 0 and 10 with rnd 1.
                int v;
                if (!fx && !fy)
                    v = a;
                else if (fx && !fy)
                    v = (a + b + 1 - rnd) >> 1;
                else if (!fx)
                    v = (a + c + 1 - rnd) >> 1;
                else
                    v = (a + b + c + d + 2 - rnd) >> 2;
                dst[y * W + x] = uint8_t(v);
            }
    }

    int chroma_round(int c, bool away) const {
        // With FASTUVMC odd quarter positions are moved to an even one, which leaves whole and
        // half samples. With away false, as the callers here pass it, 5 becomes 4 and -5 becomes
        // -4; with away true they would become 6 and -6.
        if (!seq.fastuvmc) return c;
        if (away) return c + (c < 0 ? -(c & 1) : (c & 1));
        return c + (c < 0 ? (c & 1) : -(c & 1));
    }

    void chroma_pred(const Frame &f, int cx, int cy, bool lut, bool blend) {
        // The right shift rounds down for negative vectors too, so the remaining fraction cx & 3
        // is not negative. It is doubled to eighths: cx = 5 means one whole sample plus 2/8,
        // giving horizontal weights of 6 and 2. The four products of weights add up to 64, hence
        // the final shift by 6.
        int sx = 8 * mbx + (cx >> 2), sy = 8 * mby + (cy >> 2);
        clamp_chroma(sx, sy);
        const int ex = (cx & 3) * 2, ey = (cy & 3) * 2;
        const int add = !rnd ? 32 : 28;
        for (int p = 1; p < 3; p++) {
            uint8_t *dst = plane_ptr(p, 8 * mbx, 8 * mby);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) {
                    const int a = ref_sample(f, p, sx + x, sy + y, lut), b = ref_sample(f, p, sx + x + 1, sy + y, lut);
                    const int c = ref_sample(f, p, sx + x, sy + y + 1, lut),
                              d = ref_sample(f, p, sx + x + 1, sy + y + 1, lut);
                    int v = ((8 - ex) * (8 - ey) * a + ex * (8 - ey) * b + (8 - ex) * ey * c + ex * ey * d + add) >> 6;
                    uint8_t &o = dst[y * (W / 2) + x];
                    // Used for the second direction of a B macroblock. It averages with the
                    // forward prediction already in the picture, rounding up, so that one must
                    // have been written before.
                    if (blend) v = (o + v + 1) >> 1;
                    o = uint8_t(v);
                }
        }
    }

    // Halves a luma vector for the chroma planes, with three-quarter positions rounded up first: 5
    // gives 2, 6 gives 3 and 7 gives 4.
    static int chroma_of(int v) { return (v + ((v & 3) == 3)) >> 1; }

    // One-vector prediction of direction d (0 previous, 1 next reference).
    void compensate_1mv(int d, bool lut) {
        const RefPicture &r = d ? *bref : *fref;
        // Without a usable reference the area keeps the zeros it was created with, and a residual
        // may still be added to them.
        if (!r.valid) return;
        const int mx = vec[d][0][0], my = vec[d][0][1];
        // Records the final vector for direct prediction in later B pictures. The top left block
        // is enough, as predict_b reads the table at that position.
        if (kind == KindP) bwd[size_t(lby(0)) * bw + lbx(0)] = {mx, my};
        int sx = 16 * mbx + (mx >> 2), sy = 16 * mby + (my >> 2);
        clamp_luma(sx, sy);
        luma_pred(r.frame, 16 * mbx, 16 * mby, 16, sx, sy, mx, my, lut);
        chroma_pred(r.frame, chroma_round(chroma_of(mx), false), chroma_round(chroma_of(my), false), lut, false);
    }

    void compensate_4mv_luma(int n, bool lut) {
        if (!fref->valid) return;
        const int mx = vec[0][n][0], my = vec[0][n][1];
        int sx = 16 * mbx + (n & 1) * 8 + (mx >> 2), sy = 16 * mby + (n & 2) * 4 + (my >> 2);
        clamp_luma(sx, sy);
        luma_pred(fref->frame, 16 * mbx + (n & 1) * 8, 16 * mby + (n & 2) * 4, 8, sx, sy, mx, my, lut);
    }

    void compensate_4mv_chroma(const int is_intra[4], bool lut) {
        if (!fref->valid) return;
        int count = 0;
        for (int i = 0; i < 4; i++) count += is_intra[i];
        int tx = 0, ty = 0;
        const size_t b0 = size_t(lby(0)) * bw + lbx(0);
        // With three or four intra luma blocks the chroma blocks are coded as intra too, so they
        // get no prediction, and the vector kept for direct mode is zero.
        if (count >= 3) {
            bwd[b0] = {0, 0};
            return;
        }
        int xs[4], ys[4], k = 0;
        for (int i = 0; i < 4; i++)
            if (!is_intra[i]) {
                xs[k] = vec[0][i][0];
                ys[k++] = vec[0][i][1];
            }
        // The chroma vector is derived from the luma blocks that have vectors: a median of four or
        // three, or the mean of two, which truncates towards zero. The result is also kept at full
        // luma scale in bwd, before it is halved for chroma.
        if (k == 4) {
            tx = ref::median4(xs[0], xs[1], xs[2], xs[3]);
            ty = ref::median4(ys[0], ys[1], ys[2], ys[3]);
        } else if (k == 3) {
            tx = ref::median3(xs[0], xs[1], xs[2]);
            ty = ref::median3(ys[0], ys[1], ys[2]);
        } else {
            tx = (xs[0] + xs[1]) / 2;
            ty = (ys[0] + ys[1]) / 2;
        }
        bwd[b0] = {tx, ty};
        chroma_pred(fref->frame, chroma_round(chroma_of(tx), false), chroma_round(chroma_of(ty), false), lut,
                    false);
    }

    // Averages the next reference's prediction into the forward one.
    void compensate_b_average() {
        const RefPicture &r = *bref;
        if (!r.valid) return;
        const int mx = vec[1][0][0], my = vec[1][0][1];
        int sx = 16 * mbx + (mx >> 2), sy = 16 * mby + (my >> 2);
        clamp_luma(sx, sy);
        // The backward prediction is made like the forward one (same filter,
        // rounding and chroma vector rounding) and the two are averaged,
        // rounding up.
        std::vector<uint8_t> forward(16 * 16);
        uint8_t *dst = plane_ptr(0, 16 * mbx, 16 * mby);
        // luma_pred overwrites the picture, so the forward prediction is set aside first. Chroma
        // needs no copy because chroma_pred can blend in place. Both rely on compensate_1mv(0,
        // ...) having run just before.
        for (int y = 0; y < 16; y++) std::memcpy(&forward[size_t(y) * 16], dst + y * W, 16);
        luma_pred(r.frame, 16 * mbx, 16 * mby, 16, sx, sy, mx, my, false);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) dst[y * W + x] = uint8_t((forward[size_t(y) * 16 + x] + dst[y * W + x] + 1) >> 1);
        chroma_pred(r.frame, chroma_round(chroma_of(mx), false), chroma_round(chroma_of(my), false), false, true);
    }

    // ---- inter blocks ----
    struct Ttmb {
        int type = -1;  // -1: each block sends TTBLK
        // 0 means both halves are coded, 1 just the first and 2 just the second, as returned by
        // half_of. It is 0 for transforms that do not split a block in two.
        int half = 0;
        // Nonzero when the announced transform holds for the whole macroblock; zero when it covers
        // just the first coded block.
        int mb_level = 0;
    };

    static int half_of(const BlockDesc &b) {
        const bool p0 = !b.part[0].empty(), p1 = !b.part[1].empty();
        return p0 && p1 ? 0 : p0 ? 1 : 2;
    }
    static bool block_coded(const BlockDesc &b) {
        for (const auto &p : b.part)
            if (!p.empty()) return true;
        return false;
    }

    // Writes TTMB for the macroblock from its first coded inter block.
    Ttmb put_ttmb(const MbDesc &d, const int coded_inter[6]) {
        // If no inter block is coded, nothing is written and the type stays -1. The direct branch
        // of b_picture depends on that result to send a code of its own.
        Ttmb t;
        for (int i = 0; i < 6; i++)
            if (coded_inter[i]) {
                const BlockDesc &b = d.block[i];
                t.type = b.transform;
                t.half = (b.transform == T8x4 || b.transform == T4x8) ? half_of(b) : 0;
                t.mb_level = d.ttmb_mb_level;
                const char *code = (tt_index == 0   ? ttmb_0
                                    : tt_index == 1 ? ttmb_1
                                                    : ttmb_2)[t.type][t.half][t.mb_level];
                // Some combinations have no code, and those entries are null. The description is
                // then rejected rather than a different transform being substituted.
                if (!code) {
                    fail("no TTMB code for this choice");
                    return t;
                }
                bits.code(code);
                return t;
            }
        return t;
    }

    void inter_block(int n, const BlockDesc &b, int mquant, Ttmb &t, int &first_block) {
        // Writes one coded inter block and adds its residual to the picture. Its transform may be
        // fixed by the frame, announced for the macroblock, or sent here. The description must
        // agree with whichever applies, because a mismatch would not be visible in the bits. The
        // caller keeps t and first_block from block to block.
        const int type = b.transform;
        const bool halves = type == T8x4 || type == T4x8;
        if (pic.ttmbf) {
            if (type != (seq.vstransform ? pic.ttfrm : T8x8)) return fail("block transform differs from TTFRM");
        } else if (t.type < 0) {
            const char *code = (tt_index == 0   ? ttblk_0
                                : tt_index == 1 ? ttblk_1
                                                : ttblk_2)[type][halves ? half_of(b) : 0];
            bits.code(code);
        } else if (t.type != type) {
            return fail("block transform differs from TTMB");
        } else if (first_block && halves && half_of(b) != t.half) {
            return fail("first block halves differ from TTMB");
        }
        if (type == T4x4) {
            int pattern = 0;
            // Quarter 0 takes the highest of the four bits, so coding just the first quarter gives
            // pattern 8.
            for (int j = 0; j < 4; j++) pattern |= (!b.part[j].empty()) << (3 - j);
            if (!pattern) return fail("4x4 block without a coded quarter");
            bits.code(subblkpat[tt_index][pattern]);
        } else if (halves && (pic.ttmbf || (t.type >= 0 && t.mb_level && !first_block))) {
            // Says which halves are coded: "0" both, "10" the second alone, "11" the first alone.
            // The first block of a macroblock with TTMB skips this, since the TTMB code already
            // includes it; a block with its own TTBLK code has it there.
            const int h = half_of(b);
            bits.code(h == 0 ? "0" : h == 2 ? "10" : "11");
        }
        const int scale = 2 * mquant + (mquant == pq ? halfqp : 0);
        int levels[64] = {};
        const int cs = inter_set;
        int16_t blk[64] = {};
        auto dequant = [&](int base_mask_unused) {
            (void)base_mask_unused;
            for (int k = 0; k < 64; k++)
                if (levels[k]) blk[k] = int16_t(levels[k] * scale + (uniform ? 0 : sign_of(levels[k]) * mquant));
        };
        if (type == T8x8) {
            put_events(b.part[0], cs, scan_inter_8x8, 64, 0, 0, levels);
            dequant(0);
            ref::inverse_8x8(blk);
        } else if (type == T4x4) {
            // Quarters start at offsets 0, 4, 32 and 36 of the 8x8 array, that is at column 4 or
            // row 4. Events for the coded quarters are written before the transforms run.
            for (int j = 0; j < 4; j++)
                if (!b.part[j].empty()) put_events(b.part[j], cs, scan_inter_4x4, 16, 0, (j & 1) * 4 + (j & 2) * 16, levels);
            dequant(0);
            for (int j = 0; j < 4; j++)
                if (!b.part[j].empty()) ref::inverse_4x4(blk, j);
        } else {
            // The scans for the halved shapes differ between the advanced profile and the others.
            // A second 8x4 half starts at offset 32, the fifth row, and a second 4x8 half at
            // offset 4, the fifth column.
            const int *scan = type == T8x4 ? (adv ? scan_inter_8x4_advanced : scan_inter_8x4_simple)
                                           : (adv ? scan_inter_4x8_advanced : scan_inter_4x8_simple);
            for (int j = 0; j < 2; j++)
                if (!b.part[j].empty()) put_events(b.part[j], cs, scan, 32, 0, type == T8x4 ? 32 * j : 4 * j, levels);
            dequant(0);
            for (int j = 0; j < 2; j++)
                if (!b.part[j].empty()) {
                    if (type == T8x4)
                        ref::inverse_8x4(blk, j);
                    else
                        ref::inverse_4x8(blk, j);
                }
        }
        // A TTMB code at block level describes just this first block. Setting the type back to -1
        // makes the blocks after it send TTBLK. t is a reference, so the change carries over to
        // the next call.
        if (!pic.ttmbf && t.type >= 0 && !t.mb_level) t.type = -1;
        first_block = 0;
        add_block(n, blk);
    }

    // Intra block inside a P or B macroblock.
    void pb_intra_block(int n, const BlockDesc &b, int mquant, int acpred) {
        int top, left;
        if (n < 4) {
            // In P and B pictures a neighbour can be used for prediction just when it is itself
            // intra. The flags must therefore be up to date for the blocks coded before this one.
            const int x = lbx(n), y = lby(n);
            top = (n == 2 || n == 3 || mby > 0) ? intra_at(x, y - 1) : 0;
            left = (n == 1 || n == 3 || mbx > 0) ? intra_at(x - 1, y) : 0;
        } else {
            top = mby > 0 ? intra_c[size_t(mby - 1) * mbw + mbx] : 0;
            left = mbx > 0 ? intra_c[size_t(mby) * mbw + mbx - 1] : 0;
        }
        int16_t blk[64];
        intra_block(n, b, 2, std::clamp(mquant, 0, 31), n < 4 ? intra_set : inter_set, acpred, top, left, blk);
        ref::inverse_8x8(blk);
        for (int i = 0; i < 64; i++) blk[i] = int16_t(blk[i] + 128);
        store_block(n, blk);
        // P pictures mark blocks one by one, so an edge between an intra and an inter block is not
        // smoothed. Intra blocks of B pictures are not marked.
        if (kind == KindP && pq > 8 && seq.overlap) mark_smooth(n);
    }

    void set_block_flags(int n, int intra) {
        // Call this before the block is coded: it clears the stored DC, which intra_block then
        // fills in for an intra block. An inter block keeps the zero, so it counts as 0 when it is
        // the above-left neighbour of an intra block.
        if (n < 4) {
            const size_t i = size_t(lby(n)) * bw + lbx(n);
            intra_l[i] = intra;
            dc_l[i] = 0;
        } else {
            intra_c[size_t(mby) * mbw + mbx] = intra;
            dc_c[n - 4][size_t(mby) * mbw + mbx] = 0;
        }
    }

    void put_mv_mode_code(int mode_value, bool second) {
        // Index by the number of leading zeros in the row of this pq.
        static constexpr int above[5] = {MvHalfBilinear, MvQuarter, MvHalfBicubic, MvIntensity, MvMixed};
        static constexpr int below[5] = {MvQuarter, MvMixed, MvHalfBicubic, MvIntensity, MvHalfBilinear};
        static constexpr int above2[4] = {MvHalfBilinear, MvQuarter, MvHalfBicubic, MvMixed};
        static constexpr int below2[4] = {MvQuarter, MvMixed, MvHalfBicubic, MvHalfBilinear};
        // The order of the modes depends on the quantiser, which puts different modes on the short
        // codes. The second lists leave out MvIntensity, as that code has already been sent when
        // they are used.
        const int *row = second ? (pq <= 12 ? below2 : above2) : (pq <= 12 ? below : above);
        const int count = second ? 4 : 5;
        for (int i = 0; i < count; i++)
            if (row[i] == mode_value) {
                // Unary code: one zero per earlier entry, then a 1, except that the final entry
                // needs no closing 1. At pq 10 MvHalfBicubic is 001 and MvHalfBilinear is 0000.
                for (int z = 0; z < i; z++) bits.bit(0);
                if (i < count - 1) bits.bit(1);
                return;
            }
        fail("motion mode not codable");
    }

    void build_luts(int s, int t) {
        int scale, shift;
        // A luminance scale of 0 means inversion: with shift 0 sample 0 maps to 255 and 255 to 0.
        // Otherwise the scale is s + 32 in 64ths, and shifts above 31 are negative. With s = 32
        // and t = 63 the scale is 1 and the shift -1, so 100 becomes 99.
        if (s == 0) {
            scale = -64;
            shift = (255 - 2 * t) * 64 + (t > 31 ? 128 * 64 : 0);
        } else {
            scale = s + 32;
            shift = t > 31 ? (t - 64) * 64 : t * 64;
        }
        for (int i = 0; i < 256; i++) {
            m.luma_lut_[i] = uint8_t(std::clamp((scale * i + shift + 32) >> 6, 0, 255));
            // Chroma is scaled around 128 and takes no shift, because a change of brightness alone
            // should not move the colours.
            m.chroma_lut_[i] = uint8_t(std::clamp((scale * (i - 128) + 128 * 64 + 32) >> 6, 0, 255));
        }
    }

    // Skip plane, MVTAB, CBPTAB, DQUANT and transform fields of P and B pictures.
    void put_pb_common() {
        std::vector<int> flags(size_t(mbw) * mbh);
        for (size_t i = 0; i < flags.size(); i++) flags[i] = i < pic.mbs.size() ? pic.mbs[i].skipped : 0;
        put_bitplane(pic.skip_plane, flags, &raw_skip);
        plane_skip = flags;
        bits.put(2, uint32_t(pic.mvtab));
        bits.put(2, uint32_t(pic.cbptab));
        // Needs pq to be final, since the alternative quantiser is computed from it. run() has
        // called write_quant_fields before either picture type gets here.
        if (seq.dquant) write_vopdquant();
        if (seq.vstransform) {
            bits.bit(pic.ttmbf);
            // A transform fixed for the frame replaces the TTMB and TTBLK codes in the
            // macroblocks. Without VSTRANSFORM nothing is sent here, so the description has to say
            // 8x8 explicitly.
            if (pic.ttmbf) bits.put(2, uint32_t(pic.ttfrm));
        } else if (!pic.ttmbf || pic.ttfrm != T8x8) {
            return fail("without VSTRANSFORM every block is 8x8 (set ttmbf 1, ttfrm 8x8)");
        }
        bits.code(code012(pic.transacfrm));
        bits.bit(pic.transdctab);
    }

    void put_adv_pb_prefix() {
        // Simple and main profile send the range in run(), ahead of the picture type's own fields.
        // For the advanced profile it belongs here, and the limits that run() computed are
        // replaced.
        if (!adv) return;
        m.mvrange_ = 0;
        if (seq.extended_mv) {
            m.mvrange_ = pic.mvrange;
            bits.code(pic.mvrange == 0 ? "0" : pic.mvrange == 1 ? "10" : pic.mvrange == 2 ? "110" : "111");
        }
        const int mvr = m.mvrange_;
        // Ranges 0 to 3 give 9, 10, 12 and 13 bits horizontally and 8, 9, 10 and 11 vertically.
        // The limits are half the span, so range 0 lets vectors run from -256 to 255 across and
        // -128 to 127 down.
        mv_bits_x = mvr + mvr / 2 + 9;
        mv_bits_y = mvr + 8;
        mv_range_x = 1 << (mv_bits_x - 1);
        mv_range_y = 1 << (mv_bits_y - 1);
    }

    // Vector prediction of a B macroblock; type -1 for an intra one.
    void predict_b(const int d0in[2], const int d1in[2], int direct, int type) {
        const int s = q ? 1 : 2;
        const int d0[2] = {d0in[0] * s, d0in[1] * s}, d1[2] = {d1in[0] * s, d1in[1] * s};
        // B macroblocks store their vectors at the top left block alone, so the neighbours further
        // down are two grid steps away instead of one.
        const int x = lbx(0), y = lby(0);
        const size_t xy = size_t(y) * bw + x;
        if (type < 0) {
            fwd[xy] = bwd[xy] = {0, 0};
            for (int dd = 0; dd < 2; dd++) vec[dd][0][0] = vec[dd][0][1] = 0;
            return;
        }
        // The vector that the next reference stored at the same place. It is zero when that
        // reference has no vector table or a shorter one.
        const std::array<int, 2> v = bref->valid && xy < bref->backward_mv.size() ? bref->backward_mv[xy]
                                                                                  : std::array<int, 2>{0, 0};
        // bfrac is the time position in 256ths, and the backward vector uses bfrac - 256. With a
        // stored 20 and bfrac 128 the pair is 10 and -10. The half-sample form computes in half
        // units and doubles, so its result stays even.
        auto scale = [&](int c, int f) { return q ? (c * f + 128) >> 8 : 2 * ((c * f + 255) >> 9); };
        const int lox = -60 - 64 * mbx, hix = 64 * mbw - 4 - 64 * mbx;
        const int loy = -60 - 64 * mby, hiy = 64 * mbh - 4 - 64 * mby;
        // Both scaled vectors are computed even when the macroblock is not direct. A forward-only
        // macroblock thus still stores a scaled backward vector, and its neighbours use that in
        // their own prediction. Moving this under the direct case would change later vectors.
        vec[0][0][0] = std::clamp(scale(v[0], bfrac), lox, hix);
        vec[0][0][1] = std::clamp(scale(v[1], bfrac), loy, hiy);
        vec[1][0][0] = std::clamp(scale(v[0], bfrac - 256), lox, hix);
        vec[1][0][1] = std::clamp(scale(v[1], bfrac - 256), loy, hiy);
        if (!direct) {
            for (int dd = 0; dd < 2; dd++) {
                if (dd == 0 && type == 0) continue;  // backward only
                if (dd == 1 && type == 1) continue;  // forward only
                const std::vector<std::array<int, 2>> &tab = dd ? bwd : fwd;
                auto at = [&](int xx, int yy) -> std::array<int, 2> {
                    if (xx < 0 || yy < 0 || xx >= bw || yy >= bh) return {0, 0};
                    return tab[size_t(yy) * bw + xx];
                };
                const std::array<int, 2> C = at(x - 2, y), A = at(x, y - 2),
                                         B = at(x + (mbx == mbw - 1 ? -2 : 2), y - 2);
                int px = 0, py = 0;
                if (mby > 0) {
                    px = mbw == 1 ? A[0] : ref::median3(A[0], B[0], C[0]);
                    py = mbw == 1 ? A[1] : ref::median3(A[1], B[1], C[1]);
                } else if (mbx > 0) {
                    px = C[0];
                    py = C[1];
                }
                // The pull-back works at 64 units per macroblock in the advanced profile and at 32
                // in the others. At mbx 0 the lowest prediction is thus -60 or -28.
                const int unit = adv ? 64 : 32, lim = adv ? -60 : -28;
                const int qx = unit * mbx, qy = unit * mby, X = unit * mbw - 4, Y = unit * mbh - 4;
                if (qx + px < lim) px = lim - qx;
                if (qy + py < lim) py = lim - qy;
                if (qx + px > X) px = X - qx;
                if (qy + py > Y) py = Y - qy;
                const int *dv = dd ? d1 : d0;
                vec[dd][0][0] = wrap(px + dv[0], mv_range_x);
                vec[dd][0][1] = wrap(py + dv[1], mv_range_y);
            }
        }
        fwd[xy] = {vec[0][0][0], vec[0][0][1]};
        bwd[xy] = {vec[1][0][0], vec[1][0][1]};
    }

    void run();
    void p_picture();
    void b_picture();
};

Vc1Model::Vc1Model(const SequenceParams &seq) : seq_(seq) {}

// Returns the fields without start code or escaping, because extra_data and write_picture each add
// those. Tools that this writer does not produce, such as the loop filter, are signalled as off.
std::vector<uint8_t> Vc1Model::entry_point() const {
    const SequenceParams &s = seq_;
    Bits e;
    e.bit(s.broken_link);
    e.bit(s.closed_entry);
    e.bit(0);  // PANSCAN_FLAG
    e.bit(0);  // REFDIST_FLAG
    e.bit(0);  // LOOPFILTER
    e.bit(s.fastuvmc);
    e.bit(s.extended_mv);
    e.put(2, uint32_t(s.dquant));
    e.bit(s.vstransform);
    e.bit(s.overlap);
    e.put(2, uint32_t(s.quantizer));
    e.bit(s.coded_size_flag);
    if (s.coded_size_flag) {
        // Sizes are sent in units of two samples, less one, so a width of 176 is written as 87.
        e.put(12, uint32_t(s.width / 2 - 1));
        e.put(12, uint32_t(s.height / 2 - 1));
    }
    if (s.extended_mv) e.bit(s.extended_dmv);
    e.bit(0);  // RANGE_MAPY_FLAG
    e.bit(0);  // RANGE_MAPUV_FLAG
    return e.bytes();
}

std::vector<uint8_t> Vc1Model::extra_data() const {
    Bits b;
    const SequenceParams &s = seq_;
    if (s.profile != 3) {
        // The fields of this branch add up to 32 bits, so the result is four bytes long. It holds
        // no picture size and no start code, unlike the advanced form below.
        b.put(2, uint32_t(s.profile));
        b.put(2, 0);  // RES_SM
        b.put(3, uint32_t(s.frmrtq));
        b.put(5, uint32_t(s.bitrtq));
        b.bit(0);  // LOOPFILTER
        b.bit(0);  // RES_X8
        b.bit(s.multires);
        b.bit(1);  // RES_FASTTX
        b.bit(s.fastuvmc);
        b.bit(s.extended_mv);
        b.put(2, uint32_t(s.dquant));
        b.bit(s.vstransform);
        b.bit(0);  // RES_TRANSTAB
        b.bit(s.overlap);
        b.bit(s.syncmarker);
        b.bit(s.rangered);
        b.put(3, uint32_t(s.maxbframes));
        b.put(2, uint32_t(s.quantizer));
        b.bit(s.finterpflag);
        b.bit(1);  // RES_RTM_FLAG
        return b.bytes();
    }
    b.put(2, 3);
    b.put(3, uint32_t(s.level));
    b.put(2, 1);  // 4:2:0
    b.put(3, uint32_t(s.frmrtq));
    b.put(5, uint32_t(s.bitrtq));
    b.bit(s.postprocflag);
    b.put(12, uint32_t(s.width / 2 - 1));
    b.put(12, uint32_t(s.height / 2 - 1));
    b.bit(0);  // PULLDOWN
    b.bit(0);  // INTERLACE
    b.bit(s.tfcntrflag);
    b.bit(s.finterpflag);
    b.bit(1);  // reserved
    b.bit(0);  // PSF
    b.bit(s.display_ext);
    if (s.display_ext) {
        b.put(14, uint32_t(s.width - 1));
        b.put(14, uint32_t(s.height - 1));
        b.bit(0);  // ASPECT_RATIO_FLAG
        b.bit(0);  // FRAMERATE_FLAG
        b.bit(0);  // COLOR_FORMAT_FLAG
    }
    b.bit(0);  // HRD_PARAM_FLAG
    std::vector<uint8_t> seqh = b.bytes();
    std::vector<uint8_t> entry = entry_point();
    // Start codes are added outside escape_bytes, which would otherwise break up their own 00 00
    // 01 prefix. The two headers are escaped separately, so the zero count does not carry from one
    // into the other.
    std::vector<uint8_t> out = {0, 0, 1, 0x0F};
    for (uint8_t v : escape_bytes(seqh)) out.push_back(v);
    for (uint8_t v : {0, 0, 1, 0x0E}) out.push_back(uint8_t(v));
    for (uint8_t v : escape_bytes(entry)) out.push_back(v);
    return out;
}

// Writes the picture header and then hands over to the routine for the picture type. The order of
// the calls is the order of the bits. pq, bfrac, the rounding flag and the motion limits must all
// be set before any macroblock is coded, because the shared helpers read them.
void Vc1Model::Impl::run() {
    const SequenceParams &s = seq;
    if (!adv) {
        if (s.finterpflag) bits.bit(pic.interpfrm);
        bits.put(2, uint32_t(pic.frmcnt));
        rr = 0;
        if (s.rangered) {
            rr = pic.rangeredfrm;
            bits.bit(rr);
        }
        // Stored with the frame, so that displayed() expands it for output and ref_sample can
        // convert it when a later picture has the other range.
        cur.range_reduced = rr;
        const int b_kind = kind == KindB || kind == KindBI;
        if (s.maxbframes) {
            bits.code(kind == KindP ? "1" : kind == KindI ? "01" : "00");
        } else {
            if (b_kind) return fail("B picture without MAXBFRAMES");
            bits.code(kind == KindP ? "1" : "0");
        }
        if (b_kind) {
            const int count = int(sizeof(bfraction) / sizeof(bfraction[0]));
            // A BI picture is signalled as a B picture with the last BFRACTION entry. A plain B
            // picture must not use that entry, or it would read back as BI.
            const int idx = kind == KindBI ? count - 1 : pic.bfraction;
            if (idx < 0 || idx >= count || (kind == KindB && idx == count - 1)) return fail("bad BFRACTION");
            bits.code(bfraction[idx].code);
            bfrac = bfraction[idx].scale;
        }
        if (kind == KindI || kind == KindBI) bits.put(7, uint32_t(pic.bf));
        if (kind == KindI || kind == KindBI)
            m.rounding_ = 1;
        else if (kind == KindP)
            m.rounding_ ^= 1;
        rnd = m.rounding_;
        write_quant_fields();
        if (s.extended_mv) {
            m.mvrange_ = pic.mvrange;
            bits.code(pic.mvrange == 0 ? "0" : pic.mvrange == 1 ? "10" : pic.mvrange == 2 ? "110" : "111");
        }
        if (s.multires && !(kind == KindB)) bits.put(2, uint32_t(pic.respic));
    } else {
        rr = 0;
        bits.code(kind == KindP ? "0" : kind == KindB ? "10" : kind == KindI ? "110" : "1110");
        if (s.tfcntrflag) bits.put(8, uint32_t(pic.tfcntr));
        m.rounding_ = pic.rndctrl;
        rnd = pic.rndctrl;
        bits.bit(rnd);
        if (s.finterpflag) bits.bit(pic.interpfrm);
        if (kind == KindB) {
            const int count = int(sizeof(bfraction) / sizeof(bfraction[0]));
            if (pic.bfraction < 0 || pic.bfraction >= count - 1) return fail("bad BFRACTION");
            bits.code(bfraction[pic.bfraction].code);
            bfrac = bfraction[pic.bfraction].scale;
        }
        write_quant_fields();
        if (s.postprocflag) bits.put(2, 0);  // POSTPROC
    }
    if (!ok) return;
    // A B picture keeps the setting of the P picture coded before it, so its forward prediction
    // goes through the same intensity tables.
    if (kind == KindI || kind == KindP) m.use_ic_ = 0;
    const int mvr = m.mvrange_;
    mv_bits_x = mvr + mvr / 2 + 9;
    mv_bits_y = mvr + 8;
    mv_range_x = 1 << (mv_bits_x - 1);
    mv_range_y = 1 << (mv_bits_y - 1);
    if (kind == KindI || kind == KindBI) {
        if (adv) {
            std::vector<int> flags(size_t(mbw) * mbh);
            for (size_t i = 0; i < flags.size(); i++) flags[i] = i < pic.mbs.size() ? pic.mbs[i].ac_pred : 0;
            put_bitplane(pic.acpred_plane, flags, &raw_acpred);
            plane_acpred = flags;
            // The overlap choice is sent just for pq up to 8; above that overlap alone decides. A
            // nonzero condover elsewhere is rejected because it could not reach the stream.
            if (s.overlap && pq <= 8) {
                bits.code(code012(pic.condover));
                if (pic.condover == 2) {
                    for (size_t i = 0; i < flags.size(); i++) flags[i] = i < pic.mbs.size() ? pic.mbs[i].overflag : 0;
                    put_bitplane(pic.overflags_plane, flags, &raw_over);
                    plane_over = flags;
                }
            } else if (pic.condover) {
                return fail("CONDOVER is not sent");
            }
        }
        bits.code(code012(pic.transacfrm));
        bits.code(code012(pic.transacfrm2));
        bits.bit(pic.transdctab);
        if (adv && s.dquant) write_vopdquant();
        if (!ok) return;
        intra_picture();
        return;
    }
    if (kind == KindP)
        p_picture();
    else
        b_picture();
}

std::vector<uint8_t> Vc1Model::write_picture(const PictureDesc &pic) {
    // When B pictures are possible, a reference picture is held back until the next one arrives.
    // For coding order I P B the output is nothing, then I, then B, and finish() adds P, which
    // gives the display order I B P.
    const bool reorder = seq_.profile == 3 || seq_.maxbframes > 0;
    if (pic.kind == KindSkipped) {
        if (seq_.profile != 3 || !next_.valid) {
            error = "skipped picture needs the advanced profile and a reference";
            return {};
        }
        // A skipped picture is just its type code. Both references become the same frame; one copy
        // is output now, and the other stays in next_ for the next reference picture or finish().
        Bits b;
        b.code("1111");
        std::vector<uint8_t> out = {0, 0, 1, 0x0D};
        for (uint8_t v : escape_bytes(b.bytes())) out.push_back(v);
        prev_ = next_;
        // The copy keeps the frame; its vector table is not written.
        if (reorder) output_.push_back(displayed(prev_.frame));
        return out;
    }
    if (seq_.width <= 0 || seq_.height <= 0 || seq_.width % 16 || seq_.height % 16) {
        // The reference holds whole macroblocks only.
        error = "picture sizes must be multiples of 16";
        return {};
    }
    Impl impl(*this, pic);
    impl.run();
    // The references and output_ are updated further down, so a picture that fails changes
    // neither.
    if (!impl.ok) return {};
    std::vector<uint8_t> body = impl.bits.bytes();
    std::vector<uint8_t> out;
    if (seq_.profile == 3) {
        if (pic.entry_point) {
            out = {0, 0, 1, 0x0E};
            for (uint8_t v : escape_bytes(entry_point())) out.push_back(v);
        }
        for (uint8_t v : {0, 0, 1, 0x0D}) out.push_back(uint8_t(v));
        for (uint8_t v : escape_bytes(body)) out.push_back(v);
    } else {
        out = body;
    }
    const bool is_b = pic.kind == KindB || pic.kind == KindBI;
    // B pictures are shown as soon as they are coded, and they are not kept as references.
    if (is_b) {
        output_.push_back(displayed(impl.cur));
    } else {
        prev_ = next_;
        next_.frame = impl.cur;
        next_.backward_mv = impl.bwd;
        next_.valid = 1;
        if (!reorder)
            output_.push_back(displayed(impl.cur));
        else if (prev_.valid)
            output_.push_back(displayed(prev_.frame));
    }
    return out;
}

// Call once after the last picture to release the reference still held back. It does not clear
// next_, so another call would append the same frame again.
void Vc1Model::finish() {
    const bool reorder = seq_.profile == 3 || seq_.maxbframes > 0;
    if (reorder && next_.valid) output_.push_back(displayed(next_.frame));
}

void Vc1Model::Impl::p_picture() {
    put_adv_pb_prefix();
    // Selects one of three groups of transform code tables by quantiser: below 5, 5 to 12, and 13
    // upwards.
    tt_index = pq < 5 ? 0 : pq < 13 ? 1 : 2;
    mode = pic.mvmode;
    put_mv_mode_code(pic.mvmode, false);
    ic = 0;
    // Intensity compensation is signalled in place of the motion mode, so a second code carries
    // the real mode. The tables must be rebuilt before the first macroblock is predicted.
    if (pic.mvmode == MvIntensity) {
        put_mv_mode_code(pic.mvmode2, true);
        bits.put(6, uint32_t(pic.lumscale));
        bits.put(6, uint32_t(pic.lumshift));
        m.use_ic_ = 1;
        ic = 1;
        build_luts(pic.lumscale, pic.lumshift);
        mode = pic.mvmode2;
    }
    // Both half-sample modes count in half samples, but just the bilinear one drops the bicubic
    // filter. q therefore controls vector units, and mspel the filter.
    q = !(mode == MvHalfBilinear || mode == MvHalfBicubic);
    mspel = mode != MvHalfBilinear;
    if (mode == MvMixed) {
        std::vector<int> flags(size_t(mbw) * mbh);
        for (size_t i = 0; i < flags.size(); i++) flags[i] = i < pic.mbs.size() ? pic.mbs[i].four_mv : 0;
        put_bitplane(pic.mvtype_plane, flags, &raw_mvtype);
        plane_mvtype = flags;
    }
    put_pb_common();
    if (!ok) return;
    choose_sets(pic.transacfrm, pic.transacfrm);
    for (mby = 0; mby < mbh && ok; mby++)
        for (mbx = 0; mbx < mbw && ok; mbx++) {
            const MbDesc &d = mbdesc();
            const int mb = mby * mbw + mbx;
            int four = 0;
            if (mode == MvMixed) {
                four = d.four_mv;
                if (raw_mvtype) bits.bit(four);
            } else if (d.four_mv) {
                return fail("four vectors outside the mixed mode");
            }
            const int skip = d.skipped;
            if (raw_skip) bits.bit(skip);
            const bool lut = ic;
            // A skipped macroblock has no difference and no residual but still moves by its
            // predicted vector, and predict_p may write a selection bit for it. The flags and mbq
            // are cleared so that later intra blocks do not predict from it.
            if (!four && skip) {
                for (int i = 0; i < 6; i++) set_block_flags(i, 0);
                mbq[mb] = 0;
                predict_p(0, 0, 0, 0, 0, d.hybrid_pick_a[0]);
                compensate_1mv(0, lut);
                continue;
            }
            if (!four) {
                int has_coef = 0;
                for (int i = 0; i < 6; i++)
                    has_coef |= d.intra ? !d.block[i].ac.empty() : block_coded(d.block[i]);
                // The vector code also tells whether coefficients follow, so has_coef has to be
                // known before it is written.
                put_mvdata(d.dmv[0][0], d.dmv[0][1], has_coef, d.intra, d.dmv_escape);
                predict_p(0, 0, d.dmv[0][0], d.dmv[0][1], d.intra, d.hybrid_pick_a[0]);
                int pattern = 0, mquant = pq;
                for (int i = 0; i < 6; i++)
                    pattern |= (d.intra ? !d.block[i].ac.empty() : block_coded(d.block[i])) << (5 - i);
                // Without coefficients no block pattern is sent. An intra macroblock then sends
                // quantiser first and AC prediction flag second, while with coefficients the flag
                // comes first and the quantiser follows the pattern.
                if (d.intra && !has_coef) {
                    mquant = put_mquant(d);
                    bits.bit(d.ac_pred);
                } else if (has_coef) {
                    if (d.intra) bits.bit(d.ac_pred);
                    bits.code(cbpcy_p[pic.cbptab][pattern]);
                    mquant = put_mquant(d);
                }
                mbq[mb] = mquant;
                Ttmb t;
                if (pic.ttmbf) t.type = seq.vstransform ? pic.ttfrm : T8x8;
                if (!d.intra && has_coef && !pic.ttmbf) {
                    int coded[6];
                    for (int i = 0; i < 6; i++) coded[i] = block_coded(d.block[i]);
                    t = put_ttmb(d, coded);
                }
                // The prediction has to be in the picture before the loop below, since inter_block
                // adds to it.
                if (!d.intra) compensate_1mv(0, lut);
                int first = 1;
                for (int i = 0; i < 6 && ok; i++) {
                    set_block_flags(i, d.intra);
                    if (d.intra)
                        pb_intra_block(i, d.block[i], mquant, d.ac_pred);
                    else if (pattern & (1 << (5 - i)))
                        inter_block(i, d.block[i], mquant, t, first);
                }
                continue;
            }
            // Four vectors.
            for (int i = 0; i < 6; i++) set_block_flags(i, 0);
            if (skip) {
                mbq[mb] = 0;
                const int none[4] = {0, 0, 0, 0};
                for (int i = 0; i < 4; i++) {
                    predict_p(i, 1, 0, 0, 0, d.hybrid_pick_a[i]);
                    compensate_4mv_luma(i, lut);
                }
                compensate_4mv_chroma(none, lut);
                continue;
            }
            int is_intra[6] = {}, is_coded[6] = {}, pattern = 0;
            for (int i = 0; i < 6; i++) {
                const BlockDesc &b = d.block[i];
                int bit;
                if (i < 4) {
                    const int coded = d.block_intra[i] ? !b.ac.empty() : block_coded(b);
                    // In four-vector mode a luma bit means that the block has a vector code. An
                    // intra block or a nonzero difference sets it even without coefficients, and
                    // the code then says whether coefficients follow.
                    bit = d.block_intra[i] || coded || d.dmv4[i][0] || d.dmv4[i][1];
                } else {
                    bit = -1;  // decided below once the luma intra count is known
                }
                if (bit > 0) pattern |= 1 << (5 - i);
            }
            int intra_count = 0;
            for (int i = 0; i < 4; i++) intra_count += d.block_intra[i];
            for (int i = 4; i < 6; i++) {
                const BlockDesc &b = d.block[i];
                if (intra_count >= 3 ? !b.ac.empty() : block_coded(b)) pattern |= 1 << (5 - i);
            }
            bits.code(cbpcy_p[pic.cbptab][pattern]);
            int coded_inter = 0;
            for (int i = 0; i < 6; i++) {
                const int bit = (pattern >> (5 - i)) & 1;
                if (i < 4) {
                    int intra = 0, has = 0;
                    if (bit) {
                        intra = d.block_intra[i];
                        has = intra ? !d.block[i].ac.empty() : block_coded(d.block[i]);
                        put_mvdata(d.dmv4[i][0], d.dmv4[i][1], has, intra, d.dmv_escape);
                        predict_p(i, 1, d.dmv4[i][0], d.dmv4[i][1], intra, d.hybrid_pick_a[i]);
                    } else {
                        // A clear bit means a zero difference and no residual. The vector is still
                        // predicted and stored, because the next blocks depend on it.
                        predict_p(i, 1, 0, 0, 0, d.hybrid_pick_a[i]);
                    }
                    if (!intra) compensate_4mv_luma(i, lut);
                    is_intra[i] = intra;
                    is_coded[i] = has;
                } else {
                    is_intra[i] = intra_count >= 3;
                    is_coded[i] = bit;
                }
                // Chroma is predicted as soon as the four luma blocks are settled, since its
                // vector is derived from theirs and is_intra has just been filled for them.
                if (i == 4) compensate_4mv_chroma(is_intra, lut);
                set_block_flags(i, is_intra[i]);
                if (!is_intra[i] && is_coded[i]) coded_inter = 1;
            }
            // With neither intra nor coded blocks the macroblock ends here. No quantiser is sent,
            // and mbq keeps its initial 0.
            if (!intra_count && !coded_inter) continue;
            const int mquant = put_mquant(d);
            mbq[mb] = mquant;
            int need_acpred = 0;
            for (int i = 0; i < 6; i++) {
                if (!is_intra[i]) continue;
                int top, left;
                if (i < 4) {
                    top = (mby > 0 || i == 2 || i == 3) && intra_at(lbx(i), lby(i) - 1);
                    left = (mbx > 0 || i == 1 || i == 3) && intra_at(lbx(i) - 1, lby(i));
                } else {
                    top = mby > 0 && intra_c[size_t(mby - 1) * mbw + mbx];
                    left = mbx > 0 && intra_c[size_t(mby) * mbw + mbx - 1];
                }
                // The AC prediction flag is sent only if at least one intra block has an intra
                // neighbour to predict from. The flags of this whole macroblock were set in the
                // loop above, so its own blocks count as neighbours too.
                need_acpred |= top || left;
            }
            const int acpred = need_acpred ? d.ac_pred : 0;
            if (need_acpred) bits.bit(acpred);
            Ttmb t;
            if (pic.ttmbf) t.type = seq.vstransform ? pic.ttfrm : T8x8;
            if (!pic.ttmbf && coded_inter) {
                int coded[6];
                for (int i = 0; i < 6; i++) coded[i] = !is_intra[i] && is_coded[i];
                t = put_ttmb(d, coded);
            }
            int first = 1;
            for (int i = 0; i < 6 && ok; i++) {
                if (is_intra[i]) {
                    BlockDesc b = d.block[i];
                    if (!is_coded[i]) b.ac.clear();
                    pb_intra_block(i, b, mquant, acpred);
                } else if (is_coded[i]) {
                    inter_block(i, d.block[i], mquant, t, first);
                }
            }
        }
    smooth_picture();
}

void Vc1Model::Impl::b_picture() {
    put_adv_pb_prefix();
    tt_index = pq < 5 ? 0 : pq < 13 ? 1 : 2;
    bits.bit(pic.bmv_quarter);
    // One bit selects both: quarter-sample vectors with the bicubic filter, or half-sample vectors
    // with the bilinear one.
    q = mspel = pic.bmv_quarter;
    {
        std::vector<int> flags(size_t(mbw) * mbh);
        for (size_t i = 0; i < flags.size(); i++) flags[i] = i < pic.mbs.size() ? pic.mbs[i].direct : 0;
        put_bitplane(pic.direct_plane, flags, &raw_direct);
        plane_direct = flags;
    }
    put_pb_common();
    if (!ok) return;
    choose_sets(pic.transacfrm, pic.transacfrm);
    enum { Backward = 0, Forward = 1, Interpolated = 2 };
    for (mby = 0; mby < mbh && ok; mby++)
        for (mbx = 0; mbx < mbw && ok; mbx++) {
            const MbDesc &d = mbdesc();
            const int mb = mby * mbw + mbx;
            const int direct = d.direct, skip = d.skipped;
            if (raw_direct) bits.bit(direct);
            if (raw_skip) bits.bit(skip);
            // Start from a clean state; an intra macroblock sets its flags again further down.
            // Macroblocks that end early thus leave zero flags and a zero quantiser behind.
            for (int i = 0; i < 6; i++) set_block_flags(i, 0);
            mbq[mb] = 0;
            int d0[2] = {0, 0}, d1[2] = {0, 0};
            int type = Backward, intra = 0, has_coef = 0;
            int first_flag = -1;  // the flag of an interpolated macroblock's first differential
            for (int i = 0; i < 6; i++) has_coef |= d.intra ? !d.block[i].ac.empty() : block_coded(d.block[i]);
            if (direct || skip) has_coef = skip ? 0 : has_coef;
            if (!direct) {
                // An intra macroblock sends no vector type.
                type = skip || !d.intra ? d.btype : Backward;
                if (!skip) {
                    intra = d.intra;
                    if (intra) {
                        put_mvdata(0, 0, has_coef, 1, 0);
                    } else if (type == Interpolated) {
                        // The first differential is the backward one; its flag
                        // says whether a second one follows.
                        first_flag = has_coef || d.dmv[0][0] || d.dmv[0][1];
                        put_mvdata(d.dmv[1][0], d.dmv[1][1], first_flag, 0, d.dmv_escape);
                        d1[0] = d.dmv[1][0];
                        d1[1] = d.dmv[1][1];
                    } else {
                        const int *dv = type == Forward ? d.dmv[0] : d.dmv[1];
                        put_mvdata(dv[0], dv[1], has_coef, 0, d.dmv_escape);
                        // Stored for both directions because predict_b picks the one that matches
                        // the type. The interpolated case fills d0 and d1 separately.
                        d0[0] = d1[0] = dv[0];
                        d0[1] = d1[1] = dv[1];
                    }
                }
                if (skip || !intra) {
                    // The shortest code goes to the nearer reference: backward from the middle of
                    // the interval on, forward before it. The other direction is "10" and
                    // interpolation "11".
                    const int first = bfrac >= 128 ? Backward : Forward;
                    bits.code(type == Interpolated ? "11" : type == first ? "0" : "10");
                }
            }
            if (intra)
                for (int i = 0; i < 6; i++) set_block_flags(i, 1);
            auto predict = [&] {
                predict_b(d0, d1, direct, intra ? -1 : type);
            };
            auto compensate = [&] {
                // Intensity compensation applies to the older reference alone, so backward
                // prediction passes false.
                const bool lut = m.use_ic_;
                if (direct || type == Interpolated) {
                    // The order matters: the forward prediction is written first, and the backward
                    // one is then averaged into it.
                    compensate_1mv(0, lut);
                    compensate_b_average();
                } else if (type == Forward) {
                    compensate_1mv(0, lut);
                } else {
                    compensate_1mv(1, false);
                }
            };
            if (skip) {
                if (direct) type = Interpolated;
                predict();
                compensate();
                continue;
            }
            int mquant = pq;
            Ttmb t;
            if (pic.ttmbf) t.type = seq.vstransform ? pic.ttfrm : T8x8;
            int pattern = 0;
            for (int i = 0; i < 6; i++)
                pattern |= (intra ? !d.block[i].ac.empty() : block_coded(d.block[i])) << (5 - i);
            int coded[6];
            for (int i = 0; i < 6; i++) coded[i] = !intra && ((pattern >> (5 - i)) & 1);
            if (direct) {
                bits.code(cbpcy_p[pic.cbptab][pattern]);
                mquant = put_mquant(d);
                mbq[mb] = mquant;
                if (!pic.ttmbf) {
                    t = put_ttmb(d, coded);
                    // A direct macroblock sends a transform code even if none of its blocks is
                    // coded. put_ttmb writes nothing in that case, so the first table entry is
                    // sent here and the type is set to match.
                    if (t.type < 0) bits.code((tt_index == 0 ? ttmb_0 : tt_index == 1 ? ttmb_1 : ttmb_2)[0][0][0]);
                    if (t.type < 0) t.type = T8x8;
                }
                type = Interpolated;
                predict();
                compensate();
            } else if (!intra && !(first_flag >= 0 ? first_flag : has_coef)) {
                // The vector code already said that nothing follows, so the macroblock ends with
                // its prediction. For an interpolated one the forward difference is then zero.
                predict();
                compensate();
                continue;
            } else if (intra && !has_coef) {
                mquant = put_mquant(d);
                mbq[mb] = mquant;
                bits.bit(d.ac_pred);
                pattern = 0;
                predict();
            } else {
                if (type == Interpolated) {
                    // The forward difference of an interpolated macroblock, sent when the first
                    // flag was set. Its own flag now says whether coefficients follow. Prediction
                    // waits until it is stored in d0, because predict_b computes both directions
                    // in one call.
                    put_mvdata(d.dmv[0][0], d.dmv[0][1], has_coef, 0, d.dmv_escape);
                    d0[0] = d.dmv[0][0];
                    d0[1] = d.dmv[0][1];
                    if (!has_coef) {
                        predict();
                        compensate();
                        continue;
                    }
                }
                // The vectors are settled for intra macroblocks too, as predict_b then stores
                // zeros for the neighbours. AC prediction flag, block pattern, quantiser and
                // transform code follow in stream order, and the residuals come last.
                predict();
                if (!intra) compensate();
                if (intra) bits.bit(d.ac_pred);
                bits.code(cbpcy_p[pic.cbptab][pattern]);
                mquant = put_mquant(d);
                mbq[mb] = mquant;
                if (!intra && has_coef && !pic.ttmbf) t = put_ttmb(d, coded);
            }
            int first = 1;
            for (int i = 0; i < 6 && ok; i++) {
                if (intra)
                    pb_intra_block(i, d.block[i], mquant, d.ac_pred);
                else if ((pattern >> (5 - i)) & 1)
                    inter_block(i, d.block[i], mquant, t, first);
            }
        }
}


}  // namespace vc1_test
