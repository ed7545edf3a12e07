// Opening an input file while the command line is read.
#include "frontend/input_files.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/option.h"
#include "codec/worker_pool.h"
#include "container/container.h"
#include "container/container_dump.h"
#include "container/input_open.h"
#include "container/seek.h"
#include "container/stream_info.h"
#include "frontend/command_line.h"
#include "frontend/converter_state.h"
#include "frontend/driver.h"
#include "frontend/input_start.h"
#include "frontend/option_handlers.h"
#include "frontend/output_files.h"
#include "frontend/report.h"
#include "frontend/settings.h"
#include "util/text.h"

namespace {

// 32 hexadecimal digits into 16 bytes.
bool parse_decryption_key(const char *text, uint8_t key[16]) {
    if (std::strlen(text) != 32) return false;
    for (int i = 0; i < 32; i++) {
        const char c = text[i];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return false;
        key[i / 2] = uint8_t(i % 2 ? key[i / 2] | v : v << 4);
    }
    return true;
}


// File names go through the escape as well: a name can come from a glob over
// a directory somebody else filled.
struct ShownName {
    char text[1200];
    explicit ShownName(const char *name) { converter_escape(text, sizeof text, name); }
};

// A start time read from a file may be anywhere in the 64-bit range.
int64_t add_saturated(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN + 1;
}

// The holders exist once the driver made them; tests may go without.
void replay(void *target, void *holder, int required_flags) {
    if (target && holder) converter_replay_options(target, holder, required_flags);
}

double ratio_value(Ratio r) { return r.den ? static_cast<double>(r.num) / r.den : 0.0; }

// Inputs are at most CONVERTER_MAX_FILES; the early pass over the command line
// may see a few more names before the later ones are refused.
constexpr int NOTED_INPUT_LIMIT = 2 * CONVERTER_MAX_FILES;
constexpr char FILE_URL_PREFIX[] = "file:";

struct NotedInput {
    dev_t device;
    ino_t inode;
    char name[1024];
};
NotedInput noted_inputs[NOTED_INPUT_LIMIT];
int noted_input_count = 0;

// Status of what a command-line name reads or writes: the standard stream for
// the pipe names, the file for local names, nothing for other protocols.
bool identity_of(const char *name, bool reading, struct stat *st) {
    if (!name) return false;
    name = converter_resolve_stdio_name(name);
    if (text_has_prefix(name, CONVERTER_PIPE_URL, nullptr) ||
        (reading && std::strcmp(name, CONVERTER_STDIN_DEVICE) == 0))
        return fstat(reading ? STDIN_FILENO : STDOUT_FILENO, st) == 0;
    if (!converter_output_is_local_file(name)) return false;
    text_has_prefix(name, FILE_URL_PREFIX, &name);
    return stat(name, st) == 0;
}

// A codec named before an input is that input's decoder for its kind of
// stream, as -f names its demuxer; the output then chooses its own codec.
void force_decoders(Container *input) {
    for (uint32_t i = 0; i < input->stream_count && i < CONTAINER_MAX_STREAMS; i++) {
        CodecSession *s = input->streams[i]->codec_session;
        const int32_t forced = s->media_type == MediaType::Video      ? converter_video_codec
                               : s->media_type == MediaType::Audio    ? converter_audio_codec
                               : s->media_type == MediaType::Subtitle ? converter_subtitle_codec
                                                                      : 0;
        if (forced) s->codec_id = forced;
    }
}

void prepare_audio_stream(ContainerStream *stream) {
    CodecSession *s = stream->codec_session;
    replay(s, converter_option_holders[MediaType::Audio], OptionFlag::Decoding | OptionFlag::Audio);
    converter_audio_channels = s->channels;
    converter_audio_sample_rate = s->sample_rate;
    if (converter_audio_disable) stream->discard_level = DiscardLevel::DropAll;
}

void prepare_video_stream(ContainerStream *stream, int file_index) {
    CodecSession *s = stream->codec_session;
    replay(s, converter_option_holders[MediaType::Video], OptionFlag::Decoding | OptionFlag::Video);
    // An unknown size gives no aspect rather than an infinite one.
    double aspect = 0.0;
    if (s->pixel_aspect.den != 0 && s->height > 0) aspect = ratio_value(s->pixel_aspect) * s->width / s->height;
    converter_aspect_ratio = static_cast<float>(aspect);
    converter_frame_height = s->height;
    converter_frame_width = s->width;
    converter_pixel_layout = s->pixel_layout;
    converter_pixel_layout_asked = 0;
    // Reduced-size decoding writes pictures without the border the motion
    // compensation would otherwise read.
    if (s->lowres_factor) s->flags |= CodecFlag::EmulatedEdges;
    if (converter_motion_reuse_threshold) s->debug_flags |= DebugFlag::MotionInfo;

    Ratio rate = stream->base_frame_rate;
    if ((s->time_base.den != rate.num || s->time_base.num != rate.den) && converter_verbosity >= 0) {
        double codec_rate = s->time_base.num ? static_cast<double>(s->time_base.den) / s->time_base.num : 0.0;
        std::fprintf(stderr,
                     "Input #%d, stream #%d: the codec's frame rate %.2f (%d/%d) differs from the "
                     "stream's %.2f (%d/%d)\n",
                     file_index, stream->index, codec_rate, s->time_base.den, s->time_base.num, ratio_value(rate),
                     rate.num, rate.den);
    }
    converter_frame_rate = rate;
    s->rate_emulation = converter_rate_emulation;
    if (converter_video_disable)
        stream->discard_level = DiscardLevel::DropAll;
    else if (converter_video_discard)
        stream->discard_level = converter_video_discard;
}

}  // namespace

