// A packet is a list of rectangles, each pixel data (raw or hextile) for the
// screen or a tagged record: the pixel format, the cursor's shape or its
// position. The cursor is drawn into the held screen picture for output and
// taken away again before the next packet's rectangles.
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/vmnc.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Keeps one screen picture from packet to packet and applies each packet's rectangles to it.
// vmnc_decode fixes the order: restore_cursor puts back the pixels under the cursor,
// decode_rectangles changes the screen and the cursor's state, and draw_cursor saves the pixels
// below and blends the cursor in before output. Drawing and restoring both find the covered area
// through clip_cursor, so nothing may change the cursor's size or position between a draw and the
// restore that follows it. Stream pixels pass through put_pixel, which leaves them in native byte
// order.
constexpr uint32_t tag(const char (&t)[5]) { return fourcc_be(t); }

struct VmncState {
    Picture picture;
    // Set once from the container's depth; a pixel format record that disagrees is only logged.
    int bytes_per_pixel;
    // Byte order of the stream's 16- and 32-bit pixels, taken from the last pixel format record
    // and kept for later packets.
    int big_endian;
    int width, height;
    int cursor_width, cursor_height;
    // Top left corner of the cursor, which is the recorded position less the hot spot and so can
    // be negative.
    int64_t cursor_x, cursor_y;
    int hotspot_x, hotspot_y;
    // Three buffers of cursor_width * cursor_height pixels. The backing holds the screen pixels
    // under the visible part, and a null backing means that there is no usable cursor, whatever
    // the other two hold.
    uint8_t *cursor_mask, *cursor_image, *cursor_backing;
    bool cursor_drawn;  // a packet that failed left the screen without it
};

int vmnc_init(CodecSession *session) {
    auto *s = static_cast<VmncState *>(session->private_state);
    held_picture_init(session, &s->picture);
    s->width = session->width;
    s->height = session->height;
    if (image_check_dimensions(session, s->width, s->height) < 0) return -1;
    switch (session->bits_per_sample) {
    case 8: session->pixel_layout = PixelLayout::Palette8; break;
    case 16: session->pixel_layout = PixelLayout::Rgb555; break;
    case 32: session->pixel_layout = PixelLayout::Argb32; break;
    default:
        log_message(session, LogLevel::Error, "vmnc: %d bits per pixel are not decoded (8, 16 and 32 are)\n",
                    session->bits_per_sample);
        return -1;
    }
    s->bytes_per_pixel = session->bits_per_sample / 8;
    return 0;
}

int vmnc_close(CodecSession *session) {
    auto *s = static_cast<VmncState *>(session->private_state);
    held_picture_release(session, &s->picture);
    memory_free_and_clear(&s->cursor_mask);
    memory_free_and_clear(&s->cursor_image);
    memory_free_and_clear(&s->cursor_backing);
    return 0;
}

// One stream pixel as a native word of the picture.
void put_pixel(const VmncState *s, uint8_t *dst, const uint8_t *src) {
    switch (s->bytes_per_pixel) {
    case 1: *dst = *src; break;
    case 2: {
        // Loading by value and copying with memcpy keeps unaligned stream positions and
        // destinations legal.
        const uint16_t v = s->big_endian ? load_be16(src) : load_le16(src);
        std::memcpy(dst, &v, 2);
        break;
    }
    default: {
        const uint32_t v = s->big_endian ? load_be32(src) : load_le32(src);
        std::memcpy(dst, &v, 4);
        break;
    }
    }
}

// Does no bounds check: callers come here only after inside_screen or clip_cursor has confined the
// area.
uint8_t *pixel_at(VmncState *s, int64_t x, int64_t y) {
    return s->picture.planes[0] + y * s->picture.line_sizes[0] + x * s->bytes_per_pixel;
}

// The pixel must already be in native order, as put_pixel leaves it, since its bytes are copied
// unchanged.
void fill(VmncState *s, int64_t x, int64_t y, int64_t w, int64_t h, const uint8_t *pixel) {
    for (int64_t r = 0; r < h; r++)
        for (int64_t c = 0; c < w; c++) std::memcpy(pixel_at(s, x + c, y + r), pixel, size_t(s->bytes_per_pixel));
}

// The part of the cursor on the screen: screen position, size and the
// offset of that part within the cursor image. False when none shows.
struct CursorClip {
    int64_t x, y, w, h, from_x, from_y;
};

