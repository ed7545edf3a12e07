/*
 * Turns option text into checked numbers in two layers. The parse functions return -1 on bad text
 * and leave the result untouched; the read functions build on them, add an inclusive range test
 * and report through converter_fail with the name of the setting. Durations are first matched
 * against a strict form, and only text that fits goes to the shared time parser.
 */
#include "frontend/option_arguments.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "container/time_parse.h"
#include "frontend/command_line.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int option_argument_parse_integer(const char *text, int base, int64_t *value, const char **end) {
    // strtoll would skip leading space and take "" as 0; neither is a number.
    if (!text || !*text ||
        !(is_digit(*text) || *text == '-' || *text == '+' || (base == 16 && std::isxdigit(uint8_t(*text)))))
        return -1;
    // strtoll sets errno on overflow but does not clear it, so an older ERANGE would reject a good
    // number.
    errno = 0;
    char *stop = nullptr;
    long long v = std::strtoll(text, &stop, base);
    // No digits at all, as in a lone "-", leaves stop at text.
    if (stop == text || errno == ERANGE) return -1;
    if (end)
        *end = stop;
    else if (*stop)
        return -1;
    *value = v;
    return 0;
}

int option_argument_parse_real(const char *text, double *value) {
    // Keeps out leading space and the words "inf" and "nan", which strtod takes; "-inf" passes
    // here and fails the isfinite test.
    if (!text || !*text || !(is_digit(*text) || *text == '-' || *text == '+' || *text == '.')) return -1;
    errno = 0;
    char *stop = nullptr;
    double v = std::strtod(text, &stop);
    if (stop == text || *stop || !std::isfinite(v)) return -1;
    *value = v;
    return 0;
}

int64_t option_argument_read_integer(const char *what, const char *text, int base, int64_t minimum, int64_t maximum) {
    char shown[256];
    int64_t v = 0;
    if (option_argument_parse_integer(text, base, &v, nullptr) < 0)
        converter_fail("%s: '%s' is not a whole number\n", what, converter_escape(shown, sizeof shown, text));
    if (v < minimum || v > maximum)
        converter_fail("%s: %lld is out of range (%lld to %lld)\n", what, static_cast<long long>(v),
                       static_cast<long long>(minimum), static_cast<long long>(maximum));
    return v;
}

double option_argument_read_real(const char *what, const char *text, double minimum, double maximum) {
    char shown[256];
    double v = 0;
    if (option_argument_parse_real(text, &v) < 0)
        converter_fail("%s: '%s' is not a number\n", what, converter_escape(shown, sizeof shown, text));
    if (v < minimum || v > maximum) converter_fail("%s: %g is out of range (%g to %g)\n", what, v, minimum, maximum);
    return v;
}

int option_argument_is_duration(const char *text) {
    if (!text) return 0;
    const char *p = text;
    if (*p == '-') ++p;
    if (!is_digit(*p)) return 0;
    while (is_digit(*p)) ++p;
    // One colon demands both fields: "1:02:03" passes, "5:30" fails when the second round finds no
    // colon. Plain seconds have no upper limit here.
    if (*p == ':') {
        // Minutes and seconds: one or two digits each, 0..59.
        for (int field = 0; field < 2; ++field) {
            if (*p != ':' || !is_digit(p[1])) return 0;
            int v = p[1] - '0';
            p += 2;
            if (is_digit(*p)) v = v * 10 + (*p++ - '0');
            if (v > 59) return 0;
        }
    }
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) ++p;
    }
    return *p == 0;
}

int64_t option_argument_read_duration(const char *what, const char *text, int allow_negative) {
    char shown[256];
    if (!option_argument_is_duration(text))
        converter_fail("%s: '%s' is not a duration (seconds or H:MM:SS, with optional fraction)\n", what,
                       converter_escape(shown, sizeof shown, text));
    // Tests the sign character and not the value, so "-0" is refused too.
    if (!allow_negative && text[0] == '-') converter_fail("%s: a negative duration is not allowed\n", what);
    return time_parse_date_or_duration(text, 1);
}
