// The converter's settings: process-wide globals the command-line options set
// and the input set-up, output set-up, driver, packet processing and audio
// path read. One conversion per process, so plain globals.
//
// Per-stream settings are consumed and reset by the stream builders, per-file
// ones by the file handlers; the rest hold for the whole run.
//
// Also here, because the option handlers fill them: the stream maps and
// metadata maps (record types in frontend/converter_state.h), the opened
// input and output files with their offsets and filter chains, and the list
// of options recorded by the catch-all option for replay.
//
// Not here: the option holders, the shared encoder buffer and the driver's
// tables (frontend/converter_state.h); the packet counters and shared sample
// buffers (frontend/packet_process.h, frontend/audio_output.h); the report
// clock (frontend/report.h); the signal and key flags (frontend/terminal.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "frontend/converter_state.h"
#include "util/common.h"

struct Container;
struct Demuxer;
struct Muxer;
struct PacketFilterState;

// Most input files and most output files one command line may name.
inline constexpr int CONVERTER_MAX_FILES = 20;
// Streams per output file (the container layer's own limit).
inline constexpr int CONVERTER_MAX_STREAMS_PER_FILE = 20;
// Longest text tag copied into an output container (characters).
inline constexpr int CONVERTER_MAX_TAG_TEXT = 511;

// ---- Opened files (filled while the command line is read) ----
extern Container *converter_input_files[CONVERTER_MAX_FILES];
extern int32_t converter_input_file_count;
// Per input file: microseconds added to all its timestamps; the read loop
// changes it on discontinuities.
extern int64_t converter_input_offsets[CONVERTER_MAX_FILES];
// Per input file: pictures and sounds timed before this (input time,
// microseconds) are dropped; INT64_MIN drops none. Set for an input that
// could not seek to its start time.
extern int64_t converter_input_start_drops[CONVERTER_MAX_FILES];
// Per input file: 1 when the command line gave it a time offset.
extern int32_t converter_input_offset_given[CONVERTER_MAX_FILES];
extern Container *converter_output_files[CONVERTER_MAX_FILES];
extern int32_t converter_output_file_count;
// Packet-filter chains per output file and output stream, linked through
// PacketFilterState.next.
extern PacketFilterState *converter_stream_filters[CONVERTER_MAX_FILES][CONVERTER_MAX_STREAMS_PER_FILE];
// Filters named since the last stream of that type was built; the stream
// builders move them into converter_stream_filters.
extern PacketFilterState *converter_pending_audio_filters;
extern PacketFilterState *converter_pending_video_filters;
// Set once an input reads the pipe protocol or the standard-input device;
// never cleared.
extern int32_t converter_reading_stdin;

// ---- Maps (checked against the files only when the conversion is set up) ----
extern StreamMapEntry converter_stream_maps[CONVERTER_MAX_MAPS];
extern int32_t converter_stream_map_count;
extern MetadataMapEntry converter_metadata_maps[CONVERTER_MAX_MAPS];
extern int32_t converter_metadata_map_count;

// ---- Options recorded by the catch-all option, replayed on every later
// input, output and stream. Each entry points at the canonical name of the
// OptionRow that accepted the option (static text; the array is ours).
extern const char **converter_recorded_options;
extern int32_t converter_recorded_option_count;

// ---- Text tags of the next output files (kept for later files) ----
extern char *converter_title;
extern char *converter_author;
extern char *converter_copyright;
extern char *converter_comment;
extern char *converter_album;
// Seconds since the epoch for Container.creation_time of the next outputs, 0 = none.
extern int64_t converter_recording_date;

// ---- Per file ----
extern const Demuxer *converter_forced_demuxer;  // next input only
extern const Muxer *converter_forced_muxer;      // next output (and input) only
// The name given with -f for the next file, kept to name it when that format
// has no muxer for an output.
extern const char *converter_forced_format_name;
// 1 once the legacy format name was given: later raw inputs ask for the
// legacy video codec (identifier 68).
extern int32_t converter_legacy_format_name;
extern int32_t converter_input_extra_number;  // ContainerParameters.extra_number of the next input
extern char *converter_input_extra_text;      // ContainerParameters.extra_text of the inputs
extern int32_t converter_input_loop;          // Container.input_loop of the inputs
extern char *converter_decryption_key;        // hexadecimal AES-128 key for encrypted inputs
extern int32_t converter_rate_emulation;      // read the next input at its own pace
extern int32_t converter_overwrite;           // overwrite existing outputs without asking
extern float converter_preload;               // seconds, Container.mux_preload_us of outputs
extern float converter_max_delay;             // seconds, Container.mux_max_delay_us of outputs
extern int32_t converter_output_loop_count;   // Container.output_loop_count (-1 = no looping)

// ---- Times (microseconds) ----
extern int64_t converter_start_time;              // seek the next input there; 0 = none
extern int64_t converter_input_timestamp_offset;  // added to the next input's timestamps
extern int64_t converter_recording_duration;      // 0 = no limit
extern int64_t converter_size_limit;              // bytes of the first output; 0 = no limit

