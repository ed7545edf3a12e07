// Bethesda VID game video: palettised pictures updated by byte runs that copy
// literal pixels, fill with one colour (intra pictures) or skip (predicted
// pictures), running on from line to line.
#pragma once

#include "codec/codec.h"

extern Codec bethesda_vid_decoder;
