// ZMBV encoding of palettised pictures: key frames every key interval, inter
// frames of 16x16 blocks with the best exactly searched vector and XOR
// corrections. A frame that fails (no room in the caller's buffer, a deflate
// error) leaves the encoder as it was, so the next frame still continues
// the stream the decoder has.
#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/zmbv.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int BLOCK = 16;

struct Frame {
    const uint8_t *data;
    ptrdiff_t stride;
    const uint8_t *row(int y) const { return data + y * stride; }
};

// Sum of the XOR values of a bw x bh block against the previous frame at
// (sx, sy); stops once it reaches limit, since only a lower cost counts.
// Eight bytes at a time: their XOR's bytes are summed in 16-bit lanes.
unsigned block_cost(const Frame &cur, int x, int y, const Frame &prev, int sx, int sy, int bw, int bh, unsigned limit) {
    constexpr uint64_t LOW_BYTES = 0x00FF00FF00FF00FFull;
    unsigned sum = 0;
    for (int r = 0; r < bh; r++) {
        const uint8_t *a = cur.row(y + r) + x, *b = prev.row(sy + r) + sx;
        int j = 0;
        uint64_t lanes = 0;  // at most 16 words a row: each lane stays below 2^16
        for (; j + 8 <= bw; j += 8) {
            uint64_t va, vb;
            std::memcpy(&va, a + j, 8);
            std::memcpy(&vb, b + j, 8);
            const uint64_t v = va ^ vb;
            lanes += (v & LOW_BYTES) + ((v >> 8) & LOW_BYTES);
        }
        sum += unsigned((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
        for (; j < bw; j++) sum += a[j] ^ b[j];
        if (sum >= limit) break;
    }
    return sum;
}

int zmbv_encoder_init_steps(CodecSession *session) {
    auto *z = static_cast<ZmbvEncoderState *>(session->private_state);
    z->session = session;
    if (session->pixel_layout != PixelLayout::Palette8) {
        log_message(session, LogLevel::Error, "zmbv: only palettised pictures can be coded\n");
        return -1;
    }
    z->frame_counter = 0;
    z->search_range = 8;
    if (session->motion_search_range > 0) z->search_range = std::min(session->motion_search_range, 127);
    // Wider displacements than the 7-bit vector components hold are not
    // searched.
    z->search_range = std::min(z->search_range, ZMBV_MAX_SEARCH_RANGE);
    int level = session->compression_level;
    if (level < 0) level = 9;
    if (level > 9) {
        log_message(session, LogLevel::Error, "zmbv: compression level %d is above 9\n", level);
        return -1;
    }
    const int w = session->width, h = session->height;
    if (image_check_dimensions(session, w, h) < 0) return -1;
    std::memset(&z->stream, 0, sizeof z->stream);
    const int64_t blocks = int64_t((w + 15) / 16) * ((h + 15) / 16);
    const int64_t work = int64_t(w) * h + 2 * blocks + 1028;
    const int64_t packed = work + (work + 7) / 8 + (work + 63) / 64 + 11;
    if (packed + ZMBV_KEY_HEADER_SIZE > INT32_MAX) {
        log_message(session, LogLevel::Error, "zmbv: pictures of %dx%d are too large\n", w, h);
        return -1;
    }
    z->packed_size = int32_t(packed);
    z->previous_stride = (w + 15) & ~15;
    z->key_interval = session->min_key_interval;
    z->work = static_cast<uint8_t *>(memory_alloc(size_t(work)));
    z->packed = static_cast<uint8_t *>(memory_alloc(size_t(packed)));
    z->previous = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(z->previous_stride) * h));
    if (!z->work || !z->packed || !z->previous) {
        log_message(session, LogLevel::Error, "zmbv: no memory for pictures of %dx%d\n", w, h);
        return -1;
    }
    z->level = level;
    const int r = deflateInit(&z->stream, level);
    if (r != Z_OK) {
        log_message(session, LogLevel::Error, "zmbv: the deflate stream could not be started (%d)\n", r);
        return -1;
    }
    z->stream_ready = 1;
    session->coded_picture = &z->picture;
    return 0;
}

