// Fuzz targets over the container and codec layers: demuxers (forced or
// probed, over memory, a seekable file-like stream or a pipe), decoders,
// parsers and packet filters. The same routines back the libFuzzer
// executables, the seed-corpus tool and the regression replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

enum class Kind { Demux, Probe, Decode, Parse, Filter };

struct Target {
    const char *name;
    Kind kind;
    // Space-separated: demuxer names (Demux), decoder names (Decode), the
    // codec identifier name of the parser (Parse) or the filter name (Filter).
    const char *members;
};

// Bytes in front of a demux or probe input: control byte, member selector,
// stream parameters, three seek requests of four bytes each, then the
// parameters a user gives headerless formats: sample rate (3 bytes),
// channels, width and height (2 bytes each), pixel layout, time unit
// numerator (1 byte) and denominator (2 bytes).
inline constexpr size_t DEMUX_HEADER_SIZE = 28;
// Bytes in front of a decode, parse or filter input (before the extra data).
inline constexpr size_t SESSION_HEADER_SIZE = 22;
// Separates the packets of a decode, parse or filter input.
inline constexpr char PACKET_SEPARATOR[] = "FUZZ-TAG";
inline constexpr size_t PACKET_SEPARATOR_SIZE = sizeof PACKET_SEPARATOR - 1;

const std::vector<Target> &targets();
const Target *find_target(const char *name);
std::vector<std::string> members_of(const Target &target);

// Registers everything once and quietens the log.
void initialise();
// Runs one input through the target; always returns 0.
int run(const Target &target, const uint8_t *data, size_t size);

// Names of registered demuxers, decoders, parsers and filters no target covers.
std::vector<std::string> uncovered_registry_entries();

// Seed for a decode, parse or filter target from a media file: the first
// stream the target serves, read by the container layer, as header, extra
// data and packets, cut to about max_bytes. Empty when the file has no such
// stream.
std::vector<uint8_t> make_session_seed(const Target &target, const char *media_file, size_t max_bytes);

}  // namespace fuzz
