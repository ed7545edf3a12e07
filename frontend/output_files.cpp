// Creating an output file and its streams while the command line is read.
#include "frontend/output_files.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/option.h"
#include "codec/packet_filter.h"
#include "codec/pixel_layout.h"
#include "codec/rate_override.h"
#include "codec/worker_pool.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/frame_number.h"
#include "container/output.h"
#include "container/protocol.h"
#include "formats/yuv4mpeg.h"
#include "frontend/command_line.h"
#include "frontend/converter_state.h"
#include "frontend/driver.h"
#include "frontend/input_files.h"
#include "frontend/report.h"
#include "frontend/settings.h"
#include "util/mathematics.h"
#include "util/memory.h"
#include "util/text.h"

namespace {

// Builds an output file from the settings gathered so far on the command line and registers it in
// converter_output_files. Opening a file picks the muxer, decides which streams are wanted, builds
// them, checks the name against the inputs and existing files, and opens the byte stream before
// the file is registered. Later calls can add more streams to the latest registered file. The
// stream builders read global settings and clear those meant for one stream, so their call order
// matters. Builders return a status, while the outer entry points turn a failure into
// converter_exit.
constexpr char FILE_PROTOCOL_NAME[] = "file";
constexpr char FILE_PROTOCOL_PREFIX[] = "file:";
// Longest answer line read for the overwrite question; the rest is left.
constexpr int ANSWER_LINE_LIMIT = 256;

// Holds an escaped copy of a name for one message. The text lives inside the object, so a pointer
// to it must not outlive the variable.
struct ShownName {
    char text[1200];
    explicit ShownName(const char *name) { converter_escape(text, sizeof text, name); }
};

// Does nothing when either side is null, so the stream builders can pass an entry of
// converter_option_holders without checking it first.
void replay(void *target, void *holder, int required_flags) {
    if (target && holder) converter_replay_options(target, holder, required_flags);
}

// Any type other than video or audio gets the subtitle flags, so a new media type needs its own
// case here.
int encoding_flags(int media_type) {
    switch (media_type) {
    case MediaType::Video: return OptionFlag::Encoding | OptionFlag::Video;
    case MediaType::Audio: return OptionFlag::Encoding | OptionFlag::Audio;
    default: return OptionFlag::Encoding | OptionFlag::Subtitle;
    }
}

const char *media_type_word(int media_type) {
    switch (media_type) {
    case MediaType::Video: return "video";
    case MediaType::Audio: return "audio";
    default: return "subtitle";
    }
}

// The stream's encoder must exist; reported here, where the user's choice
// can still be named, rather than only when the encoders are opened.
const Codec *find_encoder(const Container *output, const ContainerStream *stream, int media_type) {
    const Codec *encoder = codec_registry_find_encoder(stream->codec_session->codec_id);
    // The lookup goes by codec id alone, so it can yield an encoder of another media type, for
    // example when an audio codec id ends up on a video stream. Such a match is refused like a
    // missing encoder.
    if (!encoder || encoder->media_type != media_type) {
        int32_t id = stream->codec_session->codec_id;
        // Id 0 means that no codec was chosen, and the message then shows "none" instead of a
        // codec name.
        const char *name = id ? codec_identifier_name(id) : nullptr;
        char shown[256];
        converter_escape(shown, sizeof shown, name ? name : "none");
        ShownName file(output->file_name);
        std::fprintf(stderr, "%s: no %s encoder for codec %s (stream #%d)\n", file.text, media_type_word(media_type),
                     shown, stream->index);
        return nullptr;
    }
    return encoder;
}

// The new stream's id is the current stream count, so ids follow the order of creation. Returns
// null after printing a message, and callers must stop there because they have no session to fill
// in.
ContainerStream *add_stream(Container *output, int media_type) {
    ContainerStream *stream = container_add_stream(output, static_cast<int>(output->stream_count));
    if (!stream) {
        ShownName file(output->file_name);
        std::fprintf(stderr, "%s: could not add a %s stream (at most %d per file, or out of memory)\n", file.text,
                     media_type_word(media_type), CONTAINER_MAX_STREAMS);
        return nullptr;
    }
    codec_session_set_defaults_for_type(stream->codec_session, media_type);
    // Set after the defaults are applied, so that the type asked for is the one that stands.
    stream->codec_session->media_type = media_type;
    return stream;
}

// Hands the pending list over to the slot of this file and stream. Pending is then cleared, so the
// filters named on the command line go to one stream and the next stream starts with none. The
// bounds check keeps the indexes inside the table.
void move_pending_filters(PacketFilterState **pending, int file_index, const ContainerStream *stream) {
    if (file_index >= 0 && file_index < CONVERTER_MAX_FILES && stream->index >= 0 &&
        stream->index < CONVERTER_MAX_STREAMS_PER_FILE)
        converter_stream_filters[file_index][stream->index] = *pending;
    *pending = nullptr;
}

void start_workers(const Container *output, ContainerStream *stream) {
    // One thread or fewer needs no pool. A failure to create the pool is only reported, and
    // building the stream goes on.
    if (converter_thread_count <= 1) return;
    if (codec_worker_pool_create(stream->codec_session, converter_thread_count) < 0) {
        ShownName file(output->file_name);
        std::fprintf(stderr, "%s: could not start %d threads for stream #%d\n", file.text, converter_thread_count,
                     stream->index);
    }
}

// Magnitude of a - b, for choosing the nearest supported frame rate.
double ratio_distance(Ratio a, Ratio b) {
    Ratio d = ratio_subtract(a, b);
    // A difference without a denominator counts as infinitely far away, so such a rate never beats
    // one with a finite distance.
    return d.den ? std::fabs(static_cast<double>(d.num) / d.den) : HUGE_VAL;
}

// The time base is the inverse of the frame rate: 30000/1001 frames per second gives ticks of
// 1001/30000 second. When the encoder lists its rates, the nearest one replaces the rate asked
// for. With 24/1, 25/1 and 30/1 listed and 28/1 asked, the distances are 4, 3 and 2, so the time
// base becomes 1/30.
void choose_frame_rate(CodecSession *s, const Codec *encoder) {
    Ratio asked = converter_frame_rate;
    s->time_base = Ratio{asked.den, asked.num};
    // The list ends at an entry with denominator 0. A null list or an empty one leaves the rate
    // asked for in place.
    if (!encoder->frame_rates || encoder->frame_rates[0].den == 0) return;
    const Ratio *best = &encoder->frame_rates[0];
    double best_distance = ratio_distance(*best, asked);
    for (const Ratio *r = best + 1; r->den != 0; r++) {
        double distance = ratio_distance(*r, asked);
        // The strict comparison keeps the earlier entry when two rates are equally near.
        if (distance < best_distance) {
            best = r;
            best_distance = distance;
        }
    }
    s->time_base = Ratio{best->den, best->num};
}

void choose_pixel_layout(CodecSession *s, const Codec *encoder) {
    s->pixel_layout = converter_pixel_layout;
    const int32_t *layouts = encoder->pixel_layouts;
    // An encoder without a list puts no limit on the layout, so the user's setting stands.
    if (!layouts) return;
    for (const int32_t *p = layouts; *p != -1; p++)
        if (*p == s->pixel_layout) return;
    // The layout asked for is not in the list, which ends at -1, so the encoder's first entry is
    // used instead.
    s->pixel_layout = layouts[0];
}

// One decimal integer of the rate-override text, range-checked; *text moves
// past it.
bool read_override_number(const char **text, int32_t *value) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(*text, &end, 10);
    // Rejects text without digits and values that do not fit. The comparison with the 32-bit
    // limits is needed besides ERANGE because long can be wider than 32 bits. On failure neither
    // *text nor *value changes.
    if (end == *text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    *text = end;
    return true;
}

// "start,end,q" groups separated by '/'. A positive q is a quantiser, any
// other the negated quality percentage.
int parse_rate_overrides(const Container *output, CodecSession *s, const char *text) {
    // For "0,99,5/100,199,-50" the first pass stores frames 0 to 99 with quantiser 5 and factor 1.
    // The second stores frames 100 to 199 with quantiser 0 and factor 50 /
    // CONVERTER_RATE_OVERRIDE_PERCENT. The session receives the array only after every group has
    // been parsed, so a failure leaves its overrides untouched.
    int count = 0;
    RateOverride *entries = nullptr;
    const char *p = text;
    for (;;) {
        RateOverride entry{};
        int32_t q = 0;
        const char *q_text = p;
        // Parsing works on q_text, a copy of the position, and && stops at the first mismatch, so
        // nothing is read beyond the point where the group went wrong.
        bool ok = read_override_number(&q_text, &entry.start_frame) && *q_text++ == ',' &&
                  read_override_number(&q_text, &entry.end_frame) && *q_text++ == ',' &&
                  read_override_number(&q_text, &q);
        if (!ok) {
            memory_free(entries);
            ShownName file(output->file_name);
            char shown[512];
            converter_escape(shown, sizeof shown, text);
            std::fprintf(stderr, "%s: a rate override must be start,end,quantiser groups separated by '/': %s\n",
                         file.text, shown);
            return -1;
        }
        if (q > 0) {
            entry.quantiser = q;
            entry.quality_factor = 1.0f;
        } else {
            entry.quantiser = 0;
            entry.quality_factor = -static_cast<float>(q) / CONVERTER_RATE_OVERRIDE_PERCENT;
        }
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // allocated, and that block still has to be freed.
        auto *grown = static_cast<RateOverride *>(memory_realloc(entries, sizeof(RateOverride) * (count + 1)));
        if (!grown) {
            memory_free(entries);
            std::fprintf(stderr, "out of memory for the rate overrides\n");
            return -1;
        }
        entries = grown;
        entries[count++] = entry;
        const char *next = std::strchr(q_text, '/');
        if (!next) break;
        // A '/' always demands another group, so a text ending in '/' fails on the next pass.
        p = next + 1;
    }
    // The session now holds the array. If opening the file fails later, discard_output frees it.
    s->rate_overrides = entries;
    s->rate_override_count = count;
    return 0;
}

// Stores the scaled quality twice: unrounded on the stream and rounded to the nearest integer in
// the session. The flag has to be set as well, and since this runs after the option replay, the
// values set here are the ones that stay.
void set_fixed_quality(ContainerStream *stream, float quality) {
    CodecSession *s = stream->codec_session;
    s->flags |= CodecFlag::FixedQuality;
    float scaled = quality * CONVERTER_QUALITY_SCALE;
    stream->quality = scaled;
    s->fixed_quality = static_cast<int32_t>(std::lround(scaled));
}

// A language text of any length: at most three characters are kept.
void take_language(ContainerStream *stream, char **setting) {
    // The setting is freed and cleared once used, so a language applies to one stream and the next
    // has to be given its own.
    if (!*setting) return;
    text_copy_bounded(stream->language, *setting, sizeof stream->language);
    memory_free(*setting);
    *setting = nullptr;
}

// Looks through all input files opened so far and skips empty slots. Inputs named after an output
// on the command line are therefore not counted for it.
bool input_has_media_type(int media_type) {
    for (int f = 0; f < converter_input_file_count; f++) {
        const Container *input = converter_input_files[f];
        if (!input) continue;
        for (uint32_t i = 0; i < input->stream_count && i < CONTAINER_MAX_STREAMS; i++)
            if (input->streams[i]->codec_session->media_type == media_type) return true;
    }
    return false;
}

// What set-up made before a failure: the file is not registered, so it goes.
void discard_output(Container *output, int file_index) {
    for (uint32_t i = 0; i < output->stream_count && i < CONTAINER_MAX_STREAMS; i++) {
        CodecSession *s = output->streams[i]->codec_session;
        codec_worker_pool_destroy(s);
        memory_free(s->rate_overrides);
        s->rate_overrides = nullptr;
        if (file_index >= 0 && file_index < CONVERTER_MAX_FILES && i < CONVERTER_MAX_STREAMS_PER_FILE) {
            PacketFilterState *filter = converter_stream_filters[file_index][i];
            while (filter) {
                // The next pointer is read before the close, since the filter must not be touched
                // afterwards.
                PacketFilterState *next = filter->next;
                bitstream_filter_close(filter);
                filter = next;
            }
            converter_stream_filters[file_index][i] = nullptr;
        }
    }
    container_close_output(output);
}

// Seconds given on the command line, as microseconds that fit the field.
int32_t seconds_to_us(float seconds) {
    double us = static_cast<double>(seconds) * 1000000.0;
    // Written as a negated comparison so that NaN lands here too. NaN is the one value unequal to
    // itself and gives 0, while a value that is too low gives INT32_MIN.
    if (!(us > INT32_MIN)) return us != us ? 0 : INT32_MIN;
    if (us >= INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(us);
}

void copy_tag(char *field, size_t size, const char *setting) {
    // A setting that was not given leaves the field as it was.
    if (setting) text_copy_bounded(field, setting, size);
}

// Kinds of existing file that opening for writing destroys. Pipes and
// terminals are only written to, and opening a FIFO to test it would block.
bool is_overwritable(const char *path) {
    struct stat st;
    // A path that cannot be examined counts as not overwritable, so no question is asked and any
    // real problem shows up when the file is opened.
    if (stat(path, &st) != 0) return false;
    return !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISDIR(st.st_mode));
}

// First character of the answer line; the rest of the line is read too, so
// it does not reach the "q" key poll later.
int read_answer() {
    int first = -1;
    for (int i = 0; i < ANSWER_LINE_LIMIT; i++) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            // An interrupted read used up no input, so it is not counted against the limit.
            i--;
            continue;
        }
        if (n <= 0) break;
        if (first < 0) first = static_cast<unsigned char>(c);
        if (c == '\n') break;
    }
    return first;
}

}  // namespace

