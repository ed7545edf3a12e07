/*
 * Decodes palettised 318x198 pictures into one held picture that lives from packet to packet. A
 * packet may open with a palette block, then brings a video block: a table of 256 small pixel
 * vectors, a change map for predicted pictures, and one index byte for each vector drawn. Vectors
 * the map leaves unmarked keep the pixels of earlier packets, so the packets must be decoded in
 * order. The picture is handed out after the whole block has been read.
 */
#include "codecs/game/avs_game_decoder.h"

#include <cstring>

#include "codec/bit_reader.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

constexpr int WIDTH = 318, HEIGHT = 198;
constexpr int BLOCK_HEAD = 4;
// Preserve matters most: predicted pictures write the marked vectors alone and rely on the rest of
// the buffer still holding the previous picture.
constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;

enum BlockType { Video = 1, Palette = 3 };
enum SubType { Intra3x3 = 0, Predicted3x3 = 1, Predicted2x2 = 2, Predicted2x3 = 3 };

struct AvsState {
    Picture picture;
};

int avs_init(CodecSession *session) {
    held_picture_init(session, &static_cast<AvsState *>(session->private_state)->picture);
    // The vectors always cover 318x198: a picture of another size would be
    // drawn past or short of its edges.
    if (session->width != WIDTH || session->height != HEIGHT) {
        log_message(session, LogLevel::Error, "avs: pictures are 318x198, not %dx%d\n", session->width,
                    session->height);
        return -1;
    }
    session->pixel_layout = PixelLayout::Palette8;
    return 0;
}

int avs_close(CodecSession *session) {
    held_picture_release(session, &static_cast<AvsState *>(session->private_state)->picture);
    return 0;
}

int fail(CodecSession *session, const char *what, int size) {
    log_message(session, LogLevel::Error, "avs: %s (packet of %d bytes)\n", what, size);
    return -1;
}

int avs_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    Picture *pic = &static_cast<AvsState *>(session->private_state)->picture;
    // Must be read before the reacquire, which gives the picture its planes. A new buffer is
    // cleared below, so a stream that starts with a predicted picture shows colour 0 where nothing
    // has been drawn.
    const bool fresh = !pic->planes[0];
    if (held_picture_reacquire(session, pic, HINTS, "avs") < 0) return -1;
    if (fresh) {
        // Cleared row by row, as a line of the buffer may be longer than the 318 visible pixels.
        // The palette plane is 256 entries of 4 bytes, hence 1024.
        for (int y = 0; y < HEIGHT; y++) std::memset(pic->planes[0] + ptrdiff_t(y) * pic->line_sizes[0], 0, WIDTH);
        std::memset(pic->planes[1], 0, 1024);
    }
    pic->picture_type = PictureType::Predicted;
    pic->is_key = 0;
    pic->palette_has_changed = 0;

    int at = 0;
    if (size < BLOCK_HEAD) return fail(session, "no block head", size);
    int sub = data[0], type = data[1];
    at = BLOCK_HEAD;
    if (type == Palette) {
        if (size - at < 4) return fail(session, "a palette block without its first entry and count", size);
        const int first = load_le16(data + at), count = load_le16(data + at + 2);
        at += 4;
        // Both values are 16-bit, so their sum cannot overflow an int. First 250 with count 6 ends
        // at entry 255 and passes; count 7 is refused.
        if (first + count > 256) {
            log_message(session, LogLevel::Error, "avs: palette entries %d to %d pass entry 255\n", first,
                        first + count - 1);
            return -1;
        }
        if ((size - at) / 3 < count) return fail(session, "the palette runs past the packet", size);
        auto *palette = reinterpret_cast<uint32_t *>(pic->planes[1]);
        // Components have 6 bits and are moved to the top of their 8-bit fields, so 63 becomes
        // 252. Entries outside the given range keep their colours.
        for (int i = 0; i < count; i++, at += 3)
            palette[first + i] = uint32_t(data[at]) << 18 | uint32_t(data[at + 1]) << 10 | uint32_t(data[at + 2]) << 2;
        pic->palette_has_changed = 1;
        // A palette block must be followed by a video block in the same packet. The new head
        // replaces sub and type, and a second palette block fails the type check below.
        if (size - at < BLOCK_HEAD) return fail(session, "no video block after the palette", size);
        sub = data[at], type = data[at + 1];
        at += BLOCK_HEAD;
    }
    if (type != Video) {
        log_message(session, LogLevel::Error, "avs: block of type %d where a video block belongs\n", type);
        return -1;
    }
    int w = 3, h = 3;
    switch (sub) {
    case Intra3x3:
    case Predicted3x3: break;
    case Predicted2x2: w = 2, h = 2; break;
    case Predicted2x3: w = 2; break;
    default: log_message(session, LogLevel::Error, "avs: video sub-type %d is not known\n", sub); return -1;
    }
    const bool intra = sub == Intra3x3;
    if (intra) {
        pic->picture_type = PictureType::Intra;
        pic->is_key = 1;
    }
    // Each of the 256 vectors takes one byte per pixel: 2304 bytes for 3x3, 1024 for 2x2 and 1536
    // for 2x3.
    const int table_size = 256 * w * h;
    if (size - at < table_size) return fail(session, "the vector table runs past the packet", size);
    const uint8_t *table = data + at;
    at += table_size;
    BitReader map{};
    if (!intra) {
        // One bit per vector, with each row of vectors padded to a whole byte. For 3x3 that is 106
        // bits, so 14 bytes, times 66 rows: 924 bytes.
        const int map_size = ((WIDTH / w + 7) / 8) * (HEIGHT / h);
        if (size - at < map_size) return fail(session, "the change map runs past the packet", size);
        bitreader_init(&map, data + at, map_size);
        at += map_size;
    }
    const int stride = pic->line_sizes[0];
    for (int y = 0; y + h <= HEIGHT; y += h) {
        for (int x = 0; x + w <= WIDTH; x += w) {
            // An unmarked vector spends no index byte, so the map must be read in step with the
            // indexes.
            if (!intra && !bitreader_read1(&map)) continue;
            if (at >= size) return fail(session, "the vector indexes run past the packet", size);
            // A byte index needs no range check: 255 is the last vector of the table, whose full
            // size was checked above.
            const uint8_t *vector = table + data[at++] * w * h;
            for (int j = 0; j < h; j++)
                std::memcpy(pic->planes[0] + ptrdiff_t(y + j) * stride + x, vector + j * w, size_t(w));
        }
        // Skips the padding bits, so the next row of vectors starts on a byte of the map.
        if (!intra) bitreader_align(&map);
    }
    held_picture_output(pic, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec avs_game_decoder = {"avsgamevideo", MediaType::Video, CodecIdentifier::AvsGameVideo,
                          int32_t(sizeof(AvsState)), avs_init, nullptr, avs_close, avs_decode,
                          0, nullptr, nullptr, nullptr, nullptr};
