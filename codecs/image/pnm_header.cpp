/*
 * Parses the text header of a Netpbm file, P1 to P7, into the session's size and pixel layout and
 * a PnmState. The number and word readers share read_position as their cursor: they skip white
 * space and comments first and stop right after what they took. pnm_read_header checks the magic,
 * leaves the keyword lines of P7 to read_pam_header and reads the bare numbers of the other
 * formats itself. A missing value travels as -1 until a later check refuses it, and the session's
 * fields are assigned only once the header has passed.
 */
#include <cstring>

#include "codec/codec_id.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/pnm_codec.h"
#include "util/log.h"

namespace {

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and comments (from '#' to the end of the line).
void skip_space(PnmState *s) {
    const uint8_t *p = s->read_position, *end = s->buffer_end;
    while (p < end) {
        // The inner loop stops on the line end, not past it; the next turn takes that as white
        // space, so several comment lines in a row are skipped too.
        if (*p == '#') {
            while (p < end && *p != '\n' && *p != '\r') p++;
        } else if (is_space(*p)) {
            p++;
        } else {
            break;
        }
    }
    s->read_position = p;
}

// A decimal number after white space; -1 when there is none or it passes
// 0x7FFFFFFF.
int64_t read_number(PnmState *s) {
    skip_space(s);
    const uint8_t *p = s->read_position;
    // On this failure the cursor stays at the offending byte, past the white space already
    // skipped. A minus sign fails here as well.
    if (p >= s->buffer_end || *p < '0' || *p > '9') return -1;
    int64_t v = 0;
    while (p < s->buffer_end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        // Tested after each digit, so v stays below 10 * 2^31 and cannot overflow 64 bits however
        // long the digit string is.
        if (v > 0x7FFFFFFF) return -1;
    }
    s->read_position = p;
    return v;
}

// A white-space separated word of up to size - 1 characters.
void read_word(PnmState *s, char *word, int size) {
    skip_space(s);
    int n = 0;
    const uint8_t *p = s->read_position;
    while (p < s->buffer_end && !is_space(*p)) {
        // Characters that do not fit are consumed but dropped, so the cursor still lands after the
        // whole word. The word is empty only at the end of the data.
        if (n < size - 1) word[n++] = char(*p);
        p++;
    }
    word[n] = 0;
    s->read_position = p;
}

int read_pam_header(CodecSession *session, PnmState *s, int64_t *w, int64_t *h, char *tuple_type, int type_size) {
    *w = *h = -1;
    // -1 marks a field as not seen, which the caller's range checks turn into an error.
    s->depth = -1;
    s->maxval = -1;
    tuple_type[0] = 0;
    for (;;) {
        char key[16];
        read_word(s, key, sizeof key);
        if (!key[0]) {
            log_message(session, LogLevel::Error, "PAM header without ENDHDR\n");
            return -1;
        }
        if (!std::strcmp(key, "ENDHDR")) break;
        if (!std::strcmp(key, "WIDTH")) {
            *w = read_number(s);
        } else if (!std::strcmp(key, "HEIGHT")) {
            *h = read_number(s);
        } else if (!std::strcmp(key, "DEPTH")) {
            // The cast loses nothing, as read_number returns -1 or at most 0x7FFFFFFF.
            s->depth = int32_t(read_number(s));
        } else if (!std::strcmp(key, "MAXVAL")) {
            s->maxval = int32_t(read_number(s));
        } else if (!std::strcmp(key, "TUPLTYPE")) {
            read_word(s, tuple_type, type_size);
        } else {
            // Unknown header lines are skipped whole.
            while (s->read_position < s->buffer_end && *s->read_position != '\n') s->read_position++;
        }
    }
    // The line of ENDHDR ends before the samples.
    while (s->read_position < s->buffer_end && *s->read_position != '\n') s->read_position++;
    // Only the line end itself is passed, since the next byte may already be a sample.
    if (s->read_position < s->buffer_end) s->read_position++;
    return 0;
}

}  // namespace

