// Console handling on a pseudo-terminal: the "q" key, the unechoed mode and
// its restoration, standard input left alone when an input reads it, the stop
// signals, and sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "frontend/terminal.h"

namespace {

bool canonical_with_echo() {
    termios mode;
    return tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO);
}

// Reads from fd until text has arrived or a second has passed; returns all read.
std::string read_until(int fd, const std::string &text, int timeout_ms = 5000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Runs child on the slave side of a new pseudo-terminal (its standard input,
// output and error) and parent with the master; returns the child's exit
// status, or -1 when it did not exit normally.
int run_on_pty(const std::function<int()> &child, const std::function<void(int)> &parent) {
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return -2;
    if (pid == 0) _exit(child());
    parent(master);
    int status = 0;
    // A child that hangs is killed after a few seconds rather than the test.
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(50000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int wait_for_q(int limit_ms) {
    for (int i = 0; i < limit_ms / 5; i++) {
        if (converter_poll_keyboard()) return 0;
        converter_sleep_ms(5);
    }
    return 3;
}

TEST(TerminalTest, QuitKeyOnTerminalWithoutEcho) {
    std::string seen;
    int status = run_on_pty(
        [] {
            if (!canonical_with_echo()) return 10;
            converter_terminal_init(0);
            if (canonical_with_echo()) return 11;
            std::printf("ready\n");
            std::fflush(stdout);
            int r = wait_for_q(4000);
            if (r) return r;
            // The flag stays set: the key is not read again.
            if (!converter_poll_keyboard() || !converter_stop_key_pressed) return 12;
            converter_restore_terminal();
            if (!canonical_with_echo()) return 13;
            std::printf("done\n");
            std::fflush(stdout);
            return 0;
        },
        [&](int master) {
            seen = read_until(master, "ready");
            // Other keys are read and ignored; "q" stops.
            ASSERT_EQ(write(master, "xa", 2), 2);
            usleep(100000);
            ASSERT_EQ(write(master, "q", 1), 1);
            seen += read_until(master, "done");
        });
    EXPECT_EQ(status, 0);
    EXPECT_NE(seen.find("done"), std::string::npos) << seen;
    // Nothing typed was echoed.
    EXPECT_EQ(seen.find('x'), std::string::npos) << seen;
    EXPECT_EQ(seen.find('q'), std::string::npos) << seen;
}

TEST(TerminalTest, StandardInputThatIsAnInputIsLeftAlone) {
    int status = run_on_pty(
        [] {
            converter_terminal_init(1);
            if (!canonical_with_echo()) return 10;
            std::printf("ready\n");
            std::fflush(stdout);
            usleep(300000);
            // The "q" typed meanwhile stays unread for the input.
            if (converter_read_key() != -1 || converter_poll_keyboard()) return 11;
            return 0;
        },
        [&](int master) {
            read_until(master, "ready");
            ASSERT_EQ(write(master, "q\n", 2), 2);
        });
    EXPECT_EQ(status, 0);
}

TEST(TerminalTest, BackgroundJobLeavesTheTerminalAlone) {
    int status = run_on_pty(
        [] {
            pid_t job = fork();
            if (job == 0) {
                setpgid(0, 0);  // a process group other than the terminal's foreground
                converter_terminal_init(0);
                _exit(canonical_with_echo() && converter_read_key() == -1 ? 0 : 1);
            }
            int job_status = 0;
            for (int i = 0; i < 100; i++) {
                pid_t r = waitpid(job, &job_status, WNOHANG | WUNTRACED);
                if (r == job) break;
                usleep(20000);
            }
            if (WIFSTOPPED(job_status)) {  // stopped by SIGTTOU: the fault
                kill(job, SIGKILL);
                return 20;
            }
            return WIFEXITED(job_status) ? WEXITSTATUS(job_status) : 21;
        },
        [](int) {});
    EXPECT_EQ(status, 0);
}

TEST(TerminalTest, StopSignalSetsTheFlagAndRestoresTheTerminal) {
    const int signals[] = {SIGINT, SIGTERM};
    for (int signal_number : signals) {
        int status = run_on_pty(
            [signal_number] {
                converter_terminal_init(0);
                if (canonical_with_echo()) return 10;
                raise(signal_number);
                if (converter_received_signal != signal_number) return 11;
                if (!canonical_with_echo()) return 12;
                return 0;
            },
            [](int) {});
        EXPECT_EQ(status, 0) << signal_number;
    }
}

TEST(TerminalTest, NoTerminalNoKeys) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, STDIN_FILENO);
        converter_terminal_init(0);
        _exit(converter_read_key() == -1 && converter_poll_keyboard() == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TerminalTest, SleepLastsAtLeastTheTime) {
    const int64_t cases[] = {0, -5, 1, 30};
    for (int64_t ms : cases) {
        auto start = std::chrono::steady_clock::now();
        converter_sleep_ms(ms);
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(elapsed.count(), ms > 0 ? ms * 1000 : 0) << ms;
        EXPECT_LT(elapsed.count(), (ms > 0 ? ms : 0) * 1000 + 200000) << ms;
    }
}

}  // namespace
