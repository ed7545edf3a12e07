// Still-image codecs driven through codec sessions, pictures compared as 8-bit
// R, G, B, A bytes, and the independent tools' view of the same files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace still_image {

struct Image {
    bool ok = false;
    int result = 0;  // of the decode call
    int width = 0, height = 0, layout = -1;
    std::vector<uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom
    std::vector<uint8_t> raw;   // plane 0 rows packed (the layout's own bytes)
};

// Decodes one packet (copied with zero padding) with the decoder of codec_id.
Image decode(int codec_id, const std::vector<uint8_t> &packet);

// A picture to encode: plane 0 as packed rows in layout, plus 256 0xAARRGGBB
// words for Palette8.
struct Source {
    int width = 0, height = 0, layout = -1;
    std::vector<uint8_t> plane;
    std::vector<uint32_t> palette;
    // Planar420 only: the chroma planes, packed.
    std::vector<uint8_t> chroma[2];
};
// Encodes with the encoder named codec_name and session flags; empty with
// *error set on failure.
std::vector<uint8_t> encode(const char *codec_name, const Source &source, uint32_t flags, std::string *error,
                            int out_size = 0);
// The source as R, G, B, A bytes.
std::vector<uint8_t> rgba_of(const Source &source);

// ImageMagick's R, G, B, A bytes of a file (8 bits a sample); empty on failure.
std::vector<uint8_t> magick_rgba(const std::string &path);
// A deterministic picture of w x h with mixed detail (gradients and noise).
std::vector<uint8_t> pattern_rgb(int w, int h, unsigned seed);

// A folder of source files of w x h made once per size: rgb.ppm, grey1/2/4/8/16.pgm
// (maxval 1, 3, 15, 255, 65535), colours2/4/16/200.ppm (that many colours),
// alpha.pgm and alpha3.pgm (three alpha levels).
std::string make_sources(int w, int h);

// Index of the first differing byte, or -1 (sizes differing: the shorter size).
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b);

std::vector<uint8_t> slurp(const std::string &path);

}  // namespace still_image
