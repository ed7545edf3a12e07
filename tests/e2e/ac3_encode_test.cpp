// AC-3 through the built converter: WAV made by sox to AC-3 in raw .ac3,
// AVI, MP4, MPEG-PS and MPEG-TS; the AC-3 is taken back out of each
// container (AVI by GStreamer's avidemux, MP4 and TS by mkvmerge and
// mkvextract, the program stream, which mkvmerge does not read without
// video, by our own reader after mediainfo has described it) and decoded by
// liba52.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/audio/a52_helpers.h"
#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

std::vector<uint8_t> bytes_of(const std::string &path) {
    const std::string s = e2e::read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A 2-second music-like sound from sox: a chord of sawtooth and sine tones
// over quiet pink noise, other notes in every channel.
std::string make_input(const std::string &name, int rate, int channels) {
    const std::string in = work_path(name);
    const char *notes[6] = {"sawtooth 220", "sawtooth 277", "sine 330", "sawtooth 165", "sine 415", "sine 55"};
    std::string make = "cd '" + e2e::work_dir() + "'";
    std::string merge = "sox -V1 -M";
    for (int ch = 0; ch < channels; ch++) {
        const std::string c = "ch" + std::to_string(ch) + "_" + name;
        make += " && sox -R -V1 -n -r " + std::to_string(rate) + " -b 16 -c 1 a_" + c + " synth 2 " + notes[ch] +
                " && sox -R -V1 -n -r " + std::to_string(rate) + " -b 16 -c 1 b_" + c +
                " synth 2 pinknoise && sox -V1 -m -v 0.3 a_" + c + " -v 0.05 b_" + c + " " + c;
        merge += " " + c;
    }
    make += channels == 1 ? " && cp ch0_" + name + " '" + in + "'" : " && " + merge + " '" + in + "'";
    e2e::RunResult made = run_bash(make);
    EXPECT_EQ(made.status, 0) << made.messages;
    return in;
}

// liba52 decodes the stream with no fault, to at least the input's sample
// count (the last partial frame padded) and less than a frame more.
void expect_clean(const std::vector<uint8_t> &stream, int rate, int channels, int kbps, long input_periods) {
    const A52Decoding d = a52_decode(stream);
    EXPECT_TRUE(d.clean()) << "sync losses " << d.sync_losses << ", skipped " << d.skipped_bytes << ", CRC errors "
                           << d.crc_errors << ", decode errors " << d.decode_errors << ", frames " << d.frames.size();
    EXPECT_EQ(d.sample_rate, rate);
    EXPECT_EQ(d.bit_rate, kbps * 1000);
    EXPECT_EQ(d.stream_channels, channels);
    EXPECT_GE(long(d.periods()), input_periods);
    EXPECT_LT(long(d.periods()) - input_periods, 1536L);
}

TEST(E2eAc3Encode, EveryContainerCarriesFramesLiba52Decodes) {
    for (const char *p : {"sox", "mkvmerge", "mkvextract", "gst-launch-1.0", "mediainfo"})
        if (!e2e::have_program(p)) GTEST_SKIP() << p << " is not installed";
    struct Case {
        int rate, channels, kbps;
    };
    const Case cases[] = {{48000, 2, 192}, {44100, 6, 448}, {32000, 1, 96}, {44100, 2, 128}};
    const char *containers[] = {"ac3", "avi", "mp4", "mpg", "ts"};
    for (const Case &c : cases) {
        const std::string tag = std::to_string(c.rate) + "_" + std::to_string(c.channels) + "_" + std::to_string(c.kbps);
        const std::string in = make_input("in_" + tag + ".wav", c.rate, c.channels);
        const long periods = 2L * c.rate;
        for (const char *container : containers) {
            SCOPED_TRACE(tag + "." + container);
            const std::string out = work_path("out_" + tag + "." + container);
            e2e::RunResult r =
                run_converter({"-y", "-i", in, "-acodec", "ac3", "-ab", std::to_string(c.kbps * 1000), out});
            ASSERT_EQ(r.status, 0) << r.messages;
            const std::string kind = container;
            std::string raw = out;
            if (kind == "avi") {
                raw = out + ".extracted.ac3";
                r = e2e::run({"gst-launch-1.0", "-q", "filesrc", "location=" + out, "!", "avidemux", "name=d",
                              "d.audio_0", "!", "filesink", "location=" + raw});
                ASSERT_EQ(r.status, 0) << r.messages;
            } else if (kind == "mp4" || kind == "ts") {
                const std::string mkv = out + ".mkv";
                raw = out + ".extracted.ac3";
                r = e2e::run({"mkvmerge", "-q", "-o", mkv, out});
                ASSERT_LE(r.status, 1) << r.messages;  // 1: warnings only
                r = e2e::run({"mkvextract", "-q", mkv, "tracks", "0:" + raw});
                ASSERT_EQ(r.status, 0) << r.messages;
            } else if (kind == "mpg") {
                r = e2e::run({"mediainfo", "--Inform=Audio;%Format% %BitRate%", out});
                ASSERT_EQ(r.status, 0) << r.messages;
                EXPECT_NE(r.output.find("AC-3 " + std::to_string(c.kbps * 1000)), std::string::npos) << r.output;
                raw = out + ".copied.ac3";
                r = run_converter({"-y", "-i", out, "-acodec", "copy", raw});
                ASSERT_EQ(r.status, 0) << r.messages;
            }
            expect_clean(bytes_of(raw), c.rate, c.channels, c.kbps, periods);
        }
    }
}

// Through a pipe, and from a raw .ac3 back to WAV by our own reader: the
// converter takes what it wrote.
TEST(E2eAc3Encode, PipedInputAndBadSettings) {
    if (!e2e::have_program("sox")) GTEST_SKIP() << "sox is not installed";
    const std::string in = make_input("pipe.wav", 48000, 2);
    const std::string out = work_path("pipe.ac3");
    e2e::RunResult r = run_bash("cat '" + in + "' | '" + std::string(MEDIACONV_BINARY) +
                                "' -y -i - -acodec ac3 -ab 256000 '" + out + "'");
    ASSERT_EQ(r.status, 0) << r.messages;
    expect_clean(bytes_of(out), 48000, 2, 256, 96000);

    struct Bad {
        const char *rate;
        const char *bit_rate;
    };
    const Bad bad[] = {{"48000", "100000"}, {"96000", "192000"}, {"44100", "700000"}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(std::string(b.rate) + " Hz, " + b.bit_rate + " bit/s");
        r = run_converter({"-y", "-i", in, "-ar", b.rate, "-acodec", "ac3", "-ab", b.bit_rate, work_path("bad.ac3")});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.messages.find("AC-3"), std::string::npos) << r.messages;
    }
}

}  // namespace

