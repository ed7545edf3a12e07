// AIFF, AU and VOC files against sox, both ways, and the checksum outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_converter;
using e2e::work_path;

class E2eAudioFormats : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_program("sox")) GTEST_SKIP() << "sox is not installed";
    }
};

std::string sox_samples(const std::string &path, const std::string &encoding) {
    const std::string raw = path + ".sox.raw";
    e2e::RunResult r = e2e::run_bash("sox -V1 '" + path + "' -t raw " + encoding + " '" + raw + "'");
    EXPECT_EQ(r.status, 0) << r.messages;
    return e2e::read_file(raw);
}

// sox 14.4 states the length of a 16-bit VOC sound block (type 9) 8 bytes
// short, so every reader takes its last 8 bytes of noise for the next block's
// header: random from run to run, an error or stray samples in sox as in us.
// The block's length is set to what the file holds, as the format defines it
// (12 header bytes and the samples); the samples stay sox's.
void mend_sox_voc_length(const std::string &path) {
    std::string voc = e2e::read_file(path);
    constexpr size_t BLOCK = 26, SAMPLES = BLOCK + 4;
    if (voc.size() < SAMPLES + 13 || voc.compare(0, 19, "Creative Voice File") != 0 || uint8_t(voc[BLOCK]) != 9 ||
        voc.back() != 0)
        return;
    const size_t stated = size_t(uint8_t(voc[BLOCK + 1])) | size_t(uint8_t(voc[BLOCK + 2])) << 8 |
                          size_t(uint8_t(voc[BLOCK + 3])) << 16;
    const size_t held = voc.size() - 1 - SAMPLES;  // up to the terminator
    if (held != stated + 8) return;
    for (int i = 0; i < 3; i++) voc[BLOCK + 1 + size_t(i)] = char(held >> (8 * i));
    e2e::write_file(path, voc);
}

