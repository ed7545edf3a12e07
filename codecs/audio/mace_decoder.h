// MACE 3:1 and 6:1 decoder (old Macintosh sound): each byte holds three codes
// (3, 2 and 3 bits) driving a table-based adaptive predictor; 3:1 gives one
// sample per code, 6:1 two. Packets decode from a reset predictor, so they
// are independent. Output is interleaved signed 16-bit samples.
#pragma once

#include <cstdint>

struct Codec;
struct CodecSession;

struct MaceChannelState {
    int16_t index;  // step index; bits 4-10 pick the table row
    int16_t level_3;
    int16_t factor;
    int16_t prev2;
    int16_t previous;
    int16_t level_6;
    int16_t *out;
};

struct MaceDecoderState {
    MaceChannelState channel;  // reused for each channel
};

extern Codec mace3_decoder;
extern Codec mace6_decoder;

int mace_decoder_init(CodecSession *s);
int mace_decoder_decode_packet(CodecSession *s, void *samples, int *out_bytes, const uint8_t *in, int in_size);
