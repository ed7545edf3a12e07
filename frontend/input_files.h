// Opening the input files the command line names: probing and header reading
// with the raw-input parameters of the current settings, stream discovery,
// the start-time seek, the decoder sessions' settings, and registration for
// the driver. The stream parameters found are copied back into the settings
// so that outputs named later inherit them.
#pragma once

#include <cstdint>

// Standard input or output on the command line, and what it becomes.
inline constexpr char CONVERTER_STDIO_NAME[] = "-";
inline constexpr char CONVERTER_PIPE_URL[] = "pipe:";
// The standard-input device, read as a pipe as well.
inline constexpr char CONVERTER_STDIN_DEVICE[] = "/dev/stdin";

// The input-file option (-i): opens the file at once. Ends the process with
// status 1 when it cannot be opened.
void converter_open_input_file(const char *file_name);
// The same without ending the process: 0, or 1 after the message was printed
// (nothing is left open or registered then).
int converter_input_file_open(const char *file_name);

// The pipe URL for the standard-input/-output name, else name itself.
const char *converter_resolve_stdio_name(const char *name);

// Inputs by file identity (device and inode), so that no output can be the
// same file as an input under another name or through a link. Every opened
// input is noted; the driver also notes every -i name before any file is
// opened, so that an input named after its output is known in time.
// Standard input counts with the file it reads, when it is one.
void converter_note_input_identity(const char *file_name);
// The noted input name that is the same file as the output name (as the
// command line gave it), or null. Character devices are never the same file.
const char *converter_input_with_identity_of(const char *output_name);
// Forgets every noted input (between runs of the tests).
void converter_forget_input_identities();
