/*
 * Decodes vector-quantised strips into one held picture that each packet draws over. For each
 * strip, chunks first load two codebooks and then a block chunk paints 4x4 blocks from them, as
 * full cells or as one enlarged cell. Codebooks stay in the state between packets, so a packet may
 * update a few entries and depends on those before it. Damaged or short data end the drawing
 * early, and the picture is handed out with what it holds.
 */
#include "codecs/game/cinepak.h"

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

constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;

constexpr int MAX_STRIPS = 32;

struct CinepakEntry {
    uint8_t y[4];  // top-left, top-right, bottom-left, bottom-right
    uint8_t u, v;
};

// The codebooks outlive the packet: a strip starts from what the strip of the same number left
// last time, unless the packet asks for the previous strip's books.
struct CinepakStrip {
    uint16_t id;
    int x1, y1, x2, y2;  // right and bottom exclusive
    CinepakEntry v4_codebook[256];
    CinepakEntry v1_codebook[256];
};

struct CinepakState {
    CodecSession *session;
    Picture picture;  // drawn over by every packet
    // Kept apart from the session's own size so that a change between packets can be noticed.
    int shown_width, shown_height;  // the session's size the held picture was taken at
    int width, height;  // that size rounded up to multiples of 4
    int palette_video;
    CinepakStrip strips[MAX_STRIPS];
    int extra_header_bytes;  // -1 until the first packet of 10 bytes or more decides it
    uint32_t palette[256];   // the last palette the container offered
};

int cinepak_init(CodecSession *session) {
    auto *s = static_cast<CinepakState *>(session->private_state);
    s->session = session;
    s->extra_header_bytes = -1;
    // Palette output needs both a palette from the container and a sample size other than 40;
    // otherwise the picture is planar 4:2:0.
    s->palette_video = session->palette_control && session->bits_per_sample != 40;
    session->pixel_layout = s->palette_video ? PixelLayout::Palette8 : PixelLayout::Planar420;
    // Until a palette arrives the indices show as a grey ramp: entry 128 is 0x808080.
    for (uint32_t i = 0; i < 256; i++) s->palette[i] = i * 0x010101u;
    held_picture_init(session, &s->picture);
    return 0;
}

int cinepak_close(CodecSession *session) {
    auto *s = static_cast<CinepakState *>(session->private_state);
    held_picture_release(session, &s->picture);
    return 0;
}

// Strips and blocks cover the picture rounded up to 4x4: the held picture
// is taken at that size and given back when the session's size changes.
int hold_picture(CodecSession *session, CinepakState *s) {
    if (held_picture_follow_size(session, &s->picture, &s->shown_width, &s->shown_height) < 0) return -1;
    // Rounds up, so 318 becomes 320 and 320 stays. The blocks of the last column can then be
    // written whole.
    s->width = (s->shown_width + 3) & ~3;
    s->height = (s->shown_height + 3) & ~3;
    // Set before the reacquire, so that the buffer taken there has the rounded size.
    session->picture_buffer_width = s->width;
    session->picture_buffer_height = s->height;
    return held_picture_reacquire(session, &s->picture, HINTS, "cinepak");
}

// Flag bits from 32-bit big-endian words, most significant first.
struct FlagBits {
    // Starting with left at 0 makes the first take load a word. The reader moves the caller's
    // pointer, so flag words lie in the same byte run as the entries or indexes they control, and
    // a new word is fetched just when the old one is used up.
    uint32_t word = 0;
    int left = 0;
    // False when a new word is needed and fewer than 4 bytes remain.
    bool take(const uint8_t *&p, const uint8_t *end, bool *bit) {
        if (left == 0) {
            if (end - p < 4) return false;
            word = load_be32(p);
            p += 4;
            left = 32;
        }
        *bit = word >> 31;
        word <<= 1;
        left--;
        return true;
    }
};

