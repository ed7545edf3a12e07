// Reading numbers from option arguments, each wholly a number and in range;
// anything else prints a message naming what was being set and ends the
// process with status 1.
#pragma once

#include <cstdint>

// 0 when text (no leading space, no trailing text) is an integer in base
// (0 = C notation: decimal, 0x hexadecimal, leading 0 octal) that fits int64_t;
// -1 otherwise. *end (when given) receives where the number stopped and
// trailing text is then allowed.
int option_argument_parse_integer(const char *text, int base, int64_t *value, const char **end);
// 0 when text is wholly a finite real number; -1 otherwise.
int option_argument_parse_real(const char *text, double *value);

// what names the setting in messages ("audio sample rate", "-vframes").
int64_t option_argument_read_integer(const char *what, const char *text, int base, int64_t minimum, int64_t maximum);
double option_argument_read_real(const char *what, const char *text, double minimum, double maximum);
// A duration ("[-]seconds[.fraction]" or "[-]H:MM:SS[.fraction]") in
// microseconds; negative ones only with allow_negative.
int64_t option_argument_read_duration(const char *what, const char *text, int allow_negative);
// 1 when text has the duration form above.
int option_argument_is_duration(const char *text);
