/*
 * Turns the words of the command line into settings and calls, driven by a table of rows,
 * converter_options. command_line_parse acts on each word as it meets it, so options and files
 * take effect in the order given; command_line_note_inputs walks the same words and only notes
 * input names. A name without a row of its own goes to converter_apply_generic_option, which sets
 * it in the codec, container or scaler holders and records it, and converter_replay_options copies
 * recorded options from a holder to a target. Errors, help and the format and version listings end
 * in converter_exit and do not return to the parser.
 */
#include "frontend/command_line.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codec/option.h"
#include "codec/pixel_layout.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/protocol.h"
#include "frontend/converter_state.h"
#include "frontend/input_files.h"
#include "frontend/option_arguments.h"
#include "frontend/option_handlers.h"
#include "frontend/output_files.h"
#include "frontend/settings.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/text_escape.h"

// Set by the feed format: with bit-exact coding its files carry no wall-clock
// time. Defined weakly here so the front end links before that format exists.
extern int qrx_no_wall_clock;
__attribute__((weak)) int qrx_no_wall_clock = 0;

void (*converter_exit_routine)(int status) = nullptr;

void converter_exit(int status) {
    // Both streams are flushed before the routine runs, so nothing already printed is lost should
    // it end the process itself. If it returns, std::exit finishes the job, so callers may count
    // on not coming back.
    std::fflush(stdout);
    std::fflush(stderr);
    if (converter_exit_routine) converter_exit_routine(status);
    std::exit(status);
}

// Writes the message straight to stderr, whatever the log level, and ends the program with status
// 1. Callers depend on its not returning: they go on to use the pointer they have just checked
// without another branch.
void converter_fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    converter_exit(1);
}

// Returns the buffer so that the call can stand inside a printf argument list. A message that
// shows two texts needs two buffers, as the bad-value case in command_line_parse has. With no room
// even for a terminator the result is a constant empty string and the buffer is left alone.
const char *converter_escape(char *buffer, int size, const char *text) {
    if (size <= 0) return "";
    text_escape_controls(buffer, text, static_cast<size_t>(size));
    return buffer;
}

// ---- Recorded options ----

void converter_record_option(const char *name) {
    // The list keeps the pointer, not a copy of the text, so name has to outlive it;
    // converter_apply_generic_option passes the name held by the option row. An option given twice
    // is listed twice, which changes nothing, as a replay reads the holder's current value.
    size_t count = static_cast<size_t>(converter_recorded_option_count);
    auto grown = static_cast<const char **>(
        memory_realloc(converter_recorded_options, (count + 1) * sizeof *converter_recorded_options));
    if (!grown) converter_fail("out of memory recording option '%s'\n", name);
    grown[count] = name;
    converter_recorded_options = grown;
    converter_recorded_option_count++;
}

// Copies by name, reading each value from the holder at the time of the call: after the same
// option was given as 200 and then 400, its two entries both set 400. All bits of required_flags
// must be present in the row; 0 lets any row through.
void converter_replay_options(void *target, void *holder, int required_flags) {
    if (!target || !holder) return;
    for (int i = 0; i < converter_recorded_option_count; i++) {
        const char *name = converter_recorded_options[i];
        const OptionRow *row = nullptr;
        double value = option_get_double(holder, name, &row);
        // A null row means the holder gave no such option, and NaN is taken as no value; neither
        // touches the target.
        if (row && !std::isnan(value) && (row->flags & required_flags) == required_flags)
            option_set_double(target, name, value);
    }
}

void converter_free_recorded_options() {
    // The count has to fall to zero with the pointer, or a replay would index a null list. The
    // names are not freed, since the list does not own them.
    memory_free_and_clear(&converter_recorded_options);
    converter_recorded_option_count = 0;
}

// ---- Catch-all option ----

namespace {

// The holder an 'a', 'v' or 's' in front of an option name points at; -1 for
// any other first letter.
int prefix_media_type(const char *name) {
    // An empty name falls to the default because its first character is the terminator. The letter
    // alone proves nothing, since ordinary names begin with it too; callers still look up the rest
    // of the name.
    switch (name[0]) {
    case 'a': return MediaType::Audio;
    case 'v': return MediaType::Video;
    case 's': return MediaType::Subtitle;
    default: return -1;
    }
}

}  // namespace

// Looks names up without setting anything, so that a refused value can be told from an unknown
// name. The video holder answers for unprefixed codec options of all kinds because the codec
// holders share one table.
bool converter_option_is_known(const char *name) {
    void *holders[3] = {converter_option_holders[MediaType::Video], converter_container_holder,
                        converter_scaler_holder};
    for (void *holder : holders)
        if (holder && option_find(holder, name, nullptr, 0, 0)) return true;
    const int type = prefix_media_type(name);
    return type >= 0 && name[1] && converter_option_holders[type] &&
           option_find(converter_option_holders[type], name + 1, nullptr, 0, 0);
}

