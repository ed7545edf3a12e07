// The conversion driver: builds the per-file and per-stream tables once the
// command line has opened the files, pairs output streams with input streams,
// prepares copying or conversion, opens the codecs, writes the headers, runs
// the read loop and ends the run.
//
// Every set-up failure goes through one clean-up path and ends with status 1:
// a run that produced nothing usable is never reported as a success.
#include "frontend/driver.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/option.h"
#include "codec/packet_filter.h"
#include "codec/parser.h"
#include "codec/pixel_layout.h"
#include "codec/resampler.h"
#include "codec/tracked_alloc.h"
#include "codecs/h264/h264_annexb_filter.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/container_dump.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "container/riff.h"
#include "formats/format_list.h"
#include "frontend/audio_output.h"
#include "frontend/command_line.h"
#include "frontend/converter_state.h"
#include "frontend/frame_hooks.h"
#include "frontend/packet_process.h"
#include "frontend/report.h"
#include "frontend/settings.h"
#include "frontend/terminal.h"
#include "scaler/image_scaler.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"
#include "util/text_escape.h"

// Indexed by media type, 0 to 3. converter_main fills all four before the command line is parsed,
// and release_holders frees them after converter_release has run.
CodecSession *converter_option_holders[4];
Container *converter_container_holder;
ImageScaler *converter_scaler_holder;
uint8_t *converter_video_buffer;
int64_t converter_loop_start_us;
int64_t converter_extra_data_bytes;

// These start out null and 0, which is what lets converter_release run after a set-up that stopped
// halfway. The counts grow one by one as entries are stored, so they cover the entries that exist
// and not the planned total.
InputFileState *converter_input_file_states;
InputStreamState **converter_input_stream_states;
int converter_input_stream_state_count;
OutputStreamState **converter_output_stream_states;
int converter_output_stream_state_count;

namespace {

// Target unit for rescale_ratio wherever a stream's timestamps are compared with the microsecond
// clocks in InputStreamState.
constexpr Ratio MICROSECONDS = {1, 1000000};
constexpr double NO_POSITION = 1e300;  // above every real position
constexpr int PASS_LOG_NAME_SIZE = 1024;

// Taken after the command line has been parsed, so the elapsed time that converter_release prints
// leaves out option handling and the opening of files.
int64_t benchmark_start_us;

// A ratio with a zero denominator counts as 0 seconds, so an unset time base gives position 0 and
// not a division by zero. {1, 25} gives 0.04.
double ratio_seconds(Ratio r) { return r.den ? static_cast<double>(r.num) / r.den : 0.0; }

// The session belongs to the container's stream. The table entry only borrows it, so it stays
// valid until the output container is closed.
CodecSession *session_of(const OutputStreamState *ost) { return ost->stream->codec_session; }

// Meaningful only after converter_map_streams has set source_index, and only while the input
// stream table exists. converter_release therefore makes its last call to this before it frees
// that table.
InputStreamState *source_of(const OutputStreamState *ost) { return converter_input_stream_states[ost->source_index]; }

// Numbered "#file.stream" the way every message shows streams.
void out_of_memory() { std::fprintf(stderr, "Out of memory while setting up the conversion\n"); }

// Names the codec even when nothing here decodes it: the identifier's own
// name, with the number only for identifiers without one.
void report_missing_decoder(const InputStreamState *ist) {
    const int32_t id = ist->stream->codec_session->codec_id;
    const char *name = codec_identifier_name(id);
    if (name)
        std::fprintf(stderr, "No decoder for %s of input stream #%d.%d\n", name, ist->file_index, ist->stream_index);
    else
        std::fprintf(stderr, "No decoder for codec id 0x%x of input stream #%d.%d\n", static_cast<unsigned>(id),
                     ist->file_index, ist->stream_index);
}

// Standard output carries media when an output file writes to it; messages the
// design puts on standard output then go to standard error instead.
FILE *message_stream() {
    // Only the first five characters of the name are compared, so whatever follows "pipe:" makes
    // no difference. The names come from the open output table, so a message must be routed before
    // converter_release closes the outputs.
    for (int i = 0; i < converter_output_file_count; i++) {
        const Container *oc = converter_output_files[i];
        if (oc && std::strncmp(oc->file_name, "pipe:", 5) == 0) return stderr;
    }
    return stdout;
}

// Length-prefixed H.264 (extra data a configuration record) copied into a
// container without a global header: a filter turns the packets into
// start-code form and the extra data becomes the parameter sets in that form.
int copy_into_start_codes(OutputStreamState *ost, CodecSession *enc) {
    // Returning 0 here and below means there is nothing to convert and the extra data borrowed
    // from the input stays in place. A return of -1 means that a failure was already reported.
    if (enc->codec_id != CodecIdentifier::H264 || !h264_is_config_record(enc->extra_data, enc->extra_data_size))
        return 0;
    const Container *oc = ost->file_index >= 0 && ost->file_index < converter_output_file_count
                              ? converter_output_files[ost->file_index]
                              : nullptr;
    // A muxer with a global header stores the configuration record itself, so its packets keep
    // their length prefixes.
    if (!oc || !oc->muxer || (oc->muxer->flags & FormatFlag::GlobalHeader)) return 0;
    // These bounds are those of converter_stream_filters, which is indexed with both numbers
    // further down.
    if (ost->file_index >= CONVERTER_MAX_FILES || ost->stream_index < 0 ||
        ost->stream_index >= CONVERTER_MAX_STREAMS_PER_FILE)
        return 0;
    // With a null destination the call only measures. The result is the byte size of the parameter
    // sets in start-code form, or negative when the record cannot be parsed.
    const int sets = h264_config_record_to_start_codes(enc->extra_data, enc->extra_data_size, nullptr, nullptr);
    if (sets < 0) {
        std::fprintf(stderr, "Output stream #%d.%d: the H.264 configuration record is malformed\n", ost->file_index,
                     ost->stream_index);
        return -1;
    }
    PacketFilterState *filter = bitstream_filter_open("h264_mp4toannexb");
    // The zeroed tail of PARSER_INPUT_PADDING bytes lies beyond the size stored in
    // extra_data_size. A record without parameter sets (size 0) needs no buffer, and the extra
    // data then becomes null with size 0.
    uint8_t *converted =
        sets > 0 ? static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(sets) + PARSER_INPUT_PADDING))
                 : nullptr;
    // The filter is given the record while enc->extra_data still points at it. After the pointer
    // is replaced below, the record can no longer be reached through the encoder session.
    if (!filter || (sets > 0 && !converted) ||
        h264_annexb_filter_set_record(filter, enc->extra_data, enc->extra_data_size) < 0) {
        bitstream_filter_close(filter);
        memory_free(converted);
        out_of_memory();
        return -1;
    }
    // Second call, same record: this time the bytes are written into the buffer sized by the first
    // call.
    if (converted) h264_config_record_to_start_codes(enc->extra_data, enc->extra_data_size, converted, nullptr);
    // First in the chain, so filters the user asked for see start codes.
    PacketFilterState **chain = &converter_stream_filters[ost->file_index][ost->stream_index];
    // The old head is linked behind the new filter before the head is replaced. The chain is
    // walked and closed filter by filter in converter_release.
    filter->next = *chain;
    *chain = filter;
    enc->extra_data = converted;  // owned by the output stream from here
    enc->extra_data_size = sets;
    return 0;
}

