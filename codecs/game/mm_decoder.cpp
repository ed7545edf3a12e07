/*
 * Draws every packet over one palettised picture that is held for the whole session. The init
 * function takes that picture and blackens it. For each packet the decode function copies a
 * changed palette, finds the chunk type in the table and passes the bytes behind the preamble to
 * the intra or the inter painter. Both painters write through Canvas, which cuts at the right and
 * bottom edges. Pixels that a packet does not touch stay from earlier packets, so packets must be
 * decoded in order.
 */
#include "codecs/game/mm_decoder.h"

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

// Only the first two bytes, the chunk type, are read; the other four are skipped.
constexpr int CHUNK_PREAMBLE = 6;

// The video chunk types: intra or inter, and how many picture pixels each
// coded pixel covers across (h) and down (v).
struct ChunkKind {
    int type;
    bool intra;
    int h, v;
};
constexpr ChunkKind CHUNK_KINDS[] = {
    {0x05, false, 1, 1}, {0x08, true, 1, 1}, {0x0C, true, 2, 1},
    {0x0D, false, 2, 1}, {0x0E, true, 2, 2}, {0x0F, false, 2, 2},
};

struct MmState {
    CodecSession *session;
    Picture picture;
};

// Refers to the held picture rather than owning it, so a Canvas must not outlive the decode call
// that builds it.
struct Canvas {
    CodecSession *session;
    Picture &p;
    int width, height;
    // Rows at or below the picture's height are dropped, so painters that double rows can ask for
    // y + 1 on the last row of an odd height. At width 320, a run of 4 from x = 318 is cut to 2
    // pixels.
    void row(int x, int y, int n, uint8_t colour) {
        if (y >= height || x >= width) return;
        if (n > width - x) n = width - x;
        std::memset(p.planes[0] + ptrdiff_t(y) * p.line_sizes[0] + x, colour, size_t(n));
    }
};

// Runs of one colour; colour 0 leaves the pixels. A run is cut at the right
// edge; data past the last row are not drawn.
void draw_intra(Canvas &c, const ChunkKind &kind, const uint8_t *d, int size) {
    int x = 0, y = 0;
    for (int i = 0; i < size;) {
        if (y >= c.height) {
            log_message(c.session, LogLevel::Error, "mm: intra runs go on past the last row\n");
            return;
        }
        const int code = d[i++];
        int n = 1, colour = code;
        // A byte with the top bit set is one coded pixel of that very colour; any other byte is a
        // run length of 2 to 129 with the colour behind it. So 0x83 draws one pixel of colour
        // 0x83, and 0x03 0x25 draws five of colour 0x25.
        if (!(code & 0x80)) {
            if (i >= size) {
                log_message(c.session, LogLevel::Error, "mm: an intra run without its colour\n");
                return;
            }
            n = (code & 127) + 2;
            colour = d[i++];
        }
        const int span = n * kind.h;
        if (colour) {
            c.row(x, y, span, uint8_t(colour));
            if (kind.v == 2) c.row(x, y + 1, span, uint8_t(colour));
        }
        x += span;
        // What a run has left over at the right edge is lost, not carried on: at width 320, a span
        // of 40 from x = 300 draws 20 pixels and the next run starts at x = 0.
        if (x >= c.width) {
            x = 0;
            y += kind.v;
        }
    }
}

