#include "codecs/audio/ac3_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/a52_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

class Encoder {
public:
    Encoder(int rate, int channels, int bit_rate) : session_(codec_session_alloc_for_type(MediaType::Audio)) {
        session_->sample_rate = rate;
        session_->channels = channels;
        session_->bit_rate = bit_rate;
        result_ = codec_session_open(session_, &ac3_encoder);
    }
    ~Encoder() {
        if (session_->codec) codec_session_close(session_);
        std::free(session_);
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;
    int open_result() const { return result_; }
    CodecSession *get() { return session_; }
    Ac3EncoderState *state() { return static_cast<Ac3EncoderState *>(session_->private_state); }
    // Every whole frame of the samples, concatenated; failed frames are counted.
    Bytes encode_all(const Samples &samples, int *failures = nullptr) {
        Bytes stream;
        const size_t frame = size_t(AC3_SAMPLES_PER_FRAME) * size_t(session_->channels);
        Bytes out(AC3_MAX_FRAME_BYTES);
        for (size_t at = 0; at + frame <= samples.size(); at += frame) {
            const int n = codec_session_encode_audio(session_, out.data(), int(out.size()), samples.data() + at);
            if (n <= 0) {
                if (failures) ++*failures;
                continue;
            }
            stream.insert(stream.end(), out.begin(), out.begin() + n);
        }
        return stream;
    }

private:
    CodecSession *session_;
    int result_;
};

// The input channel (WAV order: L R C LFE, then the surrounds) that each
// coded channel (A/52 order: L C R, the surrounds, the LFE last) comes from.
constexpr int input_of_coded[6][6] = {
    {0}, {0, 1}, {0, 2, 1}, {0, 1, 2, 3}, {0, 2, 1, 3, 4}, {0, 2, 1, 4, 5, 3},
};

// A music-like signal per channel: a few partials of a note that changes
// every 0.4 s, with vibrato, a decaying envelope and a little noise; every
// coded channel plays other notes. With six channels the LFE carries a low
// hum only.
Samples music(int rate, int channels, double seconds, double peak = 0.35) {
    const size_t periods = size_t(seconds * rate);
    Samples out(periods * size_t(channels));
    uint32_t seed = 12345;
    for (int ch = 0; ch < channels; ch++) {
        const int input_ch = input_of_coded[channels - 1][ch];
        double phase[6] = {};
        for (size_t i = 0; i < periods; i++) {
            const double t = double(i) / rate;
            const int note = int(t / 0.4);
            double v = 0.0;
            if (channels == 6 && ch == 5) {
                v = 0.8 * std::sin(2 * M_PI * 55.0 * t) + 0.2 * std::sin(2 * M_PI * 82.0 * t);
            } else {
                const double f0 = 110.0 * std::pow(2.0, ((note * 5 + ch * 7) % 24) / 12.0);
                const double vibrato = 1.0 + 0.004 * std::sin(2 * M_PI * 5.5 * t);
                const double envelope = 0.3 + 0.7 * std::exp(-3.0 * (t - note * 0.4));
                for (int h = 1; h <= 6; h++) {
                    phase[h - 1] += 2 * M_PI * f0 * h * vibrato / rate;
                    v += envelope * std::sin(phase[h - 1]) / h;
                }
                v *= 0.45;
                seed = seed * 1664525u + 1013904223u;
                v += 0.01 * (double(int32_t(seed >> 8) - (1 << 23)) / (1 << 23));
            }
            out[i * size_t(channels) + size_t(input_ch)] =
                int16_t(std::lround(std::clamp(v * peak, -1.0, 1.0) * 32767.0));
        }
    }
    return out;
}

// The input as liba52 orders its planes: the LFE first, then the coded
// channels.
std::vector<float> as_decoder_order(const Samples &in, int channels) {
    std::vector<float> out(in.size());
    const size_t periods = in.size() / size_t(channels);
    for (size_t i = 0; i < periods; i++)
        for (int c = 0; c < channels; c++) {
            const int coded = channels == 6 ? (c == 0 ? 5 : c - 1) : c;
            const int from = input_of_coded[channels - 1][coded];
            out[i * size_t(channels) + size_t(c)] = float(in[i * size_t(channels) + size_t(from)]) / 32768.0f;
        }
    return out;
}

// Input period i comes out of the decoder at period i + 256.
constexpr int DELAY = 256;

struct RoundTrip {
    A52Decoding decoding;
    size_t bytes = 0;
    size_t input_periods = 0;
    int failures = 0;
    double snr = 0.0;
};

RoundTrip round_trip(int rate, int channels, int kbps, const Samples &input) {
    RoundTrip r;
    Encoder enc(rate, channels, kbps * 1000);
    EXPECT_EQ(enc.open_result(), 0) << rate << " Hz " << channels << " ch " << kbps << " kbit/s";
    if (enc.open_result() != 0) return r;
    const Bytes stream = enc.encode_all(input, &r.failures);
    r.bytes = stream.size();
    r.input_periods = input.size() / size_t(channels);
    r.decoding = a52_decode(stream);
    if (r.decoding.channels == channels)
        r.snr = a52_snr_db(as_decoder_order(input, channels), r.decoding.samples, channels, DELAY);
    return r;
}

const int kRates[] = {48000, 44100, 32000};
const int kChannelCounts[] = {1, 2, 6};
const int kBitRates[] = {96, 112, 128, 160, 192, 224, 256, 320, 384, 448};

// Every rate, channel count (1/0, 2/0, 3/2 with LFE) and bit rate from 96 to
// 448 kbit/s: liba52 finds every frame in sync, with both CRCs right and the
// stream's rate, bit rate and channels.
TEST(Ac3EncoderRoundTripTest, EveryRateChannelCountAndBitRateIsInSyncWithGoodCrcs) {
    for (int rate : kRates) {
        for (int channels : kChannelCounts) {
            const Samples input = music(rate, channels, 1.0);
            for (int kbps : kBitRates) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " channels, " << kbps << " kbit/s");
                const RoundTrip r = round_trip(rate, channels, kbps, input);
                EXPECT_EQ(r.failures, 0);
                const A52Decoding &d = r.decoding;
                EXPECT_EQ(d.sync_losses, 0);
                EXPECT_EQ(d.skipped_bytes, 0u);
                EXPECT_EQ(d.crc_errors, 0);
                EXPECT_EQ(d.sample_rate, rate);
                EXPECT_EQ(d.bit_rate, kbps * 1000);
                EXPECT_EQ(d.stream_channels, channels);
                EXPECT_EQ(d.frames.size(), r.input_periods / AC3_SAMPLES_PER_FRAME);
            }
        }
    }
}

