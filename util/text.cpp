/*
 * Prefix matching plus copying and appending within a buffer's size; appending hands the space
 * left to the copy.
 */
#include "util/text.h"

#include <cstring>

int text_has_prefix(const char *s, const char *prefix, const char **rest) {
    while (*prefix) {
        if (*s != *prefix) return 0;
        ++s;
        ++prefix;
    }
    if (rest) *rest = s;
    return 1;
}

size_t text_copy_bounded(char *dest, const char *src, size_t size) {
    size_t length = strlen(src);
    if (size == 0) return length;
    // One byte is kept for the terminator: size 4 takes 3 characters of "abcdef".
    size_t n = length < size ? length : size - 1;
    memcpy(dest, src, n);
    dest[n] = '\0';
    return length;
}

size_t text_append_bounded(char *dest, const char *src, size_t size) {
    size_t used = strnlen(dest, size);
    if (used == size) return size + strlen(src);
    return used + text_copy_bounded(dest + used, src, size - used);
}
