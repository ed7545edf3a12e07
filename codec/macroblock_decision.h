// How block video encoders decide between macroblock modes.
#pragma once

#include <cstdint>

struct MacroblockDecision {
    enum : int32_t {
        Simple = 0,          // cheapest mode by the compare metric
        Bits = 1,            // fewest bits
        RateDistortion = 2,  // bits weighted against squared error
    };
};