// Fills the output session from the input's so that packets can pass without a codec. It relies on
// converter_map_streams having paired streams of the same kind, since the type is read from the
// output side and then used to choose which input fields to take.
int prepare_copy(OutputStreamState *ost, InputStreamState *ist) {
    CodecSession *enc = session_of(ost);
    CodecSession *dec = ist->stream->codec_session;
    int32_t type = enc->media_type;
    if (type != MediaType::Video && type != MediaType::Audio && type != MediaType::Subtitle) {
        std::fprintf(stderr, "Output stream #%d.%d: streams of this kind cannot be copied\n", ost->file_index,
                     ost->stream_index);
        return -1;
    }
    // Picture hooks work on decoded pictures, and a copied stream is not set up for decoding, so
    // the combination is refused here.
    if (type == MediaType::Video && converter_frame_hooks_active) {
        std::fprintf(stderr, "Video streams cannot be copied while picture filter hooks are active\n");
        return -1;
    }
    enc->codec_id = dec->codec_id;
    enc->media_type = dec->media_type;
    enc->bit_rate = dec->bit_rate;
    enc->extra_data = dec->extra_data;  // shared; cleared again before the output is released
    enc->extra_data_size = dec->extra_data_size;
    // Has to follow the assignments above, because copy_into_start_codes reads the codec id and
    // the extra data from the output session.
    if (type == MediaType::Video && copy_into_start_codes(ost, enc) < 0) return -1;
    // A tag that is already set on the output is kept. Only a zero tag is filled in from the
    // input.
    if (enc->codec_tag == 0) {
        // The input's tag is kept where the output's tag tables know it or
        // have none for the codec; a tag of another family ("mp4a" into
        // AVI) gives way to the muxer's own.
        const Container *oc = ost->file_index >= 0 && ost->file_index < converter_output_file_count
                                  ? converter_output_files[ost->file_index]
                                  : nullptr;
        const CodecTagEntry *const *tags = oc && oc->muxer ? oc->muxer->codec_tags : nullptr;
        if (!tags || codec_tag_find_id_in_lists(tags, dec->codec_tag) > 0 ||
            codec_tag_find_tag_in_lists(tags, dec->codec_id) == 0)
            enc->codec_tag = dec->codec_tag;
    }
    Ratio unit = ist->stream->time_unit;
    // The coarser decoder time base is taken only when the stream's unit is finer than it and also
    // within the limit. With a decoder time base of 1/25 (0.04 s) and a unit of 1/90000 (about
    // 0.000011 s) the first test holds, and 1/25 is used if the limit is not below that unit. An
    // unset decoder time base counts as 0 and leads to the stream's unit.
    if (ratio_seconds(dec->time_base) > ratio_seconds(unit) && ratio_seconds(unit) <= CONVERTER_COPY_TIME_UNIT_LIMIT)
        enc->time_base = dec->time_base;
    else
        enc->time_base = unit;
    // Subtitle streams need nothing beyond the common fields above, so they pass both branches.
    if (type == MediaType::Audio) {
        enc->sample_rate = dec->sample_rate;
        enc->channels = dec->channels;
        enc->samples_per_frame = dec->samples_per_frame;
        enc->block_align = dec->block_align;
        // Formats without a sample size of their own (MACE in AIFF-C) are
        // stored with the one their input states.
        enc->bits_per_sample = dec->bits_per_sample;
    } else if (type == MediaType::Video) {
        enc->pixel_layout = dec->pixel_layout;
        enc->width = dec->width;
        enc->height = dec->height;
        enc->pixel_aspect = dec->pixel_aspect;
        enc->has_reordered_frames = dec->has_reordered_frames;
    }
    return 0;
}

// Decides between handing samples on as they are, letting the decoder mix down, and creating a
// mixer or resampler. It runs before converter_open_codecs, so a change to the decoder's channel
// count is in place when the decoder is opened.
int prepare_audio_conversion(OutputStreamState *ost, CodecSession *enc, CodecSession *dec) {
    // The stream is already in the output table, so converter_release frees this buffer on the
    // failure returns below as well.
    if (byte_fifo_init(&ost->sample_fifo, CONVERTER_SAMPLE_FIFO_SIZE) != 0) {
        out_of_memory();
        return -1;
    }
    if (dec->codec_id == CodecIdentifier::Dts && enc->channels < dec->channels) {
        // The DTS decoder gives every channel of the frame: mixing down needs
        // the DTS downmix gain table and default coefficients, which are not
        // available, and the resampler takes at most two input channels.
        std::fprintf(message_stream(),
                     "Cannot mix DTS audio of %d channels down to %d: the DTS downmix (its gain table and "
                     "default coefficients) is not available; decode all %d channels instead\n",
                     dec->channels, enc->channels, dec->channels);
        return -1;
    }
    // With equal channel counts only the rate matters: 48000 Hz to 48000 Hz needs no resampler,
    // 48000 Hz to 44100 Hz does.
    if (enc->channels == dec->channels) {
        ost->resampling = enc->sample_rate != dec->sample_rate;
    } else if (dec->codec_id == CodecIdentifier::Ac3 ||
               (dec->codec_id == CodecIdentifier::Aac && enc->channels <= 2 && dec->channels > 2)) {
        // These decoders mix down to the channel count asked of them (AAC to
        // stereo, which the conversion then mixes on as it needs).
        dec->channels = enc->channels;
        ost->resampling = enc->sample_rate != dec->sample_rate;
    } else {
        // Other decoders deliver the channels they have, so the count has to be changed after
        // decoding, even when the rates are equal.
        ost->resampling = 1;
    }
    // Sync methods above 1 stretch or squeeze the sound to follow the clock, which needs a real
    // resampler even when both sides have the same format.
    if (converter_audio_sync_method > 1) ost->resampling = 1;
    if (ost->resampling) {
        // At the same rate without drift compensation only the channels
        // change: no filter, so no sample is altered, delayed or lost.
        const bool mix_only = enc->sample_rate == dec->sample_rate && converter_audio_sync_method <= 1;
        // Two channels to one at 48000 Hz with sync method 0 gets the plain mixer. The same with
        // sync method 2 gets the resampler, because mix_only is then false. Both take the output
        // channel count first.
        ost->resampler = mix_only
                             ? audio_channel_mixer_create(enc->channels, dec->channels)
                             : audio_resampler_create(enc->channels, dec->channels, enc->sample_rate, dec->sample_rate);
        // A null result means that the combination of channels or rates was refused. The message
        // shows dec->channels as it stands now, after any mix-down asked of the decoder above.
        if (!ost->resampler) {
            std::fprintf(message_stream(), "Cannot convert audio of %d channels at %d Hz to %d channels at %d Hz\n",
                         dec->channels, dec->sample_rate, enc->channels, enc->sample_rate);
            return -1;
        }
    }
    return 0;
}

