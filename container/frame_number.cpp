/*
 * Builds a file name from a pattern in one pass, copying literals and replacing a single
 * frame-number directive. The test function runs the same expansion with number 1, so both agree
 * on what a valid pattern is.
 */
#include "container/frame_number.h"

#include <climits>
#include <cstdio>
#include <cstring>

int file_name_expand_frame_number(char *buffer, int size, const char *pattern, int number) {
    if (!buffer || size <= 0 || !pattern) return -1;
    int used = 0;
    // One byte stays reserved for the terminator, so every exit can write it at used.
    int room = size - 1;
    bool expanded = false;
    const char *p = pattern;
    while (*p) {
        char c = *p++;
        if (c != '%') {
            if (used < room) buffer[used++] = c;
            continue;
        }
        if (*p == '%') {
            ++p;
            if (used < room) buffer[used++] = '%';
            continue;
        }
        // A width too large for an int saturates; it cannot fit any buffer.
        int width = 0;
        while (*p >= '0' && *p <= '9') {
            width = width > (INT_MAX - 9) / 10 ? INT_MAX : width * 10 + (*p - '0');
            ++p;
        }
        if (*p != 'd' || expanded) {
            buffer[used] = '\0';
            return -1;
        }
        ++p;
        expanded = true;
        char digits[16];
        // Negating as unsigned keeps INT_MIN defined, which has no positive int.
        unsigned magnitude = number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
        int digit_count = snprintf(digits, sizeof digits, "%u", magnitude);
        int sign = number < 0;
        int length = sign + digit_count;
        if (length < width) length = width;
        // Unlike literals, a number is never cut; a saturated width ends here too.
        if (length > room - used) {
            buffer[used] = '\0';
            return -1;
        }
        if (sign) buffer[used++] = '-';
        // The sign counts towards the width: -5 with %04d has length 4, giving '-', two zeros and
        // '5', so "-005".
        for (int k = sign + digit_count; k < length; ++k) buffer[used++] = '0';
        memcpy(buffer + used, digits, static_cast<size_t>(digit_count));
        used += digit_count;
    }
    buffer[used] = '\0';
    return expanded ? 0 : -1;
}

int file_name_test_frame_number(const char *name) {
    if (!name) return 0;
    char buffer[1024];
    return file_name_expand_frame_number(buffer, sizeof buffer, name, 1) == 0;
}