// ---- Video (per stream unless noted) ----
extern int32_t converter_video_codec;  // CodecIdentifier, 0 = the muxer's default
extern int32_t converter_video_copy;
extern int32_t converter_video_disable;
extern int32_t converter_video_discard;  // DiscardLevel of input video streams, 0 = none
extern uint32_t converter_video_tag;     // 0 = the muxer's choice
extern Ratio converter_frame_rate;
extern int32_t converter_frame_width;  // 0 = unknown
extern int32_t converter_frame_height;
extern float converter_aspect_ratio;          // display width / height, 0 = unknown
extern int32_t converter_pixel_layout;        // PixelLayout
extern int32_t converter_pixel_layout_asked;  // 1 when -pix_fmt set it after the last input
extern int32_t converter_crop_top;
extern int32_t converter_crop_bottom;
extern int32_t converter_crop_left;
extern int32_t converter_crop_right;
extern int32_t converter_pad_top;
extern int32_t converter_pad_bottom;
extern int32_t converter_pad_left;
extern int32_t converter_pad_right;
extern int converter_pad_colour[3];  // Y, U, V of the padding, full range (narrowed for studio-range layouts)
extern int32_t converter_intra_only;
extern float converter_video_quality;     // fixed quantiser, 0 = rate controlled
extern int32_t converter_same_quality;    // encode at the decoder's quality
extern uint16_t *converter_intra_matrix;  // 64 entries in raster order, or null
extern uint16_t *converter_inter_matrix;
extern int32_t converter_video_value_up_to_31;    // CodecSession.quantiser_limit
extern const char *converter_rate_expression;     // CodecSession.rate_expression (an argv text)
extern const char *converter_rate_override_text;  // "start,end,q/..." (an argv text)
extern int32_t converter_motion_reuse_threshold;
extern int32_t converter_dc_precision;      // bits; the session stores it less 8
extern int32_t converter_compliance_level;  // ComplianceLevel
extern int32_t converter_psnr;
extern int32_t converter_motion_search_method;  // CodecSession.motion_search_method
extern int32_t converter_pass;                  // 0, 1 or 2
extern char *converter_pass_log_prefix;         // null = the built-in prefix
extern int32_t converter_header_mode;           // bit 0 global headers, bit 1 headers in key packets
extern int32_t converter_top_field_first;       // -1 = the decoded picture's order
extern int32_t converter_deinterlace;
extern int32_t converter_frame_hooks_active;
extern int32_t converter_video_sync_method;  // 0 = pass through, else drop/duplicate
extern char *converter_video_stats_name;     // per-picture statistics file, null = none
extern FILE *converter_video_stats_file;     // opened on first use

// ---- Audio (per stream unless noted) ----
extern int32_t converter_audio_codec;  // CodecIdentifier, 0 = the muxer's default
extern int32_t converter_audio_copy;
extern int32_t converter_audio_disable;
extern uint32_t converter_audio_tag;   // 0 = the muxer's choice
extern float converter_audio_quality;  // fixed quality; at or below CONVERTER_AUDIO_QUALITY_NONE = none
extern int32_t converter_audio_sample_rate;
extern int32_t converter_audio_channels;
extern char *converter_audio_language;       // consumed by the next audio stream
extern int32_t converter_audio_volume;       // 256 = unchanged
extern int32_t converter_audio_sync_method;  // 0 none, 1 insert/drop at start, >1 also drift

// ---- Subtitle ----
extern int32_t converter_subtitle_codec;  // CodecIdentifier
extern int32_t converter_subtitle_copy;
extern char *converter_subtitle_language;

// ---- The whole run ----
extern int32_t converter_max_frames[4];  // per MediaType; INT32_MAX = no limit
extern int32_t converter_shortest;       // end with the first input that ends
extern int32_t converter_input_sync;     // pick the next input by input time
extern int32_t converter_copy_timestamps;
extern int32_t converter_timestamp_gap_limit;  // seconds before a jump counts as a discontinuity
extern int32_t converter_thread_count;
extern int32_t converter_verbosity;
extern int32_t converter_benchmark;
extern int32_t converter_packet_dump;
extern int32_t converter_packet_dump_payload;
extern int32_t converter_quality_histogram;
extern int64_t converter_scaler_flags;       // ScalerFlag bits
extern int32_t converter_video_buffer_size;  // bytes of the shared encoder output buffer

// The audio quality at or below which no fixed audio quality is asked for.
inline constexpr float CONVERTER_AUDIO_QUALITY_NONE = -99999.0f;

// Motion search method names, null-terminated; the method number is 1 + the
// position of the name.
extern const char *const converter_motion_search_names[];

// Puts every setting back to its starting value and forgets the files, maps,
// pending filters and recorded options (without closing or freeing them).
// For tests; a real run starts from the initial values.
void converter_settings_reset();
