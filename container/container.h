// Records every part of the container layer, every format and the front end
// share: opened media files, their streams, packets and packet queues, probe
// data, format parameters, seek-index rows and the format descriptors.
#pragma once

#include <cstdint>

#include "codec/media_enums.h"
#include "codec/option.h"
#include "container/bytestream.h"
#include "util/common.h"

struct CodecSession;
struct ParserState;
struct CodecTagEntry;
struct Container;

inline constexpr int CONTAINER_MAX_STREAMS = 20;
// Every payload this layer allocates carries this many zero bytes after its data.
inline constexpr int PACKET_PADDING_SIZE = 8;

struct FormatFlag {
    enum : uint32_t {
        NoFile = 0x1,          // no ByteStream is opened or closed for the format
        NeedsNumber = 0x2,     // the file name must carry a frame-number pattern
        ShowIds = 0x8,         // the stream dump shows format ids
        RawPicture = 0x20,     // the muxer takes the picture record itself
        GlobalHeader = 0x40,   // stream headers go into the codec's extra data
        NoTimestamps = 0x80,   // the muxer needs no timestamps
        GenericIndex = 0x100,  // the seek index is built from parsed key frames
        PictureRows = 0x200,   // raw video may come as picture records (PacketFlag::PictureRecord)
        PaletteChanges = 0x400,  // copied palette video may carry its palettes (PacketFlag::Palette)
    };
};

struct PacketFlag {
    enum : uint32_t {
        Key = 0x1,
        // The payload is the ImagePlanes record of a raw-video picture of the
        // stream's layout and size, whose rows the muxer writes as
        // raw_video_encode would pack them.
        PictureRecord = 0x2,
        // The payload ends in the palette the picture is shown with (256
        // 0xAARRGGBB words in machine order, as a PaletteUpdate holds them),
        // which came with this packet; the muxer stores what is before it.
        Palette = 0x4,
    };
};

struct StreamParseMode {
    enum : int32_t { Off = 0, SplitFrames = 1, HeadersOnly = 2, InterpolateTimestamps = 3 };
};

struct ContainerInputFlag {
    enum : uint32_t {
        GeneratePts = 0x1,  // read ahead to fill in missing presentation timestamps
        IgnoreIndex = 0x2,  // the demuxer ignores the file's own index
    };
};

// Bits of ContainerParameters.flags.
struct ContainerParameterFlag {
    enum : uint32_t {
        RawTransportStream = 0x1,   // asked of the regular transport-stream reader, which refuses it
        TransportTimestamps = 0x2,  // raw transport-stream reader stamps every packet (27 MHz)
        ContainerSupplied = 0x8,    // the caller made the Container already
    };
};

// One unit of compressed data of one stream.
struct Packet {
    int64_t pts;  // in the stream's time unit, TIMESTAMP_NONE when unknown
    int64_t dts;
    uint8_t *payload;  // allocated payloads carry PACKET_PADDING_SIZE zero bytes more
    int32_t payload_size;
    int32_t stream_number;
    uint32_t flags;                   // PacketFlag
    int32_t duration;                 // time units, 0 when unknown
    void (*release)(Packet *packet);  // how the payload is given back, or null
    uintptr_t user_word;              // carried along, never interpreted by this layer
    int64_t byte_position;            // -1 when unknown
};

// A queued packet: the Packet by value, then the link.
struct PacketListNode {
    Packet packet;
    PacketListNode *next;
};

// What a demuxer's probe routine is given.
struct ProbeBuffer {
    const char *file_name;  // empty text when there is no name
    uint8_t *data;          // leading bytes, allocated 32 bytes longer than size; null when none
    int32_t size;
};

// Parameters the caller hands to a demuxer or muxer; cleared by the caller.
struct ContainerParameters {
    Ratio time_unit;
    int32_t sample_rate;
    int32_t channels;
    int32_t width;
    int32_t height;
    int32_t pixel_layout;  // PixelLayout
    int32_t extra_number;
    const char *extra_text;
    uint32_t flags;       // ContainerParameterFlag
    int32_t video_codec;  // CodecIdentifier forced by the user
    int32_t audio_codec;
};

// One seekable position.
struct SeekIndexEntry {
    int64_t position;      // byte position
    int64_t timestamp;     // rows sorted by it and unique
    uint32_t flags : 2;    // bit 0 = key frame
    uint32_t size : 30;    // the packet's size in bytes
    int32_t key_distance;  // distance back to the previous key frame, as the format reports it
};

struct Demuxer {
    const char *name;
    const char *long_name;
    int32_t state_size;                      // zeroed bytes of private state
    int (*probe)(const ProbeBuffer *probe);  // score 0..100; null = judge by extension
    int (*read_header)(Container *container, const ContainerParameters *parameters);
    int (*read_packet)(Container *container, Packet *packet);  // ResultCode::TryAgain = later
    int (*close)(Container *container);
    int (*seek)(Container *container, int stream_index, int64_t timestamp, int flags);
    // Timestamp of the stream's first packet at or after *position (updated), NONE when none.
    int64_t (*timestamp_at)(Container *container, int stream_index, int64_t *position, int64_t position_limit);
    uint32_t flags;          // FormatFlag
    const char *extensions;  // comma-separated, or null
    int32_t raw_codec;       // CodecIdentifier of the raw elementary-stream demuxers
    int (*resume)(Container *container);
    int (*pause)(Container *container);
    Demuxer *next;
};

