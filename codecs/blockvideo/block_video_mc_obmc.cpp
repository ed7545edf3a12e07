// Overlapped block motion compensation (H.263 advanced prediction): each 8x8
// luma block blends its own prediction with those its neighbours' vectors
// give, by position weights that sum to 8.
#include <cstddef>
#include <cstdint>

#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_mc_internal.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

// Weights of the (above, left, own, right, below) predictions by row and
// column of the block.
struct ObmcWeight {
    uint8_t t, l, m, r, b;
};

// clang-format off
constexpr ObmcWeight OBMC_WEIGHTS[8][8] = {
    {{2, 2, 4, 0, 0}, {2, 1, 5, 0, 0}, {2, 1, 5, 0, 0}, {2, 1, 5, 0, 0}, {2, 0, 5, 1, 0}, {2, 0, 5, 1, 0}, {2, 0, 5, 1, 0}, {2, 0, 4, 2, 0}},
    {{1, 2, 5, 0, 0}, {1, 2, 5, 0, 0}, {2, 1, 5, 0, 0}, {2, 1, 5, 0, 0}, {2, 0, 5, 1, 0}, {2, 0, 5, 1, 0}, {1, 0, 5, 2, 0}, {1, 0, 5, 2, 0}},
    {{1, 2, 5, 0, 0}, {1, 2, 5, 0, 0}, {1, 1, 6, 0, 0}, {1, 1, 6, 0, 0}, {1, 0, 6, 1, 0}, {1, 0, 6, 1, 0}, {1, 0, 5, 2, 0}, {1, 0, 5, 2, 0}},
    {{1, 2, 5, 0, 0}, {1, 2, 5, 0, 0}, {1, 1, 6, 0, 0}, {1, 1, 6, 0, 0}, {1, 0, 6, 1, 0}, {1, 0, 6, 1, 0}, {1, 0, 5, 2, 0}, {1, 0, 5, 2, 0}},
    {{0, 2, 5, 0, 1}, {0, 2, 5, 0, 1}, {0, 1, 6, 0, 1}, {0, 1, 6, 0, 1}, {0, 0, 6, 1, 1}, {0, 0, 6, 1, 1}, {0, 0, 5, 2, 1}, {0, 0, 5, 2, 1}},
    {{0, 2, 5, 0, 1}, {0, 2, 5, 0, 1}, {0, 1, 6, 0, 1}, {0, 1, 6, 0, 1}, {0, 0, 6, 1, 1}, {0, 0, 6, 1, 1}, {0, 0, 5, 2, 1}, {0, 0, 5, 2, 1}},
    {{0, 2, 5, 0, 1}, {0, 2, 5, 0, 1}, {0, 1, 5, 0, 2}, {0, 1, 5, 0, 2}, {0, 0, 5, 1, 2}, {0, 0, 5, 1, 2}, {0, 0, 5, 2, 1}, {0, 0, 5, 2, 1}},
    {{0, 2, 4, 0, 2}, {0, 1, 5, 0, 2}, {0, 1, 5, 0, 2}, {0, 1, 5, 0, 2}, {0, 0, 5, 1, 2}, {0, 0, 5, 1, 2}, {0, 0, 5, 1, 2}, {0, 0, 4, 2, 2}},
};
// clang-format on

struct CachedVector {
    int x, y;
};

inline CachedVector at(const int16_t (*m)[2], ptrdiff_t i) { return {m[i][0], m[i][1]}; }

inline bool intra(uint32_t type) { return (type & MacroblockType::AnyIntra) != 0; }

// dst = the weighted blend of the five predictions (all rows `pitch` apart);
// dst may be one of them, each sample being read before it is written.
void blend(uint8_t *dst, const uint8_t *const p[5], ptrdiff_t pitch) {
    for (int j = 0; j < 8; j++) {
        const ptrdiff_t row = j * pitch;
        for (int i = 0; i < 8; i++) {
            const ObmcWeight &w = OBMC_WEIGHTS[j][i];
            const int v = w.t * p[1][row + i] + w.l * p[2][row + i] + w.m * p[0][row + i] + w.r * p[3][row + i] +
                          w.b * p[4][row + i] + 4;
            dst[row + i] = static_cast<uint8_t>(v >> 3);
        }
    }
}

}  // namespace

