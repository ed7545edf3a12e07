// What every test program needs around its subject: whole files in and out,
// scratch folders that go away again, and independent tools found and run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The whole file; empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string &path);
std::string read_text(const std::string &path);
// Replaces the file with the bytes; a file that cannot be written fails the test.
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes);
bool write_file(const std::string &path, std::string_view bytes);

// A fresh folder under $TMPDIR (or /tmp) named after prefix; empty when none
// could be made.
std::string make_temp_dir(const std::string &prefix);
// Removes the file or folder and everything below it; false when something is left.
bool remove_tree(const std::string &path);

// A fresh folder for as long as the object lives.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &prefix = "mediaconv_test");
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }  // empty when none could be made
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One folder for the whole test process, removed at exit, and a name in it.
const std::string &temp_dir();
std::string temp_path(const std::string &name);

// Whether a program is found in PATH.
bool have_program(const std::string &name);

// Exit status of a command run by sh (-1 when it did not exit normally).
int shell(const std::string &command);
// Standard output of a command run by sh.
std::string shell_output(const std::string &command);

struct RunResult {
    int status = -1;         // exit status; -1 when the process did not exit normally
    bool timed_out = false;  // killed after the time limit
    std::string output;      // standard output, when it was not sent to a file
    std::string messages;    // standard error
};

struct RunOptions {
    std::string stdin_path;   // empty: /dev/null
    std::string stdout_path;  // empty: captured into RunResult.output
    double time_limit = 60;   // seconds, then the process is killed
};

// Runs argv[0] (searched in PATH) with the given arguments.
RunResult run(const std::vector<std::string> &argv, const RunOptions &options = {});
// Runs a bash script with pipefail set.
RunResult run_bash(const std::string &script, const RunOptions &options = {});

}  // namespace test_support
