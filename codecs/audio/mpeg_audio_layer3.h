// Internal stages of the layer III decoder.
#pragma once

#include "codecs/audio/mpeg_audio_decoder.h"

// Inverse transform of granule gr, channel ch, into subband_samples.
void mpeg_audio_layer3_imdct(MpegAudioDecoderState *st, MpegAudioGranule *g, int ch, int gr);
void mpeg_audio_imdct_tables_init();
