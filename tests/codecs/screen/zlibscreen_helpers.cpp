/*
 * Draws repeatable test pictures from a seed, runs them through encoder and decoder sessions, and
 * wraps zlib for tests that handle compressed data themselves. An Image from make_image goes
 * through encode, which gathers packets and results, then through decode, which turns packets back
 * into Images for compare. Each of those two runs opens, closes and frees its own session, and
 * reports failures in its result instead of stopping the test. The zlib part has one-shot calls
 * and a pair of streams that keep their history between calls, so their data must be inflated in
 * the order it was deflated.
 */
#include "zlibscreen_helpers.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "util/memory.h"

void codec_layer_register_all();

namespace zscreen {

// A layout not listed gives 0, which makes the pixel buffer of make_image empty.
int bytes_per_pixel(int layout) {
    switch (layout) {
    case PixelLayout::Palette8: return 1;
    case PixelLayout::Rgb555: return 2;
    case PixelLayout::Bgr24:
    case PixelLayout::Rgb24: return 3;
    case PixelLayout::Argb32: return 4;
    default: return 0;
    }
}

namespace {

struct Rgb {
    int r, g, b;
};

// A linear congruential generator that wraps at 32 bits. The low bits of such a generator repeat
// quickly, so they are dropped, leaving 24 bits: one byte for each colour channel.
uint32_t next(uint32_t &state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

int clip(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Noise and Natural draw from rng once per pixel, so their pictures depend on the order in which
// pixels are asked for. Screen depends on position and seed alone.
Rgb pixel_at(int x, int y, int w, int h, unsigned seed, Content content, uint32_t &rng) {
    switch (content) {
    case Content::Noise: {
        const uint32_t v = next(rng);
        return {int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255)};
    }
    case Content::Natural: {
        // Slow gradients drifting with the seed, texture and a little grain.
        const int t = int(seed) * 3;
        // One draw from -4 to 4 shared by the three channels, so the grain changes brightness
        // rather than hue.
        const int grain = int(next(rng) % 9) - 4;
        const int r = (x + t) * 255 / (w + 1) + ((x * y) >> 7) % 17 + grain;
        const int g = (y * 200) / (h + 1) + 30 + ((x + y + t) % 23) + grain;
        const int b = 128 + ((x - y + 3 * t) % 64) - 32 + grain;
        // The sums can leave 0 to 255. With w 63, x 60 and t 30, the red gradient alone is 90 *
        // 255 / 64 = 358.
        return {clip(r), clip(g), clip(b)};
    }
    case Content::Screen:
    default: {
        // Desktop, a window that moves with the seed, text rows in it.
        const int wx = int(seed * 5) % (w > 8 ? w / 2 : 1), wy = int(seed * 3) % (h > 8 ? h / 2 : 1);
        // The window may reach past the right or bottom edge, in which case its far border is
        // simply not drawn.
        const int ww = w / 2 + 3, wh = h / 2 + 2;
        if (x >= wx && x < wx + ww && y >= wy && y < wy + wh) {
            // The tests run from the outside in: a border of one pixel, three title rows, then
            // text.
            if (y == wy || x == wx || x == wx + ww - 1 || y == wy + wh - 1) return {20, 20, 90};
            if (y < wy + 4) return {40, 60, 160};
            // Text lines are nine rows high, six that may hold ink and three blank. The line's
            // number, multiplied by the seed, shifts the pattern so that lines differ.
            const int row = (y - wy - 4) % 9, col = (x - wx);
            const bool ink = row < 6 && ((col * 7 + row * 3 + int(seed) * ((y - wy) / 9 + 1)) % 11) < 4;
            return ink ? Rgb{0, 0, 0} : Rgb{250, 250, 245};
        }
        return {10, 110 + (y * 40) / (h + 1), 120};
    }
    }
}

void store(uint8_t *p, int layout, Rgb c) {
    switch (layout) {
    case PixelLayout::Bgr24: p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r); break;
    case PixelLayout::Rgb24: p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b); break;
    // Five bits per channel, low byte first: pure red is 31 << 10 = 0x7C00, stored as 00 7C.
    case PixelLayout::Rgb555: {
        const unsigned v = unsigned(c.r >> 3) << 10 | unsigned(c.g >> 3) << 5 | unsigned(c.b >> 3);
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
        break;
    }
    case PixelLayout::Argb32:
        // The fourth byte varies with the colour, so a codec that drops it or fills in a constant
        // is noticed by compare.
        p[0] = uint8_t(c.b), p[1] = uint8_t(c.g), p[2] = uint8_t(c.r), p[3] = uint8_t(c.r ^ c.b);
        break;
    default: break;
    }
}

}  // namespace

