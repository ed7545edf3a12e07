// HuffYUV's built-in ("classic") luma and chroma code tables.
#pragma once

#include <cstdint>

extern const uint8_t huffyuv_classic_luma_length_runs[42];
extern const int huffyuv_classic_luma_length_runs_size;
extern const uint8_t huffyuv_classic_luma_lengths[256];  // the runs expanded
extern const uint8_t huffyuv_classic_luma_code_words[256];
extern const uint8_t huffyuv_classic_chroma_length_runs[59];
extern const int huffyuv_classic_chroma_length_runs_size;
extern const uint8_t huffyuv_classic_chroma_lengths[256];
extern const uint8_t huffyuv_classic_chroma_code_words[256];