// Tries the codec holders first, then the container's, then the scaler's, and the prefixed form
// last; each step counts only if the earlier ones accepted nothing. Returns 0 when some holder
// took the text, COMMAND_LINE_BAD_VALUE for a known name whose text was refused, and -1 for an
// unknown name.
int converter_apply_generic_option(const char *name, const char *text) {
    CodecSession *video = converter_option_holders[MediaType::Video];
    // Every holder shares one table; the masks pick video, audio, any and
    // subtitle rows for the video, audio, data and subtitle holder.
    static const int masks[4][2] = {{OptionFlag::Video, OptionFlag::Video},
                                    {OptionFlag::Audio, OptionFlag::Audio},
                                    {0, 0},
                                    {OptionFlag::Subtitle, OptionFlag::Subtitle}};
    const OptionRow *accepted = nullptr;
    if (video) {
        // There is no break: an option flagged for both video and audio is set in both holders,
        // and one success is enough for the name to count as accepted. The index doubles as the
        // media type, so the rows of masks must keep the order of MediaType.
        for (int i = 0; i < 4; i++) {
            if (!option_find(video, name, nullptr, masks[i][0], masks[i][1]) || !converter_option_holders[i]) continue;
            if (const OptionRow *row = option_set_from_text(converter_option_holders[i], name, text)) accepted = row;
        }
    }
    if (!accepted && converter_container_holder)
        accepted = option_set_from_text(converter_container_holder, name, text);
    if (!accepted && converter_scaler_holder) accepted = option_set_from_text(converter_scaler_holder, name, text);
    if (!accepted) {
        // The prefix comes last so that an option whose own name begins with one of these letters
        // keeps its meaning. If no table has 'ab' but the codec table has 'b', then '-ab 64' sets
        // 'b' to 64 in the audio holder alone.
        const int type = prefix_media_type(name);
        if (type >= 0 && converter_option_holders[type] && name[1])
            accepted = option_set_from_text(converter_option_holders[type], name + 1, text);
        if (!accepted) return converter_option_is_known(name) ? COMMAND_LINE_BAD_VALUE : -1;
    }
    // The row's name has no media prefix, so an option accepted as 'ab' is recorded as 'b', the
    // name a replay has to look up in a holder.
    converter_record_option(accepted->name);
    // Both checks read the holder's state after the option is set, so they notice the flags
    // whichever option turned them on. Nothing here turns either effect off again.
    if (video && (video->flags & CodecFlag::BitExact)) qrx_no_wall_clock = 1;
    if (video && video->debug_flags) log_set_level(LogLevel::Debug);
    return 0;
}

// ---- Parser ----

namespace {

// Both bounds zero means that the row sets no range; the limits of the stored type are then passed
// instead, so that the result fits the narrowing cast. -vsync, with 0 and 1, is ranged. The reader
// also gets the option's name with its dash.
void store_number(const CommandLineOption &row, const char *argument) {
    char what[80];
    std::snprintf(what, sizeof what, "-%s", row.name);
    bool ranged = row.minimum != 0 || row.maximum != 0;
    if (row.flags & CommandLineOptionFlag::Int) {
        int64_t lo = ranged ? static_cast<int64_t>(row.minimum) : INT32_MIN;
        int64_t hi = ranged ? static_cast<int64_t>(row.maximum) : INT32_MAX;
        *static_cast<int32_t *>(row.target.setting) =
            static_cast<int32_t>(option_argument_read_integer(what, argument, 10, lo, hi));
    } else if (row.flags & CommandLineOptionFlag::Int64) {
        // The bounds are kept as floating-point numbers; the 9e18 of -fs is below INT64_MAX, about
        // 9.22e18, so it survives the conversion.
        int64_t lo = ranged ? static_cast<int64_t>(row.minimum) : INT64_MIN;
        int64_t hi = ranged ? static_cast<int64_t>(row.maximum) : INT64_MAX;
        *static_cast<int64_t *>(row.target.setting) = option_argument_read_integer(what, argument, 10, lo, hi);
    } else {
        // -FLT_MAX is the lowest float, whereas FLT_MIN would be the smallest positive normal one
        // and shut out zero and negatives.
        double lo = ranged ? row.minimum : -FLT_MAX;
        double hi = ranged ? row.maximum : FLT_MAX;
        *static_cast<float *>(row.target.setting) =
            static_cast<float>(option_argument_read_real(what, argument, lo, hi));
    }
}

// The row of that name, else the catch-all row, else null.
const CommandLineOption *find_row(const CommandLineOption *table, const char *name) {
    // An exact name is sought through the whole table before the catch-all is considered, so the
    // catch-all row may stand anywhere. With a table that has one, null never comes back, and an
    // unknown name shows only when the named handler refuses it.
    for (const CommandLineOption *r = table; r->name; r++)
        if (std::strcmp(r->name, name) == 0) return r;
    for (const CommandLineOption *r = table; r->name; r++)
        if (std::strcmp(r->name, COMMAND_LINE_CATCH_ALL_NAME) == 0) return r;
    return nullptr;
}

// True for rows that neither store a value nor take the option's name: what is left is called as
// target.handler, as in the last branch of command_line_parse. Rows must pass this test before
// target.handler is read.
bool takes_handler(const CommandLineOption &row) {
    return !(row.flags &
             (CommandLineOptionFlag::String | CommandLineOptionFlag::Bool | CommandLineOptionFlag::Int |
              CommandLineOptionFlag::Int64 | CommandLineOptionFlag::Float | CommandLineOptionFlag::NamedHandler));
}

}  // namespace

