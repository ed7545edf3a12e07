// What the scaler's files share: fixed-point filters and their application,
// and the row converters between picture layouts and filter samples.
//
// Filter samples ("Q14") are int32 words holding an 8-bit sample value times
// 64: 8 bits of integer and 6 of fraction. Filter coefficients are 14-bit
// fixed point as well, so the products of a horizontal pass over bytes fit in
// 22 bits plus overshoot and those of a vertical pass over Q14 rows in 28.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int SCALE_BITS = 14;
inline constexpr int32_t SCALE_ONE = 1 << SCALE_BITS;
inline constexpr int SAMPLE_FRACTION_BITS = 6;  // Q14 sample = byte << 6
inline constexpr int32_t Q14_HALF_CHROMA = 128 << SAMPLE_FRACTION_BITS;
inline constexpr int SCALER_MAX_TAPS = 256;

// One resampling of n source samples into count outputs.
struct ScaleFilter {
    int32_t length;         // taps per output, 1 .. source_count
    int32_t count;          // outputs
    int32_t source_count;   // inputs
    int32_t *positions;     // first input of each output, within 0 .. source_count - length
    int16_t *coefficients;  // count x length; each output's taps sum to SCALE_ONE
    int32_t identity;       // count == source_count and output i is input i
};

struct FilterKernel {
    enum : int32_t { Point = 0, Linear = 1, Cubic = 2, Area = 3, Lanczos = 4 };
};

struct FilterShape {
    int32_t kernel;  // FilterKernel
    int32_t widen;   // stretch the kernel over the source on reduction
    double cubic_b, cubic_c;
    double lobes;  // Lanczos
};

// Output i is centred on source position i * step + offset (in source
// samples, sample k covering k - 0.5 .. k + 0.5); taps beyond the edges fold
// onto the edge sample. The tap count is rounded up to a multiple of
// length_multiple where the source is long enough (zero taps pad it). Returns
// 0, or -1 (nothing kept) without memory or when a tap does not fit 16 bits
// (kernel parameters far outside their useful range).
int scale_filter_build(ScaleFilter *filter, int source_count, int count, double step, double offset,
                       const FilterShape *shape, int length_multiple);
void scale_filter_release(ScaleFilter *filter);

// Horizontal passes: count Q14 outputs from a row of bytes or of Q14 words.
// The pass over bytes has a vector form for tap counts that are multiples of
// 4; the plain form gives the same results.
void scale_filter_horizontal_bytes(int32_t *out, const uint8_t *in, const ScaleFilter *filter);
void scale_filter_horizontal_bytes_plain(int32_t *out, const uint8_t *in, const ScaleFilter *filter);
void scale_filter_horizontal_words(int32_t *out, const int32_t *in, const ScaleFilter *filter);
// Vertical passes over length Q14 rows with the given taps: Q14 words, or
// bytes rounded and clamped (the accumulator is width words of scratch).
void scale_filter_vertical_words(int32_t *out, const int32_t *const *rows, const int16_t *taps, int length, int width);
void scale_filter_vertical_bytes(uint8_t *out, int32_t *accumulator, const int32_t *const *rows, const int16_t *taps,
                                 int length, int width);

// ---- Colour and packing (colour_convert.cpp) ----

// Q14 sample to byte: clamp((q * gain + offset) >> 20).
struct SampleMap {
    int32_t gain;
    int32_t offset;
};
// out = (in - in_offset) * gain + out_offset, in 8-bit sample units.
SampleMap colour_sample_map(double gain, double in_offset, double out_offset);
void colour_map_row(const SampleMap *map, const int32_t *in, int width, uint8_t *out);

// BT.601 RGB bytes to Y, U, V bytes of studio or full range, rounded once
// from the exact values (so equal sizes give the textbook bytes).
struct RgbToYuv {
    int32_t y[3], u[3], v[3];
    int32_t y_offset, c_offset;
};
void colour_rgb_to_yuv_init(RgbToYuv *m, bool full_range);
// u and v may be null (luma only).
void colour_rgb_to_yuv_row(const RgbToYuv *m, const uint8_t *r, const uint8_t *g, const uint8_t *b, int width,
                           uint8_t *y, uint8_t *u, uint8_t *v);

// BT.601 Q14 Y, U, V of studio or full range to RGB bytes.
struct YuvToRgb {
    int32_t luma, luma_offset, red_v, green_u, green_v, blue_u;
};
void colour_yuv_to_rgb_init(YuvToRgb *m, bool full_range);
// u and v null: grey.
void colour_yuv_to_rgb_row(const YuvToRgb *m, const int32_t *y, const int32_t *u, const int32_t *v, int width,
                           uint8_t *r, uint8_t *g, uint8_t *b);

// One row of an RGB layout (pal8 included) to bytes R, G, B, A (255 without alpha).
using RgbUnpackRow = void (*)(const uint8_t *row, const uint32_t *palette, int width, uint8_t *r, uint8_t *g,
                              uint8_t *b, uint8_t *a);
// Bytes R, G, B, A to one row of an RGB layout (row_bytes bytes).
using RgbPackRow = void (*)(uint8_t *row, int width, const uint8_t *r, const uint8_t *g, const uint8_t *b,
                            const uint8_t *a);
RgbUnpackRow colour_rgb_unpacker(int32_t layout);  // null when not an RGB layout
RgbPackRow colour_rgb_packer(int32_t layout);      // null when not an RGB layout or pal8

// Packed YUV rows (yuyv422, uyvy422, uyyvyy411): row_bytes bytes of the row,
// samples of width pixels. Chroma missing from a short last group repeats the
// previous chroma sample, or is 128 when there is none.
void colour_unpack_yuv_row(int32_t layout, const uint8_t *row, int row_bytes, int width, uint8_t *y, uint8_t *u,
                           uint8_t *v);
void colour_pack_yuv_row(int32_t layout, uint8_t *row, int row_bytes, int width, const uint8_t *y, const uint8_t *u,
                         const uint8_t *v);
// Interleaved chroma (nv12: u first; nv21: v first).
void colour_split_chroma_row(const uint8_t *row, int count, bool v_first, uint8_t *u, uint8_t *v);
void colour_merge_chroma_row(uint8_t *row, int count, bool v_first, const uint8_t *u, const uint8_t *v);

// gray16 rows (big-endian or native): to full-range Q14 words and back.
void colour_unpack_gray16_row(const uint8_t *row, int width, bool big_endian, int32_t *out);
// gain, in_offset: the luma map to full range in 8-bit units.
struct Gray16Map {
    int64_t gain;
    int64_t offset;
};
Gray16Map colour_gray16_map(double gain, double in_offset);
void colour_pack_gray16_row(const Gray16Map *map, const int32_t *in, int width, bool big_endian, uint8_t *row);
// 1-bit rows (first pixel in the top bit): bytes 0 / 255, and back at 128.
void colour_unpack_mono_row(const uint8_t *row, int width, bool zero_is_white, uint8_t *out);
void colour_pack_mono_row(const uint8_t *in, int width, bool zero_is_white, uint8_t *row);