Image make_image(int layout, int width, int height, unsigned seed, Content content) {
    Image im;
    im.width = width;
    im.height = height;
    im.layout = layout;
    im.bytes_per_pixel = bytes_per_pixel(layout);
    im.pixels.resize(size_t(width) * height * im.bytes_per_pixel);
    // The multiplication spreads neighbouring seeds, so that their sequences do not start from
    // nearly the same state.
    uint32_t rng = seed * 2654435761u + 7;
    if (layout == PixelLayout::Palette8) {
        // A 6x6x6 cube and a grey ramp; indices by nearest entry of the cube.
        im.palette.resize(256);
        // Entries 0 to 215 are the cube, with red as the most significant digit in base 6. The
        // greys follow in steps of 6.
        for (int i = 0; i < 256; i++) {
            if (i < 216)
                im.palette[i] = uint32_t((i / 36) * 51) << 16 | uint32_t((i / 6 % 6) * 51) << 8 | uint32_t(i % 6 * 51);
            else
                im.palette[i] = uint32_t(i - 216) * 0x060606u;
        }
        im.palette[255] = 0x00FF8000u ^ seed;  // one entry that changes with the seed
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const Rgb c = pixel_at(x, y, width, height, seed, content, rng);
                // Adding 25 rounds each channel to the nearest multiple of 51: 250, 250, 245 gives
                // 5, 5, 5 and so index 215. That is also the highest index reached this way.
                uint8_t index = uint8_t((c.r + 25) / 51 * 36 + (c.g + 25) / 51 * 6 + (c.b + 25) / 51);
                // Noise replaces the index with a second draw, so the ramp and the entry that
                // changes with the seed are used as well.
                if (content == Content::Noise) index = uint8_t(next(rng));
                im.pixels[size_t(y) * width + x] = index;
            }
        return im;
    }
    // Goes row by row because rng is shared by the whole picture: another order would give other
    // pixels for the same seed.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            store(im.row(y) + size_t(x) * im.bytes_per_pixel, layout,
                  pixel_at(x, y, width, height, seed, content, rng));
    return im;
}

// Converts palette pictures only and returns any other layout as it is, so the result is not
// always Rgb24. Every index must have an entry in the palette, where red sits in bits 16 to 23.
Image to_rgb24(const Image &in) {
    if (in.layout != PixelLayout::Palette8) return in;
    Image out;
    out.width = in.width;
    out.height = in.height;
    out.layout = PixelLayout::Rgb24;
    out.bytes_per_pixel = 3;
    out.pixels.resize(size_t(in.width) * in.height * 3);
    for (size_t i = 0; i < in.pixels.size(); i++) {
        const uint32_t c = in.palette[in.pixels[i]];
        out.pixels[3 * i] = uint8_t(c >> 16);
        out.pixels[3 * i + 1] = uint8_t(c >> 8);
        out.pixels[3 * i + 2] = uint8_t(c);
    }
    return out;
}

