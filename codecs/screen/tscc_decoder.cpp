// TSCC decoding: inflate, then run the bitmap run-length code over the
// decoder's own copy of the frame. Every code is read only while the
// inflated bytes hold it, and drawn only inside the frame.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/screen/tscc.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Serves both the normal close and the cleanup after a failed init, so it must cope with a
// half-built state. stream_ready keeps inflateEnd away from a stream that was never started, and
// clearing it prevents a second end.
int tscc_decoder_close(CodecSession *session) {
    auto *s = static_cast<TsccDecoderState *>(session->private_state);
    memory_free_and_clear(&s->work);
    still_image_release(session, &s->picture);
    if (s->stream_ready) inflateEnd(&s->stream);
    s->stream_ready = 0;
    memory_free_and_clear(&s->screen);
    return 0;
}

// Returns -1 at the first step that fails and leaves what was already set up; tscc_decoder_init
// then cleans up.
int tscc_decoder_init_steps(CodecSession *session) {
    auto *s = static_cast<TsccDecoderState *>(session->private_state);
    s->session = session;
    s->height = session->height;
    // Done before the first possible failure, because the cleanup releases this picture.
    still_image_init(session, &s->picture);
    const int w = session->width, h = session->height;
    if (image_check_dimensions(session, w, h) < 0) return -1;
    // Null allocator fields make zlib use its own default allocation functions.
    std::memset(&s->stream, 0, sizeof s->stream);
    s->bits_per_pixel = session->bits_per_sample;
    switch (s->bits_per_pixel) {
    case 8: session->pixel_layout = PixelLayout::Palette8; break;
    case 16: session->pixel_layout = PixelLayout::Rgb555; break;
    case 24: session->pixel_layout = PixelLayout::Bgr24; break;
    case 32: session->pixel_layout = PixelLayout::Argb32; break;
    default:
        log_message(session, LogLevel::Error, "tscc: a depth of %d bits cannot be decoded\n", s->bits_per_pixel);
        return -1;
    }
    // Room for one frame's inflated code. Each row gets its width times the depth in bits, a byte
    // per started 255 pixels and two for a row end: 100x10 at 8 bits gives (800 + 1 + 2) * 10 + 2
    // = 8032.
    const int64_t work = (int64_t(w) * s->bits_per_pixel + (w + 254) / 255 + 2) * h + 2;
    const int64_t screen = int64_t(w) * h * (s->bits_per_pixel / 8);
    // Both sizes are computed in 64 bits and tested before work is narrowed to int32_t.
    if (work > INT32_MAX || screen > INT32_MAX) {
        log_message(session, LogLevel::Error, "tscc: pictures of %dx%d are too large\n", w, h);
        return -1;
    }
    s->work_size = int32_t(work);
    s->work = static_cast<uint8_t *>(memory_alloc(size_t(work)));
    // Zeroed, so pixels skipped by the very first frame have a defined value.
    s->screen = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(screen)));
    if (!s->work || !s->screen) {
        log_message(session, LogLevel::Error, "tscc: no memory for pictures of %dx%d\n", w, h);
        return -1;
    }
    const int r = inflateInit(&s->stream);
    if (r != Z_OK) {
        log_message(session, LogLevel::Error, "tscc: the inflate stream could not be started (%d)\n", r);
        return -1;
    }
    s->stream_ready = 1;
    return 0;
}

int tscc_decoder_init(CodecSession *session) {
    const int r = tscc_decoder_init_steps(session);
    if (r < 0) tscc_decoder_close(session);
    return r;
}

