// Ring buffer of bytes: sample queues of the audio path, muxer interleaving buffers.
#pragma once

#include <cstdint>

// Byte n behind read_pointer lies at read_pointer + n, less the ring length
// (end - buffer) when that reaches end. read_pointer == write_pointer means
// empty, so a ring of L bytes holds at most L - 1.
struct ByteFifo {
    uint8_t *buffer;
    uint8_t *read_pointer;
    uint8_t *write_pointer;
    uint8_t *end;
};

// Receives one contiguous piece; dest is handed through unchanged.
using ByteFifoSink = void (*)(void *dest, const uint8_t *data, int len);

[[nodiscard]] int byte_fifo_init(ByteFifo *f, int size);  // ring of size bytes; 0, or non-zero on failure
void byte_fifo_free(ByteFifo *f);                         // releases the ring; f is left empty
int byte_fifo_size(const ByteFifo *f);                    // bytes stored
int byte_fifo_space(const ByteFifo *f);                   // bytes that still fit
// Appends n bytes. Callers ensure room; whatever does not fit is dropped.
// Returns the number of bytes stored.
int byte_fifo_write(ByteFifo *f, const void *data, int n);
// Removes n bytes into dest (null: discards them). 0, or non-zero and nothing
// removed when fewer than n are stored.
int byte_fifo_read(ByteFifo *f, void *dest, int n);
// Removes n bytes, passing each contiguous piece to routine(dest, piece, len).
// 0, or non-zero and nothing passed when fewer than n are stored.
int byte_fifo_read_to(ByteFifo *f, int n, ByteFifoSink routine, void *dest);
void byte_fifo_drain(ByteFifo *f, int n);  // drops n bytes (at most what is stored)
// Grows the ring to size bytes, keeping the contents; a smaller size leaves it as
// it is. 0, or non-zero on failure with the old ring kept.
[[nodiscard]] int byte_fifo_realloc(ByteFifo *f, int size);
// Address of the byte offset places behind the read pointer, or null when fewer
// than offset + 1 bytes are stored. Reads in place without removing.
uint8_t *byte_fifo_peek(const ByteFifo *f, int offset);
