// Motion-vector prediction, decoding and storage shared by the H.263 and
// MPEG-4 Part 2 macroblock layers.
#include <climits>

#include "codec/codec_id.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg4_encoder.h"

namespace {

inline int median3(int a, int b, int c) {
    if (a > b) {
        int t = a;
        a = b;
        b = t;
    }
    // a <= b
    return c < a ? a : (c > b ? b : c);
}

inline int clamp_to(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Table D.1: half-sample limits of unrestricted vectors by picture size.
int umv_limit(int size, bool vertical) {
    if (vertical) {
        if (size <= 288) return 64;
        if (size <= 576) return 128;
        if (size <= 1152) return 256;
        return 512;
    }
    if (size <= 352) return 64;
    if (size <= 704) return 128;
    if (size <= 1408) return 256;
    return 512;
}

// Annex D with PLUSPTYPE: the reversible code, "1" for 0, else 0 x 1 x ... 1 s 0
// style bits whose last information bit is the sign.
int decode_umv_difference(BitReader *br, int *ok) {
    *ok = 1;
    if (bitreader_read1(br)) return 0;
    int code = 2 + (int)bitreader_read1(br);
    while (bitreader_read1(br)) {
        code = (code << 1) + (int)bitreader_read1(br);
        if (code >= 32768 || bitreader_overread(br)) {
            *ok = 0;
            return 0;
        }
    }
    int sign = code & 1;
    code >>= 1;
    return sign ? -code : code;
}

}  // namespace

int16_t *h263_predict_motion(MpegVideoState *s, int block, int direction, int *pred_x, int *pred_y) {
    static const int above_right[4] = {2, 1, 1, -1};
    int16_t(*mv)[2] = s->this_picture.motion_vectors[direction];
    const int wrap = s->block8_pitch;
    const int xy = s->block_positions[block & 3];
    const int16_t *a = mv[xy - 1];
    // Slices that start inside a row (MPEG-4 video packets, Annex K slices)
    // leave the above-right macroblock of the row's first columns in the slice.
    const bool mid_row_slices = s->mpeg4_prediction || s->h263_slices;
    if (s->top_row_of_slice && block < 3) {
        if (block == 0) {
            if (s->macroblock_x == s->slice_start_x) {
                *pred_x = *pred_y = 0;
            } else if (mid_row_slices && s->macroblock_x + 1 == s->slice_start_x) {
                const int16_t *c = mv[xy + above_right[block] - wrap];
                if (s->macroblock_x == 0) {
                    *pred_x = c[0];
                    *pred_y = c[1];
                } else {
                    *pred_x = median3(a[0], 0, c[0]);
                    *pred_y = median3(a[1], 0, c[1]);
                }
            } else {
                *pred_x = a[0];
                *pred_y = a[1];
            }
        } else if (block == 1) {
            if (mid_row_slices && s->macroblock_x + 1 == s->slice_start_x) {
                const int16_t *c = mv[xy + above_right[block] - wrap];
                *pred_x = median3(a[0], 0, c[0]);
                *pred_y = median3(a[1], 0, c[1]);
            } else {
                *pred_x = a[0];
                *pred_y = a[1];
            }
        } else {
            const int16_t *b = mv[xy - wrap];
            const int16_t *c = mv[xy + above_right[block] - wrap];
            int ax = a[0], ay = a[1];
            if (s->macroblock_x == s->slice_start_x) ax = ay = 0;
            *pred_x = median3(ax, b[0], c[0]);
            *pred_y = median3(ay, b[1], c[1]);
        }
    } else {
        const int16_t *b = mv[xy - wrap];
        const int16_t *c = mv[xy + above_right[block & 3] - wrap];
        // Past the last column the above-right entry is the next row's spare
        // entry, a zero vector: the "not available" candidate.
        *pred_x = median3(a[0], b[0], c[0]);
        *pred_y = median3(a[1], b[1], c[1]);
    }
    return mv[xy];
}

int h263_decode_motion(MpegVideoState *s, int pred, int f_code) {
    BitReader *br = &s->bit_reader;
    if (s->h263_plus_format && s->h263_unrestricted_vectors && !s->mpeg4_prediction) {
        int ok;
        int diff = decode_umv_difference(br, &ok);
        if (!ok) return INT32_MIN;
        return pred + diff;  // limits applied by h263_clamp_vector
    }
    const H263Tables &t = h263_tables();
    int code = bitreader_read_vlc(br, &t.mvd);
    if (code < 0) return INT32_MIN;
    if (code == 0) return pred;
    int sign = (int)bitreader_read1(br);
    int shift = f_code - 1;
    if (shift < 0 || shift > 8) return INT32_MIN;
    int val = code;
    if (shift > 0) {
        val = (val - 1) << shift;
        val |= (int)bitreader_read(br, shift);
        ++val;
    }
    if (sign) val = -val;
    val += pred;
    if (s->h263_unrestricted_vectors && !s->mpeg4_prediction) {
        // Annex D without PLUSPTYPE: of the two vectors a code stands for,
        // the one nearer the predictor, within -31.5..31.5.
        if (pred < -31 && val < -63) val += 64;
        if (pred > 32 && val > 63) val -= 64;
        return clamp_to(val, -63, 63);
    }
    // Modulo the range of the code: -(16 << shift) .. (16 << shift) - 0.5 samples.
    const int bits = 6 + shift;
    val = (int)((uint32_t)val << (32 - bits)) >> (32 - bits);
    return val;
}

void h263_clamp_vector(MpegVideoState *s, int *x, int *y) {
    if (s->h263_plus_format && s->h263_unrestricted_vectors && !s->mpeg4_prediction) {
        if (s->h263_unlimited_vectors) {
            // Past one macroblock outside the picture every prediction is border samples.
            const int mx = 2 * (16 * s->macroblock_x + 32), my = 2 * (16 * s->macroblock_y + 32);
            *x = clamp_to(*x, -mx, 2 * (s->width + 16) - mx + 64);
            *y = clamp_to(*y, -my, 2 * (s->height + 16) - my + 64);
        } else {
            const int lx = umv_limit(s->width, false), ly = umv_limit(s->height, true);
            *x = clamp_to(*x, -lx, lx - 1);
            *y = clamp_to(*y, -ly, ly - 1);
        }
    }
    *x = clamp_to(*x, INT16_MIN, INT16_MAX);
    *y = clamp_to(*y, INT16_MIN, INT16_MAX);
}

void h263_store_macroblock_motion(MpegVideoState *s) {
    int16_t(*mv)[2] = s->this_picture.motion_vectors[0];
    if (!mv) return;
    int vx[4], vy[4];
    if (s->macroblock_is_intra) {
        for (int k = 0; k < 4; ++k) vx[k] = vy[k] = 0;
    } else if (s->vector_layout == VectorLayout::FourBlocks) {
        for (int k = 0; k < 4; ++k) {
            vx[k] = s->vectors[0][k][0];
            vy[k] = s->vectors[0][k][1];
        }
    } else if (s->vector_layout == VectorLayout::Field) {
        // A field-predicted neighbour predicts with the mean of its two field
        // vectors (vertical components in field lines, doubled to frame lines).
        int sx = s->vectors[0][0][0] + s->vectors[0][1][0];
        int sy = s->vectors[0][0][1] + s->vectors[0][1][1];
        for (int k = 0; k < 4; ++k) {
            vx[k] = (sx >> 1) | (sx & 1);
            vy[k] = sy;
        }
    } else {
        for (int k = 0; k < 4; ++k) {
            vx[k] = s->vectors[0][0][0];
            vy[k] = s->vectors[0][0][1];
        }
    }
    for (int k = 0; k < 4; ++k) {
        int16_t *e = mv[s->block_positions[k]];
        e[0] = (int16_t)clamp_to(vx[k], INT16_MIN, INT16_MAX);
        e[1] = (int16_t)clamp_to(vy[k], INT16_MIN, INT16_MAX);
    }
    // The MPEG-4 encoder keeps the rest of what its decoder's parser stores.
    if (s->encoding && s->codec_id == CodecIdentifier::Mpeg4Part2) mpeg4_encoder_store_macroblock(s);
}
