/*
 * Implements the VC-1 block transforms, overlap smoothing and quarter-sample prediction in plain
 * integer code, and installs them in a DspKit. The transforms work in place on a region of an 8x8
 * coefficient block, rows first and then columns, with one-dimensional passes shared between the
 * block sizes. Smoothing rewrites two samples on either side of an edge, with rounding that
 * alternates from line to line. Prediction is one template instantiated for 16 positions and
 * reached through a table. Shifts and rounding terms differ from stage to stage, and the results
 * depend on them bit for bit.
 */
#include "dsp/vc1_dsp.h"

#include "dsp/dsp_kit.h"
#include "dsp/vc1_overlap_table.h"

namespace {

inline uint8_t clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// One 8-point pass: in[k * step] -> out[j * step], with rounding and shift;
// the lower four outputs of the second pass take one more.
inline void pass8(const int *in, int *out, int round, int shift, int extra_low) {
    // Even inputs form e0 to e3 and odd inputs o0 to o3. Outputs j and 7 - j share the same pair,
    // once as a sum and once as a difference, so the eight outputs need only four of each.
    const int t1 = 12 * (in[0] + in[4]), t2 = 12 * (in[0] - in[4]);
    const int t3 = 16 * in[2] + 6 * in[6], t4 = 6 * in[2] - 16 * in[6];
    const int e0 = t1 + t3, e1 = t2 + t4, e2 = t2 - t4, e3 = t1 - t3;
    const int o0 = 16 * in[1] + 15 * in[3] + 9 * in[5] + 4 * in[7];
    const int o1 = 15 * in[1] - 4 * in[3] - 16 * in[5] - 9 * in[7];
    const int o2 = 9 * in[1] - 16 * in[3] + 4 * in[5] + 15 * in[7];
    const int o3 = 4 * in[1] - 9 * in[3] + 15 * in[5] - 16 * in[7];
    out[0] = (e0 + o0 + round) >> shift;
    out[1] = (e1 + o1 + round) >> shift;
    out[2] = (e2 + o2 + round) >> shift;
    out[3] = (e3 + o3 + round) >> shift;
    // extra_low enters before the shift, so it changes a result only when the sum sits just below
    // a multiple of 1 << shift.
    out[4] = (e3 - o3 + round + extra_low) >> shift;
    out[5] = (e2 - o2 + round + extra_low) >> shift;
    out[6] = (e1 - o1 + round + extra_low) >> shift;
    out[7] = (e0 - o0 + round + extra_low) >> shift;
}

inline void pass4(const int *in, int *out, int round, int shift) {
    // The same even and odd split for four points: outputs 0 and 3 share e0 and o0, outputs 1 and
    // 2 share e1 and o1.
    const int e0 = 17 * (in[0] + in[2]), e1 = 17 * (in[0] - in[2]);
    const int o0 = 22 * in[1] + 10 * in[3], o1 = 10 * in[1] - 22 * in[3];
    out[0] = (e0 + o0 + round) >> shift;
    out[1] = (e1 + o1 + round) >> shift;
    out[2] = (e1 - o1 + round) >> shift;
    out[3] = (e0 - o0 + round) >> shift;
}

// Rows of width w (8 or 4) then columns of height h at (x0, y0) of the block.
template <int W, int H>
void inverse(int16_t *block, int x0, int y0) {
    // The row results are kept as int and all rows are finished before the columns start, since
    // each column needs a value from every row. With 8x8 and a lone first coefficient of 8, rows
    // give (96 + 4) >> 3 = 12 and columns (144 + 64) >> 7 = 1 throughout.
    int tmp[H][W];
    for (int r = 0; r < H; r++) {
        int in[8], out[8];
        for (int c = 0; c < W; c++) in[c] = block[(y0 + r) * 8 + x0 + c];
        if constexpr (W == 8)
            pass8(in, out, 4, 3, 0);
        else
            pass4(in, out, 4, 3);
        for (int c = 0; c < W; c++) tmp[r][c] = out[c];
    }
    for (int c = 0; c < W; c++) {
        int in[8], out[8];
        for (int r = 0; r < H; r++) in[r] = tmp[r][c];
        if constexpr (H == 8)
            pass8(in, out, 64, 7, 1);
        else
            pass4(in, out, 64, 7);
        // Rows of the block are 8 apart even for the narrower sizes, so coefficients outside the W
        // x H region are left untouched.
        for (int r = 0; r < H; r++) block[(y0 + r) * 8 + x0 + c] = int16_t(out[r]);
    }
}

// Four samples across an edge, step apart, line i along the edge; the
// results are clamped for 8-bit samples.
template <typename Sample>
inline void smooth(Sample *p, int step, int line) {
    // All four samples are copied before any is written, because every output depends on all of
    // them. p is the first sample past the edge, so two samples before it must exist.
    const int x[4] = {p[-2 * step], p[-step], p[0], p[step]};
    const uint8_t *rounding = VC1_OVERLAP_ROUNDING[line & 1];
    for (int k = 0; k < 4; k++) {
        int v = rounding[VC1_OVERLAP_ROUNDING_INDEX[k]];
        for (int j = 0; j < 4; j++) v += VC1_OVERLAP_MATRIX[k][j] * x[j];
        // The wider sample type keeps values outside 0..255, leaving any clamping to a later
        // stage.
        if constexpr (sizeof(Sample) == 1)
            p[(k - 2) * step] = clamp255(v >> 3);
        else
            p[(k - 2) * step] = Sample(v >> 3);
    }
}

// Raw filter sums (no rounding): mode 1 quarter, 2 half, 3 three quarters.
inline int taps(const uint8_t *s, int step, int mode) {
    // The quarter and three-quarter taps mirror each other and add up to 64; the half taps add up
    // to 16. The result lies between s[0] and s[step], and the filter reads from one step before s
    // to two steps after.
    switch (mode) {
        case 1: return -4 * s[-step] + 53 * s[0] + 18 * s[step] - 3 * s[2 * step];
        case 2: return -s[-step] + 9 * s[0] + 9 * s[step] - s[2 * step];
        default: return -3 * s[-step] + 18 * s[0] + 53 * s[step] - 4 * s[2 * step];
    }
}
// The same taps along a row of the int intermediates, which can be negative or exceed 255.
inline int taps16(const int *s, int mode) {
    switch (mode) {
        case 1: return -4 * s[-1] + 53 * s[0] + 18 * s[1] - 3 * s[2];
        case 2: return -s[-1] + 9 * s[0] + 9 * s[1] - s[2];
        default: return -3 * s[-1] + 18 * s[0] + 53 * s[1] - 4 * s[2];
    }
}
// Base-2 logarithm of each mode's tap sum: 64, 16 and 64 for modes 1, 2 and 3.
constexpr int FILTER_SHIFT[4] = {0, 6, 4, 6};

template <int X, int Y>
void quarter_store(uint8_t *dst, const uint8_t *src, int stride, int rnd) {
    if constexpr (X == 0 && Y == 0) {
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 8; c++) dst[r * stride + c] = src[r * stride + c];
    } else if constexpr (X == 0) {
        // rnd works in opposite directions in the two one-dimensional cases: for a half position
        // the offset is 7 + rnd vertically but 8 - rnd horizontally.
        const int add = (1 << (FILTER_SHIFT[Y] - 1)) - 1 + rnd;
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 8; c++)
                dst[r * stride + c] = clamp255((taps(src + r * stride + c, stride, Y) + add) >> FILTER_SHIFT[Y]);
    } else if constexpr (Y == 0) {
        const int add = (1 << (FILTER_SHIFT[X] - 1)) - rnd;
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 8; c++)
                dst[r * stride + c] = clamp255((taps(src + r * stride + c, 1, X) + add) >> FILTER_SHIFT[X]);
    } else {
        // Columns first, kept at higher precision, then rows; the two shifts
        // together remove both filters' gains.
        const int total = FILTER_SHIFT[X] + FILTER_SHIFT[Y];
        // The second shift is fixed at 7, so the first takes the rest: 5 for two quarter-type
        // filters, 3 for a mix, 1 for two half filters. A flat area of 100 at the half/half
        // position gives 1600 >> 1 = 800, then (12800 + 64) >> 7 = 100.
        const int first = total - 7;
        const int add1 = (1 << (first - 1)) - 1 + rnd;
        // Eleven columns cover source columns -1 to 9, so tmp[r][c + 1] lines up with output
        // column c and the row taps stay inside the array.
        int tmp[8][11];
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 11; c++)
                tmp[r][c] = (taps(src + r * stride + c - 1, stride, Y) + add1) >> first;
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 8; c++) dst[r * stride + c] = clamp255((taps16(&tmp[r][c + 1], X) + 64 - rnd) >> 7);
    }
}

}  // namespace

