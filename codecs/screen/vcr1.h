// ATI VCR1: 4:1:0 intra pictures of running sums of 4-bit coded steps.
#pragma once

#include "codec/codec.h"

extern Codec vcr1_decoder;
