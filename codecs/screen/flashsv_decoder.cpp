// Flash Screen Video decoding: coded blocks are inflated into the decoder's
// own copy of the screen, which is copied whole into each output picture.
// Size words and block data are read only while the packet holds them.
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/screen/flashsv.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Inflates the changed blocks of each packet into a private copy of the screen, then copies that
// screen into an output picture. Init starts one zlib stream that inflate_block resets and reuses
// for every block, and close ends it. The block buffer and the screen are allocated when a packet
// first tells their sizes, and they live on between packets. Because unchanged blocks are simply
// left alone in the screen, packets have to be decoded in order.
int flashsv_decoder_init_steps(CodecSession *session) {
    auto *s = static_cast<FlashScreenDecoderState *>(session->private_state);
    s->session = session;
    std::memset(&s->stream, 0, sizeof s->stream);
    const int r = inflateInit(&s->stream);
    if (r != Z_OK) {
        log_message(session, LogLevel::Error, "flashsv: the inflate stream could not be started (%d)\n", r);
        return -1;
    }
    s->stream_ready = 1;
    session->pixel_layout = PixelLayout::Bgr24;
    still_image_init(session, &s->picture);
    return 0;
}

int flashsv_decoder_close(CodecSession *session) {
    auto *s = static_cast<FlashScreenDecoderState *>(session->private_state);
    // The flag is set only after inflateInit succeeds, so close can also run after a failed init
    // without ending a stream that never started.
    if (s->stream_ready) inflateEnd(&s->stream);
    s->stream_ready = 0;
    still_image_release(session, &s->picture);
    memory_free_and_clear(&s->block_buffer);
    memory_free_and_clear(&s->screen);
    return 0;
}

int flashsv_decoder_init(CodecSession *session) {
    const int r = flashsv_decoder_init_steps(session);
    // Undoes a partly finished init; the close function copes with whichever steps were reached.
    if (r < 0) flashsv_decoder_close(session);
    return r;
}

// Inflates one block into block_buffer, starting from a reset stream so that no block depends on
// another. Failures are logged and not returned, so the caller carries on with the rest of the
// packet.
void inflate_block(FlashScreenDecoderState *s, const uint8_t *data, int size, int column, int row) {
    z_stream *zs = &s->stream;
    int r = inflateReset(zs);
    if (r != Z_OK)
        log_message(s->session, LogLevel::Error, "flashsv: block %d, %d: the inflate stream could not be reset\n",
                    column, row);
    zs->next_in = const_cast<Bytef *>(data);
    zs->avail_in = uInt(size);
    zs->next_out = s->block_buffer;
    // Output room is one full block, 64 * 64 * 3 = 12288 bytes for 64x64, so an oversized stream
    // stops there and cannot run past the buffer.
    zs->avail_out = uInt(s->block_capacity) * 3;
    r = inflate(zs, Z_FINISH);
    if (r == Z_DATA_ERROR) {
        log_message(s->session, LogLevel::Error, "flashsv: block %d, %d: damaged zlib data, resynchronising\n", column,
                    row);
        // Skips ahead to a possible flush point in the remaining input and tries once more from
        // there.
        inflateSync(zs);
        r = inflate(zs, Z_FINISH);
    }
    if (r != Z_OK && r != Z_STREAM_END)
        log_message(s->session, LogLevel::Error, "flashsv: block %d, %d could not be inflated (%d)\n", column, row, r);
}

