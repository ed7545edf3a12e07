// Human-readable dumps of a container's streams, of packets and of raw bytes,
// to the log or to a file stream.
#pragma once

#include <cstdint>
#include <cstdio>

struct Container;
struct Packet;

// Information lines at LogLevel::Info: the input's or output's format, URL,
// duration, start and bit rate, then one line per stream. output selects the
// muxer and the encoders' descriptions. URL, language and names taken from
// files are shown with control characters escaped.
void container_dump(const Container *container, int index, const char *url, int output);

// Stream number, key flag, duration, decoding and presentation timestamps
// (divided by PACKET_DUMP_TIME_SCALE, "N/A" for none) and size; with
// dump_payload a hex dump of the payload follows. To file when it is not null,
// else to the log with context and level.
inline constexpr double PACKET_DUMP_TIME_SCALE = 90000.0;  // seconds in the default time unit
void packet_dump_write(const void *context, FILE *file, int level, const Packet *packet, int dump_payload);
void packet_dump_log(const void *context, int level, const Packet *packet, int dump_payload);
void packet_dump_print_file(FILE *file, const Packet *packet, int dump_payload);

// One line per 16 bytes: offset, bytes in hexadecimal, and the bytes as
// characters with '.' for everything outside 32..126. Nothing for size <= 0.
void hex_dump_write(const void *context, FILE *file, int level, const uint8_t *data, int size);
void hex_dump_log(const void *context, int level, const uint8_t *data, int size);
void hex_dump_print_file(FILE *file, const uint8_t *data, int size);
