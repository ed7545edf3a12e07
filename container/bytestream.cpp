// Buffered byte streams: set-up, refill and flush, seeking, checksums, and
// the readers and writers of every width and byte order.
#include "container/bytestream.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/memory.h"

namespace {

// Forward seeks of a streamed reader up to this far past the buffer are served
// by reading instead of asking the backend.
constexpr int64_t STREAMED_SEEK_READ_AHEAD = 65536;

void keep_error(ByteStream *s, int result) {
    if (result < 0 && s->error == 0) s->error = result;
}

// Feeds the checksum the bytes from checksum_start up to end (nothing when the
// cursor has been moved back behind the start).
void feed_checksum(ByteStream *s, const uint8_t *end) {
    if (s->checksum_update && end > s->checksum_start)
        s->checksum =
            s->checksum_update(s->checksum, s->checksum_start, static_cast<unsigned>(end - s->checksum_start));
}

void refill(ByteStream *s) {
    if (s->at_end) return;
    if (s->checksum_update) {
        feed_checksum(s, s->limit);
        s->checksum_start = s->buffer;
    }
    int n = s->reader ? s->reader(s->backend, s->buffer, s->buffer_size) : 0;
    if (n > s->buffer_size) n = ResultCode::Io;  // a backend that claims more than it was given
    if (n <= 0) {
        s->at_end = 1;
        keep_error(s, n);
        return;
    }
    s->position += n;
    s->cursor = s->buffer;
    s->limit = s->buffer + n;
}

// Hands the buffered bytes of a writer to the backend and empties the buffer.
// Everything up to the high-water mark goes out, also when a seek moved the
// cursor back. With keep_position the stream's position stays at the cursor:
// the backend is sought back when it can seek; when it cannot, only the bytes
// before the cursor are written and the rest stays buffered for later.
int flush_writer(ByteStream *s, bool keep_position) {
    uint8_t *end = std::max(s->cursor, s->write_end);
    uint8_t *upto = end;
    if (keep_position && s->cursor < end && !s->seeker) upto = s->cursor;
    int count = static_cast<int>(upto - s->buffer);
    if (count > 0 && s->writer && s->error == 0) {
        int written = s->writer(s->backend, s->buffer, count);
        if (written >= 0 && written != count) written = ResultCode::Io;
        keep_error(s, written);
    }
    if (s->checksum_update) {
        feed_checksum(s, upto);
        s->checksum_start = s->checksum_start > upto ? s->buffer + (s->checksum_start - upto) : s->buffer;
    }
    int64_t logical = s->position + (s->cursor - s->buffer);
    s->position += count;
    if (upto < end) {
        size_t tail = static_cast<size_t>(end - upto);
        memmove(s->buffer, upto, tail);
        s->cursor = s->buffer;
        s->write_end = s->buffer + tail;
        return count;
    }
    s->cursor = s->buffer;
    s->write_end = s->buffer;
    if (keep_position && logical < s->position) {
        if (s->error == 0) {
            int64_t r = s->seeker(s->backend, logical, 0);
            if (r < 0) {
                s->error = static_cast<int>(r);
                return count;
            }
        }
        s->position = logical;
    }
    return count;
}

}  // namespace

