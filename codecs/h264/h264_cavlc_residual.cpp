// The exported form of the CAVLC residual block reader.
#include "codecs/h264/h264_cavlc_residual.h"

#include "codecs/h264/h264_internal.h"

// Runs the inlined residual reader out of line on the decoder state's own count cache, so that the
// count one block stores takes part in predicting nC for its right and lower neighbours.
int decode_h264_cavlc_residual(H264DecoderState *h, BitReader *reader, int16_t *block, int n, const uint8_t *scan,
                               const uint32_t *scale, int max_coefficients) {
    const H264ResidualSite site{h->s.session, h->s.macroblock_x, h->s.macroblock_y};
    return h264_cavlc_residual_block(reader, h->non_zero_count_cache, block, n, scan, scale, max_coefficients, site);
}

int predict_h264_non_zero_count(H264DecoderState *h, int n) {
    // Block numbers from 24 up, the DC blocks among them, take their prediction from block 0's
    // neighbours.
    return predict_h264_non_zero_count(h->non_zero_count_cache, h264_block_cache_position[n < 24 ? n : 0]);
}
