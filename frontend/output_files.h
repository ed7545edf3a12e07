// Creating the output files the command line names: the muxer, the video,
// audio and subtitle streams with their encoder settings taken from the
// current settings (and reset there), the text tags, the overwrite question,
// the output byte stream, the muxing parameters, and registration for the
// driver.
#pragma once

#include <cstdint>

struct Container;

// Divisor of a negative rate-override quantiser: a percentage.
inline constexpr float CONVERTER_RATE_OVERRIDE_PERCENT = 100.0f;

// Every command-line word that is not an option, and the output-file option.
// Ends the process with status 1 on any error.
void converter_open_output_file(const char *file_name);
// The same without ending the process: 0, or 1 after the message was printed
// (the file is then neither registered nor left open).
int converter_output_file_open(const char *file_name);

// Stream builders on an output container; they consume and reset the
// per-stream settings. End the process with status 1 on an error.
void converter_new_video_stream(Container *output);
void converter_new_audio_stream(Container *output);
// Without ending the process: 0, or 1 after the message (a stream that was
// added stays in the container, which the caller releases).
int converter_video_stream_build(Container *output, int file_index);
int converter_audio_stream_build(Container *output, int file_index);
int converter_subtitle_stream_build(Container *output);

// Option handlers: one more stream on the most recent output file; with no
// output file yet, a message and status 1.
void converter_add_video_stream();
void converter_add_audio_stream();
void converter_add_subtitle_stream();

// Whether an output name is a local file (no protocol prefix of two or more
// letters other than "file"), the kind the overwrite question is about.
int converter_output_is_local_file(const char *file_name);
// The overwrite question for an output that exists: 0 to go on (overwrite
// given, answered "y" or "Y" on a terminal), 1 after a refusal message
// (answer other than yes, or no terminal to ask on, or standard input is an
// input).
int converter_confirm_overwrite(const char *file_name);
