// The record through which a caller and one codec instance talk, the picture
// record that carries pictures in and out of codecs, and the palette a demuxer
// hands to a palettised video decoder.
#pragma once

#include <cstdint>

#include "codec/image.h"
#include "codec/option.h"
#include "util/common.h"

struct Codec;
struct PictureBufferPool;
struct CodecWorkerPool;
struct RateOverride;
struct CodecSession;

// A decoded or to-be-encoded picture. It begins with the two members of
// ImagePlanes so that every picture routine also takes a Picture.
struct Picture {
    uint8_t *planes[4];
    int32_t line_sizes[4];     // negative for bottom-up pictures
    uint8_t *buffer_bases[4];  // start of each plane's allocation, before any border
    int32_t is_key;
    int32_t picture_type;  // PictureType
    int64_t pts;           // TIMESTAMP_NONE when unknown
    int32_t quality;
    int32_t reuse_distance;
    int32_t is_reference;
    void *owner_data;
    int64_t error_measure[4];
    int32_t buffer_type;  // BufferType
    int32_t interlaced;
    int32_t top_field_first;
    uint32_t reuse_hints;  // BufferHint
    int32_t repeat_count;  // extra fields it is shown for: 0, 1 (one field), 2 or 4 (frame doubled or tripled)
    int32_t palette_has_changed;  // palettised: plane 1 differs from the previous picture's
};

// Palette from a demuxer; the demuxer owns it, the session only points to it.
struct PaletteUpdate {
    int32_t palette_changed;  // the decoder that takes the palette clears it
    uint32_t palette[256];    // 0xAARRGGBB in machine order
};

// Job routine handed to CodecSession.run_jobs: (session, argument) -> result.
using CodecJobRoutine = int (*)(CodecSession *session, void *argument);

