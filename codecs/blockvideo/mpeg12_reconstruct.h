// MPEG-1/2 decoding's own macroblock reconstruction: what the generic
// mpeg_video_reconstruct_macroblock does for these streams, with what stays
// the same through a slice worked out once, none of the prediction tables the
// other codecs keep, and frame prediction of whole 4:2:0 macroblocks straight
// to the half-sample routines. Same samples as the generic path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/blockvideo/mpeg_video_block_writes.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_dc_only.h"
#include "codecs/blockvideo/mpeg_video_state.h"

struct Mpeg12Reconstruction {
    bool fast;         // false: every macroblock takes mpeg_video_reconstruct_macroblock
    bool chroma_422;   // two chroma blocks a plane
    bool whole_frame;  // frame picture, 4:2:0, at least one macroblock each way, chroma inside: see whole_macroblock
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
    MpegVideoDcOnlyTable *dc_only_table;
    InverseTransformOutputRoutine idct_store, idct_add;  // the clearing forms: the block is zero after them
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

// What mpeg12_reconstruct_macroblock is made of: inline, as the slice
// loop's call and register saving cost as much as a whole macroblock's
// prediction arithmetic.
namespace mpeg12_reconstruct_detail {

[[gnu::always_inline]] inline void intra_block(const MpegVideoState *s, const Mpeg12Reconstruction &r, uint8_t *dest,
                                               int pitch, int16_t *block, int n) {
    // A block left with only its DC (the mismatch control may have set the
    // last coefficient) is flat.
    if (s->last_coded_position[n] <= 0) [[unlikely]] {
        const int dc = block[0];
        if ((r.dc_only_exact & 1) && dc >= -2048 && dc < 2048 && !block[r.last_coefficient]) {
            const int v = mpeg_video_dc_only_sample(r.dc_only_table, dc);
            if (v >= 0) {
                mpeg_video_store_flat(dest, pitch, v);
                block[0] = 0;
                return;
            }
        }
    }
    r.idct_store(dest, pitch, block);
}

[[gnu::always_inline]] inline void inter_block(const MpegVideoState *s, const Mpeg12Reconstruction &r, uint8_t *dest,
                                               int pitch, int16_t *block, int n) {
    const int last = s->last_coded_position[n];
    if (last < 0) return;
    // Most coded blocks have more than a DC: the position alone passes them by.
    if (last == 0) [[unlikely]] {
        const int dc = block[0];
        int residual;
        if ((r.dc_only_exact & 2) && dc >= -2048 && dc < 2048 && !block[r.last_coefficient] &&
            mpeg_video_dc_only_residual(r.dc_only_table, dc, &residual)) {
            mpeg_video_add_flat(dest, pitch, residual);
            block[0] = 0;
            return;
        }
    }
    r.idct_add(dest, pitch, block);
}

// Frame prediction of the whole macroblock, as the motion compensation's
// whole-macroblock step for MPEG-1/2 (block_video_mc.cpp) does it. Only
// slices whose chroma blocks stay inside the reference's memory for every
// vector come here (see mpeg12_begin_reconstruction).
[[gnu::always_inline]] inline void whole_macroblock(const MpegVideoState *s, const Mpeg12Reconstruction &r,
                                                    const uintptr_t to_ref[3], RowPredictionRoutine (*T)[4], int vx,
                                                    int vy) {
    const int x0 = 32 * s->macroblock_x, y0 = 32 * s->macroblock_y;
    // A vector that reaches outside the reference is held at its edge; with
    // max_x and max_y not negative the luma block then lies inside. Summed
    // in 64 bits, a vector of any size is held as its bounded value would be.
    int64_t hx = int64_t(x0) + vx, hy = int64_t(y0) + vy;
    if (uint64_t(hx) > uint64_t(r.max_x) || uint64_t(hy) > uint64_t(r.max_y)) [[unlikely]] {
        hx = hx < 0 ? 0 : hx > r.max_x ? r.max_x : hx;
        hy = hy < 0 ? 0 : hy > r.max_y ? r.max_y : hy;
        vx = static_cast<int>(hx) - x0;
        vy = static_cast<int>(hy) - y0;
    }
    const int ax = vx / 2, ay = vy / 2;
    uint8_t *const *dest = s->output_planes;
    const int lp = r.luma_pitch, cp = r.chroma_pitch;
    // The reference has the picture's layout: its block lies where the
    // macroblock does, moved by the vector (x0 and y0 being even).
    const auto source = [&](int plane, ptrdiff_t offset) {
        return reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(dest[plane]) + to_ref[plane] + offset);
    };
    // Luma last: little is then held across the calls.
    const RowPredictionRoutine luma = T[0][(vy & 1) * 2 + (vx & 1)];
    const ptrdiff_t luma_offset = ptrdiff_t(vy >> 1) * lp + (vx >> 1);
    const ptrdiff_t at = ptrdiff_t(ay >> 1) * cp + (ax >> 1);
    const RowPredictionRoutine chroma = T[1][(ay & 1) * 2 + (ax & 1)];
    chroma(dest[1], source(1, at), cp, 8);
    chroma(dest[2], source(2, at), cp, 8);
    luma(dest[0], source(0, luma_offset), lp, 16);
}

// One direction's prediction into the macroblock.
[[gnu::always_inline]] inline void predict_direction(MpegVideoState *s, const Mpeg12Reconstruction &r, int d,
                                                     uint8_t *const ref[3], bool whole, RowPredictionRoutine (*T)[4],
                                                     FixedPredictionRoutine (*Q)[16]) {
    if (whole && s->vector_layout == VectorLayout::Single) {
        whole_macroblock(s, r, r.to_reference[d], T, s->vectors[d][0][0], s->vectors[d][0][1]);
        return;
    }
    uint8_t **dest = s->output_planes;
    block_video_encoder_motion_compensate(s, dest[0], dest[1], dest[2], d, ref, T, Q);
}

[[gnu::always_inline]] inline void predict(MpegVideoState *s, const Mpeg12Reconstruction &r) {
    int directions = s->vector_directions & (VectorDirection::Forward | VectorDirection::Backward);
    if (!directions) directions = VectorDirection::Forward;
    bool first = true;
    if ((directions & VectorDirection::Forward) && r.forward) {
        predict_direction(s, r, 0, r.forward, r.forward_whole, r.store, r.quarter_store);
        first = false;
    }
    if ((directions & VectorDirection::Backward) && r.backward)
        predict_direction(s, r, 1, r.backward, r.backward_whole, first ? r.store : r.blend,
                          first ? r.quarter_store : r.quarter_blend);
}

using BlockStep = void (*)(const MpegVideoState *, const Mpeg12Reconstruction &, uint8_t *, int, int16_t *, int);

// The blocks of the macroblock at s->output_planes, in storage order.
template <BlockStep block>
[[gnu::always_inline]] inline void blocks_of(const MpegVideoState *s, const Mpeg12Reconstruction &r) {
    uint8_t *const y = s->output_planes[0], *const cb = s->output_planes[1], *const cr = s->output_planes[2];
    int16_t *const blocks = s->blocks;
    const int lp = r.luma_pitch, cp = r.chroma_pitch;
    // Field DCT: each luma block (and 4:2:2 chroma block) holds the lines of one field.
    const bool field_dct = s->interlaced_dct != 0;
    const int dct_pitch = field_dct ? 2 * lp : lp;
    uint8_t *const lower = y + (field_dct ? lp : 8 * lp);
    block(s, r, y, dct_pitch, blocks, 0);
    block(s, r, y + 8, dct_pitch, blocks + 64, 1);
    block(s, r, lower, dct_pitch, blocks + 128, 2);
    block(s, r, lower + 8, dct_pitch, blocks + 192, 3);
    if (!r.chroma_422) {
        block(s, r, cb, cp, blocks + 256, 4);
        block(s, r, cr, cp, blocks + 320, 5);
        return;
    }
    const int chroma_dct_pitch = field_dct ? 2 * cp : cp;
    uint8_t *const cb_lower = cb + (field_dct ? cp : 8 * cp), *const cr_lower = cr + (field_dct ? cp : 8 * cp);
    block(s, r, cb, chroma_dct_pitch, blocks + 256, 4);
    block(s, r, cr, chroma_dct_pitch, blocks + 320, 5);
    block(s, r, cb_lower, chroma_dct_pitch, blocks + 384, 6);
    block(s, r, cr_lower, chroma_dct_pitch, blocks + 448, 7);
}

}  // namespace mpeg12_reconstruct_detail

// Reconstructs the macroblock at s->output_planes from s->blocks; r.fast must hold.
[[gnu::always_inline]] inline void mpeg12_reconstruct_macroblock(MpegVideoState *s, const Mpeg12Reconstruction &r) {
    using namespace mpeg12_reconstruct_detail;
    const int mb_xy = s->macroblock_x + s->macroblock_y * s->macroblock_pitch;
    if (s->this_picture.quantiser_table) s->this_picture.quantiser_table[mb_xy] = static_cast<int8_t>(s->quantiser);
    if (s->macroblock_is_intra) {
        blocks_of<intra_block>(s, r);
        return;
    }
    predict(s, r);
    if (!s->macroblock_skipped) blocks_of<inter_block>(s, r);
}
