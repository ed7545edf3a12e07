/*
 * Decodes a BMP file held in one packet into a picture, and writes a 24-bit bottom-up BMP from a
 * picture. Decoding validates the header fields step by step, picks a pixel layout from depth and
 * masks, checks that the pixel data is present, and only then acquires a picture and unpacks the
 * rows. Both directions keep their picture in the session's BmpState, with coded_picture pointing
 * at it, so init has to run first. The decoder owns the picture it acquired until the next decode
 * or close; the encoder merely borrows the caller's planes.
 */
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/bmp_codec.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Returns -1 so that a caller can log and leave in one statement.
int fail_size(CodecSession *session, const char *what, uint64_t have, uint64_t need) {
    log_message(session, LogLevel::Error, "BMP %s: %llu bytes where %llu are needed\n", what, (unsigned long long)have,
                (unsigned long long)need);
    return -1;
}

}  // namespace

int bmp_decoder_init(CodecSession *session) {
    auto *s = static_cast<BmpState *>(session->private_state);
    picture_set_defaults(&s->picture);
    // A null first plane means that no picture is held; decode and close test it before releasing.
    s->picture.planes[0] = nullptr;
    session->coded_picture = &s->picture;
    return 0;
}

int bmp_encoder_init(CodecSession *session) { return bmp_decoder_init(session); }

int bmp_decoder_close(CodecSession *session) {
    auto *s = static_cast<BmpState *>(session->private_state);
    if (s->picture.planes[0]) session->release_picture(session, &s->picture);
    return 0;
}

