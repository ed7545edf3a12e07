/*
 * Runs still-image codecs and outside tools on the same pictures and brings what they read to one
 * RGBA form, so that tests can compare them directly. Typically a test makes samples with pattern,
 * stores them through write_pam or encode, reads the file with decode, magick_rgba or netpbm_rgba,
 * and passes the pictures, or the samples turned by to_rgba, to first_difference. Samples sit in
 * 16-bit slots without being scaled to a common range, so both sides of a comparison must have the
 * same depth. A tool reader that fails returns an empty picture.
 */
#include "raster_helpers.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "image_codec_helpers.h"
#include "support/test_files.h"

void codec_layer_register_all();

namespace still_test {

namespace {

// Zero marks a layout that cannot be expanded here; decode then still reports result, got and
// layout but leaves the pixels empty.
int bytes_per_pixel(int layout) {
    switch (layout) {
    case PixelLayout::Gray8:
    case PixelLayout::Palette8: return 1;
    case PixelLayout::Gray16Be:
    case PixelLayout::Rgb555: return 2;
    case PixelLayout::Rgb24:
    case PixelLayout::Bgr24: return 3;
    case PixelLayout::Argb32:
    case PixelLayout::Rgba32Bytes: return 4;
    default: return 0;
    }
}

// Repeats the top three bits at the bottom so the range is filled: 31 becomes 248 | 7 = 255, 16
// becomes 128 | 4 = 132, and 0 stays 0.
uint16_t widen5(uint32_t v) { return uint16_t(v << 3 | v >> 2); }

}  // namespace

Decoded decode(int codec_id, const std::vector<uint8_t> &packet, int preset_width, int preset_height) {
    // Runs on every decode, so registration has to bear being repeated.
    codec_layer_register_all();
    Decoded d;
    const Codec *codec = codec_registry_find_decoder(codec_id);
    // With no decoder, or when opening fails below, result keeps its initial -1 and got stays
    // false.
    if (!codec) return d;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    // Has to precede the open call for decoders that take their size from the session. With the
    // default width of 0 nothing is set and the height is ignored.
    if (preset_width > 0) codec_session_set_dimensions(s, preset_width, preset_height);
    if (codec_session_open(s, codec) < 0) {
        std::free(s);
        return d;
    }
    const size_t n = packet.size();
    // A vector can own more memory than its size, which would hide a read past the end; this block
    // is exactly as long as the packet. An empty packet gets one byte so there is a real block to
    // point at, while the length passed on is still 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(exact.get(), packet.data(), n);
    Picture pic{};
    int got = 0;
    d.result = codec_session_decode_video(s, &pic, &got, exact.get(), int(n));
    d.got = got != 0;
    d.layout = s->pixel_layout;
    const int bpp = bytes_per_pixel(d.layout);
    if (d.result >= 0 && got && bpp) {
        // Read after the decode call, because the size comes from the packet for most formats and
        // may differ from the preset.
        const int w = s->width, h = s->height;
        d.rgba.width = w;
        d.rgba.height = h;
        // Only the Palette8 case reads through this pointer, where plane 1 holds 32-bit colours;
        // for other layouts it is left alone.
        const auto *palette = reinterpret_cast<const uint32_t *>(pic.planes[1]);
        for (int y = 0; y < h; y++) {
            // Rows are found by line size, which can exceed the pixels in a row, and only w * bpp
            // bytes are kept. The signed product also allows a negative line size.
            const uint8_t *row = pic.planes[0] + ptrdiff_t(y) * pic.line_sizes[0];
            d.plane0.insert(d.plane0.end(), row, row + size_t(w) * bpp);
            for (int x = 0; x < w; x++) {
                const uint8_t *p = row + size_t(x) * bpp;
                // Alpha starts opaque for the 8-bit layouts that carry none; Gray16Be replaces it
                // with 65535 to match its range.
                uint16_t v[4] = {0, 0, 0, 255};
                uint32_t word;
                switch (d.layout) {
                case PixelLayout::Gray8: v[0] = v[1] = v[2] = p[0]; break;
                case PixelLayout::Gray16Be: v[0] = v[1] = v[2] = uint16_t(p[0] << 8 | p[1]), v[3] = 65535; break;
                case PixelLayout::Rgb555: {
                    // The low byte comes first: bytes 00 7C make 0x7C00, whose top five bits are
                    // 31, so red widens to 255.
                    const uint32_t u = uint32_t(p[0] | p[1] << 8);
                    v[0] = widen5((u >> 10) & 31), v[1] = widen5((u >> 5) & 31), v[2] = widen5(u & 31);
                    break;
                }
                case PixelLayout::Rgb24: v[0] = p[0], v[1] = p[1], v[2] = p[2]; break;
                case PixelLayout::Bgr24: v[0] = p[2], v[1] = p[1], v[2] = p[0]; break;
                case PixelLayout::Rgba32Bytes: v[0] = p[0], v[1] = p[1], v[2] = p[2], v[3] = p[3]; break;
                case PixelLayout::Argb32:
                case PixelLayout::Palette8:
                    // Both layouts end up as a word with alpha in the top byte, then red, green
                    // and blue: 0x80102030 gives 16, 32, 48 and alpha 128. memcpy avoids reading a
                    // word through a byte pointer that may be unaligned.
                    if (d.layout == PixelLayout::Argb32) std::memcpy(&word, p, 4);
                    else word = palette[p[0]];
                    v[0] = (word >> 16) & 255, v[1] = (word >> 8) & 255, v[2] = word & 255, v[3] = word >> 24;
                    break;
                }
                d.rgba.px.insert(d.rgba.px.end(), v, v + 4);
            }
        }
    }
    // The pixels are already copied into d, so the result does not depend on pic's planes
    // outliving the session.
    codec_session_close(s);
    std::free(s);
    return d;
}

std::vector<uint8_t> encode(const char *codec_name, int layout, int width, int height,
                            const std::vector<uint8_t> &packed, std::string *error, int out_size) {
    // The shared encoder helper takes one value per byte of the pixel, in
    // R, G, B order for Bgr24.
    const int bpp = bytes_per_pixel(layout);
    // A Gray16Be pixel goes in as two samples of one byte each, so packed must hold width * height
    // * bpp bytes.
    image_test::Samples samples{width, height, bpp, std::vector<uint16_t>(packed.begin(), packed.end())};
    if (layout == PixelLayout::Bgr24)
        for (size_t i = 0; i + 2 < samples.values.size(); i += 3) std::swap(samples.values[i], samples.values[i + 2]);
    return image_test::encode(codec_name, samples, layout, 0, error, out_size);
}

Rgba magick_rgba(const std::string &path, int depth, std::string *error) {
    Rgba r;
    auto size = test_support::run({"/usr/bin/identify", "-format", "%w %h", path});
    if (size.status != 0 || std::sscanf(size.output.c_str(), "%d %d", &r.width, &r.height) != 2) {
        if (error) *error = "identify: " + size.messages;
        return {};
    }
    auto px = test_support::run({"/usr/bin/convert", path, "-auto-orient", "-depth", std::to_string(depth), "rgba:-"});
    // Requiring the exact byte count, 1768 for 17x13 at depth 16, lets the loop below index the
    // output without further checks.
    const size_t want = size_t(r.width) * r.height * 4 * (depth / 8);
    if (px.status != 0 || px.output.size() != want) {
        if (error) *error = "convert: " + px.messages + " (" + std::to_string(px.output.size()) + " bytes)";
        return {};
    }
    // Each char is made unsigned before use, since a byte of 0x80 or more could otherwise enter
    // the sample as a negative number.
    for (size_t i = 0; i < size_t(r.width) * r.height * 4; i++)
        r.px.push_back(depth == 16 ? uint16_t(uint8_t(px.output[2 * i]) << 8 | uint8_t(px.output[2 * i + 1]))
                                   : uint8_t(px.output[i]));
    return r;
}

Rgba netpbm_rgba(const std::string &command, const std::string &path, std::string *error) {
    // pamtopam turns whatever the tool writes into a PAM, so one header parser is enough. The
    // quotes keep spaces in path together, so path must not contain a single quote.
    auto res = test_support::run_bash(command + " '" + path + "' | pamtopam");
    Rgba r;
    const std::string &b = res.output;
    int depth = 0, maxval = 0;
    size_t pos = 0;
    if (res.status != 0 || b.compare(0, 3, "P7\n") != 0) {
        if (error) *error = command + ": " + res.messages;
        return {};
    }
    // Every line is tried against all four fields; sscanf leaves its target alone when the word
    // does not match, so TUPLTYPE and other lines pass unnoticed. When the loop ends, pos is at
    // the first sample byte.
    for (;;) {
        size_t end = b.find('\n', pos);
        if (end == std::string::npos) return {};
        std::string line = b.substr(pos, end - pos);
        pos = end + 1;
        std::sscanf(line.c_str(), "WIDTH %d", &r.width);
        std::sscanf(line.c_str(), "HEIGHT %d", &r.height);
        std::sscanf(line.c_str(), "DEPTH %d", &depth);
        std::sscanf(line.c_str(), "MAXVAL %d", &maxval);
        if (line == "ENDHDR") break;
    }
    // PAM samples take two bytes, high byte first, once maxval exceeds 255.
    const int bytes = maxval > 255 ? 2 : 1;
    const size_t n = size_t(r.width) * r.height;
    if (depth < 1 || depth > 4 || b.size() - pos < n * depth * bytes) {
        if (error) *error = command + ": short PAM";
        return {};
    }
    for (size_t i = 0; i < n; i++) {
        uint16_t s[4] = {};
        for (int c = 0; c < depth; c++) {
            const size_t at = pos + (i * depth + c) * bytes;
            s[c] = bytes == 2 ? uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])) : uint8_t(b[at]);
        }
        const uint16_t opaque = uint16_t(maxval);
        // One or two channels mean grey, spread over the three colours. Values keep the file's own
        // maxval, so a bitmap with maxval 1 gives 0, 1 and alpha 1; comparing with 8-bit pixels
        // needs a command that writes maxval 255.
        if (depth <= 2) r.px.insert(r.px.end(), {s[0], s[0], s[0], depth == 2 ? s[1] : opaque});
        else r.px.insert(r.px.end(), {s[0], s[1], s[2], depth == 4 ? s[3] : opaque});
    }
    return r;
}