CommandLineHandler command_line_output_file_handler = converter_open_output_file;

// Steps over words just as command_line_parse does, or an argument could be taken for an option:
// in '-title -i x' the '-i' is the title. No setting is stored and no option handler is called;
// only the arguments of options whose handler is converter_open_input_file are handed on.
void command_line_note_inputs(int argc, char **argv, const CommandLineOption *table) {
    bool options_allowed = true;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        if (!options_allowed || word[0] != '-' || word[1] == 0) continue;
        if (std::strcmp(word, "--") == 0) {
            options_allowed = false;
            continue;
        }
        const CommandLineOption *row = find_row(table, word + 1);
        // Names without a row of their own reach the catch-all, which takes an argument, so the
        // word after them is skipped here too.
        if (!row || !(row->flags & CommandLineOptionFlag::HasArgument)) continue;
        // A missing argument is left for command_line_parse to report.
        if (++i >= argc) return;
        if (takes_handler(*row) && row->target.handler == converter_open_input_file)
            converter_note_input_identity(argv[i]);
    }
}

// Works strictly left to right and acts at once, so a handler sees just the settings made by the
// words before it. Errors found here end the program through converter_fail, which is why no
// result is returned.
void command_line_parse(int argc, char **argv, const CommandLineOption *table) {
    const char *program = argc > 0 && argv[0] ? argv[0] : "mediaconv";
    char shown[256];
    bool options_allowed = true;
    int i = 1;
    while (i < argc) {
        const char *word = argv[i++];
        // A lone '-' counts as a file name. So does anything after '--', even if it starts with a
        // dash, a second '--' included.
        if (!options_allowed || word[0] != '-' || word[1] == 0) {
            command_line_output_file_handler(word);
            continue;
        }
        if (std::strcmp(word, "--") == 0) {
            options_allowed = false;
            continue;
        }
        const char *name = word + 1;
        const CommandLineOption *row = find_row(table, name);
        if (!row) converter_fail("%s: unknown option '%s'\n", program, converter_escape(shown, sizeof shown, word));
        const char *argument = nullptr;
        if (row->flags & CommandLineOptionFlag::HasArgument) {
            if (i >= argc)
                converter_fail("%s: option '%s' needs an argument\n", program,
                               converter_escape(shown, sizeof shown, word));
            // The next word is taken as it is, dash or not, so '-itsoffset -2' passes '-2' on.
            argument = argv[i++];
        }
        uint32_t flags = row->flags;
        // Only the first matching branch runs, so a row should carry one kind. String and number
        // rows also need HasArgument, or argument would be null here; the constants STRING, INT,
        // INT64 and FLOAT bring it along.
        if (flags & CommandLineOptionFlag::String) {
            // The earlier text may be referenced elsewhere; it is not freed.
            char *copy = text_duplicate(argument);
            if (!copy)
                converter_fail("out of memory storing option '%s'\n", converter_escape(shown, sizeof shown, word));
            *static_cast<char **>(row->target.setting) = copy;
        } else if (flags & CommandLineOptionFlag::Bool) {
            *static_cast<int32_t *>(row->target.setting) = 1;
        } else if (flags & (CommandLineOptionFlag::Int | CommandLineOptionFlag::Int64 | CommandLineOptionFlag::Float)) {
            store_number(*row, argument);
        } else if (flags & CommandLineOptionFlag::NamedHandler) {
            // The handler gets the name without its dash, since one row serves many names.
            // COMMAND_LINE_BAD_VALUE is tested before the general r < 0, so a refused value is not
            // reported as an unknown option.
            const int r = row->target.named_handler(name, argument);
            if (r == COMMAND_LINE_BAD_VALUE) {
                char value[256];
                converter_fail("%s: invalid value '%s' for option '%s'\n", program,
                               converter_escape(value, sizeof value, argument ? argument : ""),
                               converter_escape(shown, sizeof shown, word));
            }
            if (r < 0)
                converter_fail("%s: unknown option '%s'\n", program, converter_escape(shown, sizeof shown, word));
        } else {
            // Rows without HasArgument pass null, which wrappers such as help_handler receive and
            // ignore.
            row->target.handler(argument);
        }
    }
}

// ---- Help, banner, listings ----

void converter_log_to_stdout(const void *, int, const char *format, va_list args) {
    // Drops the context and the level, so whatever reaches it is printed. converter_print_help
    // installs it first, so messages logged from then on land on stdout with the rest of the help.
    std::vfprintf(stdout, format, args);
}

void converter_print_banner() {
    static const char *const lines[7] = {
        "mediaconv version 0.1.0, a command-line media converter\n",
        "  reads and writes media files through its own container and codec layers\n",
        "  converts picture size, pixel layout, sample rate and channel count\n",
        "  copies streams unchanged where asked\n",
        "  configured by the command line alone\n",
        "  use -h for help, -formats for the formats and codecs\n",
        "\n",
    };
    // The start-up banner comes before the options are read, and -h and the
    // notice print it again: once in a run is enough.
    static bool printed = false;
    if (printed) return;
    printed = true;
    // Printing to stderr keeps the banner out of a listing redirected from stdout.
    for (const char *line : lines) std::fputs(line, stderr);
}

