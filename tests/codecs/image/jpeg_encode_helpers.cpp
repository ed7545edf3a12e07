/*
 * Builds synthetic planar pictures, runs them through encoders behind the codec session API, and
 * brings the output of three decoders into forms that can be compared by PSNR. Both encode entry
 * points share one runner, which opens a session, feeds the pictures in order and gathers one
 * packet for each. Decoded pictures have their row padding stripped on the way out, so two
 * pictures of the same size can be compared byte by byte. The external decoders work on files:
 * each writes its output beside the JPEG and reads it back.
 */
#include "jpeg_encode_helpers.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "codecs/codec_list.h"
#include "support/test_files.h"
#include "util/memory.h"

namespace jpeg_test {

namespace {

// The limits are tested before rounding, so lround only sees 0 to 255. Halves round away from
// zero: 84.5 gives 85.
uint8_t clamp8(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// Mixes the bits by xor-shifts and multiplications that wrap modulo 2^32. It keeps no state, so
// the same position and picture index give the same grain in every run.
uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

Yuv empty_yuv(int width, int height, int chroma_w, int chroma_h) {
    Yuv y;
    y.width = width;
    y.height = height;
    y.chroma_w = chroma_w;
    y.chroma_h = chroma_h;
    // Widening one factor first makes the multiplication run in size_t rather than int. resize
    // also fills the planes with zeros.
    y.planes[0].resize(size_t(width) * height);
    y.planes[1].resize(size_t(chroma_w) * chroma_h);
    y.planes[2].resize(size_t(chroma_w) * chroma_h);
    return y;
}

// The result borrows the planes of y, so y must outlive it. The const_cast is there because
// Picture holds non-const pointers.
Picture picture_of(const Yuv &y, int64_t pts) {
    Picture p{};
    for (int k = 0; k < 3; k++) {
        p.planes[k] = const_cast<uint8_t *>(y.planes[k].data());
        p.line_sizes[k] = k ? y.chroma_w : y.width;
    }
    p.pts = pts;
    return p;
}

// Goes row by row because a codec's line size may be larger than the visible width, while Yuv rows
// are packed.
Yuv copy_out(const Picture &p, int width, int height, int chroma_w, int chroma_h) {
    Yuv y = empty_yuv(width, height, chroma_w, chroma_h);
    for (int k = 0; k < 3; k++) {
        const int w = k ? chroma_w : width, h = k ? chroma_h : height;
        for (int r = 0; r < h; r++)
            std::memcpy(y.planes[k].data() + size_t(r) * w, p.planes[k] + ptrdiff_t(r) * p.line_sizes[k], size_t(w));
    }
    return y;
}

// A failure stops the run and sets error, but packets made before it stay in the result, so
// callers must check error and not just packets.
template <typename MakePicture>
EncodeResult run_encoder(const Codec *codec, int width, int height, int32_t layout, size_t count,
                         const std::function<void(CodecSession *)> &setup, MakePicture make, bool keep_reconstruction) {
    EncodeResult result;
    codec_layer_register_all();
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->width = s->coded_width = width;
    s->height = s->coded_height = height;
    s->pixel_layout = layout;
    s->time_base = Ratio{1, 25};
    // Runs after the defaults and before the open, so setup can override the size, layout or time
    // base set above.
    if (setup) setup(s);
    if (codec_session_open(s, codec) < 0) {
        result.error = "open failed";
        memory_free(s);
        return result;
    }
    int sx = 1, sy = 1;
    pixel_layout_chroma_shift(layout, &sx, &sy);
    // Eight bytes a pixel plus 64 KiB, so that headers fit even for tiny pictures: 16x16 gives
    // 2048 + 65536 = 67584 bytes.
    std::vector<uint8_t> buffer(size_t(width) * height * 8 + (1 << 16));
    for (size_t i = 0; i < count; i++) {
        Picture p = make(i);
        // A fixed quantiser is taken from each picture's quality.
        if (s->flags & CodecFlag::FixedQuality) p.quality = s->fixed_quality;
        // Zero counts as a failure too: every picture must yield its packet at once, so an encoder
        // that holds pictures back cannot be run here.
        const int n = codec_session_encode_video(s, buffer.data(), int(buffer.size()), &p);
        if (n <= 0) {
            result.error = "encode failed at picture " + std::to_string(i);
            break;
        }
        result.packets.emplace_back(buffer.begin(), buffer.begin() + n);
        // The pointer is followed only when keep_reconstruction is set. A codec whose private
        // state is another type must be run with false.
        const auto *state = static_cast<const MpegVideoState *>(s->private_state);
        // Chroma sizes round up, so a width of 17 with a shift of 1 gives (17 + 1) >> 1 = 9
        // samples.
        if (keep_reconstruction && state->this_picture_ref)
            result.reconstructions.push_back(copy_out(state->this_picture_ref->picture, width, height,
                                                      (width + (1 << sx) - 1) >> sx, (height + (1 << sy) - 1) >> sy));
    }
    (void)codec_session_close(s);
    memory_free(s);
    return result;
}

}  // namespace

Yuv make_scene(int width, int height, bool chroma_422, int index, int grain) {
    Yuv y = empty_yuv(width, height, (width + 1) / 2, chroma_422 ? height : (height + 1) / 2);
    const double t = index * 0.7;
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++) {
            // The waves alone stay within 35 to 185, and the edges below raise the top to 230, so
            // a grain of up to 25 is never clipped.
            double v = 110 + 50 * std::sin(c / 13.0 + t) * std::cos(r / 17.0) + 25 * std::sin((c + 2 * r) / 3.1);
            // Blocks of 24x20 samples, every third one brighter along both axes. The pattern moves
            // three samples left with each index, which gives successive pictures motion.
            if (((c + index * 3) / 24 + r / 20) % 3 == 0) v += 45;  // hard edges
            // Grain 4 takes the hash modulo 9, giving 0 to 8, and subtracts 4 for -4 to 4. The
            // cast to int comes before the subtraction so that it can go negative.
            if (grain) v += int(hash(uint32_t(r * 7919 + c + index * 104729)) % (2 * grain + 1)) - grain;
            y.planes[0][size_t(r) * width + c] = clamp8(v);
        }
    for (int r = 0; r < y.chroma_h; r++)
        for (int c = 0; c < y.chroma_w; c++) {
            // The offset flips every eight rows, which puts horizontal edges into the chroma as
            // well.
            y.planes[1][size_t(r) * y.chroma_w + c] = clamp8(128 + 40 * std::sin(c / 9.0 + t) + (r % 16 < 8 ? 10 : -10));
            y.planes[2][size_t(r) * y.chroma_w + c] = clamp8(128 + 45 * std::cos(r / 7.0 - t) - c % 5);
        }
    return y;
}

EncodeResult encode_pictures(const Codec *codec, int32_t layout, const std::vector<Yuv> &pictures,
                             const std::function<void(CodecSession *)> &setup) {
    // The first picture is read just below, so an empty list must return here; it gives no packets
    // and no error.
    if (pictures.empty()) return {};
    // The size comes from the first picture alone. The others must match it, and their chroma must
    // fit layout, as the planes are handed over unchecked. The final true means codec must keep an
    // MpegVideoState as its private state.
    return run_encoder(
        codec, pictures[0].width, pictures[0].height, layout, pictures.size(), setup,
        [&](size_t i) { return picture_of(pictures[i], int64_t(i)); }, true);
}

EncodeResult encode_rgb(const Codec *codec, int width, int height, const std::vector<std::vector<uint32_t>> &pictures,
                        const std::function<void(CodecSession *)> &setup) {
    return run_encoder(
        codec, width, height, PixelLayout::Argb32, pictures.size(), setup,
        [&](size_t i) {
            Picture p{};
            // Borrowed, not copied: each picture must hold width * height words, which the encoder
            // reads in the machine's byte order.
            p.planes[0] = reinterpret_cast<uint8_t *>(const_cast<uint32_t *>(pictures[i].data()));
            p.line_sizes[0] = width * 4;
            p.pts = int64_t(i);
            return p;
        },
        false);
}

bool our_decode(const std::vector<uint8_t> &packet, int width, int height, Decoded *out, std::string *error) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder(CodecIdentifier::Mjpeg);
    // *error is left untouched here, so a caller tells a missing decoder from a failed decode by
    // passing in an empty string.
    if (!decoder) return false;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    bool ok = false;
    if (codec_session_open(s, decoder) < 0) {
        *error = "decoder open failed";
    } else {
        Picture p{};
        int got = 0;
        const int n = codec_session_decode_video(s, &p, &got, packet.data(), int(packet.size()));
        if (n < 0 || !got) {
            *error = "decode failed (" + std::to_string(n) + ")";
        } else if (s->width != width || s->height != height) {
            *error = "decoded size " + std::to_string(s->width) + "x" + std::to_string(s->height);
        } else {
            // out is written only once the size has matched. Either words or yuv is filled, and
            // the other keeps what it held before.
            out->layout = s->pixel_layout;
            if (s->pixel_layout == PixelLayout::Argb32) {
                out->words.resize(size_t(width) * height);
                for (int r = 0; r < height; r++)
                    std::memcpy(out->words.data() + size_t(r) * width, p.planes[0] + ptrdiff_t(r) * p.line_sizes[0],
                                size_t(width) * 4);
            } else {
                // Every layout other than Argb32 is taken as three planes of one byte a sample.
                int sx = 1, sy = 1;
                pixel_layout_chroma_shift(s->pixel_layout, &sx, &sy);
                out->yuv = copy_out(p, width, height, (width + (1 << sx) - 1) >> sx, (height + (1 << sy) - 1) >> sy);
            }
            ok = true;
        }
        (void)codec_session_close(s);
    }
    memory_free(s);
    return ok;
}

