// Checks against the flac command-line tool: files it encodes must decode to
// exactly the samples it decodes (16-bit output; 8-bit input scaled by 256,
// 24-bit input as its top 16 bits).
#include "codecs/audio/flac_decoder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/codec_list.h"
#include "util/crc.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

using test_support::read_file;
using test_support::write_file;

struct Decoded {
    Samples samples;
    int failures = 0;
    int sample_rate = 0;
    int channels = 0;
};

// Feeds the file in chunks of chunk bytes, then drains with empty calls.
Decoded decode_all(const Bytes &file, int chunk, const Bytes &extra = {}) {
    codec_layer_register_all();
    Decoded out;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
    Bytes extra_copy = extra;
    if (!extra_copy.empty()) {
        s->extra_data = extra_copy.data();
        s->extra_data_size = (int32_t)extra_copy.size();
    }
    EXPECT_EQ(codec_session_open(s, &flac_decoder), 0);
    std::vector<int16_t> buf(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    size_t pos = 0;
    int calls = 0;
    auto take_output = [&](int produced) {
        out.samples.insert(out.samples.end(), buf.begin(), buf.begin() + produced / 2);
    };
    while (pos < file.size() && calls++ < 1000000) {
        int n = (int)std::min<size_t>((size_t)chunk, file.size() - pos);
        int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        int used = codec_session_decode_audio(s, buf.data(), &produced, file.data() + pos, n);
        if (used < 0) {
            out.failures++;
            pos += (size_t)n;
            continue;
        }
        take_output(produced);
        pos += (size_t)used;
    }
    for (int i = 0; i < 100000; ++i) {
        int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        int used = codec_session_decode_audio(s, buf.data(), &produced, nullptr, 0);
        if (used < 0) {
            out.failures++;
            continue;
        }
        if (produced == 0) break;
        take_output(produced);
    }
    out.sample_rate = s->sample_rate;
    out.channels = s->channels;
    codec_session_close(s);
    memory_free(s);
    return out;
}

class FlacToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::have_program("flac")) GTEST_SKIP() << "flac tool not installed";
        dir_ = test_support::make_temp_dir("flacdec_test");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { test_support::remove_tree(dir_); }

    // Encodes frames x channels samples of bits width; returns the .flac path.
    std::string encode(int channels, int bits, int frames, const std::string &options) {
        std::mt19937 rng(channels * 100 + bits);
        std::uniform_int_distribution<int> noise(-200, 200);
        Bytes raw;
        int bytes = bits / 8;
        int64_t amp = (int64_t{1} << (bits - 1)) * 3 / 4;
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c) {
                double phase = i * 0.003 * (c + 1);
                int64_t v = (int64_t)(amp * __builtin_sin(phase)) + noise(rng) * (bits == 8 ? 0 : 1);
                if (c == 2) v = 0;              // a constant channel
                if (c == 3) v = (v / 16) * 16;  // wasted bits
                for (int b = 0; b < bytes; ++b) raw.push_back((uint8_t)(v >> (8 * b)));
            }
        std::string in = dir_ + "/in.raw", out = dir_ + "/x.flac";
        write_file(in, raw);
        std::string cmd =
            "flac -s -f --force-raw-format --endian=little --sign=signed --channels=" + std::to_string(channels) +
            " --bps=" + std::to_string(bits) + " --sample-rate=44100 " + options + " -o '" + out + "' '" + in + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }

    // The tool's own decode, brought to 16 bits.
    Samples reference(const std::string &flac_path, int bits) {
        std::string out = dir_ + "/ref.raw";
        std::string cmd = "flac -s -f -d --force-raw-format --endian=little --sign=signed -o '" + out + "' '" +
                          flac_path + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        Bytes r = read_file(out);
        Samples s;
        int bytes = bits / 8;
        for (size_t i = 0; i + bytes <= r.size(); i += bytes) {
            int32_t v = 0;
            for (int b = 0; b < bytes; ++b) v |= (int32_t)r[i + b] << (8 * b);
            v = (int32_t)((uint32_t)v << (32 - bits)) >> (32 - bits);
            if (bits == 8)
                s.push_back((int16_t)(v * 256));
            else if (bits == 16)
                s.push_back((int16_t)v);
            else
                s.push_back((int16_t)(v >> 8));  // 24 bits: top 16, no rounding
        }
        return s;
    }

    std::string dir_;
};

struct ToolCase {
    int channels;
    int bits;
    const char *options;
};

TEST_F(FlacToolTest, MatchesToolDecode) {
    const ToolCase cases[] = {
        {1, 16, "-0"},
        {2, 16, "-0"},
        {2, 16, "-5"},
        {2, 16, "-8"},
        {1, 16, "-8 -b 192"},
        {2, 16, "-3 -b 576"},
        {2, 16, "-5 -b 1152"},
        {2, 16, "-6 -b 4608"},
        {6, 16, "-5"},
        {6, 16, "-8 -b 2048"},
        {2, 8, "-5"},
        {1, 8, "-8"},
        {2, 24, "-5"},
        {6, 24, "-8"},
        {2, 16, "-8 -b 65535 --lax"},
        {2, 16, "-b 1000"},
        {2, 16, "-l 32 -b 4096 --lax"},
        {2, 16, "-8 -e -p -r 6"},
    };
    for (const ToolCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch, " + std::to_string(c.bits) + " bits, " + c.options);
        std::string path = encode(c.channels, c.bits, 30011, c.options);
        Samples want = reference(path, c.bits);
        Bytes file = read_file(path);
        ASSERT_FALSE(file.empty());
        for (int chunk : {1000, 4096, 100000}) {
            Decoded got = decode_all(file, chunk);
            EXPECT_EQ(got.failures, 0) << "chunk " << chunk;
            EXPECT_EQ(got.channels, c.channels);
            EXPECT_EQ(got.sample_rate, 44100);
            ASSERT_EQ(got.samples.size(), want.size()) << "chunk " << chunk;
            EXPECT_TRUE(got.samples == want) << "chunk " << chunk;
        }
    }
}

