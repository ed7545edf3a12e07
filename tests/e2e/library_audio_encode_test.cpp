// Audio coded through the outside libraries by the built converter: MP3
// checked with mpg123, AAC (ADTS and MP4) with faad and GStreamer's qtdemux,
// GSM in WAV against sox's WAV49 writer, AMR in 3GP through GStreamer.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127. Lowering a tool's messages lets one search find "Error" as
// well as "error".
std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Stops at the first program that is not installed and names it in missing, which is left
// untouched when the result is true. Callers use it before creating files, so a missing tool gives
// a skip and not a failure.
bool have_all(const std::vector<std::string> &programs, std::string &missing) {
    for (const std::string &p : programs)
        if (!e2e::have_program(p)) {
            missing = p;
            return false;
        }
    return true;
}

// The input: a tone in each channel (two channels: two tones).
std::string make_input(const std::string &name, int rate, int channels, double seconds) {
    const std::string path = work_path(name);
    // -R makes sox repeatable, so its dither does not vary from run to run. A second sine is given
    // only for two channels.
    e2e::RunResult r = run_bash("sox -R -V1 -n -r " + std::to_string(rate) + " -b 16 -c " + std::to_string(channels) +
                                " '" + path + "' synth " + std::to_string(seconds) + " sine 440" +
                                (channels == 2 ? " sine 660" : "") + " vol 0.4");
    // EXPECT and not ASSERT, because fatal gtest assertions need a function returning void. The
    // path is returned even when sox failed, and later steps then fail on it.
    EXPECT_EQ(r.status, 0) << r.messages;
    return path;
}

// Length of a WAV file as sox reports it, or -1 when sox cannot read it. A decoded count of -1
// fails the comparisons in the tests below, so an unreadable file cannot pass for a short one.
long sample_frames(const std::string &wav) {
    e2e::SoxInfo info;
    std::string error;
    if (!e2e::sox_info(wav, info, error)) return -1;
    return long(info.samples);
}

TEST(E2eLibraryAudioEncode, Mp3DecodesInMpg123) {
    std::string missing;
    if (!have_all({"sox", "mpg123"}, missing)) GTEST_SKIP() << missing << " is not installed";
    struct Case {
        int rate, channels;
        // An option and its value, in that order. The tests below index [0] and [1], so a case
        // needs both entries.
        std::vector<std::string> rate_args;
    } cases[] = {
        {44100, 2, {"-ab", "128000"}},
        {32000, 2, {"-ab", "320000"}},
        {22050, 1, {"-aq", "2"}},
        {8000, 1, {"-ab", "16000"}},
    };
    for (const Case &c : cases) {
        // Rate, channels and option value keep the files of the cases apart, as in
        // lame_44100_2_128000.mp3.
        const std::string tag = std::to_string(c.rate) + "_" + std::to_string(c.channels) + "_" + c.rate_args[1];
        SCOPED_TRACE(tag);
        const std::string in = make_input("lame_in_" + tag + ".wav", c.rate, c.channels, 1.5);
        const std::string out = work_path("lame_" + tag + ".mp3");
        std::vector<std::string> args = {"-y", "-i", in, "-acodec", "libmp3lame"};
        args.insert(args.end(), c.rate_args.begin(), c.rate_args.end());
        args.push_back(out);
        e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << r.messages;
        // Through a pipe too: the same bytes.
        r = run_bash("cat '" + in + "' | '" + std::string(MEDIACONV_BINARY) + "' -y -i - -acodec libmp3lame " +
                     c.rate_args[0] + " " + c.rate_args[1] + " -f mp3 - > '" + out + ".pipe'");
        ASSERT_EQ(r.status, 0) << r.messages;
        // A pipe cannot be rewound, so anything the converter went back to rewrite in the finished
        // file would show up here as a difference.
        EXPECT_EQ(e2e::read_file(out + ".pipe"), e2e::read_file(out));

        // --no-gapless stops mpg123 from trimming delay and padding by itself. The length check
        // below counts on both still being in the output.
        r = e2e::run({"mpg123", "--no-gapless", "-w", out + ".wav", out});
        EXPECT_EQ(r.status, 0);
        const std::string m = lower(r.messages);
        EXPECT_EQ(m.find("error"), std::string::npos) << r.messages;
        EXPECT_EQ(m.find("illegal"), std::string::npos) << r.messages;
        // Samples per channel in one MP3 frame: 1152 for MPEG-1, which starts at 32000 Hz, and 576
        // for the lower rates.
        const long frame = c.rate >= 32000 ? 1152 : 576;
        const long input = sample_frames(in), decoded = sample_frames(out + ".wav");
        // LAME's encoder delay and the decoder's (576 + 529) lead, padding trails:
        // within one frame of the input once the delay is taken off.
        EXPECT_GE(decoded - 1105, input);
        // For 1.5 s at 44100 Hz the input has 66150 samples, so the decoded length less 1105 must
        // lie from 66150 up to, but not including, 67302.
        EXPECT_LT(decoded - 1105, input + frame);
    }
}

