// What the converter refuses, and how it says so: an output that is one of
// its inputs, outputs that cannot be opened, option values and formats it
// cannot take, and runs that would leave a stream empty.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// GTEST_SKIP in SetUp keeps the test body from running, so without sox each test here counts as
// skipped rather than failed, the GStreamer one included although it makes no WAV.
class E2eRefusal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_program("sox")) GTEST_SKIP() << "sox is not installed";
    }
    // sox starts from its null input (-n), so the synth effect alone sets the content: 8000 mono
    // samples of 16 bits per second. A failure is recorded with EXPECT because ASSERT cannot be
    // used in a function that returns a value; the path comes back either way. The path stands
    // between single quotes in the shell command, so the name must not hold one.
    static std::string make_wav(const std::string &name, const std::string &synth) {
        const std::string path = work_path(name);
        e2e::RunResult r = run_bash("sox -V1 -n -r 8000 -c 1 -b 16 '" + path + "' " + synth);
        EXPECT_EQ(r.status, 0) << r.messages;
        return path;
    }
};

TEST_F(E2eRefusal, OutputThatIsAnInputIsRefusedBeforeItIsEmptied) {
    // Half a second is 4000 samples, 8000 bytes of sound, well over the 1000 asked for below. That
    // check matters because the later comparisons would prove nothing if the original were empty
    // already.
    const std::string in = make_wav("same.wav", "synth 0.5 sine 440");
    const std::string original = e2e::read_file(in);
    ASSERT_GT(original.size(), 1000u);
    const std::string dir = e2e::work_dir();
    const std::string symlink_name = work_path("same_symlink.wav");
    const std::string hardlink_name = work_path("same_hardlink.wav");
    // symlink() and link() fail when the new name exists, so names left by an earlier run go
    // first. Removing them takes away the names only; the WAV itself stays.
    std::remove(symlink_name.c_str());
    std::remove(hardlink_name.c_str());
    ASSERT_EQ(symlink(in.c_str(), symlink_name.c_str()), 0);
    ASSERT_EQ(link(in.c_str(), hardlink_name.c_str()), 0);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string stdin_path;
    };
    // Only the first case repeats the input's path letter for letter. The others reach the same
    // file by a different spelling, a link or standard input, so comparing path strings would miss
    // them. All give -y, so leave to overwrite is granted and cannot be what is lacking.
    const Case cases[] = {
        {"the same name", {"-y", "-i", in, in}, ""},
        {"another path", {"-y", "-i", in, dir + "/./same.wav"}, ""},
        {"a file: name", {"-y", "-i", in, "file:" + in}, ""},
        {"through a symbolic link", {"-y", "-i", symlink_name, in}, ""},
        {"to a symbolic link", {"-y", "-i", in, symlink_name}, ""},
        {"a hard link", {"-y", "-i", hardlink_name, in}, ""},
        {"output named before the input", {"-y", "-f", "wav", in, "-i", hardlink_name}, ""},
        {"standard input read from the file", {"-y", "-i", "-", in}, in},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The stdin path is filled in by the last case alone, where the input is "-" and the
        // converter has no input name to compare with the output.
        e2e::RunResult r = run_converter(c.args, {c.stdin_path, "", 30});
        EXPECT_EQ(r.status, 1) << r.messages;
        EXPECT_NE(r.messages.find("is the same file as input"), std::string::npos) << r.messages;
        // The cases share one file, so it is read again after each of them and the trace names the
        // case that damaged it. EXPECT_TRUE on a plain == keeps a failure from printing the binary
        // content, as EXPECT_EQ would.
        EXPECT_TRUE(e2e::read_file(in) == original) << "the input was changed";
    }
    // Another file beside it is written as usual.
    e2e::RunResult r = run_converter({"-y", "-i", in, work_path("same_copy.wav")});
    EXPECT_EQ(r.status, 0) << r.messages;
}

