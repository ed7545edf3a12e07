// What the H.264 folder gives the codec list: the parser (and, once slices
// decode, the decoder). The start-code filter is in h264_annexb_filter.h.
#pragma once

#include "codec/parser.h"

extern Parser h264_parser;

struct Codec;
// The decoder (CAVLC, progressive frames, 8-bit 4:2:0).
extern Codec h264_decoder;
