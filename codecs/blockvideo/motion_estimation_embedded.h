// The motion search of one block for encoders that embed an MpegVideoState
// for its search (the wavelet codec): the state's whole-sample method from
// the caller's candidates, the sub-sample refinement, and the final score.
// The state's kit, compares, penalty factors and method come from
// motion_estimation_init; the reference must carry a replicated border wide
// enough for the window the caller gives (plus the interpolation's margin).
#pragma once

#include <cstdint>

struct MpegVideoState;

struct EmbeddedSearchBlock {
    const uint8_t *source;     // top-left sample of the source block
    const uint8_t *reference;  // reference sample at the block's own position
    int stride;                // of both
    int size;                  // 16 or 8
    // Whole-sample displacements allowed, inclusive (0 must lie inside).
    int x_min, x_max, y_min, y_max;
    int pred_x, pred_y;          // vector (vector units) the rate is counted against
    const int (*candidates)[2];  // vector units
    int candidate_count;
};

// Searches the block: returns the vector in vector units (half samples, or
// quarter samples under quarter_sample_vectors) and its score with the
// state's macroblock compare (distortion only, no rate).
int motion_estimation_embedded_search(MpegVideoState *s, const EmbeddedSearchBlock &block, int *vx, int *vy);
