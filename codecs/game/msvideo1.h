// Microsoft Video 1: 4x4 blocks of one, two or eight colours, or skipped,
// laid out from the bottom of the picture up; 8-bit palettised when the
// container hands a palette over, else 16-bit RGB 5-5-5.
#pragma once

#include "codec/codec.h"

extern Codec msvideo1_decoder;