void converter_note_input_identity(const char *file_name) {
    struct stat st;
    if (noted_input_count >= NOTED_INPUT_LIMIT || !identity_of(file_name, true, &st) || S_ISCHR(st.st_mode)) return;
    for (int i = 0; i < noted_input_count; i++)
        if (noted_inputs[i].device == st.st_dev && noted_inputs[i].inode == st.st_ino) return;
    NotedInput *noted = &noted_inputs[noted_input_count++];
    noted->device = st.st_dev;
    noted->inode = st.st_ino;
    text_copy_bounded(noted->name, file_name, sizeof noted->name);
}

const char *converter_input_with_identity_of(const char *output_name) {
    struct stat st;
    // Written to standard output, the shell has opened (and emptied) the file already.
    if (text_has_prefix(converter_resolve_stdio_name(output_name), CONVERTER_PIPE_URL, nullptr)) return nullptr;
    if (!identity_of(output_name, false, &st) || S_ISCHR(st.st_mode)) return nullptr;
    for (int i = 0; i < noted_input_count; i++)
        if (noted_inputs[i].device == st.st_dev && noted_inputs[i].inode == st.st_ino) return noted_inputs[i].name;
    return nullptr;
}

void converter_forget_input_identities() { noted_input_count = 0; }

const char *converter_resolve_stdio_name(const char *name) {
    if (name && std::strcmp(name, CONVERTER_STDIO_NAME) == 0) return CONVERTER_PIPE_URL;
    return name;
}

namespace {

// Opens the input and finds its streams; nullptr after a message.
Container *open_input(const char *file_name, const ShownName &shown) {
    Container *input = container_alloc();
    if (!input) {
        std::fprintf(stderr, "%s: out of memory\n", shown.text);
        return nullptr;
    }

    ContainerParameters parameters;
    std::memset(&parameters, 0, sizeof parameters);
    parameters.flags = ContainerParameterFlag::ContainerSupplied;
    parameters.sample_rate = converter_audio_sample_rate;
    parameters.channels = converter_audio_channels;
    parameters.time_unit = Ratio{converter_frame_rate.den, converter_frame_rate.num};
    parameters.width = converter_frame_width + converter_pad_left + converter_pad_right;
    parameters.height = converter_frame_height + converter_pad_top + converter_pad_bottom;
    parameters.pixel_layout = converter_pixel_layout;
    parameters.extra_number = converter_input_extra_number;
    parameters.extra_text = converter_input_extra_text;
    parameters.audio_codec = converter_audio_codec;
    parameters.video_codec = converter_legacy_format_name ? static_cast<int32_t>(CodecIdentifier::PgmYuv)
                                                          : converter_video_codec;

    replay(input, converter_container_holder, OptionFlag::Decoding);

    // The container is handed in, and freed by the open on failure.
    int r = container_open_input_file(&input, file_name, converter_forced_demuxer, 0, &parameters);
    if (r < 0) {
        command_line_print_open_error(file_name, r);
        return nullptr;
    }
    input->input_loop = converter_input_loop;
    if (converter_decryption_key) {
        // One key for every input; it is never shown.
        static uint8_t key[16];
        if (!parse_decryption_key(converter_decryption_key, key)) {
            std::fprintf(stderr, "-decryption_key takes 32 hexadecimal digits\n");
            container_close_input(input);
            return nullptr;
        }
        input->decryption_key = key;
        input->decryption_key_length = 16;
    }

    force_decoders(input);
    r = container_find_stream_info(input);
    if (r < 0 && converter_verbosity >= 0) {
        converter_report_input_end(input);
        std::fprintf(stderr, "%s: could not find the stream parameters\n", shown.text);
        container_close_input(input);
        return nullptr;
    }
    return input;
}

}  // namespace