// ---------------------------------------------------------------- sample grid

enum class Content { Sine, WhiteNoise, PinkNoise, Wasted };

const char *content_name(Content c) {
    switch (c) {
    case Content::Sine: return "sine";
    case Content::WhiteNoise: return "white noise";
    case Content::PinkNoise: return "pink noise";
    default: return "wasted bits";
    }
}

// A WAV file of frames x channels samples of bits width (8 to 24); widths
// that are not whole bytes go in the extensible form, left-justified in their
// containers, as the flac tool expects.
Bytes make_wav(int bits, int channels, int rate, int frames, Content content) {
    const int container = (bits + 7) / 8;
    const int64_t full = (int64_t{1} << (bits - 1)) - 1;
    std::mt19937 rng((uint32_t)(bits * 1000 + channels * 10 + (int)content));
    std::uniform_int_distribution<int64_t> white(-full - 1, full);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> pink(channels * 3, 0.0);
    // One value per channel in -1..1. Every channel is mostly the first one
    // (mirrored in odd channels), so that the encoder finds stereo
    // decorrelation worth while.
    auto draw = [&](int c, int i) -> double {
        switch (content) {
        case Content::Sine: return 0.9 * std::sin(i * 0.01 * (c + 1) + c);
        case Content::WhiteNoise:
            // Gaussian, a quarter of full scale: predictors beat verbatim
            // coding, with residuals nearly as wide as the samples.
            return gauss(rng) * 0.25;
        case Content::PinkNoise: {
            // Three one-pole filters of white noise: roughly 1/f from 20 Hz up.
            double *p = &pink[c * 3];
            const double w = gauss(rng);
            p[0] = 0.99765 * p[0] + w * 0.0990460;
            p[1] = 0.96300 * p[1] + w * 0.2965164;
            p[2] = 0.57000 * p[2] + w * 1.0526913;
            return (p[0] + p[1] + p[2] + w * 0.1848) * 0.12;
        }
        default: return (double)white(rng) / (double)full;
        }
    };
    Bytes data;
    data.reserve((size_t)frames * channels * container);
    for (int i = 0; i < frames; ++i) {
        const double first = draw(0, i);
        for (int c = 0; c < channels; ++c) {
            double x = c == 0 ? first : (c % 2 ? -0.8 : 0.8) * first + 0.2 * draw(c, i);
            int64_t v = (int64_t)(std::max(-1.0, std::min(1.0, x)) * (double)full);
            // Noise in the top bits only, so every subframe flags wasted bits.
            if (content == Content::Wasted) v &= ~int64_t{(1 << (bits / 3)) - 1};
            const int64_t stored = bits == 8 ? v + 128 : v * (int64_t{1} << (container * 8 - bits));
            for (int b = 0; b < container; ++b) data.push_back((uint8_t)(stored >> (8 * b)));
        }
    }
    const bool extensible = bits > 16 || bits % 8 != 0 || channels > 2;
    Bytes fmt;
    auto put = [](Bytes &b, uint64_t v, int n) {
        for (int k = 0; k < n; ++k) b.push_back((uint8_t)(v >> (8 * k)));
    };
    put(fmt, extensible ? 0xFFFE : 1, 2);
    put(fmt, (uint64_t)channels, 2);
    put(fmt, (uint64_t)rate, 4);
    put(fmt, (uint64_t)rate * channels * container, 4);
    put(fmt, (uint64_t)channels * container, 2);
    put(fmt, (uint64_t)container * 8, 2);
    if (extensible) {
        static const uint8_t pcm_guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        put(fmt, 22, 2);
        put(fmt, (uint64_t)bits, 2);
        // The speaker layouts the flac tool codes for each channel count.
        static const uint32_t masks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
        put(fmt, masks[channels], 4);
        fmt.insert(fmt.end(), pcm_guid, pcm_guid + 16);
    }
    Bytes wav = {'R', 'I', 'F', 'F'};
    put(wav, 4 + 8 + fmt.size() + 8 + data.size(), 4);
    for (char ch : std::string("WAVEfmt ")) wav.push_back((uint8_t)ch);
    put(wav, fmt.size(), 4);
    wav.insert(wav.end(), fmt.begin(), fmt.end());
    for (char ch : std::string("data")) wav.push_back((uint8_t)ch);
    put(wav, data.size(), 4);
    wav.insert(wav.end(), data.begin(), data.end());
    return wav;
}

// The samples of a WAV file of integer PCM as 16 bits: the top 16 bits of
// each container (left-justified, so that is also the sample's top 16 bits),
// 8-bit ones scaled by 256.
Samples wav_as_16(const Bytes &wav) {
    Samples out;
    size_t pos = 12;
    int container = 0;
    while (pos + 8 <= wav.size()) {
        const std::string id(wav.begin() + (long)pos, wav.begin() + (long)pos + 4);
        const size_t size = wav[pos + 4] | wav[pos + 5] << 8 | wav[pos + 6] << 16 | (size_t)wav[pos + 7] << 24;
        pos += 8;
        if (id == "fmt " && pos + 16 <= wav.size()) {
            const int channels = wav[pos + 2] | wav[pos + 3] << 8;
            const int align = wav[pos + 12] | wav[pos + 13] << 8;
            container = channels ? align / channels : 0;
        } else if (id == "data") {
            const size_t end = std::min(wav.size(), pos + size);
            for (size_t i = pos; container > 0 && i + (size_t)container <= end; i += (size_t)container) {
                if (container == 1) {
                    out.push_back((int16_t)((wav[i] - 128) * 256));
                    continue;
                }
                // The top two bytes of the little-endian container.
                out.push_back((int16_t)(wav[i + (size_t)container - 2] | wav[i + (size_t)container - 1] << 8));
            }
            break;
        }
        pos += size + (size & 1);
    }
    return out;
}

