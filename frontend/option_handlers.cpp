/*
 * Checks the arguments of command-line options and stores them in the converter_* settings.
 * Numbers go through the option_argument functions, while local helpers hold the rules shared by
 * pads, crops, matrices, codecs and maps; text that fails is shown escaped in a converter_fail
 * message. Options act as soon as they are handled, so their order counts: a crop shrinks the
 * frame size set so far, and bitstream filters and maps keep the order in which they were given.
 */
#include "frontend/option_handlers.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "codec/codec.h"
#include "codec/codec_registry.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codec/packet_filter.h"
#include "codec/pixel_layout.h"
#include "codec/worker_pool.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/output.h"
#include "container/time_parse.h"
#include "frontend/command_line.h"
#include "frontend/frame_hooks.h"
#include "frontend/option_arguments.h"
#include "frontend/settings.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Largest picture width or height, and pad or crop, the options take: keeps
// sizes plus pads, and width x height x 4, inside an int.
constexpr int MAX_PICTURE_SIDE = 16384;

// The reference to an array keeps its size of 256 in the type; with a plain pointer, sizeof would
// give the size of the pointer. The caller's buffer has to live until the message is printed.
const char *shown(char (&buffer)[256], const char *text) { return converter_escape(buffer, sizeof buffer, text); }

// The cast loses nothing only while both limits lie inside int32_t, so callers must pass such
// limits.
int32_t read_int(const char *what, const char *text, int64_t minimum, int64_t maximum) {
    return static_cast<int32_t>(option_argument_read_integer(what, text, 10, minimum, maximum));
}

// Walks to the null link at the end of the list, which is the head itself when the list is empty,
// so filters stay in command-line order.
void append_filter(PacketFilterState **list, const char *name) {
    PacketFilterState *state = bitstream_filter_open(name);
    if (!state) {
        char b[256];
        converter_fail("unknown bitstream filter '%s'\n", shown(b, name));
    }
    while (*list) list = &(*list)->next;
    *list = state;
}

// Reads "a<sep>b..." numbers in C notation: count numbers, each but the last
// followed by exactly one separator character. 0, or -1 when malformed.
int read_separated_numbers(const char *text, int count, int64_t *values, int *read) {
    // For "0:1" with count 4, the first round reads 0 and steps over the colon, the second reads 1
    // and meets the end: the result is 0 with *read = 2.
    const char *p = text;
    *read = 0;
    for (int i = 0; i < count; i++) {
        const char *end = nullptr;
        if (option_argument_parse_integer(p, 0, &values[i], &end) < 0) return -1;
        // Callers narrow these values to int32_t, which this makes lossless.
        if (values[i] < INT32_MIN || values[i] > INT32_MAX) return -1;
        *read = i + 1;
        // Fewer numbers than count is a success here; the caller has to look at *read to decide
        // whether that many will do. A trailing separator, as in "0:", fails in the next round on
        // the empty text.
        if (!*end) return 0;
        if (i + 1 == count) return -1;  // trailing text
        p = end + 1;                    // any one separator character
    }
    return 0;
}

// The whole int32_t range is read first so that a negative, odd or too large size each gets its
// own message.
void set_pad(int32_t *setting, const char *text) {
    int32_t v = read_int("pad size", text, INT32_MIN, INT32_MAX);
    if (v < 0) converter_fail("pad sizes must be positive\n");
    if (v % 2) converter_fail("pad sizes must be even\n");
    if (v > MAX_PICTURE_SIDE) converter_fail("pad size %d is larger than %d\n", v, MAX_PICTURE_SIDE);
    *setting = v;
}

