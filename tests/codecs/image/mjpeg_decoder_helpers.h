// Test side of the Motion JPEG decoder: pictures made by cjpeg in the test
// run, their djpeg decodings, an in-process decoder, and the conversion of
// our planar output to what djpeg writes (RGB by the JFIF equations, chroma
// replicated as djpeg -nosmooth does), so the two compare sample by sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_session.h"

namespace mjpegtest {

// A PPM (3 channels) or PGM (1 channel) picture.
struct Raster {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> samples;
};

// A textured test picture: gradients, edges and pseudo-random detail, so
// that every coefficient band is used.
Raster test_picture(int width, int height, int channels, uint32_t seed = 1);
std::string to_pnm(const Raster &r);
bool parse_pnm(const std::string &bytes, Raster *out);

// Runs a shell command; true when it exits with status 0.
bool sh(const std::string &command);

// The decoded picture of one decode call, as planes of their visible size.
struct Decoded {
    int result = 0;
    int got = 0;
    int layout = -1;
    int width = 0, height = 0;
    int chroma_shift_x = 0, chroma_shift_y = 0, planes = 0;
    std::vector<uint8_t> plane[3];
};

// A Motion JPEG decoder session.
class Decoder {
public:
    // container_width x container_height: the size an AVI or MOV header gives (0 x 0: none).
    explicit Decoder(int container_width = 0, int container_height = 0, const Codec *codec = nullptr,
                     const std::string &extra_data = {}, uint32_t flags = 0);
    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    // Decodes from a heap block of exactly the packet's size.
    Decoded decode(const std::string &packet);
    CodecSession *session() const { return s_; }

private:
    CodecSession *s_ = nullptr;
    std::string extra_;
};

// Our picture as djpeg -nosmooth would write it: RGB (or grey) samples.
Raster to_rgb(const Decoded &d);
double psnr(const Raster &a, const Raster &b);

// The file's marker segments with their codes; data of SOS includes the
// entropy-coded bytes up to the next marker.
struct Segment {
    int marker;
    std::string bytes;  // from the 0xFF of the marker to the next marker
};
std::vector<Segment> split_segments(const std::string &jpeg);
std::string join_segments(const std::vector<Segment> &segments);

}  // namespace mjpegtest
