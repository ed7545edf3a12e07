// A damaged or cut input, as the demuxer found it. A failed read looks the
// same at a clean end of the input and inside a cut packet; the demuxer,
// which knows which it was, notes the second here so that the caller reading
// the file to its end can say why it stopped.
#pragma once

#include <cstdint>

struct Container;
struct Packet;

// Keeps the first note of the input in Container.damage; later ones are
// dropped (they follow from the first). Always returns ResultCode::Io.
int container_note_damage(Container *container, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The note of a unit (what, such as "packet" or "frame header") that begins
// at position and ends past the end of the input.
int container_note_cut_short(Container *container, const char *what, int64_t position);

// Exactly size bytes into the packet (packet_read_exact on the container's
// byte stream); an input ending first is noted as what cut short.
int container_read_packet(Container *container, Packet *packet, int size, const char *what);
// Exactly size bytes into buffer: size, or ResultCode::Io at the end of the
// input. Nothing there at all is a clean end; part of it is noted as what
// cut short.
int container_read_head(Container *container, uint8_t *buffer, int size, const char *what);

// While the header is read (the container does not outlive a failed open):
// logs that the file ends inside what, at position. Returns ResultCode::Io.
int container_log_cut_short(Container *container, const char *what, int64_t position);