// A row belongs to a section when its flags under mask equal value, so a bit in mask but not in
// value has to be clear, and bits outside mask do not matter. The header waits for the first
// matching row, so a section without rows prints nothing.
void command_line_print_option_help(const CommandLineOption *table, const char *header, uint32_t mask, uint32_t value) {
    bool first = true;
    for (const CommandLineOption *row = table; row->name; row++) {
        if ((row->flags & mask) != value) continue;
        if (first) {
            std::fputs(header, stdout);
            first = false;
        }
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s", row->name);
        if ((row->flags & CommandLineOptionFlag::HasArgument) && row->argument_name) {
            size_t used = std::strlen(buffer);
            std::snprintf(buffer + used, sizeof buffer - used, " %s", row->argument_name);
        }
        // Name and argument share one column of at least 17 characters: -t shows as 't duration'
        // padded on the right, while a longer pair such as that of -map pushes its help text over.
        // The buffer cuts a pair at 63 characters.
        std::printf("-%-17s  %s\n", buffer, row->help ? row->help : "");
    }
}

void converter_print_help() {
    log_set_callback(converter_log_to_stdout);
    converter_print_banner();
    std::fputs(
        "usage: mediaconv [[input options] -i input_file]... {[output options] output_file}...\n"
        "\n",
        stdout);
    struct Section {
        const char *header;
        uint32_t mask;
        uint32_t value;
    };
    // Sections are matched on raw flag bits, so these numbers have to agree with
    // CommandLineOptionFlag. Video and advanced video differ in bit 0x4 alone, as do audio and
    // advanced audio, and the main section asks for the three bits of 0x34 to be clear.
    static const Section sections[8] = {
        {"Main options:\n", 0x34, 0},
        {"\nVideo options:\n", 0x74, 0x10},
        {"\nAdvanced video options:\n", 0x74, 0x14},
        {"\nAudio options:\n", 0x74, 0x20},
        {"\nAdvanced audio options:\n", 0x74, 0x24},
        {"\nSubtitle options:\n", 0x240, 0x200},
        {"\nCapture options:\n", 0x40, 0x40},
        {"\nAdvanced options:\n", 0x74, 0x4},
    };
    for (const Section &s : sections) command_line_print_option_help(converter_options, s.header, s.mask, s.value);
    std::fputs("\n", stdout);
    // The video holder is printed for all codec options because the codec holders share one table.
    if (converter_option_holders[MediaType::Video])
        option_print_all(converter_option_holders[MediaType::Video], nullptr);
    if (converter_container_holder) option_print_all(converter_container_holder, nullptr);
    if (converter_scaler_holder) option_print_all(converter_scaler_holder, nullptr);
    converter_exit(1);
}

namespace {

// Capability bits the codec listing marks: hands over slices as they are
// ready, decodes into the caller's buffers, takes input cut anywhere.
constexpr uint32_t CAPABILITY_SLICES = 0x1;
constexpr uint32_t CAPABILITY_DIRECT = 0x2;
constexpr uint32_t CAPABILITY_TRUNCATED = 0x8;

// Smallest name strictly above last (null = below everything) among both lists.
template <typename A, typename B>
const char *next_name_above(const char *last, A *first_list, B *second_list) {
    // Walks names in order without building or sorting a list: each call scans both lists for the
    // smallest name above last. Comparing strictly drops duplicates, so with 'wav' and 'avi' in
    // one list and 'avi' in the other, successive calls give 'avi', 'wav' and then null. The
    // result is a list entry's own name, so it must not be freed.
    const char *best = nullptr;
    auto consider = [&](const char *name) {
        if (!name || (last && std::strcmp(name, last) <= 0)) return;
        if (!best || std::strcmp(name, best) < 0) best = name;
    };
    for (A *a = first_list; a; a = a->next) consider(a->name);
    for (B *b = second_list; b; b = b->next) consider(b->name);
    return best;
}

}  // namespace

