// GSM 06.10 against libgsm's own tools (toast, untoast) and sox's WAV49
// writer, AMR round trips through the libraries, and damaged input.
#include "codecs/audio/speech_wrappers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codecs/audio/speech_codec_helpers.h"
#include "support/test_files.h"
#include "util/log.h"

namespace {

using speech_test::Bytes;
using speech_test::Samples;
using speech_test::Session;
using test_support::have_program;
using test_support::shell;

// The data chunk of a WAV file, or empty.
Bytes wav_data(const Bytes &wav) {
    size_t at = 12;
    while (at + 8 <= wav.size()) {
        const uint32_t size = wav[at + 4] | wav[at + 5] << 8 | wav[at + 6] << 16 | uint32_t(wav[at + 7]) << 24;
        if (std::memcmp(&wav[at], "data", 4) == 0)
            return Bytes(wav.begin() + long(at + 8), wav.begin() + long(std::min<size_t>(wav.size(), at + 8 + size)));
        at += 8 + size + (size & 1);
    }
    return {};
}

Samples decode_all(Session &s, const Bytes &stream) {
    Samples out;
    size_t at = 0;
    while (at < stream.size()) {
        const int r = s.decode(stream.data() + at, int(stream.size() - at), out);
        EXPECT_GT(r, 0) << "at byte " << at;
        if (r <= 0) break;
        at += size_t(r);
    }
    return out;
}

TEST(GsmWrapperTest, PlainFramesEqualToastAndUntoast) {
    if (!have_program("toast") || !have_program("untoast")) GTEST_SKIP() << "libgsm-tools is not installed";
    test_support::ScratchDir dir("gsm");
    // 2 s of voice, and a loud clipped square wave that drives every quantiser to its ends.
    Samples loud(8000 * 1);
    for (size_t i = 0; i < loud.size(); i++) loud[i] = (i / 23) % 2 ? 32767 : -32768;
    const Samples signals[] = {speech_test::voice_signal(8000, 1, 2.0), loud};
    for (const Samples &input : signals) {
        ASSERT_TRUE(speech_test::write_samples(dir.file("in.raw"), input));
        ASSERT_EQ(shell("toast -l -c '" + dir.file("in.raw") + "' > '" + dir.file("ref.gsm") + "'"), 0);
        const Bytes reference = test_support::read_file(dir.file("ref.gsm"));
        ASSERT_EQ(reference.size(), input.size() / 160 * 33);

        Session enc(&gsm_encoder, 8000, 1, 13000);
        ASSERT_EQ(enc.open_result(), 0);
        EXPECT_EQ(enc.get()->samples_per_frame, 160);
        EXPECT_EQ(enc.get()->block_align, 33);
        const std::vector<Bytes> packets = enc.encode_all(input, false);
        for (const Bytes &p : packets) ASSERT_EQ(p.size(), 33u);
        EXPECT_EQ(speech_test::concat(packets), reference);

        ASSERT_EQ(shell("untoast -l -c '" + dir.file("ref.gsm") + "' > '" + dir.file("ref.raw") + "'"), 0);
        Session dec(&gsm_decoder, 8000, 1, 13000);
        ASSERT_EQ(dec.open_result(), 0);
        EXPECT_EQ(decode_all(dec, reference), speech_test::read_samples(dir.file("ref.raw")));
    }
}

TEST(GsmWrapperTest, MicrosoftBlocksEqualSoxWav49) {
    if (!have_program("sox")) GTEST_SKIP() << "sox is not installed";
    test_support::ScratchDir dir("gsm_ms");
    const Samples input = speech_test::voice_signal(8000, 1, 2.0, 7);  // 50 blocks of 320 samples
    ASSERT_TRUE(speech_test::write_samples(dir.file("in.raw"), input));
    ASSERT_EQ(shell("cd '" + dir.path() +
                    "' && sox -t raw -r 8000 -c 1 -b 16 -e signed -L in.raw -e gsm-full-rate wav49.wav && sox "
                    "wav49.wav -t raw -e signed -b 16 -L back.raw"),
              0);
    Bytes reference = wav_data(test_support::read_file(dir.file("wav49.wav")));
    const size_t blocks = input.size() / 320;
    ASSERT_GE(reference.size(), blocks * 65);
    reference.resize(blocks * 65);

    Session enc(&gsm_ms_encoder, 8000, 1, 13000);
    ASSERT_EQ(enc.open_result(), 0);
    EXPECT_EQ(enc.get()->samples_per_frame, 320);
    EXPECT_EQ(enc.get()->block_align, 65);
    const std::vector<Bytes> packets = enc.encode_all(input, false);
    ASSERT_EQ(packets.size(), blocks);
    for (const Bytes &p : packets) ASSERT_EQ(p.size(), 65u);
    EXPECT_EQ(speech_test::concat(packets), reference);

    Session dec(&gsm_ms_decoder, 8000, 1, 13000);
    ASSERT_EQ(dec.open_result(), 0);
    Samples ours = decode_all(dec, reference);
    Samples theirs = speech_test::read_samples(dir.file("back.raw"));
    theirs.resize(blocks * 320);
    EXPECT_EQ(ours, theirs);
}

// A packet shorter than a frame or block is used up without output, so a
// caller that feeds until nothing is left moves on (a result of 0 would make
// it call again forever).
TEST(GsmWrapperTest, ShortPacketIsConsumedWithoutOutput) {
    struct Case {
        const Codec *codec;
        int size;
    } cases[] = {{&gsm_decoder, 1}, {&gsm_decoder, 32}, {&gsm_ms_decoder, 40}, {&gsm_ms_decoder, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.codec->name) + " " + std::to_string(c.size));
        Session dec(c.codec, 8000, 1, 13000);
        ASSERT_EQ(dec.open_result(), 0);
        Bytes packet(size_t(c.size), 0xD5);
        Samples out;
        EXPECT_EQ(dec.decode(packet.data(), c.size, out), c.size);
        EXPECT_TRUE(out.empty());
    }
}