// A writer whose buffer has no room at all (capacity 0) drops the bytes.
void bytestream_write_slow(ByteStream *s, const uint8_t *data, int size) {
    if (size <= 0 || !data) return;
    // A backend that takes writes of any size gets a large block in one call
    // straight from the caller's memory, after the buffer is topped up and
    // flushed: a picture costs two writes instead of one per buffer's worth.
    if (s->writing && s->writer && s->max_write_size <= 0 && !s->checksum_update && s->buffer_size > 0 &&
        size >= s->buffer_size) {
        if (s->cursor > s->buffer || s->write_end > s->buffer) {
            int n = static_cast<int>(s->limit - s->cursor);
            memcpy(s->cursor, data, static_cast<size_t>(n));
            s->cursor += n;
            data += n;
            size -= n;
            flush_writer(s, false);
        }
        if (size >= s->buffer_size) {
            if (s->error == 0) {
                int written = s->writer(s->backend, data, size);
                if (written >= 0 && written != size) written = ResultCode::Io;
                keep_error(s, written);
            }
            s->position += size;
            return;
        }
    }
    // Whole buffers' worth into an empty buffer go out straight from the
    // caller's memory: the same writes a flush of each full buffer would make.
    if (s->writing && s->cursor == s->buffer && s->write_end <= s->buffer && !s->checksum_update &&
        s->buffer_size > 0) {
        while (size >= s->buffer_size) {
            if (s->writer && s->error == 0) {
                int written = s->writer(s->backend, data, s->buffer_size);
                if (written >= 0 && written != s->buffer_size) written = ResultCode::Io;
                keep_error(s, written);
            }
            s->position += s->buffer_size;
            data += s->buffer_size;
            size -= s->buffer_size;
        }
    }
    while (size > 0) {
        if (s->cursor >= s->limit) {
            if (s->limit == s->buffer || !s->writing) {
                s->position += size;
                return;
            }
            flush_writer(s, false);
            continue;
        }
        int n = std::min(size, static_cast<int>(s->limit - s->cursor));
        memcpy(s->cursor, data, static_cast<size_t>(n));
        s->cursor += n;
        data += n;
        size -= n;
        if (s->cursor >= s->limit) flush_writer(s, false);
    }
}

namespace {

inline int buffered(const ByteStream *s) { return static_cast<int>(s->limit - s->cursor); }

bool is_handle_stream(const ByteStream *s) {
    return s->backend && (s->reader == bytestream_forward_read || s->writer == bytestream_forward_write);
}

}  // namespace

// ---------------------------------------------------------------- set-up

int bytestream_init(ByteStream *s, uint8_t *buffer, int size, int writing, void *backend, ByteStreamReader reader,
                    ByteStreamWriter writer, ByteStreamSeeker seeker) {
    if (!s) return ResultCode::Invalid;
    if (size < 0 || (size > 0 && !buffer)) return ResultCode::Invalid;
    memset(s, 0, sizeof *s);
    s->buffer = buffer;
    s->buffer_size = size;
    s->cursor = buffer;
    s->write_end = buffer;
    s->writing = writing ? 1 : 0;
    s->backend = backend;
    s->reader = reader;
    s->writer = writer;
    s->seeker = seeker;
    if (s->writing) {
        s->limit = buffer + size;
    } else if (!reader) {
        s->limit = buffer + size;
        s->position = size;
    } else {
        s->limit = buffer;
    }
    return 0;
}

int bytestream_init_memory(ByteStream *s, uint8_t *buffer, int size, int flags) {
    return bytestream_init(s, buffer, size, (flags & 3) != 0, nullptr, nullptr, nullptr, nullptr);
}

int bytestream_forward_read(void *handle, uint8_t *buffer, int size) {
    return protocol_handle_read(static_cast<ProtocolHandle *>(handle), buffer, size);
}

int bytestream_forward_write(void *handle, const uint8_t *buffer, int size) {
    return protocol_handle_write(static_cast<ProtocolHandle *>(handle), buffer, size);
}

int64_t bytestream_forward_seek(void *handle, int64_t offset, int whence) {
    return protocol_handle_seek(static_cast<ProtocolHandle *>(handle), offset, whence);
}

int bytestream_wrap_handle(ByteStream *s, ProtocolHandle *handle) {
    if (!s || !handle) return ResultCode::Invalid;
    int size = handle->max_write_size > 0 ? handle->max_write_size : BYTESTREAM_DEFAULT_BUFFER_SIZE;
    auto *buffer = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(size)));
    if (!buffer) return ResultCode::NoMemory;
    const int r = bytestream_init(s, buffer, size, (handle->flags & 3) != 0, handle, bytestream_forward_read,
                                  bytestream_forward_write, bytestream_forward_seek);
    if (r < 0) {
        memory_free(buffer);
        return r;
    }
    s->streamed = handle->streamed;
    s->max_write_size = handle->max_write_size;
    return 0;
}

