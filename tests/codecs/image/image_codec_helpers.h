// Our image codecs driven through codec sessions the way the converter drives
// them, with pictures as pixel-interleaved samples (one uint16 each).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image_test {

struct Samples {
    int width = 0, height = 0, components = 0;  // per pixel
    std::vector<uint16_t> values;
};

// Encodes one picture with the encoder named codec_name in layout (Gray8,
// Gray16Native, Rgb24, Bgr24: samples of Bgr24 are given in R, G, B order),
// prediction option `predictor`. Empty with *error set on failure; also a
// failure when the encoder wrote into its input picture.
std::vector<uint8_t> encode(const char *codec_name, const Samples &picture, int layout, int predictor,
                            std::string *error, int out_size = 0);

struct Decoded {
    bool ok = false;
    int result = 0;  // of the decode call
    int width = 0, height = 0, layout = -1;
    Samples samples;  // Rgb24 and Argb32: R, G, B; grey: one sample
    // Planar YUV layouts: the three planes, packed.
    std::vector<uint8_t> planes[3];
    int plane_width[3] = {}, plane_height[3] = {};
};
// Decodes one packet with the decoder of codec_id.
Decoded decode(int codec_id, const std::vector<uint8_t> &packet);

}  // namespace image_test
