// A start time on an input read through a pipe gives what the same input read
// from a file gives, byte for byte: sample-exact for WAV and AIFF, the first
// frame at or after the start for MP3, the frame that holds it for FLAC;
// decoded and copied. The inputs are made by sox, lame and flac.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::work_path;

constexpr int kRate = 32000;  // packet and frame boundaries fall on whole microseconds
constexpr int kChannels = 2;
constexpr int kFrameBytes = 4;  // one 16-bit stereo sample frame

struct Format {
    const char *name;
    const char *tool;  // the program that makes it
    const char *make;  // from the sox WAV "$in" to "$out"
    const char *copy_extension;
    const char *boundary;  // a start on a packet boundary: 32 WAV packets of 1024 frames,
                           // 28 MP3 frames of 1152, 8 FLAC blocks of 4096
};

const Format kFormats[] = {
    {"wav", "sox", "cp \"$in\" \"$out\"", "wav", "1.024"},
    {"aiff", "sox", "sox -V1 \"$in\" -t aiff \"$out\"", "aiff", "1.024"},
    {"mp3", "lame", "lame --quiet -b 128 \"$in\" \"$out\"", "mp3", "1.008"},
    {"flac", "flac", "flac -s -f -b 4096 -o \"$out\" \"$in\"", "flac", "1.024"},
};

void PrintTo(const Format &f, std::ostream *os) { *os << f.name; }

const char *const kInsideStarts[] = {"1.3", "2.05", "0.0005"};

class E2ePipeStart : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        if (!e2e::have_program("sox") || !e2e::have_program(GetParam().tool))
            GTEST_SKIP() << "sox or " << GetParam().tool << " is not installed";
        wav_ = work_path("pipe_start_source.wav");
        e2e::RunResult r = run_bash("sox -V1 -n -r " + std::to_string(kRate) + " -c " + std::to_string(kChannels) +
                                    " -b 16 '" + wav_ + "' synth 3 sine 440 sine 661 vol 0.7");
        ASSERT_EQ(r.status, 0) << r.messages;
        input_ = work_path(std::string("pipe_start.") + GetParam().name);
        r = run_bash("in='" + wav_ + "' out='" + input_ + "'; " + GetParam().make);
        ASSERT_EQ(r.status, 0) << r.messages;
    }

    struct Outcome {
        int status;
        std::string bytes;  // empty when nothing was written
        bool operator==(const Outcome &o) const { return status == o.status && bytes == o.bytes; }
    };

    // The converter's exit status and output for the input given by name or on a pipe.
    Outcome convert(bool piped, const std::string &start, const std::vector<std::string> &output_options,
                    const std::string &extension) {
        const std::string out =
            work_path(std::string(piped ? "piped_" : "file_") + GetParam().name + "_" + start + "." + extension);
        std::string line = "rm -f '" + out + "'; ";
        if (piped) line += "cat '" + input_ + "' | ";
        line += "'" MEDIACONV_BINARY "' -y -ss " + start + " -i " + (piped ? "-" : "'" + input_ + "'");
        for (const std::string &o : output_options) line += " " + o;
        line += " '" + out + "' 2>&1";
        const e2e::RunResult r = run_bash(line);
        return {r.status, e2e::read_file(out)};
    }

    // Decoded and copied, the pipe gives what the file gives; written says
    // whether the file run is to write anything.
    void expect_same(const std::string &start, bool written = true) {
        SCOPED_TRACE(std::string(GetParam().name) + " from " + start + " s");
        const Outcome decoded = convert(false, start, {}, "wav");
        if (written) {
            ASSERT_EQ(decoded.status, 0);
        }
        EXPECT_TRUE(convert(true, start, {}, "wav") == decoded) << "decoded output differs";
        const Outcome copied = convert(false, start, {"-acodec", "copy"}, GetParam().copy_extension);
        if (written) {
            ASSERT_EQ(copied.status, 0);
        }
        EXPECT_TRUE(convert(true, start, {"-acodec", "copy"}, GetParam().copy_extension) == copied)
            << "copied output differs";
    }

    std::string wav_, input_;
};

TEST_P(E2ePipeStart, PipeStartsWhereTheFileStarts) {
    for (const char *start : kInsideStarts) expect_same(start);
    expect_same(GetParam().boundary);
}

// A start after the end gives the same (nothing) both ways.
TEST_P(E2ePipeStart, StartPastTheEndIsTheSame) { expect_same("5", false); }

// Uncompressed input through a pipe starts at the exact sample, as sox cuts it.
TEST(E2ePipeStartExact, PipedWavStartsAtTheSample) {
    if (!e2e::have_program("sox")) GTEST_SKIP() << "sox is not installed";
    const std::string in = work_path("pipe_exact.wav");
    e2e::RunResult r = run_bash("sox -V1 -n -r 44100 -c 2 -b 16 '" + in + "' synth 2 whitenoise vol 0.8");
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string source = e2e::sox_raw(in);
    const std::string out = work_path("pipe_exact_out.wav");
    // 0.7 s is frame 30870, inside the packet that starts at frame 30720.
    r = run_bash("cat '" + in + "' | '" MEDIACONV_BINARY "' -y -ss 0.7 -i - '" + out + "' 2>&1");
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string got = e2e::sox_raw(out);
    const size_t skip = size_t{30870} * kFrameBytes;
    ASSERT_EQ(got.size(), source.size() - skip);
    EXPECT_TRUE(got == source.substr(skip));
}

INSTANTIATE_TEST_SUITE_P(Formats, E2ePipeStart, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format> &info) { return std::string(info.param.name); });

}  // namespace
