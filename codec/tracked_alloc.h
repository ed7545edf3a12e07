// Process-wide allocations that are all released together at exit.
#pragma once

#include <cstdint>

// Zeroed block recorded for tracked_alloc_free_all; null on failure.
void *tracked_alloc_zeroed(uint32_t size);
// Null block: as tracked_alloc_zeroed. A block that is not recorded gives
// null and changes nothing; a failed reallocation gives null and keeps the
// old block recorded.
void *tracked_alloc_realloc(void *block, uint32_t size);
// Releases every recorded block, last first, then the record itself.
void tracked_alloc_free_all();
void tracked_alloc_free_all_copy();
// Blocks currently recorded.
int tracked_alloc_count();
