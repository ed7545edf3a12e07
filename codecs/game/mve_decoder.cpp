/*
 * Rebuilds each picture from 8x8 blocks in raster order. A packet opens with a map of 4-bit
 * opcodes; behind it and a fixed header lies one stream of operand bytes. The decode function gets
 * a new picture, blackens it, and for each block calls the table entry of its opcode with a Block
 * that reads the stream and paints. The stream position passes from block to block, so the first
 * failure ends the drawing. After output the current picture becomes the last and the last becomes
 * the second last, as sources for the copying opcodes.
 */
#include "codecs/game/mve_decoder.h"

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

constexpr int VIDEO_DATA_HEADER = 14;  // between the opcode map and the block data, never read

// A null planes[0] marks a picture that holds no buffer. Between calls current_frame is in that
// state, and the other two own the buffers the next picture may copy from.
struct MveState {
    CodecSession *session;
    Picture second_last_frame;
    Picture last_frame;
    Picture current_frame;
    // Bytes of the opcode map, two blocks to a byte: 320x200 has 1000 blocks and so 500 bytes.
    int32_t decoding_map_size;
    uint32_t frame_count;  // pictures begun, for messages
};

// One block being decoded: its place in the current picture and the block
// data still unread.
struct Block {
    MveState *s;
    int x, y;
    uint8_t *pixels;  // top-left pixel in the current picture
    int stride;
    // take moves stream forward; the caller copies it back after each block, so the next block
    // starts where this one stopped.
    const uint8_t *stream, *end;

    // The next n operand bytes, or null (logged) when fewer remain.
    const uint8_t *take(int n) {
        // Compares the bytes that remain instead of forming stream + n, which might point beyond
        // the packet. On failure stream stays where it was.
        if (end - stream < n) {
            log_message(s->session, LogLevel::Error, "mve: a block needs %d more bytes, %d remain\n", n,
                        int(end - stream));
            return nullptr;
        }
        const uint8_t *at = stream;
        stream += n;
        return at;
    }
    void put(int i, int j, uint8_t colour) { pixels[ptrdiff_t(j) * stride + i] = colour; }
    // Coordinates count from the block's corner and are not clipped: i + w and j + h must stay
    // within 8.
    void fill(int i, int j, int w, int h, uint8_t colour) {
        for (int row = j; row < j + h; row++) std::memset(pixels + ptrdiff_t(row) * stride + i, colour, size_t(w));
    }

    // Copies the 8x8 pixels displaced by (dx, dy) from a picture. Offsets count
    // picture pixels row after row, as the format's own linear buffer did, so
    // a source that starts near the right edge runs on into the next row. A
    // picture not yet decoded reads as blank.
    int copy(const Picture &from, int dx, int dy) {
        const int64_t width = s->session->width, height = s->session->height;
        // In a picture 320 wide, block (8, 16) moved by (-3, 2) starts at 18 * 320 + 5 = 5765.
        const int64_t offset = (int64_t(y) + dy) * width + x + dx;
        // The start of the bottom-right block. From there the last pixel read is 7 rows and 7
        // pixels on, at height * width - 1, so no accepted offset reads past the picture.
        const int64_t limit = (height - 8) * width + width - 8;
        if (offset < 0) {
            log_message(s->session, LogLevel::Error, "mve: motion offset %lld lies before the picture\n",
                        static_cast<long long>(offset));
            return -1;
        }
        if (offset > limit) {
            log_message(s->session, LogLevel::Error, "mve: motion offset %lld passes the last block at %lld\n",
                        static_cast<long long>(offset), static_cast<long long>(limit));
            return -1;
        }
        // Comes after the range checks, so a vector outside the picture fails even when there is
        // no picture to copy from.
        if (!from.planes[0]) {
            fill(0, 0, 8, 8, 0);
            return 0;
        }
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++) {
                // Each pixel is placed anew because a row of the source may wrap and line_sizes[0]
                // may differ from the width: at width 320, position 325 is row 1, column 5.
                const int64_t at = offset + j * width + i;
                pixels[ptrdiff_t(j) * stride + i] = from.planes[0][(at / width) * from.line_sizes[0] + at % width];
            }
        return 0;
    }
};

