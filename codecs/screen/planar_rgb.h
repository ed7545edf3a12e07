// QuickTime planar RGB (8BPS): each colour plane coded row by row with byte
// runs, interleaved into packed pixels.
#pragma once

#include "codec/codec.h"

extern Codec planar_rgb_decoder;