struct CodecSession {
    const ObjectClass *object_class;
    int32_t bit_rate;
    int32_t rate_tolerance;
    uint32_t flags;  // CodecFlag
    int32_t variant_number;
    int32_t motion_search_method;
    uint8_t *extra_data;  // never owned by the session
    int32_t extra_data_size;
    Ratio time_base;
    int32_t width;
    int32_t height;
    int32_t key_interval;
    int32_t pixel_layout;  // PixelLayout, -1 = none
    int32_t rate_emulation;
    int32_t sample_rate;
    int32_t channels;
    int32_t sample_kind;  // SampleKind
    int32_t samples_per_frame;
    int32_t frame_count;
    float rate_control_value_a;
    float rate_control_value_b;
    int32_t min_quantiser;
    int32_t max_quantiser;
    int32_t quantiser_limit;
    int32_t max_consecutive_b_frames;
    float rate_control_value_c;
    const Codec *codec;  // null while the session is closed
    void *private_state;
    char codec_name[32];
    int32_t media_type;  // MediaType
    int32_t codec_id;    // CodecIdentifier
    uint32_t codec_tag;
    uint32_t encoder_defect_workarounds;
    int32_t block_encoder_value_a;
    int32_t block_encoder_value_b;
    int32_t compliance_level;  // ComplianceLevel
    float rate_control_value_d;
    int (*acquire_picture)(CodecSession *session, Picture *picture);
    void (*release_picture)(CodecSession *session, Picture *picture);
    int32_t has_reordered_frames;
    int32_t block_align;
    int32_t mpeg_quantiser;
    char *pass_statistics_out;
    char *pass_statistics_in;
    RateOverride *rate_overrides;
    int32_t rate_override_count;
    const char *rate_expression;
    int32_t max_bit_rate;
    int32_t min_bit_rate;
    int32_t rate_buffer_size;
    float rate_control_value_e;
    float rate_control_value_f;
    float rate_control_value_g;
    int32_t dct_choice;        // DctChoice
    int32_t idct_choice;       // IdctChoice
    int32_t cpu_feature_mask;  // CpuFeature: negative forces on, positive switches off
    int32_t bits_per_sample;
    int32_t lossless_predictor;
    Ratio pixel_aspect;
    Picture *coded_picture;
    uint32_t debug_flags;  // DebugFlag
    int64_t error_sums[4];
    int32_t (*choose_layout)(CodecSession *session, const int32_t *layouts);  // list ends with -1
    int32_t color_table_id;
    int32_t pooled_pictures_out;
    PictureBufferPool *picture_pool;
    int32_t fixed_quality;
    int32_t coder_kind;
    int32_t context_set;
    int32_t macroblock_decision;  // MacroblockDecision
    uint16_t *intra_matrix;       // 64 entries in raster order, null = codec default
    uint16_t *inter_matrix;
    uint32_t handler_tag;
    PaletteUpdate *palette_control;
    int (*reacquire_picture)(CodecSession *session, Picture *picture);
    int32_t rate_buffer_initial_fill;
    uint32_t flags2;  // CodecFlag2
    int32_t worker_count;
    // Job i gets arguments[i]; results: null or ints receiving each job's result.
    int (*run_jobs)(CodecSession *session, CodecJobRoutine job, void **arguments, int *results, int count);
    // Null, or called by a decoder that finishes its picture band by band
    // (HuffYUV) once rows first_row .. first_row + rows - 1 are final, so a
    // caller can work on them while the rest is decoded. offsets: the byte
    // offset of the band's first row in each plane (chroma rows halved for
    // 4:2:0; the fourth is 0); structure 3 is a whole frame (both fields).
    void (*band_ready)(CodecSession *session, const Picture *picture, const int offsets[4], int first_row,
                       int structure, int rows);
    CodecWorkerPool *worker_pool;
    int32_t motion_threshold;
    int32_t dc_precision;
    int32_t noise_preserving_weight;
    int32_t noise_shaping;  // block encoders: levels refined against a perceptual weighting (0 off, 1..3 effort)
    int32_t profile;
    int32_t level;
    int32_t lowres_factor;
    int32_t coded_width;
    int32_t coded_height;
    // Pictures of a decoder that shows less than it decodes (cropping): the
    // size their buffers must hold at least; 0 = width x height.
    int32_t picture_buffer_width;
    int32_t picture_buffer_height;
    int32_t skip_compare_kind;  // CompareKind
    // Lossless audio encoder settings; a negative value leaves the level's default.
    int32_t compression_level;          // 0..12
    int32_t lpc_method;                 // 0 fixed predictors, 1 autocorrelation, m >= 2 least squares
    int32_t lpc_coefficient_precision;  // bits per coefficient; 0 or less = by block size
    int32_t min_prediction_order;
    int32_t max_prediction_order;
    int32_t prediction_order_method;
    int32_t min_partition_order;
    int32_t max_partition_order;
    // Decoder picture skipping, set by the caller: decode_urgency non-zero
    // skips B-pictures, above 4 every picture; picture_discard_level (the
    // container's DiscardLevel scale) 8 or more skips B-pictures, 32 or more
    // every non-intra picture, 48 or more every picture.
    int32_t decode_urgency;
    int32_t picture_discard_level;
    // Block-video encoder settings (H.261, H.263 family, MPEG-4 Part 2).
    int32_t b_picture_strategy;  // 0 fixed count, 1 by picture differences, 2 by trial encodings
    int32_t b_sensitivity;       // strategy 1: macroblock count / this = changed blocks that end a B run
    int32_t b_strategy_shift;    // strategy 2: trial pictures at 1/2^shift of the size
    uint32_t lambda_min, lambda_max;  // rate control's lambda range (quantiser x 118 units)
    int32_t inter_lambda_scale;       // 1/256; 0 = as intra
    int32_t intra_rounding_bias, inter_rounding_bias;  // 1/256 of a step; 999999 = the codec's default
    int32_t noise_reduction;                           // transform-domain noise reduction strength, 0 off
    // Adaptive quantisation weights: luminance, temporal, spatial, P-picture
    // and dark masking; the extra one is border masking.
    float masking_weights[5];
    float masking_weight_extra;
    int32_t motion_search_pattern;  // diamond size / shape of the search (negative: shaped)
    int32_t pre_pass_mode;          // 0 none, 1 after intra reference pictures, 2 before every P-picture
    int32_t pre_pass_pattern;
    int32_t motion_search_range;    // largest displacement searched in samples, 0 = the format's range
    int32_t macroblock_threshold;   // re-used macroblock decisions below this score (below 0x400000)
    int32_t scene_change_threshold;
    int32_t skip_threshold, skip_factor, skip_exponent;  // skipping whole pictures
    int32_t packet_size;       // bytes per slice or video packet, 0 = off
    int32_t packet_loss_rate;  // percent, 0..100
    // Called per finished packet, possibly from several slice threads at once.
    void (*packet_callback)(CodecSession *session, uint8_t *packet, int size, int macroblock_count);
    // CompareKind of the whole-sample search, the sub-sample refinement, the
    // macroblock decision and the frame/field DCT choice.
    int32_t motion_compare, subsample_motion_compare, macroblock_compare, interlace_compare;
    // Written by the encoders.
    int32_t output_delay;  // pictures held back before the first output
    int32_t last_coded_index;
    int32_t last_vector_bits, last_header_bits, last_intra_coefficient_bits, last_inter_coefficient_bits;
    int32_t last_intra_macroblocks, last_inter_macroblocks, last_skipped_macroblocks;
    int32_t last_other_bits, last_picture_bits;
    // Rate control's quality chooser: how it keeps qualities in range (0
    // clips, 1 bends smoothly), a modulation of P-pictures' quality, and the
    // starting complexity (bits x quantiser per macroblock; 0 = its default).
    float rate_control_squish;
    float rate_control_modulation_amplitude;
    int32_t rate_control_modulation_period;
    float rate_control_initial_complexity;
    // H.264 encoder library settings (its rate control also takes qcomp,
    // qblur, qdiff, b_qfactor and i_qfactor above).
    float constant_rate_factor;  // constant quality; 0 = off
    int32_t constant_quantiser;  // constant quantiser; negative = off
    int32_t bidirectional_bias;  // leaning towards B-pictures, -100..100
    int32_t min_key_interval;
    int32_t deblock_alpha, deblock_beta;  // in-loop deblocking offsets
    float complexity_blur;
    int32_t reference_frames;
    uint32_t partition_mask;  // H264Partition bits
    int32_t direct_prediction_mode;  // 0 none, 1 spatial, 2 temporal, 3 auto
    int32_t subpel_quality;          // sub-sample refinement effort
    int32_t bidirectional_refine;
    int32_t trellis_mode;  // 0 off, 1 final coding only, 2 every mode decision
    int32_t chroma_qp_offset;
    int64_t timecode_frame_start;  // MPEG-1/2 group-of-pictures time code of the first picture, in pictures
};

// The session class and its option table.
extern const ObjectClass codec_session_class;
extern const OptionRow codec_session_options[];
// Rate-control expression every session starts with.
extern const char codec_session_default_rate_expression[];

// Resets an existing record: everything zero, then the option defaults of
// the rows for that media type (all rows for the untyped form), then the
// fixed defaults. An open session's codec and pool are lost, not released:
// callers close first.
void codec_session_set_defaults_for_type(CodecSession *session, int media_type);
void codec_session_set_defaults(CodecSession *session);
// Allocate and reset; null when memory fails. Freed with memory_free after closing.
[[nodiscard]] CodecSession *codec_session_alloc_for_type(int media_type);
[[nodiscard]] CodecSession *codec_session_alloc();

// Log name of a session: its codec's name, or a placeholder.
const char *codec_session_item_name(void *session);

void picture_set_defaults(Picture *picture);
[[nodiscard]] Picture *picture_alloc();
