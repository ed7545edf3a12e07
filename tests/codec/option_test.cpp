/*
 * Checks setting, reading, listing and printing of named options on a plain struct whose fields
 * are described by the table kRows. The option calls get the record's address and reach the table
 * through the class pointer stored in it. Before each test the fixture fills the record with a
 * byte pattern, sets that pointer, applies the table defaults and empties the captured log, so a
 * test starts from known values. Messages arrive in g_log through a callback, where tests check
 * their level and text. Row positions in kRows are part of the expectations: inserting or moving a
 * row changes the indexes, the row count and the listing order used below.
 */
#include "codec/option.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/log.h"
#include "util/mathematics.h"

namespace {

// The class pointer has to stay the first member: the option calls know nothing of this struct, so
// they can only find the pointer at the start of the object. The other fields are reached by byte
// offset, which lets them move freely as long as FIELD computes the offsets.
struct TestRecord {
    const ObjectClass *object_class;
    uint32_t flags;
    int32_t count;
    int32_t wide;
    int64_t big;
    double gain;
    float level;
    const char *title;
    Ratio rate;
    int32_t mode;
    int32_t mode_shadow;
    int32_t hidden;
};

constexpr int32_t E = OptionFlag::Encoding;
constexpr int32_t D = OptionFlag::Decoding;
constexpr int32_t V = OptionFlag::Video;
constexpr int32_t A = OptionFlag::Audio;

// Constant rows have no field and carry offset 0, which is also the offset of object_class, so
// their type and not the offset marks them as having no storage.
#define FIELD(f) static_cast<int32_t>(offsetof(TestRecord, f))

// A constant keeps its value in the default column and belongs to the field row with the same
// group name. Limits are doubles, so the upper limit of big is 2^63, one more than INT64_MAX,
// because a double cannot hold INT64_MAX itself. The row with a null name ends the table.
const OptionRow kRows[] = {
    {"flags", "switches", FIELD(flags), OptionType::Flags, 5, 0, 4294967295.0, E | V, "flags"},
    {"alpha", "first bit", 0, OptionType::Constant, 0x1, 0, 0, E | V, "flags"},
    {"beta", nullptr, 0, OptionType::Constant, 0x2, 0, 0, E | V, "flags"},
    {"gamma", nullptr, 0, OptionType::Constant, 0x4, 0, 0, E | V, "flags"},
    {"top", nullptr, 0, OptionType::Constant, 2147483648.0, 0, 0, E | V, "flags"},
    {"count", "how many", FIELD(count), OptionType::Int, 3, 0, 10, E | D | A, nullptr},
    {"wide", nullptr, FIELD(wide), OptionType::Int, 0, INT_MIN, INT_MAX, E, nullptr},
    {"big", nullptr, FIELD(big), OptionType::Int64, 7, -9223372036854775808.0, 9223372036854775808.0, E, nullptr},
    {"gain", nullptr, FIELD(gain), OptionType::Double, 1.5, -100, 100, D, nullptr},
    {"level", nullptr, FIELD(level), OptionType::Float, 0.25, 0, 1, D | A, nullptr},
    {"title", "name", FIELD(title), OptionType::Text, 0, 0, 0, E, nullptr},
    {"rate", nullptr, FIELD(rate), OptionType::Ratio, 25, 0, 1000, E | V, nullptr},
    {"mode", "speed", FIELD(mode), OptionType::Int, 1, 0, 3, E | V, "mode"},
    {"slow", nullptr, 0, OptionType::Constant, 0, 0, 0, E | V, "mode"},
    {"fast", nullptr, 0, OptionType::Constant, 2, 0, 0, E | V, "mode"},
    {"turbo", nullptr, 0, OptionType::Constant, 9, 0, 0, E | V, "mode"},
    {"mode_shadow", nullptr, FIELD(mode_shadow), OptionType::Int, 1, 0, 9, V, "mode"},
    {"lonely", nullptr, 0, OptionType::Constant, 1, 0, 0, E, "nobody"},
    {"hidden", "not listed", FIELD(hidden), OptionType::Int, 4, 0, 9, V, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};

const ObjectClass kTestClass = {"TestRecord", nullptr, kRows};

// Holds just the end marker, so a walk stops before its first row.
const OptionRow kNoRows[] = {{nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr}};
const ObjectClass kEmptyClass = {"Empty", nullptr, kNoRows};

// Global because the log callback is a plain function with no pointer to the fixture.
std::vector<std::pair<int, std::string>> g_log;

// Formats at once, since the argument list is valid only during the call. Text beyond 1023
// characters is cut.
void capture(const void *, int level, const char *format, va_list args) {
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    g_log.emplace_back(level, line);
}

class OptionTest : public ::testing::Test {
protected:
    // The order matters. The pattern goes in first, as it would overwrite the class pointer; the
    // callback and Debug level are set before the defaults are applied; and the second clear drops
    // the messages which that step logs, so tests see only their own.
    void SetUp() override {
        std::memset(&r, 0xAB, sizeof r);
        r.object_class = &kTestClass;
        r.title = nullptr;
        g_log.clear();
        saved_level = log_get_level();
        log_set_level(LogLevel::Debug);
        log_set_callback(capture);
        option_set_all_defaults(&r);
        g_log.clear();
    }
    // The log settings outlive the fixture, so the callback is taken out and the earlier level put
    // back for whatever runs next.
    void TearDown() override {
        log_set_callback(nullptr);
        log_set_level(saved_level);
    }
    // Both fragments must occur in the same Error message. Leaving out the second one matches on
    // the first alone, because an empty string is found in any text.
    bool logged_error_with(const std::string &a, const std::string &b = "") {
        for (auto &[level, text] : g_log)
            if (level == LogLevel::Error && text.find(a) != std::string::npos && text.find(b) != std::string::npos)
                return true;
        return false;
    }
    TestRecord r;
    int saved_level = 0;
};

TEST_F(OptionTest, NextWalksTheTableAndFindMatchesNameGroupAndMask) {
    int n = 0;
    // A null row starts the walk and each returned row is passed back to get the following one.
    // Constants count as rows too, which gives 19.
    for (const OptionRow *row = option_next(&r, nullptr); row; row = option_next(&r, row)) n++;
    EXPECT_EQ(n, 19);
    EXPECT_EQ(option_find(&r, "count", nullptr, 0, 0), &kRows[5]);
    EXPECT_EQ(option_find(&r, "count", "mode", 0, 0), nullptr);  // a row without group never matches a group
    EXPECT_EQ(option_find(&r, "fast", "mode", 0, 0), &kRows[14]);
    EXPECT_EQ(option_find(&r, "fast", "flags", 0, 0), nullptr);
    // A row matches when the masked bits of its flags equal the wanted bits: count carries E, D
    // and A, so asking for A succeeds and asking for V fails. A mask of 0 accepts any row.
    EXPECT_EQ(option_find(&r, "count", nullptr, A, A), &kRows[5]);
    EXPECT_EQ(option_find(&r, "count", nullptr, V, V), nullptr);
    EXPECT_EQ(option_find(&r, "Count", nullptr, 0, 0), nullptr);
}

TEST_F(OptionTest, EmptyTableListsAndFindsNothing) {
    TestRecord empty{};
    empty.object_class = &kEmptyClass;
    EXPECT_EQ(option_next(&empty, nullptr), nullptr);
    EXPECT_EQ(option_find(&empty, "count", nullptr, 0, 0), nullptr);
    EXPECT_TRUE(std::isnan(option_get_double(&empty, "count", nullptr)));
    EXPECT_EQ(option_print_all(&empty, nullptr), 0);
    ASSERT_EQ(g_log.size(), 1u);  // the class name only
    EXPECT_NE(g_log[0].second.find("Empty"), std::string::npos);
    // A null object is an error, unlike an empty table, which prints its heading and returns 0.
    EXPECT_EQ(option_print_all(nullptr, nullptr), -1);
}

TEST_F(OptionTest, DefaultsApplyToTheirTypesOnly) {
    EXPECT_EQ(r.flags, 5u);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.level, 0.25f);
    EXPECT_EQ(r.rate.num, 25);
    EXPECT_EQ(r.rate.den, 1);
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.hidden, 4);
    EXPECT_EQ(r.title, nullptr);
    // 64-bit integer and double rows take no table default.
    int64_t untouched;
    // Same byte pattern as in SetUp, so equality shows that no byte of the field was written.
    std::memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(r.big, untouched);

