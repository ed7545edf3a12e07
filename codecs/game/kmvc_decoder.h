// KMVC video: 8-bit pictures of at most 320x200, intra or inter frames coded
// by a quad-tree of 8x8, 4x4 and 2x2 blocks.
#pragma once

#include "codec/codec.h"

extern Codec kmvc_decoder;