// sox writes each file; we copy its samples out unchanged into the headerless
// format of the same coding, which must hold exactly sox's own samples.
TEST_F(E2eAudioFormats, FilesMadeBySoxReadToItsSamples) {
    struct Case {
        const char *name;
        const char *file;  // extension and sox's options for it
        const char *raw;   // our headerless output of the same coding
        const char *sox_raw;
    };
    const Case cases[] = {
        {"AIFF 8-bit mono", "aiff -c 1 -b 8", "s8", "-e signed -b 8"},
        {"AIFF 16-bit stereo", "aiff -c 2 -b 16", "s16be", "-e signed -b 16 -B"},
        {"AIFF 24-bit 6 channels", "aiff -c 6 -b 24", "s24be", "-e signed -b 24 -B"},
        {"AIFF 32-bit stereo", "aiff -c 2 -b 32", "s32be", "-e signed -b 32 -B"},
        // sox writes AIFF-C only uncompressed ("NONE").
        {"AIFF-C 16-bit", "aifc -c 2 -b 16", "s16be", "-e signed -b 16 -B"},
        {"AU 8-bit", "au -c 1 -e signed -b 8", "s8", "-e signed -b 8"},
        {"AU 16-bit 3 channels", "au -c 3 -b 16", "s16be", "-e signed -b 16 -B"},
        {"AU 24-bit", "au -c 2 -b 24", "s24be", "-e signed -b 24 -B"},
        {"AU 32-bit", "au -c 1 -b 32", "s32be", "-e signed -b 32 -B"},
        {"AU mu-law", "au -c 1 -e u-law", "mulaw", "-e u-law"},
        {"AU A-law", "au -c 2 -e a-law", "alaw", "-e a-law"},
        {"VOC 8-bit mono", "voc -c 1 -b 8", "u8", "-e unsigned -b 8"},
        {"VOC 8-bit stereo", "voc -c 2 -b 8", "u8", "-e unsigned -b 8"},
        {"VOC 16-bit stereo", "voc -c 2 -b 16", "s16le", "-e signed -b 16 -L"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(n++);
        const std::string spec = c.file;
        const std::string ext = spec.substr(0, spec.find(' '));
        const std::string in = work_path("sox_in" + tag + "." + ext);
        // Noise reaches every bit of every sample; an odd length tests the pad byte.
        e2e::RunResult made = e2e::run_bash("sox -V1 -n -r 22050 " + spec.substr(spec.find(' ')) + " '" + in +
                                            "' synth 0.31 whitenoise vol 0.9");
        ASSERT_EQ(made.status, 0) << made.messages;
        if (ext == "voc") mend_sox_voc_length(in);
        const std::string out = work_path("sox_out" + tag + ".raw");
        e2e::RunResult run = run_converter({"-i", in, "-acodec", "copy", "-f", c.raw, "-y", out});
        ASSERT_EQ(run.status, 0) << run.messages;
        const std::string expected = sox_samples(in, c.sox_raw);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(e2e::read_file(out) == expected) << e2e::read_file(out).size() << " vs " << expected.size();
    }
}

// Our files read back in sox to exactly the samples that went in.
TEST_F(E2eAudioFormats, OurFilesReadInSoxToOurInput) {
    struct Case {
        const char *name;
        const char *ext;
        std::vector<std::string> args;
        const char *sox_raw;  // how sox hands both files' samples over
    };
    const Case cases[] = {
        {"AIFF 16-bit", "aiff", {}, "-e signed -b 16"},
        {"AIFF 8-bit", "aiff", {"-acodec", "pcm_s8"}, "-e signed -b 8"},
        {"AIFF-C little-endian", "aifc", {"-acodec", "pcm_s16le"}, "-e signed -b 16"},
        {"AU 16-bit", "au", {}, "-e signed -b 16"},
        {"AU A-law", "au", {"-acodec", "pcm_alaw"}, "-e signed -b 16"},
        {"VOC 8-bit", "voc", {"-acodec", "pcm_u8"}, "-e unsigned -b 8"},
        {"VOC 16-bit", "voc", {"-acodec", "pcm_s16le"}, "-e signed -b 16"},
    };
    int n = 0;
    for (const Case &c : cases) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", channels " + std::to_string(channels));
            const std::string tag = std::to_string(n++);
            const std::string in = work_path("ours_in" + tag + ".wav");
            // Values an 8-bit or companded coding keeps exactly.
            const std::string bits = std::string(c.sox_raw).find("-b 8") != std::string::npos ? "8" : "16";
            e2e::RunResult made = e2e::run_bash("sox -V1 -n -r 16000 -c " + std::to_string(channels) + " -b " + bits +
                                                " '" + in + "' synth 0.27 whitenoise vol 0.8");
            ASSERT_EQ(made.status, 0) << made.messages;
            std::string wav_in = in;
            if (std::string(c.name).find("law") != std::string::npos) {
                // The companded coding is lossy: compare with the samples it keeps.
                wav_in = work_path("ours_law" + tag + ".wav");
                const std::string law = std::string(c.name).find("mu") != std::string::npos ? "u-law" : "a-law";
                ASSERT_EQ(e2e::run_bash("sox -V1 '" + in + "' -e " + law + " -t wav - | sox -V1 - -e signed -b 16 '" +
                                        wav_in + "'")
                              .status,
                          0);
            }
            const std::string out = work_path("ours_out" + tag + "." + c.ext);
            std::vector<std::string> args = {"-i", wav_in};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(args.end(), {"-y", out});
            e2e::RunResult run = run_converter(args);
            ASSERT_EQ(run.status, 0) << run.messages;
            const std::string expected = sox_samples(wav_in, c.sox_raw);
            ASSERT_FALSE(expected.empty());
            EXPECT_TRUE(sox_samples(out, c.sox_raw) == expected);
        }
    }
}

