// Splitters of concatenated still images (the image pipe): PNG files end with
// their IEND chunk, binary Netpbm and PAM files after the samples their header
// promises, BMP files after the size their file header gives. Bytes that cannot
// start an image are handed out as one damaged frame up to the next byte that
// can; a header that cannot be used makes the rest of its frame such bytes.
#pragma once

#include <cstdint>

#include "codec/parser.h"

// Frame-end finders as parser_split_at_frame_ends takes them; the assembler
// must be the start of an ImageSplitState.
int png_find_frame_end(FrameAssembler *assembler, const uint8_t *buf, int size);
int pnm_find_frame_end(FrameAssembler *assembler, const uint8_t *buf, int size);
int bmp_find_frame_end(FrameAssembler *assembler, const uint8_t *buf, int size);

// Longest Netpbm or PAM header taken.
inline constexpr int IMAGE_SPLIT_HEADER_MAX = 1024;

struct ImageSplitState {
    FrameAssembler assembler;
    int32_t in_frame;  // a frame's first byte has been seen
    int32_t junk;      // bytes up to the next possible image start are passed over
    int32_t phase;     // the format's own step
    int32_t ending;    // the frame ends when skip reaches 0
    int64_t skip;      // bytes to pass before the next header bytes
    int64_t frame_bytes;
    int32_t fill;  // header bytes held
    int32_t need;  // header bytes wanted
    uint8_t header[IMAGE_SPLIT_HEADER_MAX];
};

extern Parser png_parser;
extern Parser pnm_parser;  // PPM, PGM, PBM, PAM and PGM with YUV planes
extern Parser bmp_parser;
