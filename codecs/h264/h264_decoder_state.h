// The private state of the H.264 decoder: H264DecoderState begins with the
// block-video MpegVideoState, so every core routine takes the decoder state
// directly. The groups below follow one another in the order the decoder's
// stages meet them: input framing, the macroblock caches and prediction
// tables, the parameter sets, dequantisation, slice and picture-order state,
// references and output, the data-partition readers.
//
// Per-picture tables of an H.264 picture (CodecPicture of the core's pool,
// allocated by mpeg_video_allocate when output_format is MpegVideoFormat::H264):
//   macroblock_types  uint32 MacroblockTypeFlag word per macroblock, index x + y * macroblock_pitch
//   quantiser_table   int8 luma QP per macroblock (0 for I_PCM), same index
//   motion_vectors[l] int16 (x, y) per 4x4 block in quarter samples; a macroblock's first block at
//                     block4_index_table[mb], rows block4_pitch (4 * macroblock_columns) apart
//   reference_indices[l] int8 per 8x8 block (-1 list not used); first block at block8_index_table[mb],
//                     rows block8_pitch (2 * macroblock_columns) apart
//
// Block cache layout: every per-macroblock cache is a grid of 8 columns,
// position = column + 8 * row. The macroblock's 4x4 luma blocks lie at rows
// 1-4, columns 4-7; row 0 holds the top neighbour's bottom row, column 3 the
// left neighbour's right column, position 3 the top-left and 8 the top-right
// neighbour. Reference caches hold -1 for a list a block does not use and -2
// for a neighbour that is not available.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/codec_session.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "codecs/h264/h264_intra_prediction.h"
#include "codecs/h264/h264_nal.h"
#include "dsp/dsp_kit.h"
#include "util/common.h"

// Bits of the per-macroblock type word (CodecPicture.macroblock_types). The
// intra, shape, interlace, direct and skip bits keep the values of the
// block-video MacroblockType, so the shared error concealment reads H.264
// pictures too (0x200, 0x400, 0x10000, 0x20000 stay theirs). List0First <<
// (2 * list + partition) is the bit of partition 0 or 1 predicted from that list.
struct MacroblockTypeFlag {
    enum : uint32_t {
        Intra4x4 = 0x1,
        Intra16x16 = 0x2,
        IntraPcm = 0x4,
        Partition16x16 = 0x8,
        Partition16x8 = 0x10,
        Partition8x16 = 0x20,
        Partition8x8 = 0x40,
        Interlaced = 0x80,
        Direct = 0x100,
        Skip = 0x800,
        List0First = 0x1000,
        List0Second = 0x2000,
        List1First = 0x4000,
        List1Second = 0x8000,
        ReferenceZero = 0x40000,   // P_8x8ref0: every reference index is 0
        Transform8x8 = 0x1000000,  // transform_size_8x8_flag
        AnyIntra = Intra4x4 | Intra16x16 | IntraPcm,
        AnyInter = Partition16x16 | Partition16x8 | Partition8x16 | Partition8x8,
        List0 = List0First | List0Second,
        List1 = List1First | List1Second,
    };
};

// Whether a type word predicts partition part (0, 1) from list.
inline bool h264_uses_list(uint32_t type, int part, int list) {
    return (type & (MacroblockTypeFlag::List0First << (part + 2 * list))) != 0;
}
inline bool h264_uses_list_any(uint32_t type, int list) {
    return (type & (MacroblockTypeFlag::List0 << (2 * list))) != 0;
}

// Block number (luma 0-15 in decoding order, Cb 16-19, Cr 20-23) to its position in the block caches.
inline constexpr uint8_t h264_block_cache_position[24] = {
    12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39,  // luma
    9,  10, 17, 18,                                                  // Cb
    33, 34, 41, 42,                                                  // Cr
};

// Chroma QP of a clipped luma QP plus offset (ITU-T H.264 Table 8-15), index 0-51.
inline constexpr uint8_t h264_chroma_qp_table[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39,
};
inline int h264_chroma_qp(int qp, int offset) {
    int v = qp + offset;
    v = v < 0 ? 0 : v > 51 ? 51 : v;
    return h264_chroma_qp_table[v];
}

