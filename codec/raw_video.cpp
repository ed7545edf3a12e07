#include "codec/raw_video.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/image_internal.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

struct LayoutTag {
    int32_t layout;  // PixelLayout; negative ends the table
    uint32_t tag;
};

struct LayoutDepth {
    int32_t layout;  // PixelLayout; negative ends the table
    int32_t bits;
};

constexpr uint32_t TAG_RAW = fourcc('r', 'a', 'w', ' ');
constexpr uint32_t TAG_I420 = fourcc('I', '4', '2', '0');

// The first row with a layout is the tag the encoder writes for it, so the
// first row is the one for layout 0.
const LayoutTag layout_tags[] = {
    {PixelLayout::Planar420, TAG_I420},
    {PixelLayout::Planar420, fourcc('I', 'Y', 'U', 'V')},
    {PixelLayout::Planar420, fourcc('Y', 'V', '1', '2')},  // V plane before U
    {PixelLayout::Planar410, fourcc('Y', 'U', 'V', '9')},
    {PixelLayout::Planar410, fourcc('Y', 'V', 'U', '9')},  // V plane before U
    {PixelLayout::Planar411, fourcc('Y', '4', '1', 'B')},
    {PixelLayout::Planar422, fourcc('Y', '4', '2', 'B')},
    {PixelLayout::Gray8, fourcc('Y', '8', '0', '0')},
    {PixelLayout::Gray8, fourcc('G', 'R', 'E', 'Y')},
    {PixelLayout::PackedYuyv422, fourcc('Y', 'U', 'Y', '2')},
    {PixelLayout::PackedYuyv422, fourcc('Y', 'U', 'Y', 'V')},
    {PixelLayout::PackedUyvy422, fourcc('U', 'Y', 'V', 'Y')},
    {PixelLayout::PackedUyvy422, fourcc('Y', '4', '2', '2')},
    {PixelLayout::PackedUyvy422, fourcc('U', 'Y', 'N', 'V')},
    {PixelLayout::SemiPlanarNv12, fourcc('N', 'V', '1', '2')},
    {PixelLayout::SemiPlanarNv21, fourcc('N', 'V', '2', '1')},
    // Packed RGB named by component order and bits per pixel.
    {PixelLayout::Rgb555, fourcc('R', 'G', 'B', 15)},
    {PixelLayout::Rgb565, fourcc('R', 'G', 'B', 16)},
    {PixelLayout::Rgb24, fourcc('R', 'G', 'B', 24)},
    {PixelLayout::Bgr555, fourcc('B', 'G', 'R', 15)},
    {PixelLayout::Bgr565, fourcc('B', 'G', 'R', 16)},
    {PixelLayout::Bgr24, fourcc('B', 'G', 'R', 24)},
    {PixelLayout::None, 0},
};

// QuickTime "raw ": 24-bit pixels are R, G, B bytes and 32-bit pixels A, R,
// G, B bytes. Its 16-bit pixels are big-endian 1-5-5-5 words, for which no
// layout exists; the native 5-5-5 layout keeps at least the geometry.
const LayoutDepth raw_tag_depths[] = {
    {PixelLayout::Rgb555, 15}, {PixelLayout::Rgb555, 16},
    {PixelLayout::Rgb24, 24},  {PixelLayout::Rgba32BytesShifted, 32},
    {PixelLayout::None, 0},
};

// Untagged (AVI/BMP-style uncompressed RGB): 16-bit pixels are 5-5-5 words,
// 24-bit pixels B, G, R bytes, 32-bit pixels B, G, R, X bytes; rows bottom-up.
const LayoutDepth untagged_depths[] = {
    {PixelLayout::Rgb555, 15}, {PixelLayout::Rgb555, 16}, {PixelLayout::Bgr24, 24},
    {PixelLayout::Argb32, 32}, {PixelLayout::None, 0},
};

struct DecoderState {
    uint8_t *buffer;  // one picture; its palette stands in when a packet carries none
    int32_t buffer_size;
    Picture picture;
};

struct EncoderState {
    Picture picture;
};

int32_t layout_for_depth(const LayoutDepth *table, int32_t bits) {
    for (; table->layout >= 0; table++)
        if (table->bits == bits) return table->layout;
    return PixelLayout::Planar420;
}

