// The shared state of the block-based (motion-compensated DCT) video codecs:
// the H.263 family with MPEG-4 Part 2, H.261 and, later, MPEG-1/2 and the
// shared encoder. A codec's private state is (or begins with) MpegVideoState,
// allocated zeroed; the tables behind its pointers come from
// mpeg_video_allocate and go with mpeg_video_release.
//
// Geometry of the per-macroblock and per-block tables. Every table has one
// spare row above and one spare column left of the picture, so the left,
// top and top-left neighbours of any macroblock or block can be read without
// a test; the spare entries hold "not available" values (intra-marked type,
// zero vectors, the DC reset value):
//   macroblock tables: index mb_x + mb_y * macroblock_pitch,
//                      macroblock_pitch = macroblock_columns + 1;
//   8x8-block tables:  index b_x + b_y * block8_pitch (b_x = 2 mb_x + (k & 1),
//                      b_y = 2 mb_y + (k >> 1) for luma block k),
//                      block8_pitch = 2 * macroblock_columns + 1.
// Chroma blocks of the prediction tables (dc_values, ac_values) use the
// macroblock geometry in two further sections; block_positions[i] already
// points into the right section, block_pitches[i] is that section's pitch.
// Table pointers address the picture's entry (0, 0): the spare row and column
// lie at negative indexes, and one more spare row follows the last, so that
// the right neighbour of a row's last entry (the next row's spare column)
// exists for the last row too.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/codec_session.h"
#include "codec/parser.h"
#include "codecs/blockvideo/mpeg12_start_code.h"
#include "dsp/dsp_kit.h"

// Which bitstream family the shared code reads or writes.
struct RateControlEntry;  // rate_control.h
struct RateControlState;
struct MjpegHuffmanTables;  // codecs/image/mjpeg_encoder.h
struct MjpegEncoderHooks;   // block_video_encoder.h
struct MpegVideoDcOnlyTable;  // mpeg_video_dc_only.h

struct MpegVideoFormat {
    enum : int32_t {
        Mpeg1 = 0,
        H261 = 1,
        H263 = 2,  // the whole H.263 family, MPEG-4 Part 2 included
        Mjpeg = 3,
        H264 = 4,
    };
};

// What the encoder's motion search leaves possible for a macroblock
// (MpegVideoState.macroblock_kinds entries); the mode decision tries each set bit.
struct MacroblockCandidate {
    enum : uint16_t {
        Intra = 0x1,
        Inter = 0x2,
        FourVectors = 0x4,
        Skipped = 0x8,
        Direct = 0x10,
        Forward = 0x20,
        Backward = 0x40,
        Bidirectional = 0x80,
        FieldInter = 0x100,
        FieldForward = 0x200,
        FieldBackward = 0x400,
        FieldBidirectional = 0x800,
        DirectZero = 0x1000,
    };
};

// Encoder motion search methods (MpegVideoState.motion_estimation_method,
// the session's me_method values).
struct MotionSearchMethod {
    enum : int32_t {
        Zero = 1,   // no search: the zero vector
        Full = 2,   // every whole-sample position within the range
        Log = 3,    // logarithmic steps
        Phods = 4,  // one-dimensional steps, horizontal and vertical apart
        Epzs = 5,   // predictors, then diamond refinement
        X1 = 6,     // predictors, diamond, then a wider square
        Hex = 7,    // predictors, then hexagon refinement
        Umh = 8,    // cross and multi-hexagon, then hexagon refinement
        Iter = 9,   // predictors, then square steps until nothing improves
    };
};

// Per-macroblock vector tables of the encoder's motion search, int16 (x, y)
// in the picture's vector units, in the macroblock geometry (spare row and
// column). Field tables: [field][reference field] for P, [direction][field]
// [reference field] for B; the select tables hold the chosen reference field.
struct MotionVectorTables {
    int16_t (*p)[2];
    int16_t (*b_forward)[2], (*b_backward)[2];
    int16_t (*bidirectional_forward)[2], (*bidirectional_backward)[2];
    int16_t (*b_direct)[2];
    int16_t (*p_field[2][2])[2];
    int16_t (*b_field[2][2][2])[2];
    uint8_t *p_field_select[2];
    uint8_t *b_field_select[2][2];
};

