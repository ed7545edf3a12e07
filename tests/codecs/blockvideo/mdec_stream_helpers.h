// A test-side PlayStation MDEC frame writer: forward transform of the
// picture's blocks in double precision, quantisation with the default intra
// matrix, DC values (fixed 10 bits or MPEG-1 DC sizes) and run-level codes
// in 16-bit little-endian words; and the picture the frame decodes to,
// computed from the coded levels with a double-precision inverse transform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mdectest {

struct Image {
    int width = 0, height = 0;  // multiples of 16
    std::vector<uint8_t> planes[3];  // Y, Cb, Cr; chroma at half size both ways
    int plane_width(int c) const { return c ? width / 2 : width; }
    int plane_height(int c) const { return c ? height / 2 : height; }
    uint8_t &at(int c, int x, int y) { return planes[c][(size_t)y * plane_width(c) + x]; }
    uint8_t at(int c, int x, int y) const { return planes[c][(size_t)y * plane_width(c) + x]; }
};

Image blank_image(int width, int height);

struct EncodeOptions {
    int version = 2;
    int quantiser = 2;
    bool escape_everything = false;  // every coefficient through the escape code
};

struct Encoded {
    std::vector<uint8_t> packet;  // 16-bit little-endian words, whole 32-bit words
    int64_t bits = 0;             // bits the decoder reads, header included
    Image expected;               // what the coded levels decode to (exact up to the transform's rounding)
    int escapes = 0;              // escape codes written
};

Encoded encode_frame(const Image &image, const EncodeOptions &options);

// Largest difference of two images of one size; PSNR of b against a.
int max_difference(const Image &a, const Image &b);
double psnr(const Image &a, const Image &b);

}  // namespace mdectest
