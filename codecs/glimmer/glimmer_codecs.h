// The Glimmer decoder and encoder descriptors.
#pragma once

#include "codec/codec.h"

extern Codec glimmer_decoder;
extern Codec glimmer_encoder;
