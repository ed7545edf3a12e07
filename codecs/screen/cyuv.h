// Creative YUV: 4:1:1 pictures of 4-bit steps through per-frame delta tables.
#pragma once

#include "codec/codec.h"

extern Codec cyuv_decoder;
