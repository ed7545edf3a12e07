// MPEG audio through the built converter: WAV to layer II checked with
// mpg123 and madplay and measured against twolame, and MP3 stream copies
// checked frame by frame against files lame made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

bool have_all(const std::vector<std::string> &programs, std::string &missing) {
    for (const std::string &p : programs)
        if (!e2e::have_program(p)) {
            missing = p;
            return false;
        }
    return true;
}

// Samples mpg123 decodes from an MPEG audio file (16-bit, the file's channels).
std::vector<int16_t> mpg123_decode(const std::string &path) {
    const std::string raw = path + ".raw";
    e2e::RunResult r = run_bash("mpg123 -q -s '" + path + "' > '" + raw + "'");
    EXPECT_EQ(r.status, 0) << r.messages;
    return e2e::as_s16(e2e::read_file(raw));
}

// Signal-to-noise ratio in dB of the decoded samples against the input, at
// the decoder delay (searched up to two frames) that gives the best ratio.
// The first and last frames are left out.
double snr_db(const std::vector<int16_t> &input, const std::vector<int16_t> &decoded, int channels, int *delay) {
    const long frames = long(input.size()) / channels, decoded_frames = long(decoded.size()) / channels;
    const long skip = 1152;
    // Up to the last whole frame of the input the decoded samples reach.
    const long length = (decoded_frames - 2 * 1152 < frames ? decoded_frames - 2 * 1152 : frames) - 2 * 1152;
    if (length < 2048) return -100;
    auto ratio = [&](int lag, long count) {
        double signal = 0, noise = 0;
        for (long i = skip; i < skip + count; i++)
            for (int c = 0; c < channels; c++) {
                const double x = input[size_t(i * channels + c)];
                const double y = decoded[size_t((i + lag) * channels + c)];
                signal += x * x;
                noise += (x - y) * (x - y);
            }
        return 10 * std::log10(signal / (noise > 0 ? noise : 1e-9));
    };
    int best_lag = 0;
    double best = -1e9;
    for (int lag = 0; lag <= 2 * 1152; lag++) {
        const double r = ratio(lag, 2048);
        if (r > best) best = r, best_lag = lag;
    }
    *delay = best_lag;
    return ratio(best_lag, length);
}

// Lines of a decoder's messages that report trouble.
std::string trouble(const std::string &messages) {
    std::string out;
    size_t start = 0;
    while (start < messages.size()) {
        size_t end = messages.find('\n', start);
        if (end == std::string::npos) end = messages.size();
        std::string line = messages.substr(start, end - start);
        std::string lower = line;
        for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("error") != std::string::npos || lower.find("warn") != std::string::npos ||
            lower.find("illegal") != std::string::npos || lower.find("bad") != std::string::npos ||
            lower.find("lost sync") != std::string::npos)
            out += line + "\n";
        start = end + 1;
    }
    return out;
}