bool gstreamer_decode(const std::string &jpeg_path, bool chroma_422, int width, int height, Yuv *out,
                      std::string *error) {
    // jpegdec hands 4:2:2 pictures out as I420 too (chroma rows averaged).
    (void)chroma_422;
    const std::string raw = jpeg_path + ".gst.yuv";
    const auto r = test_support::run({"gst-launch-1.0", "-q", "filesrc", "location=" + jpeg_path, "!", "jpegdec", "!",
                                      "video/x-raw,format=I420", "!", "filesink", "location=" + raw});
    if (r.status != 0) {
        *error = "gst-launch failed: " + r.messages;
        return false;
    }
    const auto bytes = test_support::read_file(raw);
    // GStreamer's I420 rows start at multiples of four bytes, and the luma
    // plane takes an even number of rows.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    // A 17x9 picture has luma rows of 20 bytes and 10 of them, and chroma rows of 12 bytes and 5
    // of them: 200 + 2 * 60 = 320 bytes.
    const int ys = (width + 3) & ~3, cs = (cw + 3) & ~3;
    const int luma_rows = (height + 1) & ~1;
    const size_t need = size_t(ys) * luma_rows + 2 * size_t(cs) * ch;
    // The copy below trusts these strides, so the size must match exactly; this also catches
    // output of more than one picture.
    if (bytes.size() != need) {
        *error = "jpegdec gave " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(need);
        return false;
    }
    *out = empty_yuv(width, height, cw, ch);
    const uint8_t *src = bytes.data();
    for (int k = 0; k < 3; k++) {
        const int w = k ? cw : width, h = k ? ch : height, stride = k ? cs : ys;
        for (int r = 0; r < h; r++) std::memcpy(out->planes[k].data() + size_t(r) * w, src + size_t(r) * stride, size_t(w));
        // Steps over the padding row as well: with an odd height, advancing by h would start the
        // first chroma plane one row early.
        src += size_t(stride) * (k ? ch : luma_rows);
    }
    return true;
}

