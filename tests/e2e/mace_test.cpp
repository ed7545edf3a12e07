// MACE 3:1 and 6:1 have no decoder here: the codec listing shows none, an
// AIFF-C file asked to be decoded is refused with a non-zero exit, and its
// packets still copy unchanged into another container.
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

// An AIFF-C file of the given compression type around arbitrary coded bytes.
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

// Bytes that repeat nowhere, so a piece found in the copy is the piece copied.
Bytes payload() {
    Bytes data(20000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 131 + (i >> 7) + (i >> 11) * 7);
    return data;
}

struct Case {
    const char *name;
    const char *type;
    int channels;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case cases[] = {
    {"mace3_mono", "MAC3", 1},
    {"mace3_stereo", "MAC3", 2},
    {"mace6_stereo", "MAC6", 2},
};

class E2eMace : public ::testing::TestWithParam<Case> {};

TEST_P(E2eMace, DecodingIsRefused) {
    const Case &c = GetParam();
    const std::string in = e2e::work_path(std::string(c.name) + ".aifc");
    const std::string out = e2e::work_path(std::string(c.name) + ".wav");
    ASSERT_TRUE(test_support::write_file(in, aifc(c.type, c.channels, payload())));
    const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, out});
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.status, 0) << r.messages;
    EXPECT_NE(r.messages.find("o decoder"), std::string::npos) << r.messages;
}

TEST_P(E2eMace, StreamCopyKeepsThePackets) {
    const Case &c = GetParam();
    const std::string in = e2e::work_path(std::string(c.name) + "-copy.aifc");
    const Bytes data = payload();
    ASSERT_TRUE(test_support::write_file(in, aifc(c.type, c.channels, data)));
    for (const char *extension : {"nut", "aifc"}) {
        SCOPED_TRACE(extension);
        const std::string out = e2e::work_path(std::string(c.name) + "-copy-out." + extension);
        const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, "-acodec", "copy", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string copy = e2e::read_file(out);
        ASSERT_GE(copy.size(), data.size());
        // The first and the last bytes of the sound, in that order.
        const std::string head(data.begin(), data.begin() + 512), tail(data.end() - 512, data.end());
        const size_t at = copy.find(head);
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(copy.find(tail, at), std::string::npos);
        // And the copy reads back as the same codec.
        const e2e::RunResult info = e2e::run_converter({"-i", out});
        EXPECT_NE(info.messages.find(std::string(c.type) == "MAC3" ? "mace3" : "mace6"), std::string::npos)
            << info.messages;
    }
}

// QuickTime names MACE: the copy is a MOV whose packets qtdemux hands out
// as the source's bytes and that reads back as the same codec. Matroska,
// AVI and WAV have no entry for it: refused with a message, no file claimed.
TEST_P(E2eMace, CopyIntoOtherContainersKeepsOrRefuses) {
    const Case &c = GetParam();
    const std::string in = e2e::work_path(std::string(c.name) + "-other.aifc");
    const Bytes data = payload();
    ASSERT_TRUE(test_support::write_file(in, aifc(c.type, c.channels, data)));
    // From the AIFF-C file, and again from the MOV made of it (whose
    // packets come without durations).
    e2e::RunResult r;
    std::string from = in;
    for (const char *generation : {"1", "2"}) {
        SCOPED_TRACE(generation);
        const std::string mov = e2e::work_path(std::string(c.name) + "-copy" + generation + ".mov");
        r = e2e::run_converter({"-y", "-i", from, "-acodec", "copy", mov});
        ASSERT_EQ(r.status, 0) << r.messages;
        if (e2e::have_program("gst-launch-1.0")) {
            const std::vector<std::string> buffers =
                e2e::gst_pad_buffers(mov, "qtdemux", "audio_0", std::string(c.name) + "_mov_audio" + generation);
            std::string joined;
            for (const std::string &b : buffers) joined += b;
            EXPECT_TRUE(joined == std::string(data.begin(), data.end())) << joined.size() << " bytes from qtdemux";
        }
        r = e2e::run_converter({"-i", mov});
        EXPECT_NE(r.messages.find(std::string(c.type) == "MAC3" ? "mace3" : "mace6"), std::string::npos)
            << r.messages;
        from = mov;
    }

    const struct {
        const char *extension, *refusal;
    } refused[] = {
        {"mkv", "no format header can be made for its codec"},
        {"avi", "cannot be stored in a wave header"},
        {"wav", "cannot be stored in a wave header"},
    };
    for (const auto &k : refused) {
        SCOPED_TRACE(k.extension);
        const std::string out = e2e::work_path(std::string(c.name) + "-refused." + k.extension);
        r = e2e::run_converter({"-y", "-i", in, "-acodec", "copy", out});
        EXPECT_NE(r.status, 0) << r.messages;
        EXPECT_NE(r.messages.find(k.refusal), std::string::npos) << r.messages;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, E2eMace, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(E2eMaceListing, NoMaceDecoderIsListed) {
    const e2e::RunResult r = e2e::run_converter({"-formats"});
    const std::string listing = r.output + r.messages;
    const size_t codecs = listing.find("Codecs:");
    ASSERT_NE(codecs, std::string::npos) << listing;
    EXPECT_EQ(listing.find("mace", codecs), std::string::npos) << listing.substr(codecs);
}

}  // namespace
