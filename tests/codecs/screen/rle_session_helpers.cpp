/*
 * Drives one codec session per object, converting between tightly packed rows and the strided
 * pictures the codec layer uses. The constructors look the codec up by name, fill in the session
 * and open it; if either step fails, the object stays usable but its calls return an empty frame
 * or -1. The session lives as long as the object, so frames that build on earlier ones must be
 * passed in order. Destruction closes the session if it was opened, then frees it.
 */
#include "rle_session_helpers.h"

#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "util/memory.h"

void codec_layer_register_all();

namespace rle_test {

int plane0_pixel_bytes(int layout) {
    switch (layout) {
    case PixelLayout::Rgb555:
    case PixelLayout::Rgb565: return 2;
    case PixelLayout::Rgb24:
    case PixelLayout::Bgr24: return 3;
    case PixelLayout::Argb32: return 4;
    default: return 1;
    }
}

namespace {

// Shifts are powers of two: 2 and 2 give one chroma sample per 4x4 pixels. -1 tells decode() that
// there are no chroma planes to copy.
void chroma_shifts(int layout, int *h, int *v) {
    *h = *v = -1;
    switch (layout) {
    case PixelLayout::Planar420: *h = 1, *v = 1; break;
    case PixelLayout::Planar410: *h = 2, *v = 2; break;
    case PixelLayout::Planar411: *h = 2, *v = 0; break;
    case PixelLayout::Planar422: *h = 1, *v = 0; break;
    default: break;
    }
}

}  // namespace

// The palette stays the caller's and must outlive the decoder, since the session holds its
// address.
Decoder::Decoder(const char *name, int width, int height, int bits, PaletteUpdate *palette, const Bytes &extra,
                 void (*prepare)(CodecSession *))
    : extra_(extra) {
    codec_layer_register_all();
    const Codec *codec = codec_registry_find_decoder_by_name(name);
    if (!codec) return;
    s_ = codec_session_alloc_for_type(MediaType::Video);
    s_->codec_id = codec->id;
    s_->bits_per_sample = bits;
    s_->palette_control = palette;
    if (!extra_.empty()) {
        // Sixteen zero bytes follow the extra data, but the size given to the session leaves them
        // out. extra_ must not be resized after this, as the session points into it.
        extra_.resize(extra_.size() + 16, 0);
        s_->extra_data = extra_.data();
        s_->extra_data_size = int(extra.size());
    }
    codec_session_set_dimensions(s_, width, height);
    // Runs after the other fields are set, so it can override them, and before the open that reads
    // them.
    if (prepare) prepare(s_);
    open_ = codec_session_open(s_, codec) == 0;
}

Decoder::~Decoder() {
    if (!s_) return;
    if (open_) codec_session_close(s_);
    std::free(s_);
}

Frame Decoder::decode(const Bytes &packet) {
    Frame f;
    if (!open_) return f;
    // Zeros well past the end: a read beyond the packet meets them rather
    // than chance bytes, so its effect shows.
    Bytes padded(packet);
    padded.resize(packet.size() + 4096, 0);
    Picture pic{};
    int got = 0;
    // The codec is told the real packet size; the padding is not part of it.
    f.result = codec_session_decode_video(s_, &pic, &got, padded.data(), int(packet.size()));
    f.got = got != 0;
    f.layout = s_->pixel_layout;
    // The result, got and layout are filled in even when no picture came out; the planes stay
    // empty.
    if (f.result < 0 || !got) return f;
    f.picture_type = pic.picture_type;
    f.is_key = pic.is_key;
    const int w = s_->width, h = s_->height;
    const int bytes = w * plane0_pixel_bytes(f.layout);
    for (int y = 0; y < h; y++) {
        // The signed offset also allows a negative stride, where rows run backwards in memory.
        const uint8_t *row = pic.planes[0] + ptrdiff_t(y) * pic.line_sizes[0];
        f.planes[0].insert(f.planes[0].end(), row, row + bytes);
    }
    int hs, vs;
    chroma_shifts(f.layout, &hs, &vs);
    if (hs >= 0)
        for (int c = 1; c < 3; c++) {
            // Negating around the shift rounds up: width 17 with shift 2 gives 5, where a plain
            // shift would give 4.
            const int cw = -((-w) >> hs), ch = -((-h) >> vs);
            for (int y = 0; y < ch; y++) {
                const uint8_t *row = pic.planes[c] + ptrdiff_t(y) * pic.line_sizes[c];
                f.planes[c].insert(f.planes[c].end(), row, row + cw);
            }
        }
    if (f.layout == PixelLayout::Palette8) {
        f.palette.resize(256);
        // For Palette8 the second plane holds 256 four-byte colours, not samples.
        std::memcpy(f.palette.data(), pic.planes[1], 1024);
    }
    return f;
}

Encoder::Encoder(const char *name, int width, int height, int layout, int key_interval)
    : width_(width), height_(height), layout_(layout) {
    codec_layer_register_all();
    const Codec *codec = codec_registry_find_encoder_by_name(name);
    if (!codec) return;
    s_ = codec_session_alloc_for_type(MediaType::Video);
    s_->pixel_layout = layout;
    s_->time_base = Ratio{1, 25};
    s_->key_interval = key_interval;
    codec_session_set_dimensions(s_, width, height);
    open_ = codec_session_open(s_, codec) == 0;
}

Encoder::~Encoder() {
    if (!s_) return;
    if (open_) codec_session_close(s_);
    std::free(s_);
}

int Encoder::encode(const Bytes &rows, Bytes *out, int room, bool *guard_ok) {
    if (!open_) return -1;
    const int bytes = width_ * plane0_pixel_bytes(layout_);
    const int line = bytes + 5;  // a stride unlike the row shows a wrong step
    // The filler after each row differs from the image, so reading past a row's end changes the
    // output.
    Bytes plane(size_t(line) * height_, 0x5A);
    for (int y = 0; y < height_; y++)
        std::memcpy(plane.data() + size_t(y) * line, rows.data() + size_t(y) * bytes, size_t(bytes));
    Picture pic{};
    pic.planes[0] = plane.data();
    pic.line_sizes[0] = line;
    // Twice the raw size plus a margin; 640x480 at 3 bytes per pixel gets 1858560 bytes before the
    // constant is added.
    if (room <= 0) room = int(size_t(bytes + 16) * height_ * 2 + CODEC_MIN_VIDEO_OUTPUT_SIZE);
    constexpr int GUARD = 4096;
    Bytes buffer(size_t(room) + GUARD, 0xC3);
    const int n = codec_session_encode_video(s_, buffer.data(), room, &pic);
    if (guard_ok) {
        *guard_ok = true;
        // A changed byte here means the encoder wrote beyond the room it was given.
        for (size_t i = size_t(room); i < buffer.size(); i++)
            if (buffer[i] != 0xC3) *guard_ok = false;
    }
    // A failed or empty encode leaves out empty instead of keeping an earlier packet.
    out->assign(buffer.begin(), buffer.begin() + (n > 0 ? n : 0));
    return n;
}

Bytes noise(size_t n, uint32_t seed) {
    Bytes v(n);
    // The added 1 matters for seed 0: xorshift never leaves a state of zero.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = uint8_t(x >> 11);
    }
    return v;
}

}  // namespace rle_test