namespace {

// The picture with every line padded by 7 bytes of 0xA5 (Palette8: the
// palette in plane 1).
struct PaddedPicture {
    Bytes storage;
    std::vector<uint32_t> palette;
    // Points into storage and palette, so the object must stay alive and in place while the
    // picture is in use.
    Picture picture{};
    explicit PaddedPicture(const Image &im) {
        const int row = im.width * im.bytes_per_pixel;
        // The line size differs from the row size, so an encoder that takes one for the other
        // reads filler and produces a wrong picture.
        const int line = row + 7;
        storage.assign(size_t(line) * im.height + 16, 0xA5);
        for (int y = 0; y < im.height; y++) std::memcpy(storage.data() + size_t(y) * line, im.row(y), size_t(row));
        picture.planes[0] = storage.data();
        picture.line_sizes[0] = line;
        if (im.layout == PixelLayout::Palette8) {
            palette = im.palette;
            // Sets the top byte in the copy only, so the source image keeps its palette for later
            // comparison.
            for (auto &w : palette) w |= 0xFF000000u;
            picture.planes[1] = reinterpret_cast<uint8_t *>(palette.data());
            picture.line_sizes[1] = 4;
        }
    }
};

// Pictures of fresh memory every time, filled with a pattern, so that a
// decoder that counts on getting its last picture back shows it.
int fresh_acquire(CodecSession *s, Picture *p) {
    ImagePlanes planes{};
    // The first call has no memory to point at and serves to get the size. The second, with the
    // block, sets the plane pointers.
    const int size = image_fill_planes(&planes, nullptr, s->pixel_layout, s->width, s->height);
    if (size < 0) return -1;
    auto *block = static_cast<uint8_t *>(std::malloc(size_t(size) + 64));
    if (!block) return -1;
    for (int i = 0; i < size + 64; i++) block[i] = uint8_t(0x5A + i * 7);
    image_fill_planes(&planes, block, s->pixel_layout, s->width, s->height);
    for (int i = 0; i < 4; i++) {
        p->planes[i] = planes.planes[i];
        p->line_sizes[i] = planes.line_sizes[i];
        p->buffer_bases[i] = planes.planes[i];
    }
    // Keeps the address that malloc returned, which is what fresh_release frees.
    p->owner_data = block;
    p->buffer_type = BufferType::User;
    return 0;
}

void fresh_release(CodecSession *, Picture *p) {
    std::free(p->owner_data);
    p->owner_data = nullptr;
    // Cleared planes mark the picture as empty, which is what fresh_reacquire tests before it
    // releases.
    for (auto &plane : p->planes) plane = nullptr;
}

// Does not carry the old pixels over: the new block holds the fill pattern, so a decoder must
// bring back unchanged areas from its own copy.
int fresh_reacquire(CodecSession *s, Picture *p) {
    if (p->planes[0]) fresh_release(s, p);
    return fresh_acquire(s, p);
}

}  // namespace

// If the encoder is missing or does not open, error is set and the lists stay empty. Otherwise
// every frame adds one entry to results, packets and key, so their indices match those of the
// frames.
Stream encode(const EncodeOptions &o, const std::vector<Image> &frames) {
    codec_layer_register_all();
    Stream out;
    const Codec *codec = codec_registry_find_encoder_by_name(o.name);
    if (!codec) {
        out.error = std::string("no encoder ") + o.name;
        return out;
    }
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->pixel_layout = o.layout;
    s->time_base = Ratio{1, 25};
    s->key_interval = o.key_interval;
    s->min_key_interval = o.min_key_interval;
    s->motion_search_range = o.motion_range;
    s->compression_level = o.compression_level;
    codec_session_set_dimensions(s, o.width, o.height);
    if (codec_session_open(s, codec) < 0) {
        out.error = "open failed";
        std::free(s);
        return out;
    }
    // Copied out because the session is freed before the caller reads the result.
    if (s->extra_data) out.extra_data.assign(s->extra_data, s->extra_data + s->extra_data_size);
    out.bits_per_sample = s->bits_per_sample;
    constexpr size_t GUARD = 4096;
    for (size_t i = 0; i < frames.size(); i++) {
        PaddedPicture pic(frames[i]);
        // A test can set the room for a single frame through out_sizes. A missing or non-positive
        // entry gives the default: 64x48 gets 24576 + 65536 = 90112 bytes.
        const int room = i < o.out_sizes.size() && o.out_sizes[i] > 0 ? o.out_sizes[i]
                                                                      : frames[i].width * frames[i].height * 8 + 65536;
        Bytes buf(size_t(room) + GUARD, 0xCC);
        // Tells the encoder only about room, not the guard bytes behind it. A changed guard byte
        // therefore means that it wrote past its limit.
        const int n = s->codec->encode(s, buf.data(), room, &pic.picture);
        // Counted by hand because the codec's encode function is called directly, and counted even
        // when the frame failed.
        s->frame_count++;
        for (size_t k = size_t(room); k < buf.size(); k++)
            if (buf[k] != 0xCC) out.overran = true;
        out.results.push_back(n);
        // A failed or empty frame still adds an empty packet, which keeps the lists aligned.
        buf.resize(n > 0 ? size_t(n) : 0);
        out.packets.push_back(buf);
        out.key.push_back(n >= 0 && s->coded_picture ? s->coded_picture->is_key : -1);
    }
    codec_session_close(s);
    std::free(s);
    return out;
}

