// Probing and opening inputs, and closing them.
#include "container/input_open.h"

#include <cstring>
#include <strings.h>

#include "codec/parser.h"
#include "container/bytestream_peek.h"
#include "container/format_registry.h"
#include "container/frame_number.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/text.h"

namespace {

constexpr int EXTENSION_ENTRY_MAX = 31;

// The best demuxer of the list whose NoFile flag matches no_file, counting only
// scores above threshold; the first registered on ties.
const Demuxer *best_demuxer(const ProbeBuffer *probe, bool no_file, int threshold) {
    const Demuxer *best = nullptr;
    int best_score = threshold;
    for (const Demuxer *d = demuxer_list_head; d; d = d->next) {
        if (((d->flags & FormatFlag::NoFile) != 0) != no_file) continue;
        int score = demuxer_probe_score(d, probe);
        if (score > best_score) {
            best_score = score;
            best = d;
        }
    }
    return best;
}

// A container the caller made is ours to free once the open fails.
void drop_supplied(Container **out, const ContainerParameters *parameters) {
    if (parameters && (parameters->flags & ContainerParameterFlag::ContainerSupplied)) container_free(*out);
    *out = nullptr;
}

// Reads the probe rounds from the start of the stream and returns the chosen
// demuxer, or null. The bytes are looked at, not consumed, so that the demuxer
// reads the stream from its start even when it cannot seek (a pipe).
const Demuxer *probe_with_data(ByteStream *stream, const char *file_name, int *error) {
    *error = 0;
    uint8_t *data = nullptr;
    const Demuxer *chosen = nullptr;
    for (int size = PROBE_SIZE_FIRST; size <= PROBE_SIZE_LAST && !chosen; size <<= 1) {
        int threshold = size < PROBE_SIZE_LAST ? PROBE_SCORE_THRESHOLD : 0;
        auto *grown = static_cast<uint8_t *>(memory_realloc(data, static_cast<size_t>(size) + PROBE_PADDING_SIZE));
        if (!grown) {
            *error = ResultCode::NoMemory;
            break;
        }
        data = grown;
        const uint8_t *bytes = nullptr;
        int count = bytestream_peek(stream, size, &bytes);
        if (count < 0) {
            *error = count;
            break;
        }
        if (count > 0) memcpy(data, bytes, static_cast<size_t>(count));
        // Probe routines may read past the data; what they find there is fixed.
        memset(data + count, 0, PROBE_PADDING_SIZE);
        ProbeBuffer probe{file_name, data, count};
        chosen = best_demuxer(&probe, false, threshold);
    }
    memory_free(data);
    return chosen;
}

// Parsers of the streams; the container layer opened them while reading.
void close_parsers(Container *container) {
    uint32_t count = container->stream_count < CONTAINER_MAX_STREAMS ? container->stream_count : CONTAINER_MAX_STREAMS;
    for (uint32_t i = 0; i < count; i++) {
        ContainerStream *stream = container->streams[i];
        if (stream && stream->parser_state) {
            parser_close(stream->parser_state);
            stream->parser_state = nullptr;
        }
    }
}

}  // namespace

int file_name_match_extension(const char *file_name, const char *extensions) {
    if (!file_name || !extensions) return 0;
    const char *dot = strrchr(file_name, '.');
    if (!dot) return 0;
    const char *extension = dot + 1;
    const char *entry = extensions;
    for (;;) {
        const char *end = strchr(entry, ',');
        size_t length = end ? static_cast<size_t>(end - entry) : strlen(entry);
        char text[EXTENSION_ENTRY_MAX + 1];
        size_t kept = length < EXTENSION_ENTRY_MAX ? length : EXTENSION_ENTRY_MAX;
        memcpy(text, entry, kept);
        text[kept] = '\0';
        if (strcasecmp(text, extension) == 0) return 1;
        if (!end) return 0;
        entry = end + 1;
    }
}

