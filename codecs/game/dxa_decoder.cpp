/*
 * Decodes palette-based video in which a packet may start with a new palette and then either
 * repeats the last picture or codes a new one. A coded picture is inflated with zlib into one
 * shared buffer, then copied out by rows, XORed with the picture before, or built from 4x4 blocks.
 * The block methods split that buffer into four streams, for block types, data bytes, motion
 * vectors and masks, which are read side by side. Each finished picture is kept as the reference
 * for the next, so packets must be decoded in order.
 */
#include "codecs/game/dxa_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int CMAP_SIZE = 4 + 768;
constexpr int FRAME_HEADER_SIZE = 9;
constexpr int BLOCK_HEADER_SIZE = 12;

// Block types of methods 12 and 13.
enum BlockType {
    Skip = 0,
    MaskedChange = 1,
    Fill = 2,
    Raw = 3,
    Motion = 4,
    SkipToo = 5,  // method 12 only
    SubBlocks = 8,
    MaskedByteFirst = 10,
    MaskedByteLast = 15,
    TwoColour = 32,
    FourColour3 = 33,
    FourColour4 = 34,
};
// Where types 10 to 15 put the low and high nibble of their mask byte.
constexpr int LOW_NIBBLE_SHIFT[6] = {0, 0, 8, 4, 0, 4};
constexpr int HIGH_NIBBLE_SHIFT[6] = {0, 8, 8, 8, 4, 4};

struct DxaState {
    CodecSession *session;
    // Used within one decode call. On success it moves to previous and its planes[0] is cleared,
    // so that one buffer is not held under two names and released twice.
    Picture picture;
    Picture previous;
    // Two bytes per pixel, the upper limit for one inflated frame; a frame that inflates to more
    // is refused.
    int32_t decomp_size;
    uint8_t *decomp_buf;
    uint32_t palette[256];
    int32_t decomp_length;  // bytes of decomp_buf the last inflate filled
    uint8_t *blank;         // the reference before any picture was decoded
};

// A bounded reader. The first read past the end sets overrun for good; from then on reads give 0
// and do not advance. Callers can thus read a whole block and test the flag once afterwards.
struct Stream {
    const uint8_t *p, *end;
    bool overrun = false;
    bool have(size_t n) {
        if (size_t(end - p) < n) overrun = true;
        return !overrun;
    }
    int u8() { return have(1) ? *p++ : 0; }
    uint32_t be(int bytes) {
        if (!have(size_t(bytes))) return 0;
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) v = v << 8 | *p++;
        return v;
    }
};

// The picture that skips, masks and motion copy from. Clamping lets a vector point over the
// border: with width 320, x = 323 reads column 319.
struct Reference {
    const uint8_t *base;
    int stride, width, height;
    // Positions outside the picture take its nearest edge.
    uint8_t at(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        return base[ptrdiff_t(y) * stride + x];
    }
};

// Sign and magnitude in four bits: 0 to 7 stand for themselves, 9 to 15 for -1 to -7, and 8 is a
// second zero. In a vector byte the high nibble is x and the low one y, so 0x2B means 2 right and
// 3 up.
int vector_part(int nibble) { return nibble < 8 ? nibble : 8 - nibble; }

