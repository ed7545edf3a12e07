/*
 * Expands a frame number directive in a file name pattern into a buffer of fixed size and compares
 * the text with literal results, with snprintf and with guard bytes around the buffer. A pattern
 * must hold exactly one number directive, and a number that does not fit is an error, while
 * literal text that does not fit is dropped.
 */
#include "container/frame_number.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

TEST(FrameNumberTest, Expand) {
    const struct {
        const char *pattern;
        int number;
        int result;
        // Null where the expansion fails: the text is then left open, but the buffer must still
        // hold a terminated string.
        const char *text;
    } cases[] = {
        {"img%05d.png", 1, 0, "img00001.png"},
        {"img%d.png", 42, 0, "img42.png"},
        {"%d", 0, 0, "0"},
        {"%2d", 12345, 0, "12345"},  // the width is a minimum
        {"a%%b%03d", 7, 0, "a%b007"},
        {"%03d", -5, 0, "-05"},
        {"%d", -2147483647 - 1, 0, "-2147483648"},
        {"%d%d", 1, -1, nullptr},
        {"img%d_%05d.png", 1, -1, nullptr},
        {"100%%", 1, -1, nullptr},  // no number directive
        {"plain.png", 1, -1, nullptr},
        {"%x", 1, -1, nullptr},
        {"%5", 1, -1, nullptr},
        {"abc%", 1, -1, nullptr},
        {"%99999999999999999999d", 1, -1, nullptr},  // absurd width, no overflow
    };
    for (const auto &c : cases) {
        char buffer[64];
        EXPECT_EQ(file_name_expand_frame_number(buffer, sizeof buffer, c.pattern, c.number), c.result) << c.pattern;
        if (c.text) {
            EXPECT_STREQ(buffer, c.text) << c.pattern;
        }
        EXPECT_LT(strlen(buffer), sizeof buffer) << c.pattern;
    }
}

TEST(FrameNumberTest, PaddingMatchesPrintf) {
    for (int width = 0; width <= 12; ++width) {
        for (int number : {0, 1, 9, 10, -1, -12, 123456, -2147483647, 2147483647}) {
            char pattern[16], expected[64], buffer[64];
            snprintf(pattern, sizeof pattern, "f%%%dd.x", width);
            // The pattern has a plain width and the expected text a zero flag, because the
            // expansion pads with zeros either way. Width 5 gives the pattern "f%5d.x", and -12
            // becomes "f-0012.x", the sign counting towards the width.
            snprintf(expected, sizeof expected, "f%0*d.x", width, number);
            ASSERT_EQ(file_name_expand_frame_number(buffer, sizeof buffer, pattern, number), 0) << pattern;
            EXPECT_STREQ(buffer, expected) << pattern << " " << number;
        }
    }
}

// The buffer sits between guard bytes: nothing may be written outside it.
struct Guarded {
    char bytes[64];
    Guarded() { memset(bytes, 'G', sizeof bytes); }
    char *buffer() { return bytes + 16; }
    // The size is the one given to the expansion. Bytes inside it may hold anything, while the 16
    // before it and all those behind it up to 64 must still be 'G'.
    bool guards_intact(int size) const {
        for (int i = 0; i < 16; ++i)
            if (bytes[i] != 'G') return false;
        for (int i = 16 + size; i < 64; ++i)
            if (bytes[i] != 'G') return false;
        return true;
    }
};

TEST(FrameNumberTest, NeverWritesPastTheBuffer) {
    // The terminator takes one byte of the size. "img" and "00001" need 8 characters, so size 8
    // fails and size 9 just fits. On failure the literals already written stay, terminated, and no
    // part of the number appears.
    const struct {
        const char *pattern;
        int number;
        int size;
        int result;
        const char *text;
    } cases[] = {
        {"img%05d.png", 1, 8, -1, "img"},      // the number does not fit: fail
        {"img%05d.png", 1, 9, 0, "img00001"},  // the number fits, the rest is dropped
        {"img%05d.png", 1, 10, 0, "img00001."},
        {"abcdefghij%d", 1, 5, -1, "abcd"},  // literals dropped, then no room for the number
        {"%d", 1234, 4, -1, ""},
        {"%d", 123, 4, 0, "123"},
        {"%30d", 1, 16, -1, ""},
        {"%%%%%%%%%d", 1, 3, -1, "%%"},
        {"x%d", 1, 1, -1, ""},
    };
    for (const auto &c : cases) {
        Guarded g;
        EXPECT_EQ(file_name_expand_frame_number(g.buffer(), c.size, c.pattern, c.number), c.result)
            << c.pattern << " size " << c.size;
        EXPECT_STREQ(g.buffer(), c.text) << c.pattern << " size " << c.size;
        EXPECT_TRUE(g.guards_intact(c.size)) << c.pattern << " size " << c.size;
    }
    Guarded g;
    // Size 0 leaves no room even for a terminator, so no text is compared and all 64 bytes must be
    // unchanged.
    EXPECT_EQ(file_name_expand_frame_number(g.buffer(), 0, "%d", 1), -1);
    EXPECT_TRUE(g.guards_intact(0));
}

TEST(FrameNumberTest, TestFrameNumber) {
    EXPECT_EQ(file_name_test_frame_number("img%03d.png"), 1);
    EXPECT_EQ(file_name_test_frame_number("img.png"), 0);
    EXPECT_EQ(file_name_test_frame_number("img%d%d.png"), 0);
    EXPECT_EQ(file_name_test_frame_number(nullptr), 0);
    EXPECT_EQ(file_name_test_frame_number(""), 0);
}

}  // namespace