// Works out which of cropping, scaling and padding the pictures need and allocates the picture and
// scaler for it. The encoder's size is the final size, pads included, so the area the scaler fills
// is the encoder's size less the pads.
int prepare_video_conversion(OutputStreamState *ost, CodecSession *enc, CodecSession *dec) {
    ost->cropping = converter_crop_top || converter_crop_bottom || converter_crop_left || converter_crop_right;
    ost->padding = converter_pad_top || converter_pad_bottom || converter_pad_left || converter_pad_right;
    // A 720x576 source with 8 rows cropped at the top and 8 at the bottom leaves 720x560.
    int cropped_width = dec->width - converter_crop_left - converter_crop_right;
    int cropped_height = dec->height - converter_crop_top - converter_crop_bottom;
    ost->source_width = dec->width;
    ost->source_height = dec->height;
    ost->source_layout = dec->pixel_layout;
    // Scaling is needed when crop and pad alone do not lead to the encoder's size and layout. A
    // height of 576 cropped by 16 and padded by 16 gives 560 + 16 = 576, so an encoder of 576 rows
    // with the same width and layout needs no scaler.
    ost->resizing = !(enc->width == cropped_width + converter_pad_left + converter_pad_right &&
                      enc->height == cropped_height + converter_pad_top + converter_pad_bottom &&
                      enc->pixel_layout == dec->pixel_layout);
    // Only the top and left crops are kept, since they say where the used area starts. The bottom
    // and right crops are already contained in the cropped size.
    if (ost->cropping) {
        ost->crop_top = converter_crop_top;
        ost->crop_left = converter_crop_left;
    }
    if (ost->padding) {
        ost->pad_top = converter_pad_top;
        ost->pad_bottom = converter_pad_bottom;
        ost->pad_left = converter_pad_left;
        ost->pad_right = converter_pad_right;
    }
    // The picture is handled through its plane pointers and line sizes, so Picture must begin with
    // the same layout as ImagePlanes. converter_release frees it through the same cast.
    ImagePlanes *work = reinterpret_cast<ImagePlanes *>(&ost->work_picture);
    // Padding without scaling still needs a canvas of the encoder's size to place the picture on.
    // Cropping alone needs none. This case and the next exclude each other, so the planes are
    // allocated at most once per stream.
    if (ost->padding && !ost->resizing) {
        picture_set_defaults(&ost->work_picture);
        if (image_alloc(work, enc->pixel_layout, enc->width, enc->height) < 0) {
            out_of_memory();
            return -1;
        }
    }
    if (ost->resizing) {
        picture_set_defaults(&ost->work_picture);
        if (image_alloc(work, enc->pixel_layout, enc->width, enc->height) < 0) {
            std::fprintf(stderr, "Cannot allocate the picture for scaling to %dx%d\n", enc->width, enc->height);
            return -1;
        }
        // The scaler holder carries the flags given on the command line. They are read here, once
        // parsing is over, and stored in the shared setting for the scaler created below.
        converter_scaler_flags = option_get_int64(converter_scaler_holder, "sws_flags", nullptr);
        // An encoder size of 720x576 with 72 rows of padding above and below leaves a target of
        // 720x432.
        int target_width = enc->width - converter_pad_left - converter_pad_right;
        int target_height = enc->height - converter_pad_top - converter_pad_bottom;
        // The source size is the cropped one, so the rows and columns that are cut off do not take
        // part in the scaling. The encoder's layout is reached in the same step.
        ost->scaler = image_scaler_create(cropped_width, cropped_height, dec->pixel_layout, target_width, target_height,
                                          enc->pixel_layout, converter_scaler_flags, nullptr, nullptr, nullptr);
        if (!ost->scaler) {
            const char *from = pixel_layout_get_name(dec->pixel_layout);
            const char *to = pixel_layout_get_name(enc->pixel_layout);
            std::fprintf(stderr, "Cannot convert pictures of %dx%d %s to %dx%d %s\n", cropped_width, cropped_height,
                         from ? from : "(unknown layout)", target_width, target_height, to ? to : "(unknown layout)");
            return -1;
        }
        ost->scaled_rows = cropped_height;
    }
    return 0;
}

// Opens the statistics file for writing in a first pass, or loads it whole in a second. The number
// is the stream's index over all output files, so the second pass has to list its output streams
// in the same order to find the matching logs.
int prepare_pass_log(OutputStreamState *ost, CodecSession *enc, int number) {
    if (!(enc->flags & (CodecFlag::Pass1 | CodecFlag::Pass2))) return 0;
    char name[PASS_LOG_NAME_SIZE];
    // For stream 0 the name is the prefix followed by "-0.log". A longer name is cut to the buffer
    // and still terminated.
    std::snprintf(name, sizeof name, "%s-%d.log",
                  converter_pass_log_prefix ? converter_pass_log_prefix : CONVERTER_DEFAULT_PASS_LOG_PREFIX, number);
    // Used only in messages, while the file is opened under the unescaped name. It has room for
    // four characters per byte of the name.
    char shown[PASS_LOG_NAME_SIZE * 4];
    text_escape_controls(shown, name, sizeof shown);
    // Pass 1 is tested first and returns, so with both flags set the log is written and not read.
    if (enc->flags & CodecFlag::Pass1) {
        ost->pass_log = std::fopen(name, "w");
        if (!ost->pass_log) {
            std::fprintf(stderr, "%s: %s\n", shown, std::strerror(errno));
            return -1;
        }
        return 0;
    }
    FILE *f = std::fopen(name, "r");
    if (!f) {
        std::fprintf(stderr, "%s: %s\n", shown, std::strerror(errno));
        return -1;
    }
    // Stays -1 when the seek to the end fails, so one test below covers a failed seek, a failed
    // size query and a failed rewind.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "%s: %s\n", shown, std::strerror(errno));
        std::fclose(f);
        return -1;
    }
    // One byte more than the file, for the terminator, so an empty log still gives a valid empty
    // string.
    char *text = static_cast<char *>(memory_alloc(static_cast<size_t>(size) + 1));
    if (!text) {
        std::fprintf(stderr, "Cannot allocate memory for the first pass's statistics\n");
        std::fclose(f);
        return -1;
    }
    size_t got = std::fread(text, 1, static_cast<size_t>(size), f);
    // The end is put after what was really read, which can be less than the measured size.
    text[got] = '\0';
    std::fclose(f);
    // From here the text belongs to the session, where the encoder finds it when it is opened.
    // converter_release frees it before closing the encoder.
    enc->pass_statistics_in = text;
    return 0;
}

void print_stream_mapping() {
    std::fprintf(stderr, "Stream mapping:\n");
    for (int i = 0; i < converter_output_stream_state_count; i++) {
        const OutputStreamState *ost = converter_output_stream_states[i];
        const InputStreamState *ist = source_of(ost);
        std::fprintf(stderr, "  Stream #%d.%d -> #%d.%d", ist->file_index, ist->stream_index, ost->file_index,
                     ost->stream_index);
        // The sync stream is shown only when a stream map named a different one. Automatic pairing
        // sets both to the same stream.
        if (ost->sync_source != ist)
            std::fprintf(stderr, " [sync #%d.%d]", ost->sync_source->file_index, ost->sync_source->stream_index);
        std::fprintf(stderr, "\n");
    }
}

// Position of an output stream in seconds: pictures given to the encoder for
// video, the muxing clock for the others.
double output_position(const OutputStreamState *ost) {
    const CodecSession *enc = session_of(ost);
    // 50 pictures at a time base of 1/25 are at 2.0 seconds.
    if (enc->media_type == MediaType::Video)
        return static_cast<double>(ost->sync_position) * ratio_seconds(enc->time_base);
    // Only the whole part of the muxing clock is used, so the position moves in steps of the
    // stream's time unit.
    return static_cast<double>(ost->stream->pts_whole) * ratio_seconds(ost->stream->time_unit);
}

// Formats with the NoFile flag do not write through the container's byte stream, so there is no
// write error to ask for. Without a muxer the answer is yes.
bool output_has_file(const Container *oc) { return !(oc->muxer && (oc->muxer->flags & FormatFlag::NoFile)); }