// Decodes the block at (bx, by) into b (raster order); false when a stream
// ran out or the type is unknown.
bool decode_block(DxaState *s, int type, int method, int bx, int by, const Reference &ref, Stream &data,
                  Stream &vectors, Stream &masks, uint8_t b[16]) {
    // Copies a square from reference position (sx, sy) to offset (ox, oy) within the block; size
    // is 4 for whole blocks and 2 for quarters.
    auto copy = [&](int sx, int sy, int size, int ox, int oy) {
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++) b[(oy + y) * 4 + ox + x] = ref.at(sx + x, sy + y);
    };
    // Bit 15 belongs to the first pixel and bit 0 to the last. A set bit takes the next data byte,
    // a clear one keeps the reference pixel, so a block uses as many data bytes as its mask has
    // set bits.
    auto masked = [&](uint32_t mask) {
        for (int i = 0; i < 16; i++) b[i] = mask & (0x8000u >> i) ? uint8_t(data.u8()) : ref.at(bx + (i & 3), by + (i >> 2));
    };
    if (type >= MaskedByteFirst && type <= MaskedByteLast) {
        const uint32_t m = uint32_t(masks.u8());
        // Each nibble governs one row of four pixels, and the two rows not covered stay unchanged.
        // For type 13, mask byte 0xA5 becomes 0xA050: new bytes for pixels 0 and 2 of the top row
        // and pixels 1 and 3 of the third.
        masked((m & 15) << LOW_NIBBLE_SHIFT[type - MaskedByteFirst] | (m & 240) << HIGH_NIBBLE_SHIFT[type - MaskedByteFirst]);
        return !data.overrun && !masks.overrun;
    }
    switch (type) {
    case SkipToo:
        // Under method 13 this type leaves the switch and is reported as unknown.
        if (method != 12) break;
        [[fallthrough]];
    case Skip: copy(bx, by, 4, 0, 0); return true;
    case MaskedChange: {
        const uint32_t mask = masks.be(2);
        masked(mask);
        return !data.overrun && !masks.overrun;
    }
    case Fill: std::memset(b, data.u8(), 16); return !data.overrun;
    case Raw:
        for (int i = 0; i < 16; i++) b[i] = uint8_t(data.u8());
        return !data.overrun;
    case Motion: {
        const int v = vectors.u8();
        copy(bx + vector_part(v >> 4), by + vector_part(v & 15), 4, 0, 0);
        return !vectors.overrun;
    }
    case SubBlocks: {
        const int m = masks.u8();
        for (int k = 0; k < 4; k++) {
            const int ox = 2 * (k & 1), oy = 2 * (k >> 1);
            // Two bits per 2x2 quarter, top bits first, in the order top left, top right, bottom
            // left, bottom right. Mask 0x1B (00 01 10 11) keeps the first quarter, fills the
            // second with one byte, moves the third by a vector and reads four bytes for the last.
            switch ((m >> (6 - 2 * k)) & 3) {
            case 0: copy(bx + ox, by + oy, 2, ox, oy); break;
            case 1: {
                const uint8_t v = uint8_t(data.u8());
                b[oy * 4 + ox] = b[oy * 4 + ox + 1] = b[oy * 4 + ox + 4] = b[oy * 4 + ox + 5] = v;
                break;
            }
            case 2: {
                const int v = vectors.u8();
                copy(bx + ox + vector_part(v >> 4), by + oy + vector_part(v & 15), 2, ox, oy);
                break;
            }
            default:
                for (int i = 0; i < 4; i++) b[(oy + (i >> 1)) * 4 + ox + (i & 1)] = uint8_t(data.u8());
            }
        }
        return !data.overrun && !vectors.overrun && !masks.overrun;
    }
    case TwoColour: {
        const uint32_t mask = masks.be(2);
        if (!data.have(2) || masks.overrun) return false;
        // Here the lowest bit belongs to the first pixel, the reverse of the order in masked().
        // The two colours are looked up in place, and the stream steps over them afterwards.
        for (int i = 0; i < 16; i++) b[i] = data.p[(mask >> i) & 1];
        data.p += 2;
        return true;
    }
    case FourColour3:
    case FourColour4: {
        const uint32_t mask = masks.be(4);
        // Four bytes must be present for either type, since a 2-bit code of 3 looks up the fourth.
        // The step below then uses up 3 bytes for type 33 and 4 for type 34.
        if (!data.have(4) || masks.overrun) return false;
        for (int i = 0; i < 16; i++) b[i] = data.p[(mask >> (2 * i)) & 3];
        data.p += type - 30;
        return true;
    }
    default: break;
    }
    log_message(s->session, LogLevel::Error, "dxa: unknown block type %d\n", type);
    return false;
}