int pnm_read_header(CodecSession *session, PnmState *s) {
    const uint8_t *p = s->read_position;
    if (s->buffer_end - p < 3 || p[0] != 'P' || p[1] < '1' || p[1] > '7' || !is_space(p[2])) {
        log_message(session, LogLevel::Error, "not a Netpbm file\n");
        return -1;
    }
    const int magic = p[1] - '0';
    // The white space after the magic stays unread; the number and word readers skip it.
    s->read_position = p + 2;
    s->plain = magic <= 3;
    s->black_and_white = 0;
    int64_t w, h;
    int layout = PixelLayout::None;
    if (magic == 7) {
        char tuple_type[32];
        if (read_pam_header(session, s, &w, &h, tuple_type, sizeof tuple_type) < 0) return -1;
        if (s->maxval < 1 || s->maxval > 65535 || s->depth < 1 || s->depth > 4) {
            log_message(session, LogLevel::Error, "PAM depth %d or maxval %d is not supported\n", s->depth,
                        s->maxval);
            return -1;
        }
        const bool wide = s->maxval > 255;
        // A one-channel file of maxval 1 without this tuple type is treated as ordinary Gray8.
        if (s->depth == 1 && s->maxval == 1 && !std::strcmp(tuple_type, "BLACKANDWHITE")) {
            layout = PixelLayout::MonoZeroWhite;
            s->black_and_white = 1;
        } else if (s->depth == 1) {
            layout = wide ? PixelLayout::Gray16Be : PixelLayout::Gray8;
        } else if (!wide) {
            layout = s->depth == 3 ? PixelLayout::Rgb24 : PixelLayout::Argb32;  // depth 2: grey with alpha
        }
    } else {
        w = read_number(s);
        h = read_number(s);
        s->maxval = 1;
        // PBM headers carry no maxval, so it stays 1 for them. Elsewhere a missing number gives
        // -1, which the next test refuses.
        if (magic != 1 && magic != 4) s->maxval = int32_t(read_number(s));
        if (s->maxval < 1 || s->maxval > 65535) {
            log_message(session, LogLevel::Error, "Netpbm maxval %d is outside 1..65535\n", s->maxval);
            return -1;
        }
        // One white-space character ends the header of a raw file.
        if (s->read_position >= s->buffer_end || !is_space(*s->read_position)) {
            log_message(session, LogLevel::Error, "Netpbm header is cut short\n");
            return -1;
        }
        // Just one character is passed, because a raw sample may itself have the value of a space
        // or line end, such as 32 or 10.
        s->read_position++;
        const bool wide = s->maxval > 255;
        switch (magic) {
        case 1:
        case 4: layout = PixelLayout::MonoZeroWhite, s->depth = 1; break;
        case 2:
        case 5: layout = wide ? PixelLayout::Gray16Be : PixelLayout::Gray8, s->depth = 1; break;
        default: layout = wide ? PixelLayout::None : PixelLayout::Rgb24, s->depth = 3; break;
        }
        if (magic == 5 && session->codec_id == CodecIdentifier::PgmYuv) {
            // Luma over two half-width chroma planes side by side.
            if (wide || w % 2 || h % 3) {
                log_message(session, LogLevel::Error, "PGM YUV picture of %dx%d (maxval %d)\n", int(w), int(h),
                            s->maxval);
                return -1;
            }
            layout = PixelLayout::Planar420;
            // A 352x432 file gives a height of 288: 288 luma rows, then 144 rows that each hold
            // two chroma rows of 176 samples.
            h = h * 2 / 3;
        }
    }
    // Reached by wide samples in colour or with alpha: P3, P6 or a PAM of depth 2 to 4 with a
    // maxval above 255.
    if (layout == PixelLayout::None) {
        log_message(session, LogLevel::Error, "Netpbm P%d file of depth %d and maxval %d is not supported\n", magic,
                    s->depth, s->maxval);
        return -1;
    }
    // The signs are tested first, so the dimension check sees only values that fit an int and are
    // not negative.
    if (w < 0 || h < 0 || image_check_dimensions(session, int(w), int(h)) < 0) {
        if (w < 0 || h < 0) log_message(session, LogLevel::Error, "Netpbm header without a size\n");
        return -1;
    }
    codec_session_set_dimensions(session, int(w), int(h));
    session->width = int(w);
    session->height = int(h);
    session->pixel_layout = layout;
    return 0;
}
