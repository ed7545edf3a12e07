// mediaconv converts raw AVS video streams of the AVS working group's
// reference encoder to YUV4MPEG2, found by their content and by the .cavs
// name, and every picture equals the reference decoder's (the MD5s listed
// beside each stream in the shared sample folder).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "util/md5.h"

namespace {

// A variable that is set but empty counts as unset. The result ends in a slash, so callers append
// the file name directly.
std::string samples_dir() {
    const char *env = std::getenv("MEDIACONV_SAMPLES");
    return std::string(env && *env ? env : "/work/shared/samples") + "/avs/";
}

// Gives 32 lower-case hex digits, the form the listed sums must have, since they are compared as
// text. Each snprintf writes two digits and a zero byte that the next one overwrites; the last
// lands in text[32].
std::string md5_hex(const std::string &bytes) {
    Md5 m;
    md5_init(&m);
    md5_update(&m, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    uint8_t d[16];
    md5_digest(&m, d);
    char text[33];
    for (int i = 0; i < 16; i++) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    return text;
}

// Takes the fifth blank-separated field of each line, in file order, so entry i belongs to picture
// i. Blank lines, lines starting with '#' and lines with fewer than five fields are passed over.
std::vector<std::string> reference_md5s(const std::string &path) {
    std::istringstream in(e2e::read_file(path));
    std::vector<std::string> md5s;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string index, type, structure, qp, md5;
        if (fields >> index >> type >> structure >> qp >> md5) md5s.push_back(md5);
    }
    return md5s;
}

// The sample name is the common stem of the .avs stream and its .md5 list, and also names the
// test, so it is limited to letters, digits and underscores.
struct Case {
    const char *sample;
    int width, height;
};

class CavsConvert : public ::testing::TestWithParam<Case> {};

TEST_P(CavsConvert, EveryPictureEqualsTheReferenceDecodersFoundByNameAndByContent) {
    const Case c = GetParam();
    const std::string stream = e2e::read_file(samples_dir() + c.sample + ".avs");
    // Without the stream the test is skipped, but a stream whose list yields no sums is a failure.
    if (stream.empty()) GTEST_SKIP() << "samples missing";
    const std::vector<std::string> expected = reference_md5s(samples_dir() + c.sample + ".md5");
    ASSERT_FALSE(expected.empty());
    // By name, and under a name no format claims (the content decides).
    for (const char *name : {".cavs", ".bin"}) {
        SCOPED_TRACE(name);
        const std::string input = e2e::work_path(std::string(c.sample) + name);
        // The stream is copied under each new name, because the sample's own .avs extension is
        // neither of the two being tried.
        e2e::write_file(input, stream);
        const e2e::Y4m y = e2e::decode_to_y4m({"-i", input}, std::string(c.sample) + name + "_out");
        ASSERT_TRUE(y.error.empty()) << y.error;
        EXPECT_EQ(y.width, c.width);
        EXPECT_EQ(y.height, c.height);
        EXPECT_EQ(y.rate, "25:1");
        // Equal counts are required before the loop indexes both lists; after that each differing
        // picture is reported by number.
        ASSERT_EQ(y.frames.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(md5_hex(y.frames[i]), expected[i]) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, CavsConvert, ::testing::Values(Case{"avs_qcif_lowqp_nolf", 176, 144},
                                                            Case{"avs_cif_i_only", 352, 288},
                                                            Case{"avs_cif_ip_2ref", 352, 288},
                                                            Case{"avs_cif_ipbb_2ref", 352, 288},
                                                            Case{"avs_qvga_highqp_lfoffs_slices", 320, 240}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.sample); });

}  // namespace
