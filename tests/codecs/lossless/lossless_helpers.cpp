/*
 * Makes test pictures, runs them through a codec's encoder and decoder sessions, and reports the
 * first byte where two pictures differ. make_frame() fills packed planes sized by plane_size(),
 * encode() copies each picture into padded lines and collects one packet per picture, decode()
 * turns packets back into packed planes, and compare() checks the result. Encoding and decoding
 * each open a session of their own, so the decoder knows only what the caller hands over: codec,
 * dimensions, extra data, bits per sample and packets.
 */
#include "lossless_helpers.h"

#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "util/memory.h"

void codec_layer_register_all();

namespace lossless_test {

// Argb32 is a single plane of 4 bytes a pixel. In the other layouts plane 0 keeps the full size
// and the rest are divided by the chroma shifts, rounding up: negating before and after the shift
// turns rounding down into rounding up, so width 5 with shift 1 gives -((-5) >> 1) = 3.
void plane_size(int layout, int width, int height, int plane, int *bytes, int *rows) {
    if (layout == PixelLayout::Argb32) {
        *bytes = 4 * width;
        *rows = height;
        return;
    }
    int sx = 0, sy = 0;
    if (plane) pixel_layout_chroma_shift(layout, &sx, &sy);
    *bytes = -((-width) >> sx);
    *rows = -((-height) >> sy);
}

// The bytes depend on nothing but the arguments, so a failing case can be repeated from its
// layout, size and seed.
Frame make_frame(int layout, int width, int height, unsigned seed) {
    Frame f;
    f.width = width;
    f.height = height;
    f.layout = layout;
    f.plane_count = layout == PixelLayout::Argb32 ? 1 : 3;
    uint32_t r = seed * 2654435761u + 12345;
    for (int p = 0; p < f.plane_count; p++) {
        int bytes, rows;
        plane_size(layout, width, height, p, &bytes, &rows);
        f.planes[p].resize(size_t(bytes) * rows);
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < bytes; x++) {
                // Stepped for every byte, even in zones that ignore it, so the noise at a position
                // does not depend on which patterns came before it.
                r = r * 1664525u + 1013904223u;
                uint8_t v;
                // Splits the plane into 4 columns and 3 bands, and the seed moves the patterns
                // along. With seed 0, column 3 of band 1 gives (3 + 1) % 4 = 0, the gradient.
                const int zone = (x * 4 / (bytes ? bytes : 1) + y * 3 / (rows ? rows : 1) + int(seed)) % 4;
                if (zone == 0)
                    v = uint8_t(x * 3 + y * 5 + p * 40 + seed);  // gradient
                else if (zone == 1)
                    v = uint8_t(100 + p + seed);  // flat
                else if (zone == 2)
                    v = uint8_t(r >> 24);  // noise
                else
                    v = uint8_t(((x / 3 + y / 2) & 1) ? 250 : 5 + (r >> 29));  // hard edges
                f.planes[p][size_t(y) * bytes + x] = v;
            }
    }
    return f;
}

namespace {

// A picture over the frame's rows, each line padded with 9 bytes of 0xA5.
struct PaddedPicture {
    std::vector<uint8_t> storage[3];
    Picture picture{};
    explicit PaddedPicture(const Frame &f) {
        for (int p = 0; p < f.plane_count; p++) {
            int bytes, rows;
            plane_size(f.layout, f.width, f.height, p, &bytes, &rows);
            // Rounds up to a multiple of 16 with at least 9 spare bytes: 7 bytes give (7 + 24) &
            // ~15 = 16, while 8 bytes give 32. Code that mistakes the line size for the row width
            // then picks up 0xA5 bytes.
            const int line = (bytes + 9 + 15) & ~15;
            storage[p].assign(size_t(line) * rows + 16, 0xA5);
            for (int y = 0; y < rows; y++)
                std::memcpy(storage[p].data() + size_t(y) * line, f.planes[p].data() + size_t(y) * bytes,
                            size_t(bytes));
            // Points into this object's own storage, so the object must outlive every use of the
            // picture.
            picture.planes[p] = storage[p].data();
            picture.line_sizes[p] = line;
        }
    }
};

}  // namespace

