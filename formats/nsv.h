// NSV streaming video: an optional "NSVf" file header with metadata and an
// offset table, then frames of one video frame and its audio, behind an
// "NSVs" sync header or a two-byte sync word. Read only.
#pragma once

#include <cstdint>

#include "container/container.h"

struct NsvSyncState {
    enum : int32_t {
        Unsynced = 0,
        FoundFileHeader = 1,
        ReadFileHeader = 2,
        FoundSyncHeader = 3,
        ReadSyncHeader = 4,
        FoundSyncWord = 5,
    };
};

// Largest metadata text and offset table a file header may carry.
inline constexpr uint32_t NSV_MAX_METADATA_SIZE = 1u << 20;
inline constexpr uint32_t NSV_MAX_TABLE_ENTRIES = 1u << 20;

struct NsvDemuxerState {
    uint32_t header_size;
    uint32_t *index_data;  // the file header's offset table, or null
    int32_t index_count;
    int32_t state;         // NsvSyncState
    Packet video_ahead;    // the last frame's parts, until the caller takes them
    Packet audio_ahead;
    int64_t duration_ms;
    uint32_t video_tag;
    uint32_t audio_tag;
    int32_t width;
    int32_t height;
    int32_t av_sync;          // milliseconds, from the latest sync header
    int32_t rate_numerator;   // frames per second of the first sync header
    int32_t rate_denominator;
    int32_t video_frame_counter;  // frames read, with or without video data
    int32_t audio_frame_counter;  // frames read with audio data
};

// Frames per second of a sync header's rate byte; false for the byte 0,
// which states no rate.
bool nsv_frame_rate(int rate_byte, int32_t *numerator, int32_t *denominator);

extern Demuxer nsv_demuxer;
