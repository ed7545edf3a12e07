// Westwood VQA video: pictures of 4x2 or 4x4 vectors indexing a codebook
// that arrives whole or in parts, mostly packed with the LCW byte scheme.
#pragma once

#include <cstdint>

#include "codec/codec.h"

extern Codec vqa_video_decoder;

// Unpacks LCW data; returns the bytes written. Stops, with a message, at a
// back-reference outside what is written, a truncated operation or a full
// destination; with check set, a destination left short is reported too.
int vqa_lcw_unpack(const uint8_t *source, int source_size, uint8_t *destination, int destination_size, bool check);