// Per-macroblock type flags (CodecPicture.macroblock_types).
struct MacroblockType {
    enum : uint32_t {
        Intra4x4 = 0x1,  // the plain intra macroblock of these codecs
        Intra16x16 = 0x2,
        IntraPcm = 0x4,
        Size16x16 = 0x8,
        Size16x8 = 0x10,
        Size8x16 = 0x20,
        Size8x8 = 0x40,  // four vectors
        Interlaced = 0x80,
        Direct = 0x100,
        AcPrediction = 0x200,
        GlobalMotion = 0x400,
        Skip = 0x800,
        Forward0 = 0x1000,
        Forward1 = 0x2000,
        Backward0 = 0x4000,
        Backward1 = 0x8000,
        Quantiser = 0x10000,
        BlockPattern = 0x20000,
        ZeroVector = 0x20000000,  // MPEG-1/2 P macroblock coded without motion compensation
        Forward = Forward0 | Forward1,
        Backward = Backward0 | Backward1,
        AnyIntra = Intra4x4 | Intra16x16 | IntraPcm,
    };
};

// MpegVideoState.vector_layout.
struct VectorLayout {
    enum : int32_t {
        Single = 0,      // one vector for the 16x16 macroblock
        FourBlocks = 1,  // one per 8x8 luma block
        TwoHalves = 2,   // 16x8 halves, each with its field select
        Field = 3,       // one vector per field
        DualPrime = 4,
    };
};

// MpegVideoState.vector_directions bits.
struct VectorDirection {
    enum : int32_t {
        Backward = 1,
        Forward = 2,
        Direct = 4,  // MPEG-4 B direct mode (vectors already derived into vectors[][])
    };
};

// CodecSession.encoder_defect_workarounds and MpegVideoState.workaround_flags.
struct EncoderDefect {
    enum : uint32_t {
        AutoDetect = 0x1,
        OldMsmpeg4 = 0x2,
        XvidInterlace = 0x4,         // tag "XVIX": interlaced streams with the old field-vector rounding
        Ump4 = 0x8,                  // tag "UMP4": old VOP coding type handling
        SlicePadding = 0x10,         // bits left at a picture's end are the producer's padding
        QuarterSampleChroma = 0x40,  // chroma vector of a 16x16 quarter-sample vector: (v >> 1) | (v & 1)
        LegacyQuarterSample = 0x80,  // the producer's old quarter-sample filter (legacy kit routines)
        QuarterSampleChromaTable = 0x100,
        DirectBlockSize = 0x200,   // direct-mode vectors scaled per 8x8 block, not per macroblock
        EdgePosition = 0x400,      // the producer's edge emulation for out-of-picture vectors
        HpelChroma = 0x800,        // alias of FieldChromaHalfSample
        FieldChromaHalfSample = 0x800,
        DcClip = 0x1000,           // intra DC not clipped by the producer
    };
};

// A Picture followed by codec-side fields. Pictures of the pool own their
// tables (allocated with the state, per pool entry).
struct CodecPicture {
    Picture picture;
    // Coded-picture fields.
    int32_t coded_number;    // coding order
    int32_t display_number;  // display order
    int8_t *quantiser_table;             // per macroblock (macroblock geometry)
    int16_t (*motion_vectors[2])[2];     // forward, backward; per 8x8 block (block geometry)
    // (MPEG-4 P-pictures: a field-predicted macroblock's backward entries of
    // blocks 0 and 1 hold its top and bottom field vectors, block 2 its two
    // field selects, for the direct mode of later B-pictures.)
    uint32_t *macroblock_types;          // MacroblockType per macroblock (macroblock geometry)
    int8_t *reference_indices[2];        // H.264: per 8x8 block, -1 list not used (unused by the others)
    int32_t motion_subsample_shift;      // log2 of the block size of motion_vectors (3: 8x8, H.264 2: 4x4)
    int32_t in_use;                      // planes acquired from the session
    // Encoder fields.
    int32_t source_variance_sum;
    int32_t compensated_variance_sum;
    uint16_t *macroblock_variances;
    uint16_t *compensated_variances;
    uint8_t *macroblock_means;
    int32_t b_picture_score;
    // Storage behind the table pointers above (including the spare row and column).
    void *table_storage;
    // H.264 fields.
    int32_t display_order;    // picture order count (the smaller of the two field counts)
    int32_t field_poc[2];     // top and bottom field order counts
    int32_t frame_num;
    int32_t pic_id;           // while lists are built: frame_num (short-term) or long-term index
    int32_t long_term;
    int32_t ref_poc[2][16];   // order counts of the first 16 entries of each list of the slice that built it
    int32_t ref_count[2];
    int32_t memory_reset;     // H.264: the picture ended every reference (operation 5); output does not cross it
    int32_t reference_fields; // H.264: fields marked as references (1 top, 2 bottom; 3 for a frame)
    int32_t coded_fields;     // H.264 field pictures: fields decoded into the frame so far (1 top, 2 bottom)
    // H.264, read by temporal direct prediction of later field pictures: the
    // list entries of this frame's field pictures by parity (order count and
    // parity 1 top / 2 bottom of each field), and both field order counts of
    // the entries of its frame slices.
    int32_t field_ref_poc[2][2][32];
    int8_t field_ref_parity[2][2][32];
    int32_t ref_field_poc[2][16][2];
};

