/*
 * Decodes and encodes Netpbm pictures: PBM, PGM, PPM, PAM and a PGM form that carries 4:2:0 chroma
 * below the luma rows. After pnm_read_header, the decoder gets a picture and fill_picture either
 * copies raw rows or reads and scales one sample at a time. The encoders check the output size,
 * print a text header and write the rows. read_position in PnmState is the read cursor when
 * decoding and the write cursor when encoding; its distance from buffer_start is the return value.
 * The codec entries at the end share one decoder and two encoder functions.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/pnm_codec.h"
#include "util/log.h"

namespace {

// Sample reader over the file's samples: decimal text or bytes.
struct Samples {
    PnmState *s;
    bool wide;  // two bytes a raw sample
    // A sample, or -1 when the data ends or a text sample is not a number.
    int next() {
        // Works on a local cursor and stores it back only on success, so a failed read leaves
        // read_position where it was.
        const uint8_t *p = s->read_position, *end = s->buffer_end;
        if (s->plain) {
            // Skips white space and comments. A comment runs from # to the end of the line; its
            // newline is taken by the next turn.
            while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '#')) {
                if (*p == '#')
                    while (p < end && *p != '\n') p++;
                else
                    p++;
            }
            if (p >= end || *p < '0' || *p > '9') return -1;
            int v = 0;
            // Here each digit is a sample of its own: 1011 is four samples, where the branch below
            // would read one number.
            if (s->maxval == 1 && s->depth == 1 && !s->black_and_white) {
                v = *p++ - '0';  // plain PBM digits need no separator
            } else {
                while (p < end && *p >= '0' && *p <= '9') {
                    v = v * 10 + (*p++ - '0');
                    // Tested after each digit, so v is at most 65535 before it is multiplied and
                    // cannot overflow.
                    if (v > 65535) return -1;
                }
            }
            s->read_position = p;
            return v;
        }
        // Wide samples have the high byte first: 0x12 0x34 gives 0x1234.
        if (end - p < (wide ? 2 : 1)) return -1;
        s->read_position = p + (wide ? 2 : 1);
        return wide ? (p[0] << 8 | p[1]) : p[0];
    }
};

// Scales a sample of 0..maxval to 0..255 or 0..65535, rounding to the
// nearest value as netpbm does.
struct Scale {
    // Must be above 0, because the call operator divides by it.
    int maxval;
    bool wide;
    int operator()(int v) const {
        // Clipping keeps the result within top even for samples above the declared maximum.
        if (v > maxval) v = maxval;
        const int top = wide ? 65535 : 255;
        if (maxval == top) return v;
        // Adding maxval / 2 rounds to the nearest value: sample 1 of maxval 100 gives (255 + 50) /
        // 100 = 3, not 2. The product is 64 bits wide because 40000 * 65535 does not fit in an
        // int.
        return int((int64_t(v) * top + maxval / 2) / maxval);
    }
};

// Fills the acquired picture from read_position on and leaves the cursor behind the last sample.
// Returns -1 when the samples run out; rows already written stay in the picture then.
int fill_picture(CodecSession *session, PnmState *s) {
    const int w = session->width, h = session->height, layout = session->pixel_layout;
    // Netpbm stores raw samples in two bytes once maxval passes 255.
    const bool wide = s->maxval > 255;
    const int sample_bytes = wide ? 2 : 1;
    uint8_t *plane = s->picture.planes[0];
    const ptrdiff_t pitch = s->picture.line_sizes[0];
    const int64_t pixels = int64_t(w) * h;
    // Raw samples must all be there before any row is written.
    if (!s->plain) {
        // Raw PBM packs 8 pixels to a byte and pads each row, so 10 columns take 2 bytes. A
        // black-and-white PAM sample takes a whole byte and falls under the general formula.
        int64_t need = layout == PixelLayout::MonoZeroWhite && !s->black_and_white ? int64_t((w + 7) >> 3) * h
                                                                                  : pixels * s->depth * sample_bytes;
        // Two chroma planes of half width and height follow the luma: 4x4 needs 16 + 2 * 2 * 2 =
        // 24 bytes.
        if (layout == PixelLayout::Planar420) need = pixels + 2 * int64_t(w / 2) * (h / 2);
        if (s->buffer_end - s->read_position < need) {
            log_message(session, LogLevel::Error, "Netpbm file holds %td of its %lld sample bytes\n",
                        s->buffer_end - s->read_position, (long long)need);
            return -1;
        }
    }
    Samples in{s, wide};
    const Scale scale{s->maxval, wide};
    // Raw rows that need no scaling are copied as they are.
    const bool copy = !s->plain && (s->maxval == (wide ? 65535 : 255) || layout == PixelLayout::MonoZeroWhite) &&
                      !s->black_and_white && layout != PixelLayout::Argb32;
    // Black-and-white PAM must be packed into bits and Argb32 reordered, so both go through the
    // sample loop. Raw PBM bits already match MonoZeroWhite.
    if (copy) {
        const int row = layout == PixelLayout::MonoZeroWhite ? (w + 7) >> 3 : w * s->depth * sample_bytes;
        for (int y = 0; y < h; y++) {
            std::memcpy(plane + y * pitch, s->read_position, size_t(row));
            s->read_position += row;
        }
        // Chroma rows alternate: a row of plane 1, then a row of plane 2, each w / 2 bytes long.
        if (layout == PixelLayout::Planar420) {
            for (int y = 0; y < h / 2; y++)
                for (int c = 1; c < 3; c++) {
                    std::memcpy(s->picture.planes[c] + y * s->picture.line_sizes[c], s->read_position, size_t(w / 2));
                    s->read_position += w / 2;
                }
        }
        return 0;
    }
    for (int y = 0; y < h; y++) {
        uint8_t *dst = plane + y * pitch;
        // The loop only sets bits, for black pixels, so the row has to start out as zeros.
        if (layout == PixelLayout::MonoZeroWhite) std::memset(dst, 0, size_t((w + 7) >> 3));
        for (int x = 0; x < w; x++) {
            // Holds one tuple, so depth must not exceed 4.
            int v[4];
            for (int c = 0; c < s->depth; c++)
                if ((v[c] = in.next()) < 0) {
                    log_message(session, LogLevel::Error, "Netpbm samples end at row %d of %d\n", y, h);
                    return -1;
                }
            switch (layout) {
            case PixelLayout::MonoZeroWhite: {
                // PBM stores 1 for black; PAM black-and-white stores 1 for white.
                const bool black = s->black_and_white ? v[0] == 0 : v[0] != 0;
                // The leftmost pixel is the top bit: column 10 sets 0x20 in byte 1.
                if (black) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
                break;
            }
            case PixelLayout::Gray8:
            // For Planar420 this loop covers the luma plane; chroma is read after the last luma
            // row.
            case PixelLayout::Planar420: dst[x] = uint8_t(scale(v[0])); break;
            case PixelLayout::Gray16Be: {
                const int g = scale(v[0]);
                // Written byte by byte so that the high byte comes first on any machine.
                dst[2 * x] = uint8_t(g >> 8);
                dst[2 * x + 1] = uint8_t(g);
                break;
            }
            case PixelLayout::Rgb24:
                for (int c = 0; c < 3; c++) dst[3 * x + c] = uint8_t(scale(v[c]));
                break;
            case PixelLayout::Argb32: {
                uint32_t word;
                // Depth 2 is grey and alpha, otherwise red, green, blue and alpha. Alpha is last
                // in the tuple but goes to the top byte: grey 64 with alpha 255 at maxval 255
                // gives 0xFF404040.
                if (s->depth == 2) {
                    const uint32_t g = uint32_t(scale(v[0]));
                    word = uint32_t(scale(v[1])) << 24 | g << 16 | g << 8 | g;
                } else {
                    word = uint32_t(scale(v[3])) << 24 | uint32_t(scale(v[0])) << 16 | uint32_t(scale(v[1])) << 8 |
                           uint32_t(scale(v[2]));
                }
                std::memcpy(dst + 4 * x, &word, 4);
                break;
            }
            default: return -1;
            }
        }
    }
    // Same alternating row order as in the copy path, but each sample is scaled.
    if (layout == PixelLayout::Planar420) {
        for (int y = 0; y < h / 2; y++)
            for (int c = 1; c < 3; c++) {
                uint8_t *dst = s->picture.planes[c] + y * s->picture.line_sizes[c];
                for (int x = 0; x < w / 2; x++) {
                    const int v = in.next();
                    if (v < 0) return -1;
                    dst[x] = uint8_t(scale(v));
                }
            }
    }
    return 0;
}

// Writes the header text; false when it does not fit.
bool put_text(PnmState *s, uint8_t *end, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Prints at the cursor and moves it past the text; on failure the cursor stays. vsnprintf also
// needs a byte for its closing zero, so text that would fill the space exactly is refused. The
// zero is not counted, and the next write covers it.
bool put_text(PnmState *s, uint8_t *end, const char *format, ...) {
    uint8_t *pos = const_cast<uint8_t *>(s->read_position);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(reinterpret_cast<char *>(pos), size_t(end - pos), format, args);
    va_end(args);
    if (n < 0 || n >= end - pos) return false;
    s->read_position = pos + n;
    return true;
}

// Common start of both encoders. The 200 bytes on top of the picture size are for the header text.
// The row copies do not check for space again, so they rely on this test. The sum is 64 bits wide
// so that it cannot overflow.
int begin_encoding(CodecSession *session, PnmState *s, uint8_t *out, int out_size, const Picture *picture) {
    const int size = image_get_size(session->pixel_layout, session->width, session->height);
    if (size < 0 || int64_t(out_size) < int64_t(size) + 200) {
        log_message(session, LogLevel::Error, "output buffer of %d bytes is too small for a %dx%d picture\n",
                    out_size, session->width, session->height);
        return -1;
    }
    // A copy of the struct, so the two fields set below do not change the caller's picture.
    s->picture = *picture;
    s->picture.is_key = 1;
    s->picture.picture_type = PictureType::Intra;
    s->read_position = s->buffer_start = out;
    s->buffer_end = out + out_size;
    return 0;
}

// read_position is const for the decoder's sake. In an encoder it points into the caller's
// writable output, which makes the cast valid.
uint8_t *position(PnmState *s) { return const_cast<uint8_t *>(s->read_position); }

// Writes the rows back to back, dropping the padding that line_sizes may add. begin_encoding must
// have accepted the output size.
void copy_rows(PnmState *s, int plane, int rows, int bytes) {
    for (int y = 0; y < rows; y++) {
        std::memcpy(position(s), s->picture.planes[plane] + ptrdiff_t(y) * s->picture.line_sizes[plane], size_t(bytes));
        s->read_position += bytes;
    }
}

}  // namespace

// Serves decoders and encoders alike. A null planes[0] tells the decoder that it holds no picture
// to release.
int pnm_codec_init(CodecSession *session) {
    auto *s = static_cast<PnmState *>(session->private_state);
    picture_set_defaults(&s->picture);
    s->picture.planes[0] = nullptr;
    session->coded_picture = &s->picture;
    return 0;
}

// Used by the decoders only: an encoder's s->picture is a copy of the caller's, which is not its
// to release.
int pnm_decoder_close(CodecSession *session) {
    auto *s = static_cast<PnmState *>(session->private_state);
    if (s->picture.planes[0]) session->release_picture(session, &s->picture);
    return 0;
}

// Returns the bytes used, header included. The state keeps the picture and releases it at the next
// packet with a readable header or at close, even if fill_picture failed.
int pnm_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<PnmState *>(session->private_state);
    *got = 0;
    s->read_position = s->buffer_start = data;
    // A negative size is treated as an empty packet.
    s->buffer_end = data + (size > 0 ? size : 0);
    if (pnm_read_header(session, s) < 0) return -1;
    // Done after the header was read, so a bad header leaves the earlier picture held.
    if (s->picture.planes[0]) session->release_picture(session, &s->picture);
    s->picture.is_reference = 0;
    if (session->acquire_picture(session, &s->picture) < 0) {
        log_message(session, LogLevel::Error, "no picture buffer for the Netpbm picture\n");
        // Keeps close from releasing a picture that was never acquired.
        s->picture.planes[0] = nullptr;
        return -1;
    }
    s->picture.is_key = 1;
    s->picture.picture_type = PictureType::Intra;
    if (fill_picture(session, s) < 0) return -1;
    *out = s->picture;
    *got = 32;
    return int(s->read_position - s->buffer_start);
}

// Writes the raw forms: magic 4 for bits, 5 for grey, 6 for RGB. A maxval of 0 means that no
// maxval line is written, since PBM has none.
int pnm_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture) {
    auto *s = static_cast<PnmState *>(session->private_state);
    const int w = session->width, h = session->height;
    char magic;
    int maxval = 255, bytes, header_height = h;
    switch (session->pixel_layout) {
    case PixelLayout::MonoZeroWhite: magic = '4', maxval = 0, bytes = (w + 7) >> 3; break;
    case PixelLayout::Gray8: magic = '5', bytes = w; break;
    case PixelLayout::Gray16Be: magic = '5', maxval = 65535, bytes = 2 * w; break;
    case PixelLayout::Rgb24: magic = '6', bytes = 3 * w; break;
    // Stored as a grey picture half as tall again: a 4x4 picture gets the header size 4 6, with 4
    // luma rows and 2 rows of chroma.
    case PixelLayout::Planar420: magic = '5', bytes = w, header_height = h * 3 / 2; break;
    default:
        log_message(session, LogLevel::Error, "Netpbm encoder: pixel layout %d is not supported\n",
                    session->pixel_layout);
        return -1;
    }
    if (session->pixel_layout == PixelLayout::Planar420 && (w % 2 || h % 2)) {
        // The file's height is all a reader has: 3h/2 rows give h back only for even h.
        log_message(session, LogLevel::Error, "PGM YUV takes even sizes, not %dx%d\n", w, h);
        return -1;
    }
    if (begin_encoding(session, s, out, out_size, picture) < 0) return -1;
    uint8_t *end = out + out_size;
    if (!put_text(s, end, "P%c\n%d %d\n", magic, w, header_height)) return -1;
    if (maxval && !put_text(s, end, "%d\n", maxval)) return -1;
    // Gray16Be already has the high byte first, as Netpbm wants, so the rows of every layout here
    // can be copied unchanged.
    copy_rows(s, 0, h, bytes);
    if (session->pixel_layout == PixelLayout::Planar420) {
        // A row of plane 1 and a row of plane 2 together fill one file row of w bytes, in the
        // order fill_picture reads them.
        for (int y = 0; y < h / 2; y++)
            for (int c = 1; c < 3; c++) {
                std::memcpy(position(s), s->picture.planes[c] + ptrdiff_t(y) * s->picture.line_sizes[c], size_t(w / 2));
                s->read_position += w / 2;
            }
    }
    return int(s->read_position - s->buffer_start);
}

// PAM names its depth, maxval and tuple type in the header. Argb32 and MonoZeroWhite rows are
// converted; the others are copied.
int pam_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture) {
    auto *s = static_cast<PnmState *>(session->private_state);
    const int w = session->width, h = session->height, layout = session->pixel_layout;
    int depth = 1, maxval = 255;
    const char *type = "GRAYSCALE";
    switch (layout) {
    case PixelLayout::Rgb24: depth = 3, type = "RGB"; break;
    case PixelLayout::Argb32: depth = 4, type = "RGB_ALPHA"; break;
    case PixelLayout::Gray8: break;
    case PixelLayout::Gray16Be: maxval = 65535; break;
    case PixelLayout::MonoZeroWhite: maxval = 1, type = "BLACKANDWHITE"; break;
    default: return -1;
    }
    if (begin_encoding(session, s, out, out_size, picture) < 0) return -1;
    // A black-and-white tuple is one byte, 8 times the packed row: check again.
    if (layout == PixelLayout::MonoZeroWhite && int64_t(out_size) < int64_t(w) * h + 200) {
        log_message(session, LogLevel::Error, "output buffer of %d bytes is too small for a %dx%d picture\n",
                    out_size, w, h);
        return -1;
    }
    if (!put_text(s, out + out_size, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n", w, h,
                  depth, maxval, type))
        return -1;
    for (int y = 0; y < h; y++) {
        const uint8_t *src = s->picture.planes[0] + ptrdiff_t(y) * s->picture.line_sizes[0];
        uint8_t *dst = position(s);
        switch (layout) {
        case PixelLayout::Argb32:
            for (int x = 0; x < w; x++) {
                uint32_t word;
                std::memcpy(&word, src + 4 * x, 4);
                // Shifts work on the word's value, so the file gets red, green, blue, alpha
                // whatever the machine's byte order.
                dst[4 * x] = uint8_t(word >> 16);
                dst[4 * x + 1] = uint8_t(word >> 8);
                dst[4 * x + 2] = uint8_t(word);
                dst[4 * x + 3] = uint8_t(word >> 24);
            }
            s->read_position += 4 * w;
            break;
        case PixelLayout::MonoZeroWhite:
            // Spreads bits to bytes and inverts them, because PAM has 1 for white: 0xA0 gives 0 1
            // 0 1 1 1 1 1.
            for (int x = 0; x < w; x++) dst[x] = ((src[x >> 3] >> (7 - (x & 7))) & 1) ? 0 : 1;
            s->read_position += w;
            break;
        default: {
            // For 5 columns this is 15 bytes of Rgb24, 10 of Gray16Be or 5 of Gray8.
            const int bytes = w * depth * (maxval > 255 ? 2 : 1);
            std::memcpy(dst, src, size_t(bytes));
            s->read_position += bytes;
            break;
        }
        }
    }
    return int(s->read_position - s->buffer_start);
}

namespace {

// Gives the decoder the signature the Codec table takes; out must point to a Picture. The two
// functions below do the same for the encoders.
int decode_entry(CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
    return pnm_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
}
int pnm_encode_entry(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    return pnm_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
}
int pam_encode_entry(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    return pam_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
}

// The decoder entries differ in name and id only. The values here and in encoder() are positional,
// so a change in the field order of Codec must be followed in both.
constexpr Codec decoder(const char *name, int32_t id) {
    return Codec{name,    MediaType::Video, id,      int32_t(sizeof(PnmState)), pnm_codec_init, nullptr,
                 pnm_decoder_close, decode_entry, 0, nullptr, nullptr, nullptr, nullptr};
}
constexpr Codec encoder(const char *name, int32_t id, const int32_t *layouts, bool pam = false) {
    return Codec{name,    MediaType::Video, id,      int32_t(sizeof(PnmState)), pnm_codec_init,
                 pam ? pam_encode_entry : pnm_encode_entry, nullptr, nullptr, 0, nullptr, nullptr, nullptr, layouts};
}

// Each list ends with None. pnm_encoder_encode_picture picks the magic number from the pixel
// layout, not the codec id, so these lists are where a codec name is tied to its layouts.
constexpr int32_t pgm_layouts[] = {PixelLayout::Gray8, PixelLayout::Gray16Be, PixelLayout::None};
constexpr int32_t pgmyuv_layouts[] = {PixelLayout::Planar420, PixelLayout::None};
constexpr int32_t ppm_layouts[] = {PixelLayout::Rgb24, PixelLayout::None};
constexpr int32_t pbm_layouts[] = {PixelLayout::MonoZeroWhite, PixelLayout::None};
constexpr int32_t pam_layouts[] = {PixelLayout::Rgb24,    PixelLayout::Argb32,        PixelLayout::Gray8,
                                   PixelLayout::Gray16Be, PixelLayout::MonoZeroWhite, PixelLayout::None};

}  // namespace

Codec pgm_decoder = decoder("pgm", CodecIdentifier::Pgm);
Codec pgmyuv_decoder = decoder("pgmyuv", CodecIdentifier::PgmYuv);
Codec ppm_decoder = decoder("ppm", CodecIdentifier::Ppm);
Codec pbm_decoder = decoder("pbm", CodecIdentifier::Pbm);
Codec pam_decoder = decoder("pam", CodecIdentifier::Pam);
Codec pgm_encoder = encoder("pgm", CodecIdentifier::Pgm, pgm_layouts);
Codec pgmyuv_encoder = encoder("pgmyuv", CodecIdentifier::PgmYuv, pgmyuv_layouts);
Codec ppm_encoder = encoder("ppm", CodecIdentifier::Ppm, ppm_layouts);
Codec pbm_encoder = encoder("pbm", CodecIdentifier::Pbm, pbm_layouts);
// The last argument selects pam_encode_entry; the encoders above use pnm_encode_entry by default.
Codec pam_encoder = encoder("pam", CodecIdentifier::Pam, pam_layouts, true);
