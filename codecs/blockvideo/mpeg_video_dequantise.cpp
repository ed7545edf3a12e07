// Inverse quantisation of one block in place, by the rules of H.263 (and
// H.261), the MPEG-4 matrix method, MPEG-1 and MPEG-2. Levels sit at the
// transform's permutated positions; only positions up to the highest one the
// block's last coded scan index can reach are visited.
#include <cstdlib>

#include "codec/codec_id.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"

#if defined(__i386__) || defined(__x86_64__)
#include "codecs/blockvideo/x86/dequantise_x86.h"
#include "platform/cpu_features.h"
#endif

namespace {

inline int clamp_coefficient(int v) { return v < -2048 ? -2048 : v > 2047 ? 2047 : v; }

// Highest permutated position a block whose last level is at scan index
// last can hold, whichever of the state's scans wrote it.
inline int coefficient_end(const MpegVideoState *s, int last) {
    if (last < 0) return -1;
    if (last > 63) last = 63;
    int end = s->intra_scan.raster_end[last];
    // MPEG-1/2 blocks all follow the intra scan (zig-zag or alternate).
    if (s->output_format == MpegVideoFormat::Mpeg1 && end) return end;
    if (s->inter_scan.raster_end[last] > end) end = s->inter_scan.raster_end[last];
    if (s->intra_vertical_scan.raster_end[last] > end) end = s->intra_vertical_scan.raster_end[last];
    if (s->intra_horizontal_scan.raster_end[last] > end) end = s->intra_horizontal_scan.raster_end[last];
    // Scans not yet built (all zero) must not hide levels.
    return end ? end : (last ? 63 : 0);
}

inline int dc_scale_of(const MpegVideoState *s, int n) { return n < 4 ? s->luma_dc_scale : s->chroma_dc_scale; }

// Positions whose levels the intra DC rule does not cover: 1 .. end.
inline int intra_ac_end(const MpegVideoState *s, int n) { return coefficient_end(s, s->last_coded_position[n]); }

// The levels at first..end, by the x86 form where the kit allows it (a
// branch per level, as the plain loop takes, mispredicts on sparse levels
// of random sign).
inline void dequantise_h263_levels(const MpegVideoState *s, int16_t *block, int first, int end, int quantiser) {
    const int qmul = 2 * quantiser, qadd = (quantiser - 1) | 1;
#if defined(__i386__) || defined(__x86_64__)
    if ((s->dsp_kit.cpu_features & CpuFeature::Avx2) && quantiser >= 1 && quantiser <= 31) {
        block_video_dequantise_h263_levels_avx2(block, first, end, qmul, qadd);
        return;
    }
    if ((s->dsp_kit.cpu_features & CpuFeature::Sse2) && quantiser >= 1 && quantiser <= 31) {
        block_video_dequantise_h263_levels_sse2(block, first, end, qmul, qadd);
        return;
    }
#else
    (void)s;
#endif
    block_video_dequantise_h263_levels(block, first, end, qmul, qadd);
}

}  // namespace

void block_video_dequantise_h263_levels(int16_t *block, int first, int end, int qmul, int qadd) {
    for (int i = first; i <= end; i++) {
        const int level = block[i];
        if (!level) continue;
        block[i] = static_cast<int16_t>(clamp_coefficient(level < 0 ? level * qmul - qadd : level * qmul + qadd));
    }
}