// A coefficient scan combined with the inverse transform's permutation.
struct CoefficientScan {
    const uint8_t *scan;         // natural-order position of scan index i
    uint8_t permutated[64];      // where scan index i lands for the installed transform
    uint8_t raster_end[64];      // highest permutated position up to scan index i
    uint8_t rank[64];            // scan index of natural-order position j
    uint8_t permutated_rank[64]; // scan index of permutated position p
};

inline constexpr int MPEG_VIDEO_MAX_PICTURES = 8;
// Pool of the H.264 decoder: 16 references, 17 pictures waiting for output,
// the one handed out last and the current one.
inline constexpr int MPEG_VIDEO_MAX_H264_PICTURES = 36;
// Pool of the encoders: up to 17 pictures waiting in the input queue, two
// references, the reconstruction and the trial pictures.
inline constexpr int MPEG_VIDEO_MAX_ENCODER_PICTURES = 36;
inline constexpr int MPEG_VIDEO_MAX_SLICE_THREADS = 16;
// Rows (of the scratch pitch, at least the luma pitch) of prediction_scratch:
// 16 needed, field paths step 2 rows, H.264 bi-prediction takes 16 rows of
// two luma and one chroma block.
inline constexpr int MPEG_VIDEO_PREDICTION_SCRATCH_ROWS = 48;
// The encoder's trial reconstructions use the rows from here on (the
// overlapped prediction takes the rows above): 16 luma rows at luma_pitch,
// then the Cb and Cr blocks side by side at chroma_pitch.
inline constexpr int MPEG_VIDEO_TRIAL_SCRATCH_ROW = 24;
// Largest picture the decoders accept, in samples per side.
inline constexpr int MPEG_VIDEO_MAX_SIDE = 8192;

struct MpegVideoState {
    // 1. Identity and configuration
    CodecSession *session;
    int32_t width, height;  // coded size in samples
    int32_t picture_group_size;
    int32_t all_intra;
    int32_t bit_rate;
    int32_t output_format;  // MpegVideoFormat
    int32_t mpeg4_prediction;
    int32_t h263_version2;
    int32_t msmpeg4_family;
    int32_t h263_alternate_header;
    int32_t codec_id;  // CodecIdentifier
    int32_t fixed_quality;
    int32_t encoding;
    uint32_t flags, flags2;  // CodecFlag, CodecFlag2
    int32_t b_frame_limit;
    int32_t luma_elimination_threshold, chroma_elimination_threshold;
    int32_t compliance;          // ComplianceLevel
    uint32_t workaround_flags;   // EncoderDefect
    uint32_t tag_fourcc, stream_fourcc;  // first character in the low byte

    // 2. Output bitstream, numbering and timestamps
    BitWriter bit_writer;
    int32_t context_ready;
    int32_t input_picture_count;
    int32_t coded_picture_count;
    int32_t coded_picture_index;
    int32_t pictures_since_key;
    int64_t last_input_pts;

    // 3. Geometry
    int32_t macroblock_columns, macroblock_rows;
    int32_t macroblock_pitch;
    int32_t block8_pitch;
    int32_t edge_x, edge_y;  // valid luma samples for motion compensation
    int32_t macroblock_count;
    int32_t luma_pitch, chroma_pitch;
    // Size the tables and pictures were made for (0 x 0 when geometry-free).
    // Decoders compare a header's size with it, not with the session's coded
    // size, which a parser on the same session may already have moved on.
    int32_t allocated_width, allocated_height;
    int32_t short_picture_notice_given;  // the decoder said once that pictures too short were left out

