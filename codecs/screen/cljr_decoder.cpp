// Each group of 4 pixels is one big-endian word: four 5-bit luminance
// values for columns x + 3 down to x, then 6 bits of each chroma plane.
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/screen/cljr.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Unpacks 32-bit words into planar 4:1:1 pictures, one word giving four luminance samples and one
// sample of each chroma plane. The picture prepared at init is acquired again for each packet,
// filled row by row, passed on through still_image_output and released at close. No sample is
// predicted from another, so each packet decodes on its own.
struct CljrState {
    Picture picture;
};

int cljr_init(CodecSession *session) {
    still_image_init(session, &static_cast<CljrState *>(session->private_state)->picture);
    session->pixel_layout = PixelLayout::Planar411;
    return 0;
}

int cljr_close(CodecSession *session) {
    still_image_release(session, &static_cast<CljrState *>(session->private_state)->picture);
    return 0;
}

int cljr_decode(CodecSession *session, void *out, int *got, const uint8_t *packet, int size) {
    auto *s = static_cast<CljrState *>(session->private_state);
    const int w = session->width, h = session->height;
    // Rounds up because a row ends on a whole word: 6 columns take 2 words, so 8 bytes.
    const int groups = (w + 3) / 4;
    const int64_t needed = int64_t(groups) * 4 * h;
    // Only a short packet is refused; bytes beyond the needed ones are ignored, and the return
    // value still reports the whole packet as used.
    if (size < needed) {
        log_message(session, LogLevel::Error, "cljr: %d bytes, a %dx%d picture needs %lld\n", size, w, h,
                    (long long)needed);
        return -1;
    }
    if (still_image_acquire(session, &s->picture, w, h, "cljr") < 0) return -1;
    Picture &p = s->picture;
    const uint8_t *src = packet;
    for (int y = 0; y < h; y++) {
        uint8_t *luma = p.planes[0] + ptrdiff_t(y) * p.line_sizes[0];
        uint8_t *u = p.planes[1] + ptrdiff_t(y) * p.line_sizes[1];
        uint8_t *v = p.planes[2] + ptrdiff_t(y) * p.line_sizes[2];
        for (int g = 0; g < groups; g++, src += 4) {
            const uint32_t word = load_be32(src);
            // The top five bits belong to the rightmost column: i = 0 shifts by 27 and fills 4 * g
            // + 3, i = 3 shifts by 12 and fills 4 * g. The largest value, 31, becomes 248.
            for (int i = 0; i < 4; i++) luma[4 * g + 3 - i] = uint8_t(((word >> (27 - 5 * i)) & 31) << 3);
            u[g] = uint8_t(((word >> 6) & 63) << 2);
            v[g] = uint8_t((word & 63) << 2);
        }
    }
    still_image_output(&p, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec cljr_decoder = {"cljr", MediaType::Video, CodecIdentifier::Cljr, int32_t(sizeof(CljrState)), cljr_init, nullptr,
                      cljr_close, cljr_decode, 0, nullptr, nullptr, nullptr, nullptr};