int converter_output_is_local_file(const char *file_name) {
    if (!file_name) return 0;
    // The protocol layer's rule: two or more letters before the first colon
    // name a protocol; a drive letter, a path or a time such as "12:30" do not.
    const char *p = file_name;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) p++;
    if (*p != ':' || p - file_name < 2) return 1;
    // The length is compared as well as the letters, so a longer word that merely begins with
    // "file" is not taken for the file protocol.
    return (p - file_name) == static_cast<ptrdiff_t>(sizeof FILE_PROTOCOL_NAME - 1) &&
           std::strncmp(file_name, FILE_PROTOCOL_NAME, sizeof FILE_PROTOCOL_NAME - 1) == 0;
}

// Returns 0 when writing may go ahead and a failure status otherwise. Must run before the file is
// opened for writing, because that open already empties it.
int converter_confirm_overwrite(const char *file_name) {
    if (converter_overwrite || !converter_output_is_local_file(file_name)) return 0;
    const char *path = file_name;
    // The path starts out as the whole name and moves past "file:" only when that prefix is
    // present, since stat needs the bare path.
    text_has_prefix(file_name, FILE_PROTOCOL_PREFIX, &path);
    if (!is_overwritable(path)) return 0;
    ShownName shown(file_name);
    // When standard input carries media data or is not a terminal, no answer can be read from it,
    // so the existing file is kept.
    if (converter_reading_stdin || !isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "File '%s' already exists; not overwriting it without -y (no terminal to ask on)\n",
                     shown.text);
        return CONVERTER_EXIT_FAILURE;
    }
    std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", shown.text);
    // The prompt has no newline at its end, so it is flushed to be visible before the read blocks.
    std::fflush(stderr);
    int answer = read_answer();
    if (answer != 'y' && answer != 'Y') {
        std::fprintf(stderr, "Not overwriting - exiting\n");
        return CONVERTER_EXIT_FAILURE;
    }
    return 0;
}

