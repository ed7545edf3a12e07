/*
 * Turns RoQ video packets into 4:4:4 pictures. The chunk headers of a packet are walked in order:
 * a codebook chunk refills the cell and quad tables in RoqState, and the first vector chunk ends
 * the walk and drives the painting of 8x8 blocks through CodeReader. Two pictures take turns:
 * blocks are drawn into current_frame and the pointers swap after output, so a block that is left
 * alone shows what was there two pictures earlier. The tables outlive a packet, so one without a
 * codebook paints with the entries loaded before. Init has to run first, since it sets both
 * picture pointers.
 */
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/game/roq.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;

// Two-bit codes from 16-bit words and argument bytes, sharing one position;
// nothing is read past the packet's end.
struct CodeReader {
    const uint8_t *p, *end;
    uint32_t word = 0;
    int pairs_left = 0;
    // Stays set once raised. The readers then return 0, which is also a valid code, so callers
    // must test this flag before they use a value.
    bool overrun = false;

    int code() {
        if (pairs_left == 0) {
            if (end - p < 2) {
                overrun = true;
                return 0;
            }
            word = load_le16(p);
            p += 2;
            pairs_left = 8;
        }
        // Codes leave the word from the top: 0xC000 gives 3 with a shift of 14, then 0 with a
        // shift of 12. The argument bytes come from p, which already stands behind the word.
        pairs_left--;
        return int(word >> (2 * pairs_left)) & 3;
    }
    int byte() {
        if (p >= end) {
            overrun = true;
            return 0;
        }
        return *p++;
    }
};

// Each half of the byte holds 8 minus an offset. With zero means, 0x5A gives dx = 8 - 5 = 3 and dy
// = 8 - 10 = -2; the range is then -7 to 8.
struct Motion {
    int mean_x, mean_y;
    void of(int m, int *dx, int *dy) const {
        *dx = 8 - (m >> 4) - mean_x;
        *dy = 8 - (m & 15) - mean_y;
    }
};

void paint_quad(RoqState *s, int x, int y, int q, bool doubled) {
    const RoqQuadCell &quad = s->quad_cells[q];
    // Four doubled cells, 4 pixels apart, fill an 8x8 block; four plain ones, 2 apart, fill a 4x4
    // block.
    const int step = doubled ? 4 : 2;
    for (int i = 0; i < 4; i++) {
        const RoqCell &cell = s->cells[quad.index[i] & 255];
        const int cx = x + (i & 1) * step, cy = y + (i >> 1) * step;
        if (doubled)
            roq_paint_cell_doubled(s, cx, cy, cell);
        else
            roq_paint_cell(s, cx, cy, cell);
    }
}

// One 8x8 block; false once the reader ran out.
bool decode_block8(RoqState *s, CodeReader &r, const Motion &mv, int x, int y) {
    const int code = r.code();
    if (r.overrun) return false;
    int dx, dy;
    switch (code) {
    // Keeping a block means leaving current_frame untouched there.
    case 0: return true;
    case 1: {
        const int m = r.byte();
        if (r.overrun) return false;
        mv.of(m, &dx, &dy);
        roq_move_block8(s, x, y, dx, dy);
        return true;
    }
    case 2: {
        const int q = r.byte();
        if (r.overrun) return false;
        paint_quad(s, x, y, q, true);
        return true;
    }
    default: break;
    }
    // Code 3 splits the block into four 4x4 quarters with a code each; a quarter with code 0
    // matches no branch and keeps its pixels.
    for (int part = 0; part < 4; part++) {
        const int px = x + (part & 1) * 4, py = y + (part >> 1) * 4;
        const int sub = r.code();
        if (r.overrun) return false;
        if (sub == 1) {
            const int m = r.byte();
            if (r.overrun) return false;
            mv.of(m, &dx, &dy);
            roq_move_block4(s, px, py, dx, dy);
        } else if (sub == 2) {
            const int q = r.byte();
            if (r.overrun) return false;
            paint_quad(s, px, py, q, false);
        } else if (sub == 3) {
            int index[4];
            // One test after four reads is enough: a reader that ran out returns 0 without moving,
            // and nothing is painted before the test.
            for (int &i : index) i = r.byte();
            if (r.overrun) return false;
            for (int i = 0; i < 4; i++) roq_paint_cell(s, px + (i & 1) * 2, py + (i >> 1) * 2, s->cells[index[i]]);
        }
    }
    return true;
}

