// The basis of the default (accurate) forward transform, shared by its plain
// routine and its vector forms.
#pragma once

#include <cstdint>

// sqrt(2) C(u) cos((2x + 1) u pi / 16) in 1/2^18 for x = 0..3; x = 7 - k takes
// (-1)^u times the value of k. Two passes give 2 C(u) C(v): 8 times orthonormal.
// clang-format off
inline constexpr int32_t DSP_DCT_FORWARD_BASIS[8][4] = {
    {262144, 262144, 262144, 262144},
    {363604, 308249, 205965, 72325},
    {342508, 141871, -141871, -342508},
    {308249, -72325, -363604, -205965},
    {262144, -262144, -262144, 262144},
    {205965, -363604, 72325, 308249},
    {141871, -342508, 342508, -141871},
    {72325, -205965, 308249, -363604},
};
// clang-format on