// Filters, workers, tag and header flags are set up for a copied stream as well; the rest is for
// encoding only. A missing encoder or bad rate override does not return at once but sets the
// result, so the one-stream settings are still cleared at the end. The caller has to discard the
// file or exit on a nonzero result.
int converter_video_stream_build(Container *output, int file_index) {
    ContainerStream *stream = add_stream(output, MediaType::Video);
    if (!stream) return CONVERTER_EXIT_FAILURE;
    CodecSession *s = stream->codec_session;
    CodecSession *holder = converter_option_holders[MediaType::Video];
    move_pending_filters(&converter_pending_video_filters, file_index, stream);
    start_workers(output, stream);
    if (converter_video_tag) s->codec_tag = converter_video_tag;

    // Mode 0 follows the muxer's wish. Otherwise bit 1 asks for global headers and bit 2 for
    // headers in key packets, so mode 3 sets both and mode 2 ignores the muxer's wish.
    bool muxer_global = output->muxer && (output->muxer->flags & FormatFlag::GlobalHeader);
    if ((converter_header_mode == 0 && muxer_global) || (converter_header_mode & 1)) {
        s->flags |= CodecFlag::GlobalHeader;
        // The holder gets the bit too, because its options are replayed onto the session further
        // down.
        if (holder) holder->flags |= CodecFlag::GlobalHeader;
    }
    if (converter_header_mode & 2) {
        s->flags2 |= CodecFlag2::HeaderInKeyPackets;
        if (holder) holder->flags2 |= CodecFlag2::HeaderInKeyPackets;
    }

    int result = 0;
    if (converter_video_copy) {
        stream->copy_only = 1;
    } else {
        // An explicitly chosen codec wins, and otherwise the muxer proposes one for the file name.
        // The id must be set before find_encoder, which reads it from the session.
        s->codec_id = converter_video_codec ? converter_video_codec
                                            : muxer_choose_default_codec(output->muxer, nullptr, output->file_name,
                                                                         nullptr, MediaType::Video);
        const Codec *encoder = find_encoder(output, stream, MediaType::Video);
        if (!encoder) {
            result = CONVERTER_EXIT_FAILURE;
        } else {
            // Replayed before the assignments below, so that the frontend's own settings have the
            // last word on the fields they share.
            replay(s, holder, encoding_flags(MediaType::Video));
            choose_frame_rate(s, encoder);
            // The encoded picture includes the padding: a 640 pixel wide frame with 40 pixels on
            // either side gives 720. The pixel aspect below is worked out from these padded sizes.
            s->width = converter_frame_width + converter_pad_left + converter_pad_right;
            s->height = converter_frame_height + converter_pad_top + converter_pad_bottom;
            // Turns the display aspect into the shape of one pixel. For 720x576 shown at 4:3 this
            // is 576 * 1.3333 / 720 = 1.0667, or 16/15. A width of 0 would divide by zero, so it
            // gives 0/1 instead.
            s->pixel_aspect =
                s->width > 0
                    ? ratio_from_double(static_cast<double>(s->height) * converter_aspect_ratio / s->width, 255)
                    : Ratio{0, 1};
            choose_pixel_layout(s, encoder);
            // Still images in RGB or with palettes become YUV pictures there,
            // unless that layout was asked for.
            if (output->muxer == &yuv4mpeg_muxer && !converter_pixel_layout_asked &&
                !yuv4mpeg_takes_layout(s->pixel_layout))
                s->pixel_layout = PixelLayout::Planar420;
            if (converter_intra_only) s->key_interval = 0;
            if (converter_video_quality != 0.0f || converter_same_quality)
                set_fixed_quality(stream, converter_video_quality);
            if (converter_intra_matrix) s->intra_matrix = converter_intra_matrix;
            if (converter_inter_matrix) s->inter_matrix = converter_inter_matrix;
            // Without an expression of its own the session keeps the default one.
            if (converter_rate_expression) s->rate_expression = converter_rate_expression;
            s->quantiser_limit = converter_video_value_up_to_31;
            s->worker_count = converter_thread_count;
            if (converter_rate_override_text && parse_rate_overrides(output, s, converter_rate_override_text) < 0)
                result = CONVERTER_EXIT_FAILURE;
            // Without a start value the buffer begins three quarters full: a size of 1000000 gives
            // 750000. The product is formed in 64 bits because three times a large size can exceed
            // 32 bits.
            if (s->rate_buffer_initial_fill == 0)
                s->rate_buffer_initial_fill = static_cast<int32_t>(static_cast<int64_t>(s->rate_buffer_size) * 3 / 4);
            s->motion_threshold = converter_motion_reuse_threshold;
            // The setting counts bits and the session counts from 8, so 8 is stored as 0 and 10 as
            // 2.
            s->dc_precision = converter_dc_precision - 8;
            s->compliance_level = converter_compliance_level;
            if (converter_psnr) s->flags |= CodecFlag::Psnr;
            s->motion_search_method = converter_motion_search_method;
            // Pass 0 sets neither flag, 1 sets the first, and any other value counts as the second
            // pass.
            if (converter_pass == 1)
                s->flags |= CodecFlag::Pass1;
            else if (converter_pass)
                s->flags |= CodecFlag::Pass2;
        }
    }
    // These settings apply to one stream only; clearing them keeps them from carrying over to the
    // next stream or file.
    converter_video_disable = 0;
    converter_video_codec = 0;
    converter_video_copy = 0;
    return result;
}

