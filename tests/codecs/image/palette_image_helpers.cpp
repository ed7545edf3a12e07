/*
 * Drives one named codec through a fresh session per call and returns plain vectors that tests
 * compare with ImageMagick's output. On the decoding side, packets go in one after another and
 * each picture handed out is widened to R, G, B, A bytes, with palette indices or 16-bit samples
 * kept beside them. On the encoding side, a copy of the source is wrapped in a picture, and its
 * planes are compared with the source afterwards to catch an encoder that writes into its input.
 * Both sides register the codecs before looking one up by name.
 */
#include "palette_image_helpers.h"

#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "support/test_files.h"

// Runs at the start of every decode and encode, so it has to tolerate repeated calls.
void codec_layer_register_all();

namespace palette_image_test {

namespace {

// Takes size and layout from d, so the caller sets those first. Indices and grey samples are
// appended, not overwritten, so they must be empty on entry. A layout outside the switch leaves
// all four channels zero.
void to_rgba(const Picture &pic, Decoded *d, bool palette_alpha) {
    const int w = d->width, h = d->height;
    d->rgba.assign(size_t(w) * h * 4, 0);
    const auto *palette = reinterpret_cast<const uint32_t *>(pic.planes[1]);
    for (int y = 0; y < h; y++) {
        const uint8_t *row = pic.planes[0] + ptrdiff_t{y} * pic.line_sizes[0];
        for (int x = 0; x < w; x++) {
            uint8_t *o = &d->rgba[(size_t(y) * w + x) * 4];
            uint32_t argb = 0;
            switch (d->layout) {
            case PixelLayout::Palette8:
                d->indices.push_back(row[x]);
                argb = palette[row[x]];
                // TIFF palettes carry no alpha: opaque.
                if (!palette_alpha) argb |= 0xFF000000u;
                break;
            case PixelLayout::Rgb24:
                argb = 0xFF000000u | uint32_t{row[3 * x]} << 16 | uint32_t{row[3 * x + 1]} << 8 | row[3 * x + 2];
                break;
            // The pixel is a 32-bit word in machine byte order with alpha on top; memcpy reads it
            // without requiring an aligned address.
            case PixelLayout::Argb32: memcpy(&argb, row + 4 * x, 4); break;
            case PixelLayout::Gray16Be: {
                const uint16_t v = static_cast<uint16_t>(row[2 * x] << 8 | row[2 * x + 1]);
                d->grey16.push_back(v);
                // Only the high byte survives in the RGBA view: 0xAB12 becomes 0xFFABABAB. The
                // full sample stays in grey16.
                argb = 0xFF000000u | (v >> 8) * 0x010101u;
                break;
            }
            // The leftmost pixel is the top bit. For x = 10 this reads byte 1 and shifts by 5; a
            // set bit is white.
            case PixelLayout::MonoZeroBlack: argb = row[x / 8] >> (7 - x % 8) & 1 ? 0xFFFFFFFFu : 0xFF000000u; break;
            default: break;
            }
            o[0] = static_cast<uint8_t>(argb >> 16);
            o[1] = static_cast<uint8_t>(argb >> 8);
            o[2] = static_cast<uint8_t>(argb);
            o[3] = static_cast<uint8_t>(argb >> 24);
        }
    }
}

}  // namespace

// result and got describe the last packet, whereas pixels and size stay from the last picture
// handed out. An unknown decoder or a failed open returns the defaults, with got false and layout
// -1.
Decoded decode(const char *decoder, const std::vector<std::vector<uint8_t>> &packets) {
    codec_layer_register_all();
    Decoded d;
    const Codec *codec = codec_registry_find_decoder_by_name(decoder);
    if (!codec) return d;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    if (codec_session_open(s, codec) < 0) {
        std::free(s);
        return d;
    }
    for (const auto &packet : packets) {
        // Exactly the packet's bytes on the heap, so that the sanitizer sees
        // any read past them.
        std::vector<uint8_t> copy(packet);
        Picture pic{};
        int got = 0;
        d.result = codec_session_decode_video(s, &pic, &got, copy.empty() ? nullptr : copy.data(),
                                              static_cast<int>(copy.size()));
        d.got = d.result >= 0 && got;
        if (d.got) {
            d.width = s->width;
            d.height = s->height;
            d.layout = s->pixel_layout;
            // to_rgba appends to these two, so a second picture would otherwise follow the first
            // one's samples.
            d.indices.clear();
            d.grey16.clear();
            to_rgba(pic, &d, std::strcmp(decoder, "gif") == 0);
        }
    }
    codec_session_close(s);
    std::free(s);
    return d;
}

std::vector<uint8_t> encode(const char *encoder, const Source &source, int compression_level, std::string *error,
                            int out_size, bool bit_exact) {
    codec_layer_register_all();
    const Codec *codec = codec_registry_find_encoder_by_name(encoder);
    if (!codec) {
        *error = std::string("no encoder ") + encoder;
        return {};
    }
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    // The session is configured before it is opened, so the encoder's open sees layout, size and
    // flags.
    s->pixel_layout = source.layout;
    s->compression_level = compression_level;
    s->time_base = Ratio{1, 25};
    if (bit_exact) s->flags |= CodecFlag::BitExact;
    codec_session_set_dimensions(s, source.width, source.height);
    if (codec_session_open(s, codec) < 0) {
        *error = "open failed";
        std::free(s);
        return {};
    }
    // The encoder gets pointers into this copy, which leaves source untouched as the reference for
    // the comparison below.
    Source copy = source;
    Picture pic{};
    for (int p = 0; p < 3; p++) {
        pic.planes[p] = copy.planes[p].empty() ? nullptr : copy.planes[p].data();
        pic.line_sizes[p] = copy.line_sizes[p];
    }
    if (source.layout == PixelLayout::Palette8) {
        // Palette8 colours live in the palette array, not in planes[1], so the pointer set by the
        // loop is replaced.
        pic.planes[1] = reinterpret_cast<uint8_t *>(copy.palette);
        pic.line_sizes[1] = 4;
    }
    // By default 8 bytes per pixel plus 16384: a 17x13 picture gets 221 * 8 + 16384 = 18152 bytes.
    std::vector<uint8_t> out(out_size > 0 ? size_t(out_size) : size_t(source.width) * source.height * 8 + 16384);
    // Small buffers go straight to the encoder: the session call refuses
    // them before it would see them.
    const int n = out_size > 0 ? codec->encode(s, out.data(), out_size, &pic)
                               : codec_session_encode_video(s, out.data(), static_cast<int>(out.size()), &pic);
    codec_session_close(s);
    std::free(s);
    if (n <= 0) {
        *error = "encode returned " + std::to_string(n);
        return {};
    }
    for (int p = 0; p < 3; p++)
        if (copy.planes[p] != source.planes[p]) {
            *error = "the encoder changed its input picture";
            return {};
        }
    out.resize(size_t(n));
    return out;
}

// Depends on n and seed alone, so a failure can be reproduced. The unsigned arithmetic wraps by
// definition.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        // The top four bits decide: values 0 to 4 of 16 repeat the previous byte. The first byte
        // has no predecessor and always takes r.
        const uint8_t r = static_cast<uint8_t>(x >> 16);
        // Stretches of one value now and then.
        v[i] = (x >> 28) < 5 && i ? v[i - 1] : r;
    }
    return v;
}

bool sh(const std::string &script, std::string *messages) {
    const test_support::RunResult r = test_support::run_bash(script);
    if (messages) *messages = r.messages;
    return r.status == 0;
}

std::vector<uint8_t> magick_rgba(const std::string &path) {
    const test_support::RunResult r = test_support::run_bash("/usr/bin/convert '" + path + "[0]' -depth 8 rgba:-");
    if (r.status != 0) return {};
    return std::vector<uint8_t>(r.output.begin(), r.output.end());
}

std::vector<uint16_t> magick_grey16(const std::string &path) {
    const test_support::RunResult r =
        test_support::run_bash("/usr/bin/convert '" + path + "[0]' -depth 16 -endian MSB gray:-");
    if (r.status != 0) return {};
    std::vector<uint16_t> v(r.output.size() / 2);
    // The uint8_t casts stop sign extension where char is signed: bytes 0x12 0x80 must give
    // 0x1280, not 0xFF80.
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<uint16_t>(uint8_t(r.output[2 * i]) << 8 | uint8_t(r.output[2 * i + 1]));
    return v;
}

}  // namespace palette_image_test
