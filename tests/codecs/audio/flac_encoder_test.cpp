// FLAC encoder: setup choices and refusals, frame bytes worked out by hand
// from the FLAC format, and round trips through our decoder for every level,
// channel count and prediction method.
#include "codecs/audio/flac_encoder.h"
#include "util/md5.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/flac_decoder.h"
#include "codecs/audio/flac_lpc.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// Bit-at-a-time CRCs, most significant bit first, register starting at 0.
uint32_t crc_bitwise(const uint8_t *data, size_t size, int bits, uint32_t polynomial) {
    // A shift of 1u by 32 would be undefined, so a 32-bit register gets its mask as a literal. The
    // mask drops bits shifted out above narrower registers.
    const uint32_t top = 1u << (bits - 1), mask = (bits == 32) ? 0xFFFFFFFFu : (1u << bits) - 1;
    uint32_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        // The byte enters at the top of the register, so bits must be at least 8. Running the CRC
        // over data followed by its own CRC, high byte first, leaves 0, which several frame checks
        // use.
        crc ^= (uint32_t)data[i] << (bits - 8);
        for (int b = 0; b < 8; b++) crc = (crc & top) ? ((crc << 1) ^ polynomial) & mask : (crc << 1) & mask;
    }
    return crc;
}

// A test changes the fields it is about and leaves the rest at values that the encoder accepts as
// unset. Session copies them all into the codec session before opening it.
struct Settings {
    int channels = 2;
    int rate = 44100;
    int block = 0;  // 0: the encoder's choice
    int level = -1;
    int lpc_method = -1;
    int precision = 0;
    int min_order = -1, max_order = -1, order_method = -1;
    int min_partition = -1, max_partition = -1;
};

// Owns one encoder session from allocation to release. The constructor records the result of the
// open instead of asserting it, because some tests expect a refusal; the others must check
// open_result before they use state() or encode().
struct Session {
    CodecSession *s = nullptr;
    int open_result = -1;
    explicit Session(const Settings &c) {
        // These two calls run again for each Session a test builds, so both have to tolerate
        // repetition.
        codec_layer_init_tables();
        codec_layer_register_all();
        s = codec_session_alloc_for_type(MediaType::Audio);
        s->channels = c.channels;
        s->sample_rate = c.rate;
        s->samples_per_frame = c.block;
        s->compression_level = c.level;
        s->lpc_method = c.lpc_method;
        s->lpc_coefficient_precision = c.precision;
        s->min_prediction_order = c.min_order;
        s->max_prediction_order = c.max_order;
        s->prediction_order_method = c.order_method;
        s->min_partition_order = c.min_partition;
        s->max_partition_order = c.max_partition;
        // The settings must be in place by now: the open turns them into the block size, the
        // options and the extra data that the tests read back.
        open_result = codec_session_open(s, &flac_encoder);
    }
    ~Session() {
        // Close pairs with a successful open, while the allocation has to be freed in both cases.
        if (open_result == 0) codec_session_close(s);
        memory_free(s);
    }
    // The cast holds after a successful open with flac_encoder, which is what sets up the private
    // state.
    FlacEncoderState *state() const { return static_cast<FlacEncoderState *>(s->private_state); }
    // One frame of count samples per channel.
    int encode(const int16_t *samples, int count, Bytes &out, int room = 1 << 20) {
        out.assign((size_t)room, 0);
        const int block = s->samples_per_frame;
        // The encode call takes no sample count, so a short frame is announced through
        // samples_per_frame. The old value goes back afterwards, since encode_stream and later
        // frames rely on it as the full block size.
        s->samples_per_frame = count;
        const int r = codec_session_encode_audio(s, out.data(), room, samples);
        s->samples_per_frame = block;
        // After a failed call out is empty, and the caller sees the negative result in r.
        out.resize(r > 0 ? (size_t)r : 0);
        return r;
    }
};

// A whole stream: "fLaC", STREAMINFO from the extra data, the frames.
Bytes encode_stream(Session &enc, const Samples &pcm) {
    // Read after the open, so a block setting of 0 has already been replaced by the size the
    // encoder picked.
    const int ch = enc.s->channels, block = enc.s->samples_per_frame;
    std::vector<Bytes> frames;
    for (size_t pos = 0; pos < pcm.size();) {
        // Samples left per channel, capped at one block. pcm must hold whole sample groups: with
        // fewer than ch values left, count would be 0 and pos would stop moving.
        const int count = (int)std::min<size_t>((size_t)block, (pcm.size() - pos) / ch);
        Bytes frame;
        // An ASSERT macro returns without a value and cannot be used in a function that returns
        // Bytes. The position advances even after a failure, so the loop still ends.
        EXPECT_GT(enc.encode(pcm.data() + pos, count, frame), 0);
        frames.push_back(frame);
        pos += (size_t)count * ch;
    }
    // After the marker comes the metadata block header: 0x80 is the last-block flag with type 0
    // for STREAMINFO, followed by the body length 34 in 24 bits.
    const uint8_t head[8] = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    Bytes file(head, head + 8);
    file.resize(8 + (size_t)enc.s->extra_data_size);
    // Copied after the last frame was encoded, because the encoder keeps updating the frame sizes,
    // sample total and MD5 in the extra data.
    std::memcpy(file.data() + 8, enc.s->extra_data, (size_t)enc.s->extra_data_size);
    for (const Bytes &f : frames) file.insert(file.end(), f.begin(), f.end());
    return file;
}