struct GridCase {
    int bits;
    int channels;
    int rate;
    Content content;
    std::string options;
};

std::string describe(const GridCase &c) {
    return std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " ch, " + std::to_string(c.rate) +
           " Hz, " + content_name(c.content) + ", flac " + c.options;
}

// Every sample size from 8 to 24 bits, mono to 8 channels, rates up to
// 192 kHz and the flac tool's levels: noisy wide samples make it choose
// 5-bit Rice parameters, escape codes and predictions that overflow 32 bits.
TEST_F(FlacToolTest, SampleGridMatchesToolDecode) {
    const int bit_sizes[] = {8, 12, 16, 20, 24};
    const int channel_counts[] = {1, 2, 6, 8, 2, 3};
    const int rates[] = {44100, 96000, 192000, 11025, 88200, 8000, 48000};
    const Content contents[] = {Content::WhiteNoise, Content::PinkNoise, Content::Sine};
    const char *levels[] = {"-0", "-5", "-8"};
    std::vector<GridCase> cases;
    int n = 0;
    for (int bits : bit_sizes)
        for (Content content : contents)
            for (const char *level : levels) {
                cases.push_back({bits, channel_counts[n % 6], rates[n % 7], content, level});
                ++n;
            }
    cases.push_back({24, 6, 96000, Content::WhiteNoise, "-5"});
    cases.push_back({24, 2, 44100, Content::PinkNoise, "-5"});
    cases.push_back({24, 2, 192000, Content::WhiteNoise, "-8 -l 32 -b 4608 --lax"});
    cases.push_back({24, 2, 96000, Content::PinkNoise, "-8 -l 32 -q 15 --lax"});
    cases.push_back({20, 1, 44100, Content::PinkNoise, "-8 -e -p -r 15 --lax"});
    cases.push_back({16, 2, 44100, Content::WhiteNoise, "-8 -l 32 -q 15 --lax"});
    cases.push_back({16, 2, 44100, Content::PinkNoise, "-8 -l 32 -q 15 -b 16384 --lax"});
    cases.push_back({24, 8, 192000, Content::Wasted, "-5"});
    cases.push_back({16, 2, 48000, Content::Wasted, "-8 -m"});
    cases.push_back({24, 2, 48000, Content::Sine, "-8 -M"});
    cases.push_back({12, 2, 22050, Content::Wasted, "-8 --lax -l 32"});
    for (const GridCase &c : cases) {
        SCOPED_TRACE(describe(c));
        const std::string wav = dir_ + "/grid.wav", flac = dir_ + "/grid.flac", back = dir_ + "/back.wav";
        write_file(wav, make_wav(c.bits, c.channels, c.rate, c.rate / 4 + 1001, c.content));
        const std::string encode = "flac -s -f " + c.options + " -o '" + flac + "' '" + wav + "'";
        ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
        const std::string decode = "flac -s -f -d -o '" + back + "' '" + flac + "'";
        ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
        const Samples want = wav_as_16(read_file(back));
        ASSERT_FALSE(want.empty());
        const Bytes file = read_file(flac);
        for (int chunk : {4096, 100000}) {
            const Decoded got = decode_all(file, chunk);
            EXPECT_EQ(got.failures, 0) << "chunk " << chunk;
            EXPECT_EQ(got.channels, c.channels);
            EXPECT_EQ(got.sample_rate, c.rate);
            EXPECT_EQ(got.samples.size(), want.size()) << "chunk " << chunk;
            if (got.samples.size() != want.size()) continue;
            size_t first = 0;
            while (first < want.size() && got.samples[first] == want[first]) ++first;
            EXPECT_EQ(first, want.size()) << "first difference at sample " << first << " of " << want.size();
        }
    }
}

// ---------------------------------------------------------------- hand-coded streams

// How one channel of a frame is coded. Escapes and 5-bit Rice parameters
// are what other encoders may choose where the flac tool does not.
struct CodedSubframe {
    enum Kind { Constant, Verbatim, Fixed, Lpc } kind;
    int order = 0;
    std::vector<int32_t> coefficients;  // most recent sample first
    int precision = 0;
    int shift = 0;
    int method = 0;          // residual coding method: 0 (4-bit parameters) or 1 (5-bit)
    std::string partitions;  // one letter per partition: 'r' Rice, 'e' escape
    int wasted = 0;
};

struct CodedFrame {
    int assignment;                            // channels - 1, or 8 left/side, 9 right/side, 10 mid/side
    std::vector<std::vector<int32_t>> output;  // the channels as decoded: left, right, ...
    std::vector<CodedSubframe> subframes;
};

int signed_width(int64_t v) {
    int w = 1;
    while (v < -(int64_t{1} << (w - 1)) || v >= (int64_t{1} << (w - 1))) ++w;
    return w;
}

