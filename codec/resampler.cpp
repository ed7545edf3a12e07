// The converter around the filter core: keeps each channel's unconsumed input
// between calls and converts between one, two and six interleaved channels.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/resampler.h"
#include "util/common.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Lets interleaved audio arrive in pieces and leave at another rate or channel count. A conversion
// splits or averages the input into one or two single-channel streams, appends them to the samples
// kept from earlier calls, runs the same filter core over each stream and spreads the result over
// the output channels. What the core did not consume moves to the front of the kept buffers. A
// record without a core only mixes channels. Running totals of input and output tell the drain,
// called after the last input, how many samples are still owed.
constexpr int kFilterSize = 16;
// This gives 1024 phases. The core's step, in_rate * 1024, has to fit in int32, so input rates
// above 2097151 Hz are refused.
constexpr int kPhaseBits = 10;
constexpr double kCutoff = 0.8;
constexpr int kRoomSlack = 16;

// The interleaving loops below move four frames per pass, then the rest.

void average_pairs(int16_t *dst, const int16_t *src, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // The sum is formed in int, so two full-scale samples cannot overflow. The shift rounds
        // down: 3 and 4 give 3, -3 and -4 give -4.
        dst[i] = int16_t((src[2 * i] + src[2 * i + 1]) >> 1);
        dst[i + 1] = int16_t((src[2 * i + 2] + src[2 * i + 3]) >> 1);
        dst[i + 2] = int16_t((src[2 * i + 4] + src[2 * i + 5]) >> 1);
        dst[i + 3] = int16_t((src[2 * i + 6] + src[2 * i + 7]) >> 1);
    }
    for (; i < n; ++i) dst[i] = int16_t((src[2 * i] + src[2 * i + 1]) >> 1);
}

void deinterleave(int16_t *left, int16_t *right, const int16_t *src, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        left[i] = src[2 * i];
        right[i] = src[2 * i + 1];
        left[i + 1] = src[2 * i + 2];
        right[i + 1] = src[2 * i + 3];
        left[i + 2] = src[2 * i + 4];
        right[i + 2] = src[2 * i + 5];
        left[i + 3] = src[2 * i + 6];
        right[i + 3] = src[2 * i + 7];
    }
    for (; i < n; ++i) {
        left[i] = src[2 * i];
        right[i] = src[2 * i + 1];
    }
}

// Two output channels from two filtered ones; a mono source passes the same
// buffer twice, which writes every sample twice.
void interleave(int16_t *dst, const int16_t *left, const int16_t *right, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        dst[2 * i] = left[i];
        dst[2 * i + 1] = right[i];
        dst[2 * i + 2] = left[i + 1];
        dst[2 * i + 3] = right[i + 1];
        dst[2 * i + 4] = left[i + 2];
        dst[2 * i + 5] = right[i + 2];
        dst[2 * i + 6] = left[i + 3];
        dst[2 * i + 7] = right[i + 3];
    }
    for (; i < n; ++i) {
        dst[2 * i] = left[i];
        dst[2 * i + 1] = right[i];
    }
}

// Six channels: left, the centre made of both halves (each halved toward
// zero), right, and silence for the remaining three.
// step is the distance between a side's samples (2 for interleaved stereo).
void spread_to_six(int16_t *dst, const int16_t *left, const int16_t *right, int n, int step = 1) {
    for (int i = 0; i < n; ++i) {
        int16_t *frame = dst + size_t(i) * 6;
        const int16_t l = left[size_t(i) * size_t(step)], r = right[size_t(i) * size_t(step)];
        frame[0] = l;
        // Halving before adding loses a unit when both samples are odd: 3 and 5 give 1 + 2 = 3.
        frame[1] = int16_t(l / 2 + r / 2);
        frame[2] = r;
        frame[3] = 0;
        frame[4] = 0;
        frame[5] = 0;
    }
}

// The channel rules of the converter applied to the samples as they are.
void mix_channels(int16_t *out, int out_channels, const int16_t *in, int in_channels, int n) {
    if (n <= 0) return;
    // Input has one or two channels here, so past the equal case a mono output means stereo input
    // and a stereo output means mono input. Stereo to six reads both sides in place, two samples
    // apart.
    if (in_channels == out_channels)
        memcpy(out, in, size_t(n) * size_t(in_channels) * sizeof(int16_t));
    else if (out_channels == 1)
        average_pairs(out, in, n);
    else if (out_channels == 2)
        interleave(out, in, in, n);
    else if (in_channels == 1)
        spread_to_six(out, in, in, n);
    else
        spread_to_six(out, in, in + 1, n, 2);
}