    // 4. Pictures
    CodecPicture *pictures;  // picture_count entries
    int32_t picture_count;   // MPEG_VIDEO_MAX_PICTURES, or MPEG_VIDEO_MAX_H264_PICTURES for H.264
    int32_t first_row, end_row;
    // A parallel MPEG-1/2 band: the first and last entry of the forward
    // vector table where it stored vectors not known yet (marks replaced
    // once the bands before it are done); first above last when none.
    int32_t unset_vectors_first, unset_vectors_last;
    MpegVideoState *slice_contexts[MPEG_VIDEO_MAX_SLICE_THREADS];

    // 5. Current pictures
    CodecPicture previous_picture;  // copy of *previous_reference
    CodecPicture next_picture;      // copy of *next_reference
    CodecPicture input_picture;
    CodecPicture this_picture;      // copy of *this_picture_ref
    CodecPicture *previous_reference, *next_reference;
    CodecPicture *this_picture_ref;

    // 6. Prediction state
    int32_t dc_predictor[3];
    int16_t *dc_values;  // per block position (see the geometry note)
    int32_t luma_dc_scale, chroma_dc_scale;
    const uint8_t *luma_dc_scale_table, *chroma_dc_scale_table;  // 32 entries by quantiser
    const uint8_t *chroma_quantiser_map;                         // 32 entries by quantiser
    int16_t (*ac_values)[16];  // per block position: first row (0..7) and column (8..15) of each block
    int32_t macroblock_skipped;
    // The encoder's coding of this macroblock left its prediction in the
    // output planes already: the reconstruction adds the residual to it.
    int32_t prediction_formed;
    // Simple macroblock decision: the P-picture macroblock vector is refined
    // quickly (see SearchBlock::quick).
    int32_t search_quick;
    uint8_t *intra_macroblock_map;      // per macroblock (macroblock geometry)
    uint8_t *edge_emulation_buffer;     // (16 + 2 + 9 + 1) rows of luma_pitch, see the motion compensation
    uint8_t *trial_scratch;             // inside prediction_scratch (MPEG_VIDEO_TRIAL_SCRATCH_ROW); not freed on its own
    uint8_t *prediction_scratch;        // MPEG_VIDEO_PREDICTION_SCRATCH_ROWS rows of scratch_pitch

    // 7. Quantiser
    int32_t quantiser;
    int32_t chroma_quantiser;
    int32_t rd_lambda, rd_lambda_squared;
    int32_t per_macroblock_quantiser;
    int32_t quantiser_change;
    int32_t picture_type;  // PictureType
    int32_t last_reference_type;
    int32_t disposable;
    int32_t lambda_by_type[5];
    int32_t skip_residual;
    int32_t empty_blocks;  // bit per block of an inter trial: left out, as known to quantise to nothing
    int32_t unrestricted_vectors;

    // 8. Signal-processing kit
    DspKit dsp_kit;
    // The MPEG-1/2 decoder's start-code search, chosen at its opening under
    // the session's mask.
    StartCodePrefixRoutine find_prefix_end;

