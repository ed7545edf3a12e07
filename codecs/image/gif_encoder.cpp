// GIF encoder: one palette picture as a single image of literal 9-bit codes,
// the table cleared every 100 pixels so that no reader widens them.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/gif.h"
#include "util/log.h"

namespace {

// Writes a complete file into the caller's buffer in one call. The header and a 256-entry table go
// out through Output, then the pixel indices pass row by row through a CodePacker, whose block is
// emitted with a length byte after each chunk. Output remembers an overflow in its full flag, so
// the writes themselves go unchecked; the pixel loop stops on the flag, and the result is decided
// from it at the end.
struct GifEncoderState {
    Picture picture;
};

// A reader adds at most one table entry per code after a clear, and none for the first. 100 pixels
// therefore fill entries 258 to 356, well below 512, where codes would grow to 10 bits. A larger
// value must keep to that limit and to the size of the packer's block.
constexpr int CHUNK = 100;
constexpr int CLEAR = 256;
constexpr int END = 257;

// Writes into the caller's buffer; every write is checked against its end.
struct Output {
    uint8_t *position, *end;
    bool full = false;
    void bytes(const void *data, size_t n) {
        // Once one write does not fit, all later ones are dropped too, so a smaller write cannot
        // land behind a gap.
        if (full || n > size_t(end - position)) {
            full = true;
            return;
        }
        memcpy(position, data, n);
        position += n;
    }
    void byte(int v) {
        const uint8_t b = static_cast<uint8_t>(v);
        bytes(&b, 1);
    }
    void le16(int v) {
        byte(v);
        byte(v >> 8);
    }
};

// Codes packed least-significant bit first; whole 32-bit words are handed
// out after each chunk, the rest carries over.
struct CodePacker {
    uint64_t bits = 0;
    int count = 0;
    // The fullest chunk is a clear code, 100 pixels and the end code: 918 bits plus at most 31
    // carried over, or 119 bytes. That also fits the single length byte of a sub-block.
    uint8_t block[255];
    int block_size = 0;
    // At most 31 bits are waiting on entry, so a code ends by bit 40 of the 64. For example, 27
    // waiting bits and 9 new ones make 36: four bytes leave and 4 bits stay.
    void put(int code) {
        bits |= uint64_t(code) << count;
        count += 9;
        while (count >= 32) {
            for (int i = 0; i < 4; i++) block[block_size++] = static_cast<uint8_t>(bits >> (8 * i));
            bits >>= 32;
            count -= 32;
        }
    }
    // Used only after the last code; the final byte is padded with zero bits. Flushing between
    // chunks would put padding in the middle of the code stream.
    void flush() {
        while (count > 0) {
            block[block_size++] = static_cast<uint8_t>(bits);
            bits >>= 8;
            count -= 8;
        }
        count = 0;
    }
};

void write_palette(Output *o, const Picture *picture, int layout) {
    uint8_t table[768];
    if (layout == PixelLayout::Palette8 && picture->planes[1]) {
        const auto *palette = reinterpret_cast<const uint32_t *>(picture->planes[1]);
        for (int i = 0; i < 256; i++) {
            // The top byte of each entry, its alpha, is not stored, so transparency is lost.
            table[3 * i] = static_cast<uint8_t>(palette[i] >> 16);
            table[3 * i + 1] = static_cast<uint8_t>(palette[i] >> 8);
            table[3 * i + 2] = static_cast<uint8_t>(palette[i]);
        }
    } else {
        // The 6 x 6 x 6 colour cube, red slowest, then black.
        memset(table, 0, sizeof table);
        // Index 37, for example, gives red 0x33, green 0 and blue 0x33.
        for (int i = 0; i < 216; i++) {
            table[3 * i] = static_cast<uint8_t>(i / 36 * 0x33);
            table[3 * i + 1] = static_cast<uint8_t>(i / 6 % 6 * 0x33);
            table[3 * i + 2] = static_cast<uint8_t>(i % 6 * 0x33);
        }
    }
    o->bytes(table, sizeof table);
}

int gif_encoder_init(CodecSession *session) {
    auto *s = static_cast<GifEncoderState *>(session->private_state);
    session->coded_picture = &s->picture;
    return 0;
}

int gif_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture) {
    auto *s = static_cast<GifEncoderState *>(session->private_state);
    s->picture = *picture;
    s->picture.picture_type = PictureType::Intra;
    s->picture.is_key = 1;
    const int width = session->width, height = session->height;
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        log_message(session, LogLevel::Error, "gif: picture size %dx%d cannot be written\n", width, height);
        return -1;
    }
    // A negative size counts as an empty buffer, so the first write sets full.
    Output o{out, out + (out_size > 0 ? out_size : 0)};
    o.bytes("GIF87a", 6);
    o.le16(width);
    o.le16(height);
    // The low three bits are 7, which announces 256 entries and must match the 768 bytes that
    // write_palette always emits.
    o.byte(0xF7);
    o.byte(0x1F);
    o.byte(0);
    write_palette(&o, picture, session->pixel_layout);
    o.byte(0x2C);
    o.le16(0);
    o.le16(0);
    o.le16(width);
    o.le16(height);
    o.byte(0);
    o.byte(8);

    CodePacker packer;
    // Widened first, because 65535 x 65535 does not fit in 32 bits.
    const int64_t pixels = int64_t{width} * height;
    int x = 0, y = 0;
    const uint8_t *row = picture->planes[0];
    for (int64_t done = 0; done < pixels && !o.full;) {
        const int64_t n = pixels - done < CHUNK ? pixels - done : CHUNK;
        packer.put(CLEAR);
        for (int64_t i = 0; i < n; i++) {
            packer.put(row[x]);
            if (++x == width) {
                x = 0;
                // The pointer is not advanced after the last row, so it never leaves the picture.
                if (++y < height) row += picture->line_sizes[0];
            }
        }
        done += n;
        // The end code belongs in the last chunk's block, ahead of its length byte.
        if (done == pixels) {
            packer.put(END);
            packer.flush();
        }
        // Never 0 here, which would end the image data early: even a last chunk of one pixel packs
        // three codes, or 27 bits.
        o.byte(packer.block_size);
        o.bytes(packer.block, packer.block_size);
        packer.block_size = 0;
    }
    o.byte(0);
    o.byte(0x3B);
    if (o.full) {
        log_message(session, LogLevel::Error, "gif: output buffer of %d bytes too small for %dx%d\n", out_size,
                    width, height);
        return -1;
    }
    return static_cast<int>(o.position - out);
}

constexpr int32_t ENCODER_LAYOUTS[] = {PixelLayout::Palette8, -1};

}  // namespace

Codec gif_encoder = {
    .name = "gif",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::Gif,
    .private_size = sizeof(GifEncoderState),
    .init = gif_encoder_init,
    .encode =
        [](CodecSession *session, uint8_t *out, int out_size, const void *in) {
            return gif_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
        },
    .close = nullptr,
    .decode = nullptr,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = ENCODER_LAYOUTS,
};
