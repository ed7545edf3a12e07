// Writers into growing memory: a plain seekable one and one that frames every
// flush as a record with a 4-byte big-endian length.
#include <climits>
#include <cstring>

#include "container/bytestream.h"
#include "util/memory.h"

namespace {

constexpr int DYNAMIC_IO_BUFFER_SIZE = 1024;
constexpr int DYNAMIC_GROW_FAILED = -1234;

int grow(DynamicBuffer *d, int64_t need) {
    if (need <= d->capacity) return 0;
    int64_t capacity = d->capacity;
    if (capacity == 0) {
        capacity = need;
    } else {
        while (capacity < need) capacity += capacity / 2 + 1;
    }
    if (capacity > DYNAMIC_BUFFER_MAX_SIZE) capacity = DYNAMIC_BUFFER_MAX_SIZE;
    auto *data = static_cast<uint8_t *>(memory_realloc(d->data, static_cast<size_t>(capacity)));
    if (!data) return DYNAMIC_GROW_FAILED;
    d->data = data;
    d->capacity = static_cast<int32_t>(capacity);
    return 0;
}

// Copies at the write position; bytes skipped by a seek past the end read as 0.
int put(DynamicBuffer *d, const uint8_t *data, int size) {
    int64_t end = int64_t{d->position} + size;
    if (end > DYNAMIC_BUFFER_MAX_SIZE) return ResultCode::Failure;
    int r = grow(d, end);
    if (r < 0) return r;
    if (d->position > d->size) memset(d->data + d->size, 0, static_cast<size_t>(d->position - d->size));
    if (size > 0) memcpy(d->data + d->position, data, static_cast<size_t>(size));
    d->position = static_cast<int32_t>(end);
    if (d->position > d->size) d->size = d->position;
    return size;
}

int open_block(ByteStream *s, int io_size, ByteStreamWriter writer, ByteStreamSeeker seeker) {
    auto *d = static_cast<DynamicBuffer *>(memory_alloc_zeroed(sizeof(DynamicBuffer) + static_cast<size_t>(io_size)));
    if (!d) return ResultCode::Failure;
    d->io_buffer_size = io_size;
    const int r = bytestream_init(s, reinterpret_cast<uint8_t *>(d + 1), io_size, 1, d, nullptr, writer, seeker);
    if (r < 0) memory_free(d);
    return r < 0 ? r : 0;
}

bool is_dynamic(const ByteStream *s) {
    return s->backend && (s->writer == dynamic_buffer_write || s->writer == dynamic_buffer_write_packet);
}

}  // namespace

int dynamic_buffer_write(void *dynamic, const uint8_t *data, int size) {
    if (size < 0 || (size > 0 && !data)) return ResultCode::Invalid;
    return put(static_cast<DynamicBuffer *>(dynamic), data, size);
}

int dynamic_buffer_write_packet(void *dynamic, const uint8_t *data, int size) {
    auto *d = static_cast<DynamicBuffer *>(dynamic);
    if (size < 0 || (size > 0 && !data)) return ResultCode::Invalid;
    if (d->position >= 0x7ffffffc || d->position + 4 > DYNAMIC_BUFFER_MAX_SIZE) return ResultCode::Failure;
    // Refuse the whole record up front so that no length field is left without its bytes.
    if (int64_t{d->position} + 4 + size > DYNAMIC_BUFFER_MAX_SIZE) return ResultCode::Failure;
    const uint8_t field[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    int r = put(d, field, 4);
    if (r < 0) return r;
    r = put(d, data, size);
    return r < 0 ? r : size;
}

// Whence 0x10000 reports the collected size without moving; any whence other
// than 1, 2 and that takes the offset as it is.
int64_t dynamic_buffer_seek(void *dynamic, int64_t offset, int whence) {
    auto *d = static_cast<DynamicBuffer *>(dynamic);
    if (whence == PROTOCOL_SEEK_SIZE) return d->size;
    int64_t target = offset;
    if (whence == 1 && __builtin_add_overflow(offset, int64_t{d->position}, &target)) return ResultCode::Failure;
    if (whence == 2 && __builtin_add_overflow(offset, int64_t{d->size}, &target)) return ResultCode::Failure;
    if (target < 0 || target > INT32_MAX) return ResultCode::Failure;
    d->position = static_cast<int32_t>(target);
    return 0;
}

int bytestream_open_dynamic(ByteStream *s) {
    if (!s) return ResultCode::Failure;
    return open_block(s, DYNAMIC_IO_BUFFER_SIZE, dynamic_buffer_write, dynamic_buffer_seek);
}

int bytestream_open_dynamic_packets(ByteStream *s, int packet_size) {
    if (!s || packet_size <= 0) return ResultCode::Failure;
    if (packet_size > DYNAMIC_BUFFER_MAX_SIZE - static_cast<int>(sizeof(DynamicBuffer))) return ResultCode::Failure;
    int r = open_block(s, packet_size, dynamic_buffer_write_packet, nullptr);
    if (r == 0) s->max_write_size = packet_size;
    return r;
}

int bytestream_close_dynamic(ByteStream *s, uint8_t **data) {
    if (data) *data = nullptr;
    if (!s || !is_dynamic(s)) return ResultCode::Invalid;
    // One final flush of everything up to the high-water mark, also when a
    // seek moved the cursor back (one record in packet mode).
    if (s->write_end > s->cursor) s->cursor = s->write_end;
    bytestream_flush(s);
    auto *d = static_cast<DynamicBuffer *>(s->backend);
    int result;
    if (s->error < 0) {
        result = s->error;
        memory_free(d->data);
    } else {
        result = d->size;
        if (data)
            *data = d->data;
        else
            memory_free(d->data);
    }
    memory_free(d);
    memset(s, 0, sizeof *s);
    return result;
}
