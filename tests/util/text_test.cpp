/*
 * Checks prefix matching and the bounded copy and append. Both bounded functions terminate what
 * they write within the given size and return the length the full result would need. A return
 * value not below the size therefore means that text was cut.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Matching is case-sensitive, an empty prefix matches, and rest is optional. It is set only on a
// match, so after a failure it keeps its old value.
TEST(TextTest, HasPrefix) {
    const char *rest = nullptr;
    EXPECT_EQ(text_has_prefix("file:name.avi", "file:", &rest), 1);
    EXPECT_STREQ(rest, "name.avi");
    EXPECT_EQ(text_has_prefix("pipe:", "pipe:", &rest), 1);
    EXPECT_STREQ(rest, "");
    EXPECT_EQ(text_has_prefix("abc", "", nullptr), 1);
    rest = "unchanged";
    EXPECT_EQ(text_has_prefix("fil", "file:", &rest), 0);
    EXPECT_STREQ(rest, "unchanged");
    EXPECT_EQ(text_has_prefix("File:", "file:", nullptr), 0);
}

TEST(TextTest, CopyBoundedCutsAndTerminates) {
    struct Case {
        const char *src;
        size_t size;
        const char *expected;
    } cases[] = {{"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"}, {"hello", 1, ""}, {"", 4, ""}};
    for (const Case &c : cases) {
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(text_copy_bounded(buffer, c.src, c.size), strlen(c.src));
        EXPECT_STREQ(buffer, c.expected) << c.src << " in " << c.size;
        // The byte just after the permitted size still holds the filler if the bound was
        // respected.
        EXPECT_EQ(buffer[c.size], 'x') << "wrote past the buffer";
    }
    char untouched[2] = {'x', 'x'};
    EXPECT_EQ(text_copy_bounded(untouched, "abc", 0), 3u);
    EXPECT_EQ(untouched[0], 'x');
}

TEST(TextTest, AppendBoundedCutsAndTerminates) {
    struct Case {
        const char *start, *src;
        size_t size;
        const char *expected;
        size_t result;
    } cases[] = {
        {"ab", "cd", 10, "abcd", 4}, {"ab", "cd", 5, "abcd", 4}, {"ab", "cd", 4, "abc", 4},
        {"ab", "cd", 3, "ab", 4},    {"", "xyz", 2, "x", 3},
    };
    for (const Case &c : cases) {
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        strcpy(buffer, c.start);
        EXPECT_EQ(text_append_bounded(buffer, c.src, c.size), c.result);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.size], 'x') << "wrote past the buffer";
    }
    // No terminator within size: left alone, nothing read past it.
    char full[4] = {'a', 'b', 'c', 'd'};
    // With no terminator found, the existing length counts as the whole size, so the result is 4 +
    // 2 = 6.
    EXPECT_EQ(text_append_bounded(full, "ef", 4), 6u);
    EXPECT_EQ(std::string(full, 4), "abcd");
}

}  // namespace