    // 9. Motion
    int32_t forward_f_code, backward_f_code;
    int32_t vector_directions;  // VectorDirection bits
    int32_t vector_layout;      // VectorLayout
    int32_t vectors[2][4][2];   // direction, 8x8 block, x/y
    int32_t field_select[2][2];
    int32_t vector_predictors[2][2][2];
    int32_t direct_vector_delta[2];  // MPEG-4 B direct mode: coded delta (x, y)
    int32_t direct_scaled[2][4][2];  // scaled co-located vectors of the direct mode, per block
    FixedPredictionRoutine (*qpel_store_routines)[16];  // [2][16] kit tables in use
    FixedPredictionRoutine (*qpel_blend_routines)[16];
    int32_t rounding_down;
    // Encoder motion search (motion_estimation_*). Settings copied from the
    // session by the encoder set-up: method, CompareKind words of the
    // whole-sample, sub-sample and macroblock compares, the largest
    // displacement searched in samples (0: the format's whole range).
    int32_t motion_estimation_method;  // MotionSearchMethod
    int32_t motion_compare, subsample_compare, macroblock_compare;
    int32_t motion_search_range;
    MotionVectorTables motion_vector_tables;
    void *motion_table_storage;  // behind motion_vector_tables and macroblock_kinds
    uint8_t *search_scratch;     // four 16-row areas of luma_pitch (predictions, bidirectional target)
    uint8_t *search_visited, *search_scores;  // spare work areas of embedding encoders
    int32_t search_pre_pass;     // the reverse-order pre-pass runs
    int32_t search_pattern_size;
    int32_t search_stride, search_chroma_stride;
    // Per picture (motion_estimation_init): rate weights of a vector bit for
    // the three compares, the vector range of the format in vector units,
    // whether blocks may reach outside the picture, whole samples only.
    int32_t penalty_factor, subsample_penalty_factor, macroblock_penalty_factor;
    int32_t search_vector_min, search_vector_max;
    int32_t search_unrestricted, search_whole_samples;
    const uint8_t *range_code_by_vector;  // centre 2048
    const uint8_t *vector_bit_cost;       // [8][4097], centre 2048
    // Sums over the thread's rows, merged by the coding pass.
    int32_t scene_change_sum, compensated_variance_sum, source_variance_sum;

    // 10. Current macroblock
    int32_t macroblock_x, macroblock_y;
    int32_t skipped_run;
    int32_t macroblock_is_intra;
    uint16_t *macroblock_kinds;  // MacroblockCandidate bits per macroblock, from the motion search
    int32_t block_positions[6];
    int32_t block_pitches[6];
    uint8_t *output_planes[3];
    int32_t ac_prediction;    // the current intra macroblock predicts AC coefficients
    int32_t coded_block_pattern;

    // 11. Quantisation
    uint16_t intra_quant_matrix[64], inter_quant_matrix[64];  // at the transform's permutated positions
    uint16_t chroma_intra_quant_matrix[64], chroma_inter_quant_matrix[64];
    int32_t lowest_level, highest_level;
    int32_t last_coded_position[12];  // per block, scan index of its last level; -1 = empty
    // MPEG-1/2 decoding: the matrices (intra, inter, chroma intra, chroma
    // inter) times the quantiser scale, made when a block first needs one at
    // a quantiser_scale_code; block_weight_quantisers holds the code each was
    // made for (0: none), block_weights_bounded whether no table code can
    // reach the saturation with them. Matrices and the scale type change
    // only between slices, and each slice starts without weights.
    uint16_t block_weights[4][64];
    int32_t block_weight_quantisers[4];
    uint8_t block_weights_bounded[4];
    CoefficientScan intra_scan, intra_horizontal_scan, intra_vertical_scan, inter_scan;
    // Encoder quantisation. Biases in 1/256 of a step; code lengths by
    // run * 128 + level + 64 (levels -64..63), not last and last of a block;
    // reciprocals per quantiser and natural position, 22 fractional bits.
    int32_t intra_rounding_bias, inter_rounding_bias;
    int32_t escape_code_length;
    const uint8_t *intra_code_lengths, *intra_last_code_lengths;
    const uint8_t *inter_code_lengths, *inter_last_code_lengths;
    const uint8_t *intra_dc_code_lengths;  // by DC value + 256
    int32_t block_rd_scores[12];           // per block, the trellis path's cost
    int32_t (*intra_quantiser_table)[64], (*inter_quantiser_table)[64];            // [32][64]
    uint16_t (*intra_quantiser_table16)[2][64], (*inter_quantiser_table16)[2][64];  // [32]: reciprocal, bias
    // Transform-domain noise reduction: magnitudes summed per intra/inter
    // position (null when off; each slice thread has its own), the blocks
    // counted and the amounts removed per position.
    int32_t (*noise_error_sums)[64];
    int32_t noise_block_counts[2];
    uint16_t (*noise_offsets)[64];

    // 12. Statistics (encoder)
    int64_t total_bits;
    int32_t picture_bits;

    // 13. Decoder slice and error-resilience state
    uint8_t *error_status_table;  // per macroblock, ErrorStatus bits (macroblock geometry)
    int32_t error_count;          // damaged macroblocks of the current picture
    int32_t borders_extended;     // the current reference's borders are extended already
    // The next mpeg_video_begin_picture (MPEG-1/2) leaves the new picture's
    // tables as they are (mpeg_video_reset_picture_table_rows); it clears this.
    int32_t keep_picture_tables;
    int32_t slice_start_x, slice_start_y;
    BitReader slice_start_reader;
    int32_t b_pictures_suspended;
    int32_t error_resilience_level;
    FrameAssembler parse_state;
    int32_t gob_height;