namespace {

void dequantise_h263_intra(MpegVideoState *s, int16_t *block, int n, int quantiser) {
    block[0] = static_cast<int16_t>(clamp_coefficient(block[0] * dc_scale_of(s, n)));
    dequantise_h263_levels(s, block, 1, intra_ac_end(s, n), quantiser);
}

void dequantise_h263_inter(MpegVideoState *s, int16_t *block, int n, int quantiser) {
    dequantise_h263_levels(s, block, 0, coefficient_end(s, s->last_coded_position[n]), quantiser);
}

inline const uint16_t *intra_matrix_of(const MpegVideoState *s, int n) {
    return n >= 4 && s->chroma_format >= 2 ? s->chroma_intra_quant_matrix : s->intra_quant_matrix;
}
inline const uint16_t *inter_matrix_of(const MpegVideoState *s, int n) {
    return n >= 4 && s->chroma_format >= 2 ? s->chroma_inter_quant_matrix : s->inter_quant_matrix;
}

// Mismatch control of ISO/IEC 13818-2 7.4.4 and 14496-2 7.4.4.3: when the
// coefficients sum to an even number, the last one (natural position 63)
// changes by one; toggling its low bit is that change for either sign.
inline void mismatch_control(const MpegVideoState *s, int16_t *block, int sum) {
    if (!(sum & 1)) block[s->dsp_kit.coefficient_permutation[63]] ^= 1;
}

// The matrix rules: F = ((2 |QF| + k) W scale) >> shift, k = 0 for intra AC
// and 1 for inter, the sign of QF restored; MPEG-1 then makes each product
// odd toward zero (11172-2 2.4.4); results saturate to -2048..2047; MPEG-2
// and MPEG-4 then apply mismatch control. The intra DC is dc x DC scale.
template <bool Intra, bool Oddify, bool Mismatch>
void dequantise_matrix(MpegVideoState *s, int16_t *block, int n, const uint16_t *matrix, int scale, int shift,
                       int dc_scale) {
    int sum = 0, first = 0;
    if (Intra) {
        const int dc = clamp_coefficient(block[0] * dc_scale);
        block[0] = static_cast<int16_t>(dc);
        sum = dc;
        first = 1;
    }
    const int end = coefficient_end(s, s->last_coded_position[n]);
    for (int i = first; i <= end; i++) {
        const int level = block[i];
        if (!level) continue;
        int v = ((2 * std::abs(level) + (Intra ? 0 : 1)) * matrix[i] * scale) >> shift;
        if (Oddify) v = v ? (v - 1) | 1 : 0;
        v = clamp_coefficient(level < 0 ? -v : v);
        block[i] = static_cast<int16_t>(v);
        sum += v;
    }
    if (Mismatch) mismatch_control(s, block, sum);
}

// MPEG-4 (14496-2 7.4.4.1): scale Q, shift 4.
void dequantise_mpeg4_intra(MpegVideoState *s, int16_t *block, int n, int quantiser) {
    dequantise_matrix<true, false, true>(s, block, n, intra_matrix_of(s, n), quantiser, 4, dc_scale_of(s, n));
}
void dequantise_mpeg4_inter(MpegVideoState *s, int16_t *block, int n, int quantiser) {
    dequantise_matrix<false, false, true>(s, block, n, inter_matrix_of(s, n), quantiser, 4, 0);
}

// MPEG-1 (11172-2 2.4.4.1, 2.4.4.2): as MPEG-4, oddified, no mismatch control.
void dequantise_mpeg1_intra(MpegVideoState *s, int16_t *block, int n, int quantiser) {
    dequantise_matrix<true, true, false>(s, block, n, s->intra_quant_matrix, quantiser, 4, dc_scale_of(s, n));
}
void dequantise_mpeg1_inter(MpegVideoState *s, int16_t *block, int n, int quantiser) {
    dequantise_matrix<false, true, false>(s, block, n, s->inter_quant_matrix, quantiser, 4, 0);
}

// MPEG-2 (13818-2 7.4.2): quantiser_scale from the linear or the non-linear
// table (7-6), shift 5, intra DC scaled by 8 >> intra_dc_precision.
// Encoders keep their quantiser in linear units under the non-linear scale
// too (their writers send the code of scale 2q, exact up to q 12).
inline int mpeg2_scale(const MpegVideoState *s, int quantiser) {
    return s->nonlinear_quantiser && !s->encoding ? mpeg2_nonlinear_quantiser_scale[quantiser & 31] : 2 * quantiser;
}

void dequantise_mpeg2_intra(MpegVideoState *s, int16_t *block, int n, int quantiser) {
    const int precision = s->intra_dc_precision < 0 ? 0 : s->intra_dc_precision > 3 ? 3 : s->intra_dc_precision;
    dequantise_matrix<true, false, true>(s, block, n, intra_matrix_of(s, n), mpeg2_scale(s, quantiser), 5,
                                         8 >> precision);
}
void dequantise_mpeg2_inter(MpegVideoState *s, int16_t *block, int n, int quantiser) {
    dequantise_matrix<false, false, true>(s, block, n, inter_matrix_of(s, n), mpeg2_scale(s, quantiser), 5, 0);
}

}  // namespace

void mpeg_video_dequantise_passthrough(MpegVideoState *, int16_t *, int, int) {}

void mpeg_video_install_dequantisers(MpegVideoState *s) {
    // Motion JPEG carries its quantiser in the matrix (the picture codes
    // with 8): the MPEG-1 rule is the JPEG product, made odd.
    if (s->codec_id == CodecIdentifier::Mpeg1Video || s->output_format == MpegVideoFormat::Mjpeg) {
        s->dequantise_intra = dequantise_mpeg1_intra;
        s->dequantise_inter = dequantise_mpeg1_inter;
    } else if (s->codec_id == CodecIdentifier::Mpeg2Video) {
        s->dequantise_intra = dequantise_mpeg2_intra;
        s->dequantise_inter = dequantise_mpeg2_inter;
    } else if (s->mpeg_quantiser) {
        s->dequantise_intra = dequantise_mpeg4_intra;
        s->dequantise_inter = dequantise_mpeg4_inter;
    } else {
        s->dequantise_intra = dequantise_h263_intra;
        s->dequantise_inter = dequantise_h263_inter;
    }
}
