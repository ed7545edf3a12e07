/*
 * Answers questions about picture layouts from one constant table indexed by layout number, and
 * picks a conversion target from a set of candidates. The pick walks the loss masks from strict to
 * lenient, weighing candidates by their conversion loss and then by their bits per pixel, and the
 * first pass with a survivor decides. Table rows must stay in the order of the PixelLayout values,
 * because the number is the index. The functions only read constant data, so they can be called in
 * any order.
 */
#include "codec/pixel_layout.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t RGB = ColourType::Rgb, GRAY = ColourType::Gray, YUV = ColourType::Yuv,
                  YUVJ = ColourType::FullRangeYuv;
constexpr uint8_t PLANAR = PixelType::Planar, PACKED = PixelType::Packed, PAL = PixelType::Palette,
                  SURFACE = PixelType::Surface;

// name, channels, colour, pixel type, alpha, shift x, shift y, depth.
// The 3:3:2 and 1:2:1 layouts carry the depth of their narrowest component so
// that converting 8-bit pictures into them reports the depth loss.
constexpr PixelLayoutInfo LAYOUTS[PixelLayout::Count] = {
    {"yuv420p", 3, YUV, PLANAR, 0, 1, 1, 8},
    {"yuyv422", 1, YUV, PACKED, 0, 1, 0, 8},
    {"rgb24", 3, RGB, PACKED, 0, 0, 0, 8},
    {"bgr24", 3, RGB, PACKED, 0, 0, 0, 8},
    {"yuv422p", 3, YUV, PLANAR, 0, 1, 0, 8},
    {"yuv444p", 3, YUV, PLANAR, 0, 0, 0, 8},
    {"rgba32", 4, RGB, PACKED, 1, 0, 0, 8},
    {"yuv410p", 3, YUV, PLANAR, 0, 2, 2, 8},
    {"yuv411p", 3, YUV, PLANAR, 0, 2, 0, 8},
    {"rgb565", 3, RGB, PACKED, 0, 0, 0, 5},
    {"rgb555", 3, RGB, PACKED, 0, 0, 0, 5},
    {"gray", 1, GRAY, PLANAR, 0, 0, 0, 8},
    {"monow", 1, GRAY, PLANAR, 0, 0, 0, 1},
    {"monob", 1, GRAY, PLANAR, 0, 0, 0, 1},
    {"pal8", 4, RGB, PAL, 1, 0, 0, 8},
    {"yuvj420p", 3, YUVJ, PLANAR, 0, 1, 1, 8},
    {"yuvj422p", 3, YUVJ, PLANAR, 0, 1, 0, 8},
    {"yuvj444p", 3, YUVJ, PLANAR, 0, 0, 0, 8},
    {"xvmc mpeg2 mc", 0, YUV, SURFACE, 0, 1, 1, 0},
    {"xvmc mpeg2 idct", 0, YUV, SURFACE, 0, 1, 1, 0},
    {"uyvy422", 1, YUV, PACKED, 0, 1, 0, 8},
    {"uyyvyy411", 1, YUV, PACKED, 0, 2, 0, 8},
    {"bgr32", 4, RGB, PACKED, 0, 0, 0, 8},
    {"bgr565", 3, RGB, PACKED, 0, 0, 0, 5},
    {"bgr555", 3, RGB, PACKED, 0, 0, 0, 5},
    {"bgr8", 3, RGB, PACKED, 0, 0, 0, 2},
    {"bgr4", 3, RGB, PACKED, 0, 0, 0, 1},
    {"bgr4_byte", 3, RGB, PACKED, 0, 0, 0, 1},
    {"rgb8", 3, RGB, PACKED, 0, 0, 0, 2},
    {"rgb4", 3, RGB, PACKED, 0, 0, 0, 1},
    {"rgb4_byte", 3, RGB, PACKED, 0, 0, 0, 1},
    {"nv12", 3, YUV, PLANAR, 0, 1, 1, 8},
    {"nv21", 3, YUV, PLANAR, 0, 1, 1, 8},
    {"rgb32_1", 4, RGB, PACKED, 0, 0, 0, 8},
    {"bgr32_1", 4, RGB, PACKED, 0, 0, 0, 8},
    {"gray16be", 1, GRAY, PACKED, 0, 0, 0, 16},
    {"gray16le", 1, GRAY, PACKED, 0, 0, 0, 16},
};

