// ZMBV decoding: a key frame sets the format, block size and zlib stream;
// inter frames move blocks of the previous frame and XOR corrections into
// them. Every payload is checked against what it must hold before it is
// read, so a short or oversized payload is refused instead of read past.
#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/screen/zmbv.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Turns each packet into an RGB24 picture while keeping the decoded frame in the stream's own
// pixel format, because the next inter frame's vectors and XOR corrections refer to those packed
// bytes. zmbv_decoder_decode_packet reads the flags, lets read_key_header set up the format on a
// key frame, has unpack_payload fill work and decoded_length, and then calls the chosen block
// routine, which writes current. The result is converted, and only then do current and previous
// trade places. The pair of routine pointers doubles as the sign that a usable key frame has been
// seen.
int bytes_per_pixel(const ZmbvDecoderState *z) { return z->bits_per_pixel / 8; }

int zmbv_decode_intra(ZmbvDecoderState *z) {
    const uint8_t *src = z->work;
    // Only 8-bit key frames begin with a palette, of 256 entries of 3 bytes. A 320x200 one
    // therefore needs 768 + 64000 = 64768 bytes; a longer payload is accepted and its tail
    // ignored.
    const int64_t palette_bytes = z->format == ZMBV_FORMAT_PAL8 ? 768 : 0;
    if (palette_bytes + z->frame_bytes > z->decoded_length) {
        log_message(z->session, LogLevel::Error, "zmbv: the key frame holds %d bytes, not the %lld of a picture\n",
                    z->decoded_length, static_cast<long long>(palette_bytes + z->frame_bytes));
        return -1;
    }
    if (palette_bytes) {
        std::memcpy(z->palette, src, 768);
        src += 768;
    }
    std::memcpy(z->current, src, size_t(z->frame_bytes));
    return 0;
}

// The XOR bytes an inter frame's vector table asks for.
int64_t xor_bytes_needed(const ZmbvDecoderState *z, const uint8_t *table) {
    const int bpp = bytes_per_pixel(z);
    int64_t total = 0;
    int entry = 0;
    for (int y = 0; y < z->height; y += z->block_height)
        for (int x = 0; x < z->width; x += z->block_width, entry++)
            if (table[2 * entry] & 1)
                total += int64_t(std::min(z->block_height, z->height - y)) * std::min(z->block_width, z->width - x) *
                         bpp;
    return total;
}

