/*
 * Decodes RPZA packets onto one held picture that lives from packet to packet, so a skipped block
 * shows what an earlier packet drew. Each call takes the picture again for writing, checks the
 * four-byte chunk header, then runs the opcodes while a block cursor moves left to right and top
 * to bottom. A stream that ends early or asks for too many blocks is logged and stops the drawing,
 * but the picture is still output with what was drawn so far.
 */
#include "codecs/game/rpza.h"

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Blocks that are skipped or not reached are not written, so the buffer must keep its earlier
// pixels.
constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;

struct RpzaState {
    CodecSession *session;
    Picture picture;    // drawn over by every packet
    int width, height;  // the size the held picture was taken at
};

int rpza_init(CodecSession *session) {
    auto *s = static_cast<RpzaState *>(session->private_state);
    s->session = session;
    session->pixel_layout = PixelLayout::Rgb555;
    held_picture_init(session, &s->picture);
    return 0;
}

int rpza_close(CodecSession *session) {
    auto *s = static_cast<RpzaState *>(session->private_state);
    held_picture_release(session, &s->picture);
    return 0;
}

// Blocks cover the picture rounded up to 4x4: the held picture is taken at
// that size and given back when the session's size changes.
int hold_picture(CodecSession *session, RpzaState *s) {
    if (held_picture_follow_size(session, &s->picture, &s->width, &s->height) < 0) return -1;
    // Set before the reacquire so that the buffer has room for whole blocks at the right and
    // bottom edges: a width of 10 gives 12, three columns of 4.
    session->picture_buffer_width = (s->width + 3) & ~3;
    session->picture_buffer_height = (s->height + 3) & ~3;
    return held_picture_reacquire(session, &s->picture, HINTS, "rpza");
}

// Takes bytes and big-endian words from a packet. byte, word and peek do not check the end, so a
// caller must ask has for the full count first.
class Reader {
public:
    Reader(const uint8_t *data, int size, int pos) : data_(data), size_(size), pos_(pos) {}
    bool has(int n) const { return size_ - pos_ >= n; }
    int left() const { return size_ - pos_; }
    uint8_t byte() { return data_[pos_++]; }
    uint16_t word() {
        const uint16_t v = load_be16(data_ + pos_);
        pos_ += 2;
        return v;
    }
    uint8_t peek() const { return data_[pos_]; }

private:
    const uint8_t *data_;
    int size_, pos_;
};

// Cursor over the 4x4 blocks in raster order. row computes an address without checking it, so left
// must be tested before drawing, and advance called once per block after it.
struct Blocks {
    const Picture &picture;
    int columns;
    int64_t left;  // blocks not yet visited
    int x = 0, y = 0;
    uint16_t *row(int r) const {
        return reinterpret_cast<uint16_t *>(picture.planes[0] + ptrdiff_t(y * 4 + r) * picture.line_sizes[0]) + x * 4;
    }
    void advance() {
        left--;
        if (++x == columns) {
            x = 0;
            y++;
        }
    }
};

// The two middle colours are mixed per 5-bit component with weights 11 and 21 out of 32, so equal
// components stay equal. With a component of 31 in a and 0 in b, out[1] gets 341 >> 5 = 10 and
// out[2] gets 651 >> 5 = 20.
void four_colour_palette(uint16_t a, uint16_t b, uint16_t out[4]) {
    out[0] = b;
    out[3] = a;
    out[1] = out[2] = 0;
    for (int shift = 0; shift <= 10; shift += 5) {
        const int ca = a >> shift & 31, cb = b >> shift & 31;
        out[1] = uint16_t(out[1] | ((11 * ca + 21 * cb) >> 5) << shift);
        out[2] = uint16_t(out[2] | ((21 * ca + 11 * cb) >> 5) << shift);
    }
}

void draw_four(const Blocks &blocks, const uint16_t colours[4], Reader &in) {
    for (int r = 0; r < 4; r++) {
        const uint8_t index = in.byte();
        uint16_t *row = blocks.row(r);
        // The top two bits belong to the leftmost pixel: 0x1B picks colours 0, 1, 2, 3.
        for (int x = 0; x < 4; x++) row[x] = colours[index >> (6 - 2 * x) & 3];
    }
}

