// Pictures per second of the lossless video encoders and decoders at 1080p,
// 4:2:0, 4:2:2 and RGB32, on a picture of gradients, flat areas and noise.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"

void codec_layer_register_all();

namespace {

constexpr int W = 1920, H = 1080;

struct Source {
    std::vector<uint8_t> planes[3];
    Picture picture{};
    explicit Source(int layout) {
        const bool rgb = layout == PixelLayout::Argb32;
        int sx = 0, sy = 0;
        if (!rgb) pixel_layout_chroma_shift(layout, &sx, &sy);
        uint32_t r = 7;
        for (int p = 0; p < (rgb ? 1 : 3); p++) {
            const int w = rgb ? 4 * W : p ? W >> sx : W, h = p ? H >> sy : H;
            planes[p].resize(size_t(w) * h);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    r = r * 1664525u + 1013904223u;
                    const int zone = (x * 3 / w + y * 2 / h) % 3;
                    planes[p][size_t(y) * w + x] =
                        uint8_t(zone == 0 ? x + y + p * 30 : zone == 1 ? 90 + p : (x * 7 + y * 3 + (r >> 30)) & 255);
                }
            picture.planes[p] = planes[p].data();
            picture.line_sizes[p] = w;
        }
    }
};

struct Setup {
    const char *name;
    int id, layout, predictor, context, coder;
};

CodecSession *open_encoder(const Setup &s) {
    CodecSession *e = codec_session_alloc_for_type(MediaType::Video);
    e->pixel_layout = s.layout;
    e->time_base = Ratio{1, 25};
    e->lossless_predictor = s.predictor;
    e->context_set = s.context;
    e->coder_kind = s.coder;
    codec_session_set_dimensions(e, W, H);
    if (codec_session_open(e, codec_registry_find_encoder_by_name(s.name)) < 0) std::abort();
    return e;
}

std::vector<uint8_t> encode_once(CodecSession *e, const Source &src) {
    std::vector<uint8_t> out(size_t(W) * H * 8 + CODEC_MIN_VIDEO_OUTPUT_SIZE);
    const int n = codec_session_encode_video(e, out.data(), int(out.size()), &src.picture);
    if (n <= 0) std::abort();
    out.resize(size_t(n) + 64);
    out.resize(size_t(n));
    return out;
}

void encode_bench(benchmark::State &state, Setup s) {
    codec_layer_register_all();
    const Source src(s.layout);
    CodecSession *e = open_encoder(s);
    std::vector<uint8_t> out(size_t(W) * H * 8 + CODEC_MIN_VIDEO_OUTPUT_SIZE);
    for (auto _ : state) benchmark::DoNotOptimize(codec_session_encode_video(e, out.data(), int(out.size()), &src.picture));
    state.counters["pictures/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    codec_session_close(e);
    std::free(e);
}

void decode_bench(benchmark::State &state, Setup s) {
    codec_layer_register_all();
    const Source src(s.layout);
    CodecSession *e = open_encoder(s);
    std::vector<uint8_t> packet = encode_once(e, src);
    std::vector<uint8_t> extra(e->extra_data, e->extra_data + e->extra_data_size);
    const int bps = e->bits_per_sample;
    codec_session_close(e);
    std::free(e);
    packet.resize(packet.size() + 64, 0);
    CodecSession *d = codec_session_alloc_for_type(MediaType::Video);
    codec_session_set_dimensions(d, W, H);
    extra.resize(extra.size() + 16, 0);
    if (extra.size() > 16) {
        d->extra_data = extra.data();
        d->extra_data_size = int(extra.size() - 16);
    }
    d->bits_per_sample = bps;
    if (codec_session_open(d, codec_registry_find_decoder(s.id)) < 0) std::abort();
    for (auto _ : state) {
        Picture pic{};
        int got = 0;
        benchmark::DoNotOptimize(codec_session_decode_video(d, &pic, &got, packet.data(), int(packet.size() - 64)));
    }
    state.counters["pictures/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    codec_session_close(d);
    std::free(d);
}

const Setup kSetups[] = {
    {"huffyuv", CodecIdentifier::HuffYuv, PixelLayout::Planar422, 2, 0, 0},
    {"huffyuv", CodecIdentifier::HuffYuv, PixelLayout::Argb32, 1, 0, 0},
    {"zlvhuff", CodecIdentifier::Zlvhuff, PixelLayout::Planar420, 2, 0, 0},
    {"zlv1", CodecIdentifier::Zlv1, PixelLayout::Planar420, 0, 0, 0},
    {"zlv1", CodecIdentifier::Zlv1, PixelLayout::Planar420, 0, 0, 1},
    {"zlv1", CodecIdentifier::Zlv1, PixelLayout::Argb32, 0, 1, 1},
};
const char *kNames[] = {"huffyuv_422_median", "huffyuv_rgb32_plane", "zlvhuff_420_median",
                        "zlv1_420_golomb_small", "zlv1_420_range_small", "zlv1_rgb32_range_large"};

int register_all = [] {
    for (int i = 0; i < 6; i++) {
        benchmark::RegisterBenchmark((std::string("encode/") + kNames[i]).c_str(), encode_bench, kSetups[i])
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("decode/") + kNames[i]).c_str(), decode_bench, kSetups[i])
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