inline constexpr int H264_MAX_SPS = 32;
inline constexpr int H264_MAX_PPS = 256;
inline constexpr int H264_MAX_DELAYED = 18;  // 17 pictures and the terminating null
inline constexpr int H264_MAX_MEMORY_OPERATIONS = 66;
inline constexpr int H264_DEBLOCK_ID_ROWS = 64;   // a power of two
inline constexpr int H264_DEBLOCK_ID_COUNT = 34;  // reference indices -2..31
inline constexpr int H264_CABAC_STATES = 460;

// One sequence parameter set; values as stored after the standard's additions.
struct SequenceParameterSet {
    int32_t profile_idc;
    int32_t level_idc;
    int32_t constraint_flags;  // constraint_set0..5 flags, set0 in bit 7
    int32_t chroma_format_idc;       // 1 unless a High profile set says otherwise (4:2:0 decoded only)
    int32_t bit_depth_luma, bit_depth_chroma;  // 8 unless a High profile set says otherwise
    int32_t transform_bypass;  // qpprime_y_zero_transform_bypass_flag
    int32_t log2_max_frame_num;  // 4-16
    int32_t poc_type;            // 0, 1, 2
    int32_t log2_max_poc_lsb;    // 4-16 (type 0)
    int32_t delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    int32_t poc_cycle_length;  // 0-255
    int32_t ref_frame_count;   // num_ref_frames, 0-16
    int32_t gaps_in_frame_num_allowed_flag;
    int32_t mb_width;   // pic_width_in_mbs_minus1 + 1
    int32_t mb_height;  // pic_height_in_map_units_minus1 + 1
    int32_t frame_mbs_only_flag;
    int32_t mb_aff;
    int32_t direct_8x8_inference_flag;
    int32_t crop;
    int32_t crop_left, crop_right, crop_top, crop_bottom;  // in crop units; inside the picture
    int32_t vui_parameters_present_flag;
    Ratio sample_aspect_ratio;  // 0:0 when not given
    int32_t timing_info_present_flag;
    uint32_t num_units_in_tick, time_scale;
    int32_t fixed_frame_rate_flag;
    int16_t offset_for_ref_frame[256];
    int32_t bitstream_restriction_flag;
    int32_t num_reorder_frames;  // 0-16
    int32_t scaling_matrix_present;
    uint8_t scaling_matrix4[6][16];  // raster order: intra Y, Cb, Cr, inter Y, Cb, Cr
    uint8_t scaling_matrix8[2][64];  // raster order: intra Y, inter Y
};

// One picture parameter set.
struct PictureParameterSet {
    int32_t sps_id;
    int32_t cabac;  // entropy_coding_mode_flag
    int32_t pic_order_present;
    int32_t slice_group_count;
    int32_t slice_group_map_type;
    int32_t ref_count[2];  // num_ref_idx_lX_active_minus1 + 1, 1-32
    int32_t weighted_pred;
    int32_t weighted_bipred_idc;
    int32_t init_qp;
    int32_t init_qs;
    int32_t chroma_qp_index_offset;  // Cb
    int32_t deblocking_filter_parameters_present;
    int32_t constrained_intra_pred;
    int32_t redundant_pic_cnt_present;
    int32_t transform_8x8_mode;
    uint8_t scaling_matrix4[6][16];
    uint8_t scaling_matrix8[2][64];
    // Cr offset: second_chroma_qp_index_offset of the High extension, else
    // equal to chroma_qp_index_offset.
    int32_t second_chroma_qp_index_offset;
};

// One memory_management_control_operation.
struct MemoryOperation {
    int32_t opcode;             // 1-6
    int32_t short_term_number;  // frame_num operations 1 and 3 name
    int32_t long_term_index;    // long_term_frame_idx (2, 3, 6), max_long_term_frame_idx_plus1 (4)
    // Written by a field's slice header: operations 1 and 3 carry the picture
    // number of one field, operation 2 a field's long-term picture number.
    int32_t field = 0;
};

// The CABAC engine state (CABAC slices come later; kept so the layout holds).
struct CabacDecoder {
    uint32_t low;
    int32_t range;
    const uint8_t *start;
    const uint8_t *read_pointer;
    const uint8_t *end;
};

struct H264DecoderState {
    // 1. The block-video core state (must stay first).
    MpegVideoState s;

    // 2. The NAL unit being decoded.
    int32_t nal_ref_idc;
    int32_t nal_unit_type;

