// 24-bit QuickTime Animation. Key frames code every line; the others only
// the lines that changed, skipping pixels equal to the previous picture.
// Each line takes the cheapest mix of skips, repeats and literals that a
// right-to-left pass over its costs finds.
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/qtrle.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int PIXEL_SIZE = 3;
constexpr int MAX_SKIP = 254;  // its byte is the count + 1
constexpr int MAX_REPEAT = 128;
constexpr int MAX_LITERAL = 127;

struct QtRleEncoderState {
    Picture picture;
    ImagePlanes previous;
    int64_t max_output_size;
    int8_t *codes;     // per column: 0 skip, > 0 literal length, < 0 repeat length
    int32_t *costs;    // width + 1: bytes from each column to the line's end
    uint8_t *skips;    // per column: skip length available there
};

// Largest frame: every line literal, which no other choice of the costs
// exceeds (a repeat or skip saves more than the literal code it may add).
// Per line: the skip byte, one code byte per 127 pixels, the pixels and the
// end code; then the chunk size, the header with its line range, the last 0.
int64_t worst_frame_size(int width, int height) {
    const int64_t line = 1 + (int64_t(width) + MAX_LITERAL - 1) / MAX_LITERAL + int64_t(width) * PIXEL_SIZE + 1;
    return int64_t(height) * line + 4 + 2 + 8 + 1;
}

int qtrle_encoder_init(CodecSession *session) {
    auto *s = static_cast<QtRleEncoderState *>(session->private_state);
    const int w = session->width, h = session->height;
    if (image_check_dimensions(session, w, h) < 0) return -1;
    if (session->pixel_layout != PixelLayout::Rgb24) {
        log_message(session, LogLevel::Error, "qtrle: only 24-bit RGB pictures are encoded\n");
        return -1;
    }
    if (w > 0xFFFF || h > 0xFFFF) {
        log_message(session, LogLevel::Error, "qtrle: %dx%d does not fit the frame header\n", w, h);
        return -1;
    }
    session->bits_per_sample = PIXEL_SIZE * 8;
    s->codes = static_cast<int8_t *>(memory_alloc_zeroed(size_t(w)));
    s->skips = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(w)));
    s->costs = static_cast<int32_t *>(memory_alloc_zeroed((size_t(w) + 1) * sizeof(int32_t)));
    if (!s->codes || !s->skips || !s->costs || image_alloc(&s->previous, PixelLayout::Rgb24, w, h) < 0) {
        log_message(session, LogLevel::Error, "qtrle: no memory for a %dx%d encoder\n", w, h);
        return -1;
    }
    s->max_output_size = worst_frame_size(w, h);
    session->coded_picture = &s->picture;
    return 0;
}

int qtrle_encoder_close(CodecSession *session) {
    auto *s = static_cast<QtRleEncoderState *>(session->private_state);
    if (s->previous.planes[0]) image_free(&s->previous);
    s->previous.planes[0] = nullptr;
    memory_free_and_clear(&s->codes);
    memory_free_and_clear(&s->skips);
    memory_free_and_clear(&s->costs);
    return 0;
}

bool same_pixel(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, PIXEL_SIZE) == 0; }

