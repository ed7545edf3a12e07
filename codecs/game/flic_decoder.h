// FLIC animations (FLI, FLC and the short-header kind): chunk lists drawn over
// the previous frame, at 8 bits with a palette or at 15/16 bits per pixel.
#pragma once

#include "codec/codec.h"

extern Codec flic_decoder;
