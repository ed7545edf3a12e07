// Fixture of the command-line and option-handler tests: registered formats,
// fresh settings and option holders, the exit routine replaced by one that
// throws (so error exits can be checked in the same process), output names
// collected instead of opened, and standard output and error captured.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "frontend/command_line.h"

// Thrown by the test exit routine in place of ending the process.
struct ConverterExitCalled {
    int status;
};

class CommandLineFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Parses words (the program name is put in front) with table. Returns -1
    // when the parser returned, else the status it tried to exit with.
    // Standard output and error of the run are kept in out_ and err_.
    int parse(const std::vector<std::string> &words, const CommandLineOption *table = converter_options);
    // The same for a routine that may exit.
    template <typename F>
    int run(F &&routine);

    std::string out_;
    std::string err_;
    std::deque<std::string> argv_storage_;
};

// Names handed to the output-file routine during a test, in order.
extern std::vector<std::string> command_line_test_outputs;

template <typename F>
int CommandLineFixture::run(F &&routine) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = -1;
    try {
        routine();
    } catch (const ConverterExitCalled &e) {
        status = e.status;
    }
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return status;
}
