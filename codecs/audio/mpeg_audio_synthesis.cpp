/*
 * Turns each block of 32 subband samples into 32 clipped 16-bit samples. A block is transformed in
 * place, copied into a ring that holds the last 16 transformed blocks, multiplied with the window
 * and rounded into the output. Ring, position and rounding carry belong to the caller and link one
 * block to the next, so a channel's blocks must come in order, and the window must be built before
 * the first. The output stage and the batch transform choose a plain or vector routine at first
 * use, unless synthesis_portable_only forces the plain one.
 */
#include "codecs/audio/mpeg_audio_synthesis.h"

#include <cmath>
#include <utility>

#include "codecs/audio/mpeg_audio_dct32.h"
#include "codecs/audio/mpeg_audio_tables.h"
#include "dsp/cpu_variants.h"

namespace {

// Takes the whole output units off the sum and leaves the fraction, 0 to 2^24 - 1, for the next
// output. Window units of 2^-16 times samples with 23 fraction bits give 39 fraction bits;
// dropping 24 leaves the 15 of a 16-bit sample. The shift rounds down, so a sum of -1 yields -1
// and leaves 2^24 - 1.
inline int16_t emit(int64_t *sum) {
    int64_t v = *sum >> 24;
    *sum &= (1 << 24) - 1;
    // The fraction was split off before this test, so what clipping cuts away is not carried into
    // later outputs.
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return (int16_t)v;
}

// The window sums and the emit step have lists but no chooser here; the output slot, which joins
// the two, is what gets chosen.
constexpr CpuVariant<SynthesisWindowSumsRoutine> window_sums_members[] = {
    {"plain", 0, synthesis_window_sums_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"avx2", CpuFeature::Avx2, synthesis_window_sums_avx2},
#endif
};

constexpr CpuVariant<SynthesisTransformRoutine> transform_members[] = {
    {"plain", 0, synthesis_transform_blocks_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"avx2", CpuFeature::Avx2, synthesis_transform_blocks_avx2},
#endif
};

SynthesisTransformRoutine chosen_transform() {
    // Set on the first call; C++ lets only one thread run the initialiser of a local static.
    static const SynthesisTransformRoutine chosen =
        cpu_variant_choose(synthesis_transform_variants, cpu_features_usable(0));
    return chosen;
}

constexpr CpuVariant<SynthesisEmitRoutine> emit_members[] = {
    {"plain", 0, synthesis_emit_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"avx2", CpuFeature::Avx2, synthesis_emit_avx2},
#endif
};

constexpr CpuVariant<SynthesisOutputsRoutine> outputs_members[] = {
    {"plain", 0, synthesis_outputs_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"avx2", CpuFeature::Avx2, synthesis_outputs_avx2},
#endif
};

// Chosen once per process: no session is at hand here, so the environment's
// mask is the only one that applies.
SynthesisOutputsRoutine chosen_outputs() {
    static const SynthesisOutputsRoutine chosen =
        cpu_variant_choose(synthesis_outputs_variants, cpu_features_usable(0));
    return chosen;
}

}  // namespace

const CpuVariantList<SynthesisWindowSumsRoutine> synthesis_window_sums_variants(window_sums_members);
const CpuVariantList<SynthesisTransformRoutine> synthesis_transform_variants(transform_members);
const CpuVariantList<SynthesisEmitRoutine> synthesis_emit_variants(emit_members);
const CpuVariantList<SynthesisOutputsRoutine> synthesis_outputs_variants(outputs_members);

void synthesis_outputs_plain(const SynthesisWindow *window, const int32_t *r, int32_t *remainder, int16_t *out,
                             int step) {
    const int32_t *w = window->words;
    // Outputs 0 and 16 stand apart from the pairs j and 32 - j: 0 has no partner and 16 would be
    // its own. Output 16 needs just one ring entry, 32 + 64 k, per stretch.
    int64_t first = 0, middle = 0;
    for (int k = 0; k < 8; k++) {
        first += (int64_t)w[64 * k] * r[16 + 64 * k];
        first -= (int64_t)w[32 + 64 * k] * r[48 + 64 * k];
        middle -= (int64_t)w[48 + 64 * k] * r[32 + 64 * k];
    }
    int64_t up[16], down[16];
    synthesis_window_sums_plain(w, r, up, down);
    up[0] = first;
    down[0] = 0;
    synthesis_emit_plain(up, down, middle, remainder, out, step);
}

// The rounding carry runs through the outputs in order: 0, then j and
// 32 - j, then 16.
void synthesis_emit_plain(const int64_t *up, const int64_t *down, int64_t middle, int32_t *remainder, int16_t *out,
                          int step) {
    int64_t sum = *remainder + up[0];
    out[0] = emit(&sum);
    for (int j = 1; j < 16; j++) {
        sum += up[j];
        out[j * step] = emit(&sum);
        // The fraction left by output j is still in sum here, so the rounding of output 32 - j
        // depends on it; another order would change low bits.
        sum += down[j];
        out[(32 - j) * step] = emit(&sum);
    }
    sum += middle;
    out[16 * step] = emit(&sum);
    *remainder = (int32_t)sum;
}

