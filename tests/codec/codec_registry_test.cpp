/*
 * Checks the codec registry and the shared tables of the codec layer. Eight fake descriptors join
 * the list behind the layer's raw video codecs, once per process, and the fixture's tests then
 * walk that list or look codecs up by identifier and by name. The order of the fakes matters,
 * because a lookup is expected to return the first match in the wanted direction. The table tests
 * use no fixture; they call codec_layer_init_tables themselves and compare pointers and known
 * entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/raw_video.h"
#include "codecs/codec_list.h"
#include "dsp/dsp_tables.h"
#include "util/crc.h"

namespace {

// The stubs only supply non-null pointers: which of decode and encode is set is what makes a fake
// a decoder or an encoder.
int fake_decode(CodecSession *, void *, int *, const uint8_t *, int) { return 0; }
int fake_encode(CodecSession *, uint8_t *, int, const void *) { return 0; }

// Identifiers no real codec uses.
constexpr int32_t kEncoderFirstId = 0x7F000001;
constexpr int32_t kDecoderFirstId = 0x7F000002;
constexpr int32_t kTwoDecodersId = 0x7F000003;
constexpr int32_t kUnservedId = 0x7F0000FF;

// Value-initialisation leaves the other callback and the next link null, so a fake serves exactly
// one direction and starts out unlinked.
Codec make_codec(const char *name, int32_t id, bool decoder) {
    Codec c{};
    c.name = name;
    c.media_type = MediaType::Video;
    c.id = id;
    if (decoder)
        c.decode = fake_decode;
    else
        c.encode = fake_encode;
    return c;
}

// These objects have static storage because the list links the descriptors themselves through
// next; a local one would leave a dangling link after its test.
Codec encoder_first_enc = make_codec("test-ef-enc", kEncoderFirstId, false);
Codec encoder_first_dec = make_codec("test-ef-dec", kEncoderFirstId, true);
Codec decoder_first_dec = make_codec("test-df-dec", kDecoderFirstId, true);
Codec decoder_first_enc = make_codec("test-df-enc", kDecoderFirstId, false);
Codec two_decoders_a = make_codec("test-two-a", kTwoDecodersId, true);
Codec two_decoders_b = make_codec("test-two-b", kTwoDecodersId, true);
// Same name as a decoder, but an encoder: name lookups must tell them apart.
Codec shared_name_enc = make_codec("test-shared", kUnservedId - 1, false);
// The shared pair takes 0x7F0000FE and 0x7F0000FD, so kUnservedId itself, 0x7F0000FF, stays
// without a codec for the identifier test.
Codec shared_name_dec = make_codec("test-shared", kUnservedId - 2, true);

// Array order is registration order, and the tests depend on it: two_decoders_a must come before
// two_decoders_b to win their common identifier.
Codec *const fakes[] = {&encoder_first_enc, &encoder_first_dec, &decoder_first_dec, &decoder_first_enc,
                        &two_decoders_a,    &two_decoders_b,    &shared_name_enc,   &shared_name_dec};

// The size limit ends the walk even if a bad link turns the list into a loop, so the test fails
// instead of hanging.
std::vector<Codec *> registry_list() {
    std::vector<Codec *> list;
    for (Codec *c = codec_registry_head(); c && list.size() < 10000; c = c->next) list.push_back(c);
    return list;
}

class CodecRegistry : public ::testing::Test {
protected:
    // The registry is process-wide and a descriptor may join it only once.
    static void SetUpTestSuite() {
        // The suite setup can run again in one process, for instance when the tests are repeated,
        // and the static flag then keeps the fakes from being linked a second time.
        static bool added = false;
        // Runs before the fakes are added, so that raw video precedes them in the list.
        codec_layer_register_all();
        if (added) return;
        added = true;
        for (Codec *c : fakes) codec_registry_add(c);
    }
};

TEST_F(CodecRegistry, ListKeepsRegistrationOrderAndEndsAfterTheLastAdded) {
    const std::vector<Codec *> list = registry_list();
    // Two raw video codecs plus the eight fakes give a minimum of ten entries.
    ASSERT_GE(list.size(), 2u + std::size(fakes));
    // Raw video is registered by the layer, before anything added later.
    const auto at = [&](const Codec *c) { return std::find(list.begin(), list.end(), c) - list.begin(); };
    EXPECT_LT(at(&raw_video_decoder), at(&raw_video_encoder));
    EXPECT_LT(at(&raw_video_encoder), at(fakes[0]));
    // Each fake must sit directly behind the previous one, which shows that adding appends at the
    // tail and puts nothing in between.
    for (size_t i = 1; i < std::size(fakes); i++) EXPECT_EQ(at(fakes[i]), at(fakes[i - 1]) + 1);
    EXPECT_EQ(list.back()->next, nullptr);
}

std::vector<Parser *> parser_list() {
    std::vector<Parser *> list;
    for (Parser *p = parser_list_head(); p && list.size() < 1000; p = p->next) list.push_back(p);
    return list;
}

// The fixture has already registered the layer, so the call here is a repeat. Comparing vectors of
// pointers catches added, dropped and reordered entries alike.
TEST_F(CodecRegistry, SecondRegistrationChangesNothing) {
    const std::vector<Codec *> before = registry_list();
    const std::vector<Parser *> parsers_before = parser_list();
    codec_layer_register_all();
    EXPECT_EQ(registry_list(), before);
    EXPECT_EQ(parser_list(), parsers_before);
}

// Other tests of this program may have listed a parser themselves first;
// registration must neither list it twice nor loop the list.
TEST_F(CodecRegistry, ParsersAreListedOnce) {
    const std::vector<Parser *> list = parser_list();
    // A list as long as the walk's limit would mean the walk was cut off, so a shorter one proves
    // that it reached a null link.
    ASSERT_LT(list.size(), 1000u);
    EXPECT_EQ(std::count(list.begin(), list.end(), &mpeg_audio_parser), 1);
    EXPECT_EQ(std::count(list.begin(), list.end(), &ac3_parser), 1);
}

TEST_F(CodecRegistry, LookupsByIdentifier) {
    struct Case {
        int32_t id;
        const Codec *decoder;
        const Codec *encoder;
    };
    // In the first two rows one identifier has both directions, registered in opposite orders, so
    // a lookup that stopped at the first identifier match would return the wrong kind in one of
    // them.
    const Case cases[] = {
        {kEncoderFirstId, &encoder_first_dec, &encoder_first_enc},
        {kDecoderFirstId, &decoder_first_dec, &decoder_first_enc},
        {kTwoDecodersId, &two_decoders_a, nullptr},
        {kUnservedId, nullptr, nullptr},
        {CodecIdentifier::RawVideo, &raw_video_decoder, &raw_video_encoder},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(codec_registry_find_decoder(c.id), c.decoder);
        EXPECT_EQ(codec_registry_find_encoder(c.id), c.encoder);
    }
}

TEST_F(CodecRegistry, LookupsByNameAreExactAndKeepTheDirection) {
    struct Case {
        const char *name;
        const Codec *decoder;
        const Codec *encoder;
    };
    // Differences in case, a trailing space and a mere prefix must all miss. For "test-shared" the
    // encoder is listed first, so the decoder lookup has to pass over it.
    const Case cases[] = {
        {"rawvideo", &raw_video_decoder, &raw_video_encoder},
        {"RawVideo", nullptr, nullptr},
        {"rawvideo ", nullptr, nullptr},
        {"rawvide", nullptr, nullptr},
        {"test-ef-enc", nullptr, &encoder_first_enc},
        {"test-ef-dec", &encoder_first_dec, nullptr},
        {"test-shared", &shared_name_dec, &shared_name_enc},
        {"", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codec_registry_find_decoder_by_name(c.name), c.decoder);
        EXPECT_EQ(codec_registry_find_encoder_by_name(c.name), c.encoder);
    }
    EXPECT_EQ(codec_registry_find_decoder_by_name(nullptr), nullptr);
}

TEST(CodecLayerTables, SharedTablesAreBuiltOnce) {
    codec_layer_init_tables();
    // The pointers are remembered so that a second initialisation which allocated new tables would
    // show up as a changed address.
    const uint32_t *t32 = crc_table_32, *t16 = crc_table_16, *t8 = crc_table_8;
    ASSERT_NE(t32, nullptr);
    ASSERT_NE(t16, nullptr);
    ASSERT_NE(t8, nullptr);
    codec_layer_init_tables();
    EXPECT_EQ(crc_table_32, t32);
    EXPECT_EQ(crc_table_16, t16);
    EXPECT_EQ(crc_table_8, t8);

    // The clip table accepts negative indexes, so its pointer lies inside a larger array. The
    // probed ends, -1024 and 1279, reach 1024 entries beyond either side of 0..255.
    EXPECT_EQ(dsp_clip_table[-1024], 0);
    EXPECT_EQ(dsp_clip_table[-1], 0);
    EXPECT_EQ(dsp_clip_table[128], 128);
    EXPECT_EQ(dsp_clip_table[300], 255);
    EXPECT_EQ(dsp_clip_table[1279], 255);
    // The squares table is indexed by signed values too: -256 gives 65536 and 255 gives 65025.
    EXPECT_EQ(dsp_squares_table[-256], 65536);
    EXPECT_EQ(dsp_squares_table[255], 65025);
    EXPECT_EQ(dsp_inverse_zigzag_table[0], 1);  // the scan starts at the DC coefficient
}

TEST(CodecLayerTables, CrcTablesGiveTheCatalogueCheckValues) {
    codec_layer_init_tables();
    // The literal also holds a terminating zero, which the length of 9 passed below leaves out.
    const uint8_t *check = reinterpret_cast<const uint8_t *>("123456789");
    // Check values of the published CRC catalogue for "123456789":
    // CRC-32/MPEG-2 0x0376E6E7, CRC-16/UMTS 0xFEE8, CRC-8/SMBUS 0xF4. Tables
    // taken most significant bit first hold the register byte-reversed.
    EXPECT_EQ(crc_compute(crc_table_32, 0xFFFFFFFFu, check, 9), 0xE7E67603u);
    // This register starts at 0, not at all ones as in the 32-bit case. The bytes FE E8 swap to E8
    // FE, while the 8-bit result has a single byte and needs no swap.
    EXPECT_EQ(crc_compute(crc_table_16, 0, check, 9), 0xE8FEu);
    EXPECT_EQ(crc_compute(crc_table_8, 0, check, 9), 0xF4u);
}

}  // namespace
