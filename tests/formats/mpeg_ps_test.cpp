// Program stream reading and writing, and the shared PES timestamp fields.
#include <gtest/gtest.h>

#include <cstdint>

#include "formats/mpeg_pes.h"

namespace {

struct TimestampCase {
    int prefix;
    int64_t value;
    uint8_t bytes[5];
};

// Bytes worked out by hand from the field layout: prefix nibble, bits 32-30,
// marker, bits 29-15, marker, bits 14-0, marker.
const TimestampCase timestamp_cases[] = {
    {MPEG_PES_PREFIX_PTS_ONLY, 0, {0x21, 0x00, 0x01, 0x00, 0x01}},
    {MPEG_PES_PREFIX_PTS_WITH_DTS, 0x123456789LL, {0x39, 0x8D, 0x15, 0xCF, 0x13}},
    {MPEG_PES_PREFIX_DTS, 0x1FFFFFFFFLL, {0x1F, 0xFF, 0xFF, 0xFF, 0xFF}},
    {MPEG_PES_PREFIX_PTS_ONLY, 90000, {0x21, 0x00, 0x05, 0xBF, 0x21}},
};

TEST(MpegPesTimestamp, EncodesAndDecodesHandComputedFields) {
    for (const auto &c : timestamp_cases) {
        uint8_t out[5] = {};
        mpeg_pes_timestamp_encode(out, c.prefix, c.value);
        for (int i = 0; i < 5; i++) EXPECT_EQ(out[i], c.bytes[i]) << "value " << c.value << " byte " << i;
        EXPECT_EQ(mpeg_pes_timestamp_decode(c.bytes), c.value);
    }
}

TEST(MpegPesTimestamp, ValuesWrapAt33BitsAndMarkersAreIgnored) {
    uint8_t out[5];
    mpeg_pes_timestamp_encode(out, MPEG_PES_PREFIX_PTS_ONLY, (int64_t{1} << 33) + 5);
    EXPECT_EQ(mpeg_pes_timestamp_decode(out), 5);
    const uint8_t no_markers[5] = {0x20, 0x00, 0x00, 0x00, 0x0A};
    EXPECT_EQ(mpeg_pes_timestamp_decode(no_markers), 5);
}

}  // namespace
