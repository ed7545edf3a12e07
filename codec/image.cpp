/*
 * Computes how a picture of a given layout lies in memory and copies, crops, pads and inspects
 * such pictures. Two calculations carry the rest: image_fill_planes places the planes in one
 * contiguous buffer, and image_plane_extent tells how many bytes and rows of a plane are picture
 * content, whatever the line size. Sizing and allocation go through the first, copying through the
 * second. Palette pictures get separate treatment throughout, because their second plane holds 256
 * four-byte entries and no picture rows. The functions keep no state between calls.
 */
#include "codec/image.h"

#include <cstddef>
#include <cstring>

#include "codec/image_internal.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "util/memory.h"

namespace {

enum class Arrangement { None, ThreePlanes, LumaChroma, Packed, OneBit, Palette };

// Reduces a layout to the few shapes image_fill_planes knows. The semi-planar test comes first
// because those layouts are also of planar type and would otherwise be taken for three planes.
Arrangement arrangement_of(int32_t layout) {
    const PixelLayoutInfo *info = pixel_layout_info(layout);
    if (!info) return Arrangement::None;
    switch (info->pixel_type) {
    case PixelType::Planar:
        if (image_is_semi_planar(layout)) return Arrangement::LumaChroma;
        if (info->depth == 1) return Arrangement::OneBit;
        // Grey: one byte plane, laid out as a packed 8-bit picture.
        return info->channel_count == 1 ? Arrangement::Packed : Arrangement::ThreePlanes;
    case PixelType::Packed: return Arrangement::Packed;
    case PixelType::Palette: return Arrangement::Palette;
    default: return Arrangement::None;  // hardware surfaces have no memory layout
    }
}

// Divides by 2^shift, rounding up, so that an odd picture edge still gets a chroma sample: a width
// of 5 at shift 1 gives (5 + 2 - 1) >> 1 = 3.
int64_t ceil_shift(int64_t v, int shift) { return (v + (int64_t(1) << shift) - 1) >> shift; }

// Copies only the bytes of picture content in each row and steps by the two line sizes
// independently, so padding at the row ends is neither read nor written. A null plane on either
// side makes it a no-op, which lets callers pass absent planes.
void copy_rows(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int64_t bytes, int64_t rows) {
    if (!dst || !src || bytes <= 0) return;
    for (int64_t y = 0; y < rows; y++) {
        std::memcpy(dst, src, static_cast<size_t>(bytes));
        dst += dst_line;
        src += src_line;
    }
}

bool planar_yuv(int32_t layout) {
    const PixelLayoutInfo *info = pixel_layout_info(layout);
    return info && info->pixel_type == PixelType::Planar &&
           (info->colour_type == ColourType::Yuv || info->colour_type == ColourType::FullRangeYuv);
}

}  // namespace

bool image_is_semi_planar(int32_t layout) {
    return layout == PixelLayout::SemiPlanarNv12 || layout == PixelLayout::SemiPlanarNv21;
}

// The palette counts as a plane here, so loops over this count also reach plane 1 of a palette
// picture, where image_plane_extent gives false.
int image_plane_count(int32_t layout) {
    const PixelLayoutInfo *info = pixel_layout_info(layout);
    if (!info) return 0;
    switch (info->pixel_type) {
    case PixelType::Planar: return image_is_semi_planar(layout) ? 2 : info->channel_count;
    case PixelType::Packed: return 1;
    case PixelType::Palette: return 2;
    default: return 0;
    }
}

// Gives the content size of one plane, with rows rounded up to whole bytes: 10 samples of depth 1
// need (10 + 7) / 8 = 2 bytes. Chroma planes use the rounded-up subsampled size, and a semi-planar
// one is twice as wide because each position holds two samples. On false *row_bytes and *rows are
// left unset, so callers must test the result before using them.
bool image_plane_extent(int32_t layout, int plane, int width, int height, int64_t *row_bytes, int64_t *rows) {
    const PixelLayoutInfo *info = pixel_layout_info(layout);
    if (!info || plane < 0 || plane >= image_plane_count(layout)) return false;
    switch (info->pixel_type) {
    case PixelType::Planar:
        if (plane == 1 || plane == 2) {
            int64_t cw = ceil_shift(width, info->chroma_shift_x);
            *row_bytes = (cw * info->depth + 7) / 8 * (image_is_semi_planar(layout) ? 2 : 1);
            *rows = ceil_shift(height, info->chroma_shift_y);
        } else {
            *row_bytes = (int64_t(width) * info->depth + 7) / 8;
            *rows = height;
        }
        return true;
    case PixelType::Packed:
        *row_bytes = (int64_t(width) * pixel_layout_packed_bits(layout) + 7) / 8;
        *rows = height;
        return true;
    case PixelType::Palette:
        if (plane != 0) return false;  // the palette is not made of picture rows
        *row_bytes = width;
        *rows = height;
        return true;
    default: return false;
    }
}

