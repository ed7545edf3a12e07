// SGI images: 8-bit grey, RGB and RGBA (and 16-bit grey) files, run-length
// coded or plain, decoded; pictures written run-length coded.
#pragma once

#include "codec/codec.h"

extern Codec sgi_decoder;
extern Codec sgi_encoder;