// Runs the code of n inflated bytes over the screen.
void draw(TsccDecoderState *s, const uint8_t *code, int64_t n, int w) {
    const int bpp = s->bits_per_pixel / 8;
    const int64_t stride = int64_t(w) * bpp, end = stride * s->height;
    // Drawing starts at the bottom row, as the code runs upwards while the screen is stored
    // top-down.
    int64_t row = s->height - 1, column = 0, i = 0;
    auto position = [&] { return row * stride + column * bpp; };
    for (;;) {
        if (n - i < 2) break;
        const int count = code[i], kind = code[i + 1];
        if (count) {
            // Only the count is stepped over: in a run, the byte read as kind is already the first
            // byte of the pixel.
            i += 1;
            if (n - i < bpp) break;
            const uint8_t *pixel = code + i;
            i += bpp;
            const int64_t at = position();
            // Row and column are never negative here, so only the end needs a test. A run that
            // would pass it is dropped without moving the column, and reading goes on after its
            // pixel.
            if (at + int64_t(count) * bpp <= end) {
                for (int k = 0; k < count; k++) std::memcpy(s->screen + at + int64_t(k) * bpp, pixel, size_t(bpp));
                column += count;
            }
            continue;
        }
        i += 2;
        if (kind == 0) {
            // End of row. Moving above the top row finishes the frame without the error below.
            if (--row < 0) return;
            column = 0;
        } else if (kind == 1) {
            // The end marker returns directly; the breaks, taken when the bytes run out, lead to
            // the message after the loop.
            return;
        } else if (kind == 2) {
            if (n - i < 2) break;
            // A jump: right by the first byte, up by the second. The pixels passed over keep the
            // previous frame.
            column += code[i];
            row -= code[i + 1];
            i += 2;
            if (row < 0) return;
        } else {
            // Kinds from 3 up copy that many literal pixels. At 8 bits an odd count is padded to
            // an even length, so 5 pixels take 6 bytes. If the pad is absent at the very end, n -
            // i becomes -1 and the test at the loop's head stops the walk.
            const int64_t bytes = int64_t(kind) * bpp, pad = bpp == 1 ? (kind & 1) : 0;
            if (n - i < bytes) break;
            const int64_t at = position();
            if (at + bytes <= end) {
                std::memcpy(s->screen + at, code + i, size_t(bytes));
                column += kind;
            }
            i += bytes + pad;
        }
    }
    log_message(s->session, LogLevel::Error, "tscc: the frame's code ends without an end marker\n");
}

int tscc_decoder_decode_packet(CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
    auto *s = static_cast<TsccDecoderState *>(session->private_state);
    *got = 0;
    const int w = session->width, h = s->height;
    // Each packet is a complete zlib stream of its own; the reset reuses the allocated state.
    int r = inflateReset(&s->stream);
    if (r != Z_OK) {
        log_message(session, LogLevel::Error, "tscc: the inflate stream could not be reset (%d)\n", r);
        return -1;
    }
    s->stream.next_in = const_cast<Bytef *>(in);
    s->stream.avail_in = uInt(in_size);
    s->stream.next_out = s->work;
    s->stream.avail_out = uInt(s->work_size);
    // Z_FINISH asks for the whole stream in one call. One that is cut short or does not fit in
    // work gives Z_BUF_ERROR, which fails below.
    r = inflate(&s->stream, Z_FINISH);
    // Corrupt data is not treated as a failure: nothing is drawn, and the unchanged screen goes
    // out again as this frame.
    if (r != Z_DATA_ERROR) {
        if (r != Z_OK && r != Z_STREAM_END) {
            log_message(session, LogLevel::Error, "tscc: the frame could not be inflated (%d)\n", r);
            return -1;
        }
        draw(s, s->work, int64_t(s->stream.total_out), w);
    }
    if (still_image_acquire(session, &s->picture, w, h, "tscc") < 0) return -1;
    s->picture.is_reference = 1;
    const int bpp = s->bits_per_pixel / 8;
    // Copied row by row because screen rows have no padding, while the picture's rows are
    // line_sizes[0] apart.
    for (int y = 0; y < h; y++)
        std::memcpy(s->picture.planes[0] + ptrdiff_t(y) * s->picture.line_sizes[0], s->screen + int64_t(y) * w * bpp,
                    size_t(w) * bpp);
    s->picture.palette_has_changed = 0;
    if (session->pixel_layout == PixelLayout::Palette8) {
        // Without the container's palette, the last one stays (black at first).
        PaletteUpdate *update = session->palette_control;
        if (update) {
            std::memcpy(s->palette, update->palette, sizeof s->palette);
            // The colours are copied whether or not this flag is set; it only decides if the
            // picture reports a change. Clearing it keeps the next frame from reporting the same
            // change again.
            if (update->palette_changed) {
                s->picture.palette_has_changed = 1;
                update->palette_changed = 0;
            }
        }
        std::memcpy(s->picture.planes[1], s->palette, sizeof s->palette);
    }
    still_image_output(&s->picture, static_cast<Picture *>(out), got);
    return in_size;
}

}  // namespace

Codec tscc_decoder = {"tscc",
                      MediaType::Video,
                      CodecIdentifier::Tscc,
                      int32_t(sizeof(TsccDecoderState)),
                      tscc_decoder_init,
                      nullptr,
                      tscc_decoder_close,
                      tscc_decoder_decode_packet,
                      0,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};
