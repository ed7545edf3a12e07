// Frame reading: packets from the demuxer, cut into whole frames by the
// stream's parser where it asks for one, with decoding and presentation
// timestamps, durations and key flags completed; the read-ahead queue.
#pragma once

#include <cstdint>

#include "container/container.h"

struct ParserState;

// Most frames by which presentation may trail decoding: the reorder buffer
// (ContainerStream::reorder_pts) holds one entry more. A codec session that
// reports a larger CodecSession::has_reordered_frames is treated as this.
inline constexpr int READ_MAX_REORDER_DELAY = 4;

// The public read: serves the read-ahead queue first; with
// ContainerInputFlag::GeneratePts reads ahead to fill in missing pts.
// 0 or a negative ResultCode. The caller releases the packet (packet_release).
[[nodiscard]] int container_read_frame(Container *container, Packet *packet);

// The next frame from the demuxer and the parsers, with timestamps completed.
// A packet of the demuxer with a stream number outside the stream table, a
// negative size or a missing payload is released and gives
// ResultCode::Invalid at once (the parsers keep what they hold; reading may
// go on). Frames cut by a parser borrow its buffer until the next read.
[[nodiscard]] int container_read_frame_internal(Container *container, Packet *packet);

// Completes the packet's timestamps, duration and key flag from the stream's
// running state; parser may be null. container is not used and may be null.
void container_fix_read_timestamps(Container *container, ContainerStream *stream, ParserState *parser, Packet *packet);

// Forgets everything read ahead: queued packets, the pending packet, every
// stream's parser and running timestamps (current dts, reference pts and the
// reorder buffer). Used before seeking.
// Sets pkt->duration from the frame rate or the audio frame size of the stream
// (parser may be null); left as it is when unknown or when it does not fit.
void container_fill_packet_duration(const ContainerStream *st, const ParserState *parser, Packet *pkt);

void container_flush_read_state(Container *container);

// Moves the packet to a new node at the end of the queue. The queued copy
// owns its payload (a borrowed payload is copied first); the caller's packet
// is left without one. 0, or ResultCode::NoMemory with the caller's packet
// unchanged (still the caller's to release).
int packet_queue_append(PacketListNode **queue, Packet *packet);
// Releases every queued packet and frees the nodes; *queue becomes null.
void packet_queue_free(PacketListNode **queue);