// Loads a codebook chunk's payload; false when it does not fit the packet.
bool load_codebook(RoqState *s, const uint8_t *p, int64_t room, uint32_t chunk_size, int argument, int64_t *used) {
    int nc = argument >> 8;
    int nq = argument & 255;
    if (nc == 0) nc = 256;
    // A quad count of 0 can mean none or 256, and the chunk size decides. With 256 cells (1536
    // bytes), a size of 1536 means no quads and 2560 means 256.
    if (nq == 0 && int64_t(nc) * 6 < int64_t(chunk_size)) nq = 256;
    *used = int64_t(nc) * 6 + int64_t(nq) * 4;
    if (*used > room) return false;
    for (int i = 0; i < nc; i++, p += 6) {
        std::memcpy(s->cells[i].y, p, 4);
        s->cells[i].u = p[4];
        s->cells[i].v = p[5];
    }
    for (int i = 0; i < nq; i++, p += 4)
        for (int k = 0; k < 4; k++) s->quad_cells[i].index[k] = p[k];
    return true;
}

// A picture seen for the first time starts black, so that blocks kept or
// moved before anything was painted give the same pixels on every run.
int hold_picture(CodecSession *session, RoqState *s, Picture *p) {
    // Noted before the call below, which may give the picture its planes.
    const bool fresh = !p->planes[0];
    if (held_picture_reacquire(session, p, HINTS, "roq") < 0) return -1;
    if (fresh)
        for (int plane = 0; plane < 3; plane++)
            for (int y = 0; y < s->height; y++)
                std::memset(p->planes[plane] + ptrdiff_t(y) * p->line_sizes[plane], plane ? 128 : 0,
                            size_t(s->width));
    return 0;
}

int roq_decoder_init(CodecSession *session) {
    auto *s = static_cast<RoqState *>(session->private_state);
    if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
    session->pixel_layout = PixelLayout::Planar444;
    s->session = session;
    s->width = session->width;
    s->height = session->height;
    s->last_frame = &s->frames[0];
    s->current_frame = &s->frames[1];
    return 0;
}

int roq_decoder_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<RoqState *>(session->private_state);
    *got = 0;
    if (hold_picture(session, s, s->current_frame) < 0) return -1;
    // Needed for the first packet, where motion would otherwise have no picture to refer to.
    if (!s->last_frame->planes[0] && hold_picture(session, s, s->last_frame) < 0) return -1;

    // Chunk headers are walked only while a whole header lies inside the packet.
    int64_t pos = 0;
    const uint8_t *vq = nullptr;
    int64_t vq_size = 0;
    Motion mv{0, 0};
    while (!vq && pos + ROQ_CHUNK_HEADER <= size) {
        const uint8_t *h = data + pos;
        const int id = load_le16(h);
        const uint32_t chunk_size = load_le32(h + 2);
        const int argument = load_le16(h + 6);
        pos += ROQ_CHUNK_HEADER;
        if (id == ROQ_CHUNK_CODEBOOK) {
            int64_t used;
            if (!load_codebook(s, data + pos, size - pos, chunk_size, argument, &used)) {
                log_message(session, LogLevel::Error, "roq: codebook of %lld bytes passes the packet's end\n",
                            static_cast<long long>(used));
                return -1;
            }
            // The step follows the entry counts, which load_codebook has checked against the
            // packet, and not the size in the header.
            pos += used;
        } else if (id == ROQ_CHUNK_VQ) {
            vq = data + pos;
            vq_size = std::min<int64_t>(chunk_size, size - pos);
            // The means are signed bytes: 0xFE in the upper half is -2.
            mv.mean_x = int8_t(argument >> 8);
            mv.mean_y = int8_t(argument & 255);
        }
    }

    if (vq) {
        // Codes of one macroblock may run past the chunk, never past the packet.
        CodeReader r{vq, data + size};
        const int columns = (s->width + 15) / 16, rows = (s->height + 15) / 16;
        bool going = true;
        for (int my = 0; going && my < rows; my++)
            for (int mx = 0; going && mx < columns; mx++) {
                // Tested between macroblocks only. Those not reached keep their old pixels, and
                // the picture is still delivered.
                if (r.p - vq >= vq_size) {
                    going = false;
                    break;
                }
                for (int b = 0; going && b < 4; b++)
                    going = decode_block8(s, r, mv, mx * 16 + (b & 1) * 8, my * 16 + (b >> 1) * 8);
            }
    }

    *static_cast<Picture *>(out) = *s->current_frame;
    *got = 1;
    // The picture just drawn becomes the reference, and the older one is drawn over by the next
    // packet.
    Picture *t = s->last_frame;
    s->last_frame = s->current_frame;
    s->current_frame = t;
    return size;
}

int roq_decoder_close(CodecSession *session) {
    auto *s = static_cast<RoqState *>(session->private_state);
    for (Picture &p : s->frames) held_picture_release(session, &p);
    return 0;
}

}  // namespace

Codec roq_video_decoder = {"roqvideo",
                           MediaType::Video,
                           CodecIdentifier::RoqVideo,
                           int32_t(sizeof(RoqState)),
                           roq_decoder_init,
                           nullptr,
                           roq_decoder_close,
                           roq_decoder_decode,
                           0,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};
