// Row converters of the scaler: BT.601 matrices from RGB bytes to YUV bytes
// and from Q14 YUV samples to RGB bytes, range maps, and the unpacking and packing of every layout that
// is not three byte planes.
//
// Matrix coefficients are derived from Kr = 0.299 and Kb = 0.114 and scaled
// so that the integer results are the exact BT.601 values rounded once:
// studio black (16, 128, 128) and white (235, 128, 128) map to 0 and 255 and
// back, and greys keep U and V at exactly 128.
#include <cmath>
#include <cstring>

#include "codec/pixel_layout.h"
#include "scaler/scaler_internal.h"
#include "util/clamp.h"

namespace {

// KG is the remainder, 0.587, so the three luma weights sum to 1 and white keeps full luma.
constexpr double KR = 0.299, KB = 0.114, KG = 1 - KR - KB;

// Rounds v to the nearest multiple of 1 / 2^bits: fixed(0.299, 20) is 313524. The scaled value has
// to fit in 32 bits.
int32_t fixed(double v, int bits) { return static_cast<int32_t>(std::lround(v * double(int64_t(1) << bits))); }

// Narrow fields of packed RGB words: n-bit values widened to bytes and bytes
// rounded to n bits.
struct FieldTables {
    // Both tables are indexed by field width first, then by value. Entries of widen above the
    // largest n-bit value stay 0, so callers mask the field before the lookup.
    uint8_t widen[9][256];
    uint8_t narrow[9][256];
};

// Evaluated at compile time. Adding half the divisor rounds to nearest, which keeps both ends
// exact: with 5 bits, 31 widens to 255. In the middle, 16 widens to (4080 + 15) / 31 = 132, and
// 132 narrows back to (4092 + 127) / 255 = 16.
constexpr FieldTables make_field_tables() {
    FieldTables t{};
    for (int bits = 1; bits <= 8; bits++) {
        const int top = (1 << bits) - 1;
        for (int v = 0; v <= top; v++) t.widen[bits][v] = static_cast<uint8_t>((v * 255 + top / 2) / top);
        for (int v = 0; v < 256; v++) t.narrow[bits][v] = static_cast<uint8_t>((v * top + 127) / 255);
    }
    return t;
}

constexpr FieldTables FIELDS = make_field_tables();

// memcpy allows rows at odd addresses and keeps to the aliasing rules. The word comes out in the
// machine's byte order, which is what the shifts of the 32-bit layouts refer to.
inline uint32_t load32(const uint8_t *p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
inline uint16_t load16(const uint8_t *p) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}
inline void store32(uint8_t *p, uint32_t w) { std::memcpy(p, &w, 4); }
inline void store16(uint8_t *p, uint16_t w) { std::memcpy(p, &w, 2); }

// ---- RGB layouts ----

// 32-bit words: shifts of R, G, B and A in the native word; AS < 0: no alpha.
template <int RS, int GS, int BS, int AS>
void unpack_rgb32(const uint8_t *__restrict row, const uint32_t *, int width, uint8_t *__restrict r,
                  uint8_t *__restrict g, uint8_t *__restrict b, uint8_t *__restrict a) {
    for (int x = 0; x < width; x++) {
        uint32_t w = load32(row + 4 * x);
        r[x] = uint8_t(w >> RS);
        g[x] = uint8_t(w >> GS);
        b[x] = uint8_t(w >> BS);
        // The inner condition keeps the shift count valid when AS is negative: the expression is
        // still compiled then, although its value is not used.
        a[x] = AS < 0 ? 255 : uint8_t(w >> (AS < 0 ? 0 : AS));
    }
}

// XS is the place of the alpha byte. A null alpha row writes 255, so pictures without an alpha
// channel come out opaque.
template <int RS, int GS, int BS, int XS>
void pack_rgb32(uint8_t *__restrict row, int width, const uint8_t *__restrict r, const uint8_t *__restrict g,
                const uint8_t *__restrict b, const uint8_t *__restrict a) {
    for (int x = 0; x < width; x++) {
        uint32_t alpha = a ? a[x] : 255u;
        store32(row + 4 * x, uint32_t(r[x]) << RS | uint32_t(g[x]) << GS | uint32_t(b[x]) << BS | alpha << XS);
    }
}

// Byte triples: offset of R and of B within the triple (G in the middle).
template <int RO, int BO>
void unpack_rgb24(const uint8_t *__restrict row, const uint32_t *, int width, uint8_t *__restrict r,
                  uint8_t *__restrict g, uint8_t *__restrict b, uint8_t *__restrict a) {
    for (int x = 0; x < width; x++) {
        r[x] = row[3 * x + RO];
        g[x] = row[3 * x + 1];
        b[x] = row[3 * x + BO];
        a[x] = 255;
    }
}

template <int RO, int BO>
void pack_rgb24(uint8_t *__restrict row, int width, const uint8_t *__restrict r, const uint8_t *__restrict g,
                const uint8_t *__restrict b, const uint8_t *) {
    for (int x = 0; x < width; x++) {
        row[3 * x + RO] = r[x];
        row[3 * x + 1] = g[x];
        row[3 * x + BO] = b[x];
    }
}

// Fields of words of up to 16 bits: the widths of the top and bottom colour
// fields and of green; TOP_IS_RED says which colour sits above green.
template <int TOP, int GREEN, int BOTTOM, bool TOP_IS_RED>
inline void split_word(uint32_t w, uint8_t *r, uint8_t *g, uint8_t *b) {
    // For a 5-6-5 word 0x8410 this gives top 16, green 32 and bottom 16, which widen to 132, 130
    // and 132. Bits above the top field, such as bit 15 of a 5-5-5 word, are masked away.
    const uint32_t top = (w >> (GREEN + BOTTOM)) & ((1u << TOP) - 1);
    const uint32_t green = (w >> BOTTOM) & ((1u << GREEN) - 1);
    const uint32_t bottom = w & ((1u << BOTTOM) - 1);
    *g = FIELDS.widen[GREEN][green];
    *r = FIELDS.widen[TOP_IS_RED ? TOP : BOTTOM][TOP_IS_RED ? top : bottom];
    *b = FIELDS.widen[TOP_IS_RED ? BOTTOM : TOP][TOP_IS_RED ? bottom : top];
}

// Reverse of split_word: each colour is rounded to its field width, then placed. Unused high bits
// of the result are 0, so callers can cut it to their word size without losing a field.
template <int TOP, int GREEN, int BOTTOM, bool TOP_IS_RED>
inline uint32_t join_word(uint8_t r, uint8_t g, uint8_t b) {
    const uint32_t top = FIELDS.narrow[TOP][TOP_IS_RED ? r : b];
    const uint32_t bottom = FIELDS.narrow[BOTTOM][TOP_IS_RED ? b : r];
    return top << (GREEN + BOTTOM) | uint32_t(FIELDS.narrow[GREEN][g]) << BOTTOM | bottom;
}

template <int TOP, int GREEN, int BOTTOM, bool TOP_IS_RED>
void unpack_rgb16(const uint8_t *__restrict row, const uint32_t *, int width, uint8_t *__restrict r,
                  uint8_t *__restrict g, uint8_t *__restrict b, uint8_t *__restrict a) {
    for (int x = 0; x < width; x++) {
        split_word<TOP, GREEN, BOTTOM, TOP_IS_RED>(load16(row + 2 * x), r + x, g + x, b + x);
        a[x] = 255;
    }
}

template <int TOP, int GREEN, int BOTTOM, bool TOP_IS_RED>
void pack_rgb16(uint8_t *__restrict row, int width, const uint8_t *__restrict r, const uint8_t *__restrict g,
                const uint8_t *__restrict b, const uint8_t *) {
    for (int x = 0; x < width; x++)
        store16(row + 2 * x, uint16_t(join_word<TOP, GREEN, BOTTOM, TOP_IS_RED>(r[x], g[x], b[x])));
}

template <int TOP, int GREEN, int BOTTOM, bool TOP_IS_RED>
void unpack_rgb8(const uint8_t *__restrict row, const uint32_t *, int width, uint8_t *__restrict r,
                 uint8_t *__restrict g, uint8_t *__restrict b, uint8_t *__restrict a) {
    // One pixel per byte even for the 1-2-1 layouts, whose upper four bits split_word ignores.
    for (int x = 0; x < width; x++) {
        split_word<TOP, GREEN, BOTTOM, TOP_IS_RED>(row[x], r + x, g + x, b + x);
        a[x] = 255;
    }
}

template <int TOP, int GREEN, int BOTTOM, bool TOP_IS_RED>
void pack_rgb8(uint8_t *__restrict row, int width, const uint8_t *__restrict r, const uint8_t *__restrict g,
               const uint8_t *__restrict b, const uint8_t *) {
    for (int x = 0; x < width; x++) row[x] = uint8_t(join_word<TOP, GREEN, BOTTOM, TOP_IS_RED>(r[x], g[x], b[x]));
}

// 4-bit pixels, two per byte, the first in the high nibble.
template <bool TOP_IS_RED>
void unpack_rgb4(const uint8_t *__restrict row, const uint32_t *, int width, uint8_t *__restrict r,
                 uint8_t *__restrict g, uint8_t *__restrict b, uint8_t *__restrict a) {
    for (int x = 0; x < width; x++) {
        // Even x takes the high nibble and odd x the low one: pixel 5 is the low nibble of byte 2.
        const uint32_t nibble = (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
        split_word<1, 2, 1, TOP_IS_RED>(nibble, r + x, g + x, b + x);
        a[x] = 255;
    }
}

template <bool TOP_IS_RED>
void pack_rgb4(uint8_t *__restrict row, int width, const uint8_t *__restrict r, const uint8_t *__restrict g,
               const uint8_t *__restrict b, const uint8_t *) {
    // Pixels go in pairs so that a byte is written whole, without reading what the row held
    // before.
    for (int x = 0; x + 1 < width; x += 2)
        row[x >> 1] = uint8_t(join_word<1, 2, 1, TOP_IS_RED>(r[x], g[x], b[x]) << 4 |
                              join_word<1, 2, 1, TOP_IS_RED>(r[x + 1], g[x + 1], b[x + 1]));
    // An odd width leaves one pixel: it goes in the high nibble of the last byte and the low
    // nibble becomes 0.
    if (width & 1)
        row[width >> 1] = uint8_t(join_word<1, 2, 1, TOP_IS_RED>(r[width - 1], g[width - 1], b[width - 1]) << 4);
}

// Palette entries are native words with alpha in the top byte, then red, green and blue. The index
// is a full byte, so the palette needs 256 entries whatever the picture uses.
void unpack_pal8(const uint8_t *row, const uint32_t *palette, int width, uint8_t *r, uint8_t *g, uint8_t *b,
                 uint8_t *a) {
    for (int x = 0; x < width; x++) {
        uint32_t w = palette[row[x]];
        r[x] = uint8_t(w >> 16);
        g[x] = uint8_t(w >> 8);
        b[x] = uint8_t(w);
        a[x] = uint8_t(w >> 24);
    }
}

// ---- packed YUV ----

struct PackedYuvShape {
    int pixels;   // per group
    int bytes;    // per group
    // Entries from pixels onward are padding and are not read.
    int luma[4];  // byte of each luma sample in the group
    int u, v;     // bytes of the chroma samples
};

// Describes the byte order of a group: UYYVYY has U at 0, V at 3 and its four luma samples at 1,
// 2, 4 and 5. The row functions dereference the result, so they may be called with these three
// layouts alone.
const PackedYuvShape *packed_yuv_shape(int32_t layout) {
    static const PackedYuvShape yuyv = {2, 4, {0, 2, 0, 0}, 1, 3};
    static const PackedYuvShape uyvy = {2, 4, {1, 3, 0, 0}, 0, 2};
    static const PackedYuvShape uyyvyy = {4, 6, {1, 2, 4, 5}, 0, 3};
    switch (layout) {
    case PixelLayout::PackedYuyv422: return &yuyv;
    case PixelLayout::PackedUyvy422: return &uyvy;
    case PixelLayout::PackedUyyvyy411: return &uyyvyy;
    default: return nullptr;
    }
}

}  // namespace

// Builds out = (in - in_offset) * gain + out_offset as one multiply and one add. Offsets are in
// 8-bit units while samples carry SAMPLE_FRACTION_BITS more, hence the two scales. The half added
// to the offset makes the later shift round to nearest. With gain 255/219 and in_offset 16, sample
// 235 maps to 255 and 16 to 0.
SampleMap colour_sample_map(double gain, double in_offset, double out_offset) {
    constexpr int bits = SCALE_BITS + SAMPLE_FRACTION_BITS;
    SampleMap m;
    m.gain = fixed(gain, SCALE_BITS);
    m.offset = fixed(out_offset - in_offset * gain, bits) + (1 << (bits - 1));
    return m;
}

void colour_map_row(const SampleMap *map, const int32_t *__restrict in, int width, uint8_t *__restrict out) {
    constexpr int bits = SCALE_BITS + SAMPLE_FRACTION_BITS;
    const int32_t gain = map->gain, offset = map->offset;
    // Filters with negative taps can overshoot the byte range, so the clamp comes before the
    // narrowing; without it a value just below 0 would wrap to a bright one.
    for (int x = 0; x < width; x++) out[x] = static_cast<uint8_t>(clamp_int((in[x] * gain + offset) >> bits, 0, 255));
}

void colour_rgb_to_yuv_init(RgbToYuv *m, bool full_range) {
    constexpr int bits = 20;
    // Studio range squeezes 255 steps into 219 for luma and 224 for chroma. U and V are the
    // differences B - Y and R - Y, scaled so that their own colour has weight 0.5.
    const double ys = full_range ? 1.0 : 219.0 / 255, cs = full_range ? 1.0 : 224.0 / 255;
    const double y[3] = {KR, KG, KB};
    const double u[3] = {-KR / (2 * (1 - KB)), -KG / (2 * (1 - KB)), 0.5};
    const double v[3] = {0.5, -KG / (2 * (1 - KR)), -KB / (2 * (1 - KR))};
    for (int i = 0; i < 3; i++) {
        m->y[i] = fixed(y[i] * ys, bits);
        m->u[i] = fixed(u[i] * cs, bits);
        m->v[i] = fixed(v[i] * cs, bits);
    }
    // Greys must keep chroma at exactly 128: the middle term takes the rest.
    m->u[1] = -m->u[0] - m->u[2];
    m->v[1] = -m->v[0] - m->v[2];
    // Offsets hold the black level and half a unit for rounding. Studio white gives 255 * 219/255
    // + 16 = 235.
    m->y_offset = ((full_range ? 0 : 16) << bits) + (1 << (bits - 1));
    // With chroma weights summing to 0 a grey pixel leaves this offset alone, and its shift by 20
    // gives 128.
    m->c_offset = (128 << bits) + (1 << (bits - 1));
}

void colour_rgb_to_yuv_row(const RgbToYuv *m, const uint8_t *__restrict r, const uint8_t *__restrict g,
                           const uint8_t *__restrict b, int width, uint8_t *__restrict y, uint8_t *__restrict u,
                           uint8_t *__restrict v) {
    constexpr int bits = 20;
    const int32_t yr = m->y[0], yg = m->y[1], yb = m->y[2], yo = m->y_offset;
    for (int x = 0; x < width; x++)
        y[x] = static_cast<uint8_t>(clamp_int((yr * r[x] + yg * g[x] + yb * b[x] + yo) >> bits, 0, 255));
    // Null chroma rows ask for luma only, as read_source_row does when a single channel is
    // planned.
    if (!u || !v) return;
    const int32_t ur = m->u[0], ug = m->u[1], ub = m->u[2], vr = m->v[0], vg = m->v[1], vb = m->v[2];
    const int32_t co = m->c_offset;
    for (int x = 0; x < width; x++) {
        u[x] = static_cast<uint8_t>(clamp_int((ur * r[x] + ug * g[x] + ub * b[x] + co) >> bits, 0, 255));
        v[x] = static_cast<uint8_t>(clamp_int((vr * r[x] + vg * g[x] + vb * b[x] + co) >> bits, 0, 255));
    }
}

// Inverse matrix for 14-bit samples. Without the range scale the factors are 1.402 for V in red,
// 1.772 for U in blue, and 0.344 and 0.714 for U and V in green; the green pair follows from
// solving the luma equation for G. The range argument describes the YUV input, as the RGB side is
// full range.
void colour_yuv_to_rgb_init(YuvToRgb *m, bool full_range) {
    const double ys = full_range ? 1.0 : 255.0 / 219, cs = full_range ? 1.0 : 255.0 / 224;
    m->luma = fixed(ys, SCALE_BITS);
    // Kept in sample units because the row function subtracts it before multiplying: 16 << 6 is
    // studio black.
    m->luma_offset = full_range ? 0 : 16 << SAMPLE_FRACTION_BITS;
    m->red_v = fixed(2 * (1 - KR) * cs, SCALE_BITS);
    m->green_u = fixed(2 * (1 - KB) * KB / KG * cs, SCALE_BITS);
    m->green_v = fixed(2 * (1 - KR) * KR / KG * cs, SCALE_BITS);
    m->blue_u = fixed(2 * (1 - KB) * cs, SCALE_BITS);
}

void colour_yuv_to_rgb_row(const YuvToRgb *m, const int32_t *__restrict y, const int32_t *__restrict u,
                           const int32_t *__restrict v, int width, uint8_t *__restrict r, uint8_t *__restrict g,
                           uint8_t *__restrict b) {
    constexpr int bits = SCALE_BITS + SAMPLE_FRACTION_BITS;
    constexpr int32_t half = 1 << (bits - 1);
    const int32_t cy = m->luma, yo = m->luma_offset;
    // Without chroma the three colours equal the scaled luma, which is what neutral chroma would
    // give at more cost.
    if (!u || !v) {
        for (int x = 0; x < width; x++) {
            const uint8_t grey = static_cast<uint8_t>(clamp_int(((y[x] - yo) * cy + half) >> bits, 0, 255));
            r[x] = g[x] = b[x] = grey;
        }
        return;
    }
    const int32_t rv = m->red_v, gu = m->green_u, gv = m->green_v, bu = m->blue_u;
    for (int x = 0; x < width; x++) {
        // The rounding half is put into the shared luma term, so each of the three sums below is
        // rounded once.
        const int32_t l = (y[x] - yo) * cy + half;
        // Chroma is taken relative to its neutral value, so 0 means no colour and the products
        // vanish for greys.
        const int32_t cu = u[x] - Q14_HALF_CHROMA, cv = v[x] - Q14_HALF_CHROMA;
        r[x] = static_cast<uint8_t>(clamp_int((l + rv * cv) >> bits, 0, 255));
        g[x] = static_cast<uint8_t>(clamp_int((l - gu * cu - gv * cv) >> bits, 0, 255));
        b[x] = static_cast<uint8_t>(clamp_int((l + bu * cu) >> bits, 0, 255));
    }
}

// Picks the template instance for a layout, or null when the layout is not RGB or palette. Shifts
// are positions in the native word. Of the 32-bit layouts Argb32 alone delivers its alpha; the
// others pass -1 and read as opaque.
RgbUnpackRow colour_rgb_unpacker(int32_t layout) {
    switch (layout) {
    case PixelLayout::Rgb24: return unpack_rgb24<0, 2>;
    case PixelLayout::Bgr24: return unpack_rgb24<2, 0>;
    case PixelLayout::Argb32: return unpack_rgb32<16, 8, 0, 24>;
    case PixelLayout::Rgba32Bytes: return unpack_rgb32<0, 8, 16, -1>;
    case PixelLayout::Argb32Shifted: return unpack_rgb32<24, 16, 8, -1>;
    case PixelLayout::Rgba32BytesShifted: return unpack_rgb32<8, 16, 24, -1>;
    case PixelLayout::Rgb565: return unpack_rgb16<5, 6, 5, true>;
    case PixelLayout::Rgb555: return unpack_rgb16<5, 5, 5, true>;
    case PixelLayout::Bgr565: return unpack_rgb16<5, 6, 5, false>;
    case PixelLayout::Bgr555: return unpack_rgb16<5, 5, 5, false>;
    case PixelLayout::Rgb8: return unpack_rgb8<3, 3, 2, true>;
    // Mirror image of Rgb8: blue sits in the top two bits and red in the low three, so blue is the
    // 2-bit colour in both.
    case PixelLayout::Bgr8: return unpack_rgb8<2, 3, 3, false>;
    case PixelLayout::Rgb4Bytes: return unpack_rgb8<1, 2, 1, true>;
    case PixelLayout::Bgr4Bytes: return unpack_rgb8<1, 2, 1, false>;
    case PixelLayout::Rgb4: return unpack_rgb4<true>;
    case PixelLayout::Bgr4: return unpack_rgb4<false>;
    case PixelLayout::Palette8: return unpack_pal8;
    default: return nullptr;
    }
}

// Counterpart of colour_rgb_unpacker. There is no palette case, since image_scaler_create accepts
// a palette destination for plain copies alone. Layouts that are read as opaque still have a place
// for the fourth byte here, which becomes 255 without an alpha row.
RgbPackRow colour_rgb_packer(int32_t layout) {
    switch (layout) {
    case PixelLayout::Rgb24: return pack_rgb24<0, 2>;
    case PixelLayout::Bgr24: return pack_rgb24<2, 0>;
    case PixelLayout::Argb32: return pack_rgb32<16, 8, 0, 24>;
    case PixelLayout::Rgba32Bytes: return pack_rgb32<0, 8, 16, 24>;
    case PixelLayout::Argb32Shifted: return pack_rgb32<24, 16, 8, 0>;
    case PixelLayout::Rgba32BytesShifted: return pack_rgb32<8, 16, 24, 0>;
    case PixelLayout::Rgb565: return pack_rgb16<5, 6, 5, true>;
    case PixelLayout::Rgb555: return pack_rgb16<5, 5, 5, true>;
    case PixelLayout::Bgr565: return pack_rgb16<5, 6, 5, false>;
    case PixelLayout::Bgr555: return pack_rgb16<5, 5, 5, false>;
    case PixelLayout::Rgb8: return pack_rgb8<3, 3, 2, true>;
    case PixelLayout::Bgr8: return pack_rgb8<2, 3, 3, false>;
    case PixelLayout::Rgb4Bytes: return pack_rgb8<1, 2, 1, true>;
    case PixelLayout::Bgr4Bytes: return pack_rgb8<1, 2, 1, false>;
    case PixelLayout::Rgb4: return pack_rgb4<true>;
    case PixelLayout::Bgr4: return pack_rgb4<false>;
    default: return nullptr;
    }
}

void colour_unpack_yuv_row(int32_t layout, const uint8_t *row, int row_bytes, int width, uint8_t *y, uint8_t *u,
                           uint8_t *v) {
    const PackedYuvShape &s = *packed_yuv_shape(layout);
    // Whole groups take the fast path without bounds checks; a last group cut by the width is
    // handled apart.
    const int groups = width / s.pixels;
    for (int i = 0; i < groups; i++) {
        const uint8_t *g = row + i * s.bytes;
        for (int k = 0; k < s.pixels; k++) y[i * s.pixels + k] = g[s.luma[k]];
        u[i] = g[s.u];
        v[i] = g[s.v];
    }
    const int rest = width - groups * s.pixels;
    if (!rest) return;
    const uint8_t *g = row + groups * s.bytes;
    // Bytes the row still has for the cut group. YUYV of width 3 in 6 bytes has one whole group
    // and 2 bytes left: Y and U are there, but V at byte 3 is not.
    const int have = row_bytes - groups * s.bytes;
    for (int k = 0; k < rest; k++) y[groups * s.pixels + k] = s.luma[k] < have ? g[s.luma[k]] : 0;
    // Missing chroma repeats the previous group's sample, or is neutral 128 when the row has no
    // whole group, so the last column gets no false tint.
    u[groups] = s.u < have ? g[s.u] : (groups ? u[groups - 1] : 128);
    v[groups] = s.v < have ? g[s.v] : (groups ? v[groups - 1] : 128);
}

void colour_pack_yuv_row(int32_t layout, uint8_t *row, int row_bytes, int width, const uint8_t *y, const uint8_t *u,
                         const uint8_t *v) {
    const PackedYuvShape &s = *packed_yuv_shape(layout);
    const int groups = width / s.pixels;
    for (int i = 0; i < groups; i++) {
        uint8_t *g = row + i * s.bytes;
        for (int k = 0; k < s.pixels; k++) g[s.luma[k]] = y[i * s.pixels + k];
        g[s.u] = u[i];
        g[s.v] = v[i];
    }
    const int rest = width - groups * s.pixels;
    if (!rest) return;
    uint8_t *g = row + groups * s.bytes;
    // Same limit as in the unpacker: samples whose byte lies past row_bytes are dropped instead of
    // written beyond the row. Luma bytes of the group past the width keep their old contents.
    const int have = row_bytes - groups * s.bytes;
    for (int k = 0; k < rest; k++)
        if (s.luma[k] < have) g[s.luma[k]] = y[groups * s.pixels + k];
    if (s.u < have) g[s.u] = u[groups];
    if (s.v < have) g[s.v] = v[groups];
}

// count is the number of U, V pairs, so the row holds 2 * count bytes. Swapping the two output
// pointers up front keeps the order test out of the loop.
void colour_split_chroma_row(const uint8_t *row, int count, bool v_first, uint8_t *u, uint8_t *v) {
    uint8_t *first = v_first ? v : u, *second = v_first ? u : v;
    for (int i = 0; i < count; i++) {
        first[i] = row[2 * i];
        second[i] = row[2 * i + 1];
    }
}

// Inverse of colour_split_chroma_row, with the same meaning of count and v_first.
void colour_merge_chroma_row(uint8_t *row, int count, bool v_first, const uint8_t *u, const uint8_t *v) {
    const uint8_t *first = v_first ? v : u, *second = v_first ? u : v;
    for (int i = 0; i < count; i++) {
        row[2 * i] = first[i];
        row[2 * i + 1] = second[i];
    }
}

void colour_unpack_gray16_row(const uint8_t *row, int width, bool big_endian, int32_t *out) {
    // q = v * 255 * 64 / 65535, rounded.
    const int64_t scale = std::llround(double(255 << SAMPLE_FRACTION_BITS) / 65535 * 4294967296.0);
    for (int x = 0; x < width; x++) {
        // The big-endian form is assembled from bytes and works on any machine; the other form is
        // a native word.
        const uint32_t v = big_endian ? uint32_t(row[2 * x]) << 8 | row[2 * x + 1] : load16(row + 2 * x);
        // scale has 32 fraction bits, so adding 2^31 rounds to nearest: 65535 becomes 255 * 64 =
        // 16320.
        out[x] = static_cast<int32_t>((v * scale + (int64_t(1) << 31)) >> 32);
    }
}

// Maps samples to 16 bits with 32 fraction bits. One 8-bit step is 65535 / 255 = 257 output steps,
// and the gain is divided by the sample fraction because the input carries it. With gain 255/219
// and offset 16, luma 16 gives 0 and 235 gives 65535.
Gray16Map colour_gray16_map(double gain, double in_offset) {
    const double to16 = 65535.0 / 255 * 4294967296.0;
    Gray16Map m;
    m.gain = std::llround(gain / (1 << SAMPLE_FRACTION_BITS) * to16);
    m.offset = std::llround(-in_offset * gain * to16) + (int64_t(1) << 31);
    return m;
}

void colour_pack_gray16_row(const Gray16Map *map, const int32_t *in, int width, bool big_endian, uint8_t *row) {
    for (int x = 0; x < width; x++) {
        // gain is 64 bits wide, so the product is too. The clamp below comes before the cut to 16
        // bits, where an overshoot would otherwise wrap.
        const int64_t v = (in[x] * map->gain + map->offset) >> 32;
        const uint16_t w = static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
        if (big_endian) {
            row[2 * x] = uint8_t(w >> 8);
            row[2 * x + 1] = uint8_t(w);
        } else {
            store16(row + 2 * x, w);
        }
    }
}

void colour_unpack_mono_row(const uint8_t *row, int width, bool zero_is_white, uint8_t *out) {
    const uint8_t one = zero_is_white ? 0 : 255, zero = zero_is_white ? 255 : 0;
    // The leftmost pixel is the top bit: pixel 10 is bit 5 of byte 1.
    for (int x = 0; x < width; x++) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? one : zero;
}

void colour_pack_mono_row(const uint8_t *in, int width, bool zero_is_white, uint8_t *row) {
    // Rounds up to whole bytes: width 10 writes two, the second with two pixels in its top bits
    // and six padding bits of 0.
    for (int i = 0; i < (width + 7) / 8; i++) {
        uint8_t byte = 0;
        for (int k = 0; k < 8 && 8 * i + k < width; k++) {
            const bool white = in[8 * i + k] >= 128;
            // Threshold at mid grey, without dithering. A bit is set for white, or for black when
            // zero stands for white.
            if (white != zero_is_white) byte |= uint8_t(0x80 >> k);
        }
        row[i] = byte;
    }
}
