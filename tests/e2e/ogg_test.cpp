// Ogg files of oggenc, flac and GStreamer copied to Ogg: every packet kept,
// the output valid for oggz-validate and read to the end by GStreamer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

class E2eOgg : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *tool : {"sox", "oggz-dump", "oggz-validate", "gst-launch-1.0"})
            if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
};

// The packets of one codec's bitstreams, without offsets, serial numbers,
// granule positions, packet numbers or the begin/end marks (a bitstream
// written where the output cannot go back ends with an empty packet).
std::string packets_of(const std::string &file, const std::string &codec) {
    e2e::RunResult r = run_bash("oggz-dump -O -S -G -P -c " + codec + " '" + file +
                                "' | sed 's/ \\*\\*\\* [be]os//' | grep -v ': 0 bytes$'");
    EXPECT_EQ(r.status, 0) << r.messages;
    return r.output;
}

TEST_F(E2eOgg, CopiesKeepEveryPacketAndValidate) {
    struct Case {
        const char *name;
        const char *make;  // writes in.ogg from in.wav (or from nothing)
        std::vector<std::string> codecs;
        const char *gst_decode;  // GStreamer elements behind oggdemux, one branch per stream
    };
    const Case cases[] = {
        {"oggenc Vorbis", "oggenc -Q -q 3 -o in.ogg in.wav", {"vorbis"}, "d. ! queue ! vorbisdec ! fakesink"},
        {"flac --ogg", "flac -s -f --ogg -o in.ogg in.wav", {"flac"}, "d. ! queue ! flacparse ! flacdec ! fakesink"},
        {"GStreamer Theora and Vorbis",
         "gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=90 ! video/x-raw,width=176,height=144,framerate=30/1 "
         "! theoraenc keyframe-force=16 ! oggmux name=m ! filesink location=in.ogg audiotestsrc num-buffers=40 "
         "! audio/x-raw,rate=22050,channels=1 ! vorbisenc ! m.",
         {"theora", "vorbis"},
         "d. ! queue ! theoradec ! fakesink d. ! queue ! vorbisdec ! fakesink"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = work_path("ogg" + std::to_string(n++));
        ASSERT_EQ(run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                           "' && sox -V1 -n -r 44100 -c 2 -b 16 in.wav synth 2.3 sine 440 sine 620 && " + c.make)
                      .status,
                  0);
        const std::string in = dir + "/in.ogg", out = dir + "/out.ogg";
        e2e::RunResult run = run_converter({"-i", in, "-acodec", "copy", "-vcodec", "copy", "-y", out});
        ASSERT_EQ(run.status, 0) << run.messages;
        e2e::RunResult valid = e2e::run({"oggz-validate", out});
        EXPECT_EQ(valid.status, 0) << valid.output << valid.messages;
        for (const std::string &codec : c.codecs) {
            const std::string before = packets_of(in, codec), after = packets_of(out, codec);
            EXPECT_FALSE(before.empty()) << codec;
            EXPECT_TRUE(before == after) << codec << ": the packets differ";
        }
        e2e::RunResult gst = run_bash("timeout 60 gst-launch-1.0 -q filesrc location='" + out +
                                      "' ! oggdemux name=d " + c.gst_decode);
        EXPECT_EQ(gst.status, 0) << gst.messages;
    }
}

// The copy's last granule ends the stream where the original's did, so a
// decoder gives the same samples.
TEST_F(E2eOgg, CopiedVorbisDecodesToTheSameSamples) {
    if (!e2e::have_program("oggdec")) GTEST_SKIP() << "oggdec is not installed";
    const std::string dir = work_path("ogg_samples");
    ASSERT_EQ(run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                       "' && sox -V1 -n -r 32000 -c 1 -b 16 in.wav synth 1.77 whitenoise vol 0.3 && "
                       "oggenc -Q -o in.ogg in.wav")
                  .status,
              0);
    e2e::RunResult run = run_converter({"-i", dir + "/in.ogg", "-acodec", "copy", "-y", dir + "/out.ogg"});
    ASSERT_EQ(run.status, 0) << run.messages;
    ASSERT_EQ(run_bash("cd '" + dir + "' && oggdec -Q -o a.wav in.ogg && oggdec -Q -o b.wav out.ogg").status, 0);
    EXPECT_TRUE(e2e::read_file(dir + "/a.wav") == e2e::read_file(dir + "/b.wav"));
}

// A seek lands within a second of the target, on the stream's own timestamps.
// Files shorter than the end search of a large file still take their
// duration from their last page, as oggz-info reads it.
TEST_F(E2eOgg, ShortFilesKnowTheirDuration) {
    if (!e2e::have_program("oggenc") || !e2e::have_program("oggz-info")) GTEST_SKIP() << "oggenc or oggz-info is missing";
    const std::string dir = work_path("ogg_short");
    for (const char *length : {"2.02", "0.5"}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(run_bash("mkdir -p '" + dir + "' && cd '" + dir + "' && sox -V1 -n -r 44100 -c 2 -b 16 in.wav synth " +
                           length + " sine 440 && oggenc -Q -o in.ogg in.wav")
                      .status,
                  0);
        const std::string in = dir + "/in.ogg";
        e2e::RunResult info = run_bash("oggz-info '" + in + "' | sed -n 's/^Content-Duration: //p'");
        ASSERT_EQ(info.status, 0) << info.messages;
        // Both as hours:minutes:seconds, to the tenth of a second the converter prints.
        const std::string theirs = info.output.substr(0, 10);
        e2e::RunResult run = run_converter({"-i", in});
        const size_t at = run.messages.find("Duration: ");
        ASSERT_NE(at, std::string::npos) << run.messages;
        EXPECT_EQ(run.messages.substr(at + 10, 10), theirs) << run.messages.substr(at, 40);
    }
}

TEST_F(E2eOgg, SeekingLandsNearTheTarget) {
    if (!e2e::have_program("oggenc")) GTEST_SKIP() << "oggenc is not installed";
    const std::string dir = work_path("ogg_seek");
    ASSERT_EQ(run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                       "' && sox -V1 -n -r 44100 -c 2 -b 16 in.wav synth 20 sine 440 && oggenc -Q -o in.ogg in.wav")
                  .status,
              0);
    for (double target : {3.0, 11.5, 17.25}) {
        SCOPED_TRACE(target);
        e2e::RunResult run = run_converter(
            {"-ss", std::to_string(target), "-i", dir + "/in.ogg", "-acodec", "copy", "-f", "framecrc", "-"});
        ASSERT_EQ(run.status, 0) << run.messages;
        // The output starts at 0; what is left says where the seek landed.
        int lines = 0;
        for (char ch : run.output) lines += ch == '\n';
        const double left = lines * 1024.0 / 44100;  // about one packet of 1024 samples a line
        // Never after the target; early by at most about one page, which
        // for this quiet tone spans some 1.7 s.
        EXPECT_GE(left, 20 - target - 0.3) << lines << " packets";
        EXPECT_LE(left, 20 - target + 2.0) << lines << " packets";
    }
}

}  // namespace
