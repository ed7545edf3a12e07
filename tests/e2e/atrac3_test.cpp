// ATRAC3 files made by an independent encoder (atracdenc) from a sox test
// signal, in WAV and RealMedia at every bit rate it offers: the plain-stereo
// ones convert to WAV with as many samples as the container holds frames,
// and after the encoder's delay match the signal sox makes again here; the
// joint-stereo ones are refused. The files live outside the tree
// (MEDIACONV_SAMPLES, default /work/shared/samples); without them the tests skip.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string sample_dir() {
    const char *env = std::getenv("MEDIACONV_SAMPLES");
    return std::string(env && *env ? env : "/work/shared/samples") + "/atrac3";
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t be16(const uint8_t *p) { return p[0] << 8 | p[1]; }

// Frames the file holds, read from its own structure: the WAV data chunk
// (cross-checked with its fact chunk) or the RealMedia packets.
long frames_in(const Bytes &f, int frame_bytes) {
    if (f.size() > 12 && std::memcmp(f.data(), "RIFF", 4) == 0) {
        long data = -1, fact = -1;
        for (size_t p = 12; p + 8 <= f.size();) {
            const uint32_t size = le32(&f[p + 4]);
            if (std::memcmp(&f[p], "data", 4) == 0) data = size;
            if (std::memcmp(&f[p], "fact", 4) == 0 && size >= 4) fact = le32(&f[p + 8]);
            p += 8 + size + (size & 1);
        }
        if (data < 0 || fact != data / frame_bytes * 1024) return -1;
        return data / frame_bytes;
    }
    // .RMF: chunks of (tag, 32-bit size), then DATA's 18-byte header and packets.
    for (size_t p = 0; p + 10 <= f.size();) {
        const uint32_t size = be32(&f[p + 4]);
        if (std::memcmp(&f[p], "DATA", 4) == 0) {
            long payload = 0;
            for (size_t q = p + 18; q + 12 <= f.size() && q < p + size;) {
                const uint32_t length = be16(&f[q + 2]);
                if (length < 12) return -1;
                payload += length - 12;
                q += length;
            }
            return payload % frame_bytes ? -1 : payload / frame_bytes;
        }
        if (size < 10) return -1;
        p += size;
    }
    return -1;
}

// The lag (in frames, decoded against source) within [0, max_lag] where
// the two correlate best, over the first second of the source.
int best_lag(const std::vector<int16_t> &src, const std::vector<int16_t> &dec, int max_lag) {
    const long span = 44100;
    int best = -1;
    double best_sum = -1e300;
    for (int lag = 0; lag <= max_lag; ++lag) {
        double sum = 0;
        for (long i = 0; i < span && 2 * (i + lag) + 1 < (long)dec.size(); ++i)
            sum += (double)src[2 * i] * dec[2 * (i + lag)] + (double)src[2 * i + 1] * dec[2 * (i + lag) + 1];
        if (sum > best_sum) {
            best_sum = sum;
            best = lag;
        }
    }
    return best;
}

struct Match {
    double snr_db;
    double gain;  // decoded energy over source energy
};

// Over the whole source; source frames the decoded stream does not reach count as decoded silence.
Match compare(const std::vector<int16_t> &src, const std::vector<int16_t> &dec, int lag) {
    double signal = 0, error = 0, decoded = 0;
    for (size_t i = 0; i < src.size(); ++i) {
        const size_t j = i + 2 * (size_t)lag;
        const double x = src[i], y = j < dec.size() ? dec[j] : 0;
        signal += x * x;
        error += (x - y) * (x - y);
        decoded += y * y;
    }
    return {10 * std::log10(signal / error), decoded / signal};
}

