/*
 * Decodes Targa files into grey, palette or packed colour pictures and encodes pictures back. The
 * decoder checks header, colour map and data size first, acquires a picture through the
 * still-image helpers, then loads the palette and the rows. Data that ends early still gives a
 * picture, its remainder cleared to zero. The encoder tries run-length coding and falls back to
 * plain rows when that would take more room than the plain picture.
 */
#include "codecs/image/targa_codec.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/run_length.h"
#include "codecs/image/still_image.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

constexpr int HEADER_SIZE = 18;
// 8 zero bytes and the 18 of the signature.
constexpr int FOOTER_SIZE = 26;
constexpr int64_t MAX_UNFILLED_PIXELS = 65536;
constexpr char FOOTER_SIGNATURE[] = "TRUEVISION-XFILE.";  // with its terminating zero: 18 bytes

struct TargaState {
    Picture picture;
    int32_t width, height, bits_per_pixel;
};

int targa_init(CodecSession *session) {
    still_image_init(session, &static_cast<TargaState *>(session->private_state)->picture);
    return 0;
}

// Used by the decoder alone; the encoder acquires no picture that would have to be given back.
int targa_close(CodecSession *session) {
    still_image_release(session, &static_cast<TargaState *>(session->private_state)->picture);
    return 0;
}

// Layout of a pixel depth and image type (without the run-length bit); -1 if none.
int32_t layout_for(int bits, int type) {
    switch (bits) {
    case 8:
        // Eight bits mean grey in type 3 and palette indices in type 1; other types have no 8-bit
        // layout.
        if (type == 3) return PixelLayout::Gray8;
        return type == 1 ? PixelLayout::Palette8 : -1;
    // 15-bit pixels also take two bytes, so both depths share a layout.
    case 15:
    case 16: return type == 2 ? PixelLayout::Rgb555 : -1;
    case 24: return type == 2 ? PixelLayout::Bgr24 : -1;
    case 32: return type == 2 ? PixelLayout::Argb32 : -1;
    default: return -1;
    }
}