// Line records of row skips or mask bytes; each set mask bit takes the next
// replacement colour. Drawing stops at the first read past the chunk or
// replacement outside the picture.
void draw_inter(Canvas &c, const ChunkKind &kind, const uint8_t *d, int size) {
    if (size < 2) {
        log_message(c.session, LogLevel::Error, "mm: an inter chunk of %d bytes\n", size);
        return;
    }
    // The first word gives the length of the line records, and the replacement colours start right
    // behind them. It may point past the chunk, so each read below is checked against size.
    const int records_end = 2 + load_le16(d);
    int colour_at = records_end, y = 0;
    for (int r = 2; r < records_end;) {
        if (size - r < 2) {
            log_message(c.session, LogLevel::Error, "mm: an inter line record passes the chunk's end\n");
            return;
        }
        // The top bit of the first byte is bit 8 of the position: bytes 0x81 0x10 mean one mask
        // byte, starting at x = 272.
        int x = d[r + 1] + ((d[r] & 0x80) << 1);
        const int masks = d[r] & 127;
        // Without mask bytes the 9-bit number counts rows to skip. These are picture rows, not
        // multiplied by kind.v.
        if (!masks) {
            y += x;
            r += 2;
            continue;
        }
        if (size - r - 2 < masks) {
            log_message(c.session, LogLevel::Error, "mm: inter mask bytes pass the chunk's end\n");
            return;
        }
        // Bits run from the most significant down, and x moves on for clear bits too. Mask 0xA0
        // from x = 10 with kind.h = 2 paints at 10 and 14.
        for (int k = 0; k < masks; k++)
            for (int bit = 0x80; bit; bit >>= 1, x += kind.h) {
                if (!(d[r + 2 + k] & bit)) continue;
                if (colour_at >= size) {
                    log_message(c.session, LogLevel::Error, "mm: inter replacement colours pass the chunk's end\n");
                    return;
                }
                if (x >= c.width || y >= c.height) {
                    log_message(c.session, LogLevel::Error, "mm: inter replacement at (%d, %d) outside %dx%d\n", x, y,
                                c.width, c.height);
                    return;
                }
                const uint8_t colour = d[colour_at++];
                c.row(x, y, kind.h, colour);
                if (kind.v == 2) c.row(x, y + 1, kind.h, colour);
            }
        r += 2 + masks;
        y += kind.v;
    }
}

int mm_init(CodecSession *session) {
    auto *s = static_cast<MmState *>(session->private_state);
    s->session = session;
    // Decoding reads palette_control without testing it, so a session that has none must be
    // refused here.
    if (!session->palette_control) {
        log_message(session, LogLevel::Error, "mm: no palette from the container\n");
        return -1;
    }
    session->pixel_layout = PixelLayout::Palette8;
    if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
    s->picture.is_reference = 1;
    if (held_picture_renew(session, &s->picture, "mm") < 0) return -1;
    // Colour 0 and inter chunks leave pixels as they are: they start black.
    for (int y = 0; y < session->height; y++)
        std::memset(s->picture.planes[0] + ptrdiff_t(y) * s->picture.line_sizes[0], 0, size_t(session->width));
    std::memset(s->picture.planes[1], 0, 1024);
    return 0;
}

int mm_close(CodecSession *session) {
    auto *s = static_cast<MmState *>(session->private_state);
    held_picture_release(session, &s->picture);
    return 0;
}

// Returns size and hands the picture out even when a painter stopped early; what was drawn up to
// that point stays.
int mm_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<MmState *>(session->private_state);
    PaletteUpdate *palette = session->palette_control;
    s->picture.palette_has_changed = palette->palette_changed ? 1 : 0;
    // The palette is taken over before the chunk is checked, so a chunk refused below still leaves
    // its new colours in the held picture.
    if (palette->palette_changed) {
        std::memcpy(s->picture.planes[1], palette->palette, sizeof palette->palette);
        palette->palette_changed = 0;
    }
    if (size < CHUNK_PREAMBLE) {
        log_message(session, LogLevel::Error, "mm: a chunk of %d bytes\n", size);
        return -1;
    }
    const int type = load_le16(data);
    const ChunkKind *kind = nullptr;
    for (const ChunkKind &k : CHUNK_KINDS)
        if (k.type == type) kind = &k;
    if (!kind) return -1;
    Canvas canvas{session, s->picture, session->width, session->height};
    if (kind->intra)
        draw_intra(canvas, *kind, data + CHUNK_PREAMBLE, size - CHUNK_PREAMBLE);
    else
        draw_inter(canvas, *kind, data + CHUNK_PREAMBLE, size - CHUNK_PREAMBLE);
    held_picture_output(&s->picture, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec mm_video_decoder = {"lasergamesmmvideo",
                          MediaType::Video,
                          CodecIdentifier::LaserGamesMmVideo,
                          int32_t(sizeof(MmState)),
                          mm_init,
                          nullptr,
                          mm_close,
                          mm_decode,
                          0,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};
