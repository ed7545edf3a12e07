// The 32-band polyphase synthesis filter bank of MPEG audio, in fixed point,
// shared by the MPEG audio and Musepack decoders.
#pragma once

#include <cstdint>

#include "dsp/cpu_variants.h"

inline constexpr int SYNTHESIS_WINDOW_SIZE = 512;
// Ring buffer per channel: a 512-entry ring and its mirror.
inline constexpr int SYNTHESIS_RING_SIZE = 1024;

// Fills the 512-entry window (units of 2^-16) from mpeg_audio_half_window.
void build_synthesis_window(int32_t *window);

// The window as the filter reads it: its words (magnitudes below 2^18), and
// the same words laid out for the vector members, each in a 64-bit lane in
// the order the ring is read. For output j = 8 p + i (i = 0..7) and the
// eight ring stretches k: lanes[p][k][0][i] = words[64 k + j] and
// [1][i] = words[64 k + 32 - j], both taken with ring entry 16 + j; with ring
// entry 48 - j, taken in the ring's order (lane i for j = 8 p + 7 - i),
// [2][i] = words[64 k + 32 + j] and [3][i] = words[64 k + 64 - j] (0 for j = 0).
struct SynthesisWindow {
    int32_t words[SYNTHESIS_WINDOW_SIZE];
    alignas(32) int64_t lanes[2][8][4][8];
};
// The lanes from the words, after the words are set.
void synthesis_window_prepare(SynthesisWindow *window);
// The words as above, and their lanes.
void build_synthesis_window(SynthesisWindow *window);

// Turns 32 subband samples (23 fraction bits; used as working space and left
// changed) into 32 clipped 16-bit samples at out[0], out[step], ...
// ring (SYNTHESIS_RING_SIZE entries), *ring_position (0-511, a multiple of
// 32) and *remainder (rounding carry, 0..2^24-1) start zeroed and belong to
// the caller; several channels may share one remainder.
void synthesize_subbands(int32_t *ring, int32_t *ring_position, const SynthesisWindow *window, int32_t *remainder,
                         int16_t *out, int step, int32_t *subbands);

// The same in two steps, for callers with many blocks at hand: the
// transform of count blocks of 32 subband samples in place (the blocks one
// after another), then the rest of the filter on each transformed block.
void synthesis_transform_blocks(int32_t *blocks, int count);
void synthesize_transformed(int32_t *ring, int32_t *ring_position, const SynthesisWindow *window, int32_t *remainder,
                            int16_t *out, int step, const int32_t *transformed);
// count transformed blocks one after another (block t at transformed +
// 32 t), block t's outputs from out + 32 step t.
void synthesize_transformed_blocks(int32_t *ring, int32_t *ring_position, const SynthesisWindow *window,
                                   int32_t *remainder, int16_t *out, int step, const int32_t *transformed, int count);

// Non-zero: the windowing and the transform, and Layer III's inverse
// transform groups and alias reduction, take the plain routines even where a
// vector unit would serve (all members give the same samples; tests compare them).
extern int synthesis_portable_only;

// The windowing slot of synthesize_subbands. w is the window, r the ring at
// the current position (r[0..511] readable); up[j] and down[j], j = 1..15,
// receive the windowed sums of outputs j and 32 - j (down[j] is added after
// output j has been emitted). Entries 0 are not written.
using SynthesisWindowSumsRoutine = void (*)(const int32_t *w, const int32_t *r, int64_t *up, int64_t *down);
void synthesis_window_sums_plain(const int32_t *w, const int32_t *r, int64_t *up, int64_t *down);
void synthesis_window_sums_avx2(const int32_t *w, const int32_t *r, int64_t *up, int64_t *down);
// Plain first; synthesize_subbands takes the best the processor and
// MEDIACONV_CPU_MASK allow, chosen once per process.
extern const CpuVariantList<SynthesisWindowSumsRoutine> synthesis_window_sums_variants;

// The transform slot of synthesis_transform_blocks: count blocks of 32
// samples, one after another, each transformed in place.
using SynthesisTransformRoutine = void (*)(int32_t *blocks, int count);
void synthesis_transform_blocks_plain(int32_t *blocks, int count);
void synthesis_transform_blocks_avx2(int32_t *blocks, int count);
extern const CpuVariantList<SynthesisTransformRoutine> synthesis_transform_variants;

// The output slot: the rounding and clipping of the 32 windowed sums into
// out[0], out[step], ... up[0] is output 0's sum, up[j] and down[j] (j =
// 1..15) those of outputs j and 32 - j, middle that of output 16; down[0] is
// not read. *remainder carries the rounding from block to block (the whole of
// it joins output 0; 0..2^24-1 leaves).
using SynthesisEmitRoutine = void (*)(const int64_t *up, const int64_t *down, int64_t middle, int32_t *remainder,
                                      int16_t *out, int step);
void synthesis_emit_plain(const int64_t *up, const int64_t *down, int64_t middle, int32_t *remainder, int16_t *out,
                          int step);
void synthesis_emit_avx2(const int64_t *up, const int64_t *down, int64_t middle, int32_t *remainder, int16_t *out,
                         int step);
extern const CpuVariantList<SynthesisEmitRoutine> synthesis_emit_variants;

// The windowing and output slots in one, as synthesize_subbands uses them,
// from the window w (words below 2^18 in magnitude: the sums then stay below
// 2^53) and the ring r at the current position.
using SynthesisOutputsRoutine = void (*)(const SynthesisWindow *w, const int32_t *r, int32_t *remainder, int16_t *out,
                                         int step);
void synthesis_outputs_plain(const SynthesisWindow *w, const int32_t *r, int32_t *remainder, int16_t *out, int step);
void synthesis_outputs_avx2(const SynthesisWindow *w, const int32_t *r, int32_t *remainder, int16_t *out, int step);
extern const CpuVariantList<SynthesisOutputsRoutine> synthesis_outputs_variants;
