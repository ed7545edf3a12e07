// Global motion compensation of MPEG-4 Part 2 GMC macroblocks: one warping
// point translates the reference by a sub-sample offset, more points warp it
// affinely. The caller's interpolation tables are not used here.
#include <cstddef>
#include <cstdint>

#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_mc_internal.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/clamp.h"

namespace {

// Position and sixteenth-sample fraction of one offset component: the
// integer part relative to `base`, clamped to lo..hi; no fraction at hi.
inline void split_offset(int offset, int accuracy, int base, int lo, int hi, int *position, int *fraction) {
    const int p = clamp_int(base + (offset >> (accuracy + 1)), lo, hi);
    *position = p;
    *fraction = p == hi ? 0 : static_cast<int>(static_cast<uint32_t>(offset) << (3 - accuracy));
}

// offset + scale (step_x mb_x + step_y mb_y), wrapping as 32-bit integers:
// a damaged header gives any values, and the affine routine takes wrapped
// positions as they come.
inline int warp_origin(int offset, int scale, int step_x, int step_y, int mb_x, int mb_y) {
    const uint32_t steps = uint32_t(step_x) * uint32_t(mb_x) + uint32_t(step_y) * uint32_t(mb_y);
    return static_cast<int32_t>(uint32_t(offset) + uint32_t(scale) * steps);
}

}  // namespace

void block_video_mc_global_translate(const MotionCompensationCall &c) {
    MpegVideoState *s = c.s;
    const int a = clamp_int(s->global_motion_accuracy, 0, 3);
    const int rounder = 128 - (s->rounding_down ? 1 : 0);
    const int luma_pitch = s->luma_pitch, chroma_pitch = s->chroma_pitch;

    int x, y, fx, fy;
    split_offset(s->global_motion_offsets[0][0], a, 16 * s->macroblock_x, -16, s->width, &x, &fx);
    split_offset(s->global_motion_offsets[0][1], a, 16 * s->macroblock_y, -16, s->height, &y, &fy);
    const uint8_t *src = c.reference[0] + static_cast<ptrdiff_t>(y) * luma_pitch + x;
    // The bilinear routine reads a 17 x 17 window whatever the fraction
    // (the extra column and row with zero weight when it is 0), which at
    // the clamped far positions lies past a bordered reference's memory.
    if ((mc_edges_emulated(s) && (mc_outside(x, s->edge_x - 18) || mc_outside(y, s->edge_y - 18))) ||
        !mc_area_readable(s, 0, x, y, 17, 17)) {
        edge_emulate_block(s->edge_emulation_buffer, src, luma_pitch, 17, 17, x, y, s->edge_x, s->edge_y);
        src = s->edge_emulation_buffer;
    }
    if ((fx | fy) & 7) {
        s->dsp_kit.global_motion_translate(c.dest[0], src, luma_pitch, 16, fx & 15, fy & 15, rounder);
        s->dsp_kit.global_motion_translate(c.dest[0] + 8, src + 8, luma_pitch, 16, fx & 15, fy & 15, rounder);
    } else {
        // A whole or half sample: the kit's store tables, whatever the caller passed.
        const int p = ((fy >> 2) & 2) | ((fx >> 3) & 1);
        RowPredictionRoutine(*table)[4] = s->rounding_down ? s->dsp_kit.half_pel_store_truncating
                                                           : s->dsp_kit.half_pel_store;
        table[0][p](c.dest[0], src, luma_pitch, 16);
    }

    if (s->flags & CodecFlag::Gray) return;
    split_offset(s->global_motion_offsets[1][0], a, 8 * s->macroblock_x, -8, s->width >> 1, &x, &fx);
    split_offset(s->global_motion_offsets[1][1], a, 8 * s->macroblock_y, -8, s->height >> 1, &y, &fy);
    fx &= 15;
    fy &= 15;
    const ptrdiff_t at = static_cast<ptrdiff_t>(y) * chroma_pitch + x;
    const bool emulate = (mc_edges_emulated(s) && (mc_outside(x, mc_chroma_limit(s->edge_x, 1) - 10) ||
                                                   mc_outside(y, mc_chroma_limit(s->edge_y, 1) - 10))) ||
                         !mc_area_readable(s, 1, x, y, 9, 9);
    for (int plane = 1; plane <= 2; plane++) {
        const uint8_t *source = c.reference[plane] + at;
        if (emulate) {
            edge_emulate_block(s->edge_emulation_buffer, source, chroma_pitch, 9, 9, x, y,
                               mc_chroma_limit(s->edge_x, 1), mc_chroma_limit(s->edge_y, 1));
            source = s->edge_emulation_buffer;
        }
        s->dsp_kit.global_motion_translate(c.dest[plane], source, chroma_pitch, 8, fx, fy, rounder);
    }
}

void block_video_mc_global_affine(const MotionCompensationCall &c) {
    MpegVideoState *s = c.s;
    if (s->edge_x < 1 || s->edge_y < 1) return;
    const int a = clamp_int(s->global_motion_accuracy, 0, 3);
    const int(*d)[2] = s->global_motion_deltas;
    const int shift = a + 1;
    const int rounder = (1 << (2 * a + 1)) - (s->rounding_down ? 1 : 0);
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;

    const int ox = warp_origin(s->global_motion_offsets[0][0], 16, d[0][0], d[0][1], mb_x, mb_y);
    const int oy = warp_origin(s->global_motion_offsets[0][1], 16, d[1][0], d[1][1], mb_x, mb_y);
    for (int half = 0; half < 2; half++)
        s->dsp_kit.global_motion_affine(c.dest[0] + 8 * half, c.reference[0], s->luma_pitch, 16,
                                        warp_origin(ox, 8 * half, d[0][0], 0, 1, 0),
                                        warp_origin(oy, 8 * half, d[1][0], 0, 1, 0), d[0][0], d[0][1], d[1][0], d[1][1],
                                        shift, rounder, s->edge_x, s->edge_y);

    if (s->flags & CodecFlag::Gray) return;
    if (mc_chroma_limit(s->edge_x, 1) < 1 || mc_chroma_limit(s->edge_y, 1) < 1) return;
    const int cx = warp_origin(s->global_motion_offsets[1][0], 8, d[0][0], d[0][1], mb_x, mb_y);
    const int cy = warp_origin(s->global_motion_offsets[1][1], 8, d[1][0], d[1][1], mb_x, mb_y);
    for (int plane = 1; plane <= 2; plane++)
        s->dsp_kit.global_motion_affine(c.dest[plane], c.reference[plane], s->chroma_pitch, 8, cx, cy, d[0][0], d[0][1],
                                        d[1][0], d[1][1], shift, rounder, mc_chroma_limit(s->edge_x, 1),
                                        mc_chroma_limit(s->edge_y, 1));
}