// Our decoder over the whole stream; failed calls are counted.
Samples decode_stream(const Bytes &file, int *failures) {
    CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
    EXPECT_EQ(codec_session_open(s, &flac_decoder), 0);
    Samples out;
    // The constant is a size in bytes and a sample takes two, hence the halving here and of
    // produced below.
    std::vector<int16_t> buf(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    Bytes padded = file;
    // The zero bytes are room for reads past the end of the input. They are never offered as data,
    // because n is capped at file.size() - pos.
    padded.resize(file.size() + 64, 0);
    size_t pos = 0;
    *failures = 0;
    // A call may consume nothing, so the limit on calls keeps a decoder that is stuck from hanging
    // the test.
    for (int calls = 0; pos < file.size() && calls < 100000; calls++) {
        // Goes in as the buffer's capacity in bytes and comes back as the bytes written, so it has
        // to be set again before each call.
        int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        const int n = (int)std::min<size_t>(4096, file.size() - pos);
        const int used = codec_session_decode_audio(s, buf.data(), &produced, padded.data() + pos, n);
        if (used < 0) {
            (*failures)++;
            // Skipping the whole chunk guarantees progress after an error. The lost samples then
            // show up in the comparison as well as in the failure count.
            pos += (size_t)n;
            continue;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + produced / 2);
        pos += (size_t)used;
    }
    // Empty input drains what the decoder still holds, until a call fails or produces nothing. The
    // bound of 1000 again guards against an endless loop.
    for (int i = 0; i < 1000; i++) {
        int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        if (codec_session_decode_audio(s, buf.data(), &produced, nullptr, 0) < 0 || produced == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + produced / 2);
    }
    codec_session_close(s);
    memory_free(s);
    return out;
}

// Music-like test signal: decaying partials, a slow sweep and noise, with
// channels related but not equal.
Samples music(int channels, int frames, int rate, uint32_t seed, double amplitude = 9000) {
    // A fixed seed makes runs repeatable, but normal_distribution may give other values under
    // another standard library. Tests should therefore compare with the input or with loose
    // bounds, not with exact frame sizes.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 40);
    Samples out((size_t)channels * frames);
    for (int i = 0; i < frames; i++) {
        const double t = (double)i / rate;
        // The envelope restarts at 1 every half second and falls to exp(-1), about 0.37, so blocks
        // differ in loudness and some contain a sudden attack.
        const double base = amplitude * std::exp(-2 * std::fmod(t, 0.5)) *
                            (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 331 * t));
        for (int c = 0; c < channels; c++) {
            // Each further channel gets a tenth less of the shared tones, down to 0.3 for the
            // eighth, and its own sweep and noise. At the default amplitude the tones peak below
            // 9000 * 1.5 + 2000 = 15500, so the clamp below matters for larger ones.
            const double v = base * (1.0 - 0.1 * c) + 2000 * std::sin(2 * M_PI * (90 + 40 * c + 300 * t) * t) +
                             noise(rng);
            out[(size_t)i * channels + c] = (int16_t)std::lrint(std::fmax(-32768, std::fmin(32767, v)));
        }
    }
    return out;
}

// Takes the low 16 bits of each draw, so all sample values are equally likely and prediction has
// nothing to gain. Used where frames should end up verbatim.
Samples white_noise(int channels, int frames, uint32_t seed) {
    std::mt19937 rng(seed);
    Samples out((size_t)channels * frames);
    for (auto &v : out) v = (int16_t)(rng() & 0xFFFF);
    return out;
}

// ---------------------------------------------------------------- setup

TEST(FlacEncoderSetup, BlockSizePrecisionAndFrameBound) {
    struct Case {
        int rate, level, block, precision;
    } cases[] = {
        {44100, 5, 4608, 12}, {44100, 0, 1152, 10}, {44100, 2, 1152, 10}, {44100, 3, 4608, 12},
        {8000, 5, 576, 9},    {96000, 5, 8192, 13}, {8000, 0, 192, 7},    {48000, 12, 4608, 12},
    };
    // Block size and precision are left at 0, so the encoder derives both. In the level 5 cases a
    // block lasts roughly 70 to 105 ms (4608 / 44100 is 104 ms, 576 / 8000 is 72 ms), at level 0
    // about 25 ms. Precision grows with the block: 7 bits at 192 samples, 10 at 1152, 13 at 8192.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz level " + std::to_string(c.level));
        Settings set;
        set.rate = c.rate;
        set.level = c.level;
        Session enc(set);
        ASSERT_EQ(enc.open_result, 0);
        EXPECT_EQ(enc.s->samples_per_frame, c.block);
        EXPECT_EQ(enc.state()->options.lpc_precision, c.precision);
        ASSERT_EQ(enc.s->extra_data_size, 34);
    }
}

