/*
 * Copies text into a bounded buffer, turning control bytes into visible escapes, and measures the
 * full result in the same loop. The form without a length passes the largest size_t, leaving the
 * terminator to end the scan.
 */
#include "util/text_escape.h"

size_t text_escape_controls_n(char *dest, const char *src, size_t length, size_t size) {
    static const char hex[] = "0123456789abcdef";
    size_t total = 0;  // length of the whole escaped text
    size_t used = 0;   // bytes stored in dest, terminator excluded
    bool cut = size == 0;
    for (size_t i = 0; src && i < length && src[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        char piece[4];
        size_t n;
        if (c < 32 || c == 127) {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = hex[c >> 4];
            piece[3] = hex[c & 15];
            n = 4;
        } else {
            piece[0] = static_cast<char>(c);
            n = 1;
        }
        total += n;
        if (!cut && used + n < size) {
            for (size_t k = 0; k < n; ++k) dest[used++] = piece[k];
        } else {
            // Stays set, so that a later one-byte piece cannot slip in behind an escape that did
            // not fit.
            cut = true;
        }
    }
    if (size > 0) dest[used] = '\0';
    return total;
}

size_t text_escape_controls(char *dest, const char *src, size_t size) {
    return text_escape_controls_n(dest, src, static_cast<size_t>(-1), size);
}
