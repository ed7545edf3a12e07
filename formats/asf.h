// ASF (Advanced Systems Format) files: a header object of sub-objects, a data
// object of fixed-size data packets holding media-object fragments, and an
// optional simple index. Shared by the reader and the writer.
#pragma once

#include <cstdint>

#include "container/container.h"

// A GUID as the file stores it (the first three groups little-endian).
struct AsfGuid {
    uint8_t bytes[16];
};

bool asf_guid_equal(const AsfGuid &a, const AsfGuid &b);

extern const AsfGuid asf_header_guid;
extern const AsfGuid asf_file_properties_guid;
extern const AsfGuid asf_stream_properties_guid;
extern const AsfGuid asf_content_description_guid;
extern const AsfGuid asf_extended_content_description_guid;
extern const AsfGuid asf_stream_bitrate_properties_guid;
extern const AsfGuid asf_metadata_guid;
extern const AsfGuid asf_extended_stream_properties_guid;
extern const AsfGuid asf_header_extension_guid;
extern const AsfGuid asf_header_extension_reserved_guid;
extern const AsfGuid asf_codec_list_guid;
extern const AsfGuid asf_codec_list_reserved_guid;
extern const AsfGuid asf_data_guid;
extern const AsfGuid asf_simple_index_guid;
extern const AsfGuid asf_audio_media_guid;
extern const AsfGuid asf_video_media_guid;
extern const AsfGuid asf_command_media_guid;
extern const AsfGuid asf_binary_media_guid;
extern const AsfGuid asf_audio_major_type_guid;
extern const AsfGuid asf_no_error_correction_guid;
extern const AsfGuid asf_audio_spread_guid;

// Stream numbers are 7 bits.
inline constexpr int ASF_MAX_STREAM_NUMBERS = 128;
// Presentation times the writer stores carry this preroll (ms).
inline constexpr int ASF_WRITER_PREROLL_MS = 3100;
// The writer's fixed data packet size.
inline constexpr int ASF_WRITER_PACKET_SIZE = 3200;

// Reader: each stream's ContainerStream.format_state.
struct AsfDemuxStream {
    int32_t number;
    uint8_t sequence;       // media object number of the object being assembled
    Packet packet;          // the media object being assembled
    int32_t fragment_offset;  // bytes received of it
    int32_t timestamp;
    int64_t duration;
    int32_t spread_span;  // audio spread (descrambling) parameters; span <= 1 = none
    int32_t spread_packet_size;
    int32_t spread_chunk_size;
    int32_t spread_data_size;
    int64_t packet_position;  // data packet where the object began
    uint8_t *spread_buffer;   // reused room for descrambling
    int32_t spread_buffer_size;
};

// Reader: the Container's private state.
struct AsfDemuxState {
    int32_t packet_size;  // the file's maximum packet size; 0 when unknown
    int32_t stream_map[ASF_MAX_STREAM_NUMBERS];  // stream index of each ASF stream number, -1 when none
    uint32_t stream_bitrates[ASF_MAX_STREAM_NUMBERS];
    AsfGuid file_id;
    uint64_t file_size;
    uint64_t creation_time;
    uint64_t packet_count;
    uint64_t play_duration;  // 100 ns
    uint64_t send_duration;
    uint32_t preroll;  // ms
    uint32_t flags;    // bit 0 broadcast, bit 1 seekable
    uint32_t min_packet_size;
    uint32_t max_packet_size;
    uint32_t max_bit_rate;
    int64_t data_object_offset;
    int64_t data_object_size;  // -1 when unknown
    int64_t data_offset;       // first data packet
    int32_t index_read;
    // Packet parsing.
    int32_t packet_size_left;
    int64_t packet_padding;
    int32_t packet_flags;
    int32_t packet_property;
    int32_t packet_send_time;
    int32_t packet_payload_flags;
    int32_t packet_segments;
    int32_t packet_sequence;
    int32_t packet_replicated_size;
    int32_t packet_key_frame;
    int32_t packet_fragment_offset;
    int32_t packet_fragment_size;
    int64_t packet_fragment_time;
    int32_t packet_multi_size;
    int32_t packet_object_size;
    int32_t packet_time_delta;
    int32_t packet_time_start;
    int32_t packet_compressed;  // sub-payloads of a compressed payload remain
    int64_t packet_position;
    int32_t stream_index;
    AsfDemuxStream *current_stream;
};

struct AsfMuxStream {
    int32_t number;  // stream index + 1
    uint8_t media_object_number;
};

struct AsfIndexEntry {
    uint32_t packet_number;
    uint16_t packet_count;
};

// Writer: the Container's private state.
struct AsfMuxState {
    uint32_t sequence_number;  // streaming framing chunks
    uint32_t packet_size;
    int32_t streamed;  // the streaming form
    AsfMuxStream streams[ASF_MAX_STREAM_NUMBERS];
    uint64_t packet_count;
    int64_t duration;  // 100 ns
    uint8_t multiple_payloads;
    int32_t packet_size_left;
    int32_t packet_time_start;  // ms; -1 = no packet open
    int32_t packet_time_end;
    uint32_t packet_payload_count;
    uint8_t packet_buffer[ASF_WRITER_PACKET_SIZE];
    int32_t packet_used;  // bytes of packet_buffer filled
    uint64_t data_offset;
    int64_t last_indexed_time;
    AsfIndexEntry *index;
    uint32_t index_count;
    uint32_t index_allocated;
    uint16_t max_packet_span;
    int32_t previous_key_first;  // packets of the last key frame, for the index
    int32_t previous_key_count;
    int32_t have_previous_key;
};

extern Demuxer asf_demuxer;
// Seekable files (".asf", ".wmv", ".wma"): header rewritten with the final
// sizes, simple index.
extern Muxer asf_muxer;
// The streaming form: every header and packet behind a framing chunk.
extern Muxer asf_stream_muxer;
