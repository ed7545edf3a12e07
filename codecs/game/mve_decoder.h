// Interplay MVE video: palettised pictures of 8x8 blocks, each copied from one
// of the two pictures before it or from the picture being drawn, or painted
// from two- and four-colour patterns, raw pixels and fills.
#pragma once

#include "codec/codec.h"

extern Codec mve_video_decoder;
