// Probing by content: data of no format the converter reads is named as
// such (status 1), not taken for MPEG audio on a plausible header or two;
// MPEG audio files of every kind the tools make are still found.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

TEST(E2eProbe, UnknownDataIsNamedAndRefused) {
    if (!e2e::have_program("sox") || !e2e::have_program("gst-launch-1.0"))
        GTEST_SKIP() << "sox or GStreamer is not installed";
    const std::string dir = e2e::work_dir();
    std::mt19937 random(4);
    std::string noise(1 << 20, '\0');
    for (char &b : noise) b = static_cast<char>(random() & 0xFF);
    e2e::write_file(work_path("noise.bin"), noise);
    e2e::RunResult made =
        run_bash("cd '" + dir +
                 "' && sox -V1 -n -r 44100 -c 1 -b 8 tone.8svx synth 2 sine 440 && "
                 "sox -V1 -R -n -r 44100 -c 2 -b 16 -e signed -t raw pcm.bin synth 2 sine 440 pinknoise && "
                 "sox -V1 -n -r 22050 -c 1 tone.sf synth 1 sine 440");
    ASSERT_EQ(made.status, 0) << made.messages;
    // Bare PCM of pink noise held, about one draw in thirty, a lone AC-3
    // header near its start; these are the bytes of one such draw.
    std::string chance = e2e::read_file(work_path("pcm.bin")).substr(0, 65536);
    const char header[] = "\x0b\x77\xed\xd1\x10\x52\xf3\x71\x16\xeb\x05\xc6";
    chance.replace(9, sizeof header - 1, header, sizeof header - 1);
    e2e::write_file(work_path("pcm_ac3_chance.bin"), chance);
    for (const char *name : {"noise.bin", "tone.8svx", "pcm.bin", "tone.sf", "pcm_ac3_chance.bin"}) {
        SCOPED_TRACE(name);
        e2e::RunResult r = run_converter({"-y", "-i", work_path(name), work_path("unknown.wav")});
        EXPECT_EQ(r.status, 1) << r.messages;
        EXPECT_NE(r.messages.find("unknown format"), std::string::npos) << r.messages;
        EXPECT_EQ(r.messages.find("mp3"), std::string::npos) << r.messages;
        EXPECT_EQ(r.messages.find("mp1"), std::string::npos) << r.messages;
    }
}

// Each file under a name that says nothing, from a file and from a pipe:
// the converter finds MPEG audio and gives as many samples as mpg123 (and
// one frame more where lame's information frame opens the file: mpg123
// skips it, the decoder gives its silence).
TEST(E2eProbe, MpegAudioFilesAreFound) {
    if (!e2e::have_program("sox") || !e2e::have_program("lame") || !e2e::have_program("twolame") ||
        !e2e::have_program("mpg123"))
        GTEST_SKIP() << "sox, lame, twolame or mpg123 missing";
    struct Case {
        const char *name;
        const char *make;  // bash: writes f.bin from in.wav
        int channels;
        bool info_frame;  // lame's, which mpg123 skips
    } cases[] = {
        {"lame_cbr", "lame --quiet -b 128 in.wav f.bin", 2, true},
        {"lame_vbr_id3v2", "lame --quiet -V 2 --add-id3v2 --tt title --ta artist in.wav f.bin", 2, true},
        {"lame_id3v1", "lame --quiet -b 64 --id3v1-only --tt title in.wav f.bin", 2, true},
        {"lame_short", "sox -V1 in.wav short.wav trim 0 0.01 && lame --quiet -b 320 short.wav f.bin", 2, true},
        {"lame_short_mono", "sox -V1 in.wav -c 1 short.wav trim 0 0.03 && lame --quiet -t short.wav f.bin", 1, false},
        {"twolame_mp2", "twolame --quiet -b 384 in.wav f.bin", 2, false},
        // Three frames, the whole file.
        {"twolame_mp2_short", "sox -V1 in.wav short.wav trim 0 0.05 && twolame --quiet -b 64 short.wav f.bin", 2,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = work_path(c.name);
        e2e::RunResult made = run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                                       "' && sox -V1 -n -r 48000 -c 2 -b 16 "
                                       "in.wav synth 1 sine 300-3000 pinknoise gain -12 && " +
                                       c.make + " && mpg123 -q --no-gapless -s f.bin > ref.raw");
        ASSERT_EQ(made.status, 0) << made.messages;
        const size_t want = e2e::read_file(dir + "/ref.raw").size();
        ASSERT_GT(want, 0u);
        // The information frame holds 1152 samples, or 576 at the low rates.
        auto expect_size = [&](size_t got) {
            if (!c.info_frame) {
                EXPECT_EQ(got, want);
                return;
            }
            EXPECT_TRUE(got == want + 1152u * c.channels * 2 || got == want + 576u * c.channels * 2)
                << got << " against " << want;
        };
        e2e::RunResult r = run_converter({"-y", "-i", dir + "/f.bin", "-f", "s16le", dir + "/out.raw"});
        EXPECT_EQ(r.status, 0) << r.messages;
        expect_size(e2e::read_file(dir + "/out.raw").size());
        e2e::RunOptions piped;
        piped.stdin_path = dir + "/f.bin";
        r = run_converter({"-y", "-i", "-", "-f", "s16le", dir + "/piped.raw"}, piped);
        EXPECT_EQ(r.status, 0) << r.messages;
        expect_size(e2e::read_file(dir + "/piped.raw").size());
    }
}

// A program stream read from a pipe starts where its first timestamp says,
// as the same file does: without it the pictures before the first
// timestamp would be filled in with copies.
TEST(E2eProbe, PipedProgramStreamStartsAtItsFirstTimestamp) {
    for (const char *tool : {"gst-launch-1.0", "mpeg2enc", "mplex", "twolame", "sox"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is missing";
    const std::string dir = work_path("piped_ps");
    const e2e::RunResult made = run_bash(
        "mkdir -p '" + dir + "' && cd '" + dir +
        "' && gst-launch-1.0 -q videotestsrc num-buffers=30 pattern=ball ! video/x-raw,format=I420,width=160,"
        "height=96,framerate=25/1 ! y4menc ! filesink location=v.y4m && sed -i '1s/ C420[a-z]* / C420jpeg /' v.y4m"
        " && mpeg2enc -v 0 -f 3 -b 900 -o v.m2v < v.y4m && sox -n -r 48000 -c 2 -b 16 a.wav synth 1.2 sine 500"
        " && twolame --quiet -b 160 a.wav a.mp2 && mplex -v 0 -f 3 -o in.mpg v.m2v a.mp2");
    ASSERT_EQ(made.status, 0) << made.messages;
    const std::string in = dir + "/in.mpg";
    const e2e::RunResult from_file = run_converter({"-y", "-i", in, "-an", dir + "/file.y4m"});
    ASSERT_EQ(from_file.status, 0) << from_file.messages;
    const e2e::RunResult piped =
        run_bash("cat '" + in + "' | '" MEDIACONV_BINARY "' -y -i - -an '" + dir + "/pipe.y4m'");
    ASSERT_EQ(piped.status, 0) << piped.messages;
    const std::string file_pictures = e2e::read_file(dir + "/file.y4m");
    EXPECT_EQ(e2e::parse_y4m(file_pictures).frames.size(), 30u);
    EXPECT_TRUE(e2e::read_file(dir + "/pipe.y4m") == file_pictures);
}

}  // namespace
