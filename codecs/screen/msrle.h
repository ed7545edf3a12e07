// The run-length scheme of Windows bitmaps, drawn bottom-up over the previous
// picture: Microsoft RLE (4- and 8-bit palette indices) and AASC (the bytes
// of 24-bit BGR rows).
#pragma once

#include "codec/codec.h"

extern Codec msrle_decoder;
extern Codec aasc_decoder;
