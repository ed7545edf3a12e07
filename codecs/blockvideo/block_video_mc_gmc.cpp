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

inline int wrapping_sum(int a, int b, int c) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b) + static_cast<uint32_t>(c));
}
inline int wrapping_product(int a, int b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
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
    const bool emulate =
        (mc_edges_emulated(s) && (mc_outside(x, (s->edge_x >> 1) - 10) || mc_outside(y, (s->edge_y >> 1) - 10))) ||
        !mc_area_readable(s, 1, x, y, 9, 9);
    for (int plane = 1; plane <= 2; plane++) {
        const uint8_t *source = c.reference[plane] + at;
        if (emulate) {
            edge_emulate_block(s->edge_emulation_buffer, source, chroma_pitch, 9, 9, x, y, s->edge_x >> 1,
                               s->edge_y >> 1);
            source = s->edge_emulation_buffer;
        }
        s->dsp_kit.global_motion_translate(c.dest[plane], source, chroma_pitch, 8, fx, fy, rounder);
    }
}

void block_video_mc_global_affine(const MotionCompensationCall &c) {
    MpegVideoState *s = c.s;
    if (s->edge_x < 1 || s->edge_y < 2) return;
    const int a = clamp_int(s->global_motion_accuracy, 0, 3);
    const int(*d)[2] = s->global_motion_deltas;
    const int shift = a + 1;
    const int rounder = (1 << (2 * a + 1)) - (s->rounding_down ? 1 : 0);
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;

    int ox = wrapping_sum(
        s->global_motion_offsets[0][0],
        wrapping_product(16, wrapping_sum(wrapping_product(d[0][0], mb_x), wrapping_product(d[0][1], mb_y), 0)), 0);
    int oy = wrapping_sum(
        s->global_motion_offsets[0][1],
        wrapping_product(16, wrapping_sum(wrapping_product(d[1][0], mb_x), wrapping_product(d[1][1], mb_y), 0)), 0);
    s->dsp_kit.global_motion_affine(c.dest[0], c.reference[0], s->luma_pitch, 16, ox, oy, d[0][0], d[0][1], d[1][0],
                                    d[1][1], shift, rounder, s->edge_x, s->edge_y);
    s->dsp_kit.global_motion_affine(c.dest[0] + 8, c.reference[0], s->luma_pitch, 16,
                                    wrapping_sum(ox, wrapping_product(8, d[0][0]), 0),
                                    wrapping_sum(oy, wrapping_product(8, d[1][0]), 0), d[0][0], d[0][1], d[1][0],
                                    d[1][1], shift, rounder, s->edge_x, s->edge_y);

    if (s->flags & CodecFlag::Gray) return;
    if ((s->edge_x >> 1) < 1 || (s->edge_y >> 1) < 1) return;
    ox = wrapping_sum(
        s->global_motion_offsets[1][0],
        wrapping_product(8, wrapping_sum(wrapping_product(d[0][0], mb_x), wrapping_product(d[0][1], mb_y), 0)), 0);
    oy = wrapping_sum(
        s->global_motion_offsets[1][1],
        wrapping_product(8, wrapping_sum(wrapping_product(d[1][0], mb_x), wrapping_product(d[1][1], mb_y), 0)), 0);
    for (int plane = 1; plane <= 2; plane++)
        s->dsp_kit.global_motion_affine(c.dest[plane], c.reference[plane], s->chroma_pitch, 8, ox, oy, d[0][0], d[0][1],
                                        d[1][0], d[1][1], shift, rounder, s->edge_x >> 1, s->edge_y >> 1);
}