// results and got have an entry for every packet, while frames, key and palette_changed grow only
// when a picture comes out. After a failed or silent packet their indices no longer match.
Decoded decode(const DecodeOptions &o, const std::vector<Bytes> &packets) {
    codec_layer_register_all();
    Decoded d;
    const Codec *codec = codec_registry_find_decoder(o.codec_id);
    if (!codec) {
        d.error = "no decoder";
        return d;
    }
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    codec_session_set_dimensions(s, o.width, o.height);
    // The session only borrows this buffer, so it must live until the session is closed. The 16
    // zero bytes at the end are not part of the size reported.
    Bytes extra(o.extra_data);
    extra.resize(o.extra_data.size() + 16, 0);
    if (!o.extra_data.empty()) {
        s->extra_data = extra.data();
        s->extra_data_size = int(o.extra_data.size());
    }
    s->bits_per_sample = o.bits_per_sample;
    s->palette_control = o.palette;
    if (o.fresh_pool) {
        // The three are replaced together, because fresh_release calls free and so must be given
        // blocks from fresh_acquire.
        s->acquire_picture = fresh_acquire;
        s->release_picture = fresh_release;
        s->reacquire_picture = fresh_reacquire;
    }
    if (codec_session_open(s, codec) < 0) {
        d.error = "open failed";
        std::free(s);
        return d;
    }
    for (const Bytes &packet : packets) {
        Bytes padded(packet);
        // The zero bytes give a bit reader that looks ahead memory to read, while the size passed
        // on remains that of the packet.
        padded.resize(packet.size() + 64, 0);
        Picture pic{};
        int got = 0;
        const int r = codec_session_decode_video(s, &pic, &got, padded.data(), int(packet.size()));
        d.results.push_back(r);
        d.got.push_back(got);
        d.layout = s->pixel_layout;
        if (r < 0 || !got) continue;
        Image im;
        // Size and layout are read from the session after each packet, so a change in mid-stream
        // is followed.
        im.width = s->width;
        im.height = s->height;
        im.layout = s->pixel_layout;
        im.bytes_per_pixel = bytes_per_pixel(im.layout);
        for (int y = 0; y < im.height; y++) {
            // Copies the visible part of each line and leaves out its padding. The signed offset
            // also permits a negative line size.
            const uint8_t *row = pic.planes[0] + ptrdiff_t(y) * pic.line_sizes[0];
            im.pixels.insert(im.pixels.end(), row, row + size_t(im.width) * im.bytes_per_pixel);
        }
        if (im.layout == PixelLayout::Palette8) {
            im.palette.resize(256);
            std::memcpy(im.palette.data(), pic.planes[1], 1024);
        }
        d.frames.push_back(im);
        d.key.push_back(pic.is_key);
        d.palette_changed.push_back(pic.palette_has_changed);
    }
    codec_session_close(s);
    std::free(s);
    return d;
}

// Returns an empty string for equal pictures, otherwise a description of the first difference
// found. Sizes are checked first because the pixel loop uses the same index for both.
std::string compare(const Image &a, const Image &b) {
    if (a.width != b.width || a.height != b.height)
        return "sizes differ: " + std::to_string(a.width) + "x" + std::to_string(a.height) + " vs " +
               std::to_string(b.width) + "x" + std::to_string(b.height);
    if (a.bytes_per_pixel != b.bytes_per_pixel) return "pixel sizes differ";
    for (size_t i = 0; i < a.pixels.size(); i++)
        if (a.pixels[i] != b.pixels[i]) {
            // With width 2 and 3 bytes per pixel, byte 10 belongs to pixel 3, reported as x 1, y
            // 1, byte 1.
            const size_t pixel = i / a.bytes_per_pixel;
            return "differs at x " + std::to_string(pixel % a.width) + " y " + std::to_string(pixel / a.width) +
                   " byte " + std::to_string(i % a.bytes_per_pixel) + ": " + std::to_string(a.pixels[i]) + " vs " +
                   std::to_string(b.pixels[i]);
        }
    if (a.layout == PixelLayout::Palette8 && b.layout == PixelLayout::Palette8 && a.palette != b.palette)
        return "palettes differ";
    return "";
}