// Returns the error of the first output file, in table order, that has one. The loop check calls
// it on each turn and converter_main calls it again for the message, which relies on the byte
// stream keeping its error.
int first_output_write_error() {
    for (int i = 0; i < converter_output_file_count; i++) {
        Container *oc = converter_output_files[i];
        // A null buffer means that the byte stream was not opened, so it is passed over.
        if (oc && output_has_file(oc) && oc->byte_stream.buffer) {
            int error = bytestream_get_error(&oc->byte_stream);
            if (error < 0) return error;
        }
    }
    return 0;
}

// -1 is the layers' own refusal (a muxer that would not take a packet, after
// its message), not the platform's error 1.
const char *error_text(int result) {
    if (result == ResultCode::Failure) return "refused by the output format";
    // Values from -4095 up are taken as negated platform error numbers, so -28 is looked up as
    // error 28, "No space left on device" on Linux. Lower values are codes of the program's own
    // and have no platform text.
    return result < 0 && result > -4096 ? std::strerror(-result) : "unknown error";
}

}  // namespace

int converter_build_input_tables() {
    int files = converter_input_file_count;
    // At least one entry is requested, so a null result can only mean that memory ran out.
    converter_input_file_states =
        static_cast<InputFileState *>(memory_alloc_zeroed(sizeof(InputFileState) * (files > 0 ? files : 1)));
    if (!converter_input_file_states) {
        out_of_memory();
        return ResultCode::NoMemory;
    }
    int total = 0;
    for (int i = 0; i < files; i++) {
        InputFileState *ifs = &converter_input_file_states[i];
        // A running sum turns a file and stream number into one table index. Files with 2 and 3
        // streams get first_stream 0 and 2, and stream 1 of file 1 is entry 2 + 1 = 3.
        ifs->first_stream = total;
        // The count is fixed here. A stream the container finds later has no table entry, which is
        // why converter_run_loop checks packets against this number and not the container's own.
        ifs->stream_count = static_cast<int32_t>(converter_input_files[i]->stream_count);
        total += ifs->stream_count;
    }
    converter_input_stream_states =
        static_cast<InputStreamState **>(memory_alloc_zeroed(sizeof(InputStreamState *) * (total > 0 ? total : 1)));
    if (!converter_input_stream_states) {
        out_of_memory();
        return ResultCode::NoMemory;
    }
    // Read once, so all streams paced in real time count from the same moment.
    int64_t now = converter_clock_us();
    for (int i = 0; i < files; i++) {
        const InputFileState *ifs = &converter_input_file_states[i];
        for (int k = 0; k < ifs->stream_count; k++) {
            InputStreamState *ist = static_cast<InputStreamState *>(memory_alloc_zeroed(sizeof(InputStreamState)));
            if (!ist) {
                out_of_memory();
                return ResultCode::NoMemory;
            }
            // Stored and counted at once, so that converter_release frees it if a later allocation
            // fails. converter_release also follows the stream pointer of each counted entry, so
            // no failure return may come between here and that assignment.
            converter_input_stream_states[converter_input_stream_state_count++] = ist;
            ist->file_index = i;
            ist->stream_index = k;
            ist->stream = converter_input_files[i]->streams[k];
            ist->unused = 1;
            // A placeholder until converter_init_input_clocks sets the real starting time.
            ist->next_pts_us = TIMESTAMP_NONE;
            if (ist->stream->codec_session->rate_emulation) {
                ist->emulation_start_us = now;
                ist->emulation_frames = 0;
            }
        }
    }
    return 0;
}

int converter_build_output_table() {
    int total = 0;
    for (int i = 0; i < converter_output_file_count; i++) {
        const Container *oc = converter_output_files[i];
        // Checked for all files before anything is allocated, so a file without streams stops the
        // run ahead of any mapping.
        if (oc->stream_count == 0) {
            char shown[4096];
            text_escape_controls(shown, oc->file_name, sizeof shown);
            std::fprintf(stderr, "Output file #%d (%s) has no streams\n", i, shown);
            return -1;
        }
        total += static_cast<int>(oc->stream_count);
    }
    converter_output_stream_states =
        static_cast<OutputStreamState **>(memory_alloc_zeroed(sizeof(OutputStreamState *) * (total > 0 ? total : 1)));
    if (!converter_output_stream_states) {
        out_of_memory();
        return ResultCode::NoMemory;
    }
    for (int i = 0; i < converter_output_file_count; i++) {
        Container *oc = converter_output_files[i];
        for (uint32_t k = 0; k < oc->stream_count; k++) {
            OutputStreamState *ost = static_cast<OutputStreamState *>(memory_alloc_zeroed(sizeof(OutputStreamState)));
            if (!ost) {
                out_of_memory();
                return ResultCode::NoMemory;
            }
            // Counted as soon as it is stored, as for the inputs. The zeroed fields are what
            // converter_release expects for a scaler, resampler or log that was not created.
            converter_output_stream_states[converter_output_stream_state_count++] = ost;
            ost->file_index = i;
            ost->stream_index = static_cast<int32_t>(k);
            ost->stream = oc->streams[k];
        }
    }
    return 0;
}

// Gives each output stream its source and its sync stream, from the command line's stream maps or
// by kind. Later steps rely on both being set and on source and output being of the same kind.
int converter_map_streams() {
    int count = converter_output_stream_state_count;
    if (converter_stream_map_count > 0) {
        // Maps are paired with output streams by position, so a partial list is refused and not
        // completed automatically.
        if (converter_stream_map_count != count) {
            std::fprintf(stderr, "The number of stream maps (%d) must equal the number of output streams (%d)\n",
                         converter_stream_map_count, count);
            return -1;
        }
        // All maps are checked before the first is used, because the loop below indexes the file
        // and stream tables with their numbers directly.
        for (int k = 0; k < converter_stream_map_count; k++) {
            const StreamMapEntry *m = &converter_stream_maps[k];
            auto valid = [](int file, int stream) {
                return file >= 0 && file < converter_input_file_count && stream >= 0 &&
                       stream < converter_input_file_states[file].stream_count;
            };
            if (!valid(m->file_index, m->stream_index)) {
                std::fprintf(stderr, "Stream map #%d.%d names no input stream\n", m->file_index, m->stream_index);
                return -1;
            }
            if (!valid(m->sync_file_index, m->sync_stream_index)) {
                std::fprintf(stderr, "Sync stream #%d.%d names no input stream\n", m->sync_file_index,
                             m->sync_stream_index);
                return -1;
            }
        }
    }
    for (int k = 0; k < count; k++) {
        OutputStreamState *ost = converter_output_stream_states[k];
        int32_t type = session_of(ost)->media_type;
        if (converter_stream_map_count > 0) {
            const StreamMapEntry *m = &converter_stream_maps[k];
            // With first_stream 2 for the file, map stream 1 becomes table index 3.
            ost->source_index = converter_input_file_states[m->file_index].first_stream + m->stream_index;
            InputStreamState *ist = source_of(ost);
            if (ist->stream->codec_session->media_type != type) {
                std::fprintf(stderr, "Stream #%d.%d cannot feed output stream #%d.%d: their kinds differ\n",
                             m->file_index, m->stream_index, ost->file_index, ost->stream_index);
                return -1;
            }
            // Marks the source as wanted: converter_run_loop drops the packets of streams that are
            // still unused.
            ist->unused = 0;
            ost->sync_source =
                converter_input_stream_states[converter_input_file_states[m->sync_file_index].first_stream +
                                              m->sync_stream_index];
            continue;
        }
        // The first unused stream of the same kind is preferred, and when all are taken the last
        // one of that kind is shared. With audio at inputs 1 and 2, three audio outputs get 1, 2
        // and 2.
        int chosen = -1, last_of_type = -1;
        for (int i = 0; i < converter_input_stream_state_count; i++) {
            const InputStreamState *ist = converter_input_stream_states[i];
            if (ist->stream->codec_session->media_type != type) continue;
            last_of_type = i;
            if (ist->unused) {
                chosen = i;
                break;
            }
        }
        if (chosen < 0) chosen = last_of_type;
        // Still negative only when no input has a stream of this kind.
        if (chosen < 0) {
            std::fprintf(stderr, "No input stream of the right kind for output stream #%d.%d\n", ost->file_index,
                         ost->stream_index);
            return -1;
        }
        ost->source_index = chosen;
        InputStreamState *ist = source_of(ost);
        ist->unused = 0;
        ost->sync_source = ist;
    }
    return 0;
}

