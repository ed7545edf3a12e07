/*
 * Draws a reproducible moving clip, runs it through an encoder session and a decoder session, and
 * measures how far two pictures differ. encode() copies each packed frame into a padded, strided
 * picture, codes it, and at once packs the session's coded picture as the reconstruction, which
 * decode()'s frames can be compared with sample by sample. Each call opens a session of its own,
 * with its settings placed before the open. Set-up failures come back as text in the result; a
 * packet that fails to decode leaves its negative code and the loop goes on.
 */
#include "glimmer_codec_helpers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"

void codec_layer_register_all();

namespace glimmer_test {

int plane_width(int width, int plane) { return plane ? width >> 1 : width; }
int plane_height(int height, int plane) { return plane ? height >> 1 : height; }

Frame make_clip_frame(int width, int height, int t, int plane_count) {
    Frame f;
    f.width = width;
    f.height = height;
    f.plane_count = plane_count;
    for (int p = 0; p < plane_count; p++) {
        // Shapes are worked out in luma coordinates: chroma sample 10 is drawn at luma position
        // 20, which keeps the planes' edges together.
        const int w = plane_width(width, p), h = plane_height(height, p), scale = p ? 2 : 1;
        f.planes[p].resize(size_t(w) * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Background panning slowly right, a disc moving down-left,
                // a textured square moving right by 1.5 samples a picture.
                const double X = x * scale + t * 0.75, Y = y * scale;
                double v = 96 + 50 * std::sin(X * 0.045) * std::cos(Y * 0.03) + p * 20;
                // At 176 x 144 the disc's centre is (105.6, 43.2) in picture 0 and (103.6, 44.45)
                // in picture 1, with a radius of 22.
                const double dx = x * scale - (width * 0.6 - t * 2.0), dy = y * scale - (height * 0.3 + t * 1.25);
                if (dx * dx + dy * dy < (width / 8.0) * (width / 8.0)) v = 200 - p * 40 + 10 * std::sin(dx * 0.3);
                const double sx = x * scale - (width * 0.15 + t * 1.5), sy = y * scale - height * 0.55;
                // Tested after the disc, so the square covers it where they meet.
                if (sx >= 0 && sx < width / 5.0 && sy >= 0 && sy < height / 4.0)
                    v = (((int(sx) >> 2) + (int(sy) >> 2)) & 1) ? 230 - p * 30 : 30 + p * 30;
                v += ((x * 7 + y * 13 + t * 3) % 5) - 2;  // a little grain
                f.planes[p][size_t(y) * w + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    }
    return f;
}

namespace {

// The picture's planes point into storage, so it is usable only while this object lives, and a
// copy would still point at the original's bytes.
struct PaddedPicture {
    std::vector<uint8_t> storage[3];
    Picture picture{};
    explicit PaddedPicture(const Frame &f) {
        for (int p = 0; p < f.plane_count; p++) {
            const int w = plane_width(f.width, p), h = plane_height(f.height, p);
            // At least 9 spare bytes a row, rounded up to 16: width 176 gives 192 and 88 gives
            // 112. With a line size unequal to the width, mixing up the two brings 0xA5 samples
            // into the picture.
            const int line = (w + 9 + 15) & ~15;
            storage[p].assign(size_t(line) * h + 16, 0xA5);
            for (int y = 0; y < h; y++)
                std::memcpy(storage[p].data() + size_t(y) * line, f.planes[p].data() + size_t(y) * w, size_t(w));
            picture.planes[p] = storage[p].data();
            picture.line_sizes[p] = line;
        }
    }
};

// Packs three planes whatever the source had and leaves plane_count at 3, so pic needs chroma
// planes for a grey clip too.
Frame frame_of(const Picture &pic, int width, int height) {
    Frame f;
    f.width = width;
    f.height = height;
    for (int p = 0; p < 3; p++) {
        const int w = plane_width(width, p), h = plane_height(height, p);
        for (int y = 0; y < h; y++) {
            const uint8_t *row = pic.planes[p] + ptrdiff_t(y) * pic.line_sizes[p];
            f.planes[p].insert(f.planes[p].end(), row, row + w);
        }
    }
    return f;
}

}  // namespace

Encoded encode(const Settings &st, const std::vector<Frame> &frames) {
    codec_layer_register_all();
    Encoded out;
    const Codec *codec = codec_registry_find_encoder_by_name("glimmer");
    if (!codec) {
        out.error = "no encoder";
        return out;
    }
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->pixel_layout = st.plane_count == 1 ? PixelLayout::Gray8 : PixelLayout::Planar420;
    s->time_base = Ratio{1, 25};
    s->flags |= st.flags;
    s->flags2 |= st.flags2;
    s->lossless_predictor = st.wavelet;
    s->key_interval = st.key_interval;
    s->compliance_level = st.compliance;
    s->reference_frames = st.references;
    s->scene_change_threshold = st.scene_change_threshold;
    if (st.motion_method) s->motion_search_method = st.motion_method;
    if (st.bit_rate) s->bit_rate = st.bit_rate;
    if (s->flags & CodecFlag::FixedQuality) s->fixed_quality = st.quality;
    // The session gets a bare pointer to this zero-terminated copy, so the vector has to outlive
    // its use, and the pointer is cleared before the session is closed or freed.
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
    for (const Frame &f : frames) {
        PaddedPicture pic(f);
        pic.picture.quality = st.quality_in_session_only ? 0 : st.quality;
        std::vector<uint8_t> buf(size_t(f.width) * f.height * 4 + CODEC_MIN_VIDEO_OUTPUT_SIZE);
        const int n = codec_session_encode_video(s, buf.data(), int(buf.size()), &pic.picture);
        if (n < 0) {
            out.error = "encode returned " + std::to_string(n);
            break;
        }
        // An empty output still adds a packet, which keeps packets, reconstructions and the other
        // lists on one index.
        buf.resize(size_t(n));
        out.packets.push_back(buf);
        out.reconstructions.push_back(frame_of(*s->coded_picture, f.width, f.height));
        out.key.push_back(s->coded_picture->is_key);
        out.picture_types.push_back(pic.picture.picture_type);
        if (s->pass_statistics_out) out.statistics += s->pass_statistics_out;
    }
    s->pass_statistics_in = nullptr;
    codec_session_close(s);
    std::free(s);
    return out;
}

// results has one entry a packet, frames one for each picture shown: if the second of three
// packets fails, frames[1] comes from the third.
Decoded decode(int width, int height, const std::vector<std::vector<uint8_t>> &packets, uint32_t debug_flags) {
    codec_layer_register_all();
    Decoded d;
    const Codec *codec = codec_registry_find_decoder(CodecIdentifier::Glimmer);
    if (!codec) {
        d.error = "no decoder";
        return d;
    }
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    codec_session_set_dimensions(s, width, height);
    s->debug_flags = debug_flags;
    if (codec_session_open(s, codec) < 0) {
        d.error = "open failed";
        std::free(s);
        return d;
    }
    for (const auto &packet : packets) {
        std::vector<uint8_t> padded(packet);
        // The 64 zero bytes are not counted in the size passed on, so a reader that looks a little
        // ahead stays inside the buffer.
        padded.resize(packet.size() + 64, 0);
        Picture pic{};
        int got = 0;
        const int r = codec_session_decode_video(s, &pic, &got, padded.data(), int(packet.size()));
        d.results.push_back(r);
        if (r < 0 || !got) continue;
        d.frames.push_back(frame_of(pic, s->width, s->height));
    }
    codec_session_close(s);
    std::free(s);
    return d;
}

std::string compare(const Frame &a, const Frame &b) {
    if (a.width != b.width || a.height != b.height) return "sizes differ";
    for (int p = 0; p < a.plane_count; p++) {
        if (a.planes[p].size() != b.planes[p].size()) return "plane sizes differ";
        const int w = plane_width(a.width, p);
        // Rows are packed, so the index gives the position: with w = 88, i = 100 is x 12, y 1.
        for (size_t i = 0; i < a.planes[p].size(); i++)
            if (a.planes[p][i] != b.planes[p][i])
                return "plane " + std::to_string(p) + " differs at x " + std::to_string(i % w) + " y " +
                       std::to_string(i / w) + ": " + std::to_string(a.planes[p][i]) + " vs " +
                       std::to_string(b.planes[p][i]);
    }
    return "";
}

// The peak is 255: a constant error of 10 gives about 28.1 dB. Equal planes have no finite ratio
// and return 99.
double psnr(const Frame &a, const Frame &b, int plane) {
    double sum = 0;
    const auto &x = a.planes[plane], &y = b.planes[plane];
    for (size_t i = 0; i < x.size() && i < y.size(); i++) sum += double(x[i] - y[i]) * (x[i] - y[i]);
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(x.size()) / sum);
}

}  // namespace glimmer_test
