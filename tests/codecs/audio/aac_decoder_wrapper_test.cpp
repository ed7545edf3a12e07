#include "codecs/audio/aac_decoder_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/aac_stream_helpers.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    std::vector<uint8_t> bytes;  // as the decoder wrote them
    int channels = 0;
    int sample_rate = 0;
    int sample_kind = 0;
    int frames = 0;
    int failures = 0;  // calls that returned -1
};

struct SessionSettings {
    int bits_per_sample = 0;
    std::vector<uint8_t> config;  // AudioSpecificConfig: packets are raw frames
};

// Feeds the packets, each in a buffer of exactly its size, calling again on
// what a call left over, as the converter does.
Decoded decode(const std::vector<Bytes> &packets, const SessionSettings &settings) {
    Decoded d;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
    s->bits_per_sample = settings.bits_per_sample;
    std::vector<uint8_t> config = settings.config;
    if (!config.empty()) {
        s->extra_data = config.data();
        s->extra_data_size = int(config.size());
    }
    if (codec_session_open(s, &aac_decoder) < 0) {
        std::free(s);
        d.failures = 1;
        return d;
    }
    std::vector<uint8_t> out(CODEC_MIN_AUDIO_OUTPUT_SIZE);
    for (const Bytes &packet : packets) {
        size_t used = 0;
        for (int calls = 0; used < packet.size() && calls < 100000; ++calls) {
            int size = int(out.size());
            const int r = codec_session_decode_audio(s, reinterpret_cast<int16_t *>(out.data()), &size,
                                                     packet.data() + used, int(packet.size() - used));
            if (r < 0) {
                ++d.failures;
                break;
            }
            EXPECT_LE(size_t(r), packet.size() - used);
            if (size > 0) {
                d.bytes.insert(d.bytes.end(), out.begin(), out.begin() + size);
                ++d.frames;
            }
            if (r == 0) break;
            used += size_t(r);
        }
    }
    d.channels = s->channels;
    d.sample_rate = s->sample_rate;
    d.sample_kind = s->sample_kind;
    codec_session_close(s);
    std::free(s);
    return d;
}

std::vector<Bytes> cut(const Bytes &stream, const std::vector<size_t> &sizes) {
    std::vector<Bytes> packets;
    size_t at = 0;
    for (size_t k = 0; at < stream.size(); ++k) {
        size_t n = sizes[k % sizes.size()];
        if (n == 0 || n > stream.size() - at) n = stream.size() - at;
        packets.emplace_back(stream.begin() + long(at), stream.begin() + long(at + n));
        at += n;
    }
    return packets;
}

// Raw frames without their ADTS headers, one per packet, as MP4 carries them.
std::vector<Bytes> raw_frames(const Bytes &stream) {
    std::vector<Bytes> packets;
    for (const AdtsFrame &f : adts_frames(stream)) {
        packets.emplace_back(stream.begin() + long(f.offset + f.header), stream.begin() + long(f.offset + f.size));
    }
    return packets;
}

