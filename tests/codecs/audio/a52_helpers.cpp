/*
 * Walks a byte stream syncframe by syncframe, decodes each one with liba52 and collects samples
 * together with counts of what went wrong. Bytes that start no frame are stepped over one at a
 * time. An accepted frame is copied into a zero-padded buffer, has both CRC words checked and is
 * then decoded, and it is recorded even when a check or the decoding fails. The remaining
 * functions work on the result: one measures the noise against a reference, the other reorders
 * channels for comparison with WAV data.
 */
#include "codecs/audio/a52_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" {
#include <a52dec/a52.h>
}

#include "codec/codec_registry.h"
#include "support/test_files.h"
#include "util/crc.h"

namespace {

// The largest syncframe (3840 bytes) and zeros behind it: liba52 reads as
// far as a frame's syntax says, which for a damaged frame is well behind
// its end (every mantissa at 16 bits and the longest skip fields).
constexpr size_t MAX_FRAME = 3840;
constexpr size_t FRAME_ROOM = MAX_FRAME + 32768;

// A CRC run over data and its own check word together leaves 0, so the stored word need not be
// read out. Without the table the check fails, and every frame then counts as a CRC error.
bool crc_checks(const uint8_t *begin, const uint8_t *end) {
    codec_layer_init_tables();
    return crc_table_16 && crc_compute(crc_table_16, 0, begin, size_t(end - begin)) == 0;
}

}  // namespace

int a52_layout_channels(int flags) {
    // Indexed by liba52's layout code: 0 is two independent channels, 8 and 9 are one of those
    // alone, 10 is Dolby stereo. Flags of 7 with the LFE bit give 5 + 1 = 6.
    static constexpr int full_bandwidth[16] = {2, 1, 2, 3, 3, 4, 4, 5, 1, 1, 2, 0, 0, 0, 0, 0};
    return full_bandwidth[flags & A52_LAYOUT_MASK] + ((flags & A52_LAYOUT_LFE) ? 1 : 0);
}

A52Decoding a52_decode(const uint8_t *data, size_t size, const A52DecodeOptions &options) {
    A52Decoding result;
    a52_state_t *state = a52_init(0);
    if (!state) return result;
    sample_t *planes = a52_samples(state);
    std::vector<uint8_t> frame(FRAME_ROOM, 0);
    std::vector<float> block;
    size_t at = 0;
    bool skipping = false;
    // a52_syncinfo looks at 7 bytes, so a shorter tail cannot be tested and is counted after the
    // loop.
    while (at + 7 <= size) {
        if (options.max_frames && int(result.frames.size()) >= options.max_frames) break;
        std::memcpy(frame.data(), data + at, 7);
        int flags = 0, rate = 0, bit_rate = 0;
        const int n = a52_syncinfo(frame.data(), &flags, &rate, &bit_rate);
        if (n <= 0 || size_t(n) > MAX_FRAME) {
            // Only the first bad byte of a run counts as a loss: three garbage bytes give one sync
            // loss and three skipped bytes.
            if (!skipping) ++result.sync_losses;
            skipping = true;
            ++result.skipped_bytes;
            ++at;
            continue;
        }
        // Leaves before skipping is cleared, so a cut-off frame right behind garbage belongs to
        // the same loss.
        if (at + size_t(n) > size) break;  // cut off: counted below
        skipping = false;
        std::memcpy(frame.data(), data + at, size_t(n));
        // Clears what a longer earlier frame left behind, so that reading past this frame's end
        // meets zeros and not old data.
        std::memset(frame.data() + n, 0, FRAME_ROOM - size_t(n));

        A52FrameInfo info;
        info.offset = at;
        info.size = n;
        info.flags = flags;
        info.sample_rate = rate;
        info.bit_rate = bit_rate;
        const size_t words = size_t(n) / 2;
        // Five eighths of the frame, computed in 16-bit words as 1/2 + 1/8, then turned into
        // bytes. A 768-byte frame has 384 words: 192 + 48 = 240 words, or 480 bytes.
        const size_t five_eighths = 2 * ((words >> 1) + (words >> 3));
        // The first CRC does not cover the syncword, hence the start at byte 2.
        info.crc1_ok = crc_checks(frame.data() + 2, frame.data() + five_eighths);
        info.crc2_ok = crc_checks(frame.data() + five_eighths, frame.data() + n);
        if (!info.crc1_ok || !info.crc2_ok) ++result.crc_errors;
        if (result.frames.empty()) {
            result.sample_rate = rate;
            result.bit_rate = bit_rate;
            result.stream_channels = a52_layout_channels(flags);
        }

        int layout = options.layout < 0 ? (flags | A52_LAYOUT_ADJUST_LEVEL) : options.layout;
        sample_t level = 1;
        // With a bias of 384 every sample from -1 to 1 lands where floats
        // step by 2^-15: the library's own rounding to 16 bits.
        const sample_t bias = 384;
        // layout goes in as the request and comes back as what liba52 will really put out, so the
        // channel count may only be taken from it after this call.
        bool ok = a52_frame(state, frame.data(), &layout, &level, bias) == 0;
        int channels = options.channels ? options.channels : a52_layout_channels(layout);
        if (ok && result.channels == 0) result.channels = channels;
        // A frame whose layout gives another channel count than the first
        // cannot join the interleaved output.
        if (ok && channels != result.channels) ok = false;
        block.assign(size_t(6 * 256 * channels), 0.0f);
        // Each a52_block call overwrites the planes, so a block has to be copied out before the
        // next one is decoded.
        for (int b = 0; ok && b < 6; ++b) {
            if (a52_block(state) != 0) {
                ok = false;
                break;
            }
            for (int i = 0; i < 256; ++i) {
                for (int ch = 0; ch < channels; ++ch) {
                    // Plane ch starts at ch * 256. In stereo, block 1, sample 0, channel 1 goes to
                    // (256 + 0) * 2 + 1 = 513.
                    block[size_t((b * 256 + i) * channels + ch)] = float(planes[ch * 256 + i] - bias);
                }
            }
        }
        info.decode_ok = ok;
        // A frame is added whole or not at all: if block 4 fails, the blocks before it are dropped
        // too, and the output stays a multiple of 1536 periods.
        if (ok) {
            result.samples.insert(result.samples.end(), block.begin(), block.end());
        } else {
            ++result.decode_errors;
        }
        result.frames.push_back(info);
        at += size_t(n);
    }
    // Whatever is left over is a loss, unless decoding stopped because max_frames was reached.
    if (at < size && !(options.max_frames && int(result.frames.size()) >= options.max_frames)) {
        if (!skipping) ++result.sync_losses;
        result.skipped_bytes += size - at;
    }
    a52_free(state);

    result.samples16.resize(result.samples.size());
    for (size_t i = 0; i < result.samples.size(); ++i) {
        const float v = result.samples[i] * 32768.0f;
        // The bias has already rounded the samples to steps of 1/32768, so the cast to int cuts
        // nothing off. A sample of 1.0 becomes 32768 and is clipped to 32767.
        result.samples16[i] = int16_t(v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : int(v));
    }
    return result;
}

