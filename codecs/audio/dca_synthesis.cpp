// DTS core synthesis: the 32-band cosine-modulated filter bank of each primary
// channel and the interpolation of the decimated LFE channel. Outputs carry
// DCA_SAMPLE_BIAS, the form the sample conversion reads.
#include <cmath>
#include <cstring>
#include <mutex>

#include "codecs/audio/dca_decoder.h"
#include "codecs/audio/dca_tables.h"

namespace {

// The cosine-modulation table, and its two 16 x 16 parts transposed so that
// the sixteen sums of one input pair run side by side.
float cosine_table[544];
float cosine_sum[16][16];   // [i][k] = cosine_table[16k + i]
float cosine_diff[16][16];  // [i][k] = cosine_table[256 + 16k + i]

void build_cosine_table() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int k = 0; k < 16; k++)
            for (int i = 0; i < 16; i++) cosine_table[16 * k + i] = (float)std::cos((2 * i + 1) * (2 * k + 1) * M_PI / 64);
        for (int k = 0; k < 16; k++)
            for (int i = 0; i < 16; i++)
                cosine_table[256 + 16 * k + i] = i == 0 ? 1.0f : (float)std::cos(i * (2 * k + 1) * M_PI / 32);
        for (int k = 0; k < 16; k++) cosine_table[512 + k] = (float)(DCA_COSINE_GAIN_1 / (2 * std::cos((2 * k + 1) * M_PI / 128)));
        for (int k = 0; k < 16; k++) cosine_table[528 + k] = (float)(DCA_COSINE_GAIN_2 / (2 * std::sin((2 * k + 1) * M_PI / 128)));
        for (int i = 0; i < 16; i++)
            for (int k = 0; k < 16; k++) {
                cosine_sum[i][k] = cosine_table[16 * k + i];
                cosine_diff[i][k] = cosine_table[256 + 16 * k + i];
            }
    });
}

// One sample time of one channel: 32 subband values in, 32 outputs.
// Every sum keeps the order of the plain form (inputs, then taps, upwards).
void synthesise_step(const float x[32], float *H, float *A, const float *P, float *out) {
    float pair_sum[16], pair_diff[16];
    for (int i = 0; i < 16; i++) {
        pair_sum[i] = x[2 * i] + x[2 * i + 1];
        pair_diff[i] = x[2 * i] + (i ? x[2 * i - 1] : 0.0f);
    }
    float t1[16] = {}, t2[16] = {};
    for (int i = 0; i < 16; i++)
        for (int k = 0; k < 16; k++) {
            t1[k] += pair_sum[i] * cosine_sum[i][k];
            t2[k] += pair_diff[i] * cosine_diff[i][k];
        }
    for (int k = 0; k < 16; k++) {
        H[k] = cosine_table[512 + k] * (t1[k] + t2[k]);
        H[31 - k] = cosine_table[528 + k] * (t1[k] - t2[k]);
    }
    float a[32], b[32];
    for (int i = 0; i < 32; i++) a[i] = A[i], b[i] = A[32 + i];
    for (int t = 0; t < 8; t++) {
        const float *h = H + 64 * t;
        float reversed[32];
        for (int i = 0; i < 32; i++) reversed[i] = h[31 - i];
        for (int i = 0; i < 32; i++) {
            a[i] += P[i + 64 * t] * (h[i] - reversed[i]);
            b[i] += P[32 + i + 64 * t] * (-h[i] - reversed[i]);
        }
    }
    const float scale = (float)DCA_OUTPUT_SCALE;
    for (int i = 0; i < 32; i++) out[i] = a[i] * scale + DCA_SAMPLE_BIAS;
    for (int i = 0; i < 32; i++) A[i] = b[i], A[32 + i] = 0.0f;
}

}  // namespace

void dca_synthesise(DcaDecoderState *st, const float block[DCA_MAX_CHANNELS][32][8]) {
    build_cosine_table();
    if (!st->synthesis_started) {
        for (int ch = 0; ch < DCA_MAX_CHANNELS; ch++) st->synthesis_position[ch] = DCA_HISTORY_SIZE - 512;
        st->synthesis_started = 1;
    }
    const float *P = st->perfect_reconstruction ? dca_prototype_perfect : dca_prototype_nonperfect;
    for (int ch = 0; ch < st->primary_channels; ch++) {
        float *history = st->synthesis_history[ch];
        const int activity = st->subband_activity[ch];
        for (int m = 0; m < 8; m++) {
            float x[32];
            for (int i = 0; i < 32; i++) x[i] = i < activity ? block[ch][i][m] : 0.0f;
            // Slide the window down by 32 (the oldest 32 values drop out).
            int &pos = st->synthesis_position[ch];
            if (pos < 32) {
                std::memmove(history + DCA_HISTORY_SIZE - 480, history + pos, 480 * sizeof(float));
                pos = DCA_HISTORY_SIZE - 480;
            }
            pos -= 32;
            synthesise_step(x, history + pos, st->synthesis_accumulator[ch], P, st->samples[ch] + 32 * m);
        }
    }
}

void dca_interpolate_lfe(DcaDecoderState *st) {
    if (!st->lfe) return;
    const int decimation = st->lfe == 1 ? 128 : 64;
    const float *F = st->lfe == 1 ? dca_lfe_fir_128 : dca_lfe_fir_64;
    const float *q = st->lfe_data + DCA_LFE_HISTORY + 2 * st->lfe * st->current_subsubframe;
    float *out = st->samples[st->primary_channels];
    const float scale = (float)DCA_LFE_OUTPUT_SCALE;
    for (int d = 0; d < 2 * st->lfe; d++) {
        for (int k = 0; k < decimation; k++) {
            float acc = 0.0f;
            for (int j = 0; j < 512 / decimation; j++) acc += q[d - j] * F[k + j * decimation];
            out[d * decimation + k] = acc * scale + DCA_SAMPLE_BIAS;
        }
    }
}
