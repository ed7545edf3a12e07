// mediaconv decodes DTS core streams as dcadec (Debian libdca-utils) decodes
// them: the encoder-made streams of the shared sample folder in every word
// form and container, stream copy keeps every frame, a mixdown is refused,
// and damaged streams end cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/audio/dca_stream_helpers.h"
#include "e2e_helpers.h"

namespace {

// Gives the DTS folder below the shared samples, or an empty string when its README.md is missing
// or empty; the tests that need samples take the empty string as their cue to skip. A variable
// that is set but empty counts as unset.
std::string samples_dir() {
    const char *env = std::getenv("MEDIACONV_SHARED_SAMPLES");
    const std::string dir = std::string(env && *env ? env : "/work/shared/samples") + "/dts";
    return test_support::read_text(dir + "/README.md").empty() ? std::string() : dir;
}

// Samples of a WAV file, 16-bit integer or 32-bit float (scaled to 16-bit
// units), interleaved.
struct Wav {
    int channels = 0;
    int rate = 0;
    std::vector<double> samples;
    // Frames are samples per channel. The test for zero channels matters because read_wav hands
    // back a default Wav when it finds no format chunk.
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Builds the value from the highest byte down. The cast to uint8_t keeps a byte of 0x80 or more
// from being sign-extended over the bits already gathered. There is no bounds check, so the caller
// must know that at + n lies within d, and n may be at most 4.
uint32_t le(const std::string &d, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(d[at + i]);
    return v;
}

// Walks the chunks behind the 12-byte RIFF head until the data chunk is read. The format chunk has
// to come first: without its sample width the data loop takes nothing. A file shorter than 12
// bytes gives an empty Wav, which the comparisons then report as a wrong channel or frame count.
Wav read_wav(const std::string &path) {
    const std::string d = e2e::read_file(path);
    Wav w;
    int bits = 0;
    size_t i = 12;
    while (d.size() >= 12 && i + 8 <= d.size()) {
        const std::string id = d.substr(i, 4);
        size_t size = le(d, i + 4, 4);
        if (id == "fmt ") {
            w.channels = static_cast<int>(le(d, i + 10, 2));
            w.rate = static_cast<int>(le(d, i + 12, 4));
            bits = static_cast<int>(le(d, i + 22, 2));
        } else if (id == "data") {
            // The subtraction cannot wrap, since the loop condition holds i + 8 within the file.
            if (size > d.size() - i - 8) size = d.size() - i - 8;  // a pipe leaves the size open
            const size_t width = bits / 8;
            // Stops at once when the width is 0, and drops a last sample that is only partly
            // there.
            for (size_t p = i + 8; width && p + width <= i + 8 + size; p += width) {
                const uint32_t v = le(d, p, static_cast<int>(width));
                if (bits == 16) {
                    // The narrowing brings the sign back: 0xFFFF read as 65535 becomes -1.
                    w.samples.push_back(static_cast<int16_t>(v));
                } else {
                    // Any width other than 16 bits is taken as a 32-bit float, whose bits are
                    // copied over unchanged.
                    float f;
                    std::memcpy(&f, &v, 4);
                    // As a 16-bit output would hold it.
                    w.samples.push_back(std::fmax(-32768.0, std::fmin(32767.0, f * 32768.0)));
                }
            }
            break;
        }
        // RIFF chunks are padded to an even length that their size field leaves out: a chunk of 5
        // bytes moves i by 8 + 5 + 1 = 14.
        i += 8 + size + (size & 1);
    }
    return w;
}

struct Difference {
    double rms = 0, peak = 0;
};

// Per channel, over the frames both hold.
std::vector<Difference> differences(const Wav &a, const Wav &b) {
    // One entry for each channel of a. A channel that b lacks keeps a difference of zero, so
    // callers have to compare the channel counts themselves.
    std::vector<Difference> out(a.channels);
    const size_t n = std::min(a.frames(), b.frames());
    for (int c = 0; c < a.channels && c < b.channels; c++) {
        double sum = 0;
        for (size_t i = 0; i < n; i++) {
            const double d = a.samples[i * a.channels + c] - b.samples[i * b.channels + c];
            sum += d * d;
            out[c].peak = std::max(out[c].peak, std::fabs(d));
        }
        out[c].rms = n ? std::sqrt(sum / n) : 0;
    }
    return out;
}

void expect_same_samples(const Wav &ours, const Wav &reference) {
    // Must come before the differences, where a missing channel would look like a perfect match. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(ours.channels, reference.channels);
    EXPECT_EQ(ours.frames(), reference.frames());
    const std::vector<Difference> d = differences(ours, reference);
    for (int c = 0; c < ours.channels; c++) {
        // The limits are in 16-bit steps: they leave room for rounding and small arithmetic
        // differences between two decoders, but not for a wrong table entry that shifts the signal
        // audibly.
        EXPECT_LE(d[c].rms, 1.0) << "channel " << c;
        EXPECT_LE(d[c].peak, 4.0) << "channel " << c;
    }
}

// dcadec writes its WAV to standard output, which is sent to a file and read back. The mode picks
// the output form: "wav" for 16-bit samples, "wavall" for all channels as floats.
Wav dcadec(const std::string &in, const std::string &mode, const std::string &name) {
    const std::string out = e2e::work_path(name);
    e2e::RunOptions options;
    options.stdout_path = out;
    const e2e::RunResult r = e2e::run({"dcadec", "-o", mode, in}, options);
    EXPECT_EQ(r.status, 0) << r.messages;
    return read_wav(out);
}

// Runs the converter on the given input arguments with the output path last. A failed run is
// recorded but does not stop the test; whatever was written is still read.
Wav ours(const std::vector<std::string> &input_args, const std::string &name) {
    const std::string out = e2e::work_path(name);
    std::vector<std::string> args = {"-y"};
    args.insert(args.end(), input_args.begin(), input_args.end());
    args.push_back(out);
    const e2e::RunResult r = e2e::run_converter(args);
    EXPECT_EQ(r.status, 0) << r.messages;
    return read_wav(out);
}

// The bit string of a whole file of 14-bit containers (little-endian), packed:
// each 1024-byte frame of those files holds exactly 896 packed bytes.
std::string pack_14bit_le(const std::string &in) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
        // The mask drops the two top bits, which only repeat the sign. At most 7 bits wait in acc
        // before a word is added, so 21 bits are in use at most, and older ones shift out
        // harmlessly. Four words, 56 bits, come out as exactly 7 bytes.
        acc = acc << 14 | (le(in, i, 2) & 0x3FFF);
        bits += 14;
        while (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits));
        }
    }
    return out;
}

