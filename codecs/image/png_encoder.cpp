/*
 * Writes a picture as a PNG file into a caller's buffer of fixed size. The entry point copies the
 * picture struct into PngState and calls encode, which maps the pixel layout to a PNG depth and
 * colour type, writes signature, header and palette, and then sends the rows through one deflate
 * stream. Deflate fills output_buffer, and flush_output turns each load into an IDAT chunk. Rows
 * go out with filter type 0, and the InterlacedDct flag selects Adam7 order. A chunk that does not
 * fit sets a flag in Writer, which is tested after the writes.
 */
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/png_codec.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// After a chunk was dropped a smaller one may still fit, so full is never cleared and must be
// tested before the result is used.
struct Writer {
    uint8_t *pos, *end;
    bool full = false;  // a write did not fit
};

// Writes a whole chunk or nothing. The 12 bytes are length, type and CRC, so an empty chunk takes
// 12. The length field counts the payload alone, while the CRC covers type and payload. data may
// be null when length is 0.
void write_chunk(Writer *w, const char *type, const uint8_t *data, uint32_t length) {
    if (size_t(w->end - w->pos) < size_t(length) + 12) {
        w->full = true;
        return;
    }
    uint8_t *p = w->pos;
    store_be32(p, length);
    std::memcpy(p + 4, type, 4);
    if (length) std::memcpy(p + 8, data, length);
    // Over the copied type and data: zlib gives 0 for a null buffer.
    store_be32(p + 8 + length, uint32_t(crc32(0, p + 4, length + 4)));
    w->pos += size_t(length) + 12;
}

// Passed down for one encode call. It owns nothing: the stream and the row buffers are released by
// the entry point.
struct Encoder {
    CodecSession *session;
    PngState *s;
    Writer out;
};

// Hands the deflate output gathered so far to the file as one IDAT chunk.
void flush_output(Encoder *e) {
    // What was produced is the buffer size less the room left: 1000 bytes free of 4096 make a
    // chunk of 3096. An empty buffer writes no chunk, but the pointers are set again in any case.
    const uint32_t produced = uint32_t(sizeof e->s->output_buffer - e->s->inflater.avail_out);
    if (produced) write_chunk(&e->out, "IDAT", e->s->output_buffer, produced);
    e->s->inflater.next_out = e->s->output_buffer;
    e->s->inflater.avail_out = sizeof e->s->output_buffer;
}

// One filtered row (filter byte included) through deflate; -1 on a deflate
// error or a full output.
int deflate_row(Encoder *e, uint8_t *row, int size) {
    z_stream *z = &e->s->inflater;
    z->next_in = row;
    z->avail_in = unsigned(size);
    // Ends when the row is taken in, not when it is written out: deflate may hold its data back
    // until later rows or Z_FINISH.
    while (z->avail_in > 0) {
        const int ret = deflate(z, Z_NO_FLUSH);
        if (ret != Z_OK) {
            log_message(e->session, LogLevel::Error, "PNG image data does not deflate (%d)\n", ret);
            return -1;
        }
        // A full buffer has to be emptied before the next call, or deflate could make no progress
        // and would return Z_BUF_ERROR, an error here.
        if (z->avail_out == 0) flush_output(e);
        if (e->out.full) return -1;
    }
    return 0;
}

// The row's bytes as the file stores them (Argb32 words become R, G, B, A).
const uint8_t *file_row(const uint8_t *src, int layout, int width, uint8_t *scratch) {
    // Other layouts come back as a pointer into the picture, so scratch may be null for them. A
    // converted row lasts until the next call with the same scratch.
    if (layout != PixelLayout::Argb32) return src;
    for (int x = 0; x < width; x++) {
        uint32_t word;
        std::memcpy(&word, src + 4 * ptrdiff_t(x), 4);
        // The word 0x80FF2010 becomes the bytes FF 20 10 80.
        scratch[4 * x] = uint8_t(word >> 16);
        scratch[4 * x + 1] = uint8_t(word >> 8);
        scratch[4 * x + 2] = uint8_t(word);
        scratch[4 * x + 3] = uint8_t(word >> 24);
    }
    return scratch;
}

