// mediaconv -acodec flac, checked with the flac tool: its decode gives back
// exactly the input samples and its test finds no error, for every level,
// mono to eight channels and 8 to 96 kHz; metaflac reads the finished
// STREAMINFO (sample count, MD5 of the samples); files from a pipe decode
// too; on music-like input the files are no more than 3 % larger than
// flac -5's; damaged files do not crash the decoder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

class E2eFlacEncode : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *tool : {"sox", "flac", "metaflac", "md5sum"})
            if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // Samples of a FLAC file as the flac tool decodes them, bare little-endian.
    static std::string flac_decode(const std::string &file) {
        const std::string raw = file + ".raw";
        e2e::RunResult r =
            run_bash("flac -s -f -d --force-raw-format --endian=little --sign=signed -o '" + raw + "' '" + file + "'");
        EXPECT_EQ(r.status, 0) << r.messages;
        return e2e::read_file(raw);
    }
    static void expect_tool_test_passes(const std::string &file) {
        e2e::RunResult r = run_bash("flac -s -t '" + file + "' 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
    }
    static std::string metaflac(const std::string &file, const std::string &what) {
        e2e::RunResult r = run_bash("metaflac --" + what + " '" + file + "'");
        EXPECT_EQ(r.status, 0) << r.messages;
        while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
        return r.output;
    }
    // Music-like sound from sox: plucked notes, a tone and quiet noise, with
    // the channels differing.
    static std::string make_wav(const std::string &name, int channels, int rate, double seconds) {
        const std::string path = work_path(name);
        const std::string len = std::to_string(seconds);
        e2e::RunResult r = run_bash("sox -V1 -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                    " -b 16 '" + path + "' synth " + len + " pluck C3 sine 440 pinknoise pluck G4 " +
                                    "brownnoise sine 97 triangle 1200 pluck E2 vol 0.5 tremolo 3 30 reverb 20");
        EXPECT_EQ(r.status, 0) << r.messages;
        return path;
    }
};

TEST_F(E2eFlacEncode, ToolDecodesExactlyTheInputAtEveryLevel) {
    struct Case {
        int channels, rate, level;
    } cases[] = {
        {1, 8000, 0},  {2, 11025, 1}, {3, 16000, 2}, {4, 22050, 3},  {5, 32000, 4},  {6, 44100, 5},  {7, 48000, 6},
        {8, 96000, 7}, {2, 88200, 8}, {1, 44100, 9}, {2, 44100, 10}, {6, 48000, 11}, {2, 96000, 12}, {2, 44100, -1},
    };
    for (const Case &c : cases) {
        const std::string tag = std::to_string(c.channels) + "ch_" + std::to_string(c.rate) + "_l" +
                                std::to_string(c.level);
        SCOPED_TRACE(tag);
        // Not a whole number of blocks: the short last frame must come through.
        const std::string wav = make_wav(tag + ".wav", c.channels, c.rate, 0.7131);
        const std::string out = work_path(tag + ".flac");
        std::vector<std::string> args = {"-y", "-i", wav, "-acodec", "flac"};
        if (c.level >= 0) args.insert(args.end(), {"-compression_level", std::to_string(c.level)});
        args.push_back(out);
        e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string input = e2e::sox_raw(wav);
        ASSERT_FALSE(input.empty());
        EXPECT_TRUE(flac_decode(out) == input) << "decoded samples differ";
        expect_tool_test_passes(out);
        // The trailer's STREAMINFO: sample count, and the MD5 of the samples.
        EXPECT_EQ(metaflac(out, "show-total-samples"), std::to_string(input.size() / 2 / c.channels));
        const std::string md5 = run_bash("sox -V1 '" + wav + "' -t raw - | md5sum").output.substr(0, 32);
        EXPECT_EQ(metaflac(out, "show-md5sum"), md5);
        EXPECT_EQ(metaflac(out, "show-channels"), std::to_string(c.channels));
        EXPECT_EQ(metaflac(out, "show-sample-rate"), std::to_string(c.rate));
    }
}