// Lays the planes one behind the other without row padding and returns the total byte count, or -1
// with the plane pointers cleared for a refused size or a layout without memory arrangement. The
// buffer is never touched, only pointed into, so a null one serves to ask for the size.
int image_fill_planes(ImagePlanes *out, uint8_t *buffer, int32_t layout, int width, int height) {
    Arrangement arrangement = arrangement_of(layout);
    if (image_check_dimensions(nullptr, width, height) < 0 || arrangement == Arrangement::None) {
        for (auto &plane : out->planes) plane = nullptr;
        return -1;
    }
    const PixelLayoutInfo &info = *pixel_layout_info(layout);
    const int64_t w = width, h = height;
    const int64_t cw = ceil_shift(w, info.chroma_shift_x), ch = ceil_shift(h, info.chroma_shift_y);
    int64_t line0 = 0, line1 = 0, size1 = 0, size2 = 0, total = 0;
    switch (arrangement) {
    case Arrangement::ThreePlanes:
        // For 5x3 with both chroma shifts 1, cw is 3 and ch is 2: the luma takes 15 bytes and each
        // chroma plane 6, so the planes start at 0, 15 and 21 and the total is 27.
        line0 = w;
        line1 = cw;
        size1 = cw * ch;
        size2 = cw * ch;
        total = w * h + 2 * cw * ch;
        break;
    case Arrangement::LumaChroma:
        // One row of the chroma plane holds cw (U, V) pairs.
        line0 = w;
        line1 = 2 * cw;
        size1 = 2 * cw * ch;
        total = w * h + size1;
        break;
    case Arrangement::Packed:
        line0 = (w * pixel_layout_packed_bits(layout) + 7) / 8;
        total = line0 * h;
        break;
    case Arrangement::OneBit:
        line0 = (w + 7) / 8;
        total = line0 * h;
        break;
    case Arrangement::Palette:
        line0 = w;
        line1 = 4;
        size1 = 1024;
        // The palette starts at the next multiple of four behind the indices: 5x3 gives 15 index
        // bytes, the palette at offset 16 and a total of 16 + 1024 = 1040.
        total = ((w * h + 3) & ~int64_t(3)) + 1024;
        break;
    case Arrangement::None: break;
    }
    uint8_t *base = buffer;
    auto at = [base](int64_t offset) {
        // With no buffer the pointers carry offsets.
        return base ? base + offset : reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(offset));
    };
    out->planes[0] = at(0);
    out->line_sizes[0] = static_cast<int32_t>(line0);
    out->planes[1] = out->planes[2] = out->planes[3] = nullptr;
    out->line_sizes[1] = out->line_sizes[2] = out->line_sizes[3] = 0;
    // The palette has its own branch because its offset is rounded up, while chroma planes follow
    // the luma directly.
    if (arrangement == Arrangement::Palette) {
        out->planes[1] = at((w * h + 3) & ~int64_t(3));
        out->line_sizes[1] = 4;
    } else if (size1) {
        out->planes[1] = at(line0 * h);
        out->line_sizes[1] = static_cast<int32_t>(line1);
        if (size2) {
            out->planes[2] = at(line0 * h + size1);
            out->line_sizes[2] = static_cast<int32_t>(line1);
        }
    }
    return static_cast<int>(total);
}

int image_get_size(int32_t layout, int width, int height) {
    ImagePlanes scratch{};
    return image_fill_planes(&scratch, nullptr, layout, width, height);
}

// Makes one allocation for all planes, with planes[0] at its start. On failure the whole struct is
// zeroed, so a later image_free gets a null planes[0].
int image_alloc(ImagePlanes *out, int32_t layout, int width, int height) {
    int size = image_get_size(layout, width, height);
    uint8_t *buffer = size < 0 ? nullptr : static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(size)));
    if (!buffer) {
        std::memset(out, 0, sizeof(*out));
        return -1;
    }
    image_fill_planes(out, buffer, layout, width, height);
    return 0;
}

// Freeing planes[0] releases every plane, since the others point into the same block. It therefore
// suits only pictures from image_alloc whose planes[0] has not been moved, and not a view made by
// image_crop_view.
void image_free(ImagePlanes *p) {
    memory_free(p->planes[0]);
    for (auto &plane : p->planes) plane = nullptr;
}