    // Runs the defaults again with the log kept. The rows skipped for their type, big and gain,
    // must each be reported once, and at Debug level.
    g_log.clear();
    option_set_all_defaults(&r);
    int debug_lines = 0;
    for (auto &[level, text] : g_log) {
        EXPECT_EQ(level, LogLevel::Debug) << text;
        if (text.find("big") != std::string::npos || text.find("gain") != std::string::npos) debug_lines++;
    }
    EXPECT_EQ(debug_lines, 2);
}

TEST_F(OptionTest, DefaultsByMask) {
    r.count = 9;
    r.mode = 0;
    r.hidden = 0;
    // Only rows with the Video bit are reset: mode returns to 1 and hidden to 4.
    option_set_defaults(&r, V, V);
    EXPECT_EQ(r.count, 9);  // an audio row
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.hidden, 4);
}

// The values are picked so that a detour through floating point would show. 16777217 is 2^24 + 1,
// which a float rounds to 16777216, and 2^53 + 1 is likewise lost in a double. Integers therefore
// have to travel as integers in both directions.
TEST_F(OptionTest, IntegersSurviveSetAndGetExactly) {
    struct Case {
        const char *name;
        int64_t value;
    } cases[] = {
        {"wide", 0x7fffffff},
        {"wide", 16777217},
        {"wide", INT32_MIN},
        {"wide", -16777217},
        {"big", INT64_MAX},
        {"big", INT64_MIN},
        {"big", (INT64_C(1) << 53) + 1},
        {"big", -((INT64_C(1) << 62) + 3)},
        {"flags", 0xFFFFFFFF},
        {"flags", 0x80000001},
        {"flags", 16777217},
    };
    for (const Case &c : cases) {
        EXPECT_NE(option_set_int64(&r, c.name, c.value), nullptr) << c.name << " " << c.value;
        EXPECT_EQ(option_get_int64(&r, c.name, nullptr), c.value) << c.name;
    }
    // The loop ends with the flags case 16777217, so the raw field must hold that value too.
    EXPECT_EQ(r.flags, 16777217u);
    EXPECT_NE(option_set_from_text(&r, "wide", "16777217"), nullptr);
    EXPECT_EQ(r.wide, 16777217);
    // The text path must keep all 19 digits; read as a double, this would become 2^63 and no
    // longer fit.
    EXPECT_NE(option_set_from_text(&r, "big", "9223372036854775807"), nullptr);
    EXPECT_EQ(r.big, INT64_MAX);
    EXPECT_NE(option_set_from_text(&r, "big", "-9223372036854775807"), nullptr);
    EXPECT_EQ(r.big, -INT64_MAX);
    EXPECT_NE(option_set_from_text(&r, "flags", "4294967295"), nullptr);
    EXPECT_EQ(r.flags, 0xFFFFFFFFu);
}