// Pixels are moved and corrected byte-wise: a 16- or 32-bit pixel is the
// same whatever its byte order.
int decode_inter(ZmbvDecoderState *z) {
    const int bpp = bytes_per_pixel(z);
    const uint8_t *payload = z->work;
    int64_t offset = 0;
    // The palette change is looked for only in 8-bit streams; in the others flag bit 2 has no
    // effect.
    if (z->format == ZMBV_FORMAT_PAL8 && (z->flags & 2)) offset = 768;
    const int64_t blocks = int64_t(z->blocks_across) * z->blocks_down;
    // Two bytes per block, rounded up to a multiple of four: 5 blocks take 10 bytes, and the
    // corrections start at 12.
    const int64_t table_bytes = (2 * blocks + 3) & ~int64_t(3);
    if (offset + table_bytes > z->decoded_length) {
        log_message(z->session, LogLevel::Error, "zmbv: the inter frame of %d bytes has no room for its %lld vectors\n",
                    z->decoded_length, static_cast<long long>(blocks));
        return -1;
    }
    const uint8_t *table = payload + offset;
    // The table must be known to fit before it is read here. Once this total fits as well, the
    // loops below can run without further checks.
    const int64_t used = offset + table_bytes + xor_bytes_needed(z, table);
    if (used > z->decoded_length) {
        log_message(z->session, LogLevel::Error, "zmbv: the inter frame holds %d bytes, its blocks need %lld\n",
                    z->decoded_length, static_cast<long long>(used));
        return -1;
    }
    // Done after both checks, so a refused frame leaves the palette as it was. The payload holds
    // differences from the current palette, not new colours.
    if (offset)
        for (int i = 0; i < 768; i++) z->palette[i] ^= payload[i];
    const uint8_t *corrections = table + table_bytes;
    const ptrdiff_t stride = ptrdiff_t(z->width) * bpp;
    int entry = 0;
    for (int y = 0; y < z->height; y += z->block_height)
        for (int x = 0; x < z->width; x += z->block_width, entry++) {
            const uint8_t b0 = table[2 * entry], b1 = table[2 * entry + 1];
            const int rows = std::min(z->block_height, z->height - y), cols = std::min(z->block_width, z->width - x);
            // The shift drops the low bit and keeps the sign: FD in hex is -3 and gives -2. In the
            // first byte that low bit is the corrections flag tested below; in the second it is
            // not used.
            const int dx = int8_t(b0) >> 1, dy = int8_t(b1) >> 1;
            for (int r = 0; r < rows; r++) {
                uint8_t *out = z->current + (y + r) * stride + ptrdiff_t(x) * bpp;
                const int sy = y + r + dy;
                if (sy < 0 || sy >= z->height) {
                    // A source row outside the previous picture counts as zeros, so corrections
                    // XORed onto it supply the pixels themselves.
                    std::memset(out, 0, size_t(cols) * bpp);
                    continue;
                }
                const uint8_t *in = z->previous + sy * stride;
                // Columns inside the picture are copied, those outside are 0.
                const int sx = x + dx;
                // The range from first to last holds the columns whose source exists. With a width
                // of 320 and 16 columns, sx = -5 gives 5 to 16, so five zeros and then 11 pixels
                // from source column 0; sx = 314 gives 0 to 6. Using first as the lower bound for
                // last keeps the copy length from going negative when the block lies wholly
                // outside.
                const int first = std::clamp(-sx, 0, cols), last = std::clamp(z->width - sx, first, cols);
                std::memset(out, 0, size_t(first) * bpp);
                std::memcpy(out + ptrdiff_t(first) * bpp, in + ptrdiff_t(sx + first) * bpp, size_t(last - first) * bpp);
                std::memset(out + ptrdiff_t(last) * bpp, 0, size_t(cols - last) * bpp);
            }
            if (b0 & 1) {
                for (int r = 0; r < rows; r++) {
                    uint8_t *out = z->current + (y + r) * stride + ptrdiff_t(x) * bpp;
                    for (int i = 0; i < cols * bpp; i++) out[i] ^= corrections[i];
                    // Corrections are stored only for flagged blocks, one after another, so the
                    // pointer moves on only here.
                    corrections += cols * bpp;
                }
            }
        }
    // Too short a payload has already been refused, so this can only mean spare bytes at the end.
    // They are reported and the frame is still used.
    if (used != z->decoded_length)
        log_message(z->session, LogLevel::Error, "zmbv: the inter frame used %lld of its %d bytes\n",
                    static_cast<long long>(used), z->decoded_length);
    return 0;
}

// All three run the same code, which takes the pixel size from bits_per_pixel; read_key_header
// picks one by format.
int zmbv_decode_inter_8(ZmbvDecoderState *z) { return decode_inter(z); }
int zmbv_decode_inter_16(ZmbvDecoderState *z) { return decode_inter(z); }
int zmbv_decode_inter_32(ZmbvDecoderState *z) { return decode_inter(z); }

