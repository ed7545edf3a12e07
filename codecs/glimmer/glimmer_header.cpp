// Reading and writing the Glimmer picture header.
#include "codecs/glimmer/glimmer_header.h"

#include "codecs/glimmer/glimmer_coding.h"
#include "codecs/glimmer/glimmer_common.h"
#include "codecs/glimmer/glimmer_state.h"
#include "codecs/glimmer/glimmer_wavelet.h"
#include "util/log.h"

namespace {

// Largest magnitude of the quality values, so their sums never overflow.
constexpr int QUALITY_LIMIT = 1 << 16;

// Despite its name this also runs on pictures that are not key, whenever reset_every_picture is
// set; writer and reader call it under the same condition.
void reset_for_key(GlimmerState *g) { glimmer_reset_contexts(g); }

}  // namespace

void glimmer_write_header(GlimmerState *g) {
    AdaptiveRangeCoder *c = &g->coder;
    uint8_t *s = g->header_contexts;
    // The key flag gets a fresh local state for each picture, because the reader must decode it
    // before it knows whether header_contexts are to be reset.
    uint8_t key_state = 128;
    range_coder_put_bit(c, &key_state, g->is_key_picture);
    // Must come after the key bit and before the first symbol coded with header_contexts, at the
    // same point as in glimmer_read_header, or the two sides' adaptive states part.
    if (g->is_key_picture || g->reset_every_picture) {
        reset_for_key(g);
        // With the previous values at zero, the differences below carry the full values: a
        // base_quality_log of 40 is written as 40, and a following 43 without a reset as 3.
        g->previous_transform_kind = g->previous_quality_log = g->previous_vector_scale = 0;
        g->previous_quantiser_bias = g->previous_block_depth = 0;
    }
    if (g->is_key_picture) {
        glimmer_write_symbol(c, s, g->format_version, 0);
        range_coder_put_bit(c, s, g->reset_every_picture);
        glimmer_write_symbol(c, s, g->temporal_kind, 0);
        glimmer_write_symbol(c, s, g->temporal_levels, 0);
        glimmer_write_symbol(c, s, g->level_count, 0);
        glimmer_write_symbol(c, s, g->colour_space, 0);
        glimmer_write_symbol(c, s, g->chroma_shift_x, 0);
        glimmer_write_symbol(c, s, g->chroma_shift_y, 0);
        range_coder_put_bit(c, s, g->spatial_scalable);
        // Stored less one, since a limit is at least 1; the reader adds it back.
        glimmer_write_symbol(c, s, g->reference_limit - 1, 0);
        // Only planes 0 and 1 are sent, and orientation 0 only at level 0. Orientation 2 is
        // skipped because the reader copies it from 1. Five levels would give 3 + 4 * 2 = 11
        // values per plane.
        for (int p = 0; p < 2; p++)
            for (int n = 0; n < g->level_count; n++)
                for (int o = n ? 1 : 0; o < 4; o++)
                    if (o != 2) glimmer_write_symbol(c, s, g->planes[p].subbands[n][o].quality_log, 1);
    }
    glimmer_write_symbol(c, s, g->transform_kind - g->previous_transform_kind, 1);
    glimmer_write_symbol(c, s, g->base_quality_log - g->previous_quality_log, 1);
    glimmer_write_symbol(c, s, g->vector_scale - g->previous_vector_scale, 1);
    glimmer_write_symbol(c, s, g->quantiser_bias - g->previous_quantiser_bias, 1);
    glimmer_write_symbol(c, s, g->block_depth - g->previous_block_depth, 1);
    // Kept for the next picture's differences, so these follow the writes above.
    g->previous_transform_kind = g->transform_kind;
    g->previous_quality_log = g->base_quality_log;
    g->previous_vector_scale = g->vector_scale;
    g->previous_quantiser_bias = g->quantiser_bias;
    g->previous_block_depth = g->block_depth;
}

