/*
 * Moves bytes through a ring by advancing two pointers and putting each back to the start when it
 * reaches the end. Writing moves the write pointer, reading and draining move the read pointer,
 * and the stored count is their difference, plus the ring length when negative. Both read
 * functions share one loop that hands out contiguous pieces, while peeking and draining compute an
 * address directly. Nothing here locks, so threads sharing a ring must synchronise outside.
 */
#include "util/byte_fifo.h"

#include <cstring>

#include "util/common.h"
#include "util/memory.h"

namespace {

int ring_length(const ByteFifo *f) { return static_cast<int>(f->end - f->buffer); }

// The byte offset places behind the read pointer; offset < ring length.
uint8_t *ring_address(const ByteFifo *f, int offset) {
    // In a ring of 8 with the read pointer at 6, offset 3 gives 9, which wraps to 1. One
    // subtraction suffices because both terms are below the ring length.
    int position = static_cast<int>(f->read_pointer - f->buffer) + offset;
    if (position >= ring_length(f)) position -= ring_length(f);
    return f->buffer + position;
}

void copy_out(void *dest, const uint8_t *data, int len) {
    // dest is the address of the caller's cursor, not the buffer; advancing it puts the second
    // piece of a wrapped read right behind the first.
    uint8_t **cursor = static_cast<uint8_t **>(dest);
    memcpy(*cursor, data, static_cast<size_t>(len));
    *cursor += len;
}

}  // namespace

int byte_fifo_init(ByteFifo *f, int size) {
    if (size < 0) size = 0;
    f->buffer = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(size)));
    if (!f->buffer) {
        f->read_pointer = f->write_pointer = f->end = nullptr;
        return ResultCode::NoMemory;
    }
    f->read_pointer = f->write_pointer = f->buffer;
    f->end = f->buffer + size;
    return 0;
}

void byte_fifo_free(ByteFifo *f) {
    memory_free(f->buffer);
    f->buffer = f->read_pointer = f->write_pointer = f->end = nullptr;
}

int byte_fifo_size(const ByteFifo *f) {
    int stored = static_cast<int>(f->write_pointer - f->read_pointer);
    return stored < 0 ? stored + ring_length(f) : stored;
}

int byte_fifo_space(const ByteFifo *f) {
    int length = ring_length(f);
    // A freed ring has length 0 and would otherwise report -1.
    return length > 0 ? length - 1 - byte_fifo_size(f) : 0;
}

int byte_fifo_write(ByteFifo *f, const void *data, int n) {
    int room = byte_fifo_space(f);
    if (n > room) n = room;
    if (n <= 0) return 0;
    const uint8_t *src = static_cast<const uint8_t *>(data);
    int left = n;
    while (left > 0) {
        int piece = static_cast<int>(f->end - f->write_pointer);
        if (piece > left) piece = left;
        memcpy(f->write_pointer, src, static_cast<size_t>(piece));
        src += piece;
        left -= piece;
        f->write_pointer += piece;
        // Wrapping at once keeps the pointer below end, so the next piece is never empty.
        if (f->write_pointer >= f->end) f->write_pointer = f->buffer;
    }
    return n;
}

int byte_fifo_read_to(ByteFifo *f, int n, ByteFifoSink routine, void *dest) {
    // Checked before any piece is passed on, which makes a read all or nothing.
    if (n < 0 || n > byte_fifo_size(f)) return ResultCode::Failure;
    while (n > 0) {
        int piece = static_cast<int>(f->end - f->read_pointer);
        if (piece > n) piece = n;
        if (routine) routine(dest, f->read_pointer, piece);
        n -= piece;
        f->read_pointer += piece;
        if (f->read_pointer >= f->end) f->read_pointer = f->buffer;
    }
    return 0;
}

int byte_fifo_read(ByteFifo *f, void *dest, int n) {
    if (!dest) return byte_fifo_read_to(f, n, nullptr, nullptr);
    uint8_t *cursor = static_cast<uint8_t *>(dest);
    return byte_fifo_read_to(f, n, copy_out, &cursor);
}

void byte_fifo_drain(ByteFifo *f, int n) {
    int stored = byte_fifo_size(f);
    if (n > stored) n = stored;
    if (n <= 0) return;
    f->read_pointer = ring_address(f, n);
}

int byte_fifo_realloc(ByteFifo *f, int size) {
    if (size <= ring_length(f)) return 0;
    ByteFifo grown;
    if (byte_fifo_init(&grown, size) != 0) return ResultCode::NoMemory;
    int stored = byte_fifo_size(f);
    uint8_t *cursor = grown.buffer;
    byte_fifo_read_to(f, stored, copy_out, &cursor);
    // stored is below the old length and so below the new one: no wrap is needed.
    grown.write_pointer = grown.buffer + stored;
    memory_free(f->buffer);
    *f = grown;
    return 0;
}

uint8_t *byte_fifo_peek(const ByteFifo *f, int offset) {
    if (offset < 0 || offset >= byte_fifo_size(f)) return nullptr;
    return ring_address(f, offset);
}