// Sets up copying or conversion for each output stream and marks which codecs
// converter_open_codecs has to open. It also raises the shared video buffer size, so the buffer
// can be allocated only afterwards.
int converter_prepare_streams() {
    for (int k = 0; k < converter_output_stream_state_count; k++) {
        OutputStreamState *ost = converter_output_stream_states[k];
        InputStreamState *ist = source_of(ost);
        CodecSession *enc = session_of(ost);
        CodecSession *dec = ist->stream->codec_session;
        if (ost->stream->copy_only) {
            if (prepare_copy(ost, ist) < 0) return -1;
        } else {
            // Pictures of a codec nothing here decodes have no known layout, and
            // the scaler set-up would fail for a reason that is not the real one.
            if (enc->media_type == MediaType::Video && dec->pixel_layout == PixelLayout::None &&
                !codec_registry_find_decoder(dec->codec_id)) {
                report_missing_decoder(ist);
                return -1;
            }
            int r;
            switch (enc->media_type) {
            case MediaType::Audio: r = prepare_audio_conversion(ost, enc, dec); break;
            case MediaType::Video: r = prepare_video_conversion(ost, enc, dec); break;
            // Subtitles need no scaler, resampler or buffer here. They are still marked for
            // decoding and encoding below.
            case MediaType::Subtitle: r = 0; break;
            default:
                std::fprintf(stderr, "Output stream #%d.%d: streams of this kind cannot be converted\n",
                             ost->file_index, ost->stream_index);
                r = -1;
                break;
            }
            if (r < 0) return -1;
            ost->encoding_needed = 1;
            // Several outputs may set this on one input. The decoder is still opened once, because
            // converter_open_codecs goes through the inputs for it.
            ist->decoding_needed = 1;
            if (prepare_pass_log(ost, enc, k) < 0) return -1;
        }
        if (enc->media_type == MediaType::Video) {
            // Four bytes per pixel: 720x576 asks for 1,658,880 bytes. The width is widened first
            // so that the product is formed in 64 bits, and the cap keeps the value within the
            // 32-bit setting. Copied video counts as well, with the size prepare_copy took over.
            int64_t need = static_cast<int64_t>(enc->width) * enc->height * 4;
            if (need > INT32_MAX) need = INT32_MAX;
            // The setting is only ever raised here, so it ends as the largest of the configured
            // size and the needs of the video streams.
            if (need > converter_video_buffer_size) converter_video_buffer_size = static_cast<int32_t>(need);
        }
    }
    return 0;
}

// Must follow converter_prepare_streams, which brings the size up to the largest picture. The
// buffer is shared by the encoders and freed in converter_release.
int converter_allocate_video_buffer() {
    converter_video_buffer = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(converter_video_buffer_size)));
    if (!converter_video_buffer) {
        out_of_memory();
        return ResultCode::NoMemory;
    }
    return 0;
}

// Opens encoders first and then decoders, each only where converter_prepare_streams marked it.
// Copied streams are passed over and need no codec to be present.
int converter_open_codecs() {
    for (int k = 0; k < converter_output_stream_state_count; k++) {
        OutputStreamState *ost = converter_output_stream_states[k];
        if (!ost->encoding_needed) continue;
        CodecSession *enc = session_of(ost);
        Codec *codec = codec_registry_find_encoder(enc->codec_id);
        if (!codec) {
            std::fprintf(stderr, "No encoder for output stream #%d.%d\n", ost->file_index, ost->stream_index);
            return -1;
        }
        if (codec_session_open(enc, codec) < 0) {
            // The encoder's own message, logged just before, says which setting it refused.
            std::fprintf(stderr, "Cannot open the encoder %s of output stream #%d.%d with these settings\n",
                         codec->name, ost->file_index, ost->stream_index);
            return -1;
        }
        // Added after opening, when the encoder has had the chance to produce its extra data.
        // Copied streams add nothing to this sum.
        converter_extra_data_bytes += enc->extra_data_size;
    }
    for (int i = 0; i < converter_input_stream_state_count; i++) {
        InputStreamState *ist = converter_input_stream_states[i];
        if (!ist->decoding_needed) continue;
        CodecSession *dec = ist->stream->codec_session;
        Codec *codec = codec_registry_find_decoder(dec->codec_id);
        // Video with an unknown layout was already caught in converter_prepare_streams. This
        // covers the other kinds, and video whose layout the container could state.
        if (!codec) {
            report_missing_decoder(ist);
            return -1;
        }
        if (codec_session_open(dec, codec) < 0) {
            std::fprintf(stderr, "Cannot open the decoder of input stream #%d.%d\n", ist->file_index,
                         ist->stream_index);
            return -1;
        }
    }
    return 0;
}

// Sets the times the read loop starts from. The pts of 0 in each stream also makes them equal in
// the first choice made under input sync.
void converter_init_input_clocks() {
    for (int i = 0; i < converter_input_stream_state_count; i++) {
        InputStreamState *ist = converter_input_stream_states[i];
        ist->pts_us = 0;
        int64_t first = ist->stream->first_timestamp;
        // A first timestamp of 90000 in units of 1/90000 becomes 1,000,000 us. A stream without
        // one is expected to start at 0.
        ist->next_pts_us = first != TIMESTAMP_NONE ? rescale_ratio(first, ist->stream->time_unit, MICROSECONDS) : 0;
        // With an offset on the file the expected time is left unknown.
        // converter_correct_discontinuity then makes no comparison until a time is known, so the
        // offset is not taken for a jump.
        if (converter_input_offsets[ist->file_index] != 0) ist->next_pts_us = TIMESTAMP_NONE;
        ist->at_start = 1;
    }
}

// Copies whole sets of tags in command-line order, so of two maps to the same output the later one
// replaces all fields, empty ones included. It has to run before the headers are written for the
// tags to get into them.
int converter_apply_metadata_maps() {
    for (int k = 0; k < converter_metadata_map_count; k++) {
        const MetadataMapEntry *m = &converter_metadata_maps[k];
        if (m->output_file < 0 || m->output_file >= converter_output_file_count) {
            std::fprintf(stderr, "Metadata map %d:%d names output file #%d, which does not exist\n", m->output_file,
                         m->input_file, m->output_file);
            return -1;
        }
        if (m->input_file < 0 || m->input_file >= converter_input_file_count) {
            std::fprintf(stderr, "Metadata map %d:%d names input file #%d, which does not exist\n", m->output_file,
                         m->input_file, m->input_file);
            return -1;
        }
        Container *out = converter_output_files[m->output_file];
        const Container *in = converter_input_files[m->input_file];
        // Both sides are the same Container type, so the fixed-size arrays match and the
        // destination's size holds for the source too.
        std::memcpy(out->title, in->title, sizeof out->title);
        std::memcpy(out->author, in->author, sizeof out->author);
        std::memcpy(out->copyright, in->copyright, sizeof out->copyright);
        std::memcpy(out->comment, in->comment, sizeof out->comment);
        std::memcpy(out->album, in->album, sizeof out->album);
        out->year = in->year;
        out->track = in->track;
        std::memcpy(out->genre, in->genre, sizeof out->genre);
    }
    return 0;
}

