/*
 * Tells a cut input from a clean end by comparing what a read returned with the stream's error
 * state, and records the first finding in the container. The read helpers go through the cut-short
 * note, which formats its text with the general one; the logging variant leaves the container's
 * note alone.
 */
#include "container/input_damage.h"

#include <cstdarg>
#include <cstdio>

#include "container/bytestream.h"
#include "container/container.h"
#include "util/common.h"
#include "util/log.h"

int container_note_damage(Container *container, const char *format, ...) {
    // A non-empty text doubles as the "already noted" flag.
    if (container->damage[0]) return ResultCode::Io;
    va_list args;
    va_start(args, format);
    std::vsnprintf(container->damage, sizeof container->damage, format, args);
    va_end(args);
    return ResultCode::Io;
}

int container_note_cut_short(Container *container, const char *what, int64_t position) {
    return container_note_damage(container, "truncated: the file ends inside the %s at byte %lld", what,
                                 static_cast<long long>(position));
}

int container_read_packet(Container *container, Packet *packet, int size, const char *what) {
    // Taken before the read, so the note gives where the unit begins, not where the data ran out.
    const int64_t position = bytestream_tell(&container->byte_stream);
    const int r = packet_read_exact(&container->byte_stream, packet, size);
    if (r == ResultCode::Io && !bytestream_get_error(&container->byte_stream))
        return container_note_cut_short(container, what, position);
    return r;
}

int container_read_head(Container *container, uint8_t *buffer, int size, const char *what) {
    const int64_t position = bytestream_tell(&container->byte_stream);
    const int got = bytestream_read_bytes(&container->byte_stream, buffer, size);
    if (got == size) return size;
    // With size 8, getting 3 bytes is noted as a cut, while 0 bytes returns Io without a note.
    if (got > 0 && !bytestream_get_error(&container->byte_stream))
        return container_note_cut_short(container, what, position);
    return ResultCode::Io;
}

int container_log_cut_short(Container *container, const char *what, int64_t position) {
    log_message(container, LogLevel::Error, "truncated: the file ends inside the %s at byte %lld\n", what,
                static_cast<long long>(position));
    return ResultCode::Io;
}
