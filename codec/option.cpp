// Generic option routines over any record whose first member is a pointer to
// its ObjectClass.
//
// Integer and bit-set fields are stored and read in integer arithmetic, so
// every 32-bit value and every 64-bit value survives a set and a get exactly;
// only a fractional or scaled value goes through long double and rounds to
// the nearest integer, halves away from zero. A value outside the row's
// range, not-a-number for an integer field, or a value the field cannot hold
// is refused with an error message and the field keeps its value.
#include "codec/option.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/expression.h"
#include "util/log.h"
#include "util/mathematics.h"

// The names run parallel to option_constant_values and end with a null pointer, so an entry must
// be added to both arrays at the same position.
const char *const option_constant_names[] = {"E", "PI", "PHI", nullptr};
const double option_constant_values[] = {M_E, M_PI, 1.61803398874989484820};

namespace {

// Limit handed to ratio_from_double when a fractional or large value has to be approximated by a
// ratio.
constexpr int RATIO_LIMIT = 0x1000000;
// The first double above the int64_t range. Converting it or anything larger to int64_t is
// undefined, so the conversions below test against it first.
constexpr double TWO_TO_63 = 9223372036854775808.0;
// The value of the fifth keyword, "all": every bit of a 32-bit bit set.
constexpr double ALL_BITS = 4294967295.0;
constexpr size_t MAX_WORD = 255;

// Finds the option table through the class pointer at the start of the record. A null record,
// class or table and a table whose first row has no name all count as having no options, so the
// loops over rows need no checks of their own.
const OptionRow *first_row(void *record) {
    if (!record) return nullptr;
    const ObjectClass *object_class = *static_cast<const ObjectClass *const *>(record);
    if (!object_class || !object_class->options || !object_class->options[0].name) return nullptr;
    return object_class->options;
}

// Returns the first row of that name whatever its type or group, so with duplicate names the
// earlier row wins.
const OptionRow *find_by_name(void *record, const char *name) {
    if (!name) return nullptr;
    for (const OptionRow *row = first_row(record); row; row = option_next(record, row))
        if (std::strcmp(row->name, name) == 0) return row;
    return nullptr;
}

// Offset 0 is where the record keeps its class pointer, so no option can live there, and a row
// with that offset is treated as having no storage.
bool has_field(const OptionRow *row) { return row->field_offset > 0 && row->type != OptionType::Constant; }

bool is_integer_type(int32_t type) {
    return type == OptionType::Flags || type == OptionType::Int || type == OptionType::Int64;
}

void *field_of(void *record, const OptionRow *row) { return static_cast<char *>(record) + row->field_offset; }

// Copying the bytes avoids any demand on the alignment or declared type of the field. T must have
// the size of the field that the row describes, since nothing here checks it.
template <typename T>
T load(void *record, const OptionRow *row) {
    T v;
    std::memcpy(&v, field_of(record, row), sizeof v);
    return v;
}

template <typename T>
void store(void *record, const OptionRow *row, T v) {
    std::memcpy(field_of(record, row), &v, sizeof v);
}

// Exact comparisons of an integer with a double bound.
bool int_above(int64_t v, double bound) {
    // A bound that is not a number restricts nothing. The two tests after it settle bounds beyond
    // the int64_t range, which could not be converted below.
    if (std::isnan(bound)) return false;
    if (bound >= TWO_TO_63) return false;
    if (bound < -TWO_TO_63) return true;
    // Rounding the bound down keeps the comparison in integers without changing its result: with a
    // bound of 2.5, 3 > 2 is above and 2 > 2 is not. Turning v into a double instead would lose
    // low bits beyond 2^53.
    return v > static_cast<int64_t>(std::floor(bound));
}

bool int_below(int64_t v, double bound) {
    if (std::isnan(bound)) return false;
    if (bound <= -TWO_TO_63) return false;
    if (bound >= TWO_TO_63) return true;
    // Mirror of int_above, with the bound rounded up: for 2.5, 2 < 3 is below and 3 < 3 is not.
    return v < static_cast<int64_t>(std::ceil(bound));
}

// The integer of a double, truncated toward zero; false when there is none.
bool to_int64(long double v, int64_t *out) {
    // The limits are uneven because -2^63 is a valid int64_t while 2^63 is not.
    if (std::isnan(v) || v >= TWO_TO_63 || v < -TWO_TO_63) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

bool fits_field(int32_t type, int64_t v) {
    switch (type) {
    case OptionType::Int: return v >= INT32_MIN && v <= INT32_MAX;
    // A bit set accepts both spellings of its top bit, so -2147483648 and 2147483648 end up as the
    // same stored 0x80000000.
    case OptionType::Flags: return v >= INT32_MIN && v <= static_cast<int64_t>(UINT32_MAX);
    default: return true;
    }
}

// Narrows without checking, so callers pass the value through fits_field first. For a bit set the
// cast wraps negative values: -1 is stored as 0xFFFFFFFF.
void store_integer(void *record, const OptionRow *row, int64_t v) {
    if (row->type == OptionType::Int64)
        store<int64_t>(record, row, v);
    else if (row->type == OptionType::Flags)
        store<uint32_t>(record, row, static_cast<uint32_t>(v));
    else
        store<int32_t>(record, row, static_cast<int32_t>(v));
}

// Integer fields read exactly; a bit set reads as its unsigned 32-bit value.
int64_t read_integer(void *record, const OptionRow *row) {
    switch (row->type) {
    // Reading unsigned keeps bit 31 positive, so a set bit 31 read here, combined with other bits
    // and stored again still passes fits_field.
    case OptionType::Flags: return load<uint32_t>(record, row);
    case OptionType::Int: return load<int32_t>(record, row);
    default: return load<int64_t>(record, row);
    }
}

void log_range_error(const OptionRow *row, const char *value_text) {
    log_message(nullptr, LogLevel::Error, "Value %s for option '%s' is out of range [%g, %g]\n", value_text, row->name,
                row->minimum, row->maximum);
}

void log_range_error(const OptionRow *row, long double value) {
    char text[64];
    snprintf(text, sizeof text, "%.17Lg", value);
    log_range_error(row, text);
}

// Range and field width are both checked before the store, so a refused value returns null and
// leaves the field as it was.
const OptionRow *set_row_integer(void *record, const OptionRow *row, int64_t v) {
    if (int_above(v, row->maximum) || int_below(v, row->minimum) || !fits_field(row->type, v)) {
        char text[32];
        snprintf(text, sizeof text, "%" PRId64, v);
        log_range_error(row, text);
        return nullptr;
    }
    store_integer(record, row, v);
    return row;
}

// The value is num * intnum / den.
const OptionRow *set_row(void *record, const OptionRow *row, double num, int den, int64_t intnum) {
    if (!has_field(row)) return nullptr;
    if (row->type != OptionType::Flags && row->type != OptionType::Int && row->type != OptionType::Int64 &&
        row->type != OptionType::Double && row->type != OptionType::Float && row->type != OptionType::Ratio)
        return nullptr;

    // A plain integer stays in intnum all the way to the field. Text and the integer setter rely
    // on this by passing num 1.0 and den 1; a value such as 2^53 + 1 would be altered if it
    // travelled in num, which is a double.
    if (is_integer_type(row->type) && num == 1.0 && den == 1) return set_row_integer(record, row, intnum);

    long double scaled = static_cast<long double>(num) * intnum;
    long double value = scaled / den;
    bool outside;
    // With a positive den the bounds are multiplied up instead of comparing a rounded quotient. A
    // zero den turns finite bounds into 0, so just a zero numerator passes. Comparisons with
    // not-a-number are false, so such a value gets past this test; integer fields turn it away
    // below, while float and double fields store it.
    if (den > 0)
        outside = scaled > static_cast<long double>(row->maximum) * den ||
                  scaled < static_cast<long double>(row->minimum) * den;
    else if (den < 0)
        outside = value > row->maximum || value < row->minimum;
    else
        outside = scaled > static_cast<long double>(row->maximum) * 0 ||
                  scaled < static_cast<long double>(row->minimum) * 0;
    if (outside) {
        log_range_error(row, value);
        return nullptr;
    }

    switch (row->type) {
    case OptionType::Flags:
    case OptionType::Int:
    case OptionType::Int64: {
        int64_t rounded, v;
        // The tests run in this order so that nothing is divided by zero, converted out of range
        // or overflowed in the product, and the field is written after the last of them.
        if (den == 0 || !to_int64(std::roundl(static_cast<long double>(num) / den), &rounded) ||
            __builtin_mul_overflow(rounded, intnum, &v) || !fits_field(row->type, v)) {
            log_range_error(row, value);
            return nullptr;
        }
        store_integer(record, row, v);
        return row;
    }
    case OptionType::Float: store<float>(record, row, static_cast<float>(value)); return row;
    case OptionType::Double: store<double>(record, row, static_cast<double>(value)); return row;
    case OptionType::Ratio: {
        Ratio r;
        int64_t numerator;
        // A whole numerator that fits 32 bits is stored with its den as given and is not reduced,
        // so 50/100 stays 50/100. Others, such as 0.5 over 1, are approximated from the quotient.
        if (std::isfinite(num) && num == std::floor(num) && to_int64(scaled, &numerator) && numerator >= INT32_MIN &&
            numerator <= INT32_MAX) {
            r.num = static_cast<int32_t>(numerator);
            r.den = den;
        } else {
            r = ratio_from_double(static_cast<double>(value), RATIO_LIMIT);
        }
        store<Ratio>(record, row, r);
        return row;
    }
    default: return nullptr;
    }
}

const char *type_name(int32_t type) {
    switch (type) {
    case OptionType::Flags: return "<flags>";
    case OptionType::Int: return "<int>";
    case OptionType::Int64: return "<int64>";
    case OptionType::Double: return "<double>";
    case OptionType::Float: return "<float>";
    case OptionType::Text: return "<string>";
    case OptionType::Ratio: return "<ratio>";
    default: return "";
    }
}

// Options print with a leading dash and their type; constants are indented and have an empty type
// column. The five letters show the flags, with a dot for each one that is absent.
void print_row(void *log_context, const OptionRow *row, bool constant) {
    int32_t f = row->flags;
    log_message(log_context, LogLevel::Info, constant ? "   %-17s %-8s %c%c%c%c%c %s\n" : "-%-19s %-8s %c%c%c%c%c %s\n",
                row->name, constant ? "" : type_name(row->type), (f & OptionFlag::Encoding) ? 'E' : '.',
                (f & OptionFlag::Decoding) ? 'D' : '.', (f & OptionFlag::Video) ? 'V' : '.',
                (f & OptionFlag::Audio) ? 'A' : '.', (f & OptionFlag::Subtitle) ? 'S' : '.',
                row->help ? row->help : "");
}

// A whole word of decimal digits, read exactly as a 64-bit integer.
bool parse_integer_literal(const char *word, int64_t *out) {
    if (!*word) return false;
    for (const char *c = word; *c; c++)
        if (*c < '0' || *c > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(word, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// The value of one word of an option text: an expression, a named constant
// or a keyword. Returns false after the error is dealt with.
bool word_value(void *record, const OptionRow *row, const char *word, const char *rest, double *value, int64_t *exact,
                bool *is_exact) {
    *is_exact = parse_integer_literal(word, exact);
    if (*is_exact) {
        *value = static_cast<double>(*exact);
        return true;
    }
    // The readings are tried in a fixed order: expression, named constant, keyword. Not-a-number
    // from the evaluator means the word was no expression, so a word it can evaluate hides a
    // constant of the same name.
    const char *error = nullptr;
    double v = expression_evaluate_text(word, option_constant_values, option_constant_names, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, &error);
    if (!std::isnan(v)) {
        *value = v;
        return true;
    }
    // The constant must belong to the group of this row; a row without a group accepts a match
    // from any. The zero mask and flags leave the row flags out of the search.
    const OptionRow *named = option_find(record, word, row->group, 0, 0);
    if (named && named->type == OptionType::Constant) {
        *value = named->default_value;
        return true;
    }
    static const char *const keywords[] = {"default", "max", "min", "none", "all"};
    // The values follow the order of the keywords. The first three depend on the row, so the table
    // is built on each call.
    const double keyword_values[] = {row->default_value, row->maximum, row->minimum, 0.0, ALL_BITS};
    for (int i = 0; i < 5; i++) {
        if (std::strcmp(word, keywords[i]) == 0) {
            *value = keyword_values[i];
            return true;
        }
    }
    // The message is left out when the evaluator has reported an error of its own. It quotes the
    // text from the failing word to the end, not just the word.
    if (!error) log_message(nullptr, LogLevel::Error, "Unable to parse option value \"%s\"\n", rest);
    return false;
}

// Applies the words of the text one after another, splitting at each plus or minus. Every word is
// stored before the next is read, so when a later word fails, null is returned but the earlier
// ones remain in effect.
const OptionRow *set_from_words(void *record, const OptionRow *row, const char *text) {
    const char *p = text;
    do {
        char sign = 0;
        if (*p == '+' || *p == '-') sign = *p++;
        const char *rest = p;
        char word[MAX_WORD + 1];
        size_t n = 0;
        while (p[n] && p[n] != '+' && p[n] != '-' && n < MAX_WORD) n++;
        std::memcpy(word, p, n);
        word[n] = '\0';
        p += n;

        double value;
        int64_t exact;
        bool is_exact;
        if (!word_value(record, row, word, rest, &value, &exact, &is_exact)) return nullptr;
        // Whole results from expressions, constants and keywords join the exact integer path as
        // well; for instance, a constant of 4.0 becomes 4.
        if (!is_exact) is_exact = std::isfinite(value) && value == std::trunc(value) && to_int64(value, &exact);

        const OptionRow *done;
        if (row->type == OptionType::Flags) {
            // Bits cannot be combined from a fractional or oversized value, so it is refused here
            // instead of being rounded.
            if (!is_exact) {
                log_range_error(row, static_cast<long double>(value));
                return nullptr;
            }
            int64_t current = read_integer(record, row);
            // Plus adds bits, minus clears them and no sign replaces the set. From 0x5, the text
            // +2-1 gives 0x7 and then 0x6, while the text 3 gives 0x3. With the keyword all, a
            // minus clears the whole set.
            int64_t v = sign == '+' ? (current | exact) : sign == '-' ? (current & ~exact) : exact;
            done = set_row(record, row, 1.0, 1, v);
        } else if (is_integer_type(row->type) && is_exact && exact != INT64_MIN) {
            done = set_row(record, row, 1.0, 1, sign == '-' ? -exact : exact);
        } else {
            done = set_row(record, row, sign == '-' ? -value : value, 1, 1);
        }
        if (!done) return nullptr;
    } while (*p);
    return row;
}

}  // namespace

// Starts at the first row when given null and returns null after the last. The table has no count:
// a row without a name ends it.
const OptionRow *option_next(void *record, const OptionRow *row) {
    if (!row) return first_row(record);
    return row[1].name ? row + 1 : nullptr;
}

// A null group matches any row. The flags test compares the masked bits with flags, so a bit that
// is in mask but not in flags must be absent from the row.
const OptionRow *option_find(void *record, const char *name, const char *group, int mask, int flags) {
    if (!name) return nullptr;
    for (const OptionRow *row = first_row(record); row; row = option_next(record, row)) {
        if (std::strcmp(row->name, name) != 0) continue;
        if (group && (!row->group || std::strcmp(row->group, group) != 0)) continue;
        if ((row->flags & mask) == flags) return row;
    }
    return nullptr;
}

int option_print_all(void *record, void *log_context) {
    if (!record) return -1;
    const ObjectClass *object_class = *static_cast<const ObjectClass *const *>(record);
    log_message(log_context, LogLevel::Info, "%s options:\n",
                object_class && object_class->name ? object_class->name : "");
    option_print_table(record, log_context, nullptr);
    return 0;
}

// A null group prints the options themselves, each followed by a call that prints the constants of
// its group. Calls with a group do not recurse further, so the nesting ends at one level. Rows
// marked for neither encoding nor decoding are skipped.
void option_print_table(void *record, void *log_context, const char *group) {
    for (const OptionRow *row = first_row(record); row; row = option_next(record, row)) {
        if (!(row->flags & (OptionFlag::Encoding | OptionFlag::Decoding))) continue;
        bool constant = row->type == OptionType::Constant;
        if (!group) {
            if (constant) continue;
            print_row(log_context, row, false);
            if (row->group) option_print_table(record, log_context, row->group);
        } else if (constant && row->group && std::strcmp(row->group, group) == 0) {
            print_row(log_context, row, true);
        }
    }
}

// Not-a-number stands for an unknown name or a row without a numeric field. The row found is
// reported even then, which lets the caller tell the two cases apart. Large 64-bit integers lose
// low bits here.
double option_get_double(void *record, const char *name, const OptionRow **row_out) {
    const OptionRow *row = find_by_name(record, name);
    if (row_out) *row_out = row;
    if (!row || !has_field(row)) return NAN;
    switch (row->type) {
    case OptionType::Flags:
    case OptionType::Int:
    case OptionType::Int64: return static_cast<double>(read_integer(record, row));
    case OptionType::Double: return load<double>(record, row);
    case OptionType::Float: return load<float>(record, row);
    case OptionType::Ratio: {
        Ratio r = load<Ratio>(record, row);
        return static_cast<double>(r.num) / r.den;
    }
    default: return NAN;
    }
}

// INT64_MIN stands for no value, though an Int64 field may hold that number too; row_out shows
// whether the name exists.
int64_t option_get_int64(void *record, const char *name, const OptionRow **row_out) {
    const OptionRow *row = find_by_name(record, name);
    if (row_out) *row_out = row;
    if (!row || !has_field(row)) return INT64_MIN;
    if (is_integer_type(row->type)) return read_integer(record, row);
    if (row->type == OptionType::Ratio) {
        Ratio r = load<Ratio>(record, row);
        // A zero denominator saturates by the sign of the numerator, and 0/0 counts as the lowest
        // value.
        if (r.den == 0) return r.num > 0 ? INT64_MAX : INT64_MIN;
        // Widening first keeps INT32_MIN / -1 from overflowing. The quotient drops its fraction:
        // 30000/1001 reads as 29.
        return static_cast<int64_t>(r.num) / r.den;
    }
    double v = option_get_double(record, name, nullptr);
    if (std::isnan(v)) return INT64_MIN;
    // Values past either end saturate, since converting them would be undefined; the rest are cut
    // toward zero.
    if (v >= TWO_TO_63) return INT64_MAX;
    if (v <= -TWO_TO_63) return INT64_MIN;
    return static_cast<int64_t>(v);
}

Ratio option_read_ratio(void *record, const char *name, const OptionRow **row_out) {
    const OptionRow *row = find_by_name(record, name);
    if (row_out) *row_out = row;
    if (!row || !has_field(row)) return Ratio{0, 0};
    switch (row->type) {
    case OptionType::Flags:
    case OptionType::Int:
    case OptionType::Int64: {
        int64_t v = read_integer(record, row);
        // Integers that fit 32 bits become v/1 exactly; larger ones have to be approximated. A
        // result of 0/0 means that there was no value to read.
        if (v >= INT32_MIN && v <= INT32_MAX) return Ratio{static_cast<int32_t>(v), 1};
        return ratio_from_double(static_cast<double>(v), RATIO_LIMIT);
    }
    case OptionType::Double:
    case OptionType::Float: {
        double v = row->type == OptionType::Double ? load<double>(record, row) : load<float>(record, row);
        if (v == 1.0) return Ratio{1, 1};
        return ratio_from_double(v, RATIO_LIMIT);
    }
    case OptionType::Ratio: return load<Ratio>(record, row);
    default: return Ratio{0, 0};
    }
}

const char *option_format_value(void *record, const char *name, const OptionRow **row_out, char *buffer, int size) {
    const OptionRow *row = find_by_name(record, name);
    if (row_out) *row_out = row;
    if (!row || !has_field(row)) return nullptr;
    // Text is returned as the pointer held in the field, which may be null; the buffer is not used
    // and may be missing.
    if (row->type == OptionType::Text) return load<const char *>(record, row);
    if (!buffer || size <= 0) return nullptr;
    size_t n = static_cast<size_t>(size);
    switch (row->type) {
    // A bit set of 10 prints as 0x0000000A. snprintf cuts output that is too long for the buffer
    // but still terminates it.
    case OptionType::Flags: snprintf(buffer, n, "0x%08" PRIX32, load<uint32_t>(record, row)); break;
    case OptionType::Int: snprintf(buffer, n, "%" PRId32, load<int32_t>(record, row)); break;
    case OptionType::Int64: snprintf(buffer, n, "%" PRId64, load<int64_t>(record, row)); break;
    case OptionType::Double: snprintf(buffer, n, "%f", load<double>(record, row)); break;
    case OptionType::Float: snprintf(buffer, n, "%f", static_cast<double>(load<float>(record, row))); break;
    case OptionType::Ratio: {
        Ratio r = load<Ratio>(record, row);
        snprintf(buffer, n, "%d/%d", r.num, r.den);
        break;
    }
    default: return nullptr;
    }
    return buffer;
}

const OptionRow *option_set_number(void *record, const char *name, double num, int den, int64_t intnum) {
    const OptionRow *row = find_by_name(record, name);
    if (!row) return nullptr;
    return set_row(record, row, num, den, intnum);
}

const OptionRow *option_set_int64(void *record, const char *name, int64_t value) {
    return option_set_number(record, name, 1.0, 1, value);
}

const OptionRow *option_set_ratio(void *record, const char *name, Ratio value) {
    // Passing the two parts separately lets a Ratio field keep them as given, while other field
    // types receive the quotient.
    return option_set_number(record, name, value.num, value.den, 1);
}

const OptionRow *option_set_double(void *record, const char *name, double value) {
    return option_set_number(record, name, value, 1, 1);
}

void option_set_defaults(void *record, int mask, int flags) {
    for (const OptionRow *row = first_row(record); row; row = option_next(record, row)) {
        // With equal mask and flags this picks the rows that carry all those bits; with flags 0 it
        // picks the rows that carry none of the mask.
        if ((row->flags & mask) != flags) continue;
        switch (row->type) {
        case OptionType::Flags:
        case OptionType::Int: {
            int64_t v;
            // The default is held as a double, so its fraction is cut off before the exact integer
            // path: 1.9 is applied as 1.
            if (to_int64(row->default_value, &v))
                set_row(record, row, 1.0, 1, v);
            else
                log_range_error(row, static_cast<long double>(row->default_value));
            break;
        }
        case OptionType::Float: set_row(record, row, row->default_value, 1, 1); break;
        case OptionType::Ratio: {
            Ratio r = ratio_from_double(row->default_value, INT32_MAX);
            set_row(record, row, r.num, r.den, 1);
            break;
        }
        case OptionType::Text:
        case OptionType::Constant: break;
        default:
            // Int64 and Double rows arrive here too: their fields keep what they held.
            log_message(nullptr, LogLevel::Debug, "Default of type %d not applied to option '%s'\n", row->type,
                        row->name);
            break;
        }
    }
}

// With mask and flags both 0 the selection test holds for every row.
void option_set_all_defaults(void *record) { option_set_defaults(record, 0, 0); }

const OptionRow *option_set_from_text(void *record, const char *name, const char *text) {
    const OptionRow *row = find_by_name(record, name);
    if (!row) return nullptr;

    // Naming a constant instead of an option applies it to the fields of its group, and text is
    // ignored. A bit set gains the bits, so 0x5 with constant 0x2 becomes 0x7; other numeric
    // fields are set to the value. The result is the last row changed, or null if none was.
    if (row->type == OptionType::Constant && row->field_offset <= 0 && row->group) {
        const OptionRow *last = nullptr;
        int64_t bits = 0;
        bool integral = to_int64(row->default_value, &bits) && row->default_value == std::trunc(row->default_value);
        for (const OptionRow *target = first_row(record); target; target = option_next(record, target)) {
            if (target->type == OptionType::Constant || !target->group || std::strcmp(target->group, row->group) != 0 ||
                !has_field(target))
                continue;
            const OptionRow *done;
            if (target->type == OptionType::Flags) {
                const OptionRow *first = find_by_name(record, target->name);
                int64_t current = first && has_field(first) ? read_integer(record, first) : 0;
                done = integral ? set_row(record, target, 1.0, 1, current | bits) : nullptr;
                if (!integral) log_range_error(target, static_cast<long double>(row->default_value));
            } else if (is_integer_type(target->type) && integral) {
                done = set_row(record, target, 1.0, 1, bits);
            } else {
                done = set_row(record, target, row->default_value, 1, 1);
            }
            if (done) last = done;
        }
        return last;
    }

    if (!text || !has_field(row)) return nullptr;
    if (row->type == OptionType::Text) {
        // The field takes the pointer itself, not a copy of the characters, so the caller must
        // keep the text alive for as long as the record uses it.
        store<const char *>(record, row, text);
        return row;
    }
    return set_from_words(record, row, text);
}
