// Option tables of optioned records (codec sessions, containers, the scaler)
// and the routines that list, read, set and reset their fields by name.
#pragma once

#include <cstdint>

#include "util/common.h"
#include "util/log.h"

struct OptionType {
    enum : int32_t {
        Flags = 0,  // 32-bit bit set
        Int = 1,    // 32-bit integer
        Int64 = 2,  // 64-bit integer
        Double = 3,
        Float = 4,       // the only one of 2..4 that takes table defaults
        Text = 5,        // pointer to text, not copied
        Ratio = 6,       // numerator then denominator
        Constant = 128,  // named constant of a group, no field
    };
};

struct OptionFlag {
    enum : int32_t {
        Encoding = 0x1,
        Decoding = 0x2,
        Audio = 0x8,
        Video = 0x10,
        Subtitle = 0x20,
    };
};

struct OptionRow {
    const char *name;  // null ends the table
    const char *help;
    int32_t field_offset;  // <= 0: no field (named constants)
    int32_t type;          // OptionType
    double default_value;  // for a constant row, the constant's value
    double minimum;
    double maximum;
    int32_t flags;  // OptionFlag
    const char *group;
};

const OptionRow *option_next(void *record, const OptionRow *row);
const OptionRow *option_find(void *record, const char *name, const char *group, int mask, int flags);
int option_print_all(void *record, void *log_context);
void option_print_table(void *record, void *log_context, const char *group);
double option_get_double(void *record, const char *name, const OptionRow **row_out);
int64_t option_get_int64(void *record, const char *name, const OptionRow **row_out);
Ratio option_read_ratio(void *record, const char *name, const OptionRow **row_out);
const char *option_format_value(void *record, const char *name, const OptionRow **row_out, char *buffer, int size);
// Sets the field to num * intnum / den. Integer and bit-set fields take intnum
// exactly when num is 1 and den is 1, otherwise the nearest integer (halves
// away from zero). A value outside minimum..maximum, or one the field cannot
// hold (not-a-number for an integer, a 32-bit overflow), is logged and
// refused: null, and the field keeps its value.
const OptionRow *option_set_number(void *record, const char *name, double num, int den, int64_t intnum);
const OptionRow *option_set_int64(void *record, const char *name, int64_t value);
const OptionRow *option_set_ratio(void *record, const char *name, Ratio value);
const OptionRow *option_set_double(void *record, const char *name, double value);
void option_set_defaults(void *record, int mask, int flags);
void option_set_all_defaults(void *record);
// Sets an option from command-line text: words split at '+' and '-', each an
// expression, a named constant of the option's group, or one of the keywords
// default, max, min, none and all (every bit of a 32-bit set). On a bit set
// "+name" adds bits, "-name" removes them, a bare word replaces the value.
// Naming a group constant sets every row of its group. Text rows keep the
// caller's pointer. Null when the option is unknown or a word fails.
const OptionRow *option_set_from_text(void *record, const char *name, const char *text);

// The process-wide constants available to option value expressions.
extern const char *const option_constant_names[];
extern const double option_constant_values[];
