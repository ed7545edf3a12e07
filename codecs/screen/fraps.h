// Fraps screen captures: versions 0 (reordered YUV 4:2:0), 1 (bottom-up
// BGR) and 2 and 4 (Huffman-coded YUV 4:2:0 planes with vertical
// prediction); frames may repeat the previous picture.
#pragma once

#include "codec/codec.h"

extern Codec fraps_decoder;
