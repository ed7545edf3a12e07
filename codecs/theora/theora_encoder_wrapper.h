// Theora encoding through libtheora's legacy encoder interface.
#pragma once

#include "codec/codec.h"

extern Codec libtheora_encoder;
