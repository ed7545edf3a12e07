// DTS Coherent Acoustics core decoder: frames in any of the four word forms
// (16-bit or 14-bit words, either byte order) become interleaved signed 16-bit
// samples: the 3/2 arrangement in WAV order (L R C LFE SL SR), others in coded
// order followed by the LFE channel.
// Only the core is decoded; extensions, dynamic range, joint intensity and the
// CRCs are read or skipped but not applied. A frame is decoded with all its
// channels: the embedded stereo downmix needs gain tables this decoder does
// not have, so fewer channels than the frame carries are refused.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "dsp/dsp_kit.h"

struct Codec;
struct CodecSession;

inline constexpr int DCA_MAX_CHANNELS = 5;     // primary channels the state holds
inline constexpr int DCA_MAX_PACKET = 16383;   // largest packet taken
inline constexpr int DCA_LFE_HISTORY = 16;     // decimated LFE samples kept for the filter
inline constexpr float DCA_SAMPLE_BIAS = 385.0f;  // the float the conversion reads as silence
inline constexpr int DCA_HISTORY_SIZE = 4096;

struct DcaDecoderState {
    CodecSession *owner;

    // Frame header.
    int32_t frame_type;
    int32_t deficit_samples;
    int32_t crc_present;
    int32_t sample_blocks;
    int32_t frame_size;
    int32_t amode;
    int32_t sample_rate;
    int32_t bit_rate;
    int32_t rate_code;
    int32_t embedded_downmix;
    int32_t dynamic_range;
    int32_t timestamp_present;
    int32_t aux_present;
    int32_t hdcd;
    int32_t extension_id;
    int32_t extension_present;
    int32_t dsync_every_subsubframe;
    int32_t lfe;
    int32_t predictor_history;
    int32_t header_crc;
    int32_t perfect_reconstruction;
    int32_t version;
    int32_t copy_history;
    int32_t source_pcm_resolution;
    int32_t front_sum;
    int32_t surround_sum;
    int32_t dialog_norm;

    // Primary audio coding header.
    int32_t subframes;
    int32_t primary_channels;
    int32_t subband_activity[DCA_MAX_CHANNELS];
    int32_t vq_start_subband[DCA_MAX_CHANNELS];
    int32_t joint_intensity[DCA_MAX_CHANNELS];
    int32_t transition_mode_book[DCA_MAX_CHANNELS];
    int32_t scale_factor_book[DCA_MAX_CHANNELS];
    int32_t bit_allocation_book[DCA_MAX_CHANNELS];
    int32_t quant_index_book[DCA_MAX_CHANNELS][11];
    float scale_factor_adjust[DCA_MAX_CHANNELS][11];

    // Subframe side information.
    int32_t subsubframes;
    int32_t partial_samples;
    int32_t prediction_mode[DCA_MAX_CHANNELS][32];
    int32_t prediction_vq[DCA_MAX_CHANNELS][32];
    int32_t bit_allocation[DCA_MAX_CHANNELS][32];
    int32_t transition_mode[DCA_MAX_CHANNELS][32];
    int32_t scale_factor[DCA_MAX_CHANNELS][32][2];
    int32_t joint_scale_book[DCA_MAX_CHANNELS];
    int32_t joint_scale_factor[DCA_MAX_CHANNELS][32];
    int32_t downmix_coefficient[DCA_MAX_CHANNELS][2];
    int32_t dynamic_range_coefficient;
    int32_t high_frequency_vq[DCA_MAX_CHANNELS][32];
    // Decimated LFE samples: DCA_LFE_HISTORY from before the subframe, then
    // the subframe's own (at most 2 x 2 x 4).
    float lfe_data[DCA_LFE_HISTORY + 16];
    int32_t lfe_scale_factor;

    // Filter state, carried from frame to frame.
    float subband_history[DCA_MAX_CHANNELS][32][4];
    // The filter bank's delay line per channel: the 512 newest values start
    // at synthesis_position, newest first; the window slides down and is
    // moved back to the top when it reaches the bottom.
    float synthesis_history[DCA_MAX_CHANNELS][DCA_HISTORY_SIZE];
    int32_t synthesis_position[DCA_MAX_CHANNELS];
    int32_t synthesis_started;
    float synthesis_accumulator[DCA_MAX_CHANNELS][64];

    int32_t output_channels;  // primary channels, plus 1 with the LFE channel
    float samples[DCA_MAX_CHANNELS + 1][256];
    int16_t pcm[DCA_MAX_CHANNELS + 1][256];
    uint8_t stream[DCA_MAX_PACKET + 1 + 8];
    int32_t stream_size;
    BitReader reader;
    int32_t current_subframe;
    int32_t current_subsubframe;
    int32_t logged_once;
    DspKit dsp;
};

extern Codec dca_decoder;

int dca_decoder_init(CodecSession *s);
int dca_decoder_decode_packet(CodecSession *s, void *out, int *out_size, const uint8_t *in, int in_size);

// Normalises a packet into a 16-bit big-endian bit string in dst (room for
// in_size bytes): its size, or -1 for a packet that starts with no DTS sync
// word in any of the four forms.
int dca_normalise_frame(uint8_t *dst, const uint8_t *in, int in_size);

// Steps of the frame, for the packet routine. 0 on success, -1 refuses the
// frame (with a logged reason when log is true).
int dca_parse_frame_header(DcaDecoderState *st);
int dca_parse_subframe_header(DcaDecoderState *st);
void dca_finish_subframe(DcaDecoderState *st);
void dca_decode_subsubframe(DcaDecoderState *st, float block[DCA_MAX_CHANNELS][32][8]);
void dca_synthesise(DcaDecoderState *st, const float block[DCA_MAX_CHANNELS][32][8]);
void dca_interpolate_lfe(DcaDecoderState *st);
// The code books, built once per process.
void dca_build_code_books();
