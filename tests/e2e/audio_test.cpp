// WAV conversions of the built converter, checked with sox: sample-exact
// copies, resampling against sox's own, duration limits and start times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_converter;
using e2e::SoxInfo;
using e2e::work_path;

// The WAV reader hands the samples over in blocks of this many bytes.
constexpr int READ_BLOCK = 4096;

class E2eAudio : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_program("sox") || !e2e::have_program("soxi")) GTEST_SKIP() << "sox is not installed";
    }
    // A WAV file made by sox: format options, then the synth effect's arguments.
    static std::string make_wav(const std::string &name, const std::string &format, const std::string &synth) {
        const std::string path = work_path(name);
        e2e::RunResult r = e2e::run_bash("sox -V1 -n " + format + " '" + path + "' synth " + synth);
        EXPECT_EQ(r.status, 0) << r.messages;
        return path;
    }
    static SoxInfo info_of(const std::string &path) {
        SoxInfo info;
        std::string error;
        EXPECT_TRUE(e2e::sox_info(path, info, error)) << path << ": " << error;
        return info;
    }
};

// What the output's samples must be, from the input's.
enum class Expect {
    Same,            // the same bytes
    SoxWidened16,    // sox's own widening to 16 bits, which is exact
    High16Of24,      // 24-bit input, 16-bit output: the upper two bytes of each sample
    High16Of24In24,  // the same carried in a 24-bit output (the low byte 0)
};

std::string expected_samples(const std::string &input, const std::string &input_raw, Expect expect) {
    switch (expect) {
    case Expect::Same: return input_raw;
    case Expect::SoxWidened16: return e2e::sox_raw(input, 16);
    case Expect::High16Of24:
    case Expect::High16Of24In24: {
        std::string out;
        for (size_t i = 0; i + 3 <= input_raw.size(); i += 3) {
            if (expect == Expect::High16Of24In24) out += '\0';
            out += input_raw.substr(i + 1, 2);
        }
        return out;
    }
    }
    return {};
}

TEST_F(E2eAudio, WavConversionKeepsTheSamples) {
    struct Case {
        const char *name;
        const char *format;  // sox's options for the input
        std::vector<std::string> args;
        int bits;  // of the output
        Expect expect;
    };
    const Case cases[] = {
        {"u8 mono 8000, to 16 bits", "-r 8000 -c 1 -b 8 -e unsigned", {}, 16, Expect::SoxWidened16},
        {"u8 stereo 11025, kept 8-bit", "-r 11025 -c 2 -b 8 -e unsigned", {"-acodec", "pcm_u8"}, 8, Expect::Same},
        {"s16 mono 22050", "-r 22050 -c 1 -b 16", {}, 16, Expect::Same},
        {"s16 stereo 44100", "-r 44100 -c 2 -b 16", {}, 16, Expect::Same},
        {"s16 stereo 48000, copied", "-r 48000 -c 2 -b 16", {"-acodec", "copy"}, 16, Expect::Same},
        // sox writes 24-bit audio in the extensible wave header.
        {"s24 mono 32000, copied", "-r 32000 -c 1 -b 24", {"-acodec", "copy"}, 24, Expect::Same},
        {"s24 stereo 48000, copied", "-r 48000 -c 2 -b 24", {"-acodec", "copy"}, 24, Expect::Same},
        {"s24 stereo 44100, to 16 bits", "-r 44100 -c 2 -b 24", {}, 16, Expect::High16Of24},
        {"s24 mono 96000, kept 24-bit", "-r 96000 -c 1 -b 24", {"-acodec", "pcm_s24le"}, 24, Expect::High16Of24In24},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(n++);
        // Noise reaches every bit of every sample.
        const std::string in = make_wav("copy_in" + tag + ".wav", c.format, "0.5 whitenoise sine 440 vol 0.9");
        const std::string out = work_path("copy_out" + tag + ".wav");
        std::vector<std::string> args = {"-i", in};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-y", out});
        e2e::RunResult run = run_converter(args);
        ASSERT_EQ(run.status, 0) << run.messages;

        const SoxInfo before = info_of(in), after = info_of(out);
        EXPECT_EQ(after.channels, before.channels);
        EXPECT_EQ(after.rate, before.rate);
        EXPECT_EQ(after.bits, c.bits);
        EXPECT_EQ(after.samples, before.samples);
        const std::string input_raw = e2e::sox_raw(in);
        ASSERT_FALSE(input_raw.empty());
        EXPECT_TRUE(e2e::sox_raw(out) == expected_samples(in, input_raw, c.expect));
    }
}

