// Bitstream syntax of H.263 (with the H.263+ annexes, the Flash and Intel
// header variants) and MPEG-4 Part 2 for the H.263-family decoder driver.
// Every routine reads s->bit_reader (the MPEG-4 header parser the reader it
// is given) and fills the MpegVideoState fields the driver and the
// reconstruction read.
#pragma once

#include <cstdint>

#include "codec/parser.h"
#include "codec/run_level.h"
#include "codec/vlc.h"
#include "codecs/blockvideo/mpeg_video_state.h"

// Result of a picture-header parser when the packet holds no picture to decode.
inline constexpr int H263_HEADER_NO_PICTURE = 100;
// Macroblock parser results besides 0.
inline constexpr int H263_SLICE_END = -2;
inline constexpr int H263_MACROBLOCK_ERROR = -1;
inline constexpr int H263_MACROBLOCK_END_ERROR = -3;  // damaged, but the slice end is known
// Frame-end finders return FRAME_END_NOT_FOUND (codec/parser.h) when no picture ends in the input.

// The shared code tables (H.263 Tables 7-16, Annex I) are in h263_tables.h.

// ---------------------------------------------------------------------------
// Decoder side (the driver calls these)

void h263_decoder_init_vlc(MpegVideoState *s);
// Each: negative for a damaged header, H263_HEADER_NO_PICTURE, else >= 0.
// They set width, height, picture_type, quantiser and the coding switches.
int h263_decode_picture_header(MpegVideoState *s);
int h263_alternate_decode_picture_header(MpegVideoState *s);  // Flash H.263 (Sorenson)
int h263_variant_decode_picture_header(MpegVideoState *s);    // Intel H.263
int mpeg4_decode_picture_header(MpegVideoState *s, BitReader *reader);
// MPEG-4 pieces of the picture header, callable on their own: the producer
// identification from one user-data text (divx_version, divx_build,
// packed_pictures, xvid_build, other_encoder_build), and the global motion
// of an S-VOP from its decoded trajectories (sprite_warping_points):
// global_motion_points 1 leaves global_motion_offsets [luma, chroma] in units
// of 1 / 2^(accuracy + 1) sample and the deltas unused; 2 or 3 points give
// offsets and deltas with 16 further fraction bits, as the affine warp of the
// kit takes them. Negative when the warp does not fit those fields.
void mpeg4_identify_producer(MpegVideoState *s, const char *text, int length);
int mpeg4_compute_global_motion(MpegVideoState *s);
// The default MPEG-4 quantiser matrices, natural (raster) order.
extern const uint8_t mpeg4_default_intra_matrix[64];
extern const uint8_t mpeg4_default_inter_matrix[64];
// Offset just past the first whole picture in buf (negative when it ended in
// bytes already held), or FRAME_END_NOT_FOUND. State in the assembler.
int h263_find_frame_end(FrameAssembler *assembler, const uint8_t *buf, int size);
int mpeg4_find_frame_end(FrameAssembler *assembler, const uint8_t *buf, int size);
int h261_find_frame_end(FrameAssembler *assembler, const uint8_t *buf, int size);
int h263_gob_height(MpegVideoState *s);
// Bits of the macroblock address of a slice header for a picture of that many macroblocks.
int h263_slice_address_bits(int macroblocks);
// Negative when no further slice start lies in the picture; else the reader,
// macroblock_x, macroblock_y and quantiser describe the next slice.
int h263_resync(MpegVideoState *s);
// MPEG-4 video packet header at the reader (resync marker already found and
// consumed by h263_resync): macroblock number, quantiser, header extension.
// Negative when damaged.
int mpeg4_decode_video_packet_header(MpegVideoState *s);
// Negative on error: the first partitions of a data-partitioned packet.
int mpeg4_decode_partitions(MpegVideoState *s);
void mpeg4_reset_prediction_buffers(MpegVideoState *s);
int h263_decode_macroblock(MpegVideoState *s, int16_t *blocks);
int mpeg4_decode_macroblock(MpegVideoState *s, int16_t *blocks);
// Keeps the macroblock's vectors (and skip/intra state) for later prediction.
void h263_store_macroblock_motion(MpegVideoState *s);
// Annex J deblocking around the just reconstructed macroblock.
void h263_loop_filter_macroblock(MpegVideoState *s);

// How the B part of a PB-frame macroblock is predicted (h263_pb_mode).
struct H263PbMode {
    enum : int32_t {
        Bidirectional = 0,  // vectors scaled from the P vector (plus MVDB in plain PB frames)
        Forward = 1,        // improved PB frames: from the previous picture only
        Backward = 2,       // improved PB frames: the P macroblock itself
    };
};
// The B part of the current macroblock into h263_pb_picture, right after its
// P part was reconstructed (before deblocking): prediction from
// previous_picture and the P macroblock, then the B levels at the B
// quantiser. Marks the macroblock in h263_pb_done.
void h263_reconstruct_pb_macroblock(MpegVideoState *s);
// The B parts no macroblock built (damaged or lost data): predicted as a
// B part without vectors or levels, from the finished P picture.
void h263_conceal_pb_macroblocks(MpegVideoState *s);

// ---------------------------------------------------------------------------
// Helpers shared by the H.263 and MPEG-4 macroblock layers

// Median predictor of luma block `block` (0..3; 0 for 16x16) of direction
// `direction`, following the slice-start rules; returns the block's entry in
// this_picture.motion_vectors[direction].
int16_t *h263_predict_motion(MpegVideoState *s, int block, int direction, int *pred_x, int *pred_y);
// One vector component from its prediction and range code; INT32_MIN on a
// code error. Handles the unrestricted (H.263+ Annex D) and long-vector forms.
int h263_decode_motion(MpegVideoState *s, int pred, int f_code);
// Holds a decoded vector within the legal range of the picture's vector
// mode (Annex D limits) and of the int16 vector tables; damaged codes can
// give any value.
void h263_clamp_vector(MpegVideoState *s, int *x, int *y);
// MPEG-4 quantiser-rescaled intra DC / AC prediction of block n.
int mpeg4_predict_dc(MpegVideoState *s, int n, int level, int *dir_out);
void mpeg4_predict_ac(MpegVideoState *s, int16_t *block, int n, int dir);
// Direct-mode vectors of the current B macroblock into vectors[0..1][0..3]
// (layout FourBlocks) from next_picture's co-located vectors, TRB / TRD and
// the coded delta.
void mpeg4_set_direct_vectors(MpegVideoState *s, int delta_x, int delta_y);
// H.263 Annex I prediction of block n.
void h263_predict_advanced_intra(MpegVideoState *s, int16_t *block, int n, int dir);
// The DC that Annex I's DC-only mode (dir 0) predicts for block n, as
// h263_predict_advanced_intra adds it.
int h263_advanced_intra_dc_prediction(MpegVideoState *s, int n);