// Each case starts from settings that open and changes just what is needed to break one limit, so
// a refusal can be put down to that limit.
TEST(FlacEncoderSetup, RefusedSettings) {
    struct Case {
        const char *what;
        Settings set;
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, auto change) {
        Settings s;
        change(s);
        cases.push_back({what, s});
    };
    add("level 13", [](Settings &s) { s.level = 13; });
    // 65535 is neither a whole number of kHz nor of tens of Hz, which leaves the 16-bit field in
    // Hz, and the encoder must refuse that field's top value.
    add("65535 Hz", [](Settings &s) { s.rate = 65535; });
    add("0 Hz", [](Settings &s) { s.rate = 0; });
    add("9 channels", [](Settings &s) { s.channels = 9; });
    // The format's smallest block is 16 samples, and STREAMINFO stores block sizes in 16 bits,
    // which rules out 65536 in the next case.
    add("block 15", [](Settings &s) { s.block = 15; });
    add("block 65536", [](Settings &s) { s.block = 65536; });
    // Method 0 selects the fixed predictors, which exist for orders 0 to 4. LPC orders go up to
    // 32, the limit behind the next case.
    add("fixed min order 5", [](Settings &s) { s.lpc_method = 0, s.min_order = 5; });
    add("LPC max order 33", [](Settings &s) { s.max_order = 33; });
    // Both orders are valid by themselves; it is the empty range that must be refused. The
    // partition case below does the same.
    add("max below min order", [](Settings &s) { s.min_order = 6, s.max_order = 5; });
    add("order method 6", [](Settings &s) { s.order_method = 6; });
    add("partition order 9", [](Settings &s) { s.max_partition = 9; });
    add("max below min partition", [](Settings &s) { s.min_partition = 4, s.max_partition = 3; });
    // The format stores precision minus one in four bits and reserves the pattern 1111, so 15 is
    // the largest usable precision.
    add("precision 16", [](Settings &s) { s.precision = 16; });
    for (const Case &c : cases) {
        Session enc(c.set);
        EXPECT_LT(enc.open_result, 0) << c.what;
    }
    // Unlike the limits above, a method that is too large is lowered to the highest one instead of
    // being refused.
    Settings capped;
    capped.lpc_method = 50;
    Session enc(capped);
    ASSERT_EQ(enc.open_result, 0);
    EXPECT_EQ(enc.state()->options.lpc_method, 11);
}

// The STREAMINFO body written bit by bit from the format's field widths.
TEST(FlacEncoderSetup, StreaminfoBody) {
    Settings set;
    set.channels = 6;
    set.rate = 48000;
    set.block = 1000;
    Session enc(set);
    ASSERT_EQ(enc.open_result, 0);
    const int max_frame = enc.state()->max_frame_size;
    // A verbatim frame of six 16-bit channels needs at least the samples plus
    // a header, six subframe headers and the CRC-16.
    EXPECT_GE(max_frame, 6 * 1000 * 2 + 16 + 6 + 2);
    // Minimum and maximum block are both 1000 = 0x03E8. The minimum frame size is 0, meaning
    // unknown, as no frame exists yet, and the maximum is the encoder's bound. After 0x0B 0xB8 the
    // bits run 0000, 101 for six channels, 01111 for 16 bits, then zeros for the unknown total,
    // giving 0x0A 0xF0.
    const uint8_t expected[18] = {0x03, 0xE8, 0x03, 0xE8, 0, 0, 0, (uint8_t)(max_frame >> 16),
                                  (uint8_t)(max_frame >> 8), (uint8_t)max_frame,
                                  // 48000 = 0x0BB80 in 20 bits, then 5 (3 bits), 15 (5 bits), 36 zero bits
                                  0x0B, 0xB8, 0x0A, 0xF0, 0, 0, 0, 0};
    ASSERT_EQ(enc.s->extra_data_size, 34);
    EXPECT_EQ(Bytes(enc.s->extra_data, enc.s->extra_data + 18), Bytes(expected, expected + 18));
    // The MD5 field stays zero until frames have been encoded.
    EXPECT_EQ(Bytes(enc.s->extra_data + 18, enc.s->extra_data + 34), Bytes(16, 0));
}

// ---------------------------------------------------------------- frame bytes

