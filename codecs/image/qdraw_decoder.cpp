// The packet is a picture of QuickDraw opcodes without the file's 512-byte
// header, in the one arrangement this decoder knows: picture size and frame,
// version 2 and its header, a clip region, then a PackBitsRect opcode (at 52)
// whose pixel map (at 54) and colour table (entries from 108) sit at fixed
// places, followed by the source and destination rectangles and the mode.
#include "codecs/image/qdraw_decoder.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/run_length.h"
#include "codecs/image/still_image.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

constexpr int ROW_BYTES_AT = 54;
constexpr int COLOUR_COUNT_AT = 104;
constexpr int COLOURS_AT = 108;
constexpr int AFTER_TABLE_SKIP = 18;
constexpr int64_t MAX_UNFILLED_PIXELS = 65536;  // source and destination rectangles, transfer mode

struct QdrawState {
    uint8_t unused[8];
    Picture picture;
};

int qdraw_init(CodecSession *session) {
    auto *s = static_cast<QdrawState *>(session->private_state);
    still_image_init(session, &s->picture);
    if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
    session->pixel_layout = PixelLayout::Palette8;
    return 0;
}

int qdraw_close(CodecSession *session) {
    still_image_release(session, &static_cast<QdrawState *>(session->private_state)->picture);
    return 0;
}

int qdraw_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<QdrawState *>(session->private_state);
    if (size < COLOURS_AT) {
        log_message(session, LogLevel::Error, "qdraw: %d bytes are too few for a picture\n", size);
        return -1;
    }
    const uint32_t colours = load_be32(data + COLOUR_COUNT_AT);
    if (colours > 255) {
        // The table holds count + 1 entries: 256 at most.
        log_message(session, LogLevel::Error, "qdraw: colour table of %u entries\n", colours + 1);
        return -1;
    }
    int64_t pos = COLOURS_AT + 8 * int64_t(colours + 1);
    if (pos + AFTER_TABLE_SKIP > size) {
        log_message(session, LogLevel::Error, "qdraw: the colour table passes the end of the %d-byte picture\n", size);
        return -1;
    }
    // Rows narrower than 8 bytes are stored unpacked; a row's byte count takes
    // two bytes only when rows are wider than 250 bytes.
    const int row_bytes = load_be16(data + ROW_BYTES_AT) & 0x3FFF;
    const int width = session->width, height = session->height;
    session->pixel_layout = PixelLayout::Palette8;
    // A PackBits byte gives at most 128 pixels: a container size far beyond
    // what the packet can fill buys no picture of that size.
    if (int64_t(width) * height > 128 * int64_t(size) + MAX_UNFILLED_PIXELS) {
        log_message(session, LogLevel::Error, "qdraw: %d bytes cannot fill %dx%d pixels\n", size, width, height);
        return -1;
    }
    if (still_image_acquire(session, &s->picture, width, height, "qdraw") < 0) return -1;
    Picture &pic = s->picture;
    auto *palette = reinterpret_cast<uint32_t *>(pic.planes[1]);
    for (uint32_t i = 0; i <= colours; i++) {
        const uint8_t *e = data + COLOURS_AT + 8 * i;
        const int index = load_be16(e);
        if (index > 255) {
            log_message(session, LogLevel::Error, "qdraw: colour index %d\n", index);
            continue;
        }
        palette[index] = 0xFF000000u | uint32_t(e[2]) << 16 | uint32_t(e[4]) << 8 | e[6];
    }
    pos += AFTER_TABLE_SKIP;
    const int count_bytes = row_bytes > 250 ? 2 : 1;
    for (int y = 0; y < height; y++) {
        uint8_t *row = pic.planes[0] + ptrdiff_t(y) * pic.line_sizes[0];
        int64_t n;
        if (row_bytes < 8) {
            n = row_bytes;
            const int64_t have = size - pos < n ? size - pos : n;
            const int take = int(have < width ? have : width);
            if (take > 0) std::memcpy(row, data + pos, size_t(take));
            if (have < n) {
                log_message(session, LogLevel::Error, "qdraw: the picture ends in row %d\n", y);
                break;
            }
            pos += n;
            continue;
        }
        if (size - pos < count_bytes) {
            log_message(session, LogLevel::Error, "qdraw: the picture ends before row %d\n", y);
            break;
        }
        n = count_bytes == 2 ? load_be16(data + pos) : data[pos];
        pos += count_bytes;
        if (n == 0) continue;
        const int64_t have = size - pos < n ? size - pos : n;
        RleReader reader;
        rle_reader_init(&reader, RleScheme::PackBits, 1, data + pos, int(have));
        rle_read(&reader, row, width, 1);
        if (have < n) {
            log_message(session, LogLevel::Error, "qdraw: the picture ends in row %d\n", y);
            break;
        }
        pos += n;
    }
    still_image_output(&pic, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec qdraw_decoder = {"qdraw", MediaType::Video, CodecIdentifier::QuickDraw, int32_t(sizeof(QdrawState)),
                       qdraw_init, nullptr, qdraw_close, qdraw_decode, 0, nullptr, nullptr, nullptr, nullptr};
