// Looking ahead in a reader without consuming: probing a pipe must not lose
// the bytes it looks at, since a pipe cannot seek back to them.
#pragma once

#include <cstdint>

#include "container/bytestream.h"

// Makes up to size bytes from the cursor available in the buffer, contiguous,
// without moving the cursor; *data (when not null) points at them. A stream
// over a protocol handle grows its buffer to size when it is smaller; any other
// stream keeps its buffer and offers at most its capacity. Bytes before the
// cursor may be dropped from the buffer. Returns the count available (less than
// size only at the end of the input, after an error or at that capacity), or
// ResultCode::Invalid for a writer or a negative size, ResultCode::NoMemory.
int bytestream_peek(ByteStream *s, int size, const uint8_t **data);
