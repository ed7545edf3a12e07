// The image scaler: planning a conversion at creation, and running it.
//
// A conversion works on up to four channels: R, G, B (and alpha) when both
// layouts are RGB, otherwise Y and, unless either side is grey only, U and V.
// Each source row is read once (unpacked, and turned from RGB into YUV when
// the destination is YUV), every channel it feeds is filtered horizontally
// into that channel's ring of rows, and then every destination row whose
// vertical window is complete is filtered vertically and written: planar
// planes one channel at a time, interleaved and packed layouts all channels
// of a row together (YUV into RGB, or a change of range, on the way out).
//
// The rings are sized by running the same schedule without data at creation,
// so their depth is exactly what the schedule needs, for whole pictures and
// slices alike (slices only pause the schedule).
#include "scaler/image_scaler.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "codec/image.h"
#include "codec/image_internal.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "scaler/scaler_internal.h"
#include "util/common.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Source layouts grouped by the reader they need in read_source_row. plan_groups applies the same
// classes to the destination to choose its writers.
struct SourceKind {
    enum : int32_t { Planar = 0, SemiPlanar = 1, PackedYuv = 2, Gray16 = 3, Mono = 4, Rgb = 5 };
};

// How write_group_row turns the finished channel rows of a group into destination bytes.
struct Writer {
    enum : int32_t { Plane = 0, ChromaPairs = 1, PackedYuv = 2, Gray16 = 3, Mono = 4, Rgb = 5 };
};

// Copy and Swap16 work straight on the caller's planes; image_scaler_create returns for them
// before any filter or row buffer is made.
struct Mode {
    enum : int32_t { Convert = 0, Copy = 1, Swap16 = 2 };
};

// One colour component on its way through the scaler. A source row is filtered horizontally into
// the slot pushed % ring_rows, and the vertical filter later reads a window of those slots. Width
// and height are the component's own, already reduced by chroma subsampling.
struct ScalerChannel {
    ScaleFilter horizontal;
    ScaleFilter vertical;
    int32_t source_width, source_height;
    int32_t width, height;   // in the destination
    int32_t source_shift_y;  // fed on luma rows that are multiples of 1 << this
    int32_t source_plane;    // for planar sources
    int32_t words;           // input rows are Q14 words, else bytes
    int32_t constant;        // no source: every sample is neutral chroma
    int32_t group;
    int32_t ring_rows;
    int32_t *ring;      // ring_rows x width Q14 words
    // Result of the vertical pass before range mapping. For a constant channel it is filled with
    // neutral chroma at planning and left alone after that.
    int32_t *output;    // one Q14 row
    int32_t pushed;     // source rows filtered into the ring
    // Points into the caller's plane or into one of the scaler's row buffers, so it holds good
    // just while the current source row is being fed.
    const void *input;  // the row being fed
};

// Channels whose rows are written together. They share one height and one next_row counter, so a
// row goes out when the slowest of them is ready.
struct ScalerGroup {
    int32_t channels[4];
    int32_t channel_count;
    int32_t height;
    int32_t next_row;
    int32_t writer;  // Writer
    int32_t plane;   // destination plane
    int32_t direct;  // the vertical pass writes the destination bytes itself
    // Set when no channel of the group has a source, so nothing fed to it can pace its rows;
    // channel_ready then ties them to luma.
    int32_t only_constant;
};

// Planes and line sizes of one call.
struct Call {
    const uint8_t *const *source;
    const int32_t *source_lines;
    // Source pointers address the first row of the slice, while destination pointers address row 0
    // of the whole picture. Source rows are therefore taken relative to this, destination rows are
    // not.
    int first_row;
    uint8_t *const *destination;
    const int32_t *destination_lines;
};

}  // namespace

// The plan is fixed at creation, but the counters, rings, row buffers and palette change during a
// call, so one scaler can serve one picture at a time.
struct ImageScaler {
    const ObjectClass *object_class;
    int64_t flags;  // ScalerFlag bits; the "sws_flags" option

    int32_t source_width, source_height, source_layout;
    int32_t destination_width, destination_height, destination_layout;
    int32_t mode;         // Mode
    int32_t source_kind;  // SourceKind
    int32_t source_shift_y;
    // Both sides are RGB: channels are then R, G, B and alpha, and no YUV step takes place.
    int32_t rgb_domain;
    // Range of the YUV samples between the filters; the range maps and the YUV to RGB matrix start
    // from it.
    int32_t full_range_work;
    uint32_t source_planes_used;  // bit p: plane p is read

    ScalerChannel channels[4];
    int32_t channel_count;
    ScalerGroup groups[3];
    int32_t group_count;

    SampleMap maps[4];
    Gray16Map gray16_map;
    RgbToYuv rgb_to_yuv;
    YuvToRgb yuv_to_rgb;
    RgbUnpackRow unpack;
    RgbPackRow pack;

    uint8_t *source_bytes[4];       // unpacked source rows
    uint8_t *converted_bytes[3];    // source rows turned from RGB into YUV
    int32_t *source_words[3];       // source rows as Q14 words
    uint8_t *destination_bytes[4];  // destination rows before packing
    int32_t *accumulator;
    uint32_t palette[256];
    // Where the next slice has to begin; back to 0 after the last row of a picture.
    int32_t next_source_row;
};