int bytestream_open_url(ByteStream *s, const char *url, int flags) {
    if (!s) return ResultCode::Invalid;
    ProtocolHandle *handle = nullptr;
    int r = protocol_handle_open(&handle, url, flags);
    if (r < 0) return r;
    r = bytestream_wrap_handle(s, handle);
    if (r < 0) protocol_handle_close(handle);
    return r;
}

int bytestream_set_buffer_size(ByteStream *s, int size) {
    // Only a handle stream's buffer is ours to replace and free.
    if (!s || size <= 0 || !is_handle_stream(s)) return ResultCode::Invalid;
    // Unread bytes of a reader move along; dropping them would skip input.
    int unread = s->writing ? 0 : buffered(s);
    if (unread > size) return ResultCode::Invalid;
    auto *buffer = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(size)));
    if (!buffer) return ResultCode::NoMemory;
    if (s->writing) {
        flush_writer(s, true);
        // A backend that cannot seek may keep bytes behind the cursor.
        int tail = static_cast<int>(s->write_end - s->buffer);
        if (tail > size) {
            flush_writer(s, false);
            tail = 0;
        }
        memcpy(buffer, s->buffer, static_cast<size_t>(tail));
        s->write_end = buffer + tail;
    } else {
        feed_checksum(s, s->cursor);
        memcpy(buffer, s->cursor, static_cast<size_t>(unread));
        s->write_end = buffer;
    }
    memory_free(s->buffer);
    s->buffer = buffer;
    s->buffer_size = size;
    s->cursor = buffer;
    s->checksum_start = buffer;
    s->limit = s->writing ? buffer + size : buffer + unread;
    return 0;
}

int bytestream_close(ByteStream *s) {
    if (!s) return 0;
    if (s->backend && (s->writer == dynamic_buffer_write || s->writer == dynamic_buffer_write_packet)) {
        // Growing memory nobody asked for: released rather than leaked.
        int r = bytestream_close_dynamic(s, nullptr);
        return r < 0 ? r : 0;
    }
    int write_error = 0;
    if (s->writing) {
        flush_writer(s, false);
        write_error = s->error;
    }
    ProtocolHandle *handle = is_handle_stream(s) ? static_cast<ProtocolHandle *>(s->backend) : nullptr;
    // Only the buffer of a handle stream is ours; memory streams use the caller's.
    if (handle) memory_free(s->buffer);
    memset(s, 0, sizeof *s);
    int r = handle ? protocol_handle_close(handle) : 0;
    return write_error < 0 ? write_error : r;
}

// ---------------------------------------------------------------- queries

int bytestream_is_at_end(ByteStream *s) { return s->at_end; }
int bytestream_get_error(ByteStream *s) { return s->error; }
void *bytestream_get_backend(ByteStream *s) { return s->backend; }
int bytestream_get_max_write_size(ByteStream *s) { return s->max_write_size; }
int64_t bytestream_tell(ByteStream *s) { return bytestream_seek(s, 0, 1); }
int64_t bytestream_skip(ByteStream *s, int64_t count) { return bytestream_seek(s, count, 1); }

int64_t bytestream_get_size(ByteStream *s) {
    if (!s->seeker) return ResultCode::NotSeekable;
    int64_t size = s->seeker(s->backend, 0, PROTOCOL_SEEK_SIZE);
    if (size >= 0) return size;
    int64_t end = s->seeker(s->backend, -1, 2);
    if (end < 0) return end;
    int64_t back = s->seeker(s->backend, s->position, 0);
    if (back < 0) {
        // The backend now stands elsewhere than the stream believes.
        keep_error(s, static_cast<int>(back));
        return back;
    }
    return end + 1;
}