void palette_to_rgb(const uint32_t *words, uint8_t *rgb) {
    for (int i = 0; i < 256; i++) {
        rgb[3 * i] = uint8_t(words[i] >> 16);
        rgb[3 * i + 1] = uint8_t(words[i] >> 8);
        rgb[3 * i + 2] = uint8_t(words[i]);
    }
}

// The vector table and XOR data of an inter frame, appended at dst; returns
// the bytes written.
size_t code_blocks(const ZmbvEncoderState *z, const Frame &cur, uint8_t *dst) {
    const int w = z->session->width, h = z->session->height, range = z->search_range;
    const Frame prev{z->previous, z->previous_stride};
    const int blocks = ((w + 15) / 16) * ((h + 15) / 16);
    const size_t table_bytes = size_t(2 * blocks + 3) & ~size_t(3);
    std::memset(dst, 0, table_bytes);
    uint8_t *table = dst, *corrections = dst + table_bytes;
    for (int y = 0; y < h; y += BLOCK)
        for (int x = 0; x < w; x += BLOCK, table += 2) {
            const int bw = std::min(BLOCK, w - x), bh = std::min(BLOCK, h - y);
            unsigned best = block_cost(cur, x, y, prev, x, y, bw, bh, UINT_MAX);
            if (best == 0) continue;  // (0, 0), no corrections
            int bx = x, by = y;
            const int y0 = std::max(0, y - range), y1 = std::min(h - bh, y + range);
            const int x0 = std::max(0, x - range), x1 = std::min(w - bw, x + range);
            for (int sy = y0; sy < y1 && best; sy++)
                for (int sx = x0; sx < x1; sx++) {
                    if (sx == x && sy == y) continue;
                    const unsigned c = block_cost(cur, x, y, prev, sx, sy, bw, bh, best);
                    if (c < best) {
                        best = c, bx = sx, by = sy;
                        if (!c) break;
                    }
                }
            const int dx = bx - x, dy = by - y;
            table[0] = uint8_t((dx * 2) | (best ? 1 : 0));
            table[1] = uint8_t(dy * 2);
            if (!best) continue;
            for (int r = 0; r < bh; r++) {
                const uint8_t *a = cur.row(y + r) + x, *b = prev.row(by + r) + bx;
                for (int j = 0; j < bw; j++) *corrections++ = a[j] ^ b[j];
            }
        }
    return size_t(corrections - dst);
}