    // 3. Payloads without emulation-prevention bytes: [1] data partition C,
    // [0] everything else. Each keeps zeroed bytes past its payload for the
    // bit reader's look-ahead.
    uint8_t *unescaped_buffers[2];
    uint32_t unescaped_buffer_sizes[2];

    // 4. Input framing.
    int32_t length_prefixed;     // units carry big-endian length prefixes (configuration record)
    int32_t configuration_read;  // the configuration record has been read
    int32_t length_size;         // 1-4

    // 5. Macroblock layer.
    int32_t chroma_quantiser[2];  // Cb, Cr QP of the current macroblock (separate offsets)
    int32_t previous_macroblock_skipped;
    int32_t next_macroblock_skipped;  // MBAFF: the bottom macroblock of the pair is skipped
    int32_t chroma_prediction_mode;       // chroma predictor index
    int32_t intra16x16_prediction_mode;   // 16x16 predictor index (chroma numbering)
    int32_t top_macroblock_index;
    int32_t left_macroblock_indices[2];
    int8_t intra4x4_mode_cache[40];
    int8_t *intra4x4_mode_table;  // 8 per macroblock
    int32_t coded_block_pattern;  // of the current macroblock
    uint32_t submacroblock_types[4];
    int32_t last_quantiser_delta;

    // 6. Intra prediction routines, by mode.
    H264Intra4x4Predictor intra4x4_predictors[12];
    H264Intra8x8Predictor intra8x8_predictors[12];
    H264BlockPredictor chroma_predictors[7];
    H264BlockPredictor intra16x16_predictors[7];

    // 7. Availability masks, saved borders and the neighbour caches.
    uint32_t top_left_sample_mask, top_sample_mask, top_right_sample_mask, left_sample_mask;
    int32_t top_coded_block_pattern, left_coded_block_pattern;
    int32_t neighbour_transform8x8_count;
    uint8_t *saved_top_borders[2];  // 32 bytes per macroblock column: luma 0-15, Cb 16-23, Cr 24-31
    uint8_t saved_left_border[72];
    alignas(16) uint8_t non_zero_count_cache[48];
    uint8_t (*non_zero_count_table)[16];  // per macroblock
    alignas(16) int16_t motion_vector_cache[2][40][2];
    alignas(16) int8_t reference_cache[2][40];
    alignas(16) int16_t mvd_cache[2][40][2];
    uint8_t direct_cache[40];

    // 8. Byte offset of each 4x4 block from the macroblock's top-left
    // sample: [0-15] luma, [16-23] chroma; [24-47] the same at field pitches.
    int32_t block_offsets[48];

    // 9. First 4x4 / 8x8 block of each macroblock in the picture's vector
    // and reference tables, and their row pitches.
    int32_t *block4_index_table;
    int32_t *block8_index_table;
    int32_t block4_pitch, block8_pitch;

    // 10. Geometry of the current macroblock and the reach of references.
    int32_t macroblock_luma_pitch, macroblock_chroma_pitch;  // doubled for field macroblocks
    int32_t edge_emulation_width, edge_emulation_height;     // 16, or 0 under EmulatedEdges

    // 11. Parameter sets: the stored ones by identifier, and copies of those the current slice uses.
    SequenceParameterSet *sequence_parameter_sets[H264_MAX_SPS];
    SequenceParameterSet active_sps;
    PictureParameterSet *picture_parameter_sets[H264_MAX_PPS];
    PictureParameterSet active_pps;

    // 12. Dequantisation factors by list and QP, at the installed transform's
    // coefficient positions; lists with equal matrices share storage.
    uint32_t dequant4_storage[6][52][16];
    uint32_t dequant8_storage[2][52][64];
    uint32_t (*dequant4_tables[6])[16];  // intra Y, Cb, Cr, inter Y, Cb, Cr
    uint32_t (*dequant8_tables[2])[64];  // intra Y, inter Y
    int32_t dequant_pps_id;              // -1: rebuild at the next slice