// Bit 0x0400 of the id selects 4-byte entries without chroma, and bit 0x0100 a selective update
// with one flag per entry. Id 0x2500 has both. Entries not flagged, or not reached before the data
// end, keep their old contents.
void load_codebook(CinepakEntry *codebook, unsigned id, const uint8_t *p, const uint8_t *end) {
    const int entry_size = (id & 0x0400) ? 4 : 6;
    auto read_entry = [&](CinepakEntry &e) {
        std::memcpy(e.y, p, 4);
        if (entry_size == 6) {
            // Flipping the top bit turns signed chroma into the unsigned form centred on 128: 0
            // becomes 128 and 0xFF, which is -1, becomes 127. Entries without chroma get the
            // neutral 128.
            e.u = uint8_t(p[4] ^ 0x80);
            e.v = uint8_t(p[5] ^ 0x80);
        } else {
            e.u = e.v = 128;
        }
        p += entry_size;
    };
    if (!(id & 0x0100)) {
        for (int i = 0; i < 256 && end - p >= entry_size; i++) read_entry(codebook[i]);
        return;
    }
    FlagBits flags;
    for (int i = 0; i < 256; i++) {
        bool set;
        if (!flags.take(p, end, &set)) return;
        if (!set) continue;
        if (end - p < entry_size) return;
        read_entry(codebook[i]);
    }
}

// Draws one block-codes chunk; false when its data ran out.
bool decode_blocks(const CinepakState *s, const CinepakStrip &strip, unsigned id, const uint8_t *p,
                   const uint8_t *end) {
    const Picture &pic = s->picture;
    // An inter chunk puts a flag before each block to say whether it changes. With v1_only there
    // is no second flag, as the choice between the two codebooks is already made. Reading a flag
    // too many would shift all blocks after it.
    const bool inter = id & 0x0100, v1_only = id & 0x0200;
    FlagBits flags;
    for (int y = strip.y1; y < strip.y2; y += 4) {
        for (int x = strip.x1; x < strip.x2; x += 4) {
            bool bit;
            if (inter) {
                if (!flags.take(p, end, &bit)) return false;
                if (!bit) continue;
            }
            bool v4 = false;
            if (!v1_only && !flags.take(p, end, &v4)) return false;
            uint8_t *luma = pic.planes[0] + ptrdiff_t(y) * pic.line_sizes[0] + x;
            const ptrdiff_t ls = pic.line_sizes[0];
            const CinepakEntry *quarters[4];
            if (v4) {
                if (end - p < 4) return false;
                // Four indexes, one for each 2x2 quarter in the order top left, top right, bottom
                // left, bottom right, whose pixels are copied unscaled.
                for (int q = 0; q < 4; q++) quarters[q] = &strip.v4_codebook[p[q]];
                p += 4;
                for (int q = 0; q < 4; q++) {
                    uint8_t *cell = luma + ((q >> 1) * 2) * ls + (q & 1) * 2;
                    cell[0] = quarters[q]->y[0];
                    cell[1] = quarters[q]->y[1];
                    cell[ls] = quarters[q]->y[2];
                    cell[ls + 1] = quarters[q]->y[3];
                }
            } else {
                if (end - p < 1) return false;
                const CinepakEntry &e = strip.v1_codebook[*p++];
                // One entry covers the whole block, each of its four luma values doubled both
                // ways: rows 0 and 1 use y[0] and y[1], rows 2 and 3 use y[2] and y[3].
                for (int r = 0; r < 4; r++) {
                    uint8_t *row = luma + r * ls;
                    const uint8_t left = e.y[(r >> 1) * 2], right = e.y[(r >> 1) * 2 + 1];
                    row[0] = row[1] = left;
                    row[2] = row[3] = right;
                }
                quarters[0] = quarters[1] = quarters[2] = quarters[3] = &e;
            }
            // Chroma has half the resolution, so a block owns 2x2 samples, one per quarter; the
            // block at x 8, y 4 starts at chroma column 4, row 2. With a palette there are no
            // chroma planes to write.
            if (!s->palette_video) {
                for (int q = 0; q < 4; q++) {
                    const int cy = y / 2 + (q >> 1), cx = x / 2 + (q & 1);
                    pic.planes[1][ptrdiff_t(cy) * pic.line_sizes[1] + cx] = quarters[q]->u;
                    pic.planes[2][ptrdiff_t(cy) * pic.line_sizes[2] + cx] = quarters[q]->v;
                }
            }
        }
    }
    return true;
}

