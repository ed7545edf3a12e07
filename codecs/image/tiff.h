// TIFF still pictures: the decoder reads the first image of a file in either
// byte order; the encoder writes little-endian files.
#pragma once

#include "codec/codec.h"

// Compression values of the Compression tag.
struct TiffCompression {
    enum : int {
        None = 1,
        CcittRle = 2,
        CcittGroup3 = 3,
        CcittGroup4 = 4,
        Lzw = 5,
        OldJpeg = 6,
        Jpeg = 7,
        Deflate = 8,
        PackBits = 32773,
        DeflatePkzip = 32946,
    };
};

// Field types of directory entries.
struct TiffFieldType {
    enum : int { Byte = 1, Ascii = 2, Short = 3, Long = 4, Rational = 5 };
};

extern Codec tiff_decoder;
extern Codec tiff_encoder;
