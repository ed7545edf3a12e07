// The search engine behind motion_estimation_*.cpp: one block against one
// reference, whole-sample methods and sub-sample refinement. Not for other modules.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

// Bits of a vector difference by value + 2048: the H.263/MPEG-4 code of the
// magnitude at range code 1, then two more bits for every doubling past it.
// Built on first use; the search asks for it at every candidate, so the
// check is the compiler's inline guard rather than a call into the library.
struct SearchVectorBits {
    uint8_t bits[4096];
    SearchVectorBits();
};

[[gnu::always_inline]] inline const SearchVectorBits &search_vector_bit_table() {
    static const SearchVectorBits table;
    return table;
}

[[gnu::always_inline]] inline int search_vector_bits(int d) {
    d = d < -2048 ? -2048 : (d > 2047 ? 2047 : d);
    return search_vector_bit_table().bits[d + 2048];
}

// One block searched against one reference.
struct SearchBlock {
    MpegVideoState *s;
    const uint8_t *source;     // top-left sample of the source block
    const uint8_t *reference;  // reference sample at the block's own position
    uint8_t *scratch;          // 16 rows of stride for a prediction
    int stride;
    int size;  // 16 or 8 (compare index 0 or 1)
    int rows;  // rows when fewer than size (a 16x8 field block: stride spans two lines); 0 = size
    // Whole-sample displacements allowed (inclusive) and the same window in
    // vector units, which sub-sample positions must also keep.
    int x_min, x_max, y_min, y_max;
    int vx_min, vx_max, vy_min, vy_max;
    int shift;             // log2 of vector units per sample (1 half, 2 quarter)
    int pred_x, pred_y;    // vector the rate is counted against (vector units)
    int penalty, sub_penalty;
    CompareRoutine compare, sub_compare;
    // The quick refinement of simple macroblock decision: six sub-sample
    // positions instead of eight. Taken for the P-picture macroblock vector
    // only; its blocks and fields refine in full.
    bool quick = false;
};

// Whole-sample score of displacement (x, y) in samples, rate included.
int search_score(const SearchBlock &b, int x, int y);
// Sub-sample score of vector (vx, vy) in vector units, rate included.
int search_sub_score(const SearchBlock &b, int vx, int vy);
// Writes the prediction of vector (vx, vy) into dst (rows of b.stride).
void search_predict(const SearchBlock &b, uint8_t *dst, int vx, int vy);

// Whole-sample search by the state's method from the candidate vectors
// (vector units; count entries, the first always tested). Leaves the best
// displacement in *x, *y (samples) and returns its score.
int search_whole_samples(const SearchBlock &b, int method, const int (*candidates)[2], int count, int *x, int *y);
// Refines the whole-sample result to half and (quarter-sample vectors)
// quarter positions; *vx, *vy in vector units on return. Returns the score.
// known: the sub-sample score of (x, y) where the caller has it, else -1.
int search_refine(const SearchBlock &b, int x, int y, int *vx, int *vy, int known = -1);

inline int search_rows(const SearchBlock &b) { return b.rows > 0 ? b.rows : b.size; }

// Window of a macroblock for the state's format, intersected with the vector
// range and the search range. field 1: one field of it (8 lines of every
// second line) against one field of the reference, rows in field lines.
void search_set_window(SearchBlock &b, const MpegVideoState *s, int mb_x, int mb_y, int field = 0);

// Median of three.
// What coding a macroblock intra costs beyond its absolute deviation from
// its mean, in SAD units: a prediction must be worse than the deviation by
// this much before intra coding pays (and before the macroblock counts
// towards a scene change, or flat pictures would all look like one).
inline constexpr int SEARCH_INTRA_BIAS = 500;

inline int search_median(int a, int b, int c) {
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    return c < lo ? lo : (c > hi ? hi : c);
}

// Integer square root (floor).
int search_isqrt(uint32_t v);

// Field i (0 top, 1 bottom) of the macroblock of frame (its frame search
// block, rate predictor and best vector frame_x, frame_y) searched against
// both reference fields: the best vector per reference field goes into
// tables[select][xy], the better select into selects[xy]. Returns that
// select's score (sub-sample compare, rate included).
int motion_estimation_field_search(MpegVideoState *s, const SearchBlock &frame, int16_t (*const tables[2])[2],
                                   uint8_t *selects, int i, int frame_x, int frame_y, int mb_x, int mb_y);
// Both fields' predictions by the chosen selects, interleaved into dst
// (16 rows of frame.stride).
void motion_estimation_predict_field(const SearchBlock &frame, int16_t (*const tables[2][2])[2],
                                     uint8_t *const selects[2], int mb_x, int mb_y, uint8_t *dst);
// Whether field vectors are searched for the state's pictures (P or B).
bool search_fields_wanted(const MpegVideoState *s, bool b_picture);