// The header takes its streams' parameters from the inputs: a damaged or
// unusual input is the usual cause, so the message names each input that
// feeds the file. Trailers fail the same way where a format writes its
// header only at the end, once the stream parameters are complete.
static void report_header_failure(int file_index, int result, const char *doing = "write the header of") {
    char output_name[1200];
    text_escape_controls(output_name, converter_output_files[file_index]->file_name, sizeof output_name);
    std::fprintf(stderr, "Cannot %s output file #%d (%s)", doing, file_index, output_name);
    // The two generic refusals point at the stream parameters and go on to name the inputs. Other
    // codes have a text of their own and end the message here.
    if (result != -1 && result != ResultCode::Invalid) {
        // A failure of the output itself (a full disk, a write error).
        std::fprintf(stderr, ": %s\n", converter_open_error_text(result));
        return;
    }
    // Keeps an input that feeds several streams of this file from being listed more than once.
    bool named[CONVERTER_MAX_FILES] = {};
    // The first input is introduced by the long text and later ones by a comma. The change of this
    // pointer also records that at least one input was named, which the test after the loop reads
    // from its first character.
    const char *joint = ": the parameters of its streams from ";
    for (int k = 0; k < converter_output_stream_state_count; k++) {
        const OutputStreamState *ost = converter_output_stream_states[k];
        if (ost->file_index != file_index) continue;
        const int input = source_of(ost)->file_index;
        if (input < 0 || input >= CONVERTER_MAX_FILES || named[input]) continue;
        named[input] = true;
        char input_name[1200];
        text_escape_controls(input_name, converter_input_files[input]->file_name, sizeof input_name);
        std::fprintf(stderr, "%sinput #%d (%s)", joint, input, input_name);
        joint = ", ";
    }
    if (joint[0] == ',') std::fprintf(stderr, " were refused (see above)");
    std::fprintf(stderr, "\n");
}

// Stops at the first failure. set_up then fails as a whole and converter_finish is not run, so
// files whose headers were already written get no trailer.
int converter_write_headers() {
    for (int i = 0; i < converter_output_file_count; i++) {
        int r = container_write_header(converter_output_files[i]);
        if (r < 0) {
            report_header_failure(i, r);
            return -1;
        }
    }
    return 0;
}

// Decides whether to go on and which file to read next: the one whose stream is furthest behind,
// by output position or, with input sync, by input time. The file index is valid only when the
// result is LoopStop::None.
int converter_loop_check(int *file_index) {
    *file_index = -1;
    if (converter_received_signal) return LoopStop::Signal;
    // The keyboard is not polled while standard input is being read as an input, since a poll
    // would take bytes out of the media.
    if (!converter_reading_stdin && converter_poll_keyboard()) return LoopStop::Key;
    if (converter_output_stream_state_count == 0) return LoopStop::NoOutputs;

    // The two minimums are in different units, microseconds for input times and seconds for output
    // positions. Each is compared only with values of its own kind.
    double input_minimum = NO_POSITION, output_minimum = NO_POSITION;
    int candidate = -1;
    for (int k = 0; k < converter_output_stream_state_count; k++) {
        const OutputStreamState *ost = converter_output_stream_states[k];
        const InputStreamState *ist = source_of(ost);
        double position = output_position(ost);
        double input_time = static_cast<double>(ist->pts_us);
        // Streams of an ended file no longer count, so a finished short input does not hold the
        // choice or the duration test back.
        if (!converter_input_file_states[ist->file_index].at_end) {
            if (input_time < input_minimum) {
                input_minimum = input_time;
                if (converter_input_sync) candidate = ist->file_index;
            }
            // With outputs at 2.0 s from file 0 and 1.5 s from file 1, file 1 is read next. The
            // strict comparison lets the earlier stream win a tie.
            if (position < output_minimum) {
                output_minimum = position;
                if (!converter_input_sync) candidate = ist->file_index;
            }
        }
        int32_t type = session_of(ost)->media_type;
        // One stream reaching the limit for its kind ends the whole run. A limit of 0 is reached
        // before the first packet is read. The range test keeps other kinds away from the
        // four-entry table.
        if (type >= 0 && type < 4 && ost->frame_count >= converter_max_frames[type]) return LoopStop::FrameLimit;
    }
    // Has to come before the duration test: with no input left, output_minimum is still
    // NO_POSITION and would count as having reached any duration.
    if (candidate < 0) return LoopStop::InputsEnded;
    // The output stream furthest behind must reach the duration, so the others may run slightly
    // past it. A setting of 10,000,000 us means 10.0 s.
    if (converter_recording_duration > 0 &&
        output_minimum >= static_cast<double>(converter_recording_duration) / 1000000.0)
        return LoopStop::Duration;
    // Only the first output file is measured, and its size must exceed the limit, not just equal
    // it.
    if (converter_size_limit != 0 && converter_output_file_count > 0 &&
        bytestream_tell(&converter_output_files[0]->byte_stream) > converter_size_limit)
        return LoopStop::SizeLimit;
    // Every later write would be dropped: nothing more can reach the output.
    if (first_output_write_error() < 0) return LoopStop::WriteError;
    *file_index = candidate;
    return LoopStop::None;
}

// Compares a packet's decoding time with the time expected for its stream. On a jump beyond the
// limit it moves the file's offset by the difference, so that output times run on. Returns 1 when
// it did.
int converter_correct_discontinuity(InputStreamState *ist, const Packet *packet) {
    if (packet->dts == TIMESTAMP_NONE || ist->next_pts_us == TIMESTAMP_NONE || converter_copy_timestamps) return 0;
    // With 5,000,000 us expected and a packet at 95,000,000 us, delta is 90,000,000. Under a limit
    // of 10 seconds that is a jump, and the file's offset drops by 90,000,000 us. A step back
    // gives a negative delta and raises the offset.
    int64_t delta = rescale_ratio(packet->dts, ist->stream->time_unit, MICROSECONDS) - ist->next_pts_us;
    int64_t limit = static_cast<int64_t>(converter_timestamp_gap_limit) * 1000000;
    // A difference of exactly the limit is still accepted as ordinary.
    if (delta <= limit && delta >= -limit) return 0;
    int file = ist->file_index;
    converter_input_offsets[file] -= delta;
    if (converter_verbosity > 2)
        std::fprintf(stderr, "Timestamp discontinuity of %" PRId64 " us, new offset %" PRId64 " us\n", delta,
                     converter_input_offsets[file]);
    const InputFileState *ifs = &converter_input_file_states[file];
    // The offset belongs to the whole file, so the expected times of all its streams move along.
    // Otherwise the next packet of each other stream would look like the same jump and shift the
    // offset again. Unknown times are left alone, because adding to the marker would turn it into
    // a false time.
    for (int k = 0; k < ifs->stream_count; k++) {
        InputStreamState *other = converter_input_stream_states[ifs->first_stream + k];
        if (other->next_pts_us != TIMESTAMP_NONE) other->next_pts_us += delta;
        other->at_start = 1;
    }
    return 1;
}