TEST(E2eLibraryAudioEncode, AacDecodesInFaadAndMp4InQtdemux) {
    std::string missing;
    if (!have_all({"sox", "faad", "gst-launch-1.0"}, missing)) GTEST_SKIP() << missing << " is not installed";
    const std::string in = make_input("aac_in.wav", 44100, 2, 1.5);
    const long input = sample_frames(in);
    // The extension alone picks the container, as no -f is given: a bare ADTS stream for aac, MP4
    // for the other.
    for (const char *ext : {"aac", "mp4"}) {
        SCOPED_TRACE(ext);
        const std::string out = work_path(std::string("aac_out.") + ext);
        e2e::RunResult r = run_converter({"-y", "-i", in, "-acodec", "aac", "-ab", "128000", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        r = e2e::run({"faad", "-q", "-o", out + ".wav", out});
        EXPECT_EQ(r.status, 0) << r.messages;
        EXPECT_EQ(lower(r.messages).find("error"), std::string::npos) << r.messages;
        const long decoded = sample_frames(out + ".wav");
        // faad drops its first frame of output; the last frame is padded.
        const long frames = (input + 1023) / 1024;
        // 66150 input samples need 65 frames of 1024, rounded up; without the first, 64 * 1024 =
        // 65536 samples are expected.
        EXPECT_EQ(decoded, (frames - 1) * 1024) << input;
    }
    const std::string m4a = work_path("aac_out.mp4");
    // Uses the file left by the last turn of the loop above. The caps between qtdemux and fakesink
    // let the pipeline link only if the demuxer announces MPEG-4 audio; nothing is decoded here.
    e2e::RunResult r = run_bash("gst-launch-1.0 -q filesrc location='" + m4a +
                                "' ! qtdemux ! audio/mpeg,mpegversion=4 ! fakesink");
    EXPECT_EQ(r.status, 0) << r.messages << r.output;
}

// GSM in WAV: the libgsm_ms stream is the one sox writes for the same samples,
// and sox reads it back.
TEST(E2eLibraryAudioEncode, GsmInWavEqualsSoxWav49) {
    std::string missing;
    if (!have_all({"sox"}, missing)) GTEST_SKIP() << missing << " is not installed";
    const std::string in = work_path("gsm_in.wav");
    ASSERT_EQ(run_bash("sox -R -V1 -n -r 8000 -b 16 -c 1 '" + in + "' synth 2 sine 200-1800 vol 0.5").status, 0);
    const std::string ours = work_path("gsm_ours.wav"), theirs = work_path("gsm_sox.wav");
    e2e::RunResult r = run_converter({"-y", "-i", in, "-acodec", "libgsm_ms", "-ab", "13000", ours});
    ASSERT_EQ(r.status, 0) << r.messages;
    ASSERT_EQ(run_bash("sox -V1 '" + in + "' -e gsm-full-rate '" + theirs + "'").status, 0);
    // Both files go through sox's decoder, so the comparison is of samples and does not depend on
    // how the two WAV headers are laid out.
    const std::string a = e2e::sox_raw(ours, 16), b = e2e::sox_raw(theirs, 16);
    ASSERT_FALSE(a.empty());
    // 2 s at 8000 Hz are 16000 samples of two bytes each.
    EXPECT_EQ(a.size(), size_t(16000 * 2));
    // Only our length is compared, so sox's file may run longer at its end. If it were shorter,
    // substr would return less and the test would fail.
    EXPECT_EQ(a, b.substr(0, a.size()));
    // And our decoder reads sox's file as sox does.
    r = run_converter({"-y", "-i", theirs, theirs + ".ours.wav"});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_EQ(e2e::sox_raw(theirs + ".ours.wav", 16), b);
}

TEST(E2eLibraryAudioEncode, AmrIn3gpDecodesInGstreamer) {
    std::string missing;
    if (!have_all({"sox", "gst-launch-1.0"}, missing)) GTEST_SKIP() << missing << " is not installed";
    struct Case {
        const char *encoder, *decoder;
        int rate, bit_rate;
    } cases[] = {{"libopencore_amrnb", "amrnbdec", 8000, 12200}, {"libvo_amrwbenc", "amrwbdec", 16000, 23850}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoder);
        // The decoders are plugins that may be absent although gst-launch-1.0 is there. GTEST_SKIP
        // returns from the whole test, so the cases after this one are not run either.
        if (run_bash(std::string("gst-inspect-1.0 ") + c.decoder + " >/dev/null 2>&1").status != 0)
            GTEST_SKIP() << c.decoder << " is not installed";
        const std::string in = work_path(std::string("amr_in_") + c.encoder + ".wav");
        ASSERT_EQ(run_bash("sox -R -V1 -n -r " + std::to_string(c.rate) + " -b 16 -c 1 '" + in +
                           "' synth 2 sine 200-1800 vol 0.5")
                      .status,
                  0);
        const std::string out = work_path(std::string("amr_") + c.encoder + ".3gp");
        e2e::RunResult r = run_converter({"-y", "-i", in, "-acodec", c.encoder, "-ab", std::to_string(c.bit_rate), out});
        ASSERT_EQ(r.status, 0) << r.messages;
        r = run_bash("gst-launch-1.0 -q filesrc location='" + out + "' ! qtdemux ! " + c.decoder +
                     " ! audioconvert ! wavenc ! filesink location='" + out + ".wav'");
        ASSERT_EQ(r.status, 0) << r.messages;
        // Both AMR codecs work in frames of 20 ms: 160 samples at 8000 Hz, 320 at 16000 Hz.
        const long frame = c.rate / 50;
        const long decoded = sample_frames(out + ".wav");
        // Evaluated from left to right, so the division drops a partial frame: 2 * 8000 / 160 *
        // 160 = 16000. Two seconds are a whole number of frames at both rates, so nothing is lost
        // or padded.
        EXPECT_EQ(decoded, 2L * c.rate / frame * frame);
        // Our decoder reads our file as GStreamer's demuxer and decoder do.
        r = run_converter({"-y", "-i", out, out + ".ours.wav"});
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_EQ(e2e::sox_raw(out + ".ours.wav", 16), e2e::sox_raw(out + ".wav", 16));
    }
}

// Damaged speech and MP3 files (cut, bytes flipped, runs zeroed) decode on to
// the end without a fault or a hang.
TEST(E2eLibraryAudioEncode, DamagedFilesDecodeWithoutFaults) {
    std::string missing;
    if (!have_all({"sox"}, missing)) GTEST_SKIP() << missing << " is not installed";
    const std::string in8 = work_path("damage_in8.wav"), in16 = work_path("damage_in16.wav");
    ASSERT_EQ(run_bash("sox -R -V1 -n -r 8000 -b 16 -c 1 '" + in8 + "' synth 1 sine 300-2000 vol 0.5 && sox -R -V1 -n "
                       "-r 16000 -b 16 -c 1 '" + in16 + "' synth 1 sine 300-5000 vol 0.5")
                  .status,
              0);
    struct Case {
        // input is "8" or "16" and selects the source by its rate in kHz. The extension in name
        // selects the container.
        const char *name, *input, *codec, *bit_rate;
    } cases[] = {
        {"gsm.wav", "8", "libgsm_ms", "13000"},
        {"nb.3gp", "8", "libopencore_amrnb", "7400"},
        {"wb.3gp", "16", "libvo_amrwbenc", "12650"},
        {"lame.mp3", "16", "libmp3lame", "64000"},
    };
    for (const Case &c : cases) {
        const std::string coded = work_path(std::string("damage_") + c.name);
        // c.input is wrapped in a std::string because comparing two const char pointers would
        // compare addresses, not text.
        e2e::RunResult r = run_converter({"-y", "-i", std::string(c.input) == "8" ? in8 : in16, "-acodec", c.codec,
                                          "-ab", c.bit_rate, coded});
        ASSERT_EQ(r.status, 0) << r.messages;
        // Damage is applied to the finished file, so headers and coded frames can both be hit.
        for (const e2e::DamagedCopy &d : e2e::damaged_copies(e2e::read_file(coded))) {
            const std::string damaged = work_path(std::string("damaged_") + d.name + "_" + c.name);
            e2e::write_file(damaged, d.bytes);
            r = run_converter({"-y", "-i", damaged, damaged + ".wav"});
            EXPECT_FALSE(r.timed_out) << c.name << " " << d.name;
            // Both decoding to the end (0) and giving up with an error (1) are accepted. Any other
            // status fails, and a hang is caught by timed_out above.
            EXPECT_TRUE(r.status == 0 || r.status == 1) << c.name << " " << d.name << ": " << r.status;
        }
    }
}

}  // namespace
