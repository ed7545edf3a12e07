// Pictures in memory: plane layout, size, allocation, copy, crop and pad
// views, deinterlacing, alpha usage and plane downscalers.
#pragma once

#include <cstdint>

// Plane pointers and line sizes of one picture. This is the one definition;
// Picture (codec/codec_session.h) begins with exactly these two members, so
// every routine here accepts a Picture through reinterpret_cast.
struct ImagePlanes {
    uint8_t *planes[4];
    int32_t line_sizes[4];  // negative for bottom-up pictures
};

// Lays layout out over buffer (null: plane pointers are offsets). Returns the
// total bytes, or -1 with the four plane pointers cleared.
int image_fill_planes(ImagePlanes *out, uint8_t *buffer, int32_t layout, int width, int height);
int image_get_size(int32_t layout, int width, int height);  // bytes or -1
// One allocation laid out by image_fill_planes; on failure *out is cleared.
[[nodiscard]] int image_alloc(ImagePlanes *out, int32_t layout, int width, int height);
void image_free(ImagePlanes *p);  // releases the allocation of image_alloc

void image_copy(ImagePlanes *dst, const ImagePlanes *src, int32_t layout, int width, int height);
void image_copy_entry(ImagePlanes *dst, const ImagePlanes *src, int32_t layout, int width, int height);
// Packs the picture row after row into dest. Returns image_get_size, or -1
// when that fails or exceeds dest_size.
int image_copy_to_buffer(const ImagePlanes *src, int32_t layout, int width, int height, uint8_t *dest, int dest_size);

// Planar YUV only: a view starting top rows and left columns in; no copy.
int image_crop_view(ImagePlanes *dst, const ImagePlanes *src, int32_t layout, int top, int left);
int image_crop_view_copy(ImagePlanes *dst, const ImagePlanes *src, int32_t layout, int top, int left);
// Planar YUV only: fills the borders of dst (a picture of height rows in
// total, including top and bottom) with colour[plane] and, with a source,
// copies the source picture inside them. width is the padded width.
int image_pad(ImagePlanes *dst, const ImagePlanes *src, int height, int width, int32_t layout, int top, int bottom,
              int left, int right, const int *colour);
int image_pad_entry(ImagePlanes *dst, const ImagePlanes *src, int height, int width, int32_t layout, int top,
                    int bottom, int left, int right, const int *colour);

// Layouts 0, 4, 5, 8 with sizes multiple of 4; dst may equal src.
int image_deinterlace(ImagePlanes *dst, const ImagePlanes *src, int32_t layout, int width, int height);

struct AlphaUsage {
    enum : uint32_t {
        Transparent = 0x1,  // some pixel has alpha 0
        Translucent = 0x2,  // some pixel has alpha strictly between 0 and 255
    };
};
uint32_t image_alpha_usage(const ImagePlanes *p, int32_t layout, int width, int height);  // AlphaUsage

// Plane routines of the signal-processing kit: averages of 2x2, 4x4, 8x8 blocks.
void image_plane_shrink2(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int width, int height);
void image_plane_shrink4(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int width, int height);
void image_plane_shrink8(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int width, int height);
void image_plane_copy(uint8_t *dst, int dst_line, const uint8_t *src, int src_line, int bytes, int rows);