// A one-sample mono frame, every byte from the format definition.
TEST(FlacEncoderFrame, OneSampleConstantFrameByHand) {
    Settings set;
    set.channels = 1;
    set.block = 16;
    Session enc(set);
    ASSERT_EQ(enc.open_result, 0);
    const int16_t sample = -2;
    Bytes frame;
    ASSERT_GT(enc.encode(&sample, 1, frame), 0);
    // The first two bytes are the 14-bit sync code, a reserved 0 and a 0 for fixed block size, so
    // the number that follows counts frames and not samples.
    Bytes expected = {0xFF, 0xF8, 0x69, 0x08, 0x00, 0x00};  // block code 6, 44.1 kHz, mono, 16 bits, frame 0, n-1
    expected.push_back((uint8_t)crc_bitwise(expected.data(), expected.size(), 8, 0x07));
    // A padding bit, six type bits and the wasted-bits flag, all zero. The constant value follows
    // as one 16-bit sample, -2 = 0xFFFE.
    expected.push_back(0x00);  // constant subframe
    expected.push_back(0xFF);
    expected.push_back(0xFE);
    // Covers the whole frame so far, including the CRC-8, so it has to be computed after
    // everything else is in place.
    const uint32_t crc = crc_bitwise(expected.data(), expected.size(), 16, 0x8005);
    expected.push_back((uint8_t)(crc >> 8));
    expected.push_back((uint8_t)crc);
    EXPECT_EQ(frame, expected);
}

struct HeaderView {
    int block_code = -1, rate_code = -1, channel_assignment = -1, frame_number_bytes = 0;
    Bytes number;
    bool crc_ok = false;
    int subframe_type = -1;  // of the first subframe
    size_t header_end = 0;
};

// Reads the header fields up to the first subframe's type. The caller must pass the number of rate
// bytes; the default 0 suits 44.1 kHz, whose code carries no extra bytes. Without the sync bytes
// the fields keep their defaults, so crc_ok is false.
HeaderView parse_header(const Bytes &f, int rate_value_bytes = 0) {
    HeaderView h;
    if (f.size() < 6 || f[0] != 0xFF || f[1] != 0xF8) return h;
    h.block_code = f[2] >> 4;
    h.rate_code = f[2] & 15;
    h.channel_assignment = f[3] >> 4;
    size_t p = 4;
    int len = 0;  // the lead byte's high one bits, or 1 for a single byte
    while (len < 8 && (f[p] & (0x80 >> len))) len++;
    // A lead byte below 0x80 has no high one bits but still counts as one byte. 0xC2 = 11000010
    // gives 2.
    if (len == 0) len = 1;
    h.number.assign(f.begin() + 4, f.begin() + 4 + len);
    p += (size_t)len;
    // Block code 6 is followed by the size minus one in 8 bits, code 7 in 16 bits. Other codes
    // imply the size.
    if (h.block_code == 6) p += 1;
    if (h.block_code == 7) p += 2;
    p += (size_t)rate_value_bytes;
    h.crc_ok = crc_bitwise(f.data(), p, 8, 0x07) == f[p];
    h.header_end = p + 1;
    // The type sits between the padding bit at the top and the wasted-bits flag at the bottom.
    h.subframe_type = (f[h.header_end] >> 1) & 0x3F;
    return h;
}

TEST(FlacEncoderFrame, HeaderCodesForRatesAndBlockSizes) {
    struct Case {
        int rate, block, block_code, rate_code;
        Bytes tail;  // bytes after the frame number: block value, rate value
    } cases[] = {
        {22050, 4608, 5, 6, {}},      {11025, 4608, 5, 13, {0x2B, 0x11}}, {88200, 4608, 5, 14, {0x22, 0x74}},
        {192000, 4608, 5, 12, {192}}, {44100, 100, 6, 9, {99}},           {44100, 300, 7, 9, {0x01, 0x2B}},
        {44100, 192, 1, 9, {}},       {44100, 32768, 15, 9, {}},          {96000, 256, 8, 11, {}},
    };
    // Sizes with their own code need no tail: 4608 = 576 * 2^3 has code 2 + 3, and 32768 = 256 *
    // 2^7 has 8 + 7. Others store the size minus one: 300 gives 299 = 0x012B. Rates without a code
    // are written in Hz (11025 = 0x2B11), in tens of Hz when too large for 16 bits (8820 =
    // 0x2274), or in kHz (192).
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, block " + std::to_string(c.block));
        Settings set;
        set.channels = 1;
        set.rate = c.rate;
        set.block = c.block;
        Session enc(set);
        ASSERT_EQ(enc.open_result, 0);
        Samples pcm = music(1, c.block, c.rate, 7);
        Bytes frame;
        ASSERT_GT(enc.encode(pcm.data(), c.block, frame), 0);
        EXPECT_EQ(frame[2] >> 4, c.block_code);
        EXPECT_EQ(frame[2] & 15, c.rate_code);
        EXPECT_EQ(frame[4], 0x00);
        const size_t n = c.tail.size();
        ASSERT_GT(frame.size(), 6 + n);
        // The first frame's number is the single byte at index 4, so the extra values start at
        // index 5.
        EXPECT_EQ(Bytes(frame.begin() + 5, frame.begin() + 5 + (long)n), c.tail);
        // The range includes the CRC-8 byte itself, hence the expected remainder of 0.
        EXPECT_EQ(crc_bitwise(frame.data(), 5 + n + 1, 8, 0x07), 0u) << "header CRC-8";
        EXPECT_EQ(crc_bitwise(frame.data(), frame.size(), 16, 0x8005), 0u) << "frame CRC-16";
    }
}

