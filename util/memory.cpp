#include "util/memory.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Every size in this system is computed in 32 bits; a larger request is a
// wrapped or corrupt computation and is refused rather than attempted.
static constexpr size_t MEMORY_MAX_BLOCK = INT_MAX;

namespace {

bool aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & (MEMORY_ALIGNMENT - 1)) == 0; }

void *aligned_block(size_t size) {
    void *p = nullptr;
    return posix_memalign(&p, MEMORY_ALIGNMENT, size) == 0 ? p : nullptr;
}

}  // namespace

// Blocks start on MEMORY_ALIGNMENT, which malloc alone does not promise, so
// that the widest vector loads of the SIMD routines may assume it. They are
// still released with free. A request of 0 bytes yields a distinct block.
void *memory_alloc(size_t size) {
    if (size > MEMORY_MAX_BLOCK) return nullptr;
    return aligned_block(size ? size : 1);
}

void *memory_alloc_zeroed(size_t size) {
    if (size > MEMORY_MAX_BLOCK) return nullptr;
    // calloc's zero pages come free for large blocks; only a block off the
    // boundary is replaced.
    void *p = calloc(1, size ? size : 1);
    if (!p || aligned(p)) return p;
    free(p);
    p = aligned_block(size ? size : 1);
    if (p) memset(p, 0, size ? size : 1);
    return p;
}

void *memory_realloc(void *p, size_t size) {
    if (size > MEMORY_MAX_BLOCK) return nullptr;
    void *moved = realloc(p, size ? size : 1);
    if (!moved || aligned(moved)) return moved;
    // realloc kept the contents but not the boundary: move them once more.
    void *copy = aligned_block(size ? size : 1);
    if (!copy) return moved;  // p is gone already: an unaligned block beats a lost one
    memcpy(copy, moved, size ? size : 1);
    free(moved);
    return copy;
}

void memory_free(void *p) { free(p); }

void memory_free_and_clear(void *pointer_to_pointer) {
    if (!pointer_to_pointer) return;
    void **slot = static_cast<void **>(pointer_to_pointer);
    free(*slot);
    *slot = nullptr;
}

char *text_duplicate(const char *s) {
    if (!s) return nullptr;
    size_t length = strlen(s) + 1;
    char *copy = static_cast<char *>(memory_alloc(length));
    if (copy) memcpy(copy, s, length);
    return copy;
}