// sox takes our VOC files at the rate, width and channel count that went in,
// with every sample: rates a 1 MHz divisor does not give (44100 Hz would read
// as 45454 Hz), 16-bit and companded samples and long files all included.
TEST_F(E2eAudioFormats, OurVocFilesReadInSoxAtTheirRate) {
    struct Case {
        int rate;
        int channels;
        const char *codec;
        int bits;  // bits per sample sox states for the file
        double seconds;
    };
    const Case cases[] = {
        {44100, 1, "pcm_u8", 8, 3},     {44100, 2, "pcm_u8", 8, 0.7},     {22050, 2, "pcm_u8", 8, 0.5},
        {8000, 1, "pcm_u8", 8, 0.5},    {8000, 2, "pcm_u8", 8, 0.5},      {44100, 1, "pcm_s16le", 16, 3},
        {44100, 2, "pcm_s16le", 16, 1}, {48000, 2, "pcm_s16le", 16, 0.4}, {11025, 1, "pcm_s16le", 16, 0.6},
        {8000, 1, "pcm_alaw", 8, 0.4},  {16000, 2, "pcm_mulaw", 8, 0.4},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, " + c.codec);
        const std::string tag = std::to_string(n++);
        const std::string in = work_path("voc_rate_in" + tag + ".wav");
        const bool law = std::string(c.codec).find("law") != std::string::npos;
        e2e::RunResult made = e2e::run_bash("sox -V1 -n -r " + std::to_string(c.rate) + " -c " +
                                            std::to_string(c.channels) + " -b " + (c.bits == 8 ? "8" : "16") + " '" +
                                            in + "' synth " + std::to_string(c.seconds) + " whitenoise vol 0.8");
        ASSERT_EQ(made.status, 0) << made.messages;
        std::string source = in;
        if (law) {
            // The companded coding is lossy: the input holds only values it keeps.
            source = work_path("voc_rate_law" + tag + ".wav");
            ASSERT_EQ(e2e::run_bash("sox -V1 '" + in + "' -e " + (c.codec[4] == 'a' ? "a-law" : "u-law") +
                                    " -t wav - | sox -V1 - -e signed -b 16 '" + source + "'")
                          .status,
                      0);
        }
        const std::string out = work_path("voc_rate_out" + tag + ".voc");
        e2e::RunResult run = run_converter({"-i", source, "-acodec", c.codec, "-y", out});
        ASSERT_EQ(run.status, 0) << run.messages;
        e2e::SoxInfo info;
        std::string error;
        ASSERT_TRUE(e2e::sox_info(out, info, error)) << error;
        EXPECT_EQ(info.rate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.bits, c.bits);
        // soxi counts no samples in any VOC file, sox's own included: the
        // count is that of the samples sox decodes.
        const long frames = std::lround(c.rate * c.seconds);
        const std::string how = c.bits == 16 ? "-e signed -b 16" : "-e unsigned -b 8";
        const std::string expected = sox_samples(source, law ? "-e signed -b 16" : how);
        EXPECT_EQ(expected.size(), size_t(frames) * size_t(c.channels) * (c.bits == 8 && !law ? 1 : 2));
        const std::string got = sox_samples(out, law ? "-e signed -b 16" : how);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

using e2e::adler32_from_zero;
using e2e::frame_lines;
using e2e::FrameLine;

// One line per packet with stream, timestamp, size and the Adler-32 (from 0)
// of the payload; the same on every run.
TEST_F(E2eAudioFormats, FrameChecksumLinesMatchThePackets) {
    const std::string in = work_path("crc_in.wav");
    ASSERT_EQ(e2e::run_bash("sox -V1 -n -r 8000 -c 1 -b 16 '" + in + "' synth 1.3 whitenoise").status, 0);
    e2e::RunResult first = run_converter({"-i", in, "-acodec", "copy", "-f", "framecrc", "-"});
    ASSERT_EQ(first.status, 0) << first.messages;
    e2e::RunResult second = run_converter({"-i", in, "-acodec", "copy", "-f", "framecrc", "-"});
    EXPECT_EQ(first.output, second.output);

    // The copied payloads are the WAV's samples in order.
    const std::string samples = sox_samples(in, "-e signed -b 16");
    size_t offset = 0;
    int lines = 0;
    size_t start = 0;
    while (start < first.output.size()) {
        const size_t end = first.output.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = first.output.substr(start, end - start);
        start = end + 1;
        int stream = -1, size = -1;
        long long dts = -1;
        unsigned checksum = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d, %lld, %d, 0x%x", &stream, &dts, &size, &checksum), 4) << line;
        EXPECT_EQ(stream, 0);
        ASSERT_LE(offset + size, samples.size());
        EXPECT_EQ(checksum, adler32_from_zero(samples.substr(offset, size))) << line;
        offset += size;
        lines++;
    }
    EXPECT_GT(lines, 1);
    EXPECT_EQ(offset, samples.size());

    e2e::RunResult whole = run_converter({"-i", in, "-acodec", "copy", "-f", "crc", "-"});
    ASSERT_EQ(whole.status, 0) << whole.messages;
    char expected[32];
    uint32_t a = 1, b = 0;
    for (unsigned char ch : samples) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    std::snprintf(expected, sizeof expected, "CRC=0x%08x\n", b << 16 | a);
    EXPECT_EQ(whole.output, expected);
}

std::string be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le16(unsigned v) { return std::string{char(v), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string counting(size_t n, int step) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += char(i * step + 7);
    return s;
}

// Files no tool here writes, built from their layouts: copied out unchanged,
// the output holds exactly the samples (or frames) the file carries.
TEST_F(E2eAudioFormats, HandBuiltFilesCopyOutToTheirSamples) {
    struct Case {
        const char *name;
        std::string file;
        std::vector<std::string> args;  // the output format
        std::string expected;
    };
    const std::string samples = counting(1000, 3);
    // AIFF with the sound before COMM and an odd-sized NAME chunk with its pad byte.
    const std::string comm = std::string("COMM") + be32(18) + std::string("\0\2", 2) + be32(250) +
                             std::string("\0\x10\x40\x0d\xac\x44\0\0\0\0\0\0", 12);
    const std::string ssnd = std::string("SSND") + be32(8 + 4 + 1000) + be32(4) + be32(0) + "skip" + samples;
    const std::string name = std::string("NAME") + be32(3) + "abc" + std::string(1, '\0');
    const std::string aiff_body = "AIFF" + ssnd + name + comm + std::string("ANNO") + be32(2) + "zz";
    // AMR-NB: 12.2 kbit/s, comfort noise and no-data frames.
    const std::string amr_frames = std::string(1, '\x3c') + counting(31, 5) + std::string(1, '\x44') +
                                   counting(5, 9) + std::string(1, '\x7c') + std::string(1, '\x3c') +
                                   counting(31, 1);
    const std::string amr_wb_frames = std::string(1, '\x04') + counting(17, 3) + std::string(1, '\x4c') +
                                      counting(5, 2);
    const Case cases[] = {
        {"AIFF, sound before COMM, chunks after it", "FORM" + be32(aiff_body.size()) + aiff_body,
         {"-f", "s16be"}, samples},
        {"AMR-NB", "#!AMR\n" + amr_frames, {"-f", "amr"}, "#!AMR\n" + amr_frames},
        {"AMR-WB", "#!AMR-WB\n" + amr_wb_frames, {"-f", "amr"}, "#!AMR-WB\n" + amr_wb_frames},
        {"SOL 16-bit stereo", le16(0x0C0D) + std::string("SOL\0", 4) + le16(22050) + std::string(1, '\x14') +
                                  le32(1000) + std::string(1, '\0') + samples,
         {"-f", "s16le"}, samples},
        {"D-Cinema audio", be32(36u << 16) + samples.substr(0, 36) + be32(0) + be32(18u << 16) + samples.substr(36, 18),
         {"-f", "s24be"}, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = work_path("built" + std::to_string(n) + ".bin");
        const std::string out = work_path("built_out" + std::to_string(n++) + ".bin");
        ASSERT_TRUE(test_support::write_file(in, c.file));
        std::vector<std::string> args = {"-i", in, "-acodec", "copy"};
        if (std::string(c.name) == "D-Cinema audio") args.insert(args.begin(), {"-f", "daud"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-y", out});
        e2e::RunResult run = run_converter(args);
        ASSERT_EQ(run.status, 0) << run.messages;
        const std::string expected =
            c.expected.empty() ? samples.substr(0, 54) : c.expected;
        EXPECT_TRUE(e2e::read_file(out) == expected) << e2e::read_file(out).size() << " vs " << expected.size();
    }
}

// mkvmerge takes ADTS frames apart into a configuration record and bare
// frames; our ADTS output of them is the file it read.
TEST_F(E2eAudioFormats, AdtsFromMatroskaRebuildsTheFrames) {
    if (!e2e::have_program("mkvmerge")) GTEST_SKIP() << "mkvmerge is not installed";
    struct Case {
        int profile, rate_index, channels;
    };
    for (const Case &c : {Case{1, 4, 2}, Case{1, 3, 1}, Case{1, 3, 6}, Case{1, 11, 2}}) {
        SCOPED_TRACE(std::to_string(c.profile) + "/" + std::to_string(c.rate_index) + "/" + std::to_string(c.channels));
        std::string adts;
        for (int i = 0; i < 25; i++) {
            const unsigned size = 40 + (i * 37) % 300, length = size + 7;
            const char header[7] = {char(0xFF), char(0xF1), char(c.profile << 6 | c.rate_index << 2 | c.channels >> 2),
                                    char((c.channels & 3) << 6 | length >> 11), char(length >> 3),
                                    char((length & 7) << 5 | 0x1F), char(0xFC)};
            adts.append(header, 7);
            adts += counting(size, i + 1);
        }
        const std::string in = work_path("adts_in.aac"), mkv = work_path("adts.mkv"), out = work_path("adts_out.aac");
        ASSERT_TRUE(test_support::write_file(in, adts));
        ASSERT_EQ(e2e::run({"mkvmerge", "-q", "-o", mkv, in}).status, 0);
        e2e::RunResult run = run_converter({"-i", mkv, "-acodec", "copy", "-y", out});
        ASSERT_EQ(run.status, 0) << run.messages;
        EXPECT_TRUE(e2e::read_file(out) == adts);
    }
}

uint32_t le32_of(const std::string &b, size_t at) {
    return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// Files of the packaged encoder: one packet per block, each the block's
// samples, flags and CRC words and then its data; a seek lands on the block
// holding the target.
TEST_F(E2eAudioFormats, WavPackFilesReadBlockByBlockAndSeek) {
    if (!e2e::have_program("wavpack")) GTEST_SKIP() << "wavpack is not installed";
    struct Case {
        const char *name;
        const char *sox;     // the source's format
        const char *options; // wavpack's
    };
    const Case cases[] = {
        {"16-bit stereo", "-r 44100 -c 2 -b 16", ""},
        {"8-bit mono 8 kHz", "-r 8000 -c 1 -b 8", "--blocksize=2000"},
        {"24-bit stereo 96 kHz, high", "-r 96000 -c 2 -b 24", "-h --blocksize=24000"},
        {"16-bit mono 22050, fast", "-r 22050 -c 1 -b 16", "-f --blocksize=6000"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(n++);
        const std::string wav = work_path("wv_in" + tag + ".wav"), wv = work_path("wv" + tag + ".wv");
        ASSERT_EQ(e2e::run_bash(std::string("sox -V1 -n ") + c.sox + " '" + wav +
                                "' synth 3 whitenoise vol 0.6 && wavpack -q -y " + c.options + " '" + wav + "' -o '" +
                                wv + "'")
                      .status,
                  0);
        const std::string file = e2e::read_file(wv);
        // The blocks as the file holds them: what each packet must carry.
        std::vector<std::string> blocks;
        std::vector<uint32_t> starts;
        for (size_t at = 0; at + 32 <= file.size() && file.compare(at, 4, "wvpk") == 0;) {
            const uint32_t size = le32_of(file, at + 4);
            blocks.push_back(file.substr(at + 20, 12) + file.substr(at + 32, size - 24));
            starts.push_back(le32_of(file, at + 16));
            at += size + 8;
        }
        ASSERT_GT(blocks.size(), 4u);

        e2e::RunResult all = run_converter({"-i", wv, "-acodec", "copy", "-f", "framecrc", "-"});
        ASSERT_EQ(all.status, 0) << all.messages;
        const std::vector<FrameLine> lines = frame_lines(all.output);
        ASSERT_EQ(lines.size(), blocks.size());
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(lines[i].size, static_cast<int>(blocks[i].size())) << "block " << i;
            EXPECT_EQ(lines[i].checksum, adler32_from_zero(blocks[i])) << "block " << i;
        }

        // A target inside a later block, past what the start-up read indexed.
        const size_t target_block = blocks.size() - 2;
        const int rate = std::stoi(std::string(c.sox).substr(3));
        const double target = (starts[target_block] + 1) / static_cast<double>(rate);
        e2e::RunResult sought =
            run_converter({"-ss", std::to_string(target), "-i", wv, "-acodec", "copy", "-f", "framecrc", "-"});
        ASSERT_EQ(sought.status, 0) << sought.messages;
        const std::vector<FrameLine> after = frame_lines(sought.output);
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after[0].checksum, adler32_from_zero(blocks[target_block]));
    }
}

// Headers that state nothing usable are refused with a message, not divided by.
TEST_F(E2eAudioFormats, HeadersWithoutChannelsOrRateAreRefused) {
    struct Case {
        const char *name;
        std::string bytes;
    };
    const std::string extended_44100("\x40\x0e\xac\x44\0\0\0\0\0\0", 10);
    auto aiff = [&](int channels, const std::string &rate) {
        std::string comm = std::string("COMM") + be32(18) + char(0) + char(channels) + be32(100) + char(0) +
                           char(16) + rate;
        std::string ssnd = std::string("SSND") + be32(8 + 400) + be32(0) + be32(0) + std::string(400, '\1');
        std::string body = "AIFF" + comm + ssnd;
        return "FORM" + be32(body.size()) + body;
    };
    const Case cases[] = {
        {"AIFF with 0 channels", aiff(0, extended_44100)},
        {"AIFF at 0 Hz", aiff(2, std::string(10, '\0'))},
        {"AU with 0 channels", ".snd" + be32(24) + be32(400) + be32(3) + be32(8000) + be32(0) + std::string(400, 1)},
        {"AU at 0 Hz", ".snd" + be32(24) + be32(400) + be32(3) + be32(0) + be32(1) + std::string(400, 1)},
        {"VOC sound block shorter than its parameters",
         std::string("Creative Voice File\x1a\x1a\0\x14\x01\x1f\x11", 26) + std::string("\x01\x01\0\0", 4) +
             std::string(64, '\x80')},
        {"VOC new-format block at 0 Hz",
         std::string("Creative Voice File\x1a\x1a\0\x14\x01\x1f\x11", 26) + std::string("\x09\x20\0\0", 4) +
             std::string(4, '\0') + std::string("\x10\x02\x04\0\0\0\0\0", 8) + std::string(20, '\1')},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = work_path("bad" + std::to_string(n++) + ".bin");
        ASSERT_TRUE(test_support::write_file(in, c.bytes));
        e2e::RunResult run = run_converter({"-i", in, "-y", work_path("bad_out.wav")});
        EXPECT_NE(run.status, 0);
        EXPECT_FALSE(run.timed_out);
        EXPECT_LT(run.status, 128) << "killed by a signal";
    }
}

}  // namespace