std::vector<uint8_t> pattern(int width, int height, int channels, int seed) {
    // The standard fixes this generator's output, so equal arguments give equal samples on every
    // platform. Noise is drawn in loop order, so reordering the loops would change the pictures.
    std::mt19937 rng(uint32_t(seed * 7919 + width * 31 + height));
    std::vector<uint8_t> s(size_t(width) * height * channels);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < channels; c++) {
                // Blocks 5 wide and 3 high cycle through four kinds of content: with seed 0, pixel
                // (12,4) has 2 + 1 = 3 and is a run, while (15,4) wraps to 0 and is noise.
                const int band = (x / 5 + y / 3 + seed) % 4;
                int v;
                if (band == 0) v = int(rng() & 255);                // noise
                else if (band == 1) v = (x * 9 + y * 5 + c * 60);   // gradient
                else if (band == 2) v = 40 * c + 17;                // flat run
                else v = (c == 3) ? int(rng() % 2) * 255 : 255 - c; // runs, alpha on/off
                // Gradients wrap at 256: with seed 0, x 29, y 0 and channel 0 give 261, stored as
                // 5.
                s[(size_t(y) * width + x) * channels + c] = uint8_t(v);
            }
    return s;
}

bool write_pam(const std::string &path, int width, int height, int channels, const std::vector<uint8_t> &samples) {
    // Indexed by channel count, hence the blank first entry; channels must be 1 to 4.
    static const char *tuple[] = {"", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    std::string head = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
                       std::to_string(channels) + "\nMAXVAL 255\nTUPLTYPE " + tuple[channels] + "\nENDHDR\n";
    std::string bytes = head + std::string(samples.begin(), samples.end());
    return test_support::write_file(path, bytes);
}

Rgba to_rgba(int width, int height, int channels, const std::vector<uint8_t> &samples) {
    Rgba r{width, height, {}};
    for (size_t i = 0; i < size_t(width) * height; i++) {
        const uint8_t *p = &samples[i * channels];
        // The cast is required because the choice between a byte and 255 has type int, which a
        // braced list of 16-bit values does not accept.
        if (channels <= 2) r.px.insert(r.px.end(), {p[0], p[0], p[0], uint16_t(channels == 2 ? p[1] : 255)});
        else r.px.insert(r.px.end(), {p[0], p[1], p[2], uint16_t(channels == 4 ? p[3] : 255)});
    }
    return r;
}

std::string first_difference(const Rgba &a, const Rgba &b) {
    if (a.width != b.width || a.height != b.height)
        return "sizes " + std::to_string(a.width) + "x" + std::to_string(a.height) + " and " +
               std::to_string(b.width) + "x" + std::to_string(b.height);
    // Equal counts keep the loop below from indexing past the end of b.
    if (a.px.size() != b.px.size()) return "sample counts " + std::to_string(a.px.size()) + " and " + std::to_string(b.px.size());
    for (size_t i = 0; i < a.px.size(); i += 4)
        for (int c = 0; c < 4; c++)
            if (a.px[i + c] != b.px[i + c]) {
                const size_t p = i / 4;
                auto px = [&](const Rgba &r) {
                    return "(" + std::to_string(r.px[i]) + "," + std::to_string(r.px[i + 1]) + "," +
                           std::to_string(r.px[i + 2]) + "," + std::to_string(r.px[i + 3]) + ")";
                };
                // Gives column, then row: pixel 20 at width 17 is 3,1.
                return "pixel " + std::to_string(p % a.width) + "," + std::to_string(p / a.width) + ": " + px(a) +
                       " and " + px(b);
            }
    return "";
}

// Works on its own copy, so the caller's picture keeps its alpha.
Rgba opaque(Rgba r) {
    for (size_t i = 3; i < r.px.size(); i += 4) r.px[i] = 255;
    return r;
}

}  // namespace still_test
