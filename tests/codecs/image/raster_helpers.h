// Still-image codecs driven through codec sessions with exactly sized
// packets (so a read past the end shows under the sanitizer), their pictures
// widened to RGBA, and the pictures independent tools read from a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace still_test {

// 8- or 16-bit RGBA pixels, row after row, no padding.
struct Rgba {
    int width = 0, height = 0;
    std::vector<uint16_t> px;  // 4 per pixel
    bool operator==(const Rgba &o) const { return width == o.width && height == o.height && px == o.px; }
};

struct Decoded {
    int result = -1;   // of the decode call
    bool got = false;  // a picture was handed out
    int layout = -1;
    Rgba rgba;  // Rgb555 widened by repeating top bits; Gray16Be kept 16-bit, others 8-bit
    std::vector<uint8_t> plane0;  // packed rows of plane 0 as the layout has them
};

// Decodes one packet with the decoder of codec_id on a fresh session whose
// size is preset (the QuickDraw decoder takes its size from there).
Decoded decode(int codec_id, const std::vector<uint8_t> &packet, int preset_width = 0, int preset_height = 0);

// Encodes rows packed in the layout's bytes with the encoder named codec_name;
// empty with *error set on failure (or when the encoder touched its input).
std::vector<uint8_t> encode(const char *codec_name, int layout, int width, int height,
                            const std::vector<uint8_t> &packed, std::string *error, int out_size = 0);

// What ImageMagick reads from the file, at depth 8 or 16 (16: values 0-65535).
Rgba magick_rgba(const std::string &path, int depth = 8, std::string *error = nullptr);
// What a netpbm tool writes for the file (command ends where the file name
// goes), as RGBA with opaque alpha unless the tool's PAM carries one.
Rgba netpbm_rgba(const std::string &command, const std::string &path, std::string *error = nullptr);

// A test pattern: noise, gradients and runs, deterministic per seed.
std::vector<uint8_t> pattern(int width, int height, int channels, int seed);
// Writes a PAM file (channels 1 to 4, 8-bit) from interleaved samples.
bool write_pam(const std::string &path, int width, int height, int channels, const std::vector<uint8_t> &samples);
// Samples of channels-per-pixel as RGBA (grey spread, alpha 255 when absent).
Rgba to_rgba(int width, int height, int channels, const std::vector<uint8_t> &samples);
// Where two pictures first differ, for failure messages ("" when equal).
std::string first_difference(const Rgba &a, const Rgba &b);
// Drops alpha (sets it to 255 everywhere) for comparisons with tools that have none.
Rgba opaque(Rgba r);

}  // namespace still_test
