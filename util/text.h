// Bounded text helpers: every result fits its buffer and is terminated.
#pragma once

#include <cstddef>

// 1 when s begins with prefix; rest (when not null) then gets the text behind it.
int text_has_prefix(const char *s, const char *prefix, const char **rest);
// Copies src into dest of size bytes, cut to fit and terminated (size 0 writes
// nothing). Returns strlen(src): a result >= size means it was cut.
size_t text_copy_bounded(char *dest, const char *src, size_t size);
// Appends src to the text in dest, cut to fit and terminated. Returns the length
// the whole text would have; when dest holds no terminator within size, nothing
// is written and size + strlen(src) is returned.
size_t text_append_bounded(char *dest, const char *src, size_t size);
