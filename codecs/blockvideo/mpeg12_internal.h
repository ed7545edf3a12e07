// Routines the MPEG-1/2 macroblock, block and slice layers share
// (mpeg12_macroblock.cpp, mpeg12_block.cpp, mpeg12_slice.cpp). Not for
// other modules.
//
// The block decoders write dequantised coefficients at the scan's
// permutated positions of the block (MPEG-1 or MPEG-2 rules, mismatch
// control included) and the last scan index into last_coded_position; the
// slice layer installs pass-through dequantisers, so that
// mpeg_video_reconstruct_macroblock transforms them as they are. Each takes
// the caller's reader (a local copy of the state's) and returns 0, or -1 for
// a code that matches nothing or a run past the block's end.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codecs/blockvideo/mpeg_video_state.h"

// mpeg_video_decode_motion's result for a motion code that matches nothing.
inline constexpr int MPEG12_INVALID_MOTION = 65535;

// One vector component (see mpeg_video_decode_motion) from br.
int mpeg12_read_motion(BitReader &br, int range_code, int prediction);

// mpeg_video_decode_macroblock reading from br rather than s->bit_reader.
int mpeg12_decode_macroblock(MpegVideoState *s, BitReader &br);

// The blocks of an intra macroblock, in coded order (0-3 luma, then Cb, Cr
// alternating), each at its slot in storage (n, or the other chroma
// block's for VCR2), the DC predicted from and moving the slice's
// predictors.
int mpeg1_decode_intra_blocks(MpegVideoState *s, BitReader &br, int16_t *storage, int blocks);
int mpeg2_decode_intra_blocks(MpegVideoState *s, BitReader &br, int16_t *storage, int blocks);
// The blocks of a non-intra macroblock: block n (of blocks) is coded when
// bit blocks - 1 - n of pattern is set, and lands in storage at its slot (n,
// or the other chroma block's for VCR2). Only the coded blocks' slots of
// last_coded_position are written: the caller marks them all empty first.
int mpeg1_decode_inter_blocks(MpegVideoState *s, BitReader &br, int16_t *storage, int pattern, int blocks);
int mpeg2_decode_inter_blocks(MpegVideoState *s, BitReader &br, int16_t *storage, int pattern, int blocks);
// The DC of D-picture block n (MPEG-1: DC coefficients only) into block,
// the storage of slot.
int mpeg1_decode_dc_only_block(MpegVideoState *s, BitReader &br, int16_t *block, int n, int slot);
// Drops the block decoders' dequantisation weights; each slice starts so,
// since the headers before it may change matrices and the scale type.
void mpeg12_forget_block_weights(MpegVideoState *s);
