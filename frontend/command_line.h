// The command line: the option table, its parser, the catch-all option that
// reaches the codec, container and scaler option tables (recorded for replay
// on every later input, output and stream), help, banner and listings.
#pragma once

#include <cstdarg>
#include <cstdint>

struct CommandLineOptionFlag {
    enum : uint32_t {
        HasArgument = 0x1,     // the next word is the argument
        Bool = 0x2,            // store 1 into the target int
        Expert = 0x4,          // help sections only
        String = 0x8,          // store a duplicate of the argument into the target text pointer
        Video = 0x10,          // help sections only
        Audio = 0x20,          // help sections only
        Capture = 0x40,        // help sections only
        Int = 0x80,            // store the argument as a decimal int
        Float = 0x100,         // store the argument as a 32-bit float
        Subtitle = 0x200,      // help sections only
        NamedHandler = 0x400,  // handler(name, argument); negative = unknown option
        Int64 = 0x800,         // store the argument as a decimal 64-bit integer
    };
};

using CommandLineHandler = void (*)(const char *argument);  // argument null without HasArgument
using CommandLineNamedHandler = int (*)(const char *name, const char *argument);

// The setting a row stores into, or the routine it calls.
union CommandLineTarget {
    void *setting;
    CommandLineHandler handler;
    CommandLineNamedHandler named_handler;

    constexpr CommandLineTarget() : setting(nullptr) {}
    constexpr CommandLineTarget(void *p) : setting(p) {}
    constexpr CommandLineTarget(CommandLineHandler h) : handler(h) {}
    constexpr CommandLineTarget(CommandLineNamedHandler h) : named_handler(h) {}
};

// One row of an option table; a row with a null name ends the table.
struct CommandLineOption {
    const char *name;  // without the leading '-'
    uint32_t flags;    // CommandLineOptionFlag
    CommandLineTarget target;
    const char *help;
    const char *argument_name;  // names the argument in the help
    // Accepted range of Int, Int64 and Float rows; both 0 = the storage type's range.
    double minimum;
    double maximum;
};

// Name of the catch-all row, used for any word the table does not know.
inline constexpr const char *COMMAND_LINE_CATCH_ALL_NAME = "default";

// The converter's option table.
extern const CommandLineOption converter_options[];

// Handles argv[1..] in order against table: options run their rows at once
// (inputs are opened and outputs created while parsing); other words, "-"
// alone and every word after "--" are output file names. Unknown options
// and missing arguments end the process with status 1.
void command_line_parse(int argc, char **argv, const CommandLineOption *table);
// Walks the words as command_line_parse does, without acting on them, and
// notes the identity of every input file named (converter_note_input_identity),
// so that an output named before its input is refused before it is emptied.
void command_line_note_inputs(int argc, char **argv, const CommandLineOption *table);
// What command_line_parse calls for an output file name: converter_open_output_file
// unless a test puts its own routine here.
extern CommandLineHandler command_line_output_file_handler;

// The catch-all row: sets the option on the codec option holders (video,
// audio, data and subtitle rows as their flags select), else the container
// holder, else the scaler holder, else, for a name starting with 'a', 'v' or
// 's', the rest of the name on the audio, video or subtitle holder. Records
// the accepted option. 0, -1 for an unknown option, or COMMAND_LINE_BAD_VALUE
// when some holder has the option but refused the value.
int converter_apply_generic_option(const char *name, const char *text);
// A named handler's result for a known option given a value it refuses: the
// parser names the option and the value instead of calling it unknown.
inline constexpr int COMMAND_LINE_BAD_VALUE = -2;
// Whether any holder (or, for an 'a', 'v' or 's' prefix, its type's holder)
// has an option row of that name.
bool converter_option_is_known(const char *name);

// Appends the canonical option name to converter_recorded_options; a failed
// allocation ends the process with status 1.
void converter_record_option(const char *name);
// Sets on target every recorded option whose value on holder is a number and
// whose OptionRow flags contain all of required_flags (OptionFlag). holder
// and target are records of the same class (container or codec session).
void converter_replay_options(void *target, void *holder, int required_flags);
// Frees the recorded-option list (the names are static).
void converter_free_recorded_options();

// Help: usage, every section of the option table, then the codec, container
// and scaler option tables, on standard output; ends with status 1.
[[noreturn]] void converter_print_help();
// Prints the rows whose flags & mask == value, after header; nothing at all
// (not even the header) when none matches.
void command_line_print_option_help(const CommandLineOption *table, const char *header, uint32_t mask, uint32_t value);
// Banner on standard error.
void converter_print_banner();
// Log output routine that writes to standard output (for help and listings).
void converter_log_to_stdout(const void *context, int level, const char *format, va_list args);

// Listings; each ends the process with status 1 except the pixel layouts.
[[noreturn]] void converter_list_formats_and_codecs();
[[noreturn]] void converter_print_versions();
[[noreturn]] void converter_print_fixed_notice();
void converter_list_pixel_layouts();

// The front end's version (major << 16 | minor << 8 | micro).
inline constexpr uint32_t CONVERTER_VERSION = 0x000100;
inline constexpr uint32_t CONVERTER_CONTAINER_LAYER_VERSION = 0x000100;

// Ends the process with status. Tests may set converter_exit_routine to a
// routine that does not return normally (it may throw); when it returns,
// the process ends all the same. Standard output and error are flushed first.
[[noreturn]] void converter_exit(int status);
extern void (*converter_exit_routine)(int status);

// Prints "program: message" style errors on standard error: the formatted
// text, then ends with status 1.
[[noreturn]] void converter_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Copies text into buffer (size bytes) with control characters escaped, for
// echoing user or file text in messages; returns buffer.
const char *converter_escape(char *buffer, int size, const char *text);
