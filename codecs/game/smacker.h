// Smacker: palettised pictures of 4x4 blocks (two-colour, full, skipped or
// solid) whose values come from four Huffman trees in the extra data, and
// Huffman-coded delta audio of 8 or 16 bits, mono or stereo.
#pragma once

#include "codec/codec.h"

extern Codec smacker_video_decoder;
extern Codec smacker_audio_decoder;
