// In-memory picture layouts: the table of their properties, names, and what a
// conversion between two layouts loses.
#pragma once

#include <cstdint>

struct PixelLayout {
    enum : int32_t {
        None = -1,
        Planar420 = 0,              // yuv420p
        PackedYuyv422 = 1,          // yuyv422
        Rgb24 = 2,                  // rgb24: bytes R, G, B
        Bgr24 = 3,                  // bgr24: bytes B, G, R
        Planar422 = 4,              // yuv422p
        Planar444 = 5,              // yuv444p
        Argb32 = 6,                 // rgba32: native 32-bit words 0xAARRGGBB
        Planar410 = 7,              // yuv410p
        Planar411 = 8,              // yuv411p
        Rgb565 = 9,                 // rgb565: native 16-bit words
        Rgb555 = 10,                // rgb555: native 16-bit words, top bit unused
        Gray8 = 11,                 // gray
        MonoZeroWhite = 12,         // monow: 1 bit per pixel, 0 is white
        MonoZeroBlack = 13,         // monob: 1 bit per pixel, 0 is black
        Palette8 = 14,              // pal8: bytes indexing 256 0xAARRGGBB words
        FullRange420 = 15,          // yuvj420p
        FullRange422 = 16,          // yuvj422p
        FullRange444 = 17,          // yuvj444p
        AccelMpeg2MotionComp = 18,  // hardware surface, no memory layout
        AccelMpeg2Idct = 19,        // hardware surface, no memory layout
        PackedUyvy422 = 20,         // uyvy422
        PackedUyyvyy411 = 21,       // uyyvyy411: 12 bits per pixel
        Rgba32Bytes = 22,           // bgr32: native 32-bit words 0xAABBGGRR
        Bgr565 = 23,                // bgr565
        Bgr555 = 24,                // bgr555
        Bgr8 = 25,                  // bgr8: one byte per pixel, 3:3:2
        Bgr4 = 26,                  // bgr4: two pixels per byte, 1:2:1
        Bgr4Bytes = 27,             // bgr4_byte: one byte per pixel, 1:2:1
        Rgb8 = 28,                  // rgb8
        Rgb4 = 29,                  // rgb4
        Rgb4Bytes = 30,             // rgb4_byte
        SemiPlanarNv12 = 31,        // nv12: luma plane, then interleaved U, V plane
        SemiPlanarNv21 = 32,        // nv21: luma plane, then interleaved V, U plane
        Argb32Shifted = 33,         // rgb32_1: native words 0xRRGGBBAA
        Rgba32BytesShifted = 34,    // bgr32_1: native words 0xBBGGRRAA
        Gray16Be = 35,              // gray16be
        Gray16Native = 36,          // gray16le (native order on the machines we build for)
        Count = 37,
    };
};

struct ColourType {
    enum : uint8_t { Rgb = 0, Gray = 1, Yuv = 2, FullRangeYuv = 3 };
};

struct PixelType {
    enum : uint8_t { Planar = 0, Packed = 1, Palette = 2, Surface = 3 };
};

struct PixelLayoutInfo {
    const char *name;
    uint8_t channel_count;   // components
    uint8_t colour_type;     // ColourType
    uint8_t pixel_type;      // PixelType
    uint8_t has_alpha;       // bit 0
    uint8_t chroma_shift_x;  // log2 of horizontal chroma subsampling
    uint8_t chroma_shift_y;  // log2 of vertical chroma subsampling
    uint8_t depth;           // bits per component
};

struct LayoutLoss {
    enum : uint32_t {
        Resolution = 0x1,
        Depth = 0x2,
        ColourSpace = 0x4,
        Alpha = 0x8,
        Quantisation = 0x10,
        Chroma = 0x20,
    };
};

// The row of a valid layout (0 to 36); null otherwise.
const PixelLayoutInfo *pixel_layout_info(int32_t layout);
// Bits one pixel takes in a packed or palettised layout (palettised: 8).
int pixel_layout_packed_bits(int32_t layout);

// The layout must be valid.
void pixel_layout_chroma_shift(int32_t layout, int *shift_x, int *shift_y);
// The row's name; a placeholder for values outside 0 to 36.
const char *pixel_layout_get_name(int32_t layout);
// First layout whose name equals name exactly; PixelLayout::Count when none.
int32_t pixel_layout_find_by_name(const char *name);
// One line of the layout listing; a negative layout writes the header line.
void pixel_layout_describe(char *buffer, int size, int32_t layout);
// LayoutLoss bits of converting source to target; both must be valid.
uint32_t pixel_layout_conversion_loss(int32_t target, int32_t source, int alpha_used);
// Best layout among the candidates (bit j: layout j) to convert source into,
// trying ever more lenient loss masks; -1 when none. *loss (if given)
// receives the chosen layout's loss.
int32_t pixel_layout_find_best(uint32_t candidate_mask, int32_t source, int alpha_used, uint32_t *loss);
