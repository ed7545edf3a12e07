// id CIN video: every pixel a Huffman code from one of 256 trees, chosen by
// the value of the pixel before it; palette from the container.
#pragma once

#include "codec/codec.h"

extern Codec idcin_video_decoder;
