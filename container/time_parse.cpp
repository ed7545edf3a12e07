/*
 * Turns written dates and durations into microseconds and converts between seconds since 1970 and
 * calendar fields. Parsing moves one text pointer forward: the digit readers advance it only on
 * success, time_parse_with_format chains them by layout, and time_parse_date_or_duration tries
 * several layouts in turn before it adds the fraction. The calendar side rests on two inverse
 * day-count functions whose internal year begins in March; only local dates go through the
 * platform's time zone rules.
 */
#include "container/time_parse.h"

#include <climits>
#include <cstring>

#include "util/common.h"

namespace {

// The largest whole number of seconds whose microseconds, plus a fraction
// below one second, still fit a signed 64-bit value.
constexpr int64_t MAX_DURATION_SECONDS = INT64_MAX / 1000000 - 1;

// Rounds toward minus infinity where C++ division truncates toward zero, so times before 1970 land
// in the right day: -1 / 86400 gives 0, but this gives -1.
int64_t floor_divide(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 1970-01-01 to year-month-day (month 1-12), proleptic Gregorian,
// counted in 400-year cycles of 146097 days.
int64_t days_from_civil(int64_t year, int month, int day) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps it out of the month offsets.
    year -= month <= 2;
    int64_t era = floor_divide(year, 400);
    int64_t year_of_era = year - era * 400;
    // Months from March repeat the lengths 31, 30, 31, 30, 31, or 153 days in five months. For
    // 1970-01-01 the month index is 10, so the day of year is (1530 + 2) / 5 = 306; with
    // year_of_era 369 and era 4 the total is 719468, which the last line brings to 0.
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

void civil_from_days(int64_t days, int64_t *year, int *month, int *day) {
    days += 719468;
    int64_t era = floor_divide(days, 146097);
    int64_t day_of_era = days - era * 146097;
    // Takes out the leap days so that plain division by 365 finds the year. On the last day of an
    // era, 146096, this is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be
    // 400, a year outside the era.
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Inverts the month offset formula: day 306 gives 1532 / 153 = 10, which is January, so the
    // year is raised by one again below.
    int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
    *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    *year = year_of_era + era * 400 + (*month <= 2);
}

// Up to max_digits decimal digits; -1 when there is none.
int read_digits(const char **text, int max_digits) {
    const char *p = *text;
    int value = 0;
    int count = 0;
    while (count < max_digits && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        ++p;
        ++count;
    }
    if (count == 0) return -1;
    *text = p;
    return value;
}

// A run of decimal digits, saturated at limit; false when there is none.
bool read_saturated(const char **text, int64_t limit, int64_t *value) {
    const char *p = *text;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        int digit = *p - '0';
        // Tests before multiplying, so v never overflows. With limit 100, "123" reaches 12, and 12
        // > (100 - 3) / 10 = 9 makes it 100; further digits keep it there.
        v = v > (limit - digit) / 10 ? limit : v * 10 + digit;
        ++p;
    }
    if (p == *text) return false;
    *text = p;
    *value = v;
    return true;
}

}  // namespace

// Fields are stored as they are read, so a failed call can leave *tm partly changed; a caller that
// tries another layout has to restore it. Text left over after the layout is no failure.
const char *time_parse_with_format(const char *text, const char *layout, struct tm *tm) {
    if (!text || !layout || !tm) return nullptr;
    while (*layout) {
        char c = *layout++;
        if (c != '%') {
            if (*text != c) return nullptr;
            ++text;
            continue;
        }
        c = *layout++;
        int value;
        switch (c) {
        case 'H':
            value = read_digits(&text, 2);
            if (value < 0 || value > 23) return nullptr;
            tm->tm_hour = value;
            break;
        case 'M':
            value = read_digits(&text, 2);
            if (value < 0 || value > 59) return nullptr;
            tm->tm_min = value;
            break;
        case 'S':
            value = read_digits(&text, 2);
            if (value < 0 || value > 59) return nullptr;
            tm->tm_sec = value;
            break;
        case 'Y':
            value = read_digits(&text, 4);
            if (value < 0) return nullptr;
            tm->tm_year = value - 1900;
            break;
        case 'd':
            value = read_digits(&text, 2);
            if (value < 1 || value > 31) return nullptr;
            tm->tm_mday = value;
            break;
        case 'm':
            value = read_digits(&text, 2);
            if (value < 1 || value > 12) return nullptr;
            tm->tm_mon = value - 1;
            break;
        case '%':
            if (*text != '%') return nullptr;
            ++text;
            break;
        default:  // unknown directive, or '%' at the end of the layout
            return nullptr;
        }
    }
    return text;
}

