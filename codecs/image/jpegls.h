// JPEG-LS (ITU-T T.87) coding state and line coders, shared by the decoder
// (scans of SOF55 frames inside the Motion JPEG decoder) and the "jpegls"
// encoder. One line is one component of one picture row; samples of that
// component lie `stride` samples apart, so the same routines serve a grey
// row (stride 1) and one component of an interleaved RGB row (stride 3).
#pragma once

#include <cstdint>

struct BitReader;
struct BitWriter;

inline constexpr int JPEGLS_REGULAR_CONTEXTS = 365;
inline constexpr int JPEGLS_CONTEXTS = 367;  // + run interruption, RItype 0 and 1
inline constexpr int JPEGLS_MAX_COMPONENTS = 3;

struct JpegLsState {
    int32_t t1, t2, t3;
    int32_t a[JPEGLS_CONTEXTS];
    int32_t b[JPEGLS_CONTEXTS];  // [365], [366]: the Nn counters of the run interruption contexts
    int32_t c[JPEGLS_REGULAR_CONTEXTS];
    int32_t n[JPEGLS_CONTEXTS];
    int32_t limit;  // LIMIT - qbpp
    int32_t reset;
    int32_t bits;  // at least 2
    int32_t qbpp;
    int32_t max_value;
    int32_t range;
    int32_t near;
    int32_t quantisation_step;  // 2 NEAR + 1
    int32_t run_index[JPEGLS_MAX_COMPONENTS];
};

// Mode 0 fills in what is zero (MAXVAL, T1-T3, RESET) with the defaults for
// bits and NEAR, and keeps what a parameter segment gave; mode 1 computes the
// defaults whatever the state holds (the encoder compares the two to decide
// whether its stream needs a parameter segment). Out-of-range values from a
// stream are replaced by the defaults too, so the coders can trust them.
void jpegls_set_thresholds(JpegLsState *state, int mode);
// RANGE, qbpp, LIMIT and the context counters; call after the thresholds.
void jpegls_reset_state(JpegLsState *state);

// Decodes one line of count samples at the given stride into current (8-bit
// samples when sample_bits is 8, else 16-bit), predicting from previous (the
// line above, same layout). corner is the first sample of the line above the
// previous one. Damaged codes never stop a line and never make it read
// outside the two lines.
void jpegls_decode_line(JpegLsState *state, BitReader *reader, const void *previous, void *current, int corner,
                        int count, int stride, int component, int sample_bits);
// Codes one line; with NEAR > 0 current receives the reconstruction the
// decoder will produce (the encoder then predicts from it).
void jpegls_encode_line(JpegLsState *state, BitWriter *writer, const void *previous, void *current, int corner,
                        int count, int stride, int component, int sample_bits);
