// Apple Lossless frames made by the test-side encoder (from Apple's published
// format) over sox-generated signals must decode to exactly those samples;
// frames whose samples are stated by hand check the predictor and the Rice
// code on their own; damaged and lying frames are refused or clipped without
// writing outside the output or the decoder's arrays.
#include "codecs/audio/alac_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/alac_helpers.h"
#include "codecs/codec_list.h"
#include "support/test_files.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;
using alac_test::FrameOptions;
using alac_test::RiceSettings;

// An open decoder session over a configuration.
class Decoder {
public:
    Decoder(const Bytes &config, int channels, int bits_per_sample = 16) : config_(config) {
        codec_layer_register_all();
        s_ = codec_session_alloc_for_type(MediaType::Audio);
        s_->channels = channels;
        s_->bits_per_sample = bits_per_sample;
        s_->extra_data = config_.data();
        s_->extra_data_size = (int32_t)config_.size();
        EXPECT_EQ(codec_session_open(s_, &alac_decoder), 0);
    }
    ~Decoder() {
        codec_session_close(s_);
        memory_free(s_);
    }
    // Decodes one packet into out (room bytes); the result of the call and
    // the bytes reported.
    std::pair<int, int> decode(const Bytes &packet, int16_t *out, int room = CODEC_MIN_AUDIO_OUTPUT_SIZE) {
        Bytes padded = packet;  // packets carry zero bytes after their end
        padded.resize(packet.size() + 8);
        int produced = room;
        const int used = codec_session_decode_audio(s_, out, &produced, padded.data(), (int)packet.size());
        return {used, produced};
    }
    Samples decode(const Bytes &packet) {
        Samples buf(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
        auto [used, produced] = decode(packet, buf.data());
        EXPECT_EQ(used, (int)packet.size());
        buf.resize((size_t)std::max(produced, 0) / 2);
        return buf;
    }
    CodecSession *session() { return s_; }

private:
    Bytes config_;
    CodecSession *s_ = nullptr;
};

// Samples of a sox signal, 16-bit interleaved.
Samples sox_samples(const std::string &name, int channels, const char *synth) {
    const std::string raw = test_support::temp_path(name + ".raw");
    const std::string cmd = "sox -n -r 44100 -c " + std::to_string(channels) + " -b 16 -e signed -t raw " + raw +
                            " " + synth + " >/dev/null 2>&1";
    if (test_support::shell(cmd) != 0) return {};
    Bytes b = test_support::read_file(raw);
    Samples s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (int16_t)(b[2 * i] | b[2 * i + 1] << 8);
    return s;
}

struct RoundTripCase {
    const char *name;
    int channels;
    const char *synth;
    uint32_t frame_length;
    FrameOptions options;
    RiceSettings rice;
};

void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

FrameOptions predicted(int nc, int shift, std::vector<int16_t> coefficients, int weight = 0, int interlace = 0) {
    FrameOptions o;
    o.coefficient_count = nc;
    o.prediction_shift = shift;
    o.coefficients = std::move(coefficients);
    o.interlace_weight = weight;
    o.interlace_shift = interlace;
    return o;
}

FrameOptions verbatim() {
    FrameOptions o;
    o.uncompressed = true;
    return o;
}

const char LOUD[] = "synth 0.6 sine 300-9000 sine 1000 whitenoise gain -1";
const char QUIET[] = "synth 0.6 sine 440 gain -40 pad 0.05 0.2";
const char EDGES[] = "synth 0.4 square 50 gain 0 synth 0.4 sine 3000 gain -3";

const RoundTripCase round_trip_cases[] = {
    {"mono_verbatim", 1, LOUD, 4096, verbatim(), {}},
    {"stereo_verbatim", 2, LOUD, 4096, verbatim(), {}},
    {"mono_errors_only", 1, LOUD, 4096, predicted(0, 0, {}), {}},
    {"mono_integrating", 1, LOUD, 4096, predicted(31, 0, {}), {}},
    {"mono_order4", 1, LOUD, 4096, predicted(4, 9, {1024, -512, 0, 0}), {}},
    {"mono_order8_quiet", 1, QUIET, 4096, predicted(8, 9, {512}), {}},
    {"mono_order30_square", 1, EDGES, 4096, predicted(30, 12, {4096}), {}},
    {"stereo_unweighted", 2, LOUD, 4096, predicted(8, 9, {512}), {}},
    {"stereo_weighted", 2, LOUD, 4096, predicted(8, 9, {512}, 1, 1), {}},
    {"stereo_weighted_deep", 2, LOUD, 4096, predicted(4, 9, {512}, 3, 2), {}},
    {"stereo_quiet_runs", 2, QUIET, 1152, predicted(2, 6, {64}, 2, 2), {}},
    {"stereo_small_rice_limit", 2, LOUD, 4096, predicted(4, 9, {512}), {40, 10, 5}},
    {"mono_odd_rice", 1, LOUD, 500, predicted(12, 10, {1024}), {13, 40, 20}},
};

class AlacRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(AlacRoundTrip, DecodesTheEncodedSamplesExactly) {
    if (!test_support::have_program("sox")) GTEST_SKIP() << "sox missing";
    const RoundTripCase &c = GetParam();
    const Samples input = sox_samples(c.name, c.channels, c.synth);
    ASSERT_GT(input.size(), (size_t)c.frame_length * c.channels * 3);
    Decoder dec(alac_test::config_box(c.frame_length, c.channels, 44100, c.rice), c.channels);
    Samples output;
    const size_t frame_values = (size_t)c.frame_length * c.channels;
    for (size_t pos = 0; pos < input.size(); pos += frame_values) {
        const int n = (int)(std::min(frame_values, input.size() - pos) / c.channels);
        FrameOptions o = c.options;
        o.has_count = n != (int)c.frame_length;  // the short last frame
        const Samples frame_out = dec.decode(alac_test::encode_frame(input.data() + pos, n, c.channels, o, c.rice));
        ASSERT_EQ(frame_out.size(), (size_t)n * c.channels) << "frame at " << pos;
        output.insert(output.end(), frame_out.begin(), frame_out.end());
    }
    ASSERT_EQ(output.size(), input.size());
    size_t first_difference = 0;
    while (first_difference < input.size() && input[first_difference] == output[first_difference])
        ++first_difference;
    EXPECT_EQ(first_difference, input.size()) << "first difference at value " << first_difference;
}

INSTANTIATE_TEST_SUITE_P(Signals, AlacRoundTrip, ::testing::ValuesIn(round_trip_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Mono frames coded from stated prediction errors; the samples follow from
// the predictor's published definition by hand.
struct StatedCase {
    const char *name;
    int coefficient_count;
    int shift;
    std::vector<int16_t> coefficients;
    std::vector<int32_t> errors;
    std::vector<int16_t> expected;
};

void PrintTo(const StatedCase &c, std::ostream *os) { *os << c.name; }

const StatedCase stated_cases[] = {
    {"errors_are_samples", 0, 0, {}, {7, -3, 0, 0, 0, 32767, -32768, 5}, {7, -3, 0, 0, 0, 32767, -32768, 5}},
    {"order31_integrates", 31, 0, {}, {100, 1, 1, -5, 0, 0, 0, 0, 20000}, {100, 101, 102, 97, 97, 97, 97, 97, 20097}},
    {"integration_wraps_at_16_bits", 31, 0, {}, {32767, 1, 1}, {32767, -32768, -32767}},
    // One tap of weight 2 (shift 4: 32/16) on the step from the base
    // extrapolates a line; zero errors leave the tap unchanged.
    {"one_tap_extrapolates", 1, 4, {32}, {5, 3, 0, 0, 0, 0}, {5, 8, 11, 14, 17, 20}},
    // Two taps: the first multiplies the newest sample, the second the one
    // before it (base y[t-3]).
    {"first_tap_is_newest", 2, 4, {32, 0}, {1, 2, 4, 0, 0, 0}, {1, 3, 7, 13, 23, 39}},
    {"second_tap_is_older", 2, 4, {0, 32}, {1, 2, 4, 0, 0, 0}, {1, 3, 7, 5, 11, 3}},
    // Shift 0 adds the plain sum, without rounding.
    {"shift_zero", 1, 0, {2}, {10, 1, 0, 0}, {10, 11, 12, 13}},
    // Escapes: values too large for nine 1 bits of quotient go raw.
    {"escaped_values", 0, 0, {}, {-32768, 32767, -1, 1, 30000, -30000, 0, 12345}, {-32768, 32767, -1, 1, 30000, -30000, 0, 12345}},
    // Long runs of zeros between values (the history falls below 128).
    {"zero_runs", 0, 0, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0}},
};

class AlacStated : public ::testing::TestWithParam<StatedCase> {};

TEST_P(AlacStated, GivesTheStatedSamples) {
    const StatedCase &c = GetParam();
    FrameOptions o = predicted(c.coefficient_count, c.shift, c.coefficients);
    o.has_count = true;
    Decoder dec(alac_test::config_box(4096, 1, 44100), 1);
    EXPECT_EQ(dec.decode(alac_test::mono_frame_from_errors(c.errors, o)), Samples(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Frames, AlacStated, ::testing::ValuesIn(stated_cases),
                         [](const auto &info) { return std::string(info.param.name); });

Samples ramp(int n, int channels) {
    Samples s((size_t)n * channels);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (int16_t)(i * 37 - 5000);
    return s;
}

TEST(AlacFrames, WithoutCountAFrameHoldsTheFrameLength) {
    const Samples in = ramp(300, 2);
    Decoder dec(alac_test::config_box(300, 2, 48000), 2);
    EXPECT_EQ(dec.decode(alac_test::encode_frame(in.data(), 300, 2, predicted(4, 9, {512}, 1, 1))), in);
}

TEST(AlacFrames, MonoFrameInATwoChannelStreamWritesEverySecondValue) {
    const Samples in = ramp(50, 1);
    Decoder dec(alac_test::config_box(50, 2, 48000), 2);
    Samples out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2, 0x5555);
    auto [used, produced] = dec.decode(alac_test::encode_frame(in.data(), 50, 1, predicted(2, 9, {512})), out.data());
    EXPECT_GT(used, 0);
    EXPECT_EQ(produced, 50 * 2 * 2);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(out[2 * i], in[i]);
        EXPECT_EQ(out[2 * i + 1], 0x5555);
    }
}

// The bytes reported are the bytes written, whatever sample width the
// container claimed at open (0 lost every frame, 24 reported garbage).
TEST(AlacFrames, ReportsTheSixteenBitSamplesWrittenWhateverTheContainerSays) {
    const Samples in = ramp(64, 2);
    for (int bits : {0, 16, 24}) {
        Decoder dec(alac_test::config_box(64, 2, 44100), 2, bits);
        EXPECT_EQ(dec.decode(alac_test::encode_frame(in.data(), 64, 2, verbatim())), in) << bits;
    }
}

// ---------------------------------------------------------------- refusals

struct ConfigCase {
    const char *name;
    Bytes config;
};

void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

Bytes patched_config(size_t size, uint32_t frame_length, int sample_size = 16, int rice_limit = 14) {
    Bytes c = alac_test::config_box(frame_length, 1, 44100);
    c[17] = (uint8_t)sample_size;
    c[20] = (uint8_t)rice_limit;
    c.resize(size);
    return c;
}

const ConfigCase config_cases[] = {
    {"short_35", patched_config(35, 16)},
    {"long_37", patched_config(37, 16)},
    {"frame_length_too_large", patched_config(36, 0x3FFFFFFF)},
    // Just inside the format's own bound, but four arrays of 4 GiB each.
    {"frame_length_of_gigabytes", patched_config(36, 0x3FFFFFFE)},
    {"frame_length_above_a_million", patched_config(36, (1u << 20) + 1)},
    {"frame_length_huge", patched_config(36, 0xFFFFFFFF)},
    {"sample_size_24", patched_config(36, 16, 24)},
    {"sample_size_8", patched_config(36, 16, 8)},
    {"rice_limit_0", patched_config(36, 16, 16, 0)},
};

class AlacRefusedConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(AlacRefusedConfig, EveryPacketIsConsumedWithoutSamples) {
    const Samples in = ramp(16, 1);
    Decoder dec(GetParam().config, 1);
    FrameOptions o;
    o.has_count = true;
    const Bytes frame = alac_test::mono_frame_from_errors({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, o);
    Samples out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    for (int i = 0; i < 3; ++i) {
        auto [used, produced] = dec.decode(frame, out.data());
        EXPECT_EQ(used, (int)frame.size());
        EXPECT_EQ(produced, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Configs, AlacRefusedConfig, ::testing::ValuesIn(config_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A frame claiming more samples than the configured frame length would fill
// the decoder's arrays past their end.
TEST(AlacDamage, CountAboveTheFrameLengthIsRefused) {
    Decoder dec(alac_test::config_box(64, 1, 44100), 1);
    const Samples in = ramp(1000, 1);
    FrameOptions o = verbatim();
    o.has_count = true;
    Samples out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    EXPECT_EQ(dec.decode(alac_test::encode_frame(in.data(), 1000, 1, o), out.data()).second, 0);
    o = predicted(4, 9, {512});
    o.has_count = true;
    EXPECT_EQ(dec.decode(alac_test::encode_frame(in.data(), 1000, 1, o), out.data()).second, 0);
    // The decoder is still good for honest frames.
    EXPECT_EQ(dec.decode(alac_test::encode_frame(in.data(), 64, 1, o)), Samples(in.begin(), in.begin() + 64));
}

// A run of zeros coded longer than the samples left in the frame stops at
// the frame's end.
TEST(AlacDamage, ZeroRunPastTheFrameEndStopsThere) {
    Decoder dec(alac_test::config_box(100, 1, 44100), 1);
    FrameOptions o = predicted(0, 0, {});
    o.has_count = true;
    o.declared_count = 100;
    std::vector<int32_t> errors(5000, 0);
    errors[0] = 0;  // a zero first value leaves the history below the run threshold
    const Samples out = dec.decode(alac_test::mono_frame_from_errors(errors, o));
    EXPECT_EQ(out, Samples(100, 0));
}

// A frame whose samples exceed the room the caller gave is refused, not
// written past it (a compressed frame: far smaller than its samples).
TEST(AlacDamage, FrameLargerThanTheOutputRoomIsRefused) {
    const int n = 60000;  // 240000 bytes of stereo output
    Decoder dec(alac_test::config_box(n, 2, 44100), 2);
    const Samples in = ramp(n, 2);
    const Bytes frame = alac_test::encode_frame(in.data(), n, 2, predicted(31, 0, {}));
    ASSERT_LT(frame.size(), (size_t)CODEC_MIN_AUDIO_OUTPUT_SIZE);
    std::vector<int16_t> out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2 + 64, 0x2222);
    auto [used, produced] = dec.decode(frame, out.data());
    EXPECT_EQ(used, (int)frame.size());
    EXPECT_EQ(produced, 0);
    EXPECT_EQ(out[CODEC_MIN_AUDIO_OUTPUT_SIZE / 2], 0x2222);
    // With room enough it decodes.
    std::vector<int16_t> big((size_t)n * 2);
    auto [used_big, produced_big] = dec.decode(frame, big.data(), n * 4);
    EXPECT_EQ(used_big, (int)frame.size());
    EXPECT_EQ(produced_big, n * 4);
    EXPECT_EQ(big, in);
}

TEST(AlacDamage, StereoFrameInAMonoStreamIsRefused) {
    Decoder dec(alac_test::config_box(32, 1, 44100), 1);
    const Samples in = ramp(32, 2);
    Samples out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    EXPECT_EQ(dec.decode(alac_test::encode_frame(in.data(), 32, 2, verbatim()), out.data()).second, 0);
}

TEST(AlacDamage, CutAndFlippedFramesNeverWriteOutsideTheirRoom) {
    std::mt19937 rng(1234);
    const Samples in = ramp(1024, 2);
    std::vector<Bytes> frames = {
        alac_test::encode_frame(in.data(), 1024, 2, predicted(8, 9, {512}, 1, 1)),
        alac_test::encode_frame(in.data(), 1024, 2, predicted(31, 0, {})),
        alac_test::encode_frame(in.data(), 1024, 2, verbatim()),
    };
    Decoder dec(alac_test::config_box(1024, 2, 44100), 2);
    std::vector<int16_t> out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    for (int round = 0; round < 3000; ++round) {
        Bytes f = frames[round % frames.size()];
        const int flips = 1 + (int)(rng() % 8);
        for (int i = 0; i < flips; ++i) f[rng() % f.size()] ^= (uint8_t)(1u << (rng() % 8));
        if (round % 3 == 0) f.resize(rng() % f.size() + 1);
        auto [used, produced] = dec.decode(f, out.data());
        ASSERT_EQ(used, (int)f.size());
        ASSERT_GE(produced, 0);
        ASSERT_LE(produced, 1024 * 4);
    }
}

}  // namespace
