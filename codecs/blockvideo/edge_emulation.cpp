// Edge emulation: a block of a reference plane copied out with every sample
// that lies outside the plane replaced by the nearest border sample, so the
// motion-compensation routines can read a whole window even where a vector
// points across (or wholly beyond) the picture edge.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codecs/blockvideo/mpeg_video_core.h"

void edge_emulate_block(uint8_t *dst, const uint8_t *src, int pitch, int block_w, int block_h, int x, int y, int w,
                        int h) {
    if (block_w <= 0 || block_h <= 0 || w <= 0 || h <= 0) return;
    const ptrdiff_t stride = pitch;
    // Sample (0, 0) of the plane; only samples of [0, w) x [0, h) are read from it.
    const uint8_t *plane = src - static_cast<ptrdiff_t>(y) * stride - x;

    // Columns of the block: [0, left) repeat column 0, [left, right) come from
    // the plane, [right, block_w) repeat column w - 1. Worked in 64 bits so a
    // far-off position cannot overflow.
    const int64_t x0 = x, x1 = int64_t(x) + block_w;
    const int left = static_cast<int>(x0 >= 0 ? 0 : (-x0 < block_w ? -x0 : block_w));
    const int right = static_cast<int>(x1 <= w ? block_w : (x0 < w ? w - x0 : 0));
    const int first_column = static_cast<int>(x0 < 0 ? 0 : (x0 < w ? x0 : w - 1));

    for (int j = 0; j < block_h; j++) {
        const int64_t py = int64_t(y) + j;
        const int row = static_cast<int>(py < 0 ? 0 : (py >= h ? h - 1 : py));
        const uint8_t *line = plane + static_cast<ptrdiff_t>(row) * stride;
        uint8_t *out = dst + static_cast<ptrdiff_t>(j) * stride;
        if (right > left) {
            // The common case: part of the row lies inside.
            std::memcpy(out + left, line + first_column, static_cast<size_t>(right - left));
            if (left > 0) std::memset(out, line[0], static_cast<size_t>(left));
            if (right < block_w) std::memset(out + right, line[w - 1], static_cast<size_t>(block_w - right));
        } else {
            // Wholly left or wholly right of the plane.
            std::memset(out, line[x0 < 0 ? 0 : w - 1], static_cast<size_t>(block_w));
        }
    }
}
