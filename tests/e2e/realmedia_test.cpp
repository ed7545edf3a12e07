// RealMedia through the built converter: AC-3 from our encoder written to
// .rm is taken out by GStreamer's rmdemux and by our own reader (from a file
// and from a pipe) frame for frame as the raw .ac3 of the same run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

TEST(RealMediaTest, Ac3InRealMediaComesBackUnchanged) {
    if (!e2e::have_program("sox") || !e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "no sox or GStreamer";
    const std::string wav = work_path("rm_tone.wav"), ac3 = work_path("rm_tone.ac3"), rm = work_path("rm_tone.rm");
    e2e::RunResult made = run_bash("sox -V1 -n -r 48000 -b 16 -c 2 '" + wav + "' synth 1.5 sawtooth 220 sine 330");
    ASSERT_EQ(made.status, 0) << made.messages;
    ASSERT_EQ(run_converter({"-y", "-i", wav, "-acodec", "ac3", "-ab", "192k", ac3}).status, 0);
    e2e::RunResult written = run_converter({"-y", "-i", wav, "-acodec", "ac3", "-ab", "192k", rm});
    ASSERT_EQ(written.status, 0) << written.messages;
    const std::string reference = e2e::read_file(ac3);
    ASSERT_GT(reference.size(), 40u * 768u);

    // GStreamer: every frame, in order, with 32 ms between frames.
    const std::string gst_out = work_path("rm_gst.ac3");
    e2e::RunResult demuxed = run_bash("gst-launch-1.0 -q filesrc location='" + rm +
                                      "' ! rmdemux ! audio/x-ac3 ! filesink location='" + gst_out + "'");
    ASSERT_EQ(demuxed.status, 0) << demuxed.messages;
    EXPECT_TRUE(e2e::read_file(gst_out) == reference);
    e2e::RunResult times = run_bash("gst-launch-1.0 -v filesrc location='" + rm +
                                    "' ! rmdemux ! fakesink silent=false 2>&1 | grep -c 'chain'");
    EXPECT_EQ(std::stoul(times.output), reference.size() / 768);

    // Our reader, from the file and from a pipe.
    const std::string back = work_path("rm_back.ac3"), piped = work_path("rm_piped.ac3");
    ASSERT_EQ(run_converter({"-y", "-i", rm, "-acodec", "copy", back}).status, 0);
    EXPECT_TRUE(e2e::read_file(back) == reference);
    e2e::RunOptions from_pipe;
    from_pipe.stdin_path = rm;
    e2e::RunResult pipe = run_converter({"-y", "-f", "rm", "-i", "-", "-acodec", "copy", piped}, from_pipe);
    EXPECT_EQ(pipe.status, 0) << pipe.messages;
    EXPECT_TRUE(e2e::read_file(piped) == reference);

    // Seeking searches packet headers from inside packets, past the runs of
    // zeros at the end of AC-3 frames: every frame from the last at or before
    // the target comes out.
    for (int frame : {6, 15, 28}) {
        SCOPED_TRACE(frame);
        const std::string seeked = work_path("rm_seek.ac3");
        char at[16];
        std::snprintf(at, sizeof at, "%.3f", (frame * 32 + 8) / 1000.0);
        ASSERT_EQ(run_converter({"-y", "-ss", at, "-i", rm, "-acodec", "copy", seeked}).status, 0);
        EXPECT_TRUE(e2e::read_file(seeked) == reference.substr(size_t(frame) * 768));
    }
}

}  // namespace
