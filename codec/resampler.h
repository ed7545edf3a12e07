// Audio resampling of 16-bit samples: a polyphase windowed-sinc filter core
// that converts one channel, and a converter around it that keeps unconsumed
// input between calls and converts between 1, 2 and 6 interleaved channels.
#pragma once

#include <cstdint>

// Positions and steps: the position in the input is index / phases samples
// plus fraction / (phases * source_step); a step is the advance per output
// sample in units of 1 / (phases * source_step) of an input sample, so the
// ideal step is in_rate * phases and source_step is out_rate.
struct PolyphaseResampler {
    int16_t *filter_bank;   // filter_length * (phases + 1) taps; the last row is row 0 shifted by one tap
    int32_t filter_length;  // taps per phase
    int32_t ideal_step;
    int32_t step;      // current step (differs from ideal_step while compensating)
    int32_t index;     // position in 1/phases of a sample, negative before the first sample
    int32_t fraction;  // remainder of the position, 0 <= fraction < source_step
    int32_t source_step;
    int32_t compensation_distance;  // outputs still to produce at the compensated step; 0 when none
    int32_t phase_bits;
    int32_t phase_mask;  // phases - 1
    int32_t linear;      // interpolate between neighbouring phases
};

struct AudioResampler {
    PolyphaseResampler *core;
    int16_t *kept[2];           // unconsumed input of each filtered channel
    int32_t kept_count;         // samples kept per channel
    float ratio;                // out_rate / in_rate
    int32_t input_channels;     // 1 or 2
    int32_t output_channels;    // 1, 2 or 6
    int32_t filtered_channels;  // min(input, output), at most 2
    int32_t in_rate;
    int32_t out_rate;
    int64_t input_total;   // samples per channel taken in, for the drain's target
    int64_t output_total;  // samples per channel given out
};

// Null (after an error message) for input channels other than 1 or 2, output
// channels other than 1, 2 or 6, rates <= 0, rates the filter core cannot
// represent, or when memory is short.
AudioResampler *audio_resampler_create(int out_channels, int in_channels, int out_rate, int in_rate);

// A converter of the channel count alone, with the same channel rules and no
// filter: every sample is copied or mixed as it is, none is delayed or held
// back (core is null). Null after an error message for unsupported counts.
AudioResampler *audio_channel_mixer_create(int out_channels, int in_channels);

// Converts n samples per channel of interleaved input. out must hold
// audio_resampler_output_room(r, n) samples per output channel. Returns the
// output samples per channel; 0 with nothing written (and the kept input
// unchanged) for a bad argument or when memory is short.
int audio_resampler_convert(AudioResampler *r, int16_t *out, const int16_t *in, int n);

// (int)(n * ratio) + 16: the output room per channel one call with n input
// samples per channel may use; -1 when n is negative or the room exceeds int.
int audio_resampler_output_room(const AudioResampler *r, int n);

// At the end of the input: gives out what the filter still holds (the
// input's last half filter), so the output lasts as long as the input at the
// new rate. out must hold audio_resampler_drain_room(r) samples per output
// channel. Returns the output samples per channel, 0 when there is nothing
// left or r only mixes channels.
int audio_resampler_drain(AudioResampler *r, int16_t *out);
int audio_resampler_drain_room(const AudioResampler *r);

// Frees the core, the kept samples and the record. Null allowed.
void audio_resampler_free(AudioResampler *r);

// Null for rates <= 0, phase_bits outside 0..16, a cutoff that is not
// positive, or a filter bank, step or position that does not fit.
PolyphaseResampler *polyphase_resampler_create(int out_rate, int in_rate, int filter_size, int phase_bits, int linear,
                                               double cutoff);

// Fills phases rows of taps coefficients: a sinc of bandwidth factor (limited
// to 1) shifted by p / phases for row p, under a Kaiser window of parameter
// window when window >= 2, each row normalised to sum to scale.
void polyphase_filter_build(int16_t *bank, double factor, int taps, int phases, int scale, int window);

// Produces at most dst_room outputs from src[0..src_size). *consumed gets the
// input samples no later call needs. With update the core keeps the new
// position and compensation state; without it the core is left unchanged, so
// several channels can be run from the same state. Returns the output count.
int polyphase_resampler_run(PolyphaseResampler *r, int16_t *dst, const int16_t *src, int *consumed, int src_size,
                            int dst_room, int update);

// Spreads sample_delta extra outputs (fewer for a negative delta) over the
// next distance outputs by lowering the step to
// ideal_step - ideal_step * sample_delta / distance. Returns 0, or
// ResultCode::Invalid with the core unchanged when distance <= 0 or the step
// would not stay positive and within int.
int polyphase_resampler_set_compensation(PolyphaseResampler *r, int sample_delta, int distance);

// Frees the bank and the core and clears *r. Null (or a null *r) allowed.
void polyphase_resampler_free(PolyphaseResampler **r);