// Sets up the four streams and draws the blocks in raster order. An early return only ends the
// drawing: dxa_decode still puts the picture out and keeps it as the next reference.
void decode_blocks(DxaState *s, int method, const Reference &ref) {
    const int width = s->session->width, height = s->session->height;
    const uint8_t *buf = s->decomp_buf, *end = buf + s->decomp_length;
    const int64_t blocks = int64_t((width + 3) / 4) * ((height + 3) / 4);
    // There is one type byte per block, with partial blocks at the edges counted whole. A 10x6
    // picture has 3 x 2 = 6 blocks and so needs at least 12 + 6 = 18 bytes.
    if (s->decomp_length < BLOCK_HEADER_SIZE + blocks) {
        log_message(s->session, LogLevel::Error, "dxa: %d bytes are too few for %lld blocks\n", s->decomp_length,
                    static_cast<long long>(blocks));
        return;
    }
    Stream codes{buf + BLOCK_HEADER_SIZE, buf + BLOCK_HEADER_SIZE + blocks};
    // Compares the size with what is left before adding it, because a 32-bit size from the data
    // could carry the pointer far outside the buffer. Too large a size is cut at the end.
    auto part = [&](const uint8_t *from, uint32_t size) {
        return Stream{from, size_t(end - from) < size ? end : from + size};
    };
    Stream data = part(codes.end, load_be32(buf));
    Stream vectors = part(data.end, load_be32(buf + 4));
    // Masks get everything after the vectors; the last four header bytes are not consulted.
    Stream masks{vectors.end, end};
    Picture &p = s->picture;
    for (int by = 0; by < height; by += 4)
        for (int bx = 0; bx < width; bx += 4) {
            // Filled as a whole block even at the right and bottom edges, so the streams stay in
            // step; only the part inside the picture is copied. At width 10 the block at bx = 8
            // writes 2 bytes per row.
            uint8_t b[16];
            const int type = codes.u8();
            if (!decode_block(s, type, method, bx, by, ref, data, vectors, masks, b)) {
                if (type <= FourColour4)
                    log_message(s->session, LogLevel::Error, "dxa: block data run out at block (%d, %d)\n", bx, by);
                return;
            }
            for (int y = 0; y < 4 && by + y < height; y++)
                std::memcpy(p.planes[0] + ptrdiff_t(by + y) * p.line_sizes[0] + bx, b + 4 * y,
                            size_t(std::min(4, width - bx)));
        }
}

int dxa_init(CodecSession *session) {
    auto *s = static_cast<DxaState *>(session->private_state);
    session->pixel_layout = PixelLayout::Palette8;
    s->session = session;
    if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
    s->decomp_size = session->width * session->height * 2;
    // Zeroed, so that method 4 before any inflate reads defined bytes.
    s->decomp_buf = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(s->decomp_size)));
    // One byte per pixel, so its stride is the width; all zeros means palette entry 0 everywhere.
    s->blank = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(session->width) * session->height));
    if (!s->decomp_buf || !s->blank) {
        log_message(session, LogLevel::Error, "dxa: no memory for the decompression buffer\n");
        memory_free_and_clear(&s->decomp_buf);
        memory_free_and_clear(&s->blank);
        return -1;
    }
    return 0;
}

int dxa_close(CodecSession *session) {
    auto *s = static_cast<DxaState *>(session->private_state);
    memory_free_and_clear(&s->decomp_buf);
    memory_free_and_clear(&s->blank);
    held_picture_release(session, &s->previous);
    held_picture_release(session, &s->picture);
    return 0;
}

