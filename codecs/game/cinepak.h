// Cinepak: vector-quantised pictures of horizontal strips, each with two
// codebooks of 2x2 cells and a stream of 4x4 block codes; planar 4:2:0, or
// palette indices when the container hands a palette over.
#pragma once

#include "codec/codec.h"

extern Codec cinepak_decoder;
