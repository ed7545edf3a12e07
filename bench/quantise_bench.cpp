// Block quantisers of the shared video encoder: the plain quantiser, the
// trellis and the trellis followed by noise shaping, on textured 8x8 blocks
// (forward transform included, as the encoder calls them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/memory.h"

namespace {

// Times block quantisation on 256 prepared 8x8 blocks, with the forward transform alone as a
// baseline. The constructor sets up by hand the encoder state that the quantisers read: quantiser
// tables, code lengths, lambda and noise shaping. run() then takes the blocks in turn, copies each
// to a scratch block and passes it through the stage its mode selects. The state points into this
// object's own vectors and arrays, so the object has to outlive each call made with it.
struct Encoder {
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    MpegVideoState *s = static_cast<MpegVideoState *>(memory_alloc_zeroed(sizeof(MpegVideoState)));
    std::vector<int32_t> intra = std::vector<int32_t>(32 * 64), inter = std::vector<int32_t>(32 * 64);
    uint8_t lengths[64 * 128], last_lengths[64 * 128];
    std::vector<int16_t> blocks;
    std::vector<uint8_t> pixels;

    explicit Encoder(int q) {
        s->session = session;
        s->output_format = MpegVideoFormat::H263;
        s->codec_id = CodecIdentifier::H263;
        s->encoding = 1;
        mpeg_video_defaults_for_decoding(s);
        if (mpeg_video_allocate(s) < 0) std::abort();
        // Flat matrices: every coefficient position has the same weight.
        for (int i = 0; i < 64; i++) s->intra_quant_matrix[i] = s->inter_quant_matrix[i] = 16;
        s->inter_rounding_bias = -64;
        s->lowest_level = -127;
        s->highest_level = 127;
        s->intra_quantiser_table = reinterpret_cast<int32_t (*)[64]>(intra.data());
        s->inter_quantiser_table = reinterpret_cast<int32_t (*)[64]>(inter.data());
        // Both tables are filled for quantisers 1 to 31. They have 32 rows of 64 entries, so a
        // quantiser indexes its row directly.
        block_video_encoder_build_quantiser_tables(&s->dsp_kit, s->intra_quantiser_table, nullptr,
                                                   s->intra_quant_matrix, 0, 1, 31, 1);
        // The bias of -64 matches inter_rounding_bias set above; change the two together.
        block_video_encoder_build_quantiser_tables(&s->dsp_kit, s->inter_quantiser_table, nullptr,
                                                   s->inter_quant_matrix, -64, 1, 31, 0);
        // Made-up code lengths that grow with run and level, for the rate side of the trellis.
        // Levels -64 to 63 map to columns 0 to 127. Run 4 with level -5 lands at 4 * 128 + 59 =
        // 571: 5 has 3 bits, so the length is 2 + 6 + 2 = 10, and 11 in the table for last
        // coefficients.
        for (int run = 0; run < 64; run++)
            for (int level = -64; level < 64; level++) {
                int a = std::abs(level), size = 0;
                while (a) size++, a >>= 1;
                lengths[run * 128 + level + 64] = static_cast<uint8_t>(2 + 2 * size + (run ? 1 + run / 3 : 0));
                last_lengths[run * 128 + level + 64] = static_cast<uint8_t>(lengths[run * 128 + level + 64] + 1);
            }
        s->intra_code_lengths = s->inter_code_lengths = lengths;
        s->intra_last_code_lengths = s->inter_last_code_lengths = last_lengths;
        s->escape_code_length = 30;
        mpeg_video_set_qscale(s, q);
        // Lambda follows the quantiser, and adding 69 rounds the division by 139. For q = 8 it is
        // 131141 / 139 = 943, and the squared form is (889249 + 64) >> 7 = 6947.
        s->rd_lambda = (q * 16384 + 69) / 139;
        s->rd_lambda_squared = (s->rd_lambda * s->rd_lambda + 64) >> 7;
        session->noise_shaping = 1;
        block_video_encoder_prepare_noise_shaping();
        std::mt19937 rng(1);
        for (int b = 0; b < 256; b++)
            for (int i = 0; i < 64; i++) {
                // A ramp of 0 to 42 across the block. Odd blocks add noise of up to 89, so the
                // largest pixel is 64 + 42 + 89 = 195 and fits a byte. The fixed seed gives the
                // same blocks on every run.
                const int smooth = (i & 7) * 4 + (i >> 3) * 2;
                const uint8_t p = static_cast<uint8_t>(64 + smooth + (b & 1 ? static_cast<int>(rng() % 90) : 0));
                pixels.push_back(p);
                blocks.push_back(static_cast<int16_t>(p - 100));
            }
    }
    // The state is released while the session it points to still exists; the session goes last,
    // after its buffer pool.
    ~Encoder() {
        mpeg_video_release(s);
        memory_free(s);
        codec_session_free_buffer_pool(session);
        memory_free(session);
    }
};

// Mode -1 runs the transform alone, 0 the plain quantiser, 1 the trellis, and 2 the trellis
// followed by noise shaping.
void run(benchmark::State &state, int mode) {
    const int q = static_cast<int>(state.range(0));
    Encoder e(q);
    int16_t block[64], weights[64];
    size_t k = 0;
    for (auto _ : state) {
        const int16_t *source = &e.blocks[64 * (k & 255)];
        // The transform overwrites its input, so each pass works on a copy. The source stays
        // intact for the next round and for the shaping step, which also takes it.
        std::memcpy(block, source, sizeof block);
        if (mode < 0) {
            e.s->dsp_kit.forward_dct(block);  // the share of the transform in the figures below
            benchmark::DoNotOptimize(block);
            k++;
            continue;
        }
        int overflow;
        int last = mode == 0 ? block_video_encoder_quantise_block(e.s, block, 0, q, &overflow)
                             : block_video_encoder_quantise_block_trellis(e.s, block, 0, q, &overflow);
        if (mode == 2) {
            block_video_encoder_block_weights(weights, &e.pixels[64 * (k & 255)], 8);
            // The shaping call has no parameter for the last position, so the trellis result is
            // handed over through the state.
            e.s->last_coded_position[0] = last;
            last = block_video_encoder_shape_noise(e.s, block, weights, source, 0, q);
        }
        benchmark::DoNotOptimize(last);
        benchmark::DoNotOptimize(block);
        k++;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ForwardTransformOnly(benchmark::State &state) { run(state, -1); }
void BM_QuantisePlain(benchmark::State &state) { run(state, 0); }
void BM_QuantiseTrellis(benchmark::State &state) { run(state, 1); }
void BM_QuantiseTrellisShaped(benchmark::State &state) { run(state, 2); }

BENCHMARK(BM_ForwardTransformOnly)->Arg(8);
BENCHMARK(BM_QuantisePlain)->Arg(2)->Arg(8)->Arg(24);
BENCHMARK(BM_QuantiseTrellis)->Arg(2)->Arg(8)->Arg(24);
BENCHMARK(BM_QuantiseTrellisShaped)->Arg(2)->Arg(8)->Arg(24);

}  // namespace

BENCHMARK_MAIN();
