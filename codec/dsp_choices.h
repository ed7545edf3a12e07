// Choices of forward and inverse transform and of block compare routine that
// codec sessions carry for the kit's initialisers and the encoders.
#pragma once

#include <cstdint>

struct DctChoice {
    enum : int32_t {
        Auto = 0,
        AlternativeA = 1,  // scaled output
        Simd = 3,
        AlternativeB = 6,
    };
};

struct IdctChoice {
    enum : int32_t {
        Auto = 0,
        Alternative = 1,
        PlainOnly = 2,
        Simd = 3,
        SimdAlternative = 4,
        Vp3 = 12,
        EncoderMatched = 14,
        Avs = 15,
    };
};

// Only the low 8 bits select the routine; higher bits are flags of their own.
struct CompareKind {
    enum : int32_t {
        AbsDiff = 0,
        SquaredDiff = 1,
        Hadamard = 2,
        DctAbs = 3,
        QuantError = 4,
        BitCost = 5,
        RateDistortion = 6,
        Zero = 7,
        VerticalAbs = 8,
        VerticalSquared = 9,
        NoisePreserving = 10,
        Wavelet53 = 11,
        Wavelet97 = 12,
        DctPeak = 13,
        H264TransformAbs = 14,
    };
};