// Follows the same pattern as the video builder: a missing encoder sets the result but lets the
// function run on to clear the one-stream settings. Channels, sample rate and language are set for
// copied streams too.
int converter_audio_stream_build(Container *output, int file_index) {
    ContainerStream *stream = add_stream(output, MediaType::Audio);
    if (!stream) return CONVERTER_EXIT_FAILURE;
    CodecSession *s = stream->codec_session;
    CodecSession *holder = converter_option_holders[MediaType::Audio];
    move_pending_filters(&converter_pending_audio_filters, file_index, stream);
    start_workers(output, stream);
    s->compliance_level = converter_compliance_level;
    if (converter_audio_tag) s->codec_tag = converter_audio_tag;
    if (output->muxer && (output->muxer->flags & FormatFlag::GlobalHeader)) {
        s->flags |= CodecFlag::GlobalHeader;
        if (holder) holder->flags |= CodecFlag::GlobalHeader;
    }

    int result = 0;
    if (converter_audio_copy) {
        stream->copy_only = 1;
        s->channels = converter_audio_channels;
    } else {
        replay(s, holder, encoding_flags(MediaType::Audio));
        s->codec_id = converter_audio_codec ? converter_audio_codec
                                            : muxer_choose_default_codec(output->muxer, nullptr, output->file_name,
                                                                         nullptr, MediaType::Audio);
        if (!find_encoder(output, stream, MediaType::Audio)) result = CONVERTER_EXIT_FAILURE;
        // Unset is marked by its own constant rather than by 0 as for video.
        if (converter_audio_quality > CONVERTER_AUDIO_QUALITY_NONE) set_fixed_quality(stream, converter_audio_quality);
        s->worker_count = converter_thread_count;
        s->channels = converter_audio_channels;
    }
    // One tick lasts one sample, so at 44100 Hz the time base is 1/44100.
    s->time_base = Ratio{1, converter_audio_sample_rate};
    s->sample_rate = converter_audio_sample_rate;
    take_language(stream, &converter_audio_language);

    converter_audio_disable = 0;
    converter_audio_codec = 0;
    converter_audio_copy = 0;
    return result;
}

