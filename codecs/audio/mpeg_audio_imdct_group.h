// Vector slots of Layer III. The long-block inverse transform for eight neighbouring subbands
// at once (the slot vector members fill, one subband a lane): subbands
// b..b+7 from an even b, the even ones windowed by window_even and the odd
// ones by window_odd (each 36 entries). x is the subbands' 18 lines each
// (working space, left changed), overlap and out the first subband's
// overlap and output for slot 0 (slot t of subband b + l at overlap[32 t + l]
// and out[32 t + l]; the overlaps updated).
#pragma once

#include <cstdint>

#include "dsp/cpu_variants.h"

using ImdctGroupRoutine = void (*)(int32_t *out, int32_t *overlap, int32_t *x, const int32_t *window_even,
                                   const int32_t *window_odd);
void mpeg_audio_imdct_group_plain(int32_t *out, int32_t *overlap, int32_t *x, const int32_t *window_even,
                                  const int32_t *window_odd);
void mpeg_audio_imdct_group_avx2(int32_t *out, int32_t *overlap, int32_t *x, const int32_t *window_even,
                                 const int32_t *window_odd);
// Plain first; the decoder takes the best the processor and MEDIACONV_CPU_MASK
// allow, chosen once per process.
extern const CpuVariantList<ImdctGroupRoutine> mpeg_audio_imdct_group_variants;

// The fixed-point alias reduction across the subband boundaries 1..n of a
// spectrum of 576 lines (the eight butterflies of each), with the
// coefficients of mpeg_audio_antialias_fixed; same slot rules.
using AntialiasRoutine = void (*)(int32_t *spectrum, int n);
void mpeg_audio_antialias_boundaries_plain(int32_t *spectrum, int n);
void mpeg_audio_antialias_boundaries_avx2(int32_t *spectrum, int n);
extern const CpuVariantList<AntialiasRoutine> mpeg_audio_antialias_variants;

// The constants of the transform, shared with the vector members:
// c[k] = round(cos(k pi / 18) / 2 * 2^32), k = 1..8;
// g[i] = round(0.5 / cos(pi (2i + 1) / 36) * 2^23);
// h[i] = the same / 2 * 2^32 (/ 4 for i = 6, 7).
struct ImdctConstants {
    int32_t c[9];
    int32_t g[9];
    int32_t h[9];
};
const ImdctConstants &mpeg_audio_imdct_constants();
