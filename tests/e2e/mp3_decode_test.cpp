// mediaconv decodes MP3 and MP2 files (lame, twolame) to WAV within 16-bit
// rounding of mpg123's float decode; damaged files end cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

bool have_tools() {
    return e2e::have_program("sox") && e2e::have_program("lame") && e2e::have_program("twolame") &&
           e2e::have_program("mpg123");
}

// The name is also the work directory, the suffix of the test name and, by its first three
// characters, the file extension: "mp2_stereo_48k" gives f.mp2. A new case must therefore start
// with mp2 or mp3 and use only letters, digits and underscores, as GoogleTest requires of
// parameter names.
struct Case {
    const char *name;
    const char *make;  // bash: writes in.wav, then f.bin
    int channels;
    int rate;
};

const Case cases[] = {
    {"mp3_joint_44k",
     "sox -n -r 44100 -c 2 -b 16 in.wav synth 1 sine 300-5000 pinknoise gain -12 && "
     "lame -t --quiet -b 128 in.wav f.bin",
     2, 44100},
    {"mp3_id3_vbr_22k",
     "sox -n -r 22050 -c 1 -b 16 in.wav synth 1 sine 300-5000 pinknoise gain -12 && "
     "lame --quiet -V 4 --add-id3v2 --tt title in.wav f.bin",
     1, 22050},
    {"mp2_stereo_48k",
     "sox -n -r 48000 -c 2 -b 16 in.wav synth 1 sine 300-5000 pinknoise gain -12 && "
     "twolame --quiet -b 192 in.wav f.bin",
     2, 48000},
};

class E2eMpegAudio : public ::testing::TestWithParam<Case> {};

