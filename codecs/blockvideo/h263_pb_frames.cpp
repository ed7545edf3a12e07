// The B pictures of H.263 PB frames and improved PB frames. A B part is
// built as soon as its P macroblock is reconstructed: its backward
// prediction may use only that macroblock (the P macroblocks right of and
// below it are not decoded yet), so samples whose backward prediction would
// reach outside it are predicted forward only.
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

struct BVectors {
    int forward[4][2];
    int backward[4][2];
    bool four;  // one vector per luma block (the P part had four)
};

// MVF = TRB x MV / TRD + MVDB; MVB = (TRB - TRD) x MV / TRD without MVDB,
// else MVF - MV; divisions truncate toward zero. Improved PB frames: the
// bidirectional mode codes no MVDB, the forward mode its own vector, the
// backward mode none (the P macroblock at the same place).
void derive_vectors(const MpegVideoState *s, BVectors *v) {
    const int trd = s->reference_distance > 0 ? s->reference_distance : 1;
    const int trb = s->backward_distance;
    v->four = !s->macroblock_is_intra && s->vector_layout == VectorLayout::FourBlocks &&
              s->h263_pb_mode == H263PbMode::Bidirectional;
    for (int k = 0; k < 4; k++) {
        for (int c = 0; c < 2; c++) {
            const int mv = s->macroblock_is_intra ? 0 : s->vectors[0][v->four ? k : 0][c];
            int f = 0, b = 0;
            switch (s->h263_pb_mode) {
            case H263PbMode::Forward: f = s->h263_pb_vector[c]; break;
            case H263PbMode::Backward: break;
            default: {
                const int delta = s->h263_pb_frame == 1 ? s->h263_pb_vector[c] : 0;
                f = trb * mv / trd + delta;
                b = delta == 0 ? (trb - trd) * mv / trd : f - mv;
                break;
            }
            }
            v->forward[k][c] = f;
            v->backward[k][c] = b;
        }
    }
}

// First and last sample (0 .. size - 1) whose backward prediction with the
// half-sample component vec stays inside a block of that size.
void inside_range(int vec, int size, int *first, int *last) {
    *first = (-vec + 1) / 2 > 0 ? (-vec + 1) / 2 : 0;
    const int end = size - 1 - (vec + 1) / 2;
    *last = end < size - 1 ? end : size - 1;
}

// H.263 half-sample interpolation inside the P block at src (pitch apart).
inline int backward_sample(const uint8_t *src, int pitch, int x, int y, int vx, int vy) {
    const uint8_t *p = src + ptrdiff_t(y + (vy >> 1)) * pitch + x + (vx >> 1);
    const int fx = vx & 1, fy = vy & 1;
    if (fx && fy) return (p[0] + p[1] + p[pitch] + p[pitch + 1] + 2) >> 2;
    if (fx) return (p[0] + p[1] + 1) >> 1;
    if (fy) return (p[0] + p[pitch] + 1) >> 1;
    return p[0];
}

// Averages the backward prediction into the forward one at dst where it
// lies inside the P block: the rows and columns (of x0..x0+w-1, y0..y0+h-1
// of a size x size block) that vector (vx, vy) keeps inside.
void blend_backward(uint8_t *dst, const uint8_t *p_block, int pitch, int size, int x0, int y0, int w, int h, int vx,
                    int vy) {
    int fx, lx, fy, ly;
    inside_range(vx, size, &fx, &lx);
    inside_range(vy, size, &fy, &ly);
    if (fx < x0) fx = x0;
    if (lx > x0 + w - 1) lx = x0 + w - 1;
    if (fy < y0) fy = y0;
    if (ly > y0 + h - 1) ly = y0 + h - 1;
    for (int y = fy; y <= ly; y++) {
        uint8_t *row = dst + ptrdiff_t(y) * pitch;
        for (int x = fx; x <= lx; x++) row[x] = uint8_t((row[x] + backward_sample(p_block, pitch, x, y, vx, vy)) >> 1);
    }
}

void copy_block(uint8_t *dst, const uint8_t *src, int pitch, int size) {
    for (int y = 0; y < size; y++) std::memcpy(dst + ptrdiff_t(y) * pitch, src + ptrdiff_t(y) * pitch, size_t(size));
}

}  // namespace