    // 13. Slice state.
    int32_t slice_number;          // slices started in the current picture
    uint8_t *slice_table_storage;  // behind slice_table
    uint8_t *slice_table;          // low 8 bits of the slice number per macroblock; 0xFF not decoded
    int32_t slice_type;            // PictureType
    int32_t slice_type_fixed;      // the coded slice_type was 5-9
    int32_t mbaff_frame;
    int32_t mb_field_decoding_flag;
    int32_t mbaff_field_macroblock;
    // Field pictures: every macroblock is a field macroblock stored where an
    // MBAFF frame keeps the field pair's macroblock of that parity (row
    // 2 * r + bottom), so the frame's tables serve both fields and later
    // pictures see a field pair as a frame of field pairs.
    int32_t field_picture;
    CodecPicture *first_field;  // a frame holding one decoded field that waits for its second
    int32_t second_field;       // the current picture is the second field of this_picture_ref
    int32_t field_reference;    // the current field's slices come in reference units (nal_ref_idc != 0)
    int32_t poc_lsb, poc_msb;
    int32_t delta_poc_bottom;
    int32_t delta_poc[2];
    int32_t frame_num;
    int32_t prev_poc_msb, prev_poc_lsb;
    int32_t frame_num_offset;
    int32_t prev_frame_num_offset;
    int32_t prev_frame_num;
    int32_t prev_ref_frame_num;  // frame_num of the last reference picture (0 after an IDR or operation 5): finds gaps
    int32_t curr_pic_num, max_pic_num;
    int32_t redundant_pic_count;
    int32_t direct_spatial_mv_pred;
    int32_t ref_count[2];  // active references of the slice, 1-32
    int32_t list_count;    // 0 (I), 1 (P), 2 (B)
    // Weighted prediction: use_weight 0 none, 1 explicit, 2 implicit.
    int32_t use_weight, use_weight_chroma;
    int32_t luma_log2_weight_denom, chroma_log2_weight_denom;
    int32_t luma_weight[2][48], luma_offset[2][48];
    int32_t chroma_weight[2][48][2], chroma_offset[2][48][2];
    int32_t implicit_weight[48][48];  // list-0 weight by [list-0 index][list-1 index]
    // Temporal direct scaling.
    int32_t dist_scale_factor[16];
    int32_t dist_scale_factor_field[32];
    int32_t map_col_to_list0[2][16];
    int32_t map_col_to_list0_field[2][32];
    // Field macroblocks of MBAFF frames scale by field order counts, which
    // depend on the macroblock's parity: [parity][field index of list 0]
    // (relative to that parity), and implicit weights by [parity][view 0][view 1]
    // (field views 16-47 less 16, each of fixed parity).
    int32_t field_dist_scale_factor[2][32];
    int32_t field_implicit_weight[2][32][32];
    int32_t colocated_parity;  // frame macroblocks over a field pair read this field of it (1 bottom)
    // Deblocking: 0 off, 1 on, 2 on but not across slice edges; offsets doubled.
    int32_t deblocking_filter;
    int32_t slice_alpha_c0_offset, slice_beta_offset;
    // Identity of the picture behind each reference index (index + 2, -2..31)
    // of recent slices, by slice number: the boundary strengths compare
    // pictures, not indices (weighted duplicates name one picture twice).
    uintptr_t deblock_reference_ids[H264_DEBLOCK_ID_ROWS][2][H264_DEBLOCK_ID_COUNT];
    int32_t deblock_reference_id_keys[H264_DEBLOCK_ID_ROWS];  // 1 + the low 8 bits of each row's slice number, 0 none
    // Thresholds of one edge as the kit takes them; alpha 0: not filtered.
    struct DeblockEdge {
        uint8_t alpha, beta;
        int8_t tc[4];
        uint8_t unused[2];
    };
    // For the offsets in deblock_threshold_key (0: none yet): luma [0] and
    // chroma [1] by averaged quantiser (entries past 51 repeat 51) and one
    // strength 0..3 of all four lines (0: tc of no filtering, -1 luma, 0
    // chroma; the strong filter reads alpha and beta of entry 0); and each
    // quantiser's chroma ones.
    DeblockEdge deblock_thresholds[2][64][4];
    uint8_t deblock_chroma_qp[2][64];
    int32_t deblock_threshold_key, deblock_quiet_limit;
    // The edge filters of the last macroblock of a frame picture wait until
    // the next macroblock of its row has read its unfiltered right column
    // (so no copy of that column is kept): samples, which edges, thresholds.
    struct DeferredEdges {
        uint8_t *luma, *cb, *cr;
        int32_t luma_pitch, chroma_pitch;
        // Bit 4*dir + e of the luma edges (dir 0 vertical), 2*dir + e/2 of the
        // chroma ones; pair: Cb and Cr share plane 0's thresholds.
        uint32_t luma_edges, luma_intra, chroma_edges[2], chroma_intra, chroma_pair;
        DeblockEdge luma_edge[8], chroma_edge[2][4];
    } deferred_edges;
    int32_t deferred_edge_count;  // 1 while deferred_edges waits
    int32_t deferring_edges;  // set while a macroblock's filters are being chosen

