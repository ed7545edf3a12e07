// Dates and durations given by the user, calendar arithmetic in UTC and the
// wall clock in microseconds.
#pragma once

#include <cstdint>
#include <ctime>

// Microseconds of a date ("2024-01-15T12:30:00", "20240115 123000", a time of
// day alone means today; a trailing 'Z' or 'z' means UTC, else local time) or,
// with duration set, of a duration ("[-]H:MM:SS" with any number of hour
// digits, or "[-]seconds"), each optionally followed by ".ffffff". Never fails:
// an unreadable date gives the current time. Durations beyond the 64-bit range
// saturate near it.
int64_t time_parse_date_or_duration(const char *text, int duration);

// Reads text by layout: %H (0-23), %M (0-59), %S (0-59), %d (1-31) and %m
// (1-12, stored minus 1) of one or two digits, %Y of up to four digits (stored
// minus 1900), %% a literal '%'; every other layout character must match.
// Returns the text behind what was read, or null.
const char *time_parse_with_format(const char *text, const char *layout, struct tm *tm);

// Seconds since 1970-01-01 00:00 UTC of tm (seconds, minutes, hours, day of
// month, month 0-11, years since 1900) in the proleptic Gregorian calendar; no
// time zone. Months outside 0-11 carry into the year.
int64_t time_compute_utc_seconds(const struct tm *tm);

// The inverse in UTC, with tm_mon 1-12 and tm_year the full year (unlike the
// broken-down time elsewhere); also fills tm_wday and tm_yday. Returns 0, or
// ResultCode::Invalid with *tm zeroed when the year does not fit an int.
int time_split_calendar_fields(int64_t seconds, struct tm *tm);

// Wall-clock microseconds since 1970 in whole milliseconds.
int64_t time_read_clock_microseconds();
