/*
 * Draws one rectangle a packet into a held 8-bit picture whose other pixels stay from earlier
 * packets. vmd_video_decode checks the rectangle, takes an optional palette and reads a method
 * byte; its top bit sends the rest through lz_unpack first, and its low bits choose how draw fills
 * the rows. Method 2 is raw rows, while 1 and 3 mix new pixels with runs kept from the previous
 * picture, 3 adding the coding of pair_run. vmd_video_init must succeed first: it makes the
 * buffers and the starting palette from the extra data.
 */
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/game/vmd.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"
#include "codecs/game/bounded_bytes.h"

namespace {

constexpr int EXTRA_SIZE = 816;
constexpr int EXTRA_PALETTE = 28;
constexpr int EXTRA_UNPACK_SIZE = 800;
constexpr int HEADER_SIZE = 16;
// Two leading bytes that are skipped, then 256 colours of three bytes.
constexpr int PALETTE_BLOCK = 2 + 768;
constexpr int FLAG_PALETTE = 2;
constexpr uint8_t LZ_METHOD = 0x80;
constexpr uint32_t LZ_MARKER = 0x56781234;
// A power of two, so positions wrap with a mask, and just what the 12-bit match offsets can
// address.
constexpr int RING = 4096;
constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;

// One picture is held and drawn in place: the run copies from the previous
// picture read the rectangle's row as it was, saved just before the row is
// drawn, so a packet costs what its rows cost, not a copy of the picture.
struct VmdVideoState {
    CodecSession *session;
    Picture picture;
    uint32_t palette[256];
    uint8_t *unpack_buffer;
    // Bounds lz_unpack's output; data that would go beyond it are dropped.
    int32_t unpack_buffer_size;
    uint8_t *previous_row;  // a picture row
};

// Only the low six bits of a component count, and they are scaled by 4: 63 becomes 252.
void load_palette(uint32_t palette[256], const uint8_t *p) {
    for (int i = 0; i < 256; i++, p += 3)
        palette[i] = uint32_t(p[0] & 63) * 4 << 16 | uint32_t(p[1] & 63) * 4 << 8 | uint32_t(p[2] & 63) * 4;
}

// Unpacks the LZ stream into out (room bytes): the count of bytes written,
// or -1 when the stream ends before its declared count.
int lz_unpack(BoundedBytes in, uint8_t *out, int room) {
    uint8_t ring[RING];
    // A match may point at ring positions not yet written; these have to read as 0x20.
    std::memset(ring, 0x20, sizeof ring);
    const uint8_t *head = in.take(4);
    if (!head) return -1;
    // The declared unpacked size. It is held signed and wide because the last match may take it
    // below zero, while the full 32-bit range must stay positive.
    int64_t left = load_le32(head);
    // Match offsets are absolute ring positions, so the starting position is part of the format.
    // Plain lengths reach only 18, so a special length of 100 never occurs and long matches are
    // off.
    int pos = 0xFEE, special = 100;
    // The marker is consumed only when present. It moves the starting position and makes length 18
    // announce an extra length byte.
    if (in.end - in.p >= 4 && load_le32(in.p) == LZ_MARKER) {
        in.p += 4;
        pos = 0x111;
        special = 18;
    }
    int written = 0;
    // Writes without a check, so callers compare with room first. Each byte goes to the ring as
    // well, where later matches find it.
    auto put = [&](uint8_t b) {
        out[written++] = b;
        ring[pos] = b;
        pos = (pos + 1) & (RING - 1);
    };
    while (left > 0) {
        const int tag = in.u8();
        if (in.overrun) return -1;
        // Eight literals in one step. With 8 or fewer bytes left, the loop below takes the tag
        // instead and stops exactly at the declared count.
        if (tag == 0xFF && left > 8) {
            // A full buffer is not an error: the bytes written so far are returned and drawn from.
            if (room - written < 8) return written;
            const uint8_t *bytes = in.take(8);
            if (!bytes) return -1;
            for (int i = 0; i < 8; i++) put(bytes[i]);
            left -= 8;
            continue;
        }
        // Tag bits are used from the lowest up: 1 is a literal byte, 0 a two-byte match.
        for (int item = 0; item < 8 && left > 0; item++) {
            if (tag >> item & 1) {
                if (room - written < 1) return written;
                const int b = in.u8();
                if (in.overrun) return -1;
                put(uint8_t(b));
                left--;
                continue;
            }
            const int b0 = in.u8(), b1 = in.u8();
            // Bytes 0x34 0x12 give offset 0x134 and length 5: the high nibble of the second byte
            // extends the offset, the low one is the length less 3.
            int offset = b0 | (b1 & 0xF0) << 4, length = (b1 & 15) + 3;
            // In a marked stream this extends matches to between 18 and 273 bytes.
            if (length == special) length = in.u8() + 18;
            if (in.overrun) return -1;
            if (room - written < length) return written;
            // Copied byte by byte because a match may overlap its own output: an offset one behind
            // pos repeats the last byte.
            for (int i = 0; i < length; i++) put(ring[(offset + i) & (RING - 1)]);
            left -= length;
        }
    }
    return written;
}

// Pair-run coding of n pixels into to (room pixels left in the row): the
// data bytes consumed, or -1 when the data runs out.
int pair_run(BoundedBytes &in, uint8_t *to, int room, int n) {
    const uint8_t *start = in.p;
    int at = 0;
    // An odd count starts with a single pixel, since the codes below deal only in pairs.
    if (n & 1) {
        if (room < 1) return int(in.p - start);
        to[at++] = uint8_t(in.u8());
    }
    int i = 0;
    do {
        const int l = in.u8();
        if (in.overrun) return -1;
        // With the top bit set, the low bits count pairs of literal pixels: 0x83 is followed by 6
        // bytes.
        if (l & 0x80) {
            const int count = (l & 0x7F) * 2;
            // A run that would pass the row's end is not drawn and ends the loop, so nothing is
            // written beyond room.
            if (at + count > room) break;
            const uint8_t *bytes = in.take(count);
            if (!bytes) return -1;
            std::memcpy(to + at, bytes, size_t(count));
            at += count;
            i += count;
        } else {
            if (at + 2 * l > room) break;
            const uint8_t *pair = in.take(2);
            if (!pair) return -1;
            // One pair repeated: a code of 3 with pixels A B writes A B A B A B.
            for (int k = 0; k < l; k++, at += 2) to[at] = pair[0], to[at + 1] = pair[1];
            i = 2 * l;
        }
    } while (i < n / 2);
    return in.overrun ? -1 : int(in.p - start);
}

// Position and size in pixels, already checked to lie inside the picture.
struct Rectangle {
    int left, top, width, height;
};

// Draws the rectangle by the row method; false (logged) when the data runs
// out. A code that passes its row's end stops the drawing.
bool draw(CodecSession *session, int method, BoundedBytes in, const Rectangle &r, Picture *picture, uint8_t *from) {
    const int stride = picture->line_sizes[0];
    for (int row = 0; row < r.height; row++) {
        uint8_t *to = picture->planes[0] + ptrdiff_t(r.top + row) * stride + r.left;
        // Raw rows replace the full width and never look back, so they need no saved copy.
        if (method != 2) std::memcpy(from, to, size_t(r.width));
        if (method == 2) {
            const uint8_t *bytes = in.take(r.width);
            if (!bytes) break;
            std::memcpy(to, bytes, size_t(r.width));
            continue;
        }
        int x = 0;
        while (x < r.width) {
            const int k = in.u8();
            // Leaves only the column loop; the overrun check after it ends the drawing.
            if (in.overrun) break;
            // The top bit tells new pixels from kept ones, and the low bits hold the count less
            // one: 0x84 brings 5 new pixels, 0x04 keeps 5.
            if (k & 0x80) {
                const int n = (k & 0x7F) + 1;
                // Returns true, so the rows drawn so far are still shown.
                if (x + n > r.width) return true;
                if (method == 3) {
                    const int how = in.u8();
                    if (in.overrun) break;
                    // In method 3 a byte after the code chooses the coding: 0xFF means pair runs,
                    // while other values are consumed and n plain pixels follow.
                    if (how == 0xFF) {
                        const int used = pair_run(in, to + x, r.width - x, n);
                        if (used < 0) {
                            // Records the failure in the reader, so the checks after the loops log
                            // it and return false.
                            in.overrun = true;
                            break;
                        }
                        x += used & 0xFF;
                        continue;
                    }
                }
                const uint8_t *bytes = in.take(n);
                if (!bytes) break;
                std::memcpy(to + x, bytes, size_t(n));
                x += n;
            } else {
                const int n = k + 1;
                if (x + n > r.width) return true;
                // Both pointers start at the rectangle's left edge, so x names the same column in
                // each.
                std::memcpy(to + x, from + x, size_t(n));
                x += n;
            }
        }
        if (in.overrun) break;
        if (x > r.width)
            log_message(session, LogLevel::Error, "vmd: row %d ends at %d, past the rectangle's width %d\n", row, x,
                        r.width);
    }
    if (!in.overrun) return true;
    log_message(session, LogLevel::Error, "vmd: the picture data run out in a %dx%d rectangle\n", r.width, r.height);
    return false;
}

int vmd_video_init(CodecSession *session) {
    auto *s = static_cast<VmdVideoState *>(session->private_state);
    session->pixel_layout = PixelLayout::Palette8;
    s->session = session;
    held_picture_init(session, &s->picture);
    if (session->extra_data_size != EXTRA_SIZE || !session->extra_data) {
        log_message(session, LogLevel::Error, "vmd: the extra data must be the %d-byte file header, not %d bytes\n",
                    EXTRA_SIZE, session->extra_data_size);
        return -1;
    }
    // More than a few bytes a pixel can never be drawn from.
    const int64_t most = int64_t(session->width) * session->height * 4 + 65536;
    // The size declared in the extra data is capped: a 320x200 picture allows at most 321536
    // bytes.
    const int64_t size = std::min<int64_t>(load_le32(session->extra_data + EXTRA_UNPACK_SIZE), most);
    s->unpack_buffer_size = int32_t(size);
    // The extra byte keeps the request above zero when the declared size is 0.
    s->unpack_buffer = static_cast<uint8_t *>(memory_alloc(size_t(size) + 1));
    s->previous_row = static_cast<uint8_t *>(memory_alloc(size_t(std::max(session->width, 1))));
    if (!s->unpack_buffer || !s->previous_row) {
        // One of the two may have been allocated, so both are released.
        memory_free_and_clear(&s->unpack_buffer);
        memory_free_and_clear(&s->previous_row);
        return -1;
    }
    load_palette(s->palette, session->extra_data + EXTRA_PALETTE);
    return 0;
}

int vmd_video_close(CodecSession *session) {
    auto *s = static_cast<VmdVideoState *>(session->private_state);
    held_picture_release(session, &s->picture);
    memory_free_and_clear(&s->unpack_buffer);
    memory_free_and_clear(&s->previous_row);
    return 0;
}

int vmd_video_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<VmdVideoState *>(session->private_state);
    // A packet without a full header is consumed and gives no picture.
    if (size < HEADER_SIZE) return size;
    const int width = session->width, height = session->height;
    // The corners are inclusive: 0 to 319 is a width of 320, which is why right and bottom must be
    // less than the picture's size.
    const int left = load_le16(data + 6), top = load_le16(data + 8);
    const int right = load_le16(data + 10), bottom = load_le16(data + 12);
    if (left > right || top > bottom || right >= width || bottom >= height) {
        log_message(session, LogLevel::Error, "vmd: rectangle (%d, %d)-(%d, %d) is not inside the %dx%d picture\n",
                    left, top, right, bottom, width, height);
        return -1;
    }
    const Rectangle r{left, top, right - left + 1, bottom - top + 1};
    Picture *picture = &s->picture;
    // Has to be noted before the picture is acquired, which sets planes[0].
    const bool fresh = !picture->planes[0];
    if (held_picture_reacquire(session, picture, HINTS, "vmd") < 0) return -1;
    // What the rectangle leaves stays as it was; before any picture, black.
    if (fresh)
        for (int y = 0; y < height; y++)
            std::memset(picture->planes[0] + ptrdiff_t(y) * picture->line_sizes[0], 0, size_t(width));
    const uint8_t *p = data + HEADER_SIZE, *end = data + size;
    picture->palette_has_changed = 0;
    bool drawable = true;
    if (data[15] & FLAG_PALETTE) {
        if (end - p < PALETTE_BLOCK) {
            log_message(session, LogLevel::Error, "vmd: a packet of %d bytes cannot hold its palette\n", size);
            return -1;
        }
        load_palette(s->palette, p + 2);
        picture->palette_has_changed = 1;
        p += PALETTE_BLOCK;
    }
    // Without a method byte nothing is drawn, but the picture still goes out, perhaps with a new
    // palette.
    if (p >= end) drawable = false;
    if (drawable) {
        const int method = *p++;
        BoundedBytes in{p, end};
        bool ok = true;
        if (method & LZ_METHOD) {
            // The stream is passed by value; on success the reader is pointed at the unpacked
            // bytes, so draw need not know which kind it gets.
            const int unpacked = lz_unpack(in, s->unpack_buffer, s->unpack_buffer_size);
            if (unpacked < 0) {
                log_message(session, LogLevel::Error, "vmd: the packed picture data end early\n");
                ok = false;
            } else {
                in = BoundedBytes{s->unpack_buffer, s->unpack_buffer + unpacked};
            }
        }
        // Methods outside 1 to 3 draw nothing and are not errors.
        if (ok && (method & 0x7F) >= 1 && (method & 0x7F) <= 3)
            ok = draw(session, method & 0x7F, in, r, picture, s->previous_row);
        // Rows drawn before the failure stay in the held picture, though this packet outputs none.
        if (!ok) return -1;
    }
    // Copied for each output picture, not just after a palette block, so the first one already has
    // the colours from the extra data.
    std::memcpy(picture->planes[1], s->palette, sizeof s->palette);
    held_picture_output(picture, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec vmd_video_decoder = {"vmdvideo", MediaType::Video, CodecIdentifier::SierraVmdVideo,
                           int32_t(sizeof(VmdVideoState)), vmd_video_init, nullptr, vmd_video_close,
                           vmd_video_decode, 0, nullptr, nullptr, nullptr, nullptr};