TEST(GsmWrapperTest, SetupRefusesWhatGsmCannotCarry) {
    struct Case {
        const Codec *codec;
        int rate, channels, bit_rate;
        bool accepted;
    } cases[] = {
        {&gsm_decoder, 8000, 1, 13000, true},     {&gsm_ms_encoder, 8000, 0, 13000, true},
        {&gsm_decoder, 16000, 1, 13000, false},   {&gsm_encoder, 8000, 1, 12000, false},
        {&gsm_ms_decoder, 8000, 2, 13000, false},
    };
    for (const Case &c : cases) {
        Session s(c.codec, c.rate, c.channels, c.bit_rate);
        EXPECT_EQ(s.open_result() == 0, c.accepted) << c.codec->name << " " << c.rate << " " << c.bit_rate;
    }
}

// Frames of plain GSM carry a signature nibble; a frame without it is
// refused. Random blocks decode (or are refused) without faults.
TEST(GsmWrapperTest, DamagedFramesAreRefusedOrDecoded) {
    Session dec(&gsm_decoder, 8000, 1, 13000);
    ASSERT_EQ(dec.open_result(), 0);
    Bytes bad(33, 0x00);
    Samples out;
    EXPECT_EQ(dec.decode(bad.data(), 33, out), -1);
    Session ms(&gsm_ms_decoder, 8000, 1, 13000);
    ASSERT_EQ(ms.open_result(), 0);
    uint32_t seed = 5;
    for (int i = 0; i < 200; i++) {
        Bytes b(65);
        for (auto &v : b) v = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
        if (i % 2) b[0] = uint8_t(0xD0 | (b[0] & 0x0F));
        Samples o;
        dec.decode(b.data(), 33, o);
        ms.decode(b.data(), 65, o);
    }
}

// ------------------------------------------------------------------ AMR