void put_residual(BitWriter *w, const std::vector<int64_t> &residual, int order, const CodedSubframe &sub) {
    const int parts = (int)sub.partitions.size();
    const int n = (int)residual.size() / parts;
    const int parameter_bits = sub.method ? 5 : 4;
    bitwriter_put_bits(w, 2, (uint32_t)sub.method);
    bitwriter_put_bits(w, 4, (uint32_t)__builtin_ctz((unsigned)parts));
    for (int p = 0; p < parts; ++p) {
        const int begin = p == 0 ? order : p * n, end = (p + 1) * n;
        if (sub.partitions[p] == 'e') {
            int width = 0;
            for (int i = begin; i < end; ++i)
                if (residual[i] != 0) width = std::max(width, signed_width(residual[i]));
            ASSERT_LE(width, 31);
            bitwriter_put_bits(w, parameter_bits, (1u << parameter_bits) - 1);
            bitwriter_put_bits(w, 5, (uint32_t)width);
            for (int i = begin; width && i < end; ++i) bitwriter_put_signed(w, width, (int32_t)residual[i]);
            continue;
        }
        uint64_t largest = 0;
        for (int i = begin; i < end; ++i) {
            ASSERT_EQ(signed_width(residual[i]) <= 32, true);
            largest = std::max(largest, (uint64_t)(residual[i] < 0 ? -2 * residual[i] - 1 : 2 * residual[i]));
        }
        // Quotients of at most 7 bits where the parameter reaches.
        const int k = std::min(sub.method ? 30 : 14, std::max(0, 61 - __builtin_clzll(largest | 1)));
        bitwriter_put_bits(w, parameter_bits, (uint32_t)k);
        for (int i = begin; i < end; ++i) {
            const uint64_t u = residual[i] < 0 ? -2 * residual[i] - 1 : 2 * residual[i];
            for (uint64_t q = u >> k; q > 0; q -= std::min<uint64_t>(q, 32))
                bitwriter_put_bits(w, (int)std::min<uint64_t>(q, 32), 0);
            bitwriter_put_bits(w, 1, 1);
            if (k) bitwriter_put_bits(w, k, (uint32_t)(u & ((uint64_t{1} << k) - 1)));
        }
    }
}

void put_subframe(BitWriter *w, const std::vector<int32_t> &samples, int bits, const CodedSubframe &sub) {
    const int bs = (int)samples.size();
    std::vector<int64_t> x(bs);
    for (int i = 0; i < bs; ++i) {
        ASSERT_EQ(samples[i] % (1 << sub.wasted), 0);
        x[i] = samples[i] >> sub.wasted;
        ASSERT_LE(signed_width(x[i]), bits - sub.wasted);
    }
    bits -= sub.wasted;
    const int type = sub.kind == CodedSubframe::Constant   ? 0
                     : sub.kind == CodedSubframe::Verbatim ? 1
                     : sub.kind == CodedSubframe::Fixed    ? 8 + sub.order
                                                           : 32 + sub.order - 1;
    bitwriter_put_bits(w, 1, 0);
    bitwriter_put_bits(w, 6, (uint32_t)type);
    if (sub.wasted) {
        bitwriter_put_bits(w, 1, 1);
        bitwriter_put_bits(w, sub.wasted, 1);  // wasted - 1 zeros, then a one
    } else {
        bitwriter_put_bits(w, 1, 0);
    }
    if (sub.kind == CodedSubframe::Constant) {
        bitwriter_put_signed(w, bits, (int32_t)x[0]);
        return;
    }
    const int warm_up = sub.kind == CodedSubframe::Verbatim ? bs : sub.order;
    for (int i = 0; i < warm_up; ++i) bitwriter_put_signed(w, bits, (int32_t)x[i]);
    if (sub.kind == CodedSubframe::Verbatim) return;
    std::vector<int64_t> residual(bs, 0);
    for (int i = sub.order; i < bs; ++i) {
        int64_t prediction = 0;
        if (sub.kind == CodedSubframe::Fixed) {
            static const int64_t fixed[5][4] = {{0}, {1}, {2, -1}, {3, -3, 1}, {4, -6, 4, -1}};
            for (int j = 0; j < sub.order; ++j) prediction += fixed[sub.order][j] * x[i - 1 - j];
        } else {
            for (int j = 0; j < sub.order; ++j) prediction += sub.coefficients[j] * x[i - 1 - j];
            prediction >>= sub.shift;
        }
        residual[i] = x[i] - prediction;
    }
    if (sub.kind == CodedSubframe::Lpc) {
        bitwriter_put_bits(w, 4, (uint32_t)sub.precision - 1);
        bitwriter_put_signed(w, 5, sub.shift);
        for (int j = 0; j < sub.order; ++j) bitwriter_put_signed(w, sub.precision, sub.coefficients[j]);
    }
    put_residual(w, residual, sub.order, sub);
}

