/*
 * Decodes byte-coded runs into one held palettised picture that carries over between packets. The
 * first byte of a packet selects its kind: a palette packet changes the colours and hands out no
 * picture, while the others walk the picture from a start row and copy literals, fill or skip.
 * Skipped pixels keep what earlier packets drew, so decoding order matters. A palette change stays
 * flagged on the held picture until the next picture has gone out.
 */
#include "codecs/game/bethesda_vid_decoder.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

constexpr uint32_t HINTS = BufferHint::Valid | BufferHint::Preserve | BufferHint::Reusable;
constexpr int PALETTE_SIZE = 768;

// Any type byte other than these three is decoded like a predicted picture that starts at row 0.
enum BlockType { Palette = 2, Intra = 3, PredictedFromRow = 4 };

struct VidState {
    Picture picture;
};

int vid_init(CodecSession *session) {
    held_picture_init(session, &static_cast<VidState *>(session->private_state)->picture);
    session->pixel_layout = PixelLayout::Palette8;
    return 0;
}

int vid_close(CodecSession *session) {
    held_picture_release(session, &static_cast<VidState *>(session->private_state)->picture);
    return 0;
}

int vid_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    Picture *pic = &static_cast<VidState *>(session->private_state)->picture;
    if (size < 1) {
        log_message(session, LogLevel::Error, "vid: an empty packet\n");
        return -1;
    }
    const int width = session->width, height = session->height;
    const bool fresh = !pic->planes[0];
    if (held_picture_reacquire(session, pic, HINTS, "vid") < 0) return -1;
    if (fresh) {
        for (int y = 0; y < height; y++) std::memset(pic->planes[0] + ptrdiff_t(y) * pic->line_sizes[0], 0, size_t(width));
        std::memset(pic->planes[1], 0, 1024);
        // Cleared here for a new buffer alone. Clearing it on each packet would lose the mark a
        // palette packet leaves for the picture after it.
        pic->palette_has_changed = 0;
    }
    const int type = data[0];
    if (type == Palette) {
        if (size < 1 + PALETTE_SIZE) {
            log_message(session, LogLevel::Error, "vid: a palette of %d bytes, not 768\n", size - 1);
            return -1;
        }
        auto *palette = reinterpret_cast<uint32_t *>(pic->planes[1]);
        // Shifting the joined colour left by 2 scales its three 6-bit components at once: 63
        // becomes 252 in each field.
        for (int i = 0; i < 256; i++) {
            const uint8_t *c = data + 1 + 3 * i;
            palette[i] = (uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]) << 2;
        }
        // Carried by the next picture handed out.
        pic->palette_has_changed = 1;
        // Leaves out and got untouched, so the caller receives no picture for this packet.
        return 0;
    }
    int at = 1, row = 0;
    if (type == PredictedFromRow) {
        if (size < 3) {
            log_message(session, LogLevel::Error, "vid: a packet of %d bytes without its first row\n", size);
            return -1;
        }
        row = load_le16(data + 1);
        at = 3;
        // The row is an unsigned 16-bit value, so the lower bound needs no test. Without the upper
        // one the first run would write below the picture.
        if (row >= height) {
            log_message(session, LogLevel::Error, "vid: first row %d is not in a picture of %d rows\n", row, height);
            return -1;
        }
    }
    pic->is_key = type == Intra;
    pic->picture_type = type == Intra ? PictureType::Intra : PictureType::Predicted;

    const int stride = pic->line_sizes[0];
    int y = row, x = 0;
    // Applies a run's kind to n pixels at (x, y); a fill takes its colour
    // byte without consuming it. False when a literal runs past the packet.
    auto apply = [&](bool literal, bool fill, int n) {
        uint8_t *to = pic->planes[0] + ptrdiff_t(y) * stride + x;
        if (literal) {
            if (size - at < n) return false;
            std::memcpy(to, data + at, size_t(n));
            at += n;
        } else if (fill) {
            // The colour byte must be there even for a piece of no pixels. It stays unconsumed
            // because a fill that wraps over several rows needs it again for each piece.
            if (at >= size) return false;
            std::memset(to, data[at], size_t(n));
        }
        return true;
    };
    for (;;) {
        if (at >= size) {
            // A packet may stop without its end code once the picture is full.
            if (y == height - 1 && x == width) break;
            log_message(session, LogLevel::Error, "vid: the runs stop at (%d, %d), inside the picture\n", x, y);
            return -1;
        }
        // The top bit separates literals from the other runs and the low seven bits give the
        // length. 0x05 copies 5 bytes; 0x85 fills 5 pixels in an intra picture and skips 5 in a
        // predicted one; 0 ends the picture.
        const int k = data[at++];
        if (k == 0) break;
        const bool literal = k < 0x80, fill = !literal && type == Intra;
        int length = k & 0x7F;
        bool done = false;
        // Splits a run at the row's end. With width 320, x at 300 and a length of 50, 20 pixels go
        // on this row and 30 start the next. A run that ends exactly at the edge does not wrap: x
        // stays equal to width until another run comes, which is the state the full-picture test
        // above looks for.
        while (length > width - x) {
            if (!apply(literal, fill, width - x)) {
                log_message(session, LogLevel::Error, "vid: a run at row %d passes the packet end\n", y);
                return -1;
            }
            length -= width - x;
            x = 0;
            if (++y == height) {
                done = true;
                break;
            }
        }
        if (done) {
            // The rest of a run that passes the picture's end is dropped; a
            // fill still owns its colour byte.
            if (fill) at++;
            break;
        }
        if (!apply(literal, fill, length)) {
            log_message(session, LogLevel::Error, "vid: a run at row %d passes the packet end\n", y);
            return -1;
        }
        // The colour byte is stepped over once here, after the last piece of the fill has used it.
        if (fill) at++;
        x += length;
    }
    held_picture_output(pic, static_cast<Picture *>(out), got);
    // Cleared after the output, so a palette change is reported with one picture and not again
    // with the next.
    pic->palette_has_changed = 0;
    return size;
}

}  // namespace

Codec bethesda_vid_decoder = {"bethesdavid", MediaType::Video, CodecIdentifier::BethesdaVideo,
                              int32_t(sizeof(VidState)), vid_init, nullptr, vid_close, vid_decode,
                              0, nullptr, nullptr, nullptr, nullptr};
