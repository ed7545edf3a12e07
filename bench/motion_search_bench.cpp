// Encoder motion search of one CIF P-picture per iteration, by method, with
// half- and quarter-sample vectors: a textured picture with noise moved by a
// fractional global shift plus a local swirl. Reports macroblocks per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/codec_session.h"
#include "codec/dsp_choices.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "dsp/dsp_kit.h"
#include "util/memory.h"

namespace {

// Times the encoder's P-picture motion search on synthetic pictures, once per method and vector
// precision. Fixture builds a reference and a shifted, noisy source, then fills in the encoder
// state by hand instead of running a whole encoder. Each iteration initialises the search once and
// visits the macroblocks in raster order, and the residual sum is read back from that same state.
constexpr int kWidth = 352, kHeight = 288, kBorder = 32, kPitch = kWidth + 2 * kBorder;

// The waves add at most 45 + 30 + 20 = 95 to 128, so values stay within 33 to 223, and noise of 3
// cannot reach the clamps. Real coordinates let the source be sampled at fractional positions
// without an interpolation filter.
double scene(double x, double y) {
    return 128 + 45 * std::sin(0.21 * x + 0.3) * std::cos(0.17 * y) + 30 * std::sin(0.43 * (x - 0.8 * y)) +
           20 * std::cos(0.61 * y + 0.35 * x);
}

// Declaration order matters: reference takes its size from source. The planes in s point into both
// vectors, so neither may be resized.
struct Fixture {
    std::vector<uint8_t> source, reference;
    CodecSession *session;
    MpegVideoState *s;

    explicit Fixture(bool quarter)
        : source(size_t(kPitch) * (kHeight + 2 * kBorder)), reference(source.size()) {
        std::mt19937 rng(3);
        for (int y = -kBorder; y < kHeight + kBorder; y++)
            for (int x = -kBorder; x < kWidth + kBorder; x++) {
                // Coordinates start at -32, so sample (0, 0) lands at 32 * 416 + 32 = 13344, the
                // offset the plane pointers use below.
                const size_t i = size_t(y + kBorder) * kPitch + x + kBorder;
                const double swirl = 2 * std::sin(x / 40.0) * std::cos(y / 50.0);
                reference[i] = uint8_t(std::lround(std::fmin(255, std::fmax(0, scene(x, y)))));
                // A shift of 3.5 can be met by a half-sample vector, while 2.25 needs quarter
                // samples; the swirl changes both by up to 2. The noise is -3 to 3 from a fixed
                // seed, so every run sees the same pictures.
                const double v = scene(x + 3.5 + swirl, y - 2.25 - swirl) + int(rng() % 7) - 3;
                source[i] = uint8_t(std::lround(std::fmin(255, std::fmax(0, v))));
            }
        session = codec_session_alloc_for_type(MediaType::Video);
        s = static_cast<MpegVideoState *>(memory_alloc_zeroed(sizeof(MpegVideoState)));
        s->session = session;
        (void)dsp_kit_init(&s->dsp_kit, session);
        s->width = kWidth;
        s->height = kHeight;
        s->macroblock_columns = kWidth / 16;
        s->macroblock_rows = kHeight / 16;
        // One spare entry per row: 23 for 22 macroblocks, and 45 for 44 blocks below.
        s->macroblock_pitch = s->macroblock_columns + 1;
        s->block8_pitch = 2 * s->macroblock_columns + 1;
        s->luma_pitch = kPitch;
        s->output_format = MpegVideoFormat::H263;
        s->mpeg4_prediction = 1;
        s->quarter_sample_vectors = quarter;
        s->end_row = s->macroblock_rows;
        s->quantiser = 4;
        s->motion_compare = s->subsample_compare = CompareKind::AbsDiff;
        (void)motion_estimation_allocate(s);
        s->input_picture.picture.planes[0] = source.data() + kBorder * kPitch + kBorder;
        s->previous_picture.picture.planes[0] = reference.data() + kBorder * kPitch + kBorder;
    }
    ~Fixture() {
        // The search buffers go first, while s and the session it points to still exist.
        motion_estimation_release(s);
        memory_free(s);
        memory_free(session);
    }
};

void BM_MotionSearch(benchmark::State &state) {
    Fixture f(state.range(1) != 0);
    f.s->motion_estimation_method = int(state.range(0));
    for (auto _ : state) {
        motion_estimation_init(f.s);
        for (int y = 0; y < f.s->macroblock_rows; y++) {
            // Only row 0 is flagged, so the 18 rows form one slice.
            f.s->top_row_of_slice = y == 0;
            for (int x = 0; x < f.s->macroblock_columns; x++) motion_estimation_p_macroblock(f.s, x, y);
        }
        benchmark::DoNotOptimize(f.s->compensated_variance_sum);
    }
    state.counters["mb/s"] = benchmark::Counter(double(state.iterations()) * f.s->macroblock_rows *
                                                    f.s->macroblock_columns,
                                                benchmark::Counter::kIsRate);
    // Mean residual per macroblock of the last run: how well the method did.
    state.counters["residual"] = double(f.s->compensated_variance_sum) / state.iterations() /
                                 (f.s->macroblock_rows * f.s->macroblock_columns);
}

// range(0) is the method and range(1) the quarter-sample flag, giving 9 * 2 = 18 runs.
BENCHMARK(BM_MotionSearch)
    ->ArgNames({"method", "qpel"})
    ->ArgsProduct({{MotionSearchMethod::Zero, MotionSearchMethod::Full, MotionSearchMethod::Log,
                    MotionSearchMethod::Phods, MotionSearchMethod::Epzs, MotionSearchMethod::X1,
                    MotionSearchMethod::Hex, MotionSearchMethod::Umh, MotionSearchMethod::Iter},
                   {0, 1}});

}  // namespace

BENCHMARK_MAIN();
