// Prints the seconds ZMBV and Flash Screen Video take to encode one
// 1024x768 picture, for natural-looking and for screen-like content.
//   zlibscreen_encode_bench [pictures]
// The pictures change from one to the next (a moving window, drifting
// gradients), so inter frames have work to do.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/zlibscreen_helpers.h"
#include "util/memory.h"

// Measures encoders through the codec layer: main registers the codecs, then runs
// seconds_per_picture for each pairing of a table row with a content kind. That function builds
// its pictures, opens a fresh session for the named codec, encodes the pictures in order and
// returns the mean time. Registration has to come first, as the codec is looked up by name. A
// failed open or encode ends the process with status 1.
void codec_layer_register_all();

namespace {

double seconds_per_picture(const char *name, int layout, zscreen::Content content, int count, long *bytes) {
    const int w = 1024, h = 768;
    std::vector<zscreen::Image> images;
    // All pictures exist before the first encode, so building them adds nothing to the measured
    // time.
    for (int i = 0; i < count; i++) images.push_back(zscreen::make_image(layout, w, h, unsigned(i), content));
    const Codec *codec = codec_registry_find_encoder_by_name(name);
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->pixel_layout = layout;
    s->time_base = Ratio{1, 25};
    codec_session_set_dimensions(s, w, h);
    if (!codec || codec_session_open(s, codec) < 0) {
        std::fprintf(stderr, "%s could not be opened\n", name);
        std::exit(1);
    }
    // One buffer of 1024 * 768 * 4 + 65536 = 3,211,264 bytes serves all pictures, as just the size
    // of each result is kept.
    std::vector<uint8_t> out(size_t(w) * h * 4 + 65536);
    *bytes = 0;
    double total = 0;
    for (const zscreen::Image &im : images) {
        std::vector<uint32_t> palette(im.palette);
        Picture p{};
        p.planes[0] = const_cast<uint8_t *>(im.pixels.data());
        p.line_sizes[0] = w * im.bytes_per_pixel;
        if (!palette.empty()) {
            p.planes[1] = reinterpret_cast<uint8_t *>(palette.data());
            p.line_sizes[1] = 4;
        }
        // The clock runs around the encode call alone; the palette copy and plane set-up stay
        // outside.
        const auto start = std::chrono::steady_clock::now();
        const int n = codec_session_encode_video(s, out.data(), int(out.size()), &p);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (n < 0) {
            std::fprintf(stderr, "%s failed\n", name);
            std::exit(1);
        }
        *bytes += n;
    }
    codec_session_close(s);
    memory_free(s);
    return total / count;
}

}  // namespace

int main(int argc, char **argv) {
    // An argument that is not a number gives 0 from atoi and so becomes 2, which keeps the
    // divisions by count off zero.
    const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 12;
    codec_layer_register_all();
    struct Row {
        const char *codec, *label;
        int layout;
    } rows[] = {{"zmbv", "ZMBV", PixelLayout::Palette8}, {"flashsv", "Flash Screen Video", PixelLayout::Bgr24}};
    std::printf("1024x768, %d pictures each\n", count);
    for (const Row &r : rows)
        for (auto content : {zscreen::Content::Natural, zscreen::Content::Screen}) {
            long bytes = 0;
            const double t = seconds_per_picture(r.codec, r.layout, content, count, &bytes);
            std::printf("%-20s %-8s %.4f s per picture, %ld bytes per picture\n", r.label,
                        content == zscreen::Content::Natural ? "natural" : "screen", t, bytes / count);
        }
    return 0;
}
