/*
 * Decodes packets of 4x4 blocks into one picture that is kept from packet to packet. Whether the
 * session has a palette control decides once, at init, between 8-bit and 16-bit pixels. Each
 * packet first brings the held picture to the session's size, then walks the blocks from the
 * bottom row up, reading a two-byte code for each block not covered by a skip and painting it
 * through the templates for two colours, eight colours or a fill. Skipped blocks show what earlier
 * packets drew, so packets must come in order.
 */
#include "codecs/game/msvideo1.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Skipped blocks, and those behind an early end of the packet, rely on the earlier pixels still
// being there, hence Preserve.
constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;

struct MsVideo1State {
    CodecSession *session;
    Picture picture;  // drawn over by every packet
    int width, height;  // the size the held picture was taken at
    int mode_8bit;
    uint32_t palette[256];  // the last palette the container offered
};

int msvideo1_init(CodecSession *session) {
    auto *s = static_cast<MsVideo1State *>(session->private_state);
    s->session = session;
    s->mode_8bit = session->palette_control ? 1 : 0;
    session->pixel_layout = s->mode_8bit ? PixelLayout::Palette8 : PixelLayout::Rgb555;
    // A grey ramp serves until the container offers a palette: entry 128 is 0x808080.
    for (uint32_t i = 0; i < 256; i++) s->palette[i] = i * 0x010101u;
    held_picture_init(session, &s->picture);
    return 0;
}

int msvideo1_close(CodecSession *session) {
    auto *s = static_cast<MsVideo1State *>(session->private_state);
    held_picture_release(session, &s->picture);
    return 0;
}

// Gives back a held picture of another size than the session's, so that
// every block written lies inside the picture it is written to.
int hold_picture(CodecSession *session, MsVideo1State *s) {
    // The size is settled first because decode_blocks derives its block counts from s->width and
    // s->height, which must match the picture written to.
    if (held_picture_follow_size(session, &s->picture, &s->width, &s->height) < 0) return -1;
    return held_picture_reacquire(session, &s->picture, HINTS, "msvideo1");
}

// Pixel (x, y) of a block, y counted from the block's bottom; the block's
// bottom row is bottom_row of the picture.
template <class T>
T *pixel_at(const Picture &p, int left, int bottom_row, int x, int y) {
    // The row offset is in bytes and is applied before the cast; left and x are added after it and
    // count pixels, so with 16-bit pixels left = 4 moves 8 bytes.
    return reinterpret_cast<T *>(p.planes[0] + ptrdiff_t(bottom_row - y) * p.line_sizes[0]) + left + x;
}

// Bit k, counted from the least significant, is pixel k from the bottom-left corner, row by row
// upward; a set bit takes c0. Flags 0x0001 give c0 to the bottom-left pixel alone.
template <class T>
void draw_two(const Picture &p, int left, int bottom, unsigned flags, T c0, T c1) {
    for (int k = 0; k < 16; k++) *pixel_at<T>(p, left, bottom, k & 3, k >> 2) = (flags >> k & 1) ? c0 : c1;
}

// Each 2x2 quarter has its own pair in c: bottom left 0 and 1, bottom right 2 and 3, top left 4
// and 5, top right 6 and 7. A set bit takes the first of the pair. For k = 14, x is 2 and y is 3,
// so the index is 4 + 2 + 1 less the bit: 6 or 7.
template <class T>
void draw_eight(const Picture &p, int left, int bottom, unsigned flags, const T *c) {
    for (int k = 0; k < 16; k++) {
        const int x = k & 3, y = k >> 2;
        *pixel_at<T>(p, left, bottom, x, y) = c[((y & 2) << 1) + (x & 2) + 1 - int(flags >> k & 1)];
    }
}

template <class T>
void draw_fill(const Picture &p, int left, int bottom, T c) {
    for (int k = 0; k < 16; k++) *pixel_at<T>(p, left, bottom, k & 3, k >> 2) = c;
}