TEST_F(OptionTest, OutOfRangeFailsLogsAndLeavesTheFieldUnchanged) {
    EXPECT_EQ(option_set_int64(&r, "count", 11), nullptr);
    EXPECT_EQ(r.count, 3);
    EXPECT_TRUE(logged_error_with("11", "count"));
    EXPECT_EQ(option_set_int64(&r, "count", -1), nullptr);
    // Lies above the limit 10 before any rounding, so it is refused and not rounded into range.
    EXPECT_EQ(option_set_double(&r, "count", 10.5), nullptr);
    EXPECT_EQ(option_set_double(&r, "count", NAN), nullptr);  // no integer
    EXPECT_EQ(option_set_from_text(&r, "count", "11"), nullptr);
    EXPECT_EQ(r.count, 3);
    // Values the 32-bit field cannot hold, even inside a wider range.
    EXPECT_EQ(option_set_int64(&r, "wide", INT64_C(1) << 31), nullptr);
    // Equals the row's upper limit as a double, yet is one more than the field can hold, so the
    // range check alone would not stop it.
    EXPECT_EQ(option_set_double(&r, "big", 9223372036854775808.0), nullptr);
    // Stored without a check, -1 would turn into 0xFFFFFFFF, which is a valid value of this field.
    EXPECT_EQ(option_set_int64(&r, "flags", -1), nullptr);
    EXPECT_EQ(option_set_double(&r, "gain", 100.5), nullptr);
    EXPECT_EQ(option_set_double(&r, "level", 2), nullptr);
    // 2001/2 is 1000.5, just over the limit of 1000; the quotient is what counts, not the
    // numerator.
    EXPECT_EQ(option_set_ratio(&r, "rate", Ratio{2001, 2}), nullptr);
    EXPECT_EQ(r.wide, 0);
    EXPECT_EQ(r.flags, 5u);
    EXPECT_EQ(r.level, 0.25f);
    EXPECT_EQ(r.rate.num, 25);
}

