// Codes: n > 0 and a value: a run of n samples; 0, 0: end of line; 0, 1: end
// of picture; 0, 2, dx, dy: move right and up; 0, n >= 3: n literal samples,
// padded to an even byte count. Rows go from the bottom of the picture up.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/msrle.h"
#include "util/log.h"

namespace {

// The picture outlives the packet: samples that the codes skip keep the value they had in the
// picture before.
struct BitmapRleState {
    Picture picture;
};

// What one sample of a code is: a 4-bit index, an 8-bit index, or a single byte of a BGR triple.
// The kind also decides the limits and padding checks in walk.
enum class Samples { Nibbles, Bytes, BgrBytes };

// The depth is checked here because msrle_decode treats anything but 4 as 8 bits.
int msrle_decoder_init(CodecSession *session) {
    held_picture_init(session, &static_cast<BitmapRleState *>(session->private_state)->picture);
    if (session->bits_per_sample != 4 && session->bits_per_sample != 8) {
        log_message(session, LogLevel::Error, "msrle: %d bits per pixel are not decoded (4 and 8 are)\n",
                    session->bits_per_sample);
        return -1;
    }
    session->pixel_layout = PixelLayout::Palette8;
    return 0;
}

int aasc_decoder_init(CodecSession *session) {
    held_picture_init(session, &static_cast<BitmapRleState *>(session->private_state)->picture);
    session->pixel_layout = PixelLayout::Bgr24;
    return 0;
}

int bitmap_rle_close(CodecSession *session) {
    held_picture_release(session, &static_cast<BitmapRleState *>(session->private_state)->picture);
    return 0;
}

// A read position over one stream. p may end up one past size after a skipped padding byte, which
// next() tolerates because it tests with >=.
struct Walker {
    CodecSession *session;
    const char *name;
    Samples kind;
    const uint8_t *data;
    int size;
    int p = 0;