int bmp_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<BmpState *>(session->private_state);
    *got = 0;
    // A negative size is reported as 0, as the message prints unsigned numbers.
    if (size < 14) return fail_size(session, "packet", uint64_t(size < 0 ? 0 : size), 14);
    if (data[0] != 'B' || data[1] != 'M') {
        log_message(session, LogLevel::Error, "not a BMP file\n");
        return -1;
    }
    const uint64_t packet = uint64_t(size);
    const uint32_t file_size = load_le32(data + 2), offset = load_le32(data + 10);
    if (file_size > packet) return fail_size(session, "packet of the file size", packet, file_size);
    // This also refuses a file size field of 0, since no offset lies below it. From here on offset
    // < file_size <= packet holds, so packet - offset cannot wrap.
    if (offset >= file_size) {
        log_message(session, LogLevel::Error, "BMP data offset %u lies beyond the file size %u\n", offset, file_size);
        return -1;
    }
    if (packet < 18) return fail_size(session, "header", packet, 18);
    const uint32_t header_size = load_le32(data + 14);
    // The core header of 12 bytes has 16-bit sizes; the others 32-bit ones.
    const bool core = header_size == 12;
    // The sum is taken in 64 bits so that a huge header size cannot wrap past the test. A 40-byte
    // header with offset 54 just passes. The palette code relies on this when it subtracts the
    // table's start from the offset.
    if (header_size < 12 || uint64_t(offset) < 14 + uint64_t(header_size)) {
        log_message(session, LogLevel::Error, "BMP data offset %u overlaps its %u-byte header\n", offset, header_size);
        return -1;
    }
    const uint32_t fields_end = core ? 26 : 30;
    if (packet < fields_end) return fail_size(session, "header", packet, fields_end);
    int64_t width, height;
    int planes, bpp;
    if (core) {
        width = load_le16(data + 18);
        // The height is signed even in the core header, while the width there is unsigned.
        height = int16_t(load_le16(data + 20));
        planes = load_le16(data + 22);
        bpp = load_le16(data + 24);
    } else {
        width = int32_t(load_le32(data + 18));
        height = int32_t(load_le32(data + 22));
        planes = load_le16(data + 26);
        bpp = load_le16(data + 28);
    }
    if (planes != 1) {
        log_message(session, LogLevel::Error, "BMP file of %d planes\n", planes);
        return -1;
    }
    uint32_t compression = 0;
    // The compression field ends 20 bytes into the header, at file byte 34. Shorter headers lack
    // it and count as uncompressed.
    if (!core && header_size >= 20) {
        if (packet < 34) return fail_size(session, "header", packet, 34);
        compression = load_le32(data + 30);
    }
    if (compression != 0 && compression != 3) {
        log_message(session, LogLevel::Error, "BMP compression %u is not supported\n", compression);
        return -1;
    }
    uint32_t masks[3] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu};
    if (compression == 3) {
        if (packet < 66) return fail_size(session, "colour masks", packet, 66);
        for (int i = 0; i < 3; i++) masks[i] = load_le32(data + 54 + 4 * i);
    }
    // In 64 bits even the lowest 32-bit height can be negated: it becomes 2147483648 and is then
    // refused as above 0x7FFFFFFF.
    const int64_t rows = height < 0 ? -height : height;
    if (width > 0x7FFFFFFF || rows > 0x7FFFFFFF || image_check_dimensions(session, int(width), int(rows)) < 0)
        return -1;

    int layout = PixelLayout::None;
    int position[3] = {2, 1, 0};  // byte of red, green and blue in a 32-bit pixel
    switch (bpp) {
    case 1:
    case 4:
    case 8: layout = PixelLayout::Palette8; break;
    case 24: layout = PixelLayout::Bgr24; break;
    case 32:
        // Pixels of 32 bits are stored as 24-bit ones; the fourth byte is dropped.
        layout = PixelLayout::Bgr24;
        if (compression == 3) {
            int seen = 0;
            for (int i = 0; i < 3; i++) {
                // Turns a mask into a byte index: 0x00FF0000 >> 15 is 0x1FE, whose low two bits
                // give 2; 0x0000FF00 gives 1 and 0x000000FF gives 0.
                position[i] = int((masks[i] >> 15) & 3);
                seen |= 1 << position[i];
            }
            // 7 means that indices 0, 1 and 2 were each taken once; two colours on the same byte
            // are refused.
            if (seen != 7) {
                log_message(session, LogLevel::Error, "BMP colour masks %08X %08X %08X are not supported\n",
                            masks[0], masks[1], masks[2]);
                return -1;
            }
        }
        break;
    case 16:
        if (compression == 0 || (masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F)) {
            layout = PixelLayout::Rgb555;
        } else if (masks[0] == 0xF800 && masks[1] == 0x07E0 && masks[2] == 0x001F) {
            layout = PixelLayout::Rgb565;
        } else {
            log_message(session, LogLevel::Error, "BMP colour masks %08X %08X %08X are not supported\n", masks[0],
                        masks[1], masks[2]);
            return -1;
        }
        break;
    default: log_message(session, LogLevel::Error, "BMP depth of %d bits is not supported\n", bpp); return -1;
    }

    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) >> 5 is 4 words, so
    // 16 bytes.
    const uint64_t row_size = ((uint64_t(width) * bpp + 31) >> 5) * 4;
    const uint64_t need = row_size * uint64_t(rows);
    if (packet - offset < need) return fail_size(session, "pixel data", packet - offset, need);

    uint32_t palette[256];
    if (layout == PixelLayout::Palette8) {
        // The colour table follows the header, up to the pixel data.
        const uint32_t entry = core ? 3 : 4;
        const uint32_t table = 14 + header_size;
        uint32_t count = 1u << bpp;
        if (!core && header_size >= 36 && packet >= 50) {
            const uint32_t used = load_le32(data + 46);
            // A count of 0 stands for the full table of the depth, and a larger one is cut to it.
            if (used && used < count) count = used;
        }
        const uint32_t room = (offset - table) / entry;
        // Keeps the reads in front of the pixel data: offset 62 after a 40-byte header leaves 8
        // bytes, so 2 entries.
        if (count > room) count = room;
        for (uint32_t i = 0; i < 256; i++) {
            const uint8_t *p = data + table + i * entry;
            // Entries the file does not give become opaque black, so every index a pixel can hold
            // has a colour.
            palette[i] = i < count ? 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0] : 0xFF000000u;
        }
    }

    // Size and layout go into the session before acquire_picture, which is handed nothing else to
    // learn them from.
    codec_session_set_dimensions(session, int(width), int(rows));
    session->width = int(width);
    session->height = int(rows);
    session->codec_id = CodecIdentifier::Bmp;
    session->pixel_layout = layout;
    // The picture given out by the previous call shares these planes, so its user must be done
    // with it before decoding again.
    if (s->picture.planes[0]) session->release_picture(session, &s->picture);
    s->picture.is_reference = 0;
    if (session->acquire_picture(session, &s->picture) < 0) {
        log_message(session, LogLevel::Error, "no picture buffer for the BMP picture\n");
        // Keeps close from releasing a picture that was never acquired.
        s->picture.planes[0] = nullptr;
        return -1;
    }
    s->picture.picture_type = PictureType::Intra;
    s->picture.is_key = 1;
    if (layout == PixelLayout::Palette8) std::memcpy(s->picture.planes[1], palette, sizeof palette);

    const int w = int(width);
    const uint8_t *src = data + offset;
    for (int64_t r = 0; r < rows; r++, src += row_size) {
        // A positive height means the bottom row comes first: with 3 rows, r = 0, 1, 2 go to y =
        // 2, 1, 0. A negative one stores them top down.
        const int64_t y = height > 0 ? rows - 1 - r : r;
        uint8_t *dst = s->picture.planes[0] + y * s->picture.line_sizes[0];
        switch (bpp) {
        case 1:
        case 4:
        case 8: {
            const int mask = (1 << bpp) - 1;
            for (int x = 0; x < w; x++) {
                const int bit = x * bpp;
                // The leftmost pixel sits in the highest bits. With 4 bits, x = 2 starts at bit 8
                // and shifts byte 1 by 4; x = 3 shifts it by 0.
                dst[x] = uint8_t((src[bit >> 3] >> (8 - bpp - (bit & 7))) & mask);
            }
            break;
        }
        case 16:
            std::memcpy(dst, src, size_t(w) * 2);  // little-endian words: native order here
            break;
        case 24: std::memcpy(dst, src, size_t(w) * 3); break;
        case 32:
            for (int x = 0; x < w; x++) {
                dst[3 * x] = src[4 * x + position[2]];
                dst[3 * x + 1] = src[4 * x + position[1]];
                dst[3 * x + 2] = src[4 * x + position[0]];
            }
            break;
        default: break;
        }
    }
    *out = s->picture;
    *got = 32;
    // The whole packet counts as consumed, even if the file size field is smaller.
    return size;
}