// Both constructors ask this before allocating; the branches that pick a mixing routine rely on no
// other counts getting through.
bool supported_channels(int out_channels, int in_channels) {
    if (in_channels < 1 || in_channels > 2) {
        log_message(nullptr, LogLevel::Error, "resampling of %d input channels is not supported\n", in_channels);
        return false;
    }
    if (out_channels != 1 && out_channels != 2 && out_channels != 6) {
        log_message(nullptr, LogLevel::Error, "resampling into %d output channels is not supported\n", out_channels);
        return false;
    }
    return true;
}

}  // namespace

AudioResampler *audio_channel_mixer_create(int out_channels, int in_channels) {
    if (!supported_channels(out_channels, in_channels)) return nullptr;
    auto *r = static_cast<AudioResampler *>(memory_alloc_zeroed(sizeof(AudioResampler)));
    if (!r) {
        log_message(nullptr, LogLevel::Error, "cannot allocate the audio channel mixer\n");
        return nullptr;
    }
    // The record is zeroed, so core stays null, which is how conversion and drain recognise a
    // mixer. A ratio of 1 makes the output room n + 16.
    r->ratio = 1.0f;
    r->input_channels = in_channels;
    r->output_channels = out_channels;
    r->filtered_channels = 0;
    return r;
}

AudioResampler *audio_resampler_create(int out_channels, int in_channels, int out_rate, int in_rate) {
    if (!supported_channels(out_channels, in_channels)) return nullptr;
    if (out_rate <= 0 || in_rate <= 0) {
        log_message(nullptr, LogLevel::Error, "resampling from %d Hz to %d Hz is not possible\n", in_rate, out_rate);
        return nullptr;
    }
    auto *r = static_cast<AudioResampler *>(memory_alloc_zeroed(sizeof(AudioResampler)));
    if (!r) {
        log_message(nullptr, LogLevel::Error, "cannot allocate the audio resampler\n");
        return nullptr;
    }
    r->ratio = static_cast<float>(double(out_rate) / double(in_rate));
    r->in_rate = in_rate;
    r->out_rate = out_rate;
    r->input_channels = in_channels;
    r->output_channels = out_channels;
    // Only the smaller count is filtered: stereo to mono is averaged first and filtered once, mono
    // to stereo or six is filtered once and spread afterwards.
    r->filtered_channels = in_channels < out_channels ? in_channels : out_channels;
    if (r->filtered_channels > 2) r->filtered_channels = 2;
    r->core = polyphase_resampler_create(out_rate, in_rate, kFilterSize, kPhaseBits, 0, kCutoff);
    if (!r->core) {
        log_message(nullptr, LogLevel::Error, "cannot create the audio resampler from %d Hz to %d Hz\n", in_rate,
                    out_rate);
        memory_free(r);
        return nullptr;
    }
    return r;
}

int audio_resampler_output_room(const AudioResampler *r, int n) {
    if (!r || n < 0) return -1;
    // For 1024 samples from 44100 to 48000 Hz this is about 1114.6, so the room is 1114 + 16 =
    // 1130.
    const double room = double(n) * r->ratio;
    if (!(room < double(INT32_MAX - kRoomSlack))) return -1;
    return int(room) + kRoomSlack;
}

