// The 7-byte ADTS header of AAC frames (9 bytes with its CRC word), and the
// two-byte AudioSpecificConfig that says the same for raw frames.
#pragma once

#include <cstdint>

inline constexpr int ADTS_FIXED_HEADER_SIZE = 7;

struct AdtsHeader {
    int32_t object_type;  // MPEG-4 audio object type: profile + 1
    int32_t rate_index;   // sampling_frequency_index, below 13
    int32_t sample_rate;
    int32_t channel_configuration;  // 0 = given in the frame
    int32_t frame_length;           // header included
    int32_t header_size;            // 7, or 9 with the CRC word
    int32_t blocks;                 // raw data blocks in the frame (1 to 4)
};

// True when the size bytes at p start with a usable header: sync, layer 0, a
// known rate and a frame length that covers the header.
bool adts_header_parse(const uint8_t *p, int size, AdtsHeader *h);

// The AudioSpecificConfig of the frames behind the header.
void adts_audio_specific_config(const AdtsHeader &h, uint8_t config[2]);

// The header values an AudioSpecificConfig gives; false when it has no
// ADTS form (an object type past 4, an explicit rate, more than 7 channels).
bool adts_fields_of_config(const uint8_t *config, int size, AdtsHeader *h);

// Writes the 7-byte header (no CRC, buffer fullness marking a variable
// rate) of a frame of payload_size bytes; false when the frame is too large.
bool adts_header_write(const AdtsHeader &fields, int payload_size, uint8_t out[ADTS_FIXED_HEADER_SIZE]);
