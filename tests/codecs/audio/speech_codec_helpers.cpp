/*
 * Runs a codec session from opening to release for one test, makes synthetic signals to feed it,
 * and measures how closely decoded samples follow the input. A test opens a Session, checks the
 * stored open result, then passes samples through encode_all and the packets through decode, which
 * appends to the caller's buffer. The signals depend only on their arguments, so a run can be
 * repeated exactly. snr_db closes the path by searching for the decoder's delay before it
 * compares.
 */
#include "codecs/audio/speech_codec_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "support/test_files.h"

namespace speech_test {

// Settings go in before the open call, which is given the filled session; flags are added to those
// the allocation set, the rest replace them. The result is kept, not asserted, so that a test can
// expect a refusal.
Session::Session(const Codec *codec, int rate, int channels, int bit_rate, uint32_t flags, int fixed_quality,
                 int profile)
    : session_(codec_session_alloc_for_type(MediaType::Audio)) {
    session_->sample_rate = rate;
    session_->channels = channels;
    session_->bit_rate = bit_rate;
    session_->flags |= flags;
    session_->fixed_quality = fixed_quality;
    session_->profile = profile;
    result_ = codec_session_open(session_, codec);
}

Session::~Session() {
    // A refused open may leave no codec to close, but the session memory is released in either
    // case.
    if (session_->codec) codec_session_close(session_);
    std::free(session_);
}

int Session::decode(const uint8_t *data, int size, Samples &out) {
    std::vector<int16_t> room(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    int bytes = int(room.size() * 2);
    const int r = codec_session_decode_audio(session_, room.data(), &bytes, data, size);
    if (r >= 0 && bytes > 0) out.insert(out.end(), room.begin(), room.begin() + bytes / 2);
    return r;
}

std::vector<Bytes> Session::encode_all(const Samples &samples, bool drain) {
    std::vector<Bytes> packets;
    const int channels = session_->channels;
    // Interleaved values per call: 160 samples per frame in stereo make 320.
    const size_t frame = size_t(session_->samples_per_frame) * size_t(channels);
    Bytes out(1 << 16);
    size_t at = 0;
    auto take = [&](int n) {
        EXPECT_GE(n, 0);
        if (n > 0) packets.emplace_back(out.begin(), out.begin() + n);
    };
    for (; at + frame <= samples.size(); at += frame)
        take(codec_session_encode_audio(session_, out.data(), int(out.size()), samples.data() + at));
    if (!drain) return packets;
    const bool small_last = session_->codec->capabilities & CodecCapability::SmallLastFrame;
    if (small_last && at < samples.size()) {
        const int whole = session_->samples_per_frame;
        // The frame size is shortened for one call: 400 mono samples at 160 per frame leave 80. It
        // is restored for the drain calls below.
        session_->samples_per_frame = int(samples.size() - at) / channels;
        take(codec_session_encode_audio(session_, out.data(), int(out.size()), samples.data() + at));
        session_->samples_per_frame = whole;
    }
    // A null input asks for held packets. The bound ends the test even if an encoder never runs
    // dry.
    for (int calls = 0; calls < 1000; calls++) {
        const int n = codec_session_encode_audio(session_, out.data(), int(out.size()), nullptr);
        if (n <= 0) break;
        take(n);
    }
    return packets;
}

Samples voice_signal(int rate, int channels, double seconds, uint32_t seed) {
    const size_t n = size_t(rate * seconds);
    Samples s(n * size_t(channels));
    for (int c = 0; c < channels; c++) {
        double phase = 0;
        for (size_t i = 0; i < n; i++) {
            const double t = double(i) / rate;
            const double f0 = (c ? 180.0 : 120.0) * (1 + 0.15 * std::sin(2 * M_PI * 0.7 * t));
            // Phase is summed step by step because the pitch moves; computing it as f0 times t
            // would bend the pitch further as t grows.
            phase += 2 * M_PI * f0 / rate;
            double v = 0;
            for (int h = 1; h <= 12 && h * f0 < rate / 2.2; h++) v += std::sin(h * phase) / h;
            const double envelope = 0.35 + 0.3 * std::sin(2 * M_PI * 3.1 * t + c);
            seed = seed * 1664525u + 1013904223u;
            const double noise = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.02;
            // Cannot overflow: twelve harmonics sum to less than 1.86 and the envelope to at most
            // 0.65, so peaks stay below 14700.
            s[i * size_t(channels) + size_t(c)] = int16_t(std::lround(12000 * (envelope * v + noise)));
        }
    }
    return s;
}

Samples tone_mix(int rate, double seconds) {
    Samples s(size_t(rate * seconds));
    for (size_t i = 0; i < s.size(); i++) {
        const double t = double(i) / rate;
        const double v = std::sin(2 * M_PI * 350 * t) + 0.8 * std::sin(2 * M_PI * 810 * t + 1) +
                         0.6 * std::sin(2 * M_PI * 1330 * t + 2);
        s[i] = int16_t(std::lround(4000 * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) * v));
    }
    return s;
}

Samples read_samples(const std::string &path) {
    const std::vector<uint8_t> b = test_support::read_file(path);
    Samples s(b.size() / 2);
    for (size_t i = 0; i < s.size(); i++) s[i] = int16_t(b[2 * i] | b[2 * i + 1] << 8);
    return s;
}

bool write_samples(const std::string &path, const Samples &samples) {
    std::vector<uint8_t> b(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); i++) {
        b[2 * i] = uint8_t(samples[i]);
        b[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
    }
    return test_support::write_file(path, b);
}

Bytes concat(const std::vector<Bytes> &packets) {
    Bytes all;
    for (const Bytes &p : packets) all.insert(all.end(), p.begin(), p.end());
    return all;
}

double snr_db(const Samples &input, const Samples &decoded, int channels, int max_lag, int *lag) {
    const long frames = long(input.size()) / channels, decoded_frames = long(decoded.size()) / channels;
    // Leaves room for the largest shift, so reading frame i + l stays inside decoded: 16000 frames
    // each way and a limit of 160 compare 15840.
    const long length = std::min(frames, decoded_frames - max_lag);
    // Too short to judge; *lag is left as it was.
    if (length < 1000) return -100;
    auto ratio = [&](int l, long count) {
        double signal = 0, noise = 0;
        for (long i = 0; i < count; i++)
            for (int c = 0; c < channels; c++) {
                const double x = input[size_t(i * channels + c)];
                const double y = decoded[size_t((i + l) * channels + c)];
                signal += x * x;
                noise += (x - y) * (x - y);
            }
        return 10 * std::log10(signal / (noise > 0 ? noise : 1e-9));
    };
    int best_lag = 0;
    double best = -1e9;
    // The delay from a stretch of a few thousand samples, the ratio over all.
    const long probe = std::min(length, 6000L);
    for (int l = 0; l <= max_lag; l++) {
        const double r = ratio(l, probe);
        if (r > best) best = r, best_lag = l;
    }
    if (lag) *lag = best_lag;
    return ratio(best_lag, length);
}

}  // namespace speech_test
