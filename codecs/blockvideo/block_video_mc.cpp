// Motion-compensated prediction of one macroblock for one direction: the
// dispatcher over the vector layouts and the half-sample, quarter-sample and
// 8x8 steps with their chroma rules. Overlapped compensation is in
// block_video_mc_obmc.cpp, global motion in block_video_mc_gmc.cpp.
//
// Every read of a reference either lies inside the picture's valid samples,
// or inside the memory the reference has (plane plus pool border), or goes
// through edge_emulate_block first; vectors are bounded on entry, so a vector
// of any size from a damaged stream reads nothing it should not.
#include <cstddef>
#include <cstdint>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codecs/blockvideo/block_video_mc_internal.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/clamp.h"
#include "util/log.h"

namespace {

// Correction of the producers that round the chroma vector of a 16x16
// quarter-sample vector v to the nearest chroma half sample: added to
// (v >> 1) by v & 7 it gives the luma half-sample vector whose chroma
// halving ((a >> 1) | (a & 1)) lands on the half-sample chroma position
// nearest v / 8, ties (v & 7 of 2 and 6) going to the half sample. It departs
// from the plain derivation (v / 2 toward zero) only at v & 7 = 7 for v > 0,
// which it takes to the next whole chroma sample, and at v & 7 = 1 for v < 0,
// which it takes to the whole sample above.
constexpr int QUARTER_CHROMA_CORRECTION[8] = {0, 0, 0, 0, 0, 0, 0, 1};

inline bool is_mpeg12(const MpegVideoState *s) {
    return s->codec_id == CodecIdentifier::Mpeg1Video || s->codec_id == CodecIdentifier::Mpeg2Video;
}

inline bool gray(const MpegVideoState *s) { return (s->flags & CodecFlag::Gray) != 0; }
// Chroma subsampling of the state; H.263 and H.261 are always 4:2:0.
inline void chroma_shifts(const MpegVideoState *s, int *sx, int *sy) {
    if (s->output_format == MpegVideoFormat::H263 || s->output_format == MpegVideoFormat::H261) {
        *sx = *sy = 1;
    } else {
        *sx = s->chroma_horizontal_shift;
        *sy = s->chroma_vertical_shift;
    }
}

inline ptrdiff_t offset(int x, int y, ptrdiff_t pitch) { return static_cast<ptrdiff_t>(y) * pitch + x; }

// One 16-wide luma block of h rows (16, or 8 for a field or a 16x8 half) and its chroma.
void block_video_mc_half_sample(const MotionCompensationCall &c, uint8_t *dest_y, uint8_t *dest_cb, uint8_t *dest_cr,
                                int fb, int bottom, int select, uint8_t *const ref[3], RowPredictionRoutine (*T)[4],
                                int vx, int vy, int h) {
    MpegVideoState *s = c.s;
    // The other field of the frame may not exist (a damaged stream's first picture).
    if (!ref[0] || (!gray(s) && (!ref[1] || !ref[2]))) return;
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    if (is_mpeg12(s)) {
        // A vector that reaches outside the reference is held at its edge
        // (whole samples there), as MPEG-1/2 decoders do with damaged streams.
        const int lx = 2 * (s->edge_x - 16), px = 32 * mb_x + vx;
        if (px < 0 || px > lx) vx = (px < 0 || lx < 0 ? 0 : lx) - 32 * mb_x;
        const int top = 2 * (mb_y << (4 - fb));
        const int ly = 2 * ((s->edge_y >> fb) - h), py = top + vy;
        if (py < 0 || py > ly) vy = (py < 0 || ly < 0 ? 0 : ly) - top;
    }
    const ptrdiff_t luma_pitch = s->luma_pitch, chroma_pitch = s->chroma_pitch;
    const int Pl = s->this_picture.picture.line_sizes[0] << fb;
    const int Pc = s->this_picture.picture.line_sizes[1] << fb;
    const int p = (vy & 1) * 2 + (vx & 1);
    const int src_x = 16 * mb_x + (vx >> 1);
    const int src_y = (mb_y << (4 - fb)) + (vy >> 1);
    int sx, sy;
    chroma_shifts(s, &sx, &sy);

    int uvp, cx, cy;
    if (s->output_format == MpegVideoFormat::H263) {
        if (fb && (s->workaround_flags & EncoderDefect::FieldChromaHalfSample)) {
            const int ax = (vx >> 1) | (vx & 1), ay = vy >> 1;
            uvp = (ay & 1) * 2 + (ax & 1);
            cx = 8 * mb_x + (ax >> 1);
            cy = (mb_y << (3 - fb)) + (ay >> 1);
        } else {
            uvp = p | (vy & 2) | ((vx & 2) >> 1);
            cx = src_x >> 1;
            cy = src_y >> 1;
        }
    } else if (s->output_format == MpegVideoFormat::H261) {
        uvp = 0;
        cx = 8 * mb_x + vx / 4;
        cy = 8 * mb_y + vy / 4;
    } else if (sy == 1) {
        const int ax = vx / 2, ay = vy / 2;
        uvp = (ay & 1) * 2 + (ax & 1);
        cx = 8 * mb_x + (ax >> 1);
        cy = (mb_y << (3 - fb)) + (ay >> 1);
    } else if (sx == 1) {
        const int ax = vx / 2;
        uvp = (vy & 1) * 2 + (ax & 1);
        cx = 8 * mb_x + (ax >> 1);
        cy = src_y;
    } else {
        uvp = p;
        cx = src_x;
        cy = src_y;
    }

    const uint8_t *py = ref[0] + offset(src_x, src_y, Pl);
    const uint8_t *pcb = ref[1] + offset(cx, cy, Pc);
    const uint8_t *pcr = ref[2] + offset(cx, cy, Pc);
    uint8_t *buffer = s->edge_emulation_buffer;

    const bool crosses = mc_outside(src_x, s->edge_x - (vx & 1) - 16) ||
                         mc_outside(src_y, (s->edge_y >> fb) - (vy & 1) - h);
    if (crosses && is_mpeg12(s)) {
        log_message(s->session, LogLevel::Debug,
                    "motion vector (%d, %d) of macroblock %d,%d points outside the picture\n", vx, vy, mb_x, mb_y);
        return;
    }
    if (bottom) {
        dest_y += luma_pitch;
        dest_cb += chroma_pitch;
        dest_cr += chroma_pitch;
    }

    // Luma, then each chroma plane in turn, so the emulation buffer serves
    // each plane from its start.
    if (crosses) {
        edge_emulate_block(buffer, py, static_cast<int>(luma_pitch), 17, 17 + fb, src_x, src_y << fb, s->edge_x,
                           s->edge_y);
        py = buffer;
    }
    if (select) py += luma_pitch;
    T[0][p](dest_y, py, Pl, h);

    if (!gray(s)) {
        const int ch = h >> sy;
        // Where the chroma limits round down (odd picture sizes) a chroma
        // block of an inside luma block can reach one sample past them,
        // which a bordered reference covers; emulate it when the reference
        // has no memory there. Rows count in chroma_pitch units of the plane.
        // Frame and field pitches take no division: one per call showed in the profile.
        const int ratio = chroma_pitch <= 0 || Pc == chroma_pitch ? 1
                          : Pc == 2 * chroma_pitch                 ? 2
                                                                   : static_cast<int>(Pc / chroma_pitch);
        const int rows_read = ch + (uvp >> 1);
        const bool emulate_chroma = crosses || !mc_area_readable(s, 1, cx, cy * ratio + select, (16 >> sx) + (uvp & 1),
                                                                 (rows_read - 1) * ratio + 1);
        const int ew = (16 >> sx) + 1, eh = (ch + 1) << fb;
        const int cw_limit = mc_chroma_limit(s->edge_x, sx), chh_limit = mc_chroma_limit(s->edge_y, sy);
        RowPredictionRoutine chroma = T[sx][uvp];
        for (int plane = 1; plane <= 2; plane++) {
            const uint8_t *src = plane == 1 ? pcb : pcr;
            if (emulate_chroma) {
                edge_emulate_block(buffer, src, static_cast<int>(chroma_pitch), ew, eh, cx, cy << fb, cw_limit,
                                   chh_limit);
                src = buffer;
            }
            if (select) src += chroma_pitch;
            chroma(plane == 1 ? dest_cb : dest_cr, src, Pc, ch);
        }
    }
    if (s->output_format == MpegVideoFormat::H261) h261_loop_filter_macroblock(s);
}

// MPEG-1/2 frame prediction of a whole 4:2:0 macroblock from inside the
// reference, the common case, without the general step's formats, fields
// and emulation: the reads and results of block_video_mc_half_sample for a
// 16-row block. False, with nothing written, when another case applies.
bool mpeg12_whole_macroblock(MpegVideoState *s, uint8_t *dest_y, uint8_t *dest_cb, uint8_t *dest_cr,
                             uint8_t *const ref[3], RowPredictionRoutine (*T)[4], int vx, int vy) {
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    const int Pl = s->this_picture.picture.line_sizes[0], Pc = s->this_picture.picture.line_sizes[1];
    if (Pc != s->chroma_pitch || Pc <= 0) return false;
    // Held at the reference's edge as there.
    const int lx = 2 * (s->edge_x - 16), px = 32 * mb_x + vx;
    if (px < 0 || px > lx) vx = (px < 0 || lx < 0 ? 0 : lx) - 32 * mb_x;
    const int top = 32 * mb_y, ly = 2 * (s->edge_y - 16), py = top + vy;
    if (py < 0 || py > ly) vy = (py < 0 || ly < 0 ? 0 : ly) - top;
    const int src_x = 16 * mb_x + (vx >> 1), src_y = 16 * mb_y + (vy >> 1);
    if (mc_outside(src_x, s->edge_x - (vx & 1) - 16) || mc_outside(src_y, s->edge_y - (vy & 1) - 16)) return false;
    const int ax = vx / 2, ay = vy / 2;
    const int uvp = (ay & 1) * 2 + (ax & 1);
    const int cx = 8 * mb_x + (ax >> 1), cy = 8 * mb_y + (ay >> 1);
    // The chroma block and its interpolation row and column lie in the
    // plane and its border (mc_area_readable of the chroma plane).
    const int margin = mc_edges_emulated(s) ? 0 : PICTURE_POOL_BORDER >> 1;
    if (cx < -margin || cy < -margin || cx + 8 + (uvp & 1) > 8 * s->macroblock_columns + margin ||
        cy + 8 + (uvp >> 1) > 8 * s->macroblock_rows + margin)
        return false;
    T[0][(vy & 1) * 2 + (vx & 1)](dest_y, ref[0] + offset(src_x, src_y, Pl), Pl, 16);
    const ptrdiff_t at = offset(cx, cy, Pc);
    T[1][uvp](dest_cb, ref[1] + at, Pc, 8);
    T[1][uvp](dest_cr, ref[2] + at, Pc, 8);
    return true;
}

// 16 x h luma at quarter-sample precision (16x16, or one field of 16x8) and its 4:2:0 chroma.
void block_video_mc_quarter_sample(const MotionCompensationCall &c, int fb, int bottom, int select,
                                   uint8_t *const ref[3], int vx, int vy, int h) {
    MpegVideoState *s = c.s;
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    const ptrdiff_t luma_pitch = s->luma_pitch, chroma_pitch = s->chroma_pitch;
    const int Pl = s->luma_pitch << fb, Pc = s->chroma_pitch << fb;
    const int p = (vy & 3) * 4 + (vx & 3);
    const int src_x = 16 * mb_x + (vx >> 2);
    const int src_y = (16 >> fb) * mb_y + (vy >> 2);

    int ax, ay;
    if (fb) {
        ax = vx / 2;
        ay = vy >> 1;
    } else if (s->workaround_flags & EncoderDefect::QuarterSampleChromaTable) {
        ax = (vx >> 1) + QUARTER_CHROMA_CORRECTION[vx & 7];
        ay = (vy >> 1) + QUARTER_CHROMA_CORRECTION[vy & 7];
    } else if (s->workaround_flags & EncoderDefect::QuarterSampleChroma) {
        ax = (vx >> 1) | (vx & 1);
        ay = (vy >> 1) | (vy & 1);
    } else {
        ax = vx / 2;
        ay = vy / 2;
    }
    ax = (ax >> 1) | (ax & 1);
    ay = (ay >> 1) | (ay & 1);
    const int uvp = (ay & 1) * 2 + (ax & 1);
    const int cx = 8 * mb_x + (ax >> 1);
    const int cy = (8 >> fb) * mb_y + (ay >> 1);

    const uint8_t *py = ref[0] + offset(src_x, src_y, Pl);
    const uint8_t *pcb = ref[1] + offset(cx, cy, Pc);
    const uint8_t *pcr = ref[2] + offset(cx, cy, Pc);
    uint8_t *buffer = s->edge_emulation_buffer;
    uint8_t *dest_y = c.dest[0], *dest_cb = c.dest[1], *dest_cr = c.dest[2];

    // The quarter-sample routines read the (n + 1) x (n + 1) window at the
    // block (mirroring at its own edges), so 17 x 17 covers a 16x16 block.
    const bool crosses = mc_outside(src_x, s->edge_x - (vx & 3) - 16) ||
                         mc_outside(src_y, (s->edge_y >> fb) - (vy & 3) - h);
    if (crosses) {
        edge_emulate_block(buffer, py, static_cast<int>(luma_pitch), 17, 17 + fb, src_x, src_y << fb, s->edge_x,
                           s->edge_y);
        py = buffer;
    }
    if (fb) {
        if (bottom) {
            dest_y += luma_pitch;
            dest_cb += chroma_pitch;
            dest_cr += chroma_pitch;
        }
        if (select) py += luma_pitch;
        c.quarter[1][p](dest_y, py, Pl);
        c.quarter[1][p](dest_y + 8, py + 8, Pl);
    } else {
        c.quarter[0][p](dest_y, py, Pl);
    }

    if (gray(s)) return;
    const int ch = h >> 1;
    const bool emulate_chroma =
        crosses || !mc_area_readable(s, 1, cx, (cy << fb) + select, 8 + (uvp & 1), ((ch + (uvp >> 1) - 1) << fb) + 1);
    for (int plane = 2; plane >= 1; plane--) {
        const uint8_t *src = plane == 1 ? pcb : pcr;
        if (emulate_chroma) {
            edge_emulate_block(buffer, src, static_cast<int>(chroma_pitch), 9, 9 + fb, cx, cy << fb,
                               mc_chroma_limit(s->edge_x, 1), mc_chroma_limit(s->edge_y, 1));
            src = buffer;
        }
        if (fb && select) src += chroma_pitch;
        c.half[1][uvp](plane == 1 ? dest_cb : dest_cr, src, Pc, ch);
    }
}

// Layout 1: four 8x8 luma vectors and the chroma of their sum.
void four_vectors(const MotionCompensationCall &c, const int (*v)[2]) {
    MpegVideoState *s = c.s;
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    const ptrdiff_t luma_pitch = s->luma_pitch;
    int sum_x = 0, sum_y = 0;
    if (!s->quarter_sample_vectors) {
        for (int k = 0; k < 4; k++) {
            block_video_mc_block8(c, c.dest[0] + 8 * (k & 1) + 8 * (k >> 1) * luma_pitch, 16 * mb_x + 8 * (k & 1),
                                  16 * mb_y + 8 * (k >> 1), v[k][0], v[k][1]);
            sum_x += v[k][0];
            sum_y += v[k][1];
        }
    } else {
        for (int k = 0; k < 4; k++) {
            const int vx = v[k][0], vy = v[k][1];
            int p = (vy & 3) * 4 + (vx & 3);
            int x = clamp_int(16 * mb_x + (vx >> 2) + 8 * (k & 1), -16, s->width);
            int y = clamp_int(16 * mb_y + (vy >> 2) + 8 * (k >> 1), -16, s->height);
            if (x == s->width) p &= ~3;
            if (y == s->height) p &= ~12;
            const uint8_t *src = c.reference[0] + offset(x, y, luma_pitch);
            const bool crosses = mc_outside(x, s->edge_x - (vx & 3) - 8) || mc_outside(y, s->edge_y - (vy & 3) - 8);
            if ((mc_edges_emulated(s) && crosses) || !mc_area_readable(s, 0, x, y, 9, 9)) {
                edge_emulate_block(s->edge_emulation_buffer, src, static_cast<int>(luma_pitch), 9, 9, x, y, s->edge_x,
                                   s->edge_y);
                src = s->edge_emulation_buffer;
            }
            c.quarter[1][p](c.dest[0] + 8 * (k & 1) + 8 * (k >> 1) * luma_pitch, src, static_cast<int>(luma_pitch));
            sum_x += vx / 2;
            sum_y += vy / 2;
        }
    }
    if (!gray(s)) block_video_mc_four_vector_chroma(c, sum_x, sum_y);
}

}  // namespace

