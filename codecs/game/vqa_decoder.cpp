/*
 * Turns each packet into one picture of palette indices, with the palette in plane 1. The palette,
 * the codebook and the half-gathered next codebook live in the decoder state and carry over from
 * packet to packet, so packets must come in order. Within a packet the chunks are first located,
 * then applied in a fixed order: palette, full codebook, vector indices, drawing, and last the
 * codebook part. An error among the chunks ends their handling early, but a picture still goes out
 * with whatever was applied.
 */
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/game/vqa.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int HEADER_SIZE = 42;
// Room for 65536 vectors of 16 bytes, so a 16-bit index stays inside even with 4x4 vectors:
// (0xFFFF << 4) + 16 is exactly 1048576.
constexpr int CODEBOOK_SIZE = 1048576;
// The largest size that still divides by 3 into 256 entries; 771 bytes would give 257 and write
// past the palette.
constexpr int MAX_PALETTE_CHUNK = 770;

// Puts the first character in the highest byte, as load_be32 does, so the results can serve as
// case labels for loaded tags: "CBF0" becomes 0x43424630.
constexpr uint32_t tag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
           uint8_t(t[3]);
}

struct VqaDecoderState {
    CodecSession *session;
    Picture picture;
    uint32_t palette[256];
    int32_t width, height;
    int32_t vector_width, vector_height;
    int32_t vqa_version;
    uint8_t *codebook;
    int32_t codebook_size;
    uint8_t *next_codebook_buffer;
    int32_t next_codebook_buffer_index;
    uint8_t *decode_buffer;
    int32_t decode_buffer_size;
    // Parts still to come before the next codebook applies; it drops to -1 and stays there when
    // partial_count is 0.
    int32_t partial_countdown;
    int32_t partial_count;
};

// A view into the packet that owns nothing, so it must not outlive the decode call. A chunk of
// zero bytes still counts as found, because data is set.
struct Chunk {
    const uint8_t *data = nullptr;
    int size = 0;
    bool found() const { return data != nullptr; }
};

struct Chunks {
    Chunk cbf0, cbfz, cbp0, cbpz, cpl0, cplz, vptz;
};

int vqa_decoder_init(CodecSession *session) {
    auto *s = static_cast<VqaDecoderState *>(session->private_state);
    session->pixel_layout = PixelLayout::Palette8;
    s->session = session;
    if (session->extra_data_size != HEADER_SIZE || !session->extra_data) {
        log_message(session, LogLevel::Error, "vqa: a header of %d bytes, not %d\n", session->extra_data_size,
                    HEADER_SIZE);
        return -1;
    }
    const uint8_t *h = session->extra_data;
    s->vqa_version = h[0];
    s->width = load_le16(h + 6);
    s->height = load_le16(h + 8);
    if (image_check_dimensions(session, s->width, s->height) < 0) {
        s->width = s->height = 0;
        return -1;
    }
    // Pictures are acquired at the session's size, so the header must agree with it.
    if (s->width != session->width || s->height != session->height) {
        log_message(session, LogLevel::Error, "vqa: the header's %dx%d is not the stream's %dx%d\n", s->width,
                    s->height, session->width, session->height);
        return -1;
    }
    if (s->vqa_version < 1 || s->vqa_version > 3) {
        log_message(session, LogLevel::Error, "vqa: version %d\n", s->vqa_version);
        return -1;
    }
    s->vector_width = h[10];
    s->vector_height = h[11];
    s->partial_count = s->partial_countdown = h[13];
    // draw() turns an index into a byte offset by shifting, which fits just these shapes: 8 bytes
    // need a shift of 3, 16 bytes a shift of 4.
    if (s->vector_width != 4 || (s->vector_height != 2 && s->vector_height != 4)) return -1;
    s->codebook_size = CODEBOOK_SIZE;
    s->codebook = static_cast<uint8_t *>(memory_alloc_zeroed(CODEBOOK_SIZE));
    s->next_codebook_buffer = static_cast<uint8_t *>(memory_alloc_zeroed(CODEBOOK_SIZE));
    // Two index bytes per vector: 320x200 with 4x2 vectors gives 80 * 100 * 2 = 16000. Pixels left
    // over by the divisions belong to no vector and are not drawn.
    s->decode_buffer_size = (s->width / s->vector_width) * (s->height / s->vector_height) * 2;
    // The extra byte keeps the request above zero when the picture is smaller than one vector.
    s->decode_buffer = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(s->decode_buffer_size) + 1));
    if (!s->codebook || !s->next_codebook_buffer || !s->decode_buffer) {
        log_message(session, LogLevel::Error, "vqa: no memory for the codebooks\n");
        return -1;
    }
    const int vector_bytes = s->vector_width * s->vector_height;
    // Presets 256 vectors of a single colour, so that index 0xFF07 with 4x4 vectors, or 0xF07 with
    // 4x2, paints colour 7 without any codebook data. A later codebook that is long enough
    // overwrites them.
    const int first = s->vector_height == 4 ? 0xFF00 : 0xF00;
    for (int e = 0; e < 256; e++) std::memset(s->codebook + size_t(first + e) * vector_bytes, e, size_t(vector_bytes));
    s->next_codebook_buffer_index = 0;
    s->picture.planes[0] = nullptr;
    return 0;
}

