// GIF decoder: screen descriptor, colour tables, extensions skipped but for
// the transparent colour, then the first image through the LZW reader.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/gif.h"
#include "codecs/image/lzw.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Decodes one packet per call by moving read_position forward through the headers, the extensions
// and the image data, with end as the limit that have() checks before each header read. The colour
// table becomes the 32-bit palette in the picture's second plane, and the LZW reader writes pixel
// indices straight into the first. Init opens the reader once and each packet restarts it. The
// picture stays owned by this state between calls, and a non-null planes[0] means it is held and
// must be released.
struct GifDecoderState {
    Picture picture;
    int32_t screen_width, screen_height;
    int32_t global_table_bits;
    int32_t transparent_index;
    uint32_t *palette;
    const uint8_t *read_position, *end;
    LzwReader *lzw_reader;
    uint8_t global_table[768];
    uint8_t local_table[768];
};

// Compares the distance left instead of adding bytes to the pointer, so a large request never
// forms an address beyond the buffer.
bool have(const GifDecoderState *s, long bytes) { return s->end - s->read_position >= bytes; }

int gif_decoder_init(CodecSession *session) {
    auto *s = static_cast<GifDecoderState *>(session->private_state);
    picture_set_defaults(&s->picture);
    session->coded_picture = &s->picture;
    // Decode and close both test this pointer, so it must be null until a picture has been
    // acquired.
    s->picture.planes[0] = nullptr;
    return lzw_reader_open(&s->lzw_reader) < 0 ? -1 : 0;
}

int gif_decoder_close(CodecSession *session) {
    auto *s = static_cast<GifDecoderState *>(session->private_state);
    lzw_reader_close(&s->lzw_reader);
    if (s->picture.planes[0]) session->release_picture(session, &s->picture);
    s->picture.planes[0] = nullptr;
    return 0;
}

// Extension blocks up to the image descriptor; false at the end of the
// packet or at any other block.
bool skip_to_image(GifDecoderState *s) {
    for (;;) {
        if (!have(s, 1)) return false;
        const int block = *s->read_position++;
        if (block == 0x2C) return true;
        if (block != 0x21 || !have(s, 2)) return false;
        const int label = s->read_position[0];
        int length = s->read_position[1];
        s->read_position += 2;
        // The four data bytes are the flags, a two-byte delay and the transparent index. The fifth
        // byte read here is already the length of the next sub-block, normally 0, so the loop
        // below carries on from it.
        if (label == 0xF9 && length == 4) {
            if (!have(s, 5)) return false;
            const uint8_t *p = s->read_position;
            s->transparent_index = p[0] & 1 ? p[3] : -1;
            length = p[4];
            s->read_position += 5;
        }
        while (length != 0) {
            // The extra byte is the length that follows the data; a length of 0 ends the chain and
            // leads back to the next block.
            if (!have(s, length + 1)) return false;
            s->read_position += length;
            length = *s->read_position++;
        }
    }
}