// Frames of a 16-bit little-endian stream rewritten as 14-bit containers,
// little-endian, sign-extended into their top two bits.
std::string to_14bit_le(const std::string &in, size_t frame_size) {
    std::string out;
    for (size_t start = 0; start + frame_size <= in.size(); start += frame_size) {
        // Swaps the bytes of each 16-bit word first, so that the bits can be taken in stream
        // order, highest bit first.
        std::string be(frame_size, '\0');
        for (size_t i = 0; i + 1 < frame_size; i += 2) {
            be[i] = in[start + i + 1];
            be[i + 1] = in[start + i];
        }
        // Rounds up to whole words. A frame of 1008 bytes is 8064 bits, exactly 576 words; one of
        // 1024 bytes is 8192 bits and needs 586 words, whose last 12 bits are the zeros supplied
        // below. Each frame thus starts on a word of its own.
        const size_t words = (frame_size * 8 + 13) / 14;
        for (size_t w = 0; w < words; w++) {
            unsigned v = 0;
            for (int b = 0; b < 14; b++) {
                const size_t bit = w * 14 + b;
                const unsigned one = bit < frame_size * 8 ? (static_cast<uint8_t>(be[bit / 8]) >> (7 - bit % 8)) & 1 : 0;
                v = v << 1 | one;
            }
            // Bit 13 is the sign of a 14-bit value: 0x2000 is stored as 0xE000, while 0x1FFF stays
            // as it is.
            if (v & 0x2000) v |= 0xC000;
            out.push_back(static_cast<char>(v & 0xFF));
            out.push_back(static_cast<char>(v >> 8));
        }
    }
    return out;
}

