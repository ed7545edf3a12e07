// Musepack SV7 decoder: each packet is one frame of 1152 stereo samples,
// 32 subbands x 36 slots with per-band resolutions, differentially coded
// scale indexes, Huffman-coded or raw quantised values and noise bands,
// through the MPEG audio polyphase synthesis. Output: two interleaved
// signed 16-bit channels.
//
// Packet: byte 0 = bits to skip before the frame, byte 1 = non-zero on the
// stream's last frame, byte 2 = non-zero on a frame decoded only to prime
// the decoder (no output), byte 3 unused, then the frame as 32-bit
// little-endian words read from their most significant bit down.
// Extra data: the 16 bytes of stream header flags (four little-endian words).
#pragma once

#include <cstdint>

#include "codecs/audio/mpeg_audio_synthesis.h"
#include "dsp/dsp_kit.h"
#include "util/random.h"

struct Codec;
struct CodecSession;

inline constexpr int MUSEPACK_BANDS = 32;
inline constexpr int MUSEPACK_SLOTS = 36;
inline constexpr int MUSEPACK_FRAME_SAMPLES = 1152;
// Frames whose output is held back after a flush while the filters prime.
inline constexpr int MUSEPACK_FLUSH_SKIP = 32;

struct MusepackDecoderState {
    DspKit dsp;
    int32_t intensity_stereo;
    int32_t mid_side;
    int32_t gapless;
    int32_t last_frame_length;
    int32_t max_band;
    int32_t previous_scale_indexes[2][MUSEPACK_BANDS];
    RandomGenerator noise_generator;
    int32_t frames_to_skip;
    int32_t synthesis_buffers[2][SYNTHESIS_RING_SIZE];
    int32_t synthesis_offsets[2];
    int32_t subband_samples[2][MUSEPACK_SLOTS][MUSEPACK_BANDS];
    // The packet's frame words in reading order, with zeroed room after them.
    uint8_t *bits;
    uint32_t bits_capacity;
};

extern Codec musepack7_decoder;

int musepack_decoder_init(CodecSession *s);
int musepack_decoder_decode_packet(CodecSession *s, void *out, int *out_bytes, const uint8_t *in, int in_size);
void musepack_decoder_flush(CodecSession *s);
int musepack_decoder_close(CodecSession *s);