TEST_F(E2eRefusal, OutputOpenErrorsGiveThePlatformsReason) {
    const std::string in = make_wav("open_in.wav", "synth 0.2 sine 440");
    const std::string dir = work_path("a_directory");
    // The result is not looked at: a directory left by an earlier run makes mkdir fail but serves
    // the test as well.
    mkdir(dir.c_str(), 0755);
    struct Case {
        const char *name;
        std::string output;
        const char *reason;
    };
    // A vector and not an array, because the last case depends on the user who runs the test.
    std::vector<Case> cases = {
        {"a directory", dir, "is a directory"},
        {"a missing parent", work_path("no_such_dir/out.wav"), "no such file or directory"},
    };
    // A read-only file stops only a user without the right to override it;
    // the kernel refuses even that user a file nobody may write.
    if (geteuid() != 0) {
        const std::string read_only = work_path("read_only.wav");
        e2e::write_file(read_only, "kept");
        chmod(read_only.c_str(), 0444);
        cases.push_back({"a read-only file", read_only, "permission denied"});
    } else if (access("/sys/kernel/notes", F_OK) == 0) {
        // When the superuser runs the test on a system without this file, neither branch adds a
        // case and the two above are all that is tried.
        cases.push_back({"a file nobody may write", "/sys/kernel/notes", "permission denied"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The format is given with -f because some of these outputs, such as the directory, have
        // no extension to tell it by. Without it the run could stop at the format and never reach
        // the open.
        e2e::RunResult r = run_converter({"-y", "-i", in, "-f", "wav", c.output});
        EXPECT_EQ(r.status, 1) << r.messages;
        // Path, colon and reason must stand together, so a reason printed for some other file does
        // not count. The search heeds case: the reasons are expected in lower case, unlike the C
        // library's "Is a directory".
        EXPECT_NE(r.messages.find(c.output + ": " + c.reason), std::string::npos) << r.messages;
    }
}

TEST_F(E2eRefusal, BadValuesAndReadOnlyFormatsAreNamed) {
    const std::string in = make_wav("value_in.wav", "synth 0.2 sine 440");
    // A case passes when message is found and not_said is not, which tells apart two errors that
    // are easily mixed up. A null not_said leaves out the second check.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message;
        const char *not_said;
    };
    // The first two cases are a pair: "-ab" is known and its value is bad, while "-abq" must not
    // be taken for "-ab" with something behind it. The last two show that -f decides over the
    // extension, since "shn" is refused even for an output named .wav.
    const Case cases[] = {
        {"a bit rate that is no number",
         {"-i", in, "-ab", "abc", "-y", work_path("v1.mp2")},
         "invalid value 'abc' for option '-ab'",
         "unknown option"},
        {"an unknown option stays unknown",
         {"-i", in, "-abq", "1", "-y", work_path("v2.wav")},
         "unknown option '-abq'",
         "invalid value"},
        {"a format that is only read",
         {"-i", in, "-f", "shn", "-y", work_path("v3.shn")},
         "format 'shn' can only be read; no writer for it exists",
         "give it with -f"},
        {"the same under a name the writers know",
         {"-i", in, "-f", "shn", "-y", work_path("v4.wav")},
         "format 'shn' can only be read",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::RunResult r = run_converter(c.args);
        EXPECT_EQ(r.status, 1) << r.messages;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
        if (c.not_said) {
            EXPECT_EQ(r.messages.find(c.not_said), std::string::npos) << r.messages;
        }
    }
}

TEST_F(E2eRefusal, StreamThatReceivesNothingFailsTheRun) {
    if (!e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
    // GStreamer AVIs: one without a single picture, one whose audio stream
    // is declared but never gets a sample; and bytes with no structure, which
    // either no reader takes or one takes and then yields nothing decodable.
    const std::string no_pictures = work_path("no_pictures.avi");
    const std::string silent = work_path("declared_audio.avi");
    const std::string caps = "video/x-raw,format=I420,width=64,height=48,framerate=25/1";
    // With num-buffers=0 the source ends at once, but its caps are fixed, so the muxer still knows
    // the picture size and can declare the stream.
    ASSERT_EQ(run_bash("gst-launch-1.0 -q videotestsrc num-buffers=0 ! " + caps + " ! avimux ! filesink location='" +
                       no_pictures + "'")
                  .status,
              0);
    ASSERT_EQ(
        run_bash("gst-launch-1.0 -q videotestsrc num-buffers=10 ! " + caps + " ! avimux name=m ! filesink location='" +
                 silent + "' audiotestsrc num-buffers=0 ! audio/x-raw,rate=8000,channels=1 ! m.")
            .status,
        0);
    const std::string noise = work_path("noise.bin");
    // The seed is fixed and the standard defines the sequence of mt19937, so the same bytes are
    // tried on every run and platform.
    std::mt19937 random(20261227);
    std::string bytes(100000, '\0');
    for (char &b : bytes) b = static_cast<char>(random() & 0xFF);
    e2e::write_file(noise, bytes);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    };
    // The stream numbers tell which stream starved: the pictures are stream 0 of the second file
    // and the silent audio is stream 1, hence #0.1. Random bytes have no message to match, as the
    // stage that gives up is left open; only the exit status counts.
    const Case cases[] = {
        {"copying a file without pictures",
         {"-y", "-i", no_pictures, "-vcodec", "copy", work_path("e1.avi")},
         "Output stream #0.0 (from input stream #0.0) received no data"},
        {"copying a declared but empty audio stream",
         {"-y", "-i", silent, "-vcodec", "copy", "-acodec", "copy", work_path("e2.avi")},
         "Output stream #0.1 (from input stream #0.1) received no data"},
        {"converting it", {"-y", "-i", silent, work_path("e3.wav")}, "received no data"},
        {"random bytes", {"-y", "-i", noise, work_path("e4.wav")}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::RunResult r = run_converter(c.args);
        EXPECT_EQ(r.status, 1) << r.messages;
        if (c.message) {
            EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
        }
    }
    // The pictures of the second file alone are a whole output; asking for
    // no audio frames at all is no failure either.
    e2e::RunResult r = run_converter({"-y", "-i", silent, "-vcodec", "copy", "-an", work_path("e5.avi")});
    EXPECT_EQ(r.status, 0) << r.messages;
    r = run_converter({"-y", "-i", silent, "-aframes", "0", work_path("e6.wav")});
    EXPECT_EQ(r.status, 0) << r.messages;
}

TEST_F(E2eRefusal, SmallFileReadWholeByTheProbeIsNotRefused) {
    // 80 samples: the probe takes the whole file into the buffer and meets
    // its end, which the reader must not take for the end of its reading.
    const std::string in = make_wav("tiny.wav", "synth 0.01 sine 440");
    const std::string out = work_path("tiny_out.wav");
    e2e::RunResult r = run_converter({"-y", "-i", in, out});
    ASSERT_EQ(r.status, 0) << r.messages;
    // The samples are compared through sox_raw and not as whole files, so the two WAV headers may
    // differ.
    EXPECT_TRUE(e2e::sox_raw(out) == e2e::sox_raw(in));
}

}  // namespace