bool mc_area_readable(const MpegVideoState *s, int plane, int x, int y, int w, int h) {
    int sx = 0, sy = 0;
    if (plane) chroma_shifts(s, &sx, &sy);
    const int margin = mc_edges_emulated(s) ? 0 : PICTURE_POOL_BORDER >> sx;
    const int margin_y = mc_edges_emulated(s) ? 0 : PICTURE_POOL_BORDER >> sy;
    const int64_t plane_w = (int64_t(16) * s->macroblock_columns) >> sx;
    const int64_t plane_h = (int64_t(16) * s->macroblock_rows) >> sy;
    return x >= -margin && y >= -margin_y && int64_t(x) + w <= plane_w + margin && int64_t(y) + h <= plane_h + margin_y;
}

int mpeg_video_round_chroma_vector(int sum) {
    // H.263 Table 16 (also MPEG-4's four-vector rule): sixteenths of the sum
    // round to the nearest chroma half sample.
    static constexpr int8_t round_table[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
    const int64_t magnitude = sum < 0 ? -int64_t(sum) : int64_t(sum);
    const int64_t rounded = round_table[magnitude & 15] + ((magnitude >> 3) & ~int64_t(1));
    return static_cast<int>(sum < 0 ? -rounded : rounded);
}

void block_video_mc_block8(const MotionCompensationCall &c, uint8_t *dest, int x0, int y0, int vx, int vy) {
    MpegVideoState *s = c.s;
    int p = (vy & 1) * 2 + (vx & 1);
    const int x = clamp_int(x0 + (vx >> 1), -16, s->width);
    const int y = clamp_int(y0 + (vy >> 1), -16, s->height);
    if (x == s->width) p &= ~1;
    if (y == s->height) p &= ~2;
    const int pitch = s->luma_pitch;
    const uint8_t *src = c.reference[0] + offset(x, y, pitch);
    // Without a border (emulated edges) the clamped positions lie outside
    // the plane whether or not unrestricted vectors are on: emulate then too.
    const bool crosses = mc_outside(x, s->edge_x - (vx & 1) - 8) || mc_outside(y, s->edge_y - (vy & 1) - 8);
    if ((s->unrestricted_vectors && mc_edges_emulated(s) && crosses) ||
        !mc_area_readable(s, 0, x, y, 8 + (p & 1), 8 + (p >> 1))) {
        edge_emulate_block(s->edge_emulation_buffer, src, pitch, 9, 9, x, y, s->edge_x, s->edge_y);
        src = s->edge_emulation_buffer;
    }
    c.half[1][p](dest, src, pitch, 8);
}

void block_video_mc_four_vector_chroma(const MotionCompensationCall &c, int sum_x, int sum_y) {
    MpegVideoState *s = c.s;
    const int ax = mpeg_video_round_chroma_vector(sum_x), ay = mpeg_video_round_chroma_vector(sum_y);
    int p = (ay & 1) * 2 + (ax & 1);
    const int x = clamp_int(8 * s->macroblock_x + (ax >> 1), -8, s->width / 2);
    const int y = clamp_int(8 * s->macroblock_y + (ay >> 1), -8, s->height / 2);
    if (x == s->width / 2) p &= ~1;
    if (y == s->height / 2) p &= ~2;
    const int pitch = s->chroma_pitch;
    const ptrdiff_t at = offset(x, y, pitch);
    const bool emulate = (mc_edges_emulated(s) && (mc_outside(x, mc_chroma_limit(s->edge_x, 1) - (p & 1) - 8) ||
                                                   mc_outside(y, mc_chroma_limit(s->edge_y, 1) - (p >> 1) - 8))) ||
                         !mc_area_readable(s, 1, x, y, 8 + (p & 1), 8 + (p >> 1));
    for (int plane = 1; plane <= 2; plane++) {
        const uint8_t *src = c.reference[plane] + at;
        if (emulate) {
            edge_emulate_block(s->edge_emulation_buffer, src, pitch, 9, 9, x, y, mc_chroma_limit(s->edge_x, 1),
                               mc_chroma_limit(s->edge_y, 1));
            src = s->edge_emulation_buffer;
        }
        c.half[1][p](c.dest[plane], src, pitch, 8);
    }
}

void block_video_encoder_motion_compensate(MpegVideoState *s, uint8_t *dest_y, uint8_t *dest_cb, uint8_t *dest_cr,
                                           int direction, uint8_t *const reference[3], RowPredictionRoutine (*T)[4],
                                           FixedPredictionRoutine (*Q)[16]) {
    const int d = direction ? 1 : 0;
    if (!reference[0] || (!(s->flags & CodecFlag::Gray) && (!reference[1] || !reference[2]))) return;
    const MotionCompensationCall c{s, {dest_y, dest_cb, dest_cr}, {reference[0], reference[1], reference[2]}, T, Q};
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    int v[4][2];
    for (int k = 0; k < 4; k++) {
        v[k][0] = mc_bound_vector(s->vectors[d][k][0]);
        v[k][1] = mc_bound_vector(s->vectors[d][k][1]);
    }

    {
        // Cache hints only; the addresses need not lie in the planes.
        const int sh = s->quarter_sample_vectors ? 2 : 1;
        const int mx = (v[0][0] >> sh) + 16 * mb_x + 8, my = (v[0][1] >> sh) + 16 * mb_y;
        const auto at = [](const uint8_t *base, int64_t delta) {
            return reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(delta));
        };
        s->dsp_kit.prefetch_rows(at(reference[0], mx + int64_t(my + 4 * (mb_x & 3)) * s->luma_pitch + 64),
                                 s->luma_pitch, 4);
        const intptr_t planes_apart = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(reference[2]) -
                                                            reinterpret_cast<uintptr_t>(reference[1]));
        if (planes_apart >= INT32_MIN && planes_apart <= INT32_MAX)
            s->dsp_kit.prefetch_rows(
                at(reference[1], (mx >> 1) + int64_t((my >> 1) + (mb_x & 7)) * s->chroma_pitch + 64),
                static_cast<int>(planes_apart), 2);
    }

    if (s->vector_layout == VectorLayout::Single && is_mpeg12(s) && !s->quarter_sample_vectors &&
        !s->global_motion_macroblock && !s->overlapped_compensation && !gray(s) && s->chroma_horizontal_shift == 1 &&
        s->chroma_vertical_shift == 1 && s->output_format != MpegVideoFormat::H263 &&
        s->output_format != MpegVideoFormat::H261 &&
        mpeg12_whole_macroblock(s, dest_y, dest_cb, dest_cr, reference, T, v[0][0], v[0][1]))
        return;
    if (s->overlapped_compensation && s->picture_type != PictureType::Bidirectional) {
        block_video_mc_overlapped(c);
        return;
    }

    // The already coded field of the frame, for field pictures.
    uint8_t *const *own_field = s->this_picture_ref ? s->this_picture_ref->picture.planes
                                                    : s->this_picture.picture.planes;
    const auto field_reference = [&](int f) -> uint8_t *const * {
        if (s->picture_structure == f + 1 || s->picture_type == PictureType::Bidirectional || s->first_field)
            return reference;
        return own_field;
    };

    switch (static_cast<uint32_t>(s->vector_layout)) {
    case VectorLayout::Single:
        if (s->global_motion_macroblock) {
            if (s->global_motion_points == 1)
                block_video_mc_global_translate(c);
            else
                block_video_mc_global_affine(c);
        } else if (s->quarter_sample_vectors) {
            block_video_mc_quarter_sample(c, 0, 0, 0, reference, v[0][0], v[0][1], 16);
        } else {
            // WMV2's own subsample filter comes with its decoder; until then
            // its single-vector macroblocks take the half-sample path.
            block_video_mc_half_sample(c, dest_y, dest_cb, dest_cr, 0, 0, 0, reference, T, v[0][0], v[0][1], 16);
        }
        break;
    case VectorLayout::FourBlocks: four_vectors(c, v); break;
    case VectorLayout::TwoHalves: {
        // The lower half lies 8 rows of the picture's own pitch down: in a
        // field picture (pitches doubled) 16 rows of luma_pitch.
        int sx, sy;
        chroma_shifts(s, &sx, &sy);
        const ptrdiff_t luma_half = static_cast<ptrdiff_t>(8) * s->this_picture.picture.line_sizes[0];
        const ptrdiff_t chroma_half = static_cast<ptrdiff_t>(8 >> sy) * s->this_picture.picture.line_sizes[1];
        for (int k = 0; k < 2; k++) {
            const int f = s->field_select[d][k];
            block_video_mc_half_sample(c, dest_y + k * luma_half, dest_cb + k * chroma_half, dest_cr + k * chroma_half,
                                       0, 0, f, field_reference(f), T, v[k][0], v[k][1] + 16 * k, 8);
        }
        break;
    }
    case VectorLayout::Field:
        if (s->picture_structure == 3) {
            for (int k = 0; k < 2; k++) {
                if (s->quarter_sample_vectors)
                    block_video_mc_quarter_sample(c, 1, k, s->field_select[d][k], reference, v[k][0], v[k][1], 8);
                else
                    block_video_mc_half_sample(c, dest_y, dest_cb, dest_cr, 1, k, s->field_select[d][k], reference, T,
                                               v[k][0], v[k][1], 8);
            }
        } else {
            const int f = s->field_select[d][0];
            block_video_mc_half_sample(c, dest_y, dest_cb, dest_cr, 0, 0, f, field_reference(f), T, v[0][0], v[0][1],
                                       16);
        }
        break;
    case VectorLayout::DualPrime:
        if (s->picture_structure == 3) {
            for (int i = 0; i < 2; i++) {
                RowPredictionRoutine(*table)[4] = i ? s->dsp_kit.half_pel_blend : T;
                for (int j = 0; j < 2; j++)
                    block_video_mc_half_sample(c, dest_y, dest_cb, dest_cr, 1, j, j ^ i, reference, table,
                                               v[2 * i + j][0], v[2 * i + j][1], 8);
            }
        } else {
            block_video_mc_half_sample(c, dest_y, dest_cb, dest_cr, 0, 0, s->picture_structure != 1 ? 1 : 0, reference,
                                       T, v[0][0], v[0][1], 16);
            uint8_t *const *second = s->first_field ? reference : own_field;
            block_video_mc_half_sample(c, dest_y, dest_cb, dest_cr, 0, 0, s->picture_structure != 2 ? 1 : 0, second,
                                       s->dsp_kit.half_pel_blend, v[2][0], v[2][1], 16);
        }
        break;
    default: break;  // no such layout: nothing is written
    }
}
