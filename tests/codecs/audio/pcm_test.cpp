#include "codecs/audio/pcm.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codec/raw_video.h"
#include "codecs/audio/g711.h"
#include "codecs/codec_list.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

constexpr int32_t kFirst = CodecIdentifier::Pcm16Le;

const Codec *decoder_for(int32_t id) { return &pcm_decoders[id - kFirst]; }
const Codec *encoder_for(int32_t id) { return &pcm_encoders[id - kFirst]; }

// An opened session of one codec; closed and freed on scope exit.
class Session {
public:
    Session(const Codec *codec, int channels) : session_(codec_session_alloc_for_type(MediaType::Audio)) {
        session_->channels = channels;
        session_->sample_rate = 8000;
        result_ = codec_session_open(session_, codec);
    }
    ~Session() {
        if (session_->codec) codec_session_close(session_);
        std::free(session_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    int open_result() const { return result_; }
    CodecSession *get() { return session_; }

private:
    CodecSession *session_;
    int result_;
};

// The room the conversion loop gives a sample-by-sample encoder for size
// bytes of 16-bit samples.
int encoder_room(int32_t id, int size) {
    if (id >= CodecIdentifier::Pcm24Le) return size / 2 * 3;
    if (id >= CodecIdentifier::Pcm32Le) return size * 2;
    if (id >= CodecIdentifier::Pcm8Signed) return size / 2;
    return size;
}

Bytes encode(int32_t id, int channels, const Samples &in) {
    Session s(encoder_for(id), channels);
    EXPECT_EQ(s.open_result(), 0);
    const int room = encoder_room(id, int(in.size() * 2));
    Bytes out(size_t(room) + 16, 0xEE);
    const int n = codec_session_encode_audio(s.get(), out.data(), room, in.data());
    EXPECT_EQ(n, room);
    for (size_t i = size_t(room); i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "written past the room at " << i;
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

// Decodes a packet as the conversion loop does: a room of twice the packet
// and at least the smallest room, calls until every byte is used.
Samples decode(int32_t id, int channels, const Bytes &packet) {
    Session s(decoder_for(id), channels);
    EXPECT_EQ(s.open_result(), 0);
    Samples out;
    const int room = std::max(int(packet.size()) * 2, CODEC_MIN_AUDIO_OUTPUT_SIZE);
    Samples buffer(size_t(room) / 2);
    // An exact copy, so that a read past the packet is caught.
    const std::unique_ptr<uint8_t[]> in(new uint8_t[packet.size()]);
    std::copy(packet.begin(), packet.end(), in.get());
    size_t at = 0;
    for (int calls = 0; at < packet.size() && calls < 16; calls++) {
        int size = room;
        const int used =
            codec_session_decode_audio(s.get(), buffer.data(), &size, in.get() + at, int(packet.size() - at));
        EXPECT_GT(used, 0);
        if (used <= 0) break;
        at += size_t(used);
        out.insert(out.end(), buffer.begin(), buffer.begin() + size / 2);
    }
    EXPECT_EQ(at, packet.size());
    return out;
}

Samples every_sample() {
    Samples all;
    for (int v = -32768; v <= 32767; v++) all.push_back(int16_t(v));
    return all;
}

TEST(PcmCodecs, DescriptorsAreNamedAndOrderedByIdentifier) {
    const char *const names[PCM_CODEC_COUNT] = {
        "pcm_s16le", "pcm_s16be", "pcm_u16le", "pcm_u16be", "pcm_s8",      "pcm_u8",
        "pcm_mulaw", "pcm_alaw",  "pcm_s32le", "pcm_s32be", "pcm_u32le",   "pcm_u32be",
        "pcm_s24le", "pcm_s24be", "pcm_u24le", "pcm_u24be", "pcm_s24daud",
    };
    for (int i = 0; i < PCM_CODEC_COUNT; i++) {
        SCOPED_TRACE(names[i]);
        for (const Codec *c : {&pcm_decoders[i], &pcm_encoders[i]}) {
            EXPECT_STREQ(c->name, names[i]);
            EXPECT_EQ(c->id, kFirst + i);
            EXPECT_EQ(c->media_type, MediaType::Audio);
            EXPECT_EQ(c->capabilities, 0u);
        }
        EXPECT_TRUE(pcm_decoders[i].decode && !pcm_decoders[i].encode);
        EXPECT_TRUE(pcm_encoders[i].encode && !pcm_encoders[i].decode);
    }
}

TEST(PcmCodecs, RegisteredAfterRawVideoAndFoundByIdentifierAndName) {
    codec_layer_register_all();
    std::vector<const Codec *> list;
    for (const Codec *c = codec_registry_head(); c && list.size() < 10000; c = c->next) list.push_back(c);
    const auto raw = std::find(list.begin(), list.end(), &raw_video_encoder);
    ASSERT_NE(raw, list.end());
    ASSERT_GE(list.end() - raw, 1 + 2 * PCM_CODEC_COUNT);
    for (int i = 0; i < PCM_CODEC_COUNT; i++) {
        SCOPED_TRACE(pcm_decoders[i].name);
        EXPECT_EQ(raw[1 + 2 * i], &pcm_decoders[i]);
        EXPECT_EQ(raw[2 + 2 * i], &pcm_encoders[i]);
        EXPECT_EQ(codec_registry_find_decoder(kFirst + i), &pcm_decoders[i]);
        EXPECT_EQ(codec_registry_find_encoder(kFirst + i), &pcm_encoders[i]);
        EXPECT_EQ(codec_registry_find_decoder_by_name(pcm_decoders[i].name), &pcm_decoders[i]);
        EXPECT_EQ(codec_registry_find_encoder_by_name(pcm_encoders[i].name), &pcm_encoders[i]);
    }
}

// The stereo frame (0x1234, -2), coded by hand from each layout, and what
// decoding those bytes gives back.
TEST(PcmCodecs, HandCodedBytesOfEveryKind) {
    struct Case {
        int32_t id;
        Bytes bytes;
        Samples decoded;
    };
    const Samples frame = {0x1234, -2};
    const Case cases[] = {
        {CodecIdentifier::Pcm16Le, {0x34, 0x12, 0xFE, 0xFF}, frame},
        {CodecIdentifier::Pcm16Be, {0x12, 0x34, 0xFF, 0xFE}, frame},
        {CodecIdentifier::PcmU16Le, {0x34, 0x92, 0xFE, 0x7F}, frame},
        {CodecIdentifier::PcmU16Be, {0x92, 0x34, 0x7F, 0xFE}, frame},
        // Top 8 bits, truncated: -2 keeps 0xFF.
        {CodecIdentifier::Pcm8Signed, {0x12, 0xFF}, {0x1200, -256}},
        {CodecIdentifier::Pcm8Unsigned, {0x92, 0x7F}, {0x1200, -256}},
        // 4660 lies in mu-law chord 5, step 2 (1119..1183 in 14 bits, middle
        // 1151); -2 truncates to 14-bit -1, whose one's complement is 0.
        {CodecIdentifier::PcmMuLaw, {0xAD, 0x7F}, {1151 * 4, 0}},
        // 582 in 13 bits lies in A-law chord 5, step 2 (576..608, middle 592).
        {CodecIdentifier::PcmALaw, {0x87, 0x55}, {592 * 8, -8}},
        {CodecIdentifier::Pcm32Le, {0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0xFE, 0xFF}, frame},
        {CodecIdentifier::Pcm32Be, {0x12, 0x34, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x00}, frame},
        {CodecIdentifier::PcmU32Le, {0x00, 0x00, 0x34, 0x92, 0x00, 0x00, 0xFE, 0x7F}, frame},
        {CodecIdentifier::PcmU32Be, {0x92, 0x34, 0x00, 0x00, 0x7F, 0xFE, 0x00, 0x00}, frame},
        {CodecIdentifier::Pcm24Le, {0x00, 0x34, 0x12, 0x00, 0xFE, 0xFF}, frame},
        {CodecIdentifier::Pcm24Be, {0x12, 0x34, 0x00, 0xFF, 0xFE, 0x00}, frame},
        {CodecIdentifier::PcmU24Le, {0x00, 0x34, 0x92, 0x00, 0xFE, 0x7F}, frame},
        {CodecIdentifier::PcmU24Be, {0x92, 0x34, 0x00, 0x7F, 0xFE, 0x00}, frame},
        // 0x1234 reversed is 0x2C48 and 0xFFFE is 0x7FFF, shifted up by the 4 flag bits.
        {CodecIdentifier::PcmDcinema24, {0x02, 0xC4, 0x80, 0x07, 0xFF, 0xF0}, frame},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(decoder_for(c.id)->name);
        EXPECT_EQ(encode(c.id, 2, frame), c.bytes);
        EXPECT_EQ(decode(c.id, 2, c.bytes), c.decoded);
    }
}

// Bits below the top 16 are dropped, not rounded; D-Cinema flag bits and the
// four lowest of the 20 sample bits are ignored.
TEST(PcmCodecs, WideWordsDecodeToTheirTop16Bits) {
    struct Case {
        int32_t id;
        Bytes bytes;
        int16_t sample;
    };
    const Case cases[] = {
        {CodecIdentifier::Pcm24Le, {0xFF, 0x34, 0x12}, 0x1234},
        {CodecIdentifier::Pcm24Be, {0xFF, 0xFF, 0xFF}, -1},
        {CodecIdentifier::PcmU24Be, {0x80, 0x00, 0xFF}, 0},
        {CodecIdentifier::Pcm32Le, {0xFF, 0xFF, 0xFF, 0x7F}, 32767},
        {CodecIdentifier::Pcm32Be, {0x80, 0x00, 0xFF, 0xFF}, -32768},
        {CodecIdentifier::PcmU32Le, {0xFF, 0xFF, 0x34, 0x92}, 0x1234},
        {CodecIdentifier::PcmU32Be, {0x7F, 0xFF, 0xFF, 0xFF}, -1},
        {CodecIdentifier::PcmDcinema24, {0xF2, 0xC4, 0x8F}, 0x1234},
        {CodecIdentifier::PcmDcinema24, {0x08, 0x00, 0x00}, 1},
        {CodecIdentifier::PcmDcinema24, {0x00, 0x00, 0x10}, -32768},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(decoder_for(c.id)->name);
        EXPECT_EQ(decode(c.id, 1, c.bytes), Samples{c.sample});
    }
}

TEST(PcmCodecs, WideKindsRoundTripEverySampleExactly) {
    const Samples all = every_sample();
    for (int32_t id :
         {CodecIdentifier::Pcm16Le, CodecIdentifier::Pcm16Be, CodecIdentifier::PcmU16Le, CodecIdentifier::PcmU16Be,
          CodecIdentifier::Pcm32Le, CodecIdentifier::Pcm32Be, CodecIdentifier::PcmU32Le, CodecIdentifier::PcmU32Be,
          CodecIdentifier::Pcm24Le, CodecIdentifier::Pcm24Be, CodecIdentifier::PcmU24Le, CodecIdentifier::PcmU24Be,
          CodecIdentifier::PcmDcinema24}) {
        SCOPED_TRACE(decoder_for(id)->name);
        EXPECT_EQ(decode(id, 1, encode(id, 1, all)), all);
    }
}

TEST(PcmCodecs, EightBitKindsKeepTheTopByte) {
    const Samples all = every_sample();
    Samples floored;
    for (int16_t v : all) floored.push_back(int16_t(v & ~0xFF));
    Bytes codes;
    for (int b = 0; b < 256; b++) codes.push_back(uint8_t(b));
    Samples signed_values, unsigned_values;
    for (int b = 0; b < 256; b++) {
        signed_values.push_back(int16_t(int8_t(b) * 256));
        unsigned_values.push_back(int16_t((b - 128) * 256));
    }
    EXPECT_EQ(decode(CodecIdentifier::Pcm8Signed, 1, encode(CodecIdentifier::Pcm8Signed, 1, all)), floored);
    EXPECT_EQ(decode(CodecIdentifier::Pcm8Unsigned, 1, encode(CodecIdentifier::Pcm8Unsigned, 1, all)), floored);
    EXPECT_EQ(decode(CodecIdentifier::Pcm8Signed, 1, codes), signed_values);
    EXPECT_EQ(decode(CodecIdentifier::Pcm8Unsigned, 1, codes), unsigned_values);
}

// G.711 as its tables state it: 8 chords of 16 steps each, the interval of a
// step and the value decoded (the interval's middle), in the law's own units
// (A-law 13-bit, scaled by 8; mu-law 14-bit, scaled by 4).
struct Law {
    int32_t id;
    int unit;            // 16-bit scale of one step of the law's own units
    int chord_start[8];  // lowest magnitude of each chord
    int chord_step[8];
    int largest;  // magnitudes above it fall into the last interval
    bool positive(uint8_t code) const { return code & 0x80; }
    // Chord and step as sent on the line: A-law inverts the even bits,
    // mu-law every bit apart from the sign.
    int magnitude_code(uint8_t code) const { return (id == CodecIdentifier::PcmALaw ? code ^ 0x55 : ~code) & 0x7F; }
    // [low, high) of the magnitudes coded by a 7-bit magnitude code.
    void interval(int m, int *low, int *high) const {
        const int chord = m >> 4, step = m & 15;
        *low = chord_start[chord] + step * chord_step[chord];
        *high = *low + chord_step[chord];
    }
};

// Mu-law's first interval is {0} alone; chord 0 starts at -1 to count its
// steps of 2 from there (1-3, 3-5, ... 29-31).
const Law kALaw = {
    CodecIdentifier::PcmALaw, 8, {0, 32, 64, 128, 256, 512, 1024, 2048}, {2, 2, 4, 8, 16, 32, 64, 128}, 4095};
const Law kMuLaw = {
    CodecIdentifier::PcmMuLaw, 4, {-1, 31, 95, 223, 479, 991, 2015, 4063}, {2, 4, 8, 16, 32, 64, 128, 256}, 8158};

TEST(PcmCodecs, G711DecodesEveryCodeToTheMiddleOfItsInterval) {
    for (const Law *law : {&kALaw, &kMuLaw}) {
        SCOPED_TRACE(decoder_for(law->id)->name);
        Bytes codes;
        Samples expected;
        for (int b = 0; b < 256; b++) {
            int low, high;
            law->interval(law->magnitude_code(uint8_t(b)), &low, &high);
            const int middle = low < 0 ? 0 : (low + high) / 2;
            codes.push_back(uint8_t(b));
            expected.push_back(int16_t((law->positive(uint8_t(b)) ? middle : -middle) * law->unit));
        }
        EXPECT_EQ(decode(law->id, 1, codes), expected);
    }
    // The well-known points.
    EXPECT_EQ(g711_alaw_decode(0xD5), 8);
    EXPECT_EQ(g711_alaw_decode(0x55), -8);
    EXPECT_EQ(g711_alaw_decode(0xAA), 32256);
    EXPECT_EQ(g711_alaw_decode(0x2A), -32256);
    EXPECT_EQ(g711_mulaw_decode(0xFF), 0);
    EXPECT_EQ(g711_mulaw_decode(0x7F), 0);
    EXPECT_EQ(g711_mulaw_decode(0x80), 32124);
    EXPECT_EQ(g711_mulaw_decode(0x00), -32124);
}

// Every 16-bit sample, truncated to the law's width, goes to the code whose
// interval holds its magnitude; a negative value's magnitude is its one's
// complement, so the code of ~x differs from that of x only in the sign bit.
TEST(PcmCodecs, G711EncodesEverySampleIntoTheIntervalHoldingIt) {
    const Samples all = every_sample();
    for (const Law *law : {&kALaw, &kMuLaw}) {
        SCOPED_TRACE(decoder_for(law->id)->name);
        const int shift = law->unit == 8 ? 3 : 2;
        const Bytes codes = encode(law->id, 1, all);
        ASSERT_EQ(codes.size(), all.size());
        int wrong = 0;
        for (size_t i = 0; i < all.size() && wrong < 10; i++) {
            const int v = all[i] >> shift;
            const int magnitude = std::min(v >= 0 ? v : -v - 1, law->largest);
            int low, high;
            law->interval(law->magnitude_code(codes[i]), &low, &high);
            if (magnitude < low || magnitude >= high || law->positive(codes[i]) != (v >= 0)) {
                ADD_FAILURE() << all[i] << " coded as " << int(codes[i]);
                wrong++;
            }
        }
    }
    EXPECT_EQ(g711_alaw_encode(8), 0xD5);
    EXPECT_EQ(g711_mulaw_encode(0), 0xFF);
    EXPECT_EQ(g711_mulaw_encode(-32124), 0x00);
    EXPECT_EQ(g711_mulaw_encode(-32768), 0x00);
    EXPECT_EQ(g711_alaw_encode(32767), 0xAA);
}

// A packet's last partial frame is consumed in a call of its own that gives
// no samples, so the caller's loop moves on.
TEST(PcmCodecs, PartialFramesAreConsumedWithoutOutput) {
    struct Case {
        int32_t id;
        int channels;
        int packet_size;
        int first_used;  // whole frames
    };
    const Case cases[] = {
        {CodecIdentifier::Pcm16Le, 2, 9, 8},       {CodecIdentifier::Pcm24Be, 1, 7, 6},
        {CodecIdentifier::PcmMuLaw, 3, 7, 6},      {CodecIdentifier::PcmU32Be, 2, 15, 8},
        {CodecIdentifier::PcmDcinema24, 6, 17, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(decoder_for(c.id)->name);
        Session s(decoder_for(c.id), c.channels);
        ASSERT_EQ(s.open_result(), 0);
        const std::unique_ptr<uint8_t[]> packet(new uint8_t[size_t(c.packet_size)]());
        Samples out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2, 0x5555);
        const int sample_bytes = codec_id_get_sample_bits(c.id) / 8;
        int at = 0;
        if (c.first_used > 0) {
            int size = CODEC_MIN_AUDIO_OUTPUT_SIZE;
            EXPECT_EQ(codec_session_decode_audio(s.get(), out.data(), &size, packet.get(), c.packet_size),
                      c.first_used);
            EXPECT_EQ(size, c.first_used / sample_bytes * 2);
            at = c.first_used;
        }
        int size = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        EXPECT_EQ(codec_session_decode_audio(s.get(), out.data(), &size, packet.get() + at, c.packet_size - at),
                  c.packet_size - at);
        EXPECT_EQ(size, 0);
    }
}

// The codec itself never writes past the room it is given, whatever the caller
// checked before; it decodes the frames that fit and reports what they used.
TEST(PcmCodecs, DecoderKeepsToTheRoom) {
    struct Case {
        int32_t id;
        int channels;
        int room;
        int used;  // -1: refused
        int produced;
    };
    const Case cases[] = {
        {CodecIdentifier::Pcm8Unsigned, 2, 13, 6, 12}, {CodecIdentifier::PcmALaw, 1, 7, 3, 6},
        {CodecIdentifier::Pcm16Be, 2, 8, 8, 8},        {CodecIdentifier::Pcm32Le, 1, 2, 4, 2},
        {CodecIdentifier::Pcm24Le, 2, 3, -1, 0},       {CodecIdentifier::Pcm16Le, 1, 0, -1, 0},
        {CodecIdentifier::Pcm16Le, 1, -4, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(decoder_for(c.id)->name);
        Session s(decoder_for(c.id), c.channels);
        ASSERT_EQ(s.open_result(), 0);
        const int packet_size = 10 * c.channels * codec_id_get_sample_bits(c.id) / 8;
        const Bytes packet(size_t(packet_size), 0x11);
        Samples out(64, 0x5555);
        int size = c.room;
        const int used = s.get()->codec->decode(s.get(), out.data(), &size, packet.data(), packet_size);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(size, c.produced);
        for (size_t i = size_t(c.produced / 2); i < out.size(); i++)
            ASSERT_EQ(out[i], 0x5555) << "written past the room at sample " << i;
    }
}

TEST(PcmCodecs, EncoderWritesWholeFramesThatFit) {
    Session s(encoder_for(CodecIdentifier::Pcm16Le), 2);
    ASSERT_EQ(s.open_result(), 0);
    const Samples in = {1, 2, 3, 4, 5, 6};
    Bytes out(12, 0xEE);
    EXPECT_EQ(codec_session_encode_audio(s.get(), out.data(), 10, in.data()), 8);
    EXPECT_EQ(out, (Bytes{1, 0, 2, 0, 3, 0, 4, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(codec_session_encode_audio(s.get(), out.data(), 3, in.data()), 0);
    // No samples: nothing held back, nothing to drain.
    EXPECT_EQ(codec_session_encode_audio(s.get(), out.data(), 12, nullptr), 0);
}

// A caller that asks for frames of a fixed size gets exactly those.
TEST(PcmCodecs, EncoderHonoursAFrameSizeAboveOne) {
    Session s(encoder_for(CodecIdentifier::Pcm24Be), 1);
    ASSERT_EQ(s.open_result(), 0);
    s.get()->samples_per_frame = 2;
    const Samples in = {0x0102, 0x0304};
    Bytes out(16, 0xEE);
    EXPECT_EQ(codec_session_encode_audio(s.get(), out.data(), 16, in.data()), 6);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{1, 2, 0, 3, 4, 0, 0xEE}));
    EXPECT_LT(codec_session_encode_audio(s.get(), out.data(), 5, in.data()), 0);
}

TEST(PcmCodecs, EncoderSessionDescribesTheCoding) {
    struct Case {
        int32_t id;
        int channels;
        int block_align;
        int bits;
    };
    const Case cases[] = {
        {CodecIdentifier::Pcm16Le, 2, 4, 16},       {CodecIdentifier::PcmALaw, 1, 1, 8},
        {CodecIdentifier::PcmU32Be, 3, 12, 32},     {CodecIdentifier::Pcm24Le, 2, 6, 24},
        {CodecIdentifier::PcmDcinema24, 6, 18, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(encoder_for(c.id)->name);
        Session s(encoder_for(c.id), c.channels);
        ASSERT_EQ(s.open_result(), 0);
        EXPECT_EQ(s.get()->samples_per_frame, 1);
        EXPECT_EQ(s.get()->block_align, c.block_align);
        EXPECT_EQ(s.get()->bits_per_sample, c.bits);
        EXPECT_EQ(s.get()->sample_kind, SampleKind::S16);
        ASSERT_NE(s.get()->coded_picture, nullptr);
        EXPECT_TRUE(s.get()->coded_picture->is_key);
        Session d(decoder_for(c.id), c.channels);
        ASSERT_EQ(d.open_result(), 0);
        EXPECT_EQ(d.get()->sample_kind, SampleKind::S16);
    }
}

TEST(PcmCodecs, ChannelCountsOutOfRangeAreRefusedAtOpen) {
    struct Case {
        int channels;
        bool opens;
    };
    const Case cases[] = {{0, false}, {-1, false}, {PCM_MAX_CHANNELS + 1, false}, {1, true}, {PCM_MAX_CHANNELS, true}};
    for (int i = 0; i < PCM_CODEC_COUNT; i++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(pcm_decoders[i].name) + " with " + std::to_string(c.channels));
            for (const Codec *codec : {&pcm_decoders[i], &pcm_encoders[i]}) {
                Session s(codec, c.channels);
                EXPECT_EQ(s.open_result() == 0, c.opens);
                EXPECT_EQ(s.get()->codec != nullptr, c.opens);
            }
        }
    }
}

// With the most channels, one frame fills the smallest room exactly.
TEST(PcmCodecs, MostChannelsFitTheSmallestRoom) {
    Session s(decoder_for(CodecIdentifier::Pcm24Le), PCM_MAX_CHANNELS);
    ASSERT_EQ(s.open_result(), 0);
    const Bytes packet(size_t(PCM_MAX_CHANNELS) * 3, 0);
    Samples out(PCM_MAX_CHANNELS);
    int size = CODEC_MIN_AUDIO_OUTPUT_SIZE;
    EXPECT_EQ(s.get()->codec->decode(s.get(), out.data(), &size, packet.data(), int(packet.size())),
              int(packet.size()));
    EXPECT_EQ(size, CODEC_MIN_AUDIO_OUTPUT_SIZE);
}

// sox, an independent implementation of these layouts, where it is installed.
class SoxCrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::have_program("sox")) GTEST_SKIP() << "sox is not installed";
        dir_ = test_support::make_temp_dir("pcm_test");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { test_support::remove_tree(dir_); }

    // Runs sox from the bytes in to the bytes returned; the two format
    // descriptions are sox's raw-file options.
    Bytes sox(const Bytes &in, const std::string &from, const std::string &to) {
        const std::string in_path = dir_ + "/in.raw", out_path = dir_ + "/out.raw";
        test_support::write_file(in_path, in);
        const std::string command = "sox -D -t raw -r 8000 -c 1 " + from + " '" + in_path + "' -t raw " + to + " '" +
                                    out_path + "' 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return test_support::read_file(out_path);
    }

    std::string dir_;
};

Bytes little_endian(const Samples &samples) {
    Bytes bytes;
    for (int16_t s : samples) {
        bytes.push_back(uint8_t(s & 0xFF));
        bytes.push_back(uint8_t(uint16_t(s) >> 8));
    }
    return bytes;
}

constexpr const char *kSoxS16 = "-e signed -b 16 -L";

// sox widens 16-bit samples exactly and narrows to 8 bits by rounding, so the
// 8-bit kinds are compared on samples that need no rounding.
TEST_F(SoxCrossCheck, LinearLayoutsMatch) {
    struct Case {
        int32_t id;
        const char *format;
        int every;  // compare every n-th sample
    };
    const Case cases[] = {
        {CodecIdentifier::Pcm16Be, "-e signed -b 16 -B", 1},
        {CodecIdentifier::PcmU16Le, "-e unsigned -b 16 -L", 1},
        {CodecIdentifier::PcmU16Be, "-e unsigned -b 16 -B", 1},
        {CodecIdentifier::Pcm8Signed, "-e signed -b 8", 256},
        {CodecIdentifier::Pcm8Unsigned, "-e unsigned -b 8", 256},
        {CodecIdentifier::Pcm32Le, "-e signed -b 32 -L", 1},
        {CodecIdentifier::Pcm32Be, "-e signed -b 32 -B", 1},
        {CodecIdentifier::PcmU32Le, "-e unsigned -b 32 -L", 1},
        {CodecIdentifier::PcmU32Be, "-e unsigned -b 32 -B", 1},
        {CodecIdentifier::Pcm24Le, "-e signed -b 24 -L", 1},
        {CodecIdentifier::Pcm24Be, "-e signed -b 24 -B", 1},
        {CodecIdentifier::PcmU24Le, "-e unsigned -b 24 -L", 1},
        {CodecIdentifier::PcmU24Be, "-e unsigned -b 24 -B", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(decoder_for(c.id)->name);
        Samples in;
        for (int v = -32768; v <= 32767; v += c.every) in.push_back(int16_t(v));
        const Bytes theirs = sox(little_endian(in), kSoxS16, c.format);
        EXPECT_EQ(encode(c.id, 1, in), theirs);
        EXPECT_EQ(decode(c.id, 1, theirs), in);
    }
}

TEST_F(SoxCrossCheck, G711TablesMatch) {
    Bytes codes;
    for (int b = 0; b < 256; b++) codes.push_back(uint8_t(b));
    const struct {
        int32_t id;
        const char *format;
    } laws[] = {{CodecIdentifier::PcmALaw, "-e a-law"}, {CodecIdentifier::PcmMuLaw, "-e u-law"}};
    for (const auto &law : laws) {
        SCOPED_TRACE(decoder_for(law.id)->name);
        EXPECT_EQ(little_endian(decode(law.id, 1, codes)), sox(codes, law.format, kSoxS16));
    }
}

// sox rounds samples to the law's width where we truncate, and takes the
// negation of a negative mu-law value where we take the one's complement.
// Both agree on A-law samples that are multiples of 8, on non-negative mu-law
// samples that are multiples of 4 and on negative ones just below such a
// multiple; there the codes must decode alike (sox codes -1 as +0, we as -0).
TEST_F(SoxCrossCheck, G711CodesMatchWhereTheRoundingsAgree) {
    const Samples all = every_sample();
    const Bytes ours_a = encode(CodecIdentifier::PcmALaw, 1, all);
    const Bytes ours_u = encode(CodecIdentifier::PcmMuLaw, 1, all);
    const Bytes theirs_a = sox(little_endian(all), kSoxS16, "-e a-law");
    const Bytes theirs_u = sox(little_endian(all), kSoxS16, "-e u-law");
    ASSERT_EQ(theirs_a.size(), all.size());
    ASSERT_EQ(theirs_u.size(), all.size());
    int compared_a = 0, compared_u = 0;
    for (size_t i = 0; i < all.size(); i++) {
        const int v = all[i];
        if (v % 8 == 0) {
            EXPECT_EQ(ours_a[i], theirs_a[i]) << v;
            compared_a++;
        }
        if ((v >= 0 && v % 4 == 0) || (v < 0 && (v + 1) % 4 == 0)) {
            EXPECT_EQ(g711_mulaw_decode(ours_u[i]), g711_mulaw_decode(theirs_u[i])) << v;
            compared_u++;
        }
    }
    EXPECT_EQ(compared_a, 8192);
    EXPECT_EQ(compared_u, 16384);
}

}  // namespace
