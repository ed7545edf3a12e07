// Ogg: pages of one or more logical bitstreams, each a codec's packets. The
// reader is our own (one reassembly buffer per bitstream, header packets to
// the codec's parser, timestamps from granule positions); the writer drives
// libogg, one logical bitstream per stream.
#pragma once

#include <cstdint>

#include "container/container.h"

// 27 + 255 + 255 * 255: the largest page, the first size of every stream
// buffer and the window of the page search.
inline constexpr int OGG_MAX_PAGE_SIZE = 65307;
// A packet that would need more is dropped: nothing real comes near, and a
// run of continued pages must not hold the whole input.
inline constexpr int OGG_MAX_PACKET_SIZE = 64 << 20;

struct OggStream;

// One row of the reader's table of stream header parsers.
struct OggHeaderParser {
    const char *magic;
    int magic_size;
    // 1: the packet was a header and is consumed; 0: the first data packet
    // (headers are over); -1: a rejected header (consumed too).
    int (*header)(Container *container, int stream_index);
    void (*packet)(Container *container, int stream_index);  // optional
    int64_t (*granule_to_timestamp)(Container *container, int stream_index, uint64_t granule);  // optional
    void (*release)(void *parser_state);  // optional: what the state owns besides itself
    // Optional: the duration, in the stream's time unit, of the data packet
    // at packet_start; 0 when unknown. Called once per packet, in order.
    int64_t (*packet_duration)(Container *container, int stream_index);
};

struct OggStream {
    uint8_t *buffer;
    int32_t buffer_size;
    int32_t buffer_fill;
    int32_t packet_start;  // of the packet being assembled
    int32_t packet_size;   // assembled so far
    uint32_t serial;
    int32_t packet_number;  // packets completed, from 0
    uint64_t granule;       // of the last page read
    uint64_t previous_granule;  // of the page before; all ones once used
    int32_t page_flags;
    const OggHeaderParser *parser;
    int32_t header_end;  // first data packet's number; -1 while headers are read; 0 without parser
    int32_t segment_count;
    int32_t segment_index;
    uint8_t segments[255];
    void *parser_state;
    int64_t packet_duration;  // of the packet last reported
    int32_t packet_ends_stream;  // that packet is the last on the stream's final page
    int64_t next_timestamp;   // of the next packet, counted on from the last page granule; NONE when unknown
};

struct OggSavedState;

struct OggReaderState {
    OggStream *streams;
    int32_t stream_count;
    int32_t headers_done;
    int32_t current_stream;  // -1 when a new page must be read
    int64_t file_size;
    OggSavedState *saved_states;
};

extern const OggHeaderParser ogg_header_parsers[];
extern const int ogg_header_parser_count;

// Fills the container's text fields from a Vorbis comment block.
void vorbis_comment_parse(Container *container, const uint8_t *data, int size);

extern Demuxer ogg_demuxer;
extern Muxer ogg_muxer;