// "fLaC", a STREAMINFO and the frames, with the CRCs the flac tool checks.
Bytes make_flac(int bits, int rate, const std::vector<CodedFrame> &frames) {
    codec_layer_init_tables();
    const int channels = (int)frames[0].output.size();
    Bytes coded;
    int max_block = 0, min_frame = 1 << 24, max_frame = 0;
    int64_t total = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        const CodedFrame &frame = frames[f];
        const int bs = (int)frame.output[0].size();
        std::vector<std::vector<int32_t>> sub(frame.output);
        const std::vector<int32_t> &l = frame.output[0];
        const std::vector<int32_t> &r = frame.output[channels > 1 ? 1 : 0];
        for (int i = 0; i < bs; ++i) {
            const int32_t side = l[i] - r[i];
            if (frame.assignment == 8) sub[1][i] = side;
            if (frame.assignment == 9) sub[0][i] = side;
            if (frame.assignment == 10) sub[0][i] = (l[i] + r[i]) >> 1, sub[1][i] = side;
        }
        Bytes buffer((size_t)bs * channels * 64 + 1024);
        BitWriter w;
        bitwriter_init(&w, buffer.data(), (int64_t)buffer.size());
        bitwriter_put_bits(&w, 16, 0xFFF8);
        bitwriter_put_bits(&w, 4, 7);  // block size - 1 in 16 bits
        bitwriter_put_bits(&w, 4, 0);  // rate from STREAMINFO
        bitwriter_put_bits(&w, 4, (uint32_t)frame.assignment);
        bitwriter_put_bits(&w, 3, 0);  // sample size from STREAMINFO
        bitwriter_put_bits(&w, 1, 0);
        bitwriter_put_bits(&w, 8, (uint32_t)f);
        bitwriter_put_bits(&w, 16, (uint32_t)bs - 1);
        bitwriter_flush(&w);
        bitwriter_put_bits(&w, 8, crc_compute(crc_table_8, 0, buffer.data(), (size_t)(w.write_pointer - w.start)));
        for (int ch = 0; ch < channels; ++ch) {
            const bool side = (ch == 1 && (frame.assignment == 8 || frame.assignment == 10)) ||
                              (ch == 0 && frame.assignment == 9);
            put_subframe(&w, sub[ch], bits + (side ? 1 : 0), frame.subframes[ch]);
        }
        bitwriter_align(&w);
        bitwriter_flush(&w);
        const uint32_t crc = crc_compute(crc_table_16, 0, buffer.data(), (size_t)(w.write_pointer - w.start));
        bitwriter_put_bits(&w, 16, ((crc & 0xFF) << 8) | ((crc >> 8) & 0xFF));
        bitwriter_flush(&w);
        EXPECT_FALSE(bitwriter_overflowed(&w));
        const int size = (int)(w.write_pointer - w.start);
        coded.insert(coded.end(), buffer.begin(), buffer.begin() + size);
        max_block = std::max(max_block, bs);
        min_frame = std::min(min_frame, size);
        max_frame = std::max(max_frame, size);
        total += bs;
    }
    Bytes head(4 + 4 + 34);
    BitWriter w;
    bitwriter_init(&w, head.data(), (int64_t)head.size());
    bitwriter_write_text(&w, "fLaC", 0);
    bitwriter_put_bits(&w, 8, 0x80);  // last block, STREAMINFO
    bitwriter_put_bits(&w, 24, 34);
    bitwriter_put_bits(&w, 16, (uint32_t)max_block);
    bitwriter_put_bits(&w, 16, (uint32_t)max_block);
    bitwriter_put_bits(&w, 24, (uint32_t)min_frame);
    bitwriter_put_bits(&w, 24, (uint32_t)max_frame);
    bitwriter_put_bits(&w, 20, (uint32_t)rate);
    bitwriter_put_bits(&w, 3, (uint32_t)channels - 1);
    bitwriter_put_bits(&w, 5, (uint32_t)bits - 1);
    bitwriter_put_bits(&w, 4, (uint32_t)(total >> 32));
    bitwriter_put_bits(&w, 32, (uint32_t)total);
    bitwriter_flush(&w);  // the MD5 stays zero: unknown
    head.insert(head.end(), coded.begin(), coded.end());
    return head;
}

std::vector<int32_t> signal(int n, uint32_t seed, double amplitude, double tone, double noise, int quiet_from = -1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<int32_t> x(n);
    for (int i = 0; i < n; ++i)
        x[i] = i >= quiet_from && quiet_from >= 0
                   ? 0
                   : (int32_t)(amplitude * (std::sin(i * tone) * (1 - noise) + u(rng) * noise));
    return x;
}

