// AC-3 (ATSC A/52) encoder: 1536 interleaved 16-bit samples per channel in,
// one syncframe out. Fixed-point 512-sample MDCT through a 128-point complex
// FFT, exponent strategies chosen per block, the A/52 parametric bit
// allocation with a search for the largest SNR offset that fills the frame;
// no coupling, rematrixing, block switching or dynamic range words. 1 to 6
// channels: 1/0, 2/0, 3/0 (L C R), 2/2 (L R Ls Rs), 3/2 (L C R Ls Rs) and
// 3/2 with LFE as the sixth channel; input channel k is coded as channel k.
#pragma once

#include <cstdint>

#include "codec/ac3_bit_allocation.h"
#include "codec/bit_writer.h"

struct Codec;
struct CodecSession;

inline constexpr int AC3_SAMPLES_PER_FRAME = 1536;
inline constexpr int AC3_BLOCK_SAMPLES = 256;
inline constexpr int AC3_BLOCKS = 6;
inline constexpr int AC3_MAX_CHANNELS = 6;
// Largest syncframe: 640 kbit/s at 32 kHz, 1920 words.
inline constexpr int AC3_MAX_FRAME_BYTES = 3840;

enum class Ac3ExponentStrategy : uint8_t { Reuse = 0, D15 = 1, D25 = 2, D45 = 3 };

struct Ac3EncoderState {
    BitWriter bit_writer;
    int32_t full_bandwidth_channels;  // nfchans
    int32_t channel_count;            // LFE included
    int32_t lfe_channel;              // 5 with six channels, else -1
    int32_t bit_rate_kbps;
    uint32_t sample_rate;
    int32_t bsid;
    uint32_t frame_words_min;  // words of the even frame size code
    uint32_t frame_words;      // of the frame being coded: frame_words_min or one more
    uint32_t bits_written;     // of the frames already sized, less whole seconds
    uint32_t samples_written;  // per channel, likewise
    int32_t rate_shift;        // the sample rate is the A/52 rate >> rate_shift
    int32_t frame_size_code;   // even frmsizecod
    int32_t sample_rate_code;  // fscod
    int32_t audio_coding_mode;  // acmod
    int32_t lfe_on;
    int32_t bitstream_mode;
    int16_t overlap[AC3_MAX_CHANNELS][AC3_BLOCK_SAMPLES];  // previous block's raw samples
    int32_t bandwidth_code[AC3_MAX_CHANNELS];
    int32_t coefficient_count[AC3_MAX_CHANNELS];
    int32_t slow_gain_code;
    int32_t slow_decay_code;
    int32_t fast_decay_code;
    int32_t db_per_bit_code;
    int32_t floor_code;
    Ac3BitAllocationParameters bit_allocation;
    int32_t coarse_snr_offset;  // the search starts from the previous frame's
    int32_t fast_gain_code[AC3_MAX_CHANNELS];
    int32_t fine_snr_offset[AC3_MAX_CHANNELS];
    // Positions in the current 3-level, 5-level and 11-level mantissa groups while bits are counted.
    int32_t groups_of_3_levels;
    int32_t groups_of_5_levels;
    int32_t groups_of_11_levels;
};

// Working arrays of one frame, kept on the caller's stack.
struct Ac3FrameData {
    int32_t coefficients[AC3_BLOCKS][AC3_MAX_CHANNELS][AC3_BLOCK_SAMPLES];
    uint8_t exponents[AC3_BLOCKS][AC3_MAX_CHANNELS][AC3_BLOCK_SAMPLES];
    // As the decoder rebuilds them; a few spare entries take the tail of the last D45 group.
    uint8_t encoded_exponents[AC3_BLOCKS][AC3_MAX_CHANNELS][AC3_BLOCK_SAMPLES + 8];
    int8_t exponent_shift[AC3_BLOCKS][AC3_MAX_CHANNELS];
    Ac3ExponentStrategy strategies[AC3_BLOCKS][AC3_MAX_CHANNELS];
    int32_t exponent_bits;
    int16_t psd[AC3_BLOCKS][AC3_MAX_CHANNELS][AC3_BLOCK_SAMPLES];
    int16_t band_psd[AC3_BLOCKS][AC3_MAX_CHANNELS][AC3_BANDS];
    int16_t mask[AC3_BLOCKS][AC3_MAX_CHANNELS][AC3_BANDS];
    uint8_t bap[AC3_BLOCKS][AC3_MAX_CHANNELS][AC3_BLOCK_SAMPLES];
    uint8_t trial_bap[AC3_BLOCKS][AC3_MAX_CHANNELS][AC3_BLOCK_SAMPLES];
    int32_t fixed_bits;
    int16_t quantised[AC3_MAX_CHANNELS][AC3_BLOCK_SAMPLES];
};

int ac3_encoder_init(CodecSession *session);
// One syncframe from 1536 x channels interleaved samples into frame (room
// bytes, at least the frame's size). Bytes written, or -1.
int ac3_encoder_encode_samples(CodecSession *session, uint8_t *frame, int room, const int16_t *samples);
int ac3_encoder_close(CodecSession *session);

// The transform of 512 windowed, normalised samples into 256 coefficients,
// 32768 x 2^shift times the A/52 analysis transform of a long block.
void ac3_encoder_mdct(const int16_t *input, int32_t *output);
// Windows a block of 512 samples in place and shifts it to the range the
// transform takes; the shift (left, negative for right).
int ac3_encoder_window_and_normalise(int16_t *input);
// Builds the transform tables (also done by every open).
void ac3_encoder_tables_init();
// The window's first half, scaled by 2^15.
extern int16_t ac3_window[AC3_BLOCK_SAMPLES];

// Exponent strategies and coding of one channel of a frame (exposed for tests).
void ac3_encoder_choose_exponent_strategies(const Ac3EncoderState *s, Ac3FrameData *f, int ch);
void ac3_encoder_encode_exponents(const Ac3EncoderState *s, Ac3FrameData *f, int ch);
// Sets frame_words of the next frame and advances the running counts.
void ac3_encoder_choose_frame_size(Ac3EncoderState *s);

// Multiplication and powers modulo the A/52 CRC polynomial.
uint32_t ac3_crc_multiply(uint32_t a, uint32_t b);
uint32_t ac3_crc_power(uint32_t a, uint32_t n);

extern Codec ac3_encoder;
