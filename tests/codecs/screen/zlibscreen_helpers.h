// The zlib and LZO screen codecs driven through codec sessions: packed
// pictures made for the tests, encoded to packets, decoded back (with the
// default picture pool or one that hands out fresh, scribbled memory every
// time), and the zlib helpers the stream writers of the tests use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec_session.h"

namespace zscreen {

using Bytes = std::vector<uint8_t>;

// A picture as packed rows of bytes_per_pixel bytes per pixel (16- and
// 32-bit pixels little-endian), with a palette for Palette8.
struct Image {
    int width = 0, height = 0, layout = -1, bytes_per_pixel = 0;
    Bytes pixels;
    std::vector<uint32_t> palette;  // 0x00RRGGBB, 256 entries for Palette8
    uint8_t *row(int y) { return pixels.data() + size_t(y) * width * bytes_per_pixel; }
    const uint8_t *row(int y) const { return pixels.data() + size_t(y) * width * bytes_per_pixel; }
};

enum class Content { Natural, Screen, Noise };
// A picture of the layout (Palette8, Bgr24, Rgb24, Rgb555 or Argb32),
// different for every seed: smooth gradients with texture (Natural),
// flat windows, text-like strokes and a moving cursor (Screen), or noise.
Image make_image(int layout, int width, int height, unsigned seed, Content content = Content::Screen);
int bytes_per_pixel(int layout);
// Palette8 pictures as RGB24 through their palette; others unchanged.
Image to_rgb24(const Image &palette_image);

struct EncodeOptions {
    const char *name = "";
    int layout = -1;
    int width = 0, height = 0;
    int key_interval = 12;      // CodecSession.key_interval
    int min_key_interval = 25;  // CodecSession.min_key_interval
    int motion_range = 0;
    int compression_level = -1;
    std::vector<int> out_sizes;  // per picture; 0 or missing: ample
};

struct Stream {
    std::string error;
    Bytes extra_data;
    int bits_per_sample = 0;
    std::vector<Bytes> packets;  // failed pictures leave an empty packet
    std::vector<int> results;    // of every encode call
    std::vector<int> key;        // coded picture's key flag per picture
    bool overran = false;        // an encoder wrote past the room it was given
};

// Encodes with one session, calling the codec's encode routine directly so
// that any room can be given.
Stream encode(const EncodeOptions &options, const std::vector<Image> &frames);

struct DecodeOptions {
    int codec_id = 0;
    int width = 0, height = 0;
    Bytes extra_data;
    int bits_per_sample = 0;
    bool fresh_pool = false;           // pictures never come back with old contents
    PaletteUpdate *palette = nullptr;  // the container's palette record
};

struct Decoded {
    std::string error;
    int layout = -1;
    std::vector<Image> frames;  // one per packet that gave a picture
    std::vector<int> results;   // of every decode call
    std::vector<int> got;       // got flag per call
    std::vector<int> key;       // key flag of each picture
    std::vector<int> palette_changed;
};

Decoded decode(const DecodeOptions &options, const std::vector<Bytes> &packets);

// The first difference of two pictures as text; empty when equal.
std::string compare(const Image &a, const Image &b);

// zlib for the test-side writers.
Bytes zlib_compress(const Bytes &data, int level = 6);
Bytes zlib_uncompress(const Bytes &data, size_t max_size);
// One deflate stream over several payloads, each ending in a sync flush.
class SyncDeflater {
public:
    explicit SyncDeflater(int level = 6);
    ~SyncDeflater();
    SyncDeflater(const SyncDeflater &) = delete;
    SyncDeflater &operator=(const SyncDeflater &) = delete;
    void reset();
    Bytes flush(const Bytes &payload);

private:
    void *stream_;
};
// One inflate stream over several sync-flushed payloads.
class SyncInflater {
public:
    SyncInflater();
    ~SyncInflater();
    SyncInflater(const SyncInflater &) = delete;
    SyncInflater &operator=(const SyncInflater &) = delete;
    void reset();
    // Empty with ok false when the data is damaged.
    Bytes inflate(const Bytes &data, bool *ok = nullptr);

private:
    void *stream_;
};

}  // namespace zscreen