using BlockDecoder = int (*)(Block &);

int op0_copy_last(Block &b) { return b.copy(b.s->last_frame, 0, 0); }

int op1_copy_second_last(Block &b) { return b.copy(b.s->second_last_frame, 0, 0); }

// The vector of opcode 2; opcode 3 uses it negated.
void far_vector(int v, int *dx, int *dy) {
    // Codes below 56 give dx 8 to 14 and dy 0 to 7; the rest give dx -14 to 14 and dy 8 to 14. So
    // 30 is (10, 4) and 60 is (-10, 8). One part is at least 8 either way, so the negated vector
    // of opcode 3 points left or up, out of the block being drawn.
    if (v < 56) {
        *dx = 8 + v % 7;
        *dy = v / 7;
    } else {
        *dx = (v - 56) % 29 - 14;
        *dy = 8 + (v - 56) / 29;
    }
}

int op2_copy_second_last_far(Block &b) {
    const uint8_t *d = b.take(1);
    if (!d) return -1;
    int dx, dy;
    far_vector(d[0], &dx, &dy);
    return b.copy(b.s->second_last_frame, dx, dy);
}

// Reads from the picture being drawn, so it depends on the raster order in which mve_decode paints
// the blocks.
int op3_copy_current_far(Block &b) {
    const uint8_t *d = b.take(1);
    if (!d) return -1;
    int dx, dy;
    far_vector(d[0], &dx, &dy);
    return b.copy(b.s->current_frame, -dx, -dy);
}

// The low four bits are dx and the high four dy, each from -8 to 7; 0x88 means no motion.
int op4_copy_last_near(Block &b) {
    const uint8_t *d = b.take(1);
    if (!d) return -1;
    return b.copy(b.s->last_frame, (d[0] & 15) - 8, (d[0] >> 4) - 8);
}

// Two signed bytes, dx first, each from -128 to 127.
int op5_copy_last_vector(Block &b) {
    const uint8_t *d = b.take(2);
    if (!d) return -1;
    return b.copy(b.s->last_frame, int8_t(d[0]), int8_t(d[1]));
}

int op6_unsupported(Block &b) {
    log_message(b.s->session, LogLevel::Error, "mve: block opcode 6 is not supported; block at (%d, %d) left blank\n",
                b.x, b.y);
    return 0;
}

// The order of the two colours doubles as a switch that costs no extra bits. Rising or equal
// colours bring 8 flag bytes, one bit per pixel; falling colours bring 2, one bit per 2x2 square.
// A set bit takes p[1].
int op7_two_colours(Block &b) {
    const uint8_t *p = b.take(2);
    if (!p) return -1;
    if (p[0] <= p[1]) {
        const uint8_t *f = b.take(8);
        if (!f) return -1;
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++) b.put(i, j, p[f[j] >> i & 1]);
    } else {
        const uint8_t *f = b.take(2);
        if (!f) return -1;
        const unsigned flags = load_le16(f);
        for (int k = 0; k < 16; k++) b.fill(2 * (k & 3), 2 * (k >> 2), 2, 2, p[flags >> k & 1]);
    }
    return 0;
}

// 16 flag bits, least significant first, over a 4x4 area in raster order.
void two_colour_quadrant(Block &b, int qx, int qy, const uint8_t colours[2], unsigned flags) {
    for (int k = 0; k < 16; k++) b.put(qx + (k & 3), qy + (k >> 2), colours[flags >> k & 1]);
}

// Quadrant order of the per-quadrant opcodes: down the left half, then down the right.
constexpr int QUADRANT_X[4] = {0, 0, 4, 4};
constexpr int QUADRANT_Y[4] = {0, 4, 0, 4};

