// Stream information discovery: after an input's header is read, reads and
// trial-decodes its first frames to fill in what the header left out
// (picture size and layout, sample rate, extra data, the real frame rate,
// an unknown audio codec), then estimates start time, duration and bit rate.
// The frames read stay queued; container_read_frame returns them in order.
#pragma once

#include <cstdint>

#include "container/container.h"

// Byte cap of the read-ahead: reading stops once this many payload bytes are queued.
inline constexpr int64_t STREAM_INFO_MAX_READ_BYTES = 5000000;
// Packet cap of the read-ahead, so that a flood of empty packets ends as well.
inline constexpr int64_t STREAM_INFO_MAX_READ_PACKETS = 100000;
// Bytes read at each end of the file by the timestamp-based duration estimate.
inline constexpr int64_t STREAM_INFO_TIMESTAMP_SCAN_BYTES = 250000;

// Frames read (>= 0) when every stream became complete or a read cap was met;
// 0 when the analysis limit or the end of input stopped it with at least one
// stream complete; -1 when no stream got its parameters or the container has
// no streams; ResultCode::NoMemory when memory fails (the queue built so far
// stays). The packet queue must be empty on entry.
[[nodiscard]] int container_find_stream_info(Container *container);