// Returns the number of bytes consumed or a negative value. The picture handed out shares its
// planes with the state, so it lasts only until the next decode or close releases them.
int gif_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<GifDecoderState *>(session->private_state);
    if (!data || size < 13 || (memcmp(data, "GIF87a", 6) != 0 && memcmp(data, "GIF89a", 6) != 0)) return -1;
    s->read_position = data + 6;
    s->end = data + size;
    // Reset for each packet, so that transparency from an earlier file does not carry over.
    s->transparent_index = -1;
    s->screen_width = load_le16(data + 6);
    s->screen_height = load_le16(data + 8);
    if (s->screen_width > 32767 || s->screen_height > 32767) {
        log_message(nullptr, LogLevel::Error, "gif: screen of %dx%d is too large\n", s->screen_width,
                    s->screen_height);
        return -1;
    }
    const int screen_flags = data[10];
    s->global_table_bits = (screen_flags & 7) + 1;
    s->read_position = data + 13;
    if (screen_flags & 0x80) {
        // Three bytes per entry: a size field of 1 gives 2 bits, 4 entries and 12 bytes; the
        // largest, 7, gives 768 bytes, exactly what the table array holds.
        const int bytes = 3 << s->global_table_bits;
        if (!have(s, bytes)) return -1;
        memcpy(s->global_table, s->read_position, bytes);
        s->read_position += bytes;
    }

    session->pixel_layout = PixelLayout::Palette8;
    if (image_check_dimensions(session, s->screen_width, s->screen_height) < 0) return -1;
    codec_session_set_dimensions(session, s->screen_width, s->screen_height);
    // The picture of the previous packet goes back before a new one is acquired. This also covers
    // a packet that failed after its acquire, since the error returns below leave the picture
    // held.
    if (s->picture.planes[0]) session->release_picture(session, &s->picture);
    if (session->acquire_picture(session, &s->picture) < 0) {
        log_message(session, LogLevel::Error, "gif: no picture memory for %dx%d\n", s->screen_width,
                    s->screen_height);
        // Keeps close and the next packet from releasing a picture that was never acquired.
        s->picture.planes[0] = nullptr;
        return -1;
    }
    s->palette = reinterpret_cast<uint32_t *>(s->picture.planes[1]);

    if (!skip_to_image(s) || !have(s, 9)) return -1;
    const uint8_t *d = s->read_position;
    const int left = load_le16(d), top = load_le16(d + 2);
    const int width = load_le16(d + 4), height = load_le16(d + 6);
    const int image_flags = d[8];
    s->read_position += 9;
    const uint8_t *table = s->global_table;
    int bits = s->global_table_bits;
    if (image_flags & 0x80) {
        bits = (image_flags & 7) + 1;
        const int bytes = 3 << bits;
        if (!have(s, bytes)) return -1;
        memcpy(s->local_table, s->read_position, bytes);
        s->read_position += bytes;
        table = s->local_table;
    }
    // Rows are written at an offset inside the screen-sized picture, so the image rectangle has to
    // lie wholly within it. Both sums come from 16-bit values and cannot overflow an int.
    if (left + width > s->screen_width || top + height > s->screen_height) return -22;

    for (int i = 0; i < 256; i++) {
        // Entries beyond the table become opaque black, so every possible 8-bit index has a
        // defined colour.
        s->palette[i] = i < 1 << bits
                            ? 0xFF000000u | uint32_t{table[3 * i]} << 16 | uint32_t{table[3 * i + 1]} << 8 |
                                  table[3 * i + 2]
                            : 0xFF000000u;
    }
    // Must follow the loop, which would otherwise make the entry opaque again.
    if (s->transparent_index >= 0) s->palette[s->transparent_index] = 0;

    if (!have(s, 1)) return -1;
    const int code_size = *s->read_position++;
    lzw_reader_start(s->lzw_reader, code_size, s->read_position, static_cast<int>(s->end - s->read_position),
                     LzwGif);
    uint8_t *origin = s->picture.planes[0] + ptrdiff_t{top} * s->picture.line_sizes[0] + left;
    const auto fill_row = [&](int y) {
        lzw_reader_fill(s->lzw_reader, origin + ptrdiff_t{y} * s->picture.line_sizes[0], width);
    };
    if (image_flags & 0x40) {
        // Interlaced rows arrive in four passes. With a height of 10 they are 0, 8, then 4, then
        // 2, 6, then 1, 3, 5, 7, 9, so each row is filled once.
        static constexpr int START[4] = {0, 4, 2, 1}, STEP[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; pass++)
            for (int y = START[pass]; y < height; y += STEP[pass]) fill_row(y);
    } else {
        for (int y = 0; y < height; y++) fill_row(y);
    }
    lzw_reader_skip_rest(s->lzw_reader);
    s->read_position = lzw_reader_position(s->lzw_reader);
    *out = s->picture;
    *got = 32;
    return static_cast<int>(s->read_position - data);
}

}  // namespace

Codec gif_decoder = {
    .name = "gif",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::Gif,
    .private_size = sizeof(GifDecoderState),
    .init = gif_decoder_init,
    .encode = nullptr,
    .close = gif_decoder_close,
    .decode =
        [](CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
            return gif_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
        },
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
