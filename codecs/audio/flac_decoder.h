// FLAC decoder: frames to interleaved signed 16-bit samples.
//
// The stream parameters come from a STREAMINFO block, as the session's extra
// data (a bare 34-byte body, or "fLaC" and metadata blocks) or in-band. Input
// need not be cut at frame boundaries: the decoder holds its own input and
// decodes at most one frame per call, as soon as it holds a whole one (a
// frame header and the CRC-16 that closes it), or else once a maximum-size
// frame is held. A call without input decodes from whatever is held (end of
// stream). A frame that fails to decode loses only its own bytes.
// Samples wider than 16 bits come out as their top 16 bits (arithmetic shift,
// no rounding); narrower ones are scaled up (8 bits: value * 256). Frames of
// more than 24 bits per sample are refused.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"

struct Codec;
struct CodecSession;

struct FlacDecorrelation {
    enum : int32_t { Independent = 0, LeftSide = 1, RightSide = 2, MidSide = 3 };
};

inline constexpr int FLAC_MAX_CHANNELS = 8;

struct FlacDecoderState {
    CodecSession *session;
    BitReader reader;
    int32_t min_block_size;
    int32_t max_block_size;
    int32_t min_frame_size;
    int32_t max_frame_size;
    int32_t sample_rate;
    int32_t channels;
    int32_t block_size;
    int32_t bits_per_sample;
    int32_t subframe_bits;
    int32_t decorrelation;  // FlacDecorrelation
    int32_t *channel_samples[FLAC_MAX_CHANNELS];
    uint8_t *input_buffer;
    int32_t input_held;
    int32_t input_offset;
    uint32_t input_capacity;
    int32_t sized_block_size;  // entries allocated in each channel_samples array
    // A metadata block larger than the input buffer: its bytes still to drop,
    // and whether more blocks (without the marker) follow it.
    int64_t metadata_skip;
    int32_t metadata_open;
    // Where the held input was last searched for frame ends, relative to its
    // first byte: bytes searched, their CRC-16, and the last frame header
    // found behind the first with the CRC-16 from it on.
    int32_t scan_end;
    uint32_t scan_crc;
    int32_t scan_next_frame;
    uint32_t scan_next_crc;
};

extern Codec flac_decoder;

int flac_decoder_setup(CodecSession *s);
int flac_decoder_decode_packet(CodecSession *s, void *samples, int *out_bytes, const uint8_t *in, int in_size);
int flac_decoder_release(CodecSession *s);
void flac_decoder_flush(CodecSession *s);
