// QuickTime Animation: run-length updates of a range of lines over the
// previous picture, decoded at 4, 8, 16, 24 and 32 bits (and 4- and 8-bit
// grey), encoded at 24 bits.
#pragma once

#include "codec/codec.h"

extern Codec qtrle_decoder;
extern Codec qtrle_encoder;
