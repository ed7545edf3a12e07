// Cirrus Logic AccuPak (CLJR): 4:1:1 pictures packed 32 bits per 4 pixels.
#pragma once

#include "codec/codec.h"

extern Codec cljr_decoder;
