// Tiertex SEQ game video: a 256x128 palettised picture updated in 8x8 blocks
// that are kept, drawn from a small colour table or run-length data, sent raw
// or changed pixel by pixel.
#pragma once

#include "codec/codec.h"

extern Codec tiertex_seq_decoder;