TEST(E2eMp2Encode, DecodesCleanlyWithSnrNearTwolame) {
    std::string missing;
    if (!have_all({"sox", "twolame", "mpg123", "madplay"}, missing)) GTEST_SKIP() << missing << " is not installed";
    // Test signals, each 1.2 s and different in the two channels, a mix of
    // two sounds: tones over pink noise, sawtooth chords (harmonics falling 6
    // dB per octave), pink noise alone, and pure tones (a lone sine, or two
    // sines in each channel), where bits spent on empty subbands show most.
    struct Mix {
        const char *first;
        const char *first_volume;
        const char *second;  // or none
        const char *second_volume;
    };
    const Mix signals[][2] = {
        {{"sine 330", "0.6", "pinknoise", "0.5"}, {"sine 1250", "0.6", "pinknoise", "0.5"}},
        {{"sawtooth 220", "0.5", "sawtooth 277", "0.3"}, {"sawtooth 165", "0.5", "sawtooth 330", "0.3"}},
        {{"pinknoise", "0.7", "pinknoise", "0.3"}, {"pinknoise", "0.4", "pinknoise", "0.6"}},
        {{"sine 1000", "0.7", nullptr, nullptr}, {"sine 1000", "0.7", nullptr, nullptr}},
        {{"sine 440", "0.4", "sine 1320", "0.3"}, {"sine 587", "0.4", "sine 2500", "0.3"}},
    };
    struct Case {
        int rate, channels, kbps;
    };
    const Case cases[] = {
        {44100, 2, 192}, {44100, 2, 128}, {48000, 1, 64}, {32000, 2, 160}, {24000, 1, 48}, {22050, 2, 96},
    };
    struct Run {
        int signal;
        Case c;
    };
    std::vector<Run> runs;
    for (int signal = 0; signal < 3; signal++)
        for (const Case &c : cases) runs.push_back({signal, c});
    const Run tones[] = {
        {3, {48000, 1, 64}},  {3, {32000, 1, 48}},  {3, {24000, 1, 64}}, {3, {22050, 2, 96}},
        {4, {44100, 2, 192}}, {4, {48000, 2, 128}}, {4, {32000, 2, 96}}, {4, {24000, 2, 96}},
    };
    runs.insert(runs.end(), std::begin(tones), std::end(tones));
    for (const Run &run : runs) {
        const Case &c = run.c;
        const int signal = run.signal;
        const std::string tag = std::to_string(signal) + "_" + std::to_string(c.rate) + "_" +
                                std::to_string(c.channels) + "_" + std::to_string(c.kbps);
        SCOPED_TRACE(tag);
        const std::string in = work_path("in_" + tag + ".wav"), ours = work_path("ours_" + tag + ".mp2"),
                          theirs = work_path("twolame_" + tag + ".mp2");
        const std::string format = "-r " + std::to_string(c.rate) + " -b 16 -c 1";
        std::string make = "cd '" + e2e::work_dir() + "'";
        for (int ch = 0; ch < c.channels; ch++) {
            const Mix &m = signals[signal][ch];
            const std::string name = std::string(1, 'c') + char('0' + ch);
            make += " && sox -R -V1 -n " + format + " a.wav synth 1.2 " + m.first;
            if (m.second)
                make += " && sox -R -V1 -n " + format + " b.wav synth 1.2 " + m.second + " && sox -V1 -m -v " +
                        m.first_volume + " a.wav -v " + m.second_volume + " b.wav " + name + ".wav";
            else
                make += " && sox -V1 -v " + std::string(m.first_volume) + " a.wav " + name + ".wav";
        }
        make += c.channels == 2 ? " && sox -V1 -M c0.wav c1.wav '" + in + "'" : " && cp c0.wav '" + in + "'";
        e2e::RunResult made = run_bash(make);
        ASSERT_EQ(made.status, 0) << made.messages;

        e2e::RunResult r =
            run_converter({"-y", "-i", in, "-acodec", "mp2", "-ab", std::to_string(c.kbps * 1000), ours});
        ASSERT_EQ(r.status, 0) << r.messages;
        r = e2e::run(
            {"twolame", "--quiet", "-b", std::to_string(c.kbps), "-m", c.channels == 2 ? "s" : "m", in, theirs});
        ASSERT_EQ(r.status, 0) << r.messages;

        r = e2e::run({"mpg123", "-t", ours});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(trouble(r.messages), "");
        r = e2e::run({"madplay", "-v", "-o", "raw:" + ours + ".madplay", ours});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(trouble(r.messages), "");
        EXPECT_NE(r.messages.find(std::to_string(c.kbps) + " kbps"), std::string::npos) << r.messages;

        const std::vector<int16_t> input = e2e::as_s16(e2e::sox_raw(in, 16));
        int our_delay = 0, their_delay = 0;
        const double our_snr = snr_db(input, mpg123_decode(ours), c.channels, &our_delay);
        const double their_snr = snr_db(input, mpg123_decode(theirs), c.channels, &their_delay);
        std::printf("%s: ours %.2f dB (delay %d), twolame %.2f dB (delay %d)\n", tag.c_str(), our_snr, our_delay,
                    their_snr, their_delay);
        EXPECT_GE(our_snr, their_snr - 1.0);
        // The analysis and synthesis filters together delay by 481 samples;
        // a pure tone fits as well a whole number of periods later.
        if (signal < 3) {
            EXPECT_EQ(our_delay, 481);
        }
    }
}

