/*
 * Decodes packets into one held 256x128 8-bit picture, so blocks left alone keep their earlier
 * pixels. The first byte tells which parts follow: a 768-byte palette, then 128 bytes of block
 * codes with the blocks' operands behind them. seq_decode walks the codes row by row while
 * decode_block takes each block's operands from one shared BoundedBytes. A block must consume
 * exactly its own operands or the later ones would be misread, so a damaged block ends the packet
 * without output.
 */
#include "codecs/game/tiertex_seq_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "util/log.h"
#include "codecs/game/bounded_bytes.h"

namespace {

constexpr int WIDTH = 256, HEIGHT = 128;
constexpr int PALETTE_SIZE = 768;
constexpr int OPERATION_BYTES = 128;  // 512 two-bit codes
constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;

// Bits of a packet's first byte. With neither set, the held picture is output again unchanged.
enum Flag { HasPalette = 1, HasBlocks = 2 };
// The values are the two-bit codes as stored in the packet.
enum Operation { Keep = 0, Packed = 1, Raw = 2, Changes = 3 };

struct SeqState {
    CodecSession *session;
    Picture picture;
    uint32_t palette[256];
    // Run-length data is unpacked here first, because it may have to be placed column by column.
    uint8_t block[64];
};

// Signed 4-bit lengths, then fills and copies, into out of 64 bytes.
bool unpack_rle_block(BoundedBytes &in, uint8_t out[64]) {
    int lengths[64], count = 0, sum = 0;
    // All the lengths come before the data they describe, so they are collected until their
    // magnitudes add up to 64. Zero lengths add nothing, so the count needs its own limit.
    while (count < 64 && sum < 64) {
        const int b = in.u8();
        for (int half = 0; half < 2 && count < 64 && sum < 64; half++) {
            // The low nibble comes first, and 8 to 15 stand for -8 to -1. Byte 0xF3 means a copy
            // of 3 bytes, then a fill of 1.
            const int nibble = half ? b >> 4 : b & 15;
            const int length = nibble >= 8 ? nibble - 16 : nibble;
            lengths[count++] = length;
            sum += length < 0 ? -length : length;
        }
    }
    int left = 64, at = 0;
    for (int i = 0; i < count && left > 0; i++) {
        const int m = lengths[i] < 0 ? -lengths[i] : lengths[i];
        // The last length may pass the block's end: at 60, a length of 7 writes only 4 pixels. A
        // copy still takes all 7 bytes from the input, which keeps the next operands in place.
        const int n = std::min(m, left);
        if (lengths[i] < 0) {
            std::memset(out + at, in.u8(), size_t(n));
        } else {
            const uint8_t *from = in.take(m);
            if (!from) return false;
            std::memcpy(out + at, from, size_t(n));
        }
        at += m;
        left -= m;
    }
    // Fill bytes are not checked one by one, so running out during a fill shows up here.
    return !in.overrun;
}

// One 8x8 block at origin: false (logged) when its operands are damaged.
bool decode_block(SeqState *s, int operation, BoundedBytes &in, uint8_t *origin, int stride, int bx, int by) {
    CodecSession *session = s->session;
    // A break out of the switch means the operands ran out and leads to the shared message at the
    // end; cases that log their own cause return false directly.
    switch (operation) {
    case Keep: return true;
    case Packed: {
        const int n = in.u8();
        // The top bit selects run-length data and the low two bits its pixel order: 1 for rows, 2
        // for columns. With 0 or 3 the operands are consumed but the picture's pixels stay.
        if (n & 0x80) {
            if (!unpack_rle_block(in, s->block)) break;
            if ((n & 3) == 1) {
                for (int j = 0; j < 8; j++) std::memcpy(origin + j * stride, s->block + 8 * j, 8);
            } else if ((n & 3) == 2) {
                // Column order: element 8 of the unpacked block is the top pixel of the second
                // column.
                for (int i = 0; i < 8; i++)
                    for (int j = 0; j < 8; j++) origin[j * stride + i] = s->block[8 * i + j];
            }
            return true;
        }
        if (n == 0) {
            log_message(session, LogLevel::Error, "seq: block (%d, %d) has an empty colour table\n", bx, by);
            return false;
        }
        const uint8_t *colours = in.take(n);
        // Finds the smallest index width, at least one bit, that can number n colours. Five
        // colours need 3 bits, so the 64 indexes take 24 bytes.
        int bits = 1;
        while ((1 << bits) < n) bits++;
        const uint8_t *indexes = in.take(8 * bits);
        if (!colours || !indexes) break;
        BitReader br;
        bitreader_init(&br, indexes, 8 * bits);
        for (int i = 0; i < 64; i++) {
            const uint32_t index = bitreader_read_lsb(&br, bits);
            // The width can express more than n values: with five colours a 3-bit index may still
            // be 5, 6 or 7, outside the table.
            if (int(index) >= n) {
                log_message(session, LogLevel::Error, "seq: block (%d, %d) indexes colour %u of %d\n", bx, by, index,
                            n);
                return false;
            }
            origin[(i >> 3) * stride + (i & 7)] = colours[index];
        }
        return true;
    }
    case Raw: {
        const uint8_t *pixels = in.take(64);
        if (!pixels) break;
        for (int j = 0; j < 8; j++) std::memcpy(origin + j * stride, pixels + 8 * j, 8);
        return true;
    }
    case Changes:
        for (;;) {
            // The position byte has the column in its low three bits, the row in the next three
            // and the end mark on top. 0x8A changes row 1, column 2 and is the last change.
            const int p = in.u8(), v = in.u8();
            // Leaves only the loop; the break after it leaves the switch for the shared message.
            if (in.overrun) break;
            origin[((p >> 3) & 7) * stride + (p & 7)] = uint8_t(v);
            if (p & 0x80) return true;
        }
        break;
    }
    log_message(session, LogLevel::Error, "seq: the operands of block (%d, %d) run past the packet\n", bx, by);
    return false;
}

int seq_init(CodecSession *session) {
    auto *s = static_cast<SeqState *>(session->private_state);
    s->session = session;
    held_picture_init(session, &s->picture);
    // The blocks always cover 256x128.
    if (session->width != WIDTH || session->height != HEIGHT) {
        log_message(session, LogLevel::Error, "seq: pictures are 256x128, not %dx%d\n", session->width,
                    session->height);
        return -1;
    }
    session->pixel_layout = PixelLayout::Palette8;
    return 0;
}

int seq_close(CodecSession *session) {
    held_picture_release(session, &static_cast<SeqState *>(session->private_state)->picture);
    return 0;
}

int seq_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<SeqState *>(session->private_state);
    Picture *pic = &s->picture;
    if (size < 1) {
        log_message(session, LogLevel::Error, "seq: an empty packet\n");
        return -1;
    }
    // Noted before the picture is acquired, since afterwards planes[0] is set either way.
    const bool fresh = !pic->planes[0];
    if (held_picture_reacquire(session, pic, HINTS, "seq") < 0) return -1;
    // Kept blocks show what the buffer holds, so a first picture is cleared and given the current
    // palette.
    if (fresh) {
        for (int y = 0; y < HEIGHT; y++) std::memset(pic->planes[0] + ptrdiff_t(y) * pic->line_sizes[0], 0, WIDTH);
        std::memcpy(pic->planes[1], s->palette, sizeof s->palette);
    }
    const int flags = data[0];
    const uint8_t *p = data + 1, *end = data + size;
    pic->palette_has_changed = 0;
    if (flags & HasPalette) {
        if (end - p < PALETTE_SIZE) {
            log_message(session, LogLevel::Error, "seq: a packet of %d bytes cannot hold its palette\n", size);
            return -1;
        }
        for (int i = 0; i < 256; i++, p += 3) {
            uint32_t entry = 0;
            // Widens 6-bit components to 8 bits by repeating their top bits: 63 becomes 255 and 32
            // becomes 130.
            for (int c = 0; c < 3; c++) entry = entry << 8 | ((p[c] << 2 | p[c] >> 4) & 255);
            s->palette[i] = entry;
        }
        std::memcpy(pic->planes[1], s->palette, sizeof s->palette);
        pic->palette_has_changed = 1;
    }
    if (flags & HasBlocks) {
        if (end - p < OPERATION_BYTES) {
            log_message(session, LogLevel::Error, "seq: a packet of %d bytes cannot hold its block codes\n", size);
            return -1;
        }
        BitReader codes;
        // Codes and operands are read side by side: the codes fill a fixed 128 bytes and the
        // operands start right behind.
        bitreader_init(&codes, p, OPERATION_BYTES);
        BoundedBytes operands{p + OPERATION_BYTES, end};
        const int stride = pic->line_sizes[0];
        for (int by = 0; by < HEIGHT; by += 8)
            for (int bx = 0; bx < WIDTH; bx += 8) {
                // The first block's code is in the lowest bits: byte 0xE4 gives Keep, Packed, Raw,
                // Changes for four neighbouring blocks.
                const int operation = int(bitreader_read_lsb(&codes, 2));
                uint8_t *origin = pic->planes[0] + ptrdiff_t(by) * stride + bx;
                // Blocks drawn before a failure stay in the held picture, and the next packet
                // draws over them.
                if (!decode_block(s, operation, operands, origin, stride, bx, by)) return -1;
            }
    }
    held_picture_output(pic, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec tiertex_seq_decoder = {"tiertexseqvideo", MediaType::Video, CodecIdentifier::TiertexVideo,
                             int32_t(sizeof(SeqState)), seq_init, nullptr, seq_close, seq_decode,
                             0, nullptr, nullptr, nullptr, nullptr};
