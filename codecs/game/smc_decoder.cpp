/*
 * Decodes SMC packets into one held 8-bit picture that is drawn over each time, so blocks a packet
 * skips keep their earlier pixels. smc_decode takes the picture, passes the 4-byte chunk header
 * and runs opcodes until the blocks are used up, the bytes end or an opcode fails. run_opcode
 * reads a count and operands, and most drawing opcodes hand a paint callback to blocks(), which
 * checks limits and advances pos and index. Colour sets live in SmcState and outlast the packet,
 * while the slots for new sets restart at 0 with each Decoder.
 */
#include "codecs/game/smc.h"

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

// Skipped blocks depend on the earlier pixels being preserved, and copy_block reads pixels back
// from the picture.
constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Readable | BufferHint::Preserve | BufferHint::Reusable;

struct SmcState {
    CodecSession *session;
    Picture picture;    // drawn over by every packet
    int width, height;  // the size the held picture was taken at
    // Colour sets stored by earlier opcodes, kept across packets.
    uint8_t color_pairs[256][2];
    // Four palette indexes a set, chosen by 2-bit pixel codes.
    uint8_t color_quads[256][4];
    // Eight palette indexes a set, chosen by 3-bit pixel codes.
    uint8_t color_octets[256][8];
    uint32_t palette[256];  // the last palette the container offered
};

int smc_init(CodecSession *session) {
    auto *s = static_cast<SmcState *>(session->private_state);
    s->session = session;
    session->pixel_layout = PixelLayout::Palette8;
    // Starts as a grey ramp: index 0x80 gives 0x808080.
    for (uint32_t i = 0; i < 256; i++) s->palette[i] = i * 0x010101u;
    held_picture_init(session, &s->picture);
    return 0;
}

int smc_close(CodecSession *session) {
    auto *s = static_cast<SmcState *>(session->private_state);
    held_picture_release(session, &s->picture);
    return 0;
}

// Blocks cover the picture rounded up to 4x4: the held picture is taken at
// that size and given back when the session's size changes.
int hold_picture(CodecSession *session, SmcState *s) {
    // Must come first, since the buffer size below is derived from the width and height it keeps
    // up to date.
    if (held_picture_follow_size(session, &s->picture, &s->width, &s->height) < 0) return -1;
    // Rounds up to a multiple of 4: 161 becomes 164, 160 stays 160.
    session->picture_buffer_width = (s->width + 3) & ~3;
    session->picture_buffer_height = (s->height + 3) & ~3;
    return held_picture_reacquire(session, &s->picture, HINTS, "smc");
}

// The state of one packet. Reads are preceded by a check against size, so pos never passes it.
struct Decoder {
    CodecSession *session;
    SmcState *s;
    const uint8_t *data;
    int size, pos;
    int columns;
    int64_t total, index = 0;  // blocks of the picture; the current one in raster order
    // Eight bits wide to match the 256 slots: after slot 255 the next set goes to slot 0 again.
    uint8_t pair_index = 0, quad_index = 0, octet_index = 0;  // where the next set is stored

    bool has(int n) const { return size - pos >= n; }
    uint8_t *block(int64_t i, int row) const {
        const Picture &p = s->picture;
        return p.planes[0] + ptrdiff_t((i / columns) * 4 + row) * p.line_sizes[0] + (i % columns) * 4;
    }
    // Each block drawn must be one of the picture's.
    bool room() const {
        if (index < total) return true;
        log_message(session, LogLevel::Info, "smc: more blocks than the picture holds\n");
        return false;
    }
    // Returns false so that a caller can pass the result straight on and end the packet.
    bool short_stream() const {
        log_message(session, LogLevel::Info, "smc: an opcode runs past the end of the %d-byte packet\n", size);
        return false;
    }
    void copy_block(int64_t from) {
        for (int r = 0; r < 4; r++) std::memcpy(block(index, r), block(from, r), 4);
    }
    // Bytes and room are checked before each block rather than for the whole run, so a run cut
    // short still leaves its complete blocks drawn. paint relies on index naming the current
    // block, hence index moves only afterwards.
    template <class Paint>
    bool blocks(int n, int bytes_each, Paint paint) {
        for (int i = 0; i < n; i++) {
            if (!has(bytes_each)) return short_stream();
            if (!room()) return false;
            paint(data + pos);
            pos += bytes_each;
            index++;
        }
        return true;
    }
    bool run_opcode();
};

