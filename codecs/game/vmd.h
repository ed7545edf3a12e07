// Sierra VMD game video and sound. The video draws a rectangle of a
// palettised picture from raw rows or row runs against the previous picture,
// optionally LZ-packed as a whole; the sound is 8-bit samples or 8-bit delta
// codes, mono or stereo, made 16-bit.
#pragma once

#include "codec/codec.h"

extern Codec vmd_video_decoder;
extern Codec vmd_audio_decoder;
