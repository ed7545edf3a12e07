// MP3 through LAME, checked with mpg123: every MPEG-1, 2 and 2.5 rate, mono
// and stereo, constant rate and VBR quality, whole frames per packet, the
// drain, and the largest frames.
#include "codecs/audio/lame_wrapper.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/speech_codec_helpers.h"
#include "support/test_files.h"

namespace {

using speech_test::Bytes;
using speech_test::Samples;
using speech_test::Session;

// Lines of mpg123's messages that report trouble.
std::string trouble(const std::string &messages) {
    std::string out, line;
    for (size_t i = 0; i <= messages.size(); i++) {
        if (i < messages.size() && messages[i] != '\n') {
            line += char(std::tolower(static_cast<unsigned char>(messages[i])));
            continue;
        }
        if (line.find("error") != std::string::npos || line.find("warn") != std::string::npos ||
            line.find("illegal") != std::string::npos || line.find("lost sync") != std::string::npos ||
            line.find("bad") != std::string::npos)
            out += line + "\n";
        line.clear();
    }
    return out;
}

struct Decoded {
    Samples samples;
    std::string trouble;
    int status = -1;
};

Decoded mpg123_decode(const test_support::ScratchDir &dir, const Bytes &stream) {
    Decoded d;
    if (!test_support::write_file(dir.file("x.mp3"), stream)) return d;
    test_support::RunOptions o;
    o.stdout_path = dir.file("x.raw");
    test_support::RunResult r = test_support::run({"mpg123", "--no-gapless", "-e", "s16", "-s", dir.file("x.mp3")}, o);
    d.status = r.status;
    d.trouble = trouble(r.messages);
    d.samples = speech_test::read_samples(dir.file("x.raw"));
    return d;
}

// Frame lengths from headers: 128 kbit/s at 44.1 kHz is 417 bytes, 418 with
// the padding slot; the other lines from 144 (72 at the low rates) x bit
// rate / sample rate.
TEST(LameWrapperTest, FrameLengthFromHeader) {
    struct Case {
        uint8_t h[4];
        int length;
    } cases[] = {
        {{0xFF, 0xFB, 0x90, 0x00}, 417},   // MPEG-1 layer III 128k 44.1k
        {{0xFF, 0xFB, 0x92, 0x00}, 418},   // padded
        {{0xFF, 0xFB, 0xE8, 0x00}, 1440},  // 320k 32k
        {{0xFF, 0xF3, 0xE8, 0x00}, 720},   // MPEG-2 160k 16k: 72 x 160000 / 16000
        {{0xFF, 0xE3, 0x18, 0x00}, 72},    // MPEG-2.5 8k 8k
        {{0xFF, 0xFD, 0x80, 0x00}, 417},   // layer II 128k 44.1k
        {{0xFF, 0xFF, 0x40, 0x00}, 4 * 34},  // layer I 128k 44.1k: 34 slots of 4 bytes
        {{0xFF, 0xFB, 0xF0, 0x00}, -1},    // bit-rate index 15
        {{0xFF, 0xFB, 0x0C, 0x00}, -1},    // sample-rate index 3
        {{0xFF, 0xEB, 0x90, 0x00}, -1},    // reserved version
        {{0xFE, 0xFB, 0x90, 0x00}, -1},    // no sync
    };
    for (const Case &c : cases) EXPECT_EQ(mp3_wrapper_frame_length(c.h), c.length) << int(c.h[1]) << " " << int(c.h[2]);
}

TEST(LameWrapperTest, RefusesMoreThanTwoChannels) {
    Session three(&mp3_lame_encoder, 44100, 3, 128000);
    EXPECT_LT(three.open_result(), 0);
    Session two(&mp3_lame_encoder, 44100, 2, 128000);
    ASSERT_EQ(two.open_result(), 0);
    EXPECT_EQ(two.get()->samples_per_frame, 1152);
    ASSERT_NE(two.get()->coded_picture, nullptr);
    EXPECT_EQ(two.get()->coded_picture->is_key, 1);
}

// Every rate LAME codes, both channel counts, a constant rate and VBR: each
// packet is one whole frame, mpg123 decodes the stream without complaint,
// the length covers the input and LAME's delay and exceeds it by less than
// a frame, and the decoding follows the input.
TEST(LameWrapperTest, EveryRateDecodesInMpg123) {
    if (!test_support::have_program("mpg123")) GTEST_SKIP() << "mpg123 is not installed";
    test_support::ScratchDir dir("lame");
    const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    for (int rate : rates)
        for (int channels = 1; channels <= 2; channels++)
            for (int vbr = 0; vbr <= 1; vbr++) {
                const int kbps = rate >= 32000 ? 128 : rate >= 16000 ? 64 : 32;
                SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " ch, " +
                             (vbr ? "VBR q4" : std::to_string(kbps) + " kbit/s"));
                // Not a whole number of frames: the short last one goes through too.
                const Samples input = speech_test::voice_signal(rate, channels, 1.37, uint32_t(rate + channels));
                Session enc(&mp3_lame_encoder, rate, channels, kbps * 1000, vbr ? uint32_t(CodecFlag::FixedQuality) : 0u,
                            4 * LAME_QUALITY_SCALE);
                ASSERT_EQ(enc.open_result(), 0);
                const int frame = enc.get()->samples_per_frame;
                EXPECT_EQ(frame, rate >= 32000 ? 1152 : 576);
                const std::vector<Bytes> packets = enc.encode_all(input, true);
                for (const Bytes &p : packets) {
                    ASSERT_GE(p.size(), 4u);
                    ASSERT_EQ(mp3_wrapper_frame_length(p.data()), int(p.size()));
                    EXPECT_EQ((p[3] >> 6) == 3, channels == 1);  // mono mode only for one channel
                }
                const Decoded d = mpg123_decode(dir, speech_test::concat(packets));
                EXPECT_EQ(d.status, 0);
                EXPECT_EQ(d.trouble, "");
                const long in = long(input.size()) / channels, out = long(d.samples.size()) / channels;
                const long delay = 576 + 529;  // LAME's encoder delay and the decoder's
                EXPECT_EQ(long(packets.size()) * frame, out);
                EXPECT_GE(out, in + delay);
                // LAME pads its last granules to 1152 samples: at the 576-sample
                // rates the end can reach a little beyond one frame more.
                EXPECT_LT(out, in + delay + (frame == 1152 ? frame : 2 * frame));
                // As many frames as the lame program codes from the same samples.
                ASSERT_TRUE(speech_test::write_samples(dir.file("in.raw"), input));
                char khz[16];
                std::snprintf(khz, sizeof khz, "%g", rate / 1000.0);
                std::vector<std::string> args = {"lame", "--quiet", "-t", "-r", "-s", khz, "--resample", khz,
                                                 "--bitwidth", "16", "--signed", "--little-endian",
                                                 "-m", channels == 1 ? "m" : "j", "-q", "5"};
                if (vbr) {
                    args.insert(args.end(), {"--vbr-old", "-V", "4"});
                } else {
                    args.insert(args.end(), {"--cbr", "-b", std::to_string(kbps)});
                }
                args.insert(args.end(), {dir.file("in.raw"), dir.file("lame.mp3")});
                if (test_support::have_program("lame")) {
                    test_support::RunResult r = test_support::run(args);
                    ASSERT_EQ(r.status, 0) << r.messages;
                    const Bytes theirs = test_support::read_file(dir.file("lame.mp3"));
                    size_t frames = 0;
                    for (size_t at = 0; at + 4 <= theirs.size(); frames++) {
                        const int length = mp3_wrapper_frame_length(&theirs[at]);
                        ASSERT_GT(length, 0) << "at " << at;
                        at += size_t(length);
                    }
                    EXPECT_EQ(packets.size(), frames);
                }
                int lag = 0;
                const double snr = speech_test::snr_db(input, d.samples, channels, 2 * 1152, &lag);
                EXPECT_GE(snr, 6.0);
                EXPECT_NEAR(lag, delay, 2);
            }
}

// At 320 kbit/s and 32 kHz a frame is 1440 bytes and LAME can hand over
// more than one at a call; none may be lost, and the drain brings the rest.
TEST(LameWrapperTest, LargestFramesAreNotLost) {
    if (!test_support::have_program("mpg123")) GTEST_SKIP() << "mpg123 is not installed";
    test_support::ScratchDir dir("lame320");
    Samples input(size_t(32000 * 3) * 2);
    uint32_t seed = 3;
    for (auto &v : input) v = int16_t((seed = seed * 1664525u + 1013904223u) >> 16);
    Session enc(&mp3_lame_encoder, 32000, 2, 320000);
    ASSERT_EQ(enc.open_result(), 0);
    const std::vector<Bytes> packets = enc.encode_all(input, true);
    for (const Bytes &p : packets) ASSERT_EQ(mp3_wrapper_frame_length(p.data()), int(p.size()));
    const Decoded d = mpg123_decode(dir, speech_test::concat(packets));
    EXPECT_EQ(d.trouble, "");
    const long in = long(input.size()) / 2, out = long(d.samples.size()) / 2;
    EXPECT_GE(out, in + 576 + 529);
    EXPECT_LT(out, in + 576 + 529 + 1152);
}

}  // namespace