// Takes the crop out of the frame dimension at once, so the dimension holds what is left: a width
// of 640 with 16 off the left becomes 624, and 16 off the right then leaves 608. The frame size
// must therefore be known before a crop is given; while the dimension is 0, even a crop of 0 is
// refused.
void set_crop(int32_t *setting, int32_t *dimension, const char *what, const char *text) {
    int32_t v = read_int("crop size", text, INT32_MIN, INT32_MAX);
    if (v < 0) converter_fail("crop sizes must be positive\n");
    if (v % 2) converter_fail("crop sizes must be even\n");
    if (v >= *dimension) converter_fail("crop of %d leaves nothing of the %s of %d\n", v, what, *dimension);
    *setting = v;
    *dimension -= v;
}

// Reads 64 comma-separated decimal values into a new table. The values are collected and checked
// in a local array first, so a refused matrix allocates nothing and leaves the setting as it was.
void set_matrix(uint16_t **matrix, const char *text) {
    char b[256];
    int64_t values[64];
    int count = 0;
    const char *p = text;
    while (count < 64) {
        const char *end = nullptr;
        // An empty item stops the count: "8,,9" ends with 1 value and is reported as too short.
        if (option_argument_parse_integer(p, 10, &values[count], &end) < 0) break;
        count++;
        if (*end != ',') break;
        p = end + 1;
    }
    if (count < 64) converter_fail("matrix '%s' has %d values, 64 are needed\n", shown(b, text), count);
    for (int i = 0; i < 64; i++) {
        // A zero divides by zero in the quantisers; the coded matrices are 8-bit.
        if (values[i] < 1 || values[i] > 255)
            converter_fail("matrix value %lld at position %d is out of range (1 to 255)\n",
                           static_cast<long long>(values[i]), i + 1);
    }
    auto m = static_cast<uint16_t *>(memory_alloc_zeroed(64 * sizeof(uint16_t)));
    if (!m) converter_fail("out of memory for the matrix\n");
    for (int i = 0; i < 64; i++) m[i] = static_cast<uint16_t>(values[i]);
    *matrix = m;  // an earlier matrix may be shared with an encoder session: kept
}

// The copy word sets only *copy and leaves the codec id alone. Any other name is looked up among
// codecs of the given media type, so a video codec's name is unknown to the audio option. The
// first match in registry order wins.
void set_codec(const char *name, int media_type, int32_t *codec, int32_t *copy) {
    if (std::strcmp(name, CONVERTER_COPY_WORD) == 0) {
        *copy = 1;
        return;
    }
    for (const Codec *c = codec_registry_head(); c; c = c->next) {
        if (c->media_type == media_type && c->name && std::strcmp(c->name, name) == 0) {
            *codec = c->id;
            return;
        }
    }
    char b[256];
    converter_fail("unknown codec '%s'\n", shown(b, name));
}

}  // namespace

void converter_set_rate_expression(const char *text) { converter_rate_expression = text; }

void converter_set_rate_override_text(const char *text) { converter_rate_override_text = text; }

void converter_add_audio_bitstream_filter(const char *name) { append_filter(&converter_pending_audio_filters, name); }

void converter_add_video_bitstream_filter(const char *name) { append_filter(&converter_pending_video_filters, name); }

void converter_set_input_extra_text(const char *text) {
    // An earlier input may still hold the earlier text: it is not freed.
    char *copy = text_duplicate(text);
    if (!copy) converter_fail("out of memory\n");
    converter_input_extra_text = copy;
}

void converter_add_metadata_map(const char *text) {
    char b[256];
    int64_t v[2];
    int read = 0;
    // The reader accepts a single number as well, hence the separate test for exactly two.
    if (read_separated_numbers(text, 2, v, &read) < 0 || read != 2)
        converter_fail("metadata map '%s' is not outfile:infile\n", shown(b, text));
    // Tested before the count goes up, as the count is the index of the next free entry.
    if (converter_metadata_map_count >= CONVERTER_MAX_MAPS)
        converter_fail("at most %d metadata maps can be given\n", CONVERTER_MAX_MAPS);
    MetadataMapEntry &m = converter_metadata_maps[converter_metadata_map_count++];
    m.output_file = static_cast<int32_t>(v[0]);
    m.input_file = static_cast<int32_t>(v[1]);
}

