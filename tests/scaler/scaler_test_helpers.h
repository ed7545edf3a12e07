// Pictures for scaler tests: every plane in its own block, rows padded past
// their bytes and the block guarded before and after, all filled with a
// canary byte, so a test can tell whether anything was written outside the
// picture.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/image.h"
#include "codec/image_internal.h"
#include "codec/pixel_layout.h"
#include "scaler/image_scaler.h"

namespace scaler_test {

inline constexpr uint8_t CANARY = 0xA5;
inline constexpr int GUARD = 64;
inline constexpr int ROW_PAD = 9;

struct TestPicture {
    int32_t layout = 0;
    int width = 0, height = 0;
    std::vector<uint8_t> blocks[4];
    int64_t row_bytes[4] = {0, 0, 0, 0};
    int64_t rows[4] = {0, 0, 0, 0};
    uint8_t *planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int32_t lines[4] = {0, 0, 0, 0};
    int guard = GUARD;

    // tight: no padding and no guards, so that a memory checker sees any
    // access past a plane.
    TestPicture(int32_t l, int w, int h, bool tight = false)
        : layout(l), width(w), height(h), guard(tight ? 0 : GUARD) {
        for (int p = 0; p < image_plane_count(l); p++) {
            if (!image_plane_extent(l, p, w, h, &row_bytes[p], &rows[p])) {
                row_bytes[p] = 4;  // the palette: 256 words
                rows[p] = 256;
                lines[p] = 4;
            } else {
                lines[p] = static_cast<int32_t>(row_bytes[p] + (tight ? 0 : ROW_PAD));
            }
            blocks[p].assign(size_t(2 * guard + lines[p] * rows[p]), CANARY);
            planes[p] = blocks[p].data() + guard;
        }
    }

    TestPicture(const TestPicture &o) : layout(o.layout), width(o.width), height(o.height), guard(o.guard) {
        for (int p = 0; p < 4; p++) {
            blocks[p] = o.blocks[p];
            row_bytes[p] = o.row_bytes[p];
            rows[p] = o.rows[p];
            lines[p] = o.lines[p];
            planes[p] = blocks[p].empty() ? nullptr : blocks[p].data() + guard;
        }
    }
    TestPicture &operator=(const TestPicture &) = delete;

    uint8_t *row(int p, int y) { return planes[p] + ptrdiff_t(y) * lines[p]; }
    const uint8_t *row(int p, int y) const { return planes[p] + ptrdiff_t(y) * lines[p]; }

    // Every byte outside the picture's rows still holds the canary.
    bool guards_intact() const {
        for (int p = 0; p < 4; p++) {
            const std::vector<uint8_t> &b = blocks[p];
            for (size_t i = 0; i < b.size(); i++) {
                const int64_t at = int64_t(i) - guard;
                const bool inside = at >= 0 && at < lines[p] * rows[p] && at % lines[p] < row_bytes[p];
                if (!inside && b[i] != CANARY) return false;
            }
        }
        return true;
    }

    template <typename F>
    void fill(F value) {
        for (int p = 0; p < 4; p++)
            for (int y = 0; y < rows[p]; y++)
                for (int x = 0; x < row_bytes[p]; x++) row(p, y)[x] = value(p, x, y);
    }

    bool same_pixels(const TestPicture &o) const {
        for (int p = 0; p < 4; p++)
            for (int y = 0; y < rows[p]; y++)
                if (std::memcmp(row(p, y), o.row(p, y), size_t(row_bytes[p])) != 0) return false;
        return true;
    }
};

// Scales a whole picture; returns the result of image_scaler_scale.
inline int scale_picture(ImageScaler *s, const TestPicture &src, TestPicture &dst) {
    const uint8_t *sp[4] = {src.planes[0], src.planes[1], src.planes[2], src.planes[3]};
    return image_scaler_scale(s, sp, src.lines, 0, src.height, dst.planes, dst.lines);
}

// Converts src into a new picture of the given layout and size with the flags.
inline bool convert(const TestPicture &src, TestPicture &dst, int64_t flags) {
    ImageScaler *s = image_scaler_create(src.width, src.height, src.layout, dst.width, dst.height, dst.layout, flags,
                                         nullptr, nullptr, nullptr);
    if (!s) return false;
    const int rows = scale_picture(s, src, dst);
    image_scaler_free(s);
    return rows == dst.height;
}

}  // namespace scaler_test
