// Bitstream writers of the MPEG-4 Part 2 encoder (Simple and Advanced Simple
// profiles): the VOS/VO/VOL headers (in-band, or into the session's extra
// data under CodecFlag::GlobalHeader), VOP headers, video packets, data
// partitioning and the I/P/S/B macroblock writers. Writers add to the same
// statistics fields as the H.263 ones.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

// Called by h263_encoder_init for MPEG-4: the MPEG-4 tables (once), DC
// scalers, intra/inter code lengths with MPEG-4's escapes, the VOL header
// into extra data under CodecFlag::GlobalHeader.
void mpeg4_encoder_init(MpegVideoState *s);
// VOS/VO/VOL (once, or at intra pictures without a global header), GOV at
// intra pictures, then the VOP header of the picture.
void mpeg4_encode_picture_header(MpegVideoState *s, int picture_number);
// The visual object sequence, object and layer headers.
void mpeg4_encoder_write_extended_header(MpegVideoState *s);
void mpeg4_encoder_write_macroblock(MpegVideoState *s, int16_t blocks[6][64], int motion_x, int motion_y);
// Video packets and data partitioning: the resync marker and packet header at
// the current macroblock; the second and third partition writers set up for
// a new packet; the partitions appended to bit_writer at the packet's end.
void mpeg4_write_video_packet_header(MpegVideoState *s);
void mpeg4_init_partitions(MpegVideoState *s);
void mpeg4_merge_partitions(MpegVideoState *s);
// Byte-stuffing: a 0 bit then 1 bits to the next byte boundary (always at
// least one bit).
void mpeg4_stuffing(BitWriter *w);
// Per-macroblock quantisers under per_macroblock_quantiser: quantiser_table
// smoothed to MPEG-4's limits (change of at most 2; none in 4MV and direct
// macroblocks and odd ones in B-pictures).
void mpeg4_prepare_macroblock_quantisers(MpegVideoState *s);

// Global motion under CodecFlag::GlobalMotion: P-pictures are written as
// S-VOPs with one warping point, the picture's dominant translation (set up
// by the picture header).
bool mpeg4_encoder_sprite_picture(const MpegVideoState *s);
void mpeg4_encoder_prepare_global_motion(MpegVideoState *s);
// The current macroblock of an S-VOP is predicted by global motion: a single
// forward vector equal to the translation's (the not-coded macroblocks of an
// S-VOP always are).
bool mpeg4_encoder_global_macroblock(const MpegVideoState *s);
// The translation's vector as the macroblock's single forward vector.
void mpeg4_encoder_take_global_vector(MpegVideoState *s);
// After each macroblock of an I-, P- or S-VOP (from h263_store_macroblock_motion):
// the macroblock's type, quantiser and field vectors where the decoder
// keeps them, for the prediction of its neighbours and later B-VOPs.
void mpeg4_encoder_store_macroblock(MpegVideoState *s);
