// VP3 and Theora video decoders (one frame routine, two set-ups).
#pragma once

#include "codec/codec.h"

extern Codec vp3_decoder;
extern Codec theora_decoder;