// The first pair's order picks four quadrants, each with its own colours and flags, 16 bytes in
// all, or two halves in 12 bytes. For halves the second pair's order decides between left and
// right or top and bottom.
int op8_two_colours_split(Block &b) {
    const uint8_t *first = b.take(2);
    if (!first) return -1;
    if (first[0] <= first[1]) {
        // Called for its check and its advance only. The bytes follow the two already taken, so
        // they are read through first.
        if (!b.take(14)) return -1;
        for (int g = 0; g < 4; g++) {
            const uint8_t *group = first + 4 * g;
            two_colour_quadrant(b, QUADRANT_X[g], QUADRANT_Y[g], group, load_le16(group + 2));
        }
        return 0;
    }
    if (!b.take(10)) return -1;
    const uint8_t *second = first + 6;  // P2, P3, B4..B7 behind P0, P1, B0..B3
    if (second[0] <= second[1]) {
        // Each 32-bit word covers a half 4 pixels wide and 8 high, least significant bit first:
        // bit 13 is column 1, row 3.
        const uint32_t left = load_le32(first + 2), right = load_le32(second + 2);
        for (int k = 0; k < 32; k++) {
            b.put(k & 3, k >> 2, first[left >> k & 1]);
            b.put(4 + (k & 3), k >> 2, second[right >> k & 1]);
        }
    } else {
        // Top and bottom halves have one flag byte per row of 8 pixels; the same pass paints row j
        // from the first pair and row 4 + j from the second.
        for (int j = 0; j < 4; j++)
            for (int i = 0; i < 8; i++) {
                b.put(i, j, first[first[2 + j] >> i & 1]);
                b.put(i, 4 + j, second[second[2 + j] >> i & 1]);
            }
    }
    return 0;
}

// The orders of both colour pairs together choose how large an area each 2-bit code paints: single
// pixels with 16 flag bytes, 2x2 squares with 4, or 2x1 and 1x2 pieces with 8.
int op9_four_colours(Block &b) {
    const uint8_t *p = b.take(4);
    if (!p) return -1;
    // Codes are packed from the least significant bits up: flags 0xE4 give colours 0, 1, 2 and 3
    // for k = 0 to 3.
    auto code = [&](unsigned flags, int k) { return p[flags >> (2 * k) & 3]; };
    if (p[0] <= p[1] && p[2] <= p[3]) {
        const uint8_t *f = b.take(16);
        if (!f) return -1;
        for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++) b.put(i, j, code(load_le16(f + 2 * j), i));
    } else if (p[0] <= p[1]) {
        const uint8_t *f = b.take(4);
        if (!f) return -1;
        for (int r = 0; r < 4; r++)
            for (int k = 0; k < 4; k++) b.fill(2 * k, 2 * r, 2, 2, code(f[r], k));
    } else if (p[2] <= p[3]) {
        const uint8_t *f = b.take(8);
        if (!f) return -1;
        for (int j = 0; j < 8; j++)
            for (int k = 0; k < 4; k++) b.fill(2 * k, j, 2, 1, code(f[j], k));
    } else {
        const uint8_t *f = b.take(8);
        if (!f) return -1;
        // Each pair of rows has two flag bytes, for the left four columns and then the right four.
        for (int r = 0; r < 4; r++)
            for (int half = 0; half < 2; half++)
                for (int k = 0; k < 4; k++) b.fill(4 * half + k, 2 * r, 1, 2, code(f[2 * r + half], k));
    }
    return 0;
}

// Four colours and one flag byte per row of 4 pixels, from (qx, qy) down.
void four_colour_column(Block &b, int qx, int qy, int rows, const uint8_t *colours, const uint8_t *flags) {
    for (int j = 0; j < rows; j++)
        for (int k = 0; k < 4; k++) b.put(qx + k, qy + j, colours[flags[j] >> (2 * k) & 3]);
}

