#include "codecs/game/delphine_cin.h"

#include <cstring>

#include "codec/bit_reader.h"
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

constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;

constexpr int HEADER_SIZE = 4;
constexpr int NIBBLE_TABLE_SIZE = 15;

// What the bitmap frame type (header byte 3) asks for; every other type
// unpacks nothing and leaves the bitmap as it was.
struct FrameKind {
    int type;
    bool nibbles;      // a nibble-code stage first
    int second_stage;  // then one of these, or none
    bool delta;        // and the result added to the bitmap before
};
enum Stage { None, RunLength, Lzss };
constexpr FrameKind FRAME_KINDS[] = {
    {9, false, RunLength, false}, {34, false, RunLength, true}, {35, true, RunLength, false},
    {36, true, RunLength, true},  {37, true, None, false},      {38, false, Lzss, false},
    {39, false, Lzss, true},
};

enum Bitmap { Current = 0, Previous = 1, Intermediate = 2 };

struct CinVideoState {
    CodecSession *session;
    Picture picture;
    int32_t bitmap_size;
    uint32_t palette[256];
    uint8_t *bitmap_table[3];
};

// Each stage stops when its source or its destination is used up; a run cut
// by the destination's end still ends the stage. Returns the bytes written,
// which fall short of the destination when the data end early.
int unpack_run_length(const uint8_t *src, int src_size, uint8_t *dst, int dst_size) {
    const uint8_t *end = src + src_size;
    int at = 0;
    while (src < end && at < dst_size) {
        const int code = *src++;
        if (code >= 128) {
            if (src >= end) break;
            const int n = code - 127, cut = n < dst_size - at ? n : dst_size - at;
            std::memset(dst + at, *src++, size_t(cut));
            at += n;
        } else {
            const int n = code + 1, cut = n < dst_size - at ? n : dst_size - at;
            if (cut > end - src) {  // the data end inside the stretch
                std::memcpy(dst + at, src, size_t(end - src));
                return at + int(end - src);
            }
            std::memcpy(dst + at, src, size_t(cut));
            src += cut;
            at += n;
        }
    }
    return at < dst_size ? at : dst_size;
}

// A word 0xDDDL copies L + 2 bytes from D + 1 bytes back; one reaching before
// the bitmap's start is damage and ends the stage.
int unpack_lzss(const uint8_t *src, int src_size, uint8_t *dst, int dst_size) {
    const uint8_t *end = src + src_size;
    int at = 0;
    while (src < end && at < dst_size) {
        const int flags = *src++;
        for (int bit = 0; bit < 8 && src < end && at < dst_size; bit++) {
            if (flags >> bit & 1) {
                dst[at++] = *src++;
                continue;
            }
            if (end - src < 2) return at;
            const int word = load_le16(src);
            src += 2;
            const int distance = (word >> 4) + 1;
            if (distance > at) return at;
            int length = (word & 15) + 2;
            if (length > dst_size - at) length = dst_size - at;
            for (int i = 0; i < length; i++, at++) dst[at] = dst[at - distance];
        }
    }
    return at;
}

// 15 table bytes, then 4-bit codes high nibble first: a code below 15 gives
// its table byte, 15 the literal byte of the next two nibbles.
int unpack_nibbles(const uint8_t *src, int src_size, uint8_t *dst, int dst_size) {
    if (src_size <= NIBBLE_TABLE_SIZE) return 0;
    BitReader codes;
    if (bitreader_init(&codes, src + NIBBLE_TABLE_SIZE, src_size - NIBBLE_TABLE_SIZE) < 0) return 0;
    int at = 0;
    while (at < dst_size && bitreader_bits_left(&codes) >= 4) {
        const int code = int(bitreader_read(&codes, 4));
        if (code < NIBBLE_TABLE_SIZE) {
            dst[at++] = src[code];
        } else {
            if (bitreader_bits_left(&codes) < 8) break;
            dst[at++] = uint8_t(bitreader_read(&codes, 8));
        }
    }
    return at;
}