void decode_frame(CinepakState *s, const uint8_t *data, int size) {
    if (size < 10) return;
    const uint8_t *end = data + size;
    const bool shared_codebooks = !(data[0] & 1);
    int strips = load_be16(data + 8);
    // Decided once and kept for the session. A 24-bit length equal to the packet size means no
    // extra bytes; otherwise the marker means 6 and its absence 2. A wrong count would misplace
    // the first strip header.
    if (s->extra_header_bytes < 0) {
        const int frame_length = data[1] << 16 | data[2] << 8 | data[3];
        static const uint8_t marker[6] = {0xFE, 0x00, 0x00, 0x06, 0x00, 0x00};
        s->extra_header_bytes = frame_length == size                                    ? 0
                                : size >= 16 && std::memcmp(data + 10, marker, 6) == 0 ? 6
                                                                                       : 2;
    }
    const uint8_t *p = data + 10;
    if (end - p < s->extra_header_bytes) return;
    p += s->extra_header_bytes;
    // The count comes from the packet and may be up to 65535, while the state has room for 32
    // strips.
    if (strips > MAX_STRIPS) strips = MAX_STRIPS;
    int y2 = 0;
    for (int i = 0; i < strips; i++) {
        if (end - p < 12) return;
        CinepakStrip &strip = s->strips[i];
        strip.id = load_be16(p);
        // The size includes the 12-byte header. A size of 12 or less gives an empty strip, which
        // draws nothing and so ends the frame below.
        const int strip_size = load_be16(p + 2);
        // The data follow the header, cut at the packet's end.
        const uint8_t *strip_end = strip_size <= 12 ? p + 12 : end - p > strip_size ? p + strip_size : end;
        strip.x1 = 0;
        strip.x2 = s->shown_width;
        // Strips are stacked: each starts where the one before ended, and its header supplies the
        // height. Heights of 96 and 96 give rows 0 to 95 and 96 to 191.
        strip.y1 = y2;
        strip.y2 = y2 + load_be16(p + 8);
        p += 12;
        // Copied before this strip's own chunks are read, so those update the previous strip's
        // final books. The first strip has none before it in the packet and goes on with its own.
        if (i > 0 && shared_codebooks) {
            std::memcpy(strip.v4_codebook, s->strips[i - 1].v4_codebook, sizeof strip.v4_codebook);
            std::memcpy(strip.v1_codebook, s->strips[i - 1].v1_codebook, sizeof strip.v1_codebook);
        }
        if (strip.x1 >= s->width || strip.x2 > s->width || strip.y1 >= s->height || strip.y2 > s->height ||
            strip.x1 >= strip.x2 || strip.y1 >= strip.y2)
            return;
        y2 = strip.y2;
        bool drawn = false;
        while (!drawn && strip_end - p >= 4) {
            const unsigned id = load_be16(p);
            const int chunk_size = load_be16(p + 2);
            // The size counts the 4-byte chunk header, so a smaller value would put the end before
            // the payload.
            if (chunk_size < 4) return;
            const uint8_t *payload = p + 4;
            const uint8_t *chunk_end = strip_end - payload > chunk_size - 4 ? payload + (chunk_size - 4) : strip_end;
            switch (id) {
            case 0x2000:
            case 0x2100:
            case 0x2400:
            case 0x2500: load_codebook(strip.v4_codebook, id, payload, chunk_end); break;
            case 0x2200:
            case 0x2300:
            case 0x2600:
            case 0x2700: load_codebook(strip.v1_codebook, id, payload, chunk_end); break;
            case 0x3000:
            case 0x3100:
            case 0x3200:
                if (!decode_blocks(s, strip, id, payload, chunk_end)) return;
                // A block chunk completes the strip; anything after it is passed over by the jump
                // to strip_end.
                drawn = true;
                break;
            // Unknown chunks are stepped over by their size, and the strip goes on with the next
            // one.
            default: break;
            }
            p = chunk_end;
        }
        if (!drawn) return;
        p = strip_end;
    }
}

// A packet that stops early still yields a picture and returns its full size; failure comes from
// hold_picture alone. The palette is put in place after drawing and before the output, so the
// picture leaves with its current colours.
int cinepak_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<CinepakState *>(session->private_state);
    if (hold_picture(session, s) < 0) return -1;
    decode_frame(s, data, size);
    Picture &p = s->picture;
    if (s->palette_video) held_picture_keep_palette(session, s->palette, &p);
    held_picture_output(&p, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec cinepak_decoder = {"cinepak", MediaType::Video, CodecIdentifier::Cinepak, int32_t(sizeof(CinepakState)),
                         cinepak_init, nullptr, cinepak_close, cinepak_decode, 0, nullptr, nullptr, nullptr, nullptr};