bool djpeg_rgb(const std::string &jpeg_path, std::vector<uint8_t> *rgb, int *width, int *height,
               std::string *messages, const std::string &options) {
    const std::string ppm = jpeg_path + ".ppm";
    // The shell splits options into separate arguments, so several switches can be given in one
    // string.
    const auto r = test_support::run_bash("djpeg " + options + " -ppm -outfile " + ppm + " " + jpeg_path);
    *messages = r.messages;
    if (r.status != 0) return false;
    const auto bytes = test_support::read_file(ppm);
    int w = 0, h = 0, maxval = 0, consumed = 0;
    // %n stores the characters consumed but is not counted in the return value, so three
    // conversions mean success.
    if (std::sscanf(reinterpret_cast<const char *>(bytes.data()), "P6 %d %d %d%n", &w, &h, &maxval, &consumed) != 3)
        return false;
    const size_t body = size_t(w) * h * 3;
    // The extra byte is the single whitespace after the maximum value. A 2x2 picture needs 10
    // header characters, 1 separator and 12 body bytes.
    if (bytes.size() < body + size_t(consumed) + 1) return false;
    rgb->assign(bytes.end() - long(body), bytes.end());
    *width = w;
    *height = h;
    return true;
}

std::vector<uint8_t> to_rgb(const Yuv &p) {
    std::vector<uint8_t> rgb(size_t(p.width) * p.height * 3);
    // Chroma is expected at full or half width, rounded up: 9 samples for a width of 17 count as
    // halved, since 18 >= 17 and 9 < 17.
    const int xs = p.chroma_w * 2 >= p.width && p.chroma_w < p.width ? 1 : 0;
    const int ys = p.chroma_h < p.height ? 1 : 0;
    for (int r = 0; r < p.height; r++)
        for (int c = 0; c < p.width; c++) {
            const double y = p.planes[0][size_t(r) * p.width + c];
            // Replicates the nearest sample without smoothing: columns 0 and 1 both read chroma
            // column 0.
            const size_t ci = size_t(r >> ys) * p.chroma_w + (c >> xs);
            const double cb = p.planes[1][ci] - 128.0, cr = p.planes[2][ci] - 128.0;
            uint8_t *o = &rgb[(size_t(r) * p.width + c) * 3];
            // With y 100, Cb 128 and Cr 178, this gives R 170, G 64 and B 100.
            o[0] = clamp8(y + 1.40200 * cr);
            o[1] = clamp8(y - 0.34414 * cb - 0.71414 * cr);
            o[2] = clamp8(y + 1.77200 * cb);
        }
    return rgb;
}

