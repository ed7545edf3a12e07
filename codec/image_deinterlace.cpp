/*
 * Deinterlaces planar YUV pictures by keeping the even rows and replacing each odd row with a
 * vertical blend of the five rows around it. image_deinterlace checks layout and size, then passes
 * the three planes to deinterlace_plane, chroma at its reduced size. Source and destination may
 * share planes: one scratch row then carries the unfiltered content of an odd row on to the next
 * step.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "codec/image.h"
#include "codec/pixel_layout.h"
#include "util/memory.h"

namespace {

// Odd row from the five source rows around it:
// (4 (m1 + p1) + 2 c + 4 - (m2 + p2)) / 8, the subtraction stopping at 0
// and the result at 255.
inline uint8_t filter_sample(int m2, int m1, int c, int p1, int p2) {
    // The weights add up to 8, so flat areas keep their value: five samples of 100 give 804 >> 3 =
    // 100.
    int sum = 4 * (m1 + p1) + 2 * c + 4 - (m2 + p2);
    return static_cast<uint8_t>(std::min(std::max(sum, 0) >> 3, 255));
}

void deinterlace_plane(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int width, int height,
                       uint8_t *scratch) {
    const bool in_place = dst == src;
    // Rows outside the plane repeat the edge row: at height 8, row 7 serves as its own p1 and p2.
    auto src_row = [&](int y) { return src + ptrdiff_t(std::clamp(y, 0, height - 1)) * src_line; };
    for (int y = 0; y < height; y += 2) {
        // Even row: unchanged.
        if (!in_place) std::memcpy(dst + ptrdiff_t(y) * dst_line, src_row(y), width);
        const int odd = y + 1;
        const uint8_t *m2 = src_row(odd - 2), *m1 = src_row(odd - 1), *p1 = src_row(odd + 1), *p2 = src_row(odd + 2);
        const uint8_t *c = src_row(odd);
        uint8_t *out = dst + ptrdiff_t(odd) * dst_line;
        if (!in_place) {
            for (int x = 0; x < width; x++) out[x] = filter_sample(m2[x], m1[x], c[x], p1[x], p2[x]);
            continue;
        }
        // In place the row two above was overwritten by the previous step;
        // the scratch row holds its former content.
        if (odd >= 3) m2 = scratch;
        for (int x = 0; x < width; x++) {
            // On the last row p1 and p2 are this row itself, and m2 may be scratch, so everything
            // at x is read before either is written.
            const uint8_t former = out[x];
            const uint8_t value = filter_sample(m2[x], m1[x], former, p1[x], p2[x]);
            scratch[x] = former;
            out[x] = value;
        }
    }
}

}  // namespace

int image_deinterlace(ImagePlanes *dst, const ImagePlanes *src, int32_t layout, int width, int height) {
    if (layout != PixelLayout::Planar420 && layout != PixelLayout::Planar422 && layout != PixelLayout::Planar444 &&
        layout != PixelLayout::Planar411)
        return -1;
    // Rows are handled in pairs, so every plane needs an even row count, including 4:2:0 chroma
    // with half the rows.
    if (width <= 0 || height <= 0 || (width & 3) || (height & 3)) return -1;
    uint8_t *scratch = nullptr;
    // One shared plane is enough to need the scratch row; luma width covers the narrower chroma
    // rows too.
    if (dst->planes[0] == src->planes[0] || dst->planes[1] == src->planes[1] || dst->planes[2] == src->planes[2]) {
        scratch = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(width)));
        if (!scratch) return -1;
    }
    int shift_x, shift_y;
    pixel_layout_chroma_shift(layout, &shift_x, &shift_y);
    for (int i = 0; i < 3; i++) {
        const int w = i ? width >> shift_x : width, h = i ? height >> shift_y : height;
        if (!dst->planes[i] || !src->planes[i]) continue;
        deinterlace_plane(dst->planes[i], dst->line_sizes[i], src->planes[i], src->line_sizes[i], w, h, scratch);
    }
    memory_free(scratch);
    return 0;
}
