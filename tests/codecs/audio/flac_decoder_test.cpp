// Checks against the flac command-line tool: files it encodes must decode to
// exactly the samples it decodes (16-bit output; 8-bit input scaled by 256,
// 24-bit input as its top 16 bits).
#include "codecs/audio/flac_decoder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/codec_list.h"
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
Decoded decode_all(const Bytes &file, int chunk, const Bytes &extra = {})
{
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
    void SetUp() override
    {
        if (!test_support::have_program("flac"))
            GTEST_SKIP() << "flac tool not installed";
        dir_ = test_support::make_temp_dir("flacdec_test");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override
    {
        test_support::remove_tree(dir_);
    }

    // Encodes frames x channels samples of bits width; returns the .flac path.
    std::string encode(int channels, int bits, int frames, const std::string &options)
    {
        std::mt19937 rng(channels * 100 + bits);
        std::uniform_int_distribution<int> noise(-200, 200);
        Bytes raw;
        int bytes = bits / 8;
        int64_t amp = (int64_t{1} << (bits - 1)) * 3 / 4;
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c) {
                double phase = i * 0.003 * (c + 1);
                int64_t v = (int64_t)(amp * __builtin_sin(phase)) + noise(rng) * (bits == 8 ? 0 : 1);
                if (c == 2) v = 0;                       // a constant channel
                if (c == 3) v = (v / 16) * 16;           // wasted bits
                for (int b = 0; b < bytes; ++b) raw.push_back((uint8_t)(v >> (8 * b)));
            }
        std::string in = dir_ + "/in.raw", out = dir_ + "/x.flac";
        write_file(in, raw);
        std::string cmd = "flac -s -f --force-raw-format --endian=little --sign=signed --channels=" +
                          std::to_string(channels) + " --bps=" + std::to_string(bits) +
                          " --sample-rate=44100 " + options + " -o '" + out + "' '" + in + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }

    // The tool's own decode, brought to 16 bits.
    Samples reference(const std::string &flac_path, int bits)
    {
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
            if (bits == 8) s.push_back((int16_t)(v * 256));
            else if (bits == 16) s.push_back((int16_t)v);
            else s.push_back((int16_t)(v >> 8));  // 24 bits: top 16, no rounding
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

TEST_F(FlacToolTest, MatchesToolDecode)
{
    const ToolCase cases[] = {
        {1, 16, "-0"},          {2, 16, "-0"},          {2, 16, "-5"},           {2, 16, "-8"},
        {1, 16, "-8 -b 192"},   {2, 16, "-3 -b 576"},   {2, 16, "-5 -b 1152"},   {2, 16, "-6 -b 4608"},
        {6, 16, "-5"},          {6, 16, "-8 -b 2048"},  {2, 8, "-5"},            {1, 8, "-8"},
        {2, 24, "-5"},          {6, 24, "-8"},          {2, 16, "-8 -b 65535 --lax"},
        {2, 16, "-b 1000"},     {2, 16, "-l 32 -b 4096 --lax"}, {2, 16, "-8 -e -p -r 6"},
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

// Extra data of 34 bytes is a bare STREAMINFO; the stream then starts at the frames.
TEST_F(FlacToolTest, BareStreaminfoAsExtraData)
{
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
size_t first_frame(const Bytes &file)
{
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
TEST_F(FlacToolTest, FrameCrcsAndSyncForms)
{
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
// the sanitizer build checks that no read leaves the buffers.
TEST_F(FlacToolTest, DamagedStreamsAreSafe)
{
    std::string path = encode(2, 16, 20000, "-8");
    Bytes file = read_file(path);
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        Bytes damaged = file;
        std::uniform_int_distribution<size_t> where(0, damaged.size() - 1);
        for (int k = 0; k < 1 + round % 20; ++k) damaged[where(rng)] ^= (uint8_t)(1u << (rng() % 8));
        if (round % 5 == 0) damaged.resize(damaged.size() / 2 + round);
        Decoded got = decode_all(damaged, 1 + (int)(rng() % 5000));
        (void)got;
    }
}

TEST(FlacDecoder, GarbageAndEmptyInput)
{
    Bytes noise(200000);
    std::mt19937 rng(3);
    for (auto &b : noise) b = (uint8_t)rng();
    Decoded got = decode_all(noise, 777);
    EXPECT_TRUE(got.samples.empty());
    Decoded none = decode_all(Bytes{}, 100);
    EXPECT_TRUE(none.samples.empty());
}

}  // namespace
