// Formats whose decoding needs fixed tables this program does not have
// (LOCO's mode table, VideoXL's deltas, WNV1's codes): their decoders
// refuse to open, saying so.
#pragma once

#include "codec/codec.h"

extern Codec loco_decoder;
extern Codec videoxl_decoder;
extern Codec wnv1_decoder;
