// American Laser Games MM video: one palettised picture drawn over by
// run-length intra chunks and replace-mask inter chunks, each at full, half
// horizontal or half horizontal and vertical resolution.
#pragma once

#include "codec/codec.h"

extern Codec mm_video_decoder;