// The same table decoded to samples: every frame decodes, to as many samples
// as went in, and the sound comes back (the figures are printed). Then the
// lowest bit rates with many channels, whose frames cannot hold a new set of
// full-band exponents and need the narrower band or the smallest offsets.
TEST(Ac3EncoderRoundTripTest, EveryRateChannelCountAndBitRateDecodesInLiba52) {
    struct Case {
        int rate, channels, kbps;
    };
    std::vector<Case> cases;
    for (int rate : kRates)
        for (int channels : kChannelCounts)
            for (int kbps : kBitRates) cases.push_back({rate, channels, kbps});
    for (int rate : kRates)
        for (int channels : {3, 4, 5, 6})
            for (int kbps : {32, 48, 64}) cases.push_back({rate, channels, kbps});
    int last_rate = 0, last_channels = 0;
    Samples input;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << c.kbps << " kbit/s");
        if (c.rate != last_rate || c.channels != last_channels) input = music(c.rate, c.channels, 2.0);
        last_rate = c.rate;
        last_channels = c.channels;
        const RoundTrip r = round_trip(c.rate, c.channels, c.kbps, input);
        EXPECT_EQ(r.failures, 0);
        const A52Decoding &d = r.decoding;
        EXPECT_TRUE(d.clean()) << "sync losses " << d.sync_losses << ", CRC errors " << d.crc_errors
                               << ", decode errors " << d.decode_errors;
        EXPECT_EQ(d.periods(), r.input_periods / AC3_SAMPLES_PER_FRAME * AC3_SAMPLES_PER_FRAME);
        // What a channel's share of the rate can give this signal.
        const int share = c.kbps / (c.channels == 6 ? 5 : c.channels);
        const double floor_db = share >= 90 ? 20.0 : share >= 45 ? 12.0 : share >= 25 ? 5.0 : -100.0;
        EXPECT_GE(r.snr, floor_db);
        std::printf("ac3 %5d Hz %d ch %3d kbit/s: SNR %5.1f dB\n", c.rate, c.channels, c.kbps, r.snr);
    }
}

