// Pictures for the JPEG encoder tests: synthetic sources, our encoders run
// through the codec layer (keeping the block encoder's reconstruction), and
// the views of independent decoders (djpeg, GStreamer's jpegdec) to compare.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Codec;
struct CodecSession;

namespace jpeg_test {

// Three planes, rows packed; chroma chroma_w x chroma_h.
struct Yuv {
    int width = 0, height = 0, chroma_w = 0, chroma_h = 0;
    std::vector<uint8_t> planes[3];
};

// Picture index of a scene with gradients, texture, hard edges and grain
// (grain 0 leaves it smooth); chroma subsampled 2x2 (422 false) or 2x1.
Yuv make_scene(int width, int height, bool chroma_422, int index, int grain);

struct EncodeResult {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<Yuv> reconstructions;  // the encoder's own, one per packet (empty for lossless)
    std::string error;
};

// Opens codec with the picture's size and layout (setup may change the
// session before the open), encodes the pictures and closes it.
EncodeResult encode_pictures(const Codec *codec, int32_t layout, const std::vector<Yuv> &pictures,
                             const std::function<void(CodecSession *)> &setup);
// The same for 32-bit RGB words (0xAARRGGBB), width x height each.
EncodeResult encode_rgb(const Codec *codec, int width, int height, const std::vector<std::vector<uint32_t>> &pictures,
                        const std::function<void(CodecSession *)> &setup);

// Our JPEG decoder's picture of one packet (planar: planes at the sizes of
// want's layout; Argb32: plane 0 only, width * 4 bytes a row); false when no
// decoder is registered (*error empty) or decoding failed.
struct Decoded {
    int32_t layout = -1;
    Yuv yuv;                      // planar layouts
    std::vector<uint32_t> words;  // Argb32
};
bool our_decode(const std::vector<uint8_t> &packet, int width, int height, Decoded *out, std::string *error);

// The JPEG file as GStreamer's jpegdec gives it, planar at the file's own
// subsampling; false when the pipeline failed.
bool gstreamer_decode(const std::string &jpeg_path, bool chroma_422, int width, int height, Yuv *out,
                      std::string *error);
// djpeg -dct int -nosmooth as RGB bytes (P6 body); false on failure.
bool djpeg_rgb(const std::string &jpeg_path, std::vector<uint8_t> *rgb, int *width, int *height,
               std::string *messages, const std::string &options = "-dct int -nosmooth");
// The full-range YCbCr picture in RGB as libjpeg converts it, chroma
// replicated (what djpeg -nosmooth gives).
std::vector<uint8_t> to_rgb(const Yuv &picture);
// Full-range YCbCr 4:2:0 of an RGB picture as cjpeg converts and subsamples it.
Yuv from_rgb(const std::vector<uint8_t> &rgb, int width, int height);

double psnr(const uint8_t *a, const uint8_t *b, size_t n);
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b);
double psnr(const Yuv &a, const Yuv &b);  // over all samples of the three planes

}  // namespace jpeg_test