    // 14. H.263 family and MPEG-4
    int32_t overlapped_compensation;
    int32_t h263_unrestricted_vectors, advanced_intra, h263_slices, alternative_inter_vlc,
        h263_modified_quantiser, h263_loop_filter;
    int32_t h263_plus_format;     // PLUSPTYPE seen: custom formats and the H.263+ options apply
    int32_t h263_pb_frame;        // 0 none, 1 PB frame (Annex G), 2 improved PB (Annex M)
    int32_t h263_reference_select;
    int32_t h263_aspect_code;
    int32_t h263_unlimited_vectors;   // Annex D UUI "01": vectors limited only by the picture
    int32_t h263_custom_clock;        // custom picture clock frequency in use (extended temporal reference)
    int32_t h263_temporal_reference;  // TR of the current picture (with the extension bits when present)
    int32_t h263_pb_quantiser;        // quantiser of the B part of a PB frame (from DBQUANT)
    int32_t h263_slice_submode;       // Annex K SSS: bit 0 rectangular slices, bit 1 arbitrary order
    int32_t flash_h263_version;       // Flash H.263 header version (1: wider escape levels)
    // H.263 encoder: the picture clock of H.263+ headers (clock conversion
    // code 0/1 and divisor; h263_custom_clock when it is not 30000/1001 Hz).
    int32_t h263_clock_code, h263_clock_divisor;
    // PB frames: the B picture being built beside the P picture, and the
    // B part of the current macroblock as its parser read it (mode
    // H263PbMode, the delta MVDB or, for the forward mode of improved PB
    // frames, the whole forward vector; B levels in blocks 6..11 with
    // last_coded_position[6..11]). pb_done marks, per macroblock (raster
    // order, macroblock_count entries), the B parts already built.
    CodecPicture *h263_pb_picture;
    int32_t h263_pb_mode;
    int32_t h263_pb_vector[2];
    uint8_t *h263_pb_done;
    uint32_t h263_pb_done_capacity;
    // The P picture of a PB frame whose B picture went out first: handed
    // out by the next call, which then reports held_consumed bytes taken.
    CodecPicture *held_picture;
    int32_t held_consumed;
    // Display times in picture-clock periods from the temporal references:
    // of the last picture decoded (h263_time_known once there is one) and
    // its temporal reference.
    int64_t h263_time;
    int32_t h263_time_known;
    int32_t h263_last_temporal_reference;
    int32_t h263_continuous_presence;  // CPM: GOB and slice headers carry sub-bitstream indicators
    int32_t time_increment_width;
    int32_t time_increment_resolution;
    int32_t time_base_count, previous_time_base_count;
    int64_t picture_time, reference_time;
    int64_t last_non_b_time;
    uint16_t reference_distance;  // time from the previous to the next reference (TRD)
    uint16_t backward_distance;   // time from the previous reference to this B-picture (TRB)
    int32_t field_distances[2];   // TRD and TRB of interlaced direct mode, in field periods
    int32_t global_motion_points;
    int32_t global_motion_offsets[2][2];  // [luma, chroma][x, y]
    int32_t global_motion_deltas[2][2];
    int32_t global_motion_macroblock;
    int32_t global_motion_accuracy;
    int32_t sprite_enable;            // 0 none, 1 static, 2 GMC
    int32_t sprite_warping_points[3][2];  // decoded trajectories (du, dv) per point
    int32_t sprite_brightness_change;
    int32_t sprite_point_count;  // no_of_sprite_warping_points of the layer (global_motion_points is per picture)
    int32_t quantiser_field_bits;
    int32_t quarter_sample_vectors;
    int32_t partitions_allowed, picture_partitioned;
    int32_t reversible_vlc;
    int32_t resync_marker_disabled;
    int32_t no_reordering;
    int32_t mpeg4_object_type, mpeg4_vol_control;
    int32_t mpeg4_verid;
    int32_t shape;                    // video_object_layer_shape (0 rectangular)
    int32_t interlaced;               // VOL interlaced
    int32_t vop_coded;
    int32_t intra_dc_vlc_threshold;
    int32_t scalability;
    int32_t newpred, reduced_resolution;
    int32_t complexity_estimation_disabled;
    int32_t low_delay;
    int32_t aspect_ratio_code;
    // MPEG-4 VOL values the VOP headers need: bits of the complexity
    // estimation fields by coding type (I, P, B, S), the fixed VOP time
    // increment (0 when the rate is not fixed) and the frame period in time
    // units behind the field distances of interlaced direct mode.
    int32_t complexity_estimation_bits[4];
    int32_t fixed_time_increment;
    int32_t frame_period;
    BitWriter second_partition_writer, third_partition_writer;
    // MPEG-4 encoder: the end of the thread's output area while the upper
    // part of it holds the second and third partitions of a packet (null
    // when no packet is partitioned).
    uint8_t *partition_area_end;
    int32_t mpeg_quantiser;
    int32_t slice_padding_evidence;
    int32_t divx_version, divx_build;
    int32_t xvid_build, other_encoder_build;
    int32_t packed_pictures;
    uint8_t *pending_bitstream;
    int32_t pending_bitstream_size;
    uint32_t pending_bitstream_capacity;
    // Data partitioning: where the second partition of the current packet
    // starts, and the per-macroblock values the first partition carried.
    BitReader partition_reader;
    int32_t partition_end_x, partition_end_y;  // first macroblock past the packet
    uint8_t *partition_coded_patterns;         // per macroblock (macroblock geometry): cbp, or 0xFF
    int8_t *partition_dc_levels;               // unused slot kept for the partitions' own storage
    // Reversible-VLC texture of the current packet, read ahead of the walk
    // (forward, and after damage backward from the packet's end).
    void *rvlc_texture;
    int32_t rvlc_texture_capacity;  // macroblocks it holds
    int32_t rvlc_first_macroblock;  // x + y * columns of the packet's first macroblock
    int32_t rvlc_macroblocks;       // of the packet read

