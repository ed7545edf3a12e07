// Writing outputs: choosing a muxer, the header checks, the per-stream
// presentation clock, interleaving packets of all streams by decoding time,
// the trailer and closing.
#pragma once

#include <cstdint>

#include "container/container.h"

// Short names of the two image-sequence muxers (numbered files, and all
// images through one byte stream).
inline constexpr char MUXER_IMAGE_SEQUENCE_NAME[] = "image2";
inline constexpr char MUXER_IMAGE_SEQUENCE_PIPE_NAME[] = "image2pipe";
// Name of a muxer's streaming variant: printf pattern over its name.
inline constexpr char MUXER_STREAMING_NAME_PATTERN[] = "%s_stream";

// The image-sequence formats' extension table: the codec a file name's
// extension stands for, 0 when none. Those formats install it when they are
// registered; until then no file name is taken for an image sequence.
// Returns the lookup it replaces.
using ImageSequenceCodecLookup = int32_t (*)(const char *file_name);
ImageSequenceCodecLookup muxer_set_image_sequence_lookup(ImageSequenceCodecLookup lookup);

// Best-scoring registered muxer for a short name, a file name and a MIME type
// (each may be null); ties go to the one registered first; null when none
// scores.
Muxer *muxer_guess(const char *short_name, const char *file_name, const char *mime_type);
// muxer_guess, then the found muxer's streaming variant when one is registered.
Muxer *muxer_guess_streaming(const char *short_name, const char *file_name, const char *mime_type);
// Default CodecIdentifier for a media type (MediaType): the muxer's audio or
// video codec (image sequences: the codec of the file's extension), else 0.
int32_t muxer_choose_default_codec(const Muxer *muxer, const char *short_name, const char *file_name,
                                   const char *mime_type, int32_t media_type);

// Allocates the muxer's private state and hands it the parameters through
// Muxer.configure. 0 or a negative ResultCode.
[[nodiscard]] int container_set_output_parameters(Container *container, const ContainerParameters *parameters);
// Checks every stream (video time base and size, audio sample rate), fills
// missing codec tags from the muxer's tables, writes the header and starts
// each stream's presentation clock. 0 or negative.
[[nodiscard]] int container_write_header(Container *container);
// The front end's write: completes the packet's timestamps and hands packets
// to the muxer in decoding-time order across streams. A payload freed by
// packet_free_payload is taken over (the packet's release routine is cleared);
// any other payload is copied. 0 or negative: a refused packet, the muxer's
// error, or the byte stream's sticky error.
int container_write_interleaved(Container *container, Packet *packet);
// Writes one packet at once, without interleaving; the payload stays the
// caller's. 0 or negative as above.
int container_write_packet(Container *container, Packet *packet);
// Drains the interleaving queue, writes the trailer and frees the format
// states. The first error of the drain, the trailer or the byte stream.
[[nodiscard]] int container_write_trailer(Container *container);
// The default Muxer.interleave: queues in (when given) by decoding time and
// puts the earliest packet into out once every stream has one waiting, or
// when flushing. 1 when out holds a packet (the caller releases it), 0 when
// none, negative on error.
int container_interleave_by_dts(Container *container, Packet *out, Packet *in, int flush);
// Completes a packet's duration, pts and dts from the stream's clock and
// reorder buffer, checks that decoding timestamps increase, and advances the
// clock. 0, or -1 after logging a timestamp error.
int container_fix_write_timestamps(ContainerStream *stream, Packet *packet);

// Releases an output: closes its byte stream unless the muxer writes no file,
// frees format states left behind by a missing trailer, the queued packets,
// the streams and the container. Returns the result of closing the byte
// stream (0 when there is none). A null container is ignored.
int container_close_output(Container *container);