// Reads one packet per turn from the file converter_loop_check chose, until that check or the end
// of the shortest input stops it. Failures of single packets do not end the loop.
int converter_run_loop() {
    for (;;) {
        int file;
        int stop = converter_loop_check(&file);
        if (stop != LoopStop::None) return stop;
        InputFileState *ifs = &converter_input_file_states[file];
        Packet packet;
        packet_init(&packet);
        // Any failed read counts as the end of this file. The flag takes it out of the next
        // choice, and the loop goes on with the remaining files.
        if (container_read_frame(converter_input_files[file], &packet) < 0) {
            ifs->at_end = 1;
            converter_report_input_end(converter_input_files[file]);
            if (converter_shortest) return LoopStop::Shortest;
            continue;
        }
        if (converter_packet_dump) packet_dump_log(nullptr, LogLevel::Debug, &packet, converter_packet_dump_payload);
        // Drops packets of streams that were not there when the tables were built, since they have
        // no entry to look up.
        if (packet.stream_number >= 0 && packet.stream_number < ifs->stream_count) {
            int index = ifs->first_stream + packet.stream_number;
            InputStreamState *ist = converter_input_stream_states[index];
            if (!ist->unused) {
                // Done before processing, so that the packet which shows the jump is already
                // handled with the new offset and expected time.
                converter_correct_discontinuity(ist, &packet);
                // A failed packet is reported and skipped. Should a stream fail on all its
                // packets, converter_finish finds that nothing was written and fails the run.
                if (converter_process_packet(ist, index, converter_output_stream_states,
                                             converter_output_stream_state_count, &packet) < 0) {
                    if (converter_verbosity >= 0)
                        std::fprintf(stderr, "Error while decoding stream #%d.%d\n", ist->file_index,
                                     ist->stream_index);
                    // The continue goes past the common release below, so the packet is released
                    // here.
                    packet_release(&packet);
                    continue;
                }
            }
        }
        packet_release(&packet);
        // The 0 marks a running report, in contrast to the closing one with 1 in converter_finish.
        converter_print_report(0, converter_output_files, converter_output_stream_states,
                               converter_output_stream_state_count);
    }
}

// Drains the decoders, writes the trailers and judges the run. A negative result means that an
// output is incomplete or empty, even when the loop itself ended normally.
int converter_finish() {
    for (int i = 0; i < converter_input_stream_state_count; i++) {
        InputStreamState *ist = converter_input_stream_states[i];
        // A null packet stands for the end of the stream, so pictures and samples still held back
        // come out. This has to happen before the trailers, after which no packet can be added.
        if (ist->decoding_needed)
            converter_process_packet(ist, i, converter_output_stream_states, converter_output_stream_state_count,
                                     nullptr);
    }
    // A "q" already pressed must not break off the writing of the trailers.
    protocol_set_interrupt_callback(nullptr);
    int result = 0;
    for (int i = 0; i < converter_output_file_count; i++) {
        // A failed trailer does not stop the others, so the remaining files are still completed.
        int r = container_write_trailer(converter_output_files[i]);
        if (r < 0) {
            report_header_failure(i, r, "finish");
            result = r;
        }
    }
    // Comes after the trailers, so the final figures can include what they added.
    converter_print_report(1, converter_output_files, converter_output_stream_states,
                           converter_output_stream_state_count);
    // A stream that got nothing (an empty input, or one whose packets all
    // failed to decode) leaves an output without it: not a success. Asking
    // for no frames at all is the exception, and so is an encoder told to
    // write no bitstream (a first pass) that was given pictures.
    for (int k = 0; k < converter_output_stream_state_count; k++) {
        const OutputStreamState *ost = converter_output_stream_states[k];
        const CodecSession *enc = session_of(ost);
        const int32_t type = enc->media_type;
        if (ost->packets_written > 0 || (type >= 0 && type < 4 && converter_max_frames[type] <= 0)) continue;
        if (ost->encoding_needed && (enc->flags2 & CodecFlag2::NoOutput) && ost->frame_count > 0) continue;
        const InputStreamState *ist = source_of(ost);
        std::fprintf(stderr,
                     "Output stream #%d.%d (from input stream #%d.%d) received no data: nothing of it was "
                     "written\n",
                     ost->file_index, ost->stream_index, ist->file_index, ist->stream_index);
        // An error from a trailer is kept, as it says more than the general -1. The loop still
        // goes on to name each stream that stayed empty.
        if (result == 0) result = -1;
    }
    if (converter_write_failures > 0) {
        std::fprintf(stderr, "%d packets could not be written (first error: %s)\n", converter_write_failures,
                     error_text(converter_first_write_error));
        // The first write error becomes the result only when nothing else failed before, and a
        // code that is not negative is turned into -1 so that the caller sees a failure.
        if (result == 0) result = converter_first_write_error < 0 ? converter_first_write_error : -1;
    }
    return result;
}