int zmbv_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    auto *z = static_cast<ZmbvEncoderState *>(session->private_state);
    const auto *p = static_cast<const Picture *>(in);
    if (!p) return 0;
    if (!p->planes[0] || !p->planes[1]) {
        log_message(session, LogLevel::Error, "zmbv: the picture has no indices or no palette\n");
        return -1;
    }
    const int w = session->width, h = session->height;
    z->picture = *p;
    if (!z->stream_ready) {
        // Lost after a failure: a new stream, from a key frame.
        if (deflateInit(&z->stream, z->level) != Z_OK) {
            log_message(session, LogLevel::Error, "zmbv: the deflate stream could not be started again\n");
            return -1;
        }
        z->stream_ready = 1;
        z->frame_counter = 0;
    }
    const bool key = z->frame_counter == 0;
    const Frame cur{p->planes[0], p->line_sizes[0]};
    uint32_t words[256];
    std::memcpy(words, p->planes[1], sizeof words);
    uint8_t rgb[768];
    palette_to_rgb(words, rgb);

    int header = 1;
    uint8_t flags = 0;
    size_t length = 0;
    if (key) {
        header = ZMBV_KEY_HEADER_SIZE;
        std::memcpy(z->work, rgb, 768);
        length = 768;
        for (int y = 0; y < h; y++, length += size_t(w)) std::memcpy(z->work + length, cur.row(y), size_t(w));
    } else {
        if (std::memcmp(words, z->palette_words, sizeof words) != 0) {
            flags = 2;
            for (int i = 0; i < 768; i++) z->work[i] = z->palette_rgb[i] ^ rgb[i];
            length = 768;
        }
        length += code_blocks(z, cur, z->work + length);
    }

    // A key frame starts the stream afresh, and a failed one is simply tried
    // again on the next frame. An inter frame continues it: when its output
    // might not fit, the stream is kept as it was to go back to.
    z_stream backup{};
    bool have_backup = false;
    if (key) {
        const int r = deflateReset(&z->stream);
        if (r != Z_OK) {
            log_message(session, LogLevel::Error, "zmbv: the deflate stream could not be reset (%d)\n", r);
            return -1;
        }
    } else if (int64_t(out_size) < int64_t(header) + z->packed_size) {
        if (deflateCopy(&backup, &z->stream) != Z_OK) {
            log_message(session, LogLevel::Error, "zmbv: no memory to keep the deflate stream\n");
            return -1;
        }
        have_backup = true;
    }
    z_stream *zs = &z->stream;
    zs->next_in = z->work;
    zs->avail_in = uInt(length);
    zs->next_out = z->packed;
    zs->avail_out = uInt(z->packed_size);
    zs->total_in = zs->total_out = 0;
    const int r = deflate(zs, Z_SYNC_FLUSH);
    const int64_t total = header + int64_t(zs->total_out);
    const bool deflated = r == Z_OK && zs->avail_in == 0 && zs->avail_out > 0;
    if (!deflated || total > out_size) {
        if (!deflated)
            log_message(session, LogLevel::Error, "zmbv: the frame could not be deflated (%d)\n", r);
        else
            log_message(session, LogLevel::Error, "zmbv: the frame of %lld bytes does not fit in %d\n",
                        static_cast<long long>(total), out_size);
        if (have_backup) {
            deflateEnd(zs);
            std::memset(zs, 0, sizeof *zs);
            if (deflateCopy(zs, &backup) != Z_OK) {
                z->stream_ready = 0;
                z->frame_counter = 0;
            }
            deflateEnd(&backup);
        } else if (!key) {
            // Nothing to go back to: the next frame starts a new stream.
            z->frame_counter = 0;
        }
        return -1;
    }
    if (have_backup) deflateEnd(&backup);
    if (key) {
        const uint8_t key_header[ZMBV_KEY_HEADER_SIZE] = {1, 0, 1, 1, ZMBV_FORMAT_PAL8, BLOCK, BLOCK};
        std::memcpy(out, key_header, sizeof key_header);
    } else {
        out[0] = flags;
    }
    std::memcpy(out + header, z->packed, zs->total_out);

    // The frame is out: it becomes what the next one is coded against.
    std::memcpy(z->palette_words, words, sizeof words);
    std::memcpy(z->palette_rgb, rgb, sizeof rgb);
    for (int y = 0; y < h; y++) std::memcpy(z->previous + ptrdiff_t(y) * z->previous_stride, cur.row(y), size_t(w));
    z->frame_counter++;
    if (z->frame_counter == z->key_interval) z->frame_counter = 0;
    z->picture.is_key = key;
    z->picture.picture_type = key ? PictureType::Intra : PictureType::Predicted;
    return int(total);
}

int zmbv_encoder_close(CodecSession *session) {
    auto *z = static_cast<ZmbvEncoderState *>(session->private_state);
    memory_free_and_clear(&z->packed);
    memory_free_and_clear(&z->work);
    if (z->stream_ready) deflateEnd(&z->stream);
    z->stream_ready = 0;
    memory_free_and_clear(&z->previous);
    return 0;
}

// A failed open is not closed by the codec layer: what it set up goes here.
int zmbv_encoder_init(CodecSession *session) {
    const int r = zmbv_encoder_init_steps(session);
    if (r < 0) zmbv_encoder_close(session);
    return r;
}

constexpr int32_t layouts[] = {PixelLayout::Palette8, -1};

}  // namespace

Codec zmbv_encoder = {"zmbv",
                      MediaType::Video,
                      CodecIdentifier::Zmbv,
                      int32_t(sizeof(ZmbvEncoderState)),
                      zmbv_encoder_init,
                      zmbv_encoder_encode_picture,
                      zmbv_encoder_close,
                      nullptr,
                      0,
                      nullptr,
                      nullptr,
                      nullptr,
                      layouts};
