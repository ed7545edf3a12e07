// TXD: one texture of a RenderWare texture dictionary (Direct3D 8 or 9
// platform): 8-bit palette, 32-bit, or DXT1/DXT3 compressed.
#pragma once

#include "codec/codec.h"

extern Codec txd_decoder;
