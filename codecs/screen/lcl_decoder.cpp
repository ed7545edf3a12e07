// LCL decoding: unpack (MSZH or zlib, one part or two), undo the left
// prediction, convert to BGR24. Lengths in the packet are checked against
// it, and stored frames against the frame size, before anything is read.
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/screen/lcl.h"
#include "util/log.h"
#include "util/memory.h"

// Turns one LCL packet into one BGR24 picture for both the MSZH and the zlib codec, which share
// one set of entry points and branch on the codec id. Setup reads the image type, compression and
// flags from the extra data once and sizes the buffer; each packet then goes through unpack_part,
// undo_prediction where flagged, and convert. The frame pointer in lcl_decoder_decode_packet
// carries the data along: it is either the reused decoded buffer or, for stored frames, the packet
// itself. Setup has to succeed first, because later steps rely on its image type, buffer and
// inflate stream without testing them again.
int64_t lcl_frame_size(int image_type, int width, int height) {
    const int64_t w = width, h = height;
    switch (image_type) {
    case LclImageType::Yuv111:
    case LclImageType::Rgb24: return w * h * 3;
    case LclImageType::Yuv422:
    case LclImageType::Yuv211: return w * h * 2;
    // Four pixels take 6 bytes: 8x4 gives 32 / 2 * 3 = 48. The halving comes first, so an odd
    // pixel count rounds down: 5x3 gives 7 * 3 = 21.
    case LclImageType::Yuv411:
    case LclImageType::Yuv420: return (w * h / 2) * 3;
    default: return -1;
    }
}

// The control byte and a one-bit mask live across iterations; a zero mask means that the next
// input byte is a new control byte. Trouble shows only as a short count, so unpack_part has to
// compare the result with the size it expects.
int lcl_mszh_unpack(const uint8_t *in, int in_size, uint8_t *out, uint8_t *out_end) {
    uint8_t *op = out;
    int ip = 0, mask = 0, control = 0;
    while (ip < in_size && op < out_end) {
        if (!mask) {
            control = in[ip++];
            mask = 0x80;
            // Back to the loop test, because the control byte may have been the last byte of the
            // input.
            continue;
        }
        if (control & mask) {
            if (in_size - ip < 2) break;
            const int b0 = in[ip], b1 = in[ip + 1];
            ip += 2;
            // The low 11 bits of the little-endian pair are the distance back, the top 5 bits the
            // length in units of 4 bytes, less one. Bytes 03 10 (hex) give 0x1003 & 0x7FF = 3 and
            // (16 >> 3) * 4 + 4 = 12: the last 3 bytes are repeated four times.
            const int offset = (b1 * 256 + b0) & 0x7FF;
            // An offset equal to the count written so far reaches exactly out; one more would read
            // in front of the buffer.
            if (offset > op - out) break;
            // A copy that passes the end of the output is cut to the room left, whereas a literal
            // group is dropped whole.
            const int length = int(std::min<ptrdiff_t>((b1 >> 3) * 4 + 4, out_end - op));
            // One at a time: an offset below the length repeats a pattern.
            for (int i = 0; i < length; i++, op++) *op = op[-offset];
        } else {
            if (out_end - op < 4 || in_size - ip < 4) break;
            std::memcpy(op, in + ip, 4);
            op += 4;
            ip += 4;
        }
        mask >>= 1;
    }
    return int(op - out);
}

