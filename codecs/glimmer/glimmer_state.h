// The private state of a Glimmer encoder or decoder session: planes,
// subbands, blocks and the line pool, shared by every part of the codec.
#pragma once

#include <cstdint>

#include "codec/codec_session.h"
#include "codec/range_coder.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "codecs/glimmer/glimmer_block.h"
#include "codecs/glimmer/glimmer_slice_buffer.h"
#include "dsp/dsp_kit.h"

inline constexpr int GLIMMER_MAX_LEVELS = 8;
inline constexpr int GLIMMER_MAX_REFERENCES = 8;
inline constexpr int GLIMMER_LEVELS = 5;  // what set-up lays out
inline constexpr int GLIMMER_HEADER_CONTEXTS = 32;
inline constexpr int GLIMMER_BLOCK_CONTEXTS = 128 + 32 * 128;
inline constexpr int GLIMMER_SUBBAND_CONTEXTS = 519;

// One non-zero coefficient of a subband row, or (column >= width) the end of the row.
struct GlimmerCodedEntry {
    int16_t column;
    uint16_t code;  // 2 * magnitude + sign (1 = negative)
};

struct GlimmerSubband {
    int32_t level;   // 0 is the coarsest
    int32_t stride;  // samples from one subband row to the next in the transform buffer
    int32_t width;
    int32_t height;
    int32_t quality_log;  // offset to the picture's base quality
    int32_t *samples;     // first coefficient in the transform buffer
    // Place of the subband in the line pool's rows.
    int32_t column_offset;
    int32_t row_offset;
    int32_t row_step;
    GlimmerCodedEntry *coded_entries;  // (width + 1) * height + 1 entries
    int32_t coded_entry_capacity;
    GlimmerSubband *parent;  // same orientation one level coarser; null at level 0
    uint8_t contexts[GLIMMER_SUBBAND_CONTEXTS][32];
};

struct GlimmerPlane {
    int32_t width;
    int32_t height;
    GlimmerSubband subbands[GLIMMER_MAX_LEVELS][4];
};

struct GlimmerState {
    CodecSession *session;
    AdaptiveRangeCoder coder;
    DspKit dsp;
    Picture input_pictures[2];
    Picture current_picture;
    Picture reference_pictures[GLIMMER_MAX_REFERENCES];  // most recent first
    Picture prediction_picture;
    uint8_t header_contexts[GLIMMER_HEADER_CONTEXTS];
    uint8_t block_contexts[GLIMMER_BLOCK_CONTEXTS];
    int32_t is_key_picture;
    int32_t reset_every_picture;
    int32_t format_version;
    int32_t transform_kind;  // GlimmerWaveletKind
    int32_t previous_transform_kind;
    int32_t temporal_kind;
    int32_t level_count;
    int32_t temporal_levels;
    int32_t reference_limit;
    int32_t reference_count;
    int16_t *reference_vectors[GLIMMER_MAX_REFERENCES];  // (x, y) per finest block
    uint32_t *reference_scores[GLIMMER_MAX_REFERENCES];
    int32_t *transform_buffer;  // width x height
    int32_t colour_space;
    int32_t chroma_shift_x;
    int32_t chroma_shift_y;
    int32_t spatial_scalable;
    int32_t base_quality_log;  // -128: lossless
    int32_t previous_quality_log;
    int32_t rd_lambda;
    int32_t rd_lambda_squared;
    int32_t one_pass_rate_control;
    int32_t vector_scale;  // 2: quarter-sample vectors, 4: half-sample
    int32_t previous_vector_scale;
    int32_t quantiser_bias;
    int32_t previous_quantiser_bias;
    int32_t block_columns;  // 16 x 16 blocks, rounded up
    int32_t block_rows;
    int32_t block_depth;  // 0 or 1
    int32_t previous_block_depth;
    GlimmerPlane planes[4];
    GlimmerBlock *blocks;  // (block_columns << depth) x (block_rows << depth), row by row
    uint32_t search_cache[1024];
    uint32_t search_cache_generation;
    GlimmerSliceBuffer line_pool;
    MpegVideoState motion_state;

    // Scratch allocated at set-up with the session (glimmer_alloc_prediction_scratch,
    // glimmer_obmc.h), so nothing per block is allocated or put on the stack.
    uint8_t *area_scratch;         // the overlapped prediction of one area
    int32_t area_scratch_size;
    int32_t *colour_accumulator;   // intra colour estimate: (2 * 16)^2 values per plane

    // Coefficient coder scratch (glimmer_subband_scratch_size values): the
    // writer's zero runs, the reader's dense neighbour rows.
    int32_t *run_scratch;
    // Encoder: the source is grey (one plane; chroma is coded flat).
    int32_t source_is_gray;
    // Encoder: a refused picture left the references behind the decoder's,
    // so the next picture is a key picture.
    int32_t force_key_picture;
    // Encoder: the empty first-pass text of set-up, until the rate control's
    // log line replaces it in the session.
    char *statistics_text;
};