// The muxer is not asked for a default here. Unless the stream is copied, the codec must have been
// chosen beforehand, and id 0 is passed to find_encoder as it is.
int converter_subtitle_stream_build(Container *output) {
    ContainerStream *stream = add_stream(output, MediaType::Subtitle);
    if (!stream) return CONVERTER_EXIT_FAILURE;
    CodecSession *s = stream->codec_session;
    int result = 0;
    if (converter_subtitle_copy) {
        stream->copy_only = 1;
    } else {
        replay(s, converter_option_holders[MediaType::Subtitle], encoding_flags(MediaType::Subtitle));
        s->codec_id = converter_subtitle_codec;
        if (!find_encoder(output, stream, MediaType::Subtitle)) result = CONVERTER_EXIT_FAILURE;
    }
    take_language(stream, &converter_subtitle_language);
    converter_subtitle_codec = 0;
    converter_subtitle_copy = 0;
    return result;
}

void converter_new_video_stream(Container *output) {
    // A file not found in the table gets the index of the next free slot, the one it would take
    // when registered.
    int index = converter_output_file_count;
    for (int i = 0; i < converter_output_file_count; i++)
        if (converter_output_files[i] == output) index = i;
    if (converter_video_stream_build(output, index) != 0) converter_exit(CONVERTER_EXIT_FAILURE);
}

