// Option table of containers: probing and analysis limits of inputs, muxing
// parameters of outputs, looping and input flags.
#include <climits>
#include <cstddef>

#include "container/container.h"

namespace {

// D marks the rows that apply to inputs, E the rows that apply to muxing.
constexpr int32_t E = OptionFlag::Encoding;
constexpr int32_t D = OptionFlag::Decoding;

// Byte offset of a Container member. The offset carries no type, so a row's OptionType has to
// agree with the member it names.
#define FIELD(f) static_cast<int32_t>(offsetof(Container, f))

}  // namespace

// Each Constant row sets no member of its own: its offset is 0, its default slot holds the flag's
// value, and the shared last text "fflags" ties it to the Flags row. In loop_output the numbers
// read default 0, lowest -1, highest 65535. The row with a null name ends the table, so new rows
// go before it.
extern const OptionRow container_options[] = {
    {"probesize", "most bytes read while probing stream tables", FIELD(probe_bytes), OptionType::Int, 5000000, 32,
     INT_MAX, D, nullptr},
    {"analyzeduration", "longest stretch of input analysed for stream information (microseconds)",
     FIELD(analyze_limit_us), OptionType::Int, 5000000, 0, INT_MAX, D, nullptr},
    {"muxrate", "mux bit rate (bits/s)", FIELD(mux_bit_rate), OptionType::Int, 0, 0, INT_MAX, E, nullptr},
    {"packetsize", "mux packet size (bytes)", FIELD(mux_packet_size), OptionType::Int, 0, 0, INT_MAX, E, nullptr},
    {"preload", "initial demux-decode delay (microseconds)", FIELD(mux_preload_us), OptionType::Int, 0, 0, INT_MAX, E,
     nullptr},
    {"max_delay", "largest mux-demux delay (microseconds)", FIELD(mux_max_delay_us), OptionType::Int, 0, 0, INT_MAX, E,
     nullptr},
    {"loop_input", "start an image sequence again at its end", FIELD(input_loop), OptionType::Int, 0, 0, INT_MAX, D,
     nullptr},
    {"loop_output", "times an animated output loops (0 = forever, -1 = no looping)", FIELD(output_loop_count),
     OptionType::Int, 0, -1, 65535, E, nullptr},
    {"fflags", nullptr, FIELD(input_flags), OptionType::Flags, 0, 0, UINT_MAX, D, "fflags"},
    {"genpts", "generate missing presentation timestamps", 0, OptionType::Constant, ContainerInputFlag::GeneratePts,
     INT_MIN, UINT_MAX, D, "fflags"},
    {"ignidx", "ignore the file's own index", 0, OptionType::Constant, ContainerInputFlag::IgnoreIndex, INT_MIN,
     UINT_MAX, D, "fflags"},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};
