/*
 * Checks that control bytes become four-character \xNN escapes and that the output stays within
 * its buffer. The return value is the full escaped length, even when the output is cut, so a
 * result not below the buffer size signals truncation.
 */
#include "util/text_escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(TextEscapeTest, ControlBytesBecomeHexEscapes) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain name.avi", "plain name.avi"},
        {"", ""},
        {"a\nb", "a\\x0ab"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes above 127 (UTF-8) pass
        {"back\\slash", "back\\slash"},
    };
    for (const auto &c : cases) {
        char out[64];
        size_t length = text_escape_controls(out, c.in, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(length, strlen(c.out)) << c.in;
    }
}

TEST(TextEscapeTest, CutsBeforeAnEscapeThatDoesNotFit) {
    char out[8];
    // The filler exposes writes past the given size: with size 7, out[7] must stay 'G'.
    memset(out, 'G', sizeof out);
    // "ab" + "\x1b" needs 6 bytes and the terminator: 7 fit, the next 'c' not.
    EXPECT_EQ(text_escape_controls(out,
                                   "ab\x1b"
                                   "cd",
                                   7),
              8u);
    EXPECT_STREQ(out, "ab\\x1b");
    EXPECT_EQ(out[7], 'G');

    // The full length is 2 + 4 + 2 = 8. With size 5 only two characters fit beside the terminator,
    // as the escape is never split.
    EXPECT_EQ(text_escape_controls(out,
                                   "ab\x1b"
                                   "cd",
                                   5),
              8u);
    EXPECT_STREQ(out, "ab");  // no half escape

    char untouched = 'G';
    EXPECT_EQ(text_escape_controls(&untouched, "abc", 0), 3u);
    EXPECT_EQ(untouched, 'G');
    EXPECT_EQ(text_escape_controls(out, nullptr, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

TEST(TextEscapeTest, BoundedSourceNeedsNoTerminator) {
    const char field[4] = {'e', 'n', '\x07', 'g'};
    char out[32];
    // The source has no terminator, so the count bounds the read; a zero byte before that count
    // still ends the text, as the next case shows.
    EXPECT_EQ(text_escape_controls_n(out, field, sizeof field, sizeof out), 7u);
    EXPECT_STREQ(out, "en\\x07g");
    EXPECT_EQ(text_escape_controls_n(out, "ab\0cd", 5, sizeof out), 2u);
    EXPECT_STREQ(out, "ab");
}

}  // namespace
