// Matroska and WebM reading: EBML elements (variable-size IDs and sizes,
// master elements nested up to 16 deep), the segment's header elements, and
// clusters of simple blocks and block groups cut into packets; and Matroska
// writing, which shares the element IDs and the codec table.
#pragma once

#include <cstdint>

#include "container/container.h"

inline constexpr int MKV_MAX_LEVELS = 16;
inline constexpr int MKV_MAX_TRACKS = 20;
// Length of an open-ended master element (unknown size, or entered by a seek).
inline constexpr uint64_t MKV_OPEN_ENDED = ~uint64_t{0};

// Element IDs with their length marker, as they appear in the file.
// What peeking returns when levels end at the current position; never stored.
inline constexpr uint32_t MKV_LEVEL_END = 0xFFFFFFFF;

struct MkvId {
    enum : uint32_t {
        Ebml = 0x1A45DFA3,
        EbmlVersion = 0x4286,
        EbmlReadVersion = 0x42F7,
        EbmlMaxIdLength = 0x42F2,
        EbmlMaxSizeLength = 0x42F3,
        DocType = 0x4282,
        DocTypeVersion = 0x4287,
        DocTypeReadVersion = 0x4285,
        Void = 0xEC,
        Segment = 0x18538067,
        SeekHead = 0x114D9B74,
        Seek = 0x4DBB,
        SeekId = 0x53AB,
        SeekPosition = 0x53AC,
        Info = 0x1549A966,
        TimecodeScale = 0x2AD7B1,
        Duration = 0x4489,
        Title = 0x7BA9,
        WritingApp = 0x5741,
        MuxingApp = 0x4D80,
        DateUtc = 0x4461,
        Tracks = 0x1654AE6B,
        TrackEntry = 0xAE,
        TrackNumber = 0xD7,
        TrackUid = 0x73C5,
        TrackType = 0x83,
        Name = 0x536E,
        Language = 0x22B59C,
        CodecId = 0x86,
        CodecName = 0x258688,
        CodecPrivate = 0x63A2,
        DefaultDuration = 0x23E383,
        FlagEnabled = 0xB9,
        FlagDefault = 0x88,
        FlagLacing = 0x9C,
        MinCache = 0x6DE7,
        MaxCache = 0x6DF8,
        CodecInfoUrl = 0x3B4040,
        CodecDownloadUrl = 0x26B240,
        Video = 0xE0,
        PixelWidth = 0xB0,
        PixelHeight = 0xBA,
        DisplayWidth = 0x54B0,
        DisplayHeight = 0x54BA,
        ColourSpace = 0x2EB524,
        FlagInterlaced = 0x9A,
        StereoMode = 0x53B9,
        AspectRatioType = 0x54B3,
        FrameRate = 0x2383E3,
        Audio = 0xE1,
        Channels = 0x9F,
        BitDepth = 0x6264,
        SamplingFrequency = 0xB5,
        OutputSamplingFrequency = 0x78B5,
        Cues = 0x1C53BB6B,
        CuePoint = 0xBB,
        CueTime = 0xB3,
        CueTrackPositions = 0xB7,
        CueTrack = 0xF7,
        CueClusterPosition = 0xF1,
        CueRelativePosition = 0xF0,
        Tags = 0x1254C367,
        Chapters = 0x1043A770,
        Attachments = 0x1941A469,
        Cluster = 0x1F43B675,
        Timecode = 0xE7,
        SimpleBlock = 0xA3,
        BlockGroup = 0xA0,
        Block = 0xA1,
        BlockDuration = 0x9B,
        ReferenceBlock = 0xFB,
    };
};

// Bits of MkvTrack.flags.
struct MkvTrackFlag {
    enum : uint32_t {
        Enabled = 0x1,
        Default = 0x2,
        Lacing = 0x4,
        RealVideoSlices = 0x10,
        // Block times are decoding times (Video for Windows compatibility
        // tracks keep AVI's timing: reordered pictures carry no presentation time).
        DecodeOrderTimes = 0x20,
        Interlaced = 0x10000,
    };
};

struct MkvTrackType {
    enum : int32_t { None = 0, Video = 1, Audio = 2, Subtitle = 17 };
};

struct MkvLevel {
    int64_t start;    // position of the payload
    uint64_t length;  // MKV_OPEN_ENDED when the end is not known
    uint32_t id;      // element ID; an unknown-size element ends where a sibling begins
    uint32_t cut;     // 1 when the end of a file cut short shortened length
};