int dxa_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<DxaState *>(session->private_state);
    const int width = session->width, height = session->height;
    int pos = 0, palette_changed = 0;
    // The palette is stored in the state before the frame is checked, so it applies to later
    // pictures even if this packet is then refused.
    if (size >= CMAP_SIZE && std::memcmp(data, "CMAP", 4) == 0) {
        for (int i = 0; i < 256; i++)
            s->palette[i] = uint32_t(data[4 + 3 * i]) << 16 | data[5 + 3 * i] << 8 | data[6 + 3 * i];
        pos = CMAP_SIZE;
        palette_changed = 1;
    }
    // A repeat needs only these four bytes, which is why it is exempt from the header length
    // check.
    const bool repeat = size - pos >= 4 && std::memcmp(data + pos, "NULL", 4) == 0;
    if (!repeat && size - pos < FRAME_HEADER_SIZE) {
        log_message(session, LogLevel::Error, "dxa: a frame of %d bytes has no header\n", size - pos);
        return -1;
    }
    const int method = repeat ? 0 : data[pos + 4];
    if (!repeat && !((method >= 2 && method <= 5) || method == 12 || method == 13)) {
        log_message(session, LogLevel::Error, "dxa: unknown method %d\n", method);
        return -1;
    }
    Picture &p = s->picture;
    p.is_reference = 1;
    if (session->acquire_picture(session, &p) < 0) {
        log_message(session, LogLevel::Error, "dxa: no picture to draw into\n");
        // Cleared so that the state does not appear to hold a picture it never got.
        p.planes[0] = nullptr;
        return -1;
    }
    std::memcpy(p.planes[1], s->palette, sizeof s->palette);
    p.palette_has_changed = palette_changed;
    // Before the first picture the reference is black.
    const Reference ref = s->previous.planes[0]
                              ? Reference{s->previous.planes[0], s->previous.line_sizes[0], width, height}
                              : Reference{s->blank, width, width, height};
    if (repeat) {
        p.is_key = s->previous.planes[0] ? 0 : 1;
        p.picture_type = s->previous.planes[0] ? PictureType::Predicted : PictureType::Intra;
        for (int y = 0; y < height; y++)
            std::memcpy(p.planes[0] + ptrdiff_t(y) * p.line_sizes[0], ref.base + ptrdiff_t(y) * ref.stride, size_t(width));
    } else {
        if (method != 4) {
            // Passed to zlib as the room in the buffer and returned as the bytes written. Block
            // decoding relies on the returned length to find the end of its last stream.
            uLongf length = uLongf(s->decomp_size);
            if (uncompress(s->decomp_buf, &length, data + pos + FRAME_HEADER_SIZE,
                           uLong(size - pos - FRAME_HEADER_SIZE)) != Z_OK) {
                log_message(session, LogLevel::Error, "dxa: the frame does not inflate\n");
                session->release_picture(session, &p);
                p.planes[0] = nullptr;
                return -1;
            }
            s->decomp_length = int32_t(length);
        }
        if (method <= 5) {
            // Odd methods (3 and 5) store differences to the reference, even ones (2 and 4) whole
            // pixels. Method 4 brings no data of its own and draws from what the last inflate left
            // in the buffer.
            p.is_key = !(method & 1);
            p.picture_type = method & 1 ? PictureType::Predicted : PictureType::Intra;
            for (int y = 0; y < height; y++) {
                uint8_t *row = p.planes[0] + ptrdiff_t(y) * p.line_sizes[0];
                std::memcpy(row, s->decomp_buf + ptrdiff_t(y) * width, size_t(width));
                // XOR leaves a pixel unchanged where the data byte is 0; reference 0x0F with data
                // 0x05 gives 0x0A.
                if (method & 1)
                    for (int x = 0; x < width; x++) row[x] ^= ref.base[ptrdiff_t(y) * ref.stride + x];
            }
        } else {
            p.is_key = 0;
            p.picture_type = PictureType::Predicted;
            decode_blocks(s, method, ref);
        }
    }
    // The old reference can go only now, because ref pointed into it during drawing. The new
    // picture then takes its place and is handed to the caller from there.
    if (s->previous.planes[0]) session->release_picture(session, &s->previous);
    s->previous = p;
    p.planes[0] = nullptr;
    held_picture_output(&s->previous, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

// The size given here must belong to the same type that init, close and decode cast private_state
// to.
Codec dxa_decoder = {"dxa", MediaType::Video, CodecIdentifier::DxaVideo, int32_t(sizeof(DxaState)), dxa_init,
                     nullptr, dxa_close, dxa_decode, 0, nullptr, nullptr, nullptr, nullptr};
