// Channel changes at an unchanged sample rate, against sox: no filter runs,
// so every sample is copied or mixed as it is, from the first to the last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

struct ChannelCase {
    const char *name;
    int rate;
    int in_channels;
    int out_channels;
    double seconds;
};

class E2eChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(E2eChannels, SameRateChannelChangeKeepsEverySample) {
    if (!e2e::have_program("sox")) GTEST_SKIP() << "sox is not installed";
    const ChannelCase &c = GetParam();
    const std::string in = work_path(std::string(c.name) + "_in.wav");
    const std::string ours = work_path(std::string(c.name) + "_ours.wav");
    const std::string theirs = work_path(std::string(c.name) + "_sox.wav");
    // Noise and a loud tone: full-scale steps, odd sums of the two sides.
    ASSERT_EQ(run_bash("sox -V1 -D -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.in_channels) +
                       " -b 16 '" + in + "' synth " + std::to_string(c.seconds) + " whitenoise sine 997 vol 0.9")
                  .status,
              0);
    e2e::RunResult r = run_converter({"-y", "-i", in, "-ac", std::to_string(c.out_channels), ours});
    ASSERT_EQ(r.status, 0) << r.messages;
    ASSERT_EQ(run_bash("sox -V1 -D '" + in + "' -c " + std::to_string(c.out_channels) + " '" + theirs + "'").status, 0);

    e2e::SoxInfo info;
    std::string error;
    ASSERT_TRUE(e2e::sox_info(ours, info, error)) << error;
    EXPECT_EQ(info.channels, c.out_channels);
    EXPECT_EQ(info.rate, c.rate);
    const std::vector<int16_t> source = e2e::as_s16(e2e::sox_raw(in));
    const std::vector<int16_t> got = e2e::as_s16(e2e::sox_raw(ours));
    const std::vector<int16_t> reference = e2e::as_s16(e2e::sox_raw(theirs));
    const size_t frames = source.size() / size_t(c.in_channels);
    ASSERT_EQ(got.size(), frames * size_t(c.out_channels)) << "samples were lost or added";
    ASSERT_EQ(reference.size(), got.size());

    if (c.out_channels > c.in_channels) {
        // sox duplicates the channel: so must we, sample for sample.
        EXPECT_TRUE(got == reference) << "differs from sox's duplication";
        return;
    }
    // Down-mix: ours is the average rounded down, (L + R) >> 1; sox -D rounds
    // the half up, (L + R + 1) >> 1. Every frame is checked against both.
    size_t odd_sums = 0;
    for (size_t i = 0; i < frames; ++i) {
        const int sum = source[2 * i] + source[2 * i + 1];
        ASSERT_EQ(got[i], sum >> 1) << "frame " << i;
        ASSERT_EQ(reference[i], (sum + 1) >> 1) << "sox's rule, frame " << i;
        odd_sums += (sum & 1) != 0;
    }
    EXPECT_GT(odd_sums, frames / 4);  // the two rules were told apart
}

INSTANTIATE_TEST_SUITE_P(SameRate, E2eChannels,
                         ::testing::Values(ChannelCase{"mono_to_stereo_44k", 44100, 1, 2, 2.0},
                                           ChannelCase{"mono_to_stereo_8k", 8000, 1, 2, 0.3},
                                           ChannelCase{"stereo_to_mono_44k", 44100, 2, 1, 2.0},
                                           ChannelCase{"stereo_to_mono_22k", 22050, 2, 1, 0.05}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
