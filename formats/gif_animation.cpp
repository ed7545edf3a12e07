// Animated GIF: read as a video stream of whole RGB24 screens, each image
// drawn over what the earlier ones left (transparency and disposal as the
// GIF89a standard has them, times from the graphic control delays); written
// from RGB24 pictures on a fixed 6x6x6 colour cube, with image data framed as
// LZW but left uncompressed.
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/lzw.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int GIF_MAX_SIDE = 32767;
constexpr int64_t GIF_MAX_PIXELS = int64_t{1} << 26;
constexpr int GIF_CLOCK = 100;  // delays count hundredths of a second
constexpr int GIF_WRITE_CHUNK = 100;
constexpr int GIF_CUBE_STEP = 47;  // 256 / 6 levels, rounded up

struct GifDemuxerState {
    int32_t width, height;
    int32_t background;
    uint8_t *screen;    // width * height * 3, RGB
    uint8_t *previous;  // the screen saved for disposal method 3
    uint8_t global_table[768];
    int32_t has_global_table;
    int64_t pts;
    LzwReader *lzw;
    // The graphic control extension in force for the next image.
    int32_t disposal;
    int32_t transparent;  // -1: none
    int32_t delay;
    // How the last image is to be disposed of before the next is drawn.
    int32_t last_disposal;
    int32_t last_left, last_top, last_width, last_height;
};

bool gif_signature(const uint8_t *p) {
    return std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0;
}

// Animations score highest: a graphic control with a disposal method, or a
// looping extension before the first image. Other GIF files are read too, as
// one picture or a plain sequence of them.
int gif_demuxer_probe(const ProbeBuffer *probe) {
    const uint8_t *p = probe->data;
    const int size = probe->size;
    if (!p || size < 24 || !gif_signature(p)) return 0;
    if (std::memcmp(p, "GIF89a", 6) != 0) return 50;
    int at = 13;
    if (p[10] & 0x80) at += 3 << ((p[10] & 7) + 1);
    while (at + 2 < size && p[at] == 0x21) {
        const int label = p[at + 1], length = p[at + 2];
        if (label == 0xF9 && at + 3 < size && (p[at + 3] & 0x1C)) return 100;
        if (label == 0xFF && length == 11 && at + 14 <= size && std::memcmp(p + at + 3, "NETSCAPE2.0", 11) == 0) return 100;
        at += 3 + length;
        while (at < size && p[at]) at += 1 + p[at];
        if (at >= size) return 50;
        at++;
    }
    return 50;
}

int gif_read_header(Container *c) {
    auto *st = static_cast<GifDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    uint8_t h[13];
    if (bytestream_read_bytes(s, h, 13) != 13 || !gif_signature(h)) return -1;
    st->transparent = -1;
    st->width = load_le16(h + 6);
    st->height = load_le16(h + 8);
    // Screens are allocated whole; beyond 64 megapixels a file of a few bytes
    // could ask for gigabytes.
    if (st->width > GIF_MAX_SIDE || st->height > GIF_MAX_SIDE || st->width == 0 || st->height == 0 ||
        int64_t{st->width} * st->height > GIF_MAX_PIXELS) {
        log_message(c, LogLevel::Error, "GIF screen of %dx%d is not usable\n", st->width, st->height);
        return -1;
    }
    st->background = h[11];
    if (h[10] & 0x80) {
        const int n = 3 << ((h[10] & 7) + 1);
        if (bytestream_read_bytes(s, st->global_table, n) != n) return ResultCode::Io;
        st->has_global_table = 1;
    }
    const size_t bytes = size_t(st->width) * size_t(st->height) * 3;  // below 2^32: no overflow in size_t
    st->screen = static_cast<uint8_t *>(memory_alloc(bytes));
    if (!st->screen) return ResultCode::NoMemory;
    // Where no image has drawn, the screen shows its background colour.
    const uint8_t *bg = st->global_table + 3 * st->background;
    for (size_t i = 0; i < bytes; i += 3) std::memcpy(st->screen + i, bg, 3);
    if (lzw_reader_open(&st->lzw) < 0) return ResultCode::NoMemory;
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return -1;
    container_stream_set_time_unit(vs, 33, 1, GIF_CLOCK);
    CodecSession *v = vs->codec_session;
    v->time_base = Ratio{1, GIF_CLOCK};
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::RawVideo;
    v->pixel_layout = PixelLayout::Rgb24;
    v->width = st->width;
    v->height = st->height;
    return 0;
}