int32_t layout_for_tag(uint32_t tag) {
    if (tag == TAG_I420) return PixelLayout::Planar420;
    if (tag == RAW_VIDEO_TAG_PALETTE8) return PixelLayout::Palette8;
    for (const LayoutTag *row = layout_tags + 1; row->layout >= 0; row++)
        if (row->tag == tag) return row->layout;
    return PixelLayout::Planar420;
}

bool chroma_swapped(uint32_t tag) { return tag == fourcc('Y', 'V', '1', '2') || tag == fourcc('Y', 'V', 'U', '9'); }

void set_key_intra(Picture *picture) {
    picture_set_defaults(picture);
    picture->is_key = 1;
    picture->picture_type = PictureType::Intra;
}

// (Re)builds the picture buffer for the session's geometry; zeroed, so the
// stand-in palette is defined.
int build_buffer(CodecSession *session, DecoderState *state) {
    const int size = image_get_size(session->pixel_layout, session->width, session->height);
    if (size < 0) {
        log_message(session, LogLevel::Error, "raw video: no picture of layout %d at %dx%d\n", session->pixel_layout,
                    session->width, session->height);
        return -1;
    }
    memory_free_and_clear(&state->buffer);
    state->buffer_size = 0;
    state->buffer = static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(size)));
    if (!state->buffer) return -1;
    state->buffer_size = size;
    return 0;
}

uint8_t *stand_in_palette(const CodecSession *session, const DecoderState *state) {
    ImagePlanes planes{};
    image_fill_planes(&planes, state->buffer, session->pixel_layout, session->width, session->height);
    return planes.planes[1];
}

}  // namespace

Codec raw_video_decoder = {
    .name = "rawvideo",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::RawVideo,
    .private_size = sizeof(DecoderState),
    .init = raw_video_decoder_init,
    .encode = nullptr,
    .close = raw_video_close,
    .decode = raw_video_decode,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};

Codec raw_video_encoder = {
    .name = "rawvideo",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::RawVideo,
    .private_size = sizeof(EncoderState),
    .init = raw_video_encoder_init,
    .encode = raw_video_encode,
    .close = nullptr,
    .decode = nullptr,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};

uint32_t raw_video_tag_for_layout(int32_t layout) {
    if (layout == layout_tags[0].layout) return layout_tags[0].tag;
    for (const LayoutTag *row = layout_tags + 1; row->layout >= 0; row++)
        if (row->layout == layout) return row->tag;
    return 0;
}

int raw_video_decoder_init(CodecSession *session) {
    auto *state = static_cast<DecoderState *>(session->private_state);
    const uint32_t tag = session->codec_tag;
    const int32_t bits = session->bits_per_sample;
    if (tag == TAG_RAW)
        session->pixel_layout = bits == 8 ? int32_t(PixelLayout::Palette8) : layout_for_depth(raw_tag_depths, bits);
    else if (tag)
        session->pixel_layout = layout_for_tag(tag);
    else if (bits)
        session->pixel_layout = bits == 8 ? int32_t(PixelLayout::Palette8) : layout_for_depth(untagged_depths, bits);

    if (build_buffer(session, state) < 0) return -1;
    // An untagged stream's extra data is its bitmap header's colour table
    // (blue, green, red, 0 per entry): the palette until packets bring one.
    if (session->pixel_layout == PixelLayout::Palette8 && tag == 0 && session->extra_data &&
        session->extra_data_size > 0)
        std::memcpy(stand_in_palette(session, state), session->extra_data,
                    size_t(std::min(session->extra_data_size, 1024)));
    set_key_intra(&state->picture);
    session->coded_picture = &state->picture;
    return 0;
}

