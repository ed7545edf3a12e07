/*
 * Filters messages by a global threshold and passes the rest to the current output routine. The
 * variadic entry forwards to the va_list one, which is where the threshold is tested, so a
 * replacement routine sees only messages that passed. Both settings are relaxed atomics: they can
 * change while other threads log, but order no other data.
 */
#include "util/log.h"

#include <atomic>
#include <cstdio>

namespace {

void log_default_output(const void *context, int level, const char *format, va_list args);

std::atomic<LogCallback> log_routine{log_default_output};
std::atomic<int> log_threshold{LogLevel::Info};

// The whole line is formatted first and written with one call, so that lines
// from worker threads do not interleave.
void log_default_output(const void *context, int /*level*/, const char *format, va_list args) {
    char line[1024];
    size_t used = 0;
    if (context) {
        // The record's first member is its class pointer; a null one just omits the prefix.
        const ObjectClass *object_class = *static_cast<const ObjectClass *const *>(context);
        if (object_class) {
            const char *name = object_class->item_name ? object_class->item_name(const_cast<void *>(context))
                                                       : object_class->name;
            int n = snprintf(line, sizeof line, "[%s @ %p] ", name ? name : "?", context);
            // snprintf returns the untruncated length, so it is capped to keep used inside the
            // buffer.
            if (n > 0) used = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
        }
    }
    // Text beyond the buffer is cut, and no newline is added: the format must supply it.
    vsnprintf(line + used, sizeof line - used, format, args);
    fputs(line, stderr);
}

}  // namespace

void log_message(const void *context, int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_message_v(context, level, format, args);
    va_end(args);
}

void log_message_v(const void *context, int level, const char *format, va_list args) {
    if (level > log_threshold.load(std::memory_order_relaxed)) return;
    log_routine.load(std::memory_order_relaxed)(context, level, format, args);
}

void log_set_callback(LogCallback routine) {
    log_routine.store(routine ? routine : log_default_output, std::memory_order_relaxed);
}

void log_set_level(int threshold) { log_threshold.store(threshold, std::memory_order_relaxed); }

int log_get_level() { return log_threshold.load(std::memory_order_relaxed); }