TEST(AmrWrapperTest, ModesComeFromExactBitRates) {
    struct Case {
        const Codec *codec;
        int rate, bit_rate, mode;  // -1: refused
    } cases[] = {
        {&amr_nb_encoder, 8000, 12200, 7},  {&amr_nb_encoder, 8000, 4750, 0},  {&amr_nb_encoder, 8000, 12000, -1},
        {&amr_nb_encoder, 16000, 12200, -1}, {&amr_wb_encoder, 16000, 23850, 8}, {&amr_wb_encoder, 16000, 6600, 0},
        {&amr_wb_encoder, 16000, 23000, -1}, {&amr_wb_encoder, 8000, 23850, -1},
    };
    for (const Case &c : cases) {
        Session s(c.codec, c.rate, 1, c.bit_rate);
        SCOPED_TRACE(std::string(c.codec->name) + " " + std::to_string(c.bit_rate));
        EXPECT_EQ(s.open_result() == 0, c.mode >= 0);
        if (s.open_result() != 0) continue;
        const int mode = c.codec == &amr_nb_encoder ? static_cast<AmrNbState *>(s.get()->private_state)->mode
                                                    : static_cast<AmrWbState *>(s.get()->private_state)->mode;
        EXPECT_EQ(mode, c.mode);
        ASSERT_NE(s.get()->coded_picture, nullptr);
        EXPECT_EQ(s.get()->coded_picture->is_key, 1);
    }
    // A bit rate changed after opening is looked up again, and refused.
    Session s(&amr_nb_encoder, 8000, 1, 12200);
    ASSERT_EQ(s.open_result(), 0);
    s.get()->bit_rate = 12000;
    Samples frame(160);
    Bytes out(64);
    EXPECT_EQ(codec_session_encode_audio(s.get(), out.data(), int(out.size()), frame.data()), -1);
}

TEST(AmrWrapperTest, DecoderDefaultsAndStereoRefusal) {
    struct Case {
        const Codec *codec;
        int rate, channels;
        bool accepted;
        int want_rate, want_frame;
    } cases[] = {
        {&amr_nb_decoder, 0, 0, true, 8000, 160},
        {&amr_wb_decoder, 0, 0, true, 16000, 320},
        {&amr_nb_decoder, 8000, 2, false, 0, 0},
        {&amr_wb_decoder, 16000, 2, false, 0, 0},
    };
    for (const Case &c : cases) {
        Session s(c.codec, c.rate, c.channels, 0);
        EXPECT_EQ(s.open_result() == 0, c.accepted) << c.codec->name;
        if (s.open_result() != 0) continue;
        EXPECT_EQ(s.get()->sample_rate, c.want_rate);
        EXPECT_EQ(s.get()->channels, 1);
        EXPECT_EQ(s.get()->samples_per_frame, c.want_frame);
    }
}

// Every mode: frames of the storage-format length of their type, one
// frame per packet, and a decoding of the right length that follows the
// input at the libraries' delay (the floors sit a dB or two below what the
// modes reach on this signal).
TEST(AmrWrapperTest, RoundTripsThroughTheLibraries) {
    struct Case {
        bool wide;
        int bit_rate, frame_size;
        double min_snr;
    } cases[] = {
        {false, 4750, 13, 5.0},  {false, 5150, 14, 5.0},  {false, 5900, 16, 5.0},  {false, 6700, 18, 5.0},
        {false, 7400, 20, 5.0},  {false, 7950, 21, 5.0},  {false, 10200, 27, 5.0}, {false, 12200, 32, 6.0},
        {true, 6600, 18, 4.0},   {true, 8850, 24, 8.0},   {true, 12650, 33, 10.0}, {true, 14250, 37, 10.5},
        {true, 15850, 41, 11.0}, {true, 18250, 47, 11.0}, {true, 19850, 51, 11.5}, {true, 23050, 59, 11.5},
        {true, 23850, 61, 12.0},
    };
    for (const Case &c : cases) {
        const int rate = c.wide ? 16000 : 8000, frame = c.wide ? 320 : 160;
        SCOPED_TRACE(std::to_string(rate) + " Hz at " + std::to_string(c.bit_rate));
        const Samples input = speech_test::tone_mix(rate, 2.0);
        Session enc(c.wide ? &amr_wb_encoder : &amr_nb_encoder, rate, 1, c.bit_rate);
        ASSERT_EQ(enc.open_result(), 0);
        ASSERT_EQ(enc.get()->samples_per_frame, frame);
        const std::vector<Bytes> packets = enc.encode_all(input, false);
        ASSERT_EQ(packets.size(), input.size() / size_t(frame));
        for (const Bytes &p : packets) {
            ASSERT_EQ(int(p.size()), c.frame_size);
            EXPECT_EQ(c.wide ? amr_wb_frame_size(p[0]) : amr_nb_frame_size(p[0]), c.frame_size);
        }
        Session dec(c.wide ? &amr_wb_decoder : &amr_nb_decoder, 0, 0, 0);
        ASSERT_EQ(dec.open_result(), 0);
        // All frames in one packet: one frame is taken per call.
        const Samples decoded = decode_all(dec, speech_test::concat(packets));
        EXPECT_EQ(decoded.size(), input.size());
        int lag = 0;
        const double snr = speech_test::snr_db(input, decoded, 1, frame, &lag);
        std::printf("AMR %d Hz %d bit/s: %.2f dB at delay %d\n", rate, c.bit_rate, snr, lag);
        EXPECT_GE(snr, c.min_snr);
        // The libraries' delay: 40 samples at 8 kHz, 94 or 95 at 16 kHz.
        EXPECT_NEAR(lag, c.wide ? 94.5 : 40, 1);
    }
}

