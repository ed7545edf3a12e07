/*
 * Draws into the current picture for the RoQ decoder, either by painting a cell of four luma
 * values and one chroma pair or by copying a square from the last picture. All three planes are
 * addressed with the same x and y, so chroma is kept at full size. Writes outside the picture are
 * dropped in every path.
 */
#include <algorithm>

#include "codecs/game/roq.h"

namespace {

// Picture sizes need not be multiples of 16, so every write is clipped.
void put(RoqState *s, int x, int y, uint8_t yv, uint8_t u, uint8_t v) {
    if (x < 0 || y < 0 || x >= s->width || y >= s->height) return;
    Picture *p = s->current_frame;
    p->planes[0][ptrdiff_t(y) * p->line_sizes[0] + x] = yv;
    p->planes[1][ptrdiff_t(y) * p->line_sizes[1] + x] = u;
    p->planes[2][ptrdiff_t(y) * p->line_sizes[2] + x] = v;
}

}  // namespace

void roq_paint_cell(RoqState *s, int x, int y, const RoqCell &cell) {
    for (int i = 0; i < 4; i++) put(s, x + (i & 1), y + (i >> 1), cell.y[i], cell.u, cell.v);
}

void roq_paint_cell_doubled(RoqState *s, int x, int y, const RoqCell &cell) {
    for (int row = 0; row < 4; row++)
        for (int col = 0; col < 4; col++)
            put(s, x + col, y + row, cell.y[(row >> 1) * 2 + (col >> 1)], cell.u, cell.v);
}

// The target is clipped but the source is clamped, so a vector that points outside repeats the
// edge pixels: at width 64, tx 60 with dx 10 reads column 63.
void roq_move_block(RoqState *s, int x, int y, int dx, int dy, int size) {
    const Picture *from = s->last_frame;
    Picture *to = s->current_frame;
    for (int row = 0; row < size; row++) {
        const int ty = y + row;
        if (ty < 0 || ty >= s->height) continue;
        const int sy = std::clamp(ty + dy, 0, s->height - 1);
        for (int col = 0; col < size; col++) {
            const int tx = x + col;
            if (tx < 0 || tx >= s->width) continue;
            const int sx = std::clamp(tx + dx, 0, s->width - 1);
            for (int plane = 0; plane < 3; plane++)
                to->planes[plane][ptrdiff_t(ty) * to->line_sizes[plane] + tx] =
                    from->planes[plane][ptrdiff_t(sy) * from->line_sizes[plane] + sx];
        }
    }
}