// Streams of residual codings, predictors and stereo modes the flac tool
// itself does not write: escape partitions of both methods (width 0 too),
// Rice parameters above 14, LPC sums past 32 bits on 16-bit audio, wasted
// bits, verbatim and constant side channels. The flac tool decodes them as
// the reference.
TEST_F(FlacToolTest, HandCodedStreamsMatchToolDecode) {
    using K = CodedSubframe;
    const double full24 = 8388607 * 0.95, full16 = 32767 * 0.95;
    std::vector<int32_t> lpc32(32), lpc12(12), max32(32, 16383), lpc8(8);
    for (int j = 0; j < 32; ++j) lpc32[j] = j == 0 ? 15000 : ((j * 37) % 11 - 5) * 150;
    for (int j = 0; j < 12; ++j) lpc12[j] = j == 0 ? 12000 : (j % 3 - 1) * 900;
    for (int j = 0; j < 8; ++j) lpc8[j] = j == 0 ? 1900 : (j % 2 ? -300 : 200);

    std::vector<CodedFrame> deep;
    deep.push_back({1,
                    {signal(4096, 1, full24, 0.003, 0.6), signal(4096, 2, full24, 0.0, 1.0, 3072)},
                    {{K::Lpc, 32, lpc32, 15, 14, 0, "eeee"}, {K::Fixed, 0, {}, 0, 0, 1, "rere"}}});
    std::vector<int32_t> left = signal(4096, 3, full24, 0.01, 0.3), right(4096);
    for (int i = 0; i < 4096; ++i) {
        left[i] &= ~7;
        right[i] = left[i] - (int32_t)((i * 7919) % 20001) + 10000;
    }
    deep.push_back({8, {left, right}, {{K::Fixed, 1, {}, 0, 0, 1, "rrrr", 3}, {K::Lpc, 12, lpc12, 15, 13, 1, "erer"}}});
    deep.push_back({9,
                    {signal(4096, 4, full24, 0.02, 0.9), std::vector<int32_t>(4096, -1234567)},
                    {{K::Verbatim, 0, {}, 0, 0, 0, ""}, {K::Constant, 0, {}, 0, 0, 0, ""}}});
    deep.push_back({10,
                    {signal(1000, 5, full24, 0.05, 0.5), signal(1000, 6, full24, 0.05, 0.5)},
                    {{K::Lpc, 8, lpc8, 12, 10, 0, "eeee"}, {K::Fixed, 3, {}, 0, 0, 1, "eeee"}}});

    std::vector<int32_t> l16 = signal(4096, 7, full16, 0.004, 0.02), r16(4096);
    for (int i = 0; i < 4096; ++i) r16[i] = -l16[i] + (i % 5) - 2;
    std::vector<CodedFrame> shallow;
    shallow.push_back({10, {l16, r16}, {{K::Lpc, 8, lpc8, 12, 10, 0, "rrrr"}, {K::Lpc, 32, max32, 15, 15, 0, "rrrr"}}});
    shallow.push_back({1,
                       {signal(2048, 8, full16, 0.01, 0.1), signal(2048, 9, full16, 0.0, 1.0)},
                       {{K::Fixed, 4, {}, 0, 0, 0, "erer"}, {K::Fixed, 2, {}, 0, 0, 0, "eree"}}});

    struct Stream {
        const char *name;
        int bits;
        int rate;
        const std::vector<CodedFrame> *frames;
    } streams[] = {{"24-bit", 24, 96000, &deep}, {"16-bit", 16, 44100, &shallow}};
    for (const Stream &st : streams) {
        SCOPED_TRACE(st.name);
        const Bytes file = make_flac(st.bits, st.rate, *st.frames);
        const std::string path = dir_ + "/coded.flac", back = dir_ + "/coded.wav";
        write_file(path, file);
        const std::string decode = "flac -s -f -d -o '" + back + "' '" + path + "'";
        ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
        const Samples want = wav_as_16(read_file(back));
        // The tool's samples are the ones coded.
        Samples coded;
        for (const CodedFrame &f : *st.frames)
            for (size_t i = 0; i < f.output[0].size(); ++i)
                for (const auto &ch : f.output) coded.push_back((int16_t)(ch[i] >> (st.bits - 16)));
        ASSERT_TRUE(want == coded);
        for (int chunk : {977, 100000}) {
            const Decoded got = decode_all(file, chunk);
            EXPECT_EQ(got.failures, 0) << "chunk " << chunk;
            EXPECT_TRUE(got.samples == want) << "chunk " << chunk;
        }
    }
}

// Extra data of 34 bytes is a bare STREAMINFO; the stream then starts at the frames.
TEST_F(FlacToolTest, BareStreaminfoAsExtraData) {
    std::string path = encode(2, 16, 20000, "-5 --no-padding --no-seektable");
    Samples want = reference(path, 16);
    Bytes file = read_file(path);
    ASSERT_GT(file.size(), 42u);
    // "fLaC", then a block header; STREAMINFO is first and the tool writes little else here.
    Bytes extra(file.begin() + 8, file.begin() + 42);
    size_t pos = 4;
    for (;;) {
        ASSERT_LT(pos + 4, file.size());
        bool last = file[pos] & 0x80;
        size_t len = ((size_t)file[pos + 1] << 16) | ((size_t)file[pos + 2] << 8) | file[pos + 3];
        pos += 4 + len;
        if (last) break;
    }
    Bytes frames(file.begin() + (long)pos, file.end());
    Decoded got = decode_all(frames, 3000, extra);
    EXPECT_EQ(got.failures, 0);
    EXPECT_EQ(got.channels, 2);
    EXPECT_TRUE(got.samples == want);
}

// Offset of the first frame: behind "fLaC" and the metadata blocks.
size_t first_frame(const Bytes &file) {
    size_t pos = 4;
    while (pos + 4 <= file.size()) {
        bool last = file[pos] & 0x80;
        pos += 4 + (((size_t)file[pos + 1] << 16) | ((size_t)file[pos + 2] << 8) | file[pos + 3]);
        if (last) break;
    }
    return pos;
}

// The frame CRC-16 is not checked; a damaged header CRC-8 refuses the frame;
// the variable-block-size sync 0xFFF9 is not a frame start and is skipped.
TEST_F(FlacToolTest, FrameCrcsAndSyncForms) {
    std::string path = encode(2, 16, 3 * 4096 + 100, "-5 -b 4096");
    Samples want = reference(path, 16);
    Bytes file = read_file(path);
    size_t start = first_frame(file);
    ASSERT_LT(start + 8, file.size());
    ASSERT_EQ(file[start], 0xFF);
    ASSERT_EQ(file[start + 1], 0xF8);

    Bytes footer = file;
    footer.back() ^= 0x5A;
    Decoded got = decode_all(footer, 1000);
    EXPECT_EQ(got.failures, 0);
    EXPECT_TRUE(got.samples == want);

    Samples tail(want.begin() + 4096 * 2, want.end());
    Bytes variable = file;
    variable[start + 1] = 0xF9;
    got = decode_all(variable, 1000);
    EXPECT_EQ(got.failures, 0);
    EXPECT_TRUE(got.samples == tail);

    Bytes header = file;
    header[start + 2] ^= 0x01;  // sample-rate code 9 becomes 8: still valid, CRC-8 now wrong
    got = decode_all(header, 100000);
    EXPECT_GE(got.failures, 1);
    EXPECT_TRUE(got.samples.size() < want.size());
}