// Takes everything down after a finished run as well as after a set-up that failed at any step, so
// each part is tested or was zeroed beforehand. It returns the first failure to complete a log or
// an output, since data can still be lost at that point.
int converter_release() {
    int result = 0;
    // This pass goes first because source_of needs the input table. It compares extra-data
    // pointers to tell borrowed data from owned: the buffer made by copy_into_start_codes differs
    // from the input's and therefore stays with the output.
    for (int k = 0; k < converter_output_stream_state_count; k++) {
        OutputStreamState *ost = converter_output_stream_states[k];
        if (!ost) continue;
        CodecSession *enc = session_of(ost);
        memory_free_and_clear(&enc->pass_statistics_in);
        // The codec is set once a session has been opened, so streams that set-up did not reach
        // are passed over.
        if (enc->codec) codec_session_close(enc);
        // A copied stream borrowed its extra data from the input, which frees it.
        if (ost->stream->copy_only && converter_input_stream_states &&
            ost->source_index < converter_input_stream_state_count &&
            enc->extra_data == source_of(ost)->stream->codec_session->extra_data)
            enc->extra_data = nullptr;
    }
    // Closes only decoders this driver asked for. The session itself belongs to the input
    // container, which is closed further down.
    for (int i = 0; i < converter_input_stream_state_count; i++) {
        CodecSession *dec = converter_input_stream_states[i]->stream->codec_session;
        if (converter_input_stream_states[i]->decoding_needed && dec->codec) codec_session_close(dec);
    }

    // Before the outputs go: the copy path's key-flag pictures are unhooked
    // from the output sessions.
    converter_packet_buffers_free();
    converter_audio_buffers_free();
    memory_free_and_clear(&converter_video_buffer);
    memory_free_and_clear(&converter_input_file_states);
    for (int i = 0; i < converter_input_stream_state_count; i++) memory_free(converter_input_stream_states[i]);
    memory_free_and_clear(&converter_input_stream_states);
    for (int k = 0; k < converter_output_stream_state_count; k++) {
        OutputStreamState *ost = converter_output_stream_states[k];
        if (!ost) continue;
        // Closing writes out buffered text, so a full disk may show up only here. fclose stands
        // before the test of result, so the file is closed even when an error is already known.
        if (ost->pass_log && std::fclose(ost->pass_log) != 0 && result == 0) {
            std::fprintf(stderr, "Cannot write the pass log of output stream #%d.%d: %s\n", ost->file_index,
                         ost->stream_index, std::strerror(errno));
            result = -1;
        }
        byte_fifo_free(&ost->sample_fifo);
        // The plane pointer is null for streams that needed neither scaling nor padding.
        if (ost->work_picture.planes[0]) image_free(reinterpret_cast<ImagePlanes *>(&ost->work_picture));
        image_scaler_free(ost->scaler);
        audio_resampler_free(ost->resampler);
        memory_free(ost);
    }
    memory_free_and_clear(&converter_output_stream_states);
    // With the counts at 0, no later loop can walk the freed tables.
    converter_input_stream_state_count = 0;
    converter_output_stream_state_count = 0;

    // Printed before the outputs are closed, because message_stream reads their names to decide
    // where the line may go.
    if (converter_benchmark)
        std::fprintf(message_stream(), "elapsed %0.3f s\n",
                     static_cast<double>(converter_clock_us() - benchmark_start_us) / 1000000.0);

    for (int i = 0; i < converter_output_file_count; i++) {
        Container *oc = converter_output_files[i];
        if (!oc) continue;
        for (int k = 0; k < CONVERTER_MAX_STREAMS_PER_FILE; k++) {
            for (PacketFilterState *f = converter_stream_filters[i][k]; f;) {
                // Fetched before the filter is closed, as the link is part of the filter.
                PacketFilterState *next = f->next;
                bitstream_filter_close(f);
                f = next;
            }
            converter_stream_filters[i][k] = nullptr;
        }
        char shown[4096];
        // The name is copied out first, because the container may no longer be used once it is
        // closed.
        text_escape_controls(shown, oc->file_name, sizeof shown);
        int r = container_close_output(oc);
        converter_output_files[i] = nullptr;
        if (r < 0) {
            std::fprintf(stderr, "Cannot finish writing %s: %s\n", shown, error_text(r));
            // The first failure is kept as the result, while each later one still gets its own
            // message.
            if (result == 0) result = r;
        }
    }
    converter_output_file_count = 0;
    for (int i = 0; i < converter_input_file_count; i++) {
        container_close_input(converter_input_files[i]);
        converter_input_files[i] = nullptr;
    }
    converter_input_file_count = 0;
    tracked_alloc_free_all();
    memory_free_and_clear(&converter_intra_matrix);
    memory_free_and_clear(&converter_inter_matrix);
    if (converter_video_stats_file) {
        if (std::fclose(converter_video_stats_file) != 0 && result == 0) {
            std::fprintf(stderr, "Cannot write the statistics file: %s\n", std::strerror(errno));
            result = -1;
        }
        converter_video_stats_file = nullptr;
    }
    memory_free_and_clear(&converter_video_stats_name);
    converter_free_recorded_options();
    memory_free_and_clear(&converter_input_extra_text);
    frame_hook_release_all();
    return result;
}

// A signal outranks the result: a run that was interrupted but still wrote its trailers correctly
// ends with the signal status and not with success.
int converter_exit_status(int ok) {
    if (converter_received_signal) {
        std::fprintf(stderr, "Received signal %d: stopped\n", static_cast<int>(converter_received_signal));
        return CONVERTER_EXIT_SIGNAL;
    }
    return ok ? CONVERTER_EXIT_OK : CONVERTER_EXIT_FAILURE;
}

namespace {

// The order is part of the design: tables before mapping, mapping before preparation, preparation
// before the buffer and the codecs, and the headers last, when stream parameters and metadata are
// complete. The first failure ends the chain and leaves the clean-up to converter_release.
int set_up() {
    if (converter_build_input_tables() < 0 || converter_build_output_table() < 0 || converter_map_streams() < 0 ||
        converter_prepare_streams() < 0 || converter_allocate_video_buffer() < 0)
        return -1;
    // Dumped after preparation, so that copied streams already show the parameters taken from
    // their inputs.
    for (int i = 0; i < converter_output_file_count; i++)
        container_dump(converter_output_files[i], i, converter_output_files[i]->file_name, 1);
    if (converter_verbosity >= 0) print_stream_mapping();
    if (converter_open_codecs() < 0) return -1;
    converter_init_input_clocks();
    if (converter_apply_metadata_maps() < 0 || converter_write_headers() < 0) return -1;
    return 0;
}

void release_holders() {
    // The loop variable is a reference, so the array's own entries are cleared. These sessions
    // only store options and are not opened as codecs, so their memory is simply freed.
    for (CodecSession *&holder : converter_option_holders) memory_free_and_clear(&holder);
    container_free(converter_container_holder);
    converter_container_holder = nullptr;
    image_scaler_free(converter_scaler_holder);
    converter_scaler_holder = nullptr;
}

}  // namespace

// Runs the program from option holders to exit status. Once set-up has been tried, success and
// failure share the same release and exit at the end. The read loop and converter_finish run only
// after a complete set-up.
void converter_main(int argc, char **argv) {
    // Comes before the parsing, because the option handlers open files and need the formats to be
    // known by then.
    format_registry_register_all();
    for (int type = 0; type < 4; type++) {
        converter_option_holders[type] = codec_session_alloc_for_type(type);
        if (!converter_option_holders[type]) {
            out_of_memory();
            converter_exit(CONVERTER_EXIT_FAILURE);
        }
    }
    converter_container_holder = container_alloc();
    // A small scaler that converts nothing. It holds the scaler options from the command line
    // until prepare_video_conversion reads "sws_flags" from it.
    converter_scaler_holder =
        image_scaler_create(16, 16, 0, 16, 16, 0, converter_scaler_flags, nullptr, nullptr, nullptr);
    if (!converter_container_holder || !converter_scaler_holder) {
        out_of_memory();
        converter_exit(CONVERTER_EXIT_FAILURE);
    }

    if (argc <= 1) converter_print_help();
    converter_print_banner();
    command_line_note_inputs(argc, argv, converter_options);
    command_line_parse(argc, argv, converter_options);

    // Parsing opens the files as it meets them, so the counts are final here.
    if (converter_output_file_count <= 0) {
        std::fprintf(stderr, "At least one output file must be given\n");
        converter_exit(CONVERTER_EXIT_FAILURE);
    }
    if (converter_input_file_count <= 0) {
        std::fprintf(stderr, "At least one input file must be given (-i)\n");
        converter_exit(CONVERTER_EXIT_FAILURE);
    }
    benchmark_start_us = converter_clock_us();

    bool ok = set_up() == 0;
    if (ok) {
        if (!converter_reading_stdin && converter_verbosity >= 0) {
            std::fprintf(stderr, "Press [q] to stop the conversion\n");
            // Lets a blocking read or write notice the key as well. converter_finish takes the
            // callback away again before it writes the trailers.
            protocol_set_interrupt_callback(converter_poll_keyboard);
        }
        converter_terminal_init(converter_reading_stdin);
        // Taken after set-up, so that speed figures based on it cover only the conversion itself.
        converter_loop_start_us = converter_clock_us();
        int stop = converter_run_loop();
        if (stop == LoopStop::WriteError)
            std::fprintf(stderr, "Writing an output failed: %s\n", error_text(first_output_write_error()));
        // converter_finish stands on the left, so it runs after a write error too and the files
        // are completed as far as possible. The run still counts as failed.
        ok = converter_finish() == 0 && stop != LoopStop::WriteError;
        converter_restore_terminal();
    }
    // Needed after a failed set-up as well. A close that fails here turns a run that looked good
    // into a failure.
    if (converter_release() < 0) ok = false;
    release_holders();
    converter_exit(converter_exit_status(ok));
}
