// Opening an input: choosing its demuxer by probing the file name and the
// leading bytes, opening its byte stream, reading the header; and closing it.
#pragma once

#include <cstdint>

#include "container/container.h"

// Probe data grows from the first size, doubling, up to the last.
inline constexpr int PROBE_SIZE_FIRST = 2048;
inline constexpr int PROBE_SIZE_LAST = 1 << 20;
// Bytes behind the probe data that probe routines may read; always zero.
inline constexpr int PROBE_PADDING_SIZE = 32;
// Below the last probe size, only a score above this counts.
inline constexpr int PROBE_SCORE_THRESHOLD = 25;
// Score of a demuxer without a probe routine whose extension list names the file's.
inline constexpr int PROBE_SCORE_EXTENSION = 50;

// 1 when the text after the last '.' of file_name equals, ignoring case, an
// entry of the comma-separated list (entries cut to 31 characters); 0 for a
// null name or list, or a name without '.'.
int file_name_match_extension(const char *file_name, const char *extensions);

// Score of one demuxer: its probe routine, or the extension rule without one.
int demuxer_probe_score(const Demuxer *demuxer, const ProbeBuffer *probe);

// Best demuxer for the probe buffer, or null: with opened 0 only demuxers with
// FormatFlag::NoFile are considered, with 1 only those without. The best score
// above 0 wins; the earlier-registered demuxer on ties.
const Demuxer *demuxer_probe(const ProbeBuffer *probe, int opened);

// Opens file_name for reading and makes the container. A non-null demuxer
// forces the format; a buffer_size above 0 replaces the byte stream's buffer
// before anything is read. With ContainerParameterFlag::ContainerSupplied the
// container is *out on entry, and it is freed on every failure. On success *out
// is the opened container; on failure it is null and nothing stays open.
// Results: 0, the byte stream's open error, ResultCode::UnknownFormat,
// ResultCode::NoFramePattern, ResultCode::NoMemory or the header routine's.
[[nodiscard]] int container_open_input_file(Container **out, const char *file_name, const Demuxer *demuxer,
                                            int buffer_size, const ContainerParameters *parameters);

// Makes the container over an opened stream (copied by value; null for formats
// that read no file) and reads its header. On failure everything the header
// routine made is released, *out is null, and *stream (when given) holds the
// stream's latest state for the caller to close.
[[nodiscard]] int container_open_input_stream(Container **out, ByteStream *stream, const char *file_name,
                                              const Demuxer *demuxer, const ContainerParameters *parameters);

// Releases the pending packet, calls the demuxer's close, closes the parsers,
// releases the streams and the queued packets, closes the byte stream (unless
// the format reads no file) and frees the container. Null allowed.
void container_close_input(Container *container);
