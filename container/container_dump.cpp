/*
 * Prints readable summaries of containers, packets and raw bytes. Text is first assembled piece by
 * piece in a fixed-size Line, which cuts off what doesn't fit, and then goes out as a whole.
 * Container summaries go to the log at Info level: a heading, duration and bit rate for inputs,
 * then one line a stream. Packet and hex dumps share one writer each for both targets: a non-null
 * file receives the text, otherwise the log does, and the small wrappers just choose between them.
 */
#include "container/container_dump.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "container/container.h"
#include "util/common.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/text_escape.h"

namespace {

// Bounded appending of formatted pieces into one line.
struct Line {
    char text[1400];
    // Length of the text without its terminating zero, hence at most 1399; the next piece is
    // written over that zero.
    size_t used = 0;

    Line() { text[0] = '\0'; }

    void append(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        // At 1399 the line is full and further pieces are dropped.
        if (used + 1 >= sizeof text) return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(text + used, sizeof text - used, format, args);
        va_end(args);
        // vsnprintf returns the length it wanted, not what it stored, so the sum is capped: at
        // 1390, a 50-character piece would give 1440 and is set to 1399. A negative result leaves
        // the length alone.
        if (n > 0) used = used + static_cast<size_t>(n) < sizeof text ? used + static_cast<size_t>(n) : sizeof text - 1;
    }
};

// Writes one finished line (with its newline) to the file or the log.
void put_line(const void *context, FILE *file, int level, const char *line) {
    // Context and level matter for the log alone. The line is passed as an argument there, not as
    // the format, so a percent sign in it is printed as it is.
    if (file)
        fputs(line, file);
    else
        log_message(context, level, "%s", line);
}

void append_time(Line &line, int64_t value) {
    // Tested before scaling, as the marker would otherwise be printed as if it were a time.
    if (value == TIMESTAMP_NONE)
        line.append("N/A");
    else
        line.append("%0.3f", static_cast<double>(value) / PACKET_DUMP_TIME_SCALE);
}

void dump_stream(const Container *container, int index, int stream_index, int output) {
    const ContainerStream *stream = container->streams[stream_index];
    if (!stream) return;
    Line line;
    line.append("    Stream #%d.%d", index, stream_index);
    // Flags come from the format of the side being dumped; without such a format they are 0 and no
    // id is shown.
    uint32_t format_flags = output ? (container->muxer ? container->muxer->flags : 0)
                                   : (container->demuxer ? container->demuxer->flags : 0);
    if (format_flags & FormatFlag::ShowIds) line.append("[0x%x]", static_cast<unsigned>(stream->format_id));
    if (stream->language[0]) {
        char language[20];
        // The size is passed along because four characters fill the field and leave no room for a
        // terminating zero.
        text_escape_controls_n(language, stream->language, sizeof stream->language, sizeof language);
        line.append("(%s)", language);
    }
    if (log_get_level() >= LogLevel::Debug) {
        // Reduces the time unit for display: 3003/90000 has the divisor 3 and prints as
        // 1001/30000. For 0/0 the divisor is 0, so it is raised to 1 to avoid dividing by zero.
        int64_t g = gcd(stream->time_unit.num, stream->time_unit.den);
        if (g == 0) g = 1;
        line.append(", %" PRId64 "/%" PRId64, stream->time_unit.num / g, stream->time_unit.den / g);
    }
    const CodecSession *session = stream->codec_session;
    char description[256];
    // A copied stream is written as it was read: no encoder takes part.
    codec_session_describe(description, sizeof description, session, output && !stream->copy_only);
    line.append(": %s", description);
    if (session && session->media_type == MediaType::Video) {
        // The stream's own rate is preferred, marked (r): 30000/1001 prints as 29.97. Otherwise
        // the codec's time base is inverted, marked (c): 1/25 prints as 25.00. Both parts must be
        // nonzero, which also rules out a division by zero.
        if (stream->base_frame_rate.num && stream->base_frame_rate.den)
            line.append(", %5.2f fps(r)",
                        static_cast<double>(stream->base_frame_rate.num) / stream->base_frame_rate.den);
        else if (session->time_base.num && session->time_base.den)
            line.append(", %5.2f fps(c)", static_cast<double>(session->time_base.den) / session->time_base.num);
    }
    line.append("\n");
    log_message(nullptr, LogLevel::Info, "%s", line.text);
}

}  // namespace