TEST(FlacEncoderFrame, FrameNumbersInUtf8Coding) {
    Settings set;
    set.channels = 1;
    set.block = 16;
    Session enc(set);
    ASSERT_EQ(enc.open_result, 0);
    const int16_t sample = 5;
    Bytes frame;
    std::vector<Bytes> numbers;
    // The number comes from the encoder's own counter, so all frames up to 2048 must be encoded to
    // reach the steps in length. 127 is the last one-byte value; 128 splits into 00010 and 000000,
    // giving 0xC2 0x80; 2047 is the last value in two bytes.
    for (int i = 0; i <= 2048; i++) {
        ASSERT_GT(enc.encode(&sample, 1, frame), 0);
        if (i == 0 || i == 127 || i == 128 || i == 2047 || i == 2048) numbers.push_back(parse_header(frame).number);
        EXPECT_EQ(crc_bitwise(frame.data(), frame.size(), 16, 0x8005), 0u);
    }
    const std::vector<Bytes> expected = {{0x00}, {0x7F}, {0xC2, 0x80}, {0xDF, 0xBF}, {0xE0, 0xA0, 0x80}};
    EXPECT_EQ(numbers, expected);
}

TEST(FlacEncoderFrame, SubframeKindsForShortAndFlatBlocks) {
    struct Case {
        const char *what;
        Samples pcm;
        int type;
    } cases[] = {
        {"one sample", {1234}, 0},         {"identical samples", Samples(40, -77), 0}, {"two samples", {1, 2}, 1},
        {"four samples", {1, 2, 3, 9}, 1}, {"five samples", {1, 2, 3, 4, 5}, -1},  // predicted: fixed (8..12) or LPC
                                                                                   // (32..)
    };
    // Equal samples win over shortness, so a single sample is constant (0). Other blocks of up to
    // four samples are verbatim (1), and five is the first length here that gets predicted. A type
    // of -1 stands for any predicted kind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Settings set;
        set.channels = 1;
        set.block = 64;
        Session enc(set);
        ASSERT_EQ(enc.open_result, 0);
        Bytes frame;
        ASSERT_GT(enc.encode(c.pcm.data(), (int)c.pcm.size(), frame), 0);
        const HeaderView h = parse_header(frame);
        ASSERT_TRUE(h.crc_ok);
        if (c.type >= 0)
            EXPECT_EQ(h.subframe_type, c.type);
        else
            EXPECT_GE(h.subframe_type, 8);
    }
}

TEST(FlacEncoderFrame, StereoModeForEqualAndSilentChannels) {
    Settings set;
    set.block = 1024;
    Session enc(set);
    ASSERT_EQ(enc.open_result, 0);
    Samples mono = music(1, 1024, 44100, 3);
    Samples same(2048), silent(2048, 0);
    // With equal channels the side signal is all zero and mid equals left, so left/side,
    // right/side and mid/side would code the same samples; the test pins the choice to 8. With
    // silence every mode codes zeros, and plain left/right, code 1, is expected.
    for (int i = 0; i < 1024; i++) same[2 * i] = same[2 * i + 1] = mono[i];
    Bytes frame;
    ASSERT_GT(enc.encode(same.data(), 1024, frame), 0);
    EXPECT_EQ(parse_header(frame).channel_assignment, 8) << "left/side";
    ASSERT_GT(enc.encode(silent.data(), 1024, frame), 0);
    EXPECT_EQ(parse_header(frame).channel_assignment, 1) << "left/right";
}

