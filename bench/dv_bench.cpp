// DV speed: PAL and NTSC frames of a natural-looking clip, decoded and
// encoded in memory by our "dvvideo" codec (one thread) and by libdv. Prints
// pictures per second of the thread's processor time, best of five runs.
//
//   dv_bench [pictures]
#include <libdv/dv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_process.h"
#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/libdv_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

// Runs two DV implementations over the same material and prints their speeds side by side. For
// each television system, main makes four synthetic pictures, codes them once with libdv, and
// builds both the compressed frames and the planar pictures from that one stream. The four timing
// functions each take such a list, keep setup outside the clock where they control it, and return
// seconds. main keeps the smallest time of each over several rounds and turns it into pictures per
// second.
constexpr int RUNS = 5;

// Returns an open session that the caller must close and free, or nullptr when the codec is not
// registered or refuses to open; the session is already freed in that case.
CodecSession *open_session(bool encoder, bool pal) {
    const Codec *codec =
        encoder ? codec_registry_find_encoder_by_name("dvvideo") : codec_registry_find_decoder_by_name("dvvideo");
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->width = 720;
    s->height = pal ? 576 : 480;
    s->pixel_layout = pal ? PixelLayout::Planar420 : PixelLayout::Planar411;
    s->time_base = {1, 25};
    if (!codec || codec_session_open(s, codec) < 0) {
        memory_free(s);
        return nullptr;
    }
    return s;
}

double ours_decode(const std::vector<std::string> &frames) {
    // The frame size alone tells the system: 144000 bytes is PAL, and main's other size, 120000,
    // is NTSC.
    CodecSession *s = open_session(false, frames[0].size() == 144000);
    if (!s) return -1;
    // The decode call takes a non-const pointer, so it gets private copies, made before the clock
    // starts so that copying is not timed.
    std::vector<std::string> copies = frames;
    const double start = bench_thread_seconds();
    for (auto &f : copies) {
        Picture p{};
        int got = 0;
        codec_session_decode_video(s, &p, &got, (uint8_t *)f.data(), (int)f.size());
    }
    const double t = bench_thread_seconds() - start;
    codec_session_close(s);
    memory_free(s);
    return t;
}

double libdv_decode(const std::vector<std::string> &frames) {
    dv_decoder_t *d = dv_decoder_new(0, 0, 0);
    d->quality = DV_QUALITY_BEST;
    // One packed 4:2:2 picture at two bytes a pixel, sized for the taller PAL frame, so NTSC fits
    // too. Each frame overwrites the last.
    std::vector<uint8_t> yuy2(720 * 576 * 2);
    const double start = bench_thread_seconds();
    for (const auto &f : frames) {
        dv_parse_header(d, (const uint8_t *)f.data());
        uint8_t *pixels[3] = {yuy2.data(), nullptr, nullptr};
        int pitches[3] = {720 * 2, 0, 0};
        dv_decode_full_frame(d, (const uint8_t *)f.data(), e_dv_color_yuv, pixels, pitches);
    }
    const double t = bench_thread_seconds() - start;
    dv_decoder_free(d);
    return t;
}

double ours_encode(bool pal, std::vector<libdvtest::Planes> &pictures) {
    CodecSession *s = open_session(true, pal);
    if (!s) return -1;
    // A PAL frame fills this buffer exactly and an NTSC frame needs 120000 bytes of it.
    std::vector<uint8_t> out(144000);
    const double start = bench_thread_seconds();
    for (auto &p : pictures) {
        Picture picture{};
        picture.planes[0] = p.y.data();
        picture.planes[1] = p.cb.data();
        picture.planes[2] = p.cr.data();
        picture.line_sizes[0] = p.width;
        picture.line_sizes[1] = picture.line_sizes[2] = p.chroma_width;
        codec_session_encode_video(s, out.data(), (int)out.size(), &picture);
    }
    const double t = bench_thread_seconds() - start;
    codec_session_close(s);
    memory_free(s);
    return t;
}

double libdv_encode(bool pal, const std::vector<libdvtest::Planes> &pictures) {
    // The clock spans the whole helper call, so any setup inside the helper counts towards libdv's
    // time, unlike in ours_encode.
    const double start = bench_thread_seconds();
    libdvtest::libdv_encode_planar(pal, pictures);
    return bench_thread_seconds() - start;
}

}  // namespace

int main(int argc, char **argv) {
    // At least one picture is needed, because ours_decode looks at frames[0] and the rates divide
    // by the times measured.
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
    codec_layer_register_all();
    for (bool pal : {true, false}) {
        const int height = pal ? 576 : 480;
        std::vector<std::vector<uint8_t>> rgb;
        for (int n = 0; n < 4; n++) rgb.push_back(libdvtest::natural_rgb(720, height, 3 * n));
        const std::string stream = libdvtest::libdv_encode(pal, rgb);
        const std::vector<libdvtest::Planes> decoded = libdvtest::libdv_decode(stream);
        std::vector<std::string> frames;
        std::vector<libdvtest::Planes> pictures;
        const size_t size = pal ? 144000 : 120000;
        for (int i = 0; i < count; i++) {
            // The four coded frames repeat in a cycle: for PAL, i = 5 takes the 144000 bytes from
            // offset 144000, and its partner below is decoded[1].
            frames.push_back(stream.substr((i % 4) * size, size));
            pictures.push_back(decoded[i % 4]);
        }
        // Starting values far above any real time, so the first round replaces them. The order is
        // our decode, libdv decode, our encode, libdv encode.
        double best[4] = {1e9, 1e9, 1e9, 1e9};
        for (int r = 0; r < RUNS; r++) {
            best[0] = std::min(best[0], ours_decode(frames));
            best[1] = std::min(best[1], libdv_decode(frames));
            best[2] = std::min(best[2], ours_encode(pal, pictures));
            best[3] = std::min(best[3], libdv_encode(pal, pictures));
        }
        // The ratio is libdv's time over ours, so above 1 means ours is faster: 30 pictures in 0.1
        // s against 0.2 s print 300.0, 150.0 and 2.00.
        printf("%s decode: ours %.1f pictures/s, libdv %.1f pictures/s (ratio %.2f)\n", pal ? "PAL" : "NTSC",
               count / best[0], count / best[1], best[1] / best[0]);
        printf("%s encode: ours %.1f pictures/s, libdv %.1f pictures/s (ratio %.2f)\n", pal ? "PAL" : "NTSC",
               count / best[2], count / best[3], best[3] / best[2]);
    }
    return 0;
}