int audio_resampler_convert(AudioResampler *r, int16_t *out, const int16_t *in, int n) {
    if (!r || !out || n < 0 || (n > 0 && !in)) {
        log_message(nullptr, LogLevel::Error, "audio resampler: bad conversion arguments\n");
        return 0;
    }
    const int room = audio_resampler_output_room(r, n);
    // The core takes its input length as an int, and that length includes the kept samples.
    const int64_t total = int64_t(r->kept_count) + n;
    if (room < 0 || total > INT32_MAX) {
        log_message(nullptr, LogLevel::Error, "audio resampler: %d input samples are too many for one call\n", n);
        return 0;
    }
    // A mixer holds nothing back, so it returns before the kept buffers and the totals are
    // touched.
    if (!r->core) {
        mix_channels(out, r->output_channels, in, r->input_channels, n);
        return n;
    }
    const int filtered = r->filtered_channels;
    const bool straight = r->output_channels == 1;

    // All memory is secured before anything changes, so a shortage leaves the
    // kept input as it was and writes nothing. The kept buffers grow into the
    // working inputs; their existing samples stay at the start.
    int16_t *work_out = nullptr;
    if (!straight) {
        work_out = static_cast<int16_t *>(memory_alloc(size_t(room) * size_t(filtered) * sizeof(int16_t)));
        if (!work_out) return 0;
    }
    for (int c = 0; c < filtered; ++c) {
        // The requested size never drops to zero. If the second channel fails after the first has
        // grown, the record stays consistent, because kept_count has not moved.
        void *grown = memory_realloc(r->kept[c], size_t(total > 0 ? total : 1) * sizeof(int16_t));
        if (!grown) {
            memory_free(work_out);
            return 0;
        }
        r->kept[c] = static_cast<int16_t *>(grown);
    }

    const int kept = r->kept_count;
    // New samples go straight behind the kept ones, so the core sees one continuous stream per
    // channel.
    if (r->input_channels == 2 && filtered == 1)
        average_pairs(r->kept[0] + kept, in, n);
    else if (r->input_channels == 1) {
        // in may be null when n is 0.
        if (n > 0) memcpy(r->kept[0] + kept, in, size_t(n) * sizeof(int16_t));
    } else
        deinterleave(r->kept[0] + kept, r->kept[1] + kept, in, n);

    int produced = 0;
    int consumed = 0;
    // Each channel has the same length, room and starting state, so produced and consumed agree
    // and the last values serve for both. Input that the room could not cover stays unconsumed for
    // the next call.
    for (int c = 0; c < filtered; ++c) {
        int16_t *dst = straight ? out : work_out + size_t(c) * size_t(room);
        // Only the last channel moves the core on, so each starts from the same state.
        produced = polyphase_resampler_run(r->core, dst, r->kept[c], &consumed, int(total), room, c == filtered - 1);
    }
    // The core caps consumed at total, so this is never negative. The ranges can overlap, hence
    // memmove.
    const int left_over = int(total) - consumed;
    for (int c = 0; c < filtered; ++c) memmove(r->kept[c], r->kept[c] + consumed, size_t(left_over) * sizeof(int16_t));
    r->kept_count = left_over;

    if (!straight) {
        const int16_t *left = work_out;
        // With one filtered channel both sides read the same buffer.
        const int16_t *right = filtered == 2 ? work_out + room : work_out;
        if (r->output_channels == 2)
            interleave(out, left, right, produced);
        else
            spread_to_six(out, left, right, produced);
    }
    memory_free(work_out);
    r->input_total += n;
    r->output_total += produced;
    return produced;
}

int audio_resampler_drain_room(const AudioResampler *r) {
    if (!r || !r->core) return 0;
    return audio_resampler_output_room(r, r->core->filter_length);
}

int audio_resampler_drain(AudioResampler *r, int16_t *out) {
    if (!r || !r->core || !out || r->in_rate <= 0) return 0;
    // The product is formed in 128 bits because a long stream's total times the rate could exceed
    // 64. For 1000 samples from 48000 to 24000 Hz the target is 500; the 40-tap filter has given
    // 490 if they came in one call, so 10 are wanted.
    const int64_t target = static_cast<int64_t>(static_cast<__int128>(r->input_total) * r->out_rate / r->in_rate);
    const int64_t wanted = target - r->output_total;
    if (wanted <= 0) return 0;
    // A filter's length of silence pushes the held samples past the filter's
    // centre; what the silence itself gives beyond the target is cut.
    const int pad = r->core->filter_length;
    const size_t pad_samples = size_t(pad) * size_t(r->input_channels);
    auto *silence = static_cast<int16_t *>(memory_alloc_zeroed(pad_samples * sizeof(int16_t)));
    if (!silence) return 0;
    const int64_t input_total = r->input_total;
    // Every produced sample is written to out, even those cut from the count below, so out needs
    // the full drain room. In the example 20 are produced and 10 reported.
    const int produced = audio_resampler_convert(r, out, silence, pad);
    memory_free(silence);
    // The conversion counted the silence as input; restoring the total keeps the target tied to
    // the real input.
    r->input_total = input_total;
    const int kept = int(std::min<int64_t>(produced, wanted));
    // Takes back the cut samples: 490 + 20 - 10 = 500, so a second drain finds nothing owed.
    r->output_total += kept - produced;
    return kept;
}

void audio_resampler_free(AudioResampler *r) {
    if (!r) return;
    // A mixer's null core is accepted here.
    polyphase_resampler_free(&r->core);
    memory_free(r->kept[0]);
    memory_free(r->kept[1]);
    memory_free(r);
}
