// Apple Lossless decoder: one frame per packet to interleaved signed 16-bit
// samples. The 36-byte configuration (the MOV 'alac' box with its size and
// tag) comes as the session's extra data and is read on the first packet.
// Mono and stereo frames of 16-bit streams are decoded; other sample sizes
// are refused frame by frame.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"

struct Codec;
struct CodecSession;

inline constexpr int ALAC_CONFIG_SIZE = 36;
// Frame lengths above this are refused: the four arrays are sized by it, and
// a configuration read from a file must not ask for gigabytes. Encoders
// write 4096 (352 in early streams).
inline constexpr uint32_t ALAC_MAX_FRAME_LENGTH = 1u << 20;

struct AlacDecoderState {
    CodecSession *session;
    BitReader reader;
    int32_t configured;
    int32_t sample_bits;
    int32_t channels;
    int32_t bytes_per_frame;  // of the output: channels x 2 (always 16-bit samples)
    int32_t *residual[2];
    int32_t *samples[2];
    // The configuration from byte 12 on.
    uint32_t frame_length;
    uint8_t compatible_version;
    uint8_t sample_size;
    uint8_t rice_history_mult;
    uint8_t rice_initial_history;
    uint8_t rice_limit;
    uint8_t config_channels;
    uint16_t max_run;
    uint32_t max_frame_bytes;
    uint32_t average_bit_rate;
    uint32_t config_sample_rate;
};

extern Codec alac_decoder;

int alac_decoder_setup(CodecSession *s);
int alac_decoder_decode_packet(CodecSession *s, void *samples, int *out_bytes, const uint8_t *in, int in_size);
int alac_decoder_release(CodecSession *s);

// Rice decoding of count prediction errors of one channel from st->reader.
void alac_decoder_read_residual(AlacDecoderState *st, int32_t *out, int count, int width, int initial_history,
                                int limit, int history_mult, int limit_mask);
// The adaptive predictor of one channel; the coefficients adapt in place.
void alac_decoder_predict(const int32_t *errors, int32_t *out, int count, int width, int16_t *coefficients,
                          int coefficient_count, int shift);