int flashsv_decoder_decode_packet(CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
    auto *s = static_cast<FlashScreenDecoderState *>(session->private_state);
    *got = 0;
    // An empty packet is no error: got stays 0 and no picture comes out.
    if (in_size == 0) return 0;
    if (in_size < 4) {
        log_message(session, LogLevel::Error, "flashsv: a packet of %d bytes has no header\n", in_size);
        return -1;
    }
    // Each pair of bytes holds a block size in its top 4 bits and a 12-bit picture size below:
    // 0x33 0x20 means blocks of (3 + 1) * 16 = 64 and a width of 0x320 = 800.
    const int bw = ((in[0] >> 4) + 1) * 16, bh = ((in[2] >> 4) + 1) * 16;
    const int w = (in[0] & 0x0F) << 8 | in[1], h = (in[2] & 0x0F) << 8 | in[3];
    s->block_width = bw, s->block_height = bh, s->image_width = w, s->image_height = h;
    if (s->block_capacity < bw * bh) {
        memory_free_and_clear(&s->block_buffer);
        s->block_buffer = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(bw) * bh * 3));
        if (!s->block_buffer) {
            s->block_capacity = 0;
            log_message(session, LogLevel::Error, "flashsv: no memory for blocks of %dx%d\n", bw, bh);
            return -1;
        }
    }
    // Follows the current block size even when it shrinks, because inflate_block takes its output
    // limit from it. A larger buffer is then kept, but the next bigger size allocates afresh.
    s->block_capacity = bw * bh;
    // A session opened without dimensions takes them from its first packet; after that every
    // packet has to agree with them.
    if (session->width == 0 && session->height == 0) codec_session_set_dimensions(session, w, h);
    if (session->width != w || session->height != h) {
        log_message(session, LogLevel::Error, "flashsv: the picture size changed\n");
        log_message(session, LogLevel::Error, "flashsv: the session has %dx%d, the packet %dx%d\n", session->height,
                    session->width, h, w);
        return -1;
    }
    if (image_check_dimensions(session, w, h) < 0) return -1;
    // A new screen starts zeroed, so blocks not yet coded show as black.
    if (s->screen_width != w || s->screen_height != h) {
        memory_free_and_clear(&s->screen);
        s->screen = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(w) * h * 3));
        if (!s->screen) {
            log_message(session, LogLevel::Error, "flashsv: no memory for a %dx%d screen\n", w, h);
            s->screen_width = s->screen_height = 0;
            return -1;
        }
        s->screen_width = w, s->screen_height = h;
    }
    // Partial blocks count too: a width of 100 with 64-pixel blocks gives 2 columns, the last one
    // 36 wide.
    const int columns = w / bw + (w % bw ? 1 : 0), rows = h / bh + (h % bh ? 1 : 0);
    log_message(session, LogLevel::Debug, "flashsv: %dx%d in blocks of %dx%d: %d columns, %d rows, remainders %d, %d\n",
                w, h, bw, bh, w / bw, h / bh, w % bw, h % bh);
    int pos = 4;
    for (int row = 0; row < rows; row++)
        for (int column = 0; column < columns; column++) {
            const int cw = column == columns - 1 && w % bw ? w % bw : bw;
            const int ch = row == rows - 1 && h % bh ? h % bh : bh;
            if (in_size - pos < 2) {
                log_message(session, LogLevel::Error, "flashsv: the packet of %d bytes ends at block %d, %d\n", in_size,
                            column, row);
                // Blocks inflated before this point stay in the screen, though no picture is
                // output for this packet.
                return -1;
            }
            // The length is 16 bits, high byte first, and does not count its own two bytes.
            const int size = in[pos] << 8 | in[pos + 1];
            pos += 2;
            // Length zero marks an unchanged block, whose pixels are already in the screen.
            if (!size) continue;
            // Compared with what is left, so inflate never gets input beyond the packet.
            if (size > in_size - pos) {
                log_message(session, LogLevel::Error, "flashsv: block %d, %d claims %d bytes, %d are left\n", column,
                            row, size, in_size - pos);
                return -1;
            }
            inflate_block(s, in + pos, size, column, row);
            // Block rows from the block's bottom row up.
            for (int k = 0; k < ch; k++) {
                const int y = h - 1 - (row * bh + k);
                // Rows in the buffer are packed at the block's real width cw, which is less than
                // bw in a partial last column.
                std::memcpy(s->screen + (size_t(y) * w + size_t(column) * bw) * 3, s->block_buffer + size_t(k) * cw * 3,
                            size_t(cw) * 3);
            }
            pos += size;
        }
    // Left-over bytes are only reported; the picture is still output.
    if (pos != in_size)
        log_message(session, LogLevel::Error, "flashsv: %d of the packet's %d bytes were read\n", pos, in_size);
    // The output picture is acquired only once all blocks are in. It is copied row by row because
    // its line size may differ from the screen's w * 3.
    if (still_image_acquire(session, &s->picture, w, h, "flashsv") < 0) return -1;
    for (int y = 0; y < h; y++)
        std::memcpy(s->picture.planes[0] + ptrdiff_t(y) * s->picture.line_sizes[0], s->screen + size_t(y) * w * 3,
                    size_t(w) * 3);
    still_image_output(&s->picture, static_cast<Picture *>(out), got);
    return in_size;
}

}  // namespace

Codec flashsv_decoder = {"flashsv",
                         MediaType::Video,
                         CodecIdentifier::FlashScreenVideo,
                         int32_t(sizeof(FlashScreenDecoderState)),
                         flashsv_decoder_init,
                         nullptr,
                         flashsv_decoder_close,
                         flashsv_decoder_decode_packet,
                         0,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr};