const std::vector<int16_t> &source_signal() {
    static std::vector<int16_t> samples;
    if (samples.empty()) {
        const std::string path = e2e::work_path("atrac3_source.wav");
        const e2e::RunResult r = e2e::run(
            {"sox",   "-R",    "-D",        "-r",         "44100", "-c",   "2",      "-n",   "-b",  "16",     path,
             "synth", "5",     "pinknoise", "whitenoise", "synth", "5",    "square", "amod", "2",   "square", "amod",
             "3",     "synth", "5",         "sine",       "mix",   "440",  "sine",   "mix",  "440", "synth",  "5",
             "sine",  "mix",   "100-12000", "sine",       "mix",   "5500", "gain",   "-n",   "-3"});
        if (r.status == 0) samples = e2e::as_s16(e2e::sox_raw(path, 16));
    }
    return samples;
}

struct Case {
    const char *file;
    int frame_bytes;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.file; }

const Case plain_stereo[] = {
    {"atrac3_105k.wav", 304}, {"atrac3_132k.wav", 384}, {"atrac3_146k.rm", 424},
    {"atrac3_176k.rm", 512},  {"atrac3_265k.rm", 768},  {"atrac3_353k.rm", 1024},
};

// The encoder's delay and this decoder's together, the same at every rate:
// a change in the decoder's transforms or merges that shifts the output shows here.
constexpr int DELAY = 1162;

class E2eAtrac3 : public ::testing::TestWithParam<Case> {};

TEST_P(E2eAtrac3, PlainStereoMatchesTheSourceAfterTheEncoderDelay) {
    const Case &c = GetParam();
    const std::string in = sample_dir() + "/" + c.file;
    if (!exists(in)) GTEST_SKIP() << in << " missing";
    if (!e2e::have_program("sox")) GTEST_SKIP() << "sox missing";
    const std::vector<int16_t> &src = source_signal();
    ASSERT_EQ(src.size(), 2u * 220500) << "sox did not make the source signal";

    const std::string out = e2e::work_path(std::string(c.file) + ".wav");
    const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, out});
    ASSERT_EQ(r.status, 0) << r.messages;
    e2e::SoxInfo info;
    std::string error;
    ASSERT_TRUE(e2e::sox_info(out, info, error)) << error;
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.rate, 44100);
    const long frames = frames_in(test_support::read_file(in), c.frame_bytes);
    ASSERT_GT(frames, 0) << "the container's frame count could not be read";
    EXPECT_EQ(info.samples, frames * 1024);

    const std::vector<int16_t> dec = e2e::as_s16(e2e::sox_raw(out, 16));
    ASSERT_EQ((long)dec.size(), 2 * frames * 1024);
    const int lag = best_lag(src, dec, 4096);
    EXPECT_EQ(lag, DELAY);
    const Match m = compare(src, dec, lag);
    std::cout << c.file << ": delay " << lag << " samples, SNR " << m.snr_db << " dB, energy ratio " << m.gain << "\n";
    RecordProperty("snr_db", std::to_string(m.snr_db));
    // A wrong code or quantiser table gives noise, far below this.
    EXPECT_GE(m.snr_db, 10.0);
    // Lost bands or a wrong transform scale show in the level.
    EXPECT_GT(m.gain, 0.95);
    EXPECT_LT(m.gain, 1.05);
}

INSTANTIATE_TEST_SUITE_P(Files, E2eAtrac3, ::testing::ValuesIn(plain_stereo),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             std::string name = i.param.file;
                             for (char &ch : name)
                                 if (ch == '.') ch = '_';
                             return name;
                         });

TEST(E2eAtrac3JointStereo, IsRefusedWithAMessage) {
    for (const char *file : {"atrac3_066k_js.wav", "atrac3_094k_js.rm"}) {
        const std::string in = sample_dir() + "/" + file;
        if (!exists(in)) GTEST_SKIP() << in << " missing";
        const std::string out = e2e::work_path(std::string(file) + ".wav");
        const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, out});
        EXPECT_NE(r.status, 0) << file;
        EXPECT_NE(r.messages.find("joint-stereo"), std::string::npos) << file << ": " << r.messages;
    }
}

}  // namespace
