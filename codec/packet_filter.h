// Packet filters: rewrite coded packets on their way to a muxer without
// decoding them. The process-wide filter list, opening a filter by name,
// running one packet through an opened filter, and closing it.
#pragma once

#include <cstdint>

struct CodecSession;
struct ParserState;
struct PacketFilterState;

// The filter routine. *output / *output_size already equal the input when it
// runs, so a routine that leaves them alone passes the packet through.
// Returns 0 when *output points into the input (or is the input); any other
// result means *output is a new allocation (bitstream_filter_alloc_output)
// that the caller owns and releases with memory_free. A routine that fails
// must therefore return 0 and leave the output pointing into the input.
using PacketFilterRoutine = int (*)(PacketFilterState *state, CodecSession *session, const char *argument,
                                    const uint8_t **output, int *output_size, const uint8_t *input, int input_size,
                                    int key);

// Constant descriptor apart from next, which the filter list owns.
struct PacketFilter {
    const char *name;
    int32_t private_size;
    PacketFilterRoutine filter;
    PacketFilter *next;
};

// One opened filter.
struct PacketFilterState {
    void *private_state;  // zeroed bytes of the descriptor's private size, null when 0
    const PacketFilter *filter;
    ParserState *parser_state;  // a parser the filter opened for itself, or null; closed with the state
    PacketFilterState *next;    // next filter of the same chain, linked by the caller
};

// Inserts at the head of the list, so the filter registered last is found
// first. A descriptor already listed is left where it is (inserting it again
// would close the list into a loop).
void bitstream_filter_register(PacketFilter *filter);
// First listed filter (latest registered first); walk on through next.
PacketFilter *bitstream_filter_list_head();

// A zeroed state for the first listed filter with exactly that name; null for
// an unknown (or null) name or when memory is short, then nothing is kept.
[[nodiscard]] PacketFilterState *bitstream_filter_open(const char *name);

// Sets *output / *output_size to the input, then runs the filter; returns
// its result (see PacketFilterRoutine). The input carries the packet
// payload's zero padding after it. The front end passes no argument and bit 0
// of the packet flags as key.
int bitstream_filter_apply(PacketFilterState *state, CodecSession *session, const char *argument,
                           const uint8_t **output, int *output_size, const uint8_t *input, int input_size, int key);

// Releases the private state, closes the attached parser when there is one,
// and releases the state. Null allowed. Does not follow next.
void bitstream_filter_close(PacketFilterState *state);

// For filter routines that make a new packet: size bytes followed by the
// packet payload's zero padding (PARSER_INPUT_PADDING bytes), from
// memory_alloc; null for a negative or overflowing size or when memory is short.
uint8_t *bitstream_filter_alloc_output(int size);
