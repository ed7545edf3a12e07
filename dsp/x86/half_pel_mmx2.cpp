// MMX2 half-sample members: the byte average pavgb.
#include "dsp/x86/half_pel_byte_average.h"

#define HPA_AVG "pavgb"
HPA_DEFINE(mmx2)
