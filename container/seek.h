// Seek indexes of streams and seeking of inputs: the demuxer's own seek,
// a search over the file through the demuxer's timestamp reader, or the
// seek index, extended by reading forward.
#pragma once

#include <cstdint>

#include "container/container.h"

struct SeekFlag {
    enum : uint32_t {
        Backward = 0x1,  // land at or before the target
        Byte = 0x2,      // the target is a byte position
        Any = 0x4,       // any row, not only key rows
    };
};

// Most rows of one seek index: the array's byte size fits 32 bits.
inline constexpr int32_t SEEK_INDEX_MAX_ROWS = 178956969;
// Largest row size the index keeps (30 bits).
inline constexpr int32_t SEEK_INDEX_MAX_ENTRY_SIZE = (1 << 30) - 1;
// Timestamp reads the search over a file makes at most between its bounds.
inline constexpr int SEEK_SEARCH_MAX_STEPS = 1024;

// The form of Demuxer::timestamp_at.
using TimestampReader = int64_t (*)(Container *container, int stream_index, int64_t *position, int64_t position_limit);

// Inserts a row, keeping the rows sorted by timestamp and unique (a row of the
// same timestamp is overwritten; at the same position it keeps the larger key
// distance). flags: bit 0 key frame (PacketFlag::Key), bit 1 kept as given.
// Row index, or -1 when the index is full, memory fails, the timestamp is
// NONE or the size is negative or above SEEK_INDEX_MAX_ENTRY_SIZE.
int seek_index_add(ContainerStream *stream, int64_t position, int64_t timestamp, int size, int distance, int flags);

// Row at or after the timestamp (at or before with SeekFlag::Backward),
// a key row unless SeekFlag::Any; -1 when there is none.
int seek_index_search(const ContainerStream *stream, int64_t timestamp, int flags);

// Seeks the input. stream_index -1 takes the default stream and a timestamp
// in microseconds; otherwise the timestamp is in the stream's time unit.
// With SeekFlag::Byte the timestamp is a byte position. 0, -1, or a
// demuxer's negative result. Every read-ahead is forgotten first.
int container_seek(Container *container, int stream_index, int64_t timestamp, int flags);

// Seeks through the demuxer's timestamp reader, bounded by the stream's seek
// index where it has rows. 0 or -1. Demuxer seek routines may call it.
int container_seek_binary(Container *container, int stream_index, int64_t timestamp, int flags);

// Searches the file for target between the bounds: position_min/timestamp_min
// (timestamp_min NONE: from Container::first_packet_position), and
// position_max/timestamp_max with position_limit, the last position at which
// a search step may start (timestamp_max NONE: found from the end of the
// file). Byte position reached, with its timestamp in *timestamp_out;
// -1 when no timestamp can be read at the start, the end or in between, or
// the reader moves backwards.
int64_t container_search_timestamp(Container *container, int stream_index, int64_t target, int64_t position_min,
                                   int64_t position_max, int64_t position_limit, int64_t timestamp_min,
                                   int64_t timestamp_max, int flags, int64_t *timestamp_out, TimestampReader reader);

// Every stream's expected decoding timestamp = timestamp, given in the
// reference stream's time unit, converted to that stream's. NONE stays NONE.
void container_set_current_dts(Container *container, const ContainerStream *reference, int64_t timestamp);