// Losses refused by each pass of pixel_layout_find_best: a candidate passes
// when its loss has no bit in common with the mask. Strictest first; each
// pass accepts one more kind of loss, from the mildest (chroma subsampling)
// to the most visible (turning colour into grey).
constexpr uint32_t LOSS_MASKS[] = {
    ~0u,
    ~uint32_t(LayoutLoss::Resolution),
    ~uint32_t(LayoutLoss::Resolution | LayoutLoss::ColourSpace),
    ~uint32_t(LayoutLoss::Resolution | LayoutLoss::ColourSpace | LayoutLoss::Alpha),
    ~uint32_t(LayoutLoss::Resolution | LayoutLoss::ColourSpace | LayoutLoss::Alpha | LayoutLoss::Depth),
    ~uint32_t(LayoutLoss::Resolution | LayoutLoss::ColourSpace | LayoutLoss::Alpha | LayoutLoss::Depth |
              LayoutLoss::Quantisation),
    0,
};

constexpr const char *UNKNOWN_NAME = "?";

// The cast turns a negative number into a huge unsigned one, so a single comparison rejects both
// -1 and 37.
bool valid(int32_t layout) { return static_cast<uint32_t>(layout) < PixelLayout::Count; }

// Ranks by the candidate's own bits per pixel. The source plays no part, so a smaller result means
// a more compact layout, not a closer one.
int pixel_distance(int32_t layout) {
    const PixelLayoutInfo &info = LAYOUTS[layout];
    switch (info.pixel_type) {
    case PixelType::Packed: return pixel_layout_packed_bits(layout);
    case PixelType::Planar:
        // Two subsampled chroma planes are added to the luma: yuv420p gives 8 + (16 >> 2) = 12
        // bits, yuv410p 8 + (16 >> 4) = 9.
        if (info.chroma_shift_x || info.chroma_shift_y)
            return info.depth + ((2 * info.depth) >> (info.chroma_shift_x + info.chroma_shift_y));
        return info.channel_count * info.depth;
    // Counts the index byte alone; the row's 4 channels of 8 bits would give 32.
    case PixelType::Palette: return 8;
    default: return -1;  // hardware surfaces hold no pixels to convert into
    }
}

}  // namespace

const PixelLayoutInfo *pixel_layout_info(int32_t layout) { return valid(layout) ? &LAYOUTS[layout] : nullptr; }

// The cases list the layouts whose pixel size is not channels times depth: for rgb565 that product
// is 15, but a pixel takes 16 bits.
int pixel_layout_packed_bits(int32_t layout) {
    switch (layout) {
    case PixelLayout::PackedYuyv422:
    case PixelLayout::Rgb565:
    case PixelLayout::Rgb555:
    case PixelLayout::PackedUyvy422:
    case PixelLayout::Bgr565:
    case PixelLayout::Bgr555: return 16;
    case PixelLayout::PackedUyyvyy411: return 12;
    case PixelLayout::Bgr8:
    case PixelLayout::Rgb8:
    case PixelLayout::Bgr4Bytes:
    case PixelLayout::Rgb4Bytes:
    case PixelLayout::Palette8: return 8;
    case PixelLayout::Bgr4:
    case PixelLayout::Rgb4: return 4;
    // Planar layouts land here too and their subsampling is ignored, so yuv420p yields 24.
    // Surfaces yield 0 through their zero channel count.
    default: return valid(layout) ? LAYOUTS[layout].channel_count * LAYOUTS[layout].depth : 0;
    }
}

void pixel_layout_chroma_shift(int32_t layout, int *shift_x, int *shift_y) {
    *shift_x = LAYOUTS[layout].chroma_shift_x;
    *shift_y = LAYOUTS[layout].chroma_shift_y;
}

const char *pixel_layout_get_name(int32_t layout) { return valid(layout) ? LAYOUTS[layout].name : UNKNOWN_NAME; }

int32_t pixel_layout_find_by_name(const char *name) {
    if (!name) return PixelLayout::Count;
    for (int32_t i = 0; i < PixelLayout::Count; i++)
        if (std::strcmp(LAYOUTS[i].name, name) == 0) return i;
    // Failure is 37, not a negative number, so callers must compare with Count.
    return PixelLayout::Count;
}