// A frame that does not fit is written again verbatim, and when that does
// not fit either the call fails without counting the frame.
TEST(FlacEncoderFrame, SmallOutputBufferFallsBackToVerbatimThenFails) {
    Settings set;
    set.channels = 1;
    set.block = 250;
    Session enc(set);
    ASSERT_EQ(enc.open_result, 0);
    // Music predicts well: its frame is well below the verbatim size.
    Samples pcm = music(1, 250, 44100, 11);
    Bytes frame;
    const int predicted = enc.encode(pcm.data(), 250, frame);
    ASSERT_GT(predicted, 0);
    ASSERT_LT(predicted, 250 * 2);
    // Noise: the predicted frame is larger than verbatim; exactly verbatim room + 1 fits.
    Samples noise = white_noise(1, 250, 5);
    // Header with the block size byte (7), subframe header, samples, CRC-16.
    const int verbatim_size = 7 + 1 + 250 * 2 + 2;
    const int full = enc.encode(noise.data(), 250, frame);
    ASSERT_GT(full, 0);
    // The encoder wants one byte of room beyond the 510 the frame takes: 511 succeeds here, and
    // exactly 510 fails below.
    const int r = enc.encode(noise.data(), 250, frame, verbatim_size + 1);
    ASSERT_EQ(r, verbatim_size);
    EXPECT_EQ(parse_header(frame).subframe_type, 1);
    // A failed call must leave the counter alone, or the next frame would carry a number with a
    // gap before it.
    const int before = enc.state()->frame_count;
    EXPECT_EQ(enc.encode(noise.data(), 250, frame, verbatim_size), -1);
    EXPECT_EQ(enc.state()->frame_count, before);
}

// Full-scale noise on eight channels makes every frame verbatim; the frame
// bound written to STREAMINFO must hold it.
TEST(FlacEncoderFrame, EightChannelVerbatimFramesFitTheBound) {
    Settings set;
    set.channels = 8;
    set.block = 4608;
    Session enc(set);
    ASSERT_EQ(enc.open_result, 0);
    const Samples noise = white_noise(8, 4608 * 3, 9);
    int failures = 0;
    const Bytes file = encode_stream(enc, noise);
    EXPECT_EQ(decode_stream(file, &failures), noise);
    EXPECT_EQ(failures, 0);
    // The bound was fixed at open time, before a frame size was known, so it has to cover the
    // worst case.
    EXPECT_LE(enc.state()->largest_frame, enc.state()->max_frame_size);
}

// ---------------------------------------------------------------- round trips

TEST(FlacEncoderRoundTrip, EveryLevelAndChannelCount) {
    for (int level = 0; level <= 12; level++) {
        // Two channels is the count that brings in the stereo modes; the others are coded
        // independently.
        for (int channels : {1, 2, 5, 8}) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(channels) + " channels");
            Settings set;
            set.channels = channels;
            set.level = level;
            Session enc(set);
            ASSERT_EQ(enc.open_result, 0);
            // Not a whole number of blocks: the last frame is short.
            const int frames = enc.s->samples_per_frame * 2 + 333;
            const Samples pcm = music(channels, frames, 44100, 100 + level);
            int failures = 0;
            const Bytes file = encode_stream(enc, pcm);
            EXPECT_EQ(decode_stream(file, &failures), pcm);
            EXPECT_EQ(failures, 0);
            // Lower levels must merely round trip. From level 3 on the music has to shrink below
            // three quarters of its raw size of two bytes per sample.
            if (level >= 3) {
                EXPECT_LT(file.size(), pcm.size() * 2 * 3 / 4);
            }
        }
    }
}

TEST(FlacEncoderRoundTrip, PredictionMethodsAndOrderSearches) {
    struct Case {
        int lpc_method, order_method, min_order, max_order, precision;
    } cases[] = {
        {2, FlacOrderMethod::Estimate, 1, 8, 0},     {3, FlacOrderMethod::Search, 1, 12, 0},
        {11, FlacOrderMethod::LogSearch, 1, 32, 15}, {1, FlacOrderMethod::TwoLevel, 3, 12, 5},
        {1, FlacOrderMethod::EightLevel, 1, 32, 15}, {0, FlacOrderMethod::Estimate, 0, 0, 0},
        {0, FlacOrderMethod::Estimate, 4, 4, 0},     {1, FlacOrderMethod::Search, 32, 32, 15},
    };
    // The cases with equal minimum and maximum order pin the ends of the ranges: fixed orders 0
    // and 4, and LPC order 32. The 5000 samples per channel split into blocks of 2000, 2000 and
    // 1000, so a short block is covered too.
    for (const Case &c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.lpc_method) + " order method " + std::to_string(c.order_method) +
                     " orders " + std::to_string(c.min_order) + ".." + std::to_string(c.max_order));
        Settings set;
        set.block = 2000;
        set.lpc_method = c.lpc_method;
        set.order_method = c.order_method;
        set.min_order = c.min_order;
        set.max_order = c.max_order;
        set.precision = c.precision;
        Session enc(set);
        ASSERT_EQ(enc.open_result, 0);
        const Samples pcm = music(2, 5000, 44100, 42);
        int failures = 0;
        EXPECT_EQ(decode_stream(encode_stream(enc, pcm), &failures), pcm);
        EXPECT_EQ(failures, 0);
    }
}