TEST_P(E2eMpegAudio, WavMatchesReferenceDecode) {
    if (!have_tools()) GTEST_SKIP() << "sox, lame, twolame or mpg123 missing";
    const Case &c = GetParam();
    std::string dir = e2e::work_path(c.name);
    std::string ext = std::string(c.name).substr(0, 3);
    // Gapless trimming is switched off so that the reference keeps the encoder's delay and padding
    // samples, and float output leaves the rounding of our WAV as the main difference to measure.
    std::string script = "mkdir -p '" + dir + "' && cd '" + dir + "' && " + c.make + " && mv f.bin f." + ext +
                         " && mpg123 -q --no-gapless -e f32 -s f." + ext + " > ref.f32";
    ASSERT_EQ(e2e::run_bash(script).status, 0) << c.name;
    e2e::RunResult r = e2e::run_converter({"-y", "-i", dir + "/f." + ext, dir + "/out.wav"});
    ASSERT_EQ(r.status, 0) << r.messages;
    e2e::SoxInfo info;
    std::string error;
    ASSERT_TRUE(e2e::sox_info(dir + "/out.wav", info, error)) << error;
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.rate, c.rate);
    std::vector<int16_t> ours = e2e::as_s16(e2e::sox_raw(dir + "/out.wav", 16));
    std::string ref_bytes = e2e::read_file(dir + "/ref.f32");
    std::vector<float> ref(ref_bytes.size() / 4);
    std::memcpy(ref.data(), ref_bytes.data(), ref.size() * 4);
    // lame's VBR file opens with an information frame, which mpg123 skips
    // and a plain decoder turns into one frame of silence.
    int lag = 0;
    // This rounded copy serves only to find the lag. Full scale is 32768, so a float of 1.0 would
    // not fit in 16 bits and is clamped to 32767 first.
    std::vector<int16_t> ref16(ref.size());
    for (size_t i = 0; i < ref.size(); i++)
        ref16[i] = (int16_t)std::lrint(std::clamp(ref[i] * 32768.0f, -32768.f, 32767.f));
    double corr = e2e::best_correlation(ours, ref16, c.channels, 1152, &lag);
    EXPECT_GT(corr, 0.999);
    // The lag counts sample frames while the vectors are interleaved, hence the factor. A negative
    // lag means our output starts with extra samples: -576 in a mono file compares ours[576] with
    // ref[0].
    long shift = (long)lag * c.channels;
    double sum = 0, peak = 0;
    long n = 0;
    for (long i = std::max(0L, -shift); i < (long)ours.size() && i + shift < (long)ref.size(); i++, n++) {
        // The difference is taken against the unrounded float, since using ref16 would add the
        // reference's own rounding error to ours.
        double d = ours[(size_t)i] - ref[(size_t)(i + shift)] * 32768.0;
        sum += d * d;
        peak = std::max(peak, std::fabs(d));
    }
    // At least nine tenths of the reference must overlap, so a short output cannot pass on a few
    // good samples. It also makes n positive before the division below.
    ASSERT_GT(n, (long)ref.size() * 9 / 10);
    // Rounding to the nearest integer alone gives an RMS error of about 0.29 (1 / sqrt(12)), so
    // 0.45 leaves little room for decoding error. The peak limit catches single bad samples that
    // the average would hide.
    EXPECT_LT(std::sqrt(sum / (double)n), 0.45);
    EXPECT_LE(peak, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Files, E2eMpegAudio, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(E2eMpegAudioDamage, TruncatedAndCorruptedFilesEndCleanly) {
    if (!have_tools()) GTEST_SKIP() << "sox or lame missing";
    std::string dir = e2e::work_path("damage");
    // A frame here takes about 418 bytes, so 9000 bytes end inside the 22nd frame. In bad.mp3
    // random bytes replace offsets 4000 to 9999; notrunc keeps the good frames after them, where
    // the decoder has to find sync again.
    std::string script = "mkdir -p '" + dir + "' && cd '" + dir +
                         "' && "
                         "sox -n -r 44100 -c 2 -b 16 in.wav synth 1 sine 300-5000 pinknoise gain -12 && "
                         "lame -t --quiet -b 128 in.wav f.mp3 && head -c 9000 f.mp3 > cut.mp3 && "
                         "cp f.mp3 bad.mp3 && head -c 6000 /dev/urandom | dd of=bad.mp3 bs=1 seek=4000 conv=notrunc "
                         "status=none";
    ASSERT_EQ(e2e::run_bash(script).status, 0);
    for (const char *name : {"cut.mp3", "bad.mp3"}) {
        e2e::RunOptions o;
        o.time_limit = 30;
        e2e::RunResult r = e2e::run_converter({"-y", "-i", dir + "/" + name, dir + "/out.wav"}, o);
        EXPECT_FALSE(r.timed_out) << name;
        // Damage in the stream is not a failure of the conversion: it must still exit with 0 and
        // leave a WAV that sox can read and that holds samples.
        EXPECT_EQ(r.status, 0) << name << r.messages;
        e2e::SoxInfo info;
        std::string error;
        EXPECT_TRUE(e2e::sox_info(dir + "/out.wav", info, error)) << name << error;
        EXPECT_GT(info.samples, 0) << name;
    }
}

// A start time on a pipe is reached by reading on: decoding begins at a
// frame whose main data reach back into frames never given to the decoder.
// Those granules are lost, but the stream is not damaged and is not said to be.
TEST(E2eMpegAudioSeek, PipeStartIsNotReportedAsDamage) {
    if (!have_tools()) GTEST_SKIP() << "sox or lame missing";
    const std::string dir = e2e::work_path("pipe_start");
    ASSERT_EQ(e2e::run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                            "' && sox -n -r 44100 -c 2 -b 16 in.wav synth 3 sine 440 pinknoise gain -12 && "
                            "lame --quiet -b 128 in.wav f.mp3")
                  .status,
              0);
    for (const char *at : {"0.5", "1.7"}) {
        SCOPED_TRACE(at);
        // Input through cat cannot be seeked, which forces the read-on path. Standard error is
        // merged into the output because the search for the message below looks only there.
        const e2e::RunResult r = e2e::run_bash("cat '" + dir + "/f.mp3' | " MEDIACONV_BINARY " -y -ss " + at +
                                               " -i - -f s16le '" + dir + "/out.raw' 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("reservoir"), std::string::npos) << r.output;
        // One second of 16-bit stereo is 44100 * 4 = 176400 bytes. Starting at 1.7 s leaves about
        // 1.3 s of the 3 s file, so the limit allows for lost granules but not for an empty
        // result.
        EXPECT_GT(e2e::read_file(dir + "/out.raw").size(), 44100u * 4);
    }
}

}  // namespace
