// Chunk reads for demuxers that cut their input into pieces of a fixed size
// for a parser: the read path keeps one payload buffer for them instead of
// allocating and freeing one a chunk.
#pragma once

#include "container/container.h"

// Reads up to size bytes into packet as packet_read_from_bytestream does (a
// payload of its own with zeroed padding, stream 0, the stream position): the
// count read, 0 at the end of the input, or a negative ResultCode. Into the
// container's pending packet it reuses the buffer of the chunk before.
[[nodiscard]] int container_read_chunk(Container *container, Packet *packet, int size);

// Releases the pending packet once its parser has taken every byte, keeping
// a chunk buffer for the next read.
void container_release_parsed_packet(Container *container);

// Frees the kept buffer (when the container closes).
void container_free_chunk_buffer(Container *container);
