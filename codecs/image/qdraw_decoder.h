// QuickDraw: 8-bit palette pictures of one PackBitsRect opcode, laid out at
// fixed positions; the size comes from the container.
#pragma once

#include "codec/codec.h"

extern Codec qdraw_decoder;
