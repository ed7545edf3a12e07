// DV frames made by libdv, in .dv and AVI, decoded by the converter and
// compared sample by sample with libdv's own decode of the same frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/blockvideo/libdv_helpers.h"
#include "e2e_helpers.h"

namespace {

using libdvtest::Planes;

// Running totals over several planes and frames. Samples counted in beyond_one are counted in
// differing too, so for differences of 0, 1 and 3 the fields become largest 3, beyond_one 1,
// differing 2 and samples 3.
struct Difference {
    int largest = 0;
    long beyond_one = 0;
    long differing = 0;
    long samples = 0;
};

// Adds one plane's comparison to the totals in d. The size check comes first because the loop
// indexes b by a's length. A failing ASSERT leaves just this function, so the caller continues
// with the next plane although the test is already marked as failed.
void add(Difference &d, const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        // Both bytes are promoted to int before the subtraction, so 3 - 5 gives -2 and then 2,
        // with no wrap to 254.
        const int v = std::abs(a[i] - b[i]);
        d.largest = std::max(d.largest, v);
        d.beyond_one += v > 1;
        d.differing += v > 0;
    }
    d.samples += (long)a.size();
}

// Writes bytes under name, has the converter turn them into headerless raw video and splits that
// into planes. Nothing in the output tells its geometry, so width, height and is411 must match the
// clip. The exit status is checked with EXPECT because ASSERT cannot be used in a function that
// returns a value; the caller's frame count check stops the test if the output is too short.
std::vector<Planes> decode_ours(const std::string &name, const std::string &bytes, int width, int height,
                                bool is411) {
    const std::string in = e2e::work_path(name), out = e2e::work_path(name + ".yuv");
    e2e::write_file(in, bytes);
    const auto r = e2e::run_converter({"-i", in, "-f", "rawvideo", "-y", out});
    EXPECT_EQ(r.status, 0) << r.messages;
    return libdvtest::split_planar(e2e::read_file(out), width, height, is411);
}

// One clip and its tolerance. The name also becomes the stem of the work files and the test's
// suffix, so it has to be unique and limited to letters, digits and underscores.
struct Case {
    const char *name;
    bool pal;
    int force_dct;
    bool avi;
    int largest;            // allowed difference to libdv
    double beyond_percent;  // allowed share of samples more than 1 apart
};

class DvFromLibdv : public ::testing::TestWithParam<Case> {};

TEST_P(DvFromLibdv, DecodesAsLibdvDoes) {
    const Case c = GetParam();
    const int width = 720, height = c.pal ? 576 : 480;
    std::vector<std::vector<uint8_t>> rgb;
    // The last argument is 0, 4 and 8 for the three pictures.
    for (int n = 0; n < 3; n++) rgb.push_back(libdvtest::natural_rgb(width, height, 4 * n));
    const std::string dv = libdvtest::libdv_encode(c.pal, rgb, c.force_dct);
    // A DV frame has a fixed size, so three frames are exactly 432000 bytes for PAL and 360000 for
    // NTSC. Another size would mean the encoder did not deliver three whole frames, and the
    // comparison would have no sound basis.
    ASSERT_EQ(dv.size(), 3u * (c.pal ? 144000 : 120000));
    const std::vector<Planes> reference = libdvtest::libdv_decode(dv);
    ASSERT_EQ(reference.size(), 3u);
    const bool is411 = !c.pal;

    std::string input = dv, name = std::string(c.name) + ".dv";
    // The AVI is made by the converter itself with a stream copy, so these cases cover its AVI
    // writer and reader as well as the decoder. The reference still comes from the DV bytes before
    // wrapping, so damage done on the way through AVI shows up as a difference.
    if (c.avi) {
        const std::string dv_path = e2e::work_path(std::string(c.name) + "_src.dv");
        name = std::string(c.name) + ".avi";
        e2e::write_file(dv_path, dv);
        const auto r = e2e::run_converter({"-i", dv_path, "-vcodec", "copy", "-y", e2e::work_path(name)});
        ASSERT_EQ(r.status, 0) << r.messages;
        input = e2e::read_file(e2e::work_path(name));
    }
    const std::vector<Planes> ours = decode_ours(name, input, width, height, is411);
    // Together with the same check on reference, this keeps the indexing below within both
    // vectors.
    ASSERT_EQ(ours.size(), 3u);
    // Luma and both chroma planes of all three frames share one total, so the percentage is a
    // share of the whole clip and not of a single plane.
    Difference d;
    for (size_t i = 0; i < ours.size(); i++) {
        add(d, ours[i].y, reference[i].y);
        add(d, ours[i].cb, reference[i].cb);
        add(d, ours[i].cr, reference[i].cr);
    }
    // 8-8 blocks come back exactly as libdv's, 2-4-8 blocks within one step
    // everywhere. Misplaced or misweighted coefficients differ by far more
    // on most samples.
    printf("%s: largest %d, %ld of %ld samples beyond 1, %ld differ\n", c.name, d.largest, d.beyond_one, d.samples,
           d.differing);
    EXPECT_LE(d.largest, c.largest) << d.beyond_one << " of " << d.samples;
    // Multiplying instead of dividing keeps the limit exact: with 0.0 percent a single sample
    // beyond 1 gives 100 > 0 and fails.
    EXPECT_LE(100.0 * d.beyond_one, c.beyond_percent * d.samples) << d.beyond_one << " of " << d.samples;
}

INSTANTIATE_TEST_SUITE_P(Clips, DvFromLibdv,
                         ::testing::Values(Case{"pal_248", true, 1, false, 1, 0.0},
                                           Case{"pal_248_avi", true, 1, true, 1, 0.0},
                                           Case{"pal", true, -1, false, 1, 0.0}, Case{"pal_avi", true, -1, true, 1, 0.0},
                                           Case{"pal_88", true, 0, false, 0, 0.0}, Case{"pal_88_avi", true, 0, true, 0, 0.0},
                                           Case{"ntsc", false, -1, false, 1, 0.0},
                                           Case{"ntsc_avi", false, -1, true, 1, 0.0},
                                           Case{"ntsc_88", false, 0, false, 0, 0.0},
                                           Case{"ntsc_88_avi", false, 0, true, 0, 0.0},
                                           Case{"ntsc_248", false, 1, false, 1, 0.0}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