std::vector<int16_t> as_s16(const std::vector<uint8_t> &bytes) {
    std::vector<int16_t> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

// Our output equals faad's decode of the same stream, sample for sample,
// every frame included, however the stream arrives.
TEST(AacDecoderWrapperTest, EqualsFaadForEveryLayoutAndPacketisation) {
    if (!test_support::have_program("faad")) GTEST_SKIP() << "faad missing";
    // What the library makes of a stream: mono comes out as two equal
    // channels, and rates up to 24 kHz are doubled (it assumes implicit SBR).
    // The 5.1 stream (and the 22.05 kHz mono one) no packaged encoder
    // makes: written from the syntax, noise by noise substitution.
    struct Case {
        int rate;
        int channels;
        int bit_rate;  // 0: written from the syntax
        int out_rate;
        int out_channels;
    };
    const Case cases[] = {{44100, 2, 128000, 44100, 2}, {48000, 1, 64000, 48000, 2}, {22050, 2, 48000, 44100, 2},
                          {32000, 1, 32000, 32000, 2},  {48000, 6, 0, 48000, 6},     {22050, 1, 0, 44100, 2}};
    test_support::ScratchDir dir("aac_wrapper");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        const int rate_index = c.rate == 48000 ? 3 : c.rate == 22050 ? 7 : 4;
        const Bytes stream = c.bit_rate ? voaac_encode_adts(aac_test_signal(c.rate, c.channels, 10 * 1024 + 300),
                                                            c.rate, c.channels, c.bit_rate)
                                        : make_adts_noise_stream(rate_index, c.channels, 11);
        const std::vector<AdtsFrame> frames = adts_frames(stream);
        ASSERT_EQ(frames.size(), 11u);
        const std::string path = dir.file("in.aac");
        ASSERT_TRUE(test_support::write_file(path, stream));
        std::vector<int16_t> reference;
        std::string error;
        ASSERT_TRUE(faad_decode(path, &reference, &error)) << error;
        // The library gives no samples for the first frame (faad's start
        // delay of 1024 periods), for faad and for us alike.
        const size_t frame_periods = c.out_rate == c.rate ? 1024 : 2048;
        ASSERT_EQ(reference.size(), (frames.size() - 1) * frame_periods * size_t(c.out_channels));

        struct Feed {
            const char *what;
            std::vector<Bytes> packets;
            SessionSettings settings;
        };
        std::vector<size_t> frame_sizes;
        for (const AdtsFrame &f : frames) frame_sizes.push_back(f.size);
        const Feed feeds[] = {
            {"whole stream", cut(stream, {0}), {}},
            {"a frame a packet", cut(stream, frame_sizes), {}},
            {"single bytes", cut(stream, {1}), {}},
            {"odd chunks", cut(stream, {777, 5, 4096}), {}},
            {"raw frames with a configuration", raw_frames(stream), {0, adts_audio_specific_config(stream)}},
        };
        for (const Feed &feed : feeds) {
            SCOPED_TRACE(feed.what);
            const Decoded d = decode(feed.packets, feed.settings);
            EXPECT_EQ(d.failures, 0);
            EXPECT_EQ(d.channels, c.out_channels);
            EXPECT_EQ(d.sample_rate, c.out_rate);
            EXPECT_EQ(d.sample_kind, SampleKind::S16);
            EXPECT_EQ(d.frames, int(frames.size()) - 1);
            const std::vector<int16_t> ours = as_s16(d.bytes);
            ASSERT_EQ(ours.size(), reference.size());
            EXPECT_TRUE(ours == reference);
        }
    }
}

// 24- and 32-bit sessions get 32-bit samples (SampleKind::S32) whose top
// bits are faad's 24-bit output, for every sample of every frame.
TEST(AacDecoderWrapperTest, DeepSamplesAreWholeThirtyTwoBitWords) {
    if (!test_support::have_program("faad")) GTEST_SKIP() << "faad missing";
    const Bytes stream = voaac_encode_adts(aac_test_signal(48000, 2, 6 * 1024), 48000, 2, 128000);
    test_support::ScratchDir dir("aac_deep");
    const std::string path = dir.file("in.aac");
    ASSERT_TRUE(test_support::write_file(path, stream));
    const std::string raw = path + ".s24";
    ASSERT_EQ(test_support::run({"faad", "-q", "-g", "-f", "2", "-b", "2", "-o", raw, path}).status, 0);
    const std::vector<uint8_t> packed = test_support::read_file(raw);
    ASSERT_EQ(packed.size() % 3, 0u);
    ASSERT_FALSE(packed.empty());
    for (int bits : {24, 32}) {
        SCOPED_TRACE(bits);
        const Decoded d = decode(cut(stream, {0}), {bits, {}});
        EXPECT_EQ(d.failures, 0);
        EXPECT_EQ(d.sample_kind, SampleKind::S32);
        ASSERT_EQ(d.bytes.size() / 4, packed.size() / 3);
        size_t differing = 0;
        for (size_t i = 0; i < packed.size() / 3; ++i) {
            int32_t v;
            std::memcpy(&v, d.bytes.data() + 4 * i, 4);
            const int32_t expected = int32_t(uint32_t(packed[3 * i]) << 8 | uint32_t(packed[3 * i + 1]) << 16 |
                                             uint32_t(packed[3 * i + 2]) << 24) >> 8;
            // 32-bit words round the same value at a finer step.
            const int32_t top = bits == 24 ? v >> 8 : int32_t((int64_t(v) + 128) >> 8);
            differing += std::abs(top - expected) > (bits == 24 ? 0 : 1);
        }
        EXPECT_EQ(differing, 0u);
    }
}

