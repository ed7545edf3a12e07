#include "util/memory.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Every size in this system is computed in 32 bits; a larger request is a
// wrapped or corrupt computation and is refused rather than attempted.
static constexpr size_t MEMORY_MAX_BLOCK = INT_MAX;

// malloc's blocks are 16-byte aligned on this platform, enough for the SIMD
// routines. A request of 0 bytes still yields a distinct block to free.
void *memory_alloc(size_t size) {
    if (size > MEMORY_MAX_BLOCK)
        return nullptr;
    return malloc(size ? size : 1);
}

void *memory_alloc_zeroed(size_t size) {
    if (size > MEMORY_MAX_BLOCK)
        return nullptr;
    return calloc(1, size ? size : 1);
}

void *memory_realloc(void *p, size_t size) {
    if (size > MEMORY_MAX_BLOCK)
        return nullptr;
    return realloc(p, size ? size : 1);
}

void memory_free(void *p) {
    free(p);
}

void memory_free_and_clear(void *pointer_to_pointer) {
    if (!pointer_to_pointer)
        return;
    void **slot = static_cast<void **>(pointer_to_pointer);
    free(*slot);
    *slot = nullptr;
}

char *text_duplicate(const char *s) {
    if (!s)
        return nullptr;
    size_t length = strlen(s) + 1;
    char *copy = static_cast<char *>(memory_alloc(length));
    if (copy)
        memcpy(copy, s, length);
    return copy;
}
