// The MPEG-4, the H.264 six-tap and the bilinear quarter-sample tables.
#include "tests/checkasm/checkasm_blocks.h"
#include "dsp/x86/x86_families.h"

namespace {

using namespace checkasm;

// Rows and columns each six-tap position depends on.
Window h264_window(int w, int p) {
    const int dx = p & 3, dy = p >> 2;
    // A six-tap filter reaches 2 samples before and 3 after, and only along an axis with a
    // fractional offset. The bottom and right bounds are exclusive: w 8 at p 1 gives rows 0 to 7
    // and columns -2 to 10.
    const int top = dy ? -2 : 0, bottom = dy ? w + 3 : w, left = dx ? -2 : 0, right = dx ? w + 3 : w;
    return {top, left, bottom, right};
}

// Nothing here is random, so the parameters stay unnamed; they are there to fit the signature
// BlockSlot is given. Size and position come from the template arguments.
template <int W, int P>
BlockCase h264_case(Rng &, int) {
    BlockCase c;
    c.w = c.h = W;
    c.window = h264_window(W, P);
    c.x = P & 3;
    c.y = P >> 2;
    return c;
}

// Adapts a routine whose size and position are already fixed by its table entry, which is why the
// BlockCase is ignored.
void call_fixed(FixedPredictionRoutine r, uint8_t *dst, const uint8_t *src, int stride, const BlockCase &) {
    r(dst, src, stride);
}

// The bilinear values as documented: copies and rounding averages, the
// three-sample ones in two steps.
int avg(int a, int b) { return (a + b + 1) >> 1; }
template <int W, int P, bool Blend>
void bilinear_model(uint8_t *dst, const uint8_t *src, int stride) {
    for (int r = 0; r < W; r++)
        for (int c = 0; c < W; c++) {
            const uint8_t *s = src + r * stride + c;
            // All four neighbours are loaded whatever P is, so the source needs a readable row and
            // column past the block even where the chosen case ignores them.
            const int s00 = s[0], s10 = s[1], s01 = s[stride], s11 = s[stride + 1];
            int v = 0;
            switch (P) {
            case 0: v = s00; break;
            // The two-step average rounds up twice and is not a weighted sum: s00 = 0 and s10 = 1
            // give avg(avg(1, 0), 0) = 1, while (3 * 0 + 1 + 2) >> 2 would be 0.
            case 1: v = avg(avg(s10, s00), s00); break;
            case 2:
            case 6: v = avg(s00, s10); break;
            case 3: v = avg(avg(s00, s10), s10); break;
            case 4: v = avg(avg(s01, s00), s00); break;
            case 5: v = avg(avg(s01, s10), s00); break;
            case 7: v = avg(avg(s11, s00), s10); break;
            case 8:
            case 9: v = avg(s00, s01); break;
            // The centre is the one position that sums four samples and rounds once.
            case 10: v = (s00 + s10 + s01 + s11 + 2) >> 2; break;
            case 11: v = avg(s10, s11); break;
            case 12: v = avg(avg(s00, s01), s01); break;
            case 13: v = avg(avg(s00, s11), s01); break;
            case 14: v = avg(s01, s11); break;
            // With P from 0 to 15, only 15 arrives here.
            default: v = avg(avg(s10, s01), s11); break;
            }
            uint8_t &d = dst[r * stride + c];
            d = uint8_t(Blend ? avg(d, v) : v);
        }
}

Window bilinear_window(int w, int p) {
    const int dx = p & 3, dy = p >> 2;
    // Positions 8 and 9 average vertically only, so column w is left out even though 9 has a
    // horizontal offset. Position 6 keeps row w in its window although its value comes from the
    // upper row alone.
    Window win{0, 0, dy || p == 9 || p == 8 ? w + 1 : w, dx && p != 8 && p != 9 ? w + 1 : w};
    // Position 11 uses only s10 and s11, so column 0 never matters; position 14 uses only s01 and
    // s11, which frees row 0 in the same way.
    if (p == 11) win.left = 1;
    if (p == 14) win.top = 1;
    return win;
}

template <int W, int P>
BlockCase bilinear_case(Rng &, int) {
    BlockCase c;
    c.w = c.h = W;
    c.window = bilinear_window(W, P);
    c.x = P & 3;
    c.y = P >> 2;
    return c;
}

// Each fold over the comma operator registers one slot per position, in order, with names such as
// h264_quarter_store[1][5]. The row must be the one the tables keep for width W, as nothing here
// checks the pairing.
template <int W, int... P>
void add_width(std::vector<std::unique_ptr<Slot>> &slots, int row, std::integer_sequence<int, P...>) {
    const H264QpelVariants &h = dsp_h264_qpel_variants();
    const std::string at = "[" + std::to_string(row) + "][";
    (slots.push_back(std::make_unique<BlockSlot<FixedPredictionRoutine>>(
         "h264_quarter_store" + at + std::to_string(P) + "]", h.store[row][P], h264_case<W, P>, call_fixed, 120,
         nullptr, [row](const DspKit &k) { return k.h264_quarter_store[row][P]; })),
     ...);
    (slots.push_back(std::make_unique<BlockSlot<FixedPredictionRoutine>>(
         "h264_quarter_blend" + at + std::to_string(P) + "]", h.blend[row][P], h264_case<W, P>, call_fixed, 120,
         nullptr, [row](const DspKit &k) { return k.h264_quarter_blend[row][P]; })),
     ...);
    // Width 4 has no bilinear slots, and the discarded branch means row 2 of those tables is never
    // indexed. These slots supply a model function and no DspKit accessor, the reverse of the
    // six-tap ones.
    if constexpr (W >= 8) {
        const BilinearQpelVariants &b = dsp_bilinear_qpel_variants();
        (slots.push_back(std::make_unique<BlockSlot<FixedPredictionRoutine>>(
             "bilinear_quarter_store" + at + std::to_string(P) + "]", b.store[row][P], bilinear_case<W, P>, call_fixed,
             120, bilinear_model<W, P, false>)),
         ...);
        (slots.push_back(std::make_unique<BlockSlot<FixedPredictionRoutine>>(
             "bilinear_quarter_blend" + at + std::to_string(P) + "]", b.blend[row][P], bilinear_case<W, P>, call_fixed,
             120, bilinear_model<W, P, true>)),
         ...);
    }
}

// The MPEG-4 tables: the (W + 1) x (W + 1) window, without column W when
// x = 0 and row W when y = 0.
template <int W, int P>
BlockCase mpeg4_case(Rng &, int) {
    BlockCase c;
    c.w = c.h = W;
    // Bounds are exclusive, so W 8 at P 1 gives 8 rows by 9 columns, and at P 4 gives 9 rows by 8
    // columns.
    c.window = {0, 0, (P >> 2) ? W + 1 : W, (P & 3) ? W + 1 : W};
    c.x = P & 3;
    c.y = P >> 2;
    return c;
}

// Works like add_width, with three tables: rounding store, truncating store and blend.
template <int W, int... P>
void add_mpeg4_width(std::vector<std::unique_ptr<Slot>> &slots, int row, std::integer_sequence<int, P...>) {
    const Mpeg4QpelVariants &q = dsp_mpeg4_qpel_variants();
    const std::string at = "[" + std::to_string(row) + "][";
    (slots.push_back(std::make_unique<BlockSlot<FixedPredictionRoutine>>(
         "quarter_pel_store" + at + std::to_string(P) + "]", q.store[row][P], mpeg4_case<W, P>, call_fixed, 120,
         nullptr, [row](const DspKit &k) { return k.quarter_pel_store[row][P]; })),
     ...);
    (slots.push_back(std::make_unique<BlockSlot<FixedPredictionRoutine>>(
         "quarter_pel_store_truncating" + at + std::to_string(P) + "]", q.store_truncating[row][P], mpeg4_case<W, P>,
         call_fixed, 120, nullptr, [row](const DspKit &k) { return k.quarter_pel_store_truncating[row][P]; })),
     ...);
    (slots.push_back(std::make_unique<BlockSlot<FixedPredictionRoutine>>(
         "quarter_pel_blend" + at + std::to_string(P) + "]", q.blend[row][P], mpeg4_case<W, P>, call_fixed, 120,
         nullptr, [row](const DspKit &k) { return k.quarter_pel_blend[row][P]; })),
     ...);
}

// Ties each width to its table row: 16 to 0, 8 to 1 and, for the H.264 tables alone, 4 to 2.
void add_slots(std::vector<std::unique_ptr<Slot>> &slots) {
    add_mpeg4_width<16>(slots, 0, std::make_integer_sequence<int, 16>());
    add_mpeg4_width<8>(slots, 1, std::make_integer_sequence<int, 16>());
    add_width<16>(slots, 0, std::make_integer_sequence<int, 16>());
    add_width<8>(slots, 1, std::make_integer_sequence<int, 16>());
    add_width<4>(slots, 2, std::make_integer_sequence<int, 16>());
}

}  // namespace

CHECKASM_FAMILY(qpel) { add_slots(slots); }