// Loud input: full-scale and clipped blocks are coded as well as others.
TEST(Ac3EncoderRoundTripTest, LoudInputDecodesCleanly) {
    enum Kind { Music, Square };
    struct Case {
        const char *name;
        Kind kind;
        double peak;
    };
    const Case cases[] = {{"music at full scale", Music, 1.0},
                          {"clipped music", Music, 2.5},
                          {"square", Square, 1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Samples input;
        if (c.kind == Music) {
            input = music(48000, 2, 1.0, c.peak);
        } else {
            input.assign(size_t(48000) * 2, 0);
            for (size_t i = 0; i < input.size() / 2; i++) {
                const int16_t v = (i / 37) % 2 ? 32767 : -32768;
                input[2 * i] = v;
                input[2 * i + 1] = int16_t(-v - 1);
            }
        }
        const RoundTrip r = round_trip(48000, 2, 448, input);
        EXPECT_TRUE(r.decoding.clean());
        EXPECT_GE(r.snr, 20.0);
        std::printf("ac3 %s, 448 kbit/s stereo: SNR %.1f dB\n", c.name, r.snr);
    }
}

// At 44.1 kHz and its halves a nominal frame is a fraction of a word short:
// frames one word longer (odd frame size code) keep the rate exact.
TEST(Ac3EncoderFrameSizeTest, LongRunRateIsTheNominalRate) {
    struct Case {
        int rate, kbps;
    };
    const Case cases[] = {{44100, 192}, {44100, 32}, {44100, 640}, {22050, 96}, {48000, 192}, {32000, 448}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.kbps << " kbit/s");
        Encoder enc(c.rate, 1, c.kbps * 1000);
        ASSERT_EQ(enc.open_result(), 0);
        const int frames = 400;
        uint64_t bits = 0;
        int longer = 0;
        for (int i = 0; i < frames; i++) {
            ac3_encoder_choose_frame_size(enc.state());
            bits += 16 * enc.state()->frame_words;
            if (enc.state()->frame_words != enc.state()->frame_words_min) ++longer;
            // Ahead of the nominal rate by less than one word, never behind by a frame's worth.
            const double exact = double(c.kbps) * 1000.0 * (i + 1) * AC3_SAMPLES_PER_FRAME / c.rate;
            ASSERT_LT(std::fabs(double(bits) - exact), 16.0 + 1e-6) << "frame " << i;
        }
        if (c.rate == 48000 || c.rate == 32000) EXPECT_EQ(longer, 0);
        else EXPECT_GT(longer, 0);
    }
    // liba52 sees the longer frames too (odd frame size code), and all of them pass.
    const Samples input = music(44100, 2, 2.0);
    const RoundTrip r = round_trip(44100, 2, 192, input);
    EXPECT_EQ(r.decoding.sync_losses, 0);
    EXPECT_EQ(r.decoding.crc_errors, 0);
    int sizes[2] = {0, 0};
    for (const A52FrameInfo &f : r.decoding.frames) {
        ASSERT_TRUE(f.size == 834 || f.size == 836) << f.size;
        sizes[f.size == 836]++;
    }
    EXPECT_GT(sizes[0], 0);
    EXPECT_GT(sizes[1], 0);
    const double exact = 192000.0 / 8 * double(r.decoding.frames.size()) * AC3_SAMPLES_PER_FRAME / 44100;
    EXPECT_LT(std::fabs(double(r.bytes) - exact), 2.0 + 1e-6);
}