int glimmer_read_header(GlimmerState *g) {
    CodecSession *session = g->session;
    AdaptiveRangeCoder *c = &g->coder;
    uint8_t *s = g->header_contexts;
    uint8_t key_state = 128;
    const int key = range_coder_get_bit(c, &key_state);
    g->is_key_picture = key;
    if (key || g->reset_every_picture) {
        reset_for_key(g);
        // The reader has no previous_ fields: these five still hold the last picture's values and
        // the differences are added in place, so zeroing them matches the writer's reset.
        g->transform_kind = g->base_quality_log = g->vector_scale = 0;
        g->quantiser_bias = g->block_depth = 0;
    }
    if (key) {
        const int version = glimmer_read_symbol(c, s, 0);
        if (version != 0) {
            log_message(session, LogLevel::Error, "glimmer: format version %d is not known\n", version);
            return -1;
        }
        g->format_version = version;
        // Read into locals in the writer's order and stored only once the checks below pass, so a
        // refused header leaves the stream parameters in force.
        const int reset = range_coder_get_bit(c, s);
        const int temporal_kind = glimmer_read_symbol(c, s, 0);
        const int temporal_levels = glimmer_read_symbol(c, s, 0);
        const int levels = glimmer_read_symbol(c, s, 0);
        const int colour_space = glimmer_read_symbol(c, s, 0);
        const int shift_x = glimmer_read_symbol(c, s, 0);
        const int shift_y = glimmer_read_symbol(c, s, 0);
        const int spatial = range_coder_get_bit(c, s);
        const int limit = glimmer_read_symbol(c, s, 0) + 1;
        // The level count is compared, never adopted, because the subband loops run to
        // g->level_count.
        if (c->invalid || levels != g->level_count) {
            log_message(session, LogLevel::Error, "glimmer: %d wavelet levels cannot be decoded (%d can)\n", levels,
                        g->level_count);
            return -1;
        }
        // glimmer_start_picture indexes reference_pictures with limit - 1, hence the range from 1
        // to GLIMMER_MAX_REFERENCES.
        if (limit < 1 || limit > GLIMMER_MAX_REFERENCES) {
            log_message(session, LogLevel::Error, "glimmer: %d reference pictures are more than %d\n", limit,
                        GLIMMER_MAX_REFERENCES);
            return -1;
        }
        g->reset_every_picture = reset;
        g->temporal_kind = temporal_kind;
        g->temporal_levels = temporal_levels;
        g->colour_space = colour_space;
        g->chroma_shift_x = shift_x;
        g->chroma_shift_y = shift_y;
        g->spatial_scalable = spatial;
        g->reference_limit = limit;
        for (int p = 0; p < 2; p++)
            for (int n = 0; n < g->level_count; n++)
                for (int o = n ? 1 : 0; o < 4; o++) {
                    if (o == 2) continue;
                    const int q = glimmer_read_symbol(c, s, 1);
                    // Marks the coder invalid and reads on; the final check then refuses the
                    // picture.
                    if (q < -QUALITY_LIMIT || q > QUALITY_LIMIT) c->invalid = 1;
                    g->planes[p].subbands[n][o].quality_log = q;
                    if (o == 1) g->planes[p].subbands[n][2].quality_log = q;
                }
        // Plane 2 is not in the stream and shares plane 1's values.
        for (int n = 0; n < g->level_count; n++)
            for (int o = 0; o < 4; o++)
                g->planes[2].subbands[n][o].quality_log = g->planes[1].subbands[n][o].quality_log;
    }
    g->transform_kind += glimmer_read_symbol(c, s, 1);
    if (!glimmer_wavelet_kind_invertible(g->transform_kind)) {
        log_message(session, LogLevel::Error, "glimmer: wavelet kind %d cannot be decoded\n", g->transform_kind);
        return -1;
    }
    g->base_quality_log += glimmer_read_symbol(c, s, 1);
    g->vector_scale += glimmer_read_symbol(c, s, 1);
    g->quantiser_bias += glimmer_read_symbol(c, s, 1);
    g->block_depth += glimmer_read_symbol(c, s, 1);
    // The depth is put back to 0 on refusal because the field is the base for the next picture's
    // difference.
    if (g->block_depth < 0 || g->block_depth > 1) {
        log_message(session, LogLevel::Error, "glimmer: block depth %d is not 0 or 1\n", g->block_depth);
        g->block_depth = 0;
        return -1;
    }
    // Tested after the last read, so a failure in any symbol above is caught. A vector_scale of 0,
    // as left by a reset, is refused too, so a key picture must send at least 1.
    // glimmer_predict_block multiplies vectors by it, doubled for plane 0: mv_x 3 at scale 4 gives
    // 24 sixteenths, or 1.5 samples.
    if (c->invalid || g->base_quality_log < -QUALITY_LIMIT || g->base_quality_log > QUALITY_LIMIT ||
        g->vector_scale < 1 || g->vector_scale > 8 || g->quantiser_bias < -64 || g->quantiser_bias > 64) {
        log_message(session, LogLevel::Error, "glimmer: the picture header is damaged\n");
        return -1;
    }
    return 0;
}