void vc1_inverse_8x8_plain(int16_t block[64]) { inverse<8, 8>(block, 0, 0); }
// Only the low bit of half counts: 0 is the upper four rows, 1 the lower four.
void vc1_inverse_8x4_plain(int16_t *block, int half) { inverse<8, 4>(block, 0, 4 * (half & 1)); }
void vc1_inverse_4x8_plain(int16_t *block, int half) { inverse<4, 8>(block, 4 * (half & 1), 0); }
// Bit 0 moves right by four columns and bit 1, doubled, moves down by four rows, so quarter 3
// starts at (4, 4).
void vc1_inverse_4x4_plain(int16_t *block, int quarter) { inverse<4, 4>(block, (quarter & 1) * 4, (quarter & 2) * 2); }

// pix points at the first row below the edge. The step across it is the stride, and the column
// number selects the rounding parity.
void vc1_overlap_horizontal_edge_plain(uint8_t *pix, int stride) {
    for (int c = 0; c < 8; c++) smooth(pix + c, stride, c);
}
void vc1_overlap_vertical_edge_plain(uint8_t *pix, int stride) {
    for (int r = 0; r < 8; r++) smooth(pix + r * stride, 1, r);
}
// Here stride counts int16_t elements, not bytes.
void vc1_overlap_horizontal_edge_unclamped(int16_t *pix, int stride) {
    for (int c = 0; c < 8; c++) smooth(pix + c, stride, c);
}
void vc1_overlap_vertical_edge_unclamped(int16_t *pix, int stride) {
    for (int r = 0; r < 8; r++) smooth(pix + r * stride, 1, r);
}