namespace {

constexpr int32_t E = OptionFlag::Encoding;
constexpr int32_t V = OptionFlag::Video;
constexpr const char *FLAGS_NAME = "sws_flags";

constexpr OptionRow method(const char *name, const char *help, uint32_t value) {
    return OptionRow{name, help, 0, OptionType::Constant, double(value), INT_MIN, UINT32_MAX, E | V, FLAGS_NAME};
}

const OptionRow scaler_options[] = {
    {FLAGS_NAME, "scaler filter", static_cast<int32_t>(offsetof(ImageScaler, flags)), OptionType::Int64,
     double(ScalerFlag::Bicubic), 0, UINT32_MAX, E | V, FLAGS_NAME},
    method("fast_bilinear", "linear interpolation without widening on reduction", ScalerFlag::FastBilinear),
    method("bilinear", "bilinear", ScalerFlag::Bilinear),
    method("bicubic", "bicubic", ScalerFlag::Bicubic),
    method("neighbor", "nearest neighbour", ScalerFlag::Point),
    method("area", "area averaging", ScalerFlag::Area),
    method("bicublin", "bicubic luma, bilinear chroma", ScalerFlag::Bicublin),
    method("lanczos", "Lanczos, 3 lobes", ScalerFlag::Lanczos),
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};

bool layout_has_memory(const PixelLayoutInfo *info) { return info && info->pixel_type != PixelType::Surface; }

// The layouts with a reader of their own are picked out by name first. What is left goes by pixel
// type, and anything not planar, a palette layout included, counts as Rgb and goes through an
// unpacker.
int32_t source_kind_of(int32_t layout, const PixelLayoutInfo &info) {
    switch (layout) {
    case PixelLayout::SemiPlanarNv12:
    case PixelLayout::SemiPlanarNv21: return SourceKind::SemiPlanar;
    case PixelLayout::PackedYuyv422:
    case PixelLayout::PackedUyvy422:
    case PixelLayout::PackedUyyvyy411: return SourceKind::PackedYuv;
    case PixelLayout::Gray16Be:
    case PixelLayout::Gray16Native: return SourceKind::Gray16;
    case PixelLayout::MonoZeroWhite:
    case PixelLayout::MonoZeroBlack: return SourceKind::Mono;
    default: break;
    }
    if (info.pixel_type == PixelType::Planar) return SourceKind::Planar;  // three YUV planes, or gray
    return SourceKind::Rgb;
}

bool is_grey(const PixelLayoutInfo &info) { return info.colour_type == ColourType::Gray; }
bool is_rgb(const PixelLayoutInfo &info) { return info.colour_type == ColourType::Rgb; }
// Grey counts as full range. RGB yields false, so callers have to treat it separately where its
// range matters.
bool is_full_range(const PixelLayoutInfo &info) {
    return info.colour_type == ColourType::FullRangeYuv || info.colour_type == ColourType::Gray;
}

// Chroma subsampling of the chroma channels as they come from, or go to, a
// layout in the YUV domain: RGB sides carry full-resolution chroma.
void chroma_shifts(const PixelLayoutInfo &info, int *sx, int *sy) {
    if (is_rgb(info)) {
        *sx = *sy = 0;
        return;
    }
    *sx = info.chroma_shift_x;
    *sy = info.chroma_shift_y;
}

// Rounds up so that an odd last row or column keeps its chroma: 5 luma columns at shift 1 have 3
// chroma samples.
int ceil_shift(int v, int shift) { return (v + (1 << shift) - 1) >> shift; }

// Luma position of chroma sample 0 across, for a plane subsampled by factor:
// JPEG centres its chroma between the luma columns it covers, the other
// layouts put it on the first.
double horizontal_siting(const PixelLayoutInfo &info, double factor) {
    // For factor 2 this is 0.5, halfway between columns 0 and 1; unsubsampled planes get 0 either
    // way.
    return info.colour_type == ColourType::FullRangeYuv ? (factor - 1) / 2 : 0;
}

// Turns the method flags and the optional parameters into a filter shape. Parameters that are not
// finite or are out of range are ignored and the defaults set here stay.
FilterShape shape_for(int64_t flags, bool chroma, const double *parameters) {
    FilterShape s{};
    s.widen = 1;
    s.cubic_b = 0;
    s.cubic_c = 0.5;
    s.lobes = 3;
    const uint64_t methods = uint64_t(flags) & ScalerFlag::Methods;
    // Isolates the lowest set bit, so when several methods are given one is chosen predictably:
    // binary 0110 yields 0010. With none set the result is 0 and the default case, bicubic,
    // applies.
    const uint64_t lowest = methods & (~methods + 1);
    switch (lowest) {
    case ScalerFlag::FastBilinear:
        s.kernel = FilterKernel::Linear;
        s.widen = 0;
        break;
    case ScalerFlag::Bilinear: s.kernel = FilterKernel::Linear; break;
    case ScalerFlag::Point: s.kernel = FilterKernel::Point; break;
    case ScalerFlag::Area: s.kernel = FilterKernel::Area; break;
    case ScalerFlag::Bicublin: s.kernel = chroma ? FilterKernel::Linear : FilterKernel::Cubic; break;
    case ScalerFlag::Lanczos:
        s.kernel = FilterKernel::Lanczos;
        if (parameters && std::isfinite(parameters[0]) && parameters[0] >= 1 && parameters[0] <= 10)
            s.lobes = parameters[0];
        break;
    default:
        s.kernel = FilterKernel::Cubic;
        // The two cubic parameters are taken as a pair; one bad value leaves both defaults in
        // place.
        if (parameters && std::isfinite(parameters[0]) && std::isfinite(parameters[1]) &&
            std::fabs(parameters[0]) <= 10 && std::fabs(parameters[1]) <= 10) {
            s.cubic_b = parameters[0];
            s.cubic_c = parameters[1];
        }
        break;
    }
    return s;
}

// Compares with a map built by the same function, so the rounding term in the offset matches as
// well.
bool map_is_identity(const SampleMap &m) {
    const SampleMap id = colour_sample_map(1, 0, 0);
    return m.gain == id.gain && m.offset == id.offset;
}

// Luma and chroma maps from the working range into the destination's.
SampleMap luma_map(bool from_full, bool to_full) {
    // Equal ranges need no mapping. Otherwise full 255 becomes 235 and 0 becomes 16, or the
    // reverse.
    if (from_full == to_full) return colour_sample_map(1, 0, 0);
    return from_full ? colour_sample_map(219.0 / 255, 0, 16) : colour_sample_map(255.0 / 219, 16, 0);
}

SampleMap chroma_map(bool from_full, bool to_full) {
    // Chroma is scaled around 128 on both sides, so neutral stays neutral. From full to studio
    // range, 0 becomes 16 and 255 becomes 240 after rounding.
    if (from_full == to_full) return colour_sample_map(1, 0, 0);
    return from_full ? colour_sample_map(224.0 / 255, 128, 128) : colour_sample_map(255.0 / 224, 128, 128);
}

// A zero count still requests one element, so a null result can be read as lack of memory.
template <typename T>
T *alloc_array(size_t count) {
    return static_cast<T *>(memory_alloc_zeroed(sizeof(T) * (count ? count : 1)));
}

// ---- planning ----

bool plan_channels(ImageScaler *s, const PixelLayoutInfo &si, const PixelLayoutInfo &di, const double *parameters) {
    const int sw = s->source_width, sh = s->source_height, dw = s->destination_width, dh = s->destination_height;
    s->rgb_domain = is_rgb(si) && is_rgb(di);
    // One channel is enough when the destination is grey, or when a grey source goes to RGB, where
    // the three colours are equal. A grey source going to YUV still needs chroma planes, which
    // become constant channels.
    const bool luma_only = !s->rgb_domain && (is_grey(di) || (is_grey(si) && is_rgb(di)));
    // An RGB source is converted directly into the destination's range, which avoids a second
    // rounding in a range map. A YUV or grey source keeps its own range through the filters.
    s->full_range_work = is_rgb(si) ? is_full_range(di) : is_full_range(si);
    if (s->rgb_domain)
        s->channel_count = (si.has_alpha & 1) && (di.has_alpha & 1) ? 4 : 3;
    else
        s->channel_count = luma_only ? 1 : 3;

    int src_sx, src_sy, dst_sx, dst_sy;
    chroma_shifts(si, &src_sx, &src_sy);
    chroma_shifts(di, &dst_sx, &dst_sy);
    const bool source_words = s->source_kind == SourceKind::Gray16;

    for (int c = 0; c < s->channel_count; c++) {
        ScalerChannel &ch = s->channels[c];
        const bool chroma = !s->rgb_domain && c > 0;
        const int ssx = chroma ? src_sx : 0, ssy = chroma ? src_sy : 0;
        const int dsx = chroma ? dst_sx : 0, dsy = chroma ? dst_sy : 0;
        ch.source_width = ceil_shift(sw, ssx);
        ch.source_height = ceil_shift(sh, ssy);
        ch.width = ceil_shift(dw, dsx);
        ch.height = ceil_shift(dh, dsy);
        ch.source_shift_y = ssy;
        ch.source_plane = c;
        ch.words = source_words;
        // A grey source has no chroma to filter, so the channel gets a ready row and needs neither
        // filters nor a ring.
        ch.constant = chroma && is_grey(si);
        ch.output = alloc_array<int32_t>(size_t(ch.width));
        if (!ch.output) return false;
        if (ch.constant) {
            for (int x = 0; x < ch.width; x++) ch.output[x] = Q14_HALF_CHROMA;
            continue;
        }
        const FilterShape shape = shape_for(s->flags, chroma, parameters);
        // Sample i of a plane subsampled by 1 << shift lies at luma position
        // (i << shift) + siting; the picture edges of both sides coincide.
        const double rx = double(sw) / dw, ry = double(sh) / dh;
        const double ss_x = 1 << ssx, sd_x = 1 << dsx, ss_y = 1 << ssy, sd_y = 1 << dsy;
        const double hsite_s = horizontal_siting(si, ss_x), hsite_d = horizontal_siting(di, sd_x);
        // Vertically, chroma is placed midway between the luma rows it covers in every layout;
        // just the horizontal position depends on the colour type.
        const double site_s = (ss_y - 1) / 2, site_d = (sd_y - 1) / 2;
        // The two numbers are the step between destination samples and the position of sample 0,
        // in source samples. Halving luma from 640 to 320 gives step 2 and start 0.5, between
        // source columns 0 and 1. For chroma with shift 1 going to full resolution at equal size,
        // the vertical step is 0.5 and the start (0 - 0.5) / 2 = -0.25.
        if (scale_filter_build(&ch.horizontal, ch.source_width, ch.width, sd_x * rx / ss_x,
                               ((hsite_d + 0.5) * rx - 0.5 - hsite_s) / ss_x, &shape, 4) < 0 ||
            scale_filter_build(&ch.vertical, ch.source_height, ch.height, sd_y * ry / ss_y,
                               ((site_d + 0.5) * ry - 0.5 - site_s) / ss_y, &shape, 1) < 0)
            return false;
    }
    return true;
}

// Appends a group and links its channels back to it. It counts on the zeroed scaler for the
// starting value of channel_count.
void add_group(ImageScaler *s, int32_t writer, int32_t plane, std::initializer_list<int> channels) {
    ScalerGroup &g = s->groups[s->group_count++];
    g.writer = writer;
    g.plane = plane;
    g.only_constant = 1;
    for (int c : channels) {
        g.channels[g.channel_count++] = c;
        s->channels[c].group = int32_t(&g - s->groups);
        // The last channel's height wins, so the channels listed together must have equal heights.
        g.height = s->channels[c].height;
        g.only_constant = g.only_constant && s->channels[c].constant;
    }
}

// Splits the channels by destination plane. Channel 0 lands in groups[0] in each case, which
// channel_ready and the return value of run_rows rely on. It runs after plan_maps, because the
// direct flag below looks at the maps.
void plan_groups(ImageScaler *s, const PixelLayoutInfo &di) {
    const int32_t layout = s->destination_layout;
    switch (source_kind_of(layout, di)) {
    case SourceKind::Planar:
        for (int c = 0; c < s->channel_count; c++) add_group(s, Writer::Plane, c, {c});
        break;
    case SourceKind::SemiPlanar:
        add_group(s, Writer::Plane, 0, {0});
        add_group(s, Writer::ChromaPairs, 1, {1, 2});
        break;
    case SourceKind::PackedYuv: add_group(s, Writer::PackedYuv, 0, {0, 1, 2}); break;
    case SourceKind::Gray16: add_group(s, Writer::Gray16, 0, {0}); break;
    case SourceKind::Mono: add_group(s, Writer::Mono, 0, {0}); break;
    default:
        if (s->channel_count == 4)
            add_group(s, Writer::Rgb, 0, {0, 1, 2, 3});
        else if (s->channel_count == 3)
            add_group(s, Writer::Rgb, 0, {0, 1, 2});
        else
            add_group(s, Writer::Rgb, 0, {0});
        break;
    }
    for (int g = 0; g < s->group_count; g++) {
        ScalerGroup &group = s->groups[g];
        const ScalerChannel &ch = s->channels[group.channels[0]];
        // With an identity map the vertical filter can write the destination bytes itself, saving
        // the intermediate row and a second pass over it. A constant channel has no vertical
        // filter and goes the ordinary way.
        group.direct = group.writer == Writer::Plane && !ch.constant && map_is_identity(s->maps[group.channels[0]]);
    }
}

// Chooses the step from the working range to the destination's. RGB to RGB uses identity maps,
// which then do no more than round and clamp.
void plan_maps(ImageScaler *s, const PixelLayoutInfo &di) {
    const bool work = s->full_range_work, target = is_full_range(di);
    for (int c = 0; c < s->channel_count; c++) {
        if (s->rgb_domain)
            s->maps[c] = colour_sample_map(1, 0, 0);
        else
            s->maps[c] = c == 0 ? luma_map(work, target) : chroma_map(work, target);
    }
    // 16-bit grey is written at full range, so a studio working range is stretched here rather
    // than in an 8-bit map that would lose the extra precision.
    s->gray16_map = work ? colour_gray16_map(1, 0) : colour_gray16_map(255.0 / 219, 16);
    colour_yuv_to_rgb_init(&s->yuv_to_rgb, work);
}

// ---- the schedule ----

bool channel_ready(const ImageScaler *s, const ScalerChannel &ch, const ScalerGroup &g, int row) {
    // A row is ready once the last source row of its window is in the ring: position 3 with 4 taps
    // reads rows 3 to 6 and so needs 7 rows pushed.
    if (!ch.constant) return ch.vertical.positions[row] + ch.vertical.length <= ch.pushed;
    // Next to a real channel a constant one adds no condition; the real one sets the pace.
    if (!g.only_constant) return true;
    // Neutral chroma follows the luma rows it belongs to.
    const ScalerGroup &luma = s->groups[0];
    // Compares progress by cross-multiplying, in 64 bits against overflow. With 480 luma and 240
    // chroma rows, chroma row 0 is due after 2 luma rows, since 1 * 480 <= 2 * 240.
    return luma.next_row == luma.height || int64_t(row + 1) * luma.height <= int64_t(luma.next_row) * g.height;
}

bool group_ready(const ImageScaler *s, const ScalerGroup &g, int row) {
    for (int i = 0; i < g.channel_count; i++)
        if (!channel_ready(s, s->channels[g.channels[i]], g, row)) return false;
    return true;
}

// The ptrdiff_t product keeps the sign of the line size, so pictures stored bottom-up work.
const uint8_t *source_row(const Call &call, int plane, int row_in_slice) {
    return call.source[plane] + ptrdiff_t(row_in_slice) * call.source_lines[plane];
}

// Unpacks luma row r of the source for the channels in feed.
void read_source_row(ImageScaler *s, const Call &call, int r, const bool *feed) {
    const int32_t layout = s->source_layout;
    const int sw = s->source_width;
    switch (s->source_kind) {
    case SourceKind::Planar:
        for (int c = 0; c < s->channel_count; c++) {
            // Channels not fed keep their old input, which run_rows does not use for this row.
            // Planar rows are not copied: the filter reads the caller's plane directly.
            if (!feed[c]) continue;
            const int shift = s->channels[c].source_shift_y;
            s->channels[c].input =
                source_row(call, s->channels[c].source_plane, (r >> shift) - (call.first_row >> shift));
        }
        break;
    case SourceKind::SemiPlanar:
        if (feed[0]) s->channels[0].input = source_row(call, 0, r - call.first_row);
        // U and V lie in one interleaved row, so both are split out together.
        if (s->channel_count > 1 && (feed[1] || feed[2])) {
            const int shift = s->channels[1].source_shift_y;
            colour_split_chroma_row(source_row(call, 1, (r >> shift) - (call.first_row >> shift)),
                                    s->channels[1].source_width, layout == PixelLayout::SemiPlanarNv21,
                                    s->source_bytes[1], s->source_bytes[2]);
            s->channels[1].input = s->source_bytes[1];
            s->channels[2].input = s->source_bytes[2];
        }
        break;
    case SourceKind::PackedYuv: {
        int64_t bytes, rows;
        // The byte length of the row goes to the unpacker, which needs it to stop inside a group
        // cut off by the picture width.
        image_plane_extent(layout, 0, sw, s->source_height, &bytes, &rows);
        colour_unpack_yuv_row(layout, source_row(call, 0, r - call.first_row), int(bytes), sw, s->source_bytes[0],
                              s->source_bytes[1], s->source_bytes[2]);
        for (int c = 0; c < s->channel_count; c++) s->channels[c].input = s->source_bytes[c];
        break;
    }
    case SourceKind::Gray16:
        colour_unpack_gray16_row(source_row(call, 0, r - call.first_row), sw, layout == PixelLayout::Gray16Be,
                                 s->source_words[0]);
        s->channels[0].input = s->source_words[0];
        break;
    case SourceKind::Mono:
        colour_unpack_mono_row(source_row(call, 0, r - call.first_row), sw, layout == PixelLayout::MonoZeroWhite,
                               s->source_bytes[0]);
        s->channels[0].input = s->source_bytes[0];
        break;
    default: {
        uint8_t **b = s->source_bytes;
        // The unpacker fills four rows whatever the layout, which is why alpha has a buffer even
        // when nothing reads it.
        s->unpack(source_row(call, 0, r - call.first_row), s->palette, sw, b[0], b[1], b[2], b[3]);
        if (s->rgb_domain) {
            for (int c = 0; c < s->channel_count; c++) s->channels[c].input = b[c];
        } else {
            uint8_t **yuv = s->converted_bytes;
            const bool chroma = s->channel_count > 1;
            // Conversion to YUV happens at full source resolution, before filtering; the
            // horizontal filter then does the chroma subsampling too.
            colour_rgb_to_yuv_row(&s->rgb_to_yuv, b[0], b[1], b[2], sw, yuv[0], chroma ? yuv[1] : nullptr,
                                  chroma ? yuv[2] : nullptr);
            for (int c = 0; c < s->channel_count; c++) s->channels[c].input = yuv[c];
        }
        break;
    }
    }
}

uint8_t *destination_row(const Call &call, int plane, int row) {
    return call.destination[plane] + ptrdiff_t(row) * call.destination_lines[plane];
}

void write_group_row(ImageScaler *s, const Call &call, ScalerGroup &g, int y) {
    const int32_t *rows[SCALER_MAX_TAPS + 1];
    for (int i = 0; i < g.channel_count; i++) {
        ScalerChannel &ch = s->channels[g.channels[i]];
        if (ch.constant) continue;
        const ScaleFilter &v = ch.vertical;
        const int start = v.positions[y];
        // Finds the window in the ring by absolute source row: with 5 slots, rows 3 to 6 are in
        // slots 3, 4, 0 and 1. The pointers put them in order again for the filter.
        for (int k = 0; k < v.length; k++) rows[k] = ch.ring + size_t((start + k) % ch.ring_rows) * size_t(ch.width);
        // Coefficients are stored as v.length taps per destination row.
        const int16_t *taps = v.coefficients + size_t(y) * size_t(v.length);
        if (g.direct)
            scale_filter_vertical_bytes(destination_row(call, g.plane, y), s->accumulator, rows, taps, v.length,
                                        ch.width);
        else
            scale_filter_vertical_words(ch.output, rows, taps, v.length, ch.width);
    }
    // A direct group has a single channel and its bytes are already in the destination.
    if (g.direct) return;

    uint8_t **out = s->destination_bytes;
    const ScalerChannel *c = s->channels;
    const int dw = s->destination_width;
    switch (g.writer) {
    case Writer::Plane: {
        const int ci = g.channels[0];
        colour_map_row(&s->maps[ci], c[ci].output, c[ci].width, destination_row(call, g.plane, y));
        break;
    }
    case Writer::ChromaPairs:
        // The two chroma rows are mapped into scratch rows first, as the merge needs both before
        // it can interleave them.
        colour_map_row(&s->maps[1], c[1].output, c[1].width, out[1]);
        colour_map_row(&s->maps[2], c[2].output, c[2].width, out[2]);
        colour_merge_chroma_row(destination_row(call, 1, y), c[1].width,
                                s->destination_layout == PixelLayout::SemiPlanarNv21, out[1], out[2]);
        break;
    case Writer::PackedYuv: {
        // Each channel uses its own width, since chroma rows are shorter than luma rows here.
        for (int i = 0; i < 3; i++) colour_map_row(&s->maps[i], c[i].output, c[i].width, out[i]);
        int64_t bytes, rows_total;
        image_plane_extent(s->destination_layout, 0, dw, s->destination_height, &bytes, &rows_total);
        colour_pack_yuv_row(s->destination_layout, destination_row(call, 0, y), int(bytes), dw, out[0], out[1], out[2]);
        break;
    }
    case Writer::Gray16:
        // Works from the filtered words rather than from mapped bytes, so the fraction bits reach
        // the 16-bit result.
        colour_pack_gray16_row(&s->gray16_map, c[0].output, dw, s->destination_layout == PixelLayout::Gray16Be,
                               destination_row(call, 0, y));
        break;
    case Writer::Mono:
        colour_map_row(&s->maps[0], c[0].output, dw, out[0]);
        colour_pack_mono_row(out[0], dw, s->destination_layout == PixelLayout::MonoZeroWhite,
                             destination_row(call, 0, y));
        break;
    default: {
        if (s->rgb_domain) {
            for (int i = 0; i < s->channel_count; i++) colour_map_row(&s->maps[i], c[i].output, dw, out[i]);
        } else {
            const bool chroma = s->channel_count > 1;
            // Range conversion is part of this matrix, so the sample maps are not applied on this
            // path. Null chroma yields grey.
            colour_yuv_to_rgb_row(&s->yuv_to_rgb, c[0].output, chroma ? c[1].output : nullptr,
                                  chroma ? c[2].output : nullptr, dw, out[0], out[1], out[2]);
        }
        s->pack(destination_row(call, 0, y), dw, out[0], out[1], out[2], s->channel_count == 4 ? out[3] : nullptr);
        break;
    }
    }
}

// Feeds source rows from .. to - 1 and writes every destination row they
// complete; returns the luma rows written. Without a call it only follows the
// schedule and records in need the ring depth each channel reaches.
int run_rows(ImageScaler *s, const Call *call, int from, int to, int32_t *need) {
    // Group 0 holds luma, or the whole row for interleaved layouts, so its progress is the number
    // of picture rows finished.
    const int before = s->groups[0].next_row;
    for (int r = from; r < to; r++) {
        bool feed[4] = {false, false, false, false};
        bool any = false;
        for (int c = 0; c < s->channel_count; c++) {
            const ScalerChannel &ch = s->channels[c];
            const ScalerGroup &g = s->groups[ch.group];
            // Subsampled channels take a row at each multiple of 1 << shift: with shift 1 on luma
            // rows 0, 2, 4. A group that has written its last row is fed no more, which also keeps
            // next_row a valid index for the depth calculation below.
            feed[c] = !ch.constant && (r & ((1 << ch.source_shift_y) - 1)) == 0 && g.next_row < g.height;
            any = any || feed[c];
        }
        if (any && call) read_source_row(s, *call, r, feed);
        for (int c = 0; c < s->channel_count; c++) {
            if (!feed[c]) continue;
            ScalerChannel &ch = s->channels[c];
            if (call) {
                // Overwrites the oldest slot. That is harmless because the ring was sized from
                // this same schedule, so no pending row still needs it.
                int32_t *slot = ch.ring + size_t(ch.pushed % ch.ring_rows) * size_t(ch.width);
                if (ch.words)
                    scale_filter_horizontal_words(slot, static_cast<const int32_t *>(ch.input), &ch.horizontal);
                else
                    scale_filter_horizontal_bytes(slot, static_cast<const uint8_t *>(ch.input), &ch.horizontal);
            }
            // Counted in the dry run as well, so both runs take the same decisions. A change to
            // the schedule made under a test of call would make the ring sizes wrong.
            ch.pushed++;
            if (need) {
                const ScalerGroup &g = s->groups[ch.group];
                // Rows to be held at this moment, from the first one the next destination row
                // reads to the newest: 7 pushed and position 3 make 4.
                const int32_t depth = ch.pushed - ch.vertical.positions[g.next_row];
                need[c] = depth > need[c] ? depth : need[c];
            }
        }
        // Groups go in order, so luma has advanced before constant chroma measures itself against
        // it.
        for (int gi = 0; gi < s->group_count; gi++) {
            ScalerGroup &g = s->groups[gi];
            // A loop because enlarging can complete several destination rows with one source row;
            // when reducing, many source rows complete none.
            while (g.next_row < g.height && group_ready(s, g, g.next_row)) {
                if (call) write_group_row(s, *call, g, g.next_row);
                g.next_row++;
            }
        }
    }
    return s->groups[0].next_row - before;
}

// Resets counters only. Old ring contents may stay, since readiness is judged by pushed and each
// row is filled again before it is read.
void reset_schedule(ImageScaler *s) {
    for (int c = 0; c < s->channel_count; c++) s->channels[c].pushed = 0;
    for (int g = 0; g < s->group_count; g++) s->groups[g].next_row = 0;
}

bool allocate_rows(ImageScaler *s) {
    int32_t need[4] = {0, 0, 0, 0};
    reset_schedule(s);
    // Dry run over the whole picture to measure the depths. The second reset then leaves the
    // counters ready for the first real call.
    run_rows(s, nullptr, 0, s->source_height, need);
    reset_schedule(s);
    int widest = s->destination_width;
    for (int c = 0; c < s->channel_count; c++) {
        ScalerChannel &ch = s->channels[c];
        if (ch.constant) continue;
        // The ring holds at least one full window, so that the rows of a window occupy different
        // slots.
        ch.ring_rows = need[c] > ch.vertical.length ? need[c] : ch.vertical.length;
        ch.ring = alloc_array<int32_t>(size_t(ch.ring_rows) * size_t(ch.width));
        if (!ch.ring) return false;
        widest = ch.width > widest ? ch.width : widest;
    }
    // Shared by the direct channels, hence as wide as the widest of them or the destination.
    s->accumulator = alloc_array<int32_t>(size_t(widest));
    if (!s->accumulator) return false;
    for (int i = 0; i < 4; i++) {
        s->source_bytes[i] = alloc_array<uint8_t>(size_t(s->source_width));
        s->destination_bytes[i] = alloc_array<uint8_t>(size_t(s->destination_width));
        if (!s->source_bytes[i] || !s->destination_bytes[i]) return false;
    }
    for (int i = 0; i < 3; i++) {
        s->source_words[i] = alloc_array<int32_t>(size_t(s->source_width));
        s->converted_bytes[i] = alloc_array<uint8_t>(size_t(s->source_width));
        if (!s->source_words[i] || !s->converted_bytes[i]) return false;
    }
    return true;
}

// ---- argument checks of a call ----

// Rows of plane p that the source slice first .. end - 1 holds.
void slice_plane_rows(const ImageScaler *s, int plane, int first, int end, int *from, int *to) {
    const PixelLayoutInfo &info = *pixel_layout_info(s->source_layout);
    // The results are row numbers in the whole picture. At its bottom the end is rounded up, so
    // with height 5 and shift 1 the slice from row 4 to 5 still holds chroma row 2.
    const int shift = plane == 1 || plane == 2 ? (info.pixel_type == PixelType::Planar ? info.chroma_shift_y : 0) : 0;
    *from = first >> shift;
    *to = end == s->source_height ? ceil_shift(end, shift) : end >> shift;
}

// With a single row the line size is not used to step, so its value does not matter. The magnitude
// is compared because lines may run upwards, and widening first lets the most negative 32-bit
// value be negated.
bool line_fits(int32_t line, int64_t bytes, int64_t rows) { return rows <= 1 || std::llabs(int64_t(line)) >= bytes; }

int check_call(ImageScaler *s, const Call &call, int end, uint32_t source_planes) {
    const int32_t sl = s->source_layout, dl = s->destination_layout;
    for (int p = 0; p < 4; p++) {
        // Planes the conversion does not read may be null, for instance the chroma of a YUV source
        // going to grey.
        if (!(source_planes & (1u << p))) continue;
        if (!call.source[p]) {
            log_message(s, LogLevel::Error, "source plane %d missing\n", p);
            return ResultCode::Invalid;
        }
        int64_t bytes, rows;
        if (!image_plane_extent(sl, p, s->source_width, s->source_height, &bytes, &rows)) continue;  // the palette
        int from, to;
        slice_plane_rows(s, p, call.first_row, end, &from, &to);
        // Judged by the rows of this slice, not of the picture, so a slice of one row passes with
        // any line size.
        if (!line_fits(call.source_lines[p], bytes, to - from)) {
            log_message(s, LogLevel::Error, "source line size %d of plane %d is below %lld bytes\n",
                        call.source_lines[p], p, static_cast<long long>(bytes));
            return ResultCode::Invalid;
        }
    }
    // The destination is checked for the whole picture on each call, as its pointers refer to row
    // 0 and a slice may write rows far from its own position.
    for (int p = 0; p < image_plane_count(dl); p++) {
        if (!call.destination[p]) {
            log_message(s, LogLevel::Error, "destination plane %d missing\n", p);
            return ResultCode::Invalid;
        }
        int64_t bytes, rows;
        if (image_plane_extent(dl, p, s->destination_width, s->destination_height, &bytes, &rows) &&
            !line_fits(call.destination_lines[p], bytes, rows)) {
            log_message(s, LogLevel::Error, "destination line size %d of plane %d is below %lld bytes\n",
                        call.destination_lines[p], p, static_cast<long long>(bytes));
            return ResultCode::Invalid;
        }
    }
    return 0;
}

void read_palette(uint32_t *palette, const uint8_t *plane, int32_t line) {
    // The line size is the distance between entries, not between rows of entries; below 4,
    // negative values included, the entries are read back to back.
    const ptrdiff_t step = line >= 4 ? line : 4;
    for (int i = 0; i < 256; i++) std::memcpy(&palette[i], plane + i * step, 4);
}

void copy_slice(ImageScaler *s, const Call &call, int end) {
    const int32_t layout = s->source_layout;
    for (int p = 0; p < image_plane_count(layout); p++) {
        int64_t bytes, rows;
        // Planes without a row extent, such as the palette, are passed over here; the palette is
        // written at the end.
        if (!image_plane_extent(layout, p, s->source_width, s->source_height, &bytes, &rows)) continue;
        int from, to;
        slice_plane_rows(s, p, call.first_row, end, &from, &to);
        // Copies by rows because line sizes of the two sides may differ, and copies the visible
        // bytes alone so that padding in the destination stays untouched.
        for (int r = from; r < to; r++)
            std::memcpy(destination_row(call, p, r), source_row(call, p, r - from), size_t(bytes));
    }
    if (layout == PixelLayout::Palette8) {
        // Taken from the copy that read_palette made earlier in this call, and laid out with the
        // destination's own entry distance.
        const ptrdiff_t step = call.destination_lines[1] >= 4 ? call.destination_lines[1] : 4;
        for (int i = 0; i < 256; i++) std::memcpy(call.destination[1] + i * step, &s->palette[i], 4);
    }
}

void swap_slice(ImageScaler *s, const Call &call, int end) {
    for (int r = call.first_row; r < end; r++) {
        const uint8_t *in = source_row(call, 0, r - call.first_row);
        uint8_t *out = destination_row(call, 0, r);
        for (int x = 0; x < s->source_width; x++) {
            // Saved before the first store, so the swap also works when source and destination are
            // the same row.
            const uint8_t hi = in[2 * x];
            out[2 * x] = in[2 * x + 1];
            out[2 * x + 1] = hi;
        }
    }
}

}  // namespace

