// DXA game video: zlib-packed 8-bit frames, whole bitmaps (optionally XOR-ed
// with the previous one) or 4x4 block operations over the previous picture.
#pragma once

#include "codec/codec.h"

extern Codec dxa_decoder;
