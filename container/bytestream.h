// Buffered reader and writer over a protocol handle, a caller's memory or
// growing memory, with integer readers and writers of every width and order.
#pragma once

#include <cstdint>

#include "container/protocol.h"
#include "util/common.h"

using ByteStreamReader = int (*)(void *backend, uint8_t *buffer, int size);
using ByteStreamWriter = int (*)(void *backend, const uint8_t *buffer, int size);
using ByteStreamSeeker = int64_t (*)(void *backend, int64_t offset, int whence);
using ByteStreamChecksum = uint32_t (*)(uint32_t checksum, const uint8_t *data, unsigned size);

struct ByteStream {
    uint8_t *buffer;
    int32_t buffer_size;
    uint8_t *cursor;
    uint8_t *limit;  // end of valid bytes (reader) or of the buffer (writer)
    void *backend;
    ByteStreamReader reader;
    ByteStreamWriter writer;
    ByteStreamSeeker seeker;
    int64_t position;  // file position of limit (reader) or of buffer (writer)
    int32_t flush_needed;
    int32_t at_end;
    int32_t writing;
    int32_t streamed;
    int32_t max_write_size;
    uint32_t checksum;
    uint8_t *checksum_start;
    ByteStreamChecksum checksum_update;
    int32_t error;
    // Writer only: highest point written in the buffer since the last flush.
    // The cursor may be moved back below it by a seek; the bytes up to here
    // still belong to the output. Kept lazily: the cursor may be above it.
    uint8_t *write_end;
};

// State behind a writer into growing memory; the ByteStream's buffer
// (io_buffer_size bytes) follows this header in the same block.
struct DynamicBuffer {
    int32_t position;
    int32_t size;      // highest position written
    int32_t capacity;  // bytes allocated at data
    uint8_t *data;
    int32_t io_buffer_size;
};

// Largest amount of memory a DynamicBuffer collects.
inline constexpr int32_t DYNAMIC_BUFFER_MAX_SIZE = 0x3fffffff;
// Buffer of a ByteStream over a protocol without a maximum write size.
inline constexpr int32_t BYTESTREAM_DEFAULT_BUFFER_SIZE = 32768;

// Set-up and tear-down.
[[nodiscard]] int bytestream_init(ByteStream *s, uint8_t *buffer, int size, int writing, void *backend,
                                  ByteStreamReader reader, ByteStreamWriter writer, ByteStreamSeeker seeker);
// A writer when flags bit 0 or bit 1 is set, else a reader of the whole buffer.
[[nodiscard]] int bytestream_init_memory(ByteStream *s, uint8_t *buffer, int size, int flags);
[[nodiscard]] int bytestream_open_url(ByteStream *s, const char *url, int flags);
int bytestream_wrap_handle(ByteStream *s, ProtocolHandle *handle);
// Handle streams only (-22 otherwise). A writer's bytes are flushed first and a
// reader's unread bytes move into the new buffer (-22 when they do not fit).
int bytestream_set_buffer_size(ByteStream *s, int size);
// Flushes a writer, frees the buffer, clears the record and closes the handle.
// Returns the first write error, else the result of closing the handle. A
// stream over a caller's memory keeps its buffer; growing memory is freed.
int bytestream_close(ByteStream *s);

int bytestream_forward_read(void *handle, uint8_t *buffer, int size);
int bytestream_forward_write(void *handle, const uint8_t *buffer, int size);
int64_t bytestream_forward_seek(void *handle, int64_t offset, int whence);

// Growing memory.
[[nodiscard]] int bytestream_open_dynamic(ByteStream *s);
[[nodiscard]] int bytestream_open_dynamic_packets(ByteStream *s, int packet_size);
// Hands out the collected bytes (the caller frees them with memory_free) and
// returns their count. After a write error nothing is handed out (*data = null)
// and the error is returned.
int bytestream_close_dynamic(ByteStream *s, uint8_t **data);
int dynamic_buffer_write(void *dynamic, const uint8_t *data, int size);
int dynamic_buffer_write_packet(void *dynamic, const uint8_t *data, int size);
int64_t dynamic_buffer_seek(void *dynamic, int64_t offset, int whence);

// Queries.
int bytestream_is_at_end(ByteStream *s);
int bytestream_get_error(ByteStream *s);
void *bytestream_get_backend(ByteStream *s);
int bytestream_get_max_write_size(ByteStream *s);
int64_t bytestream_tell(ByteStream *s);
int64_t bytestream_skip(ByteStream *s, int64_t count);
int64_t bytestream_get_size(ByteStream *s);
// whence 0 (from the start) or 1 (from the current position).
int64_t bytestream_seek(ByteStream *s, int64_t offset, int whence);

// Checksums over every byte read or written between start and end.
void bytestream_start_checksum(ByteStream *s, ByteStreamChecksum update, uint32_t initial);
uint32_t bytestream_end_checksum(ByteStream *s);

// Reading; missing bytes read as 0. The narrow readers are inline below.
int bytestream_read_u8_or_eof(ByteStream *s);  // -1 at the end
unsigned bytestream_read_u24be(ByteStream *s);
unsigned bytestream_read_u24le(ByteStream *s);
uint64_t bytestream_read_u64be(ByteStream *s);
uint64_t bytestream_read_u64le(ByteStream *s);
int bytestream_read_bytes(ByteStream *s, uint8_t *destination, int size);
int bytestream_read_partial(ByteStream *s, uint8_t *destination, int size);
// Consumes up to and including a zero byte; keeps at most size - 1 characters.
void bytestream_read_string(ByteStream *s, char *buffer, int size);
// Null when the input is already at its end.
char *bytestream_read_line(ByteStream *s, char *buffer, int size);