void converter_add_stream_map(const char *text) {
    char b[256];
    int64_t v[4];
    int read = 0;
    // One number or three would leave a pair half given.
    if (read_separated_numbers(text, 4, v, &read) < 0 || (read != 2 && read != 4))
        converter_fail("stream map '%s' is not file:stream[:syncfile:syncstream]\n", shown(b, text));
    if (converter_stream_map_count >= CONVERTER_MAX_MAPS)
        converter_fail("at most %d stream maps can be given\n", CONVERTER_MAX_MAPS);
    // Without a sync pair the stream is its own sync source: "0:1" is stored as 0, 1, 0, 1.
    if (read == 2) {
        v[2] = v[0];
        v[3] = v[1];
    }
    StreamMapEntry &m = converter_stream_maps[converter_stream_map_count++];
    m.file_index = static_cast<int32_t>(v[0]);
    m.stream_index = static_cast<int32_t>(v[1]);
    m.sync_file_index = static_cast<int32_t>(v[2]);
    m.sync_stream_index = static_cast<int32_t>(v[3]);
}

// Reads a tag as a number in C notation or, failing that, as up to four characters; later
// characters are ignored. "0x31" gives 49, while "abcd" gives 0x64636261. Text that starts with a
// digit but is not wholly a number, such as "3abc", counts as characters. Only a number outside 0
// to UINT32_MAX returns -1, and *tag is then unchanged.
int converter_parse_tag(const char *text, uint32_t *tag) {
    int64_t number = 0;
    if (option_argument_parse_integer(text, 0, &number, nullptr) == 0) {
        if (number < 0 || number > UINT32_MAX) return -1;
        *tag = static_cast<uint32_t>(number);
        return 0;
    }
    // Characters as signed bytes, first in the low byte; a shorter text
    // stops at its terminator and the missing characters count as 0.
    int64_t value = 0;
    // Multiplies instead of shifting because a signed character can be negative, and a left shift
    // of a negative value is undefined before C++20. A negative character also borrows from the
    // bytes above it.
    for (int i = 0; i < 4 && text[i]; i++)
        value += static_cast<int64_t>(static_cast<signed char>(text[i])) * (int64_t{1} << (8 * i));
    *tag = static_cast<uint32_t>(value);
    return 0;
}

static void set_tag(uint32_t *setting, const char *text) {
    char b[256];
    if (converter_parse_tag(text, setting) < 0) converter_fail("tag '%s' does not fit 32 bits\n", shown(b, text));
}

void converter_set_video_tag(const char *text) { set_tag(&converter_video_tag, text); }

void converter_set_audio_tag(const char *text) { set_tag(&converter_audio_tag, text); }

// Base 0 takes C notation, so "0x10" is 16 and "010" is 8, unlike the decimal options.
void converter_set_input_extra_number(const char *text) {
    converter_input_extra_number =
        static_cast<int32_t>(option_argument_read_integer("capture channel", text, 0, INT32_MIN, INT32_MAX));
}

// Converts RRGGBB to luma, blue difference and red difference, in that order, with weights scaled
// by 1024. The luma weights add up to 1024 and those of each difference to 0, so white gives 255,
// 128, 128. Pure red (FF0000) gives 76, 85, 255.
void converter_set_pad_colour(const char *text) {
    // The upper limit also keeps r within 0 to 255, as it is shifted down without a mask.
    int32_t v = static_cast<int32_t>(option_argument_read_integer("pad colour (RRGGBB)", text, 16, 0, 0xFFFFFF));
    int r = v >> 16, g = (v >> 8) & 255, bl = v & 255;
    converter_pad_colour[0] = (306 * r + 601 * g + 117 * bl + 512) >> 10;
    // Rounds with 511, not 512: for pure blue, 512 * 255 + 512 would shift down to 128 and the sum
    // would be 256, one more than a byte holds. The red difference below has the same limit.
    converter_pad_colour[1] = ((-173 * r - 339 * g + 512 * bl + 511) >> 10) + 128;
    converter_pad_colour[2] = ((512 * r - 429 * g - 83 * bl + 511) >> 10) + 128;
}

