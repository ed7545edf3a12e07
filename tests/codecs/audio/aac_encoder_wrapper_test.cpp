// AAC encoding through the libfaac interface, checked with faad: ADTS
// streams at the usual rates, raw frames with the decoder configuration in
// the extra data, and the settings taken from the session.
#include "codecs/audio/aac_encoder_wrapper.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/faac_layer.h"
#include "codecs/audio/speech_codec_helpers.h"
#include "support/test_files.h"

namespace {

using speech_test::Bytes;
using speech_test::Samples;
using speech_test::Session;

faacEncConfiguration *config_of(Session &s) {
    return faacEncGetCurrentConfiguration(static_cast<FaacWrapperState *>(s.get()->private_state)->handle);
}

TEST(AacEncoderWrapperTest, SettingsFromTheSession) {
    struct Case {
        int channels, bit_rate;
        uint32_t flags;
        int quality, profile;
        bool accepted;
        unsigned long per_channel, quantqual;
    } cases[] = {
        {2, 128000, 0, 0, -99, true, 64000, 100},
        {1, 96000, 0, 0, 1, true, 96000, 100},
        {2, 0, CodecFlag::FixedQuality, 1180, -99, true, 0, 10},
        {7, 128000, 0, 0, -99, false, 0, 0},
        {2, 128000, 0, 0, 4, false, 0, 0},  // no such profile
        {2, 128000, 0, 0, 0, false, 0, 0},  // Main: the library codes low complexity only
        {3, 192000, 0, 0, -99, false, 0, 0},  // the library codes at most two channels
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch, profile " + std::to_string(c.profile));
        Session s(&aac_encoder, 44100, c.channels, c.bit_rate, c.flags, c.quality, c.profile);
        EXPECT_EQ(s.open_result() == 0, c.accepted);
        if (s.open_result() != 0) continue;
        EXPECT_EQ(s.get()->samples_per_frame, 1024);
        EXPECT_EQ(config_of(s)->bitRate, c.per_channel);
        EXPECT_EQ(config_of(s)->quantqual, c.quantqual);
        EXPECT_EQ(config_of(s)->aacObjectType, FAAC_LOW);
        EXPECT_EQ(s.get()->extra_data_size, 0);
    }
}

// Under a global header the extra data is the AudioSpecificConfig (low
// complexity, the rate's index, the channel count) and frames are raw;
// otherwise every frame has an ADTS header whose length field is the packet.
TEST(AacEncoderWrapperTest, GlobalHeaderGivesRawFrames) {
    const Samples input = speech_test::voice_signal(48000, 2, 0.5);
    for (int global = 0; global <= 1; global++) {
        Session s(&libfaac_encoder, 48000, 2, 128000, global ? uint32_t(CodecFlag::GlobalHeader) : 0u);
        ASSERT_EQ(s.open_result(), 0);
        const std::vector<Bytes> packets = s.encode_all(input, true);
        ASSERT_GE(packets.size(), input.size() / 2048);
        if (global) {
            ASSERT_EQ(s.get()->extra_data_size, 2);
            // 00010 0011 0010 000: object type 2, index 3 (48 kHz), 2 channels.
            EXPECT_EQ(s.get()->extra_data[0], 0x11);
            EXPECT_EQ(s.get()->extra_data[1], 0x90);
        } else {
            EXPECT_EQ(s.get()->extra_data_size, 0);
        }
        for (const Bytes &p : packets) {
            ASSERT_GE(p.size(), 7u);
            const bool adts = p[0] == 0xFF && (p[1] & 0xF6) == 0xF0;
            EXPECT_EQ(adts, global == 0);
            if (!adts) continue;
            EXPECT_EQ(p[1] & 0x08, 0);  // MPEG-4
            EXPECT_EQ((p[2] >> 6) + 1, 2);  // low complexity
            EXPECT_EQ((p[2] >> 2) & 15, 3);
            const size_t length = size_t(p[3] & 3) << 11 | size_t(p[4]) << 3 | p[5] >> 5;
            EXPECT_EQ(length, p.size());
        }
    }
}

// ADTS streams decode in faad at every common rate, mono and stereo, with
// one frame of output per frame of input (a short last frame padded) and
// a decoding that follows the input.
TEST(AacEncoderWrapperTest, AdtsDecodesInFaad) {
    if (!test_support::have_program("faad")) GTEST_SKIP() << "faad is not installed";
    test_support::ScratchDir dir("aac");
    const int rates[] = {8000, 16000, 22050, 32000, 44100, 48000};
    for (int rate : rates)
        for (int channels = 1; channels <= 2; channels++) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " ch");
            const Samples input = speech_test::voice_signal(rate, channels, 1.3, uint32_t(rate));
            const int bit_rate = (rate >= 32000 ? 64000 : 32000) * channels;
            Session s(&aac_encoder, rate, channels, bit_rate);
            ASSERT_EQ(s.open_result(), 0);
            const std::vector<Bytes> packets = s.encode_all(input, true);
            const size_t frames = (input.size() / size_t(channels) + 1023) / 1024;
            EXPECT_EQ(packets.size(), frames);
            ASSERT_TRUE(test_support::write_file(dir.file("x.aac"), speech_test::concat(packets)));
            test_support::RunResult r = test_support::run({"faad", "-q", "-o", dir.file("x.wav"), dir.file("x.aac")});
            EXPECT_EQ(r.status, 0) << r.messages;
            std::string lower = r.messages;
            for (char &ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(lower.find("error"), std::string::npos) << r.messages;
            // faad takes a bare ADTS stream for one that may carry spectral
            // band replication and parametric stereo: below 32 kHz it puts out
            // twice the rate, and a single channel as two equal ones.
            const Bytes wav = test_support::read_file(dir.file("x.wav"));
            ASSERT_GT(wav.size(), 44u);
            ASSERT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");  // a 44-byte header
            const int out_channels = wav[22], out_rate = wav[24] | wav[25] << 8 | wav[26] << 16;
            EXPECT_EQ(out_channels, 2);
            const int factor = rate < 32000 ? 2 : 1;
            EXPECT_EQ(out_rate, rate * factor);
            const Samples all = speech_test::read_samples(dir.file("x.wav"));
            Samples decoded;
            for (size_t i = 22; i + 1 < all.size(); i += size_t(2 * factor)) {
                if (channels == 1) {
                    EXPECT_EQ(all[i], all[i + 1]);
                    decoded.push_back(all[i]);
                } else {
                    decoded.push_back(all[i]);
                    decoded.push_back(all[i + 1]);
                }
            }
            // faad leaves out the first frame's output (its start delay).
            EXPECT_EQ(decoded.size(), (frames - 1) * 1024 * size_t(channels));
            int lag = 0;
            const double snr = speech_test::snr_db(input, decoded, channels, 2048, &lag);
            std::printf("AAC %d Hz %d ch: %.2f dB at delay %d\n", rate, channels, snr, lag);
            EXPECT_GE(snr, 15.0);
            // The encoder's and faad's delay; faad's band replication path adds 481.
            EXPECT_EQ(lag, rate < 32000 ? 1057 : 576);
        }
}

}  // namespace