void log_tag(CodecSession *session, const char *what, uint32_t t) {
    log_message(session, LogLevel::Error, "vqa: %s chunk %c%c%c%c (0x%08X)\n", what, int(t >> 24 & 0xFF),
                int(t >> 16 & 0xFF), int(t >> 8 & 0xFF), int(t & 0xFF), t);
}

// The last chunk of each kind counts; a chunk passing the packet's end ends the walk.
Chunks find_chunks(CodecSession *session, const uint8_t *data, int size) {
    Chunks c;
    int64_t pos = 0;
    while (pos + 8 <= size) {
        const uint32_t t = load_be32(data + pos);
        const uint32_t chunk_size = load_be32(data + pos + 4);
        pos += 8;
        // Compared in 64 bits before the narrowing to int below, so a huge size cannot turn
        // negative. Chunks found before this one are kept.
        if (chunk_size > uint64_t(size - pos)) {
            log_message(session, LogLevel::Error, "vqa: a chunk of %u bytes passes the packet's end\n", chunk_size);
            break;
        }
        const Chunk here{data + pos, int(chunk_size)};
        switch (t) {
            case tag("CBF0"): c.cbf0 = here; break;
            case tag("CBFZ"): c.cbfz = here; break;
            case tag("CBP0"): c.cbp0 = here; break;
            case tag("CBPZ"): c.cbpz = here; break;
            case tag("CPL0"): c.cpl0 = here; break;
            case tag("CPLZ"): c.cplz = here; break;
            case tag("VPTZ"): c.vptz = here; break;
            default: log_tag(session, "unknown", t); break;
        }
        // Odd payloads are followed by a pad byte: 5 bytes advance by 6. The step may land one
        // past the end, which the loop condition absorbs.
        pos += int64_t(chunk_size) + (chunk_size & 1);
    }
    return c;
}

void draw(VqaDecoderState *s) {
    Picture *pic = &s->picture;
    const int shift = s->vector_height == 4 ? 4 : 3;
    const int columns = s->width / s->vector_width, rows = s->height / s->vector_height;
    const int vector_bytes = s->vector_width * s->vector_height;
    for (int by = 0; by < rows; by++)
        for (int bx = 0; bx < columns; bx++) {
            const int k = by * columns + bx;
            int64_t start;
            int solid = -1;
            // Version 1 stores each index as a low and high byte side by side, and its lowest
            // three bits are dropped: bytes 0x10, 0x02 give 0x210 >> 3 = 66, which is byte 528 for
            // 4x2 vectors. A high byte of 0xFF means a flat vector of colour 255 - lo instead.
            if (s->vqa_version == 1) {
                const int lo = s->decode_buffer[2 * k], hi = s->decode_buffer[2 * k + 1];
                if (hi == 0xFF)
                    solid = 255 - lo;
                start = int64_t(((hi << 8) | lo) >> 3) << shift;
            } else {
                // Here the low bytes of all vectors come first and the high bytes fill the second
                // half of the buffer.
                const int lo = s->decode_buffer[k], hi = s->decode_buffer[k + s->decode_buffer_size / 2];
                start = int64_t((hi << 8) | lo) << shift;
            }
            if (solid < 0 && start + vector_bytes > s->codebook_size) continue;
            for (int r = 0; r < s->vector_height; r++) {
                uint8_t *row = pic->planes[0] + ptrdiff_t(by * s->vector_height + r) * pic->line_sizes[0] +
                               bx * s->vector_width;
                if (solid >= 0)
                    std::memset(row, solid, size_t(s->vector_width));
                else
                    std::memcpy(row, s->codebook + start + r * s->vector_width, size_t(s->vector_width));
            }
        }
}

