// A small Apple Lossless encoder for tests, written from Apple's published
// description of the format: the 36-byte configuration box, verbatim frames
// and predicted frames (adaptive FIR prediction, adaptive Rice coding with
// runs of zeros, weighted stereo interlacing).
#pragma once

#include <cstdint>
#include <vector>

namespace alac_test {

struct RiceSettings {
    int history_mult = 40;
    int initial_history = 10;
    int limit = 14;
};

struct FrameOptions {
    bool uncompressed = false;
    bool has_count = false;  // carries the sample count (a short last frame)
    // Predictor of each channel: coefficient count 0..31 (31 integrates),
    // shift, starting coefficients (the rest zero).
    int coefficient_count = 0;
    int prediction_shift = 9;
    std::vector<int16_t> coefficients;
    int rice_modifier = 4;
    int interlace_shift = 0;
    int interlace_weight = 0;
    // Sample count written into the header when has_count, if not negative
    // (a frame that lies about its length).
    int declared_count = -1;
};

// The configuration as a MOV 'alac' box: size, tag, version and flags, then
// the stream values (16-bit samples).
std::vector<uint8_t> config_box(uint32_t frame_length, int channels, uint32_t sample_rate,
                                const RiceSettings &rice = {});

// One frame of n interleaved 16-bit samples of 1 or 2 channels.
std::vector<uint8_t> encode_frame(const int16_t *samples, int n, int channels, const FrameOptions &options,
                                  const RiceSettings &rice = {});

// A predicted mono frame coded from prediction errors given directly, for
// frames whose samples a test states by hand.
std::vector<uint8_t> mono_frame_from_errors(const std::vector<int32_t> &errors, const FrameOptions &options,
                                            const RiceSettings &rice = {});

}  // namespace alac_test