namespace {

// Values expected in byte 7 of the extra data. A mismatch is logged but does not stop the setup.
inline constexpr int MSZH_CHECK = 1, ZLIB_CHECK = 3;

// The bytes are widened to unsigned before shifting, so a top byte of 0x80 or more does not
// overflow a signed int. Callers reading a length cast the result back to uint32_t.
int le32(const uint8_t *p) {
    return int(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Indexed by the LclImageType values without a range check, so t must already be known to lie in
// 0..5.
const char *image_type_name(int t) {
    static const char *names[] = {"YUV 1:1:1", "YUV 4:2:2", "RGB24", "YUV 4:1:1", "YUV 2:1:1", "YUV 4:2:0"};
    return names[t];
}

// May return -1 at any step with part of the state set up; lcl_decoder_setup then hands that state
// to lcl_decoder_close.
int lcl_decoder_setup_steps(CodecSession *session) {
    auto *c = static_cast<LclState *>(session->private_state);
    c->session = session;
    // Has to precede the first return, since the close after a failed setup releases this picture.
    still_image_init(session, &c->picture);
    // Zeroed allocator fields make zlib use its own default allocation functions in inflateInit.
    std::memset(&c->stream, 0, sizeof c->stream);
    if (session->extra_data_size < 8 || !session->extra_data) {
        log_message(session, LogLevel::Error, "lcl: the extra data of %d bytes is shorter than 8\n",
                    session->extra_data_size);
        return -1;
    }
    const int w = session->width, h = session->height;
    if (image_check_dimensions(session, w, h) < 0) return -1;
    const uint8_t *extra = session->extra_data;
    const int id = session->codec->id;
    if ((id == CodecIdentifier::LclMszh && extra[7] != MSZH_CHECK) ||
        (id == CodecIdentifier::LclZlib && extra[7] != ZLIB_CHECK))
        log_message(session, LogLevel::Error, "lcl: the codec check byte %d does not match\n", extra[7]);
    // The bytes are read as signed, so 0xFF becomes -1, a compression value that the zlib branch
    // below accepts.
    c->image_type = int8_t(extra[4]);
    c->compression = int8_t(extra[5]);
    c->flags = int8_t(extra[6]);
    if (c->image_type < 0 || c->image_type > 5) {
        log_message(session, LogLevel::Error, "lcl: image type %d cannot be decoded\n", c->image_type);
        return -1;
    }
    log_message(session, LogLevel::Info, "lcl: image type %s\n", image_type_name(c->image_type));
    c->decoded_size = int32_t(lcl_frame_size(c->image_type, w, h));
    // Both sides are rounded up to a multiple of 4: an RGB24 picture of 5x3 needs 45 bytes but
    // gets 8 * 4 * 3 = 96. The capacity is never below the exact size, so the check on it also
    // covers the narrowing of decoded_size to 32 bits above.
    const int64_t capacity = lcl_frame_size(c->image_type, (w + 3) & ~3, (h + 3) & ~3);
    if (capacity > INT32_MAX) {
        log_message(session, LogLevel::Error, "lcl: pictures of %dx%d are too large\n", w, h);
        return -1;
    }
    if (id == CodecIdentifier::LclMszh) {
        if (c->compression == 0) {
            log_message(session, LogLevel::Info, "lcl: MSZH compression\n");
        } else if (c->compression == 1) {
            log_message(session, LogLevel::Info, "lcl: stored frames\n");
            // Stored frames are converted straight from the packet; zero here keeps the buffer
            // below from being allocated.
            c->decoded_size = 0;
        } else {
            log_message(session, LogLevel::Error, "lcl: MSZH compression %d is unknown\n", c->compression);
            return -1;
        }
    } else if (id == CodecIdentifier::LclZlib) {
        if (c->compression < -1 || c->compression > 9) {
            log_message(session, LogLevel::Error, "lcl: zlib compression %d is unknown\n", c->compression);
            return -1;
        }
        log_message(session, LogLevel::Info, "lcl: zlib level %d\n", c->compression);
    } else {
        log_message(session, LogLevel::Error, "lcl: not an LCL codec\n");
        return -1;
    }
    // The buffer is allocated once and reused for each packet. Its zeroed start gives defined
    // values to bytes that no packet has filled.
    if (c->decoded_size) {
        c->decoded = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(capacity)));
        if (!c->decoded) {
            log_message(session, LogLevel::Error, "lcl: no memory for a frame of %lld bytes\n",
                        static_cast<long long>(capacity));
            return -1;
        }
        c->decoded_capacity = int32_t(capacity);
    }
    if (c->flags & LclFlags::TwoParts) log_message(session, LogLevel::Info, "lcl: frames in two parts\n");
    if (c->flags & LclFlags::Null) log_message(session, LogLevel::Info, "lcl: null frames flag\n");
    if (id == CodecIdentifier::LclZlib && (c->flags & LclFlags::Prediction))
        log_message(session, LogLevel::Info, "lcl: left prediction\n");
    // Flags were sign-extended from one byte; the mask keeps only bits 3 to 7 of that byte.
    // Unknown bits are reported and otherwise ignored.
    if (c->flags & 0xF8) log_message(session, LogLevel::Error, "lcl: unknown flag bits 0x%x\n", c->flags & 0xF8);
    if (id == CodecIdentifier::LclZlib) {
        const int r = inflateInit(&c->stream);
        if (r != Z_OK) {
            log_message(session, LogLevel::Error, "lcl: the inflate stream could not be started (%d)\n", r);
            return -1;
        }
        // Set only after inflateInit succeeded, because lcl_decoder_close uses it to decide
        // whether inflateEnd is due.
        c->stream_ready = 1;
    }
    session->pixel_layout = PixelLayout::Bgr24;
    return 0;
}

// One zlib stream (reset first) into [out, out + room); -1 on failure.
int inflate_part(LclState *c, const uint8_t *in, int in_size, uint8_t *out, int room, int *produced) {
    // Each part is a complete zlib stream of its own. The reset drops the state of the previous
    // one but keeps the memory that inflateInit obtained, and it also sets total_out back to 0.
    int r = inflateReset(&c->stream);
    if (r != Z_OK) {
        log_message(c->session, LogLevel::Error, "lcl: the inflate stream could not be reset (%d)\n", r);
        return -1;
    }
    c->stream.next_in = const_cast<Bytef *>(in);
    c->stream.avail_in = uInt(in_size);
    c->stream.next_out = out;
    c->stream.avail_out = uInt(room);
    // All input and all room are offered in one call, so Z_FINISH fits: a stream that is cut short
    // or needs more than room gives Z_BUF_ERROR and is refused below.
    r = inflate(&c->stream, Z_FINISH);
    if (r != Z_OK && r != Z_STREAM_END) {
        log_message(c->session, LogLevel::Error, "lcl: the frame could not be inflated (%d)\n", r);
        return -1;
    }
    *produced = int(c->stream.total_out);
    return 0;
}

// Unpacks one part with the method of the codec id. room limits what may be written, expected is
// what must come out; room can be the larger of the two, so a part that runs too long is caught by
// the count.
int unpack_part(LclState *c, const uint8_t *in, int in_size, uint8_t *out, int room, int expected) {
    int produced = 0;
    if (c->session->codec->id == CodecIdentifier::LclMszh) {
        produced = lcl_mszh_unpack(in, in_size, out, out + room);
    } else if (inflate_part(c, in, in_size, out, room, &produced) < 0) {
        return -1;
    }
    // This is the only place where a damaged MSZH part is noticed, as lcl_mszh_unpack has no error
    // result.
    if (produced != expected) {
        log_message(c->session, LogLevel::Error, "lcl: %d bytes were unpacked where %d were expected\n", produced,
                    expected);
        return -1;
    }
    return 0;
}

// Every byte becomes running - byte and is the new running value.
inline uint8_t unpredict(uint8_t &running, uint8_t v) { return running = uint8_t(running - v); }

// Works in place on the decoded buffer. Running values start afresh in each row, so rows do not
// depend on each other. From a start of 0, the bytes 0xF0, 0x05 become 0 - 240 = 16 and 16 - 5 =
// 11, modulo 256.
void undo_prediction(LclState *c, int w, int h) {
    uint8_t *d = c->decoded;
    switch (c->image_type) {
    case LclImageType::Yuv420:
        for (int r = 0; r < h / 2; r++) {
            uint8_t *p = d + int64_t(r) * 3 * w;
            // One unpacked row covers two picture rows, and each of these has its own running
            // luma: a for the first pair in a group, b for the second.
            uint8_t a = 0, b = 0, u = 0, v = 0;
            for (int g = 0; g < w / 2; g++, p += 6) {
                p[0] = unpredict(a, p[0]), p[1] = unpredict(a, p[1]);
                p[2] = unpredict(b, p[2]), p[3] = unpredict(b, p[3]);
                p[4] = unpredict(u, p[4]), p[5] = unpredict(v, p[5]);
            }
        }
        break;
    case LclImageType::Yuv211:
        for (int r = 0; r < h; r++) {
            uint8_t *p = d + int64_t(r) * 2 * w;
            uint8_t y = 0, u = 0, v = 0;
            for (int g = 0; g < w / 2; g++, p += 4) {
                p[0] = unpredict(y, p[0]), p[1] = unpredict(y, p[1]);
                p[2] = unpredict(u, p[2]), p[3] = unpredict(v, p[3]);
            }
        }
        break;
    case LclImageType::Yuv411:
        for (int r = 0; r < h; r++) {
            // Four pixels take 6 bytes, so row r starts at r * w / 2 * 3: with w = 8, row 1 begins
            // at byte 12.
            uint8_t *p = d + (int64_t(r) * w / 2) * 3;
            uint8_t y = 0, u = 0, v = 0;
            for (int g = 0; g < w / 4; g++, p += 6) {
                for (int k = 0; k < 4; k++) p[k] = unpredict(y, p[k]);
                p[4] = unpredict(u, p[4]), p[5] = unpredict(v, p[5]);
            }
        }
        break;
    case LclImageType::Yuv422:
        for (int r = 0; r < h; r++) {
            uint8_t *p = d + int64_t(r) * 2 * w;
            uint8_t y = 0, u = 0, v = 0;
            for (int g = 0; g < w / 4; g++, p += 8) {
                for (int k = 0; k < 4; k++) p[k] = unpredict(y, p[k]);
                // The two u samples of a group follow each other in one running value, then the
                // two v samples in another.
                p[4] = unpredict(u, p[4]), p[5] = unpredict(u, p[5]);
                p[6] = unpredict(v, p[6]), p[7] = unpredict(v, p[7]);
            }
        }
        break;
    case LclImageType::Yuv111:
        for (int r = 0; r < h; r++) {
            uint8_t *p = d + int64_t(r) * 3 * w;
            // Unlike the other types, the first pixel of the row is stored as it is and seeds the
            // running values, so the loop starts at x = 1.
            uint8_t y = p[0];
            unsigned uv = p[1] | unsigned(p[2]) << 8;
            for (int x = 1; x < w; x++) {
                uint8_t *q = p + 3 * x;
                y = q[0] = uint8_t(y - q[0]);
                // u and v are subtracted as one 16-bit number with u in the low byte, so a borrow
                // from u reaches v: 0x2010 - 0x0120 = 0x1EF0 gives u = 0xF0 and v = 0x1E, where
                // separate bytes would give v = 0x1F.
                uv = (uv - (q[1] | unsigned(q[2]) << 8)) & 0xFFFF;
                q[1] = uint8_t(uv), q[2] = uint8_t(uv >> 8);
            }
        }
        break;
    default: break;  // RGB24 has no prediction to undo
    }
}

uint8_t clamp_byte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Fixed-point conversion with 20 fraction bits; 524288 is one half, for rounding. u and v are
// signed around 0, not offset by 128. With y = 100, u = 10, v = 0 the blue sum is 123962648, and
// shifted down by 20 that is 118 (100 + 1.772 * 10 = 117.72).
void yuv_to_bgr(uint8_t *out, int y, int u, int v) {
    const int64_t base = int64_t(y) << 20;
    out[0] = clamp_byte(int((base + 1858076 * int64_t(u) + 524288) >> 20));
    out[1] = clamp_byte(int((base - 360857 * int64_t(u) - 748830 * int64_t(v) + 524288) >> 20));
    out[2] = clamp_byte(int((base + 1470103 * int64_t(v) + 524288) >> 20));
}

// Rows (row pairs) one after another, whole groups only; unpacked row r is
// picture row h - 1 - r.
void convert(const LclState *c, const uint8_t *s, Picture *p, int w, int h) {
    // Goes through the line size because rows in the picture may be further apart than 3 * w
    // bytes, while the unpacked rows lie close together.
    auto row = [&](int y) { return p->planes[0] + ptrdiff_t(y) * p->line_sizes[0]; };
    switch (c->image_type) {
    case LclImageType::Rgb24:
        for (int r = 0; r < h; r++, s += 3 * w) std::memcpy(row(h - 1 - r), s, size_t(3) * w);
        break;
    case LclImageType::Yuv111:
        for (int r = 0; r < h; r++) {
            uint8_t *o = row(h - 1 - r);
            for (int x = 0; x < w; x++, s += 3, o += 3) yuv_to_bgr(o, s[0], int8_t(s[1]), int8_t(s[2]));
        }
        break;
    case LclImageType::Yuv422:
        for (int r = 0; r < h; r++) {
            uint8_t *o = row(h - 1 - r);
            // Four pixels share two chroma pairs: k = 0 and 1 use s[4] and s[6], k = 2 and 3 use
            // s[5] and s[7].
            for (int g = 0; g < w / 4; g++, s += 8, o += 12)
                for (int k = 0; k < 4; k++) yuv_to_bgr(o + 3 * k, s[k], int8_t(s[4 + k / 2]), int8_t(s[6 + k / 2]));
        }
        break;
    case LclImageType::Yuv411:
        for (int r = 0; r < h; r++) {
            uint8_t *o = row(h - 1 - r);
            for (int g = 0; g < w / 4; g++, s += 6, o += 12)
                for (int k = 0; k < 4; k++) yuv_to_bgr(o + 3 * k, s[k], int8_t(s[4]), int8_t(s[5]));
        }
        break;
    case LclImageType::Yuv211:
        for (int r = 0; r < h; r++) {
            uint8_t *o = row(h - 1 - r);
            for (int g = 0; g < w / 2; g++, s += 4, o += 6)
                for (int k = 0; k < 2; k++) yuv_to_bgr(o + 3 * k, s[k], int8_t(s[2]), int8_t(s[3]));
        }
        break;
    case LclImageType::Yuv420: {
        const int hh = h / 2;
        for (int k = 0; k < hh; k++) {
            // The first row pair belongs at the bottom: with h = 4, k = 0 fills rows 3 and 2, k =
            // 1 rows 1 and 0. The first two luma bytes go to the lower row.
            uint8_t *lower = row(2 * (hh - 1 - k) + 1), *upper = row(2 * (hh - 1 - k));
            for (int g = 0; g < w / 2; g++, s += 6, lower += 6, upper += 6) {
                yuv_to_bgr(lower, s[0], int8_t(s[4]), int8_t(s[5]));
                yuv_to_bgr(lower + 3, s[1], int8_t(s[4]), int8_t(s[5]));
                yuv_to_bgr(upper, s[2], int8_t(s[4]), int8_t(s[5]));
                yuv_to_bgr(upper + 3, s[3], int8_t(s[4]), int8_t(s[5]));
            }
        }
        break;
    }
    default: break;
    }
}

// Chooses where the unpacked frame comes from, then converts it. Every failure returns -1 with got
// still 0; success reports the whole packet as used.
int lcl_decoder_decode_packet(CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
    auto *c = static_cast<LclState *>(session->private_state);
    *got = 0;
    const int w = session->width, h = session->height;
    const int64_t frame_size = lcl_frame_size(c->image_type, w, h);
    const bool mszh = session->codec->id == CodecIdentifier::LclMszh;
    const uint8_t *frame = c->decoded;
    bool inflated = false;
    if (mszh && c->compression == 1) {
        // A longer packet is accepted and its tail ignored; only missing bytes would make convert
        // read past the input.
        if (in_size < frame_size) {
            log_message(session, LogLevel::Error, "lcl: the stored frame of %d bytes is shorter than %lld\n", in_size,
                        static_cast<long long>(frame_size));
            return -1;
        }
        frame = in;
    } else if (!mszh && c->compression == -1 && c->image_type == LclImageType::Rgb24 && in_size == frame_size) {
        frame = in;
    } else if (!(c->flags & LclFlags::TwoParts)) {
        // Room and expected size are the same here, so the single part must fill the frame
        // exactly.
        if (unpack_part(c, in, in_size, c->decoded, c->decoded_size, c->decoded_size) < 0) return -1;
        inflated = !mszh;
    } else {
        if (in_size < 8) {
            log_message(session, LogLevel::Error, "lcl: the two-part frame of %d bytes has no header\n", in_size);
            return -1;
        }
        // Header of a two-part frame: the packed bytes of the first part, then the unpacked bytes
        // of a part. Read as unsigned, a length with the top bit set is huge, not negative, and
        // fails the next check.
        const uint32_t first = uint32_t(le32(in)), part = uint32_t(le32(in + 4));
        if (first > uint32_t(in_size - 8)) {
            log_message(session, LogLevel::Error, "lcl: the first part of %u bytes passes the packet's %d\n", first,
                        in_size);
            return -1;
        }
        // The clamp keeps the start of the second part, decoded + n, and its room within the
        // buffer. Both parts must then unpack to n bytes each: a 4x4 RGB24 frame of 48 bytes has
        // parts of 24.
        const int n = int(std::min<uint32_t>(part, uint32_t(c->decoded_size)));
        if (unpack_part(c, in + 8, int(first), c->decoded, c->decoded_capacity, n) < 0 ||
            unpack_part(c, in + 8 + first, in_size - 8 - int(first), c->decoded + n, c->decoded_capacity - n, n) < 0)
            return -1;
        inflated = !mszh;
    }
    // Only inflated data is predicted: MSZH and raw frames skip this step whatever the flag says.
    // It also must not run on the packet, which is const.
    if (inflated && (c->flags & LclFlags::Prediction)) undo_prediction(c, w, h);
    // Only a frame that unpacked whole gets a picture.
    if (still_image_acquire(session, &c->picture, w, h, "lcl") < 0) return -1;
    convert(c, frame, &c->picture, w, h);
    still_image_output(&c->picture, static_cast<Picture *>(out), got);
    return in_size;
}

// Also runs after a failed setup, so it must cope with whatever was reached. It reads decoded and
// stream_ready even if setup never set them, which requires the private state to be zeroed
// beforehand.
int lcl_decoder_close(CodecSession *session) {
    auto *c = static_cast<LclState *>(session->private_state);
    still_image_release(session, &c->picture);
    if (c->stream_ready) inflateEnd(&c->stream);
    c->stream_ready = 0;
    memory_free_and_clear(&c->decoded);
    return 0;
}

// A failed open is not closed by the codec layer: what it set up goes here.
int lcl_decoder_setup(CodecSession *session) {
    const int r = lcl_decoder_setup_steps(session);
    if (r < 0) lcl_decoder_close(session);
    return r;
}

}  // namespace

// Has the same functions as the zlib entry below; only the id sends a session down the MSZH
// branches. The null slot between setup and close is the one the encoder fills with its encode
// function.
Codec lcl_mszh_decoder = {"mszh",
                          MediaType::Video,
                          CodecIdentifier::LclMszh,
                          int32_t(sizeof(LclState)),
                          lcl_decoder_setup,
                          nullptr,
                          lcl_decoder_close,
                          lcl_decoder_decode_packet,
                          0,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};
Codec lcl_zlib_decoder = {"zlib",
                          MediaType::Video,
                          CodecIdentifier::LclZlib,
                          int32_t(sizeof(LclState)),
                          lcl_decoder_setup,
                          nullptr,
                          lcl_decoder_close,
                          lcl_decoder_decode_packet,
                          0,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};
