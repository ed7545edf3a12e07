// MPEG-1/2 audio decoder, layers I, II and III (MP3), with the 8000-based
// low rates; 16-bit interleaved output. One frame per call; the layer comes
// from each frame header, so every descriptor here decodes all three layers.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codecs/audio/mpeg_audio_synthesis.h"

struct Codec;
struct CodecSession;
struct MpegAudioDecoderState;

// Main-data bytes a layer III frame may reach back into earlier frames.
inline constexpr int MPEG_AUDIO_RESERVOIR_MAX = 512;
// Bytes copied past the reservoir's end so a read running over it stays valid.
inline constexpr int MPEG_AUDIO_RESERVOIR_LOOKAHEAD = 24;
// The largest frame the decoder reads (layer III frames beyond are cut).
inline constexpr int MPEG_AUDIO_FRAME_MAX = 1792;

// One granule of one channel of a layer III frame.
struct MpegAudioGranule {
    uint8_t scfsi;
    int32_t part2_3_length;
    int32_t big_values;
    int32_t global_gain;
    int32_t scalefac_compress;
    uint8_t block_type;    // 0 normal, 1 start, 2 short, 3 stop
    uint8_t switch_point;  // mixed block
    int32_t table_select[3];
    int32_t subblock_gain[3];
    uint8_t scalefac_scale;
    uint8_t count1table_select;
    int32_t region_size[3];
    int32_t preflag;
    int32_t short_start;  // first short scale-factor band (13 when none)
    int32_t long_end;     // long scale-factor bands in use
    uint8_t scale_factors[40];
    int32_t zero_from;      // the spectrum's lines from this one on are zero
    int32_t spectrum[576];  // 28 fraction bits
};

using MpegAudioAntialiasRoutine = void (*)(MpegAudioDecoderState *st, MpegAudioGranule *g);

struct MpegAudioDecoderState {
    uint8_t reservoir[2 * MPEG_AUDIO_RESERVOIR_MAX + MPEG_AUDIO_RESERVOIR_LOOKAHEAD];
    int32_t reservoir_size;
    // Main-data bytes of the frames since open or flush (up to twice the
    // reach of a main_data_begin): what a frame may reach back into.
    int32_t main_data_seen;
    int32_t frame_size;      // -1 after a free-format header, 0 between frames
    int32_t header_samples;  // samples per frame of the last header
    int32_t error_protection;
    int32_t layer;
    int32_t sample_rate;
    int32_t sample_rate_index;  // 0-8
    int32_t bit_rate;
    BitReader reader;
    BitReader frame_reader;  // parked frame reader while layer III reads the reservoir
    int32_t channels;
    int32_t mode;
    int32_t mode_extension;
    int32_t lsf;
    int32_t synthesis_buffers[2][1024];
    int32_t synthesis_offsets[2];
    int32_t subband_samples[2][36][32];
    int32_t overlap_buffers[2][576];  // slot t of subband b at 32 t + b
    // Subbands from the first of which on a channel's overlaps are all zero.
    int32_t overlap_subbands[2];
    MpegAudioAntialiasRoutine antialias;
    int32_t adu_mode;
    int32_t dither_state;
    int32_t error_resilience;
    CodecSession *session;
};

// Fills the header fields of the state from a header that passed
// mpeg_audio_header_plausible. 1 for free format (no frame size), else 0;
// -1 for a header that is not valid after all (the state is unchanged).
int mpeg_audio_decode_header(MpegAudioDecoderState *st, uint32_t header);

int mpeg_audio_decoder_init(CodecSession *s);
int mpeg_audio_decoder_decode_packet(CodecSession *s, void *out, int *out_bytes, const uint8_t *in, int in_size);
void mpeg_audio_decoder_flush(CodecSession *s);

// Decodes one frame whose header the state already holds; frame_bytes
// include the header, and at least 8 readable bytes follow them. Bytes of
// output (channels x slots x 64), or negative when layer III failed.
int mpeg_audio_decode_frame(MpegAudioDecoderState *st, int16_t *out, const uint8_t *frame, int frame_bytes);

// Layer III: fills subband_samples from the reader; time slots or -1.
int mpeg_audio_decode_layer3(MpegAudioDecoderState *st);
void mpeg_audio_layer3_tables_init();
void mpeg_audio_antialias_fixed_apply(MpegAudioDecoderState *st, MpegAudioGranule *g);
void mpeg_audio_antialias_float_apply(MpegAudioDecoderState *st, MpegAudioGranule *g);

// The window of the synthesis filter, built by the first init.
extern SynthesisWindow mpeg_audio_synthesis_window;

int mp3_adu_decoder_decode_packet(CodecSession *s, void *out, int *out_bytes, const uint8_t *in, int in_size);
int mp3_in_mp4_decoder_init(CodecSession *s);
int mp3_in_mp4_decoder_decode_packet(CodecSession *s, void *out, int *out_bytes, const uint8_t *in, int in_size);
int mp3_in_mp4_decoder_close(CodecSession *s);

extern Codec mp2_decoder;
extern Codec mp3_decoder;
extern Codec mp3_adu_decoder;
extern Codec mp3_in_mp4_decoder;