// row needs space for a full-width row plus the filter byte; scratch is used for Argb32 only.
int encode_rows(Encoder *e, int layout, int depth, int bits_per_pixel, bool adam7, uint8_t *row, uint8_t *scratch) {
    const Picture &pic = e->s->picture;
    const int width = e->session->width, height = e->session->height;
    const int row_size = int((int64_t(width) * bits_per_pixel + 7) >> 3);
    const int bpp = (bits_per_pixel + 7) >> 3;
    if (!adam7) {
        for (int y = 0; y < height; y++) {
            const uint8_t *src = pic.planes[0] + ptrdiff_t(y) * pic.line_sizes[0];
            row[0] = 0;
            // Copied even when file_row has already converted it, because the filter byte must
            // stand directly before the pixels.
            std::memcpy(row + 1, file_row(src, layout, width, scratch), size_t(row_size));
            if (deflate_row(e, row, row_size + 1) < 0) return -1;
        }
        return 0;
    }
    for (int pass = 0; pass < 7; pass++) {
        const int x0 = PNG_PASS_X0[pass], dx = PNG_PASS_DX[pass];
        const int count = png_pass_extent(width, x0, dx);
        const int rows = png_pass_extent(height, PNG_PASS_Y0[pass], PNG_PASS_DY[pass]);
        // An empty pass leaves no bytes in the stream, not even filter bytes; enter_pass in the
        // decoder counts on that.
        if (count == 0 || rows == 0) continue;
        const int pass_size = int((int64_t(count) * bits_per_pixel + 7) >> 3);
        for (int r = 0; r < rows; r++) {
            const int y = PNG_PASS_Y0[pass] + r * PNG_PASS_DY[pass];
            const uint8_t *src =
                file_row(pic.planes[0] + ptrdiff_t(y) * pic.line_sizes[0], layout, width, scratch);
            uint8_t *dst = row + 1;
            row[0] = 0;
            if (depth == 1) {
                // The loop only sets bits, so the row must start as zeros; this also clears the
                // padding bits. In pass 5, columns 1, 3 and 5 become bits 0, 1 and 2 from the top.
                std::memset(dst, 0, size_t(pass_size));
                for (int i = 0, x = x0; i < count; i++, x += dx)
                    if ((src[x >> 3] >> (7 - (x & 7))) & 1) dst[i >> 3] |= uint8_t(0x80 >> (i & 7));
            } else {
                for (int i = 0, x = x0; i < count; i++, x += dx)
                    std::memcpy(dst + ptrdiff_t(i) * bpp, src + ptrdiff_t(x) * bpp, size_t(bpp));
            }
            if (deflate_row(e, row, pass_size + 1) < 0) return -1;
        }
    }
    return 0;
}

