/*
 * Turns one packet into R, G, B, A bytes through a decoder session, and one source picture into a
 * file through an encoder session, so that tests can compare codecs byte for byte with other
 * programs. Both directions look up the codec, open a session, make a single call and release the
 * session. row_bytes and pixel hold what is known about layouts and serve decoded and source
 * pictures alike, so a new layout needs a case in both. The input pictures come from a seeded
 * generator, and make_sources derives its files from that in a folder that later calls for the
 * same size reuse.
 */
#include "still_image_helpers.h"

#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "support/test_files.h"

void codec_layer_register_all();

namespace still_image {

namespace {

// Reorders the word into bytes with alpha last: 0x80112233 gives 11 22 33 80.
void append_rgba(std::vector<uint8_t> &v, uint32_t argb) {
    v.push_back(uint8_t(argb >> 16));
    v.push_back(uint8_t(argb >> 8));
    v.push_back(uint8_t(argb));
    v.push_back(uint8_t(argb >> 24));
}

// Bytes of plane 0 that belong to the picture, without line padding. One-bit rows round up, so 17
// pixels take 3 bytes. For Planar420 this counts luma alone, and -1 marks a layout that decode
// then reports as no picture.
int row_bytes(int layout, int width) {
    switch (layout) {
    case PixelLayout::MonoZeroBlack:
    case PixelLayout::MonoZeroWhite: return (width + 7) >> 3;
    case PixelLayout::Gray8:
    case PixelLayout::Palette8: return width;
    case PixelLayout::Gray16Be:
    case PixelLayout::Gray16Native:
    case PixelLayout::Rgb555:
    case PixelLayout::Rgb565: return 2 * width;
    case PixelLayout::Rgb24:
    case PixelLayout::Bgr24: return 3 * width;
    case PixelLayout::Argb32: return 4 * width;
    case PixelLayout::Planar420: return width;
    default: return -1;
    }
}

// One pixel of a packed row as 0xAARRGGBB.
uint32_t pixel(int layout, const uint8_t *row, int x, const uint32_t *palette) {
    auto grey = [](uint32_t g) { return 0xFF000000u | g << 16 | g << 8 | g; };
    switch (layout) {
    // The leftmost pixel is the highest bit: x = 9 reads bit 6 of row[1].
    case PixelLayout::MonoZeroBlack: return ((row[x >> 3] >> (7 - (x & 7))) & 1) ? grey(255) : grey(0);
    case PixelLayout::MonoZeroWhite: return ((row[x >> 3] >> (7 - (x & 7))) & 1) ? grey(0) : grey(255);
    case PixelLayout::Gray8:
    case PixelLayout::Planar420: return grey(row[x]);
    case PixelLayout::Palette8: return palette ? palette[row[x]] : 0;
    // Divides by 257 with rounding, because 255 x 257 = 65535: the sample 65535 gives 255, 128
    // gives 0 and 129 gives 1.
    case PixelLayout::Gray16Be: return grey(((row[2 * x] << 8 | row[2 * x + 1]) + 128) / 257);
    case PixelLayout::Gray16Native: {
        uint16_t v;
        std::memcpy(&v, row + 2 * x, 2);
        return grey((v + 128u) / 257u);
    }
    case PixelLayout::Rgb555:
    case PixelLayout::Rgb565: {
        uint16_t v;
        std::memcpy(&v, row + 2 * x, 2);
        const bool six = layout == PixelLayout::Rgb565;
        const uint32_t r = six ? v >> 11 : (v >> 10) & 31, g = six ? (v >> 5) & 63 : (v >> 5) & 31, b = v & 31;
        // The top bits are repeated below the field so that full scale stays full scale: 31
        // becomes 248 + 7 = 255, and a six-bit 63 becomes 252 + 3 = 255.
        const uint32_t g8 = six ? (g << 2 | g >> 4) : (g << 3 | g >> 2);
        return 0xFF000000u | (r << 3 | r >> 2) << 16 | g8 << 8 | (b << 3 | b >> 2);
    }
    case PixelLayout::Rgb24:
        return 0xFF000000u | uint32_t(row[3 * x]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x + 2];
    case PixelLayout::Bgr24:
        return 0xFF000000u | uint32_t(row[3 * x + 2]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x];
    case PixelLayout::Argb32: {
        uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        return v;
    }
    default: return 0;
    }
}

}  // namespace

// ok stays false unless the call succeeds, hands out a picture and leaves a layout that row_bytes
// knows. If the decoder is not found or does not open, result keeps its 0, so a negative result
// comes from the decode call itself.
Image decode(int codec_id, const std::vector<uint8_t> &packet) {
    codec_layer_register_all();
    Image d;
    const Codec *codec = codec_registry_find_decoder(codec_id);
    if (!codec) return d;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    if (codec_session_open(s, codec) < 0) {
        std::free(s);
        return d;
    }
    std::vector<uint8_t> padded(packet);
    // The call below passes the unpadded size, so the 64 extra bytes never count as data.
    padded.resize(packet.size() + 64, 0);
    Picture pic{};
    int got = 0;
    d.result = codec_session_decode_video(s, &pic, &got, padded.data(), (int)packet.size());
    const int bytes = row_bytes(s->pixel_layout, s->width);
    if (d.result >= 0 && got && bytes > 0) {
        d.ok = true;
        d.width = s->width;
        d.height = s->height;
        d.layout = s->pixel_layout;
        uint32_t palette[256];
        // The palette is 256 native 32-bit words in plane 1. For other layouts the array stays
        // unset, and pixel does not read it then.
        if (d.layout == PixelLayout::Palette8) std::memcpy(palette, pic.planes[1], sizeof palette);
        for (int y = 0; y < d.height; y++) {
            const uint8_t *row = pic.planes[0] + (ptrdiff_t)y * pic.line_sizes[0];
            d.raw.insert(d.raw.end(), row, row + bytes);
            for (int x = 0; x < d.width; x++) append_rgba(d.rgba, pixel(d.layout, row, x, palette));
        }
        // Adds the two chroma planes to raw after the luma rows. Halves round down, so a width of
        // 17 gives 8 bytes per row. The rgba bytes show luma alone, as grey.
        if (d.layout == PixelLayout::Planar420)
            for (int c = 1; c < 3; c++)
                for (int y = 0; y < d.height / 2; y++) {
                    const uint8_t *row = pic.planes[c] + (ptrdiff_t)y * pic.line_sizes[c];
                    d.raw.insert(d.raw.end(), row, row + d.width / 2);
                }
    }
    // The pixels have been copied by now, so the returned Image does not depend on the session's
    // buffers.
    codec_session_close(s);
    std::free(s);
    return d;
}

std::vector<uint8_t> encode(const char *codec_name, const Source &src, uint32_t flags, std::string *error,
                            int out_size) {
    codec_layer_register_all();
    const Codec *codec = codec_registry_find_encoder_by_name(codec_name);
    if (!codec) {
        *error = std::string("no encoder ") + codec_name;
        return {};
    }
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->pixel_layout = src.layout;
    s->flags |= flags;
    s->time_base = Ratio{1, 25};
    codec_session_set_dimensions(s, src.width, src.height);
    if (codec_session_open(s, codec) < 0) {
        *error = "open failed";
        std::free(s);
        return {};
    }
    // Rows with padding after them, so that a wrong stride shows.
    const int bytes = row_bytes(src.layout, src.width);
    // A 17-pixel row of 3-byte pixels takes 51 bytes but starts 58 after the last one. An encoder
    // that ignores line_sizes picks up the 0xA5 filler.
    const int line = bytes + 7;
    std::vector<uint8_t> plane((size_t)line * src.height, 0xA5);
    for (int y = 0; y < src.height; y++)
        std::memcpy(plane.data() + (size_t)y * line, src.plane.data() + (size_t)y * bytes, (size_t)bytes);
    std::vector<uint8_t> palette(1024, 0), chroma[2];
    Picture pic{};
    pic.planes[0] = plane.data();
    pic.line_sizes[0] = line;
    if (src.layout == PixelLayout::Palette8) {
        std::memcpy(palette.data(), src.palette.data(), std::min<size_t>(1024, src.palette.size() * 4));
        pic.planes[1] = palette.data();
        pic.line_sizes[1] = 4;
    }
    if (src.layout == PixelLayout::Planar420)
        for (int c = 0; c < 2; c++) {
            chroma[c] = src.chroma[c];
            pic.planes[1 + c] = chroma[c].data();
            pic.line_sizes[1 + c] = src.width / 2;
        }
    // Snapshot, padding included, to detect an encoder that writes into plane 0.
    const std::vector<uint8_t> before = plane;
    // A positive out_size sets the exact buffer size, so a test can offer too little room.
    // Otherwise it is twice the padded plane plus the codec minimum.
    std::vector<uint8_t> out(out_size > 0 ? (size_t)out_size
                                          : (size_t)line * src.height * 2 + CODEC_MIN_VIDEO_OUTPUT_SIZE);
    const int n = codec_session_encode_video(s, out.data(), (int)out.size(), &pic);
    codec_session_close(s);
    std::free(s);
    if (n <= 0) {
        *error = "encode returned " + std::to_string(n);
        return {};
    }
    if (plane != before) {
        *error = "the encoder changed its input picture";
        return {};
    }
    out.resize((size_t)n);
    return out;
}

std::vector<uint8_t> rgba_of(const Source &src) {
    std::vector<uint8_t> v;
    const int bytes = row_bytes(src.layout, src.width);
    for (int y = 0; y < src.height; y++)
        for (int x = 0; x < src.width; x++)
            append_rgba(v, pixel(src.layout, src.plane.data() + (size_t)y * bytes, x, src.palette.data()));
    return v;
}

std::vector<uint8_t> slurp(const std::string &path) { return test_support::read_file(path); }

std::vector<uint8_t> magick_rgba(const std::string &path) {
    const std::string out = path + ".rgba";
    if (test_support::shell("/usr/bin/convert '" + path + "' -depth 8 rgba:'" + out + "' 2>/dev/null") != 0)
        return {};
    return test_support::read_file(out);
}

std::vector<uint8_t> pattern_rgb(int w, int h, unsigned seed) {
    std::vector<uint8_t> v((size_t)w * h * 3);
    uint32_t r = seed * 2654435761u + 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                // Advances for smooth pixels too, so the noise depends on the position in the
                // picture and on its width. Unsigned wrap-around makes the sequence the same
                // everywhere.
                r = r * 1103515245u + 12345u;
                // Smooth areas on the left (the predicting filters win), noise on the right.
                const int smooth = (x * 255 / (w > 1 ? w - 1 : 1) + y * 7 + c * 40) & 255;
                // With w = 17, columns 0 to 7 are smooth and 8 to 16 noise; with w = 1 the whole
                // picture is noise. The upper bits of r are taken because the low bits of such a
                // generator repeat quickly.
                v[((size_t)y * w + x) * 3 + c] = uint8_t(x < w / 2 ? smooth : (r >> 16));
            }
    return v;
}