// Decodes the blocks of one packet; stops where the packet ends.
void decode_blocks(CodecSession *session, const MsVideo1State *s, const uint8_t *data, int size) {
    const Picture &p = s->picture;
    // The divisions round down, so that only blocks lying wholly inside the picture are written.
    const int blocks_wide = s->width / 4, blocks_high = s->height / 4;
    int pos = 0;
    // Kept outside both loops because a skip may run on from one row of blocks into the next.
    int64_t skip = 0;
    for (int by = blocks_high - 1; by >= 0; by--) {
        const int bottom = by * 4 + 3;
        for (int bx = 0; bx < blocks_wide; bx++) {
            const int left = bx * 4;
            if (skip > 0) {
                skip--;
                continue;
            }
            if (size - pos < 2) {
                log_message(session, LogLevel::Error, "msvideo1: stream ends at %d of %d bytes\n", pos + 2, size);
                return;
            }
            const int a = data[pos], b = data[pos + 1];
            pos += 2;
            // Tested before the pixel modes split, so codes 0x84 to 0x87 mean a skip in both and
            // do not reach the 8-bit fill below.
            if ((b & 0xFC) == 0x84) {
                // This block and the next ((b - 0x84) << 8) + a - 1.
                skip = int64_t((b - 0x84) << 8) + a - 1;
                continue;
            }
            // Byte a covers the lower two rows of the block and b the upper two.
            const unsigned flags = unsigned(b) << 8 | unsigned(a);
            if (s->mode_8bit) {
                if (b < 0x80) {
                    if (size - pos < 2) {
                        log_message(session, LogLevel::Error, "msvideo1: stream ends at %d of %d bytes\n", pos + 2, size);
                        return;
                    }
                    draw_two<uint8_t>(p, left, bottom, flags, data[pos], data[pos + 1]);
                    pos += 2;
                } else if (b < 0x90) {
                    draw_fill<uint8_t>(p, left, bottom, uint8_t(a));
                } else {
                    if (size - pos < 8) {
                        log_message(session, LogLevel::Error, "msvideo1: stream ends at %d of %d bytes\n", pos + 8, size);
                        return;
                    }
                    draw_eight<uint8_t>(p, left, bottom, flags, data + pos);
                    pos += 8;
                }
            } else if (b < 0x80) {
                if (size - pos < 4) {
                    log_message(session, LogLevel::Error, "msvideo1: stream ends at %d of %d bytes\n", pos + 4, size);
                    return;
                }
                uint16_t c[8];
                c[0] = load_le16(data + pos);
                c[1] = load_le16(data + pos + 2);
                pos += 4;
                // A 5-5-5 colour leaves its top bit free; set in the first colour, it announces
                // six more colours.
                if (c[0] & 0x8000) {
                    if (size - pos < 12) {
                        log_message(session, LogLevel::Error, "msvideo1: stream ends at %d of %d bytes\n", pos + 12, size);
                        return;
                    }
                    for (int i = 2; i < 8; i++, pos += 2) c[i] = load_le16(data + pos);
                    draw_eight<uint16_t>(p, left, bottom, flags, c);
                } else {
                    draw_two<uint16_t>(p, left, bottom, flags, c[0], c[1]);
                }
            } else {
                draw_fill<uint16_t>(p, left, bottom, uint16_t(flags));
            }
        }
    }
}

int msvideo1_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<MsVideo1State *>(session->private_state);
    if (hold_picture(session, s) < 0) return -1;
    decode_blocks(session, s, data, size);
    Picture &p = s->picture;
    // The palette is kept after the blocks are drawn but before output, so the picture goes out
    // with its colours.
    if (s->mode_8bit) held_picture_keep_palette(session, s->palette, &p);
    held_picture_output(&p, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec msvideo1_decoder = {"msvideo1", MediaType::Video, CodecIdentifier::MsVideo1, int32_t(sizeof(MsVideo1State)),
                          msvideo1_init, nullptr, msvideo1_close, msvideo1_decode, 0, nullptr, nullptr, nullptr,
                          nullptr};
