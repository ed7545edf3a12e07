// Sources deeper than the 16-bit audio path: the reduction is said once per
// stream, and only where it happens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// The search resumes one character past each hit, so overlapping occurrences count as well: "aa"
// is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST(E2eDepth, DeeperSamplesAreReportedOncePerStream) {
    for (const char *tool : {"sox", "flac"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    // Two seconds: many packets, one message.
    const std::string wav24 = work_path("depth24.wav"), flac24 = work_path("depth24.flac");
    // The 16-bit pair is the control: it takes the same WAV and FLAC paths as the deeper files but
    // has nothing to reduce.
    const std::string wav16 = work_path("depth16.wav"), flac16 = work_path("depth16.flac");
    const std::string wav32 = work_path("depth32.wav");
    for (const auto &[file, bits] : std::vector<std::pair<std::string, int>>{{wav24, 24}, {wav16, 16}, {wav32, 32}})
        ASSERT_EQ(run_bash("sox -V1 -n -r 44100 -c 2 -b " + std::to_string(bits) + " -e signed '" + file +
                           "' synth 2 sine 440 sine 660")
                      .status,
                  0);
    // Each FLAC is encoded from the WAV of the same depth, so a case that differs between the two
    // points at the input format and not at the sound.
    ASSERT_EQ(
        run_bash("flac -s -f -o '" + flac24 + "' '" + wav24 + "' && flac -s -f -o '" + flac16 + "' '" + wav16 + "'")
            .status,
        0);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        size_t messages;
        int bits;
    };
    // This part of the message does not name the depth, so one search string serves all cases; the
    // depth itself is checked separately below.
    const std::string word = "are reduced to 16 bits";
    // The case with two outputs reads one input stream, so a message given per output would count
    // 2 and fail. The copy case has a 24-bit source but converts no samples, hence 0.
    const Case cases[] = {
        {"24-bit WAV", {"-y", "-i", wav24, work_path("d1.wav")}, 1, 24},
        {"32-bit WAV", {"-y", "-i", wav32, work_path("d2.wav")}, 1, 32},
        {"24-bit FLAC", {"-y", "-i", flac24, work_path("d3.wav")}, 1, 24},
        {"24-bit WAV into two outputs", {"-y", "-i", wav24, work_path("d4.wav"), work_path("d5.wav")}, 1, 24},
        {"16-bit WAV", {"-y", "-i", wav16, work_path("d6.wav")}, 0, 16},
        {"16-bit FLAC", {"-y", "-i", flac16, work_path("d7.wav")}, 0, 16},
        {"a copy keeps every bit", {"-y", "-i", wav24, "-acodec", "copy", work_path("d8.wav")}, 0, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::RunResult r = run_converter(c.args);
        // A failed run ends the whole test here, so the cases after it are not tried; a wrong
        // message count below lets the loop go on.
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_EQ(count_of(r.messages, word), c.messages) << r.messages;
        // With no message expected there is no depth to look for, so bits goes unused in those
        // cases.
        if (c.messages) {
            EXPECT_NE(r.messages.find("samples of " + std::to_string(c.bits) + " bits"), std::string::npos)
                << r.messages;
        }
    }
}

}  // namespace
