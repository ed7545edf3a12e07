/*
 * Codes and decodes JPEG-LS through the CharLS C API and makes reproducible test pictures for both
 * directions. A picture passes through source_index on the way in and on the way out, so the same
 * mapping moves samples between the pixel-interleaved Image and CharLS's buffer. The coder calls
 * run as a chain on one error code: the first failure skips the remaining steps, the coder is
 * destroyed, and then the failure is turned into text. Samples of more than 8 bits take two bytes
 * in those buffers, others one.
 */
#include "charls_helpers.h"

#include <charls/charls.h>

#include <random>

namespace charls_test {

namespace {

// Sample order of CharLS's buffers: planes one after the other without
// interleaving, pixel-interleaved for line and sample interleaving (CharLS
// converts lines itself). The index into the pixel-interleaved samples.
size_t source_index(const Image &im, int interleave, size_t i) {
    const size_t c = (size_t)im.components, plane = (size_t)im.width * (size_t)im.height;
    if (c == 1 || interleave != 0) return i;
    // Here i runs through whole planes, so i / plane is the component and i % plane the pixel.
    // With 2x2 pixels of 3 components, i = 5 is pixel 1 of component 1 and maps to 1 * 3 + 1 = 4.
    return (i % plane) * c + i / plane;
}

std::string message(charls_jpegls_errc e) { return charls_get_error_message(e); }
bool ok(charls_jpegls_errc e) { return static_cast<int>(e) == 0; }

}  // namespace

// The samples must number width * height * components, since the buffer is sized from them and the
// frame info from the dimensions. On failure *out may already hold the zeroed work buffer, so
// callers must go by the return value.
bool encode(const Image &im, const EncodeOptions &o, std::vector<uint8_t> *out, std::string *error) {
    charls_jpegls_encoder *enc = charls_jpegls_encoder_create();
    if (!enc) {
        *error = "charls_jpegls_encoder_create failed";
        return false;
    }
    const size_t count = im.samples.size();
    const bool wide = im.bits > 8;
    std::vector<uint8_t> buffer(count * (wide ? 2 : 1));
    for (size_t i = 0; i < count; i++) {
        const uint16_t v = im.samples[source_index(im, o.interleave, i)];
        if (wide)
            reinterpret_cast<uint16_t *>(buffer.data())[i] = v;
        else
            buffer[i] = (uint8_t)v;
    }
    charls_frame_info info{(uint32_t)im.width, (uint32_t)im.height, im.bits, im.components};
    charls_jpegls_pc_parameters pc{o.max_value, o.t1, o.t2, o.t3, o.reset};
    charls_jpegls_errc e = charls_jpegls_encoder_set_frame_info(enc, &info);
    if (ok(e)) e = charls_jpegls_encoder_set_near_lossless(enc, o.near);
    // One component has nothing to interleave, so the option is ignored for it, just as
    // source_index ignores it.
    if (ok(e) && im.components > 1)
        e = charls_jpegls_encoder_set_interleave_mode(enc, (charls_interleave_mode)o.interleave);
    if (ok(e))
        e = charls_jpegls_encoder_set_encoding_options(
            enc, o.preset_segment ? charls_encoding_options::include_pc_parameters_jai : charls_encoding_options::none);
    // One nonzero field is enough to pass the whole set; the fields left at 0 go along as 0 and
    // stand for defaults.
    if (ok(e) && (o.max_value || o.t1 || o.t2 || o.t3 || o.reset))
        e = charls_jpegls_encoder_set_preset_coding_parameters(enc, &pc);
    size_t size = 0;
    // The estimate depends on the frame info, so it has to come after that is set.
    if (ok(e)) e = charls_jpegls_encoder_get_estimated_destination_size(enc, &size);
    if (ok(e)) {
        // CharLS writes straight into *out, which therefore must not be resized until the encoder
        // is done; the cut to the written length comes last.
        out->assign(size + 1024, 0);
        e = charls_jpegls_encoder_set_destination_buffer(enc, out->data(), out->size());
    }
    if (ok(e)) e = charls_jpegls_encoder_encode_from_buffer(enc, buffer.data(), buffer.size(), 0);
    size_t written = 0;
    if (ok(e)) e = charls_jpegls_encoder_get_bytes_written(enc, &written);
    charls_jpegls_encoder_destroy(enc);
    if (!ok(e)) {
        *error = "CharLS encode: " + message(e);
        return false;
    }
    out->resize(written);
    return true;
}

// The output parameters are written on success alone; a failure sets just *error.
bool decode(const std::vector<uint8_t> &stream, Image *out, int *near, int *interleave, std::string *error) {
    charls_jpegls_decoder *dec = charls_jpegls_decoder_create();
    if (!dec) {
        *error = "charls_jpegls_decoder_create failed";
        return false;
    }
    charls_frame_info info{};
    charls_interleave_mode mode = charls_interleave_mode::none;
    int32_t near_value = 0;
    size_t size = 0;
    std::vector<uint8_t> buffer;
    charls_jpegls_errc e = charls_jpegls_decoder_set_source_buffer(dec, stream.data(), stream.size());
    // The header has to be read before the queries below, which report what it held.
    if (ok(e)) e = charls_jpegls_decoder_read_header(dec);
    if (ok(e)) e = charls_jpegls_decoder_get_frame_info(dec, &info);
    if (ok(e)) e = charls_jpegls_decoder_get_near_lossless(dec, 0, &near_value);
    if (ok(e)) e = charls_jpegls_decoder_get_interleave_mode(dec, &mode);
    if (ok(e)) e = charls_jpegls_decoder_get_destination_size(dec, 0, &size);
    if (ok(e)) {
        buffer.resize(size);
        e = charls_jpegls_decoder_decode_to_buffer(dec, buffer.data(), buffer.size(), 0);
    }
    charls_jpegls_decoder_destroy(dec);
    if (!ok(e)) {
        *error = "CharLS decode: " + message(e);
        return false;
    }
    out->width = (int)info.width;
    out->height = (int)info.height;
    out->components = info.component_count;
    out->bits = info.bits_per_sample;
    // The new dimensions and component count must be in *out by now, because source_index reads
    // them from there in the loop.
    const size_t count = (size_t)out->width * out->height * out->components;
    out->samples.assign(count, 0);
    const bool wide = out->bits > 8;
    for (size_t i = 0; i < count; i++)
        out->samples[source_index(*out, (int)mode, i)] =
            wide ? reinterpret_cast<const uint16_t *>(buffer.data())[i] : buffer[i];
    *near = near_value;
    *interleave = (int)mode;
    return true;
}

// The same arguments give the same picture, since the generator is seeded here and drawn from in a
// fixed order.
Image make_image(int width, int height, int components, int bits, Content content, uint32_t seed) {
    Image im;
    im.width = width;
    im.height = height;
    im.components = components;
    im.bits = bits;
    im.samples.resize((size_t)width * height * components);
    std::mt19937 rng(seed);
    const int max_value = (1 << bits) - 1;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < components; c++) {
                int v = 0;
                switch (content) {
                case Content::Noise: v = (int)(rng() % (uint32_t)(max_value + 1)); break;
                case Content::Gradient:
                    // The product is taken in 64 bits because 16-bit samples in a large picture
                    // would overflow an int. For 8 bits, a 4x4 picture and x = y = 3, component 0
                    // gets 255 * 12 / 25 = 122.
                    v = (int)((int64_t)max_value * (x * (c + 1) + y * (3 - c)) / ((width + height) * 3 + 1));
                    break;
                // At 8 bits the components get 42, 85 and 127, so swapped components show up even
                // in a flat picture.
                case Content::Flat: v = (max_value / 3) * (c + 1) / 2; break;
                case Content::Mixed: {
                    // Flat bands (runs), ramps and a noisy patch with small noise on the ramps.
                    const int band = (y / 5 + x / 7) % 3;
                    // Bands are tiles 7 wide and 5 high: (0,0) is in band 0, (7,0) and (0,5) are
                    // in band 1.
                    if (band == 0)
                        v = max_value / 2;
                    else if (band == 1)
                        v = (int)((int64_t)max_value * ((x + c * 5) % 64) / 63) + (int)(rng() % 3) - 1;
                    else
                        v = (int)(rng() % (uint32_t)(max_value + 1));
                    break;
                }
                }
                // The ramp reaches both 0 and max_value, and its noise of -1 to 1 can step just
                // outside, so 8-bit values of -1 and 256 are clamped here.
                im.samples[((size_t)y * width + x) * components + c] = (uint16_t)(v < 0 ? 0 : v > max_value ? max_value : v);
            }
    return im;
}

}  // namespace charls_test
