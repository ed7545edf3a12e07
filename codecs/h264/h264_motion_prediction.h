// Motion-vector prediction from the neighbour caches, inlined into the
// macroblock parsers (the exported routines of h264_internal.h wrap these).
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/h264/h264_decoder_state.h"

inline int h264_median(int a, int b, int c) {
    int lo = a < b ? a : b, hi = a < b ? b : a;
    return lo > c ? lo : (hi < c ? hi : c);
}

// The diagonal neighbour of the partition at cache position i, w 4x4 blocks
// wide: the top-right block, or the top-left one when that is unavailable.
// In a macroblock-adaptive frame, where the left pair's coding differs, the
// top-left block of some partitions lies in the picture rather than in the
// caches; *taken says whether that case applied (defined in h264_motion.cpp).
int h264_mbaff_diagonal_neighbour(H264DecoderState *h, int i, int list, const int16_t **vector, bool *taken);

inline int h264_diagonal_neighbour(H264DecoderState *h, int i, int list, int w, const int16_t **vector) {
    const int top_right = i - 8 + w;
    int ref = h->reference_cache[list][top_right];
    if (__builtin_expect(h->mbaff_frame != 0, 0) && ref == -2) {
        bool taken = false;
        const int special = h264_mbaff_diagonal_neighbour(h, i, list, vector, &taken);
        if (taken) return special;
    }
    if (ref != -2) {
        *vector = h->motion_vector_cache[list][top_right];
        return ref;
    }
    *vector = h->motion_vector_cache[list][i - 9];
    return h->reference_cache[list][i - 9];
}

// Median prediction with the rules of a single matching neighbour and of a
// left neighbour standing alone.
inline void h264_predict_motion(H264DecoderState *h, int i, int w, int list, int ref, int *mx, int *my) {
    const int16_t *c;
    const int diagonal_ref = h264_diagonal_neighbour(h, i, list, w, &c);
    const int left_ref = h->reference_cache[list][i - 1];
    const int top_ref = h->reference_cache[list][i - 8];
    const int16_t *a = h->motion_vector_cache[list][i - 1];
    const int16_t *b = h->motion_vector_cache[list][i - 8];
    const int matches = (diagonal_ref == ref) + (top_ref == ref) + (left_ref == ref);
    if (matches == 1) {
        const int16_t *v = left_ref == ref ? a : top_ref == ref ? b : c;
        *mx = v[0];
        *my = v[1];
        return;
    }
    if (matches == 0 && top_ref == -2 && diagonal_ref == -2 && left_ref != -2) {
        *mx = a[0];
        *my = a[1];
        return;
    }
    *mx = h264_median(a[0], b[0], c[0]);
    *my = h264_median(a[1], b[1], c[1]);
}

// 16x8 partition n (0 top, 1 bottom).
inline void h264_predict_16x8_motion(H264DecoderState *h, int n, int list, int ref, int *mx, int *my) {
    const int edge = n ? 27 : 4;  // the left neighbour of the bottom, the top of the top
    if (h->reference_cache[list][edge] == ref) {
        *mx = h->motion_vector_cache[list][edge][0];
        *my = h->motion_vector_cache[list][edge][1];
        return;
    }
    h264_predict_motion(h, n ? 28 : 12, 4, list, ref, mx, my);
}

// 8x16 partition n (0 left, 1 right).
inline void h264_predict_8x16_motion(H264DecoderState *h, int n, int list, int ref, int *mx, int *my) {
    if (n == 0) {
        if (h->reference_cache[list][11] == ref) {
            *mx = h->motion_vector_cache[list][11][0];
            *my = h->motion_vector_cache[list][11][1];
            return;
        }
    } else {
        const int16_t *c;
        if (h264_diagonal_neighbour(h, 14, list, 2, &c) == ref) {
            *mx = c[0];
            *my = c[1];
            return;
        }
    }
    h264_predict_motion(h, n ? 14 : 12, 2, list, ref, mx, my);
}

// P_Skip: zero at a picture or slice edge, or beside a still neighbour of
// reference 0; else the 16x16 prediction of reference 0.
inline void h264_predict_p_skip(H264DecoderState *h, int *mx, int *my) {
    const int8_t *ref = h->reference_cache[0];
    const int16_t(*mv)[2] = h->motion_vector_cache[0];
    if (ref[4] == -2 || ref[11] == -2 || (ref[4] == 0 && mv[4][0] == 0 && mv[4][1] == 0) ||
        (ref[11] == 0 && mv[11][0] == 0 && mv[11][1] == 0)) {
        *mx = *my = 0;
        return;
    }
    h264_predict_motion(h, 12, 4, 0, 0, mx, my);
}

// Fills a w x hgt rectangle of 4x4 positions starting at cache position p,
// a row (w 1, 2 or 4) at a time.
inline void h264_fill_reference(int8_t *cache, int p, int w, int hgt, int8_t value) {
    const uint32_t v = 0x01010101u * (uint8_t)value;
    for (int y = 0; y < hgt; ++y) {
        int8_t *row = cache + p + 8 * y;
        if (w == 4)
            std::memcpy(row, &v, 4);
        else if (w == 2)
            std::memcpy(row, &v, 2);
        else
            for (int x = 0; x < w; ++x) row[x] = value;
    }
}
inline void h264_fill_vector(int16_t (*cache)[2], int p, int w, int hgt, int mx, int my) {
    const int16_t pair[2] = {(int16_t)mx, (int16_t)my};
    uint32_t v;
    std::memcpy(&v, pair, 4);
    const uint64_t two = v | (uint64_t)v << 32;
    for (int y = 0; y < hgt; ++y) {
        int16_t(*row)[2] = cache + p + 8 * y;
        if (w == 4) {
            std::memcpy(row, &two, 8);
            std::memcpy(row + 2, &two, 8);
        } else if (w == 2) {
            std::memcpy(row, &two, 8);
        } else {
            for (int x = 0; x < w; ++x) std::memcpy(row + x, &v, 4);
        }
    }
}
