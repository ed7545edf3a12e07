/*
 * Decodes a PNG file held in one packet into a picture. The packet entry point checks the
 * signature, opens an inflate stream and walks the chunks: the header chunk fills PngState, the
 * first IDAT gets the picture and the row buffers, and later IDATs feed the same stream. When
 * inflate has filled compressed_row, the row is unfiltered against previous_row and stored, and
 * the two unfiltered row buffers trade places. The progress flags keep the order: no image data
 * before the header, no end chunk before the last row. The picture stays in the session state
 * between packets; the stream and row buffers last for one packet.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/png_codec.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Packs the characters with the first in the top byte, as load_be32 reads a chunk type, so the
// result can serve as a case label: tag('I', 'D', 'A', 'T') is 0x49444154.
constexpr uint32_t tag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint32_t(uint8_t(d));
}

// How one unfiltered row becomes picture pixels.
enum class RowKind { Copy, Mono, Unpack, Rgba, GreyAlpha };

// layout is what the session is told, kind picks the branch of store_row. Both are needed: 8-bit
// and 4-bit grey share Gray8 but are stored in different ways.
struct Layout {
    int32_t layout;
    RowKind kind;
};

// Layout for a depth and colour type; layout -1 when refused. Depths below 8
// (but 1-bit grey, which has a layout of its own) are unpacked to one byte per
// pixel, grey scaled to 0..255.
Layout layout_for(int depth, int colour_type) {
    switch (colour_type) {
    case 0:
        if (depth == 1) return {PixelLayout::MonoZeroBlack, RowKind::Mono};
        if (depth == 2 || depth == 4) return {PixelLayout::Gray8, RowKind::Unpack};
        if (depth == 8) return {PixelLayout::Gray8, RowKind::Copy};
        if (depth == 16) return {PixelLayout::Gray16Be, RowKind::Copy};
        break;
    // Colour types 2, 4 and 6 are taken with 8 bits a sample only; other depths leave the switch
    // and are refused at the end.
    case 2:
        if (depth == 8) return {PixelLayout::Rgb24, RowKind::Copy};
        break;
    case 3:
        if (depth == 8) return {PixelLayout::Palette8, RowKind::Copy};
        if (depth == 1 || depth == 2 || depth == 4) return {PixelLayout::Palette8, RowKind::Unpack};
        break;
    case 4:
        if (depth == 8) return {PixelLayout::Argb32, RowKind::GreyAlpha};
        break;
    case 6:
        if (depth == 8) return {PixelLayout::Argb32, RowKind::Rgba};
        break;
    default: break;
    }
    return {PixelLayout::None, RowKind::Copy};
}

// Low two bits equal to 2 mean three colour samples, and bit 2 adds alpha: 0 and 3 give 1, 2 gives
// 3, 4 gives 2, 6 gives 4. A palette index counts as one channel.
int channels_of(int colour_type) { return ((colour_type & 3) == 2 ? 3 : 1) + (colour_type & 4 ? 1 : 0); }

// Bytes of one row of a pass without its filter byte, rounded up. At 10 columns pass 1 has (10 - 4
// + 7) / 8 = 1 pixel, which at 1 bit per pixel still takes a whole byte.
int pass_row_bytes(const PngState *s, int pass) {
    const int pixels = s->interlace_method ? png_pass_extent(s->width, PNG_PASS_X0[pass], PNG_PASS_DX[pass])
                                           : s->width;
    return int((int64_t(pixels) * s->bits_per_pixel + 7) >> 3);
}

// 0 when the pass starts below the last row: at height 4, pass 2 would start at row 4.
int pass_rows(const PngState *s, int pass) {
    return s->interlace_method ? png_pass_extent(s->height, PNG_PASS_Y0[pass], PNG_PASS_DY[pass]) : s->height;
}

// Moves to the first pass from `pass` on that has pixels; sets AllRowsDone
// when none is left.
void enter_pass(PngState *s, int pass) {
    // A plain file counts as a single pass. An empty Adam7 pass has no bytes in the stream, not
    // even filter bytes, so it must be skipped or later rows would be read out of step. A 1x1
    // image has pixels in pass 0 only.
    const int last = s->interlace_method ? 7 : 1;
    while (pass < last && (pass_rows(s, pass) == 0 || pass_row_bytes(s, pass) == 0)) pass++;
    // pass and row keep their old values here; the flag is what stops the loop in read_idat.
    if (pass >= last) {
        s->progress |= PngProgress::AllRowsDone;
        return;
    }
    s->pass = pass;
    s->row = 0;
    s->pass_row_size = pass_row_bytes(s, pass);
    s->compressed_row_size = s->pass_row_size + 1;
    // The first row of a pass has no row above, and the filters must see zeros there instead of
    // the last row of the pass before.
    std::memset(s->previous_row, 0, size_t(s->row_size));
}

// Writes the unfiltered row `src` of the current pass into the picture.
void store_row(PngState *s, RowKind kind, const uint8_t *src) {
    const bool adam7 = s->interlace_method != 0;
    // x0, dx and y place the pass in the picture. In pass 3, row 2 goes to y = 0 + 2 * 4 = 8 and
    // its pixels to columns 2, 6, 10 and so on.
    const int x0 = adam7 ? PNG_PASS_X0[s->pass] : 0, dx = adam7 ? PNG_PASS_DX[s->pass] : 1;
    const int y = adam7 ? PNG_PASS_Y0[s->pass] + s->row * PNG_PASS_DY[s->pass] : s->row;
    const int count = adam7 ? png_pass_extent(s->width, x0, dx) : s->width;
    uint8_t *dst = s->image_rows + ptrdiff_t(y) * s->image_pitch;
    switch (kind) {
    case RowKind::Copy: {
        const int bpp = s->bytes_per_pixel;
        // True for plain files and for Adam7 pass 6, whose rows are whole picture rows.
        if (dx == 1) {
            std::memcpy(dst, src, size_t(count) * bpp);
        } else {
            for (int i = 0, x = x0; i < count; i++, x += dx) std::memcpy(dst + ptrdiff_t(x) * bpp, src + ptrdiff_t(i) * bpp, size_t(bpp));
        }
        break;
    }
    case RowKind::Mono:
        if (dx == 1) {
            std::memcpy(dst, src, size_t(s->pass_row_size));
        } else {
            // Moves single bits, counted from the top of each byte: i = 9 is read from byte 1 with
            // shift 6. Zeros are written as well as ones, since the picture is not cleared
            // beforehand, and the mask spares neighbours that belong to other passes.
            for (int i = 0, x = x0; i < count; i++, x += dx) {
                const int bit = (src[i >> 3] >> (7 - (i & 7))) & 1;
                const uint8_t mask = uint8_t(0x80 >> (x & 7));
                dst[x >> 3] = uint8_t(bit ? dst[x >> 3] | mask : dst[x >> 3] & ~mask);
            }
        }
        break;
    case RowKind::Unpack: {
        const int depth = s->bit_depth, max = (1 << depth) - 1;
        // Stretches grey so that the highest sample becomes 255: the factor is 85 for 2 bits and
        // 17 for 4, both exact. Palette indexes must stay unchanged.
        const int scale = s->colour_type == 3 ? 1 : 255 / max;
        for (int i = 0, x = x0; i < count; i++, x += dx) {
            const int bit = i * depth;
            // The first sample sits in the top bits: at depth 2, i = 5 gives bit 10, so byte 1
            // with shift 8 - 2 - 2 = 4.
            dst[x] = uint8_t(((src[bit >> 3] >> (8 - depth - (bit & 7))) & max) * scale);
        }
        break;
    }
    case RowKind::Rgba:
        for (int i = 0, x = x0; i < count; i++, x += dx) {
            const uint8_t *p = src + 4 * i;
            // Moves alpha from last in the file to the top byte of the word. The memcpy below asks
            // no alignment of the picture row.
            const uint32_t word = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            std::memcpy(dst + 4 * ptrdiff_t(x), &word, 4);
        }
        break;
    case RowKind::GreyAlpha:
        for (int i = 0, x = x0; i < count; i++, x += dx) {
            const uint32_t g = src[2 * i];
            // Grey fills all three colour bytes: grey 0x40 with alpha 0x80 gives 0x80404040.
            const uint32_t word = uint32_t(src[2 * i + 1]) << 24 | g << 16 | g << 8 | g;
            std::memcpy(dst + 4 * ptrdiff_t(x), &word, 4);
        }
        break;
    }
}

int handle_row(CodecSession *session, PngState *s) {
    const int filter = s->compressed_row[0];
    // png_unfilter_row writes nothing for such a type, so going on would store the old contents of
    // temporary_row as pixels.
    if (filter > 4) {
        log_message(session, LogLevel::Error, "PNG row %d of pass %d has filter type %d\n", s->row, s->pass, filter);
        return -1;
    }
    png_unfilter_row(s->temporary_row, filter, s->compressed_row + 1, s->previous_row, s->pass_row_size,
                     s->bytes_per_pixel);
    store_row(s, layout_for(s->bit_depth, s->colour_type).kind, s->temporary_row);
    // The row just unfiltered becomes the row above for the next one. The swap must come before
    // enter_pass, which zeroes previous_row for a new pass.
    std::swap(s->temporary_row, s->previous_row);
    if (++s->row == pass_rows(s, s->pass)) {
        if (s->interlace_method)
            enter_pass(s, s->pass + 1);
        else
            s->progress |= PngProgress::AllRowsDone;
    }
    return 0;
}

// Runs at most once per packet, at the first IDAT, when the header is complete. A failure simply
// returns -1: the packet entry point frees whatever row buffers were allocated by then.
int start_image(CodecSession *session, PngState *s) {
    const Layout layout = layout_for(s->bit_depth, s->colour_type);
    if (layout.layout == PixelLayout::None) {
        log_message(session, LogLevel::Error, "PNG bit depth %d with colour type %d is not supported\n", s->bit_depth,
                    s->colour_type);
        return -1;
    }
    if (s->interlace_method > 1) {
        log_message(session, LogLevel::Error, "PNG interlace method %d is unknown\n", s->interlace_method);
        return -1;
    }
    codec_session_set_dimensions(session, s->width, s->height);
    session->width = s->width;
    session->height = s->height;
    session->pixel_layout = layout.layout;
    s->channels = channels_of(s->colour_type);
    s->bits_per_pixel = s->channels * s->bit_depth;
    // The filters' distance to the left neighbour, rounded up so that it is 1 for pixels smaller
    // than a byte.
    s->bytes_per_pixel = (s->bits_per_pixel + 7) >> 3;
    // Taken from the full width, so the buffers below can hold a row of any pass.
    s->row_size = int((int64_t(s->width) * s->bits_per_pixel + 7) >> 3);

    // The picture of an earlier packet is held until here, so a caller's copy of it cannot count
    // on its planes past this point.
    if (s->picture.planes[0]) session->release_picture(session, &s->picture);
    s->picture.is_reference = 0;
    if (session->acquire_picture(session, &s->picture) < 0) {
        log_message(session, LogLevel::Error, "no picture buffer for the PNG image\n");
        // A null planes[0] means no picture is held, which keeps close and the next image from
        // releasing one that was never acquired.
        s->picture.planes[0] = nullptr;
        return -1;
    }
    s->picture.is_key = 1;
    s->picture.picture_type = PictureType::Intra;
    s->picture.interlaced = s->interlace_method ? 1 : 0;
    s->image_rows = s->picture.planes[0];
    s->image_pitch = s->picture.line_sizes[0];
    // Copied once, so palette or tRNS chunks after the first IDAT do not reach the picture.
    if (s->colour_type == 3) std::memcpy(s->picture.planes[1], s->palette, sizeof s->palette);

    s->previous_row = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(s->row_size)));
    s->temporary_row = static_cast<uint8_t *>(memory_alloc(size_t(s->row_size)));
    s->compressed_row = static_cast<uint8_t *>(memory_alloc(size_t(s->row_size) + 1));
    if (!s->previous_row || !s->temporary_row || !s->compressed_row) return -1;
    // Must precede the output set-up below, as it computes compressed_row_size.
    enter_pass(s, 0);
    s->inflater.next_out = s->compressed_row;
    s->inflater.avail_out = unsigned(s->compressed_row_size);
    s->progress |= PngProgress::ImageStarted;
    return 0;
}

// The IDAT chunks form one zlib stream that may be split anywhere, even inside a row, so next_out
// and avail_out keep their place between calls. Input after the last row or after the stream's end
// is ignored.
int read_idat(CodecSession *session, PngState *s, const uint8_t *data, uint32_t length) {
    if (!(s->progress & PngProgress::ImageStarted) && start_image(session, s) < 0) return -1;
    s->inflater.next_in = const_cast<uint8_t *>(data);
    s->inflater.avail_in = length;
    while (s->inflater.avail_in > 0 && !s->stream_ended && !(s->progress & PngProgress::AllRowsDone)) {
        const int ret = inflate(&s->inflater, Z_PARTIAL_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) {
            log_message(session, LogLevel::Error, "PNG image data does not inflate (%d) at row %d\n", ret, s->row);
            return -1;
        }
        // The end may arrive in the call that completes a row, so it is only noted here and the
        // full buffer is still handled below.
        if (ret == Z_STREAM_END) s->stream_ended = 1;
        if (s->inflater.avail_out == 0) {
            if (handle_row(session, s) < 0) return -1;
            // The size is read again because handle_row may have entered a pass with rows of
            // another length.
            s->inflater.next_out = s->compressed_row;
            s->inflater.avail_out = unsigned(s->compressed_row_size);
        }
    }
    return 0;
}

// Each chunk is a length, a type, the payload and a 4-byte CRC, which is stepped over. Only IEND
// hands out a picture, so a file that stops without one fails even with all rows done.
int read_chunks(CodecSession *session, PngState *s, Picture *out, int *got, const uint8_t *data, size_t size) {
    size_t pos = sizeof PNG_SIGNATURE;
    // The caller ensures size >= 8 and the step at the bottom keeps pos <= size, so this unsigned
    // subtraction cannot wrap.
    while (size - pos >= 8) {
        const uint32_t length = load_be32(data + pos);
        const uint32_t type = load_be32(data + pos + 4);
        if (length & 0x80000000u) {
            log_message(session, LogLevel::Error, "PNG chunk length %u is too large\n", length);
            return -1;
        }
        pos += 8;
        const size_t left = size - pos;
        const bool whole = length <= left;  // data present (the CRC may not be)
        switch (type) {
        case tag('I', 'H', 'D', 'R'): {
            if (length != 13 || !whole) {
                log_message(session, LogLevel::Error, "PNG header chunk of length %u\n", length);
                return -1;
            }
            if (s->progress & PngProgress::HeaderSeen) {
                log_message(session, LogLevel::Error, "PNG file with a second header chunk\n");
                return -1;
            }
            const uint8_t *p = data + pos;
            const uint32_t w = load_be32(p), h = load_be32(p + 4);
            // The range test comes before the casts to int, where larger values would turn
            // negative.
            if (w > 0x7FFFFFFFu || h > 0x7FFFFFFFu || image_check_dimensions(session, int(w), int(h)) < 0) {
                s->width = s->height = 0;
                return -1;
            }
            s->width = int(w);
            s->height = int(h);
            // Depth, colour type and interlace method are judged in start_image, so a bad
            // combination fails at the first IDAT, not here.
            s->bit_depth = p[8];
            s->colour_type = p[9];
            s->compression_method = p[10];
            s->filter_method = p[11];
            s->interlace_method = p[12];
            s->progress |= PngProgress::HeaderSeen;
            break;
        }
        case tag('P', 'L', 'T', 'E'):
            // A palette chunk that breaks these conditions is passed over without an error.
            if (whole && length % 3 == 0 && length <= 768) {
                const uint8_t *p = data + pos;
                const uint32_t n = length / 3;
                // Fills all 256 entries so that an index beyond the file's palette gives opaque
                // black: 12 bytes give n = 4, and entries 4 to 255 become 0xFF000000.
                for (uint32_t i = 0; i < 256; i++)
                    s->palette[i] = i < n ? 0xFF000000u | uint32_t(p[3 * i]) << 16 | uint32_t(p[3 * i + 1]) << 8 |
                                                p[3 * i + 2]
                                          : 0xFF000000u;
                s->progress |= PngProgress::PaletteSeen;
            }
            break;
        // One alpha byte per palette entry; entries past the end of the chunk stay opaque. The
        // palette has to come first because PLTE overwrites every alpha with 0xFF.
        case tag('t', 'R', 'N', 'S'):
            if (whole && (s->progress & PngProgress::HeaderSeen) && s->colour_type == 3 && length <= 256 &&
                (s->progress & PngProgress::PaletteSeen)) {
                for (uint32_t i = 0; i < length; i++)
                    s->palette[i] = (s->palette[i] & 0x00FFFFFFu) | uint32_t(data[pos + i]) << 24;
            }
            break;
        case tag('I', 'D', 'A', 'T'):
            if (!(s->progress & PngProgress::HeaderSeen)) {
                log_message(session, LogLevel::Error, "PNG image data before the header\n");
                return -1;
            }
            if (!whole) {
                log_message(session, LogLevel::Error, "PNG image data chunk of %u bytes with %zu left\n", length,
                            left);
                return -1;
            }
            if (read_idat(session, s, data + pos, length) < 0) return -1;
            break;
        case tag('I', 'E', 'N', 'D'):
            if (!(s->progress & PngProgress::AllRowsDone)) {
                log_message(session, LogLevel::Error, "PNG file ends at row %d of pass %d\n", s->row, s->pass);
                return -1;
            }
            *out = s->picture;
            *got = 32;
            // Counts the CRC as used. If the file stops inside it, the whole packet counts as
            // used: left = 2 with length = 0 returns size. The min keeps the subtraction from
            // wrapping.
            return int(left - std::min<size_t>(left, length) < 4 ? size : pos + length + 4);
        default: break;
        }
        // Payload and CRC must both be there to reach the next chunk. Testing length > left first
        // keeps left - length from wrapping.
        if (length > left || left - length < 4) break;
        pos += size_t(length) + 4;
    }
    log_message(session, LogLevel::Error, "PNG file without an end chunk\n");
    return -1;
}

}  // namespace

// Sums wrap modulo 256, hence the casts. The left neighbour is read from dst, already unfiltered,
// so bytes must be done from left to right; the first pixel has none and uses 0.
void png_unfilter_row(uint8_t *dst, int filter_type, const uint8_t *src, const uint8_t *above, int size,
                      int bytes_per_pixel) {
    const int bpp = bytes_per_pixel;
    switch (filter_type) {
    case 0: std::memcpy(dst, src, size_t(size)); break;
    case 1:
        for (int i = 0; i < size; i++) dst[i] = uint8_t(src[i] + (i >= bpp ? dst[i - bpp] : 0));
        break;
    case 2:
        for (int i = 0; i < size; i++) dst[i] = uint8_t(src[i] + above[i]);
        break;
    case 3:
        // The sum is an int and may pass 255 before it is halved: left 200 and above 101 add 150.
        for (int i = 0; i < size; i++) dst[i] = uint8_t(src[i] + (((i >= bpp ? dst[i - bpp] : 0) + above[i]) >> 1));
        break;
    case 4: {
        int i = 0;
        for (; i < bpp && i < size; i++) dst[i] = uint8_t(src[i] + above[i]);  // a = c = 0: Paeth picks b
        for (; i < size; i++) {
            const int a = dst[i - bpp], b = above[i], c = above[i - bpp];
            // The distances of a + b - c from a, b and c. For a = 10, b = 20, c = 12 they are 8, 2
            // and 6, so b is picked. Ties go to a, then b; the format fixes that order.
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            const int predictor = (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
            dst[i] = uint8_t(src[i] + predictor);
        }
        break;
    }
    default: break;
    }
}

void *png_zlib_alloc(void *, unsigned items, unsigned size) {
    // Refuses products that reach the 32-bit limit: at size 16, from 0x0FFFFFFF items on. Testing
    // size first avoids a division by zero.
    if (size && items >= 0xFFFFFFFFu / size) return nullptr;
    return memory_alloc(size_t(items) * size);
}

void png_zlib_free(void *, void *pointer) { memory_free(pointer); }

// Serves the encoder as well. coded_picture points into the private state and is valid only as
// long as that is.
int png_decoder_init(CodecSession *session) {
    auto *s = static_cast<PngState *>(session->private_state);
    picture_set_defaults(&s->picture);
    s->picture.planes[0] = nullptr;
    session->coded_picture = &s->picture;
    return 0;
}

int png_decoder_close(CodecSession *session) {
    auto *s = static_cast<PngState *>(session->private_state);
    if (s->picture.planes[0]) session->release_picture(session, &s->picture);
    return 0;
}

// Takes one file per packet and returns the bytes used, or -1. The stream and row buffers are
// released below on success and failure alike. *out is a copy of the struct; the decoder keeps the
// picture itself.
int png_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<PngState *>(session->private_state);
    *got = 0;
    if (size < 8 || std::memcmp(data, PNG_SIGNATURE, 8) != 0) return -1;
    // Without this reset a second packet would be refused for its second header.
    s->progress = 0;
    s->row = 0;
    s->pass = 0;
    s->stream_ended = 0;
    std::memset(&s->inflater, 0, sizeof s->inflater);
    // inflateInit takes the allocators from the struct, so they must be set before it.
    s->inflater.zalloc = png_zlib_alloc;
    s->inflater.zfree = png_zlib_free;
    s->inflater.opaque = nullptr;
    if (inflateInit(&s->inflater) != Z_OK) return -1;
    s->buffer_start = s->read_position = data;
    s->buffer_end = data + size;
    const int result = read_chunks(session, s, out, got, data, size_t(size));
    inflateEnd(&s->inflater);
    memory_free_and_clear(&s->compressed_row);
    memory_free_and_clear(&s->previous_row);
    memory_free_and_clear(&s->temporary_row);
    if (result < 0) *got = 0;
    return result;
}

Codec png_decoder = {
    .name = "png",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::Png,
    .private_size = sizeof(PngState),
    .init = png_decoder_init,
    .encode = nullptr,
    .close = png_decoder_close,
    .decode =
        [](CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
            return png_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
        },
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