// A seek that lands inside the buffer only moves the cursor. A streamed
// reader serves a short forward seek by reading; when its input ends before
// the target, the cursor stays at the end of the data and the seek fails (the
// stored error, else ResultCode::Io). A writer seeking inside its buffer keeps
// every byte written so far and never lands beyond them (which would expose
// stale buffer bytes); anything else flushes and asks the backend.
int64_t bytestream_seek(ByteStream *s, int64_t offset, int whence) {
    if (whence != 0 && whence != 1) return ResultCode::Invalid;
    int64_t filled = s->writing ? 0 : s->limit - s->buffer;
    int64_t base = s->position - filled;
    int64_t target = offset;
    if (whence == 1) {
        int64_t current = base + (s->cursor - s->buffer);
        if (offset == 0) return current;
        if (__builtin_add_overflow(current, offset, &target)) return ResultCode::Invalid;
    }
    if (target < 0) return ResultCode::Invalid;
    int64_t relative;
    if (__builtin_sub_overflow(target, base, &relative)) return ResultCode::Invalid;

    if (s->writing) {
        if (s->cursor > s->write_end) s->write_end = s->cursor;
        if (!s->flush_needed && relative >= 0 && relative <= s->write_end - s->buffer &&
            relative < s->limit - s->buffer) {
            s->cursor = s->buffer + relative;
            s->at_end = 0;
            return target;
        }
    } else {
        if (!s->flush_needed && relative >= 0 && relative < filled) {
            s->cursor = s->buffer + relative;
            s->at_end = 0;
            return target;
        }
        if (s->streamed && relative >= 0 && relative < filled + STREAMED_SEEK_READ_AHEAD) {
            while (s->position < target && !s->at_end) refill(s);
            if (s->position < target) {
                s->cursor = s->limit;
                return s->error < 0 ? s->error : ResultCode::Io;
            }
            s->cursor = s->limit - (s->position - target);
            s->at_end = 0;
            return target;
        }
    }

    // A reader over memory holds all its data: its end is a place to stand,
    // and a seek it cannot serve keeps its buffer.
    if (!s->writing && !s->seeker && !s->streamed) {
        if (relative != filled) return ResultCode::NotSeekable;
        s->cursor = s->limit;
        s->at_end = 0;
        return target;
    }
    // A pipe that cannot seek keeps its place and its buffer: the caller may
    // read on from where it was.
    if (!s->writing && !s->seeker && s->streamed) return ResultCode::NotSeekable;
    if (s->writing) {
        flush_writer(s, false);
        s->flush_needed = 1;
    } else {
        if (s->checksum_update) {
            feed_checksum(s, s->cursor);
            s->checksum_start = s->buffer;
        }
        s->limit = s->buffer;
    }
    s->cursor = s->buffer;
    if (!s->seeker) return ResultCode::NotSeekable;
    int64_t r = s->seeker(s->backend, target, 0);
    if (r < 0) return r;
    s->position = target;
    s->at_end = 0;
    return target;
}

// ---------------------------------------------------------------- checksums

void bytestream_start_checksum(ByteStream *s, ByteStreamChecksum update, uint32_t initial) {
    s->checksum_update = update;
    if (update) {
        s->checksum = initial;
        s->checksum_start = s->cursor;
    }
}

uint32_t bytestream_end_checksum(ByteStream *s) {
    feed_checksum(s, s->cursor);
    s->checksum_update = nullptr;
    return s->checksum;
}

// ---------------------------------------------------------------- reading

int bytestream_read_u8_slow(ByteStream *s) {
    if (s->cursor >= s->limit) refill(s);
    if (s->cursor < s->limit) return *s->cursor++;
    return 0;
}

int bytestream_read_u8_or_eof(ByteStream *s) {
    if (s->cursor >= s->limit) refill(s);
    if (s->cursor < s->limit) return *s->cursor++;
    return -1;
}

unsigned bytestream_read_u16le_slow(ByteStream *s) {
    if (buffered(s) >= 2) {
        const uint8_t *p = s->cursor;
        s->cursor += 2;
        return p[0] | (unsigned)p[1] << 8;
    }
    unsigned v = bytestream_read_u8(s);
    v |= (unsigned)bytestream_read_u8(s) << 8;
    return v;
}

