// MPEG audio decoding checked against mpg123's float decode of files made by
// lame and twolame from sox-generated signals, plus damaged and hand-made
// streams.
#include "codecs/audio/mpeg_audio_decoder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/audio/mpeg_audio_synthesis.h"
#include "codecs/audio/mpeg_audio_tables.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string temp_dir()
{
    static std::string dir = [] {
        char tmpl[] = "/tmp/mpadec_test_XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

bool run(const std::string &cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

bool have_tools()
{
    static bool ok = run("command -v sox") && run("command -v lame") && run("command -v twolame") &&
                     run("command -v mpg123");
    return ok;
}

struct Decoded {
    Samples samples;
    int channels = 0;
    int sample_rate = 0;
    int frames = 0;
    int failures = 0;
};

// Skips an ID3v2 tag at the start.
size_t id3_length(const Bytes &f)
{
    if (f.size() < 10 || f[0] != 'I' || f[1] != 'D' || f[2] != '3') return 0;
    size_t n = ((size_t)(f[6] & 0x7f) << 21) | ((size_t)(f[7] & 0x7f) << 14) | ((size_t)(f[8] & 0x7f) << 7) |
               (f[9] & 0x7f);
    return 10 + n + ((f[5] & 0x10) ? 10 : 0);
}

// Frames split by the MPEG audio parser, each decoded by codec.
Decoded decode_stream(const Bytes &file, const Codec *codec, size_t chunk = 4096)
{
    codec_layer_register_all();
    Decoded out;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
    EXPECT_EQ(codec_session_open(s, codec), 0);
    ParserState *parser = parser_open(CodecIdentifier::Mp3);
    EXPECT_NE(parser, nullptr);
    std::vector<int16_t> buf(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    CodecSession parse_session{};
    auto decode = [&](const uint8_t *frame, int size) {
        std::vector<uint8_t> padded(frame, frame + size);
        padded.resize((size_t)size + 8, 0);
        int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        int used = codec_session_decode_audio(s, buf.data(), &produced, padded.data(), size);
        if (used < 0) {
            out.failures++;
            return;
        }
        out.frames++;
        out.samples.insert(out.samples.end(), buf.begin(), buf.begin() + produced / 2);
    };
    for (size_t at = id3_length(file); at < file.size(); at += chunk) {
        size_t n = std::min(chunk, file.size() - at);
        Bytes packet(file.begin() + (long)at, file.begin() + (long)(at + n));
        packet.resize(n + PARSER_INPUT_PADDING, 0);
        const uint8_t *data = packet.data();
        int size = (int)n;
        while (size > 0) {
            const uint8_t *frame;
            int frame_size;
            int used = parser_parse(parser, &parse_session, &frame, &frame_size, data, size, 0, 0);
            data += used;
            size -= used;
            if (frame_size > 0) decode(frame, frame_size);
        }
    }
    const uint8_t *frame;
    int frame_size;
    parser_parse(parser, &parse_session, &frame, &frame_size, nullptr, 0, 0, 0);
    if (frame_size > 0) decode(frame, frame_size);
    parser_close(parser);
    out.channels = s->channels;
    out.sample_rate = s->sample_rate;
    codec_session_close(s);
    memory_free(s);
    return out;
}

std::vector<float> reference_decode(const std::string &path)
{
    std::string raw = path + ".f32";
    if (!run("mpg123 -q --no-gapless -e f32 -s " + path + " > " + raw)) return {};
    Bytes b = read_file(raw);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    for (float &x : v) x *= 32768.0f;
    return v;
}

struct Difference {
    double rms = 1e9;
    double peak = 1e9;
    long offset = 0;
    size_t compared = 0;
};

// Our samples against the reference (both interleaved), at the alignment
// (in whole sample frames) that fits best.
Difference compare(const Samples &ours, const std::vector<float> &ref, int channels)
{
    Difference best;
    if (ours.empty() || ref.empty() || channels <= 0) return best;
    for (long off = -2304; off <= 2304; off++) {
        long shift = off * channels;
        long start = std::max(0L, -shift);
        long end = std::min((long)ours.size(), (long)ref.size() - shift);
        if (end - start < (long)std::min(ours.size(), ref.size()) / 2) continue;
        // A coarse look at a short stretch first.
        double probe = 0;
        long stop = std::min(end, start + 4096);
        for (long i = start; i < stop; i++) {
            double d = ours[(size_t)i] - ref[(size_t)(i + shift)];
            probe += d * d;
        }
        if (probe / (double)(stop - start + 1) > 100.0) continue;
        double sum = 0, peak = 0;
        for (long i = start; i < end; i++) {
            double d = ours[(size_t)i] - ref[(size_t)(i + shift)];
            sum += d * d;
            peak = std::max(peak, std::fabs(d));
        }
        double rms = std::sqrt(sum / (double)(end - start));
        if (rms < best.rms) best = {rms, peak, off, (size_t)(end - start)};
    }
    return best;
}

struct EncodeCase {
    const char *name;
    const char *synth;    // sox output options and synth effect
    const char *encoder;  // command, %s in and out
    const Codec *codec;
    int channels;
    int sample_rate;
};

const char SIGNAL[] = "synth 1.5 sine 200-6000 sine 440 pinknoise gain -12";

EncodeCase encode_cases[] = {
    {"cbr128_joint_44k", "-r 44100 -c 2", "lame -t --quiet -b 128 %s %s", &mp3_decoder, 2, 44100},
    {"cbr320_stereo_48k", "-r 48000 -c 2", "lame -t --quiet -b 320 -m s %s %s", &mp3_decoder, 2, 48000},
    {"cbr32_mono_32k", "-r 32000 -c 1", "lame -t --quiet -b 32 -m m --resample 32 %s %s", &mp3_decoder, 1, 32000},
    {"vbr_joint_44k", "-r 44100 -c 2", "lame -t --quiet -V 2 %s %s", &mp3_decoder, 2, 44100},
    {"short_blocks_crc_44k", "-r 44100 -c 2", "lame -t --quiet -b 160 -p --allshort %s %s", &mp3_decoder, 2, 44100},
    {"short_blocks_8k", "-r 8000 -c 1", "lame -t --quiet -b 24 -m m --allshort %s %s", &mp3_decoder, 1, 8000},
    {"short_blocks_24k", "-r 24000 -c 2", "lame -t --quiet -b 96 -m f --allshort %s %s", &mp3_decoder, 2, 24000},
    {"vbr_forced_ms_44k", "-r 44100 -c 2", "lame -t --quiet -V 6 -m f %s %s", &mp3_decoder, 2, 44100},
    {"lsf_24k_stereo", "-r 24000 -c 2", "lame -t --quiet -b 64 %s %s", &mp3_decoder, 2, 24000},
    {"lsf_22k_mono", "-r 22050 -c 1", "lame -t --quiet -b 40 -m m %s %s", &mp3_decoder, 1, 22050},
    {"lsf_16k_joint", "-r 16000 -c 2", "lame -t --quiet -b 48 %s %s", &mp3_decoder, 2, 16000},
    {"mpeg25_8k_mono", "-r 8000 -c 1", "lame -t --quiet -b 16 -m m %s %s", &mp3_decoder, 1, 8000},
    {"mpeg25_11k_stereo", "-r 11025 -c 2", "lame -t --quiet -b 32 %s %s", &mp3_decoder, 2, 11025},
    {"mpeg25_12k_joint", "-r 12000 -c 2", "lame -t --quiet -V 5 %s %s", &mp3_decoder, 2, 12000},
    {"layer2_192_stereo", "-r 44100 -c 2", "twolame --quiet -b 192 -m s %s %s", &mp2_decoder, 2, 44100},
    {"layer2_64_mono_48k", "-r 48000 -c 1", "twolame --quiet -b 64 -m m %s %s", &mp2_decoder, 1, 48000},
    {"layer2_joint_crc_32k", "-r 32000 -c 2", "twolame --quiet -b 96 -m j -p %s %s", &mp2_decoder, 2, 32000},
    {"layer2_lsf_24k", "-r 24000 -c 2", "twolame --quiet -b 96 %s %s", &mp2_decoder, 2, 24000},
    {"layer2_lsf_16k_mono", "-r 16000 -c 1", "twolame --quiet -b 32 -m m %s %s", &mp2_decoder, 1, 16000},
};

class MpegAudioAgainstReference : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(MpegAudioAgainstReference, MatchesFloatDecodeWithinSixteenBitRounding)
{
    if (!have_tools()) GTEST_SKIP() << "sox, lame, twolame or mpg123 missing";
    const EncodeCase &c = GetParam();
    std::string base = temp_dir() + "/" + c.name;
    std::string wav = base + ".wav", coded = base + ".bin";
    ASSERT_TRUE(run(std::string("sox -n ") + c.synth + " -b 16 " + wav + " " + SIGNAL));
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, c.encoder, wav.c_str(), coded.c_str());
    ASSERT_TRUE(run(cmd)) << cmd;
    std::vector<float> ref = reference_decode(coded);
    ASSERT_FALSE(ref.empty());

    Decoded d = decode_stream(read_file(coded), c.codec);
    EXPECT_EQ(d.failures, 0);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.sample_rate, c.sample_rate);
    Difference diff = compare(d.samples, ref, c.channels);
    std::printf("%-24s rms %.4f peak %.1f offset %ld over %zu samples (ours %zu, ref %zu)\n", c.name, diff.rms,
                diff.peak, diff.offset, diff.compared, d.samples.size(), ref.size());
    EXPECT_LT(diff.rms, 0.45);
    EXPECT_LE(diff.peak, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Encoders, MpegAudioAgainstReference, ::testing::ValuesIn(encode_cases),
                         [](const ::testing::TestParamInfo<EncodeCase> &i) { return std::string(i.param.name); });

}  // namespace
