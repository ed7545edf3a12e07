// MPEG-4 Part 2 encoding: a CIF clip of 300 pictures with motion (the
// panning, zooming scene of the xvidcore test harness, with a grain of +-6
// that changes every picture, so that even rate-distortion decision with
// trellis stays above the smallest quantiser at 800 kbit/s) coded by
// our "mpeg4" encoder and by xvidcore's (the "libxvid" wrapper), at default
// settings and with rate-distortion macroblock decision, trellis
// quantisation and two B-pictures. Prints, per encoder and setting, pictures
// per second of processor time (best of the runs), the bit rate reached and
// the mean luma and overall PSNR of our decoder's pictures against the source.
//
//   mpeg4_encode_bench [pictures] [runs] [grain amplitude]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "bench_process.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

constexpr int WIDTH = 352, HEIGHT = 288, RATE = 800000;

struct Result {
    double seconds = -1;
    int64_t bytes = 0;
    std::vector<std::vector<uint8_t>> packets;
};

Result encode(const char *name, bool rd, const std::vector<PlanarFrame> &clip) {
    Result r;
    const Codec *codec = codec_registry_find_encoder_by_name(name);
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    if (!codec || !s) return r;
    s->width = s->coded_width = WIDTH;
    s->height = s->coded_height = HEIGHT;
    s->pixel_layout = 0;
    s->time_base = Ratio{1, 25};
    s->bit_rate = RATE;
    if (rd) {
        s->macroblock_decision = MacroblockDecision::RateDistortion;
        s->flags |= CodecFlag::Trellis;
        s->max_consecutive_b_frames = 2;
    }
    if (codec_session_open(s, codec) < 0) {
        memory_free(s);
        return r;
    }
    std::vector<uint8_t> buffer(1 << 21);
    auto keep = [&](int n) {
        if (n > 0) {
            r.packets.emplace_back(buffer.begin(), buffer.begin() + n);
            r.bytes += n;
        }
    };
    const double start = bench_thread_seconds();
    bool ok = true;
    for (size_t i = 0; i < clip.size() && ok; i++) {
        Picture p = planar_picture(clip[i], int64_t(i));
        const int n = codec_session_encode_video(s, buffer.data(), int(buffer.size()), &p);
        ok = n >= 0;
        keep(n);
    }
    for (int guard = 0; ok && guard < 64; guard++) {
        const int n = codec_session_encode_video(s, buffer.data(), int(buffer.size()), nullptr);
        if (n <= 0) break;
        keep(n);
    }
    const double seconds = bench_thread_seconds() - start;
    (void)codec_session_close(s);
    memory_free(s);
    if (ok) r.seconds = seconds;
    return r;
}

double luma_psnr(const PlanarFrame &a, const PlanarFrame &b) {
    double error = 0;
    for (size_t i = 0; i < a.planes[0].size(); i++) {
        const double d = double(a.planes[0][i]) - double(b.planes[0][i]);
        error += d * d;
    }
    if (error == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.planes[0].size()) / error);
}

}  // namespace

int main(int argc, char **argv) {
    const int pictures = argc > 1 ? std::atoi(argv[1]) : 300;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int grain = argc > 3 ? std::atoi(argv[3]) : 6;
    codec_layer_register_all();
    std::vector<PlanarFrame> clip;
    for (int i = 0; i < pictures; i++) {
        clip.push_back(make_scene_picture(WIDTH, HEIGHT, i, false));
        add_scene_grain(clip.back(), i, grain);
    }
    const Codec *decoder = codec_registry_find_decoder_by_name("mpeg4");
    std::printf("%d CIF pictures at %d kbit/s, best of %d runs\n", pictures, RATE / 1000, runs);
    std::printf("%-8s %-22s %9s %10s %9s %9s\n", "encoder", "settings", "pictures/s", "kbit/s", "Y PSNR", "PSNR");
    for (bool rd : {false, true})
        for (const char *name : {"mpeg4", "libxvid"}) {
            Result best;
            for (int run = 0; run < runs; run++) {
                Result r = encode(name, rd, clip);
                if (r.seconds < 0) break;
                if (best.seconds < 0 || r.seconds < best.seconds) best = std::move(r);
            }
            if (best.seconds < 0) {
                std::printf("%-8s failed\n", name);
                continue;
            }
            std::vector<PlanarFrame> decoded;
            (void)decode_packets_with(decoder, best.packets, [&](const Picture &p, const CodecSession &) {
                decoded.push_back(copy_picture(p, WIDTH, HEIGHT));
            });
            double y = 0, all = 0;
            const size_t n = std::min(decoded.size(), clip.size());
            for (size_t i = 0; i < n; i++) {
                y += luma_psnr(decoded[i], clip[i]);
                all += planar_psnr(decoded[i], clip[i]);
            }
            const double kbits = double(best.bytes) * 8 * 25 / double(pictures) / 1000;
            std::printf("%-8s %-22s %9.1f %10.1f %9.2f %9.2f%s\n", name, rd ? "mbd rd, trellis, bf 2" : "default",
                        double(pictures) / best.seconds, kbits, n ? y / double(n) : 0.0, n ? all / double(n) : 0.0,
                        decoded.size() == clip.size() ? "" : "  (picture count differs)");
        }
    return 0;
}