unsigned bytestream_read_u16be_slow(ByteStream *s) {
    if (buffered(s) >= 2) {
        const uint8_t *p = s->cursor;
        s->cursor += 2;
        return (unsigned)p[0] << 8 | p[1];
    }
    unsigned v = (unsigned)bytestream_read_u8(s) << 8;
    v |= bytestream_read_u8(s);
    return v;
}

unsigned bytestream_read_u24le(ByteStream *s) {
    if (buffered(s) >= 3) {
        const uint8_t *p = s->cursor;
        s->cursor += 3;
        return p[0] | (unsigned)p[1] << 8 | (unsigned)p[2] << 16;
    }
    unsigned v = bytestream_read_u16le(s);
    v |= (unsigned)bytestream_read_u8(s) << 16;
    return v;
}

unsigned bytestream_read_u24be(ByteStream *s) {
    if (buffered(s) >= 3) {
        const uint8_t *p = s->cursor;
        s->cursor += 3;
        return (unsigned)p[0] << 16 | (unsigned)p[1] << 8 | p[2];
    }
    unsigned v = bytestream_read_u16be(s) << 8;
    v |= bytestream_read_u8(s);
    return v;
}

uint32_t bytestream_read_u32le_slow(ByteStream *s) {
    if (buffered(s) >= 4) {
        const uint8_t *p = s->cursor;
        s->cursor += 4;
        return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    }
    uint32_t v = bytestream_read_u16le(s);
    v |= (uint32_t)bytestream_read_u16le(s) << 16;
    return v;
}