    // 14. References: short-term (most recent first), long-term by index,
    // and the lists of the current slice (copies, so per-list fields may differ).
    CodecPicture *short_term_references[32];
    CodecPicture *long_term_references[16];
    CodecPicture default_ref_list[2][32];
    int32_t default_ref_list_filled[2];  // entries of each default list that may be other than empty
    // 16-47 the field views of MBAFF frames. A field view (doubled line
    // sizes, bottom planes one line down) has reference_fields 1 (top) or 2
    // (bottom) and display_order its field's order count.
    CodecPicture ref_list[2][48];

    // 15. Output and marking.
    CodecPicture *delayed_pictures[H264_MAX_DELAYED];  // null-terminated
    CodecPicture *delayed_output_picture;              // the picture the last returning call handed out
    // The picture (a pool entry) decoded since its vector and reference-index
    // tables were last settled (h264_settle_picture_tables), or null.
    CodecPicture *unsettled_picture;
    MemoryOperation memory_operations[H264_MAX_MEMORY_OPERATIONS];
    int32_t memory_operation_count;
    int32_t long_term_count;
    int32_t short_term_count;

    // 16. Data partitions.
    BitReader partition_b_reader, partition_c_reader;
    BitReader *intra_residual_reader;  // where intra residuals are read (the slice's reader unless partitioned)
    BitReader *inter_residual_reader;

    // 17. Coefficients, CABAC, scans, the producer.
    // Blocks 0-15 luma (four 8x8 blocks of 64 under the 8x8 transform),
    // 16-19 Cb, 20-23 Cr; I_PCM samples likewise.
    alignas(32) int16_t macroblock_coefficients[24 * 16];
    // Parts of macroblock_coefficients the last CAVLC macroblock may have
    // written, cleared before the next one (all else stays zero): bits 0-3
    // the luma 8x8 blocks, 4 all chroma, 5 the first coefficient of each
    // luma block, 6 that of each chroma block.
    uint8_t coefficient_groups_written;
    CabacDecoder cabac_decoder;
    uint8_t cabac_states[H264_CABAC_STATES];
    int32_t cabac_init_idc;
    uint16_t *coded_block_pattern_table;   // per macroblock
    uint8_t *chroma_mode_table;            // CABAC only
    int16_t (*mvd_tables[2])[2];           // CABAC only; per 4x4 block, vector indexing
    uint8_t *direct_flag_table;            // CABAC only; per 8x8 block
    // Scans at the installed transforms' coefficient positions; the lossless
    // pointers designate the scans used at QP 0 (the plain order under transform bypass).
    uint8_t zigzag_scan4[16];
    uint8_t zigzag_scan8[64];
    uint8_t zigzag_scan8_cavlc[64];  // the 8x8 scan split into the four interleaved 4x4 parts
    uint8_t field_scan4[16];
    uint8_t field_scan8[64];
    uint8_t field_scan8_cavlc[64];
    const uint8_t *zigzag_scan4_lossless;
    const uint8_t *zigzag_scan8_lossless;
    const uint8_t *zigzag_scan8_cavlc_lossless;
    const uint8_t *field_scan4_lossless;
    const uint8_t *field_scan8_lossless;
    const uint8_t *field_scan8_cavlc_lossless;
    int32_t encoder_build;  // the producer's build number from SEI user data, 0 unknown

    // 18. Additions of this system.
    H264FrameEndScan frame_end_scan;  // truncated input: the access-unit boundary search
    int32_t refusal_logged;           // the reason a stream is not decoded was said once
    int32_t drain_before_geometry;    // a slice of a new size waits until the waiting pictures are out
};

// The decoder state of a session.
inline H264DecoderState *h264_state(CodecSession *session) {
    return static_cast<H264DecoderState *>(session->private_state);
}
