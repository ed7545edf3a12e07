// The shared allocation routines; every record is allocated and freed through them.
#pragma once

#include <cstddef>

void *memory_alloc(size_t size);
void *memory_alloc_zeroed(size_t size);
void *memory_realloc(void *p, size_t size);  // null on failure, the old block kept
void memory_free(void *p);                   // null allowed
void memory_free_and_clear(void *pointer_to_pointer);
char *text_duplicate(const char *s);
