// Each line starts with a skip byte, then codes until -1: 0 skips, a positive
// count copies that many units, a negative one repeats one unit. A unit is
// one pixel at 16 bits and up, four at 8 bits and eight at 4 bits.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/qtrle.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// The picture lives across packets, because a packet may code only some lines and skip pixels
// within them.
struct QtRleDecoderState {
    Picture picture;
    int depth;  // the walker's: 4, 8, 16, 24 or 32
};

// Depths of the sample description; grey 36 and 40 share the colour-table
// walkers, the container giving the grey ramp as the palette.
int walker_depth(int bits) {
    switch (bits) {
    case 4:
    case 36: return 4;
    case 8:
    case 40: return 8;
    case 16:
    case 24:
    case 32: return bits;
    // Zero marks a depth without a walker; init turns it into an error.
    default: return 0;
    }
}

int qtrle_decoder_init(CodecSession *session) {
    auto *s = static_cast<QtRleDecoderState *>(session->private_state);
    held_picture_init(session, &s->picture);
    s->depth = walker_depth(session->bits_per_sample);
    switch (s->depth) {
    case 4:
    case 8: session->pixel_layout = PixelLayout::Palette8; break;
    case 16: session->pixel_layout = PixelLayout::Rgb555; break;
    case 24: session->pixel_layout = PixelLayout::Rgb24; break;
    case 32: session->pixel_layout = PixelLayout::Argb32; break;
    default:
        // 1 and 2 bits (colour or grey) have line codes of their own.
        log_message(session, LogLevel::Error, "qtrle: depth %d is not decoded (4, 8, 16, 24, 32, 36 and 40 are)\n",
                    session->bits_per_sample);
        return -1;
    }
    return 0;
}

int qtrle_decoder_close(CodecSession *session) {
    held_picture_release(session, &static_cast<QtRleDecoderState *>(session->private_state)->picture);
    return 0;
}

// Output bytes of one unit, and the stream bytes it takes.
struct Unit {
    int out_bytes;
    int in_bytes;
};

// At 4 bits, four stream bytes hold eight pixels, and each pixel becomes a whole output byte,
// hence 8 out for 4 in. At the other depths the two sizes are equal.
Unit unit_of(int depth) {
    switch (depth) {
    case 4: return {8, 4};
    case 8: return {4, 4};
    case 16: return {2, 2};
    case 24: return {3, 3};
    default: return {4, 4};
    }
}

void put_unit(int depth, uint8_t *dst, const uint8_t *src) {
    switch (depth) {
    case 4:
        for (int i = 0; i < 4; i++) {
            // The high nibble is the left pixel: 0xA3 gives 10, then 3.
            dst[2 * i] = src[i] >> 4;
            dst[2 * i + 1] = src[i] & 15;
        }
        break;
    case 8:
    case 24: std::memcpy(dst, src, size_t(unit_of(depth).in_bytes)); break;
    case 16: {
        // The stream is big-endian while the picture holds native-order words, so the value is
        // loaded first and then stored. memcpy avoids any alignment demand on dst.
        const uint16_t v = load_be16(src);
        std::memcpy(dst, &v, 2);
        break;
    }
    default: {
        const uint32_t v = load_be32(src);  // A, R, G, B
        std::memcpy(dst, &v, 4);
        break;
    }
    }
}

