// Per-macroblock lambdas and quantisers: the picture's quality redistributed
// by the masking weights, so that macroblocks where errors show less (bright
// or dark, detailed, fast-changing, at the border) take a coarser quantiser
// and the others a finer one, the picture's bits staying about the same.
#include <cmath>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/rate_control.h"
#include "codecs/blockvideo/rate_control_internal.h"

namespace {

// How far into the border band (a fifth of the picture on each side) a
// position lies: 0 outside it, up to 1 at the edge.
float border_depth(int pos, int count) {
    const int band = count / 5;
    if (band <= 0) return 0;
    if (pos < band) return float(band - pos) / float(band);
    if (pos > count - band) return float(pos - count + band) / float(band);
    return 0;
}

}  // namespace

void rate_control_mask_macroblocks(MpegVideoState *s, double q) {
    const CodecSession *session = s->session;
    RateControlState *rc = s->rate_control;
    const CodecPicture &p = s->this_picture;
    const int columns = s->macroblock_columns, rows = s->macroblock_rows, pitch = s->macroblock_pitch;
    const float luminance = session->masking_weights[0] / (128.0f * 128.0f);
    const float temporal = session->masking_weights[1];
    const float spatial = session->masking_weights[2];
    const float inter = session->masking_weights[3];
    const float dark = session->masking_weights[4] / (128.0f * 128.0f);
    const float border = session->masking_weight_extra;
    const bool intra_picture = s->picture_type == PictureType::Intra;

    float *complexity = rc->masking_scratch;
    float *weighted = complexity + size_t(rows) * pitch;
    double complexity_sum = 0, weighted_sum = 0;
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < columns; x++) {
            const int xy = x + y * pitch;
            float spatial_c = p.macroblock_variances ? std::sqrt(float(p.macroblock_variances[xy])) : 0;
            float temporal_c = p.compensated_variances ? std::sqrt(float(p.compensated_variances[xy])) : 0;
            if (spatial_c < 4) spatial_c = 4;
            if (temporal_c < 4) temporal_c = 4;
            const int mean = p.macroblock_means ? p.macroblock_means[xy] : 128;
            const bool intra =
                intra_picture || (s->macroblock_kinds && (s->macroblock_kinds[xy] & MacroblockCandidate::Intra));
            float c, factor;
            if (intra) {
                c = spatial_c;
                factor = 1.0f + inter;
            } else {
                c = temporal_c;
                factor = std::pow(temporal_c, -temporal);
            }
            factor *= std::pow(spatial_c, -spatial);
            const float d = float(mean - 128);
            factor *= 1.0f - d * d * (mean > 127 ? luminance : dark);
            const float depth = std::fmax(border_depth(x, columns), border_depth(y, rows));
            factor *= 1.0f - border * depth;
            if (!(factor >= 0.00001f)) factor = 0.00001f;  // also not-a-number
            complexity[xy] = c;
            weighted[xy] = c * factor;
            complexity_sum += c;
            weighted_sum += double(c) * factor;
        }
    }
    // Scaled so that the complexity-weighted mean of the factors is 1.
    double norm = complexity_sum > 0 ? weighted_sum / complexity_sum : 1;
    if (!(std::isfinite(norm) && norm > 0)) norm = 1;

    double low = rc->lambda_min, high = rc->lambda_max;
    const int qmin = session->min_quantiser > 0 ? session->min_quantiser : 1;
    const int qmax = session->max_quantiser > 0 && session->max_quantiser < 31 ? session->max_quantiser : 31;
    const int32_t picture_lambda = int32_t(q + 0.5);
    for (int y = 0; y < rows; y++) {
        int32_t *lambdas = s->macroblock_lambdas + y * pitch;
        int8_t *quantisers = p.quantiser_table ? p.quantiser_table + y * pitch : nullptr;
        for (int x = 0; x < columns; x++) {
            const int xy = x + y * pitch;
            double l = q * complexity[xy] / weighted[xy] * norm;
            if (!(l >= low)) l = low;
            if (l > high) l = high;
            const int32_t lambda = int32_t(l + 0.5);
            lambdas[x] = lambda;
            if (quantisers) {
                int quantiser = int((uint32_t(lambda) * 139 + 8192) >> 14);
                quantiser = quantiser < qmin ? qmin : quantiser > qmax ? qmax : quantiser;
                quantisers[x] = int8_t(quantiser);
            }
        }
        lambdas[columns] = picture_lambda;  // the next row's spare column
    }
}
