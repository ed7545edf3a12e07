// MPEG-1 and MPEG-2 (low sampling frequency) audio layer II encoder: 1152
// interleaved 16-bit samples per channel in, one frame out. Integer polyphase
// analysis, scale factors with their transmission patterns, a greedy bit
// allocation against per-subband ratios set by the signal level the scale
// factors show (no psychoacoustic model), plain stereo, no CRC. A one-byte padding slot keeps
// the average bit rate exact.
#pragma once

#include <cstdint>

#include "codec/bit_writer.h"

struct Codec;
struct CodecSession;

inline constexpr int MP2_SAMPLES_PER_FRAME = 1152;
// No frame is longer (384 kbit/s at 32 kHz, with padding).
inline constexpr int MP2_MAX_FRAME_SIZE = 1792;
inline constexpr int MP2_SUBBANDS = 32;
inline constexpr int MP2_HISTORY_SIZE = 4096;

struct Mp2EncoderState {
    BitWriter writer;
    int32_t channels;                                 // 1 or 2
    int32_t sample_rate;                              // Hz
    int32_t bit_rate;                                 // bits per second, whole kbit/s
    int32_t lsf;                                      // 1 at half the MPEG-1 rates
    int32_t bit_rate_index;                           // 1-14
    int32_t sample_rate_index;                        // 0-2
    int32_t frame_bits;                               // frame size in bits without padding
    int32_t padding_fraction;                         // fractional bytes carried over, 16 fraction bits
    int32_t padding_increment;                        // fractional bytes per frame, 16 fraction bits
    int32_t padding_this_frame;                       // the current frame carries the padding byte
    int16_t history[2][MP2_HISTORY_SIZE];             // newest sample at the lowest index
    int32_t history_offsets[2];                       // where the newest 32-sample block starts
    int32_t subband_samples[2][3][12][MP2_SUBBANDS];  // channel, part, slot, subband; full scale 2^20
    uint8_t scale_factors[2][MP2_SUBBANDS][3];        // 0-62 per part
    uint8_t scale_codes[2][MP2_SUBBANDS];             // transmission pattern 0-3
    int32_t sblimit;                                  // coded subbands
    const uint8_t *alloc_table;                       // allocation byte list of the chosen table
};

int mp2_encoder_init(CodecSession *session);
// One frame from 1152 samples per channel; out holds at least
// MP2_MAX_FRAME_SIZE bytes. Bytes written, or -1 for too small an output.
int mp2_encoder_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples);
int mp2_encoder_close(CodecSession *session);

extern Codec mp2_encoder;
