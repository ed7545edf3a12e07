// The shared allocation routines; every record is allocated and freed through them.
#pragma once

#include <cstddef>

// Every block starts on a multiple of this many bytes (a 256-bit vector).
inline constexpr size_t MEMORY_ALIGNMENT = 32;

[[nodiscard]] void *memory_alloc(size_t size);
[[nodiscard]] void *memory_alloc_zeroed(size_t size);
[[nodiscard]] void *memory_realloc(void *p, size_t size);  // null on failure, the old block kept
void memory_free(void *p);                                 // null allowed
void memory_free_and_clear(void *pointer_to_pointer);
char *text_duplicate(const char *s);