int demuxer_probe_score(const Demuxer *demuxer, const ProbeBuffer *probe) {
    if (demuxer->probe) return demuxer->probe(probe);
    return file_name_match_extension(probe->file_name, demuxer->extensions) ? PROBE_SCORE_EXTENSION : 0;
}

const Demuxer *demuxer_probe(const ProbeBuffer *probe, int opened) { return best_demuxer(probe, opened == 0, 0); }

int container_open_input_stream(Container **out, ByteStream *stream, const char *file_name, const Demuxer *demuxer,
                                const ContainerParameters *parameters) {
    ContainerParameters cleared{};
    if (!parameters) parameters = &cleared;
    Container *container = nullptr;
    if ((parameters->flags & ContainerParameterFlag::ContainerSupplied) && *out) {
        container = *out;
    } else {
        container = container_alloc();
        if (!container) {
            *out = nullptr;
            return ResultCode::NoMemory;
        }
    }
    *out = nullptr;

    container->demuxer = demuxer;
    if (stream) container->byte_stream = *stream;
    container->duration_us = TIMESTAMP_NONE;
    container->start_us = TIMESTAMP_NONE;
    text_copy_bounded(container->file_name, file_name ? file_name : "", sizeof container->file_name);

    int result = 0;
    if (demuxer->state_size > 0) {
        container->format_state = memory_alloc_zeroed(static_cast<size_t>(demuxer->state_size));
        if (!container->format_state) result = ResultCode::NoMemory;
    }
    if (result == 0)
        result = demuxer->read_header ? demuxer->read_header(container, parameters) : ResultCode::NotSupported;
    if (result >= 0) {
        if (stream && container->first_packet_position == 0)
            container->first_packet_position = bytestream_tell(&container->byte_stream);
        *out = container;
        return 0;
    }

    // The header routine may have refilled or replaced the buffer: the caller
    // closes the stream in the state the container left it.
    if (stream) *stream = container->byte_stream;
    // Streams made before the failure go with the container.
    close_parsers(container);
    container_free(container);
    return result;
}

int container_open_input_file(Container **out, const char *file_name, const Demuxer *demuxer, int buffer_size,
                              const ContainerParameters *parameters) {
    ProbeBuffer probe{file_name ? file_name : "", nullptr, 0};

    if (!demuxer) demuxer = best_demuxer(&probe, true, 0);

    ByteStream stream{};
    bool opened = false;
    if (!demuxer || !(demuxer->flags & FormatFlag::NoFile)) {
        int r = bytestream_open_url(&stream, file_name ? file_name : "", ProtocolOpenFlag::Read);
        if (r < 0) {
            drop_supplied(out, parameters);
            return r;
        }
        opened = true;
        if (buffer_size > 0) r = bytestream_set_buffer_size(&stream, buffer_size);
        if (r == 0 && !demuxer) {
            demuxer = probe_with_data(&stream, probe.file_name, &r);
            if (r == 0 && !demuxer) r = ResultCode::UnknownFormat;
        }
        if (r < 0) {
            bytestream_close(&stream);
            drop_supplied(out, parameters);
            return r;
        }
    }

    if ((demuxer->flags & FormatFlag::NeedsNumber) && (!file_name || !file_name_test_frame_number(file_name))) {
        if (opened) bytestream_close(&stream);
        drop_supplied(out, parameters);
        return ResultCode::NoFramePattern;
    }

    int r = container_open_input_stream(out, opened ? &stream : nullptr, file_name, demuxer, parameters);
    if (r < 0 && opened) bytestream_close(&stream);
    return r;
}

void container_close_input(Container *container) {
    if (!container) return;
    // Without a parser the pending packet was handed to the reader already.
    if (container->pending_stream && container->pending_stream->parser_state) {
        packet_release(&container->pending_packet);
        container->pending_stream = nullptr;
    }
    if (container->demuxer && container->demuxer->close) container->demuxer->close(container);
    close_parsers(container);
    if (!container->demuxer || !(container->demuxer->flags & FormatFlag::NoFile))
        bytestream_close(&container->byte_stream);
    container_free(container);
}