void converter_new_audio_stream(Container *output) {
    int index = converter_output_file_count;
    for (int i = 0; i < converter_output_file_count; i++)
        if (converter_output_files[i] == output) index = i;
    if (converter_audio_stream_build(output, index) != 0) converter_exit(CONVERTER_EXIT_FAILURE);
}

// Returns 0 once the file is registered, or a failure status after cleaning up. Registration is
// the last step, so a failed attempt does not change the file table or count.
int converter_output_file_open(const char *file_name) {
    if (!file_name) return CONVERTER_EXIT_FAILURE;
    file_name = converter_resolve_stdio_name(file_name);
    ShownName shown(file_name);
    if (converter_output_file_count >= CONVERTER_MAX_FILES) {
        std::fprintf(stderr, "%s: too many output files (at most %d)\n", shown.text, CONVERTER_MAX_FILES);
        return CONVERTER_EXIT_FAILURE;
    }
    int index = converter_output_file_count;

    Container *output = container_alloc();
    if (!output) {
        std::fprintf(stderr, "%s: out of memory\n", shown.text);
        return CONVERTER_EXIT_FAILURE;
    }
    // A format name without a muxer means that the forced format has no writer. Guessing from the
    // file name here would silently override the user's choice.
    if (!converter_forced_muxer && converter_forced_format_name) {
        char format[256];
        converter_escape(format, sizeof format, converter_forced_format_name);
        std::fprintf(stderr, "%s: format '%s' can only be read; no writer for it exists\n", shown.text, format);
        container_free(output);
        return CONVERTER_EXIT_FAILURE;
    }
    const Muxer *muxer = converter_forced_muxer ? converter_forced_muxer : muxer_guess(nullptr, file_name, nullptr);
    if (!muxer) {
        std::fprintf(stderr, "%s: cannot tell the output format from the name (give it with -f)\n", shown.text);
        container_free(output);
        return CONVERTER_EXIT_FAILURE;
    }
    output->muxer = muxer;
    // Filled in before the streams are built, because their messages and the choice of a default
    // codec use this name.
    text_copy_bounded(output->file_name, file_name, sizeof output->file_name);

    // A stream is wanted when the muxer has a default codec for it or the user asked for a copy or
    // a codec. Inputs already opened must then contain that media type; with no input yet, this
    // test is skipped. A disable setting overrides all of this.
    bool want_video = muxer->video_codec != 0 || converter_video_copy || converter_video_codec;
    bool want_audio = muxer->audio_codec != 0 || converter_audio_copy || converter_audio_codec;
    if (converter_input_file_count > 0) {
        want_video = want_video && input_has_media_type(MediaType::Video);
        want_audio = want_audio && input_has_media_type(MediaType::Audio);
    }
    if (converter_audio_disable) want_audio = false;
    if (converter_video_disable) want_video = false;

    auto fail = [&]() {
        discard_output(output, index);
        return CONVERTER_EXIT_FAILURE;
    };
    if (want_video && converter_video_stream_build(output, index) != 0) return fail();
    if (want_audio && converter_audio_stream_build(output, index) != 0) return fail();

    output->creation_time = converter_recording_date;
    copy_tag(output->title, sizeof output->title, converter_title);
    copy_tag(output->author, sizeof output->author, converter_author);
    copy_tag(output->copyright, sizeof output->copyright, converter_copyright);
    copy_tag(output->comment, sizeof output->comment, converter_comment);
    copy_tag(output->album, sizeof output->album, converter_album);

    // Checked before anything is opened, so a name without a frame number pattern fails without
    // creating or emptying a file.
    if ((muxer->flags & FormatFlag::NeedsNumber) && !file_name_test_frame_number(file_name)) {
        command_line_print_open_error(file_name, ResultCode::NoFramePattern);
        return fail();
    }
    // The order matters: first the comparison with the inputs, then the overwrite question, and
    // only then the open that empties the file. A muxer flagged NoFile gets no byte stream here.
    if (!(muxer->flags & FormatFlag::NoFile)) {
        // Opening for writing empties the file: an input it is would be lost.
        if (const char *input = converter_input_with_identity_of(file_name)) {
            ShownName same(input);
            std::fprintf(stderr, "%s: is the same file as input '%s'; an output cannot overwrite an input\n",
                         shown.text, same.text);
            return fail();
        }
        if (converter_confirm_overwrite(file_name) != 0) return fail();
        int r = bytestream_open_url(&output->byte_stream, file_name, ProtocolOpenFlag::WriteOnly);
        if (r < 0) {
            command_line_print_open_error(file_name, r);
            return fail();
        }
    }

    ContainerParameters parameters;
    std::memset(&parameters, 0, sizeof parameters);
    if (container_set_output_parameters(output, &parameters) < 0) {
        std::fprintf(stderr, "%s: the output format refused its parameters\n", shown.text);
        return fail();
    }
    output->mux_preload_us = seconds_to_us(converter_preload);
    output->mux_max_delay_us = seconds_to_us(converter_max_delay);
    output->output_loop_count = converter_output_loop_count;
    replay(output, converter_container_holder, OptionFlag::Encoding);

    converter_output_files[index] = output;
    converter_output_file_count++;
    // A forced format applies to one file, so the next file is guessed from its own name unless a
    // format is given again.
    converter_forced_muxer = nullptr;
    converter_forced_demuxer = nullptr;
    converter_forced_format_name = nullptr;
    return 0;
}