bool clip_cursor(const VmncState *s, CursorClip *c) {
    c->x = s->cursor_x, c->y = s->cursor_y, c->w = s->cursor_width, c->h = s->cursor_height;
    c->from_x = c->from_y = 0;
    // The right and bottom edges are cut first, while x and y still hold the cursor's true corner.
    // On a 640-pixel-wide screen, a 32-pixel-wide cursor at x = 630 keeps 10 columns.
    if (c->x + c->w > s->width) c->w = s->width - c->x;
    if (c->y + c->h > s->height) c->h = s->height - c->y;
    // A negative corner shortens the visible part and moves its start within the image: 32 columns
    // at x = -5 become 27 columns at x = 0, starting from image column 5. A cursor wholly off the
    // left edge ends with a width of zero or less, which the return value reports.
    if (c->x < 0) c->w += c->x, c->from_x = -c->x, c->x = 0;
    if (c->y < 0) c->h += c->y, c->from_y = -c->y, c->y = 0;
    return c->w > 0 && c->h > 0;
}

void restore_cursor(VmncState *s) {
    CursorClip c;
    const bool drawn = s->cursor_drawn;
    // Cleared before anything else, so that a packet which fails after this point does not make
    // the next one copy old backing pixels over newer screen contents.
    s->cursor_drawn = false;
    if (!drawn || !s->cursor_backing || !clip_cursor(s, &c)) return;
    const int bpp = s->bytes_per_pixel;
    for (int64_t r = 0; r < c.h; r++)
        std::memcpy(pixel_at(s, c.x, c.y + r), s->cursor_backing + r * s->cursor_width * bpp, size_t(c.w * bpp));
}

// Leaves cursor_drawn false when there is no cursor or none of it shows, so the next restore has
// nothing to do.
void draw_cursor(VmncState *s) {
    CursorClip c;
    if (!s->cursor_backing || !clip_cursor(s, &c)) return;
    s->cursor_drawn = true;
    const int bpp = s->bytes_per_pixel;
    for (int64_t r = 0; r < c.h; r++) {
        uint8_t *screen = pixel_at(s, c.x, c.y + r);
        // The backing must be saved before the blend below overwrites the row. Saved rows start at
        // offset 0 of each backing row, not at from_x, and restore_cursor reads them in the same
        // way.
        std::memcpy(s->cursor_backing + r * s->cursor_width * bpp, screen, size_t(c.w * bpp));
        const int64_t at = ((c.from_y + r) * s->cursor_width + c.from_x) * bpp;
        const uint8_t *mask = s->cursor_mask + at, *image = s->cursor_image + at;
        // Bits set in the mask keep the screen and the image is then XORed in: mask FF with image
        // 00 leaves a byte as it was, mask 00 replaces it with the image.
        for (int64_t i = 0; i < c.w * bpp; i++) screen[i] = uint8_t((screen[i] & mask[i]) ^ image[i]);
    }
}

bool inside_screen(CodecSession *session, const VmncState *s, int x, int y, int w, int h) {
    // The four values come from unsigned 16-bit fields, so they cannot be negative and only the
    // far edges need a test.
    if (int64_t(x) + w <= s->width && int64_t(y) + h <= s->height) return true;
    log_message(session, LogLevel::Error, "vmnc: a %dx%d rectangle at %d,%d passes the %dx%d screen\n", w, h, x, y,
                s->width, s->height);
    return false;
}

