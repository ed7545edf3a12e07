// Global motion of an MPEG-4 S-VOP: from the decoded trajectories of up to
// three warping points to the offsets and per-sample steps of the warp the
// motion compensation applies (ISO/IEC 14496-2, sprite reference point
// decoding and the warping formulas of 1, 2 and 3 points).
//
// The standard gives each warped position as (N + c_i i + c_j j) >> k with a
// rounding term inside N. The kit's affine warp adds per-sample steps to a
// position with 16 + (accuracy + 1) fraction bits and floors, so N, c_i and
// c_j are brought to a shift of 16: multiplied up when k < 16; shifted down
// when k > 16, which stays exact because the steps are then multiples of
// 2^(k - 16) (3 points carry the factors W' and H') and floor of floor is
// floor.
#include <cstdint>

#include "codecs/blockvideo/h263_syntax.h"

namespace {

int64_t rounded_div(int64_t a, int64_t b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); }

int log2_ceil(int v) {
    int n = 0;
    while ((1 << n) < v) ++n;
    return n;
}

bool fits(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// (offset, step_i, step_j) at 16 fraction bits below the position unit.
bool to_kit(int64_t n, int64_t ci, int64_t cj, int shift, int32_t *offset, int32_t *step_i, int32_t *step_j) {
    int64_t o, a, b;
    if (shift <= 16) {
        o = n * (int64_t{1} << (16 - shift));
        a = ci * (int64_t{1} << (16 - shift));
        b = cj * (int64_t{1} << (16 - shift));
    } else {
        o = n >> (shift - 16);
        a = ci >> (shift - 16);
        b = cj >> (shift - 16);
    }
    if (!fits(o) || !fits(a) || !fits(b)) return false;
    *offset = (int32_t)o;
    if (step_i) *step_i = (int32_t)a;
    if (step_j) *step_j = (int32_t)b;
    return true;
}

}  // namespace

int mpeg4_compute_global_motion(MpegVideoState *s) {
    const int accuracy = s->global_motion_accuracy & 3;
    const int64_t sc = 2 << accuracy;  // s: positions are in 1/s sample
    const int rho = 3 - accuracy;      // r = 16 / s = 2^rho
    const int64_t r = int64_t{1} << rho;
    const int64_t w = s->width, h = s->height;
    if (w <= 0 || h <= 0) return -1;
    const int points = s->sprite_point_count;
    int64_t du[3] = {0, 0, 0}, dv[3] = {0, 0, 0};
    for (int i = 0; i < points && i < 3; ++i) {
        du[i] = s->sprite_warping_points[i][0];
        dv[i] = s->sprite_warping_points[i][1];
    }
    // Sprite reference points of the VOP corners (0, 0), (W, 0), (0, H).
    const int64_t i0 = sc / 2 * du[0], j0 = sc / 2 * dv[0];
    const int64_t i1 = sc / 2 * (2 * w + du[0] + du[1]), j1 = sc / 2 * (dv[0] + dv[1]);
    const int64_t i2 = sc / 2 * (du[0] + du[2]), j2 = sc / 2 * (2 * h + dv[0] + dv[2]);

    s->global_motion_deltas[0][0] = s->global_motion_deltas[0][1] = 0;
    s->global_motion_deltas[1][0] = s->global_motion_deltas[1][1] = 0;
    if (points <= 1) {
        // Translation: luma at the first point, chroma at its half with the
        // standard's rounding toward the odd position.
        s->global_motion_points = 1;
        s->global_motion_offsets[0][0] = (int32_t)i0;
        s->global_motion_offsets[0][1] = (int32_t)j0;
        s->global_motion_offsets[1][0] = (int32_t)((i0 >> 1) | (i0 & 1));
        s->global_motion_offsets[1][1] = (int32_t)((j0 >> 1) | (j0 & 1));
        return 0;
    }

    // Virtual points at the powers of two W' >= W, H' >= H, so that the
    // per-sample division becomes a shift.
    const int alpha = log2_ceil((int)w), beta = log2_ceil((int)h);
    const int64_t w2 = int64_t{1} << alpha, h2 = int64_t{1} << beta;
    const int64_t vi1 = 16 * w2 + rounded_div((w - w2) * (r * i0) + w2 * (r * i1 - 16 * w), w);
    const int64_t vj1 = rounded_div((w - w2) * (r * j0) + w2 * (r * j1), w);
    const int64_t vi2 = rounded_div((h - h2) * (r * i0) + h2 * (r * i2), h);
    const int64_t vj2 = 16 * h2 + rounded_div((h - h2) * (r * j0) + h2 * (r * j2 - 16 * h), h);

    int shift;
    int64_t fi, fj, gi, gj;  // F = i coordinate, G = j coordinate: steps per column (i) and row (j)
    if (points == 2) {
        shift = alpha + rho;
        fi = vi1 - r * i0;
        fj = r * j0 - vj1;
        gi = vj1 - r * j0;
        gj = vi1 - r * i0;
    } else {
        shift = alpha + beta + rho;
        fi = (vi1 - r * i0) << beta;
        fj = (vi2 - r * i0) << alpha;
        gi = (vj1 - r * j0) << beta;
        gj = (vj2 - r * j0) << alpha;
    }
    const int64_t half = shift > 0 ? int64_t{1} << (shift - 1) : 0;
    // Luma: F(i, j) = (i0' 2^k + fi i + fj j + 2^(k-1)) >> k, G likewise.
    // Chroma, at the chroma sample centres (4 ic + 1, 4 jc + 1 in quarter
    // luma samples): (fi (4 ic + 1) + fj (4 jc + 1) + 2^(k+1) i0' - s 2^k
    // + 2^(k+1)) >> (k + 2).
    const int64_t unit = sc << shift;
    const int64_t lf = (i0 << shift) + half, lg = (j0 << shift) + half;
    const int64_t cf = fi + fj + (i0 << (shift + 1)) - unit + (int64_t{1} << (shift + 1));
    const int64_t cg = gi + gj + (j0 << (shift + 1)) - unit + (int64_t{1} << (shift + 1));
    int32_t d[2][2], chroma_steps[2][2];
    if (!to_kit(lf, fi, fj, shift, &s->global_motion_offsets[0][0], &d[0][0], &d[0][1]) ||
        !to_kit(lg, gi, gj, shift, &s->global_motion_offsets[0][1], &d[1][0], &d[1][1]) ||
        !to_kit(cf, 4 * fi, 4 * fj, shift + 2, &s->global_motion_offsets[1][0], &chroma_steps[0][0],
                &chroma_steps[0][1]) ||
        !to_kit(cg, 4 * gi, 4 * gj, shift + 2, &s->global_motion_offsets[1][1], &chroma_steps[1][0],
                &chroma_steps[1][1]))
        return -1;
    s->global_motion_points = points;
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) s->global_motion_deltas[a][b] = d[a][b];
    return 0;
}