TEST_F(OptionTest, FractionalValuesRoundToNearest) {
    // Halves go up here: 2.5 becomes 3, where rounding to even would give 2.
    EXPECT_NE(option_set_double(&r, "count", 2.5), nullptr);
    EXPECT_EQ(r.count, 3);
    EXPECT_NE(option_set_double(&r, "count", 2.4), nullptr);
    EXPECT_EQ(r.count, 2);
    // 7/2 is 3.5 and is stored as 4; with 3, 1 and 1000000 the last number multiplies the
    // fraction.
    EXPECT_NE(option_set_number(&r, "count", 7, 2, 1), nullptr);
    EXPECT_EQ(r.count, 4);
    EXPECT_NE(option_set_number(&r, "wide", 3, 1, 1000000), nullptr);
    EXPECT_EQ(r.wide, 3000000);
    EXPECT_NE(option_set_double(&r, "gain", -2.25), nullptr);
    EXPECT_EQ(r.gain, -2.25);
}

// A signed word changes the current bits and an unsigned one replaces them. From 5, "+beta-gamma"
// gives 5 | 2 = 7 and then 7 without 4 = 3, while "alpha+beta" starts over at 1 and ends at 3.
// Numbers follow the same rule: "+8" gives 13.
TEST_F(OptionTest, FlagsFromNamesWithSigns) {
    struct Case {
        const char *text;
        uint32_t expected;
    } cases[] = {
        {"+beta", 7},        {"-alpha", 4}, {"gamma", 4},   {"alpha+beta", 3}, {"+beta-gamma", 3}, {"+top", 0x80000005},
        {"all", 0xFFFFFFFF}, {"none", 0},   {"default", 5}, {"0x30", 0x30},    {"+8", 13},         {"2*3", 6},
    };
    for (const Case &c : cases) {
        // Signed words build on the present value, so each case needs the same start.
        r.flags = 5;
        EXPECT_NE(option_set_from_text(&r, "flags", c.text), nullptr) << c.text;
        EXPECT_EQ(r.flags, c.expected) << c.text;
    }
    // With the top bit set, the old value must be read as unsigned; as a signed number it would be
    // negative and below the row's minimum.
    r.flags = 0x80000000u;
    EXPECT_NE(option_set_from_text(&r, "flags", "+alpha"), nullptr);
    EXPECT_EQ(r.flags, 0x80000001u);
}

TEST_F(OptionTest, UnknownWordsFail) {
    r.flags = 5;
    EXPECT_EQ(option_set_from_text(&r, "flags", "+bogus"), nullptr);
    EXPECT_EQ(option_set_from_text(&r, "flags", "fast"), nullptr);  // a constant of another group
    EXPECT_EQ(option_set_from_text(&r, "flags", "+"), nullptr);
    EXPECT_EQ(option_set_from_text(&r, "flags", ""), nullptr);
    EXPECT_EQ(r.flags, 5u);
    // Leftover characters after a number make the whole text fail.
    EXPECT_EQ(option_set_from_text(&r, "count", "3x"), nullptr);
    EXPECT_EQ(option_set_from_text(&r, "count", nullptr), nullptr);
    EXPECT_EQ(option_set_from_text(&r, "nosuch", "1"), nullptr);
    EXPECT_EQ(r.count, 3);
}

// Plain numeric rows take expressions, unit suffixes, the row's own limits and default by name,
// and constants of their group. A sign starts a new word here as well, but each word is assigned
// in turn, so "5-2" leaves -2 and not 3.
TEST_F(OptionTest, ValueTextsOfOtherTypes) {
    struct Case {
        const char *name;
        const char *text;
        double expected;
    } cases[] = {
        {"count", "2*3", 6},     {"count", "max", 10},  {"count", "min", 0},
        {"count", "default", 3}, {"wide", "1k", 1000},  {"wide", "-5", -5},
        {"wide", "5-2", -2},     {"wide", "1Ki", 1024}, {"gain", "PI", M_PI},
        {"gain", "-1.5", -1.5},  {"gain", "+2", 2},     {"level", "0.5", 0.5},
        {"mode", "fast", 2},     {"mode", "slow", 0},   {"big", "2^40", 1099511627776.0},
    };
    for (const Case &c : cases) {
        EXPECT_NE(option_set_from_text(&r, c.name, c.text), nullptr) << c.name << " " << c.text;
        EXPECT_EQ(option_get_double(&r, c.name, nullptr), c.expected) << c.name << " " << c.text;
    }
    // A word longer than 255 characters is cut and the rest read as a new word.
    std::string long_text = std::string(250, ' ') + "1" + std::string(49, ' ') + "2";
    EXPECT_NE(option_set_from_text(&r, "wide", long_text.c_str()), nullptr);
    EXPECT_EQ(r.wide, 2);
}

