/*
 * Decodes 320x192 palettised pictures, alternating between two held pictures so that the one drawn
 * last can serve as the source for the next. A flag byte tells whether a palette closes the packet
 * and whether the picture is intra. The 24 rows of 40 blocks are then drawn in order, each by
 * copying from either picture or by painting with two or four colours. Reads go through a bounded
 * reader whose overrun mark is tested after each block.
 */
#include "codecs/game/c93_decoder.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "codecs/game/bounded_bytes.h"

namespace {

// Readable is needed because copies take pixels from the held pictures, including the one being
// drawn.
constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Readable | BufferHint::Preserve | BufferHint::Reusable;

constexpr int WIDTH = 320, HEIGHT = 192;
constexpr int PALETTE_SIZE = 768;

// Block kinds by their 4-bit number. The grouped-colour, raw and empty kinds
// exist too, but their numbers are not known here: such blocks are refused.
enum BlockKind {
    CopyPrevious8 = 0x2,
    CopyPrevious4 = 0x6,
    CopyCurrent4 = 0x7,
    TwoColour8 = 0x8,
    TwoColour4 = 0xA,
    FourColour4 = 0xD,
};

// The pictures take turns. Between packets current_index names the one to be drawn next, and the
// other holds the latest picture.
struct C93State {
    Picture pictures[2];
    uint32_t current_index;
};

// -1 (logged) when the source rows leave the picture; a source without
// planes leaves the block as it is.
int copy_block(CodecSession *session, const Picture &to, const Picture &from, int x, int y, int size,
               uint32_t offset) {
    // The offset counts pixels in rows of 320 whatever the buffer's line size: 645 is row 2,
    // column 5. An 8x8 copy may start no lower than row 184, a 4x4 one no lower than row 188.
    const int from_y = int(offset / WIDTH), from_x = int(offset % WIDTH);
    if (from_y + size > HEIGHT) {
        log_message(session, LogLevel::Error, "c93: copy offset %u passes the picture's last row\n", offset);
        return -1;
    }
    // The previous picture has no planes while the first packet is decoded. The block then keeps
    // what the buffer holds.
    if (!from.planes[0]) return 0;
    for (int j = 0; j < size; j++) {
        const uint8_t *src = from.planes[0] + ptrdiff_t(from_y + j) * from.line_sizes[0];
        uint8_t *dst = to.planes[0] + ptrdiff_t(y + j) * to.line_sizes[0] + x;
        // Past column 319 the row starts again at column 0.
        for (int i = 0; i < size; i++) dst[i] = src[(from_x + i) % WIDTH];
    }
    return 0;
}

int c93_init(CodecSession *session) {
    if (session->width != WIDTH || session->height != HEIGHT) {
        log_message(session, LogLevel::Error, "c93: pictures are 320x192, not %dx%d\n", session->width,
                    session->height);
        return -1;
    }
    session->pixel_layout = PixelLayout::Palette8;
    return 0;
}

int c93_close(CodecSession *session) {
    auto *s = static_cast<C93State *>(session->private_state);
    for (Picture &p : s->pictures) held_picture_release(session, &p);
    return 0;
}

int c93_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<C93State *>(session->private_state);
    if (size < 1) {
        log_message(session, LogLevel::Error, "c93: an empty packet\n");
        return -1;
    }
    const int flags = data[0];
    // The palette is the packet's last 768 bytes, so the block data end where it begins.
    // Subtracting before any read lets the test below refuse packets too short for it.
    const int block_end = flags & 1 ? size - PALETTE_SIZE : size;
    if (block_end < 1) {
        log_message(session, LogLevel::Error, "c93: a packet of %d bytes cannot hold its palette\n", size);
        return -1;
    }
    // Both references are bound before the index flips, so they keep their meaning for the rest of
    // the call, while the next packet finds this picture as its old one.
    Picture &now = s->pictures[s->current_index];
    const Picture &old = s->pictures[s->current_index ^ 1];
    s->current_index ^= 1;
    const bool fresh = !now.planes[0];
    if (held_picture_reacquire(session, &now, HINTS, "c93") < 0) return -1;
    if (fresh)
        for (int y = 0; y < HEIGHT; y++) std::memset(now.planes[0] + ptrdiff_t(y) * now.line_sizes[0], 0, WIDTH);
    now.picture_type = flags & 2 ? PictureType::Intra : PictureType::Predicted;
    now.is_key = flags & 2 ? 1 : 0;
    auto *palette = reinterpret_cast<uint32_t *>(now.planes[1]);
    if (flags & 1) {
        const uint8_t *c = data + block_end;
        for (int i = 0; i < 256; i++) palette[i] = uint32_t(c[3 * i]) << 16 | c[3 * i + 1] << 8 | c[3 * i + 2];
    } else if (old.planes[1]) {
        // Each picture has its own palette plane. A packet without a palette must take over the
        // previous colours, or this picture would show those from two packets ago.
        std::memcpy(palette, old.planes[1], 1024);
    }
    now.palette_has_changed = flags & 1;

