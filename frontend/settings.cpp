/*
 * Holds the storage and starting values of the converter's process-wide settings, and the one
 * function that puts them back. Scalar settings come from a single macro list that is expanded
 * twice, first into definitions and then into assignments. Arrays and tables stand outside that
 * list, so each has its definition here and its own statement in the reset. Option handlers and
 * the conversion code read and write these globals directly, with no locking, and the pointers
 * among them are plain pointers that nothing here frees.
 */
#include "frontend/settings.h"

#include <climits>

#include "container/container.h"
#include "frontend/input_files.h"
#include "scaler/image_scaler.h"

// The header states this limit as a number of its own, because it only forward-declares Container.
// The filter table is sized by it, so if the container layer allowed more streams, a valid stream
// index could fall outside the table; a mismatch stops the build instead.
static_assert(CONVERTER_MAX_STREAMS_PER_FILE == CONTAINER_MAX_STREAMS);

// Scalar settings with their starting values, listed once so that the
// definitions and converter_settings_reset cannot drift apart.
#define CONVERTER_SCALAR_SETTINGS(X) \
    X(int32_t, converter_input_file_count, 0) \
    X(int32_t, converter_output_file_count, 0) \
    X(PacketFilterState *, converter_pending_audio_filters, nullptr) \
    X(PacketFilterState *, converter_pending_video_filters, nullptr) \
    X(int32_t, converter_reading_stdin, 0) \
    X(int32_t, converter_stream_map_count, 0) \
    X(int32_t, converter_metadata_map_count, 0) \
    X(const char **, converter_recorded_options, nullptr) \
    X(int32_t, converter_recorded_option_count, 0) \
    X(char *, converter_title, nullptr) \
    X(char *, converter_author, nullptr) \
    X(char *, converter_copyright, nullptr) \
    X(char *, converter_comment, nullptr) \
    X(char *, converter_album, nullptr) \
    X(int64_t, converter_recording_date, 0) \
    X(const Demuxer *, converter_forced_demuxer, nullptr) \
    X(const Muxer *, converter_forced_muxer, nullptr) \
    X(const char *, converter_forced_format_name, nullptr) \
    X(int32_t, converter_legacy_format_name, 0) \
    X(int32_t, converter_input_extra_number, 0) \
    X(char *, converter_input_extra_text, nullptr) \
    X(int32_t, converter_input_loop, 0) \
    X(char *, converter_decryption_key, nullptr) \
    X(int32_t, converter_rate_emulation, 0) \
    X(int32_t, converter_overwrite, 0) \
    X(float, converter_preload, 0.5f) \
    X(float, converter_max_delay, 0.7f) \
    X(int32_t, converter_output_loop_count, -1) \
    X(int64_t, converter_start_time, 0) \
    X(int64_t, converter_input_timestamp_offset, 0) \
    X(int64_t, converter_recording_duration, 0) \
    X(int64_t, converter_size_limit, 0) \
    X(int32_t, converter_video_codec, 0) \
    X(int32_t, converter_video_copy, 0) \
    X(int32_t, converter_video_disable, 0) \
    X(int32_t, converter_video_discard, 0) \
    X(uint32_t, converter_video_tag, 0) \
    X(Ratio, converter_frame_rate, (Ratio{25, 1})) \
    X(int32_t, converter_frame_width, 0) \
    X(int32_t, converter_frame_height, 0) \
    X(float, converter_aspect_ratio, 0.0f) \
    X(int32_t, converter_pixel_layout, 0) \
    X(int32_t, converter_pixel_layout_asked, 0) \
    X(int32_t, converter_crop_top, 0) \
    X(int32_t, converter_crop_bottom, 0) \
    X(int32_t, converter_crop_left, 0) \
    X(int32_t, converter_crop_right, 0) \
    X(int32_t, converter_pad_top, 0) \
    X(int32_t, converter_pad_bottom, 0) \
    X(int32_t, converter_pad_left, 0) \
    X(int32_t, converter_pad_right, 0) \
    X(int32_t, converter_intra_only, 0) \
    X(float, converter_video_quality, 0.0f) \
    X(int32_t, converter_same_quality, 0) \
    X(uint16_t *, converter_intra_matrix, nullptr) \
    X(uint16_t *, converter_inter_matrix, nullptr) \
    X(int32_t, converter_video_value_up_to_31, 3) \
    X(const char *, converter_rate_expression, nullptr) \
    X(const char *, converter_rate_override_text, nullptr) \
    X(int32_t, converter_motion_reuse_threshold, 0) \
    X(int32_t, converter_dc_precision, 8) \
    X(int32_t, converter_compliance_level, 0) \
    X(int32_t, converter_psnr, 0) \
    X(int32_t, converter_motion_search_method, 5) \
    X(int32_t, converter_pass, 0) \
    X(char *, converter_pass_log_prefix, nullptr) \
    X(int32_t, converter_header_mode, 0) \
    X(int32_t, converter_top_field_first, -1) \
    X(int32_t, converter_deinterlace, 0) \
    X(int32_t, converter_frame_hooks_active, 0) \
    X(int32_t, converter_video_sync_method, 1) \
    X(char *, converter_video_stats_name, nullptr) \
    X(FILE *, converter_video_stats_file, nullptr) \
    X(int32_t, converter_audio_codec, 0) \
    X(int32_t, converter_audio_copy, 0) \
    X(int32_t, converter_audio_disable, 0) \
    X(uint32_t, converter_audio_tag, 0) \
    X(float, converter_audio_quality, CONVERTER_AUDIO_QUALITY_NONE) \
    X(int32_t, converter_audio_sample_rate, 44100) \
    X(int32_t, converter_audio_channels, 1) \
    X(char *, converter_audio_language, nullptr) \
    X(int32_t, converter_audio_volume, 256) \
    X(int32_t, converter_audio_sync_method, 0) \
    X(int32_t, converter_subtitle_codec, 0) \
    X(int32_t, converter_subtitle_copy, 0) \
    X(char *, converter_subtitle_language, nullptr) \
    X(int32_t, converter_shortest, 0) \
    X(int32_t, converter_input_sync, 0) \
    X(int32_t, converter_copy_timestamps, 0) \
    X(int32_t, converter_timestamp_gap_limit, 10) \
    X(int32_t, converter_thread_count, 1) \
    X(int32_t, converter_verbosity, 1) \
    X(int32_t, converter_benchmark, 0) \
    X(int32_t, converter_packet_dump, 0) \
    X(int32_t, converter_packet_dump_payload, 0) \
    X(int32_t, converter_quality_histogram, 0) \
    X(int64_t, converter_scaler_flags, ScalerFlag::Bicubic) \
    X(int32_t, converter_video_buffer_size, 256 * 1024)

