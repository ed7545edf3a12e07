// Sixteen step values (the even bytes of the first 32), then bands of four
// rows: the band's first row carries the four rows' starting values and 4
// bytes per 4 pixels with the chroma; the other rows 4 bytes per 8 pixels.
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/screen/vcr1.h"
#include "util/log.h"

namespace {

// Decodes each packet by itself into a 4:1:0 picture, using no pixels of the packet before.
// vcr1_decode first compares the packet's size with packet_bytes, then walks the rows from the top
// with one read pointer that moves on by what each row holds. That one comparison is what keeps
// the reads inside the packet, so packet_bytes and the row loops must agree on the length of a
// row.
constexpr int HEADER_BYTES = 32;

struct Vcr1State {
    Picture picture;
};

int vcr1_init(CodecSession *session) {
    still_image_init(session, &static_cast<Vcr1State *>(session->private_state)->picture);
    session->pixel_layout = PixelLayout::Planar410;
    return 0;
}

int vcr1_close(CodecSession *session) {
    still_image_release(session, &static_cast<Vcr1State *>(session->private_state)->picture);
    return 0;
}

// Rows are rounded up to whole groups of pixels. For 10x5, a first row takes 4 + 4 * 3 = 16 bytes
// and another 4 * 2 = 8, so the packet needs 32 + 2 * 16 + 3 * 8 = 88.
int64_t packet_bytes(int w, int h) {
    const int64_t first = 4 + 4 * int64_t((w + 3) / 4), other = 4 * int64_t((w + 7) / 8);
    int64_t total = HEADER_BYTES;
    for (int y = 0; y < h; y++) total += y % 4 ? other : first;
    return total;
}

int vcr1_decode(CodecSession *session, void *out, int *got, const uint8_t *packet, int size) {
    auto *s = static_cast<Vcr1State *>(session->private_state);
    const int w = session->width, h = session->height;
    const int64_t needed = packet_bytes(w, h);
    if (size < needed) {
        log_message(session, LogLevel::Error, "vcr1: %d bytes, a %dx%d picture needs %lld\n", size, w, h,
                    (long long)needed);
        return -1;
    }
    if (still_image_acquire(session, &s->picture, w, h, "vcr1") < 0) return -1;
    Picture &p = s->picture;
    uint8_t deltas[16];
    for (int i = 0; i < 16; i++) deltas[i] = packet[2 * i];
    const uint8_t *src = packet + HEADER_BYTES;
    uint8_t starts[4] = {};
    for (int y = 0; y < h; y++) {
        uint8_t *luma = p.planes[0] + ptrdiff_t(y) * p.line_sizes[0];
        if (y % 4 == 0) {
            // Kept for the band's next three rows; all four values are stored even when the
            // picture ends inside the band.
            for (int i = 0; i < 4; i++) starts[i] = src[i];
            src += 4;
            uint8_t *u = p.planes[1] + ptrdiff_t(y / 4) * p.line_sizes[1];
            uint8_t *v = p.planes[2] + ptrdiff_t(y / 4) * p.line_sizes[2];
            // The loop adds a step before it stores a pixel, so the first step is taken off here:
            // a start of 100 with a step of 7 begins at 93, and the first pixel is 100 again. Sums
            // wrap at 256.
            uint8_t value = uint8_t(starts[0] - deltas[src[2] & 15]);
            for (int x = 0; x < w; x += 4, src += 4) {
                const int nibbles[4] = {src[2] & 15, src[2] >> 4, src[0] & 15, src[0] >> 4};
                for (int i = 0; i < 4; i++) luma[x + i] = value = uint8_t(value + deltas[nibbles[i]]);
                u[x / 4] = src[3];
                v[x / 4] = src[1];
            }
        } else {
            uint8_t value = uint8_t(starts[y % 4] - deltas[src[2] & 15]);
            for (int x = 0; x < w; x += 8, src += 4) {
                // Byte 2 holds pixels 0 and 1, byte 3 the next two, then come bytes 0 and 1; the
                // low nibble is the left pixel.
                const int order[4] = {2, 3, 0, 1};
                for (int i = 0; i < 8; i++) {
                    const uint8_t b = src[order[i / 2]];
                    luma[x + i] = value = uint8_t(value + deltas[i & 1 ? b >> 4 : b & 15]);
                }
            }
        }
    }
    still_image_output(&p, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec vcr1_decoder = {"vcr1", MediaType::Video, CodecIdentifier::Vcr1, int32_t(sizeof(Vcr1State)), vcr1_init, nullptr,
                      vcr1_close, vcr1_decode, 0, nullptr, nullptr, nullptr, nullptr};