    BoundedBytes r{data + 1, data + block_end};
    // One byte names the kinds of two blocks, low half first. 0x82 makes this block CopyPrevious8
    // and the next TwoColour8, with this block's own data read in between. A high half of 0 means
    // the next block brings a new kind byte.
    int pending = 0;
    for (int y = 0; y < HEIGHT; y += 8)
        for (int x = 0; x < WIDTH; x += 8) {
            int type;
            if (pending) {
                type = pending;
                pending = 0;
            } else {
                const int b = r.u8();
                type = b & 15;
                pending = b >> 4;
            }
            uint8_t *origin = now.planes[0] + ptrdiff_t(y) * now.line_sizes[0] + x;
            const int stride = now.line_sizes[0];
            switch (type) {
            case CopyPrevious8:
                // Past the packet's end the offset reads as 0, which is a valid source; the
                // overrun test after the switch then refuses the packet.
                if (copy_block(session, now, old, x, y, 8, r.le(2)) < 0) return -1;
                break;
            case CopyPrevious4:
            case CopyCurrent4:
                // Quarters run top left, top right, bottom left, bottom right, each with its own
                // 2-byte offset. Leaving at an overrun keeps an offset that was not in the packet
                // from being used.
                for (int k = 0; k < 4; k++) {
                    const uint32_t offset = r.le(2);
                    if (r.overrun) break;
                    if (copy_block(session, now, type == CopyPrevious4 ? old : now, x + 4 * (k & 1), y + 4 * (k >> 1),
                                   4, offset) < 0)
                        return -1;
                }
                break;
            case TwoColour8: {
                const int c0 = r.u8(), c1 = r.u8();
                for (int j = 0; j < 8; j++) {
                    // One byte per row, lowest bit leftmost: mask 0x01 paints the first pixel with
                    // c1 and the other seven with c0.
                    const int mask = r.u8();
                    for (int i = 0; i < 8; i++) origin[j * stride + i] = uint8_t(mask >> i & 1 ? c1 : c0);
                }
                break;
            }
            case TwoColour4:
            case FourColour4:
                for (int k = 0; k < 4; k++) {
                    uint8_t colours[4];
                    const int count = type == TwoColour4 ? 2 : 4;
                    for (int i = 0; i < count; i++) colours[i] = uint8_t(r.u8());
                    // Sixteen pixels take 1 bit each with two colours and 2 bits each with four,
                    // again from the lowest bit. Pixel 5 is row 1, column 1 of the quarter, and
                    // uses bit 5 or bits 10 and 11.
                    const uint32_t mask = r.le(type == TwoColour4 ? 2 : 4);
                    uint8_t *quarter = origin + 4 * (k >> 1) * stride + 4 * (k & 1);
                    for (int i = 0; i < 16; i++)
                        quarter[(i >> 2) * stride + (i & 3)] =
                            type == TwoColour4 ? colours[mask >> i & 1] : colours[mask >> (2 * i) & 3];
                }
                break;
            // Without knowing the kind there is no telling how many bytes the block takes, so the
            // blocks after it could not be found either.
            default:
                log_message(session, LogLevel::Error,
                            "c93: block type %d at (%d, %d) is not a block kind this decoder knows\n", type, x, y);
                return -1;
            }
            // One test covers all reads of the block. The places written come from the loop
            // counters, so zeros read past the end affect colours and not addresses.
            if (r.overrun) {
                log_message(session, LogLevel::Error, "c93: the blocks run past the packet at (%d, %d)\n", x, y);
                return -1;
            }
        }
    held_picture_output(&now, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec c93_decoder = {"c93", MediaType::Video, CodecIdentifier::C93Video, int32_t(sizeof(C93State)), c93_init,
                     nullptr, c93_close, c93_decode, 0, nullptr, nullptr, nullptr, nullptr};