// Turns a row such as X(int32_t, converter_dc_precision, 8) into int32_t converter_dc_precision =
// 8; and so on down the list. The type must agree with the extern declaration in the header, or
// the build fails. A value containing a comma needs parentheses, as the frame rate has, because
// the preprocessor would otherwise split it into two arguments.
#define CONVERTER_DEFINE_SETTING(type, name, value) type name = value;
// Some starting values make sense only together with their readers. Motion search method 5 is the
// entry at index 4 of the name table, "epzs". Verbosity 1 shows the progress line but not the
// duplicate and drop counts, which need 2 or more.
CONVERTER_SCALAR_SETTINGS(CONVERTER_DEFINE_SETTING)
#undef CONVERTER_DEFINE_SETTING

Container *converter_input_files[CONVERTER_MAX_FILES];
// An array cannot be assigned with name = value, which the reset expansion relies on, so the
// arrays stay out of the scalar list. One added here needs its own line in
// converter_settings_reset as well.
int64_t converter_input_offsets[CONVERTER_MAX_FILES];
int64_t converter_input_start_drops[CONVERTER_MAX_FILES];
int32_t converter_input_offset_given[CONVERTER_MAX_FILES];
Container *converter_output_files[CONVERTER_MAX_FILES];
// Indexed by output file first, then by stream. Static storage starts as null, which stands for an
// empty chain.
PacketFilterState *converter_stream_filters[CONVERTER_MAX_FILES][CONVERTER_MAX_STREAMS_PER_FILE];
StreamMapEntry converter_stream_maps[CONVERTER_MAX_MAPS];
MetadataMapEntry converter_metadata_maps[CONVERTER_MAX_MAPS];

// Black, in full-range YUV like the -padcolor values.
int converter_pad_colour[3] = {0, 128, 128};
// All four entries are written out because an initialiser that stopped short would leave the
// others at 0, a limit of no frames, instead of unlimited.
int32_t converter_max_frames[4] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};

// The codec layer's motion search methods 1..9, in their order.
const char *const converter_motion_search_names[] = {"zero", "full", "log", "phods", "epzs",
                                                     "x1",   "hex",  "umh", "iter",  nullptr};

// Overwrites the pointers without looking at what they refer to, so a caller that still has to
// close files or free texts and filters must do so first. The report's own state,
// converter_last_report_us and converter_quality_counts, is not touched.
void converter_settings_reset() {
#define CONVERTER_RESET_SETTING(type, name, value) name = value;
    // Expands the same list as plain assignments. This also sets the file and map counts to 0, so
    // the loops below cannot use them as bounds and run over the full arrays.
    CONVERTER_SCALAR_SETTINGS(CONVERTER_RESET_SETTING)
#undef CONVERTER_RESET_SETTING
    for (int i = 0; i < CONVERTER_MAX_FILES; i++) {
        converter_input_files[i] = nullptr;
        converter_input_offsets[i] = 0;
        converter_input_start_drops[i] = INT64_MIN;
        converter_input_offset_given[i] = 0;
        converter_output_files[i] = nullptr;
        // Clears only the head of each chain; the filters linked behind it are not visited.
        for (int j = 0; j < CONVERTER_MAX_STREAMS_PER_FILE; j++) converter_stream_filters[i][j] = nullptr;
    }
    for (int i = 0; i < CONVERTER_MAX_MAPS; i++) {
        // A fresh value-initialised entry replaces the old one whole, so a field added to the
        // record later is reset without a change here.
        converter_stream_maps[i] = StreamMapEntry{};
        converter_metadata_maps[i] = MetadataMapEntry{};
    }
    // Repeats the initialiser of the array by hand, so the two must be changed together. In YUV,
    // 128 is the neutral chroma value, which makes luma 0 plain black.
    converter_pad_colour[0] = 0;
    converter_pad_colour[1] = 128;
    converter_pad_colour[2] = 128;
    for (int i = 0; i < 4; i++) converter_max_frames[i] = INT32_MAX;
    // The input identities are not among the globals defined here, so they need this separate call
    // to be forgotten along with the input files.
    converter_forget_input_identities();
}
