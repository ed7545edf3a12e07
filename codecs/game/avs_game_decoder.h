// Argonaut AVS game video: a 318x198 palettised picture drawn from vectors of
// 3x3, 2x2 or 2x3 pixels out of a table sent with every picture, predicted
// pictures changing only the vectors a change map marks.
#pragma once

#include "codec/codec.h"

extern Codec avs_game_decoder;
