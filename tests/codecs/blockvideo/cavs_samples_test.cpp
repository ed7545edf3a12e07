// The AVS decoder against the streams of the AVS working group's reference
// encoder: the progressive streams without weighted prediction decode to the
// reference decoder's pictures bit-exactly, in its order and number; the
// field-coded and weighted ones decode without fault to the picture count
// and size of their headers.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "codecs/blockvideo/cavs_test_helpers.h"
#include "util/log.h"

namespace {

using namespace cavstest;

// Collects every picture the stream yields: those handed out during decoding, then the ones the
// decoder still holds, which come out only in the drain. A failed packet is a non-fatal
// expectation, so the later packets are still decoded. The caller owns the decoder and can read
// its picture size afterwards.
std::vector<Bytes> decode_stream(const Bytes &stream, Decoder &d) {
    std::vector<Bytes> pictures;
    for (const Bytes &packet : split_pictures(stream)) EXPECT_GE(d.decode(packet, &pictures), 0);
    d.drain(&pictures);
    return pictures;
}

class CavsSample : public ::testing::TestWithParam<const char *> {};

TEST_P(CavsSample, DecodesToTheReferencePicturesBitExactly) {
    const std::string base = samples_dir() + GetParam();
    Bytes stream;
    if (!read_file(base + ".avs", &stream)) GTEST_SKIP() << base << ".avs missing";
    const std::vector<std::string> expected = reference_md5s(base + ".md5");
    // reference_md5s gives an empty list for a file it cannot open, so a missing list fails here.
    ASSERT_FALSE(expected.empty());
    Decoder d;
    // The constructor leaves the session null when opening fails, so this must come before the
    // first decode call.
    ASSERT_NE(d.s, nullptr);
    const std::vector<Bytes> pictures = decode_stream(stream, d);
    // Written before the count and MD5 checks, so the pictures can be looked at even when those
    // fail. The folder must already exist, since ofstream creates none.
    if (const char *dump = std::getenv("CAVS_DUMP")) {
        std::ofstream o(std::string(dump) + "/" + GetParam() + ".yuv", std::ios::binary);
        for (const Bytes &p : pictures) o.write((const char *)p.data(), (std::streamsize)p.size());
    }
    ASSERT_EQ(pictures.size(), expected.size());
    int wrong = 0;
    for (size_t i = 0; i < pictures.size(); i++)
        if (md5_hex(pictures[i]) != expected[i]) {
            // Only the first three differing pictures are named; the counter still takes in the
            // rest for the final check.
            if (wrong++ < 3) ADD_FAILURE() << "picture " << i << " differs";
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Progressive, CavsSample,
                         ::testing::Values("avs_qcif_lowqp_nolf", "avs_cif_i_only", "avs_cif_ip_2ref",
                                           "avs_cif_ipbb_2ref", "avs_qvga_highqp_lfoffs_slices"));

std::vector<std::string> g_errors;
// Keeps error-level messages only. Text beyond 511 characters is cut, so a word searched for later
// must lie within that length.
void keep_errors(const void *, int level, const char *format, va_list args) {
    if (level != LogLevel::Error) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    g_errors.push_back(line);
}

struct OtherCase {
    const char *sample;
    const char *ignored;  // a word of the error that reports what is left out; empty for none
};

class CavsOtherSample : public ::testing::TestWithParam<OtherCase> {};

TEST_P(CavsOtherSample, DecodesThePictureCountAndSizeOfItsHeadersAndReportsWhatItLeavesOut) {
    const std::string base = samples_dir() + GetParam().sample;
    Bytes stream;
    if (!read_file(base + ".avs", &stream)) GTEST_SKIP() << base << ".avs missing";
    const std::vector<std::string> expected = reference_md5s(base + ".md5");
    Decoder d;
    ASSERT_NE(d.s, nullptr);
    // The list is global and outlives each case, so errors of the previous sample would otherwise
    // satisfy the search below.
    g_errors.clear();
    log_set_callback(keep_errors);
    const std::vector<Bytes> pictures = decode_stream(stream, d);
    // Taken off before the next assertion, which returns from the test when it fails and would
    // leave the callback installed.
    log_set_callback(nullptr);
    ASSERT_EQ(pictures.size(), expected.size());
    // Chroma sides round up as in append_picture: 200x120 gives 24000 + 2 * 100 * 60 = 36000
    // bytes.
    const size_t bytes = (size_t)d.s->width * d.s->height + 2 * (size_t)((d.s->width + 1) / 2) * ((d.s->height + 1) / 2);
    for (const Bytes &p : pictures) EXPECT_EQ(p.size(), bytes);
    if (!*GetParam().ignored) return;
    bool reported = false;
    for (const std::string &e : g_errors) reported |= e.find(GetParam().ignored) != std::string::npos;
    EXPECT_TRUE(reported) << "no error mentions " << GetParam().ignored;
}

INSTANTIATE_TEST_SUITE_P(FieldAndWeighted, CavsOtherSample,
                         ::testing::Values(OtherCase{"avs_cif_field_ipb_slices", "field"},
                                           OtherCase{"avs_cif_paff_ipb", "field"},
                                           OtherCase{"avs_200x120_rc_wp_lfneg", "weighted"}),
                         [](const ::testing::TestParamInfo<OtherCase> &info) { return std::string(info.param.sample); });
// These streams also run in the bit-exact suite; with an empty word only picture count and size
// are checked here.
INSTANTIATE_TEST_SUITE_P(LoopFiltered, CavsOtherSample,
                         ::testing::Values(OtherCase{"avs_cif_i_only", ""}, OtherCase{"avs_cif_ip_2ref", ""},
                                           OtherCase{"avs_cif_ipbb_2ref", ""},
                                           OtherCase{"avs_qvga_highqp_lfoffs_slices", ""}),
                         [](const ::testing::TestParamInfo<OtherCase> &info) { return std::string(info.param.sample); });

}  // namespace
