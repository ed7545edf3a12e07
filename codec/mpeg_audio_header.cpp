/*
 * Unpacks a 32-bit MPEG audio frame header into its fields and derives sample rate, bit rate and
 * frame size from two tables. The plausibility test runs first because it rules out the field
 * values that would index outside those tables.
 */
#include "codec/mpeg_audio_header.h"

namespace {

// kbit/s by [lsf][layer - 1][index]; index 0 is free format.
constexpr int16_t BIT_RATES[2][3][15] = {
    {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    },
};

constexpr int32_t SAMPLE_RATES[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

}  // namespace

bool mpeg_audio_header_plausible(uint32_t header) {
    return (header & 0xFFE00000u) == 0xFFE00000u && (header & 0x60000u) != 0 && (header & 0xF000u) != 0xF000u &&
           (header & 0xC00u) != 0xC00u;
}

int mpeg_audio_header_decode(uint32_t header, MpegAudioHeader *h) {
    if (!mpeg_audio_header_plausible(header)) return -1;
    // Version bits 20-19: 11 MPEG-1, 10 MPEG-2, 00 MPEG-2.5, 01 reserved.
    uint32_t version = (header >> 19) & 3;
    // The plausibility test lets the reserved version through, so it is refused here, before any
    // field is written.
    if (version == 1) return -1;

    h->mpeg25 = version == 0;
    h->lsf = version != 3;
    // The layer bits count downwards: 3 is layer I, 1 is layer III. The value 0 was refused above.
    h->layer = 4 - static_cast<int32_t>((header >> 17) & 3);
    h->error_protection = ((header >> 16) & 1) == 0;
    h->bit_rate_index = static_cast<int32_t>((header >> 12) & 15);
    // Each version owns three table entries: MPEG-2.5 with raw index 1 gives 1 + 3 * 2 = 7, which
    // is 12000 Hz.
    h->sample_rate_index = static_cast<int32_t>((header >> 10) & 3) + 3 * (h->lsf + h->mpeg25);
    h->sample_rate = SAMPLE_RATES[h->sample_rate_index];
    h->padding = static_cast<int32_t>((header >> 9) & 1);
    h->mode = static_cast<int32_t>((header >> 6) & 3);
    h->mode_extension = static_cast<int32_t>((header >> 4) & 3);
    h->channels = h->mode == 3 ? 1 : 2;
    h->samples_per_frame = h->layer == 1 ? 384 : (h->layer == 3 && h->lsf) ? 576 : 1152;

    int32_t kbits = BIT_RATES[h->lsf][h->layer - 1][h->bit_rate_index];
    h->bit_rate = kbits * 1000;
    if (kbits == 0) {
        h->frame_size = 0;
        return 1;
    }
    switch (h->layer) {
    case 1: h->frame_size = (12 * h->bit_rate / h->sample_rate + h->padding) * 4; break;
    case 2: h->frame_size = 144 * h->bit_rate / h->sample_rate + h->padding; break;
    // At 128 kbit/s and 44100 Hz, MPEG-1 layer III gives 144 * 128000 / 44100 = 417 bytes, or 418
    // with padding.
    default: h->frame_size = (h->lsf ? 72 : 144) * h->bit_rate / h->sample_rate + h->padding; break;
    }
    return 0;
}