int gif_demuxer_close(Container *c) {
    auto *st = static_cast<GifDemuxerState *>(c->format_state);
    memory_free(st->screen);
    memory_free(st->previous);
    st->screen = st->previous = nullptr;
    lzw_reader_close(&st->lzw);
    return 0;
}

int gif_demuxer_open(Container *c, const ContainerParameters *) {
    const int r = gif_read_header(c);
    if (r < 0) gif_demuxer_close(c);  // a failed open is not closed
    return r;
}

// Skips data sub-blocks through the empty one; false at the end of input.
bool gif_skip_blocks(ByteStream *s) {
    for (;;) {
        const int n = bytestream_read_u8_or_eof(s);
        if (n < 0) return false;
        if (n == 0) return true;
        bytestream_skip(s, n);
    }
}

void gif_read_extension(GifDemuxerState *st, ByteStream *s) {
    const int label = bytestream_read_u8_or_eof(s);
    if (label == 0xF9) {
        uint8_t g[5];
        if (bytestream_read_bytes(s, g, 5) == 5 && g[0] >= 4) {
            st->disposal = (g[1] >> 2) & 7;
            st->delay = load_le16(g + 2);
            st->transparent = g[1] & 1 ? g[4] : -1;
            bytestream_skip(s, g[0] - 4);
        }
    }
    gif_skip_blocks(s);
}

// The image data's sub-blocks, framing kept, for the LZW reader.
int gif_collect_data(ByteStream *s, std::vector<uint8_t> &data) {
    data.clear();
    for (;;) {
        const int n = bytestream_read_u8_or_eof(s);
        if (n < 0) return ResultCode::Io;
        data.push_back(uint8_t(n));
        if (n == 0) return 0;
        const size_t at = data.size();
        data.resize(at + size_t(n));
        if (bytestream_read_bytes(s, data.data() + at, n) != n) return ResultCode::Io;
    }
}

void gif_dispose_last(GifDemuxerState *st) {
    if (st->last_disposal == 2) {
        const uint8_t *bg = st->global_table + 3 * st->background;
        for (int y = st->last_top; y < st->last_top + st->last_height; y++)
            for (int x = st->last_left; x < st->last_left + st->last_width; x++)
                std::memcpy(st->screen + (size_t(y) * st->width + x) * 3, bg, 3);
    } else if (st->last_disposal == 3 && st->previous) {
        std::memcpy(st->screen, st->previous, size_t(st->width) * st->height * 3);
    }
}

