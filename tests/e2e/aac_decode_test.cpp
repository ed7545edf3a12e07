// mediaconv decodes AAC, as ADTS files and in MP4 (muxed by GStreamer), to
// WAV exactly as faad decodes the same files; damaged files end cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/audio/aac_stream_helpers.h"
#include "e2e_helpers.h"

namespace {

// Copies the bytes by range, so zero bytes within the stream survive on the way to write_file.
std::string as_text(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Needed by the tests that compare with faad. The damaged-file test does without, as it looks only
// at how the converter ends.
bool have_tools() {
    return e2e::have_program("sox") && e2e::have_program("faad") && e2e::have_program("gst-launch-1.0");
}

TEST(E2eAacDecode, WavEqualsFaadSampleForSample) {
    if (!have_tools()) GTEST_SKIP() << "sox, faad or GStreamer missing";
    // FAAD2 gives mono as two equal channels and doubles rates up to 24 kHz
    // (it assumes implicit SBR); faad and we alike.
    struct Case {
        const char *name;
        int rate;
        int channels;
        // 0 selects the generated noise stream in place of the encoder.
        int bit_rate;
        bool mp4;
        bool pipe;
        // What both decoders are expected to give, not what was encoded: 22050 Hz mono comes out
        // as 44100 Hz stereo, while 32000 Hz stereo stays as it is.
        int out_rate;
        int out_channels;
    };
    const Case cases[] = {
        {"stereo_44k", 44100, 2, 128000, false, false, 44100, 2},
        {"mono_16k", 16000, 1, 24000, false, false, 32000, 2},
        {"stereo_48k_mp4", 48000, 2, 160000, true, false, 48000, 2},
        {"mono_22k_mp4", 22050, 1, 40000, true, false, 44100, 2},
        {"stereo_32k_piped", 32000, 2, 96000, false, true, 32000, 2},
        // 5.1 no packaged encoder makes: written from the syntax (noise substitution).
        {"surround_48k", 48000, 6, 0, false, false, 48000, 6},
        {"surround_48k_mp4", 48000, 6, 0, true, false, 48000, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> stream =
            c.bit_rate ? voaac_encode_adts(aac_test_signal(c.rate, c.channels, c.rate / 2), c.rate, c.channels, c.bit_rate)
                       : make_adts_noise_stream(3, c.channels, 24);
        ASSERT_FALSE(stream.empty());
        // Counted in the ADTS stream before any muxing, as the expected length below is derived
        // from it for the MP4 cases too.
        const size_t frames = adts_frames(stream).size();
        const std::string adts = e2e::work_path(std::string(c.name) + ".aac");
        ASSERT_TRUE(e2e::write_file(adts, as_text(stream)));
        std::string in = adts;
        if (c.mp4) {
            in = e2e::work_path(std::string(c.name) + ".m4a");
            // mp4mux takes MPEG-4 AAC only: the same frames, their headers saying MPEG-4.
            const std::string adts4 = e2e::work_path(std::string(c.name) + "_mpeg4.aac");
            // The rewritten headers go into a separate file that only feeds the muxer. From here
            // on, in names the MP4 file, which both decoders read.
            ASSERT_TRUE(e2e::write_file(adts4, as_text(adts_as_mpeg4(stream))));
            ASSERT_EQ(e2e::run_bash("gst-launch-1.0 -q filesrc location='" + adts4 +
                                    "' ! aacparse ! mp4mux ! filesink location='" + in + "'")
                          .status,
                      0);
        }
        std::vector<int16_t> reference;
        std::string error;
        // faad gets the very file the converter gets, so for MP4 the comparison covers the
        // demuxing as well.
        ASSERT_TRUE(faad_decode(in, &reference, &error)) << error;

        const std::string out = e2e::work_path(std::string(c.name) + ".wav");
        e2e::RunOptions options;
        std::vector<std::string> args = {"-y"};
        // Standard input has no file name to tell the format by, so it is named with -f.
        if (c.pipe) {
            args.insert(args.end(), {"-f", "aac", "-i", "-"});
            options.stdin_path = in;
        } else {
            args.insert(args.end(), {"-i", in});
        }
        args.push_back(out);
        const e2e::RunResult r = e2e::run_converter(args, options);
        ASSERT_EQ(r.status, 0) << r.messages;
        e2e::SoxInfo info;
        ASSERT_TRUE(e2e::sox_info(out, info, error)) << error;
        EXPECT_EQ(info.channels, c.out_channels);
        EXPECT_EQ(info.rate, c.out_rate);
        const std::vector<int16_t> ours = e2e::as_s16(e2e::sox_raw(out, 16));
        // Every frame but the first, which the library answers with no
        // samples (faad's start delay of 1024 periods), the last included.
        EXPECT_EQ(ours.size(), (frames - 1) * (c.out_rate == c.rate ? 1024 : 2048) * size_t(c.out_channels));
        // Must hold before the contents are compared, and stops the case here, so a wrong length
        // is reported as such.
        ASSERT_EQ(ours.size(), reference.size());
        // Compared as a bool, so a failure does not print the sample vectors.
        EXPECT_TRUE(ours == reference);
    }
}

// 5.1 converted with -ac 2 is mixed down by the library exactly as faad -d
// mixes it, and -ac 1 mixes that stereo on to mono.
TEST(E2eAacDecode, SurroundMixedDownAsFaadMixesIt) {
    if (!have_tools()) GTEST_SKIP() << "sox, faad or GStreamer missing";
    const std::string in = e2e::work_path("mixdown.aac");
    ASSERT_TRUE(e2e::write_file(in, as_text(make_adts_noise_stream(3, 6, 20))));
    const std::string raw = in + ".faad";
    // -d asks faad for the downmix, and -f 2 for raw PCM without a header, so the whole file can
    // be read as 16-bit samples.
    ASSERT_EQ(e2e::run({"faad", "-q", "-d", "-g", "-f", "2", "-o", raw, in}).status, 0);
    const std::vector<int16_t> reference = e2e::as_s16(e2e::read_file(raw));
    // 20 frames were written and the first yields no samples, which leaves 19 * 1024 periods of
    // two channels.
    ASSERT_EQ(reference.size(), 19u * 1024 * 2);
    for (const char *channels : {"2", "1"}) {
        SCOPED_TRACE(channels);
        const std::string out = e2e::work_path(std::string("mixdown_") + channels + ".wav");
        const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, "-ac", channels, out});
        ASSERT_EQ(r.status, 0) << r.messages;
        e2e::SoxInfo info;
        std::string error;
        ASSERT_TRUE(e2e::sox_info(out, info, error)) << error;
        EXPECT_EQ(info.channels, std::stoi(channels));
        // Counted per channel, so the same number holds for stereo and mono.
        EXPECT_EQ(info.samples, 19 * 1024);
        // The faad reference is stereo, so sample equality is asked of the -ac 2 run; the mono run
        // is held to its channel count and length.
        if (info.channels == 2) {
            const std::vector<int16_t> ours = e2e::as_s16(e2e::sox_raw(out, 16));
            EXPECT_TRUE(ours == reference);
        }
    }
}

// Files of our own AAC encoder, as ADTS and in MP4, decode as faad decodes them.
TEST(E2eAacDecode, OurEncodersFilesDecodeAsFaadDecodesThem) {
    if (!have_tools()) GTEST_SKIP() << "sox, faad or GStreamer missing";
    const std::string dir = e2e::work_path("own_aac");
    const std::string wav = dir + "/in.wav";
    // Half a second with a sine sweep in one channel and pink noise in the other, so the channels
    // differ and a swap would show. The directory must exist before sox writes into it.
    ASSERT_EQ(e2e::run_bash("mkdir -p '" + dir + "' && sox -n -r 44100 -c 2 -b 16 '" + wav +
                            "' synth 0.5 sine 300-3000 pinknoise gain -12")
                  .status,
              0);
    for (const char *name : {"f.aac", "f.mp4"}) {
        SCOPED_TRACE(name);
        // The output name is appended to the full coded name, giving f.aac.wav and f.mp4.wav, so
        // the two runs do not overwrite each other.
        const std::string coded = dir + "/" + name, out = coded + ".wav";
        e2e::RunResult r = e2e::run_converter({"-y", "-i", wav, "-acodec", "aac", "-ab", "128000", coded});
        ASSERT_EQ(r.status, 0) << r.messages;
        r = e2e::run_converter({"-y", "-i", coded, out});
        ASSERT_EQ(r.status, 0) << r.messages;
        std::vector<int16_t> reference;
        std::string error;
        // The reference comes from the encoded file, not from in.wav: the coding is lossy, so only
        // two decodings of the same file can be equal.
        ASSERT_TRUE(faad_decode(coded, &reference, &error)) << error;
        const std::vector<int16_t> ours = e2e::as_s16(e2e::sox_raw(out, 16));
        // Half a second of 44100 Hz stereo is 44100 values. The lower bound keeps two equally
        // short or empty decodings from passing as equal.
        EXPECT_GT(ours.size(), 40000u);
        ASSERT_EQ(ours.size(), reference.size());
        EXPECT_TRUE(ours == reference);
    }
}

TEST(E2eAacDecode, DamagedFilesEndCleanly) {
    const std::string whole = as_text(voaac_encode_adts(aac_test_signal(44100, 2, 44100), 44100, 2, 128000));
    ASSERT_FALSE(whole.empty());
    // No output is compared here, since damaged input has no agreed result; only the way the run
    // ends counts.
    for (const e2e::DamagedCopy &copy : e2e::damaged_copies(whole)) {
        SCOPED_TRACE(copy.name);
        const std::string in = e2e::work_path("damaged_" + copy.name + ".aac");
        ASSERT_TRUE(e2e::write_file(in, copy.bytes));
        e2e::RunOptions options;
        // Turns an endless loop on damaged data into a failure of timed_out instead of a hanging
        // test.
        options.time_limit = 30;
        const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, e2e::work_path("damaged_" + copy.name + ".wav")},
                                                    options);
        EXPECT_FALSE(r.timed_out);
        // Decoding what is left and giving up with an error are both accepted; any other status
        // fails and prints the messages.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.messages;
    }
}

}  // namespace
