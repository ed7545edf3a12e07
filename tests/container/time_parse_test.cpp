/*
 * Checks the container layer's time functions by comparing them with hand-worked literals and with
 * the C library's timegm, gmtime_r and clocks. Text goes in through a layout-driven parser and
 * through one entry point whose second argument picks duration (1) or date (0); both kinds come
 * back in microseconds. Calendar conversion is tested in each direction and then as a round trip.
 * The two directions use different field conventions, so tests that join them convert the year and
 * month in between.
 */
#include "container/time_parse.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "util/common.h"

namespace {

// Takes the year and month as written and stores them the struct tm way: make_tm(2000, 2, 29)
// gives tm_year 100 and tm_mon 1. No range check is made, which lets tests pass February 29 of a
// common year on purpose.
struct tm make_tm(int year, int month1, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month1 - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// Sets TZ for one test and restores it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *zone) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        // The text is copied before setenv runs, because the pointer from getenv may not survive a
        // change to the variable.
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        // The C library takes up the new TZ here; localtime_r, for one, need not look at the
        // variable again by itself.
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from one set to an empty string, so the destructor restores the right one
    // of the two.
    bool had_;
    std::string old_;
};

TEST(TimeParseTest, WithFormat) {
    const struct {
        const char *text;
        const char *layout;
        bool ok;
        // What must remain unread after a match; null in the rows that must fail, where there is
        // no position to compare.
        const char *rest;
    } cases[] = {
        {"12:34:56", "%H:%M:%S", true, ""},
        {"1:2:3rest", "%H:%M:%S", true, "rest"},
        {"123456", "%H%M%S", true, ""},
        {"23:59:59", "%H:%M:%S", true, ""},
        {"24:00:00", "%H:%M:%S", false, nullptr},
        {"12:60:00", "%H:%M:%S", false, nullptr},
        {"12:00:60", "%H:%M:%S", false, nullptr},
        {"12-00-00", "%H:%M:%S", false, nullptr},
        {":00:00", "%H:%M:%S", false, nullptr},
        {"2024-01-15", "%Y-%m-%d", true, ""},
        {"20240115T", "%Y%m%d", true, "T"},
        {"20245", "%Y", true, "5"},  // at most four digits
        {"2024-13-01", "%Y-%m-%d", false, nullptr},
        {"2024-00-01", "%Y-%m-%d", false, nullptr},
        {"2024-01-32", "%Y-%m-%d", false, nullptr},
        {"2024-01-00", "%Y-%m-%d", false, nullptr},
        {"50%", "50%%", true, ""},
        {"50", "50%%", false, nullptr},
        {"x", "%q", false, nullptr},
        {"x", "x%", false, nullptr},
        {"", "", true, ""},
    };
    for (const auto &c : cases) {
        struct tm t;
        memset(&t, 0, sizeof t);
        const char *r = time_parse_with_format(c.text, c.layout, &t);
        EXPECT_EQ(r != nullptr, c.ok) << c.text << " " << c.layout;
        // EXPECT_EQ above does not stop the test, so a null result has to be kept away from the
        // string comparison.
        if (r && c.rest) {
            EXPECT_STREQ(r, c.rest) << c.text << " " << c.layout;
        }
    }
    struct tm t;
    memset(&t, 0, sizeof t);
    ASSERT_NE(time_parse_with_format("2000-02-29 07:08:09", "%Y-%m-%d %H:%M:%S", &t), nullptr);
    // The parser fills the struct tm convention, years since 1900 and months from 0, so 2000-02
    // reads back as 100 and 1.
    EXPECT_EQ(t.tm_year, 100);
    EXPECT_EQ(t.tm_mon, 1);
    EXPECT_EQ(t.tm_mday, 29);
    EXPECT_EQ(t.tm_hour, 7);
    EXPECT_EQ(t.tm_min, 8);
    EXPECT_EQ(t.tm_sec, 9);
}

// Expected values are microseconds: 1:02:03.5 is 3600 + 120 + 3.5 = 3723.5 seconds. Extra fraction
// digits are dropped, not rounded, and unreadable text gives 0, the same as a real zero duration.
TEST(TimeParseTest, Durations) {
    const struct {
        const char *text;
        int64_t us;
    } cases[] = {
        {"1:02:03.5", INT64_C(3723500000)},
        {"-90", INT64_C(-90000000)},
        {"90", INT64_C(90000000)},
        {"0.25", INT64_C(250000)},
        {"1.1234567", INT64_C(1123456)},  // six fraction digits at most
        {"-0:00:01.000001", INT64_C(-1000001)},
        {"00:01:00", INT64_C(60000000)},
        {"36:00:00", INT64_C(129600000000)},  // hours of a duration may pass 23
        {"1000:00:00", INT64_C(3600000000000)},
        {"abc", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(time_parse_date_or_duration(c.text, 1), c.us) << c.text;
}

TEST(TimeParseTest, AbsurdDurationsSaturateInsteadOfWrapping) {
    const char *texts[] = {"99999999999999999999", "99999999999999999999:00:00", "9223372036854:00:00",
                           "9223372036855.999999", "2562047787:59:59.999999"};
    for (const char *text : texts) {
        int64_t positive = time_parse_date_or_duration(text, 1);
        // The bound lies about 855 seconds below INT64_MAX microseconds, so it admits both
        // saturated results and the last text, which still fits: 2562047787:59:59.999999 is
        // 9223372036799999999.
        EXPECT_GT(positive, INT64_C(9223372036000000000)) << text;
        std::string negative_text = std::string("-") + text;
        int64_t negative = time_parse_date_or_duration(negative_text.c_str(), 1);
        // Symmetry means the negative side stops at -INT64_MAX at the lowest, never at INT64_MIN.
        EXPECT_EQ(negative, -positive) << text;
        EXPECT_NE(negative, TIMESTAMP_NONE) << text;
    }
}

TEST(TimeParseTest, DatesInUtcAgainstTimegm) {
    const struct {
        const char *text;
        struct tm fields;
        int64_t fraction_us;
    } cases[] = {
        {"2000-02-29T12:34:56Z", make_tm(2000, 2, 29, 12, 34, 56), 0},
        {"20000229 123456z", make_tm(2000, 2, 29, 12, 34, 56), 0},
        {"2000-02-29t12:34:56.5Z", make_tm(2000, 2, 29, 12, 34, 56), 500000},
        {"1970-01-01 00:00:00Z", make_tm(1970, 1, 1), 0},
        {"2100-03-01T00:00:00Z", make_tm(2100, 3, 1), 0},
        {"1969-12-31T23:59:59Z", make_tm(1969, 12, 31, 23, 59, 59), 0},
    };
    for (const auto &c : cases) {
        // timegm normalises the struct it is given, so it works on a copy of the const table row.
        struct tm reference = c.fields;
        int64_t expected = static_cast<int64_t>(timegm(&reference)) * 1000000 + c.fraction_us;
        EXPECT_EQ(time_parse_date_or_duration(c.text, 0), expected) << c.text;
    }
}

TEST(TimeParseTest, DateWithoutZoneIsLocalTime) {
    // POSIX zone strings count hours west of Greenwich as positive, so 12:34:56 local is 17:34:56
    // UTC and the expected value is larger by five hours.
    ScopedTimeZone zone("UTC+5");  // local time is 5 hours behind UTC
    struct tm fields = make_tm(2000, 2, 29, 12, 34, 56);
    int64_t utc = static_cast<int64_t>(timegm(&fields)) * 1000000;
    EXPECT_EQ(time_parse_date_or_duration("2000-02-29T12:34:56Z", 0), utc);
    EXPECT_EQ(time_parse_date_or_duration("2000-02-29T12:34:56", 0), utc + INT64_C(5) * 3600 * 1000000);
}

TEST(TimeParseTest, TimeOfDayAloneIsToday) {
    time_t before = time(nullptr);
    int64_t parsed = time_parse_date_or_duration("12:00:00Z", 0);
    time_t after = time(nullptr);
    int64_t day_before = static_cast<int64_t>(before) / 86400 * 86400;
    int64_t day_after = static_cast<int64_t>(after) / 86400 * 86400;
    // Midnight may pass between the two clock readings, so noon (43200 seconds) of either day is
    // accepted.
    EXPECT_TRUE(parsed == (day_before + 43200) * 1000000 || parsed == (day_after + 43200) * 1000000) << parsed;
}

TEST(TimeParseTest, UnreadableDateIsNow) {
    // A date with no time of day counts as unreadable too. Both bounds are whole seconds, so a
    // result carrying a fraction of the current second could exceed the upper one.
    for (const char *text : {"garbage", "2024-01-15", ""}) {
        int64_t before = static_cast<int64_t>(time(nullptr)) * 1000000;
        int64_t parsed = time_parse_date_or_duration(text, 0);
        int64_t after = static_cast<int64_t>(time(nullptr)) * 1000000;
        EXPECT_GE(parsed, before) << text;
        EXPECT_LE(parsed, after) << text;
    }
}

TEST(TimeParseTest, UtcSecondsAgainstTimegmAcrossLeapYears) {
    // Every month start and the days around February's end, 1600 to 2404.
    for (int year = 1600; year <= 2404; ++year) {
        for (int month = 1; month <= 12; ++month) {
            for (int day : {1, 28}) {
                struct tm fields = make_tm(year, month, day, 13, 14, 15);
                struct tm reference = fields;
                ASSERT_EQ(time_compute_utc_seconds(&fields), static_cast<int64_t>(timegm(&reference)))
                    << year << "-" << month << "-" << day;
            }
        }
        // Day 29 must carry over when February has 28 days; 1700, 1800 and 1900 are such years,
        // while 1600 and 2000 are not.
        struct tm after_february = make_tm(year, 2, 29);  // March 1 in common years
        struct tm reference = after_february;
        ASSERT_EQ(time_compute_utc_seconds(&after_february), static_cast<int64_t>(timegm(&reference))) << year;
    }
    // Months outside 0-11 carry into the year, as timegm does.
    for (int month0 : {-25, -1, 12, 13, 40}) {
        // For example, -25 from 2001 is three years back plus 11, December 1998, and 40 is May
        // 2004.
        struct tm fields = make_tm(2001, 1, 15);
        fields.tm_mon = month0;
        struct tm reference = fields;
        EXPECT_EQ(time_compute_utc_seconds(&fields), static_cast<int64_t>(timegm(&reference))) << month0;
    }
}

// Unlike struct tm's usual convention, the split yields the full year and months from 1.
TEST(TimeParseTest, SplitCalendarFields) {
    struct tm t;
    ASSERT_EQ(time_split_calendar_fields(951782400, &t), 0);
    EXPECT_EQ(t.tm_year, 2000);
    EXPECT_EQ(t.tm_mon, 2);
    EXPECT_EQ(t.tm_mday, 29);
    EXPECT_EQ(t.tm_hour, 0);

    ASSERT_EQ(time_split_calendar_fields(0, &t), 0);
    EXPECT_EQ(t.tm_year, 1970);
    EXPECT_EQ(t.tm_mon, 1);
    EXPECT_EQ(t.tm_mday, 1);
}

// A failed ASSERT returns from this helper only, so a calling loop goes on to its next value.
void expect_split_matches_gmtime(int64_t seconds) {
    struct tm ours;
    ASSERT_EQ(time_split_calendar_fields(seconds, &ours), 0) << seconds;
    time_t value = static_cast<time_t>(seconds);
    struct tm reference;
    ASSERT_NE(gmtime_r(&value, &reference), nullptr) << seconds;
    // Widened before adding 1900, so the sum cannot overflow an int for years near its limit.
    ASSERT_EQ(ours.tm_year, static_cast<int64_t>(reference.tm_year) + 1900) << seconds;
    ASSERT_EQ(ours.tm_mon, reference.tm_mon + 1) << seconds;
    ASSERT_EQ(ours.tm_mday, reference.tm_mday) << seconds;
    ASSERT_EQ(ours.tm_hour, reference.tm_hour) << seconds;
    ASSERT_EQ(ours.tm_min, reference.tm_min) << seconds;
    ASSERT_EQ(ours.tm_sec, reference.tm_sec) << seconds;
    ASSERT_EQ(ours.tm_wday, reference.tm_wday) << seconds;
    ASSERT_EQ(ours.tm_yday, reference.tm_yday) << seconds;
}

TEST(TimeParseTest, SplitRoundTripsAgainstGmtime) {
    // An odd step visits every time of day and every day of the leap cycle.
    for (int64_t s = 0; s < INT64_C(16725225600); s += 86400 * 3 + 3599)  // up to 2500
        expect_split_matches_gmtime(s);
    for (int64_t s = 0; s < INT64_C(16725225600); s += 86400 * 3 + 3599) {
        struct tm fields;
        ASSERT_EQ(time_split_calendar_fields(s, &fields), 0);
        fields.tm_year -= 1900;  // back to the broken-down convention
        fields.tm_mon -= 1;
        ASSERT_EQ(time_compute_utc_seconds(&fields), s);
    }
    // Seconds on either side of the end of February in 2000 (leap) and 2100 (common), then times
    // before 1970, where division must round down: -1 is 23:59:59 on December 31, 1969.
    for (int64_t s : {INT64_C(951782399), INT64_C(951868799), INT64_C(951868800), INT64_C(4107542399),
                      INT64_C(4107542400), INT64_C(-1), INT64_C(-86401)})
        expect_split_matches_gmtime(s);
}

// Processor time of this thread, which other work on the machine does not add to.
int64_t thread_cpu_microseconds() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

TEST(TimeParseTest, SplitOfHugeValuesIsQuick) {
    const int64_t start = thread_cpu_microseconds();
    // Year about two billion: still fits an int, checked against the C library.
    expect_split_matches_gmtime(INT64_C(63113904000000000));
    struct tm t;
    // The year would be around 292 billion, too large for tm_year. t starts uninitialised, so the
    // zero year checked next must have been written by the failing call.
    EXPECT_EQ(time_split_calendar_fields(INT64_MAX, &t), ResultCode::Invalid);
    EXPECT_EQ(t.tm_year, 0);
    EXPECT_EQ(time_split_calendar_fields(INT64_MIN, &t), ResultCode::Invalid);
    // The limit is 100 ms of processor time, which stepping through two billion years one at a
    // time would be expected to exceed.
    EXPECT_LT(thread_cpu_microseconds() - start, 100000);
}

// Bounded by readings of the same clock: time() reads a coarse copy of it
// that can still show the last second just after the fine one has moved on.
int64_t realtime_microseconds() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

TEST(TimeParseTest, ClockIsWholeMillisecondsNearTime) {
    int64_t before = realtime_microseconds();
    int64_t now = time_read_clock_microseconds();
    int64_t after = realtime_microseconds();
    EXPECT_EQ(now % 1000, 0);
    // The tested clock drops the part below a millisecond, so a reading in the same millisecond
    // can be less than before; rounding before down, say 5123456 to 5123000, allows for that.
    EXPECT_GE(now, before / 1000 * 1000);
    EXPECT_LE(now, after);
}

}  // namespace
