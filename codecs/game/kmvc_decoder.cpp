/*
 * Decodes pictures of up to 320x200 in two work bitmaps, cur and prev, and copies the result to
 * the output picture. kmvc_decode first settles the palette, then either repeats prev or lets
 * Blocks draw cur from 8x8 blocks that split down to 2x2. Blocks takes its choice bits and its
 * value bytes from one BitStream, so reads must stay in their exact order. After a picture
 * succeeds the bitmaps swap roles, which makes it the source for the next one.
 */
#include "codecs/game/kmvc_decoder.h"

#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int PITCH = 320;
constexpr int ROWS = 200;
// Both sides are multiples of 8, so the 8x8 blocks stay inside the bitmap even when the picture's
// own size is not such a multiple.
constexpr int BITMAP = PITCH * ROWS;
// A 12-byte header followed by 256 palette entries of four bytes: 12 + 1024.
constexpr int PALETTE_EXTRA_SIZE = 1036;
constexpr int PALETTE_EVENT_COUNT = 127;

struct KmvcState {
    CodecSession *session;
    Picture picture;
    // Asks the next decoded frame to report a palette change.
    int32_t setpal;
    int32_t palsize;
    uint32_t palette[256];
    // These point into frm0 and frm1 and change places after each decoded picture; the memory is
    // owned and freed through frm0 and frm1.
    uint8_t *cur, *prev;
    uint8_t *frm0, *frm1;
};

// Bits and value bytes from one byte stream; the next bit byte is taken as
// soon as the last bit of the current one is used.
struct BitStream {
    const uint8_t *p, *end;
    int bits = 0, mask = 0;
    bool bits_valid = false, overrun = false;
    int byte() {
        if (p >= end) {
            overrun = true;
            return 0;
        }
        return *p++;
    }
    // Must be called once before the first bit. Finding no byte is not yet an error, since a
    // packet may end right after its last needed bit; bit() sets overrun if one more is asked for.
    void reload() {
        bits_valid = p < end;
        bits = bits_valid ? *p++ : 0;
        mask = 0x80;
    }
    int bit() {
        if (!bits_valid) overrun = true;
        const int b = (bits & mask) != 0;
        mask >>= 1;
        // Reloading at once fixes the byte order: a value byte read after the eighth bit comes
        // after the next bit byte.
        if (!mask) reload();
        return b;
    }
};

// Draws into s->cur. Inter blocks may copy from prev, while the others copy from what cur already
// holds.
struct Blocks {
    KmvcState *s;
    BitStream &bs;
    bool inter;
    bool bad_copy = false;
    void fill(int x, int y, int size, int v) {
        for (int j = 0; j < size; j++) std::memset(s->cur + (y + j) * PITCH + x, v, size_t(size));
    }
    // Pixel by pixel, so that overlapping copies inside cur repeat what they draw.
    void copy(int x, int y, int size, const uint8_t *from, int dx, int dy) {
        // Offsets count within the whole bitmap. Testing the first and last source pixel is
        // enough, because the others lie between them.
        const int start = (y + dy) * PITCH + x + dx, last = start + (size - 1) * PITCH + size - 1;
        if (start < 0 || last >= BITMAP) {
            bad_copy = true;
            return;
        }
        for (int j = 0; j < size; j++)
            for (int i = 0; i < size; i++) s->cur[(y + j) * PITCH + x + i] = from[start + j * PITCH + i];
    }
    // One byte holds both offsets, x in the low half and y in the high half. Inter reaches -8 to
    // 7: 0x9A gives dx 2, dy 1. Otherwise it points back by 0 to 15: 0x21 gives dx -1, dy -2.
    void offset_copy(int x, int y, int size) {
        const int v = bs.byte();
        if (inter)
            copy(x, y, size, s->prev, (v & 15) - 8, (v >> 4) - 8);
        else
            copy(x, y, size, s->cur, -(v & 15), -(v >> 4));
    }
    void block2(int x, int y) {
        if (!bs.bit()) {
            if (!bs.bit())
                fill(x, y, 2, bs.byte());
            else
                offset_copy(x, y, 2);
            return;
        }
        // Four literal pixels, left to right and then top to bottom.
        for (int k = 0; k < 4; k++) s->cur[(y + k / 2) * PITCH + x + k % 2] = uint8_t(bs.byte());
    }
    // Bits 0 0 fill the block, 0 1 copy it by an offset, and 1 splits it into four 2x2 blocks.
    void block4(int x, int y) {
        if (!bs.bit()) {
            if (!bs.bit())
                fill(x, y, 4, bs.byte());
            else
                offset_copy(x, y, 4);
            return;
        }
        for (int k = 0; k < 4; k++) block2(x + 2 * (k & 1), y + 2 * (k >> 1));
    }
    void block8(int x, int y) {
        if (!bs.bit()) {
            // The second bit exists only in inter pictures. Reading it otherwise would put all
            // later reads out of step.
            if (!inter || !bs.bit())
                fill(x, y, 8, bs.byte());
            else
                copy(x, y, 8, s->prev, 0, 0);
            return;
        }
        for (int k = 0; k < 4; k++) block4(x + 4 * (k & 1), y + 4 * (k >> 1));
    }
    bool run(int width, int height) {
        for (int y = 0; y < height; y += 8)
            for (int x = 0; x < width; x += 8) {
                block8(x, y);
                // Reads past the end return zeros, so testing after each 8x8 block is soon enough
                // to stop.
                if (bs.overrun || bad_copy) return false;
            }
        return true;
    }
};