// Damage anywhere must give errors or wrong samples, never a crash or hang;
// the sanitizer build checks that no read leaves the buffers. The 24-bit
// noise has 5-bit Rice parameters and 64-bit predictions to damage.
TEST_F(FlacToolTest, DamagedStreamsAreSafe) {
    std::string path = encode(2, 16, 20000, "-8");
    const std::string wav = dir_ + "/deep.wav", deep = dir_ + "/deep.flac";
    write_file(wav, make_wav(24, 2, 96000, 20000, Content::PinkNoise));
    ASSERT_EQ(std::system(("flac -s -f -8 -o '" + deep + "' '" + wav + "'").c_str()), 0);
    std::mt19937 rng(7);
    for (const Bytes &file : {read_file(path), read_file(deep)}) {
        for (int round = 0; round < 60; ++round) {
            Bytes damaged = file;
            std::uniform_int_distribution<size_t> where(0, damaged.size() - 1);
            for (int k = 0; k < 1 + round % 20; ++k) damaged[where(rng)] ^= (uint8_t)(1u << (rng() % 8));
            if (round % 5 == 0) damaged.resize(damaged.size() / 2 + round);
            Decoded got = decode_all(damaged, 1 + (int)(rng() % 5000));
            (void)got;
        }
    }
}

// The flac tool writing to a pipe cannot go back to fill in the frame sizes
// of its STREAMINFO; incompressible audio then comes in verbatim frames,
// larger than block size x channels x bits, which must still be held whole.
TEST_F(FlacToolTest, StreamedFileWithoutFrameSizes) {
    const std::string raw = dir_ + "/noise.raw", flac = dir_ + "/streamed.flac";
    Bytes noise(4 * 44100);
    std::mt19937 rng(11);
    for (auto &b : noise) b = (uint8_t)rng();
    write_file(raw, noise);
    const std::string cmd =
        "flac -s -c -5 --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
        "--sample-rate=44100 '" +
        raw + "' 2>/dev/null | cat > '" + flac + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Bytes file = read_file(flac);
    ASSERT_GT(file.size(), 18u + 6);
    ASSERT_EQ(Bytes(file.begin() + 12, file.begin() + 18), Bytes(6, 0));  // no frame sizes
    const Samples want = reference(flac, 16);
    ASSERT_EQ(want.size(), noise.size() / 2);
    for (int chunk : {1024, 70000}) {
        const Decoded got = decode_all(file, chunk);
        EXPECT_EQ(got.failures, 0) << "chunk " << chunk;
        EXPECT_TRUE(got.samples == want) << "chunk " << chunk;
    }
}

// Whatever a STREAMINFO states, in-band or as extra data (bare or behind
// "fLaC"), the decoder works with it or refuses its frames; the sanitizer
// build checks that nothing is read or written out of bounds.
TEST_F(FlacToolTest, AnyStreaminfoIsHandledOrRefused) {
    const std::string path = encode(2, 16, 20000, "-5");
    const Samples want = reference(path, 16);
    const Bytes file = read_file(path);
    const size_t frames = first_frame(file);
    struct Change {
        const char *name;
        size_t offset;  // into the STREAMINFO body
        Bytes bytes;
        bool decodes;
    } changes[] = {
        {"maximum block size 0", 2, {0, 0}, false},
        {"both block sizes 0", 0, {0, 0, 0, 0}, false},
        {"maximum block size 0, largest frame size", 2, {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}, false},
        {"maximum block size 1", 2, {0, 1}, false},
        {"largest frame size", 7, {0xFF, 0xFF, 0xFF}, true},
        {"frame sizes 0", 4, {0, 0, 0, 0, 0, 0}, true},
        {"minimum above maximum block size", 0, {0xFF, 0xFF}, true},
        {"maximum block size 65535", 2, {0xFF, 0xFF}, true},
        {"sample rate 0", 10, {0, 0, 0x02}, false},  // the frames then take the rate from the header
        {"8 channels, 32 bits", 12, {0x4F}, false},
        {"1 channel", 12, {0x40}, false},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        Bytes info(file.begin() + 8, file.begin() + 42);
        std::copy(c.bytes.begin(), c.bytes.end(), info.begin() + (long)c.offset);
        Bytes inband = file;
        std::copy(info.begin(), info.end(), inband.begin() + 8);
        Bytes marked(file.begin(), file.begin() + (long)frames);
        std::copy(info.begin(), info.end(), marked.begin() + 8);
        const Bytes bare_frames(file.begin() + (long)frames, file.end());
        const Decoded results[] = {decode_all(inband, 4096), decode_all(bare_frames, 4096, info),
                                   decode_all(bare_frames, 4096, marked)};
        for (const Decoded &got : results) {
            if (c.decodes) {
                EXPECT_EQ(got.failures, 0);
                EXPECT_TRUE(got.samples == want);
            } else if (got.samples != want) {
                EXPECT_GT(got.failures, 0);
            }
        }
    }
}

// Cover pictures make metadata blocks larger than the decoder's input
// buffer: they are dropped as they come, and the blocks and frames behind
// them read as usual, with no failure and no frame sync looked for inside
// the picture.
TEST_F(FlacToolTest, MetadataLargerThanTheInputBuffer) {
    if (!test_support::have_program("metaflac")) GTEST_SKIP() << "metaflac not installed";
    const std::string path = encode(2, 16, 30000, "-5");
    const Samples want = reference(path, 16);
    Bytes picture(300000);
    std::mt19937 rng(5);
    for (auto &b : picture) b = (uint8_t)rng();
    // Frame syncs with a valid-looking header byte after them, to be found
    // if the picture were searched.
    for (size_t i = 1000; i + 4 < picture.size(); i += 4099) picture[i] = 0xFF, picture[i + 1] = 0xF8;
    const std::string picture_path = dir_ + "/cover.bin";
    write_file(picture_path, picture);
    const std::string cmd = "metaflac --import-picture-from='3|image/png||640x480x24|" + picture_path +
                            "' "
                            "--import-picture-from='4|image/png||64x48x24|" +
                            picture_path + "' '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const Bytes file = read_file(path);
    ASSERT_GT(file.size(), 2 * picture.size());
    for (int chunk : {1024, 70000, 190000}) {
        const Decoded got = decode_all(file, chunk);
        EXPECT_EQ(got.failures, 0) << "chunk " << chunk;
        EXPECT_EQ(got.sample_rate, 44100);
        EXPECT_TRUE(got.samples == want) << "chunk " << chunk;
    }
}