void image_copy(ImagePlanes *dst, const ImagePlanes *src, int32_t layout, int width, int height) {
    const PixelLayoutInfo *info = pixel_layout_info(layout);
    if (!info || width <= 0 || height <= 0) return;
    for (int i = 0; i < image_plane_count(layout); i++) {
        int64_t bytes, rows;
        if (image_plane_extent(layout, i, width, height, &bytes, &rows))
            copy_rows(dst->planes[i], dst->line_sizes[i], src->planes[i], src->line_sizes[i], bytes, rows);
    }
    // The loop above skips the palette, so its 256 entries are copied here. Going entry by entry
    // lets the two sides space their entries differently; image_fill_planes sets a spacing of 4.
    if (info->pixel_type == PixelType::Palette && dst->planes[1] && src->planes[1]) {
        uint8_t *d = dst->planes[1];
        const uint8_t *s = src->planes[1];
        for (int i = 0; i < 256; i++) {
            std::memcpy(d, s, 4);
            d += dst->line_sizes[1];
            s += src->line_sizes[1];
        }
    }
}

void image_copy_entry(ImagePlanes *dst, const ImagePlanes *src, int32_t layout, int width, int height) {
    image_copy(dst, src, layout, width, height);
}

// Writes the picture tightly packed in the order image_fill_planes uses and returns the bytes
// written. The size is checked before anything is written, so on -1 dest is unchanged.
int image_copy_to_buffer(const ImagePlanes *src, int32_t layout, int width, int height, uint8_t *dest, int dest_size) {
    int size = image_get_size(layout, width, height);
    if (size < 0 || size > dest_size) return -1;
    const PixelLayoutInfo &info = *pixel_layout_info(layout);
    uint8_t *out = dest;
    for (int i = 0; i < image_plane_count(layout); i++) {
        int64_t bytes, rows;
        if (!image_plane_extent(layout, i, width, height, &bytes, &rows)) continue;
        const uint8_t *s = src->planes[i];
        for (int64_t y = 0; y < rows; y++) {
            if (s) {
                std::memcpy(out, s, static_cast<size_t>(bytes));
                s += src->line_sizes[i];
            } else {
                // A missing source plane is written as zeros, so that the planes behind it keep
                // their offsets.
                std::memset(out, 0, static_cast<size_t>(bytes));
            }
            out += bytes;
        }
    }
    if (info.pixel_type == PixelType::Palette) {
        uint8_t *palette = dest + ((int64_t(width) * height + 3) & ~int64_t(3));
        // Here out stands just behind the indices. The gap up to the aligned palette, one byte for
        // a 5x3 picture, is zeroed so that no stale bytes remain in the output.
        std::memset(out, 0, static_cast<size_t>(palette - out));
        if (src->planes[1])
            std::memcpy(palette, src->planes[1], 1024);
        else
            std::memset(palette, 0, 1024);
    }
    return size;
}

// Moves the plane pointers without copying pixels, so dst shares the memory of src and must not
// outlive it. Offsets are not checked against the picture size, which the caller has to ensure. On
// -1 dst is unchanged.
int image_crop_view(ImagePlanes *dst, const ImagePlanes *src, int32_t layout, int top, int left) {
    if (!planar_yuv(layout) || top < 0 || left < 0) return -1;
    const PixelLayoutInfo &info = *pixel_layout_info(layout);
    const int chroma_bytes = image_is_semi_planar(layout) ? 2 : 1;
    dst->planes[0] = src->planes[0] + ptrdiff_t(top) * src->line_sizes[0] + left;
    // Chroma offsets round down: with shifts of 1, top 3 moves the luma by three rows but the
    // chroma by one. Even offsets keep the two aligned.
    const int ctop = top >> info.chroma_shift_y, cleft = left >> info.chroma_shift_x;
    for (int i = 1; i <= 2; i++)
        dst->planes[i] = src->planes[i]
                             ? src->planes[i] + ptrdiff_t(ctop) * src->line_sizes[i] + ptrdiff_t(cleft) * chroma_bytes
                             : nullptr;
    for (int i = 0; i < 3; i++) dst->line_sizes[i] = src->line_sizes[i];
    return 0;
}

int image_crop_view_copy(ImagePlanes *dst, const ImagePlanes *src, int32_t layout, int top, int left) {
    return image_crop_view(dst, src, layout, top, left);
}

namespace {

// Fills n samples of a plane; the interleaved chroma plane alternates u, v.
void fill_samples(uint8_t *p, int64_t n, bool interleaved, int c0, int c1) {
    if (n <= 0) return;
    if (!interleaved) {
        std::memset(p, c0, static_cast<size_t>(n));
        return;
    }
    // In the interleaved plane n counts pairs, so 2 * n bytes are written: n = 3 fills six.
    for (int64_t i = 0; i < n; i++) {
        p[2 * i] = static_cast<uint8_t>(c0);
        p[2 * i + 1] = static_cast<uint8_t>(c1);
    }
}

}  // namespace