// Hextile data of the rectangle; returns the bytes used, or -1.
int64_t decode_hextile(CodecSession *session, VmncState *s, const uint8_t *data, int64_t size, int x0, int y0, int w,
                       int h) {
    const int bpp = s->bytes_per_pixel;
    // These live outside the tile loops because a tile that brings no colour of its own uses the
    // last one given; a raw tile leaves both unchanged. Until a tile sets them they are zero.
    uint8_t background[4] = {}, foreground[4] = {};
    int64_t p = 0;
    // True, with a message, when fewer than need bytes are left after p. It must be asked before
    // each read, since p moves on as the data is used.
    auto short_of = [&](int64_t need) {
        if (need <= size - p) return false;
        log_message(session, LogLevel::Error, "vmnc: hextile data ends %lld bytes short\n",
                    (long long)(need - (size - p)));
        return true;
    };
    for (int ty = 0; ty < h; ty += 16)
        for (int tx = 0; tx < w; tx += 16) {
            // Tiles at the right and bottom edges are cut to the rectangle: a width of 40 gives
            // tiles of 16, 16 and 8.
            const int tw = std::min(16, w - tx), th = std::min(16, h - ty);
            const int64_t x = int64_t(x0) + tx, y = int64_t(y0) + ty;
            if (short_of(1)) return -1;
            const int flags = data[p++];
            // Bit 1 marks a tile of plain pixels; the other flag bits are then ignored.
            if (flags & 1) {
                if (short_of(int64_t(tw) * th * bpp)) return -1;
                for (int r = 0; r < th; r++)
                    for (int c = 0; c < tw; c++, p += bpp) put_pixel(s, pixel_at(s, x + c, y + r), data + p);
                continue;
            }
            // Counts the optional background, foreground and sub-rectangle count together, so one
            // test covers the reads of all three.
            const int64_t head = ((flags & 2) ? bpp : 0) + ((flags & 4) ? bpp : 0) + ((flags & 8) ? 1 : 0);
            if (short_of(head)) return -1;
            if (flags & 2) put_pixel(s, background, data + p), p += bpp;
            if (flags & 4) put_pixel(s, foreground, data + p), p += bpp;
            // The whole tile is painted first, because the sub-rectangles only cover parts of it.
            fill(s, x, y, tw, th, background);
            if (!(flags & 8)) continue;
            const int count = data[p++];
            // With bit 16 each sub-rectangle brings its own colour before its two geometry bytes;
            // otherwise it takes the foreground.
            const int each = (flags & 16) ? 2 + bpp : 2;
            if (short_of(int64_t(count) * each)) return -1;
            for (int i = 0; i < count; i++) {
                uint8_t pixel[4];
                if (flags & 16) {
                    put_pixel(s, pixel, data + p);
                    p += bpp;
                } else {
                    std::memcpy(pixel, foreground, 4);
                }
                // Position and size are packed in nibbles, the size less one: bytes 21 and 30 in
                // hex mean x 2, y 1, width 4, height 1.
                const int sx = data[p] >> 4, sy = data[p] & 15;
                const int sw = (data[p + 1] >> 4) + 1, sh = (data[p + 1] & 15) + 1;
                p += 2;
                // Sub-rectangles belong to their tile, which lies inside the screen.
                const int cw = std::min(sw, tw - sx), ch = std::min(sh, th - sy);
                if (cw > 0 && ch > 0) fill(s, x + sx, y + sy, cw, ch, pixel);
            }
        }
    return p;
}

// Each pointer is stored as soon as its buffer has grown, so after a failure halfway the state
// still owns three valid pointers for vmnc_close to free.
bool resize_cursor(VmncState *s, size_t bytes) {
    uint8_t **buffers[3] = {&s->cursor_mask, &s->cursor_image, &s->cursor_backing};
    for (uint8_t **b : buffers) {
        // A cursor of no pixels still asks for one byte, since a realloc to size zero may return
        // null and would look like a failure.
        auto *grown = static_cast<uint8_t *>(memory_realloc(*b, bytes ? bytes : 1));
        if (!grown) return false;
        *b = grown;
    }
    return true;
}

