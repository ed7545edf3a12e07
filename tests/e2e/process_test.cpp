// The built converter as a process among others: pipes in and out, exit
// statuses, and a signal in the middle of a conversion fed slowly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

class E2eProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_program("sox")) GTEST_SKIP() << "sox is not installed";
    }
    static std::string make_wav(const std::string &name, const std::string &format, const std::string &synth) {
        const std::string path = work_path(name);
        e2e::RunResult r = run_bash("sox -V1 -n " + format + " '" + path + "' synth " + synth);
        EXPECT_EQ(r.status, 0) << r.messages;
        return path;
    }
};

TEST_F(E2eProcess, PipesInAndOut) {
    const std::string in = make_wav("pipe_in.wav", "-r 44100 -c 2 -b 16", "1 whitenoise sine 440 vol 0.9");
    const std::string expected = e2e::sox_raw(in);
    ASSERT_EQ(expected.size(), 44100u * 4);
    // sox reads a WAV from a pipe without seeking: the header written to a
    // pipe must let it take every sample.
    e2e::RunResult r =
        run_bash("cat '" + in + "' | '" MEDIACONV_BINARY "' -i - -f wav - 2>/dev/null | sox -V1 -t wav - -t raw -");
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_EQ(r.output.size(), expected.size());
    EXPECT_TRUE(r.output == expected);

    // YUV4MPEG2 through both pipes, read by mjpegtools at the other end.
    if (!e2e::have_program("yuvfps")) return;
    const std::string y4m = work_path("pipe_in.y4m");
    ASSERT_EQ(run_bash("y4mcolorbars -v 0 -n 3 -W 320 -H 240 -S 420mpeg2 -F 25:1 > '" + y4m + "'").status, 0);
    r = run_bash("cat '" + y4m +
                 "' | '" MEDIACONV_BINARY "' -i - -f yuv4mpeg -s 160x120 - 2>/dev/null | yuvfps -r 25:1");
    ASSERT_EQ(r.status, 0) << r.messages;
    const e2e::Y4m out = e2e::parse_y4m(r.output);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.width, 160);
    EXPECT_EQ(out.height, 120);
    EXPECT_EQ(out.frames.size(), 3u);
}