int gif_draw_image(Container *c, GifDemuxerState *st) {
    ByteStream *s = &c->byte_stream;
    uint8_t d[9];
    if (bytestream_read_bytes(s, d, 9) != 9) return ResultCode::Io;
    const int left = load_le16(d), top = load_le16(d + 2), width = load_le16(d + 4), height = load_le16(d + 6);
    const int flags = d[8];
    uint8_t local[768];
    const uint8_t *table = st->global_table;
    if (flags & 0x80) {
        const int n = 3 << ((flags & 7) + 1);
        if (bytestream_read_bytes(s, local, n) != n) return ResultCode::Io;
        table = local;
    }
    if (left + width > st->width || top + height > st->height) return ResultCode::Io;
    const int code_size = bytestream_read_u8_or_eof(s);
    std::vector<uint8_t> data;
    if (code_size < 0 || gif_collect_data(s, data) < 0) return ResultCode::Io;
    gif_dispose_last(st);
    if (st->disposal == 3) {
        if (!st->previous) st->previous = static_cast<uint8_t *>(memory_alloc(size_t(st->width) * st->height * 3));
        if (st->previous) std::memcpy(st->previous, st->screen, size_t(st->width) * st->height * 3);
    }
    std::vector<uint8_t> line(size_t(width) + 1);
    const bool interlaced = flags & 0x40;
    const bool started = lzw_reader_start(st->lzw, code_size, data.data(), int(data.size()), LzwGif) >= 0;
    static constexpr int pass_start[4] = {0, 4, 2, 1}, pass_step[4] = {8, 8, 4, 2};
    for (int i = 0; i < height; i++) {
        const int got = started ? lzw_reader_fill(st->lzw, line.data(), width) : 0;
        if (got < width) std::memset(line.data() + (got > 0 ? got : 0), st->transparent >= 0 ? st->transparent : 0, size_t(width - (got > 0 ? got : 0)));
        int y = i;
        if (interlaced) {
            // Row order of the four passes: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
            int k = i, p = 0;
            for (; p < 4; p++) {
                const int rows = height > pass_start[p] ? (height - pass_start[p] + pass_step[p] - 1) / pass_step[p] : 0;
                if (k < rows) break;
                k -= rows;
            }
            y = pass_start[p] + k * pass_step[p];
        }
        uint8_t *dst = st->screen + (size_t(top + y) * st->width + left) * 3;
        for (int x = 0; x < width; x++, dst += 3) {
            const int index = line[size_t(x)];
            if (index == st->transparent) continue;
            std::memcpy(dst, table + 3 * index, 3);
        }
    }
    st->last_disposal = st->disposal;
    st->last_left = left;
    st->last_top = top;
    st->last_width = width;
    st->last_height = height;
    return 0;
}

int gif_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<GifDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    int b = bytestream_read_u8_or_eof(s);
    while (b == 0x21) {
        gif_read_extension(st, s);
        b = bytestream_read_u8_or_eof(s);
    }
    if (b != 0x2C) return ResultCode::Io;
    const int r = gif_draw_image(c, st);
    if (r < 0) return r;
    const int bytes = st->width * st->height * 3;
    if (packet_alloc_payload(packet, bytes) < 0) return ResultCode::Io;
    std::memcpy(packet->payload, st->screen, size_t(bytes));
    packet->stream_number = 0;
    packet->flags |= PacketFlag::Key;
    packet->pts = st->pts;
    packet->duration = st->delay;
    st->pts += st->delay;
    // The control applies to one image only.
    st->disposal = 0;
    st->transparent = -1;
    st->delay = 0;
    return 0;
}

// ---- writing ----

const ContainerStream *gif_picture_stream(const Container *c) {
    const ContainerStream *picture = nullptr;
    for (uint32_t i = 0; i < c->stream_count; i++)
        if (c->streams[i]->codec_session->media_type != MediaType::Audio) picture = c->streams[i];
    return picture;
}

int gif_muxer_write_header(Container *c) {
    const ContainerStream *st = gif_picture_stream(c);
    if (!st) return -1;
    const CodecSession *cs = st->codec_session;
    if (cs->pixel_layout != PixelLayout::Rgb24 || cs->width <= 0 || cs->height <= 0 || cs->width > 65535 ||
        cs->height > 65535) {
        log_message(c, LogLevel::Error, "animated GIF output takes rgb24 pictures (use -pix_fmt rgb24)\n");
        return ResultCode::Io;
    }
    ByteStream *s = &c->byte_stream;
    uint8_t h[13] = {'G', 'I', 'F', '8', '9', 'a'};
    h[6] = uint8_t(cs->width), h[7] = uint8_t(cs->width >> 8), h[8] = uint8_t(cs->height), h[9] = uint8_t(cs->height >> 8);
    h[10] = 0xF7;
    h[11] = 0x1F;
    bytestream_write_bytes(s, h, 13);
    uint8_t table[768] = {};
    for (int i = 0; i < 216; i++) {
        // Six levels per component, spread over the whole range.
        table[3 * i] = uint8_t((i / 36) * 51);
        table[3 * i + 1] = uint8_t((i / 6 % 6) * 51);
        table[3 * i + 2] = uint8_t((i % 6) * 51);
    }
    bytestream_write_bytes(s, table, 768);
    if (c->output_loop_count >= 0 && c->output_loop_count <= 65535) {
        const uint8_t loop[19] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                  3, 1, uint8_t(c->output_loop_count), uint8_t(c->output_loop_count >> 8), 0};
        bytestream_write_bytes(s, loop, 19);
    }
    bytestream_flush(s);
    return 0;
}