int image_pad(ImagePlanes *dst, const ImagePlanes *src, int height, int width, int32_t layout, int top, int bottom,
              int left, int right, const int *colour) {
    // Height and width are those of the padded result, borders included. A width of 100 with 10 on
    // the left and right leaves a picture 80 wide; at a chroma shift of 1 the chroma row is 5 + 40
    // + 5 = 50 samples. Negative borders, or borders that leave no picture, are refused before any
    // write.
    if (!planar_yuv(layout) || top < 0 || bottom < 0 || left < 0 || right < 0) return -1;
    const int picture_w = width - left - right, picture_h = height - top - bottom;
    if (picture_w <= 0 || picture_h <= 0) return -1;
    const PixelLayoutInfo &info = *pixel_layout_info(layout);
    const bool semi = image_is_semi_planar(layout);
    for (int i = 0; i < image_plane_count(layout); i++) {
        uint8_t *d = dst->planes[i];
        if (!d) continue;
        const int sx = i ? info.chroma_shift_x : 0, sy = i ? info.chroma_shift_y : 0;
        const bool interleaved = semi && i == 1;
        const int step = interleaved ? 2 : 1;  // bytes per sample position
        // The interleaved plane takes colour[1] for the first byte of each pair and colour[2] for
        // the second, so colour needs three entries even though there are only two planes.
        const int c0 = colour[i], c1 = interleaved ? colour[2] : colour[i];
        const int64_t lb = left >> sx, rb = right >> sx, tb = top >> sy, bb = bottom >> sy;
        const int64_t pw = ceil_shift(picture_w, sx), ph = ceil_shift(picture_h, sy);
        const int64_t row_w = lb + pw + rb;
        const ptrdiff_t line = dst->line_sizes[i];
        const uint8_t *s = src ? src->planes[i] : nullptr;
        for (int64_t y = 0; y < tb; y++, d += line) fill_samples(d, row_w, interleaved, c0, c1);
        for (int64_t y = 0; y < ph; y++, d += line) {
            fill_samples(d, lb, interleaved, c0, c1);
            // Without a source plane only the side borders of these rows are drawn and the picture
            // area keeps its content, so a picture already in place can be framed.
            if (s) {
                std::memcpy(d + lb * step, s, static_cast<size_t>(pw * step));
                s += src->line_sizes[i];
            }
            fill_samples(d + (lb + pw) * step, rb, interleaved, c0, c1);
        }
        for (int64_t y = 0; y < bb; y++, d += line) fill_samples(d, row_w, interleaved, c0, c1);
    }
    return 0;
}

int image_pad_entry(ImagePlanes *dst, const ImagePlanes *src, int height, int width, int32_t layout, int top,
                    int bottom, int left, int right, const int *colour) {
    return image_pad(dst, src, height, width, layout, top, bottom, left, right, colour);
}

// Reports which kinds of alpha occur, as flags that add up over all pixels; 0 means that no pixel
// is other than opaque, that the layout has no alpha or that a needed plane is absent. Only Argb32
// and Palette8 are examined. Other layouts with alpha report both flags without a look at the
// pixels.
uint32_t image_alpha_usage(const ImagePlanes *p, int32_t layout, int width, int height) {
    const PixelLayoutInfo *info = pixel_layout_info(layout);
    if (!info || !(info->has_alpha & 1)) return 0;
    if (layout != PixelLayout::Argb32 && layout != PixelLayout::Palette8)
        return AlphaUsage::Transparent | AlphaUsage::Translucent;
    if (!p->planes[0] || (layout == PixelLayout::Palette8 && !p->planes[1])) return 0;
    uint32_t usage = 0;
    const uint8_t *row = p->planes[0];
    for (int y = 0; y < height; y++, row += p->line_sizes[0]) {
        for (int x = 0; x < width; x++) {
            uint32_t word;
            if (layout == PixelLayout::Argb32)
                std::memcpy(&word, row + 4 * x, 4);
            else
                std::memcpy(&word, p->planes[1] + 4 * row[x], 4);
            // Both layouts yield a 32-bit word in native byte order with alpha in its top bits:
            // 0x80FFFFFF gives 128, which counts as translucent. For Palette8 the word is the
            // entry that the index byte selects, so unused entries have no influence.
            uint32_t alpha = word >> 24;
            if (alpha == 0)
                usage |= AlphaUsage::Transparent;
            else if (alpha != 255)
                usage |= AlphaUsage::Translucent;
        }
    }
    return usage;
}

// Gives other files the row copy used by image_copy, with the same rule that null planes or a byte
// count of zero or less copy nothing.
void image_plane_copy(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int bytes, int rows) {
    copy_rows(dst, dst_line, src, src_line, bytes, rows);
}
