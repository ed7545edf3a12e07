// C93 game video: 320x192 palettised pictures of 8x8 blocks, copied from the
// previous or the current picture or drawn from colour patterns.
#pragma once

#include "codec/codec.h"

extern Codec c93_decoder;
