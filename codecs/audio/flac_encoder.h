// FLAC encoder: blocks of interleaved signed 16-bit samples to FLAC frames.
//
// Setup resolves a compression level (0..12) and the session's overrides,
// picks the block size and puts the 34-byte STREAMINFO body into the
// session's extra data. Each encode call writes one fixed-block-size frame:
// stereo decorrelation chosen by estimate, per channel a constant, verbatim,
// fixed-predictor or LPC subframe with a partitioned Rice residual. A frame
// that comes out too large is written again verbatim.
//
// After every frame the extra data's total sample count, smallest and largest
// frame sizes and MD5 signature describe the frames so far, so that a writer
// can put the finished STREAMINFO back at the start of the file.
#pragma once

#include <cstdint>

#include "codec/bit_writer.h"
#include "util/md5.h"

struct Codec;
struct CodecSession;

inline constexpr int FLAC_ENCODER_MAX_CHANNELS = 8;
inline constexpr int FLAC_ENCODER_MAX_BLOCK = 65535;
inline constexpr int FLAC_ENCODER_MAX_ORDER = 32;
inline constexpr int FLAC_ENCODER_MAX_PARTITION_ORDER = 8;
inline constexpr int FLAC_STREAMINFO_SIZE = 34;

struct FlacSubframeKind {
    enum : int32_t { Constant = 0, Verbatim = 1, Fixed = 8, Lpc = 32 };
};

struct FlacChannelMode {
    enum : int32_t { NotStereo = 0, LeftRight = 1, LeftSide = 8, RightSide = 9, MidSide = 10 };
};

struct FlacOrderMethod {
    enum : int32_t { Estimate = 0, TwoLevel = 1, FourLevel = 2, EightLevel = 3, Search = 4, LogSearch = 5 };
};

struct FlacRiceParams {
    int32_t partition_order;
    int32_t parameters[1 << FLAC_ENCODER_MAX_PARTITION_ORDER];
};

struct FlacSubframe {
    int32_t kind;         // FlacSubframeKind
    int32_t type_code;    // the 6-bit subframe type written
    int32_t sample_bits;  // 16, or 17 for a side channel
    int32_t order;
    int32_t coefficients[FLAC_ENCODER_MAX_ORDER];
    int32_t shift;
    FlacRiceParams rice;
    int32_t samples[FLAC_ENCODER_MAX_BLOCK];
    // Warm-up samples then residuals; the value for Constant, the samples for Verbatim.
    int32_t residual[FLAC_ENCODER_MAX_BLOCK];
};

struct FlacFrame {
    FlacSubframe subframes[FLAC_ENCODER_MAX_CHANNELS];
    int32_t block_size;
    int32_t block_size_code;
    int32_t block_size_value;  // block size - 1 for codes 6 and 7
    int32_t channel_mode;      // FlacChannelMode
};

struct FlacEncoderOptions {
    int32_t compression_level;
    int32_t block_time_ms;
    int32_t lpc_method;  // 0 fixed only, 1 autocorrelation, m >= 2 least squares with m - 1 passes
    int32_t lpc_precision;
    int32_t min_prediction_order;
    int32_t max_prediction_order;
    int32_t prediction_order_method;  // FlacOrderMethod
    int32_t min_partition_order;
    int32_t max_partition_order;
};

struct FlacEncoderState {
    BitWriter writer;
    int32_t channels;
    int32_t channel_code;
    int32_t sample_rate;
    int32_t sample_rate_code;
    int32_t sample_rate_value;
    int32_t block_size;
    int32_t max_frame_size;
    int32_t frame_count;
    FlacFrame frame;
    FlacEncoderOptions options;
    CodecSession *session;
    // What the STREAMINFO in the extra data reports of the frames so far.
    Md5 md5;  // of the samples as the STREAMINFO signature covers them (little-endian 16-bit, interleaved)
    uint64_t total_samples;
    int32_t smallest_frame;
    int32_t largest_frame;
};

extern Codec flac_encoder;

int flac_encoder_setup(CodecSession *s);
int flac_encoder_encode_frame(CodecSession *s, uint8_t *out, int out_size, const int16_t *samples);
int flac_encoder_release(CodecSession *s);

// Chooses the partition order and Rice parameters for residual[order..n-1]
// (the first order entries are warm-up samples) within pmin..pmax, lowered
// as the block size and order require. The estimated bits of the residual
// section; rice receives the choice.
uint32_t flac_encoder_choose_rice_params(const int32_t *residual, int n, int order, int pmin, int pmax,
                                         FlacRiceParams *rice);
// Residual of a fixed predictor of order 0..4.
void flac_encoder_fixed_residual(const int32_t *samples, int n, int order, int32_t *residual);
// Chooses the subframe of one channel; the estimated bits.
uint32_t flac_encoder_analyse_subframe(FlacEncoderState *st, FlacSubframe *sub, int n);