Yuv from_rgb(const std::vector<uint8_t> &rgb, int width, int height) {
    // Chroma is converted and rounded at full size first and averaged afterwards; swapping the two
    // steps would change the rounding.
    Yuv full = empty_yuv(width, height, width, height);
    for (size_t i = 0; i < size_t(width) * height; i++) {
        const double r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
        full.planes[0][i] = clamp8(0.29900 * r + 0.58700 * g + 0.11400 * b);
        full.planes[1][i] = clamp8(-0.16874 * r - 0.33126 * g + 0.5 * b + 128);
        // Pure red gives 127.5 + 128 = 255.5 here, which clamp8 holds at 255.
        full.planes[2][i] = clamp8(0.5 * r - 0.41869 * g - 0.08131 * b + 128);
    }
    Yuv out = empty_yuv(width, height, (width + 1) / 2, (height + 1) / 2);
    out.planes[0] = full.planes[0];
    for (int k = 1; k < 3; k++)
        for (int r = 0; r < out.chroma_h; r++)
            for (int c = 0; c < out.chroma_w; c++) {
                int sum = 0, n = 0;
                for (int dy = 0; dy < 2; dy++)
                    for (int dx = 0; dx < 2; dx++) {
                        const int y = 2 * r + dy, x = 2 * c + dx;
                        // With odd sizes the last block hangs over the edge, so only samples
                        // inside the picture count. Its top left one is always inside, so n is
                        // never zero.
                        if (y < height && x < width) sum += full.planes[k][size_t(y) * width + x], n++;
                    }
                // Adding n / 2 rounds to nearest: a sum of 10 over 4 samples gives 12 / 4 = 3.
                out.planes[k][size_t(r) * out.chroma_w + c] = uint8_t((sum + n / 2) / n);
            }
    return out;
}

double psnr(const uint8_t *a, const uint8_t *b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; i++) {
        const double d = double(a[i]) - b[i];
        se += d * d;
    }
    // Identical or empty input would divide by zero below, so 99 stands for a perfect match. A
    // difference of 1 in every sample gives about 48.1.
    if (se == 0 || n == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    // Different sizes score 0, so a test that asks for a minimum PSNR fails instead of reading
    // past the shorter buffer.
    if (a.size() != b.size()) return 0;
    return psnr(a.data(), b.data(), a.size());
}

// Joining the planes weights each by its sample count: in 4:2:0, luma makes up about two thirds of
// the result.
double psnr(const Yuv &a, const Yuv &b) {
    std::vector<uint8_t> x, y;
    for (int k = 0; k < 3; k++) {
        x.insert(x.end(), a.planes[k].begin(), a.planes[k].end());
        y.insert(y.end(), b.planes[k].begin(), b.planes[k].end());
    }
    return psnr(x, y);
}

}  // namespace jpeg_test
