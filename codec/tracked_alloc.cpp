/*
 * Keeps an array of block pointers so that separately allocated blocks can be released together.
 * Allocation appends to it, reallocation finds its block by linear search and updates that slot,
 * and the final release empties it.
 */
#include "codec/tracked_alloc.h"

#include "codec/picture_pool.h"
#include "util/memory.h"

namespace {

// Used during start-up and exit only, from the main thread.
void **g_blocks = nullptr;
uint32_t g_capacity = 0;  // bytes of g_blocks
uint32_t g_count = 0;

}  // namespace

void *tracked_alloc_zeroed(uint32_t size) {
    void *block = memory_alloc_zeroed(size);
    if (!block) return nullptr;
    // Computed in 64 bits so the sum cannot wrap: two recorded blocks and 8-byte pointers give 24.
    const uint64_t needed = (uint64_t(g_count) + 1) * sizeof(void *);
    if (needed >= g_capacity) {
        void *grown = needed > UINT32_MAX ? nullptr : buffer_grow(g_blocks, &g_capacity, static_cast<uint32_t>(needed));
        if (!grown) {
            memory_free(block);
            return nullptr;
        }
        g_blocks = static_cast<void **>(grown);
    }
    // From here the record owns the block; freeing it elsewhere would release it twice.
    g_blocks[g_count++] = block;
    return block;
}

void *tracked_alloc_realloc(void *block, uint32_t size) {
    if (!block) return tracked_alloc_zeroed(size);
    for (uint32_t i = 0; i < g_count; i++) {
        if (g_blocks[i] != block) continue;
        void *moved = memory_realloc(block, size);
        if (moved) g_blocks[i] = moved;
        return moved;
    }
    return nullptr;
}

void tracked_alloc_free_all() {
    while (g_count > 0) memory_free(g_blocks[--g_count]);
    memory_free(g_blocks);
    // Cleared with the capacity so a later allocation starts a new array.
    g_blocks = nullptr;
    g_capacity = 0;
}

void tracked_alloc_free_all_copy() { tracked_alloc_free_all(); }

int tracked_alloc_count() { return static_cast<int>(g_count); }