TEST_F(E2eAudio, ResampledSignalFollowsSox) {
    struct Case {
        int in_rate, in_channels;
        int out_rate, out_channels;
    };
    const Case cases[] = {
        {44100, 2, 22050, 1},
        {44100, 2, 48000, 2},
        {48000, 2, 8000, 2},
        {22050, 1, 44100, 2},
    };
    for (const Case &c : cases) {
        const std::string name = std::to_string(c.in_rate) + "x" + std::to_string(c.in_channels) + "_to_" +
                                 std::to_string(c.out_rate) + "x" + std::to_string(c.out_channels);
        SCOPED_TRACE(name);
        // Several tones in each channel, all below the lowest output's band edge.
        const std::string in =
            make_wav("rs_in_" + name + ".wav",
                     "-r " + std::to_string(c.in_rate) + " -c " + std::to_string(c.in_channels) + " -b 16",
                     "1 sine 330 sine 1250 synth 1 sine mix 700 sine mix 2100 vol 0.45");
        const std::string out = work_path("rs_out_" + name + ".wav"), ref = work_path("rs_ref_" + name + ".wav");
        std::vector<std::string> args = {"-i", in, "-ar", std::to_string(c.out_rate)};
        if (c.out_channels != c.in_channels) args.insert(args.end(), {"-ac", std::to_string(c.out_channels)});
        args.insert(args.end(), {"-y", out});
        e2e::RunResult run = run_converter(args);
        ASSERT_EQ(run.status, 0) << run.messages;
        ASSERT_EQ(e2e::run({"sox", "-V1", "-D", in, "-r", std::to_string(c.out_rate), "-c",
                            std::to_string(c.out_channels), ref})
                      .status,
                  0);

        const SoxInfo got = info_of(out);
        EXPECT_EQ(got.rate, c.out_rate);
        EXPECT_EQ(got.channels, c.out_channels);
        EXPECT_EQ(got.bits, 16);
        // One second exactly: what the filter holds at the end comes out too.
        EXPECT_EQ(got.samples, c.out_rate);

        const std::vector<int16_t> ours = e2e::as_s16(e2e::sox_raw(out)), theirs = e2e::as_s16(e2e::sox_raw(ref));
        int lag = 0;
        const double r = e2e::best_correlation(theirs, ours, c.out_channels, 64, &lag);
        EXPECT_GT(r, 0.99) << "best lag " << lag;
        // The last 20 ms follow sox too: real signal, not silence or a cut.
        const size_t tail = size_t(c.out_rate / 50) * size_t(c.out_channels);
        ASSERT_EQ(ours.size(), theirs.size());
        ASSERT_GT(ours.size(), tail);
        const std::vector<int16_t> our_tail(ours.end() - long(tail), ours.end());
        const std::vector<int16_t> their_tail(theirs.end() - long(tail), theirs.end());
        EXPECT_GT(e2e::best_correlation(their_tail, our_tail, c.out_channels, 8), 0.99);
    }
}

// Two seconds of noise in three sample layouts; the time options cut them.
struct TimingCase {
    const char *name;
    const char *format;
    std::vector<std::string> codec;  // keeps the output in the input's layout
    int rate;
    int block_align;
};
const TimingCase timing_cases[] = {
    {"s16 stereo 44100", "-r 44100 -c 2 -b 16", {}, 44100, 4},
    {"s16 mono 8000", "-r 8000 -c 1 -b 16", {}, 8000, 2},
    {"u8 mono 48000", "-r 48000 -c 1 -b 8 -e unsigned", {"-acodec", "pcm_u8"}, 48000, 1},
};

void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.name; }

class E2eAudioTiming : public E2eAudio, public ::testing::WithParamInterface<TimingCase> {
protected:
    void SetUp() override {
        E2eAudio::SetUp();
        if (IsSkipped()) return;
        const TimingCase &c = GetParam();
        tag_ = std::to_string(c.rate) + "_" + std::to_string(c.block_align);
        in_ = make_wav("timing_" + tag_ + ".wav", c.format, "2 whitenoise vol 0.9");
        in_raw_ = e2e::sox_raw(in_);
        ASSERT_EQ(in_raw_.size(), static_cast<size_t>(2 * c.rate * c.block_align));
    }
    // Converts with the options before and after "-i input"; the output's samples.
    std::string convert(const std::vector<std::string> &before, const std::vector<std::string> &after,
                        const std::string &name) {
        const std::string out = work_path(name + "_" + tag_ + ".wav");
        std::vector<std::string> args = before;
        args.insert(args.end(), {"-i", in_});
        args.insert(args.end(), after.begin(), after.end());
        args.insert(args.end(), GetParam().codec.begin(), GetParam().codec.end());
        args.insert(args.end(), {"-y", out});
        e2e::RunResult run = run_converter(args);
        EXPECT_EQ(run.status, 0) << run.messages;
        EXPECT_EQ(info_of(out).rate, GetParam().rate);
        return e2e::sox_raw(out);
    }
    std::string tag_, in_, in_raw_;
};

