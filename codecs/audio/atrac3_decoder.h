// ATRAC3 decoder: one frame of CodecSession.block_align bytes per call gives
// 1024 samples per channel. A channel's sound unit carries gain-control
// points, tonal components and a 1024-line spectrum in four QMF bands of 256;
// each band is an inverse MDCT of 512 points, overlapped under gain control,
// and three inverse QMF merges join the bands.
//
// Extra data: the 14-byte little-endian WAV form (frames as they lie) or the
// 10-byte big-endian RealMedia form (frames scrambled with a 4-byte key).
// Streams of one or two separately coded channels are decoded; joint-stereo
// streams are refused when the decoder opens, as the weights that undo their
// channel matrix are not known here.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "dsp/dsp_kit.h"
#include "dsp/mdct.h"

struct Codec;
struct CodecSession;

inline constexpr int ATRAC3_FRAME_SAMPLES = 1024;  // per channel
inline constexpr int ATRAC3_BANDS = 4;
inline constexpr int ATRAC3_BAND_LINES = 256;
inline constexpr int ATRAC3_MAX_TONAL_COMPONENTS = 64;
inline constexpr int ATRAC3_MAX_GAIN_POINTS = 7;
inline constexpr int ATRAC3_QMF_TAPS = 48;
inline constexpr int ATRAC3_QMF_DELAY = 46;

struct Atrac3CodingMode {
    enum : int32_t { Stereo = 2, JointStereo = 0x12 };
};

struct Atrac3TonalComponent {
    int32_t position;           // first spectral line
    int32_t coefficient_count;  // 1-8
    float coefficients[8];
};

struct Atrac3GainInfo {
    int32_t point_count;  // 0-7
    // One more than the points, for the closing point the compensation adds.
    int32_t levels[ATRAC3_MAX_GAIN_POINTS + 1];
    int32_t locations[ATRAC3_MAX_GAIN_POINTS + 1];  // strictly increasing
};

struct Atrac3ChannelUnit {
    int32_t bands_coded;      // highest coded band, 0-3
    int32_t component_count;  // -1 after a tonal error
    Atrac3TonalComponent components[ATRAC3_MAX_TONAL_COMPONENTS];
    float overlap[ATRAC3_FRAME_SAMPLES];  // second halves of the last frame's windowed transforms
    int32_t gain_switch;                  // which block of gain_blocks this frame's gain data goes to
    Atrac3GainInfo gain_blocks[2][ATRAC3_BANDS];
    alignas(16) float spectrum[ATRAC3_FRAME_SAMPLES];
    alignas(16) float transform_output[2 * ATRAC3_BAND_LINES];
    float qmf_delay[3][ATRAC3_QMF_DELAY];
};

struct Atrac3DecoderState {
    BitReader reader;
    int32_t channels;     // 1 or 2
    int32_t coding_mode;  // Atrac3CodingMode
    int32_t bit_rate;
    int32_t sample_rate;
    int32_t samples_per_channel;
    int32_t samples_per_frame;  // 1024 or 2048
    int32_t bits_per_frame;
    int32_t bytes_per_frame;
    int32_t version;
    int32_t delay;
    int32_t scrambled;  // frames are combined with the descrambling key first
    int32_t frame_factor;
    Atrac3ChannelUnit units[2];
    float samples[2 * ATRAC3_FRAME_SAMPLES];  // channel c at 1024 c
    uint8_t *work_buffer;                     // a descrambled frame
    float qmf_scratch[ATRAC3_QMF_DELAY + 2 * 512];
    alignas(16) float transform_scratch[512];
    MdctPlan mdct;
    DspKit dsp;
};

extern Codec atrac3_decoder;

int atrac3_decoder_init(CodecSession *s);
int atrac3_decoder_decode_packet(CodecSession *s, void *samples, int *out_bytes, const uint8_t *data, int size);
int atrac3_decoder_close(CodecSession *s);

// One channel's sound unit from the reader into out (1024 samples): 0 or -1.
int atrac3_decode_sound_unit(Atrac3DecoderState *st, BitReader *br, Atrac3ChannelUnit *unit, float *out);
// count coefficients of one selector (1-7) from the reader, fixed-length or
// variable-length coded; selector 1 gives count / 2 pairs.
void atrac3_read_coefficients(BitReader *br, int selector, int fixed_length, int *values, int count);
// Merges n low-band and n high-band values into 2n samples (out may be low).
void atrac3_inverse_qmf(const float *low, const float *high, int n, float *out, float *delay, float *scratch);
