// VMware screen recordings (VMnc): framebuffer updates of raw and hextile
// rectangles, with the mouse cursor drawn over the screen on output.
#pragma once

#include "codec/codec.h"

extern Codec vmnc_decoder;