void convert_to_rgb24(const ZmbvDecoderState *z, Picture *p) {
    const int bpp = bytes_per_pixel(z);
    for (int y = 0; y < z->height; y++) {
        // Reads current, so it has to run before the buffers are swapped. Rows there are packed
        // without padding, while the picture's rows follow its own line size.
        const uint8_t *in = z->current + ptrdiff_t(y) * z->width * bpp;
        uint8_t *out = p->planes[0] + ptrdiff_t(y) * p->line_sizes[0];
        for (int x = 0; x < z->width; x++, in += bpp, out += 3) {
            switch (z->format) {
            case ZMBV_FORMAT_PAL8: std::memcpy(out, z->palette + 3 * in[0], 3); break;
            case ZMBV_FORMAT_RGB555: {
                const unsigned v = in[0] | unsigned(in[1]) << 8;
                // The five bits of a colour land in the top of the byte with zeros below, so full
                // red, 7C00 in hex, becomes F8 and not FF. For blue, the cast to a byte drops the
                // green and red bits that the shift pushes up.
                out[0] = uint8_t((v & 0x7C00) >> 7);
                out[1] = uint8_t((v & 0x03E0) >> 2);
                out[2] = uint8_t(v << 3);
                break;
            }
            case ZMBV_FORMAT_RGB565: {
                const unsigned v = in[0] | unsigned(in[1]) << 8;
                out[0] = uint8_t((v & 0xF800) >> 8);
                // Green has six bits in this format, so its largest value is FC in hex.
                out[1] = uint8_t((v & 0x07E0) >> 3);
                out[2] = uint8_t(v << 3);
                break;
            }
            default:
                // 32-bit pixels lie in memory as blue, green, red and a fourth byte that is not
                // used.
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                break;
            }
        }
    }
}

// Clears both pointers together, which is why the packet function need only test one of them.
void stop_decoding(ZmbvDecoderState *z) { z->decode_intra = z->decode_inter = nullptr; }

// Reads and checks a key frame's header; its values are kept only when the
// whole header is acceptable.
int read_key_header(ZmbvDecoderState *z, const uint8_t *h) {
    CodecSession *session = z->session;
    const int major = h[0], minor = h[1], compression = h[2], format = h[3], bw = h[4], bh = h[5];
    log_message(session, LogLevel::Debug,
                "zmbv: key frame flags %d version %d.%d compression %d format %d block %dx%d\n", z->flags, major, minor,
                compression, format, bw, bh);
    if (major != 0 || minor != 1) {
        log_message(session, LogLevel::Error, "zmbv: version %d.%d cannot be decoded\n", major, minor);
        return -1;
    }
    if (bw == 0 || bh == 0) {
        log_message(session, LogLevel::Error, "zmbv: blocks of %dx%d cannot be decoded\n", bw, bh);
        return -1;
    }
    if (compression > 1) {
        log_message(session, LogLevel::Error, "zmbv: compression %d cannot be decoded\n", compression);
        return -1;
    }
    int bits;
    ZmbvBlockRoutine inter;
    switch (format) {
    case ZMBV_FORMAT_PAL8: bits = 8, inter = zmbv_decode_inter_8; break;
    case ZMBV_FORMAT_RGB555:
    case ZMBV_FORMAT_RGB565: bits = 16, inter = zmbv_decode_inter_16; break;
    case ZMBV_FORMAT_RGB32: bits = 32, inter = zmbv_decode_inter_32; break;
    default: log_message(session, LogLevel::Error, "zmbv: format %d cannot be decoded\n", format); return -1;
    }
    // Each key frame starts a fresh zlib stream. Without the reset, inflate would go on with the
    // state left by the frames before.
    const int r = inflateReset(&z->stream);
    if (r != Z_OK) {
        log_message(session, LogLevel::Error, "zmbv: the inflate stream could not be reset (%d)\n", r);
        return -1;
    }
    const int64_t frame_bytes = int64_t(z->width) * z->height * (bits / 8);
    if (frame_bytes > INT32_MAX) {
        log_message(session, LogLevel::Error, "zmbv: frames of %dx%d at %d bits are too large\n", z->width, z->height,
                    bits);
        return -1;
    }
    // The buffers only need to grow here. If the second one cannot, the first is larger than
    // needed but still owned by the state, and frame_bytes keeps the old size, which both can
    // hold.
    if (frame_bytes > z->frame_bytes) {
        for (uint8_t **buffer : {&z->current, &z->previous}) {
            void *grown = memory_realloc(*buffer, size_t(frame_bytes));
            if (!grown) {
                log_message(session, LogLevel::Error, "zmbv: no memory for frames of %lld bytes\n",
                            static_cast<long long>(frame_bytes));
                return -1;
            }
            *buffer = static_cast<uint8_t *>(grown);
        }
    }
    z->frame_bytes = int32_t(frame_bytes);
    z->compression = compression;
    z->format = format;
    z->bits_per_pixel = bits;
    z->block_width = bw;
    z->block_height = bh;
    // Rounds up so that a partly filled last block counts: 320 columns in blocks of 16 give 20,
    // and 321 give 21.
    z->blocks_across = (bw + z->width - 1) / bw;
    z->blocks_down = (bh + z->height - 1) / bh;
    // Set last, after everything that can fail, because non-null pointers are what lets frames be
    // decoded.
    z->decode_intra = zmbv_decode_intra;
    z->decode_inter = inter;
    return 0;
}

