// Decoding of the 32-bit MPEG audio frame header (ISO/IEC 11172-3 and
// 13818-3, with the MPEG-2.5 extension of the low sampling frequencies).
#pragma once

#include <cstdint>

struct MpegAudioHeader {
    int32_t layer;              // 1, 2 or 3
    int32_t lsf;                // 1 for MPEG-2 and MPEG-2.5 (the low sampling frequencies)
    int32_t mpeg25;             // 1 for MPEG-2.5
    int32_t error_protection;   // 1 when a CRC word follows the header
    int32_t bit_rate_index;     // 0 = free format
    int32_t bit_rate;           // bits per second; 0 for free format
    int32_t sample_rate_index;  // 0-8: 44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000
    int32_t sample_rate;
    int32_t padding;  // 1 when the frame carries the padding slot
    int32_t mode;     // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    int32_t mode_extension;
    int32_t channels;           // 1 for single channel, else 2
    int32_t samples_per_frame;  // 384, 1152, or 576 for layer III at the low frequencies
    int32_t frame_size;         // bytes including the padding slot; 0 for free format
};

// The cheap test every reader applies first: 11 sync bits set, a layer, a
// bit-rate index other than 15 and a sample-rate index other than 3.
bool mpeg_audio_header_plausible(uint32_t header);

// 0 with every field filled; 1 for a free-format header (bit-rate index 0:
// all fields filled but bit rate and frame size, which are 0); -1 when the
// header is not a valid MPEG audio header (also for the reserved version).
int mpeg_audio_header_decode(uint32_t header, MpegAudioHeader *out);