// Gathers one part of the next codebook, which applies once all parts came.
void gather_partial(CodecSession *session, VqaDecoderState *s, const Chunk &part, bool packed) {
    // Subtracting keeps the test free of overflow, as the index does not exceed codebook_size. On
    // failure the new part is dropped with the gathered ones, and the next part starts a fresh
    // set.
    if (part.size > s->codebook_size - s->next_codebook_buffer_index) {
        log_message(session, LogLevel::Error, "vqa: codebook parts of %d + %d bytes pass %d; they are dropped\n",
                    s->next_codebook_buffer_index, part.size, s->codebook_size);
        s->next_codebook_buffer_index = 0;
        s->partial_countdown = s->partial_count;
        return;
    }
    std::memcpy(s->next_codebook_buffer + s->next_codebook_buffer_index, part.data, size_t(part.size));
    s->next_codebook_buffer_index += part.size;
    // A partial count of 0 never reaches 0 again: such parts never apply.
    if (s->partial_countdown > -1) s->partial_countdown--;
    if (s->partial_countdown != 0) return;
    // The kind of the last part decides for the whole set. Packed parts are joined before
    // unpacking because an LCW operation may straddle two of them. Codebook bytes beyond what the
    // set yields keep their old values.
    if (packed)
        vqa_lcw_unpack(s->next_codebook_buffer, s->next_codebook_buffer_index, s->codebook, s->codebook_size, false);
    else
        std::memcpy(s->codebook, s->next_codebook_buffer, size_t(s->next_codebook_buffer_index));
    s->next_codebook_buffer_index = 0;
    s->partial_countdown = s->partial_count;
}

void decode_chunks(CodecSession *session, VqaDecoderState *s, const uint8_t *data, int size) {
    const Chunks c = find_chunks(session, data, size);
    if (c.cpl0.found() && c.cplz.found()) {
        log_message(session, LogLevel::Error, "vqa: two palettes in one packet\n");
        return;
    }
    if (c.cpl0.found()) {
        if (c.cpl0.size > MAX_PALETTE_CHUNK) {
            log_message(session, LogLevel::Error, "vqa: a palette of %d colours\n", c.cpl0.size / 3);
            return;
        }
        // Components hold 6 bits and are scaled by 4, so 63 becomes 252 and (63, 0, 32) becomes
        // 0xFC0080. Entries past the chunk's end keep their earlier colours.
        for (int i = 0; i < c.cpl0.size / 3; i++) {
            const uint8_t *rgb = c.cpl0.data + 3 * i;
            s->palette[i] = uint32_t((rgb[0] & 0x3F) * 4) << 16 | uint32_t((rgb[1] & 0x3F) * 4) << 8 |
                            uint32_t((rgb[2] & 0x3F) * 4);
        }
    }
    if (c.cbf0.found() && c.cbfz.found()) {
        log_message(session, LogLevel::Error, "vqa: two full codebooks in one packet\n");
        return;
    }
    // A codebook may fill just the front of the buffer, so a short result is not reported.
    if (c.cbfz.found()) vqa_lcw_unpack(c.cbfz.data, c.cbfz.size, s->codebook, s->codebook_size, false);
    if (c.cbf0.found()) {
        if (c.cbf0.size > s->codebook_size) {
            log_message(session, LogLevel::Error, "vqa: a codebook of %d bytes\n", c.cbf0.size);
            return;
        }
        std::memcpy(s->codebook, c.cbf0.data, size_t(c.cbf0.size));
    }
    if (!c.vptz.found()) {
        log_message(session, LogLevel::Error, "vqa: a packet without vectors\n");
        return;
    }
    // Every vector needs its two bytes, hence the check. After a short result the rest of the
    // buffer still holds earlier indices, and drawing goes ahead with them.
    vqa_lcw_unpack(c.vptz.data, c.vptz.size, s->decode_buffer, s->decode_buffer_size, true);
    if (s->vqa_version != 3) draw(s);
    // Parts are gathered after drawing, so a codebook completed by this packet first shows in the
    // next one.
    if (c.cbp0.found() && c.cbpz.found()) {
        log_message(session, LogLevel::Error, "vqa: two kinds of codebook parts in one packet\n");
    } else if (c.cbp0.found() || c.cbpz.found()) {
        gather_partial(session, s, c.cbp0.found() ? c.cbp0 : c.cbpz, c.cbpz.found());
    }
}

int vqa_decoder_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<VqaDecoderState *>(session->private_state);
    *got = 0;
    if (held_picture_renew(session, &s->picture, "vqa") < 0) return -1;
    decode_chunks(session, s, data, size);
    // The full table is copied for each picture, since a packet without a palette chunk relies on
    // the colours set earlier.
    std::memcpy(s->picture.planes[1], s->palette, sizeof s->palette);
    *static_cast<Picture *>(out) = s->picture;
    *got = 1;
    return size;
}

int vqa_decoder_close(CodecSession *session) {
    auto *s = static_cast<VqaDecoderState *>(session->private_state);
    memory_free_and_clear(&s->codebook);
    memory_free_and_clear(&s->next_codebook_buffer);
    memory_free_and_clear(&s->decode_buffer);
    held_picture_release(session, &s->picture);
    return 0;
}

}  // namespace

Codec vqa_video_decoder = {"vqavideo",
                           MediaType::Video,
                           CodecIdentifier::WestwoodVqa,
                           int32_t(sizeof(VqaDecoderState)),
                           vqa_decoder_init,
                           nullptr,
                           vqa_decoder_close,
                           vqa_decoder_decode,
                           0,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};