    // 15. MS-MPEG-4 state
    int32_t rows_per_slice;
    int32_t top_row_of_slice;
    int32_t h263_rounding_flip;
    int32_t msmpeg4_variant;
    int32_t wmv2_subsample_filter;
    // JPEG encoders: their Huffman codes (owned by the JPEG writers, which
    // the encoder reaches through jpeg_hooks, set by their descriptors'
    // init), and the sampling factors of Y, Cb, Cr their headers state.
    MjpegHuffmanTables *jpeg_huffman_tables;
    const MjpegEncoderHooks *jpeg_hooks;
    int32_t jpeg_horizontal_factors[3], jpeg_vertical_factors[3];

    // 16. Decoder input and MPEG-1/2 state
    BitReader bit_reader;
    int32_t gop_picture_number;
    int32_t last_vector_directions;
    int32_t progressive_sequence;
    int32_t picture_structure;  // 3 frame picture, 1 top field, 2 bottom field
    int32_t intra_dc_precision;
    int32_t top_field_first;
    int32_t nonlinear_quantiser, intra_vlc_format, alternate_scan;
    int32_t chroma_format;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
    int32_t chroma_horizontal_shift, chroma_vertical_shift;
    int32_t progressive_frame;
    int32_t interlaced_dct;
    int32_t first_field;
    // MPEG-1/2 picture values the slice and macroblock layers read.
    int32_t mpeg_range_codes[2][2];  // f_code: forward/backward x horizontal/vertical
    int32_t full_pel_vectors[2];     // MPEG-1 full_pel_forward/backward_vector
    int32_t frame_pred_frame_dct;
    int32_t concealment_vectors;
    int32_t repeat_first_field;
    int32_t chroma_420_type;
    int32_t first_slice;   // the next slice is the first of its picture (or field)
    int32_t frame_rate_code;
    int32_t swap_chroma;   // VCR2: a coded Cb block is Cr and the other way round