// Decodes the rectangles; -1 on a refused one.
int decode_rectangles(CodecSession *session, VmncState *s, const uint8_t *in, int size) {
    const int bpp = s->bytes_per_pixel;
    if (size < 4) {
        log_message(session, LogLevel::Error, "vmnc: a %d-byte packet has no rectangle count\n", size);
        return -1;
    }
    // The count is a promise only: every record is still checked against the bytes left, and an
    // unknown encoding can end the list early.
    const int count = load_be16(in + 2);
    int64_t p = 4;
    for (int i = 0; i < count; i++) {
        if (p + 12 > size) {
            log_message(session, LogLevel::Error, "vmnc: rectangle %d of %d passes the %d-byte packet\n", i, count,
                        size);
            return -1;
        }
        const int x = load_be16(in + p), y = load_be16(in + p + 2);
        const int w = load_be16(in + p + 4), h = load_be16(in + p + 6);
        const uint32_t encoding = load_be32(in + p + 8);
        p += 12;
        const int64_t remaining = size - p;
        const uint8_t *data = in + p;
        // Steps over a record whose contents are not used, refusing one that runs past the packet.
        auto skip = [&](int64_t n) {
            if (n > remaining) {
                log_message(session, LogLevel::Error, "vmnc: a record of %lld bytes passes the packet\n",
                            (long long)n);
                return false;
            }
            p += n;
            return true;
        };
        if (encoding == 0) {
            if (!inside_screen(session, s, x, y, w, h)) return -1;
            const int64_t bytes = int64_t(w) * h * bpp;
            if (bytes > remaining) {
                log_message(session, LogLevel::Error, "vmnc: raw data of %lld bytes, %lld left\n", (long long)bytes,
                            (long long)remaining);
                return -1;
            }
            for (int r = 0; r < h; r++)
                for (int c = 0; c < w; c++) put_pixel(s, pixel_at(s, x + c, y + r), data + (int64_t(r) * w + c) * bpp);
            p += bytes;
        } else if (encoding == 5) {
            if (!inside_screen(session, s, x, y, w, h)) return -1;
            const int64_t used = decode_hextile(session, s, data, remaining, x, y, w, h);
            if (used < 0) return -1;
            p += used;
        } else if (encoding == tag("WMVd")) {
            // The record holds two bytes that are skipped, then the mask, then the image, both in
            // full pixels. A 32x32 cursor at 4 bytes per pixel takes 2 + 2 * 4096 = 8194 bytes.
            const int64_t bytes = int64_t(w) * h * bpp;
            if (bytes * 2 + 2 > remaining) {
                log_message(session, LogLevel::Error, "vmnc: a cursor of %lld bytes, %lld left\n",
                            (long long)(bytes * 2 + 2), (long long)remaining);
                return -1;
            }
            s->cursor_width = w, s->cursor_height = h;
            s->hotspot_x = x, s->hotspot_y = y;
            if (x > w || y > h) {
                log_message(session, LogLevel::Error, "vmnc: the hot spot %d,%d lies outside the %dx%d cursor\n", x,
                            y, w, h);
                s->hotspot_x = s->hotspot_y = 0;
            }
            if (!resize_cursor(s, size_t(bytes))) {
                log_message(session, LogLevel::Error, "vmnc: no memory for a %dx%d cursor\n", w, h);
                // The new size is already stored but the buffers may not match it; a null backing
                // keeps draw_cursor and restore_cursor away from them.
                memory_free_and_clear(&s->cursor_backing);
                return -1;
            }
            const uint8_t *src = data + 2;
            for (int64_t k = 0; k < int64_t(w) * h; k++, src += bpp) put_pixel(s, s->cursor_mask + k * bpp, src);
            for (int64_t k = 0; k < int64_t(w) * h; k++, src += bpp) put_pixel(s, s->cursor_image + k * bpp, src);
            p += bytes * 2 + 2;
        } else if (encoding == tag("WMVf")) {
            // The record gives where the hot spot is, so the corner depends on the hot spot known
            // at this moment. A later shape record does not move the corner by itself.
            s->cursor_x = int64_t(x) - s->hotspot_x;
            s->cursor_y = int64_t(y) - s->hotspot_y;
        } else if (encoding == tag("WMVi")) {
            if (remaining < 16) {
                log_message(session, LogLevel::Error, "vmnc: a pixel format record passes the packet\n");
                return -1;
            }
            // A packet with a pixel format record is what counts as a key frame here; vmnc_decode
            // has set the picture to predicted beforehand.
            s->picture.is_key = 1;
            s->picture.picture_type = PictureType::Intra;
            if (data[0] != bpp * 8)
                log_message(session, LogLevel::Info, "vmnc: the stream says %d bits per pixel, the container %d\n",
                            data[0], bpp * 8);
            s->big_endian = data[2];
            if (data[2] & ~1) {
                log_message(session, LogLevel::Info, "vmnc: byte order flag %d\n", data[2]);
                return -1;
            }
            p += 16;
        } else if (encoding == tag("WMVe") || encoding == tag("WMVj")) {
            if (!skip(2)) return -1;
        } else if (encoding == tag("WMVg")) {
            if (!skip(10)) return -1;
        } else if (encoding == tag("WMVh")) {
            if (!skip(4)) return -1;
        } else {
            // The length of an unknown record cannot be told, so nothing after it can be found.
            // The rectangles decoded so far are kept and the packet still gives a picture.
            log_message(session, LogLevel::Error, "vmnc: encoding 0x%08X ends the rectangles\n", encoding);
            break;
        }
    }
    return 0;
}

int vmnc_decode(CodecSession *session, void *out, int *got, const uint8_t *in, int size) {
    auto *s = static_cast<VmncState *>(session->private_state);
    if (held_picture_reacquire(session, &s->picture, 13, "vmnc") < 0) return -1;
    s->picture.is_key = 0;
    s->picture.picture_type = PictureType::Predicted;
    // Must come before the rectangles: they may paint over the cursor's area, or change the size
    // and position needed to find the saved pixels.
    restore_cursor(s);
    // A refused packet gives no output and no cursor, but the rectangles decoded before the error
    // stay on the held screen.
    if (decode_rectangles(session, s, in, size) < 0) return -1;
    draw_cursor(s);
    held_picture_output(&s->picture, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec vmnc_decoder = {"vmnc", MediaType::Video, CodecIdentifier::Vmnc, int32_t(sizeof(VmncState)), vmnc_init, nullptr,
                      vmnc_close, vmnc_decode, 0, nullptr, nullptr, nullptr, nullptr};
