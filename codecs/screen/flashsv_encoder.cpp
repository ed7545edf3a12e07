// Flash Screen Video encoding in 64x64 blocks: a block is coded when any
// byte changed since the last coded picture, or on key frames. Each block's
// zlib stream gets zlib's worst-case room and every length is checked
// against the caller's buffer; a frame that fails leaves the encoder as it
// was.
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/flashsv.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Codes BGR24 pictures as 64x64 blocks, bottom row of blocks first, each with a 16-bit length and
// its own zlib stream. Every block is packed into block_buffer and compared with the previous
// picture on the way; an unchanged one is written as length zero unless a key frame is forced.
// Only when all blocks have been written does the new picture replace the previous one, so a
// failed frame does not disturb the reference for the next.
constexpr int BLOCK = 64;

int flashsv_encoder_close(CodecSession *session) {
    auto *s = static_cast<FlashScreenEncoderState *>(session->private_state);
    memory_free_and_clear(&s->block_buffer);
    memory_free_and_clear(&s->compressed);
    memory_free_and_clear(&s->previous);
    return 0;
}

int flashsv_encoder_init_steps(CodecSession *session) {
    auto *s = static_cast<FlashScreenEncoderState *>(session->private_state);
    s->session = session;
    const int w = session->width, h = session->height;
    // The header has 12 bits for each dimension, and 4095 is the largest value they hold; a larger
    // one would spill into the block size bits.
    if (w > FLASHSV_MAX_SIZE || h > FLASHSV_MAX_SIZE) {
        log_message(session, LogLevel::Error, "flashsv: pictures of %dx%d are larger than %d\n", w, h,
                    FLASHSV_MAX_SIZE);
        return -1;
    }
    if (image_check_dimensions(session, w, h) < 0) return -1;
    if (session->pixel_layout != PixelLayout::Bgr24) {
        log_message(session, LogLevel::Error, "flashsv: only BGR24 pictures can be coded\n");
        return -1;
    }
    s->last_key_frame = 0;
    s->image_width = w, s->image_height = h;
    s->block_buffer = static_cast<uint8_t *>(memory_alloc_zeroed(3 * 256 * 256));
    // Room for the worst case of a full block of 3 * 64 * 64 = 12288 raw bytes, so compress2
    // should not run out of space even on noise.
    s->compressed_size = int32_t(compressBound(uLong(3 * BLOCK * BLOCK)));
    s->compressed = static_cast<uint8_t *>(memory_alloc(size_t(s->compressed_size)));
    if (!s->block_buffer || !s->compressed) {
        log_message(session, LogLevel::Error, "flashsv: no memory for a block\n");
        return -1;
    }
    session->coded_picture = &s->picture;
    return 0;
}

int flashsv_encoder_init(CodecSession *session) {
    const int r = flashsv_encoder_init_steps(session);
    // Frees whichever of the buffers was already allocated.
    if (r < 0) flashsv_encoder_close(session);
    return r;
}