// Loud opposite channels give a 17-bit side channel; with 15-bit coefficients
// and 32 orders the prediction sums pass 32 bits.
TEST(FlacEncoderRoundTrip, WideSideChannelPredictionSums) {
    Settings set;
    set.block = 4096;
    set.level = 12;
    set.precision = 15;
    Session enc(set);
    ASSERT_EQ(enc.open_result, 0);
    Samples pcm(2 * 8192);
    for (int i = 0; i < 8192; i++) {
        // The left channel peaks near 32700 and the right is its negative times 0.97, so left
        // minus right reaches about 64400, beyond the 16-bit range.
        const double v = 32000 * std::sin(2 * M_PI * 60 * i / 44100.0) + 700 * std::sin(2 * M_PI * 3000 * i / 44100.0);
        pcm[2 * i] = (int16_t)std::lrint(std::fmin(32767, v));
        pcm[2 * i + 1] = (int16_t)std::lrint(std::fmax(-32768, -v * 0.97));
    }
    int failures = 0;
    EXPECT_EQ(decode_stream(encode_stream(enc, pcm), &failures), pcm);
    EXPECT_EQ(failures, 0);
}

// After each frame the extra data's STREAMINFO reports the frames so far.
TEST(FlacEncoderRoundTrip, StreaminfoFollowsTheFrames) {
    Settings set;
    set.channels = 1;
    set.block = 1000;
    Session enc(set);
    ASSERT_EQ(enc.open_result, 0);
    const Samples pcm = music(1, 2500, 44100, 1);
    Bytes frame;
    std::vector<int> sizes;
    // Gives frames of 1000, 1000 and 500 samples. The short last frame counts towards the smallest
    // size too.
    for (int pos = 0; pos < 2500; pos += 1000) {
        const int count = std::min(1000, 2500 - pos);
        sizes.push_back(enc.encode(pcm.data() + pos, count, frame));
    }
    const uint8_t *info = enc.s->extra_data;
    const int smallest = *std::min_element(sizes.begin(), sizes.end());
    const int largest = *std::max_element(sizes.begin(), sizes.end());
    EXPECT_EQ((info[4] << 16) | (info[5] << 8) | info[6], smallest);
    EXPECT_EQ((info[7] << 16) | (info[8] << 8) | info[9], largest);
    // The sample total has 36 bits: its top four are the low half of byte 13, the rest fill bytes
    // 14 to 17.
    EXPECT_EQ(info[13] & 15, 0);
    EXPECT_EQ((info[14] << 24) | (info[15] << 16) | (info[16] << 8) | info[17], 2500);
    // MD5 of the 5000 little-endian sample bytes.
    Md5 md5;
    md5_init(&md5);
    // Passing the samples as raw memory gives the little-endian bytes the format hashes when the
    // host is little-endian.
    md5_update(&md5, reinterpret_cast<const uint8_t *>(pcm.data()), pcm.size() * 2);
    uint8_t digest[16];
    md5_digest(&md5, digest);
    EXPECT_EQ(Bytes(info + 18, info + 34), Bytes(digest, digest + 16));
}

// ---------------------------------------------------------------- building blocks

TEST(FlacLpc, WelchWindowedAutocorrelationByHand) {
    // n = 3: the window is 0, 1, 0, so only the middle sample counts.
    const int32_t x[3] = {5, 2, 7};
    double r[3];
    flac_encoder_autocorrelation(x, 3, 3, r);
    // Each lag starts from 1.0, so r[0] stays above zero even for silence. The middle sample adds
    // 2 * 2 = 4, and the other lags have no pair of nonzero samples.
    EXPECT_DOUBLE_EQ(r[0], 1.0 + 4.0);
    EXPECT_DOUBLE_EQ(r[1], 1.0);
    EXPECT_DOUBLE_EQ(r[2], 1.0);
    // n = 5: window 0, 0.75, 1, 0.75, 0.
    const int32_t y[5] = {9, 4, -2, 8, 3};
    double s[4];
    flac_encoder_autocorrelation(y, 5, 4, s);
    // The samples after windowing: 4 * 0.75 = 3, -2 and 8 * 0.75 = 6. That makes lag 0 1 + 9 + 4 +
    // 36 = 50 and lag 1 1 - 6 - 12 = -17.
    const double w[5] = {0, 3.0, -2.0, 6.0, 0};
    EXPECT_DOUBLE_EQ(s[0], 1 + w[1] * w[1] + w[2] * w[2] + w[3] * w[3]);
    EXPECT_DOUBLE_EQ(s[1], 1 + w[1] * w[2] + w[2] * w[3]);
    EXPECT_DOUBLE_EQ(s[2], 1 + w[1] * w[3]);
    EXPECT_DOUBLE_EQ(s[3], 1.0);
}

