// Targa files: colour-mapped, true-colour and grey, raw or run-length coded,
// 8 to 32 bits per pixel, decoded; pictures written with the TGA 2.0 footer,
// run-length coded when that is not larger.
#pragma once

#include "codec/codec.h"

extern Codec targa_decoder;
extern Codec targa_encoder;
