// Delphine Software CIN movies. Video: palette changes and one bottom-up
// bitmap per packet, unpacked by run-length, LZSS or nibble-code stages,
// optionally as differences to the bitmap before. Audio: 16-bit samples
// rebuilt from one delta byte each.
#pragma once

#include "codec/codec.h"

extern Codec delphine_cin_video_decoder;
extern Codec delphine_cin_audio_decoder;