void converter_list_formats_and_codecs() {
    std::printf(
        "File formats:\n"
        " D. = demuxing supported\n"
        " .E = muxing supported\n"
        " --\n");
    for (const char *name = next_name_above(nullptr, demuxer_list_head, muxer_list_head); name;
         name = next_name_above(name, demuxer_list_head, muxer_list_head)) {
        const Demuxer *demuxer = nullptr;
        const Muxer *muxer = nullptr;
        for (const Demuxer *d = demuxer_list_head; d && !demuxer; d = d->next)
            if (std::strcmp(d->name, name) == 0) demuxer = d;
        for (const Muxer *m = muxer_list_head; m && !muxer; m = m->next)
            if (std::strcmp(m->name, name) == 0) muxer = m;
        // The demuxer's long name is preferred, then the muxer's, and the empty text keeps the %s
        // argument from being null.
        const char *long_name = demuxer && demuxer->long_name ? demuxer->long_name
                                : muxer && muxer->long_name   ? muxer->long_name
                                                              : "";
        std::printf(" %c%c %-15s %s\n", demuxer ? 'D' : ' ', muxer ? 'E' : ' ', name, long_name);
    }

    std::printf(
        "\nCodecs:\n"
        " D..... = decoding supported\n"
        " .E.... = encoding supported\n"
        " ..V... = video codec, ..A... audio, ..S... subtitle, ..D... other\n"
        " ...S.. = hands over slices as they are ready\n"
        " ....D. = decodes into the caller's picture buffers\n"
        " .....T = takes input cut at any point\n"
        " ------\n");
    // The codecs form a single list; the second argument below is a typed null, because the
    // template cannot deduce its list type from a plain nullptr.
    Codec *codecs = codec_registry_head();
    for (const char *name = next_name_above(nullptr, codecs, static_cast<Codec *>(nullptr)); name;
         name = next_name_above(name, codecs, static_cast<Codec *>(nullptr))) {
        bool decode = false, encode = false;
        uint32_t capabilities = 0;
        int32_t type = MediaType::Unknown;
        // Several entries may share one name, for example a decoder and an encoder registered
        // apart, so their abilities are gathered into one line. The media type comes from the last
        // match.
        for (const Codec *c = codecs; c; c = c->next) {
            if (!c->name || std::strcmp(c->name, name) != 0) continue;
            decode |= c->decode != nullptr;
            encode |= c->encode != nullptr;
            capabilities |= c->capabilities;
            type = c->media_type;
        }
        // Kinds other than video, audio and subtitles, an unknown one included, are marked 'D' in
        // the third column, where it does not mean decoding.
        char letter = type == MediaType::Video      ? 'V'
                      : type == MediaType::Audio    ? 'A'
                      : type == MediaType::Subtitle ? 'S'
                                                    : 'D';
        std::printf(" %c%c%c%c%c%c %s\n", decode ? 'D' : ' ', encode ? 'E' : ' ', letter,
                    (capabilities & CAPABILITY_SLICES) ? 'S' : ' ', (capabilities & CAPABILITY_DIRECT) ? 'D' : ' ',
                    (capabilities & CAPABILITY_TRUNCATED) ? 'T' : ' ', name);
    }

    std::printf("\nProtocols:\n");
    for (const Protocol *p = protocol_list_head(); p; p = p->next) std::printf(" %s\n", p->name);

    std::printf("\nMotion search methods (-me):\n");
    for (int i = 0; converter_motion_search_names[i]; i++) std::printf(" %s", converter_motion_search_names[i]);
    std::printf(
        "\n\n"
        "Codec and format names are case-sensitive. A codec may be listed without an\n"
        "encoder or a decoder for this build; options of the codec, container and scaler\n"
        "tables are listed by -h.\n");
    converter_exit(1);
}

void converter_print_versions() {
    // Takes one byte out of a packed version: 0x010203 gives 1 with shift 16, 2 with shift 8 and 3
    // with shift 0.
    auto part = [](uint32_t v, int shift) { return static_cast<unsigned>((v >> shift) & 0xFF); };
    uint32_t build = codec_layer_build();
    std::fprintf(stderr, "mediaconv %u.%u.%u, codec layer %u.%u.%u, container layer %u.%u.%u\n",
                 part(CONVERTER_VERSION, 16), part(CONVERTER_VERSION, 8), part(CONVERTER_VERSION, 0), part(build, 16),
                 part(build, 8), part(build, 0), part(CONVERTER_CONTAINER_LAYER_VERSION, 16),
                 part(CONVERTER_CONTAINER_LAYER_VERSION, 8), part(CONVERTER_CONTAINER_LAYER_VERSION, 0));
    converter_exit(1);
}

void converter_print_fixed_notice() {
    converter_print_banner();
    std::fputs(
        "mediaconv converts media files between container formats and codecs.\n"
        "It comes with no warranty of any kind; see the documentation that came\n"
        "with it for the terms under which it may be used and passed on.\n",
        stdout);
    converter_exit(1);
}

// Unlike the other listings this one returns, so the caller decides what happens next. Index -1 is
// asked for first, ahead of layout 0.
void converter_list_pixel_layouts() {
    char line[128];
    pixel_layout_describe(line, sizeof line, -1);
    std::printf("%s\n", line);
    for (int32_t layout = 0; layout < PixelLayout::Count; layout++) {
        pixel_layout_describe(line, sizeof line, layout);
        std::printf("%s\n", line);
    }
}

// ---- The option table ----

namespace {

// ARG is folded into the kinds that store a value from text, so such a row cannot be written
// without its argument. BOOL has none, as the parser stores 1 for it. VIDEO, AUDIO, SUBTITLE,
// CAPTURE and EXPERT are not looked at while parsing here; the help sections are picked by flag
// bits.
constexpr uint32_t ARG = CommandLineOptionFlag::HasArgument;
constexpr uint32_t BOOL = CommandLineOptionFlag::Bool;
constexpr uint32_t EXPERT = CommandLineOptionFlag::Expert;
constexpr uint32_t STRING = CommandLineOptionFlag::String | ARG;
constexpr uint32_t VIDEO = CommandLineOptionFlag::Video;
constexpr uint32_t AUDIO = CommandLineOptionFlag::Audio;
constexpr uint32_t CAPTURE = CommandLineOptionFlag::Capture;
constexpr uint32_t INT = CommandLineOptionFlag::Int | ARG;
constexpr uint32_t FLOAT = CommandLineOptionFlag::Float | ARG;
constexpr uint32_t SUBTITLE = CommandLineOptionFlag::Subtitle;
constexpr uint32_t NAMED = CommandLineOptionFlag::NamedHandler;
constexpr uint32_t INT64 = CommandLineOptionFlag::Int64 | ARG;

// These wrap functions without parameters in the one-argument form that target.handler is called
// with. The argument is null for their rows, which lack ARG.
void help_handler(const char *) { converter_print_help(); }
void formats_handler(const char *) { converter_list_formats_and_codecs(); }
void version_handler(const char *) { converter_print_versions(); }
void notice_handler(const char *) { converter_print_fixed_notice(); }
void new_video_handler(const char *) { converter_add_video_stream(); }
void new_audio_handler(const char *) { converter_add_audio_stream(); }
void new_subtitle_handler(const char *) { converter_add_subtitle_stream(); }

}  // namespace