// opencore-amrnb filters and halves the samples it is given in place,
// although its interface takes them as constant: the caller's frame must
// come back unchanged, or a caller that keeps its input (as here, to
// compare) measures against altered samples.
TEST(AmrWrapperTest, EncodingLeavesTheInputAlone) {
    struct Case {
        const Codec *codec;
        int rate, bit_rate;
    } cases[] = {{&amr_nb_encoder, 8000, 12200}, {&amr_wb_encoder, 16000, 23850}};
    for (const Case &c : cases) {
        Session enc(c.codec, c.rate, 1, c.bit_rate);
        ASSERT_EQ(enc.open_result(), 0);
        const Samples input = speech_test::voice_signal(c.rate, 1, 0.2);
        Samples frame = input;
        Bytes out(64);
        for (size_t at = 0; at + size_t(enc.get()->samples_per_frame) <= frame.size();
             at += size_t(enc.get()->samples_per_frame))
            ASSERT_GT(codec_session_encode_audio(enc.get(), out.data(), int(out.size()), frame.data() + at), 0);
        EXPECT_EQ(frame, input) << c.codec->name;
    }
}

TEST(AmrWrapperTest, TruncatedAndEmptyPackets) {
    Session nb(&amr_nb_decoder, 0, 0, 0);
    Session wb(&amr_wb_decoder, 0, 0, 0);
    ASSERT_EQ(nb.open_result(), 0);
    ASSERT_EQ(wb.open_result(), 0);
    Bytes frame(64, 0x55);
    frame[0] = 7 << 3 | 4;  // 12.2 kbit/s: 32 bytes
    Samples out;
    EXPECT_EQ(nb.decode(frame.data(), 31, out), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(nb.decode(frame.data(), 32, out), 32);
    EXPECT_EQ(out.size(), 160u);
    frame[0] = 8 << 3 | 4;  // 23.85 kbit/s: 61 bytes
    out.clear();
    EXPECT_EQ(wb.decode(frame.data(), 60, out), -1);
    EXPECT_EQ(wb.decode(frame.data(), 61, out), 61);
    EXPECT_EQ(out.size(), 320u);
    int bytes = CODEC_MIN_AUDIO_OUTPUT_SIZE;
    std::vector<int16_t> room(size_t(bytes) / 2);
    EXPECT_EQ(amr_wb_decoder_decode_packet(wb.get(), room.data(), &bytes, frame.data(), 0), 0);
    EXPECT_EQ(bytes, 0);
}

// Random frames of every frame type, whole and cut short, decode or are
// refused without faults (the sanitizer build checks the reads).
TEST(AmrWrapperTest, DamagedFramesDecodeWithoutFaults) {
    const int level = log_get_level();
    log_set_level(-1);  // thousands of refusals
    Session nb(&amr_nb_decoder, 0, 0, 0);
    Session wb(&amr_wb_decoder, 0, 0, 0);
    ASSERT_EQ(nb.open_result(), 0);
    ASSERT_EQ(wb.open_result(), 0);
    uint32_t seed = 11;
    for (int i = 0; i < 2000; i++) {
        Bytes b(size_t(1 + i % 64));
        for (auto &v : b) v = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
        b[0] = uint8_t((i % 16) << 3 | (b[0] & 0x87));
        Samples out;
        nb.decode(b.data(), int(b.size()), out);
        wb.decode(b.data(), int(b.size()), out);
    }
    log_set_level(level);
}

}  // namespace
