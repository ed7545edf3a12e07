// The shared allocation routines; every record is allocated and freed through them.
#pragma once

#include <cstddef>

// Every block starts on a multiple of this many bytes (a 256-bit vector).
inline constexpr size_t MEMORY_ALIGNMENT = 32;

[[nodiscard]] void *memory_alloc(size_t size);
[[nodiscard]] void *memory_alloc_zeroed(size_t size);
[[nodiscard]] void *memory_realloc(void *p, size_t size);  // null on failure, the old block kept
void memory_free(void *p);                                 // null allowed
// Asks the system to give the whole pages of a block just allocated their
// memory at once, before they are written (one call instead of a fault a
// page). A hint: nothing changes when it is not taken.
void memory_populate(void *p, size_t size);
void memory_free_and_clear(void *pointer_to_pointer);
char *text_duplicate(const char *s);
