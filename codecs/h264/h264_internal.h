// Routines of the H.264 decoder's stages, by stage. Each stage's file
// defines its own; the others call them through these declarations.
#pragma once

#include <bit>
#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/codec_session.h"
#include "codecs/h264/h264_decoder_state.h"
#include "codecs/h264/h264_intra_prediction.h"
#include "dsp/dsp_kit.h"

// ---------------------------------------------------------------------------
// Set-up, tables, picture start (h264_decoder.cpp)

// The Codec slots. init and close always give 0.
int init_h264_decoder(CodecSession *session);
int close_h264_decoder(CodecSession *session);
void flush_h264_decoder(CodecSession *session);
// The per-picture-size tables after the core was (re)allocated; 0 or -1 (nothing left allocated).
[[nodiscard]] int allocate_h264_tables(H264DecoderState *h);
void free_h264_tables(H264DecoderState *h);
// The tables only CABAC slices use, once a CABAC picture parameter set is
// active (any of them, not only the first); 0 or -1.
[[nodiscard]] int allocate_h264_cabac_tables(H264DecoderState *h);
// Dequantisation factors from active_pps (and active_sps for transform bypass).
void build_h264_dequant_tables(H264DecoderState *h);
// At the first slice of a picture; 0 or -1 when no picture could be had.
[[nodiscard]] int start_h264_picture(H264DecoderState *h);
// A begun picture's vector and reference-index tables are not cleared: once
// it is decoded (or given up), the entries a later reader may take without
// a decoded macroblock having written them are set to zero here, as cleared
// tables had them: every entry of a macroblock left undecoded (type 0) and
// the list 0 vectors of inter macroblocks without list 0 (concealment reads
// them). Settles h->unsettled_picture, if any.
void h264_settle_picture_tables(H264DecoderState *h);

// The 30 process-wide CAVLC tables, built once (h264_cavlc_residual.cpp);
// 0, or negative when a table could not be built. The first open calls it.
int build_h264_cavlc_tables();

// ---------------------------------------------------------------------------
// NAL unit layer (h264_nal_units.cpp)

// Decodes the units of buf: the bytes consumed, or -1 when an unescape buffer could not be had.
int decode_h264_nal_units(H264DecoderState *h, const uint8_t *buf, int size);

// ---------------------------------------------------------------------------
// Frame routine and output (h264_frame.cpp)

// The Codec decode slot: bytes consumed or -1; *out_size the Picture's size
// when *out got a picture, 0 when a decoded picture was kept back.
int h264_decoder_decode_packet(CodecSession *session, Picture *out, int *out_size, const uint8_t *buf, int size);
// Offset in buf where the current access unit ends (the start code of the
// next one's first unit), or FRAME_END_NOT_FOUND; the scan carries its state
// across chunks (codecs/h264/h264_nal.h holds the scan, shared with the parser).
int h264_find_frame_end(H264DecoderState *h, const uint8_t *buf, int size);

// ---------------------------------------------------------------------------
// Slice data loop (h264_slice_data.cpp)

// 0 when the slice ended cleanly, -1 otherwise (what counts is what error resilience was told).
int decode_h264_slice_data(H264DecoderState *h);

// ---------------------------------------------------------------------------
// Reference picture management (h264_references.cpp)

// The memory operations of the finished current picture (this_picture_ref), or the sliding window.
void execute_h264_reference_marking(H264DecoderState *h);
// The picture stops being a reference: is_reference 0, or 1 while it still waits for output.
void release_h264_reference(H264DecoderState *h, CodecPicture *picture);
// Ends a frame of which only one field was decoded (h->first_field): the
// missing field's lines are filled from the decoded ones and the frame
// waits for output like any other.
void h264_finish_lone_field(H264DecoderState *h);
// Ends the current picture, a first field, when its second field starts in
// the same packet: it is marked and waits as h->first_field.
void h264_close_first_field(H264DecoderState *h);
// The operations 1 that stand in for adaptive marking: the oldest short-term
// pictures, as many as keep the references below the sequence's limit.
void h264_sliding_window_operations(H264DecoderState *h);
// With DebugFlag::ReferenceManagement: both reference lists at Debug level.
void trace_h264_references(const H264DecoderState *h);

// ---------------------------------------------------------------------------
// Parameter sets (h264_parameter_sets.cpp), read from s.bit_reader