int cin_video_init(CodecSession *session) {
    auto *s = static_cast<CinVideoState *>(session->private_state);
    session->pixel_layout = PixelLayout::Palette8;
    s->session = session;
    s->picture.planes[0] = nullptr;
    if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
    s->bitmap_size = session->width * session->height;
    for (uint8_t *&bitmap : s->bitmap_table)
        bitmap = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(s->bitmap_size)));
    if (!s->bitmap_table[0] || !s->bitmap_table[1] || !s->bitmap_table[2]) {
        log_message(session, LogLevel::Error, "cin: no memory for the %dx%d bitmaps\n", session->width,
                    session->height);
        for (uint8_t *&bitmap : s->bitmap_table) memory_free_and_clear(&bitmap);
        return -1;
    }
    return 0;
}

int cin_video_close(CodecSession *session) {
    auto *s = static_cast<CinVideoState *>(session->private_state);
    held_picture_release(session, &s->picture);
    for (uint8_t *&bitmap : s->bitmap_table) memory_free_and_clear(&bitmap);
    return 0;
}

int cin_video_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<CinVideoState *>(session->private_state);
    const int width = session->width, height = session->height;
    if (size < HEADER_SIZE) {
        log_message(session, LogLevel::Error, "cin: a packet of %d bytes has no header\n", size);
        return -1;
    }
    const int palette_type = data[0], entries = load_le16(data + 1), frame_type = data[3];
    const int entry_size = palette_type == 0 ? 3 : 4;
    if (int64_t(entries) * entry_size > size - HEADER_SIZE) {
        log_message(session, LogLevel::Error, "cin: %d palette entries do not fit a packet of %d bytes\n", entries,
                    size);
        return -1;
    }
    Picture &p = s->picture;
    if (held_picture_reacquire(session, &p, HINTS, "cin") < 0) return -1;
    const uint8_t *entry = data + HEADER_SIZE;
    for (int i = 0; i < entries; i++, entry += entry_size) {
        if (palette_type == 0) {
            // Only 256 entries exist; the bitmap still begins after every triplet.
            if (i < 256) s->palette[i] = entry[0] | uint32_t(entry[1]) << 8 | uint32_t(entry[2]) << 16;
        } else {
            s->palette[entry[0]] = entry[1] | uint32_t(entry[2]) << 8 | uint32_t(entry[3]) << 16;
        }
    }
    std::memcpy(p.planes[1], s->palette, sizeof s->palette);
    p.palette_has_changed = 1;

    const uint8_t *bitmap = entry;
    const int bitmap_data = int(data + size - bitmap);
    uint8_t *current = s->bitmap_table[Current];
    for (const FrameKind &kind : FRAME_KINDS) {
        if (kind.type != frame_type) continue;
        const uint8_t *src = bitmap;
        int src_size = bitmap_data;
        int filled = 0;
        if (kind.nibbles) {
            uint8_t *to = kind.second_stage == None ? current : s->bitmap_table[Intermediate];
            filled = src_size = unpack_nibbles(src, src_size, to, s->bitmap_size);
            src = to;
        }
        if (kind.second_stage == RunLength) filled = unpack_run_length(src, src_size, current, s->bitmap_size);
        if (kind.second_stage == Lzss) filled = unpack_lzss(src, src_size, current, s->bitmap_size);
        // Data that end before the bitmap is whole are damage; a few bytes
        // must not buy the delta and copy of a whole large bitmap each.
        if (filled < s->bitmap_size) {
            log_message(session, LogLevel::Error, "cin: frame type %d data end after %d of %d bitmap bytes\n",
                        frame_type, filled, s->bitmap_size);
            return -1;
        }
        if (kind.delta) {
            const uint8_t *previous = s->bitmap_table[Previous];
            for (int i = 0; i < s->bitmap_size; i++) current[i] = uint8_t(current[i] + previous[i]);
        }
        break;
    }
    for (int y = 0; y < height; y++)
        std::memcpy(p.planes[0] + ptrdiff_t(height - 1 - y) * p.line_sizes[0], current + ptrdiff_t(y) * width,
                    size_t(width));
    s->bitmap_table[Current] = s->bitmap_table[Previous];
    s->bitmap_table[Previous] = current;
    held_picture_output(&p, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec delphine_cin_video_decoder = {"delphinecinvideo",
                                    MediaType::Video,
                                    CodecIdentifier::DelphineCinVideo,
                                    int32_t(sizeof(CinVideoState)),
                                    cin_video_init,
                                    nullptr,
                                    cin_video_close,
                                    cin_video_decode,
                                    0,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};
