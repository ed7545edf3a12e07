// Apple RPZA: 4x4 blocks of 15-bit RGB, skipped, filled with one colour,
// drawn from four colours between two, or given sixteen.
#pragma once

#include "codec/codec.h"

extern Codec rpza_decoder;