// Naming a constant in place of an option writes its value to the field rows sharing its group,
// and the text argument plays no part. The result is the last row written, here mode_shadow, or
// null when no row took the value, as with lonely, whose group has no field row.
TEST_F(OptionTest, GroupConstantAssignsEveryRowOfTheGroup) {
    EXPECT_EQ(option_set_from_text(&r, "fast", "ignored"), &kRows[16]);
    EXPECT_EQ(r.mode, 2);
    EXPECT_EQ(r.mode_shadow, 2);
    // 9 is outside the range of mode but not of its shadow.
    EXPECT_EQ(option_set_from_text(&r, "turbo", nullptr), &kRows[16]);
    EXPECT_EQ(r.mode, 2);
    EXPECT_EQ(r.mode_shadow, 9);
    // A bit-set row gets the constant's bits added.
    r.flags = 4;
    EXPECT_EQ(option_set_from_text(&r, "alpha", nullptr), &kRows[0]);
    EXPECT_EQ(r.flags, 5u);
    EXPECT_EQ(option_set_from_text(&r, "lonely", nullptr), nullptr);
}

TEST_F(OptionTest, TextOptionPointsToTheCallersText) {
    // Static because the record stores the pointer and not a copy; the text must live as long as
    // the record uses it.
    static const char name[] = "a title";
    EXPECT_EQ(option_set_from_text(&r, "title", name), &kRows[10]);
    EXPECT_EQ(r.title, name);
    char buffer[8];
    // Text comes back as the stored pointer itself, so the buffer is not where the result lies.
    EXPECT_EQ(option_format_value(&r, "title", nullptr, buffer, sizeof buffer), name);
    EXPECT_TRUE(std::isnan(option_get_double(&r, "title", nullptr)));
    EXPECT_EQ(option_set_double(&r, "title", 1), nullptr);
}

TEST_F(OptionTest, RatiosFromTextAndNumbers) {
    EXPECT_NE(option_set_from_text(&r, "rate", "25"), nullptr);
    EXPECT_EQ(r.rate.num, 25);
    EXPECT_EQ(r.rate.den, 1);
    EXPECT_NE(option_set_from_text(&r, "rate", "29.97"), nullptr);
    // The nearest fraction with terms up to 2^24: every better one has a
    // larger denominator.
    EXPECT_EQ(r.rate.num, 2997);
    EXPECT_EQ(r.rate.den, 100);
    // A ratio given as such is stored term by term, without passing through a double and the
    // search for a nearest fraction.
    EXPECT_NE(option_set_ratio(&r, "rate", Ratio{30000, 1001}), nullptr);
    EXPECT_EQ(r.rate.num, 30000);
    EXPECT_EQ(r.rate.den, 1001);
    EXPECT_NEAR(option_get_double(&r, "rate", nullptr), 30000.0 / 1001, 1e-12);
    // Reading as an integer cuts 29.97 to 29, whereas setting an integer field rounds.
    EXPECT_EQ(option_get_int64(&r, "rate", nullptr), 29);

    Ratio q = option_read_ratio(&r, "rate", nullptr);
    EXPECT_EQ(q.num, 30000);
    EXPECT_EQ(q.den, 1001);
    q = option_read_ratio(&r, "count", nullptr);
    EXPECT_EQ(q.num, 3);
    EXPECT_EQ(q.den, 1);
    q = option_read_ratio(&r, "level", nullptr);
    EXPECT_EQ(q.num, 1);
    EXPECT_EQ(q.den, 4);
    // Assigned directly because the double row got no default and still holds the fill pattern.
    r.gain = 1.0;
    q = option_read_ratio(&r, "gain", nullptr);
    EXPECT_EQ(q.num, 1);
    EXPECT_EQ(q.den, 1);
    // 0/0 marks a missing option, which no stored ratio with a real denominator can be confused
    // with.
    q = option_read_ratio(&r, "nosuch", nullptr);
    EXPECT_EQ(q.num, 0);
    EXPECT_EQ(q.den, 0);
}

