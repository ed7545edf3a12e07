// Process-wide cycle counts of a few timed steps, shown as debug lines. A
// timer reads the time-stamp counter only while debug logging is on, so it
// costs one comparison otherwise and never changes a result.
#pragma once

#include <cstdint>

#include "util/log.h"

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#endif

struct GlimmerCycleTimer {
    const char *name;
    uint64_t total;
    uint32_t runs;
    uint32_t skips;
};

inline uint64_t glimmer_cycle_count() {
#if defined(__i386__) || defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

// 0 when logging is below debug: nothing is measured then.
inline uint64_t glimmer_timer_start() { return log_get_level() >= LogLevel::Debug ? glimmer_cycle_count() | 1 : 0; }

// Outliers (above max(2000, 8 x the mean) once two runs are in) are counted as
// skips, not added. A line goes out whenever runs + skips is a power of two.
inline void glimmer_timer_stop(GlimmerCycleTimer *t, uint64_t started) {
    if (!started) return;
    const uint64_t d = glimmer_cycle_count() - started;
    uint64_t limit = t->runs ? t->total * 8 / t->runs : 0;
    if (limit < 2000) limit = 2000;
    if (t->runs < 2 || d < limit) {
        t->total += d;
        t->runs++;
    } else {
        t->skips++;
    }
    const uint32_t n = t->runs + t->skips;
    if ((n & (n - 1)) == 0)
        log_message(nullptr, LogLevel::Debug, "%llu decicycles in %s, %u runs, %u skips\n",
                    static_cast<unsigned long long>(t->runs ? t->total * 10 / t->runs : 0), t->name, t->runs, t->skips);
}
