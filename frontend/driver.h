// The converter's main routine: set-up, the read loop and the end of a run.
#pragma once

#include <cstdint>

struct InputFileState;
struct InputStreamState;
struct OutputStreamState;
struct StreamMapEntry;

// Exit statuses.
inline constexpr int CONVERTER_EXIT_OK = 0;
inline constexpr int CONVERTER_EXIT_FAILURE = 1;
inline constexpr int CONVERTER_EXIT_SIGNAL = 255;

// Registers everything, reads the command line, converts and ends the process.
// Never returns.
[[noreturn]] void converter_main(int argc, char **argv);