// Source files every fixture is made from, written once per size.
std::string make_sources(int w, int h) {
    const std::string dir = test_support::temp_path("png_" + std::to_string(w) + "x" + std::to_string(h));
    // An existing folder is taken as complete and nothing in it is rewritten.
    if (test_support::shell("test -d " + dir) == 0) return dir;
    test_support::shell("mkdir -p " + dir);
    const std::vector<uint8_t> rgb = pattern_rgb(w, h, 7);
    auto header = [&](const char *magic, int maxval) {
        return std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
               std::to_string(maxval) + "\n";
    };
    std::string ppm = header("P6", 255);
    ppm.append(rgb.begin(), rgb.end());
    test_support::write_file(dir + "/rgb.ppm", ppm);
    // Grey of every PNG depth: maxval 1, 3, 15, 255 and 65535.
    for (int bits : {1, 2, 4, 8, 16}) {
        const int max = (1 << bits) - 1;
        std::string pgm = header("P5", max);
        for (size_t i = 0; i < rgb.size(); i += 3) {
            // Red and green form one 16-bit value, scaled to max: 32768 with max 3 gives 98304 /
            // 65535 = 1. The largest product, 65535 x 65535, still fits in 32 unsigned bits.
            const uint32_t v = (uint32_t(rgb[i]) * 256 + rgb[i + 1]) * max / 65535;
            if (bits == 16) pgm.push_back(char(v >> 8));
            pgm.push_back(char(v));
        }
        test_support::write_file(dir + "/grey" + std::to_string(bits) + ".pgm", pgm);
    }
    // Few-colour pictures (netpbm makes palettes of 1, 2, 4 and 8 bits from them).
    for (int colours : {2, 4, 16, 200}) {
        std::string p = header("P6", 255);
        for (size_t i = 0; i < rgb.size(); i += 3) {
            const uint32_t k = (rgb[i] * 31u + rgb[i + 2]) % colours;
            // k stays below colours, and 255 - k differs for each k, so different k give different
            // colours.
            p.push_back(char(k * 53));
            p.push_back(char(255 - k));
            p.push_back(char(k * 7 + 3));
        }
        test_support::write_file(dir + "/colours" + std::to_string(colours) + ".ppm", p);
    }
    std::string alpha = header("P5", 255);
    for (size_t i = 0; i < rgb.size(); i += 3) alpha.push_back(char(rgb[i + 1] ^ rgb[i + 2]));
    test_support::write_file(dir + "/alpha.pgm", alpha);
    // Alpha of only three levels, for palettes with transparency.
    std::string few = header("P5", 255);
    // The levels are 0, 127 and 254.
    for (size_t i = 0; i < rgb.size(); i += 3) few.push_back(char((rgb[i] % 3) * 127));
    test_support::write_file(dir + "/alpha3.pgm", few);
    return dir;
}

long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return (long)i;
    return a.size() == b.size() ? -1 : (long)n;
}

}  // namespace still_image