TEST(FlacLpc, QuantisationLimitsAndShift) {
    struct Case {
        std::vector<double> a;
        int precision;
        std::vector<int32_t> q;
        int shift;
    } cases[] = {
        {{1e-5, -2e-5}, 12, {0, 0}, 0},           // below 2^-15: nothing to code
        {{0.4999, 0.25}, 15, {16381, 8192}, 15},  // 0.4999 * 2^15 = 16380.7: the top shift fits
        {{0.49999, 0.25}, 15, {8192, 4096}, 14},  // 16383.7 would not: one shift less
        {{1.5, -0.5}, 12, {1536, -512}, 10},      // 1.5 * 2^10 = 1536 <= 2047
        {{200.0, -100.0}, 7, {63, -32}, 0},       // scaled by 63/200 at shift 0; error carried on
        {{0.3, 0.3, 0.3}, 7, {38, 39, 38}, 7},    // 38.4 each; the error carried on lifts the second
    };
    // Precision p allows values up to 2^(p-1) - 1, so 63, 2047 or 16383 here, and the largest
    // shift that keeps the biggest coefficient inside is taken. In the last case 0.3 * 2^7 = 38.4
    // rounds to 38, the 0.4 left over makes the next 38.8 and so 39, and the -0.2 from that gives
    // 38.2 and 38.
    for (const auto &c : cases) {
        std::vector<double> a = c.a;
        std::vector<int32_t> q(a.size());
        // Starts at a value no case expects, so a shift that was never written is noticed.
        int shift = -1;
        flac_encoder_quantize_coefficients(a.data(), (int)a.size(), c.precision, q.data(), &shift);
        EXPECT_EQ(q, c.q) << "precision " << c.precision;
        EXPECT_EQ(shift, c.shift) << "precision " << c.precision;
    }
}

// 32 coefficients of 16383 on 17-bit samples: the sum is far beyond 32 bits
// and must be taken whole; a residual that itself leaves 32 bits marks the
// predictor as unusable.
TEST(FlacLpc, ResidualSumsBeyond32Bits) {
    std::vector<int32_t> q(32, 16383);
    std::vector<int32_t> s(40, 65535);
    std::vector<int32_t> r(40);
    ASSERT_EQ(flac_encoder_lpc_residual(s.data(), 40, q.data(), 32, 15, 17, 15, r.data()), 0);
    const int64_t sum = (int64_t)32 * 16383 * 65535;
    // The sum is 34357116960, and shifted right by 15 it is 1048496, so each residual is 65535 -
    // 1048496 = -982961. A sum cut to 32 bits would give something else.
    for (int i = 32; i < 40; i++) EXPECT_EQ(r[i], (int32_t)(65535 - (sum >> 15)));
    // The first 32 samples have too little history to predict and are passed through as warm-up.
    for (int i = 0; i < 32; i++) EXPECT_EQ(r[i], 65535);
    // Without the shift the residual is about -34 thousand million, which no 32-bit value can
    // hold.
    EXPECT_LT(flac_encoder_lpc_residual(s.data(), 40, q.data(), 32, 0, 17, 15, r.data()), 0);
}

TEST(FlacRice, PartitionChoiceAndParameters) {
    // 16 residuals, no warm-up, all zero.
    std::vector<int32_t> zeros(16, 0);
    FlacRiceParams rice{};
    // bits: one per value and 4 per partition, so one partition is cheapest.
    EXPECT_EQ(flac_encoder_choose_rice_params(zeros.data(), 16, 0, 0, 2, &rice), 16u + 4);
    EXPECT_EQ(rice.partition_order, 0);
    EXPECT_EQ(rice.parameters[0], 0);
    // Large values in the first half only: two partitions pay off.
    std::vector<int32_t> half(64, 0);
    // Signs fold into 1999 and 2000, costing 12 bits each at parameter 10. Two partitions take 32
    // * 12 + 4 + 32 + 4 = 424 bits, while one shared parameter takes at least 740.
    for (int i = 0; i < 32; i++) half[i] = (i & 1) ? 1000 : -1000;
    flac_encoder_choose_rice_params(half.data(), 64, 0, 0, 1, &rice);
    EXPECT_EQ(rice.partition_order, 1);
    EXPECT_GE(rice.parameters[0], 9);
    EXPECT_EQ(rice.parameters[1], 0);
    // Odd block sizes allow partition order 0 only; an order-8 predictor on
    // 64 samples allows at most order 3 (64 / 8 = 8 = 2^3).
    std::vector<int32_t> v(65, 3);
    flac_encoder_choose_rice_params(v.data(), 65, 0, 0, 8, &rice);
    EXPECT_EQ(rice.partition_order, 0);
    flac_encoder_choose_rice_params(v.data(), 64, 8, 0, 8, &rice);
    // An upper limit and not an exact value, since a lower order may be cheaper for equal
    // residuals. At order 4 a partition would have 4 samples, fewer than the 8 warm-up samples the
    // first one must hold.
    EXPECT_LE(rice.partition_order, 3);
}

}  // namespace
