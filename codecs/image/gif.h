// GIF still pictures: the decoder gives the first image of a file as a
// palette picture; the encoder writes one palette picture as a single-image
// file of uncompressed 9-bit codes.
#pragma once

#include "codec/codec.h"

extern Codec gif_decoder;
extern Codec gif_encoder;