void converter_open_output_file(const char *file_name) {
    if (converter_output_file_open(file_name) != 0) converter_exit(CONVERTER_EXIT_FAILURE);
}

namespace {

// Stream options act on the file opened last, so they must follow it on the command line. With no
// output file yet, converter_exit ends the process, and the index below is never -1.
Container *latest_output(const char *what) {
    if (converter_output_file_count <= 0) {
        std::fprintf(stderr, "A %s stream can only be added after an output file\n", what);
        converter_exit(CONVERTER_EXIT_FAILURE);
    }
    return converter_output_files[converter_output_file_count - 1];
}

}  // namespace

// Passes the file's registered index, so that pending filters land in the slot belonging to that
// file.
void converter_add_video_stream() {
    Container *output = latest_output("video");
    if (converter_video_stream_build(output, converter_output_file_count - 1) != 0)
        converter_exit(CONVERTER_EXIT_FAILURE);
}

void converter_add_audio_stream() {
    Container *output = latest_output("audio");
    if (converter_audio_stream_build(output, converter_output_file_count - 1) != 0)
        converter_exit(CONVERTER_EXIT_FAILURE);
}

void converter_add_subtitle_stream() {
    Container *output = latest_output("subtitle");
    if (converter_subtitle_stream_build(output) != 0) converter_exit(CONVERTER_EXIT_FAILURE);
}
