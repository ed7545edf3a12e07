// DTS core frame headers in the four word forms (16-bit or 14-bit words, big-
// or little-endian), for the parser that cuts DTS streams into frames.
#pragma once

#include <cstdint>

// Bytes a header needs: the fields up to the LFE flag in the 14-bit forms.
inline constexpr int DTS_HEADER_SIZE = 16;
// Largest frame taken, in bytes as stored (14-bit forms store 16 bits per 14).
inline constexpr int DTS_FRAME_MAX = 16383;

// Length in bytes as stored of the frame whose header is at bytes
// (DTS_HEADER_SIZE readable), with its channels (LFE included), sampling
// rate, bit rate and samples per channel; 0 when the bytes start no frame.
int dts_parser_sync(const uint8_t *bytes, int *channels, int *sample_rate, int *bit_rate, int *samples);
