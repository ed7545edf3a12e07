// The TIFF and GIF codecs driven through codec sessions, their pictures seen
// as 8-bit RGBA (or 16-bit grey) the way ImageMagick prints them, and the
// tools that make and read the files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace palette_image_test {

struct Decoded {
    int result = 0;  // of the decode call
    bool got = false;
    int width = 0, height = 0, layout = -1;
    std::vector<uint8_t> rgba;     // R, G, B, A per pixel
    std::vector<uint16_t> grey16;  // Gray16Be pictures: the samples
    std::vector<uint8_t> indices;  // Palette8 pictures: the index per pixel
};
// Decodes each packet in turn on one session; the last picture handed out.
Decoded decode(const char *decoder, const std::vector<std::vector<uint8_t>> &packets);
inline Decoded decode(const char *decoder, const std::vector<uint8_t> &packet) {
    return decode(decoder, std::vector<std::vector<uint8_t>>{packet});
}

// A picture to encode: plane 0 rows of row_bytes, plane 1 the palette of
// Palette8 pictures, planes 1 and 2 chroma of planar layouts.
struct Source {
    int width = 0, height = 0, layout = -1;
    std::vector<uint8_t> planes[3];
    int line_sizes[3] = {};
    uint32_t palette[256] = {};
};
// Encoder output; empty with *error set on failure (also when the encoder
// wrote into its input).
std::vector<uint8_t> encode(const char *encoder, const Source &source, int compression_level, std::string *error,
                            int out_size = 0, bool bit_exact = false);

// A pseudo-random picture of noise and flat stretches, so that runs and
// repeated strings occur.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed);

// ImageMagick's reading of a file: its pixels as RGBA bytes (or 16-bit grey
// samples, big-endian); empty when it failed.
std::vector<uint8_t> magick_rgba(const std::string &path);
std::vector<uint16_t> magick_grey16(const std::string &path);
// Runs a bash script; false (with its messages in *messages) when it fails.
bool sh(const std::string &script, std::string *messages = nullptr);

}  // namespace palette_image_test
