// CamStudio decoding: decompress bytes 2 on into unpacked, then copy (key
// frames) or add (others) its rows, bottom row first, into the decoder's own
// frame, which is copied whole into each output picture. A frame that does
// not decompress whole is refused: adding what an earlier frame left in the
// buffer would spoil the picture until the next key frame.
#include <zlib.h>

#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/screen/camstudio.h"
#include "util/log.h"
#include "util/lzo.h"
#include "util/memory.h"

namespace {

// Also cleans up after a failed init, so it has to cope with buffers that were not allocated yet.
int camstudio_decoder_close(CodecSession *session) {
    auto *s = static_cast<CamStudioDecoderState *>(session->private_state);
    memory_free_and_clear(&s->unpacked);
    memory_free_and_clear(&s->screen);
    still_image_release(session, &s->picture);
    return 0;
}

// Returns on an error without freeing anything; camstudio_decoder_init does that in one place.
int camstudio_decoder_init_steps(CodecSession *session) {
    auto *s = static_cast<CamStudioDecoderState *>(session->private_state);
    // Comes before the first possible failure, because the close that follows one releases this
    // picture.
    still_image_init(session, &s->picture);
    const int w = session->width, h = session->height;
    if (image_check_dimensions(session, w, h) < 0) return -1;
    s->bits_per_pixel = session->bits_per_sample;
    switch (s->bits_per_pixel) {
    case 16: session->pixel_layout = PixelLayout::Rgb555; break;
    case 24: session->pixel_layout = PixelLayout::Bgr24; break;
    case 32: session->pixel_layout = PixelLayout::Argb32; break;
    default:
        log_message(session, LogLevel::Error, "camstudio: a depth of %d bits cannot be decoded\n", s->bits_per_pixel);
        return -1;
    }
    // Rows are packed without padding: 5 pixels of 24 bits take 15 bytes. The 64-bit product keeps
    // large dimensions from overflowing before the limit is tested.
    const int64_t row_bytes = int64_t(s->bits_per_pixel) * w / 8, frame = row_bytes * h;
    // Counts the 12 spare bytes too, so that the buffer size as well as frame_size fits in 32
    // bits.
    if (frame + 12 > INT32_MAX) {
        log_message(session, LogLevel::Error, "camstudio: pictures of %dx%d are too large\n", w, h);
        return -1;
    }
    s->row_bytes = int32_t(row_bytes);
    s->height = h;
    s->frame_size = int32_t(frame);
    s->unpacked = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(frame) + 12));
    // Zeroed so that a difference frame arriving before any key frame adds to black and not to
    // undefined memory.
    s->screen = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(frame)));
    if (!s->unpacked || !s->screen) {
        log_message(session, LogLevel::Error, "camstudio: no memory for frames of %lld bytes\n",
                    static_cast<long long>(frame));
        return -1;
    }
    return 0;
}

int camstudio_decoder_init(CodecSession *session) {
    const int r = camstudio_decoder_init_steps(session);
    if (r < 0) camstudio_decoder_close(session);
    return r;
}

int camstudio_decoder_decode_packet(CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
    auto *s = static_cast<CamStudioDecoderState *>(session->private_state);
    *got = 0;
    // The data starts at byte 2, so a shorter packet would make the input length negative.
    if (in_size < 2) {
        log_message(session, LogLevel::Error, "camstudio: a packet of %d bytes has no header\n", in_size);
        return -1;
    }
    // Bit 0 marks a key frame and bits 1 to 3 hold the method: a first byte of 3 is a key frame
    // packed with zlib, 2 a difference frame packed with zlib.
    const bool key = in[0] & 1;
    const int method = (in[0] >> 1) & 7;
    if (method == 0) {
        // room goes in as the space available and comes back as the bytes left unfilled, so
        // anything but 0 means the frame is incomplete.
        int room = s->frame_size, left = in_size - 2;
        const int r = lzo1x_decode(s->unpacked, &room, in + 2, &left);
        if (r || room) {
            log_message(session, LogLevel::Error, "camstudio: the LZO data is damaged (%d, %d bytes short)\n", r, room);
            return -1;
        }
    } else if (method == 1) {
        // Here room comes back as the bytes written. A valid stream that is merely too short still
        // returns Z_OK, so the length has to be compared as well.
        uLongf room = uLongf(s->frame_size);
        const int r = uncompress(s->unpacked, &room, in + 2, uLong(in_size - 2));
        if (r != Z_OK || room != uLongf(s->frame_size)) {
            log_message(session, LogLevel::Error, "camstudio: the zlib data is damaged (%d)\n", r);
            return -1;
        }
    } else {
        log_message(session, LogLevel::Error, "camstudio: compression method %d is unknown\n", method);
        return -1;
    }
    const uint8_t *src = s->unpacked;
    for (int r = 0; r < s->height; r++, src += s->row_bytes) {
        // The first unpacked row is the bottom one: with a height of 3, row 0 goes to screen row
        // 2.
        uint8_t *row = s->screen + int64_t(s->height - 1 - r) * s->row_bytes;
        if (key) {
            std::memcpy(row, src, size_t(s->row_bytes));
        } else {
            // Adds each byte modulo 256, so 250 + 10 gives 4. No carry passes to the next byte,
            // even for 16-bit pixels.
            for (int i = 0; i < s->row_bytes; i++) row[i] = uint8_t(row[i] + src[i]);
        }
    }
    // Acquired only after screen is up to date: if no picture can be had, this frame is lost, but
    // later differences still add to the right contents.
    if (still_image_acquire(session, &s->picture, session->width, s->height, "camstudio") < 0) return -1;
    s->picture.is_reference = 1;
    s->picture.is_key = key;
    s->picture.picture_type = key ? PictureType::Intra : PictureType::Predicted;
    // Copied row by row, since the picture's line size may differ from row_bytes.
    for (int y = 0; y < s->height; y++)
        std::memcpy(s->picture.planes[0] + ptrdiff_t(y) * s->picture.line_sizes[0],
                    s->screen + int64_t(y) * s->row_bytes, size_t(s->row_bytes));
    still_image_output(&s->picture, static_cast<Picture *>(out), got);
    return in_size;
}

}  // namespace

Codec camstudio_decoder = {"camstudio",
                           MediaType::Video,
                           CodecIdentifier::CamStudio,
                           int32_t(sizeof(CamStudioDecoderState)),
                           camstudio_decoder_init,
                           nullptr,
                           camstudio_decoder_close,
                           camstudio_decoder_decode_packet,
                           0,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};