TEST_P(E2eAudioTiming, DurationLimitCutsAfterOneSecond) {
    const TimingCase &c = GetParam();
    const std::string out = convert({}, {"-t", "1"}, "t1");
    const size_t frames = out.size() / static_cast<size_t>(c.block_align);
    const size_t packet = READ_BLOCK / static_cast<size_t>(c.block_align);
    EXPECT_GE(frames, static_cast<size_t>(c.rate));
    EXPECT_LE(frames, static_cast<size_t>(c.rate) + packet);
    EXPECT_TRUE(out == in_raw_.substr(0, out.size()));
}

TEST_P(E2eAudioTiming, InputSeekStartsExactlyOneSecondIn) {
    const TimingCase &c = GetParam();
    const std::string out = convert({"-ss", "1"}, {}, "ss_in");
    EXPECT_EQ(out.size(), static_cast<size_t>(c.rate * c.block_align));
    EXPECT_TRUE(out == in_raw_.substr(static_cast<size_t>(c.rate * c.block_align)));
}

TEST_P(E2eAudioTiming, OutputStartDropsWholePacketsBeforeOneSecond) {
    const TimingCase &c = GetParam();
    const std::string out = convert({}, {"-ss", "1"}, "ss_out");
    ASSERT_LE(out.size(), in_raw_.size());
    const size_t dropped = (in_raw_.size() - out.size()) / static_cast<size_t>(c.block_align);
    const size_t packet = READ_BLOCK / static_cast<size_t>(c.block_align);
    // Every packet that starts before one second goes, and nothing else.
    EXPECT_EQ(dropped, (static_cast<size_t>(c.rate) + packet - 1) / packet * packet);
    EXPECT_TRUE(out == in_raw_.substr(in_raw_.size() - out.size()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, E2eAudioTiming, ::testing::ValuesIn(timing_cases),
                         [](const ::testing::TestParamInfo<TimingCase> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// No decoder reads IEEE float samples: a WAV file of them, plain (format 3)
// or extensible with the float sub-format, is refused with a message that
// says so, instead of its bytes being taken for MPEG audio.
TEST_F(E2eAudio, FloatWavIsRefusedByName) {
    const std::string mono = make_wav("float32.wav", "-r 48000 -c 1 -e floating-point -b 32", "1 sine 440");
    const std::string stereo = make_wav("float64.wav", "-r 44100 -c 2 -e floating-point -b 64", "0.5 sine 440");
    // The extensible form around sox's samples: 32-bit floats, 2 channels.
    const std::string plain =
        e2e::read_file(make_wav("float2.wav", "-r 44100 -c 2 -e floating-point -b 32", "0.5 sine 440"));
    const size_t data = plain.find("data");
    ASSERT_NE(data, std::string::npos);
    auto le = [](uint32_t v, int n) {
        std::string b;
        for (int i = 0; i < n; i++) b += static_cast<char>(v >> (8 * i));
        return b;
    };
    const std::string samples = plain.substr(data);
    const std::string float_guid("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    const std::string fmt = le(0xFFFE, 2) + le(2, 2) + le(44100, 4) + le(44100 * 8, 4) + le(8, 2) + le(32, 2) +
                            le(22, 2) + le(32, 2) + le(3, 4) + float_guid;
    const std::string body = "WAVEfmt " + le(static_cast<uint32_t>(fmt.size()), 4) + fmt + samples;
    const std::string extensible = work_path("float_ext.wav");
    e2e::write_file(extensible, "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body);
    for (const std::string &in : {mono, stereo, extensible}) {
        SCOPED_TRACE(in);
        e2e::RunResult r = run_converter({"-y", "-i", in, "-f", "s16le", work_path("float.raw")});
        EXPECT_EQ(r.status, 1) << r.messages;
        EXPECT_NE(r.messages.find("IEEE float samples are not supported"), std::string::npos) << r.messages;
        EXPECT_EQ(r.messages.find("mp1"), std::string::npos) << r.messages;
    }
}

}  // namespace
