/*
 * Decodes an uncompressed picture of 16-bit pixels from one packet. ptx_decode reads little-endian
 * header fields, checks that the pixels they describe end within the packet, then copies them row
 * by row into the picture held in PtxState. That picture is set up by ptx_init, used again for
 * each packet and released by ptx_close.
 */
#include "codecs/image/ptx_decoder.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

constexpr int HEADER_FIELDS = 14;  // bytes up to and with the depth field
constexpr int USUAL_HEADER_SIZE = 44;

struct PtxState {
    Picture picture;
};

int ptx_init(CodecSession *session) {
    still_image_init(session, &static_cast<PtxState *>(session->private_state)->picture);
    return 0;
}

int ptx_close(CodecSession *session) {
    still_image_release(session, &static_cast<PtxState *>(session->private_state)->picture);
    return 0;
}

int ptx_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<PtxState *>(session->private_state);
    if (size < HEADER_FIELDS) {
        log_message(session, LogLevel::Error, "ptx: %d bytes are too few for a header\n", size);
        return -1;
    }
    const int offset = load_le16(data);
    const int width = load_le16(data + 8);
    const int height = load_le16(data + 10);
    const int depth = load_le16(data + 12);
    // The shift lets depths 16 to 23 through and refuses 15, which gives 1.
    if (depth >> 3 != 2) {
        log_message(session, LogLevel::Error, "ptx: %d bits per pixel\n", depth);
        return -1;
    }
    session->pixel_layout = PixelLayout::Rgb555;
    if (offset != USUAL_HEADER_SIZE)
        log_message(session, LogLevel::Info, "ptx: the pixels start at %d, not %d\n", offset, USUAL_HEADER_SIZE);
    // Computed in 64 bits, because two 16-bit sizes can ask for over 8 billion bytes. A 320x200
    // picture from 44 needs 44 + 128000 = 128044.
    const int64_t need = offset + 2 * int64_t(width) * height;
    if (need > size) {
        log_message(session, LogLevel::Error, "ptx: %dx%d pixels from %d pass the end of the %d-byte file\n", width,
                    height, offset, size);
        return -1;
    }
    if (still_image_acquire(session, &s->picture, width, height, "ptx") < 0) return -1;
    // Rows follow each other without padding in the file but lie line_sizes[0] bytes apart in the
    // picture, hence one copy per row.
    for (int y = 0; y < height; y++)
        std::memcpy(s->picture.planes[0] + ptrdiff_t(y) * s->picture.line_sizes[0],
                    data + offset + int64_t(y) * 2 * width, size_t(2) * width);
    still_image_output(&s->picture, static_cast<Picture *>(out), got);
    // need is at most size here, so the cast keeps its value. Bytes after the pixels are not
    // counted as used.
    return int(need);
}

}  // namespace

Codec ptx_decoder = {"ptx", MediaType::Video, CodecIdentifier::Ptx, int32_t(sizeof(PtxState)), ptx_init, nullptr,
                     ptx_close, ptx_decode, 0, nullptr, nullptr, nullptr, nullptr};
