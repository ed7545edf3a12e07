// PTX: uncompressed 16-bit (5:5:5) pictures behind a small header.
#pragma once

#include "codec/codec.h"

extern Codec ptx_decoder;
