/*
 * Creates, fills and tears down the container record, and forwards resume, pause and raw packet
 * reads to its demuxer. Streams live in a fixed table that grows by appending, so a stream's index
 * is its slot. Code that walks the table or checks a packet against it bounds the count first.
 * Teardown frees what the container owns from the inside out: the parts of each stream, the
 * stream, the queued packets, then the record itself.
 */
#include "container/container.h"

#include <cstring>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/chunk_read.h"
#include "util/log.h"
#include "util/memory.h"

static const char container_class_text[] = "Container";

// Accepts null, and a container without a format yet; both give the class text. The demuxer's name
// wins over the muxer's.
const char *container_get_log_name(void *record) {
    const Container *container = static_cast<const Container *>(record);
    if (container) {
        if (container->demuxer) return container->demuxer->name;
        if (container->muxer) return container->muxer->name;
    }
    return container_class_text;
}

const ObjectClass container_class = {container_class_text, container_get_log_name, container_options};

Container *container_alloc() {
    Container *container = static_cast<Container *>(memory_alloc_zeroed(sizeof(Container)));
    if (!container) return nullptr;
    container->object_class = &container_class;
    option_set_all_defaults(container);
    return container;
}

// Streams in use; a corrupted count never walks past the table.
static uint32_t used_streams(const Container *container) {
    return container->stream_count < CONTAINER_MAX_STREAMS ? container->stream_count : CONTAINER_MAX_STREAMS;
}

ContainerStream *container_add_stream(Container *container, int format_id) {
    if (container->stream_count >= CONTAINER_MAX_STREAMS) return nullptr;
    ContainerStream *stream = static_cast<ContainerStream *>(memory_alloc_zeroed(sizeof(ContainerStream)));
    if (!stream) return nullptr;
    // The table is touched last, so a failure here has just the stream to free and leaves the
    // container as it was.
    stream->codec_session = codec_session_alloc();
    if (!stream->codec_session) {
        memory_free(stream);
        return nullptr;
    }
    // An input's bit rate is whatever the file states, not an encoder default.
    if (container->demuxer) stream->codec_session->bit_rate = 0;

    stream->index = static_cast<int32_t>(container->stream_count);
    stream->format_id = format_id;
    stream->timestamp_bits = 33;
    stream->time_unit = Ratio{1, 90000};
    // Zero is a valid time, so the zeroed allocation can't stand for "unknown"; these fields need
    // the explicit marker.
    stream->first_timestamp = TIMESTAMP_NONE;
    stream->duration = TIMESTAMP_NONE;
    stream->current_dts = TIMESTAMP_NONE;
    stream->reference_pts = TIMESTAMP_NONE;
    for (int64_t &pts : stream->reorder_pts) pts = TIMESTAMP_NONE;

    container->streams[container->stream_count] = stream;
    container->stream_count++;
    return stream;
}

// Stores the ratio as given, without reducing it.
void container_stream_set_time_unit(ContainerStream *stream, int timestamp_bits, int numerator, int denominator) {
    stream->timestamp_bits = timestamp_bits;
    stream->time_unit = Ratio{numerator, denominator};
}

// A video stream counts only if its slot and codec session exist. Without one, slot 0 is the
// answer.
int container_find_default_stream(const Container *container) {
    uint32_t count = used_streams(container);
    if (count == 0) return -1;
    for (uint32_t i = 0; i < count; i++) {
        const ContainerStream *stream = container->streams[i];
        if (stream && stream->codec_session && stream->codec_session->media_type == MediaType::Video)
            return static_cast<int>(i);
    }
    return 0;
}

int container_resume(Container *container) {
    if (!container->demuxer || !container->demuxer->resume) return ResultCode::NotSupported;
    return container->demuxer->resume(container);
}

int container_pause(Container *container) {
    if (!container->demuxer || !container->demuxer->pause) return ResultCode::NotSupported;
    return container->demuxer->pause(container);
}

int container_read_raw_packet(Container *container, Packet *packet) {
    // Comes before the check, so the packet is initialised even when NotSupported is returned.
    packet_init(packet);
    if (!container->demuxer || !container->demuxer->read_packet) return ResultCode::NotSupported;
    int result = container->demuxer->read_packet(container, packet);
    // Every caller indexes the stream table with the packet's stream number.
    if (result >= 0 &&
        (packet->stream_number < 0 || static_cast<uint32_t>(packet->stream_number) >= used_streams(container))) {
        log_message(container, LogLevel::Error, "packet for stream %d, but the input has %u streams\n",
                    packet->stream_number, container->stream_count);
        packet_release(packet);
        return ResultCode::Invalid;
    }
    return result;
}

void container_free(Container *container) {
    if (!container) return;
    uint32_t count = used_streams(container);
    for (uint32_t i = 0; i < count; i++) {
        ContainerStream *stream = container->streams[i];
        if (!stream) continue;
        // The members go first, since they are reached through the stream.
        memory_free(stream->seek_index);
        if (stream->codec_session) {
            memory_free(stream->codec_session->extra_data);
            memory_free(stream->codec_session);
        }
        memory_free(stream);
        container->streams[i] = nullptr;
    }
    container->stream_count = 0;

    PacketListNode *node = container->packet_queue;
    while (node) {
        // The link sits inside the node, so it has to be read before the node is freed.
        PacketListNode *next = node->next;
        packet_release(&node->packet);
        memory_free(node);
        node = next;
    }
    container->packet_queue = nullptr;

    // Frees a buffer held between reads; one lent out belongs to pending_packet, and chunk_buffer
    // is null meanwhile.
    container_free_chunk_buffer(container);
    memory_free(container->format_state);
    memory_free(container);
}