A52Decoding a52_decode_file(const std::string &path, const A52DecodeOptions &options) {
    const std::vector<uint8_t> bytes = test_support::read_file(path);
    return a52_decode(bytes.data(), bytes.size(), options);
}

double a52_snr_db(const std::vector<float> &reference, const std::vector<float> &decoded, int channels,
                  int delay) {
    if (channels <= 0 || delay < 0) return 0;
    const size_t ref_periods = reference.size() / size_t(channels);
    const size_t dec_periods = decoded.size() / size_t(channels);
    // Also keeps the unsigned subtraction below from wrapping around.
    if (dec_periods <= size_t(delay)) return 0;
    const size_t periods = std::min(ref_periods, dec_periods - size_t(delay));
    double signal = 0, noise = 0;
    for (size_t i = 0; i < periods * size_t(channels); ++i) {
        const double r = reference[i];
        // delay counts periods, so it is scaled by the channels: 256 periods of stereo are 512
        // samples.
        const double d = decoded[i + size_t(delay) * size_t(channels)];
        signal += r * r;
        noise += (r - d) * (r - d);
    }
    // A silent reference gives 0 even if the decoded signal is silent too. An exact match gives
    // 200 in place of a division by zero.
    if (signal == 0) return 0;
    if (noise == 0) return 200;
    return 10.0 * std::log10(signal / noise);
}

std::vector<int16_t> a52_in_wav_order(const std::vector<int16_t> &samples, int flags) {
    // For each coding mode, with and without LFE: the liba52 plane of each
    // WAV channel.
    static const std::vector<int> order[8][2] = {
        {{0, 1}, {1, 2, 0}},                   // 1+1
        {{0}, {1, 0}},                         // C
        {{0, 1}, {1, 2, 0}},                   // L R
        {{0, 2, 1}, {1, 3, 2, 0}},             // L C R
        {{0, 1, 2}, {1, 2, 0, 3}},             // L R S
        {{0, 2, 1, 3}, {1, 3, 2, 0, 4}},       // L C R S
        {{0, 1, 2, 3}, {1, 2, 0, 3, 4}},       // L R SL SR
        {{0, 2, 1, 3, 4}, {1, 3, 2, 0, 4, 5}}, // L C R SL SR
    };
    // flags must describe the layout the samples were decoded in, since the length of this list is
    // taken as their channel count.
    const std::vector<int> &plane = order[flags & 7][(flags & A52_LAYOUT_LFE) ? 1 : 0];
    const size_t channels = plane.size();
    std::vector<int16_t> out(samples.size());
    // For L C R SL SR with LFE, out[3] takes plane 0, the LFE. Samples of an incomplete last
    // period are not copied and stay 0.
    for (size_t i = 0; i + channels <= samples.size(); i += channels)
        for (size_t k = 0; k < channels; k++) out[i + k] = samples[i + size_t(plane[k])];
    return out;
}