// Settings AC-3 cannot carry are refused when the encoder opens.
TEST(Ac3EncoderInitTest, RefusesWhatAc3CannotCarry) {
    struct Case {
        int rate, channels, bit_rate;
        bool accepted;
    };
    const Case cases[] = {
        {48000, 0, 192000, false},  {48000, 7, 192000, false},  {96000, 2, 192000, false},
        {44100, 2, 36000, false},   {48000, 2, 191999, false},  {48000, 2, 192999, true},
        {22050, 2, 96000, true},    {22050, 2, 192000, true},   {22050, 2, 640000, false},
        {8000, 1, 8000, true},      {48000, 6, 640000, true},   {48000, 2, 0, false},
        {-48000, 2, 192000, false}, {48000, 2, -192000, false}, {11025, 1, 160000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch " << c.bit_rate << " bit/s");
        Encoder enc(c.rate, c.channels, c.bit_rate);
        EXPECT_EQ(enc.open_result() == 0, c.accepted);
    }
}

// The transform against the A/52 analysis formula evaluated in double precision.
TEST(Ac3EncoderTransformTest, MatchesTheAnalysisFormula) {
    ac3_encoder_tables_init();
    uint32_t seed = 99;
    for (int trial = 0; trial < 8; trial++) {
        int16_t x[512];
        // Normalised blocks reach 14 bits of magnitude: noise, a tone, and the extremes.
        for (int n = 0; n < 512; n++) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 18) - 8192;
            switch (trial % 4) {
            case 0: x[n] = int16_t(noise * 2 - 1); break;
            case 1: x[n] = int16_t(16383 * std::sin(2 * M_PI * (trial + 3.3) * n / 512.0)); break;
            case 2: x[n] = int16_t((n / 3) % 2 ? 16383 : -16383); break;
            default: x[n] = int16_t(((n * 7) % 11 < 5) ? 16383 : -16384); break;
            }
        }
        int32_t out[256];
        ac3_encoder_mdct(x, out);
        double worst = 0.0, peak = 0.0;
        for (int k = 0; k < 256; k++) {
            double sum = 0.0;
            for (int n = 0; n < 512; n++)
                sum += x[n] / 32768.0 * std::cos(2 * M_PI * (2 * n + 1 + 256) * (2 * k + 1) / 2048.0);
            const double expected = -2.0 / 512.0 * sum * 32768.0;
            worst = std::max(worst, std::fabs(out[k] - expected));
            peak = std::max(peak, std::fabs(expected));
        }
        // Seven halving stages with 16-bit stores: a few units of error.
        EXPECT_LT(worst, 8.0) << "trial " << trial << ", peak " << peak;
    }
}

// Windowed and normalised blocks, the worst the rotation before the FFT can
// meet: for rotation 80 (angle near 0.31 pi, where the two products add up
// to 1.39 times their inputs) the four samples it combines (32, 223, 288 and
// 479) all reach the largest normalised magnitude with the signs that add
// up. The transform still matches the formula: once, blocks were normalised
// to the full 16 bits and this block's rotated value wrapped around.
TEST(Ac3EncoderTransformTest, NormalisedWorstCaseBlocksDoNotWrap) {
    ac3_encoder_tables_init();
    const int p = 32, q = 223;
    const double wp = ac3_window[p] / 32768.0, wq = ac3_window[q] / 32768.0;
    // Amplitudes just below a power of two after the window: the largest normalised values.
    for (int top : {7, 8, 9}) {
        SCOPED_TRACE(top);
        const int big = int(0.99 * (1 << top) / wp);
        const int small = int(big * wp / wq);
        ASSERT_LE(big, 32767);
        int16_t x[512] = {};
        x[p] = int16_t(big);  // previous block
        x[q] = int16_t(-small);
        x[256 + p] = int16_t(-small);  // this block
        x[256 + q] = int16_t(-big);
        int16_t block[512];
        std::memcpy(block, x, sizeof(x));
        const int shift = ac3_encoder_window_and_normalise(block);
        int32_t out[256];
        ac3_encoder_mdct(block, out);
        double worst = 0.0, peak = 0.0;
        for (int k = 0; k < 256; k++) {
            double sum = 0.0;
            for (int n = 0; n < 512; n++) {
                const double w = (n < 256 ? ac3_window[n] : ac3_window[511 - n]) / 32768.0;
                sum += x[n] * w / 32768.0 * std::cos(2 * M_PI * (2 * n + 1 + 256) * (2 * k + 1) / 2048.0);
            }
            const double expected = -2.0 / 512.0 * sum * 32768.0 * std::pow(2.0, shift);
            worst = std::max(worst, std::fabs(out[k] - expected));
            peak = std::max(peak, std::fabs(expected));
        }
        // The 16-bit window and stores leave a few units of error; a wrapped value leaves hundreds.
        EXPECT_LT(worst, 8.0 + 0.02 * peak) << "shift " << shift;
    }
}