// Draws the lines of one packet; damaged data ends the walk where it is
// found, what was drawn staying.
void walk(CodecSession *session, QtRleDecoderState *s, const uint8_t *packet, int size) {
    // A packet this short draws nothing, and the picture keeps its content.
    if (size < 8) return;
    const Unit unit = unit_of(s->depth);
    const int64_t stride = s->picture.line_sizes[0];
    const int64_t limit = stride * session->height;
    uint8_t *plane = s->picture.planes[0];
    // The codes follow a 4-byte chunk size and a 2-byte header, unless the header announces a line
    // range.
    int p = 6;
    int first = 0, lines = session->height;
    // This flag adds 8 bytes: the first line at 6 and the line count at 10, each followed by two
    // bytes that are not read. The codes then start at 14.
    if (load_be16(packet + 4) & 8) {
        if (p + 8 > size) {
            log_message(session, LogLevel::Info, "qtrle: the line range at %d passes the %d-byte packet\n", p, size);
            return;
        }
        first = load_be16(packet + 6);
        lines = load_be16(packet + 10);
        p = 14;
    }
    // The range is not compared with the picture height here; every run is checked against limit
    // before it is drawn.
    int64_t row = first * stride;
    for (int line = 0; line < lines; line++, row += stride) {
        if (p + 2 > size) {
            log_message(session, LogLevel::Info, "qtrle: line %d starts at %d of a %d-byte packet\n", first + line,
                        p, size);
            return;
        }
        // The skip byte is the count plus one, in units: at 8 bits, a 3 moves (3 - 1) * 4 = 8
        // pixels in. A 0 gives a position one unit before the row, so the sign of pixel has to be
        // tested before drawing.
        int64_t pixel = row + int64_t(unit.out_bytes) * (packet[p++] - 1);
        for (;;) {
            if (p >= size) {
                log_message(session, LogLevel::Info, "qtrle: codes run past the %d-byte packet\n", size);
                return;
            }
            const int code = int8_t(packet[p++]);
            // As -1 is taken by the end of the line, the shortest repeat is -2.
            if (code == -1) break;
            if (code == 0) {
                if (p + 1 > size) {
                    log_message(session, LogLevel::Info, "qtrle: a skip at %d passes the %d-byte packet\n", p, size);
                    return;
                }
                // Biased by one like the line's first skip, so 1 moves nowhere and 0 steps back a
                // unit.
                pixel += int64_t(unit.out_bytes) * (packet[p++] - 1);
                if (pixel < 0 || pixel > limit) {
                    log_message(session, LogLevel::Info, "qtrle: a skip reaches byte %lld of a %lld-byte picture\n",
                                (long long)pixel, (long long)limit);
                    return;
                }
                continue;
            }
            const int count = code > 0 ? code : -code;
            // At 24 bits, code 5 needs 15 stream bytes for five different pixels, while -5 needs 3
            // bytes for one pixel drawn five times.
            const int in_bytes = code > 0 ? count * unit.in_bytes : unit.in_bytes;
            if (in_bytes > size - p) {
                log_message(session, LogLevel::Info, "qtrle: %d bytes at %d pass the %d-byte packet\n", in_bytes, p,
                            size);
                return;
            }
            const int64_t end = pixel + int64_t(count) * unit.out_bytes;
            // The bound is the whole plane rather than the current row. Testing the full run up
            // front lets the loop below write without checks.
            if (pixel < 0 || end > limit) {
                log_message(session, LogLevel::Info, "qtrle: a run at byte %lld passes the %lld-byte picture\n",
                            (long long)pixel, (long long)limit);
                return;
            }
            for (int i = 0; i < count; i++, pixel += unit.out_bytes) {
                put_unit(s->depth, plane + pixel, packet + p);
                // Literals move on after each unit; a repeat rereads the same unit and steps over
                // it once, after the loop.
                if (code > 0) p += unit.in_bytes;
            }
            if (code < 0) p += unit.in_bytes;
        }
    }
}

int qtrle_decoder_decode(CodecSession *session, void *out, int *got, const uint8_t *packet, int size) {
    auto *s = static_cast<QtRleDecoderState *>(session->private_state);
    // Must be read before the picture is reacquired, since planes[0] being null is what shows that
    // none was held yet.
    const bool fresh = !s->picture.planes[0];
    if (held_picture_reacquire(session, &s->picture, 15, "qtrle") < 0) return -1;
    // The walk reports no failure: after damaged data the picture is still handed out, with the
    // lines drawn so far.
    walk(session, s, packet, size);
    // Only the depths up to 8 use Palette8; the others store colours directly.
    if (s->depth <= 8) held_picture_take_palette(session, &s->picture, fresh);
    held_picture_output(&s->picture, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec qtrle_decoder = {"qtrle", MediaType::Video, CodecIdentifier::QuicktimeRle, int32_t(sizeof(QtRleDecoderState)),
                       qtrle_decoder_init, nullptr, qtrle_decoder_close, qtrle_decoder_decode, 0, nullptr, nullptr,
                       nullptr, nullptr};
