// CharLS, through its C API, as the independent JPEG-LS coder the tests
// compare with. Samples are kept pixel-interleaved, row by row, one uint16
// per sample whatever the precision; the helpers rearrange them into the
// buffer layout CharLS expects for each interleave mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace charls_test {

struct Image {
    int width = 0, height = 0, components = 0, bits = 0;
    std::vector<uint16_t> samples;  // width * height * components
};

struct EncodeOptions {
    int near = 0;
    int interleave = 0;           // 0 none, 1 line, 2 sample
    bool preset_segment = false;  // write the coding parameters even when they are the defaults
    int t1 = 0, t2 = 0, t3 = 0, reset = 0, max_value = 0;  // 0: defaults
};

// A JPEG-LS stream of image, or false with *error set.
bool encode(const Image &image, const EncodeOptions &options, std::vector<uint8_t> *out, std::string *error);
// The image of a stream and the NEAR and interleave mode it was coded with.
bool decode(const std::vector<uint8_t> &stream, Image *out, int *near, int *interleave, std::string *error);

// Test content: noise, gradients and flat areas at a precision.
enum class Content { Noise, Gradient, Flat, Mixed };
Image make_image(int width, int height, int components, int bits, Content content, uint32_t seed);

}  // namespace charls_test
