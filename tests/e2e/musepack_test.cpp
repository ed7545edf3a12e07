// Musepack SV7 files built here (header, then frames behind their 20-bit
// lengths in little-endian words, from the test-side frame writer) convert
// through the file reader and the decoder to what mpcdec makes of the same
// files, also from a seek point, and to the test's reference samples; noise
// bands have mpcdec's loudness; damaged copies end cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/audio/musepack_helpers.h"
#include "e2e_helpers.h"
#include "support/test_files.h"

namespace {

using namespace musepack_test;

// Samples mpcdec leaves out at the start of a stream: the synthesis delay.
constexpr int MPCDEC_DELAY = 481;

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
    Samples expected;  // the reference decoding, the last frame cut to its length
};

File make_file(const std::vector<TestFrame> &frames, const StreamShape &shape) {
    FrameWriter writer(shape);
    Reference ref;
    BitStream bits;
    bits.put(0, 8);  // the first frame starts 8 bits into its word
    File f;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto [body, n] = writer.bits(frames[i]);
        bits.put((uint32_t)n, 20);
        bits.append(body, n);
        Samples pcm = ref.decode(frames[i]);
        if (i + 1 == frames.size()) pcm.resize((size_t)shape.last_frame_length * 2);
        f.expected.insert(f.expected.end(), pcm.begin(), pcm.end());
    }
    bits.put(0, 11);  // the sample count behind the last frame
    f.bytes = {'M', 'P', '+', 0x07};
    for (int k = 0; k < 4; ++k) f.bytes.push_back((uint8_t)((uint32_t)frames.size() >> (8 * k)));
    const Bytes header = header_bytes(shape);
    f.bytes.insert(f.bytes.end(), header.begin(), header.end());
    const Bytes words = bits.words();
    f.bytes.insert(f.bytes.end(), words.begin(), words.end());
    f.bytes.resize(f.bytes.size() + 8, 0);
    return f;
}

// Random frames over every quantiser resolution, both books, every pattern,
// with the resolution and scale-index escapes; loud enough that a wrong code
// shows, quiet enough that nothing clips.
std::vector<TestFrame> coded_frames(int count, int bands, bool mid_side, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<TestFrame> frames;
    for (int i = 0; i < count; ++i) {
        TestFrame f = random_frame(rng, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, bands, mid_side);
        for (int b = 0; b < bands; ++b)
            for (int ch = 0; ch < 2; ++ch) {
                TestBand &band = f.bands[b];
                const int base = 18 + (int)(rng() % 8);
                for (int p = 0; p < 3; ++p) band.scale[ch][p] = base + (int)(rng() % 7);
                if (band.pattern[ch] == 1) band.scale[ch][2] = band.scale[ch][1];
                if (band.pattern[ch] == 2) band.scale[ch][1] = band.scale[ch][0];
                if (band.pattern[ch] == 3) band.scale[ch][1] = band.scale[ch][2] = band.scale[ch][0];
                band.escape_scale[ch] = rng() % 5 == 0;
            }
        frames.push_back(f);
    }
    return frames;
}

struct Decodings {
    bool ok = false;
    std::string error;
    Samples ours, theirs;
};

// Our conversion (with extra arguments before the input) and mpcdec's of the same file.
Decodings convert_both(const std::string &name, const File &f, const std::vector<std::string> &extra = {}) {
    Decodings run;
    const std::string in = e2e::work_path(name + ".mpc"), ours = e2e::work_path(name + "-ours.wav"),
                      theirs = e2e::work_path(name + "-mpcdec.wav");
    if (!test_support::write_file(in, f.bytes)) {
        run.error = "cannot write " + in;
        return run;
    }
    std::vector<std::string> args = {"-y"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-i", in, ours});
    const e2e::RunResult r = e2e::run_converter(args);
    if (r.status != 0) {
        run.error = "mediaconv: " + r.messages;
        return run;
    }
    const e2e::RunResult m = e2e::run({"mpcdec", in, theirs});
    if (m.status != 0) {
        run.error = "mpcdec: " + m.messages + m.output;
        return run;
    }
    run.ours = e2e::as_s16(e2e::sox_raw(ours, 16));
    run.theirs = e2e::as_s16(e2e::sox_raw(theirs, 16));
    run.ok = true;
    return run;
}

// Root mean square difference of a[a_from..] and b[b_from..] over count samples.
double rms_difference(const Samples &a, size_t a_from, const Samples &b, size_t b_from, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double d = (double)a[a_from + i] - b[b_from + i];
        sum += d * d;
    }
    return std::sqrt(sum / (double)count);
}

