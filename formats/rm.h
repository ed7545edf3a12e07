// RealMedia: ".RMF" files of big-endian chunks (PROP, CONT, MDPR per stream,
// DATA with the packets, INDX), and the older single-stream ".ra" RealAudio
// files. The reader reassembles interleaved audio into whole frames; the
// writer takes one RealVideo 1/2 stream and one audio stream.
#pragma once

#include <cstdint>

#include "container/container.h"

struct CodecSession;

// The writer's running statistics of one stream.
struct RmStreamStats {
    uint32_t packet_count;
    uint32_t total_size;      // payload bytes
    uint32_t largest_packet;
    int32_t bit_rate;
    float frame_rate;         // frames per second; timestamps are derived from it
    int32_t frame_count;
    int32_t total_frames;     // frame_count once the trailer is written
    int32_t stream_number;
    CodecSession *session;
};

// Largest audio reassembly buffer a header may ask for.
inline constexpr int RM_MAX_AUDIO_BUFFER = 1 << 24;

// Private state of both the reader and the writer.
struct RmState {
    // Writer.
    RmStreamStats stats[2];
    RmStreamStats *audio_stats;
    RmStreamStats *video_stats;
    int32_t data_offset;
    // Reader.
    int32_t packet_count;
    int32_t old_format;        // a ".ra" file
    int32_t current_stream;    // format id of the video packet partly delivered
    int32_t remaining_length;  // of that packet, not yet delivered
    uint8_t *audio_buffer;     // block_height x audio_frame_size bytes
    int32_t audio_buffer_size;
    int32_t interleaved_format_id;  // stream whose header set the layout below; -1 none
    int64_t audio_timestamp;
    int32_t block_position;    // sub-packet within the block being gathered
    int32_t unit_size;
    int32_t block_height;
    int32_t coded_frame_size;
    int32_t audio_stream_number;  // index of the stream the queued packets belong to
    int32_t queued_audio_packets;
    int32_t audio_frame_size;
    // Bytes of each frame handed out from the buffer (the stream's block
    // align as the header gave it; a codec may change the session's copy).
    int32_t frame_size;
    int32_t aac_unit_lengths[16];
};

extern Demuxer rm_demuxer;
extern Muxer rm_muxer;
