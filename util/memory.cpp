#include "util/memory.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Every size in this system is computed in 32 bits; a larger request is a
// wrapped or corrupt computation and is refused rather than attempted.
static constexpr size_t MEMORY_MAX_BLOCK = INT_MAX;

namespace {

bool aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & (MEMORY_ALIGNMENT - 1)) == 0; }

// Blocks of whole pictures and files are first touched page by page, and
// with 4 KB pages the faults cost a third of a large picture's decoding:
// their whole 2 MB stretches may be given large pages instead. A hint only;
// nothing depends on it being taken.
constexpr size_t LARGE_PAGE = size_t{2} << 20;
constexpr size_t LARGE_BLOCK = LARGE_PAGE;

void *hint_large_pages(void *p, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p && size >= LARGE_BLOCK) {
        const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(LARGE_PAGE - 1);
        if (end > start) (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    }
#else
    (void)size;
#endif
    return p;
}

void *aligned_block(size_t size) {
    void *p = nullptr;
    // A large block starts on a large page, so that only its tail is left
    // to small ones (the alignment costs address space, not memory).
    const size_t alignment = size >= LARGE_BLOCK ? LARGE_PAGE : MEMORY_ALIGNMENT;
    return posix_memalign(&p, alignment, size) == 0 ? hint_large_pages(p, size) : nullptr;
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
    if (!p || aligned(p)) return hint_large_pages(p, size);
    free(p);
    p = aligned_block(size ? size : 1);
    if (p) memset(p, 0, size ? size : 1);
    return p;
}

void *memory_realloc(void *p, size_t size) {
    if (size > MEMORY_MAX_BLOCK) return nullptr;
    void *moved = realloc(p, size ? size : 1);
    if (!moved || aligned(moved)) return hint_large_pages(moved, size);
    // realloc kept the contents but not the boundary: move them once more.
    void *copy = aligned_block(size ? size : 1);
    if (!copy) return moved;  // p is gone already: an unaligned block beats a lost one
    memcpy(copy, moved, size ? size : 1);
    free(moved);
    return copy;
}

void memory_populate(void *p, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr uintptr_t PAGE = 4096;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + PAGE - 1) & ~(PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(PAGE - 1);
    if (p && end > start) (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)size;
#endif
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
