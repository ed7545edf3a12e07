// Matroska writing: the EBML header, one segment with a seek head, the
// segment information, the tracks, clusters of simple blocks and the cues.
// Sizes, the duration and the seek head are completed at the end when the
// output can seek; on a pipe the segment and its clusters have unknown sizes.
#pragma once

#include <cstdint>

#include "container/container.h"

// Growing memory that element bodies are built in before they are written.
struct MkvBuffer {
    uint8_t *data;
    int64_t size;
    int64_t capacity;
    int32_t failed;  // an allocation failed; the bytes are incomplete
};

void mkv_buffer_free(MkvBuffer *b);
void mkv_put_bytes(MkvBuffer *b, const void *data, int64_t size);
// An element ID as the file carries it (its length marker included).
void mkv_put_id(MkvBuffer *b, uint32_t id);
// A size in the fewest bytes that hold it.
void mkv_put_size(MkvBuffer *b, uint64_t size);
void mkv_put_uint(MkvBuffer *b, uint32_t id, uint64_t value);
void mkv_put_float(MkvBuffer *b, uint32_t id, double value);
void mkv_put_string(MkvBuffer *b, uint32_t id, const char *text);
void mkv_put_binary(MkvBuffer *b, uint32_t id, const uint8_t *data, int64_t size);
// A master element: start returns where its body begins, end gives it its size.
int64_t mkv_start_master(MkvBuffer *b, uint32_t id);
void mkv_end_master(MkvBuffer *b, int64_t body);

struct MkvTrackKind {
    enum : int32_t { Native = 0, VideoForWindows = 1, AudioCompression = 2 };
};

struct MkvMuxTrack {
    int32_t number;  // 1-based
    int32_t kind;    // MkvTrackKind
    int32_t media_type;
    // H.264 packets in start-code form are written with 4-byte unit lengths.
    int32_t length_prefix;
    // Frame duration in nanoseconds given as DefaultDuration; 0 = none.
    int64_t default_duration;
    int64_t default_duration_at;  // file position of that element, -1 = not written
    int32_t durations_differ;     // a packet's duration did not match it
    int64_t packet_count;
    int64_t last_cue_time;  // block time of the track's last cue point
    // H.264 whose parameter sets come in its key packets only: the header
    // waits for the first packet that has them (start-code form). MPEG
    // audio waits for its first frame, whose header names the layer
    // (readers of some containers know only "MPEG audio").
    int32_t awaiting_config;
    uint8_t *config;
    int32_t config_size;
    int32_t mpeg_audio_layer;  // 1 to 3; 0 = not known
    // AAC from ADTS input: each frame loses its header, and a track without
    // extra data takes its configuration from the first one.
    int32_t adts;
    // Uncompressed palette pictures: a bitmap header track whose colour
    // table is the first packet's palette; the blocks hold the indices.
    int32_t palette;
    int32_t palette_change_noted;
    uint32_t palette_entries[256];
};

struct MkvCuePoint {
    int64_t time;              // milliseconds
    int64_t cluster_position;  // cluster element, from the segment's body
    int64_t relative_position; // block element, from the cluster's body
    int32_t track;
};

struct MkvMuxState {
    int64_t segment_size_at;  // the segment's 8-byte size
    int64_t segment_body;
    int64_t seek_head_at;  // room kept for the seek head, from the file start
    int64_t info_at;       // from the segment's body
    int64_t tracks_at;
    int64_t duration_at;  // the Duration value, -1 = not written
    int64_t cluster_at;   // -1 = no cluster open
    int64_t cluster_body;
    int64_t cluster_time;  // milliseconds
    int64_t end_time;      // latest block end, milliseconds
    int32_t has_video;
    int32_t cue_track;  // 0 = video key frames only
    int32_t track_count;
    MkvMuxTrack tracks[CONTAINER_MAX_STREAMS];
    MkvCuePoint *cues;
    int32_t cue_count;
    int32_t cue_capacity;
    uint8_t *scratch;  // converted packet payloads
    int64_t scratch_capacity;
    // Packets held (with payloads of their own) while the header waits.
    int32_t header_pending;
    int32_t header_failed;  // nothing more is written
    Packet *held;
    int32_t held_count;
    int32_t held_capacity;
    int64_t held_bytes;
};

// A new cluster begins at a video key frame (or, without video, at any
// block) once the open one spans this many milliseconds or bytes.
inline constexpr int64_t MKV_CLUSTER_SPAN_MS = 5000;
inline constexpr int64_t MKV_CLUSTER_SPAN_BYTES = 5 << 20;
// The header waits for in-band parameter sets this long at most.
inline constexpr int32_t MKV_MAX_HELD_PACKETS = 1024;
inline constexpr int64_t MKV_MAX_HELD_BYTES = 32 << 20;
// Without video, cue points of the first track are this far apart at least.
inline constexpr int64_t MKV_AUDIO_CUE_SPACING_MS = 1000;