// On an encoding error the packets made so far stay in the result beside the error text. A
// positive out_size replaces the computed output buffer size, which lets a test offer a buffer of
// its choosing.
Stream encode(const EncoderSettings &st, const std::vector<Frame> &frames, int out_size) {
    codec_layer_register_all();
    Stream out;
    const Codec *codec = codec_registry_find_encoder_by_name(st.name);
    if (!codec) {
        out.error = std::string("no encoder ") + st.name;
        return out;
    }
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->pixel_layout = st.layout;
    s->time_base = Ratio{1, 25};
    s->flags |= st.flags;
    s->flags2 |= st.flags2;
    s->lossless_predictor = st.predictor;
    s->context_set = st.context;
    s->coder_kind = st.coder;
    s->key_interval = st.key_interval;
    // A zero-terminated copy of the text. The session is given a bare pointer to it, so the vector
    // has to live as long as the session uses it.
    std::vector<char> stats(st.statistics_in.begin(), st.statistics_in.end());
    stats.push_back(0);
    if (!st.statistics_in.empty()) s->pass_statistics_in = stats.data();
    codec_session_set_dimensions(s, st.width, st.height);
    if (codec_session_open(s, codec) < 0) {
        out.error = "open failed";
        s->pass_statistics_in = nullptr;
        std::free(s);
        return out;
    }
    // Copied out here because the session is closed before the stream is returned.
    if (s->extra_data) out.extra_data.assign(s->extra_data, s->extra_data + s->extra_data_size);
    out.bits_per_sample = s->bits_per_sample;
    for (const Frame &f : frames) {
        PaddedPicture pic(f);
        std::vector<uint8_t> buf(out_size > 0 ? size_t(out_size)
                                              : size_t(f.width) * f.height * 12 + CODEC_MIN_VIDEO_OUTPUT_SIZE);
        const int n = codec_session_encode_video(s, buf.data(), int(buf.size()), &pic.picture);
        // A negative count is an error and must be caught before it is cast to size_t for the
        // resize below.
        if (n < 0) {
            out.error = "encode returned " + std::to_string(n);
            break;
        }
        buf.resize(size_t(n));
        out.packets.push_back(buf);
        // -1 marks a packet for which the session exposes no coded picture, keeping this list in
        // step with the packets.
        out.key.push_back(s->coded_picture ? s->coded_picture->is_key : -1);
        out.statistics.push_back(s->pass_statistics_out ? s->pass_statistics_out : "");
    }
    // The text belongs to the local vector, so the session gives up the pointer before it is
    // closed.
    s->pass_statistics_in = nullptr;
    codec_session_close(s);
    std::free(s);
    return out;
}

// Each packet adds one entry to results, but a frame is added only when a picture came out, so the
// two lists can differ in length. A failed packet does not stop the loop: the later ones still go
// to the same session.
Decoded decode(int codec_id, int width, int height, const std::vector<uint8_t> &extra_data, int bits_per_sample,
               const std::vector<std::vector<uint8_t>> &packets, const DecodeOptions &options) {
    codec_layer_register_all();
    Decoded d;
    const Codec *codec = codec_registry_find_decoder(codec_id);
    if (!codec) {
        d.error = "no decoder";
        return d;
    }
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    codec_session_set_dimensions(s, width, height);
    std::vector<uint8_t> extra(extra_data);
    // Zero bytes follow the data for readers that fetch ahead; the size given to the session
    // leaves them out.
    extra.resize(extra_data.size() + 16, 0);
    if (!extra_data.empty()) {
        s->extra_data = extra.data();
        s->extra_data_size = int(extra_data.size());
    }
    s->bits_per_sample = bits_per_sample;
    s->flags |= options.flags;
    s->cpu_feature_mask = options.cpu_feature_mask;
    s->band_ready = options.band_ready;
    if (codec_session_open(s, codec) < 0) {
        d.error = "open failed";
        std::free(s);
        return d;
    }
    for (const auto &packet : packets) {
        std::vector<uint8_t> padded(packet);
        // Same idea for packets: 64 zero bytes follow, and the call is told the real length.
        padded.resize(packet.size() + 64, 0);
        Picture pic{};
        int got = 0;
        const int r = codec_session_decode_video(s, &pic, &got, padded.data(), int(packet.size()));
        d.results.push_back(r);
        d.layout = s->pixel_layout;
        if (r < 0 || !got) continue;
        Frame f;
        // Size and layout come from the session after the call, not from the arguments, so
        // whatever the decoder set is what gets compared.
        f.width = s->width;
        f.height = s->height;
        f.layout = s->pixel_layout;
        f.plane_count = f.layout == PixelLayout::Argb32 ? 1 : 3;
        for (int p = 0; p < f.plane_count; p++) {
            int bytes, rows;
            plane_size(f.layout, f.width, f.height, p, &bytes, &rows);
            for (int y = 0; y < rows; y++) {
                // Rows are copied one at a time since the line size may exceed the row's bytes.
                // The signed product also allows a negative line size.
                const uint8_t *row = pic.planes[p] + ptrdiff_t(y) * pic.line_sizes[p];
                f.planes[p].insert(f.planes[p].end(), row, row + bytes);
            }
        }
        d.frames.push_back(f);
    }
    codec_session_close(s);
    std::free(s);
    return d;
}

// Size and layout are checked first because the positions reported below are worked out from a's
// geometry alone. The scan stops at the first difference in plane, then row order.
std::string compare(const Frame &a, const Frame &b) {
    if (a.width != b.width || a.height != b.height) return "sizes differ";
    if (a.layout != b.layout) return "layouts differ";
    for (int p = 0; p < a.plane_count; p++) {
        if (a.planes[p].size() != b.planes[p].size()) return "plane sizes differ";
        int bytes, rows;
        plane_size(a.layout, a.width, a.height, p, &bytes, &rows);
        for (size_t i = 0; i < a.planes[p].size(); i++) {
            // The fourth byte of an Argb32 pixel is not coded.
            if (a.layout == PixelLayout::Argb32 && i % 4 == 3) continue;
            // The reported x counts bytes, not pixels: in Argb32, x 5 is the second byte of pixel
            // 1.
            if (a.planes[p][i] != b.planes[p][i])
                return "plane " + std::to_string(p) + " differs at x " + std::to_string(i % bytes) + " y " +
                       std::to_string(i / bytes) + ": " + std::to_string(a.planes[p][i]) + " vs " +
                       std::to_string(b.planes[p][i]);
        }
    }
    return "";
}

}  // namespace lossless_test
