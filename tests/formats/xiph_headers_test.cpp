// The Vorbis and Theora header packets in both forms extra data carries
// them: Xiph-laced behind a count byte, or each behind a 16-bit size.
#include <gtest/gtest.h>

#include <vector>

#include "formats/xiph_headers.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

Packets theora_headers() {
    std::vector<uint8_t> id(42, 0x11), comment(300, 0x22), setup(2000, 0x33);
    id[0] = 0x80;
    comment[0] = 0x81;
    setup[0] = 0x82;
    return {id, comment, setup};
}

TEST(XiphHeaders, LacingGivesSizesInRunsOf255) {
    const std::vector<uint8_t> laced = xiph_headers_lace(theora_headers());
    // Count less one, 42, then 300 = 255 + 45, then the three packets.
    ASSERT_EQ(laced.size(), 4u + 42 + 300 + 2000);
    EXPECT_EQ(laced[0], 2);
    EXPECT_EQ(laced[1], 42);
    EXPECT_EQ(laced[2], 255);
    EXPECT_EQ(laced[3], 45);
    EXPECT_EQ(laced[4], 0x80);
    EXPECT_EQ(laced[4 + 42], 0x81);
    EXPECT_EQ(laced[4 + 42 + 300], 0x82);
    EXPECT_TRUE(xiph_headers_lace({}).empty());
}

TEST(XiphHeaders, EitherFormSplitsIntoThePackets) {
    const Packets headers = theora_headers();
    const std::vector<uint8_t> laced = xiph_headers_lace(headers);
    std::vector<uint8_t> sized;
    for (const std::vector<uint8_t> &p : headers) {
        sized.push_back(uint8_t(p.size() >> 8));
        sized.push_back(uint8_t(p.size()));
        sized.insert(sized.end(), p.begin(), p.end());
    }
    Packets out;
    ASSERT_TRUE(xiph_headers_split(laced.data(), int(laced.size()), 0x80, out));
    EXPECT_TRUE(out == headers);
    ASSERT_TRUE(xiph_headers_split(sized.data(), int(sized.size()), 0x80, out));
    EXPECT_TRUE(out == headers);
    // The identification header's type must lead; cut or empty data holds no headers.
    EXPECT_FALSE(xiph_headers_split(laced.data(), int(laced.size()), 0x01, out));
    EXPECT_FALSE(xiph_headers_split(sized.data(), int(sized.size()) - 1, 0x80, out));
    EXPECT_FALSE(xiph_headers_split(laced.data(), 3, 0x80, out));
    EXPECT_FALSE(xiph_headers_split(nullptr, 0, 0x80, out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