void container_dump(const Container *container, int index, const char *url, int output) {
    if (!container) return;
    char escaped_url[1100];
    // The name is escaped before it enters the line, and a null one becomes empty text.
    text_escape_controls(escaped_url, url ? url : "", sizeof escaped_url);
    Line line;
    if (output) {
        const char *name = container->muxer && container->muxer->name ? container->muxer->name : "?";
        line.append("Output #%d, %s, to '%s':\n", index, name, escaped_url);
        log_message(nullptr, LogLevel::Info, "%s", line.text);
    } else {
        const char *name = container->demuxer && container->demuxer->name ? container->demuxer->name : "?";
        line.append("Input #%d, %s, from '%s':\n", index, name, escaped_url);
        log_message(nullptr, LogLevel::Info, "%s", line.text);

        Line info;
        info.append("  Duration: ");
        int64_t duration = container->duration_us;
        if (duration == TIMESTAMP_NONE) {
            info.append("N/A");
        } else {
            const char *sign = duration < 0 ? "-" : "";
            // Negated as unsigned, because the lowest int64_t has no positive counterpart. The
            // sign is printed separately, so -500000 keeps it and gives -00:00:00.5.
            uint64_t magnitude = duration < 0 ? 0 - static_cast<uint64_t>(duration) : static_cast<uint64_t>(duration);
            uint64_t seconds = magnitude / 1000000;
            // Cut, not rounded: 3723456789 microseconds are 3723 seconds and 4 tenths, shown as
            // 01:02:03.4.
            uint64_t tenths = magnitude % 1000000 / 100000;
            info.append("%s%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%" PRIu64, sign, seconds / 3600, seconds / 60 % 60,
                        seconds % 60, tenths);
        }
        if (container->start_us != TIMESTAMP_NONE) {
            int64_t start = container->start_us;
            const char *sign = start < 0 ? "-" : "";
            uint64_t magnitude = start < 0 ? 0 - static_cast<uint64_t>(start) : static_cast<uint64_t>(start);
            // The fraction is padded to six digits, so a start of -20000 microseconds reads
            // -0.020000 and not -0.20000.
            info.append(", start: %s%" PRIu64 ".%06" PRIu64, sign, magnitude / 1000000, magnitude % 1000000);
        }
        info.append(", bitrate: ");
        // Zero counts as unknown. The division drops the remainder: 1999 prints as 1 kb/s.
        if (container->total_bit_rate)
            info.append("%d kb/s", container->total_bit_rate / 1000);
        else
            info.append("N/A");
        info.append("\n");
        log_message(nullptr, LogLevel::Info, "%s", info.text);
    }
    uint32_t count = container->stream_count;
    // Bounds the walk by the table's size, whatever the count says.
    if (count > CONTAINER_MAX_STREAMS) count = CONTAINER_MAX_STREAMS;
    for (uint32_t i = 0; i < count; ++i) dump_stream(container, index, static_cast<int>(i), output);
}

void packet_dump_write(const void *context, FILE *file, int level, const Packet *packet, int dump_payload) {
    if (!packet) return;
    Line line;
    line.append("stream #%d:\n", packet->stream_number);
    put_line(context, file, level, line.text);

    // A Line can only grow, so each output line starts a fresh one.
    Line flags;
    flags.append("  keyframe=%d\n", (packet->flags & PacketFlag::Key) ? 1 : 0);
    put_line(context, file, level, flags.text);

    Line duration;
    duration.append("  duration=");
    append_time(duration, packet->duration);
    duration.append("\n");
    put_line(context, file, level, duration.text);

    Line times;
    times.append("  dts=");
    append_time(times, packet->dts);
    times.append("  pts=");
    append_time(times, packet->pts);
    times.append("\n");
    put_line(context, file, level, times.text);

    Line size;
    size.append("  size=%d\n", packet->payload_size);
    put_line(context, file, level, size.text);

    if (dump_payload && packet->payload)
        hex_dump_write(nullptr, file, LogLevel::Error, packet->payload, packet->payload_size);
}

void packet_dump_log(const void *context, int level, const Packet *packet, int dump_payload) {
    packet_dump_write(context, nullptr, level, packet, dump_payload);
}

void packet_dump_print_file(FILE *file, const Packet *packet, int dump_payload) {
    packet_dump_write(nullptr, file, 0, packet, dump_payload);
}

void hex_dump_write(const void *context, FILE *file, int level, const uint8_t *data, int size) {
    if (!data || size <= 0) return;
    for (int offset = 0; offset < size; offset += 16) {
        // The last row may be short: 20 bytes give a full row at 00000000 and one of 4 bytes at
        // 00000010.
        int count = size - offset < 16 ? size - offset : 16;
        Line line;
        line.append("%08x ", static_cast<unsigned>(offset));
        for (int j = 0; j < 16; ++j) {
            // Absent bytes are filled with three blanks, the width of a printed byte, which keeps
            // the text column aligned.
            if (j < count)
                line.append(" %02x", data[offset + j]);
            else
                line.append("   ");
        }
        line.append(" ");
        char text[17];
        for (int j = 0; j < count; ++j) {
            uint8_t c = data[offset + j];
            // Bytes outside printable ASCII become dots; a raw zero would end the string early,
            // and a newline would break the row.
            text[j] = c < 32 || c > 126 ? '.' : static_cast<char>(c);
        }
        text[count] = '\0';
        line.append("%s\n", text);
        put_line(context, file, level, line.text);
    }
}

void hex_dump_log(const void *context, int level, const uint8_t *data, int size) {
    hex_dump_write(context, nullptr, level, data, size);
}

// The level of 0 has no effect while file is non-null.
void hex_dump_print_file(FILE *file, const uint8_t *data, int size) { hex_dump_write(nullptr, file, 0, data, size); }
