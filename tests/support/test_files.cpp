/*
 * Moves whole files in and out of memory, makes and deletes temporary folders, and starts other
 * programs for tests. The readers share one templated helper, and the writers share another that
 * reports failures to GoogleTest. Simple commands go through sh, while run() forks, gathers both
 * output streams through pipes under one deadline and then reaps the child. The process-wide
 * folder is made on the first call of temp_dir() and deleted by an exit handler.
 */
#include "support/test_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace test_support {

namespace {

// A file that cannot be opened and an empty file both give an empty container, so callers cannot
// tell them apart.
template <class Container>
Container read_whole(const std::string &path) {
    Container bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

bool write_whole(const std::string &path, const void *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        ADD_FAILURE() << "cannot write " << path;
        return false;
    }
    // Empty input skips fwrite, since its data pointer may be null; opening with "wb" has already
    // created or truncated the file.
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    // Buffered bytes may reach the disk only in fclose, so its result counts as part of the write.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) ADD_FAILURE() << "short write to " << path;
    return written && closed;
}

int exit_status(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Does a single read, so it should follow a poll() that reported the descriptor. End of file or a
// real error clears open; an interrupted read leaves it set and the caller polls again.
void append_available(int fd, std::string &into, bool &open) {
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
        into.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
        open = false;
}

}  // namespace

std::vector<uint8_t> read_file(const std::string &path) { return read_whole<std::vector<uint8_t>>(path); }

std::string read_text(const std::string &path) { return read_whole<std::string>(path); }

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    return write_whole(path, bytes.data(), bytes.size());
}

bool write_file(const std::string &path, std::string_view bytes) {
    return write_whole(path, bytes.data(), bytes.size());
}

std::string make_temp_dir(const std::string &prefix) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "_XXXXXX";
    // mkdtemp overwrites the six X characters in place, so pattern has to be writable and
    // afterwards holds the real folder name.
    if (!mkdtemp(pattern.data())) return "";
    return pattern;
}

bool remove_tree(const std::string &path) {
    // make_temp_dir returns an empty path on failure, so a ScratchDir without a folder is
    // destroyed without touching the disk.
    if (path.empty()) return true;
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return !error;
}

ScratchDir::ScratchDir(const std::string &prefix) : path_(make_temp_dir(prefix)) {}

ScratchDir::~ScratchDir() { remove_tree(path_); }

const std::string &temp_dir() {
    static const std::string dir = [] {
        std::string made = make_temp_dir("mediaconv_test");
        // This fallback returns before the exit handler is registered, so the shared /tmp is not
        // deleted.
        if (made.empty()) return std::string("/tmp");
        // atexit takes a plain function pointer, so its lambda cannot capture the path. This
        // static is constructed before the registration and is therefore destroyed only after the
        // handler has used it.
        static std::string removed;
        removed = made;
        atexit([] { remove_tree(removed); });
        return made;
    }();
    return dir;
}

std::string temp_path(const std::string &name) { return temp_dir() + "/" + name; }

bool have_program(const std::string &name) { return shell("command -v '" + name + "' >/dev/null 2>&1") == 0; }

int shell(const std::string &command) { return exit_status(std::system(command.c_str())); }

std::string shell_output(const std::string &command) {
    std::string text;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    pclose(p);
    return text;
}
// argv must hold at least the program name. When a pipe or the fork fails, the result keeps its
// default status of -1.
RunResult run(const std::vector<std::string> &argv, const RunOptions &options) {
    RunResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0) return result;
    if (pipe(err_pipe) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str(), O_RDONLY);
        int out = options.stdout_path.empty() ? out_pipe[1]
                                              : open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails; shells also use 127 for a command not found. _exit skips
        // the exit handler copied by fork, which would otherwise delete the parent's temp_dir().
        _exit(127);
    }
    // The parent has to drop its write ends, or the reads below would not see end of file after
    // the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    // Fixed once, so steady output does not extend it: with a limit of 60, output at 59.5 seconds
    // leaves a wait of at most 500 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.time_limit);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // poll() ignores negative descriptors, so a finished stream drops out while the other is
        // still read.
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
        // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP; the
        // read then returns 0 and ends the stream.
        if (fds[0].revents) append_available(out_pipe[0], result.output, out_open);
        if (fds[1].revents) append_available(err_pipe[0], result.messages, err_open);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunResult run_bash(const std::string &script, const RunOptions &options) {
    // With pipefail, "false | true" gives status 1 instead of 0.
    return run({"bash", "-o", "pipefail", "-c", script}, options);
}

}  // namespace test_support
