// MACE 3:1 and 6:1 in AIFF-C files built here convert to WAV: three (six)
// samples a coded byte, and packets that start from a reset predictor give
// the samples worked out by hand for their first bytes; damaged copies end
// cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
}
void put16(Bytes &b, uint32_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
void chunk(Bytes &out, const char *id, const Bytes &body) {
    out.insert(out.end(), id, id + 4);
    put32(out, (uint32_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2) out.push_back(0);
}

Bytes aifc(const char *type, int channels, const Bytes &data) {
    const int block = std::string(type) == "MAC3" ? 2 * channels : channels;
    Bytes form = {'A', 'I', 'F', 'C'};
    Bytes fver;
    put32(fver, 0xA2805140u);
    chunk(form, "FVER", fver);
    Bytes comm;
    put16(comm, (uint32_t)channels);
    put32(comm, (uint32_t)(data.size() / (size_t)block));
    put16(comm, 8);
    const uint8_t rate[10] = {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};  // 22050 Hz
    comm.insert(comm.end(), rate, rate + 10);
    comm.insert(comm.end(), type, type + 4);
    const std::string name = "MACE";
    comm.push_back((uint8_t)name.size());
    comm.insert(comm.end(), name.begin(), name.end());
    if (comm.size() % 2) comm.push_back(0);
    chunk(form, "COMM", comm);
    Bytes ssnd(8, 0);
    ssnd.insert(ssnd.end(), data.begin(), data.end());
    chunk(form, "SSND", ssnd);
    Bytes file;
    chunk(file, "FORM", form);
    return file;
}

struct Case {
    const char *name;
    const char *type;
    int channels;
    Bytes pattern;  // repeated to fill the data
    int samples_per_byte;
    std::vector<int16_t> first;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case cases[] = {
    {"mace3_mono", "MAC3", 1, {0x00}, 3, {37, 97, 122, 144, 190, 204}},
    {"mace3_stereo", "MAC3", 2, {0x00, 0x00, 0xFF, 0xFF}, 3, {37, -38, 97, -98, 122, -123, 144, -145}},
    {"mace6_stereo", "MAC6", 2, {0x00, 0xFF}, 6, {5, -4, 13, -15, 26, -27, 42, -44, 51, -52, 50, -53}},
};

class E2eMace : public ::testing::TestWithParam<Case> {};

TEST_P(E2eMace, AifcConvertsWithItsSampleCount) {
    const Case &c = GetParam();
    Bytes data;
    while (data.size() < 20000) data.insert(data.end(), c.pattern.begin(), c.pattern.end());
    const std::string in = e2e::work_path(std::string(c.name) + ".aifc");
    const std::string out = e2e::work_path(std::string(c.name) + ".wav");
    ASSERT_TRUE(test_support::write_file(in, aifc(c.type, c.channels, data)));
    const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::vector<int16_t> got = e2e::as_s16(e2e::sox_raw(out, 16));
    EXPECT_EQ(got.size(), data.size() * (size_t)c.samples_per_byte);
    ASSERT_GE(got.size(), c.first.size());
    EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + (long)c.first.size()), c.first);
}

INSTANTIATE_TEST_SUITE_P(Files, E2eMace, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(E2eMaceDamage, DamagedFilesEndWithoutAFault) {
    Bytes data(30000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 131 + (i >> 7));
    const Bytes file = aifc("MAC6", 2, data);
    const std::string whole(file.begin(), file.end());
    for (const e2e::DamagedCopy &d : e2e::damaged_copies(whole)) {
        const std::string in = e2e::work_path("mace-damaged-" + d.name + ".aifc");
        const std::string out = e2e::work_path("mace-damaged-" + d.name + ".wav");
        e2e::write_file(in, d.bytes);
        const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, out});
        EXPECT_FALSE(r.timed_out) << d.name;
        EXPECT_GE(r.status, 0) << d.name << ": " << r.messages.substr(0, 2000);
        EXPECT_LT(r.status, 128) << d.name;
    }
}

}  // namespace