// The payload into work; -1 when it does not fit or the zlib data is
// damaged (which leaves the stream unusable until the next key frame).
int unpack_payload(ZmbvDecoderState *z, const uint8_t *payload, int size) {
    // Stored payloads are copied to work too, so the block routines read from the same place in
    // both cases.
    if (z->compression == 0) {
        if (size > z->work_size) {
            log_message(z->session, LogLevel::Error, "zmbv: a stored payload of %d bytes exceeds the %d of a frame\n",
                        size, z->work_size);
            return -1;
        }
        std::memcpy(z->work, payload, size_t(size));
        z->decoded_length = size;
        return 0;
    }
    z_stream *zs = &z->stream;
    zs->next_in = const_cast<Bytef *>(payload);
    zs->avail_in = uInt(size);
    zs->next_out = z->work;
    zs->avail_out = uInt(z->work_size);
    // zlib adds to these totals across calls; clearing them makes total_out the length of this
    // packet alone.
    zs->total_in = zs->total_out = 0;
    const int r = inflate(zs, Z_FINISH);
    z->decoded_length = int32_t(zs->total_out);
    // A payload ends with a sync flush, not the stream's end, so a finish
    // that used all input without ending the stream is as good.
    const bool whole = r == Z_STREAM_END || ((r == Z_OK || r == Z_BUF_ERROR) && zs->avail_in == 0 && zs->avail_out > 0);
    if (!whole) {
        log_message(z->session, LogLevel::Error, "zmbv: the payload could not be inflated (%d, %u bytes left)\n", r,
                    zs->avail_in);
        // Later payloads build on the state of this stream, so after an error they could not be
        // inflated correctly either.
        stop_decoding(z);
        return -1;
    }
    return 0;
}

int zmbv_decoder_init_steps(CodecSession *session) {
    auto *z = static_cast<ZmbvDecoderState *>(session->private_state);
    z->session = session;
    z->width = session->width;
    z->height = session->height;
    // Comes before the first check that can fail, because zmbv_decoder_init answers a failure with
    // a close that releases this picture.
    still_image_init(session, &z->picture);
    if (image_check_dimensions(session, z->width, z->height) < 0) return -1;
    z->bits_per_pixel = session->bits_per_sample;
    // inflateInit reads the allocator fields and the input fields; zeros select zlib's own
    // allocator and no input yet.
    std::memset(&z->stream, 0, sizeof z->stream);
    session->pixel_layout = PixelLayout::Rgb24;
    // Always more than the largest key frame, which is 4 bytes per pixel. For 320x200 it is (1280
    // + 1020) * 264 = 607200 bytes, against 256000 for a 32-bit frame.
    const int64_t work_size = (4 * int64_t(z->width) + 1020) * (z->height + 64);
    if (work_size > INT32_MAX) {
        log_message(session, LogLevel::Error, "zmbv: pictures of %dx%d are too large\n", z->width, z->height);
        return -1;
    }
    z->work_size = int32_t(work_size);
    z->work = static_cast<uint8_t *>(memory_alloc(size_t(work_size)));
    if (!z->work) {
        log_message(session, LogLevel::Error, "zmbv: no memory for a work buffer of %lld bytes\n",
                    static_cast<long long>(work_size));
        return -1;
    }
    const int r = inflateInit(&z->stream);
    if (r != Z_OK) {
        log_message(session, LogLevel::Error, "zmbv: the inflate stream could not be started (%d)\n", r);
        return -1;
    }
    // Tells the close function that there is a stream to end; it must stay 0 when inflateInit
    // fails.
    z->stream_ready = 1;
    return 0;
}