bool Decoder::run_opcode() {
    const int k = data[pos++];
    // The low nibble holds the count less one: 0x85 covers 6 blocks.
    int n = (k & 15) + 1;
    // Below 0x80, bit 4 moves the count to a byte of its own, giving 1 to 256. From 0x80 to 0xDF
    // the same bit chooses between storing a new colour set and reusing a stored one.
    if (k < 0x80 && (k & 0x10)) {
        if (!has(1)) return short_stream();
        n = data[pos++] + 1;
    }
    switch (k >> 4) {
    case 0x0:
    case 0x1:
        // Skipping only moves index; the held pixels stay as they are.
        for (int i = 0; i < n; i++) {
            if (!room()) return false;
            index++;
        }
        return true;
    case 0x2:
    case 0x3:
        // With no block to repeat, the opcode and its count are consumed, index stays and decoding
        // goes on with the next opcode.
        if (index < 1) {
            log_message(session, LogLevel::Info, "smc: opcode 0x%02x repeats a block before the first\n", k & 0xF0);
            return true;
        }
        for (int i = 0; i < n; i++) {
            if (!room()) return false;
            copy_block(index - 1);
            index++;
        }
        return true;
    case 0x4:
    case 0x5:
        if (index < 2) {
            log_message(session, LogLevel::Info, "smc: opcode 0x%02x repeats a block before the first\n", k & 0xF0);
            return true;
        }
        // The count is in pairs of blocks. The source stays two behind index, so after blocks A B
        // a count of 2 draws A B A B.
        for (int i = 0; i < 2 * n; i++) {
            if (!room()) return false;
            copy_block(index - 2);
            index++;
        }
        return true;
    case 0x6:
    case 0x7: {
        if (!has(1)) return short_stream();
        const uint8_t colour = data[pos++];
        // The one colour serves the whole run, so the blocks themselves take no bytes.
        return blocks(n, 0, [&](const uint8_t *) {
            for (int r = 0; r < 4; r++) std::memset(block(index, r), colour, 4);
        });
    }
    case 0x8:
    case 0x9: {
        const uint8_t *set;
        if (k >> 4 == 0x8) {
            if (!has(2)) return short_stream();
            // The new set is stored first and then used from its slot, so later packets can name
            // it by number.
            std::memcpy(s->color_pairs[pair_index], data + pos, 2);
            set = s->color_pairs[pair_index++];
            pos += 2;
        } else {
            if (!has(1)) return short_stream();
            set = s->color_pairs[data[pos++]];
        }
        return blocks(n, 2, [&](const uint8_t *in) {
            const unsigned flags = load_be16(in);
            // The top bit belongs to the top left pixel: flags of 0x8000 give that pixel set[1]
            // and the other fifteen set[0].
            for (int p = 0; p < 16; p++) block(index, p >> 2)[p & 3] = set[flags >> (15 - p) & 1];
        });
    }
    case 0xA:
    case 0xB: {
        const uint8_t *set;
        if (k >> 4 == 0xA) {
            if (!has(4)) return short_stream();
            std::memcpy(s->color_quads[quad_index], data + pos, 4);
            set = s->color_quads[quad_index++];
            pos += 4;
        } else {
            if (!has(1)) return short_stream();
            set = s->color_quads[data[pos++]];
        }
        return blocks(n, 4, [&](const uint8_t *in) {
            const uint32_t flags = load_be32(in);
            // Two bits a pixel from the top down: the shift is 30 for pixel 0 and 0 for pixel 15.
            for (int p = 0; p < 16; p++) block(index, p >> 2)[p & 3] = set[flags >> (30 - 2 * p) & 3];
        });
    }
    case 0xC:
    case 0xD: {
        const uint8_t *set;
        if (k >> 4 == 0xC) {
            if (!has(8)) return short_stream();
            std::memcpy(s->color_octets[octet_index], data + pos, 8);
            set = s->color_octets[octet_index++];
            pos += 8;
        } else {
            if (!has(1)) return short_stream();
            set = s->color_octets[data[pos++]];
        }
        return blocks(n, 6, [&](const uint8_t *b) {
            // Six bytes hold sixteen 3-bit indexes as two 24-bit words, the second one finished
            // with the low nibbles of bytes 1, 3 and 5. Bytes 12 34 56 78 9A BC (hex) give
            // 0x123567 and 0x9AB48C.
            const uint32_t words[2] = {
                uint32_t(b[0]) << 16 | uint32_t(b[1] & 0xF0) << 8 | uint32_t(b[2]) << 4 | uint32_t(b[3]) >> 4,
                uint32_t(b[4]) << 16 | uint32_t(b[5] & 0xF0) << 8 | uint32_t(b[1] & 0x0F) << 8 |
                    uint32_t(b[3] & 0x0F) << 4 | uint32_t(b[5] & 0x0F)};
            // The first word covers the upper two rows and the second the lower two, each read
            // from its top three bits down.
            for (int p = 0; p < 16; p++) {
                const int j = p & 7;
                block(index, p >> 2)[p & 3] = set[words[p >> 3] >> (21 - 3 * j) & 7];
            }
        });
    }
    case 0xE:
        return blocks(n, 16, [&](const uint8_t *in) {
            for (int r = 0; r < 4; r++) std::memcpy(block(index, r), in + 4 * r, 4);
        });
    default:
        log_message(session, LogLevel::Info, "smc: opcode 0x%02x does nothing\n", k);
        return true;
    }
}

int smc_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<SmcState *>(session->private_state);
    if (hold_picture(session, s) < 0) return -1;
    Picture &p = s->picture;
    held_picture_keep_palette(session, s->palette, &p);

    if (size >= 4) {
        // Only the low 24 bits are the length. A mismatch is just logged, because reading is
        // bounded by the packet's own size.
        const int chunk = int(load_be32(data) & 0xFFFFFF);
        if (chunk != size) log_message(session, LogLevel::Info, "smc: chunk of %d bytes in a packet of %d\n", chunk, size);
        const int columns = (s->width + 3) / 4;
        Decoder d{session, s, data, size, 4, columns, int64_t(columns) * ((s->height + 3) / 4)};
        // Each opcode consumes at least one byte, so the loop ends even when opcodes move no
        // block.
        while (d.index < d.total) {
            if (d.pos >= size) {
                log_message(session, LogLevel::Info, "smc: the packet ends at %d of %lld blocks\n", int(d.index),
                            static_cast<long long>(d.total));
                break;
            }
            if (!d.run_opcode()) break;
        }
    } else {
        log_message(session, LogLevel::Info, "smc: packet of %d bytes has no chunk header\n", size);
    }
    // Reached after a broken-off packet too, so the blocks drawn so far are shown over the older
    // picture.
    held_picture_output(&p, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec smc_decoder = {"smc", MediaType::Video, CodecIdentifier::QuickTimeSmc, int32_t(sizeof(SmcState)), smc_init,
                     nullptr, smc_close, smc_decode, 0, nullptr, nullptr, nullptr, nullptr};