uint32_t bytestream_read_u32be_slow(ByteStream *s) {
    if (buffered(s) >= 4) {
        const uint8_t *p = s->cursor;
        s->cursor += 4;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
    uint32_t v = (uint32_t)bytestream_read_u16be(s) << 16;
    v |= bytestream_read_u16be(s);
    return v;
}

uint64_t bytestream_read_u64le(ByteStream *s) {
    uint64_t v = bytestream_read_u32le(s);
    v |= (uint64_t)bytestream_read_u32le(s) << 32;
    return v;
}

uint64_t bytestream_read_u64be(ByteStream *s) {
    uint64_t v = (uint64_t)bytestream_read_u32be(s) << 32;
    v |= bytestream_read_u32be(s);
    return v;
}

int bytestream_read_bytes(ByteStream *s, uint8_t *destination, int size) {
    if (size < 1 || !destination) return 0;
    int total = 0;
    while (size > 0) {
        int n = std::min(size, buffered(s));
        if (n > 0) {
            memcpy(destination, s->cursor, static_cast<size_t>(n));
            s->cursor += n;
            destination += n;
            size -= n;
            total += n;
            continue;
        }
        if (s->at_end) break;
        if (size >= s->buffer_size && !s->checksum_update) {
            // Large read into an empty buffer: straight into the destination
            // (from a buffer's worth on, which asks the backend for no less
            // than a refill would).
            int r = s->reader ? s->reader(s->backend, destination, size) : 0;
            if (r > size) r = ResultCode::Io;
            if (r <= 0) {
                s->at_end = 1;
                keep_error(s, r);
                break;
            }
            s->position += r;
            s->cursor = s->limit = s->buffer;
            destination += r;
            size -= r;
            total += r;
        } else {
            refill(s);
            if (s->cursor >= s->limit) break;
        }
    }
    return total;
}

int bytestream_read_partial(ByteStream *s, uint8_t *destination, int size) {
    if (size < 0 || (size > 0 && !destination)) return -1;
    if (s->cursor >= s->limit && !s->at_end) refill(s);
    int n = std::min(size, buffered(s));
    if (n > 0) {
        memcpy(destination, s->cursor, static_cast<size_t>(n));
        s->cursor += n;
    }
    return n;
}

void bytestream_read_string(ByteStream *s, char *buffer, int size) {
    if (!buffer) size = 0;
    int kept = 0;
    for (;;) {
        int c = bytestream_read_u8_or_eof(s);
        if (c <= 0) break;
        if (kept < size - 1) buffer[kept++] = static_cast<char>(c);
    }
    if (size > 0) buffer[kept] = '\0';
}

char *bytestream_read_line(ByteStream *s, char *buffer, int size) {
    if (!buffer) size = 0;
    int c = bytestream_read_u8_or_eof(s);
    if (c < 0) return nullptr;
    int kept = 0;
    while (c >= 0 && c != '\n') {
        if (kept < size - 1) buffer[kept++] = static_cast<char>(c);
        c = bytestream_read_u8_or_eof(s);
    }
    if (size > 0) buffer[kept] = '\0';
    return buffer;
}

// ---------------------------------------------------------------- writing

void bytestream_write_bytes(ByteStream *s, const uint8_t *data, int size) {
    if (size <= 0 || !data) return;
    if (size < buffered(s)) {
        memcpy(s->cursor, data, static_cast<size_t>(size));
        s->cursor += size;
        return;
    }
    bytestream_write_slow(s, data, size);
}

void bytestream_write_rows(ByteStream *s, const uint8_t *first, ptrdiff_t pitch, int width, int rows) {
    if (width <= 0 || rows <= 0 || !first) return;
    const int64_t total = int64_t{width} * rows;
    // A whole picture goes to the file in gathered writes from the caller's
    // memory instead of through the buffer; a stream whose cursor was moved
    // back, or that checksums or sizes its writes, takes the rows one by one.
    if (s->writing && s->writer == bytestream_forward_write && s->backend && !s->checksum_update &&
        s->max_write_size <= 0 && s->buffer_size > 0 && total >= s->buffer_size && s->write_end <= s->cursor &&
        s->error == 0) {
        if (s->cursor > s->buffer) flush_writer(s, false);
        if (s->error == 0) {
            const int64_t written =
                protocol_handle_write_rows(static_cast<ProtocolHandle *>(s->backend), first, pitch, width, rows);
            if (written != ResultCode::NotSupported) {
                keep_error(s, written < 0 ? static_cast<int>(written) : written != total ? int{ResultCode::Io} : 0);
                s->position += total;
                return;
            }
        }
    }
    for (int r = 0; r < rows; r++) bytestream_write_bytes(s, first + r * pitch, width);
}

namespace {

template <int N>
inline void write_small(ByteStream *s, const uint8_t (&bytes)[N]) {
    if (buffered(s) > N) {
        memcpy(s->cursor, bytes, N);
        s->cursor += N;
        return;
    }
    bytestream_write_slow(s, bytes, N);
}

}  // namespace

void bytestream_write_u24le(ByteStream *s, unsigned v) {
    const uint8_t b[3] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
    write_small(s, b);
}

void bytestream_write_u24be(ByteStream *s, unsigned v) {
    const uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    write_small(s, b);
}

void bytestream_write_u64le(ByteStream *s, uint64_t v) {
    bytestream_write_u32le(s, static_cast<uint32_t>(v));
    bytestream_write_u32le(s, static_cast<uint32_t>(v >> 32));
}

void bytestream_write_u64be(ByteStream *s, uint64_t v) {
    bytestream_write_u32be(s, static_cast<uint32_t>(v >> 32));
    bytestream_write_u32be(s, static_cast<uint32_t>(v));
}

void bytestream_write_chars(ByteStream *s, const char *text) {
    if (!text) return;
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(text), static_cast<int>(strnlen(text, 0x7fffffff)));
}

void bytestream_write_string(ByteStream *s, const char *text) {
    if (text) bytestream_write_chars(s, text);
    bytestream_write_u8(s, 0);
}

int bytestream_printf(ByteStream *s, const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    int r = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (r > 0)
        bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(text),
                               std::min(r, static_cast<int>(sizeof text) - 1));
    return r;
}

int bytestream_flush(ByteStream *s) {
    // A reader has nothing to hand over.
    int n = s->writing ? flush_writer(s, true) : 0;
    s->flush_needed = 0;
    return n;
}

int bytestream_flush_buffer(ByteStream *s) { return bytestream_flush(s); }