// Chooses the codes of one line, then writes them at out; returns the bytes written.
uint8_t *code_line(QtRleEncoderState *s, int width, const uint8_t *line, const uint8_t *previous, bool key,
                   uint8_t *out) {
    int32_t *costs = s->costs;
    costs[width] = 0;
    int skip = 0, repeat = 0;
    for (int i = width - 1; i >= 0; i--) {
        const uint8_t *px = line + i * PIXEL_SIZE;
        skip = !key && same_pixel(px, previous + i * PIXEL_SIZE) ? std::min(skip + 1, MAX_SKIP) : 0;
        int skip_cost = costs[i + skip] + 2;
        s->skips[i] = uint8_t(skip);
        repeat = i < width - 1 && same_pixel(px, px + PIXEL_SIZE) ? std::min(repeat + 1, MAX_REPEAT) : 1;
        int repeat_cost = costs[i + repeat] + 1 + PIXEL_SIZE;
        // The line's leading skip byte is free for a skip and extra for the others.
        if (i == 0) {
            skip_cost--;
            repeat_cost++;
        }
        if (repeat > 1 && (skip == 0 || repeat_cost < skip_cost)) {
            costs[i] = repeat_cost;
            s->codes[i] = int8_t(-repeat);
        } else if (skip > 0) {
            costs[i] = skip_cost;
            s->codes[i] = 0;
        } else {
            const int longest = std::min(width - i, MAX_LITERAL);
            int best = 0, best_cost = 0;
            for (int j = 1; j <= longest; j++) {
                const int cost = costs[i + j] + 1 + PIXEL_SIZE * j + (i == 0);
                if (j == 1 || cost < best_cost) best = j, best_cost = cost;
            }
            costs[i] = best_cost;
            s->codes[i] = int8_t(best);
        }
    }
    int i = 0;
    if (s->codes[0] == 0) {
        *out++ = uint8_t(s->skips[0] + 1);
        i = s->skips[0];
    } else {
        *out++ = 1;
    }
    while (i < width) {
        const int code = s->codes[i];
        *out++ = uint8_t(code);
        if (code == 0) {
            *out++ = uint8_t(s->skips[i] + 1);
            i += s->skips[i];
        } else if (code > 0) {
            std::memcpy(out, line + i * PIXEL_SIZE, size_t(code) * PIXEL_SIZE);
            out += code * PIXEL_SIZE;
            i += code;
        } else {
            std::memcpy(out, line + i * PIXEL_SIZE, PIXEL_SIZE);
            out += PIXEL_SIZE;
            i -= code;
        }
    }
    *out++ = 0xFF;
    return out;
}

int qtrle_encoder_encode(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    auto *s = static_cast<QtRleEncoderState *>(session->private_state);
    const auto *picture = static_cast<const Picture *>(in);
    s->picture = *picture;
    const int w = session->width, h = session->height;
    if (out_size < 0 || out_size < s->max_output_size) {
        log_message(session, LogLevel::Error, "qtrle: %d bytes of room, a frame may need %lld\n", out_size,
                    (long long)s->max_output_size);
        return -1;
    }
    const bool key = session->key_interval == 0 || session->frame_count % session->key_interval == 0;
    s->picture.picture_type = key ? PictureType::Intra : PictureType::Predicted;
    s->picture.is_key = key;
    const size_t row_bytes = size_t(w) * PIXEL_SIZE;
    auto line_of = [&](int y) { return picture->planes[0] + ptrdiff_t(y) * picture->line_sizes[0]; };
    auto previous_of = [&](int y) { return s->previous.planes[0] + ptrdiff_t(y) * s->previous.line_sizes[0]; };
    int first = 0, end = h;
    if (!key) {
        while (first < h && std::memcmp(line_of(first), previous_of(first), row_bytes) == 0) first++;
        while (end > first && std::memcmp(line_of(end - 1), previous_of(end - 1), row_bytes) == 0) end--;
    }
    uint8_t *p = out + 4;
    if ((first == 0 && end == h) || first == h) {
        store_be16(p, 0);
        p += 2;
    } else {
        const uint32_t words[5] = {8, uint32_t(first), 0, uint32_t(end - first), 0};
        for (uint32_t v : words) {
            store_be16(p, v);
            p += 2;
        }
    }
    for (int y = first; y < end; y++) p = code_line(s, w, line_of(y), previous_of(y), key, p);
    *p++ = 0;
    const int length = int(p - out);
    store_be32(out, uint32_t(length));
    image_copy(&s->previous, reinterpret_cast<const ImagePlanes *>(picture), PixelLayout::Rgb24, w, h);
    return length;
}

constexpr int32_t encoder_layouts[] = {PixelLayout::Rgb24, -1};

}  // namespace

Codec qtrle_encoder = {"qtrle", MediaType::Video, CodecIdentifier::QuicktimeRle, int32_t(sizeof(QtRleEncoderState)),
                       qtrle_encoder_init, qtrle_encoder_encode, qtrle_encoder_close, nullptr, 0, nullptr, nullptr,
                       nullptr, encoder_layouts};