int kmvc_init(CodecSession *session) {
    auto *s = static_cast<KmvcState *>(session->private_state);
    s->session = session;
    s->picture.planes[0] = nullptr;
    // The work bitmaps have a fixed size, so larger pictures must be refused before any drawing.
    if (session->width > PITCH || session->height > ROWS) {
        log_message(session, LogLevel::Error, "kmvc: pictures are at most 320x200, not %dx%d\n", session->width,
                    session->height);
        return -1;
    }
    s->frm0 = static_cast<uint8_t *>(memory_alloc_zeroed(BITMAP));
    s->frm1 = static_cast<uint8_t *>(memory_alloc_zeroed(BITMAP));
    if (!s->frm0 || !s->frm1) {
        log_message(session, LogLevel::Error, "kmvc: no memory for the work bitmaps\n");
        memory_free_and_clear(&s->frm0);
        memory_free_and_clear(&s->frm1);
        return -1;
    }
    s->cur = s->frm0;
    s->prev = s->frm1;
    // A grey ramp until a real palette arrives: entry 16 becomes 0x101010.
    for (uint32_t i = 1; i < 256; i++) s->palette[i] = i << 16 | i << 8 | i;
    const int extra = session->extra_data ? session->extra_data_size : 0;
    if (extra < 12) {
        log_message(nullptr, LogLevel::Error, "kmvc: %d bytes of extra data, too few for a palette size\n", extra);
        s->palsize = 127;
    } else {
        s->palsize = load_le16(session->extra_data + 10);
    }
    // Palette blocks fill entries 1 to palsize of 256.
    if (s->palsize > 255) {
        log_message(session, LogLevel::Error, "kmvc: palette blocks of %d entries do not fit a palette\n", s->palsize);
        memory_free_and_clear(&s->frm0);
        memory_free_and_clear(&s->frm1);
        return -1;
    }
    if (extra == PALETTE_EXTRA_SIZE) {
        for (int i = 0; i < 256; i++) s->palette[i] = load_le32(session->extra_data + 12 + 4 * i);
        s->setpal = 1;
        // Drops a pending container palette, which would otherwise replace the one just loaded at
        // the first frame.
        if (session->palette_control) session->palette_control->palette_changed = 0;
    }
    session->pixel_layout = PixelLayout::Palette8;
    return 0;
}

int kmvc_close(CodecSession *session) {
    auto *s = static_cast<KmvcState *>(session->private_state);
    memory_free_and_clear(&s->frm0);
    memory_free_and_clear(&s->frm1);
    held_picture_release(session, &s->picture);
    return 0;
}