// Zero bounds are what store_number takes as no range. CommandLineTarget is built from whatever
// target is, the address of a setting or a function, so the flags have to name the matching kind.
#define CL_ROW(name, flags, target, help, argument) \
    { name, flags, CommandLineTarget(target), help, argument, 0, 0 }
// For number rows; the parser does not read the bounds of other kinds. A range of 0 to 0 cannot be
// expressed, as it would mean no range.
#define CL_RANGE(name, flags, target, help, argument, lo, hi) \
    { name, flags, CommandLineTarget(target), help, argument, lo, hi }

// The flags promise the type behind each address: Int and Bool rows are written as int32_t, Int64
// as int64_t, Float as float and String as char *, all by a cast from the untyped setting, so the
// compiler would not notice a mismatch. Row order is also the order within a help section. The
// final row's null name ends the loops over the table, so new rows go before it. The catch-all
// needs ARG, since the generic handler passes its text on to the holders.
const CommandLineOption converter_options[] = {
    // Main options.
    CL_ROW("L", 0, notice_handler, "show the notice", nullptr),
    CL_ROW("h", 0, help_handler, "show help", nullptr),
    CL_ROW("version", 0, version_handler, "show the version numbers", nullptr),
    CL_ROW("formats", 0, formats_handler, "list the formats, codecs and protocols", nullptr),
    CL_ROW("f", ARG, converter_set_container_format, "force the format", "fmt"),
    CL_ROW("i", ARG, converter_open_input_file, "input file name", "filename"),
    CL_ROW("y", BOOL, &converter_overwrite, "overwrite output files", nullptr),
    CL_ROW("map", ARG | EXPERT, converter_add_stream_map, "map an input stream to the next output stream",
           "file:stream[:syncfile:syncstream]"),
    CL_ROW("map_meta_data", ARG | EXPERT, converter_add_metadata_map, "copy the text tags of an input to an output",
           "outfile:infile"),
    CL_ROW("t", ARG, converter_set_recording_duration, "stop after this duration", "duration"),
    CL_RANGE("fs", INT64, &converter_size_limit, "stop at this output size (bytes)", "limit_size", 0, 9e18),
    CL_ROW("ss", ARG, converter_set_start_time, "start at this time", "time_off"),
    CL_ROW("itsoffset", ARG, converter_set_input_timestamp_offset, "add this time to the next input's timestamps",
           "time_off"),
    CL_ROW("title", STRING, &converter_title, "title of the outputs", "string"),
    CL_ROW("timestamp", ARG, converter_set_recording_date, "recording date of the outputs", "time"),
    CL_ROW("author", STRING, &converter_author, "author of the outputs", "string"),
    CL_ROW("copyright", STRING, &converter_copyright, "copyright of the outputs", "string"),
    CL_ROW("comment", STRING, &converter_comment, "comment of the outputs", "string"),
    CL_ROW("album", STRING, &converter_album, "album of the outputs", "string"),
    CL_ROW("benchmark", BOOL | EXPERT, &converter_benchmark, "print the time the conversion took", nullptr),
    CL_ROW("dump", BOOL | EXPERT, &converter_packet_dump, "log every input packet", nullptr),
    CL_ROW("hex", BOOL | EXPERT, &converter_packet_dump_payload, "log packet payloads too (with -dump)", nullptr),
    CL_ROW("re", BOOL | EXPERT, &converter_rate_emulation, "read the next input at its own pace", nullptr),
    CL_ROW("loop_input", BOOL | EXPERT, &converter_input_loop, "loop image-sequence inputs", nullptr),
    CL_ROW("decryption_key", STRING | EXPERT, &converter_decryption_key, "AES-128 key of encrypted inputs (32 hex digits)",
           "hex"),
    CL_RANGE("loop_output", INT | EXPERT, &converter_output_loop_count,
             "times animated outputs loop (0 = forever, -1 = not at all)", "number", -1, INT32_MAX),
    CL_ROW("v", ARG, converter_set_verbosity, "verbosity of the messages", "number"),
    CL_ROW("target", ARG, converter_apply_target_preset,
           "target kind (vcd, svcd, dvd, dv, dv50; prefixes pal-, ntsc-, film-)", "type"),
    CL_ROW("threads", ARG, converter_set_thread_count, "codec threads", "count"),
    CL_RANGE("vsync", INT | EXPERT, &converter_video_sync_method,
             "video sync: 0 passes pictures through, 1 drops and repeats them", "number", 0, 1),
    CL_RANGE("async", INT | EXPERT, &converter_audio_sync_method,
             "audio sync: 0 none, 1 fill or trim at the start, above 1 also stretch by at most that many samples",
             "number", 0, 1000000),
    CL_RANGE("vglobal", INT | EXPERT, &converter_header_mode, "stream headers: 1 global, 2 in key packets, 3 both",
             "number", 0, 3),
    CL_ROW("copyts", BOOL | EXPERT, &converter_copy_timestamps, "keep the input timestamps", nullptr),
    CL_ROW("shortest", BOOL | EXPERT, &converter_shortest, "end with the shortest input", nullptr),
    CL_RANGE("dts_delta_threshold", INT | EXPERT, &converter_timestamp_gap_limit,
             "timestamp jump (seconds) treated as a discontinuity", "seconds", 0, 1000000),
    CL_RANGE("muxdelay", FLOAT | EXPERT, &converter_max_delay, "largest demux-decode delay (seconds)", "seconds", 0,
             2000),
    CL_RANGE("muxpreload", FLOAT | EXPERT, &converter_preload, "initial demux-decode delay (seconds)", "seconds", 0,
             2000),
    CL_ROW("isync", BOOL | EXPERT, &converter_input_sync, "choose the next input by input time", nullptr),
    CL_RANGE("dframes", INT | EXPERT, &converter_max_frames[MediaType::Data], "data frames to write", "number", 0,
             INT32_MAX),

    // Video options.
    CL_RANGE("vframes", INT | VIDEO, &converter_max_frames[MediaType::Video], "pictures to write", "number", 0,
             INT32_MAX),
    CL_ROW("r", ARG | VIDEO, converter_set_frame_rate, "frame rate (Hz, fraction or abbreviation)", "rate"),
    CL_ROW("s", ARG | VIDEO, converter_set_frame_size, "picture size (WxH or abbreviation)", "size"),
    CL_ROW("aspect", ARG | VIDEO, converter_set_aspect_ratio, "display aspect ratio (4:3, 16:9, 1.7777)", "aspect"),
    CL_ROW("pix_fmt", ARG | VIDEO | EXPERT, converter_set_pixel_layout, "pixel layout ('list' shows them)", "format"),
    CL_ROW("croptop", ARG | VIDEO, converter_set_crop_top, "rows cut at the top", "size"),
    CL_ROW("cropbottom", ARG | VIDEO, converter_set_crop_bottom, "rows cut at the bottom", "size"),
    CL_ROW("cropleft", ARG | VIDEO, converter_set_crop_left, "columns cut at the left", "size"),
    CL_ROW("cropright", ARG | VIDEO, converter_set_crop_right, "columns cut at the right", "size"),
    CL_ROW("padtop", ARG | VIDEO, converter_set_pad_top, "rows added at the top", "size"),
    CL_ROW("padbottom", ARG | VIDEO, converter_set_pad_bottom, "rows added at the bottom", "size"),
    CL_ROW("padleft", ARG | VIDEO, converter_set_pad_left, "columns added at the left", "size"),
    CL_ROW("padright", ARG | VIDEO, converter_set_pad_right, "columns added at the right", "size"),
    CL_ROW("padcolor", ARG | VIDEO, converter_set_pad_colour, "colour of the padding (hexadecimal RRGGBB)", "color"),
    CL_ROW("intra", BOOL | VIDEO | EXPERT, &converter_intra_only, "key pictures only", nullptr),
    CL_ROW("vn", BOOL | VIDEO, &converter_video_disable, "no video", nullptr),
    CL_RANGE("vdt", INT | VIDEO | EXPERT, &converter_video_discard, "discard level of input video (0 to 48)", "n", 0,
             48),
    CL_ROW("qscale", ARG | VIDEO | EXPERT, converter_set_fixed_quality, "fixed quantiser (above 0, at most 255)", "q"),
    CL_ROW("rc_eq", ARG | VIDEO | EXPERT, converter_set_rate_expression, "rate control expression", "equation"),
    CL_ROW("rc_override", ARG | VIDEO | EXPERT, converter_set_rate_override_text,
           "rate control for frame ranges (start,end,q/...)", "override"),
    CL_ROW("me", ARG | VIDEO | EXPERT, converter_set_motion_search_method, "motion search method (see -formats)",
           "method"),
    CL_ROW("me_threshold", ARG | VIDEO | EXPERT, converter_set_motion_reuse_threshold, "motion reuse threshold",
           "threshold"),
    CL_RANGE("dc", INT | VIDEO | EXPERT, &converter_dc_precision, "intra DC precision (8 to 11 bits)", "precision", 8,
             11),
    CL_ROW("strict", ARG | VIDEO | EXPERT, converter_set_compliance_level,
           "how strictly to follow the standards (-2 to 2)", "strictness"),
    CL_ROW("qdiff", ARG | VIDEO | EXPERT, converter_set_video_value_up_to_31,
           "largest quantiser step between pictures (0 to 31)", "difference"),
    CL_ROW("sameq", BOOL | VIDEO, &converter_same_quality, "encode at the decoder's quality", nullptr),
    CL_ROW("pass", ARG | VIDEO, converter_set_pass, "pass of a two-pass encoding (1 or 2)", "n"),
    CL_ROW("passlogfile", STRING | VIDEO, &converter_pass_log_prefix, "prefix of the two-pass log files", "prefix"),
    CL_ROW("deinterlace", BOOL | VIDEO | EXPERT, &converter_deinterlace, "deinterlace the pictures", nullptr),
    CL_ROW("psnr", BOOL | VIDEO | EXPERT, &converter_psnr, "measure the coding error", nullptr),
    CL_ROW("vstats", VIDEO | EXPERT, converter_set_default_video_stats_file,
           "write per-picture statistics to vstats_HHMMSS.log", nullptr),
    CL_ROW("vstats_file", ARG | VIDEO | EXPERT, converter_set_video_stats_file,
           "write per-picture statistics to this file", "file"),
    CL_ROW("vhook", ARG | VIDEO | EXPERT, converter_add_frame_hook, "picture filter and its arguments", "module"),
    CL_ROW("intra_matrix", ARG | VIDEO | EXPERT, converter_set_intra_matrix, "intra quantiser matrix (64 values)",
           "matrix"),
    CL_ROW("inter_matrix", ARG | VIDEO | EXPERT, converter_set_inter_matrix, "inter quantiser matrix (64 values)",
           "matrix"),
    CL_ROW("top", ARG | VIDEO | EXPERT, converter_set_top_field_first,
           "field order: 1 top first, 0 bottom first, -1 as decoded", "field"),
    CL_ROW("vtag", ARG | VIDEO | EXPERT, converter_set_video_tag, "video codec tag (fourcc or number)", "fourcc"),
    CL_ROW("newvideo", VIDEO, new_video_handler, "add a video stream to the last output", nullptr),
    CL_ROW("vcodec", ARG | VIDEO, converter_set_video_codec, "video codec ('copy' copies the stream)", "codec"),
    CL_ROW("qphist", BOOL | VIDEO | EXPERT, &converter_quality_histogram, "show a quantiser histogram", nullptr),
    CL_ROW("vbsf", ARG | VIDEO | EXPERT, converter_add_video_bitstream_filter,
           "packet filter for the next video stream", "filter"),

    // Audio options.
    CL_RANGE("aframes", INT | AUDIO, &converter_max_frames[MediaType::Audio], "audio frames to write", "number", 0,
             INT32_MAX),
    CL_RANGE("aq", FLOAT | AUDIO, &converter_audio_quality, "audio quality (codec-specific)", "quality", -1e9, 1e9),
    CL_ROW("ar", ARG | AUDIO, converter_set_audio_sample_rate, "audio sample rate (Hz)", "rate"),
    CL_ROW("ac", ARG | AUDIO, converter_set_audio_channels, "audio channels", "channels"),
    CL_ROW("an", BOOL | AUDIO, &converter_audio_disable, "no audio", nullptr),
    CL_ROW("acodec", ARG | AUDIO, converter_set_audio_codec, "audio codec ('copy' copies the stream)", "codec"),
    CL_ROW("atag", ARG | AUDIO | EXPERT, converter_set_audio_tag, "audio codec tag (fourcc or number)", "fourcc"),
    CL_RANGE("vol", INT | AUDIO, &converter_audio_volume, "audio volume (256 = unchanged)", "volume", 0, 65535),
    CL_ROW("newaudio", AUDIO, new_audio_handler, "add an audio stream to the last output", nullptr),
    CL_ROW("alang", STRING | AUDIO, &converter_audio_language, "language of the next audio stream (3 letters)", "code"),
    CL_ROW("absf", ARG | AUDIO | EXPERT, converter_add_audio_bitstream_filter,
           "packet filter for the next audio stream", "filter"),

    // Subtitle options.
    CL_ROW("scodec", ARG | SUBTITLE, converter_set_subtitle_codec, "subtitle codec ('copy' copies the stream)",
           "codec"),
    CL_ROW("newsubtitle", SUBTITLE, new_subtitle_handler, "add a subtitle stream to the last output", nullptr),
    CL_ROW("slang", STRING | SUBTITLE, &converter_subtitle_language, "language of the next subtitle stream (3 letters)",
           "code"),
    CL_RANGE("sframes", INT | SUBTITLE | EXPERT, &converter_max_frames[MediaType::Subtitle], "subtitles to write",
             "number", 0, INT32_MAX),

    // Capture options.
    CL_ROW("vc", ARG | VIDEO | CAPTURE, converter_set_input_extra_number, "capture channel", "channel"),
    CL_ROW("tvstd", ARG | VIDEO | CAPTURE, converter_set_input_extra_text, "capture television standard", "standard"),

    // Everything else: the codec, container and scaler option tables.
    CL_ROW(COMMAND_LINE_CATCH_ALL_NAME, ARG | NAMED | EXPERT, converter_apply_generic_option,
           "any option of the codec, container or scaler tables", "value"),
    {nullptr, 0, CommandLineTarget(), nullptr, nullptr, 0, 0},
};

#undef CL_ROW
#undef CL_RANGE