// The command line's level reaches the encoder: levels 0 to 2 code 1152
// samples per frame at 44.1 kHz, the others 4608, and compress better.
TEST_F(E2eFlacEncode, CompressionLevelOption) {
    const std::string wav = make_wav("levels.wav", 2, 44100, 2.0);
    struct Case {
        const char *level;
        const char *block;
    } cases[] = {{"0", "1152"}, {"2", "1152"}, {nullptr, "4608"}, {"12", "4608"}};
    std::vector<size_t> sizes;
    for (const Case &c : cases) {
        const std::string out = work_path(std::string("level") + (c.level ? c.level : "default") + ".flac");
        std::vector<std::string> args = {"-y", "-i", wav, "-acodec", "flac"};
        if (c.level) args.insert(args.end(), {"-compression_level", c.level});
        args.push_back(out);
        ASSERT_EQ(run_converter(args).status, 0);
        EXPECT_EQ(metaflac(out, "show-max-blocksize"), c.block) << (c.level ? c.level : "default");
        sizes.push_back(e2e::read_file(out).size());
    }
    EXPECT_LT(sizes[2], sizes[0]);
    EXPECT_LE(sizes[3], sizes[2]);
    EXPECT_NE(run_converter({"-y", "-i", wav, "-acodec", "flac", "-compression_level", "13", work_path("level13.flac")})
                  .status,
              0);
}

// On a pipe the STREAMINFO cannot be finished: it keeps sample count and
// MD5 unset, and the file still decodes exactly.
TEST_F(E2eFlacEncode, PipedOutputDecodes) {
    const std::string wav = make_wav("pipe.wav", 2, 44100, 1.3);
    const std::string out = work_path("pipe.flac");
    e2e::RunOptions to_file;
    to_file.stdout_path = out;
    e2e::RunResult r = run_converter({"-y", "-i", wav, "-acodec", "flac", "-f", "flac", "pipe:"}, to_file);
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(flac_decode(out) == e2e::sox_raw(wav));
    expect_tool_test_passes(out);
    EXPECT_EQ(metaflac(out, "show-total-samples"), "0");
}

TEST_F(E2eFlacEncode, DefaultSizeWithinThreePercentOfFlacLevel5) {
    struct Case {
        const char *name, *synth;
    } cases[] = {
        {"plucks", "synth 6 pluck C3 pluck E4 pluck G3 sine 110 pinknoise vol 0.3 fade 0 6 2 reverb 40"},
        {"tones", "synth 6 sine 220 sine 277 sine 330 brownnoise vol 0.3 tremolo 5 30 lowpass 6000 reverb 60"},
        {"bright", "synth 6 sawtooth 98 square 147 pinknoise vol 0.25 lowpass 3000 phaser 0.8 0.74 3 0.4 0.5 -t"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = work_path(std::string(c.name) + ".wav");
        ASSERT_EQ(run_bash("sox -V1 -D -n -r 44100 -c 2 -b 16 '" + wav + "' " + c.synth).status, 0);
        const std::string ours = work_path(std::string(c.name) + ".ours.flac");
        const std::string theirs = work_path(std::string(c.name) + ".ref.flac");
        ASSERT_EQ(run_converter({"-y", "-i", wav, "-acodec", "flac", ours}).status, 0);
        ASSERT_EQ(run_bash("flac -s -f -5 --no-padding --no-seektable -o '" + theirs + "' '" + wav + "'").status, 0);
        const double a = (double)e2e::read_file(ours).size(), b = (double)e2e::read_file(theirs).size();
        ASSERT_GT(b, 0);
        EXPECT_LE(a, b * 1.03) << "ours " << a << " bytes, flac -5 " << b;
    }
}

// Our file with bytes overwritten at many places: decoding ends normally.
TEST_F(E2eFlacEncode, DamagedFilesDecodeWithoutCrashing) {
    const std::string wav = make_wav("damage.wav", 2, 44100, 1.0);
    const std::string good = work_path("damage.flac");
    ASSERT_EQ(run_converter({"-y", "-i", wav, "-acodec", "flac", good}).status, 0);
    const std::string bytes = e2e::read_file(good);
    ASSERT_GT(bytes.size(), 2000u);
    for (int trial = 0; trial < 6; trial++) {
        std::string bad = bytes;
        for (size_t at = 50 + (size_t)trial * 131; at < bad.size(); at += 977 + (size_t)trial * 61)
            bad[at] = (char)(bad[at] ^ (0x5A + trial));
        if (trial == 5) bad.resize(bad.size() / 2);
        const std::string path = work_path("damaged" + std::to_string(trial) + ".flac");
        e2e::write_file(path, bad);
        e2e::RunResult r = run_converter({"-y", "-i", path, work_path("damaged.wav")});
        EXPECT_FALSE(r.timed_out) << trial;
        EXPECT_GE(r.status, 0) << "killed by a signal, trial " << trial << ": " << r.messages;
        EXPECT_LE(r.status, 1) << trial;
    }
}

}  // namespace
