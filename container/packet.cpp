#include <cstring>

#include "container/bytestream.h"
#include "container/container.h"
#include "util/memory.h"

void packet_init(Packet *packet) {
    packet->pts = TIMESTAMP_NONE;
    packet->dts = TIMESTAMP_NONE;
    packet->byte_position = -1;
    packet->duration = 0;
    packet->flags = 0;
    packet->stream_number = 0;
    packet->release = packet_release_borrowed;
}

void packet_release_borrowed(Packet *packet) {
    packet->payload = nullptr;
    packet->payload_size = 0;
}

void packet_free_payload(Packet *packet) {
    memory_free(packet->payload);
    packet->payload = nullptr;
    packet->payload_size = 0;
}

void packet_release(Packet *packet) {
    if (packet && packet->release) packet->release(packet);
}

// size bytes followed by the zeroed padding; null when the size is refused
// or memory fails.
static uint8_t *alloc_padded(int size) {
    uint64_t total = static_cast<uint64_t>(size) + PACKET_PADDING_SIZE;
    if (total > UINT32_MAX) return nullptr;
    uint8_t *data = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(total)));
    if (data) std::memset(data + size, 0, PACKET_PADDING_SIZE);
    return data;
}

int packet_alloc_payload(Packet *packet, int size) {
    if (size < 0) return ResultCode::Invalid;
    uint8_t *data = alloc_padded(size);
    if (!data) return ResultCode::NoMemory;
    packet_init(packet);
    packet->payload = data;
    packet->payload_size = size;
    packet->release = packet_free_payload;
    return 0;
}

int packet_make_payload_owned(Packet *packet) {
    if (packet->release == packet_free_payload) return 0;
    int size = packet->payload_size;
    if (size < 0 || (size > 0 && !packet->payload)) return ResultCode::Invalid;
    uint8_t *data = alloc_padded(size);
    if (!data) return ResultCode::NoMemory;
    if (size > 0) std::memcpy(data, packet->payload, static_cast<size_t>(size));
    // The old payload stays with whoever lent it.
    packet->payload = data;
    packet->release = packet_free_payload;
    return 0;
}

// Sizes come from files: the payload grows with the bytes that actually
// arrive, so a size far beyond the input costs no more memory than the input.
static constexpr int PACKET_READ_STEP = 1 << 20;

int packet_read_from_bytestream(ByteStream *stream, Packet *packet, int size) {
    if (size < 0) return ResultCode::Invalid;
    int room = size < PACKET_READ_STEP ? size : PACKET_READ_STEP;
    // A large packet the input can hold whole is allocated at once: growing
    // it step by step copies it over again (a third of a raw-video copy).
    // Where the input's size is unknown, the steps still bound what a
    // damaged size can allocate.
    if (room < size) {
        const int64_t total = bytestream_get_size(stream);
        if (total > 0 && total - bytestream_tell(stream) >= size) room = size;
    }
    int result = packet_alloc_payload(packet, room);
    if (result < 0) return result;
    packet->byte_position = bytestream_tell(stream);
    int count = 0;
    for (;;) {
        int got = bytestream_read_bytes(stream, packet->payload + count, room - count);
        if (got > 0) count += got;
        if (count < room || room == size) {
            if (count == 0) {
                packet_release(packet);
                return got < 0 ? got : 0;
            }
            break;
        }
        const int grown = room > size / 2 ? size : room * 2;
        auto *data = static_cast<uint8_t *>(memory_realloc(packet->payload, size_t(grown) + PACKET_PADDING_SIZE));
        if (!data) {
            packet_release(packet);
            return ResultCode::NoMemory;
        }
        packet->payload = data;
        room = grown;
    }
    // A short read at the end of the input shrinks the packet; its padding
    // must follow the data actually read.
    packet->payload_size = count;
    std::memset(packet->payload + count, 0, PACKET_PADDING_SIZE);
    return count;
}

int packet_read_exact(ByteStream *stream, Packet *packet, int size) {
    if (size < 0) return ResultCode::Invalid;
    const int r = size ? packet_read_from_bytestream(stream, packet, size) : packet_alloc_payload(packet, 0);
    if (r == ResultCode::NoMemory) return r;
    if (r < 0 || r != size) {
        if (r > 0) packet_release(packet);
        return ResultCode::Io;
    }
    return 0;
}

int packet_prepend(Packet *packet, const uint8_t *data, int size) {
    if (size < 0 || packet->payload_size > INT32_MAX - PACKET_PADDING_SIZE - size) return ResultCode::Invalid;
    const int total = packet->payload_size + size;
    auto *grown = static_cast<uint8_t *>(memory_realloc(packet->payload, size_t(total) + PACKET_PADDING_SIZE));
    if (!grown) {
        packet_release(packet);
        return ResultCode::NoMemory;
    }
    std::memmove(grown + size, grown, size_t(packet->payload_size));
    std::memcpy(grown, data, size_t(size));
    std::memset(grown + total, 0, PACKET_PADDING_SIZE);
    packet->payload = grown;
    packet->payload_size = total;
    return 0;
}
