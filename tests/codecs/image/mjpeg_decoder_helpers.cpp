/*
 * Builds synthetic pictures, writes and reads them as PNM for command-line tools, and runs JPEG
 * packets through an in-process decoder session. A decode call copies the visible planes out of
 * the session's picture, to_rgb turns them into interleaved samples, and psnr compares those with
 * a reference raster. Splitting a JPEG at its markers and joining the pieces again lets a test
 * edit single segments in between. The session lives as long as its Decoder, so state left by one
 * packet can affect the next.
 */
#include "codecs/image/mjpeg_decoder_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/mjpeg_decoder.h"
#include "util/memory.h"

namespace mjpegtest {

Raster test_picture(int width, int height, int channels, uint32_t seed) {
    Raster r{width, height, channels, std::vector<uint8_t>((size_t)width * height * channels)};
    uint32_t state = seed * 2654435761u + 12345;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            state = state * 1664525u + 1013904223u;
            // The top five bits give 0 to 31, so the noise runs from -16 to 15. One value serves
            // all channels of a pixel.
            const int noise = (int)(state >> 27) - 16;
            for (int c = 0; c < channels; c++) {
                double v = 128 + 90 * std::sin((x * (c + 1) + y * 0.7) * 0.11) + 40 * std::cos(y * 0.05 * (c + 2));
                // Tiles of 13 by 11 pixels do not line up with 8x8 blocks, so their edges fall at
                // varying places inside them. With three channels, remainders 3 and 4 invert none.
                if (((x / 13) + (y / 11)) % 5 == c) v = 255 - v;  // hard edges
                v += noise;
                r.samples[((size_t)y * width + x) * channels + c] = (uint8_t)std::clamp((int)v, 0, 255);
            }
        }
    }
    return r;
}

std::string to_pnm(const Raster &r) {
    std::string s = (r.channels == 3 ? "P6\n" : "P5\n") + std::to_string(r.width) + " " + std::to_string(r.height) +
                    "\n255\n";
    s.append(reinterpret_cast<const char *>(r.samples.data()), r.samples.size());
    return s;
}

bool parse_pnm(const std::string &bytes, Raster *out) {
    int w = 0, h = 0, max = 0, n = 0;
    char kind[3] = {};
    // %n is not counted in sscanf's result, hence 4. It stores the offset just past the maximum
    // value, and one whitespace byte follows: "P5\n4 2\n255\n" gives n = 10, with samples from
    // byte 11.
    if (std::sscanf(bytes.c_str(), "%2s %d %d %d%n", kind, &w, &h, &max, &n) != 4 || max != 255) return false;
    const int channels = std::strcmp(kind, "P6") == 0 ? 3 : std::strcmp(kind, "P5") == 0 ? 1 : 0;
    if (!channels) return false;
    const size_t size = (size_t)w * h * channels;
    // Too few samples fail before *out is touched; bytes beyond the samples are ignored.
    if (bytes.size() < (size_t)n + 1 + size) return false;
    out->width = w;
    out->height = h;
    out->channels = channels;
    out->samples.assign(bytes.begin() + n + 1, bytes.begin() + n + 1 + (std::ptrdiff_t)size);
    return true;
}

bool sh(const std::string &command) { return std::system(command.c_str()) == 0; }

Decoder::Decoder(int container_width, int container_height, const Codec *codec, const std::string &extra_data,
                 uint32_t flags)
    : extra_(extra_data) {
    s_ = codec_session_alloc_for_type(MediaType::Video);
    const Codec *c = codec ? codec : &mjpeg_decoder;
    s_->codec_id = c->id;
    s_->coded_width = s_->width = container_width;
    s_->coded_height = s_->height = container_height;
    s_->flags = flags;
    if (!extra_.empty()) {
        // Points into the member copy, since the caller's string may be a temporary.
        s_->extra_data = reinterpret_cast<uint8_t *>(extra_.data());
        s_->extra_data_size = (int)extra_.size();
    }
    if (codec_session_open(s_, c) != 0) {
        memory_free(s_);
        // A null session marks the failed open for decode and the destructor.
        s_ = nullptr;
    }
}

Decoder::~Decoder() {
    if (!s_) return;
    codec_session_close(s_);
    memory_free(s_);
}

Decoded Decoder::decode(const std::string &packet) {
    Decoded d;
    if (!s_) {
        // Differs from the -1 that tests expect for a refused packet, so a session that never
        // opened cannot pass as a refusal.
        d.result = -1000;
        return d;
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size() ? packet.size() : 1]);
    std::memcpy(exact.get(), packet.data(), packet.size());
    Picture picture{};
    d.result = codec_session_decode_video(s_, &picture, &d.got, exact.get(), (int)packet.size());
    // Success without a picture is possible, as after the first field of a pair; the planes then
    // stay empty.
    if (d.result < 0 || !d.got) return d;
    d.layout = s_->pixel_layout;
    d.width = s_->width;
    d.height = s_->height;
    const PixelLayoutInfo *info = pixel_layout_info(d.layout);
    if (!info) return d;
    d.chroma_shift_x = info->chroma_shift_x;
    d.chroma_shift_y = info->chroma_shift_y;
    // Planar YUV and 8-bit grey pictures only; the others keep no planes here.
    const bool yuv = info->colour_type == ColourType::Yuv || info->colour_type == ColourType::FullRangeYuv;
    d.planes = d.layout == PixelLayout::Gray8 ? 1 : yuv && info->channel_count == 3 ? 3 : 0;
    for (int c = 0; c < d.planes; c++) {
        // Negating around the arithmetic shift rounds up: width 37 with shift 1 gives -37 >> 1 =
        // -19, so 19 chroma columns.
        const int w = c ? -((-d.width) >> d.chroma_shift_x) : d.width;
        const int h = c ? -((-d.height) >> d.chroma_shift_y) : d.height;
        d.plane[c].resize((size_t)w * h);
        // Row by row, because a line size may differ from the visible width.
        for (int y = 0; y < h; y++)
            std::memcpy(&d.plane[c][(size_t)y * w], picture.planes[c] + (std::ptrdiff_t)y * picture.line_sizes[c],
                        (size_t)w);
    }
    return d;
}

