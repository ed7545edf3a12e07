// Handlers of the command-line options that do more than store their argument
// (frontend/command_line.h). Each takes the option's argument text (null for
// options without one). A bad argument prints a message on standard error and
// ends the process with status 1 (through converter_exit).
#pragma once

#include <cstdint>

// Texts kept by pointer (the argument vector outlives the run).
void converter_set_rate_expression(const char *text);
void converter_set_rate_override_text(const char *text);
void converter_set_input_extra_text(const char *text);

// Packet filters for the next audio / video stream built.
void converter_add_audio_bitstream_filter(const char *name);
void converter_add_video_bitstream_filter(const char *name);

// "outfile:infile"; numbers in C notation (decimal, 0x hexadecimal, 0 octal).
void converter_add_metadata_map(const char *text);
// "file:stream[:syncfile:syncstream]", any one separator character.
void converter_add_stream_map(const char *text);

// A number (C notation) or up to four characters, first in the low byte.
void converter_set_video_tag(const char *text);
void converter_set_audio_tag(const char *text);
// The tag value of text; shorter texts count missing characters as 0.
// Returns 0, or -1 when text is a number out of the 32-bit range.
int converter_parse_tag(const char *text, uint32_t *tag);

void converter_set_input_extra_number(const char *text);
// RRGGBB in hexadecimal, stored as Y, U, V in converter_pad_colour.
void converter_set_pad_colour(const char *text);
void converter_set_video_stats_file(const char *name);
void converter_set_default_video_stats_file(const char *unused);
void converter_set_motion_search_method(const char *name);
void converter_set_pass(const char *text);

void converter_set_audio_channels(const char *text);
void converter_set_audio_sample_rate(const char *text);
void converter_set_thread_count(const char *text);
void converter_set_top_field_first(const char *text);
void converter_set_compliance_level(const char *text);
void converter_set_motion_reuse_threshold(const char *text);
void converter_set_video_value_up_to_31(const char *text);

void converter_set_pad_top(const char *text);
void converter_set_pad_bottom(const char *text);
void converter_set_pad_left(const char *text);
void converter_set_pad_right(const char *text);
void converter_set_crop_top(const char *text);
void converter_set_crop_bottom(const char *text);
void converter_set_crop_left(const char *text);
void converter_set_crop_right(const char *text);

void converter_set_verbosity(const char *text);
// 64 comma-separated values 1..255 in raster order.
void converter_set_intra_matrix(const char *text);
void converter_set_inter_matrix(const char *text);
void converter_add_frame_hook(const char *text);
void converter_set_fixed_quality(const char *text);
// "w:h" or a real number.
void converter_set_aspect_ratio(const char *text);
void converter_set_frame_size(const char *text);
void converter_set_frame_rate(const char *text);

// Durations ("[-]seconds[.fraction]" or "[-]H:MM:SS[.fraction]") in microseconds.
void converter_set_input_timestamp_offset(const char *text);
void converter_set_start_time(const char *text);
void converter_set_recording_duration(const char *text);
void converter_set_recording_date(const char *text);

void converter_set_container_format(const char *name);
// "list" prints the pixel layouts and ends with status 0.
void converter_set_pixel_layout(const char *name);
// "copy" copies the stream; otherwise a codec name of that media type.
void converter_set_subtitle_codec(const char *name);
void converter_set_video_codec(const char *name);
void converter_set_audio_codec(const char *name);

// vcd, svcd, dvd, dv or dv50, optionally prefixed with pal-, ntsc- or film-.
void converter_apply_target_preset(const char *text);

// Word that prints the pixel layout list, word that selects stream copy.
inline constexpr const char *CONVERTER_LIST_WORD = "list";
inline constexpr const char *CONVERTER_COPY_WORD = "copy";
// The legacy format name and the format it stands for.
inline constexpr const char *CONVERTER_LEGACY_FORMAT_NAME = "pgmyuv";
inline constexpr const char *CONVERTER_LEGACY_FORMAT_SUBSTITUTE = "image2";
// Separator of the words of a frame hook text.
inline constexpr char CONVERTER_FRAME_HOOK_SEPARATOR = ' ';
