/*
 * Runs a single encode or decode through a codec session of its own and converts between
 * pixel-interleaved samples and the planes codecs work on. Both directions register the codecs,
 * look one up, open a session, make one call, then close and free the session. Encoding also
 * checks that the input plane is unchanged. Decoding copies the picture out before the session
 * goes away, so the results own their data.
 */
#include "image_codec_helpers.h"

#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"

// Both helpers call this on each use, so it must bear being called repeatedly.
void codec_layer_register_all();

namespace image_test {

std::vector<uint8_t> encode(const char *codec_name, const Samples &im, int layout, int predictor,
                            std::string *error, int out_size) {
    codec_layer_register_all();
    const Codec *codec = codec_registry_find_encoder_by_name(codec_name);
    if (!codec) {
        *error = std::string("no encoder ") + codec_name;
        return {};
    }
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->pixel_layout = layout;
    s->lossless_predictor = predictor;
    s->time_base = Ratio{1, 25};
    codec_session_set_dimensions(s, im.width, im.height);
    // A session that failed to open is freed without being closed; once open, it is closed first
    // and freed after.
    if (codec_session_open(s, codec) < 0) {
        *error = "open failed";
        std::free(s);
        return {};
    }
    const int bytes = layout == PixelLayout::Gray16Native ? 2 : 1;
    const int line = im.width * im.components * bytes + 5;  // rows with padding
    std::vector<uint8_t> plane((size_t)line * im.height, 0xAB);
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++)
            for (int c = 0; c < im.components; c++) {
                // Samples are given in R, G, B order, so for Bgr24 byte 0 of a pixel takes
                // component 2, the blue one.
                const int src_c = layout == PixelLayout::Bgr24 ? 2 - c : c;
                const uint16_t v = im.values[((size_t)y * im.width + x) * im.components + src_c];
                uint8_t *p = plane.data() + (size_t)y * line + ((size_t)x * im.components + c) * bytes;
                // The row length is odd for 16-bit samples (width * 2 + 5), so every second row
                // starts at an odd offset and the sample is copied as bytes.
                if (bytes == 2)
                    std::memcpy(p, &v, 2);
                else
                    *p = (uint8_t)v;
            }
    // The copy takes in the padding, so a write beyond the end of a row is noticed too.
    const std::vector<uint8_t> before = plane;
    Picture pic{};
    pic.planes[0] = plane.data();
    pic.line_sizes[0] = line;
    // A given out_size becomes the exact buffer size, which lets tests try the encoder's limit;
    // otherwise there is room for twice the padded picture and more.
    std::vector<uint8_t> out(out_size > 0 ? (size_t)out_size
                                          : (size_t)line * im.height * 2 + CODEC_MIN_VIDEO_OUTPUT_SIZE);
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

// A missing decoder or a failed open returns with ok false and result still 0, so ok is what tells
// failure.
Decoded decode(int codec_id, const std::vector<uint8_t> &packet) {
    codec_layer_register_all();
    Decoded d;
    const Codec *codec = codec_registry_find_decoder(codec_id);
    if (!codec) return d;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    if (codec_session_open(s, codec) < 0) {
        std::free(s);
        return d;
    }
    std::vector<uint8_t> padded(packet);
    // Zero bytes follow the packet for decoders that read ahead, but the size passed on is still
    // that of the packet.
    padded.resize(packet.size() + 64, 0);
    Picture pic{};
    int got = 0;
    d.result = codec_session_decode_video(s, &pic, &got, padded.data(), (int)packet.size());
    if (d.result >= 0 && got) {
        d.ok = true;
        d.width = s->width;
        d.height = s->height;
        d.layout = s->pixel_layout;
        const bool wide = d.layout == PixelLayout::Gray16Native;
        if (pixel_layout_info(d.layout) && pic.planes[1] && pic.planes[2] && d.layout != PixelLayout::Argb32) {
            int sx = 0, sy = 0;
            pixel_layout_chroma_shift(d.layout, &sx, &sy);
            for (int c = 0; c < 3; c++) {
                // Negating before and after the shift rounds up: width 5 with shift 1 gives -(-5
                // >> 1) = 3, so an odd last column keeps its chroma sample.
                const int w = c ? -((-d.width) >> sx) : d.width, h = c ? -((-d.height) >> sy) : d.height;
                d.plane_width[c] = w;
                d.plane_height[c] = h;
                for (int y = 0; y < h; y++)
                    d.planes[c].insert(d.planes[c].end(), pic.planes[c] + (ptrdiff_t)y * pic.line_sizes[c],
                                       pic.planes[c] + (ptrdiff_t)y * pic.line_sizes[c] + w);
            }
        }
        // Layouts other than these two give one sample per pixel from plane 0, so for planar YUV
        // samples holds the luma.
        const int per_pixel = (d.layout == PixelLayout::Rgb24 || d.layout == PixelLayout::Argb32) ? 3 : 1;
        d.samples.width = d.width;
        d.samples.height = d.height;
        d.samples.components = per_pixel;
        for (int y = 0; y < d.height; y++) {
            // The signed product keeps rows right when the line size is negative, as for a picture
            // stored bottom up.
            const uint8_t *row = pic.planes[0] + (ptrdiff_t)y * pic.line_sizes[0];
            for (int x = 0; x < d.width; x++)
                for (int c = 0; c < per_pixel; c++) {
                    uint16_t v;
                    if (wide)
                        std::memcpy(&v, row + 2 * x, 2);
                    else if (d.layout == PixelLayout::Argb32)
                        v = row[4 * x + 2 - c];  // bytes B, G, R of the native word
                    else
                        v = row[x * per_pixel + c];
                    d.samples.values.push_back(v);
                }
        }
    }
    codec_session_close(s);
    std::free(s);
    return d;
}

}  // namespace image_test