// Streams of the test-side encoder: every ABITS row, code-book selection,
// scale-factor and bit-allocation coding, prediction, VQ and both LFE
// decimations. dcadec carries its own tables, so this holds ours to them.
TEST(E2eDcaDecode, EncodedStreamsMatchDcadec) {
    if (!e2e::have_program("dcadec")) GTEST_SKIP() << "dcadec missing";
    struct Case {
        const char *name;
        int amode, channels, lfe, sfreq;
    };
    // The channels column counts the primary channels without the LFE, so the surround rows decode
    // to six channels.
    const Case cases[] = {{"stereo_48k", 2, 2, 0, 13},  {"stereo_44k1", 2, 2, 0, 8},   {"surround_51", 9, 5, 2, 13},
                          {"surround_51_lfe128", 9, 5, 1, 13}, {"surround_51_44k1", 9, 5, 2, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DcaStreamSettings settings;
        settings.amode = c.amode;
        settings.primary_channels = c.channels;
        settings.lfe = c.lfe;
        settings.sfreq_code = c.sfreq;
        settings.frames = 14;
        settings.seed = 7;
        const std::vector<uint8_t> stream = make_dca_stream(settings);
        const std::string in = e2e::work_path(std::string(c.name) + "_enc.dts");
        ASSERT_TRUE(e2e::write_file(in, stream));
        // dcadec gives every channel only as floats, and its 16-bit form of
        // a surround stream is its own downmix.
        const Wav reference = dcadec(in, c.channels > 2 ? "wavall" : "wav", std::string(c.name) + "_enc_ref.wav");
        const Wav decoded = ours({"-i", in}, std::string(c.name) + "_enc.wav");
        // A frame of these streams holds 512 samples per channel, so 14 frames must give 7168; a
        // lost first or last frame shows here.
        ASSERT_EQ(decoded.frames(), (size_t)settings.frames * 512);
        expect_same_samples(decoded, reference);
        if (c.lfe == 2 && c.sfreq == 13) {
            // The same primary channels without the LFE: dcadec's five-channel
            // output is scrambled, so its six-channel one is the reference.
            settings.lfe = 0;
            const std::string five = e2e::work_path(std::string(c.name) + "_enc50.dts");
            ASSERT_TRUE(e2e::write_file(five, make_dca_stream(settings)));
            const Wav decoded_five = ours({"-i", five}, std::string(c.name) + "_enc50.wav");
            ASSERT_EQ(decoded_five.channels, 5);
            Wav primaries;
            primaries.channels = 5;
            primaries.rate = reference.rate;
            // Index 3 of the six channels is the LFE; leaving it out lines the rest up with the
            // five-channel output.
            for (size_t i = 0; i < reference.frames(); i++)
                for (int ch : {0, 1, 2, 4, 5}) primaries.samples.push_back(reference.samples[i * 6 + ch]);
            expect_same_samples(decoded_five, primaries);
        }
    }
}

TEST(E2eDcaDecode, StereoSamplesMatchDcadec) {
    const std::string dir = samples_dir();
    if (dir.empty()) GTEST_SKIP() << "shared DTS samples missing";
    if (!e2e::have_program("dcadec")) GTEST_SKIP() << "dcadec missing";
    for (const char *name : {"dts_2.0_48k_768k", "dts_2.0_48k_1509k", "dts_2.0_44k1_512k"}) {
        SCOPED_TRACE(name);
        const std::string in = dir + "/" + name + ".dts";
        const Wav reference = dcadec(in, "wav", std::string(name) + "_ref.wav");
        const Wav decoded = ours({"-i", in}, std::string(name) + ".wav");
        // expect_same_samples does not look at the sample rate, so it is compared here.
        EXPECT_EQ(decoded.rate, reference.rate);
        expect_same_samples(decoded, reference);
    }
}

TEST(E2eDcaDecode, FourteenBitSampleMatchesDcadecWithItsLastFrame) {
    const std::string dir = samples_dir();
    if (dir.empty()) GTEST_SKIP() << "shared DTS samples missing";
    if (!e2e::have_program("dcadec")) GTEST_SKIP() << "dcadec missing";
    const std::string in = dir + "/dts_2.0_44k1_705k6_14bit_le.dts";
    // dcadec misses the 14-bit termination frame; the same frames repacked
    // into 16-bit big-endian words reach it.
    const std::string packed = e2e::work_path("packed_be.dts");
    ASSERT_TRUE(e2e::write_file(packed, pack_14bit_le(e2e::read_file(in))));
    const Wav reference = dcadec(packed, "wav", "fourteen_ref.wav");
    // Pins the reference to its full length, last frame included, so that a short reference is not
    // mistaken for a fault in our output.
    ASSERT_EQ(reference.frames(), 259u * 512);
    expect_same_samples(ours({"-i", in}, "fourteen.wav"), reference);
}

TEST(E2eDcaDecode, SurroundSampleGivesEveryChannelAsDcadec) {
    const std::string dir = samples_dir();
    if (dir.empty()) GTEST_SKIP() << "shared DTS samples missing";
    if (!e2e::have_program("dcadec")) GTEST_SKIP() << "dcadec missing";
    // dcadec's float output is in WAV order, FL FR FC LFE SL SR, as ours.
    const std::string in = dir + "/dts_5.1_48k_754k5.dts";
    const Wav reference = dcadec(in, "wavall", "surround_ref.wav");
    ASSERT_EQ(reference.channels, 6);
    const Wav decoded = ours({"-i", in}, "surround.wav");
    expect_same_samples(decoded, reference);

    // The 5.0 stream holds the same sources but for the LFE; dcadec scrambles
    // its 5.0 channels, so each of ours is held against the 5.1 reference.
    const Wav five = ours({"-i", dir + "/dts_5.0_48k_754k5.dts"}, "five.wav");
    ASSERT_EQ(five.channels, 5);
    // The loops below use one frame index for both files, which needs equal lengths.
    ASSERT_EQ(five.frames(), reference.frames());
    const int from_six[5] = {0, 1, 2, 4, 5};
    // Holds each of the five channels against all five references: the matching one must correlate
    // closely and the others hardly at all, so two swapped channels fail.
    for (int c = 0; c < 5; c++) {
        for (int r = 0; r < 5; r++) {
            double ab = 0, aa = 0, bb = 0;
            for (size_t i = 0; i < five.frames(); i++) {
                const double a = five.samples[i * 5 + c], b = reference.samples[i * 6 + from_six[r]];
                ab += a * b, aa += a * a, bb += b * b;
            }
            // Normalised by both energies, so the level does not matter, only the shape. A silent
            // channel gives 0 / 0, a NaN, which fails either check.
            const double correlation = ab / std::sqrt(aa * bb);
            if (r == c)
                EXPECT_GT(correlation, 0.99) << "channel " << c;
            else
                EXPECT_LT(std::fabs(correlation), 0.2) << "channel " << c << " against " << r;
        }
    }
}

// Compares the converter with itself, so dcadec is not needed: the direct decode is the reference
// for the wrapped streams.
TEST(E2eDcaDecode, WordFormsAndContainersDecodeAlikeAndCopyKeepsFrames) {
    const std::string dir = samples_dir();
    if (dir.empty()) GTEST_SKIP() << "shared DTS samples missing";
    for (const char *name : {"dts_5.1_48k_754k5", "dts_2.0_48k_768k", "dts_2.0_44k1_705k6_14bit_le"}) {
        SCOPED_TRACE(name);
        const std::string in = dir + "/" + name + ".dts";
        const std::string raw = e2e::read_file(in);
        const Wav direct = ours({"-i", in}, std::string(name) + "_direct.wav");
        // Without a lower bound, two empty decodes would pass as equal.
        ASSERT_GT(direct.frames(), 100000u);
        for (const char *ext : {"ts", "mkv", "vob", "avi"}) {
            SCOPED_TRACE(ext);
            const std::string wrapped = e2e::work_path(std::string(name) + "." + ext);
            ASSERT_EQ(e2e::run_converter({"-y", "-i", in, "-acodec", "copy", wrapped}).status, 0);
            const Wav decoded = ours({"-i", wrapped}, std::string(name) + "_" + ext + ".wav");
            EXPECT_EQ(decoded.channels, direct.channels);
            // Equality is exact here, with no tolerance: the same frames go through the same
            // decoder, so any difference means the container changed, lost or added data.
            EXPECT_TRUE(decoded.samples == direct.samples);
            const std::string back = e2e::work_path(std::string(name) + "_" + ext + ".dts");
            ASSERT_EQ(e2e::run_converter({"-y", "-i", wrapped, "-acodec", "copy", back}).status, 0);
            // Copied into the container and out again, the stream must match the original file
            // byte for byte, its word form included.
            EXPECT_TRUE(e2e::read_file(back) == raw);
        }
    }
    // 14-bit words are found by their content, whatever the file's name.
    {
        const std::string in = dir + "/dts_2.0_44k1_705k6_14bit_le.dts";
        const std::string unnamed = e2e::work_path("cd_image.bin");
        ASSERT_TRUE(e2e::write_file(unnamed, e2e::read_file(in)));
        const Wav decoded = ours({"-i", unnamed}, "cd_image.wav");
        const Wav direct = ours({"-i", in}, "cd_image_direct.wav");
        ASSERT_FALSE(direct.samples.empty());
        EXPECT_TRUE(decoded.samples == direct.samples);
    }
    // The 16-bit streams rewritten as 14-bit little-endian words decode to
    // the same samples.
    for (const char *name : {"dts_5.1_48k_754k5", "dts_2.0_48k_768k"}) {
        SCOPED_TRACE(name);
        const std::string raw = e2e::read_file(dir + "/" + name + ".dts");
        // to_14bit_le cuts at fixed steps and does not look for frame headers, so this must be the
        // true frame size of each sample.
        const size_t frame_size = std::string(name).find("5.1") != std::string::npos ? 1008 : 1024;
        const std::string fourteen = e2e::work_path(std::string(name) + "_14.dts");
        ASSERT_TRUE(e2e::write_file(fourteen, to_14bit_le(raw, frame_size)));
        const Wav direct = ours({"-i", dir + "/" + name + ".dts"}, std::string(name) + "_16.wav");
        const Wav decoded = ours({"-i", fourteen}, std::string(name) + "_14.wav");
        EXPECT_TRUE(decoded.samples == direct.samples);
    }
}

TEST(E2eDcaDecode, MixdownIsRefusedAndNamesTheMissingDownmix) {
    const std::string dir = samples_dir();
    if (dir.empty()) GTEST_SKIP() << "shared DTS samples missing";
    const e2e::RunResult r = e2e::run_converter(
        {"-y", "-i", dir + "/dts_5.1_48k_754k5.dts", "-ac", "2", e2e::work_path("mixdown.wav")});
    EXPECT_NE(r.status, 0);
    // The words are looked for in both output streams, so the test does not depend on which one
    // carries them.
    EXPECT_NE((r.messages + r.output).find("DTS downmix"), std::string::npos) << r.messages;
}

TEST(E2eDcaDecode, DamagedStreamsEndCleanly) {
    const std::string dir = samples_dir();
    if (dir.empty()) GTEST_SKIP() << "shared DTS samples missing";
    for (const char *name : {"dts_5.1_48k_754k5", "dts_2.0_44k1_705k6_14bit_le"}) {
        for (const e2e::DamagedCopy &copy : e2e::damaged_copies(e2e::read_file(dir + "/" + name + ".dts"))) {
            SCOPED_TRACE(std::string(name) + " " + copy.name);
            const std::string in = e2e::work_path(std::string(name) + "_" + copy.name + ".dts");
            ASSERT_TRUE(e2e::write_file(in, copy.bytes));
            const e2e::RunResult r = e2e::run_converter({"-y", "-i", in, e2e::work_path("damaged.wav")});
            EXPECT_FALSE(r.timed_out);
            // A damaged stream may be decoded in part or refused with an ordinary error code. A
            // status below 0 or from 128 up fails, as by shell convention 128 plus a signal number
            // stands for a process that a signal ended, such as 139 for a segmentation fault.
            EXPECT_GE(r.status, 0) << r.messages;
            EXPECT_LT(r.status, 128) << r.messages;
        }
    }
}

}  // namespace
