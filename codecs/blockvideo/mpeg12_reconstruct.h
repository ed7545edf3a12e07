// MPEG-1/2 decoding's own macroblock reconstruction: what the generic
// mpeg_video_reconstruct_macroblock does for these streams, with what stays
// the same through a slice worked out once, none of the prediction tables the
// other codecs keep, and frame prediction of whole 4:2:0 macroblocks straight
// to the half-sample routines. Same samples as the generic path.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

struct Mpeg12Reconstruction {
    bool fast;                     // false: every macroblock takes mpeg_video_reconstruct_macroblock
    bool chroma_422;               // two chroma blocks a plane
    bool whole_frame;              // frame picture, 4:2:0, at least one macroblock each way: see whole_macroblock
    int luma_pitch, chroma_pitch;  // the picture's own pitches
    int chroma_width;              // of a macroblock
    // Half-sample positions of a macroblock's top left corner in the
    // reference are held to [0, max_x] x [0, max_y]; its chroma block (with
    // the interpolation row and column) must lie in [chroma_min, chroma_max_*].
    int max_x, max_y, chroma_min, chroma_max_x, chroma_max_y;
    uint8_t *const *forward, *const *backward;  // reference planes, null without a reference
    bool forward_whole, backward_whole;         // whole_frame, the reference has all three planes
    uintptr_t to_reference[2][3];               // from a plane of the picture to the reference's, modulo 2^N
    int dc_only_exact;
    int last_coefficient;  // where the scan's last coefficient lies in a block
    const uint8_t *dc_only_samples;
    const int16_t *dc_only_residuals;
    InverseTransformOutputRoutine idct_store, idct_add;
    RowPredictionRoutine (*store)[4];
    RowPredictionRoutine (*blend)[4];
    FixedPredictionRoutine (*quarter_store)[16];
    FixedPredictionRoutine (*quarter_blend)[16];
};

// Fills r for the slice about to be decoded into s's picture.
void mpeg12_begin_reconstruction(const MpegVideoState *s, Mpeg12Reconstruction *r);

// mpeg_video_advance_macroblock for r.fast: the output planes only, the
// prediction tables' positions (block_positions) being the other codecs'.
inline void mpeg12_advance_macroblock(MpegVideoState *s, const Mpeg12Reconstruction &r) {
    s->output_planes[0] += 16;
    s->output_planes[1] += r.chroma_width;
    s->output_planes[2] += r.chroma_width;
}

// Reconstructs the macroblock at s->output_planes from s->blocks; r.fast must hold.
void mpeg12_reconstruct_macroblock(MpegVideoState *s, const Mpeg12Reconstruction &r);