int raw_video_decode(CodecSession *session, void *out, int *got_picture, const uint8_t *in, int in_size) {
    auto *state = static_cast<DecoderState *>(session->private_state);
    auto *picture = static_cast<Picture *>(out);
    picture->interlaced = state->picture.interlaced;
    picture->top_field_first = state->picture.top_field_first;

    const int32_t layout = session->pixel_layout;
    const int width = session->width, height = session->height;
    // The geometry may have changed since the buffer was built; a geometry
    // without a picture size fails here.
    const int full_size = image_get_size(layout, width, height);
    if (full_size != state->buffer_size && build_buffer(session, state) < 0) return -1;

    // Planes point into the packet; the picture's users do not write through them.
    ImagePlanes planes{};
    if (image_fill_planes(&planes, const_cast<uint8_t *>(in), layout, width, height) < 0) return -1;

    // A palettised packet may omit its palette, but never any index byte.
    const bool palettised = layout == PixelLayout::Palette8;
    // Untagged (AVI/BMP-style) RGB rows are padded to whole 32-bit words.
    // Palettised pictures keep their packed rows: our own files carry the
    // palette after them.
    const bool untagged_rgb = session->codec_tag == 0 && session->bits_per_sample && !planes.planes[2] && !palettised;
    const int64_t padded_stride = (int64_t(planes.line_sizes[0]) + 3) & ~int64_t{3};
    const bool padded = untagged_rgb && padded_stride != planes.line_sizes[0];
    const int64_t needed = padded ? padded_stride * height : palettised ? int64_t(width) * height : int64_t(full_size);
    if (in_size < needed) {
        log_message(session, LogLevel::Error, "raw video packet of %d bytes, %lld needed\n", in_size,
                    static_cast<long long>(needed));
        return -1;
    }
    if (padded) planes.line_sizes[0] = int32_t(padded_stride);

    if (palettised) {
        uint8_t *palette = stand_in_palette(session, state);
        if (in_size < full_size) planes.planes[1] = palette;
        // A new palette goes into our own buffer, never into the caller's packet,
        // and stays for the packets that carry none.
        PaletteUpdate *update = session->palette_control;
        if (update && update->palette_changed) {
            std::memcpy(palette, update->palette, sizeof update->palette);
            update->palette_changed = 0;
            planes.planes[1] = palette;
        }
    }

    // Uncompressed RGB without a tag is stored bottom-up.
    if (session->codec_tag == 0 && session->bits_per_sample && !planes.planes[2]) {
        planes.planes[0] += int64_t(planes.line_sizes[0]) * (height - 1);
        planes.line_sizes[0] = -planes.line_sizes[0];
    }

    if (chroma_swapped(session->codec_tag)) std::swap(planes.planes[1], planes.planes[2]);

    std::memcpy(picture->planes, planes.planes, sizeof picture->planes);
    std::memcpy(picture->line_sizes, planes.line_sizes, sizeof picture->line_sizes);
    *got_picture = 32;
    return in_size;
}

int raw_video_close(CodecSession *session) {
    auto *state = static_cast<DecoderState *>(session->private_state);
    if (state) {
        memory_free_and_clear(&state->buffer);
        state->buffer_size = 0;
    }
    return 0;
}

int raw_video_encoder_init(CodecSession *session) {
    auto *state = static_cast<EncoderState *>(session->private_state);
    set_key_intra(&state->picture);
    session->coded_picture = &state->picture;
    if (!session->codec_tag) session->codec_tag = raw_video_tag_for_layout(session->pixel_layout);
    return 0;
}

int raw_video_encode(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    const auto *picture = static_cast<const Picture *>(in);
    if (!picture) return -1;
    // The picture's time goes out with it (pictures apart in time stay apart).
    static_cast<EncoderState *>(session->private_state)->picture.pts = picture->pts;
    ImagePlanes planes;
    std::memcpy(planes.planes, picture->planes, sizeof planes.planes);
    std::memcpy(planes.line_sizes, picture->line_sizes, sizeof planes.line_sizes);
    // Untagged palette pictures with a depth (as AVI stores them) go bottom-up,
    // as the decoder reads them.
    if (session->codec_tag == 0 && session->bits_per_sample && session->pixel_layout == PixelLayout::Palette8) {
        planes.planes[0] += int64_t(planes.line_sizes[0]) * (session->height - 1);
        planes.line_sizes[0] = -planes.line_sizes[0];
    }
    return image_copy_to_buffer(&planes, session->pixel_layout, session->width, session->height, out, out_size);
}

int raw_video_encode_in_place(CodecSession *session, const Picture *picture) {
    if (!session || !picture || session->codec != &raw_video_encoder) return -1;
    const int32_t layout = session->pixel_layout;
    const PixelLayoutInfo *info = pixel_layout_info(layout);
    // A palette follows the rows, and image_copy_to_buffer fills a missing
    // plane: those pictures are packed.
    if (!info || info->pixel_type == PixelType::Palette) return -1;
    const int size = image_get_size(layout, session->width, session->height);
    if (size <= 0) return -1;
    for (int i = 0; i < image_plane_count(layout); i++) {
        int64_t bytes, rows;
        if (image_plane_extent(layout, i, session->width, session->height, &bytes, &rows) && !picture->planes[i])
            return -1;
    }
    static_cast<EncoderState *>(session->private_state)->picture.pts = picture->pts;
    session->frame_count++;
    return size;
}