void synthesis_transform_blocks_plain(int32_t *blocks, int count) {
    for (int i = 0; i < count; i++)
        mpeg_audio_dct::dct<mpeg_audio_dct::ScalarOps, 32>(reinterpret_cast<uint32_t *>(blocks + 32 * i));
}

// The flag is read on each call, so setting it takes effect even after a vector member has been
// chosen.
void synthesis_transform_blocks(int32_t *blocks, int count) {
    (synthesis_portable_only ? synthesis_transform_blocks_plain : chosen_transform())(blocks, count);
}

// Outputs j and 32 - j draw on the same two ring entries of each stretch, so one pass gives both.
// For j = 1 and k = 0 these are r[17] and r[47], with window words 1 and 33 for output 1, and 31
// and 63 for output 31.
void synthesis_window_sums_plain(const int32_t *w, const int32_t *r, int64_t *up, int64_t *down) {
    for (int j = 1; j < 16; j++) {
        int64_t a = 0, b = 0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            const int32_t *wk = w + 64 * k;
            const int32_t *rk = r + 64 * k;
            int64_t t = rk[16 + j];
            int64_t u = rk[48 - j];
            a += wk[j] * t;
            b -= wk[32 - j] * t;
            a -= wk[32 + j] * u;
            b -= wk[64 - j] * u;
        }
        up[j] = a;
        down[j] = b;
    }
}

int synthesis_portable_only = 0;

void build_synthesis_window(int32_t *window) {
    for (int i = 0; i < MPEG_AUDIO_HALF_WINDOW_SIZE; i++) window[i] = mpeg_audio_half_window[i];
    // Mirrors the half about index 256 with the sign turned, except at multiples of 64:
    // window[511] is minus entry 1, but window[448] is plus entry 64. The pass with i = 256
    // rewrites index 256 with the same value.
    for (int i = 1; i < MPEG_AUDIO_HALF_WINDOW_SIZE; i++)
        window[512 - i] = (i & 63) ? -mpeg_audio_half_window[i] : mpeg_audio_half_window[i];
}

void synthesis_window_prepare(SynthesisWindow *window) {
    const int32_t *w = window->words;
    for (int p = 0; p < 2; p++)
        for (int k = 0; k < 8; k++)
            for (int i = 0; i < 8; i++) {
                int64_t(*lanes)[8] = window->lanes[p][k];
                // jr runs against i so that ring entry 48 - jr rises with the lane: entries 41 to
                // 48 for p = 0, 33 to 40 for p = 1.
                const int j = 8 * p + i, jr = 8 * p + 7 - i;
                lanes[0][i] = w[64 * k + j];
                lanes[1][i] = w[64 * k + 32 - j];
                lanes[2][i] = w[64 * k + 32 + jr];
                // With jr = 0 and k = 7 the index would be 512, one past the last word.
                lanes[3][i] = jr ? w[64 * k + 64 - jr] : 0;
            }
}

void build_synthesis_window(SynthesisWindow *window) {
    build_synthesis_window(window->words);
    synthesis_window_prepare(window);
}

void synthesize_subbands(int32_t *ring, int32_t *ring_position, const SynthesisWindow *window, int32_t *remainder,
                         int16_t *out, int step, int32_t *subbands) {
    // A lone block takes the plain transform directly, whatever member synthesis_transform_blocks
    // would use.
    synthesis_transform_blocks_plain(subbands, 1);
    synthesize_transformed(ring, ring_position, window, remainder, out, step, subbands);
}

void synthesize_transformed(int32_t *ring, int32_t *ring_position, const SynthesisWindow *window, int32_t *remainder,
                            int16_t *out, int step, const int32_t *transformed) {
    synthesize_transformed_blocks(ring, ring_position, window, remainder, out, step, transformed, 1);
}

void synthesize_transformed_blocks(int32_t *ring, int32_t *ring_position, const SynthesisWindow *window,
                                   int32_t *remainder, int16_t *out, int step, const int32_t *transformed, int count) {
    const SynthesisOutputsRoutine outputs = synthesis_portable_only ? synthesis_outputs_plain : chosen_outputs();
    int p = *ring_position;
    for (int t = 0; t < count; t++) {
        const uint32_t *x = reinterpret_cast<const uint32_t *>(transformed + 32 * t);
        // p is at most 480, so the mirror write ends at 480 + 512 + 31 = 1023, the last ring
        // entry. The two copies give the output routine an unbroken r[0..511], newest block first,
        // without a wrap test.
        int32_t *r = ring + p;
        // Into the ring and its mirror sixteen bytes at a time: the compiler
        // leaves this loop a word at a time.
        typedef uint32_t Quad [[gnu::vector_size(16), gnu::aligned(4), gnu::may_alias]];
#pragma GCC unroll 8
        for (int i = 0; i < 32; i += 4) {
            const Quad q = *reinterpret_cast<const Quad *>(x + i);
            *reinterpret_cast<Quad *>(r + i) = q;
            *reinterpret_cast<Quad *>(r + i + 512) = q;
        }
        outputs(window, r, remainder, out + 32 * step * t, step);
        // Stepping down puts the next block in front of this one and over the oldest; from 0 the
        // mask gives 480.
        p = (p - 32) & 511;
    }
    *ring_position = p;
}
