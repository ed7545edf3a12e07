// Fixture of the input- and output-file tests: registered formats, fresh
// settings and option holders, a scratch folder, files made by sox, and
// standard input taken from a file for a while.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_files.h"

class FileSetupFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Closes every opened input and output, forgets the recorded options and
    // starts again from the initial settings with new holders.
    void reset_run();
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Runs sox in the scratch folder; the test fails when it does.
    void sox(const std::string &arguments) const;
    static bool have_sox();

    std::string dir_;
    int saved_log_level_ = 0;
};

using test_support::read_file;
using test_support::write_file;
bool file_exists(const std::string &path);

// Standard input reads the file (or /dev/null) until the object goes.
class StdinFrom {
public:
    explicit StdinFrom(const std::string &path);
    ~StdinFrom();
    StdinFrom(const StdinFrom &) = delete;
    StdinFrom &operator=(const StdinFrom &) = delete;

private:
    int saved_;
};