struct Muxer {
    const char *name;
    const char *long_name;
    const char *mime_type;
    const char *extensions;
    int32_t state_size;
    int32_t audio_codec;  // default CodecIdentifiers
    int32_t video_codec;
    int (*write_header)(Container *container);
    int (*write_packet)(Container *container, Packet *packet);
    int (*write_trailer)(Container *container);
    uint32_t flags;  // FormatFlag
    int (*configure)(Container *container, const ContainerParameters *parameters);
    // 1 when a packet was put out, 0 when none, negative on error; null = default interleaver.
    int (*interleave)(Container *container, Packet *out, Packet *in, int flush);
    const CodecTagEntry *const *codec_tags;  // null-terminated list of tag tables
    Muxer *next;
};

// One elementary stream; made only by container_add_stream.
struct ContainerStream {
    int32_t index;
    int32_t format_id;
    CodecSession *codec_session;
    Ratio base_frame_rate;
    void *format_state;
    int64_t pts_whole;
    int64_t pts_remainder;
    int64_t pts_divisor;
    Ratio time_unit;
    int32_t timestamp_bits;
    int32_t copy_only;
    int32_t discard_level;  // DiscardLevel
    float quality;
    int64_t first_timestamp;  // time units, NONE when unknown
    int64_t duration;
    char language[4];
    int32_t parse_mode;  // StreamParseMode
    ParserState *parser_state;
    int64_t current_dts;
    int32_t reference_duration;
    int64_t reference_pts;
    // How far the container's presentation times run ahead of those the
    // parser tells, from the last packet that carried both (time units).
    int64_t presentation_lead;
    SeekIndexEntry *seek_index;
    int32_t seek_index_count;
    uint32_t seek_index_capacity;  // bytes allocated
    int64_t frame_count;
    int64_t reorder_pts[5];
};

// One opened input or output file.
struct Container {
    const ObjectClass *object_class;
    const Demuxer *demuxer;
    const Muxer *muxer;
    void *format_state;
    ByteStream byte_stream;
    uint32_t stream_count;
    ContainerStream *streams[CONTAINER_MAX_STREAMS];
    char file_name[1024];
    int64_t creation_time;
    char title[512];
    char author[512];
    char copyright[512];
    char comment[512];
    char album[512];
    int32_t year;
    int32_t track;
    char genre[32];
    uint32_t discovery_flags;  // bit 0: streams appear while packets are read
    PacketListNode *packet_queue;
    int64_t start_us;
    int64_t duration_us;
    int64_t total_bytes;
    int32_t total_bit_rate;
    ContainerStream *pending_stream;
    uint8_t *pending_data;
    int32_t pending_size;
    Packet pending_packet;
    // The payload of the chunk reads into pending_packet (container_read_chunk):
    // held in chunk_buffer between reads, lent to pending_packet (chunk_lent)
    // while it holds the chunk, and taken back once its parser has the bytes.
    uint8_t *chunk_buffer;
    const uint8_t *chunk_lent;
    int32_t chunk_capacity;
    int64_t first_packet_position;
    int32_t mux_bit_rate;
    int32_t mux_packet_size;
    int32_t mux_preload_us;
    int32_t mux_max_delay_us;
    int32_t output_loop_count;
    uint32_t input_flags;  // ContainerInputFlag
    int32_t input_loop;
    uint32_t probe_bytes;
    int32_t analyze_limit_us;
    uint8_t *decryption_key;
    int32_t decryption_key_length;
    // What made reading stop early, when the demuxer could tell (empty when
    // the input ended cleanly); see container/input_damage.h.
    char damage[160];
    int32_t damage_reported;  // set by the reader once it has said so
};

// The container class and its option table.
extern const ObjectClass container_class;
extern const OptionRow container_options[];
const char *container_get_log_name(void *container);

// Zero-filled container with its class and option defaults; null when memory fails.
[[nodiscard]] Container *container_alloc();
// New stream with a fresh codec session; null when 20 streams exist or memory fails.
ContainerStream *container_add_stream(Container *container, int format_id);
void container_stream_set_time_unit(ContainerStream *stream, int timestamp_bits, int numerator, int denominator);
// -1 without streams, else the first video stream, else 0.
int container_find_default_stream(const Container *container);
int container_resume(Container *container);
int container_pause(Container *container);
// packet_init, then the demuxer's own read routine without parsing or timestamp completion.
[[nodiscard]] int container_read_raw_packet(Container *container, Packet *packet);
// Releases the streams (seek index, codec session with its extra data), the
// queued packets, the format state and the container itself. Does not close
// the byte stream, the parsers or the codecs: callers do that first.
void container_free(Container *container);

void packet_init(Packet *packet);
// Release routine of payloads the packet does not own: forgets them.
void packet_release_borrowed(Packet *packet);
// Release routine of owned payloads: frees them.
void packet_free_payload(Packet *packet);
// Calls the packet's release routine when it has one.
void packet_release(Packet *packet);
// 0, ResultCode::NoMemory, or ResultCode::Invalid for a negative size.
[[nodiscard]] int packet_alloc_payload(Packet *packet, int size);
[[nodiscard]] int packet_make_payload_owned(Packet *packet);
// Count read (> 0), 0 at the end of input, or a negative ResultCode; the
// packet holds no payload unless the count is positive.
[[nodiscard]] int packet_read_from_bytestream(ByteStream *stream, Packet *packet, int size);
// Exactly size bytes (0 allowed) into an owned payload: 0, ResultCode::NoMemory,
// or ResultCode::Io when the input ends first (the packet is then released).
[[nodiscard]] int packet_read_exact(ByteStream *stream, Packet *packet, int size);
// Puts size bytes in front of an owned payload (formats whose decoders read a
// header the container holds); 0 or ResultCode::NoMemory, which releases it.
[[nodiscard]] int packet_prepend(Packet *packet, const uint8_t *data, int size);
