// Image scaler throughput on 720p pictures, in frames per second: a bicubic
// halving of yuv420p, layout-only conversions to and from rgb24, and the
// front end's typical reduction to CIF sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/image.h"
#include "codec/pixel_layout.h"
#include "scaler/image_scaler.h"

namespace {

// Measures the scaler on synthetic pictures held in memory. A Frame owns the bytes of one picture,
// and its plane pointers lead into that storage, so a copied Frame would still point at the
// original's bytes. scale() builds a source and a destination Frame and one scaler, then converts
// the same whole picture on each pass. The benchmarks below choose only layouts, sizes and the
// filter flag.
struct Frame {
    std::vector<uint8_t> bytes;
    ImagePlanes planes{};

    Frame(int32_t layout, int w, int h) : bytes(size_t(image_get_size(layout, w, h))) {
        image_fill_planes(&planes, bytes.data(), layout, w, h);
        uint32_t seed = 12345;
        for (size_t i = 0; i < bytes.size(); i++) {
            seed = seed * 1103515245u + 12345u;
            // A smooth pattern with some noise, like a picture.
            bytes[i] = uint8_t((i % 1280) / 6 + (seed >> 28));
        }
    }
};

void scale(benchmark::State &state, int32_t sl, int sw, int sh, int32_t dl, int dw, int dh, int64_t flags) {
    Frame src(sl, sw, sh), dst(dl, dw, dh);
    ImageScaler *s = image_scaler_create(sw, sh, sl, dw, dh, dl, flags, nullptr, nullptr, nullptr);
    if (!s) {
        state.SkipWithError("scaler not created");
        return;
    }
    // Copied because C++ does not convert uint8_t ** to const uint8_t ** implicitly.
    const uint8_t *sp[4] = {src.planes.planes[0], src.planes.planes[1], src.planes.planes[2], src.planes.planes[3]};
    for (auto _ : state) {
        // The whole picture goes in as one slice, from row 0 with the full source height.
        int rows = image_scaler_scale(s, sp, src.planes.line_sizes, 0, sh, dst.planes.planes, dst.planes.line_sizes);
        benchmark::DoNotOptimize(rows);
        // Makes the compiler treat the written pixels as observed, since nothing here reads them.
        benchmark::ClobberMemory();
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    image_scaler_free(s);
}

void BM_Yuv420Halve720pBicubic(benchmark::State &state) {
    scale(state, PixelLayout::Planar420, 1280, 720, PixelLayout::Planar420, 640, 360, ScalerFlag::Bicubic);
}
void BM_Yuv420ToRgb24At720p(benchmark::State &state) {
    scale(state, PixelLayout::Planar420, 1280, 720, PixelLayout::Rgb24, 1280, 720, ScalerFlag::Bicubic);
}
void BM_Rgb24ToYuv420At720p(benchmark::State &state) {
    scale(state, PixelLayout::Rgb24, 1280, 720, PixelLayout::Planar420, 1280, 720, ScalerFlag::Bicubic);
}
void BM_Yuv420720pToCifBicubic(benchmark::State &state) {
    scale(state, PixelLayout::Planar420, 1280, 720, PixelLayout::Planar420, 352, 288, ScalerFlag::Bicubic);
}
// Same sizes and layouts as the bicubic halving, so the two figures compare the filters.
void BM_Yuv420Halve720pFastBilinear(benchmark::State &state) {
    scale(state, PixelLayout::Planar420, 1280, 720, PixelLayout::Planar420, 640, 360, ScalerFlag::FastBilinear);
}

BENCHMARK(BM_Yuv420Halve720pBicubic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv420ToRgb24At720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgb24ToYuv420At720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv420720pToCifBicubic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv420Halve720pFastBilinear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