// The new copy is made before the old name is freed, so the argument may even be the current name,
// and running out of memory does not lose it.
void converter_set_video_stats_file(const char *name) {
    char *copy = text_duplicate(name);
    if (!copy) converter_fail("out of memory\n");
    memory_free(converter_video_stats_name);
    converter_video_stats_name = copy;
}

// The argument is unused; the name comes from the local time of day, so 09:05:03 gives
// "vstats_090503.log". Runs started in the same second pick the same name.
void converter_set_default_video_stats_file(const char *) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char name[40];
    std::snprintf(name, sizeof name, "vstats_%02d%02d%02d.log", local.tm_hour, local.tm_min, local.tm_sec);
    converter_set_video_stats_file(name);
}

// Searches a table that ends with a null entry.
void converter_set_motion_search_method(const char *name) {
    for (int i = 0; converter_motion_search_names[i]; i++) {
        if (std::strcmp(converter_motion_search_names[i], name) == 0) {
            // Methods count from 1: the first name in the table is stored as 1, not 0.
            converter_motion_search_method = i + 1;
            return;
        }
    }
    char b[256];
    converter_fail("unknown motion search method '%s'\n", shown(b, name));
}

void converter_set_pass(const char *text) {
    int64_t v = 0;
    if (option_argument_parse_integer(text, 10, &v, nullptr) < 0 || (v != 1 && v != 2))
        converter_fail("the pass number must be 1 or 2\n");
    converter_pass = static_cast<int32_t>(v);
}

void converter_set_audio_channels(const char *text) {
    converter_audio_channels = read_int("audio channels", text, 1, 64);
}

void converter_set_audio_sample_rate(const char *text) {
    converter_audio_sample_rate = read_int("audio sample rate", text, 1, 1000000);
}

void converter_set_thread_count(const char *text) {
    converter_thread_count = read_int("thread count", text, 1, CODEC_WORKER_POOL_MAX_THREADS);
}

void converter_set_top_field_first(const char *text) {
    converter_top_field_first = read_int("top field first", text, -1, 1);
}

// The two named levels serve as the ends of the range, so any whole number between them is
// accepted as well.
void converter_set_compliance_level(const char *text) {
    converter_compliance_level =
        read_int("compliance level", text, ComplianceLevel::Experimental, ComplianceLevel::VeryStrict);
}

void converter_set_motion_reuse_threshold(const char *text) {
    converter_motion_reuse_threshold = read_int("motion threshold", text, 0, INT32_MAX);
}

void converter_set_video_value_up_to_31(const char *text) {
    int64_t v = 0;
    if (option_argument_parse_integer(text, 10, &v, nullptr) < 0 || v < 0 || v > 31)
        converter_fail("the largest quantiser step must be 0 to 31\n");
    converter_video_value_up_to_31 = static_cast<int32_t>(v);
}

void converter_set_pad_top(const char *text) { set_pad(&converter_pad_top, text); }
void converter_set_pad_bottom(const char *text) { set_pad(&converter_pad_bottom, text); }
void converter_set_pad_left(const char *text) { set_pad(&converter_pad_left, text); }
void converter_set_pad_right(const char *text) { set_pad(&converter_pad_right, text); }

void converter_set_crop_top(const char *text) {
    set_crop(&converter_crop_top, &converter_frame_height, "height", text);
}
void converter_set_crop_bottom(const char *text) {
    set_crop(&converter_crop_bottom, &converter_frame_height, "height", text);
}
void converter_set_crop_left(const char *text) {
    set_crop(&converter_crop_left, &converter_frame_width, "width", text);
}
void converter_set_crop_right(const char *text) {
    set_crop(&converter_crop_right, &converter_frame_width, "width", text);
}