// size goes in as the room available and comes back as the length written. A failure returns an
// empty vector.
Bytes zlib_compress(const Bytes &data, int level) {
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), level) != Z_OK) return {};
    out.resize(size);
    return out;
}

Bytes zlib_uncompress(const Bytes &data, size_t max_size) {
    uLongf size = uLongf(max_size);
    // Keeps at least one byte so that zlib gets a valid pointer even when max_size is 0.
    Bytes out(max_size ? max_size : 1);
    if (uncompress(out.data(), &size, data.data(), uLong(data.size())) != Z_OK) return {};
    out.resize(size);
    return out;
}

SyncDeflater::SyncDeflater(int level) {
    // The zeroed structure matters: null allocator fields tell zlib to use its own defaults.
    auto *zs = new z_stream{};
    deflateInit(zs, level);
    stream_ = zs;
}
SyncDeflater::~SyncDeflater() {
    deflateEnd(static_cast<z_stream *>(stream_));
    delete static_cast<z_stream *>(stream_);
}
void SyncDeflater::reset() { deflateReset(static_cast<z_stream *>(stream_)); }
// The sync flush ends the output on a byte boundary, so the whole payload can be inflated at once.
// The window is kept, so later output may refer back to earlier payloads until reset is called.
Bytes SyncDeflater::flush(const Bytes &payload) {
    auto *zs = static_cast<z_stream *>(stream_);
    // There is a single deflate call, so the buffer has to exceed the payload to hold data that
    // does not shrink: 800 bytes get 964.
    Bytes out(payload.size() + payload.size() / 8 + 64);
    zs->next_in = const_cast<Bytef *>(payload.data());
    zs->avail_in = uInt(payload.size());
    zs->next_out = out.data();
    zs->avail_out = uInt(out.size());
    deflate(zs, Z_SYNC_FLUSH);
    out.resize(out.size() - zs->avail_out);
    return out;
}

SyncInflater::SyncInflater() {
    auto *zs = new z_stream{};
    inflateInit(zs);
    stream_ = zs;
}
SyncInflater::~SyncInflater() {
    inflateEnd(static_cast<z_stream *>(stream_));
    delete static_cast<z_stream *>(stream_);
}
void SyncInflater::reset() { inflateReset(static_cast<z_stream *>(stream_)); }
// Returns whatever was produced even on an error, so callers need ok to tell a complete result
// from a partial one.
Bytes SyncInflater::inflate(const Bytes &data, bool *ok) {
    auto *zs = static_cast<z_stream *>(stream_);
    Bytes out;
    Bytes chunk(1 << 16);
    zs->next_in = const_cast<Bytef *>(data.data());
    zs->avail_in = uInt(data.size());
    bool good = true;
    // Continues while input is left or the chunk was filled completely, since zlib may then still
    // hold output after taking all the input.
    do {
        zs->next_out = chunk.data();
        zs->avail_out = uInt(chunk.size());
        // The leading colons select zlib's function instead of this method of the same name.
        const int r = ::inflate(zs, Z_SYNC_FLUSH);
        // Z_BUF_ERROR is not a failure here: it only says that no progress was possible, as
        // happens when the output ended exactly at the end of a chunk.
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) good = false;
        out.insert(out.end(), chunk.begin(), chunk.end() - zs->avail_out);
        if (r == Z_BUF_ERROR || r == Z_STREAM_END) break;
    } while (good && (zs->avail_in > 0 || zs->avail_out == 0));
    if (ok) *ok = good;
    return out;
}

}  // namespace zscreen