void h263_reconstruct_pb_macroblock(MpegVideoState *s) {
    CodecPicture *b = s->h263_pb_picture;
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    if (!b || !b->picture.planes[0] || mb_x < 0 || mb_y < 0 || mb_x >= s->macroblock_columns ||
        mb_y >= s->macroblock_rows || !s->output_planes[0] || !s->this_picture.picture.planes[0])
        return;
    const bool gray = (s->flags & CodecFlag::Gray) != 0;
    const int luma_pitch = s->luma_pitch, chroma_pitch = s->chroma_pitch;
    const Picture &p = s->this_picture.picture;
    // The B picture has the P picture's geometry (checked when it was acquired).
    const ptrdiff_t luma_at = s->output_planes[0] - p.planes[0];
    const ptrdiff_t chroma_at = s->output_planes[1] - p.planes[1];
    uint8_t *dest[3] = {b->picture.planes[0] + luma_at, gray ? nullptr : b->picture.planes[1] + chroma_at,
                        gray ? nullptr : b->picture.planes[2] + chroma_at};
    uint8_t *const *p_block = s->output_planes;

    BVectors v;
    derive_vectors(s, &v);
    if (s->h263_pb_mode == H263PbMode::Backward) {
        copy_block(dest[0], p_block[0], luma_pitch, 16);
        if (!gray)
            for (int c = 1; c < 3; c++) copy_block(dest[c], p_block[c], chroma_pitch, 8);
    } else {
        // Forward prediction through the motion compensation, with the P
        // part's vector fields borrowed for it; B parts take no overlapped
        // compensation and round as usual.
        int saved_vectors[4][2];
        std::memcpy(saved_vectors, s->vectors[0], sizeof saved_vectors);
        const int saved_layout = s->vector_layout, saved_directions = s->vector_directions;
        const int saved_overlapped = s->overlapped_compensation;
        for (int k = 0; k < 4; k++) {
            s->vectors[0][k][0] = v.forward[k][0];
            s->vectors[0][k][1] = v.forward[k][1];
        }
        s->vector_layout = v.four ? VectorLayout::FourBlocks : VectorLayout::Single;
        s->vector_directions = VectorDirection::Forward;
        s->overlapped_compensation = 0;
        block_video_encoder_motion_compensate(s, dest[0], dest[1], dest[2], 0, s->previous_picture.picture.planes,
                                              s->dsp_kit.half_pel_store, s->dsp_kit.quarter_pel_store);
        std::memcpy(s->vectors[0], saved_vectors, sizeof saved_vectors);
        s->vector_layout = saved_layout;
        s->vector_directions = saved_directions;
        s->overlapped_compensation = saved_overlapped;

        if (s->h263_pb_mode == H263PbMode::Bidirectional) {
            int sum_x = 0, sum_y = 0;
            for (int k = 0; k < 4; k++) {
                blend_backward(dest[0], p_block[0], luma_pitch, 16, 8 * (k & 1), 8 * (k >> 1), 8, 8, v.backward[k][0],
                               v.backward[k][1]);
                sum_x += v.backward[k][0];
                sum_y += v.backward[k][1];
            }
            // The chroma vector of the four (equal, without four vectors) luma vectors.
            const int cx = mpeg_video_round_chroma_vector(sum_x), cy = mpeg_video_round_chroma_vector(sum_y);
            if (!gray)
                for (int c = 1; c < 3; c++) blend_backward(dest[c], p_block[c], chroma_pitch, 8, 0, 0, 8, 8, cx, cy);
        }
    }

    // The B levels at the B quantiser.
    const int q = s->h263_pb_quantiser >= 1 && s->h263_pb_quantiser <= 31 ? s->h263_pb_quantiser : s->quantiser;
    int chroma_q = s->chroma_quantiser_map ? s->chroma_quantiser_map[q] : q;
    if (chroma_q < 1) chroma_q = 1;
    for (int i = 0; i < (gray ? 4 : 6); i++) {
        if (s->last_coded_position[6 + i] < 0) continue;
        int16_t *block = s->blocks + 64 * (6 + i);
        s->dequantise_inter(s, block, 6 + i, i < 4 ? q : chroma_q);
        uint8_t *at = i < 4 ? dest[0] + 8 * (i & 1) + ptrdiff_t(8 * (i >> 1)) * luma_pitch : dest[i - 3];
        s->dsp_kit.inverse_dct_add(at, i < 4 ? luma_pitch : chroma_pitch, block);
        std::memset(block, 0, 64 * sizeof *block);
        s->last_coded_position[6 + i] = -1;
    }
    if (s->h263_pb_done) s->h263_pb_done[mb_x + mb_y * s->macroblock_columns] = 1;
}

void h263_conceal_pb_macroblocks(MpegVideoState *s) {
    if (!s->h263_pb_picture || !s->h263_pb_done) return;
    for (int mb_y = 0; mb_y < s->macroblock_rows; mb_y++)
        for (int mb_x = 0; mb_x < s->macroblock_columns; mb_x++) {
            if (s->h263_pb_done[mb_x + mb_y * s->macroblock_columns]) continue;
            s->macroblock_x = mb_x;
            s->macroblock_y = mb_y;
            mpeg_video_place_macroblock(s, mb_x, mb_y);
            s->macroblock_is_intra = 0;
            s->macroblock_skipped = 1;
            s->vector_layout = VectorLayout::Single;
            s->vectors[0][0][0] = s->vectors[0][0][1] = 0;
            s->h263_pb_mode = H263PbMode::Bidirectional;
            s->h263_pb_vector[0] = s->h263_pb_vector[1] = 0;
            for (int i = 6; i < 12; i++) s->last_coded_position[i] = -1;
            std::memset(s->blocks + 6 * 64, 0, 6 * 64 * sizeof *s->blocks);
            h263_reconstruct_pb_macroblock(s);
        }
}
