/*
 * Checks the default Huffman tables and the routine that turns code counts into codes. The first
 * test has cjpeg write a small file and walks its segments, comparing each table found with ours.
 * The other two call the routine directly, once for the exact codes it assigns and once for the
 * counts it must refuse.
 */
#include "codecs/image/jpeg_tables.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/test_files.h"

namespace {

using test_support::ScratchDir;

// cjpeg writes the typical tables unless told to optimise them; its DHT
// segments must list exactly our defaults, in the class/index order
// DC 0, AC 0, DC 1, AC 1.
TEST(JpegTables, DefaultHuffmanTablesMatchTheOnesCjpegWrites) {
    if (!test_support::have_program("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
    ScratchDir dir("jpeg_tables");
    // A colour picture, so that the file needs the chrominance tables as well as the luminance
    // ones.
    ASSERT_TRUE(test_support::write_file(dir.file("in.ppm"), std::string("P6\n16 16\n255\n") +
                                                                  std::string(16 * 16 * 3, '\x80')));
    ASSERT_EQ(test_support::shell("cjpeg -quality 75 " + dir.file("in.ppm") + " > " + dir.file("out.jpg")), 0);
    const auto jpeg = test_support::read_file(dir.file("out.jpg"));
    ASSERT_GT(jpeg.size(), 4u);

    const JpegHuffmanSource *expected[2][2] = {{&jpeg_default_dc_luminance, &jpeg_default_dc_chrominance},
                                               {&jpeg_default_ac_luminance, &jpeg_default_ac_chrominance}};
    int seen = 0;
    // Starts after the two-byte start marker and stops at the scan header (0xDA), because the
    // coded data behind it is not divided into segments with lengths.
    for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
        // The length includes its own two bytes but not the marker, so the next segment starts at
        // i + 2 + length.
        const size_t length = (jpeg[i + 2] << 8) | jpeg[i + 3];
        ASSERT_LE(i + 2 + length, jpeg.size());
        if (jpeg[i + 1] == 0xC4) {
            // One segment may hold several tables, each of 1 + 16 + n bytes: class and index, the
            // counts, then the symbols.
            for (size_t p = i + 4; p < i + 2 + length;) {
                const int table_class = jpeg[p] >> 4, index = jpeg[p] & 15;
                ASSERT_LT(table_class, 2);
                ASSERT_LT(index, 2);
                const JpegHuffmanSource &want = *expected[table_class][index];
                int n = 0;
                for (int l = 1; l <= 16; l++) {
                    EXPECT_EQ(jpeg[p + l], want.counts[l]) << "class " << table_class << " index " << index;
                    n += jpeg[p + l];
                }
                // Has to stop the test on a mismatch, since n sets how many symbols memcmp reads.
                ASSERT_EQ(n, want.symbol_count);
                EXPECT_EQ(std::memcmp(&jpeg[p + 17], want.symbols, n), 0);
                p += 17 + n;
                seen++;
            }
        }
        i += 2 + length;
    }
    // Without this, a file in which no table was found would pass.
    EXPECT_EQ(seen, 4);
}

TEST(JpegTables, CodesFollowTheCanonicalOrder) {
    // Two codes of length 2, one of length 3: 00, 01, 100.
    const uint8_t counts[17] = {0, 0, 2, 1};
    const uint8_t symbols[3] = {7, 3, 9};
    uint8_t lengths[16] = {};
    uint16_t codes[16] = {};
    ASSERT_EQ(jpeg_huffman_codes_from_counts(lengths, codes, counts, symbols), 0);
    EXPECT_EQ(lengths[7], 2);
    EXPECT_EQ(codes[7], 0);
    EXPECT_EQ(lengths[3], 2);
    EXPECT_EQ(codes[3], 1);
    EXPECT_EQ(lengths[9], 3);
    // After 00 and 01 the next two-bit code is 10; a zero is appended to reach length 3, giving
    // 100, which is 4.
    EXPECT_EQ(codes[9], 4);
    EXPECT_EQ(lengths[0], 0);
}

// Counts are indexed by code length, with entry 0 unused. The case {0, 1, 1, 2} would assign 0,
// 10, 110 and 111, and the last is all ones.
TEST(JpegTables, TablesWhoseCodesCannotAllExistAreRefused) {
    struct Case {
        const char *name;
        uint8_t counts[17];
        int result;
    };
    const Case cases[] = {
        {"two one-bit codes take the reserved all-ones code", {0, 2}, -1},
        {"three two-bit codes leave 11 free", {0, 0, 3}, 0},
        {"four two-bit codes", {0, 0, 4}, -1},
        {"a full length then more codes", {0, 1, 1, 2}, -1},
        {"255 codes of length 1", {0, 255}, -1},
        {"no codes at all", {}, 0},
    };
    uint8_t symbols[256];
    // Symbol 0 comes first and would get the first code, so lengths[0] shows whether a refused
    // table was written.
    for (int i = 0; i < 256; i++) symbols[i] = static_cast<uint8_t>(i);
    for (const Case &c : cases) {
        uint8_t lengths[256] = {};
        uint16_t codes[256] = {};
        EXPECT_EQ(jpeg_huffman_codes_from_counts(lengths, codes, c.counts, symbols), c.result) << c.name;
        if (c.result < 0) {
            EXPECT_EQ(lengths[0], 0) << c.name << ": a refused table writes nothing";
        }
    }
}

}  // namespace