// Indexed by X + 4 * Y in quarter samples: entry 6 is a half sample right and a quarter down.
void (*const vc1_quarter_store_plain[16])(uint8_t *, const uint8_t *, int, int) = {
    quarter_store<0, 0>, quarter_store<1, 0>, quarter_store<2, 0>, quarter_store<3, 0>,
    quarter_store<0, 1>, quarter_store<1, 1>, quarter_store<2, 1>, quarter_store<3, 1>,
    quarter_store<0, 2>, quarter_store<1, 2>, quarter_store<2, 2>, quarter_store<3, 2>,
    quarter_store<0, 3>, quarter_store<1, 3>, quarter_store<2, 3>, quarter_store<3, 3>};

// Fills just the VC-1 members of the kit; the session argument is not used.
void dsp_kit_init_vc1(DspKit *kit, CodecSession *) {
    kit->vc1_inverse_8x8 = vc1_inverse_8x8_plain;
    kit->vc1_inverse_8x4 = vc1_inverse_8x4_plain;
    kit->vc1_inverse_4x8 = vc1_inverse_4x8_plain;
    kit->vc1_inverse_4x4 = vc1_inverse_4x4_plain;
    kit->vc1_overlap_horizontal_edge = vc1_overlap_horizontal_edge_plain;
    kit->vc1_overlap_vertical_edge = vc1_overlap_vertical_edge_plain;
    for (int i = 0; i < 16; i++) kit->vc1_quarter_store[i] = vc1_quarter_store_plain[i];
}