TEST_F(E2eProcess, ExitStatuses) {
    const std::string in = make_wav("status_in.wav", "-r 8000 -c 1 -b 16", "0.2 sine 440");
    const std::string existing = work_path("existing.wav");
    const std::string keep = "not to be overwritten";
    const std::string answer_yes = work_path("answer_yes.txt");
    e2e::write_file(answer_yes, "y\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string stdin_path;
        int status;
        const char *message;  // a word the messages must hold
        bool overwrites;      // the existing output
    };
    const Case cases[] = {
        {"normal run", {"-i", in, "-y", work_path("normal.wav")}, "", 0, nullptr, false},
        {"unknown option", {"-nosuchoption", "-i", in, "-y", work_path("u.wav")}, "", 1, "nosuchoption", false},
        {"unknown option after the input",
         {"-i", in, "-nosuchoption", "1", "-y", work_path("u2.wav")},
         "",
         1,
         "nosuchoption",
         false},
        {"missing input file", {"-i", work_path("missing.wav"), "-y", work_path("m.wav")}, "", 1, "missing.wav", false},
        {"existing output, no -y, no terminal", {"-i", in, existing}, "", 1, "existing.wav", false},
        // A "y" on a pipe is no answer from a user.
        {"existing output, no -y, answer on a pipe", {"-i", in, existing}, answer_yes, 1, "existing.wav", false},
        {"existing output with -y", {"-i", in, "-y", existing}, "", 0, nullptr, true},
        // Options before an input are that input's: "copy" is no decoder.
        {"copy before the input", {"-acodec", "copy", "-i", in, "-y", existing}, "", 1, "copy", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::write_file(existing, keep);
        e2e::RunResult r = run_converter(c.args, {c.stdin_path, "", 30});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.messages;
        if (c.message) {
            EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
        }
        EXPECT_EQ(e2e::read_file(existing) != keep, c.overwrites);
    }
}

// A codec named before -i is that input's decoder, as users of command-line
// converters know it; the output then gets its own default codec.
TEST_F(E2eProcess, CodecsBeforeAnInputAreItsDecoders) {
    const std::string in = make_wav("decoder_in.wav", "-r 44100 -c 2 -b 16", "0.3 sine 440 sine 660");
    const std::string samples = e2e::sox_raw(in);
    std::string swapped = samples;
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    // MP3 (made by our own encoder) and what our decoder makes of it.
    const std::string mp3 = work_path("decoder_in.mp3"), decoded = work_path("decoder_mp3.wav");
    ASSERT_EQ(run_converter({"-i", in, "-acodec", "libmp3lame", "-y", mp3}).status, 0);
    ASSERT_EQ(run_converter({"-i", mp3, "-y", decoded}).status, 0);
    const std::string mp3_samples = e2e::sox_raw(decoded);
    struct Case {
        const char *name;
        std::vector<std::string> before_input;
        const std::string &input;
        const std::string &expected;
    };
    const Case cases[] = {
        {"no codec named", {}, in, samples},
        // The name once made the output MP3 in WAV as well.
        {"the input's own codec", {"-acodec", "mp3"}, mp3, mp3_samples},
        {"another byte order", {"-acodec", "pcm_s16be"}, in, swapped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = work_path("decoder_out.wav");
        std::vector<std::string> args = c.before_input;
        args.insert(args.end(), {"-i", c.input, "-y", out});
        e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_EQ(run_bash("soxi -e '" + out + "'").output, "Signed Integer PCM\n");
        EXPECT_TRUE(e2e::sox_raw(out) == c.expected);
    }
}

// Feeds bytes into fd in small chunks until done() or the deadline.
void feed_slowly(int fd, const std::string &bytes, const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    size_t at = 0;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (at < bytes.size()) {
            const size_t n = std::min<size_t>(1600, bytes.size() - at);
            if (write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
            at += n;
        }
        usleep(20000);
    }
}

TEST_F(E2eProcess, SignalDuringASlowConversionEndsWith255) {
    // A minute of 8 kHz mono arrives at five times its pace: far longer than
    // the run is let go.
    const std::string in = make_wav("slow_in.wav", "-r 8000 -c 1 -b 16", "60 whitenoise vol 0.5");
    const std::string input_bytes = e2e::read_file(in), input_raw = e2e::sox_raw(in);
    ASSERT_GT(input_bytes.size(), 900000u);
    signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        const std::string out = work_path("interrupted_" + std::to_string(sig) + ".wav");
        int feed[2], errors[2];
        ASSERT_EQ(pipe(feed), 0);
        ASSERT_EQ(pipe(errors), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(feed[0], 0);
            dup2(errors[1], 2);
            close(feed[1]);
            close(errors[0]);
            execl(MEDIACONV_BINARY, MEDIACONV_BINARY, "-i", "-", "-y", out.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(feed[0]);
        close(errors[1]);
        fcntl(errors[0], F_SETFL, O_NONBLOCK);
        std::string messages;
        const auto start = std::chrono::steady_clock::now();
        bool signalled = false, exited = false;
        int status = 0;
        feed_slowly(feed[1], input_bytes, [&] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(errors[0], buffer, sizeof buffer)) > 0) messages.append(buffer, static_cast<size_t>(n));
            // Signalled once the conversion is under way.
            if (!signalled && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(600)) {
                EXPECT_NE(messages.find("Stream mapping"), std::string::npos) << messages;
                kill(pid, sig);
                signalled = true;
            }
            exited = waitpid(pid, &status, WNOHANG) == pid;
            return exited;
        });
        close(feed[1]);
        if (!exited) {
            // Still running with the feed stopped: the signal was not heeded.
            ADD_FAILURE() << "no exit after the signal";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        fcntl(errors[0], F_SETFL, 0);
        char buffer[4096];
        ssize_t n;
        while ((n = read(errors[0], buffer, sizeof buffer)) > 0) messages.append(buffer, static_cast<size_t>(n));
        close(errors[0]);
        ASSERT_TRUE(WIFEXITED(status)) << messages;
        EXPECT_EQ(WEXITSTATUS(status), 255) << messages;

        // The run still ended in order: a whole file holding the start of the input.
        e2e::SoxInfo info;
        std::string error;
        ASSERT_TRUE(e2e::sox_info(out, info, error)) << error;
        EXPECT_EQ(info.rate, 8000);
        const std::string got = e2e::sox_raw(out);
        EXPECT_EQ(static_cast<size_t>(info.samples) * 2, got.size());
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), input_raw.size());
        EXPECT_TRUE(got == input_raw.substr(0, got.size()));
    }
}

}  // namespace