int bmp_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture) {
    auto *s = static_cast<BmpState *>(session->private_state);
    // Copies the plane pointers, not the pixels. The planes stay the caller's, and the encoder has
    // no close that would release them.
    s->picture = *picture;
    s->picture.picture_type = PictureType::Intra;
    s->picture.is_key = 1;
    const int64_t w = session->width, h = session->height;
    // Rounds up to a multiple of 4: 5 pixels take 15 bytes and a row of 16, so a 5x2 picture needs
    // 32 + 54 = 86 bytes.
    const int64_t row = (3 * w + 3) & ~int64_t(3);
    const int64_t total = row * h + 54;
    // Tested before the first write. As the total is then at most out_size, the narrowing casts
    // below lose nothing.
    if (w <= 0 || h <= 0 || total > out_size) {
        log_message(session, LogLevel::Error, "BMP encoder: %lld bytes do not fit in %d\n", (long long)total,
                    out_size);
        return -1;
    }
    // Fields not stored below stay 0, among them the compression, which marks the pixels as
    // uncompressed.
    std::memset(out, 0, 54);
    out[0] = 'B';
    out[1] = 'M';
    store_le32(out + 2, uint32_t(total));
    store_le32(out + 10, 54);
    store_le32(out + 14, 40);
    store_le32(out + 18, uint32_t(w));
    // Written positive, which announces bottom-up rows; the loop below must therefore start at the
    // last row.
    store_le32(out + 22, uint32_t(h));
    store_le16(out + 26, 1);
    store_le16(out + 28, 24);
    store_le32(out + 34, uint32_t(row * h));
    uint8_t *dst = out + 54;
    for (int64_t y = h - 1; y >= 0; y--, dst += row) {
        std::memcpy(dst, s->picture.planes[0] + y * s->picture.line_sizes[0], size_t(3 * w));
        // Clears the padding, at most 3 bytes, so that no old buffer content reaches the file.
        std::memset(dst + 3 * w, 0, size_t(row - 3 * w));
    }
    return int(total);
}

namespace {
// The encoder copies 3 bytes per pixel without looking at the layout, so no other layout may be
// listed here.
constexpr int32_t bmp_encoder_layouts[] = {PixelLayout::Bgr24, PixelLayout::None};
}

Codec bmp_decoder = {
    .name = "bmp",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::Bmp,
    .private_size = sizeof(BmpState),
    .init = bmp_decoder_init,
    .encode = nullptr,
    .close = bmp_decoder_close,
    .decode =
        [](CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
            return bmp_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
        },
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};

Codec bmp_encoder = {
    .name = "bmp",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::Bmp,
    .private_size = sizeof(BmpState),
    .init = bmp_encoder_init,
    .encode =
        [](CodecSession *session, uint8_t *out, int out_size, const void *in) {
            return bmp_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
        },
    .close = nullptr,
    .decode = nullptr,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = bmp_encoder_layouts,
};