// Writing. The narrow writers are inline below.
void bytestream_write_u24be(ByteStream *s, unsigned value);
void bytestream_write_u24le(ByteStream *s, unsigned value);
void bytestream_write_u64be(ByteStream *s, uint64_t value);
void bytestream_write_u64le(ByteStream *s, uint64_t value);
void bytestream_write_bytes(ByteStream *s, const uint8_t *data, int size);
// rows rows of width bytes, pitch apart (may be negative), as if each were
// written in turn.
void bytestream_write_rows(ByteStream *s, const uint8_t *first, ptrdiff_t pitch, int width, int rows);
void bytestream_write_chars(ByteStream *s, const char *text);
void bytestream_write_string(ByteStream *s, const char *text);  // null: one zero byte
int bytestream_printf(ByteStream *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
int bytestream_flush(ByteStream *s);
int bytestream_flush_buffer(ByteStream *s);

// Narrow readers and writers work on the buffer in place and call out only at
// buffer boundaries, where the routines named *_slow take over.
int bytestream_read_u8_slow(ByteStream *s);
unsigned bytestream_read_u16be_slow(ByteStream *s);
unsigned bytestream_read_u16le_slow(ByteStream *s);
uint32_t bytestream_read_u32be_slow(ByteStream *s);
uint32_t bytestream_read_u32le_slow(ByteStream *s);
void bytestream_write_slow(ByteStream *s, const uint8_t *data, int size);

inline int bytestream_read_u8(ByteStream *s) {
    if (s->cursor < s->limit) return *s->cursor++;
    return bytestream_read_u8_slow(s);
}

inline unsigned bytestream_read_u16be(ByteStream *s) {
    if (s->limit - s->cursor < 2) return bytestream_read_u16be_slow(s);
    const uint8_t *p = s->cursor;
    s->cursor += 2;
    return unsigned{p[0]} << 8 | p[1];
}

inline unsigned bytestream_read_u16le(ByteStream *s) {
    if (s->limit - s->cursor < 2) return bytestream_read_u16le_slow(s);
    const uint8_t *p = s->cursor;
    s->cursor += 2;
    return p[0] | unsigned{p[1]} << 8;
}

inline uint32_t bytestream_read_u32be(ByteStream *s) {
    if (s->limit - s->cursor < 4) return bytestream_read_u32be_slow(s);
    const uint8_t *p = s->cursor;
    s->cursor += 4;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline uint32_t bytestream_read_u32le(ByteStream *s) {
    if (s->limit - s->cursor < 4) return bytestream_read_u32le_slow(s);
    const uint8_t *p = s->cursor;
    s->cursor += 4;
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The fast path leaves room behind the bytes, so a full buffer is always
// flushed by the slow path at once.
inline void bytestream_write_u8(ByteStream *s, unsigned value) {
    const uint8_t b[1] = {uint8_t(value)};
    if (s->limit - s->cursor > 1) {
        *s->cursor++ = b[0];
        return;
    }
    bytestream_write_slow(s, b, 1);
}

// Host-order value to bytes of the given order, built in a register: assembling
// bytes on the stack and storing them as a word stalls store forwarding.
inline uint32_t bytestream_order32(uint32_t v, bool big_endian) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return big_endian ? __builtin_bswap32(v) : v;
#else
    return big_endian ? v : __builtin_bswap32(v);
#endif
}

inline uint16_t bytestream_order16(uint16_t v, bool big_endian) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return big_endian ? __builtin_bswap16(v) : v;
#else
    return big_endian ? v : __builtin_bswap16(v);
#endif
}

inline void bytestream_write_u16be(ByteStream *s, unsigned value) {
    uint16_t v = bytestream_order16(uint16_t(value), true);
    if (s->limit - s->cursor > 2) {
        __builtin_memcpy(s->cursor, &v, 2);
        s->cursor += 2;
        return;
    }
    bytestream_write_slow(s, reinterpret_cast<const uint8_t *>(&v), 2);
}

inline void bytestream_write_u16le(ByteStream *s, unsigned value) {
    uint16_t v = bytestream_order16(uint16_t(value), false);
    if (s->limit - s->cursor > 2) {
        __builtin_memcpy(s->cursor, &v, 2);
        s->cursor += 2;
        return;
    }
    bytestream_write_slow(s, reinterpret_cast<const uint8_t *>(&v), 2);
}

inline void bytestream_write_u32be(ByteStream *s, uint32_t value) {
    uint32_t v = bytestream_order32(value, true);
    if (s->limit - s->cursor > 4) {
        __builtin_memcpy(s->cursor, &v, 4);
        s->cursor += 4;
        return;
    }
    bytestream_write_slow(s, reinterpret_cast<const uint8_t *>(&v), 4);
}

inline void bytestream_write_u32le(ByteStream *s, uint32_t value) {
    uint32_t v = bytestream_order32(value, false);
    if (s->limit - s->cursor > 4) {
        __builtin_memcpy(s->cursor, &v, 4);
        s->cursor += 4;
        return;
    }
    bytestream_write_slow(s, reinterpret_cast<const uint8_t *>(&v), 4);
}
