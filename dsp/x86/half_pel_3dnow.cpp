// 3DNow! half-sample members: the byte average pavgusb, which rounds as pavgb does.
#include "dsp/x86/half_pel_byte_average.h"

#define HPA_AVG "pavgusb"
HPA_DEFINE(3dnow)