namespace {

// Power of one frequency in one channel of interleaved samples (Goertzel).
double tone_power(const std::vector<int16_t> &samples, int channels, int channel, double frequency, int rate) {
    const double w = 2.0 * 3.141592653589793 * frequency / rate, coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = size_t(channel); i < samples.size(); i += size_t(channels)) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

}  // namespace

// A WAV whose every channel plays a tone of its own goes through AC-3 and
// back with each tone in its own channel: WAV order in, WAV order out.
TEST(E2eAc3Encode, EveryChannelKeepsItsPlaceThroughARoundTrip) {
    if (!e2e::have_program("sox")) GTEST_SKIP() << "sox missing";
    struct Case {
        int channels;
        std::vector<double> tones;  // per WAV channel; the LFE (fourth of six) low
    };
    const Case cases[] = {
        {3, {500, 700, 900}},
        {5, {500, 700, 900, 1100, 1300}},
        {6, {500, 700, 900, 60, 1100, 1300}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channels);
        const std::string dir = e2e::work_path("placed" + std::to_string(c.channels));
        std::string synth;
        for (double f : c.tones) synth += " sine " + std::to_string(int(f));
        ASSERT_EQ(e2e::run_bash("mkdir -p '" + dir + "' && sox -V1 -n -r 48000 -c " + std::to_string(c.channels) +
                                " -b 16 '" + dir + "/in.wav' synth 1" + synth + " gain -6")
                      .status,
                  0);
        e2e::RunResult r =
            e2e::run_converter({"-y", "-i", dir + "/in.wav", "-acodec", "ac3", "-ab", "448000", dir + "/x.ac3"});
        ASSERT_EQ(r.status, 0) << r.messages;
        r = e2e::run_converter({"-y", "-i", dir + "/x.ac3", dir + "/out.wav"});
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::vector<int16_t> out = e2e::as_s16(e2e::sox_raw(dir + "/out.wav", 16));
        ASSERT_FALSE(out.empty());
        for (int ch = 0; ch < c.channels; ch++) {
            int loudest = -1;
            double best = -1;
            for (int k = 0; k < c.channels; k++) {
                const double p = tone_power(out, c.channels, ch, c.tones[size_t(k)], 48000);
                if (p > best) {
                    best = p;
                    loudest = k;
                }
            }
            EXPECT_EQ(loudest, ch) << "output channel " << ch << " plays the tone of input channel " << loudest;
        }
    }
}