// Returns the file size or -1. Clean-up is left to the caller through buffers: the row, the Argb32
// scratch row, and an entry that is non-null once the stream is open. Error paths can therefore
// just return.
int encode(CodecSession *session, PngState *s, uint8_t *out, int out_size, uint8_t **buffers) {
    const int layout = session->pixel_layout;
    // The defaults describe 8-bit grey, so Gray8 has nothing to change below.
    int depth = 8, colour_type = 0, channels = 1;
    switch (layout) {
    case PixelLayout::Rgb24: colour_type = 2, channels = 3; break;
    case PixelLayout::Argb32: colour_type = 6, channels = 4; break;
    case PixelLayout::Gray8: break;
    case PixelLayout::Gray16Be: depth = 16; break;
    case PixelLayout::MonoZeroBlack: depth = 1; break;
    case PixelLayout::Palette8: colour_type = 3; break;
    default:
        log_message(session, LogLevel::Error, "PNG encoder: pixel layout %d is not supported\n", layout);
        return -1;
    }
    const int width = session->width, height = session->height;
    if (width <= 0 || height <= 0 || !s->picture.planes[0] || (colour_type == 3 && !s->picture.planes[1])) {
        log_message(session, LogLevel::Error, "PNG encoder: no %dx%d picture\n", width, height);
        return -1;
    }
    const bool adam7 = (session->flags & CodecFlag::InterlacedDct) != 0;
    const int bits_per_pixel = channels * depth;
    const int64_t row_size = (int64_t(width) * bits_per_pixel + 7) >> 3;
    // Leaves room for the filter byte in the int sizes used from here on.
    if (row_size > 0x7FFFFFF0) return -1;

    std::memset(&s->inflater, 0, sizeof s->inflater);
    s->inflater.zalloc = png_zlib_alloc;
    s->inflater.zfree = png_zlib_free;
    // 15 window bits without a sign select the zlib wrapper that PNG requires, not raw deflate.
    if (deflateInit2(&s->inflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
    buffers[2] = &s->output_buffer[0];  // marks the stream as open for the caller's clean-up
    buffers[0] = static_cast<uint8_t *>(memory_alloc(size_t(row_size) + 1));
    buffers[1] = layout == PixelLayout::Argb32 ? static_cast<uint8_t *>(memory_alloc(size_t(row_size) + 1)) : nullptr;
    if (!buffers[0] || (layout == PixelLayout::Argb32 && !buffers[1])) return -1;

    Encoder e{session, s, Writer{out, out + out_size}};
    if (out_size < 8) return -1;
    std::memcpy(e.out.pos, PNG_SIGNATURE, 8);
    e.out.pos += 8;
    uint8_t header[13];
    store_be32(header, uint32_t(width));
    store_be32(header + 4, uint32_t(height));
    header[8] = uint8_t(depth);
    header[9] = uint8_t(colour_type);
    header[10] = header[11] = 0;
    header[12] = adam7 ? 1 : 0;
    write_chunk(&e.out, "IHDR", header, 13);
    if (colour_type == 3) {
        // Borrows 768 + 256 bytes of output_buffer while deflate has nothing in it, which is why
        // next_out is set only after this block.
        uint8_t *rgb = s->output_buffer, *alpha = s->output_buffer + 768;
        bool partial_alpha = false;
        for (int i = 0; i < 256; i++) {
            uint32_t word;
            std::memcpy(&word, s->picture.planes[1] + 4 * i, 4);
            rgb[3 * i] = uint8_t(word >> 16);
            rgb[3 * i + 1] = uint8_t(word >> 8);
            rgb[3 * i + 2] = uint8_t(word);
            alpha[i] = uint8_t(word >> 24);
            partial_alpha |= alpha[i] != 0 && alpha[i] != 255;
        }
        // The palette must precede tRNS, and both the first IDAT: the decoder applies them in file
        // order.
        write_chunk(&e.out, "PLTE", rgb, 768);
        if (partial_alpha) write_chunk(&e.out, "tRNS", alpha, 256);
    }
    s->inflater.next_out = s->output_buffer;
    s->inflater.avail_out = sizeof s->output_buffer;
    if (e.out.full || encode_rows(&e, layout, depth, bits_per_pixel, adam7, buffers[0], buffers[1]) < 0) {
        // deflate_row has already logged a deflate error, so just the full output is reported
        // here.
        if (e.out.full) log_message(session, LogLevel::Error, "PNG encoder: output buffer of %d bytes is too small\n", out_size);
        return -1;
    }
    // Z_FINISH gives Z_OK while output remains, so it is repeated with an emptied buffer until
    // Z_STREAM_END. A chunk that does not fit in this loop is noticed at the check after IEND.
    for (;;) {
        s->inflater.next_in = nullptr;
        s->inflater.avail_in = 0;
        const int ret = deflate(&s->inflater, Z_FINISH);
        if (ret != Z_OK && ret != Z_STREAM_END) {
            log_message(session, LogLevel::Error, "PNG image data does not deflate (%d)\n", ret);
            return -1;
        }
        flush_output(&e);
        if (ret == Z_STREAM_END) break;
    }
    write_chunk(&e.out, "IEND", nullptr, 0);
    if (e.out.full) {
        log_message(session, LogLevel::Error, "PNG encoder: output buffer of %d bytes is too small\n", out_size);
        return -1;
    }
    return int(e.out.pos - out);
}

}  // namespace

// The struct copy lets is_key and picture_type be set without touching the caller's picture.
// Clean-up runs whether encode succeeded or not.
int png_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture) {
    auto *s = static_cast<PngState *>(session->private_state);
    s->picture = *picture;
    s->picture.is_key = 1;
    s->picture.picture_type = PictureType::Intra;
    uint8_t *buffers[3] = {nullptr, nullptr, nullptr};
    const int result = encode(session, s, out, out_size, buffers);
    memory_free(buffers[0]);
    memory_free(buffers[1]);
    // The stream may be ended only if deflateInit2 succeeded, which buffers[2] records.
    if (buffers[2]) deflateEnd(&s->inflater);
    return result;
}

namespace {
// The layouts accepted by the switch in encode, to be kept in step with it; None closes the list.
constexpr int32_t png_encoder_layouts[] = {PixelLayout::Rgb24,         PixelLayout::Argb32,   PixelLayout::Gray8,
                                           PixelLayout::Gray16Be,      PixelLayout::Palette8,
                                           PixelLayout::MonoZeroBlack, PixelLayout::None};
}

// Shares the decoder's init but has no close, since the encoder acquires no picture of its own.
Codec png_encoder = {
    .name = "png",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::Png,
    .private_size = sizeof(PngState),
    .init = png_decoder_init,
    .encode =
        [](CodecSession *session, uint8_t *out, int out_size, const void *in) {
            return png_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
        },
    .close = nullptr,
    .decode = nullptr,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = png_encoder_layouts,
};
