// Forty-eight bytes of delta tables (luminance, then each chroma plane),
// then 3 bytes per 4 pixels: each row starts from absolute 4-bit values and
// steps on through the tables, modulo 256.
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/screen/cyuv.h"
#include "util/log.h"

namespace {

// Rebuilds 4:1:1 pictures from 4-bit codes that index three 16-entry delta tables at the head of
// each packet. Every packet brings its own tables and every row restarts from absolute values, so
// nothing carries over between packets or rows. The picture kept in the session state is set up at
// init, acquired again per packet and released at close.
struct CreativeYuvState {
    Picture picture;
};

int cyuv_init(CodecSession *session) {
    still_image_init(session, &static_cast<CreativeYuvState *>(session->private_state)->picture);
    // Three bytes always cover four columns, and the decode loop writes whole groups only, so a
    // width with a remainder is turned away here.
    if (session->width % 4) {
        log_message(session, LogLevel::Error, "cyuv: the width %d is not a multiple of 4\n", session->width);
        return -1;
    }
    session->pixel_layout = PixelLayout::Planar411;
    return 0;
}

int cyuv_close(CodecSession *session) {
    still_image_release(session, &static_cast<CreativeYuvState *>(session->private_state)->picture);
    return 0;
}

int cyuv_decode(CodecSession *session, void *out, int *got, const uint8_t *packet, int size) {
    auto *s = static_cast<CreativeYuvState *>(session->private_state);
    const int w = session->width, h = session->height;
    // A 320x240 packet holds 320 * 3 / 4 * 240 + 48 = 57648 bytes. The loops below read src
    // without further checks and rely on this length.
    const int64_t expected = int64_t(w) * 3 / 4 * h + 48;
    if (size != expected) {
        log_message(session, LogLevel::Error, "cyuv: %d bytes, %lld expected\n", size, (long long)expected);
        return -1;
    }
    if (still_image_acquire(session, &s->picture, w, h, "cyuv") < 0) return -1;
    Picture &p = s->picture;
    const uint8_t *yd = packet, *ud = packet + 16, *vd = packet + 32;
    const uint8_t *src = packet + 48;
    for (int y = 0; y < h; y++) {
        uint8_t *luma = p.planes[0] + ptrdiff_t(y) * p.line_sizes[0];
        uint8_t *u = p.planes[1] + ptrdiff_t(y) * p.line_sizes[1];
        uint8_t *v = p.planes[2] + ptrdiff_t(y) * p.line_sizes[2];
        // y3 hands the last luminance of one group to the next, while cu and cv run on along the
        // row.
        uint8_t y3 = 0, cu = 0, cv = 0;
        for (int x = 0; x < w; x += 4, src += 3) {
            uint8_t y0, y1;
            if (x == 0) {
                // With no left neighbour, the nibble itself becomes the high half of the sample: 9
                // gives 0x90. Only y1 to y3 of this group use the table.
                cu = src[0] & 0xF0;
                y0 = uint8_t((src[0] & 0x0F) << 4);
                cv = src[1] & 0xF0;
            } else {
                // Table entries are unsigned bytes, so a downward step relies on wrapping: 0x10 +
                // 0xF8 gives 0x08.
                cu = uint8_t(cu + ud[src[0] >> 4]);
                y0 = uint8_t(y3 + yd[src[0] & 15]);
                cv = uint8_t(cv + vd[src[1] >> 4]);
            }
            y1 = uint8_t(y0 + yd[src[1] & 15]);
            const uint8_t y2 = uint8_t(y1 + yd[src[2] & 15]);
            // The third byte is taken low nibble first; its high nibble belongs to the rightmost
            // column.
            y3 = uint8_t(y2 + yd[src[2] >> 4]);
            luma[x] = y0, luma[x + 1] = y1, luma[x + 2] = y2, luma[x + 3] = y3;
            u[x / 4] = cu, v[x / 4] = cv;
        }
    }
    still_image_output(&p, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec cyuv_decoder = {"cyuv", MediaType::Video, CodecIdentifier::CreativeYuv, int32_t(sizeof(CreativeYuvState)),
                      cyuv_init, nullptr, cyuv_close, cyuv_decode, 0, nullptr, nullptr, nullptr, nullptr};
