// mediaconv decodes AC-3 files to WAV exactly as liba52 decodes them through
// the test harness, mixed down as -ac asks, from files and pipes; damaged
// files end cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/audio/a52_helpers.h"
#include "codecs/audio/ac3_stream_helpers.h"
#include "e2e_helpers.h"

namespace {

std::string as_text(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(E2eAc3Decode, WavEqualsLiba52SampleForSample) {
    if (!e2e::have_program("sox")) GTEST_SKIP() << "sox missing";
    struct Case {
        const char *name;
        // Sets the full-range channels: 1 is mono, 2 stereo, 7 three front and two rear. lfe adds
        // one more, so 7 gives 5 channels without it and 6 with it.
        int acmod;
        bool lfe;
        int rate;
        // In kbit/s, as the stream generator takes it; the encoder test below passes -ab in bit/s.
        int bit_rate;
        const char *channels_option;  // -ac value, or empty
        bool pipe;                    // read from standard input
        // -1 keeps the stream's own layout. The other values make liba52 mix down by itself, which
        // the converter must match when -ac is given.
        int layout;                   // asked of liba52 by the harness
        int channels;
    };
    const Case cases[] = {
        {"stereo_48k", 2, false, 48000, 192, "", false, A52_LAYOUT_STEREO, 2},
        {"mono_32k", 1, false, 32000, 96, "", false, A52_LAYOUT_MONO, 1},
        {"surround_44k", 7, true, 44100, 448, "", false, -1, 6},
        {"surround_to_stereo", 7, true, 48000, 384, "2", false, A52_LAYOUT_STEREO, 2},
        {"surround_to_mono", 7, true, 48000, 384, "1", false, A52_LAYOUT_MONO, 1},
        {"three_two_piped", 7, false, 48000, 320, "", true, -1, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ac3NoiseStreamSettings settings;
        settings.acmod = c.acmod;
        settings.lfe = c.lfe;
        settings.sample_rate = c.rate;
        settings.bit_rate = c.bit_rate;
        // Few frames are enough, as the comparison is exact and a single missing frame changes the
        // length.
        settings.frames = 7;
        const std::vector<uint8_t> stream = make_ac3_noise_stream(settings);
        ASSERT_FALSE(stream.empty());
        const std::string in = e2e::work_path(std::string(c.name) + ".ac3");
        const std::string out = e2e::work_path(std::string(c.name) + ".wav");
        ASSERT_TRUE(e2e::write_file(in, as_text(stream)));
        std::vector<std::string> args = {"-y"};
        e2e::RunOptions options;
        // Data from standard input has no file name, so the format is given with -f.
        if (c.pipe) {
            args.insert(args.end(), {"-f", "ac3", "-i", "-"});
            options.stdin_path = in;
        } else {
            args.insert(args.end(), {"-i", in});
        }
        // An empty string adds no option at all, leaving the converter to keep the stream's
        // channels.
        if (*c.channels_option) args.insert(args.end(), {"-ac", c.channels_option});
        args.push_back(out);
        const e2e::RunResult r = e2e::run_converter(args, options);
        ASSERT_EQ(r.status, 0) << r.messages;

        e2e::SoxInfo info;
        std::string error;
        ASSERT_TRUE(e2e::sox_info(out, info, error)) << error;
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.rate, c.rate);
        // Decodes the same bytes from memory that were written to the input file.
        const A52Decoding reference = a52_decode(stream, {.layout = c.layout});
        // The reference must have decoded without errors, or equality with it would prove nothing.
        // It also comes before frames[0] is used below.
        ASSERT_TRUE(reference.clean());
        // The stream's own layout is written in the WAV order.
        const std::vector<int16_t> expected = c.layout == -1 && c.channels > 2
                                                  ? a52_in_wav_order(reference.samples16, reference.frames[0].flags)
                                                  : reference.samples16;
        const std::vector<int16_t> ours = e2e::as_s16(e2e::sox_raw(out, 16));
        // Every frame, the last one included.
        ASSERT_EQ(ours.size(), expected.size());
        // A plain bool check, so a mismatch does not print the samples.
        EXPECT_TRUE(ours == expected);
    }
}

// More channels asked for than the stream has: the decoder gives the
// stream's two, and the converter mixes those up to the six asked for
// instead of reading two-channel samples as six-channel ones.
TEST(E2eAc3Decode, FewerChannelsThanAskedAreMixedUp) {
    if (!e2e::have_program("sox")) GTEST_SKIP() << "sox missing";
    Ac3NoiseStreamSettings settings;
    // The other settings keep their defaults, which give the two-channel stream this test relies
    // on.
    settings.frames = 7;
    const std::vector<uint8_t> stream = make_ac3_noise_stream(settings);
    const std::string in = e2e::work_path("stereo_up.ac3"), out = e2e::work_path("stereo_up.wav");
    ASSERT_TRUE(e2e::write_file(in, as_text(stream)));
    const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, "-ac", "6", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    // Ties the test to the wording of the converter's message: rewording it there means changing
    // it here.
    EXPECT_NE(r.messages.find("fewer than asked"), std::string::npos) << r.messages;
    e2e::SoxInfo info;
    std::string error;
    ASSERT_TRUE(e2e::sox_info(out, info, error)) << error;
    EXPECT_EQ(info.channels, 6);
    // An AC-3 frame holds 1536 samples per channel, so 7 frames give 10752. Reading two-channel
    // data as six-channel would come out at a third of that.
    EXPECT_EQ(info.samples, 7 * 1536);
}

// Files of our own AC-3 encoder decode exactly as liba52 decodes them,
// every frame of them.
TEST(E2eAc3Decode, OurEncodersFilesDecodeAsLiba52DecodesThem) {
    if (!e2e::have_program("sox")) GTEST_SKIP() << "sox missing";
    struct Case {
        const char *name;
        int rate;
        int channels;
        // Handed to -ab as text, hence a string and in bit/s.
        const char *bit_rate;
        int layout;
    };
    const Case cases[] = {
        {"own_stereo_48k", 48000, 2, "192000", A52_LAYOUT_STEREO},
        {"own_mono_44k", 44100, 1, "96000", A52_LAYOUT_MONO},
        {"own_surround_48k", 48000, 6, "448000", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per case, so the fixed names in.wav, f.ac3 and out.wav do not collide.
        const std::string dir = e2e::work_path(c.name);
        const std::string wav = dir + "/in.wav", ac3 = dir + "/f.ac3", out = dir + "/out.wav";
        // sox applies the sweep and the noise to the channels in turn, so neighbouring channels
        // differ. The directory is created first because sox does not make it.
        ASSERT_EQ(e2e::run_bash("mkdir -p '" + dir + "' && sox -n -r " + std::to_string(c.rate) + " -c " +
                                std::to_string(c.channels) + " -b 16 '" + wav +
                                "' synth 0.5 sine 300-3000 pinknoise gain -12")
                      .status,
                  0);
        // The first run encodes the WAV file and the second decodes the result. Each status is
        // checked, so a failed encode is not mistaken for a decoding fault.
        e2e::RunResult r = e2e::run_converter({"-y", "-i", wav, "-acodec", "ac3", "-ab", c.bit_rate, ac3});
        ASSERT_EQ(r.status, 0) << r.messages;
        r = e2e::run_converter({"-y", "-i", ac3, out});
        ASSERT_EQ(r.status, 0) << r.messages;
        // liba52 reads the encoded file itself. The source WAV cannot serve as reference because
        // AC-3 is lossy.
        const A52Decoding reference = a52_decode_file(ac3, {.layout = c.layout});
        ASSERT_TRUE(reference.clean());
        // liba52 hands out channels in AC-3 order, which differs from WAV order beyond stereo, so
        // they are rearranged by the layout flags of the first frame. That one frame speaks for
        // the whole file. Mono and stereo need no change.
        const std::vector<int16_t> expected = c.layout == -1 && c.channels > 2
                                                  ? a52_in_wav_order(reference.samples16, reference.frames[0].flags)
                                                  : reference.samples16;
        const std::vector<int16_t> ours = e2e::as_s16(e2e::sox_raw(out, 16));
        // Exact equality, so a last frame dropped at the end of the file fails here.
        ASSERT_EQ(ours.size(), expected.size());
        EXPECT_TRUE(ours == expected);
    }
}

// Needs no sox: the input is generated in memory and the output is never inspected.
TEST(E2eAc3Decode, DamagedFilesEndCleanly) {
    Ac3NoiseStreamSettings settings;
    // The fullest layout, five channels and LFE, over more frames than the other tests use, so the
    // damage meets more of the syntax.
    settings.acmod = 7;
    settings.lfe = true;
    settings.bit_rate = 448;
    settings.frames = 40;
    const std::string whole = as_text(make_ac3_noise_stream(settings));
    ASSERT_FALSE(whole.empty());
    for (const e2e::DamagedCopy &copy : e2e::damaged_copies(whole)) {
        SCOPED_TRACE(copy.name);
        const std::string in = e2e::work_path("damaged_" + copy.name + ".ac3");
        ASSERT_TRUE(e2e::write_file(in, copy.bytes));
        e2e::RunOptions options;
        // A decoder that stops advancing through broken data then fails the test instead of
        // blocking it.
        options.time_limit = 30;
        // The format is forced with -f, so the choice of reader does not depend on what the damage
        // did to the first bytes.
        const e2e::RunResult r =
            e2e::run_converter({"-y", "-f", "ac3", "-i", in, e2e::work_path("damaged_" + copy.name + ".wav")}, options);
        EXPECT_FALSE(r.timed_out);
        // Success and an ordinary error exit both count as a clean end; any other status fails.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.messages;
    }
}

}  // namespace