// Needs one or three planes; a Decoded with none has no samples to index.
Raster to_rgb(const Decoded &d) {
    Raster r{d.width, d.height, d.planes == 1 ? 1 : 3, {}};
    r.samples.resize((size_t)d.width * d.height * r.channels);
    if (d.planes == 1) {
        r.samples = d.plane[0];
        return r;
    }
    // JFIF YCbCr to RGB in 16-bit fixed point, rounded as integer decoders do.
    auto fix = [](double v) { return (int)(v * 65536 + 0.5); };
    const int cw = -((-d.width) >> d.chroma_shift_x);
    for (int y = 0; y < d.height; y++) {
        for (int x = 0; x < d.width; x++) {
            const int Y = d.plane[0][(size_t)y * d.width + x];
            // Neighbouring pixels share a chroma sample: with shift 1, x = 4 and x = 5 both read
            // column 2.
            const size_t ci = (size_t)(y >> d.chroma_shift_y) * cw + (x >> d.chroma_shift_x);
            const int cb = d.plane[1][ci] - 128, cr = d.plane[2][ci] - 128;
            // Adding 32768, half of 65536, rounds to nearest: cr = 4 gives 91881 * 4 + 32768 =
            // 400292, and >> 16 makes 6, where 5.6 would otherwise truncate to 5.
            const int R = Y + ((fix(1.40200) * cr + 32768) >> 16);
            const int G = Y + ((-fix(0.34414) * cb - fix(0.71414) * cr + 32768) >> 16);
            const int B = Y + ((fix(1.77200) * cb + 32768) >> 16);
            uint8_t *p = &r.samples[((size_t)y * d.width + x) * 3];
            p[0] = (uint8_t)std::clamp(R, 0, 255);
            p[1] = (uint8_t)std::clamp(G, 0, 255);
            p[2] = (uint8_t)std::clamp(B, 0, 255);
        }
    }
    return r;
}

double psnr(const Raster &a, const Raster &b) {
    // A mismatch in shape returns -1, which fails any positive threshold.
    if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.samples.empty()) return -1;
    double sum = 0;
    for (size_t i = 0; i < a.samples.size(); i++) {
        const double e = (double)a.samples[i] - b.samples[i];
        sum += e * e;
    }
    // Identical pictures would divide by zero below.
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * (double)a.samples.size() / sum);
}

std::vector<Segment> split_segments(const std::string &jpeg) {
    std::vector<Segment> out;
    size_t i = 0;
    while (i + 1 < jpeg.size()) {
        // Bytes that start no marker, including 0xFF fill bytes, are dropped between segments.
        if ((uint8_t)jpeg[i] != 0xFF || (uint8_t)jpeg[i + 1] == 0 || (uint8_t)jpeg[i + 1] == 0xFF) {
            i++;
            continue;
        }
        const int marker = (uint8_t)jpeg[i + 1];
        size_t next = i + 2;
        const bool standalone = marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7);
        if (!standalone && next + 2 <= jpeg.size())
            next += ((size_t)(uint8_t)jpeg[next] << 8) | (uint8_t)jpeg[next + 1];
        // For SOS, next already lies past the scan header, so the search starts in the coded data
        // and keeps restart markers within the same segment.
        if (marker == 0xDA || (marker >= 0xD0 && marker <= 0xD7)) {
            // Entropy-coded data runs up to a marker other than stuffing or a restart.
            while (next + 1 < jpeg.size() &&
                   !((uint8_t)jpeg[next] == 0xFF && (uint8_t)jpeg[next + 1] != 0 &&
                     !((uint8_t)jpeg[next + 1] >= 0xD0 && (uint8_t)jpeg[next + 1] <= 0xD7)))
                next++;
        }
        // A length field may point past the end; clamping keeps the segment to the bytes present
        // and ends the loop.
        next = std::min(next, jpeg.size());
        out.push_back({marker, jpeg.substr(i, next - i)});
        i = next;
    }
    return out;
}

// Only the bytes are written: changing a Segment's marker field has no effect, and length fields
// are not recomputed after an edit.
std::string join_segments(const std::vector<Segment> &segments) {
    std::string s;
    for (const Segment &g : segments) s += g.bytes;
    return s;
}

}  // namespace mjpegtest