// 0, or -1 when the set was refused (a stored set with that identifier is left as it was).
int h264_parse_sequence_parameter_set(H264DecoderState *h);
// bit_length: the unit's bits up to its stop bit. 0, or -1 when refused.
int h264_parse_picture_parameter_set(H264DecoderState *h, int bit_length);
// The scaling-matrix syntax; pps null and is_sps 1 for a sequence set.
void h264_parse_scaling_matrices(H264DecoderState *h, SequenceParameterSet *sps, PictureParameterSet *pps, int is_sps,
                                 uint8_t matrix4[6][16], uint8_t matrix8[2][64]);

// ---------------------------------------------------------------------------
// Slice header (h264_slice_header.cpp)

// 0 when the slice may be decoded, -1 when it must be skipped.
// The slice header's result when the slice starts a picture of a new size
// while pictures of the old one still wait for output.
constexpr int H264_SLICE_AWAITS_DRAIN = -2;
int h264_parse_slice_header(H264DecoderState *h);

// ---------------------------------------------------------------------------
// Reference lists and prediction weights (h264_reference_lists.cpp)

// The slice's lists from the default lists and ref_pic_list_reordering(),
// then the temporal direct tables and the picture's ref_poc; 0 or -1.
int h264_build_reference_lists(H264DecoderState *h);
// The default lists of a frame slice (its type and ref_count set).
void h264_build_default_reference_lists(H264DecoderState *h);
// pred_weight_table(); 0, or -1 when a denominator, weight or offset is out of range.
int h264_parse_prediction_weights(H264DecoderState *h);
// Implicit bi-prediction weights of a B slice from the lists' order counts.
void h264_compute_implicit_weights(H264DecoderState *h);
// Field views (entries 16 + 2i, 17 + 2i) of the lists and weights, for MBAFF frames.
void h264_build_field_reference_lists(H264DecoderState *h);

// ---------------------------------------------------------------------------
// Direct-mode motion prediction (h264_direct.cpp)

// *mb_type has Partition8x8 for the direct sub-macroblocks of a B_8x8 macroblock.
void h264_predict_direct_motion(H264DecoderState *h, uint32_t *mb_type);

// ---------------------------------------------------------------------------
// Neighbour caches (h264_caches.cpp)

// for_deblocking 0 while parsing, 1 for the deblocking filter.
void fill_h264_neighbour_caches(H264DecoderState *h, uint32_t mb_type, int for_deblocking);

// ---------------------------------------------------------------------------
// CAVLC macroblock layer (h264_cavlc_macroblock.cpp)

int decode_h264_cavlc_macroblock(H264DecoderState *h);
// The 384 raw bytes of an I_PCM macroblock into the coefficient blocks (both entropy coders).
void store_h264_pcm_samples(H264DecoderState *h, const uint8_t *samples);
// The field coding a macroblock pair of an MBAFF frame takes when neither of
// its macroblocks carries the flag: the left pair's, else the upper pair's
// (in the same slice), else frame coding.
int infer_h264_field_decoding_flag(const H264DecoderState *h);
void write_back_h264_intra_modes(H264DecoderState *h);
void write_back_h264_non_zero_counts(H264DecoderState *h);
// Availability substitution of the cached 4x4 modes; 0 or -1.
int check_h264_intra4x4_modes(H264DecoderState *h);
// A 16x16 or chroma mode after substitution, or -1.
int check_h264_intra_mode(H264DecoderState *h, int mode);

// ---------------------------------------------------------------------------
// CAVLC residual (h264_cavlc_residual.cpp)

// One block: n 0-15 luma, 16-23 chroma AC, 25 luma DC, 26 chroma DC; scan
// from the first coded position; scale null for DC blocks. 0 or -1.
int decode_h264_cavlc_residual(H264DecoderState *h, BitReader *reader, int16_t *block, int n, const uint8_t *scan,
                               const uint32_t *scale, int max_coefficients);
// nC of block n from its left and top neighbours' counts.
int predict_h264_non_zero_count(H264DecoderState *h, int n);

// ---------------------------------------------------------------------------
// Motion-vector prediction and skipped macroblocks (h264_motion.cpp)

// Reference index of the diagonal (top-right, else top-left) neighbour of the
// partition at cache position i, width w (4x4 blocks); *vector its vector.
int fetch_h264_diagonal_neighbour(H264DecoderState *h, int i, int list, int w, const int16_t **vector);
void predict_h264_motion_vector(H264DecoderState *h, int i, int w, int list, int ref, int *mx, int *my);
void predict_h264_16x8_motion_vector(H264DecoderState *h, int n, int list, int ref, int *mx, int *my);
void predict_h264_8x16_motion_vector(H264DecoderState *h, int n, int list, int ref, int *mx, int *my);
void predict_h264_p_skip_vector(H264DecoderState *h, int *mx, int *my);
void decode_h264_skipped_macroblock(H264DecoderState *h);
void write_back_h264_motion(H264DecoderState *h, uint32_t mb_type);

