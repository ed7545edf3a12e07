// MPEG-4 Part 2 decoding speed: a CIF Advanced Simple stream of 300 pictures
// (two B-pictures between references, quarter-sample vectors) made by
// xvidcore, decoded in memory by our "mpeg4" decoder with the plain kit
// (every processor feature masked off, as -dsp_mask 0xffff does) and with
// every feature, and by xvidcore's own decoder. Prints pictures per second of
// processor time (the thread's own, so a loaded machine does not skew it),
// best of seven runs each, the three decoders taking turns, and the ratios.
//
//   mpeg4_decode_bench [pictures]
//
// MPEG4_BENCH_KEEP=FILE.m4v also writes the elementary stream there (to
// compare whole decodes across processor masks).
#include <xvid.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "bench_process.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

constexpr int RUNS = 7;

using Packets = std::vector<std::vector<uint8_t>>;

// Seconds for one decode of every packet and the drain; -1 on failure.
// cpu_mask as CodecSession::cpu_feature_mask (0xffff: plain routines).
double decode_ours(const Packets &packets, int32_t cpu_mask, int *pictures) {
    const Codec *codec = codec_registry_find_decoder_by_name("mpeg4");
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    if (!codec || !session) return -1;
    session->cpu_feature_mask = cpu_mask;
    if (codec_session_open(session, codec) < 0) {
        memory_free(session);
        return -1;
    }
    *pictures = 0;
    const double start = bench_thread_seconds();
    for (const auto &p : packets) {
        Picture picture{};
        int got = 0;
        if (codec_session_decode_video(session, &picture, &got, p.data(), int(p.size()) - PARSER_INPUT_PADDING) < 0)
            return -1;
        *pictures += got != 0;
    }
    for (int i = 0; i < 4; i++) {
        Picture picture{};
        int got = 0;
        (void)codec_session_decode_video(session, &picture, &got, nullptr, 0);
        if (!got) break;
        *pictures += 1;
    }
    const double t = bench_thread_seconds() - start;
    (void)codec_session_close(session);
    memory_free(session);
    return t;
}

// xvidcore's decoder, handing out its internal pictures (no conversion copy).
double decode_xvid(const Packets &packets, int width, int height, int *pictures) {
    xvid_gbl_init_t init{};
    init.version = XVID_VERSION;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    xvid_dec_create_t create{};
    create.version = XVID_VERSION;
    create.width = width;
    create.height = height;
    if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0) return -1;
    *pictures = 0;
    const double start = bench_thread_seconds();
    auto call = [&](const uint8_t *data, int size) {
        xvid_dec_frame_t frame{};
        frame.version = XVID_VERSION;
        frame.bitstream = const_cast<uint8_t *>(data);
        frame.length = size;
        frame.output.csp = XVID_CSP_INTERNAL;
        xvid_dec_stats_t stats{};
        stats.version = XVID_VERSION;
        const int used = xvid_decore(create.handle, XVID_DEC_DECODE, &frame, &stats);
        if (stats.type > 0) *pictures += 1;
        return used;
    };
    for (const auto &p : packets) {
        int offset = 0, size = int(p.size()) - PARSER_INPUT_PADDING;
        while (offset < size) {
            const int used = call(p.data() + offset, size - offset);
            if (used <= 0) break;
            offset += used;
        }
    }
    // The delayed reference: a call without data.
    for (int i = 0; i < 2; i++) call(nullptr, -1);
    const double t = bench_thread_seconds() - start;
    xvid_decore(create.handle, XVID_DEC_DESTROY, nullptr, nullptr);
    return t;
}

void keep_best(double *best, double t) {
    if (t >= 0 && (*best < 0 || t < *best)) *best = t;
}

}  // namespace

int main(int argc, char **argv) {
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 300;
    codec_layer_register_all();

    XvidSettings s;
    s.width = 352;
    s.height = 288;
    s.frames = frames;
    s.max_bframes = 2;
    s.vol_flags = XVID_VOL_QUARTERPEL;
    s.key_interval = 250;
    s.quantiser = 4;
    XvidStream stream;
    std::string error;
    if (!xvid_encode(s, &stream, &error)) {
        std::fprintf(stderr, "xvidcore could not make the stream: %s\n", error.c_str());
        return 1;
    }
    if (const char *keep = std::getenv("MPEG4_BENCH_KEEP"); keep && *keep) {
        FILE *f = std::fopen(keep, "wb");
        if (!f || std::fwrite(stream.elementary.data(), 1, stream.elementary.size(), f) != stream.elementary.size() ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "could not write %s\n", keep);
            return 1;
        }
    }
    Packets packets = stream.packets;
    for (auto &p : packets) p.resize(p.size() + PARSER_INPUT_PADDING, 0);
    std::printf("stream: %dx%d, %d pictures, %zu bytes, 2 B-pictures between references, quarter samples\n", s.width,
                s.height, frames, stream.elementary.size());

    int ours_plain = 0, ours_all = 0, xvid = 0;
    double t_plain = -1, t_all = -1, t_xvid = -1;
    for (int run = 0; run < RUNS; run++) {
        keep_best(&t_plain, decode_ours(packets, 0xffff, &ours_plain));
        keep_best(&t_all, decode_ours(packets, 0, &ours_all));
        keep_best(&t_xvid, decode_xvid(packets, s.width, s.height, &xvid));
    }
    if (t_plain < 0 || t_all < 0 || t_xvid < 0) {
        std::fprintf(stderr, "a decoder failed\n");
        return 1;
    }
    const auto line = [](const char *name, int pictures, double t) {
        std::printf("%-28s %4d pictures  %8.3f ms  %8.1f pictures/s\n", name, pictures, t * 1000, pictures / t);
    };
    line("mediaconv mpeg4, plain kit", ours_plain, t_plain);
    line("mediaconv mpeg4, all kit", ours_all, t_all);
    line("xvidcore xvid_decore", xvid, t_xvid);
    const double fps_xvid = xvid / t_xvid;
    std::printf("speed against xvidcore: plain kit %.2f, all kit %.2f\n", ours_plain / t_plain / fps_xvid,
                ours_all / t_all / fps_xvid);
    return 0;
}