int zmbv_decoder_decode_packet(CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
    auto *z = static_cast<ZmbvDecoderState *>(session->private_state);
    *got = 0;
    if (in_size < 1) {
        log_message(session, LogLevel::Error, "zmbv: empty packet\n");
        return -1;
    }
    z->flags = in[0];
    const bool key = z->flags & 1;
    const uint8_t *payload = in + 1;
    int payload_size = in_size - 1;
    if (key) {
        // Whatever follows a refused key frame belongs to it, not to the
        // frames before.
        stop_decoding(z);
        // ZMBV_KEY_HEADER_SIZE counts the flags byte, which is already behind payload, hence the 1
        // taken off here and below.
        if (payload_size < ZMBV_KEY_HEADER_SIZE - 1) {
            log_message(session, LogLevel::Error, "zmbv: the key frame of %d bytes has no whole header\n", in_size);
            return -1;
        }
        if (read_key_header(z, payload) < 0) return -1;
        payload += ZMBV_KEY_HEADER_SIZE - 1;
        payload_size -= ZMBV_KEY_HEADER_SIZE - 1;
    }
    // Catches inter frames at the start of the stream and those that follow a refused key frame or
    // a failed inflate.
    if (!z->decode_intra) {
        log_message(session, LogLevel::Error, "zmbv: an inter frame without a key frame before it\n");
        return -1;
    }
    if (unpack_payload(z, payload, payload_size) < 0) return -1;
    if ((key ? z->decode_intra : z->decode_inter)(z) < 0) {
        // After a refused inter frame the pointers stay: previous still holds the last good frame,
        // and the next packet is decoded against it.
        if (key) stop_decoding(z);
        return -1;
    }
    if (still_image_acquire(session, &z->picture, z->width, z->height, "zmbv") < 0) return -1;
    z->picture.is_key = key;
    z->picture.picture_type = key ? PictureType::Intra : PictureType::Predicted;
    convert_to_rgb24(z, &z->picture);
    // current is rebuilt whole by every frame, so the two can trade places.
    std::swap(z->current, z->previous);
    still_image_output(&z->picture, static_cast<Picture *>(out), got);
    return in_size;
}

int zmbv_decoder_close(CodecSession *session) {
    auto *z = static_cast<ZmbvDecoderState *>(session->private_state);
    memory_free_and_clear(&z->work);
    still_image_release(session, &z->picture);
    // Guarded by the flag because the close also runs after an opening that failed before
    // inflateInit. Clearing the flag and the pointers makes a second close harmless to the stream
    // and the buffers.
    if (z->stream_ready) inflateEnd(&z->stream);
    z->stream_ready = 0;
    memory_free_and_clear(&z->current);
    memory_free_and_clear(&z->previous);
    return 0;
}

// A failed open is not closed by the codec layer: what it set up goes here.
int zmbv_decoder_init(CodecSession *session) {
    const int r = zmbv_decoder_init_steps(session);
    if (r < 0) zmbv_decoder_close(session);
    return r;
}

}  // namespace

// The entry has to name zmbv_decoder_init and not zmbv_decoder_init_steps, as only the former
// cleans up after a failed opening. The size must be that of ZmbvDecoderState, the type to which
// the functions cast private_state.
Codec zmbv_decoder = {"zmbv",
                      MediaType::Video,
                      CodecIdentifier::Zmbv,
                      int32_t(sizeof(ZmbvDecoderState)),
                      zmbv_decoder_init,
                      nullptr,
                      zmbv_decoder_close,
                      zmbv_decoder_decode_packet,
                      0,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};