// The frames of a file, cut where the CRC-16 of the bytes from one frame
// sync to the next sync holds (so a sync inside a frame does not cut it).
std::vector<Bytes> cut_frames(const Bytes &file) {
    static uint32_t crc16[CRC_TABLE_BYTES / 4];
    EXPECT_EQ(crc_table_init(crc16, 0, 16, 0x8005, CRC_TABLE_BYTES), 0);
    std::vector<Bytes> frames;
    size_t start = first_frame(file);
    while (start < file.size()) {
        size_t end = start + 2;
        for (; end < file.size(); ++end)
            if (file[end] == 0xFF && end + 1 < file.size() && file[end + 1] == 0xF8 &&
                crc_compute(crc16, 0, file.data() + start, end - start) == 0)
                break;
        frames.emplace_back(file.begin() + (long)start, file.begin() + (long)end);
        start = end;
    }
    return frames;
}

// One frame a packet, as the FLAC, Matroska and Ogg readers give them: each
// frame comes out of the call that hands it in, so output keeps in step with
// the packets' times. A damaged frame costs only its own samples: one that
// cannot be decoded is dropped, one that decodes to its own length (a
// remainder bit changed) comes out with the frame behind it, and every other
// frame comes out whole. Fed as a byte stream the same holds.
TEST_F(FlacToolTest, OneFramePacketsDecodeInStepAndDamageCostsOneFrame) {
    const std::string path = encode(2, 16, 12 * 4096 + 300, "-5 -b 4096");
    const Samples want = reference(path, 16);
    const Bytes file = read_file(path);
    const Bytes header(file.begin(), file.begin() + (long)first_frame(file));
    const std::vector<Bytes> frames = cut_frames(file);
    ASSERT_EQ(frames.size(), 13u);
    const size_t per_frame = 4096 * 2;
    const size_t bad = 5;
    struct Damage {
        const char *name;
        bool damaged;
        bool kept;  // the damaged frame decodes (to wrong samples)
    } damages[] = {
        {"none", false, false},
        {"reserved subframe type", true, false},
        {"remainder bits", true, true},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<Bytes> packets = frames;
        if (d.damaged) {
            Bytes &f = packets[bad];
            // Frame header: sync, codes (2), frame number (1 byte below 128), CRC-8.
            ASSERT_LT(bad, 128u);
            if (d.kept)
                f[f.size() / 2] ^= 0x5A;
            else
                f[6] = 0x04;
        }
        auto frame_of = [&](size_t i) {
            const size_t from = i * per_frame;
            return Samples(want.begin() + (long)from, want.begin() + (long)std::min(want.size(), from + per_frame));
        };

        codec_layer_register_all();
        CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
        Bytes extra = header;
        s->extra_data = extra.data();
        s->extra_data_size = (int32_t)extra.size();
        ASSERT_EQ(codec_session_open(s, &flac_decoder), 0);
        std::vector<int16_t> buf(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
        for (size_t i = 0; i < packets.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
            const int used =
                codec_session_decode_audio(s, buf.data(), &produced, packets[i].data(), (int)packets[i].size());
            if (used >= 0) {
                EXPECT_EQ(used, (int)packets[i].size());
            }
            const Samples own = frame_of(i);
            size_t count = d.damaged && i == bad ? 0 : own.size();
            if (d.kept && i == bad + 1) count += per_frame;
            ASSERT_EQ((size_t)std::max(produced, 0), count * 2);
            if (d.damaged && i == bad) continue;
            // This packet's own frame ends the output of its call.
            EXPECT_TRUE(std::equal(own.begin(), own.end(), buf.begin() + (long)(count - own.size())));
        }
        int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        codec_session_decode_audio(s, buf.data(), &produced, nullptr, 0);
        EXPECT_EQ(produced, 0) << "nothing is left held";
        codec_session_close(s);
        memory_free(s);

        Bytes stream = header;
        for (const Bytes &p : packets) stream.insert(stream.end(), p.begin(), p.end());
        for (int chunk : {1000, 5000}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            const Decoded whole = decode_all(stream, chunk);
            const size_t lost = d.damaged && !d.kept ? per_frame : 0;
            ASSERT_EQ(whole.samples.size(), want.size() - lost);
            const long cut = (long)(bad * per_frame), after = (long)((bad + 1) * per_frame);
            EXPECT_TRUE(std::equal(want.begin(), want.begin() + cut, whole.samples.begin()));
            EXPECT_TRUE(std::equal(want.begin() + after, want.end(), whole.samples.begin() + after - (long)lost));
            if (!d.damaged) {
                EXPECT_TRUE(whole.samples == want);
            }
        }
    }
}

TEST(FlacDecoder, GarbageAndEmptyInput) {
    Bytes noise(200000);
    std::mt19937 rng(3);
    for (auto &b : noise) b = (uint8_t)rng();
    Decoded got = decode_all(noise, 777);
    EXPECT_TRUE(got.samples.empty());
    Decoded none = decode_all(Bytes{}, 100);
    EXPECT_TRUE(none.samples.empty());
}

}  // namespace
