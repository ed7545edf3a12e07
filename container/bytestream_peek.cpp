#include "container/bytestream_peek.h"

#include <cstring>

#include "util/memory.h"

namespace {

// Only a handle stream's buffer was allocated here and may be reallocated.
bool owns_buffer(const ByteStream *s) { return s->backend && s->reader == bytestream_forward_read && !s->writing; }

// Moves the unread bytes to the start of the buffer, so that the room behind
// them is as large as it can be. The checksum sees the dropped bytes first.
void compact(ByteStream *s) {
    if (s->cursor == s->buffer) return;
    if (s->checksum_update && s->cursor > s->checksum_start)
        s->checksum =
            s->checksum_update(s->checksum, s->checksum_start, static_cast<unsigned>(s->cursor - s->checksum_start));
    size_t held = static_cast<size_t>(s->limit - s->cursor);
    memmove(s->buffer, s->cursor, held);
    s->cursor = s->buffer;
    s->limit = s->buffer + held;
    s->checksum_start = s->buffer;
}

int grow(ByteStream *s, int size) {
    ptrdiff_t cursor = s->cursor - s->buffer;
    ptrdiff_t limit = s->limit - s->buffer;
    ptrdiff_t checksum = s->checksum_start ? s->checksum_start - s->buffer : 0;
    auto *buffer = static_cast<uint8_t *>(memory_realloc(s->buffer, static_cast<size_t>(size)));
    if (!buffer) return ResultCode::NoMemory;
    s->buffer = buffer;
    s->buffer_size = size;
    s->cursor = buffer + cursor;
    s->limit = buffer + limit;
    s->write_end = buffer;
    if (s->checksum_start) s->checksum_start = buffer + checksum;
    return 0;
}

}  // namespace

int bytestream_peek(ByteStream *s, int size, const uint8_t **data) {
    if (!s || s->writing || size < 0) return ResultCode::Invalid;
    int held = static_cast<int>(s->limit - s->cursor);
    if (held < size && !s->at_end && s->reader) {
        if (size > s->buffer_size) {
            if (owns_buffer(s)) {
                compact(s);
                int r = grow(s, size);
                if (r < 0) return r;
            } else {
                size = s->buffer_size;
            }
        }
        if (s->buffer + s->buffer_size - s->limit < size - held) compact(s);
        // Like a refill, each read asks for all the room there is.
        while (held < size && !s->at_end) {
            int room = static_cast<int>(s->buffer + s->buffer_size - s->limit);
            int n = s->reader(s->backend, s->limit, room);
            if (n > room) n = ResultCode::Io;  // a backend that claims more than it was given
            if (n <= 0) {
                // The end counts once the bytes before it are consumed, as after
                // a refill: readers take the flag for "nothing more to read".
                if (n < 0 || held == 0) s->at_end = 1;
                if (n < 0 && s->error == 0) s->error = n;
                break;
            }
            s->limit += n;
            s->position += n;
            held += n;
        }
    }
    if (data) *data = s->cursor;
    return held < size ? held : size;
}