// Colour map entry of 15/16, 24 or 32 bits as an opaque (or its own alpha)
// 0xAARRGGBB word.
uint32_t map_entry(const uint8_t *p, int entry_bytes) {
    // The top bit of a two-byte entry is ignored and the entry is opaque. Five bits widen by
    // repeating the top ones, so 31 becomes 255.
    if (entry_bytes == 2) {
        const uint32_t v = load_le16(p);
        const uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
        return 0xFF000000u | (r << 3 | r >> 2) << 16 | (g << 3 | g >> 2) << 8 | (b << 3 | b >> 2);
    }
    // The bytes lie blue, green, red and, in four-byte entries, alpha.
    const uint32_t alpha = entry_bytes == 4 ? uint32_t(p[3]) << 24 : 0xFF000000u;
    return alpha | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Refuses a bad header or colour map with -1 before any picture is acquired. Later shortages in
// the image data are only logged, and the picture is still handed out.
int targa_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<TargaState *>(session->private_state);
    if (size < HEADER_SIZE) {
        log_message(session, LogLevel::Error, "targa: %d bytes are too few for a header\n", size);
        return -1;
    }
    const int id_length = data[0];
    const int image_type = data[2];
    const int first_entry = load_le16(data + 3);
    const int map_length = load_le16(data + 5);
    const int entry_bits = data[7];
    s->width = load_le16(data + 12);
    s->height = load_le16(data + 14);
    s->bits_per_pixel = data[16];
    const int descriptor = data[17];
    // Bit 3 marks run-length coding: type 10 is type 2 coded in runs.
    const int base_type = image_type & ~8;
    const bool rle = (image_type & 8) != 0;
    // Lets through types 0 to 3 and their run-length forms 8 to 11.
    if (image_type & ~11) {
        log_message(session, LogLevel::Error, "targa: image type %d cannot be decoded\n", image_type);
        return -1;
    }
    // Without image data (type 0) any layout of the depth does: the picture is cleared.
    const int32_t layout =
        layout_for(s->bits_per_pixel, base_type == 0 ? (s->bits_per_pixel == 8 ? 3 : 2) : base_type);
    if (layout < 0) {
        log_message(session, LogLevel::Error, "targa: %d bits per pixel in an image of type %d\n",
                    s->bits_per_pixel, image_type);
        return -1;
    }
    session->pixel_layout = layout;
    // Rounds 15 bits up to two bytes: 16 >> 3 = 2, while 24 bits give 25 >> 3 = 3.
    const int pixel_bytes = (s->bits_per_pixel + 1) >> 3;
    int64_t pos = HEADER_SIZE + id_length;
    const int entry_bytes = (entry_bits + 1) >> 3;
    if (map_length > 0) {
        // The palette holds 256 entries, so first index plus length must stay within it. With
        // other layouts the map is only skipped over, and its range does not matter.
        if (first_entry + map_length > 256 && layout == PixelLayout::Palette8) {
            log_message(session, LogLevel::Error, "targa: colour map of %d entries from %d passes 256\n",
                        map_length, first_entry);
            return -1;
        }
        if (layout == PixelLayout::Palette8 && entry_bytes != 2 && entry_bytes != 3 && entry_bytes != 4) {
            log_message(session, LogLevel::Error, "targa: colour map entries of %d bits\n", entry_bits);
            return -1;
        }
    }
    const int64_t map_bytes = map_length > 0 ? int64_t(map_length) * entry_bytes : 0;
    // After this check the entries can be read without further bounds tests, and size - pos below
    // is not negative.
    if (pos + map_bytes > size) {
        log_message(session, LogLevel::Error, "targa: image ID and colour map pass the end of the %d-byte file\n",
                    size);
        return -1;
    }
    // Without a map in the file, the palette can still come from the session.
    if (layout == PixelLayout::Palette8 && map_length == 0 && !session->palette_control) {
        log_message(session, LogLevel::Error, "targa: a colour-mapped image without a colour map\n");
        return -1;
    }
    // Each byte of image data gives at most 128 pixels: a header promising
    // far more than the file can fill buys no picture of that size.
    if (int64_t(s->width) * s->height > 128 * (size - pos) + MAX_UNFILLED_PIXELS) {
        log_message(session, LogLevel::Error, "targa: %lld bytes of image data cannot fill %dx%d pixels\n",
                    (long long)(size - pos), s->width, s->height);
        return -1;
    }
    if (still_image_acquire(session, &s->picture, s->width, s->height, "targa") < 0) return -1;
    Picture &pic = s->picture;
    if (layout == PixelLayout::Palette8) {
        auto *palette = reinterpret_cast<uint32_t *>(pic.planes[1]);
        // The session's palette goes in first, so entries of the file's own map replace it where
        // both exist. The flag is cleared to show the update was taken.
        if (PaletteUpdate *update = session->palette_control) {
            std::memcpy(palette, update->palette, sizeof update->palette);
            update->palette_changed = 0;
        }
        // Entries fill the palette from first_entry on: a map of 16 entries from 32 sets 32 to 47.
        for (int i = 0; i < map_length; i++) palette[first_entry + i] = map_entry(data + pos + i * entry_bytes, entry_bytes);
    }
    pos += map_bytes;

    const int row_bytes = s->width * pixel_bytes;
    // Bit 5 of the descriptor says that the first stored row is the top one.
    const bool top_first = descriptor & 0x20;
    auto row_at = [&](int i) {
        const int y = top_first ? i : s->height - 1 - i;
        return pic.planes[0] + ptrdiff_t(y) * pic.line_sizes[0];
    };
    // Counts the file rows that have been written; those from here on are cleared at the end. Type
    // 0 has no image data, so all its rows are cleared.
    int rows_done = 0;
    if (base_type == 0) {
        rows_done = 0;
    } else if (!rle) {
        // Only whole rows are copied: 1000 bytes at 300 a row give 3, and the odd 100 bytes are
        // dropped. The divisor is kept above zero for a picture of no width.
        const int64_t available = (size - pos) / (row_bytes > 0 ? row_bytes : 1);
        rows_done = available < s->height ? int(available) : s->height;
        for (int i = 0; i < rows_done; i++) std::memcpy(row_at(i), data + pos + int64_t(i) * row_bytes, size_t(row_bytes));
        if (rows_done < s->height)
            log_message(session, LogLevel::Error, "targa: the file ends after %d of %d rows\n", rows_done, s->height);
    } else {
        RleReader reader;
        // One reader serves all rows, because a Targa run may go on into the next row.
        rle_reader_init(&reader, RleScheme::Targa, pixel_bytes, data + pos, int(size - pos));
        for (; rows_done < s->height; rows_done++) {
            const int n = rle_read(&reader, row_at(rows_done), s->width, pixel_bytes);
            if (n < s->width) {
                // Keeps the n pixels that were read and clears the rest of the row.
                std::memset(row_at(rows_done) + size_t(n) * pixel_bytes, 0, size_t(s->width - n) * pixel_bytes);
                log_message(session, LogLevel::Error, "targa: the coded pixels end at %d,%d\n", n, rows_done);
                // Counts the partly filled row as done, or the clearing below would wipe its
                // decoded pixels.
                rows_done++;
                break;
            }
        }
        // Units left over after the last row are reported but do not fail the picture.
        if (reader.pending > 0)
            log_message(session, LogLevel::Error, "targa: a run of %d pixels passes the end of the picture\n",
                        reader.pending);
    }
    for (int i = rows_done; i < s->height; i++) std::memset(row_at(i), 0, size_t(row_bytes));
    still_image_output(&pic, static_cast<Picture *>(out), got);
    return size;
}