    // The next stream byte, or -1 (logged) past the end.
    int next() {
        if (p >= size) {
            log_message(session, LogLevel::Error, "%s: the codes run out of the %d-byte stream\n", name, size);
            return -1;
        }
        return data[p++];
    }
};

// Draws one stream as far as it goes.
void walk(Walker &w, Picture *picture, int width, int height) {
    uint8_t *plane = picture->planes[0];
    const int64_t stride = picture->line_sizes[0];
    // With rows drawn bottom-up, row offsets go down from the last line to 0, and limit is the end
    // of the last line.
    const int64_t limit = stride * height;
    const bool nibbles = w.kind == Samples::Nibbles;
    // Runs and strings end at the row for AASC, at the picture for Microsoft RLE.
    auto passes = [&](int64_t row, int64_t x, int n) {
        // For AASC x counts bytes: at width 10 a row has 30, so x = 28 and n = 3 is refused.
        // Otherwise only the end of the plane counts: with stride 16 and 4 rows, n = 7 at x = 10
        // is refused in the bottom row (48 + 17 > 64) but allowed one row up (32 + 17).
        return w.kind == Samples::BgrBytes ? x + n > int64_t(width) * 3 : row + x + n > limit;
    };
    int64_t row = (int64_t(height) - 1) * stride;
    int64_t x = 0;
    bool ran_out = false, ended = false;
    // An end of line or an upward move past the top row makes row negative and ends the drawing.
    while (row >= 0) {
        const int n = w.next();
        if (n < 0) {
            ran_out = true;
            break;
        }
        if (n > 0) {
            // Checked before the first write, so a run that does not fit leaves the picture
            // untouched.
            if (passes(row, x, n)) {
                log_message(w.session, LogLevel::Error, "%s: a run of %d at column %lld passes the picture\n",
                            w.name, n, (long long)x);
                break;
            }
            const int v = w.next();
            if (v < 0) {
                ran_out = true;
                break;
            }
            for (int i = 0; i < n; i++, x++) {
                if (nibbles) {
                    // The two nibbles alternate, high one first: v = 0x3A with n = 5 draws 3, 10,
                    // 3, 10, 3. x goes on counting beyond the width, but nothing is drawn there.
                    if (x < width) plane[row + x] = uint8_t(i & 1 ? v & 15 : v >> 4);
                } else {
                    plane[row + x] = uint8_t(v);
                }
            }
            continue;
        }
        const int e = w.next();
        if (e < 0) {
            ran_out = true;
            break;
        }
        if (e == 0) {
            row -= stride;
            x = 0;
        } else if (e == 1) {
            ended = true;
            break;
        } else if (e == 2) {
            const int dx = w.next();
            // Stream bytes are 0 to 255, so a negative value can only mean that the data ran out;
            // dy is not read if dx is missing.
            const int dy = dx < 0 ? -1 : w.next();
            if (dy < 0) {
                ran_out = true;
                break;
            }
            // x and row may now lie outside the picture; the loop test and passes() catch that
            // before the next write.
            x += dx;
            row -= int64_t(dy) * stride;
        } else {
            // Five 4-bit samples take (5 + 1) / 2 = 3 bytes.
            const int bytes = nibbles ? (e + 1) / 2 : e;
            if (passes(row, x, e)) {
                log_message(w.session, LogLevel::Error, "%s: a string of %d at column %lld passes the picture\n",
                            w.name, e, (long long)x);
                break;
            }
            // Only 8-bit strings must have their padding byte present: e = 3 needs 4 bytes left.
            // An AASC string may end the stream without it, and 4-bit strings are not checked
            // ahead but drawn until the data runs out.
            const int padding = w.kind == Samples::Bytes ? bytes & 1 : 0;
            if (!nibbles && int64_t(w.p) + bytes + padding > w.size) {
                log_message(w.session, LogLevel::Error, "%s: a string of %d at %d passes the %d-byte stream\n",
                            w.name, e, w.p, w.size);
                break;
            }
            bool cut = false;
            for (int i = 0; i < bytes && !cut; i++) {
                const int b = w.next();
                if (b < 0) {
                    cut = true;
                    break;
                }
                if (nibbles) {
                    // For an odd count the low nibble of the last byte is not a sample; 2 * i + k
                    // < e leaves it out.
                    for (int k = 0; k < 2 && 2 * i + k < e; k++, x++)
                        if (x < width) plane[row + x] = uint8_t(k ? b & 15 : b >> 4);
                } else {
                    plane[row + x++] = uint8_t(b);
                }
            }
            if (cut) {
                ran_out = true;
                break;
            }
            // Skips the padding for all three kinds, keeping the next code on an even distance
            // from the start of the string.
            if (bytes & 1) w.p++;
        }
    }
    // Unread bytes are reported for AASC in general, but for Microsoft RLE only when drawing left
    // the top of the picture, not after an end-of-picture code.
    if (!ran_out && w.p < w.size && (row < 0 || w.kind == Samples::BgrBytes))
        log_message(w.session, LogLevel::Error, "%s: %d of the %d stream bytes are left unread\n", w.name,
                    w.size - w.p, w.size);
    (void)ended;
}

// Draws the packet's codes over the held picture and outputs it. walk has no result, so a damaged
// stream still yields a picture with what was drawn, and the packet counts as used.
int bitmap_rle_decode(CodecSession *session, void *out, int *got, const uint8_t *packet, int size, Samples kind,
                      const char *name, int skip) {
    auto *s = static_cast<BitmapRleState *>(session->private_state);
    // Must be read before the reacquire, after which the planes are there and a first picture can
    // no longer be told apart.
    const bool fresh = !s->picture.planes[0];
    if (held_picture_reacquire(session, &s->picture, 13, name) < 0) return -1;
    // AASC samples are colour bytes, so there is no palette to take over.
    if (kind != Samples::BgrBytes) held_picture_take_palette(session, &s->picture, fresh);
    // A packet no longer than skip gives an empty stream at its own end: walk logs that, and the
    // picture is output unchanged.
    Walker w{session, name, kind, packet + (size > skip ? skip : size), size > skip ? size - skip : 0};
    walk(w, &s->picture, session->width, session->height);
    held_picture_output(&s->picture, static_cast<Picture *>(out), got);
    return size;
}

int msrle_decode(CodecSession *session, void *out, int *got, const uint8_t *packet, int size) {
    return bitmap_rle_decode(session, out, got, packet, size,
                             session->bits_per_sample == 4 ? Samples::Nibbles : Samples::Bytes, "msrle", 0);
}

// The first four bytes of an AASC frame are not part of the codes.
int aasc_decode(CodecSession *session, void *out, int *got, const uint8_t *packet, int size) {
    return bitmap_rle_decode(session, out, got, packet, size, Samples::BgrBytes, "aasc", 4);
}

}  // namespace

// Both decoders share the state type and the close function; they differ in the setup and in the
// sample kind that their decode function passes on.
Codec msrle_decoder = {"msrle", MediaType::Video, CodecIdentifier::MicrosoftRle, int32_t(sizeof(BitmapRleState)),
                       msrle_decoder_init, nullptr, bitmap_rle_close, msrle_decode, 0, nullptr, nullptr, nullptr,
                       nullptr};
Codec aasc_decoder = {"aasc", MediaType::Video, CodecIdentifier::Aasc, int32_t(sizeof(BitmapRleState)),
                      aasc_decoder_init, nullptr, bitmap_rle_close, aasc_decode, 0, nullptr, nullptr, nullptr,
                      nullptr};
