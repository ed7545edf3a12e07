/*
 * Keeps a stream's seek index as one growable array sorted by timestamp, and looks rows up in it
 * by bisection. Insertion finds the slot, shifts later rows and writes the new one. Lookup relies
 * on that order and on timestamps being unique.
 */
#include <cstring>

#include "codec/picture_pool.h"
#include "container/seek.h"

int seek_index_add(ContainerStream *st, int64_t position, int64_t timestamp, int size, int distance, int flags) {
    const int32_t count = st->seek_index_count;
    if (count < 0 || count + 1 > SEEK_INDEX_MAX_ROWS) return -1;
    // A row without a time cannot be ordered; a size the row cannot hold
    // would come back as another size.
    if (timestamp == TIMESTAMP_NONE || size < 0 || size > SEEK_INDEX_MAX_ENTRY_SIZE) return -1;

    const uint32_t needed = static_cast<uint32_t>(count + 1) * sizeof(SeekIndexEntry);
    // Growth may return another address, so it is stored before any row pointer is taken.
    void *grown = buffer_grow(st->seek_index, &st->seek_index_capacity, needed);
    if (!grown) return -1;
    st->seek_index = static_cast<SeekIndexEntry *>(grown);
    SeekIndexEntry *rows = st->seek_index;

    // First row whose timestamp is at or above the new one.
    int32_t lo = 0, hi = count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (rows[mid].timestamp >= timestamp)
            hi = mid;
        else
            lo = mid + 1;
    }
    const int32_t i = lo;
    SeekIndexEntry *row = &rows[i];
    // Tested first: here row points past the last used row, whose timestamp must not be read.
    if (i == count) {
        st->seek_index_count = count + 1;
    } else if (row->timestamp != timestamp) {
        std::memmove(row + 1, row, static_cast<size_t>(count - i) * sizeof(SeekIndexEntry));
        st->seek_index_count = count + 1;
    } else if (row->position == position && row->key_distance > distance) {
        distance = row->key_distance;
    }
    row->position = position;
    row->timestamp = timestamp;
    row->key_distance = distance;
    row->flags = static_cast<uint32_t>(flags) & 3u;
    row->size = static_cast<uint32_t>(size);
    return i;
}

int seek_index_search(const ContainerStream *st, int64_t timestamp, int flags) {
    const int32_t count = st->seek_index_count;
    const SeekIndexEntry *rows = st->seek_index;
    if (count <= 0 || !rows) return -1;

    // Both bounds lie outside the rows. With timestamps 10, 20, 30, target 25 ends at lo 1, hi 2;
    // target 20 sets both to 1, so either direction finds the exact match.
    int32_t lo = -1, hi = count;
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) >> 1;
        if (rows[mid].timestamp >= timestamp) hi = mid;
        if (rows[mid].timestamp <= timestamp) lo = mid;
    }
    const bool backward = (flags & SeekFlag::Backward) != 0;
    int32_t i = backward ? lo : hi;
    if (!(flags & SeekFlag::Any)) {
        while (i >= 0 && i < count && !(rows[i].flags & PacketFlag::Key)) i += backward ? -1 : 1;
    }
    // A backward walk that runs out already holds -1.
    return i == count ? -1 : i;
}