void pixel_layout_describe(char *buffer, int size, int32_t layout) {
    if (!buffer || size <= 0) return;
    if (layout < 0) {
        std::snprintf(buffer, size, "%-16s %s  %s %s", "name", "channels", "depth", "alpha");
        return;
    }
    // Only negative numbers have returned by now; the layout must be below Count.
    const PixelLayoutInfo &info = LAYOUTS[layout];
    std::snprintf(buffer, size, "%-16s %8d  %5d %5c", info.name, info.channel_count, info.depth,
                  (info.has_alpha & 1) ? 'y' : 'n');
}

uint32_t pixel_layout_conversion_loss(int32_t target, int32_t source, int alpha_used) {
    const PixelLayoutInfo &t = LAYOUTS[target];
    const PixelLayoutInfo &s = LAYOUTS[source];
    uint32_t loss = 0;
    // Both rows store depth 5, yet rgb565 has a sixth green bit, so this pair needs its own test.
    if (t.depth < s.depth || (target == PixelLayout::Rgb555 && source == PixelLayout::Rgb565))
        loss |= LayoutLoss::Depth;
    // A larger shift keeps fewer chroma samples: yuv422p to yuv420p loses vertical resolution (1 >
    // 0), the reverse loses nothing.
    if (t.chroma_shift_x > s.chroma_shift_x || t.chroma_shift_y > s.chroma_shift_y) loss |= LayoutLoss::Resolution;
    switch (t.colour_type) {
    case ColourType::Gray:
        // No lenient mask lifts Chroma, so a colour source turns grey only in the last pass, whose
        // mask is 0.
        if (s.colour_type != ColourType::Gray) loss |= LayoutLoss::ColourSpace | LayoutLoss::Chroma;
        break;
    case ColourType::Rgb:
        if (s.colour_type == ColourType::Yuv || s.colour_type == ColourType::FullRangeYuv)
            loss |= LayoutLoss::ColourSpace;
        break;
    case ColourType::Yuv:
        if (s.colour_type != ColourType::Yuv) loss |= LayoutLoss::ColourSpace;
        break;
    case ColourType::FullRangeYuv:
        // Limited-range YUV and grey fit into full range without loss, whereas the Yuv case above
        // reports full-range sources.
        if (s.colour_type == ColourType::Rgb) loss |= LayoutLoss::ColourSpace;
        break;
    default:
        if (s.colour_type != t.colour_type) loss |= LayoutLoss::ColourSpace;
        break;
    }
    if ((s.has_alpha & 1) && !(t.has_alpha & 1) && alpha_used) loss |= LayoutLoss::Alpha;
    // Grey is exempt because 256 palette entries can hold every 8-bit level.
    if (t.pixel_type == PixelType::Palette && s.pixel_type != PixelType::Palette && s.colour_type != ColourType::Gray)
        loss |= LayoutLoss::Quantisation;
    return loss;
}

int32_t pixel_layout_find_best(uint32_t candidate_mask, int32_t source, int alpha_used, uint32_t *loss) {
    if (!valid(source)) return -1;
    int32_t best = -1;
    for (uint32_t refused : LOSS_MASKS) {
        int best_distance = 0;
        // The mask has 32 bits, so layouts 32 to 36 cannot be candidates, and the bound keeps the
        // shift below defined.
        for (int32_t j = 0; j < 32 && j < PixelLayout::Count; j++) {
            if (!(candidate_mask & (1u << j))) continue;
            int distance = pixel_distance(j);
            if (distance < 0) continue;
            // For an rgb24 source with yuv420p and rgb565 as candidates, the losses are 0x5 and
            // 0x2. The first two passes refuse both; the third allows resolution and colour space,
            // so yuv420p wins.
            if (pixel_layout_conversion_loss(j, source, alpha_used) & refused) continue;
            // The strict comparison leaves ties with the lower layout number, such as rgb24 over
            // bgr24.
            if (best < 0 || distance < best_distance) {
                best = j;
                best_distance = distance;
            }
        }
        if (best >= 0) break;
    }
    // On failure *loss stays untouched, so callers must check the result before reading it.
    if (best >= 0 && loss) *loss = pixel_layout_conversion_loss(best, source, alpha_used);
    return best;
}