void converter_set_verbosity(const char *text) {
    converter_verbosity = read_int("verbosity", text, INT32_MIN, INT32_MAX);
    // Passed to the log at once, so the level applies while the remaining options are still being
    // handled.
    log_set_level(converter_verbosity);
}

void converter_set_intra_matrix(const char *text) { set_matrix(&converter_intra_matrix, text); }

void converter_set_inter_matrix(const char *text) { set_matrix(&converter_inter_matrix, text); }

// Splits the text into words and hands them to the hook loader like an argument vector. The words
// point into one private copy, which is cut up in place.
void converter_add_frame_hook(const char *text) {
    char b[256];
    converter_frame_hooks_active = 1;
    char *copy = text_duplicate(text);
    if (!copy) converter_fail("out of memory\n");
    // Room for 62 words and the closing null pointer.
    char *words[63];
    int count = 0;
    char *p = copy;
    while (*p && count < 62) {
        while (*p == CONVERTER_FRAME_HOOK_SEPARATOR) ++p;
        // Reached after separators at the end of the text; without it an empty last word would be
        // added.
        if (!*p) break;
        words[count++] = p;
        while (*p && *p != CONVERTER_FRAME_HOOK_SEPARATOR) ++p;
        // Ends the word and steps past the separator, but stays on the terminator when the text is
        // finished, so the loop does not run beyond the copy.
        if (*p) *p++ = 0;
    }
    words[count] = nullptr;
    // When the hook loads, the copy is left allocated, so the word pointers it was given stay
    // valid. On failure the copy is freed and the message uses the original text.
    if (frame_hook_add(count, words) != 0) {
        memory_free(copy);
        converter_fail("picture filter '%s' cannot be loaded\n", shown(b, text));
    }
}

void converter_set_fixed_quality(const char *text) {
    double q = 0;
    // Zero is excluded and 255 is included.
    if (option_argument_parse_real(text, &q) < 0 || q <= 0 || q > 255)
        converter_fail("the fixed quality must be above 0 and at most 255\n");
    converter_video_quality = static_cast<float>(q);
}

// Takes "w:h" or a plain number: "16:9" and "1.7778" both end up near 1.7778. Each form leaves its
// result in ratio, and one range test covers both.
void converter_set_aspect_ratio(const char *text) {
    double ratio = 0;
    if (const char *colon = std::strchr(text, ':')) {
        int64_t w = 0, h = 0;
        const char *end = nullptr;
        // The first number has to stop exactly at the colon, so "16x:9" is refused, and the second
        // has to reach the end of the text. Positive values keep the division below from dividing
        // by zero.
        if (option_argument_parse_integer(text, 10, &w, &end) < 0 || end != colon ||
            option_argument_parse_integer(colon + 1, 10, &h, nullptr) < 0 || w <= 0 || h <= 0 || w > INT32_MAX ||
            h > INT32_MAX)
            converter_fail("the aspect ratio must be w:h with positive whole numbers, or a number\n");
        ratio = static_cast<double>(w) / static_cast<double>(h);
    } else if (option_argument_parse_real(text, &ratio) < 0) {
        // Zero fails the range test below, which prints the message for this case too.
        ratio = 0;
    }
    if (!(ratio > 0) || ratio > 1e6)
        converter_fail("the aspect ratio must be w:h with positive whole numbers, or a number\n");
    converter_aspect_ratio = static_cast<float>(ratio);
}

// Both sides are checked before either is stored, so the settings do not end up with a new width
// and an old height.
void converter_set_frame_size(const char *text) {
    int w = 0, h = 0;
    char b[256];
    if (image_size_parse(&w, &h, text) < 0)
        converter_fail("picture size '%s' is not WxH or a known abbreviation\n", shown(b, text));
    if (w % 2 || h % 2) converter_fail("picture width and height must be even\n");
    // At the largest size, 16384 x 16384 x 4 is 2^30, which still fits a 32-bit int.
    if (w > MAX_PICTURE_SIDE || h > MAX_PICTURE_SIDE)
        converter_fail("picture size %dx%d is larger than %dx%d\n", w, h, MAX_PICTURE_SIDE, MAX_PICTURE_SIDE);
    converter_frame_width = w;
    converter_frame_height = h;
}