int kmvc_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<KmvcState *>(session->private_state);
    Picture &p = s->picture;
    if (size < 2) {
        log_message(session, LogLevel::Error, "kmvc: a packet of %d bytes\n", size);
        return -1;
    }
    p.is_reference = 1;
    p.reuse_hints = BufferHint::Valid;
    if (held_picture_renew(session, &p, "kmvc") < 0) return -1;
    const int header = data[0];
    if (data[1] == PALETTE_EVENT_COUNT) {
        if (size < 4 + 4 * PALETTE_EVENT_COUNT) {
            log_message(session, LogLevel::Error, "kmvc: a palette event cut short at %d bytes\n", size);
            return -1;
        }
        // The base is 0, 1, 128 or 129, so the highest entry written is 129 + 126 = 255.
        const int base = header & 0x81;
        for (int i = 0; i < PALETTE_EVENT_COUNT; i++) {
            const uint8_t *c = data + 4 + 4 * i;
            s->palette[base + i] = uint32_t(c[0]) << 16 | c[1] << 8 | c[2];
        }
    }
    int pos = 1;
    p.is_key = header & 0x80 ? 1 : 0;
    p.picture_type = header & 0x80 ? PictureType::Intra : PictureType::Predicted;
    p.palette_has_changed = 0;
    // Comes before the palette block below, so that the block's entries win over the container's.
    if (session->palette_control && session->palette_control->palette_changed) {
        std::memcpy(s->palette, session->palette_control->palette, sizeof s->palette);
        s->setpal = 1;
        session->palette_control->palette_changed = 0;
    }
    if (header & 0x40) {
        if (size - pos < 3 * s->palsize) {
            log_message(session, LogLevel::Error, "kmvc: a palette block cut short at %d bytes\n", size);
            return -1;
        }
        p.palette_has_changed = 1;
        // Entry 0 is not part of the block and keeps its colour.
        for (int i = 1; i <= s->palsize; i++, pos += 3)
            s->palette[i] = uint32_t(data[pos]) << 16 | data[pos + 1] << 8 | data[pos + 2];
    }
    if (s->setpal) {
        s->setpal = 0;
        p.palette_has_changed = 1;
    }
    std::memcpy(p.planes[1], s->palette, sizeof s->palette);
    const int block_size = pos < size ? data[pos++] : -1;
    // Without a palette block this is data[1] again, the byte tested for a palette event above, so
    // 127 has to pass too.
    if (block_size != 8 && block_size != 127) {
        log_message(session, LogLevel::Error, "kmvc: block size %d\n", block_size);
        return -1;
    }
    // Copies inside cur may read pixels not drawn yet; clearing makes those 0 instead of leftovers
    // from an older picture.
    std::memset(s->cur, 0, BITMAP);
    const int method = header & 15;
    if (method == 0 || method == 1) {
        // The picture is repeated, which lets a packet change just the palette.
        std::memcpy(s->cur, s->prev, BITMAP);
    } else if (method == 3 || method == 4) {
        BitStream bs{data + pos, data + size};
        bs.reload();
        Blocks blocks{s, bs, method == 4};
        if (!blocks.run(session->width, session->height)) {
            log_message(session, LogLevel::Error, "kmvc: %s\n",
                        blocks.bad_copy ? "a block copy from outside the picture" : "the blocks run past the packet");
            // Returning before the swap keeps prev as the last good picture; the half-drawn cur is
            // cleared by the next frame.
            return -1;
        }
    } else {
        log_message(session, LogLevel::Error, "kmvc: unknown method %d\n", method);
        return -1;
    }
    for (int y = 0; y < session->height; y++)
        std::memcpy(p.planes[0] + ptrdiff_t(y) * p.line_sizes[0], s->cur + y * PITCH, size_t(session->width));
    // Must follow the copy to the output, which reads cur.
    std::swap(s->cur, s->prev);
    held_picture_output(&p, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec kmvc_decoder = {"kmvc", MediaType::Video, CodecIdentifier::Kmvc, int32_t(sizeof(KmvcState)), kmvc_init,
                      nullptr, kmvc_close, kmvc_decode, 0, nullptr, nullptr, nullptr, nullptr};
