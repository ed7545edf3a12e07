// Decoder and encoder sessions for the run-length and simple intra codecs:
// packets in, pictures out as packed rows, the way a container drives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec_session.h"

namespace rle_test {

using Bytes = std::vector<uint8_t>;

// One decoded picture: each plane's rows packed (plane 0 width x bytes per
// pixel, chroma planes by the layout's shifts); palette for Palette8.
struct Frame {
    int result = 0;
    bool got = false;
    int layout = -1;
    int picture_type = 0;
    int is_key = 0;
    Bytes planes[3];
    std::vector<uint32_t> palette;
};

class Decoder {
  public:
    // bits: CodecSession.bits_per_sample; palette: the container's, or null.
    // prepare: called on the session just before it opens.
    Decoder(const char *name, int width, int height, int bits = 0, PaletteUpdate *palette = nullptr,
            const Bytes &extra = {}, void (*prepare)(CodecSession *) = nullptr);
    ~Decoder();
    bool opened() const { return open_; }
    Frame decode(const Bytes &packet);
    CodecSession *session() { return s_; }

  private:
    CodecSession *s_ = nullptr;
    Bytes extra_;
    bool open_ = false;
};

// Bytes per pixel of plane 0 of a packed layout (1 for planar and Palette8).
int plane0_pixel_bytes(int layout);

class Encoder {
  public:
    Encoder(const char *name, int width, int height, int layout, int key_interval = 0);
    ~Encoder();
    bool opened() const { return open_; }
    // rows: packed plane 0. Output room: room bytes, or a generous default;
    // guard bytes after the room are checked untouched (*guard_ok).
    int encode(const Bytes &rows, Bytes *out, int room = 0, bool *guard_ok = nullptr);
    CodecSession *session() { return s_; }

  private:
    CodecSession *s_ = nullptr;
    bool open_ = false;
    int width_, height_, layout_;
};

// Deterministic bytes.
Bytes noise(size_t n, uint32_t seed);

}  // namespace rle_test