// The average bit rate is exact: 128 kbit/s at 44.1 kHz gives 417.96 bytes per
// frame, frames of 417 bytes and 96 in 100 with the padding byte.
TEST(E2eMp2Encode, PaddingKeepsTheBitRate) {
    std::string missing;
    if (!have_all({"sox"}, missing)) GTEST_SKIP() << missing << " is not installed";
    const std::string in = work_path("pad.wav"), out = work_path("pad.mp2");
    ASSERT_EQ(run_bash("sox -V1 -n -r 44100 -b 16 -c 2 '" + in + "' synth 3 sine 1000").status, 0);
    e2e::RunResult r = run_converter({"-y", "-i", in, "-acodec", "mp2", "-ab", "128000", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string bytes = e2e::read_file(out);
    // Walk the frames by their headers.
    size_t at = 0;
    if (bytes.compare(0, 3, "ID3") == 0)
        at = 10 + (size_t(uint8_t(bytes[6])) << 21 | size_t(uint8_t(bytes[7])) << 14 | size_t(uint8_t(bytes[8])) << 7 |
                   uint8_t(bytes[9]));
    int frames = 0, padded = 0;
    while (at + 4 <= bytes.size()) {
        const uint8_t *h = reinterpret_cast<const uint8_t *>(bytes.data() + at);
        ASSERT_EQ(h[0], 0xFF) << "frame " << frames;
        ASSERT_EQ(h[1], 0xFD);         // MPEG-1 layer II, no CRC
        ASSERT_EQ(h[2] & 0xFC, 0x80);  // 128 kbit/s, 44.1 kHz
        ASSERT_EQ(h[3] >> 6, 0);       // stereo, not joint stereo
        const int pad = (h[2] >> 1) & 1;
        padded += pad;
        frames++;
        at += 417 + pad;
    }
    EXPECT_EQ(at, bytes.size());
    ASSERT_GE(frames, 100);
    // n frames carry n * 417.959 bytes, less than one byte short.
    const double exact = frames * (128000.0 * 1152 / 8 / 44100);
    const double total = frames * 417.0 + padded;
    EXPECT_LE(total, exact) << frames;
    EXPECT_GT(total, exact - 1) << frames;
}

// Frames of an MP3 file come through a stream copy unchanged; its ID3v1 texts
// reach the reader.
TEST(E2eMp3Copy, KeepsEveryFrame) {
    std::string missing;
    if (!have_all({"sox", "lame"}, missing)) GTEST_SKIP() << missing << " is not installed";
    const std::string in = work_path("tagged.mp3"), out = work_path("copy.mp3");
    ASSERT_EQ(run_bash("cd '" + e2e::work_dir() +
                       "' && sox -V1 -n -r 44100 -b 16 -c 2 s.wav synth 2 sine 440 && "
                       "lame --quiet --tt title --ta artist --ty 2020 --add-id3v2 s.wav '" +
                       in + "'")
                  .status,
              0);
    e2e::RunResult r = run_converter({"-y", "-i", in, "-acodec", "copy", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    // The frames of both files, cut by their headers after the ID3v2 tag and
    // before the ID3v1 tag.
    auto frames_of = [](const std::string &bytes) {
        std::vector<std::string> frames;
        size_t at = 0, end = bytes.size();
        if (bytes.compare(0, 3, "ID3") == 0)
            at = 10 + (size_t(uint8_t(bytes[6])) << 21 | size_t(uint8_t(bytes[7])) << 14 |
                       size_t(uint8_t(bytes[8])) << 7 | uint8_t(bytes[9]));
        if (end >= 128 && bytes.compare(end - 128, 3, "TAG") == 0) end -= 128;
        static const int rates[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
        while (at + 4 <= end) {
            const uint8_t *h = reinterpret_cast<const uint8_t *>(bytes.data() + at);
            if (h[0] != 0xFF || (h[1] & 0xFE) != 0xFA || rates[h[2] >> 4] == 0 || ((h[2] >> 2) & 3) != 0) break;
            const size_t size = 144 * 1000 * size_t(rates[h[2] >> 4]) / 44100 + ((h[2] >> 1) & 1);
            frames.push_back(bytes.substr(at, size));
            at += size;
        }
        if (at != end) frames.push_back("unframed tail of " + std::to_string(end - at) + " bytes");
        return frames;
    };
    const std::vector<std::string> original = frames_of(e2e::read_file(in)), copied = frames_of(e2e::read_file(out));
    EXPECT_GT(original.size(), 70u);
    EXPECT_TRUE(original == copied) << original.size() << " frames against " << copied.size();
}

// Cut or damaged MP3 files end the conversion without a crash, a hang or a
// sanitizer report.
TEST(E2eMp3Copy, DamagedFilesEndCleanly) {
    std::string missing;
    if (!have_all({"sox", "lame"}, missing)) GTEST_SKIP() << missing << " is not installed";
    const std::string good = work_path("whole.mp3");
    ASSERT_EQ(run_bash("cd '" + e2e::work_dir() +
                       "' && sox -R -V1 -n -r 32000 -b 16 -c 1 d.wav synth 0.5 sine 440 && "
                       "lame --quiet --tt title --ta artist --add-id3v2 d.wav '" +
                       good + "'")
                  .status,
              0);
    const std::string bytes = e2e::read_file(good);
    ASSERT_GT(bytes.size(), 2000u);
    std::vector<std::string> damaged;
    for (size_t cut : {size_t(5), size_t(12), size_t(60), bytes.size() / 2, bytes.size() - 100})
        damaged.push_back(bytes.substr(0, cut));
    uint32_t seed = 5;
    for (int i = 0; i < 6; i++) {
        std::string bad = bytes;
        for (int k = 0; k < 20; k++) {
            seed = seed * 1664525u + 1013904223u;
            bad[(seed >> 8) % (i < 3 ? 200 : bad.size())] = char(seed >> 24);
        }
        damaged.push_back(bad);
    }
    for (size_t i = 0; i < damaged.size(); i++) {
        const std::string in = work_path("damaged" + std::to_string(i) + ".mp3");
        e2e::write_file(in, damaged[i]);
        e2e::RunOptions options;
        options.time_limit = 20;
        e2e::RunResult r = run_converter({"-y", "-i", in, "-acodec", "copy", work_path("out.mp3")}, options);
        EXPECT_FALSE(r.timed_out) << i;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << i << ": " << r.status << "\n" << r.messages;
        EXPECT_EQ(r.messages.find("Sanitizer"), std::string::npos) << r.messages;
    }
}

// Tags we write are read back by mediainfo: texts from the command line into
// a layer II file, and a lame file's tags carried through a stream copy.
TEST(E2eMp3Tags, MediainfoReadsWhatWeWrite) {
    std::string missing;
    if (!have_all({"sox", "lame", "mediainfo"}, missing)) GTEST_SKIP() << missing << " is not installed";
    const std::string in = work_path("tags.wav"), lamed = work_path("tags_lame.mp3");
    ASSERT_EQ(run_bash("sox -R -V1 -n -r 44100 -b 16 -c 2 '" + in +
                       "' synth 1 sine 440 && "
                       "lame --quiet --tt Song --ta Band --tl Record --ty 1999 --tn 7 --tg Jazz --add-id3v2 '" +
                       in + "' '" + lamed + "'")
                  .status,
              0);
    const std::string fields =
        "General;%Title%|%Performer%|%Album%|%Copyright%|%Comment%|%Recorded_Date%|"
        "%Track/Position%|%Genre%";
    auto described = [&](const std::string &path) {
        e2e::RunResult r = e2e::run({"mediainfo", "--Inform=" + fields, path});
        EXPECT_EQ(r.status, 0);
        std::string out = r.output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    };

    const std::string written = work_path("tags.mp2");
    e2e::RunResult r = run_converter({"-y", "-i", in, "-acodec", "mp2", "-title", "T\xC3\xAFtle", "-author", "Arty",
                                      "-album", "Alb", "-comment", "Comm", "-copyright", "2001 X", written});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_EQ(described(written), "T\xC3\xAFtle|Arty|Alb|2001 X|Comm|||");

    const std::string copied = work_path("tags_copy.mp3");
    r = run_converter({"-y", "-i", lamed, "-acodec", "copy", "-map_meta_data", "0:0", copied});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_EQ(described(copied), "Song|Band|Record|||1999|7|Jazz");
}

}  // namespace
