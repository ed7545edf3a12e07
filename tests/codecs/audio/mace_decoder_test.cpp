// MACE 3:1 and 6:1: packets whose samples are worked out by hand from the
// published decoding rules and the first rows of the level tables, packet
// independence, saturation, and packets that do not fit their room or end
// inside a unit.
#include "codecs/audio/mace_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

class Decoder {
public:
    Decoder(const Codec *codec, int channels) {
        codec_layer_register_all();
        s_ = codec_session_alloc_for_type(MediaType::Audio);
        s_->channels = channels;
        open_result_ = codec_session_open(s_, codec);
    }
    ~Decoder() {
        codec_session_close(s_);
        memory_free(s_);
    }
    int open_result() const { return open_result_; }
    // Result and bytes reported; out gets the samples (a canary-filled buffer).
    std::pair<int, int> decode(const Bytes &packet, Samples *out, int room = CODEC_MIN_AUDIO_OUTPUT_SIZE) {
        Bytes padded = packet;
        padded.resize(packet.size() + 8);
        out->assign((size_t)room / 2 + 16, 0x7A7A);
        int produced = room;
        const int used = codec_session_decode_audio(s_, out->data(), &produced, padded.data(), (int)packet.size());
        return {used, produced};
    }
    Samples decode(const Bytes &packet) {
        Samples out;
        auto [used, produced] = decode(packet, &out);
        EXPECT_EQ(used, (int)packet.size());
        // Nothing is written past what is reported.
        EXPECT_EQ(out[(size_t)std::max(produced, 0) / 2], 0x7A7A);
        out.resize((size_t)std::max(produced, 0) / 2);
        return out;
    }

private:
    CodecSession *s_ = nullptr;
    int open_result_ = -1;
};

struct StatedCase {
    const char *name;
    const Codec *codec;
    int channels;
    Bytes packet;
    Samples expected;
};

void PrintTo(const StatedCase &c, std::ostream *os) { *os << c.name; }

// Worked by hand: 3:1 code 0 from a reset state gives the first row's
// smallest level (37; the 2-bit code 0 gives 64), each output leaves 7/8 of
// itself as the next level; code 7 mirrors code 0 as -1 - 37. Code 3 moves
// the index by 222 to row 13 (2-bit level 114), then by -24 to row 12 (63).
// 6:1 halves each level and smooths between the last two halves.
const StatedCase stated_cases[] = {
    {"mace3_zero_codes", &mace3_decoder, 1, {0x00, 0x00}, {37, 97, 122, 144, 190, 204}},
    {"mace3_mirrored_codes", &mace3_decoder, 1, {0xFF, 0xFF}, {-38, -98, -123, -145, -191, -205}},
    {"mace3_index_moves_rows", &mace3_decoder, 1, {0x03, 0x00}, {330, 403, 416, 424, 471, 466}},
    {"mace3_stereo", &mace3_decoder, 2, {0x00, 0x00, 0xFF, 0xFF},
     {37, -38, 97, -98, 122, -123, 144, -145, 190, -191, 204, -205}},
    {"mace6_zero_code", &mace6_decoder, 1, {0x00}, {5, 13, 26, 42, 51, 50}},
    {"mace6_stereo", &mace6_decoder, 2, {0x00, 0xFF}, {5, -4, 13, -15, 26, -27, 42, -44, 51, -52, 50, -53}},
};

class MaceStated : public ::testing::TestWithParam<StatedCase> {};

TEST_P(MaceStated, GivesTheSamplesWorkedOutByHand) {
    const StatedCase &c = GetParam();
    Decoder dec(c.codec, c.channels);
    ASSERT_EQ(dec.open_result(), 0);
    EXPECT_EQ(dec.decode(c.packet), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Packets, MaceStated, ::testing::ValuesIn(stated_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Mace, PacketsDecodeAloneWhateverCameBefore) {
    std::mt19937 rng(5);
    Bytes a(64), b(64);
    for (auto &x : a) x = (uint8_t)rng();
    for (auto &x : b) x = (uint8_t)rng();
    for (const Codec *codec : {&mace3_decoder, &mace6_decoder}) {
        Decoder dec(codec, 2);
        const Samples first = dec.decode(a);
        dec.decode(b);
        EXPECT_EQ(dec.decode(a), first) << codec->name;
        EXPECT_EQ(first.size(), codec == &mace3_decoder ? 64u * 3 : 64u * 6);
    }
}

// The largest positive codes drive 3:1 into saturation: the output pins at
// 32767 and the level restarts at 0x7000, so the next sample drops below it.
TEST(Mace, LargestStepsSaturateAtTheTop) {
    Decoder dec(&mace3_decoder, 1);
    const Samples out = dec.decode(Bytes(200, 0x6B));  // codes 3, 1, 3
    ASSERT_EQ(out.size(), 600u);
    const auto pinned = std::count(out.begin(), out.end(), 32767);
    EXPECT_GT(pinned, 10);
    EXPECT_LT(pinned, (long)out.size());
    for (int16_t v : out) EXPECT_GT(v, 0);
}

TEST(Mace, MoreThanTwoChannelsDoNotOpen) {
    Decoder dec(&mace3_decoder, 3);
    EXPECT_LT(dec.open_result(), 0);
    Decoder none(&mace6_decoder, 0);
    EXPECT_LT(none.open_result(), 0);
}

// Packets that end inside a unit report only the samples written (the rest
// would be whatever the caller's buffer held).
TEST(Mace, PartUnitsAtThePacketEndAreNotReported) {
    struct Case {
        const Codec *codec;
        int channels;
        size_t bytes;
        size_t samples;
    } cases[] = {
        {&mace3_decoder, 1, 3, 6},
        {&mace3_decoder, 2, 6, 12},
        {&mace3_decoder, 2, 3, 0},
        {&mace6_decoder, 2, 3, 12},
        {&mace6_decoder, 2, 1, 0},
    };
    for (const Case &c : cases) {
        Decoder dec(c.codec, c.channels);
        EXPECT_EQ(dec.decode(Bytes(c.bytes, 0x5A)).size(), c.samples) << c.codec->name << " " << c.bytes;
    }
}

// Output grows 12 times over the input for 6:1: a packet whose samples
// exceed the room is refused without writing past it.
TEST(Mace, PacketLargerThanTheOutputRoomIsRefused) {
    Decoder dec(&mace6_decoder, 1);
    Samples out;
    auto [used, produced] = dec.decode(Bytes(100000, 0x11), &out);
    EXPECT_LT(used, 0);
    EXPECT_EQ(produced, 0);
    EXPECT_EQ(out[CODEC_MIN_AUDIO_OUTPUT_SIZE / 2], 0x7A7A);
    Decoder three(&mace3_decoder, 2);
    auto [used3, produced3] = three.decode(Bytes(64004, 0x11), &out);
    EXPECT_LT(used3, 0);
    EXPECT_EQ(produced3, 0);
    EXPECT_EQ(out[CODEC_MIN_AUDIO_OUTPUT_SIZE / 2], 0x7A7A);
}

}  // namespace
