// The converter's main routine: set-up, the read loop and the end of a run.
//
// The steps are exposed one by one so that tests can drive a conversion over
// files they made: each works on the opened files of frontend/settings.h and
// the tables of frontend/converter_state.h, prints its own messages and
// returns a result instead of ending the process.
#pragma once

#include <cstdint>

struct InputStreamState;
struct Packet;

// Exit statuses.
inline constexpr int CONVERTER_EXIT_OK = 0;
inline constexpr int CONVERTER_EXIT_FAILURE = 1;
inline constexpr int CONVERTER_EXIT_SIGNAL = 255;

// Why the read loop ended.
struct LoopStop {
    enum : int32_t {
        None = 0,  // go on: a file was chosen
        Signal,    // SIGINT or SIGTERM
        Key,       // "q" on the console
        NoOutputs,
        FrameLimit,   // an output stream reached its frame limit
        InputsEnded,  // every input file is at its end
        Duration,     // the recording duration is reached
        SizeLimit,    // the first output grew past the size limit
        Shortest,     // an input ended and the shortest input decides
        WriteError,   // an output cannot be written any more
    };
};

// A copied stream keeps the decoder's time base only while the input time unit
// is this many seconds or finer (millisecond containers such as Matroska and
// FLV included, or their frames would be written at a thousand a second).
inline constexpr double CONVERTER_COPY_TIME_UNIT_LIMIT = 1.0 / 1000.0;
// Pass-log name: prefix (or the default), '-', the output stream's number over all outputs.
inline constexpr char CONVERTER_DEFAULT_PASS_LOG_PREFIX[] = "mediaconv2pass";

// Registers everything, reads the command line, converts and ends the process.
[[noreturn]] void converter_main(int argc, char **argv);

// Set-up steps, in the order the main routine runs them. 0 on success,
// negative after the message was printed.
int converter_build_input_tables();  // InputFileState and InputStreamState tables
int converter_build_output_table();  // OutputStreamState table; refuses an output without streams
int converter_map_streams();         // stream maps, or the first free input stream of the type
int converter_prepare_streams();     // copy or conversion set-up of every output stream
int converter_allocate_video_buffer();
int converter_open_codecs();  // encoders, then decoders
void converter_init_input_clocks();
int converter_apply_metadata_maps();
int converter_write_headers();

// Steps 1-7 of one loop pass: the stop conditions and the choice of the input
// whose outputs are least advanced (*file_index). LoopStop::None when reading
// goes on.
int converter_loop_check(int *file_index);
// Corrects a timestamp jump of the packet's stream beyond the gap limit: the
// file's offset and its streams' clocks move by the jump. 1 when corrected.
int converter_correct_discontinuity(InputStreamState *ist, const Packet *packet);
// The read loop; returns the LoopStop that ended it.
int converter_run_loop();
// Flushes the decoders and encoders, writes the trailers and the final
// report. 0, or negative when a trailer or an output could not be written.
int converter_finish();
// Closes the codecs and releases the tables, the outputs, the inputs and the
// shared buffers. 0, or negative when closing an output lost data.
int converter_release();
// The exit status of a run whose set-up and writing succeeded (ok non-zero)
// or not: 255 after a stop signal, else 0 or 1.
int converter_exit_status(int ok);