const ObjectClass image_scaler_class = {"ImageScaler", nullptr, scaler_options};

// Checks the request, takes one of the two short cuts if possible, and otherwise plans in a fixed
// order: channels with their filters, maps, groups, then the rings measured by a dry run. Each
// step reads what the earlier ones stored. Returns null on failure, after freeing what had been
// built.
ImageScaler *image_scaler_create(int source_width, int source_height, int32_t source_layout, int destination_width,
                                 int destination_height, int32_t destination_layout, int64_t flags,
                                 const ImageScalerFilter *source_filter, const ImageScalerFilter *destination_filter,
                                 const double *parameters) {
    const PixelLayoutInfo *si = pixel_layout_info(source_layout), *di = pixel_layout_info(destination_layout);
    const bool same_size = source_width == destination_width && source_height == destination_height;
    const bool copy = same_size && source_layout == destination_layout;
    // A palette can be read as a source, but no colours are chosen for one here, so it is a valid
    // destination only when layout and size are unchanged.
    if (!layout_has_memory(si) || !layout_has_memory(di) || (di->pixel_type == PixelType::Palette && !copy)) {
        log_message(nullptr, LogLevel::Error, "cannot convert pixel layout %s to %s\n",
                    pixel_layout_get_name(source_layout), pixel_layout_get_name(destination_layout));
        return nullptr;
    }
    if (image_check_dimensions(nullptr, source_width, source_height) < 0 ||
        image_check_dimensions(nullptr, destination_width, destination_height) < 0)
        return nullptr;
    if (source_filter || destination_filter) {
        log_message(nullptr, LogLevel::Error, "scaler filters are not supported\n");
        return nullptr;
    }

    ImageScaler *s = static_cast<ImageScaler *>(memory_alloc_zeroed(sizeof(ImageScaler)));
    if (!s) return nullptr;
    s->object_class = &image_scaler_class;
    // Adds bicubic when no method bit is set and keeps the other flags as given.
    s->flags = (uint64_t(flags) & ScalerFlag::Methods) ? flags : int64_t(uint64_t(flags) | ScalerFlag::Bicubic);
    s->source_width = source_width;
    s->source_height = source_height;
    s->source_layout = source_layout;
    s->destination_width = destination_width;
    s->destination_height = destination_height;
    s->destination_layout = destination_layout;
    s->source_kind = source_kind_of(source_layout, *si);
    // Slices have to start on a chroma row where chroma has planes of its own. In the other kinds
    // a row carries all its samples, so slices may start anywhere.
    s->source_shift_y =
        s->source_kind == SourceKind::Planar || s->source_kind == SourceKind::SemiPlanar ? si->chroma_shift_y : 0;

    const bool gray16_pair = s->source_kind == SourceKind::Gray16 && (destination_layout == PixelLayout::Gray16Be ||
                                                                      destination_layout == PixelLayout::Gray16Native);
    if (copy) {
        s->mode = Mode::Copy;
        for (int p = 0; p < image_plane_count(source_layout); p++) s->source_planes_used |= 1u << p;
        return s;
    }
    if (same_size && gray16_pair) {
        s->mode = Mode::Swap16;
        s->source_planes_used = 1;
        return s;
    }

    s->mode = Mode::Convert;
    if (s->source_kind == SourceKind::Rgb) {
        s->unpack = colour_rgb_unpacker(source_layout);
        // Prepared for the destination's range, matching full_range_work for an RGB source. For an
        // RGB destination the matrix is not used.
        colour_rgb_to_yuv_init(&s->rgb_to_yuv, is_full_range(*di));
    }
    // Null when the destination is not RGB; the Rgb writer is the one place that calls it.
    s->pack = colour_rgb_packer(destination_layout);
    if (!plan_channels(s, *si, *di, parameters)) {
        log_message(s, LogLevel::Error, "cannot build the scaler filters (no memory, or parameters out of range)\n");
        image_scaler_free(s);
        return nullptr;
    }
    plan_maps(s, *di);
    plan_groups(s, *di);
    // Has to come last, because the dry run needs both the filters and the groups.
    if (!allocate_rows(s)) {
        log_message(s, LogLevel::Error, "out of memory for the scaler rows\n");
        image_scaler_free(s);
        return nullptr;
    }
    switch (s->source_kind) {
    case SourceKind::Planar:
        for (int c = 0; c < s->channel_count; c++)
            if (!s->channels[c].constant) s->source_planes_used |= 1u << s->channels[c].source_plane;
        break;
    // 3 means planes 0 and 1: luma and the interleaved chroma, or below, the indices and the
    // palette.
    case SourceKind::SemiPlanar: s->source_planes_used = s->channel_count > 1 ? 3 : 1; break;
    default: s->source_planes_used = source_layout == PixelLayout::Palette8 ? 3 : 1; break;
    }
    return s;
}