// Writes header, image and footer, with the rows from the top down. The type byte comes after the
// image, once it is known whether the runs fitted.
int targa_encode(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    auto *s = static_cast<TargaState *>(session->private_state);
    const auto *picture = static_cast<const Picture *>(in);
    const int width = session->width, height = session->height;
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        log_message(session, LogLevel::Error, "targa: a picture of %dx%d does not fit the header\n", width, height);
        return -1;
    }
    const int image_size = image_get_size(session->pixel_layout, width, height);
    // Header and footer take 18 + 26 = 44 bytes, so this leaves room for them beside a plain
    // picture.
    if (image_size < 0 || out_size < image_size + 45) {
        log_message(session, LogLevel::Error, "targa: %d bytes of room for a %d-byte picture\n", out_size, image_size);
        return -1;
    }
    // 0x20 is the top-first bit that targa_decode tests.
    int type = 0, bits = 0, descriptor = 0x20;
    switch (session->pixel_layout) {
    case PixelLayout::Rgb555: type = 2, bits = 16; break;
    case PixelLayout::Gray8: type = 3, bits = 8; break;
    case PixelLayout::Bgr24: type = 2, bits = 24; break;
    case PixelLayout::Argb32: type = 2, bits = 32, descriptor |= 8; break;
    default: return -1;
    }
    s->picture = *picture;
    s->picture.is_key = 1;
    s->picture.picture_type = PictureType::Intra;
    const int pixel_bytes = bits >> 3;
    const int row_bytes = width * pixel_bytes;
    std::memset(out, 0, HEADER_SIZE);
    store_le16(out + 12, uint32_t(width));
    store_le16(out + 14, uint32_t(height));
    out[16] = uint8_t(bits);
    out[17] = uint8_t(descriptor);
    uint8_t *image = out + HEADER_SIZE;
    int coded = 0;
    bool rle = true;
    for (int y = 0; y < height && rle; y++) {
        const uint8_t *row = picture->planes[0] + ptrdiff_t(y) * picture->line_sizes[0];
        // The runs of all rows share the room of the plain picture, so coded never passes
        // image_size. A row that does not fit ends the attempt for the whole picture.
        const int n = rle_encode_row(RleScheme::Targa, image + coded, image_size - coded, row, pixel_bytes, width);
        if (n < 0) rle = false;
        else coded += n;
    }
    // Starts again at the first row and overwrites whatever the failed attempt left, as one file
    // cannot mix coded and plain rows.
    if (!rle) {
        for (int y = 0; y < height; y++)
            std::memcpy(image + ptrdiff_t(y) * row_bytes, picture->planes[0] + ptrdiff_t(y) * picture->line_sizes[0],
                        size_t(row_bytes));
        coded = image_size;
    }
    // Adds the run-length bit only when the runs were kept: colour is 10 or 2, grey 11 or 3.
    out[2] = uint8_t(type | (rle ? 8 : 0));
    uint8_t *footer = image + coded;
    // The eight zero bytes come before the signature, which is copied with its terminating zero.
    std::memset(footer, 0, 8);
    std::memcpy(footer + 8, FOOTER_SIGNATURE, sizeof FOOTER_SIGNATURE);
    return HEADER_SIZE + coded + FOOTER_SIZE;
}

// The layouts that targa_encode has a case for, ended by -1.
constexpr int32_t encoder_layouts[] = {PixelLayout::Bgr24, PixelLayout::Argb32, PixelLayout::Rgb555,
                                       PixelLayout::Gray8, -1};

}  // namespace

// Decoder and encoder share the state type and the init routine; only the decoder has a close.
Codec targa_decoder = {"targa", MediaType::Video, CodecIdentifier::Targa, int32_t(sizeof(TargaState)), targa_init,
                       nullptr, targa_close, targa_decode, 0, nullptr, nullptr, nullptr, nullptr};
Codec targa_encoder = {"targa", MediaType::Video, CodecIdentifier::Targa, int32_t(sizeof(TargaState)), targa_init,
                       targa_encode, nullptr, nullptr, 0, nullptr, nullptr, nullptr, encoder_layouts};