int converter_input_file_open(const char *file_name) {
    if (!file_name) return CONVERTER_EXIT_FAILURE;
    file_name = converter_resolve_stdio_name(file_name);
    ShownName shown(file_name);
    if (converter_input_file_count >= CONVERTER_MAX_FILES) {
        std::fprintf(stderr, "%s: too many input files (at most %d)\n", shown.text, CONVERTER_MAX_FILES);
        return CONVERTER_EXIT_FAILURE;
    }
    if (converter_video_copy || converter_audio_copy || converter_subtitle_copy) {
        std::fprintf(stderr, "%s: '%s' names no decoder; give it after the input files, before the output\n",
                     shown.text, CONVERTER_COPY_WORD);
        return CONVERTER_EXIT_FAILURE;
    }
    if (text_has_prefix(file_name, CONVERTER_PIPE_URL, nullptr) || std::strcmp(file_name, CONVERTER_STDIN_DEVICE) == 0)
        converter_reading_stdin = 1;
    converter_note_input_identity(file_name);

    Container *input = open_input(file_name, shown);
    if (!input) return CONVERTER_EXIT_FAILURE;

    int64_t start = converter_start_time;
    if (input->start_us != TIMESTAMP_NONE) start = add_saturated(start, input->start_us);
    int64_t drop_before = INT64_MIN;
    if (converter_start_time != 0) {
        // A pipe of a format that could not seek as a file is not sought
        // either: it stays at its start, as the file is opened again there.
        const bool unseekable = input_start_pipe_cannot_seek(input);
        if (unseekable || container_seek(input, -1, start, SeekFlag::Backward) < 0) {
            std::fprintf(stderr, "%s: could not seek to %0.3f s\n", shown.text, static_cast<double>(start) / 1000000.0);
            // A format that cannot seek has been read to its end in the search:
            // it is opened again and read from its start, and what comes before
            // the start time is dropped.
            if (!input->byte_stream.streamed) {
                container_close_input(input);
                input = open_input(file_name, shown);
                if (!input) return CONVERTER_EXIT_FAILURE;
                drop_before = start;
            } else if (unseekable) {
                drop_before = start;
            }
        } else {
            input_start_pipe_cut_to_block(input, start);
        }
    }
    converter_start_time = 0;

    // Streams the search found.
    force_decoders(input);

    int index = converter_input_file_count;
    for (uint32_t i = 0; i < input->stream_count && i < CONTAINER_MAX_STREAMS; i++) {
        ContainerStream *stream = input->streams[i];
        CodecSession *s = stream->codec_session;
        if (converter_thread_count > 1 && codec_worker_pool_create(s, converter_thread_count) < 0)
            std::fprintf(stderr, "Input #%d, stream #%u: could not start %d threads\n", index, i,
                         converter_thread_count);
        s->worker_count = converter_thread_count;
        switch (s->media_type) {
        case MediaType::Audio: prepare_audio_stream(stream); break;
        case MediaType::Video: prepare_video_stream(stream, index); break;
        default: break;  // subtitles, data and unknown streams need nothing
        }
    }

    converter_input_files[index] = input;
    converter_input_start_drops[index] = drop_before;
    converter_input_offsets[index] = converter_copy_timestamps ? converter_input_timestamp_offset
                                                               : add_saturated(converter_input_timestamp_offset,
                                                                               start == INT64_MIN ? INT64_MAX : -start);
    if (converter_verbosity >= 0) container_dump(input, index, file_name, 0);
    converter_input_file_count++;

    // An offset is the next input's only, as its help says.
    converter_input_offset_given[index] = converter_input_timestamp_offset != 0;
    converter_input_timestamp_offset = 0;
    converter_forced_demuxer = nullptr;
    converter_forced_muxer = nullptr;
    converter_forced_format_name = nullptr;
    converter_input_extra_number = 0;
    converter_rate_emulation = 0;
    converter_video_codec = 0;
    converter_audio_codec = 0;
    converter_subtitle_codec = 0;
    return 0;
}

void converter_open_input_file(const char *file_name) {
    if (converter_input_file_open(file_name) != 0) converter_exit(CONVERTER_EXIT_FAILURE);
}
