/*
 * Reads fixed-size chunks for a parser while recycling one payload buffer between reads. Ownership
 * moves in a circle: a read takes chunk_buffer out of the container and gives it to
 * pending_packet, noting it in chunk_lent. Releasing the parsed packet then puts it back. Other
 * packets and larger sizes take the ordinary allocating read.
 */
#include "container/chunk_read.h"

#include <cstring>

#include "container/bytestream.h"
#include "util/memory.h"

namespace {

// Larger chunks are not worth holding on to.
constexpr int CHUNK_BUFFER_MAX = 1 << 16;

}  // namespace

int container_read_chunk(Container *c, Packet *packet, int size) {
    if (packet != &c->pending_packet || size < 0 || size > CHUNK_BUFFER_MAX)
        return packet_read_from_bytestream(&c->byte_stream, packet, size);
    uint8_t *data = c->chunk_buffer;
    // The capacity leaves out the padding. A buffer that is too small is replaced, not resized, as
    // its old bytes are no longer needed.
    if (!data || c->chunk_capacity < size) {
        memory_free(data);
        c->chunk_buffer = nullptr;
        data = static_cast<uint8_t *>(memory_alloc(size_t(size) + PACKET_PADDING_SIZE));
        if (!data) return ResultCode::NoMemory;
        c->chunk_capacity = size;
    }
    // The packet owns the buffer from here on, as any read payload: wherever
    // it goes, its release frees it.
    c->chunk_buffer = nullptr;
    packet_init(packet);
    packet->payload = data;
    packet->release = packet_free_payload;
    packet->byte_position = bytestream_tell(&c->byte_stream);
    const int got = bytestream_read_bytes(&c->byte_stream, data, size);
    if (got <= 0) {
        packet_release(packet);
        return got < 0 ? got : 0;
    }
    packet->payload_size = got;
    // Zeroed from the count read, not from size: after a short read the reused buffer still holds
    // older bytes there.
    std::memset(data + got, 0, PACKET_PADDING_SIZE);
    c->chunk_lent = data;
    return got;
}

void container_release_parsed_packet(Container *c) {
    Packet *p = &c->pending_packet;
    if (p->payload && p->payload == c->chunk_lent && p->release == packet_free_payload && !c->chunk_buffer) {
        c->chunk_buffer = p->payload;
        p->payload = nullptr;
        p->payload_size = 0;
        p->release = nullptr;
    }
    c->chunk_lent = nullptr;
    packet_release(p);
}

void container_free_chunk_buffer(Container *c) {
    memory_free(c->chunk_buffer);
    c->chunk_buffer = nullptr;
    c->chunk_lent = nullptr;
}
