/*
 * Reduces a plane by 2, 4 or 8 in both directions through one template that averages square
 * blocks. Width and height count destination samples, so the source must hold N times as many
 * columns and rows.
 */
#include "codec/image.h"

#include <cstddef>

namespace {

// Each output sample is the rounded mean of the n x n source block under it.
template <int N>
void shrink(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int width, int height) {
    constexpr int area = N * N;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint8_t *block = src + ptrdiff_t(x) * N;
            int sum = 0;
            for (int by = 0; by < N; by++, block += src_line)
                for (int bx = 0; bx < N; bx++) sum += block[bx];
            // Half the area is added so that the division rounds to nearest: a 2x2 block summing
            // to 7 gives (7 + 2) / 4 = 2.
            dst[x] = static_cast<uint8_t>((sum + area / 2) / area);
        }
        src += ptrdiff_t(src_line) * N;
        dst += dst_line;
    }
}

}  // namespace

void image_plane_shrink2(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int width, int height) {
    shrink<2>(dst, dst_line, src, src_line, width, height);
}

void image_plane_shrink4(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int width, int height) {
    shrink<4>(dst, dst_line, src, src_line, width, height);
}

void image_plane_shrink8(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int width, int height) {
    shrink<8>(dst, dst_line, src, src_line, width, height);
}