// Hundredths of a second per picture: at least one, so that fast streams
// never ask for the zero delay viewers read as their own default.
int gif_delay(const CodecSession *cs) {
    if (cs->time_base.num <= 0 || cs->time_base.den <= 0) return 4;
    const int64_t delay = (int64_t{cs->time_base.num} * 100 + cs->time_base.den / 2) / cs->time_base.den;
    return delay < 1 ? 1 : delay > 65535 ? 65535 : int(delay);
}

int gif_muxer_write_packet(Container *c, Packet *packet) {
    const ContainerStream *st = c->streams[packet->stream_number];
    const CodecSession *cs = st->codec_session;
    if (cs->media_type == MediaType::Audio) return 0;
    const int width = cs->width, height = cs->height;
    const int64_t pixels = int64_t{width} * height;
    if (packet->payload_size < pixels * 3) {
        log_message(c, LogLevel::Error, "GIF picture of %d bytes for a %dx%d screen\n", packet->payload_size, width, height);
        return ResultCode::Invalid;
    }
    ByteStream *s = &c->byte_stream;
    const int delay = gif_delay(cs);
    const uint8_t control[8] = {0x21, 0xF9, 0x04, 0x04, uint8_t(delay), uint8_t(delay >> 8), 0x1F, 0};
    bytestream_write_bytes(s, control, 8);
    const uint8_t descriptor[11] = {0x2C, 0, 0, 0, 0, uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), 0, 8};
    bytestream_write_bytes(s, descriptor, 11);
    // Chunks of at most 100 pixels, each opened by a clear code, so codes stay 9 bits wide.
    uint8_t block[4 * ((GIF_WRITE_CHUNK + 2) * 9 / 32 + 2)];
    int stored = 0;
    uint32_t bits = 0;
    int count = 0;
    auto put = [&](uint32_t code) {
        bits |= code << count;
        count += 9;
        if (count >= 32) {
            store_le32(block + stored, bits);
            stored += 4;
            count -= 32;
            bits = count ? code >> (9 - count) : 0;
        }
    };
    const uint8_t *p = packet->payload;
    for (int64_t done = 0; done < pixels;) {
        const int n = pixels - done < GIF_WRITE_CHUNK ? int(pixels - done) : GIF_WRITE_CHUNK;
        put(256);
        for (int i = 0; i < n; i++, p += 3)
            put(uint32_t(36 * (p[0] / GIF_CUBE_STEP) + 6 * (p[1] / GIF_CUBE_STEP) + p[2] / GIF_CUBE_STEP));
        done += n;
        if (done == pixels) {
            put(257);
            while (count > 0) {
                block[stored++] = uint8_t(bits);
                bits >>= 8;
                count -= 8;
            }
            count = 0;
        }
        if (stored) {
            bytestream_write_u8(s, uint8_t(stored));
            bytestream_write_bytes(s, block, stored);
            stored = 0;
        }
    }
    bytestream_write_u8(s, 0);
    bytestream_flush(s);
    return 0;
}

int gif_muxer_write_trailer(Container *c) {
    bytestream_write_u8(&c->byte_stream, 0x3B);
    bytestream_flush(&c->byte_stream);
    return 0;
}

}  // namespace

// clang-format off
Demuxer gif_animation_demuxer = {
    "gif", "animated GIF", sizeof(GifDemuxerState), gif_demuxer_probe, gif_demuxer_open, gif_demuxer_next_packet,
    gif_demuxer_close, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
};
Muxer gif_animation_muxer = {
    "gif", "animated GIF", "image/gif", "gif", 0, CodecIdentifier::None, CodecIdentifier::RawVideo,
    gif_muxer_write_header, gif_muxer_write_packet, gif_muxer_write_trailer, 0, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