// Works like opcode 8 with four colours to a part. Rising or equal first colours mean four
// quadrants of 8 bytes each, 32 in all; otherwise two halves of 12 bytes. Only the first two
// colours of a set are compared.
int op10_four_colours_split(Block &b) {
    const uint8_t *first = b.take(4);
    if (!first) return -1;
    if (first[0] <= first[1]) {
        if (!b.take(28)) return -1;
        for (int g = 0; g < 4; g++)
            four_colour_column(b, QUADRANT_X[g], QUADRANT_Y[g], 4, first + 8 * g, first + 8 * g + 4);
        return 0;
    }
    if (!b.take(20)) return -1;
    const uint8_t *second = first + 12;  // P4..P7, B8..B15 behind P0..P3, B0..B7
    // Left and right halves have one flag byte per row of 4 pixels, top and bottom halves a 16-bit
    // word per row of 8.
    if (second[0] <= second[1]) {
        four_colour_column(b, 0, 0, 8, first, first + 4);
        four_colour_column(b, 4, 0, 8, second, second + 4);
    } else {
        for (int j = 0; j < 4; j++)
            for (int i = 0; i < 8; i++) {
                b.put(i, j, first[load_le16(first + 4 + 2 * j) >> (2 * i) & 3]);
                b.put(i, 4 + j, second[load_le16(second + 4 + 2 * j) >> (2 * i) & 3]);
            }
    }
    return 0;
}

int op11_raw(Block &b) {
    const uint8_t *d = b.take(64);
    if (!d) return -1;
    for (int j = 0; j < 8; j++) std::memcpy(b.pixels + ptrdiff_t(j) * b.stride, d + 8 * j, 8);
    return 0;
}

int op12_squares(Block &b) {
    const uint8_t *d = b.take(16);
    if (!d) return -1;
    for (int k = 0; k < 16; k++) b.fill(2 * (k & 3), 2 * (k >> 2), 2, 2, d[k]);
    return 0;
}

// The four colours go in raster order, so d[1] is the top-right quadrant, unlike the order in
// QUADRANT_X and QUADRANT_Y.
int op13_quadrants(Block &b) {
    const uint8_t *d = b.take(4);
    if (!d) return -1;
    for (int k = 0; k < 4; k++) b.fill(4 * (k & 1), 4 * (k >> 1), 4, 4, d[k]);
    return 0;
}

int op14_fill(Block &b) {
    const uint8_t *d = b.take(1);
    if (!d) return -1;
    b.fill(0, 0, 8, 8, d[0]);
    return 0;
}

int op15_checkerboard(Block &b) {
    const uint8_t *d = b.take(2);
    if (!d) return -1;
    for (int j = 0; j < 8; j++)
        for (int i = 0; i < 8; i++) b.put(i, j, d[(i + j) & 1]);
    return 0;
}

// Indexed by opcode, so the order is part of the format. Sixteen entries cover every 4-bit value,
// which lets the lookup go without a range check.
constexpr BlockDecoder BLOCK_DECODERS[16] = {
    op0_copy_last,        op1_copy_second_last,    op2_copy_second_last_far,
    op3_copy_current_far, op4_copy_last_near,      op5_copy_last_vector,
    op6_unsupported,      op7_two_colours,         op8_two_colours_split,
    op9_four_colours,     op10_four_colours_split, op11_raw,
    op12_squares,         op13_quadrants,          op14_fill,
    op15_checkerboard,
};

int mve_init(CodecSession *session) {
    auto *s = static_cast<MveState *>(session->private_state);
    s->session = session;
    // Every decoded picture takes its colours from palette_control without a further test, so the
    // session must have it from the start.
    if (!session->palette_control) {
        log_message(session, LogLevel::Error, "mve: no palette from the container\n");
        return -1;
    }
    if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
    // The container gives sizes in whole blocks; anything else would have
    // blocks reaching past the picture.
    if (session->width % 8 || session->height % 8) {
        log_message(session, LogLevel::Error, "mve: a %dx%d picture is not made of whole 8x8 blocks\n", session->width,
                    session->height);
        return -1;
    }
    session->pixel_layout = PixelLayout::Palette8;
    s->decoding_map_size = int32_t(int64_t(session->width) * session->height / 128);
    s->second_last_frame.planes[0] = s->last_frame.planes[0] = s->current_frame.planes[0] = nullptr;
    return 0;
}

