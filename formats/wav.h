// WAV files: a RIFF "WAVE" form with a "fmt " chunk (the wave header) and
// "data" chunks holding one audio stream.
#pragma once

#include <cstdint>

#include "container/container.h"

// Private state of a WAV Container, read or written.
struct WavState {
    int64_t data_start;      // writer: position after the "data" chunk's size field
    int64_t data_end;        // reader: file position where the current "data" chunk ends
    int64_t min_pts;         // writer: smallest packet pts seen (INT64_MAX before any)
    int64_t max_pts;         // writer: largest packet pts seen
    int32_t last_duration;   // writer: duration of the last packet with a pts
    int32_t data_odd;        // reader: the current "data" chunk has an odd size (a pad byte follows)
    int64_t first_data_end;  // reader: end of the first "data" chunk, where seeks count from
    int32_t first_data_odd;  // reader: the first "data" chunk has an odd size
};

// Reader: a "data" chunk of this size (or of size 0, which a writer on a pipe
// leaves) runs to the end of the input.
inline constexpr uint32_t WAV_UNKNOWN_CHUNK_SIZE = 0xFFFFFFFF;

// Probe score: 100 for "RIFF" .. "WAVE" in more than 32 bytes, else 0.
int wav_demuxer_probe(const ProbeBuffer *probe);
// 0, -1 for a missing or unusable RIFF/WAVE form, "fmt " or "data" chunk,
// ResultCode::NoMemory when the stream cannot be made.
int wav_demuxer_open(Container *container, const ContainerParameters *parameters);
// Count read, or ResultCode::Io at the end of the audio.
int wav_demuxer_next_packet(Container *container, Packet *packet);
// -1 for MPEG audio, AC-3 and DTS (left to generic seeking), else the PCM block seek.
int wav_demuxer_seek(Container *container, int stream_index, int64_t timestamp, int flags);

int wav_muxer_write_header(Container *container);
int wav_muxer_write_packet(Container *container, Packet *packet);
int wav_muxer_write_trailer(Container *container);

// Short name "wav", extension "wav"; the muxer writes 16-bit PCM by default.
extern Demuxer wav_demuxer;
extern Muxer wav_muxer;