// Takes the next slice of source rows, top to bottom. A copy or byte swap returns row_count; a
// conversion returns the destination rows finished by this slice, which may be 0 while the
// vertical window fills, or more than row_count when enlarging.
int image_scaler_scale(ImageScaler *scaler, const uint8_t *const source_planes[], const int32_t source_line_sizes[],
                       int first_row, int row_count, uint8_t *const destination_planes[],
                       const int32_t destination_line_sizes[]) {
    if (!scaler || !source_planes || !source_line_sizes || !destination_planes || !destination_line_sizes)
        return ResultCode::Invalid;
    ImageScaler *s = scaler;
    const int sh = s->source_height;
    // Comparing with sh - row_count avoids overflow in first_row + row_count. Row 0 is accepted at
    // any time and starts a new picture, even if the last one was left unfinished.
    if (row_count <= 0 || first_row < 0 || first_row > sh - row_count ||
        (first_row != 0 && first_row != s->next_source_row)) {
        log_message(s, LogLevel::Error, "source rows %d to %d out of order or outside 0 to %d\n", first_row,
                    first_row + row_count - 1, sh - 1);
        return ResultCode::Invalid;
    }
    const int end = first_row + row_count;
    const int align = 1 << s->source_shift_y;
    // With shift 1 a slice must begin on an even row and end before one; the bottom of the picture
    // is exempt, so odd heights work.
    if ((first_row & (align - 1)) || (end != sh && (end & (align - 1)))) {
        log_message(s, LogLevel::Error, "source slice %d to %d does not start and end on chroma rows\n", first_row,
                    end - 1);
        return ResultCode::Invalid;
    }
    const Call call{source_planes, source_line_sizes, first_row, destination_planes, destination_line_sizes};
    int result = check_call(s, call, end, s->source_planes_used);
    if (result < 0) return result;

    // Read again on each call, so the palette plane has to be passed with every slice.
    if (s->source_layout == PixelLayout::Palette8) read_palette(s->palette, source_planes[1], source_line_sizes[1]);
    switch (s->mode) {
    case Mode::Copy:
        copy_slice(s, call, end);
        result = row_count;
        break;
    case Mode::Swap16:
        swap_slice(s, call, end);
        result = row_count;
        break;
    default:
        // Done at the start of a picture and not at the end of the last, so an abandoned picture
        // leaves no counts behind.
        if (first_row == 0) reset_schedule(s);
        result = run_rows(s, &call, first_row, end, nullptr);
        break;
    }
    // Reached after success only: a rejected call leaves the position as it was and the same slice
    // can be sent again.
    s->next_source_row = end == sh ? 0 : end;
    return result;
}

void image_scaler_free(ImageScaler *scaler) {
    if (!scaler) return;
    // Goes through all four channel slots rather than channel_count, as creation may stop partway;
    // slots not reached are still zero from the allocation.
    for (ScalerChannel &ch : scaler->channels) {
        scale_filter_release(&ch.horizontal);
        scale_filter_release(&ch.vertical);
        memory_free(ch.ring);
        memory_free(ch.output);
    }
    for (int i = 0; i < 4; i++) {
        memory_free(scaler->source_bytes[i]);
        memory_free(scaler->destination_bytes[i]);
    }
    for (int i = 0; i < 3; i++) {
        memory_free(scaler->source_words[i]);
        memory_free(scaler->converted_bytes[i]);
    }
    memory_free(scaler->accumulator);
    memory_free(scaler);
}