// Intra predictors: codecs/h264/h264_intra_prediction.h

// ---------------------------------------------------------------------------
// Inter prediction (h264_inter_prediction.cpp)

void predict_h264_inter_macroblock(H264DecoderState *h, uint8_t *dest_y, uint8_t *dest_cb, uint8_t *dest_cr,
                                   FixedPredictionRoutine (*luma_store)[16], const ChromaEighthRoutine *chroma_store,
                                   FixedPredictionRoutine (*luma_blend)[16], const ChromaEighthRoutine *chroma_blend,
                                   const WeightedPredictionRoutine *weighted,
                                   const BiWeightedPredictionRoutine *bi_weighted);
void predict_h264_inter_partition(H264DecoderState *h, int n, int square, int chroma_height, int delta, uint8_t *dest_y,
                                  uint8_t *dest_cb, uint8_t *dest_cr, int x_offset, int y_offset,
                                  const FixedPredictionRoutine *luma_store, ChromaEighthRoutine chroma_store,
                                  const FixedPredictionRoutine *luma_blend, ChromaEighthRoutine chroma_blend,
                                  const WeightedPredictionRoutine *weighted,
                                  const BiWeightedPredictionRoutine *bi_weighted, int use_list0, int use_list1,
                                  ChromaEighthPairRoutine chroma_pair_store, ChromaEighthPairRoutine chroma_pair_blend);
void predict_h264_inter_direction(H264DecoderState *h, const CodecPicture *reference, int n, int square,
                                  int chroma_height, int delta, int list, uint8_t *dest_y, uint8_t *dest_cb,
                                  uint8_t *dest_cr, int x, int y, const FixedPredictionRoutine *luma_routines,
                                  ChromaEighthRoutine chroma_routine, ChromaEighthPairRoutine chroma_pair);

// ---------------------------------------------------------------------------
// Reconstruction (h264_reconstruct.cpp)

void reconstruct_h264_macroblock(H264DecoderState *h);
void reconstruct_h264_macroblock_plain(H264DecoderState *h);
// Notes which pictures the current slice's reference indices name, for the
// deblocking strengths; the reconstruction calls it for every macroblock.
void note_h264_slice_references(H264DecoderState *h, int xy);
// The 16 luma DC values of an Intra_16x16 macroblock, transformed and dequantised in place;
// returns bit 4y + x set for each block (x, y) whose new DC is not 0.
uint32_t dequantise_h264_luma_dc(int16_t *coefficients, int scale);

// ---------------------------------------------------------------------------
// Deblocking (h264_deblock.cpp)

void deblock_h264_macroblock(H264DecoderState *h, int macroblock_x, int macroblock_y, uint8_t *dest_y,
                             uint8_t *dest_cb, uint8_t *dest_cr, int luma_pitch, int chroma_pitch);
void deblock_h264_macroblock_fast(H264DecoderState *h, int macroblock_x, int macroblock_y, uint8_t *dest_y,
                                  uint8_t *dest_cb, uint8_t *dest_cr, int luma_pitch, int chroma_pitch);
// Runs the edge filters a frame picture's last macroblock left waiting
// (deferred_edges); before anything reads the finished picture.
void flush_h264_deferred_deblocking(H264DecoderState *h);

// Bit 4y + x set where the count of luma block (x, y) in the neighbour
// cache is not 0: bit 7 of each count byte marks it, and one multiplication
// gathers a row's four bits without carries.
inline uint32_t h264_luma_count_mask(const uint8_t *nnz_cache) {
    uint32_t mask = 0;
    for (int y = 0; y < 4; y++) {
        uint32_t w;
        __builtin_memcpy(&w, nnz_cache + 12 + 8 * y, 4);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
        const uint32_t nonzero = (((w & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | w) & 0x80808080u;
        mask |= ((((nonzero >> 7) * 0x00204081u) >> 21) & 0xFu) << (4 * y);
    }
    return mask;
}
void deblock_h264_luma_vertical_edge(H264DecoderState *h, uint8_t *pix, int stride, const int16_t strength[4],
                                     int qp_average);
void deblock_h264_luma_horizontal_edge(H264DecoderState *h, uint8_t *pix, int stride, const int16_t strength[4],
                                       int qp_average);
void deblock_h264_chroma_mixed_left_edge(H264DecoderState *h, uint8_t *pix, int stride, const int16_t strength[8],
                                         const int32_t qp_average[2]);
