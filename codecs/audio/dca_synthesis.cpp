// DTS core synthesis: the 32-band cosine-modulated filter bank of each primary
// channel and the interpolation of the decimated LFE channel. Outputs carry
// DCA_SAMPLE_BIAS, the form the sample conversion reads.
#include <cmath>
#include <cstring>
#include <mutex>

#include "codecs/audio/dca_decoder.h"
#include "codecs/audio/dca_tables.h"

namespace {

float cosine_table[544];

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
    });
}

}  // namespace

void dca_synthesise(DcaDecoderState *st, const float block[DCA_MAX_CHANNELS][32][8]) {
    build_cosine_table();
    const float *T = cosine_table;
    const float *P = st->perfect_reconstruction ? dca_prototype_perfect : dca_prototype_nonperfect;
    const float scale = (float)DCA_OUTPUT_SCALE;
    for (int ch = 0; ch < st->primary_channels; ch++) {
        float *H = st->synthesis_history[ch];
        float *A = st->synthesis_accumulator[ch];
        const int activity = st->subband_activity[ch];
        for (int m = 0; m < 8; m++) {
            float x[33];
            x[0] = 0.0f;  // x[-1]
            for (int i = 0; i < 32; i++) x[i + 1] = i < activity ? block[ch][i][m] : 0.0f;
            const float *xs = x + 1;
            for (int k = 0; k < 16; k++) {
                float t1 = 0.0f, t2 = 0.0f;
                for (int i = 0; i < 16; i++) {
                    t1 += (xs[2 * i] + xs[2 * i + 1]) * T[16 * k + i];
                    t2 += (xs[2 * i] + xs[2 * i - 1]) * T[256 + 16 * k + i];
                }
                H[k] = T[512 + k] * (t1 + t2);
                H[31 - k] = T[528 + k] * (t1 - t2);
            }
            for (int i = 0; i < 32; i++) {
                const int j = 31 - i;
                float a = A[i], b = A[32 + i];
                for (int t = 0; t < 8; t++) {
                    a += P[i + 64 * t] * (H[i + 64 * t] - H[j + 64 * t]);
                    b += P[32 + i + 64 * t] * (-H[i + 64 * t] - H[j + 64 * t]);
                }
                A[i] = a;
                A[32 + i] = b;
            }
            float *out = st->samples[ch] + 32 * m;
            for (int i = 0; i < 32; i++) out[i] = A[i] * scale + DCA_SAMPLE_BIAS;
            std::memmove(H + 32, H, 480 * sizeof(float));
            std::memcpy(A, A + 32, 32 * sizeof(float));
            std::memset(A + 32, 0, 32 * sizeof(float));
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
