// A frame starts with the byte count of every row of every plane (16-bit
// big-endian, plane by plane); then the rows: code c < 128 copies c + 1
// bytes, c >= 128 repeats the next byte 257 - c times.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/planar_rgb.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// One per session: init fills in the plane count and offsets, and each decode call reads them.
// plane_count is what the stream carries, so at 32 bits it is 4 although decoding draws only three
// planes.
struct PlanarRgbState {
    Picture picture;
    int plane_count;         // planes in the stream
    uint8_t plane_offsets[4];  // byte of each plane within a pixel: red, green, blue, alpha
};

// Offered to the session's choose_layout for 24-bit pictures, with -1 ending the list. Both
// layouts use the same red, green and blue offsets, so one offset table serves either choice.
constexpr int32_t depth24_layouts[] = {PixelLayout::Bgr24, PixelLayout::Argb32, -1};

int planar_rgb_init(CodecSession *session) {
    auto *s = static_cast<PlanarRgbState *>(session->private_state);
    held_picture_init(session, &s->picture);
    if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
    static constexpr uint8_t offsets[4] = {2, 1, 0, 3};
    std::memcpy(s->plane_offsets, offsets, 4);
    switch (session->bits_per_sample) {
    case 8:
        if (!session->palette_control) {
            log_message(session, LogLevel::Error, "8bps: 8-bit pictures need the container's palette\n");
            return -1;
        }
        s->plane_count = 1;
        // The single plane holds palette indices, one byte per pixel, so the red offset of 2
        // copied above must give way to 0.
        s->plane_offsets[0] = 0;
        session->pixel_layout = PixelLayout::Palette8;
        break;
    case 24:
        s->plane_count = 3;
        session->pixel_layout = session->choose_layout(session, depth24_layouts);
        // The decode step knows only pixels of 3 and 4 bytes, so any other answer from the
        // callback falls back to Bgr24.
        if (session->pixel_layout != PixelLayout::Bgr24 && session->pixel_layout != PixelLayout::Argb32)
            session->pixel_layout = PixelLayout::Bgr24;
        break;
    case 32:
        s->plane_count = 4;
        session->pixel_layout = PixelLayout::Argb32;
        break;
    default:
        log_message(session, LogLevel::Error, "8bps: depth %d is not decoded (8, 24 and 32 are)\n",
                    session->bits_per_sample);
        return -1;
    }
    return 0;
}

int planar_rgb_close(CodecSession *session) {
    held_picture_release(session, &static_cast<PlanarRgbState *>(session->private_state)->picture);
    return 0;
}

int planar_rgb_decode(CodecSession *session, void *out, int *got, const uint8_t *packet, int size) {
    auto *s = static_cast<PlanarRgbState *>(session->private_state);
    const int h = session->height;
    // Two bytes per row for every plane in the stream, the undrawn alpha plane included: 4 planes
    // of 10 rows take 80 bytes. Computed in 64 bits so that large dimensions cannot overflow
    // before the comparison.
    const int64_t table = int64_t(s->plane_count) * h * 2;
    if (table > size) {
        log_message(session, LogLevel::Error, "8bps: the row counts need %lld of the %d bytes\n", (long long)table,
                    size);
        return -1;
    }
    held_picture_release(session, &s->picture);
    s->picture.is_reference = 0;
    s->picture.reuse_hints = 1;
    if (session->acquire_picture(session, &s->picture) < 0) {
        s->picture.planes[0] = nullptr;
        log_message(session, LogLevel::Error, "8bps: no picture of %dx%d could be had\n", session->width, h);
        return -1;
    }
    Picture &p = s->picture;
    p.picture_type = PictureType::Intra;
    p.is_key = 1;
    // The alpha plane's rows are not read.
    const int planes = s->plane_count == 4 ? 3 : s->plane_count;
    // Distance in bytes between two samples of one plane: 1 for Palette8, 3 for Bgr24, 4 for
    // Argb32. A 24-bit stream shown as Argb32 gets 3 + 1 = 4, as does a 32-bit one.
    const int step = planes + (session->pixel_layout == PixelLayout::Argb32);
    // Samples a row holds: the picture row and its padding, never the next row.
    const int capacity = p.line_sizes[0] / step;
    // The read position runs on through all rows and planes; the row counts say where a row ends,
    // not where it starts.
    int64_t at = table;
    for (int plane = 0; plane < planes; plane++)
        for (int y = 0; y < h; y++) {
            uint8_t *row = p.planes[0] + ptrdiff_t(y) * p.line_sizes[0] + s->plane_offsets[plane];
            // The table is indexed by plane, then row: with 10 rows, row 2 of plane 1 is entry 12,
            // at byte 24. The count is of coded bytes, not of samples.
            int32_t count = load_be16(packet + 2 * (int64_t(plane) * h + y));
            int k = 0;
            while (count != 0) {
                if (at + 1 >= size) return -1;  // a code and its first byte
                const int c = packet[at++];
                if (c < 128) {
                    const int n = c + 1;
                    if (k + n > capacity) break;
                    if (at + n > size) return -1;
                    for (int i = 0; i < n; i++) row[ptrdiff_t(k + i) * step] = packet[at + i];
                    at += n;
                    k += n;
                    // The code byte counts too: c = 4 copies 5 samples and uses up 6 bytes of the
                    // row's count.
                    count -= n + 1;
                } else {
                    // Longer runs have smaller codes: 255 repeats twice, 128 repeats 129 times.
                    // Either takes two bytes of the row's count.
                    const int n = 257 - c;
                    if (k + n > capacity) break;
                    const uint8_t v = packet[at++];
                    for (int i = 0; i < n; i++) row[ptrdiff_t(k + i) * step] = v;
                    k += n;
                    count -= 2;
                }
            }
        }
    if (session->pixel_layout == PixelLayout::Palette8) held_picture_take_palette(session, &p, true);
    held_picture_output(&p, static_cast<Picture *>(out), got);
    // The whole packet is reported as used, including alpha rows that were passed over.
    return size;
}

}  // namespace

Codec planar_rgb_decoder = {"8bps", MediaType::Video, CodecIdentifier::PlanarRgb, int32_t(sizeof(PlanarRgbState)),
                            planar_rgb_init, nullptr, planar_rgb_close, planar_rgb_decode, 0, nullptr, nullptr,
                            nullptr, nullptr};
