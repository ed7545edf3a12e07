// Buffered reader and writer over a protocol handle, a caller's memory or
// growing memory, with integer readers and writers of every width and order.
#pragma once

#include <cstdint>

#include "util/common.h"

struct ByteStream {
    uint8_t *buffer;
    int32_t buffer_size;
    uint8_t *cursor;
    uint8_t *limit;   // end of valid bytes (reader) or of the buffer (writer)
    void *backend;
    int (*reader)(void *backend, uint8_t *buffer, int size);
    int (*writer)(void *backend, const uint8_t *buffer, int size);
    int64_t (*seeker)(void *backend, int64_t offset, int whence);
    int64_t position; // file position of limit (reader) or of buffer (writer)
    int32_t flush_needed;
    int32_t at_end;
    int32_t writing;
    int32_t streamed;
    int32_t max_write_size;
    uint32_t checksum;
    uint8_t *checksum_start;
    uint32_t (*checksum_update)(uint32_t checksum, const uint8_t *data, unsigned size);
    int32_t error;
};
