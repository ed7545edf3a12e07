// Process-wide logging with a threshold and a replaceable output routine.
#pragma once

#include <cstdarg>

struct OptionRow;

// Names a kind of optioned record for logging and carries its option table
// (rows defined with the option tables). Every optioned record begins with a
// pointer to its class, which is what the log reads from a context.
struct ObjectClass {
    const char *name;
    const char *(*item_name)(void *record);
    const OptionRow *options;
};

struct LogLevel {
    enum : int { Error = 0, Info = 1, Debug = 2 };
};

// context: null or a record whose first member is a pointer to its ObjectClass.
void log_message(const void *context, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void log_message_v(const void *context, int level, const char *format, va_list args);

using LogCallback = void (*)(const void *context, int level, const char *format, va_list args);
void log_set_callback(LogCallback routine);  // null restores the default (standard error)
void log_set_level(int threshold);           // levels above it are dropped
int log_get_level();