// Exponent strategies follow how much the exponents change from block to block.
TEST(Ac3EncoderExponentTest, StrategiesFollowTheChangesAndCodedExponentsOnlyFall) {
    Encoder enc(48000, 6, 448000);
    ASSERT_EQ(enc.open_result(), 0);
    struct Case {
        const char *changes;  // per block after the first: '1' new exponents
        const char *expected;  // strategies of a full-bandwidth channel: 0 reuse, 1 D15, 2 D25, 3 D45
    };
    const Case cases[] = {
        {"00000", "100000"}, {"11111", "333333"}, {"00100", "200200"}, {"00010", "100020"}, {"10000", "310000"},
    };
    static Ac3FrameData f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.changes);
        for (int ch : {0, 5}) {
            for (int b = 0; b < AC3_BLOCKS; b++) {
                const bool fresh = b > 0 && c.changes[b - 1] == '1';
                for (int k = 0; k < 256; k++) {
                    const int prev = b ? f.exponents[b - 1][ch][k] : (k * 5) % 25;
                    // 1001 changes of one step, or exactly 1000.
                    f.exponents[b][ch][k] = uint8_t(fresh ? (prev == 24 ? 20 : prev + (k % 2 ? 3 : 5)) % 25 : prev);
                }
            }
            ac3_encoder_choose_exponent_strategies(enc.state(), &f, ch);
            for (int b = 0; b < AC3_BLOCKS; b++) {
                const int want = ch == 5 ? (c.expected[b] == '0' ? 0 : 1) : c.expected[b] - '0';
                EXPECT_EQ(int(f.strategies[b][ch]), want) << "channel " << ch << " block " << b;
            }
            uint8_t raw[AC3_BLOCKS][256];
            for (int b = 0; b < AC3_BLOCKS; b++) std::memcpy(raw[b], f.exponents[b][ch], 256);
            f.exponent_bits = 0;
            ac3_encoder_encode_exponents(enc.state(), &f, ch);
            const int n = enc.state()->coefficient_count[ch];
            for (int b = 0; b < AC3_BLOCKS; b++) {
                EXPECT_LE(f.encoded_exponents[b][ch][0], 15);
                for (int k = 0; k < n; k++) {
                    ASSERT_LE(f.encoded_exponents[b][ch][k], raw[b][k]) << "block " << b << " bin " << k;
                    if (k) {
                        ASSERT_LE(std::abs(f.encoded_exponents[b][ch][k] - f.encoded_exponents[b][ch][k - 1]), 2);
                    }
                }
            }
        }
    }
}

// An exponent difference sum of exactly 1000 keeps the exponents; 1001 sends new ones.
TEST(Ac3EncoderExponentTest, ThresholdOfNewExponents) {
    Encoder enc(48000, 1, 192000);
    ASSERT_EQ(enc.open_result(), 0);
    static Ac3FrameData f;
    for (int total : {1000, 1001}) {
        for (int b = 0; b < AC3_BLOCKS; b++)
            for (int k = 0; k < 256; k++) f.exponents[b][0][k] = 10;
        // Block 1 differs by total steps spread over the bins.
        for (int k = 0, left = total; left > 0; k++) {
            const int step = std::min(left, 4);
            f.exponents[1][0][k] = uint8_t(10 + step);
            left -= step;
        }
        for (int b = 2; b < AC3_BLOCKS; b++) std::memcpy(f.exponents[b][0], f.exponents[1][0], 256);
        ac3_encoder_choose_exponent_strategies(enc.state(), &f, 0);
        EXPECT_EQ(f.strategies[1][0] != Ac3ExponentStrategy::Reuse, total > 1000) << total;
    }
}

// Arithmetic modulo the CRC polynomial: x times its inverse is 1, and the
// multiplication agrees with repeated multiplication by x.
TEST(Ac3EncoderCrcTest, InverseOfXAndPowers) {
    EXPECT_EQ(ac3_crc_multiply(0xC002, 2), 1u);
    uint32_t p = 1;
    for (uint32_t n = 0; n < 40; n++) {
        EXPECT_EQ(ac3_crc_power(2, n), p) << n;
        p = ac3_crc_multiply(p, 2);
    }
    EXPECT_EQ(ac3_crc_multiply(ac3_crc_power(0xC002, 1000), ac3_crc_power(2, 1000)), 1u);
}

}  // namespace
