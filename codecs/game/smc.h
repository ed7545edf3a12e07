// QuickTime graphics (SMC): palettised 4x4 blocks that are skipped, repeat
// the one or two before them, are filled, drawn from 2-, 4- or 8-colour sets
// kept in caches across pictures, or given 16 pixels.
#pragma once

#include "codec/codec.h"

extern Codec smc_decoder;