double rms(const Samples &a, size_t from, size_t count) {
    double sum = 0;
    for (size_t i = from; i < from + count; ++i) sum += (double)a[i] * a[i];
    return std::sqrt(sum / (double)count);
}

bool have_tools(std::string &missing) {
    for (const char *p : {"mpcdec", "sox"})
        if (!e2e::have_program(p)) {
            missing = p;
            return false;
        }
    return true;
}

struct ShapeCase {
    const char *name;
    StreamShape shape;
    int bands;
};

void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.name; }

const ShapeCase shape_cases[] = {
    {"all_bands", {31, false, 1152, false}, 32},
    {"mid_side", {31, true, 1152, false}, 24},
    {"few_bands", {9, true, 1152, false}, 10},
};

class E2eMusepackMpcdec : public ::testing::TestWithParam<ShapeCase> {};

// mpcdec's output lacks its synthesis delay at the start: ours from that
// sample on is the same signal, and our own reference agrees with ours.
TEST_P(E2eMusepackMpcdec, DecodesAsMpcdecDoes) {
    std::string missing;
    if (!have_tools(missing)) GTEST_SKIP() << missing << " is not installed";
    const ShapeCase &c = GetParam();
    const File f = make_file(coded_frames(40, c.bands, c.shape.mid_side, 17), c.shape);
    const Decodings run = convert_both(std::string("sv7-") + c.name, f);
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_EQ(run.ours.size(), f.expected.size());
    ASSERT_EQ(run.theirs.size() + 2 * MPCDEC_DELAY, run.ours.size());
    EXPECT_GT(rms(run.theirs, 0, run.theirs.size()), 300.0);
    EXPECT_LE(rms_difference(run.ours, 2 * MPCDEC_DELAY, run.theirs, 0, run.theirs.size()), 1.0);
    EXPECT_LE(rms_difference(run.ours, 0, f.expected, 0, f.expected.size()), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Files, E2eMusepackMpcdec, ::testing::ValuesIn(shape_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Scale indexes reached below 0 by differences are louder than index 0.
TEST(E2eMusepack, ScaleIndexesBelowZeroDecodeAsMpcdecDoes) {
    std::string missing;
    if (!have_tools(missing)) GTEST_SKIP() << missing << " is not installed";
    StreamShape shape;
    shape.max_band = 3;
    std::vector<TestFrame> frames(40);
    for (size_t i = 0; i < frames.size(); ++i) {
        for (int b = 0; b < 2; ++b) {
            TestBand &band = frames[i].bands[b];
            band.res[0] = band.res[1] = 15 + 2 * b;
            band.pattern[0] = band.pattern[1] = 0;
            for (int ch = 0; ch < 2; ++ch)
                for (int p = 0; p < 3; ++p) band.scale[ch][p] = -(int)((i * 3 + (size_t)(p + ch + b)) % 8);
            for (int k = 0; k < 36; ++k)
                band.q[0][k] = band.q[1][k] = (int32_t)((k * 37 + (int)i * 11 + b) % 61) * 5 - 150;
        }
    }
    // The first frame reaches its indexes from a prediction of 0.
    for (int b = 0; b < 2; ++b)
        for (int ch = 0; ch < 2; ++ch) frames[0].bands[b].scale[ch][0] = -2;
    const File f = make_file(frames, shape);
    const Decodings run = convert_both("sv7-below-zero", f);
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_EQ(run.theirs.size() + 2 * MPCDEC_DELAY, run.ours.size());
    EXPECT_GT(rms(run.theirs, 0, run.theirs.size()), 300.0);
    EXPECT_LE(rms_difference(run.ours, 2 * MPCDEC_DELAY, run.theirs, 0, run.theirs.size()), 1.0);
}

// Noise bands: the two decoders draw different noise, but its loudness is
// the format's.
TEST(E2eMusepack, NoiseBandsAreAsLoudAsMpcdecs) {
    std::string missing;
    if (!have_tools(missing)) GTEST_SKIP() << missing << " is not installed";
    StreamShape shape;
    shape.max_band = 7;
    std::vector<TestFrame> frames(40);
    for (TestFrame &f : frames)
        for (int b = 2; b < 6; ++b)
            for (int ch = 0; ch < 2; ++ch) {
                f.bands[b].res[ch] = -1;
                for (int p = 0; p < 3; ++p) f.bands[b].scale[ch][p] = 12;
            }
    const File f = make_file(frames, shape);
    const Decodings run = convert_both("sv7-noise", f);
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_EQ(run.theirs.size() + 2 * MPCDEC_DELAY, run.ours.size());
    const size_t n = run.theirs.size() - 4608;
    const double ours = rms(run.ours, 2 * MPCDEC_DELAY + 2304, n), theirs = rms(run.theirs, 2304, n);
    EXPECT_GT(theirs, 300.0);
    EXPECT_NEAR(ours / theirs, 1.0, 0.05) << ours << " against " << theirs;
}

// A start time lands on a frame boundary through the reader's seek; what
// follows is mpcdec's decoding of the whole file from that sample on. Every
// band's first scale index is sent raw every eight frames, so the prediction
// the seek restarts is back in step well within the frames the reader
// decodes ahead of the target.
TEST(E2eMusepack, StartTimeDecodesAsMpcdecFromThere) {
    std::string missing;
    if (!have_tools(missing)) GTEST_SKIP() << missing << " is not installed";
    StreamShape shape;
    std::vector<TestFrame> frames = coded_frames(90, 20, false, 5);
    for (size_t i = 0; i < frames.size(); ++i)
        for (int b = 0; b < 20; ++b)
            for (int ch = 0; ch < 2; ++ch) {
                TestBand &band = frames[i].bands[b];
                // Bands stay active, so no stale prediction survives an escape.
                if (band.res[ch] == 0) {
                    band.res[ch] = 3;
                    for (int k = 0; k < 36; ++k) band.q[ch][k] = (k % 7) - 3;
                }
                if (i % 8 == 0) band.escape_scale[ch] = true;
            }
    const File f = make_file(frames, shape);
    // Far into the file, and nearer the start than the settling distance.
    for (const int first_frame : {60, 10}) {
        // Just below the frame's start time, so rounding cannot skip it.
        const double start = first_frame * 1152.0 / 44100.0 - 0.0001;
        const Decodings run = convert_both("sv7-seek-" + std::to_string(first_frame), f, {"-ss", std::to_string(start)});
        ASSERT_TRUE(run.ok) << run.error;
        const size_t from = (size_t)first_frame * 1152 * 2;
        ASSERT_EQ(run.ours.size(), f.expected.size() - from) << first_frame;
        ASSERT_EQ(run.theirs.size() + 2 * MPCDEC_DELAY, f.expected.size());
        EXPECT_GT(rms(run.ours, 0, run.ours.size()), 300.0);
        EXPECT_LE(rms_difference(run.ours, 0, run.theirs, from - 2 * MPCDEC_DELAY, run.ours.size()), 1.0) << first_frame;
    }
}

TEST(E2eMusepack, DamagedFilesEndWithoutAFault) {
    StreamShape shape;
    const File f = make_file(coded_frames(20, 24, false, 9), shape);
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
