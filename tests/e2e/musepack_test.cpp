// A Musepack SV7 file built here (header, then frames behind their 20-bit
// lengths in little-endian words, from the test-side frame writer) converts
// through the file reader and the decoder to the reference samples, the last
// frame cut to its stated length; damaged copies end cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/audio/musepack_helpers.h"
#include "e2e_helpers.h"
#include "support/test_files.h"

namespace {

using namespace musepack_test;

class BitStream {
public:
    void put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    void bit(int b) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= (uint8_t)(0x80 >> (count_ % 8));
        ++count_;
    }
    void append(const Bytes &bits, int64_t n) {
        for (int64_t i = 0; i < n; ++i) bit((bits[(size_t)(i / 8)] >> (7 - i % 8)) & 1);
    }
    // Whole words, each stored least significant byte first.
    Bytes words() {
        while (count_ % 32) bit(0);
        Bytes out;
        for (size_t i = 0; i < bytes_.size(); i += 4)
            for (int k = 3; k >= 0; --k) out.push_back(bytes_[i + (size_t)k]);
        return out;
    }

private:
    Bytes bytes_;
    int64_t count_ = 0;
};

struct File {
    Bytes bytes;
    Samples expected;
};

File make_file(int frames, const StreamShape &shape, uint32_t seed) {
    std::mt19937 rng(seed);
    FrameWriter writer(shape);
    Reference ref;
    BitStream bits;
    bits.put(0, 8);  // the first frame starts 8 bits into its word
    File f;
    for (int i = 0; i < frames; ++i) {
        const TestFrame frame = random_frame(rng, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 15}, 24, shape.mid_side);
        auto [body, n] = writer.bits(frame);
        bits.put((uint32_t)n, 20);
        bits.append(body, n);
        Samples pcm = ref.decode(frame);
        if (i == frames - 1) pcm.resize((size_t)shape.last_frame_length * 2);
        f.expected.insert(f.expected.end(), pcm.begin(), pcm.end());
    }
    f.bytes = {'M', 'P', '+', 0x07};
    for (int k = 0; k < 4; ++k) f.bytes.push_back((uint8_t)((uint32_t)frames >> (8 * k)));
    const Bytes header = header_bytes(shape);
    f.bytes.insert(f.bytes.end(), header.begin(), header.end());
    const Bytes words = bits.words();
    f.bytes.insert(f.bytes.end(), words.begin(), words.end());
    f.bytes.resize(f.bytes.size() + 8, 0);
    return f;
}

TEST(E2eMusepack, FileConvertsToTheReferenceSamples) {
    StreamShape shape;
    shape.mid_side = true;
    shape.last_frame_length = 700;
    const File f = make_file(12, shape, 4);
    const std::string in = e2e::work_path("sv7.mpc"), out = e2e::work_path("sv7.wav");
    ASSERT_TRUE(test_support::write_file(in, f.bytes));
    const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const Samples got = e2e::as_s16(e2e::sox_raw(out, 16));
    ASSERT_EQ(got.size(), f.expected.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - f.expected[i]));
    EXPECT_LE(worst, 1);
}

TEST(E2eMusepack, DamagedFilesEndWithoutAFault) {
    StreamShape shape;
    const File f = make_file(20, shape, 9);
    const std::string whole(f.bytes.begin(), f.bytes.end());
    for (const e2e::DamagedCopy &d : e2e::damaged_copies(whole)) {
        const std::string in = e2e::work_path("sv7-damaged-" + d.name + ".mpc");
        const std::string out = e2e::work_path("sv7-damaged-" + d.name + ".wav");
        e2e::write_file(in, d.bytes);
        const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, out});
        EXPECT_FALSE(r.timed_out) << d.name;
        EXPECT_GE(r.status, 0) << d.name << ": " << r.messages.substr(0, 2000);
        EXPECT_LT(r.status, 128) << d.name;
    }
}

}  // namespace