TEST(AacDecoderWrapperTest, RefusesEightBitsAndTooLittleRoom) {
    CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
    s->bits_per_sample = 8;
    EXPECT_LT(codec_session_open(s, &aac_decoder), 0);
    std::free(s);

    const Bytes stream = voaac_encode_adts(aac_test_signal(44100, 2, 2048), 44100, 2, 96000);
    s = codec_session_alloc_for_type(MediaType::Audio);
    ASSERT_EQ(codec_session_open(s, &aac_decoder), 0);
    std::vector<int16_t> out(2048);
    int size = 2 * 2048 - 2;  // one sample short of a frame; called directly, past the session's check
    EXPECT_LT(aac_decoder_wrapper_decode_packet(s, out.data(), &size, stream.data(), int(stream.size())), 0);
    EXPECT_EQ(size, 0);
    codec_session_close(s);
    std::free(s);
}

// A first frame the library cannot take a configuration from fails, and the
// frames after it decode, on a decoder that holds nothing of the failed
// attempt (the library loses what a failed attempt allocated to the next
// one: the sanitizer build's leak check watches).
TEST(AacDecoderWrapperTest, FramesAfterARefusedFirstFrameDecode) {
    Bytes stream = voaac_encode_adts(aac_test_signal(44100, 2, 6 * 1024), 44100, 2, 128000);
    const std::vector<AdtsFrame> frames = adts_frames(stream);
    ASSERT_EQ(frames.size(), 6u);
    stream[2] = uint8_t((stream[2] & 0x3F) | 0x80);  // first frame: scalable sample rate profile
    std::vector<size_t> sizes;
    for (const AdtsFrame &f : frames) sizes.push_back(f.size);
    const Decoded d = decode(cut(stream, sizes), {});
    EXPECT_EQ(d.failures, 1);
    EXPECT_EQ(d.frames, 4);  // the library gives nothing for the first frame it decodes
    EXPECT_EQ(d.channels, 2);
}

// Damaged streams: never a crash or a read outside the packets (each in a
// buffer of its own size, the sanitizer build watches), every call ends.
TEST(AacDecoderWrapperTest, DamagedStreamsEndCleanly) {
    const Bytes clean = voaac_encode_adts(aac_test_signal(44100, 2, 8 * 1024), 44100, 2, 128000);
    const std::vector<AdtsFrame> frames = adts_frames(clean);
    ASSERT_EQ(frames.size(), 8u);
    struct Case {
        const char *what;
        int kind;  // 0 xor 0xFF at `at`, 1 cut at `at`, 2 zeros from `at` for len, 3 longest frame length at `at`
        size_t at;
        size_t len;
    };
    const Case cases[] = {
        {"syncword of frame 2", 0, frames[2].offset, 0},
        {"channel configuration of frame 0", 0, 3, 0},
        {"frame length of frame 3", 0, frames[3].offset + 4, 0},
        {"payload of frame 4", 0, frames[4].offset + 30, 0},
        {"cut inside frame 5", 1, frames[5].offset + 40, 0},
        {"zeroed frames 1 and 2", 2, frames[1].offset, frames[1].size + frames[2].size},
        {"frame 6 claims 8191 bytes", 3, frames[6].offset, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes s = clean;
        if (c.kind == 0) s[c.at] ^= 0xFF;
        if (c.kind == 1) s.resize(c.at);
        if (c.kind == 2) std::fill(s.begin() + long(c.at), s.begin() + long(c.at + c.len), 0);
        if (c.kind == 3) {
            s[c.at + 3] |= 3;
            s[c.at + 4] = 0xFF;
            s[c.at + 5] |= 0xE0;
        }
        for (const auto &sizes : std::vector<std::vector<size_t>>{{0}, {1}, {300}}) {
            const Decoded d = decode(cut(s, sizes), {});
            EXPECT_LE(d.frames, 8);
            EXPECT_LE(d.bytes.size(), 8u * 1024 * 2 * 2 * 8);
        }
        const Decoded raw = decode(raw_frames(s), {0, adts_audio_specific_config(clean)});
        EXPECT_LE(raw.frames, 8);
    }
}

}  // namespace