int flashsv_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    auto *s = static_cast<FlashScreenEncoderState *>(session->private_state);
    const auto *p = static_cast<const Picture *>(in);
    // Without an input picture there is nothing held back to flush, so zero bytes are returned.
    if (!p) return 0;
    // The picture type and key flag are set on this copy, since the caller's picture is const.
    s->picture = *p;
    const int w = s->image_width, h = s->image_height;
    bool force_key = false;
    if (session->frame_count == 0 || !s->previous) {
        memory_free_and_clear(&s->previous);
        s->previous = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(w) * h * 3));
        if (!s->previous) {
            log_message(session, LogLevel::Error, "flashsv: no memory for the previous picture\n");
            return -1;
        }
        // The fresh reference is all zeros, which is not what a decoder is known to hold. Without
        // the forced key, black blocks would compare equal and be skipped.
        force_key = true;
    }
    // With an interval of 50 and the last key frame at 100, frame 150 is forced. An interval of
    // zero or less turns this off.
    if (session->key_interval > 0 && session->frame_count >= s->last_key_frame + session->key_interval)
        force_key = true;
    if (int64_t(w) * 3 * h > out_size) {
        log_message(session, LogLevel::Error, "flashsv: %d bytes of output room, a picture needs %lld\n", out_size,
                    static_cast<long long>(int64_t(w) * 3 * h));
        return -1;
    }
    // The 3 in the top half stands for (3 + 1) * 16 = 64 pixel blocks, and the low half takes the
    // top 4 bits of the size: a height of 600, 0x258, gives 0x32 0x58.
    out[0] = uint8_t(0x30 | w >> 8), out[1] = uint8_t(w);
    out[2] = uint8_t(0x30 | h >> 8), out[3] = uint8_t(h);
    int64_t pos = 4;
    bool skipped = false;
    const int columns = w / BLOCK + (w % BLOCK ? 1 : 0), rows = h / BLOCK + (h % BLOCK ? 1 : 0);
    for (int row = 0; row < rows; row++)
        for (int column = 0; column < columns; column++) {
            // Full last column and top row when the size is a multiple of 64.
            const int cw = column == columns - 1 && w % BLOCK ? w % BLOCK : BLOCK;
            const int ch = row == rows - 1 && h % BLOCK ? h % BLOCK : BLOCK;
            // Gathers the XOR of every byte pair, so it stays zero only if the whole block is
            // identical.
            unsigned changed = 0;
            uint8_t *b = s->block_buffer;
            for (int k = 0; k < ch; k++, b += 3 * cw) {
                // Rows are taken from the bottom line of the block upwards, the order in which the
                // decoder puts them back.
                const int y = h - 1 - (row * BLOCK + k);
                const uint8_t *src = p->planes[0] + ptrdiff_t(y) * p->line_sizes[0] + 3 * column * BLOCK;
                const uint8_t *old = s->previous + (size_t(y) * w + size_t(column) * BLOCK) * 3;
                // Copied even if the block turns out unchanged, since that is known only after its
                // last row. Rows are packed at 3 * cw bytes, without the gaps of the source lines.
                std::memcpy(b, src, size_t(3) * cw);
                for (int i = 0; i < 3 * cw; i++) changed |= src[i] ^ old[i];
            }
            if (!changed && !force_key) {
                if (out_size - pos < 2) {
                    log_message(session, LogLevel::Error, "flashsv: the frame does not fit in %d bytes\n", out_size);
                    return -1;
                }
                out[pos] = out[pos + 1] = 0;
                pos += 2;
                // One skipped block is enough to make this a predicted frame.
                skipped = true;
                continue;
            }
            // Set anew for each block, because compress2 takes the room available here and
            // overwrites it with the length produced.
            uLongf size = uLongf(s->compressed_size);
            const int r = compress2(s->compressed, &size, s->block_buffer, uLong(3 * cw * ch), 9);
            // The length field has only 16 bits. A full block is 12288 raw bytes, so its stream
            // normally stays far below that limit.
            if (r != Z_OK || size > 0xFFFF) {
                log_message(session, LogLevel::Error, "flashsv: block %d, %d could not be compressed (%d)\n", column,
                            row, r);
                return -1;
            }
            // Checked per block because incompressible pixels come out of zlib slightly larger
            // than they went in, and each block adds 2 length bytes.
            if (int64_t(out_size) - pos < int64_t(size) + 2) {
                log_message(session, LogLevel::Error, "flashsv: the frame does not fit in %d bytes\n", out_size);
                return -1;
            }
            out[pos] = uint8_t(size >> 8), out[pos + 1] = uint8_t(size);
            std::memcpy(out + pos + 2, s->compressed, size);
            pos += 2 + int64_t(size);
        }
    // The frame is out: the next is compared with it.
    for (int y = 0; y < h; y++)
        std::memcpy(s->previous + size_t(y) * w * 3, p->planes[0] + ptrdiff_t(y) * p->line_sizes[0], size_t(w) * 3);
    // Decided by what was written and not by force_key: if every block happened to change, the
    // frame depends on no earlier one and also restarts the key interval.
    if (!skipped) {
        s->picture.picture_type = PictureType::Intra;
        s->picture.is_key = 1;
        s->last_key_frame = session->frame_count;
        log_message(session, LogLevel::Debug, "flashsv: key frame at %d\n", session->frame_count);
    } else {
        s->picture.picture_type = PictureType::Predicted;
        s->picture.is_key = 0;
    }
    session->coded_picture = &s->picture;
    return int(pos);
}

// The same single layout that init insists on.
constexpr int32_t layouts[] = {PixelLayout::Bgr24, -1};

}  // namespace

// Entries are positional: the encode function sits between init and close, and the decode slot
// after close is null, the reverse of flashsv_decoder.
Codec flashsv_encoder = {"flashsv",
                         MediaType::Video,
                         CodecIdentifier::FlashScreenVideo,
                         int32_t(sizeof(FlashScreenEncoderState)),
                         flashsv_encoder_init,
                         flashsv_encoder_encode_picture,
                         flashsv_encoder_close,
                         nullptr,
                         0,
                         nullptr,
                         nullptr,
                         nullptr,
                         layouts};
