// The compare entries that read the encoder's state, which the kit cannot
// (it lies below the codecs and knows no MpegVideoState): the noise-preserving
// compares, whose texture term the session's weight scales. Each list holds
// the plain routine first, then the members (dsp/cpu_variants.h).
#pragma once

#include "dsp/cpu_variants.h"
#include "dsp/dsp_kit.h"

struct CodecSession;

extern const CpuVariantList<CompareRoutine> block_video_noise_preserving_16_variants;
extern const CpuVariantList<CompareRoutine> block_video_noise_preserving_8_variants;

// Fills DspKit.compare_noise_preserving [0] and [1] of an MpegVideoState's
// kit, set up for session, with the members its features allow.
void block_video_install_state_compares(DspKit *kit, const CodecSession *session);