    // 17. Blocks and hooks
    int16_t *blocks;         // 12 blocks of 64 coefficients, 32-byte aligned
    int16_t *block_storage;  // allocation behind blocks
    int (*decode_macroblock)(MpegVideoState *s, int16_t *blocks);  // 0, -2 slice ends after it, else error
    void (*dequantise_intra)(MpegVideoState *s, int16_t *block, int n, int quantiser);
    void (*dequantise_inter)(MpegVideoState *s, int16_t *block, int n, int quantiser);
    // Encoder: transform and quantise one block in place (last scan index or
    // -1; *overflow when a level may pass highest_level), the plain form kept
    // in quantise_fast, and the noise reduction run before quantising.
    int (*quantise)(MpegVideoState *s, int16_t *block, int n, int quantiser, int *overflow);
    int (*quantise_fast)(MpegVideoState *s, int16_t *block, int n, int quantiser, int *overflow);
    void (*reduce_noise)(MpegVideoState *s, int16_t *block);
    // Bytes the frame assembler held before the current input (consumed-byte count under Truncated).
    int32_t assembler_carried;

    // 18. Storage of the block-video core behind the offset pointers above
    int16_t *dc_value_storage;          // dc_values points into it
    int16_t (*ac_value_storage)[16];    // ac_values points into it
    int32_t prediction_entries;         // entries of each of the two (all sections, spares included)
    int32_t chroma_section_origin[2];   // index of the Cb and Cr (0, 0) entries relative to dc_values
    void *macroblock_table_storage;     // behind intra_macroblock_map, error_status_table, partition_coded_patterns
    int32_t scratch_pitch;              // row pitch the edge emulation and prediction scratch were sized for
    // What the installed transform makes of a block holding only a DC, learnt
    // by level on first use (mpeg_video_dc_only.h). dc_only_exact: bit 0 lets
    // intra blocks with only a DC use it, bit 1 inter blocks.
    MpegVideoDcOnlyTable *dc_only_table;  // process-wide, not owned
    int32_t dc_only_exact;

    // 19. H.264 decoding. Its pictures are kept by their reference marks
    // (Picture.is_reference), not by the previous/next rotation.
    int32_t non_reference;       // the current picture is not used for reference
    int32_t reconstruct;         // decoded macroblocks are reconstructed only while set
    int32_t hurry_level;         // how much decoding work may be skipped; 0 none
    int32_t reference_damaged;   // the later reference picture is damaged

    // 20. Encoder: picture queues, per-slice statistics, packets, rate control.
    // The queues hold pictures of the pool: input_queue in display order (the
    // newest enters at b_frame_limit), coding_queue in coding order (entry 0
    // is coded next).
    CodecPicture *input_queue[32];
    CodecPicture *coding_queue[32];
    int32_t accounted_bits;       // bit count of bit_writer at the last statistics update
    int32_t picture_header_bits;
    int32_t vector_bits, other_bits, intra_coefficient_bits, inter_coefficient_bits;
    int32_t intra_macroblock_count, direction_counts[2], skipped_macroblock_count, auxiliary_count;
    int64_t error_sums[4];        // squared error per plane of the coded picture (Psnr flag)
    int32_t lambda_override;      // rd_lambda forced for coding the picture again after an overflow; 0 none
    int32_t *macroblock_lambdas;  // per macroblock (macroblock geometry) under per_macroblock_quantiser
    int32_t packet_size_mode;     // a new slice / video packet / GOB starts once packet_size bytes are written
    uint8_t *packet_start;        // where the current packet began in bit_writer
    uint8_t *vbv_delay_position;  // MPEG-1/2: the 16-bit buffer-delay field of the picture header
    // Rate control (rate_control_*): the buffer model's fullness in bits, the
    // first-pass entries (one per input picture, display order) and the
    // controller's own state.
    double rate_buffer_fullness;
    int32_t rate_control_entry_count;
    RateControlEntry *rate_control_entries;
    RateControlState *rate_control;
    // Slice threads of the encoder: the luma pitch a thread's own motion
    // search and trial scratch were sized for (0: none yet).
    int32_t slice_scratch_pitch;
    int32_t search_scratch_pitch;  // luma pitch the main state's motion search tables were made for
    // The source picture coded into a separate reconstruction picture (rate
    // buffer or caller's memory): its pool entry is freed once the picture is
    // coded. coded_copy is what CodecSession.coded_picture points at.
    CodecPicture *pending_source;
    Picture coded_copy;
    // MPEG-1/2 encoder: the MPEG-2 frame_rate_extension (n, d) that makes
    // the stated rate the time base's, and the pictures per second the
    // stream states (0 until set), which the rate control follows.
    int32_t frame_rate_extension[2];
    double stated_picture_rate;
    // Pictures were coded since the last sequence_end_code: the drain writes one.
    int32_t sequence_end_pending;
};