// current_frame needs no release: mve_decode either hands its buffer on to last_frame or leaves it
// null.
int mve_close(CodecSession *session) {
    auto *s = static_cast<MveState *>(session->private_state);
    held_picture_release(session, &s->last_frame);
    held_picture_release(session, &s->second_last_frame);
    return 0;
}

int mve_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<MveState *>(session->private_state);
    const int width = session->width, height = session->height;
    // A packet too short for its opcode map is passed over: no picture is begun and the two held
    // ones stay as they are.
    if (size < s->decoding_map_size) return size;
    Picture &current = s->current_frame;
    current.is_reference = 3;
    if (session->acquire_picture(session, &current) != 0) {
        log_message(session, LogLevel::Error, "mve: no picture to draw into\n");
        current.planes[0] = nullptr;
        return -1;
    }
    s->frame_count++;
    PaletteUpdate *palette = session->palette_control;
    // Copied for every picture, changed or not, because each one is drawn into a newly acquired
    // buffer with its own palette plane.
    std::memcpy(current.planes[1], palette->palette, sizeof palette->palette);
    // Blocks that fail or are never drawn show black, not what the memory held.
    for (int y = 0; y < height; y++)
        std::memset(current.planes[0] + ptrdiff_t(y) * current.line_sizes[0], 0, size_t(width));

    const uint8_t *end = data + size;
    const int data_size = size - s->decoding_map_size;
    // At 320x200 the operands start at byte 500 + 14 = 514. If the header is cut short the stream
    // is empty, so opcodes that take operands fail while plain copies still work.
    const uint8_t *stream = data_size >= VIDEO_DATA_HEADER ? data + s->decoding_map_size + VIDEO_DATA_HEADER : end;
    bool completed = true;
    int n = 0;
    for (int y = 0; y < height && completed; y += 8)
        for (int x = 0; x < width; x += 8, n++) {
            if (n / 2 >= size) {
                log_message(session, LogLevel::Error, "mve: frame %u: the opcode map ends before block (%d, %d)\n",
                            s->frame_count, x, y);
                completed = false;
                break;
            }
            // Even blocks use the low half of a map byte and odd blocks the high half: 0x3A gives
            // opcode 10 to block 0 and opcode 3 to block 1.
            const int opcode = data[n / 2] >> (4 * (n & 1)) & 15;
            uint8_t *origin = current.planes[0] + ptrdiff_t(y) * current.line_sizes[0] + x;
            Block b{s, x, y, origin, current.line_sizes[0], stream, end};
            if (BLOCK_DECODERS[opcode](b) < 0) {
                log_message(session, LogLevel::Error, "mve: frame %u: block (%d, %d) failed\n", s->frame_count, x, y);
                // The place where the next block's operands begin is unknown after a failure, so
                // the remaining blocks stay black. The picture is still handed out and kept as a
                // source.
                completed = false;
                break;
            }
            stream = b.stream;
        }
    // One byte left over is accepted without a message.
    if (completed && data_size >= VIDEO_DATA_HEADER && end - stream > 1)
        log_message(session, LogLevel::Error, "mve: %d bytes left after the last block\n", int(end - stream));
    current.palette_has_changed = 0;
    if (palette->palette_changed) {
        palette->palette_changed = 0;
        current.palette_has_changed = 1;
    }
    held_picture_output(&current, static_cast<Picture *>(out), got);
    // The oldest buffer must be released before its record is overwritten, or nothing would refer
    // to it any more. The two assignments pass ownership down by copying the records, and clearing
    // current.planes[0] leaves each buffer with a single owner.
    if (s->second_last_frame.planes[0]) session->release_picture(session, &s->second_last_frame);
    s->second_last_frame = s->last_frame;
    s->last_frame = current;
    current.planes[0] = nullptr;
    return size;
}

}  // namespace

Codec mve_video_decoder = {"interplaymvevideo",
                           MediaType::Video,
                           CodecIdentifier::InterplayMveVideo,
                           int32_t(sizeof(MveState)),
                           mve_init,
                           nullptr,
                           mve_close,
                           mve_decode,
                           0,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};