void block_video_mc_overlapped(const MotionCompensationCall &c) {
    MpegVideoState *s = c.s;
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    const ptrdiff_t b8 = s->block8_pitch, luma_pitch = s->luma_pitch;
    const int16_t(*m)[2] = s->this_picture.motion_vectors[0];
    const uint32_t *types = s->this_picture.macroblock_types;
    const ptrdiff_t q = 2 * mb_x + 2 * mb_y * b8;
    const ptrdiff_t xy = mb_x + static_cast<ptrdiff_t>(mb_y) * s->macroblock_pitch;

    // The block's own vectors in [1..2][1..2], neighbours around them; an
    // absent or intra neighbour repeats the nearest own vector, and below
    // the macroblock its own lower vectors serve.
    CachedVector cache[4][4];
    cache[1][1] = at(m, q);
    cache[1][2] = at(m, q + 1);
    cache[2][1] = at(m, q + b8);
    cache[2][2] = at(m, q + b8 + 1);
    cache[3][1] = cache[2][1];
    cache[3][2] = cache[2][2];
    if (mb_y == 0 || intra(types[xy - s->macroblock_pitch])) {
        cache[0][1] = cache[1][1];
        cache[0][2] = cache[1][2];
    } else {
        cache[0][1] = at(m, q - b8);
        cache[0][2] = at(m, q - b8 + 1);
    }
    if (mb_x == 0 || intra(types[xy - 1])) {
        cache[1][0] = cache[1][1];
        cache[2][0] = cache[2][1];
    } else {
        cache[1][0] = at(m, q - 1);
        cache[2][0] = at(m, q + b8 - 1);
    }
    if (mb_x + 1 >= s->macroblock_columns || intra(types[xy + 1])) {
        cache[1][3] = cache[1][2];
        cache[2][3] = cache[2][2];
    } else {
        cache[1][3] = at(m, q + 2);
        cache[2][3] = at(m, q + b8 + 2);
    }

    int sum_x = 0, sum_y = 0;
    for (int k = 0; k < 4; k++) {
        const int col = (k & 1) + 1, row = (k >> 1) + 1;
        const CachedVector v[5] = {cache[row][col], cache[row - 1][col], cache[row][col - 1], cache[row][col + 1],
                                   cache[row + 1][col]};
        const int x0 = 16 * mb_x + 8 * (k & 1), y0 = 16 * mb_y + 8 * (k >> 1);
        uint8_t *dest = c.dest[0] + 8 * (k & 1) + 8 * (k >> 1) * luma_pitch;
        // The own prediction goes straight into the destination, which the
        // blend then rewrites sample by sample in place; the four neighbour
        // predictions take the four 8x8 corners of the 16-row scratch.
        const uint8_t *p[5];
        block_video_mc_block8(c, dest, x0, y0, v[0].x, v[0].y);
        p[0] = dest;
        for (int j = 1; j < 5; j++) {
            if (v[j].x == v[0].x && v[j].y == v[0].y) {
                p[j] = p[0];
                continue;
            }
            uint8_t *block = s->prediction_scratch + 8 * ((j - 1) & 1) + 8 * ((j - 1) >> 1) * luma_pitch;
            block_video_mc_block8(c, block, x0, y0, v[j].x, v[j].y);
            p[j] = block;
        }
        blend(dest, p, luma_pitch);
        sum_x += v[0].x;
        sum_y += v[0].y;
    }
    if (!(s->flags & CodecFlag::Gray)) block_video_mc_four_vector_chroma(c, sum_x, sum_y);
}