struct MkvTrack {
    int32_t type;  // MkvTrackType
    uint32_t number;
    uint32_t uid;
    int32_t stream_index;  // -1 = no stream
    char *name;
    char *language;
    char *codec_id;
    char *codec_name;
    uint8_t *codec_private;
    int32_t codec_private_size;
    uint64_t default_duration;  // ticks
    uint32_t flags;             // MkvTrackFlag
    // Video.
    int32_t pixel_width;
    int32_t pixel_height;
    int32_t display_width;
    int32_t display_height;
    int32_t fourcc;
    int32_t aspect_ratio_type;
    int32_t stereo_mode;
    // Audio.
    int32_t channels;
    int32_t bit_depth;
    int32_t sampling_rate;
    int32_t output_sampling_rate;
    int32_t block_align;
    int32_t coded_frame_size;
    int32_t subpacket_height;
    int32_t frame_size;
    int32_t subpacket_size;
    int32_t subpacket_count;
    int32_t pending_packets;
    uint8_t *interleave_buffer;
    int32_t interleave_buffer_size;
};

struct MkvIndexEntry {
    int64_t position;
    uint16_t track;
    uint64_t time;  // in timestamp ticks: the segment information giving their length may come after the cues
};

struct MkvDemuxState {
    Container *container;
    int32_t level_count;
    MkvLevel levels[MKV_MAX_LEVELS];
    int32_t level_up;
    char *writing_app;
    char *muxing_app;
    int64_t created;
    int64_t time_scale;  // nanoseconds per tick
    int32_t track_count;
    int32_t stream_count;
    MkvTrack *tracks[MKV_MAX_TRACKS];
    uint32_t peeked_id;  // 0 = none
    int64_t segment_start;
    Packet **queue;
    int32_t queue_count;
    int32_t tags_read;
    int32_t cues_read;
    int32_t done;
    int32_t index_count;
    MkvIndexEntry *index;
    int32_t skip_to_key_frame;
    ContainerStream *skip_to_stream;
    // The time of the row sought: a cluster holds many key blocks, and its
    // cue points share its position.
    int64_t skip_to_time;
    int64_t file_size;       // -1 when not known
    MkvLevel segment_level;  // where reading resumes after a seek
};

struct MkvCodecRow {
    const char *prefix;
    int32_t codec_id;  // CodecIdentifier
};
extern const MkvCodecRow mkv_codec_table[];
// The codec ID a track of the codec is written with; null when the table has none.
const char *mkv_codec_name_of(int32_t codec);

// Element reading, shared by the header and the block reader.
int mkv_read_number(MkvDemuxState *m, int max_length, uint64_t *out);
uint32_t mkv_peek_id(MkvDemuxState *m);
int mkv_read_uint(MkvDemuxState *m, uint64_t *out);
int mkv_read_sint(MkvDemuxState *m, int64_t *out);
int mkv_read_float(MkvDemuxState *m, double *out);
int mkv_read_string(MkvDemuxState *m, char **out);
int mkv_read_bytes(MkvDemuxState *m, uint8_t **out, int *size);
int mkv_read_master(MkvDemuxState *m);
int mkv_skip_element(MkvDemuxState *m);
// The steps of a walk over a master element's children: 1 when the element
// ends (the peeked ID belongs to an outer level), 0 to handle the peeked ID,
// negative on a read failure.
int mkv_parser_enter_child(MkvDemuxState *m, uint32_t *id);
// After a handled child: 1 when the element ended with it.
int mkv_parser_child_done(MkvDemuxState *m);

// Walks the children of the master element entered last: handle(id) reads or
// skips the child whose ID was peeked, with the readers' size checks against
// the element and the file. 0 when the element ends (its size is used up, or
// an ID of an outer level comes), else the first failure of an ID read or of
// the handler.
template <typename Handler>
int mkv_walk_children(MkvDemuxState *m, Handler &&handle) {
    for (;;) {
        uint32_t id;
        int r = mkv_parser_enter_child(m, &id);
        if (r) return r > 0 ? 0 : r;
        r = handle(id);
        if (r) return r;
        if (mkv_parser_child_done(m)) return 0;
    }
}

// Enters the master element whose ID was peeked and walks its children.
template <typename Handler>
int mkv_walk_master(MkvDemuxState *m, Handler &&handle) {
    const int r = mkv_read_master(m);
    return r < 0 ? r : mkv_walk_children(m, handle);
}
MkvTrack *mkv_find_track(MkvDemuxState *m, uint64_t number);
// Frees every track and clears the table.
int mkv_free_track_table(MkvDemuxState *m);

// Cluster and block reading (matroska_blocks.cpp).
int mkv_parse_block(MkvDemuxState *m, uint8_t *data, int size, int64_t position, uint64_t cluster_time,
                    int64_t duration, int key);
int mkv_read_packet(Container *c, Packet *packet);
int mkv_read_seek(Container *c, int stream_index, int64_t timestamp, int flags);
int mkv_read_close(Container *c);

extern Demuxer matroska_demuxer;
// Short name "matroska", extensions mkv and mka (matroska_writer.cpp).
extern Muxer matroska_muxer;
