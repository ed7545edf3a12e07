// Lifting arithmetic shared by the whole-plane transforms and the line
// pool's incremental synthesis, so the decoder's rows are the encoder's.
// The library builds with -fwrapv: damaged streams may overflow 32 bits, and
// both sides then wrap alike.
#pragma once

#include <cstdint>

#include "codecs/glimmer/glimmer_wavelet.h"

namespace glimmer_lifting {

// Reflection about the first and last of m samples, repeated until inside.
inline int mirror(int k, int m) {
    while (k < 0 || k >= m) k = k < 0 ? -k : 2 * (m - 1) - k;
    return k;
}

// floor((16 x - s + 10) / 20) through a non-negative dividend.
inline int32_t lift97_update(int32_t x, int32_t s) { return (4 * (16 * x - s) + 671088680) / 80 - 8388608; }

// The four inverse vertical Lifting97 steps at one column, rows of the
// six-row window starting at an even row.
inline void compose97_column(int32_t &r0, int32_t &r1, int32_t &r2, int32_t &r3, int32_t &r4, int32_t &r5) {
    r4 -= (3 * (r3 + r5) + 4) >> 3;
    r3 -= r2 + r4;
    r2 += (r1 + r3 + 4 * r2 + 8) >> 4;
    r1 += (3 * (r0 + r2)) >> 1;
}

// One synthesis advance of a decomposition step. Rows is a callable giving
// the row of the step (already mirrored into 0..h-1) and null when it cannot
// (then the advance stops with -1). KitVertical and KitHorizontal are the
// compose routines for rows away from the edges and for whole rows.
template <class Rows, class Vertical, class Horizontal>
int advance97(GlimmerComposeCursor *c, Rows &&row_at, int width, int h, Vertical &&vertical, Horizontal &&horizontal) {
    const int y = c->next_row;
    int32_t *row4 = row_at(mirror(y + 3, h));
    int32_t *row5 = row_at(mirror(y + 4, h));
    if (!row4 || !row5) return -1;
    int32_t *row0 = c->row0, *row1 = c->row1, *row2 = c->row2, *row3 = c->row3;
    if (y > 0 && y + 4 < h) {
        vertical(row0, row1, row2, row3, row4, row5, width);
    } else {
        if (y + 3 >= 0 && y + 3 < h)
            for (int i = 0; i < width; i++) row4[i] -= (3 * (row3[i] + row5[i]) + 4) >> 3;
        if (y + 2 >= 0 && y + 2 < h)
            for (int i = 0; i < width; i++) row3[i] -= row2[i] + row4[i];
        if (y + 1 >= 0 && y + 1 < h)
            for (int i = 0; i < width; i++) row2[i] += (row1[i] + row3[i] + 4 * row2[i] + 8) >> 4;
        if (y >= 0 && y < h)
            for (int i = 0; i < width; i++) row1[i] += (3 * (row0[i] + row2[i])) >> 1;
    }
    if (y - 1 >= 0 && y - 1 < h) horizontal(row0, width);
    if (y >= 0 && y < h) horizontal(row1, width);
    c->next_row = y + 2;
    c->row0 = row2;
    c->row1 = row3;
    c->row2 = row4;
    c->row3 = row5;
    return 0;
}

template <class Rows>
int advance53(GlimmerComposeCursor *c, Rows &&row_at, int width, int h) {
    const int y = c->next_row;
    int32_t *row2 = row_at(mirror(y + 1, h));
    int32_t *row3 = row_at(mirror(y + 2, h));
    if (!row2 || !row3) return -1;
    int32_t *row0 = c->row0, *row1 = c->row1;
    if (y + 1 >= 0 && y + 1 < h)
        for (int i = 0; i < width; i++) row2[i] -= (row1[i] + row3[i] + 2) >> 2;
    if (y >= 0 && y < h)
        for (int i = 0; i < width; i++) row1[i] += (row0[i] + row2[i]) >> 1;
    if (y - 1 >= 0 && y - 1 < h) glimmer_horizontal_compose_53(row0, width);
    if (y >= 0 && y < h) glimmer_horizontal_compose_53(row1, width);
    c->next_row = y + 2;
    c->row0 = row2;
    c->row1 = row3;
    return 0;
}

// Cursor set-up: the rows before row 0, mirrored.
template <class Rows>
int start97(GlimmerComposeCursor *c, Rows &&row_at, int h) {
    c->row0 = row_at(mirror(-4, h));
    c->row1 = row_at(mirror(-3, h));
    c->row2 = row_at(mirror(-2, h));
    c->row3 = row_at(mirror(-1, h));
    c->next_row = -3;
    return c->row0 && c->row1 && c->row2 && c->row3 ? 0 : -1;
}

template <class Rows>
int start53(GlimmerComposeCursor *c, Rows &&row_at, int h) {
    c->row0 = row_at(mirror(-2, h));
    c->row1 = row_at(mirror(-1, h));
    c->row2 = c->row3 = nullptr;
    c->next_row = -1;
    return c->row0 && c->row1 ? 0 : -1;
}

// Row up to which step d (of a plane of height >> d rows) must be
// synthesised before strip Y of the finest rows is complete.
inline int synthesis_target(int kind, int strip_y, int d, int step_height) {
    const int ahead = kind == static_cast<int>(GlimmerWaveletKind::Lifting97) ? 5 : 3;
    const int t = (strip_y >> d) + ahead;
    return t < step_height ? t : step_height;
}

}  // namespace glimmer_lifting
