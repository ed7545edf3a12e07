// The feed format: the system's own paged container that carries encoded
// streams to a streaming server. Its header keeps every stream's codec and
// encoder settings; after it come 4096-byte pages that a reader treats as a
// ring and may follow while a writer still extends the file.
#pragma once

#include <cstdint>

#include "container/container.h"

inline constexpr int QRX_PAGE_SIZE = 4096;
// Page header: marker, fill size, timestamp, frame offset.
inline constexpr int QRX_PAGE_HEADER_SIZE = 14;
inline constexpr int QRX_FRAME_HEADER_SIZE = 8;
inline constexpr uint32_t QRX_PAGE_MARKER = 0x7178;  // "qx"
inline constexpr uint32_t QRX_FRAME_OFFSET_DISCONTINUITY = 0x8000;
// Largest frame size and duration the 24-bit fields hold.
inline constexpr int32_t QRX_MAX_FIELD_24 = 0xFFFFFF;
// Longest rate expression a reader keeps.
inline constexpr int QRX_MAX_RATE_EXPRESSION = 127;
// The two 16-bit rate-control fields hold the value times this.
inline constexpr double QRX_RATE_CONTROL_SCALE = 10000.0;
// Difference of page timestamps (microseconds) below which pages count as
// written at the same time when the write point is searched.
inline constexpr int64_t QRX_TIMESTAMP_TOLERANCE = 100000;

// The Container's private state, shared by both directions.
struct QrxState {
    int64_t write_index;         // reader: end of the written pages in the ring
    int64_t file_size;           // reader: INT64_MAX when streamed
    int64_t header_write_index;  // reader: the header's value when last read
    int32_t read_state;          // reader: 0 = frame header next, 1 = frame data next
    uint8_t frame_header[QRX_FRAME_HEADER_SIZE];
    int32_t first_page;  // reader: resynchronise at the next page; writer: mark it
    int32_t first_frame_in_page;
    int32_t at_ring_start;  // reader: sought to the oldest page, whose position is the write index
    int32_t page_size;
    int32_t frame_offset;  // writer: offset of the first frame header begun in the page
    int64_t page_timestamp;
    int64_t last_clock;  // writer: clock of the stream whose bytes went in last
    uint8_t *page_cursor;
    uint8_t *page_end;
    uint8_t page_buffer[QRX_PAGE_SIZE];
};

// Each stream's ContainerStream.format_state: the writer's clock.
struct QrxStreamState {
    int64_t clock_us;
};

// Set by the front end when bit-exact coding is asked for: stream clocks
// start at 0 and the reader always checks for written data.
extern int qrx_no_wall_clock;

extern Demuxer qrx_demuxer;
extern Muxer qrx_muxer;
