// A quality override for a range of frames, handed to an encoder's rate
// control through CodecSession.rate_overrides.
#pragma once

#include <cstdint>

struct RateOverride {
    int32_t start_frame;
    int32_t end_frame;
    int32_t quantiser;     // > 0: this quantiser; 0: scale the quality instead
    float quality_factor;  // 1.0 with a fixed quantiser
};
static_assert(sizeof(RateOverride) == 16);