TEST_F(OptionTest, MissingOptionsReadAsNotANumberAndSmallest) {
    // Starts as a valid row, so the next check shows that a failed lookup resets it to null.
    const OptionRow *row = &kRows[0];
    EXPECT_TRUE(std::isnan(option_get_double(&r, "nosuch", &row)));
    EXPECT_EQ(row, nullptr);
    // INT64_MIN is also a value big can hold, so a caller who must tell the two apart needs the
    // row result.
    EXPECT_EQ(option_get_int64(&r, "nosuch", nullptr), INT64_MIN);
    EXPECT_TRUE(std::isnan(option_get_double(&r, "alpha", &row)));  // no field
    // The row was found although it has no value to read, which separates this case from an
    // unknown name.
    EXPECT_EQ(row, &kRows[1]);
    EXPECT_EQ(option_get_int64(&r, "alpha", nullptr), INT64_MIN);
    char buffer[16];
    EXPECT_EQ(option_format_value(&r, "nosuch", nullptr, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(option_set_int64(&r, "alpha", 1), nullptr);
}

TEST_F(OptionTest, FormatsValuesByType) {
    r.big = -12345678901234LL;
    r.gain = 1.5;
    char buffer[32];
    struct Case {
        const char *name;
        const char *text;
    } cases[] = {
        {"flags", "0x00000005"}, {"count", "3"},        {"big", "-12345678901234"},
        {"gain", "1.500000"},    {"level", "0.250000"}, {"rate", "25/1"},
    };
    for (const Case &c : cases) {
        const char *text = option_format_value(&r, c.name, nullptr, buffer, sizeof buffer);
        ASSERT_NE(text, nullptr) << c.name;
        EXPECT_STREQ(text, c.text);
    }
    // Numbers are written into the caller's buffer, so a null buffer or a size of 0 yields null.
    EXPECT_EQ(option_format_value(&r, "count", nullptr, nullptr, 8), nullptr);
    EXPECT_EQ(option_format_value(&r, "count", nullptr, buffer, 0), nullptr);
    char small[3];
    // Three bytes leave room for two characters and the terminator; the text is cut, not refused.
    EXPECT_STREQ(option_format_value(&r, "big", nullptr, small, sizeof small), "-1");
}

TEST_F(OptionTest, ListingShowsRowsThenTheirGroups) {
    EXPECT_EQ(option_print_all(&r, nullptr), 0);
    std::vector<std::string> lines;
    for (auto &[level, text] : g_log) {
        EXPECT_EQ(level, LogLevel::Info);
        lines.push_back(text);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("TestRecord"), std::string::npos);
    // Finds the first line holding the word on its own, with a space or dash before it. The added
    // space lets a word at the line's end match, and the check behind the word keeps "mode" from
    // matching "mode_shadow". Just the first occurrence in each line is examined.
    auto index_of = [&](const char *word) {
        for (size_t i = 0; i < lines.size(); i++) {
            std::string padded = lines[i] + " ";
            size_t at = padded.find(word);
            if (at != std::string::npos && padded[at + std::strlen(word)] == ' ' &&
                (at == 0 || padded[at - 1] == ' ' || padded[at - 1] == '-'))
                return static_cast<int>(i);
        }
        return -1;
    };
    int flags = index_of("flags");
    ASSERT_GE(flags, 1);
    EXPECT_NE(lines[flags].find("<flags>"), std::string::npos);
    // One column per flag, in the order E, D, V, A, with a dot for a flag that is not set.
    EXPECT_NE(lines[flags].find("E.V.."), std::string::npos);
    EXPECT_NE(lines[flags].find("switches"), std::string::npos);
    EXPECT_EQ(index_of("alpha"), flags + 1);
    EXPECT_NE(lines[flags + 1].find("first bit"), std::string::npos);
    EXPECT_EQ(index_of("top"), flags + 4);
    EXPECT_EQ(index_of("count"), flags + 5);
    EXPECT_NE(lines[flags + 5].find("<int>"), std::string::npos);
    EXPECT_NE(lines[flags + 5].find("ED.A."), std::string::npos);
    int mode = index_of("mode");
    EXPECT_EQ(index_of("slow"), mode + 1);
    EXPECT_EQ(index_of("turbo"), mode + 3);
    EXPECT_EQ(index_of("mode_shadow"), -1);  // neither encoding nor decoding
    EXPECT_EQ(index_of("hidden"), -1);
    EXPECT_EQ(index_of("lonely"), -1);  // only listed under a row of its group
    // The class name, then nine field rows with the encoding or decoding flag, four constants
    // under flags and three under mode.
    EXPECT_EQ(lines.size(), 1u + 9u + 4u + 3u);
}

}  // namespace