void converter_set_frame_rate(const char *text) {
    Ratio rate{0, 0};
    // Both parts must be above zero, as a zero in either would make the rate or the frame time a
    // division by zero.
    if (frame_rate_parse(&rate, text) < 0 || rate.num <= 0 || rate.den <= 0)
        converter_fail("the frame rate must be a positive number, a fraction or a known abbreviation\n");
    converter_frame_rate = rate;
}

void converter_set_input_timestamp_offset(const char *text) {
    // Negative offsets are allowed here, unlike for the start time and the recording duration, as
    // timestamps may be moved either way.
    converter_input_timestamp_offset = option_argument_read_duration("input time offset", text, 1);
}

void converter_set_start_time(const char *text) {
    converter_start_time = option_argument_read_duration("start time", text, 0);
}

void converter_set_recording_duration(const char *text) {
    converter_recording_duration = option_argument_read_duration("recording duration", text, 0);
}

void converter_set_recording_date(const char *text) {
    // The 0 asks for a date where durations pass 1; the microseconds returned are cut to whole
    // seconds.
    converter_recording_date = time_parse_date_or_duration(text, 0) / 1000000;
}

// Looks the name up both as an input and as an output format, and keeps whichever is found.
void converter_set_container_format(const char *name) {
    // Replaced before the lookups, so both of them and the stored name use the substitute; the
    // flag remembers that the old name was given.
    if (std::strcmp(name, CONVERTER_LEGACY_FORMAT_NAME) == 0) {
        name = CONVERTER_LEGACY_FORMAT_SUBSTITUTE;
        converter_legacy_format_name = 1;
        std::fprintf(stderr, "format '%s' is read as '%s'; use -f %s from now on\n", CONVERTER_LEGACY_FORMAT_NAME,
                     CONVERTER_LEGACY_FORMAT_SUBSTITUTE, CONVERTER_LEGACY_FORMAT_SUBSTITUTE);
    }
    converter_forced_demuxer = demuxer_find_by_name(name);
    converter_forced_muxer = muxer_guess(name, nullptr, nullptr);
    converter_forced_format_name = name;
    // One match is enough, since a format may be readable but not writable or the reverse.
    if (!converter_forced_demuxer && !converter_forced_muxer) {
        char b[256];
        converter_fail("unknown format '%s'\n", shown(b, name));
    }
}

void converter_set_pixel_layout(const char *name) {
    // The list word is a request and not a layout: it prints the table and ends the process with
    // status 0.
    if (std::strcmp(name, CONVERTER_LIST_WORD) == 0) {
        converter_list_pixel_layouts();
        converter_exit(0);
    }
    int32_t layout = pixel_layout_find_by_name(name);
    // An unknown name would leave a layout no table has a row for.
    if (layout < 0 || layout >= PixelLayout::Count) {
        char b[256];
        converter_fail("unknown pixel layout '%s' (-pix_fmt list shows them)\n", shown(b, name));
    }
    converter_pixel_layout = layout;
    // Records that a layout was asked for, which the layout value alone cannot tell.
    converter_pixel_layout_asked = 1;
}

void converter_set_subtitle_codec(const char *name) {
    set_codec(name, MediaType::Subtitle, &converter_subtitle_codec, &converter_subtitle_copy);
}

void converter_set_video_codec(const char *name) {
    set_codec(name, MediaType::Video, &converter_video_codec, &converter_video_copy);
}

void converter_set_audio_codec(const char *name) {
    set_codec(name, MediaType::Audio, &converter_audio_codec, &converter_audio_copy);
}