int64_t time_parse_date_or_duration(const char *text, int duration) {
    if (!text) text = "";
    time_t now = time(nullptr);
    size_t length = strlen(text);
    // Decided from the last character of the whole text, because "today" below already depends on
    // the zone.
    bool utc = length > 0 && (text[length - 1] == 'Z' || text[length - 1] == 'z');
    struct tm fields;
    memset(&fields, 0, sizeof fields);
    const char *q = text;
    int64_t seconds;
    bool negative = false;

    if (!duration) {
        // Each layout is tried on a fresh copy so that a half-read attempt
        // leaves nothing behind.
        struct tm attempt = fields;
        const char *r = time_parse_with_format(q, "%Y-%m-%d", &attempt);
        if (!r) {
            attempt = fields;
            r = time_parse_with_format(q, "%Y%m%d", &attempt);
        }
        // No date in front, as in "12:30:00" or "123000" (the latter fails as year 1230, month
        // 00), so today's date is used and the time is read from the start.
        if (!r) {
            if (utc)
                gmtime_r(&now, &attempt);
            else
                localtime_r(&now, &attempt);
            attempt.tm_hour = attempt.tm_min = attempt.tm_sec = 0;
            r = q;
        }
        fields = attempt;
        q = r;
        if (*q == 'T' || *q == 't' || *q == ' ') ++q;
        r = time_parse_with_format(q, "%H:%M:%S", &attempt);
        if (!r) {
            attempt = fields;
            r = time_parse_with_format(q, "%H%M%S", &attempt);
        }
        // The time of day is required: without it the result is the current time in whole seconds,
        // even if a date was read.
        if (!r) return static_cast<int64_t>(now) * 1000000;
        fields = attempt;
        q = r;
        if (utc) {
            seconds = time_compute_utc_seconds(&fields);
        } else {
            fields.tm_isdst = -1;  // the platform decides on daylight saving
            seconds = static_cast<int64_t>(mktime(&fields));
        }
    } else {
        if (*q == '-') {
            negative = true;
            ++q;
        }
        // Hours of a duration may exceed a day: "36:00:00" is 36 hours, not a
        // time of day that fails and falls back to 36 seconds.
        const char *r = q;
        int64_t hours;
        const char *rest = nullptr;
        // A plain "90" or "90.5" fails here at the missing ':', leaves rest null and is read again
        // from q as seconds.
        if (read_saturated(&r, MAX_DURATION_SECONDS, &hours)) rest = time_parse_with_format(r, ":%M:%S", &fields);
        if (rest) {
            // 3599 is the most that minutes and seconds can add, so hours passing this test keep
            // the sum within MAX_DURATION_SECONDS.
            seconds = hours > (MAX_DURATION_SECONDS - 3599) / 3600 ? MAX_DURATION_SECONDS
                                                                   : hours * 3600 + fields.tm_min * 60 + fields.tm_sec;
            q = rest;
        } else {
            seconds = 0;
            read_saturated(&q, MAX_DURATION_SECONDS, &seconds);
        }
    }

    int64_t result = seconds * 1000000;
    if (*q == '.') {
        ++q;
        // The first digit counts tenths of a second: ".25" adds 2 * 100000 + 5 * 10000 = 250000.
        // Digits after the sixth are dropped, not rounded.
        int64_t scale = 100000;
        for (int i = 0; i < 6 && *q >= '0' && *q <= '9'; ++i, ++q) {
            result += (*q - '0') * scale;
            scale /= 10;
        }
    }
    // The sign is applied last so that it covers the fraction too: "-0.5" gives -500000 although
    // its whole seconds are 0.
    return negative ? -result : result;
}

int64_t time_compute_utc_seconds(const struct tm *tm) {
    int64_t year = static_cast<int64_t>(tm->tm_year) + 1900;
    int64_t month = tm->tm_mon;
    // The year must take the carry before month is reduced. Month -1 gives a carry of -1 and
    // becomes 11, December of the year before.
    year += floor_divide(month, 12);
    month -= floor_divide(month, 12) * 12;
    // The day is added to the first of the month unchecked, so February 30 runs on into March.
    int64_t days = days_from_civil(year, static_cast<int>(month) + 1, 1) + tm->tm_mday - 1;
    return days * 86400 + static_cast<int64_t>(tm->tm_hour) * 3600 + static_cast<int64_t>(tm->tm_min) * 60 + tm->tm_sec;
}

// The fields can't go straight back into time_compute_utc_seconds, which needs tm_mon less 1 and
// tm_year less 1900.
int time_split_calendar_fields(int64_t seconds, struct tm *tm) {
    memset(tm, 0, sizeof *tm);
    int64_t days = floor_divide(seconds, 86400);
    int64_t rest = seconds % 86400;
    // The remainder has the sign of seconds; this makes it match the floored day, so -1 becomes
    // 23:59:59 of day -1.
    if (rest < 0) rest += 86400;
    int64_t year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    if (year < INT_MIN || year > INT_MAX) return ResultCode::Invalid;
    tm->tm_sec = static_cast<int>(rest % 60);
    tm->tm_min = static_cast<int>(rest / 60 % 60);
    tm->tm_hour = static_cast<int>(rest / 3600);
    tm->tm_mday = day;
    tm->tm_mon = month;
    tm->tm_year = static_cast<int>(year);
    // The added 7 keeps the index from going negative: day -5 gives -1, then 6, a Saturday.
    tm->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    tm->tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
    return 0;
}

int64_t time_read_clock_microseconds() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Dividing first drops everything below a millisecond: 123456789 ns becomes 123000
    // microseconds.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000000 * 1000;
}
