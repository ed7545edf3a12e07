// Picture size and pixel-layout conversion for the converter front end.
//
// A scaler is made for one source size and layout and one destination size
// and layout; every picture it is handed must have exactly those. All filters
// and scratch rows are built by image_scaler_create, so scaling allocates
// nothing.
//
// Filtering is separable: each plane is filtered horizontally into a ring of
// rows, then vertically. Coefficients are 14-bit fixed point, every output's
// taps summing to exactly 1 << 14, so a constant picture stays constant and
// equal sizes copy samples unchanged. Between the passes samples carry 6 bits
// of fraction; results are rounded to nearest and clamped once at the end.
//
// Colour: BT.601. The limited YUV layouts use studio range (Y 16-235, U and V
// 16-240), the yuvj layouts full range; gray, gray16 and the mono layouts are
// full-range luma (0 black, 255 or 65535 white). Alpha is kept only from a
// layout with alpha (rgba32, pal8) into rgba32, without premultiplication;
// other 32-bit targets get 255 in their spare byte.
//
// Chroma siting: chroma samples are centred between their luma rows
// vertically (between rows 0 and 1 for 4:2:0, between 1 and 2 for 4:1:0).
// Horizontally the limited layouts are MPEG-2 style, chroma co-sited with the
// first luma column of its group (4:2:2, 4:2:0, 4:1:1, 4:1:0, the packed
// 4:2:2 and 4:1:1 layouts); the yuvj layouts carry JPEG pictures, whose
// chroma is centred between the luma columns it covers (between columns 0
// and 1). A change between a yuvj and a limited layout therefore moves chroma
// by a quarter of a chroma sample as well as changing its range.
//
// Layouts with a memory layout are accepted as source and destination, except
// pal8, which is a destination only of a plain copy (no palette is chosen for
// a converted picture). The
// packed words read and written (native byte order, first pixel of a byte in
// its high bits):
//   rgb565 R:5 G:6 B:5 from the top bit; rgb555 x:1 R:5 G:5 B:5;
//   bgr565, bgr555 the same with B and R swapped;
//   rgba32 0xAARRGGBB, bgr32 0xAABBGGRR, rgb32_1 0xRRGGBBAA, bgr32_1 0xBBGGRRAA;
//   rgb8 R:3 G:3 B:2, bgr8 B:2 G:3 R:3; rgb4 R:1 G:2 B:1, bgr4 B:1 G:2 R:1,
//   two pixels per byte; rgb4_byte, bgr4_byte one pixel in the low 4 bits;
//   monow, monob 8 pixels per byte, 0 white (monow) or black (monob);
//   pal8 bytes index 256 native 0xAARRGGBB words in plane 1.
// Samples in gray16 pass through 14-bit precision unless the picture is only
// copied (same size, gray16 layouts only).
#pragma once

#include <cstdint>

#include "codec/option.h"

// Bits of the "sws_flags" option. One filter is used: the lowest method bit
// set decides, and with none set the filter is bicubic. Reductions further
// than the widest kernel allows (256 taps) use that widest kernel.
struct ScalerFlag {
    enum : uint32_t {
        FastBilinear = 0x1,  // linear interpolation, no widening on reduction
        Bilinear = 0x2,      // triangle kernel, widened on reduction
        Bicubic = 0x4,       // cubic (B, C) kernel, default B 0, C 0.5
        Point = 0x10,        // nearest sample
        Area = 0x20,         // overlap of the destination sample with source samples
        Bicublin = 0x40,     // bicubic luma, bilinear chroma
        Lanczos = 0x200,     // windowed sinc, default 3 lobes
        Methods = 0x277,
    };
};

// The handle; its first member is the ObjectClass pointer the option routines
// need. Everything else is private to the scaler.
struct ImageScaler;

// Filters applied to source or destination before scaling; none are supported
// (a non-null filter makes creation fail).
struct ImageScalerFilter;

extern const ObjectClass image_scaler_class;

// A scaler from source_width x source_height pictures of source_layout to
// destination_width x destination_height pictures of destination_layout, or
// null (logged) when that conversion cannot be done: a size out of range, a
// layout without a memory layout or unknown, pal8 as destination of a
// conversion, a filter, no memory. parameters, when given, tune the kernel:
// bicubic takes B and C (parameters[0], parameters[1]; values whose taps do
// not fit 16 bits are refused); lanczos takes the lobe count (parameters[0],
// 1 to 10).
// The flags go into the handle's "sws_flags" option, with the bicubic bit
// added when they name no method.
ImageScaler *image_scaler_create(int source_width, int source_height, int32_t source_layout, int destination_width,
                                 int destination_height, int32_t destination_layout, int64_t flags,
                                 const ImageScalerFilter *source_filter, const ImageScalerFilter *destination_filter,
                                 const double *parameters);

// Converts source rows first_row .. first_row + row_count - 1, in slices from
// the top: first_row 0 starts a picture, and each later slice starts where the
// previous one ended. Source plane pointers address the slice's first row;
// destination pointers address the whole picture. Slices of a vertically
// subsampled source start on a chroma row and, but for the last, end on one.
// Writes only inside the destination picture: width x height samples of each
// plane, the destination rows that the rows given so far complete. Returns
// that number of luma rows, or a negative ResultCode (nothing written) for a
// slice out of order or out of range, a missing plane or a line size shorter
// than its row.
int image_scaler_scale(ImageScaler *scaler, const uint8_t *const source_planes[], const int32_t source_line_sizes[],
                       int first_row, int row_count, uint8_t *const destination_planes[],
                       const int32_t destination_line_sizes[]);

// Null allowed.
void image_scaler_free(ImageScaler *scaler);