// Runs the opcodes; every read stays inside the packet and every block
// inside the picture.
void decode_opcodes(CodecSession *session, const RpzaState *s, Reader &in) {
    Blocks blocks{s->picture, (s->width + 3) / 4, int64_t((s->width + 3) / 4) * ((s->height + 3) / 4)};
    auto next_block = [&]() {
        if (blocks.left > 0) return true;
        log_message(session, LogLevel::Error, "rpza: more blocks than the picture holds\n");
        return false;
    };
    auto short_stream = [&]() {
        log_message(session, LogLevel::Error, "rpza: an opcode runs past the end of the packet\n");
    };
    while (in.has(1)) {
        int k = in.byte();
        // The low five bits hold the run length less one, so 0x85 skips six blocks.
        int n = (k & 31) + 1;
        uint16_t a = 0;
        if (!(k & 0x80)) {
            // A colour whose first byte is the opcode: one block of four or sixteen colours.
            if (!in.has(1)) return short_stream();
            a = uint16_t(k << 8 | in.byte());
            n = 1;
            if (!in.has(1)) return short_stream();
            // The top bit of the byte after the colour chooses the form. Set, that byte begins the
            // second of two colours; clear, it begins the other 15 of sixteen colours, 30 bytes.
            if (!(in.peek() & 0x80)) {
                if (!in.has(30)) return short_stream();
                if (!next_block()) return;
                for (int r = 0; r < 4; r++) {
                    uint16_t *row = blocks.row(r);
                    for (int x = 0; x < 4; x++) row[x] = r == 0 && x == 0 ? a : in.word();
                }
                blocks.advance();
                continue;
            }
            // Joins the four-colour case with a read and n at 1; the second colour is still to
            // come, since peek did not move the position.
            k = 0xC0;
        } else if ((k & 0xE0) == 0xC0) {
            if (!in.has(2)) return short_stream();
            a = in.word();
        }
        switch (k & 0xE0) {
        case 0x80:
            for (int i = 0; i < n; i++) {
                if (!next_block()) return;
                blocks.advance();
            }
            break;
        case 0xA0: {
            if (!in.has(2)) return short_stream();
            const uint16_t fill = in.word();
            for (int i = 0; i < n; i++) {
                if (!next_block()) return;
                for (int r = 0; r < 4; r++) {
                    uint16_t *row = blocks.row(r);
                    for (int x = 0; x < 4; x++) row[x] = fill;
                }
                blocks.advance();
            }
            break;
        }
        case 0xC0: {
            if (!in.has(2)) return short_stream();
            uint16_t colours[4];
            four_colour_palette(a, in.word(), colours);
            for (int i = 0; i < n; i++) {
                // Checked per block, so a run cut short still draws the blocks whose four index
                // bytes are present.
                if (!in.has(4)) return short_stream();
                if (!next_block()) return;
                draw_four(blocks, colours, in);
                blocks.advance();
            }
            break;
        }
        default:
            log_message(session, LogLevel::Error, "rpza: opcode 0x%02x with %d bytes left\n", k, in.left());
            return;
        }
    }
}

int rpza_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<RpzaState *>(session->private_state);
    if (hold_picture(session, s) < 0) return -1;
    if (size >= 4) {
        if (data[0] != 0xE1) log_message(session, LogLevel::Error, "rpza: first byte 0x%02x, not 0xe1\n", data[0]);
        const int chunk = int(load_be32(data) & 0xFFFFFF);
        // A wrong first byte or length is just logged, because the reader is bounded by the
        // packet's real size and not by the stated one.
        if (chunk != size)
            log_message(session, LogLevel::Error, "rpza: chunk of %d bytes in a packet of %d\n", chunk, size);
        Reader in(data, size, 4);
        decode_opcodes(session, s, in);
    } else {
        log_message(session, LogLevel::Error, "rpza: packet of %d bytes has no chunk header\n", size);
    }
    held_picture_output(&s->picture, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec rpza_decoder = {"rpza", MediaType::Video, CodecIdentifier::AppleRpza, int32_t(sizeof(RpzaState)), rpza_init,
                      nullptr, rpza_close, rpza_decode, 0, nullptr, nullptr, nullptr, nullptr};
