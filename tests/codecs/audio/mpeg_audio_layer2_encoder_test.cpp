#include "codecs/audio/mpeg_audio_layer2_encoder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

class Encoder {
public:
    Encoder(int rate, int channels, int bit_rate) : session_(codec_session_alloc_for_type(MediaType::Audio)) {
        session_->sample_rate = rate;
        session_->channels = channels;
        session_->bit_rate = bit_rate;
        result_ = codec_session_open(session_, &mp2_encoder);
    }
    ~Encoder() {
        if (session_->codec) codec_session_close(session_);
        std::free(session_);
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;
    int open_result() const { return result_; }
    CodecSession *get() { return session_; }
    Mp2EncoderState *state() { return static_cast<Mp2EncoderState *>(session_->private_state); }
    // One frame from 1152 samples per channel.
    Bytes encode(const int16_t *samples) {
        Bytes out(MP2_MAX_FRAME_SIZE + 64, 0xAA);
        int n = codec_session_encode_audio(session_, out.data(), int(out.size()), samples);
        EXPECT_GT(n, 0);
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }
    // Every whole frame of the samples, concatenated.
    Bytes encode_all(const Samples &samples) {
        Bytes stream;
        const size_t frame = size_t(MP2_SAMPLES_PER_FRAME) * session_->channels;
        for (size_t at = 0; at + frame <= samples.size(); at += frame) {
            Bytes f = encode(samples.data() + at);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        return stream;
    }

private:
    CodecSession *session_;
    int result_;
};

Samples noise(size_t count, uint32_t seed) {
    Samples s(count);
    for (auto &v : s) {
        seed = seed * 1664525u + 1013904223u;
        v = int16_t(int32_t(seed >> 16) - 32768) / 2;
    }
    return s;
}

TEST(Mp2EncoderInitTest, RefusesWhatLayerTwoCannotCarry) {
    struct Case {
        int rate, channels, bit_rate;
        bool accepted;
    } cases[] = {
        {44100, 2, 128000, true},
        {48000, 1, 32000, true},
        {32000, 2, 384000, true},
        {24000, 1, 8000, true},
        {22050, 2, 160000, true},
        {16000, 1, 144000, true},
        {44100, 3, 128000, false},
        {44100, 0, 128000, false},
        {44000, 2, 128000, false},
        {11025, 1, 32000, false},
        {44100, 2, 40000, false},   // 40 kbit/s is a layer III rate
                                    // only
        {24000, 1, 192000, false},  // above the low-sampling-frequency row
        {44100, 2, 0, false},       // free format
        {44100, 2, 128500, true},   // whole kbit/s are taken
    };
    for (const Case &c : cases) {
        Encoder e(c.rate, c.channels, c.bit_rate);
        EXPECT_EQ(e.open_result() >= 0, c.accepted) << c.rate << " Hz, " << c.channels << " ch, " << c.bit_rate;
        if (e.open_result() >= 0) {
            EXPECT_EQ(e.get()->samples_per_frame, MP2_SAMPLES_PER_FRAME);
            ASSERT_NE(e.get()->coded_picture, nullptr);
            EXPECT_EQ(e.get()->coded_picture->is_key, 1);
        }
    }
}

// Header fields worked out from the frame header layout.
TEST(Mp2EncoderFrameTest, HeaderFields) {
    struct Case {
        int rate, channels, kbps;
        uint8_t header[4];  // padding bit clear: the first frame never carries the byte
        int size;
    } cases[] = {
        // MPEG-1, layer II, no CRC; 128 kbit/s (index 8), 44.1 kHz; stereo, original.
        {44100, 2, 128, {0xFF, 0xFD, 0x80, 0x04}, 417},
        // 48 kHz (index 1), 64 kbit/s (index 4), single channel.
        {48000, 1, 64, {0xFF, 0xFD, 0x44, 0xC4}, 192},
        // 32 kHz (index 2), 384 kbit/s (index 14).
        {32000, 2, 384, {0xFF, 0xFD, 0xE8, 0x04}, 1728},
        // MPEG-2 low sampling frequency: 24 kHz (index 1), 48 kbit/s (index 6).
        {24000, 1, 48, {0xFF, 0xF5, 0x64, 0xC4}, 288},
        // 16 kHz (index 2), 160 kbit/s (index 14), stereo.
        {16000, 2, 160, {0xFF, 0xF5, 0xE8, 0x04}, 1440},
    };
    for (const Case &c : cases) {
        Encoder e(c.rate, c.channels, c.kbps * 1000);
        ASSERT_EQ(e.open_result(), 0);
        const Samples in = noise(size_t(MP2_SAMPLES_PER_FRAME) * c.channels, 7);
        Bytes f = e.encode(in.data());
        ASSERT_EQ(int(f.size()), c.size) << c.rate;
        for (int i = 0; i < 4; i++) EXPECT_EQ(f[i], c.header[i]) << c.rate << " byte " << i;
        EXPECT_EQ(e.state()->lsf, c.rate < 32000 ? 1 : 0);
        EXPECT_EQ(e.state()->sblimit, c.rate < 32000                                 ? 30
                                      : c.kbps / c.channels >= 96 && c.rate != 48000 ? 30
                                                                                     : 27)
            << c.rate;
    }
}

// 128 kbit/s at 44.1 kHz: 417.96 bytes per frame. The padding byte keeps the
// total within a byte of the exact rate at every frame.
TEST(Mp2EncoderFrameTest, PaddingKeepsTheAverageRate) {
    Encoder e(44100, 2, 128000);
    ASSERT_EQ(e.open_result(), 0);
    const Samples in = noise(size_t(MP2_SAMPLES_PER_FRAME) * 2, 3);
    const double exact = 128000.0 * 1152 / 8 / 44100;
    long total = 0;
    int padded = 0;
    for (int n = 1; n <= 300; n++) {
        Bytes f = e.encode(in.data());
        ASSERT_TRUE(f.size() == 417 || f.size() == 418);
        EXPECT_EQ((f[2] >> 1) & 1, int(f.size()) - 417) << "padding bit of frame " << n;
        padded += int(f.size()) - 417;
        total += long(f.size());
        EXPECT_LE(total, n * exact);
        EXPECT_GT(total, n * exact - 1) << n;
    }
    EXPECT_NEAR(padded, 288, 1);  // 96 in 100
}

// Silence: every scale factor is the smallest and every sample the middle
// step, which mpg123 decodes as exact silence.
TEST(Mp2EncoderFrameTest, SilenceDecodesToSilence) {
    Encoder e(48000, 2, 192000);
    ASSERT_EQ(e.open_result(), 0);
    const Bytes stream = e.encode_all(Samples(size_t(MP2_SAMPLES_PER_FRAME) * 2 * 10, 0));
    const Mp2EncoderState *s = e.state();
    for (int ch = 0; ch < 2; ch++)
        for (int j = 0; j < s->sblimit; j++)
            for (int p = 0; p < 3; p++) EXPECT_EQ(s->scale_factors[ch][j][p], 62);
    if (!test_support::have_program("mpg123")) GTEST_SKIP() << "mpg123 not installed";
    const std::string name = test_support::temp_path("mp2_silence");
    ASSERT_TRUE(test_support::write_file(name, stream));
    const std::string raw = name + ".raw";
    ASSERT_EQ(std::system(("mpg123 -q -s " + name + " > " + raw).c_str()), 0);
    const std::string decoded = test_support::read_text(raw);
    EXPECT_EQ(decoded.size(), size_t(MP2_SAMPLES_PER_FRAME) * 2 * 2 * 10);
    EXPECT_EQ(decoded.find_first_not_of('\0'), std::string::npos);
    unlink(name.c_str());
    unlink(raw.c_str());
}

// Allocation fields of a frame, read after the 32-bit header: one per
// channel and coded subband, each as wide as the encoder's table says.
std::vector<std::vector<int>> frame_allocation(const Bytes &frame, const Mp2EncoderState *s) {
    std::vector<std::vector<int>> allocation(size_t(s->channels), std::vector<int>(size_t(s->sblimit)));
    size_t bit = 32;
    auto read = [&](int n) {
        int v = 0;
        for (int i = 0; i < n; i++, bit++) v = v << 1 | ((frame.at(bit / 8) >> (7 - bit % 8)) & 1);
        return v;
    };
    const uint8_t *list = s->alloc_table;
    for (int j = 0; j < s->sblimit; j++, list += 1 << list[0])
        for (int ch = 0; ch < s->channels; ch++) allocation[size_t(ch)][size_t(j)] = read(list[0]);
    return allocation;
}

// Bits follow the signal: a pure tone's subband gets its finest quantiser,
// and a silent channel next to a loud one gets nothing while bits are short.
TEST(Mp2EncoderAllocationTest, FollowsTheSignalLevel) {
    {
        Encoder e(48000, 1, 64000);
        ASSERT_EQ(e.open_result(), 0);
        Samples in(MP2_SAMPLES_PER_FRAME * 3);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = int16_t(std::lround(20000 * std::sin(2 * M_PI * 1125.0 * i / 48000)));
        Bytes frame;
        for (int k = 0; k < 3; k++) frame = e.encode(in.data() + k * MP2_SAMPLES_PER_FRAME);
        const Mp2EncoderState *s = e.state();
        const std::vector<std::vector<int>> a = frame_allocation(frame, s);
        const uint8_t *list = s->alloc_table;
        list += 1 << list[0];  // subband 1, where 1125 Hz lies at 48 kHz
        EXPECT_EQ(a[0][1], (1 << list[0]) - 1);
    }
    struct Case {
        int rate, bit_rate;
    } cases[] = {{48000, 64000}, {44100, 96000}, {32000, 64000}, {24000, 48000}};
    for (const Case &c : cases) {
        Encoder e(c.rate, 2, c.bit_rate);
        ASSERT_EQ(e.open_result(), 0);
        Samples in = noise(size_t(MP2_SAMPLES_PER_FRAME) * 2 * 3, 7);
        for (size_t i = 1; i < in.size(); i += 2) in[i] = 0;  // right channel silent
        Bytes frame;
        for (int k = 0; k < 3; k++) frame = e.encode(in.data() + k * MP2_SAMPLES_PER_FRAME * 2);
        const std::vector<std::vector<int>> a = frame_allocation(frame, e.state());
        int loud = 0, silent = 0;
        for (size_t j = 0; j < a[0].size(); j++) loud += a[0][j], silent += a[1][j];
        EXPECT_GT(loud, 0) << c.rate << " " << c.bit_rate;
        EXPECT_EQ(silent, 0) << c.rate << " " << c.bit_rate;
    }
}

// A sine in one subband: the largest subband sample is in that subband and
// its scale factor is the one its amplitude calls for.
TEST(Mp2EncoderAnalysisTest, SineLandsInItsSubband) {
    struct Case {
        double frequency;
        int subband;  // 750 Hz wide at 48 kHz
    } cases[] = {{375, 0}, {1125, 1}, {5625, 7}, {12375, 16}, {20625, 27}};
    for (const Case &c : cases) {
        Encoder e(48000, 1, 192000);
        ASSERT_EQ(e.open_result(), 0);
        Samples in(MP2_SAMPLES_PER_FRAME * 3);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = int16_t(std::lround(16384 * std::sin(2 * M_PI * c.frequency * i / 48000)));
        for (int k = 0; k < 3; k++) e.encode(in.data() + k * MP2_SAMPLES_PER_FRAME);
        const Mp2EncoderState *s = e.state();
        // After two frames the filter history is full: look at the last.
        int best = -1;
        int32_t best_value = 0;
        for (int j = 0; j < MP2_SUBBANDS; j++) {
            int32_t v = 0;
            for (int p = 0; p < 3; p++)
                for (int m = 0; m < 12; m++) v = std::max(v, std::abs(s->subband_samples[0][p][m][j]));
            if (v > best_value) best_value = v, best = j;
        }
        EXPECT_EQ(best, c.subband) << c.frequency;
        // A sine of half full scale at a subband's centre gives subband samples
        // of amplitude 0.5 (full scale 2^20), taken a quarter period apart: the
        // largest of 12 lies between 0.35 and 0.5, so the scale factor
        // 2^(1 - i/3) just above it is index 6 (0.5) or 7 (0.397).
        if (c.subband < s->sblimit) {
            EXPECT_GE(s->scale_factors[0][c.subband][1], 6) << c.frequency;
            EXPECT_LE(s->scale_factors[0][c.subband][1], 7) << c.frequency;
        }
    }
}

// Each open builds the same tables and starts from the same state.
TEST(Mp2EncoderFrameTest, OpensAgainToTheSameBytes) {
    const Samples in = noise(size_t(MP2_SAMPLES_PER_FRAME) * 2 * 4, 11);
    Bytes first, second;
    {
        Encoder e(44100, 2, 192000);
        ASSERT_EQ(e.open_result(), 0);
        first = e.encode_all(in);
    }
    {
        Encoder other(24000, 1, 64000);  // other tables in between
        ASSERT_EQ(other.open_result(), 0);
        other.encode_all(noise(MP2_SAMPLES_PER_FRAME, 5));
    }
    Encoder e(44100, 2, 192000);
    ASSERT_EQ(e.open_result(), 0);
    second = e.encode_all(in);
    EXPECT_EQ(first, second);
}

// Inputs at and beyond what the filters pass at full scale: square waves and
// alternating extremes give frames of the right size that mpg123 reads
// without complaint (and no overflow under the sanitizer build).
TEST(Mp2EncoderFrameTest, ExtremeInputsGiveValidFrames) {
    const size_t count = size_t(MP2_SAMPLES_PER_FRAME) * 2 * 6;
    std::vector<Samples> inputs;
    for (size_t half_period : {1, 3, 32, 500}) {  // in sample frames
        Samples s(count);
        for (size_t i = 0; i < count; i++) s[i] = (i / 2 / half_period) % 2 ? -32768 : 32767;
        inputs.push_back(s);
    }
    Samples random(count);
    uint32_t seed = 1;
    for (auto &v : random) {
        seed = seed * 1664525u + 1013904223u;
        v = seed >> 31 ? 32767 : -32768;
    }
    inputs.push_back(random);
    const bool have_mpg123 = test_support::have_program("mpg123");
    for (size_t k = 0; k < inputs.size(); k++) {
        Encoder e(32000, 2, 64000);
        ASSERT_EQ(e.open_result(), 0);
        const Bytes stream = e.encode_all(inputs[k]);
        EXPECT_EQ(stream.size(), 6u * 288) << k;  // 64 kbit/s at 32 kHz: 288 bytes, no padding
        if (!have_mpg123) continue;
        const std::string name = test_support::temp_path("mp2_extreme");
        ASSERT_TRUE(test_support::write_file(name, stream));
        const std::string log = name + ".log";
        EXPECT_EQ(std::system(("mpg123 -t " + name + " 2> " + log).c_str()), 0);
        const std::string messages = test_support::read_text(log);
        EXPECT_EQ(messages.find("rror"), std::string::npos) << messages;
        EXPECT_EQ(messages.find("arning"), std::string::npos) << messages;
        unlink(name.c_str());
        unlink(log.c_str());
    }
}

}  // namespace
