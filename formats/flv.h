// FLV (Flash video) files: a 9-byte header, then tags (audio, video, script
// data), each followed by the size of the tag just written; the metadata is
// an AMF0 event. SWF (Flash movies) carrying MP3 stream sound and embedded
// video or JPEG bitmaps. Both share the Flash codec numbers.
#pragma once

#include <cstdint>

#include "container/container.h"

struct CodecTagEntry;

// FLV tag types.
inline constexpr int FLV_TAG_AUDIO = 8;
inline constexpr int FLV_TAG_VIDEO = 9;
inline constexpr int FLV_TAG_SCRIPT = 18;
// Header bytes of a tag in front of its data, and the size field behind it.
inline constexpr int FLV_TAG_HEADER_SIZE = 11;

// FLV codec numbers beyond the first table: H.264 video and AAC audio carry
// a packet-type byte (and for H.264 a composition time) behind the flag byte.
inline constexpr int FLV_VIDEO_CODEC_VP6 = 4;
inline constexpr int FLV_VIDEO_CODEC_H264 = 7;
inline constexpr int FLV_AUDIO_CODEC_AAC = 10;

// Reader, one per input.
struct FlvReaderState {
    int32_t tail_probed;  // the duration was looked for at the end of the file
    int32_t size_asked;   // file_size holds the input's size (-1 unknown), asked once
    int64_t file_size;
};

struct FlvWriterState {
    int32_t has_audio;
    int32_t has_video;
    uint32_t stream_id_field;  // 24-bit stream id written after every timestamp
    int64_t duration_position;
    int64_t file_size_position;
    int64_t duration;      // ms, end of the last packet
    int64_t first_dts;     // ms subtracted from every timestamp (B-frame streams may start below 0)
    int32_t first_dts_set;
    int32_t avc_start_codes;  // H.264 arrives as start-code units and is written length-prefixed
    uint8_t *convert_buffer;
    int64_t convert_capacity;
};

// Flash codec numbers of the video codecs, shared by FLV and SWF.
extern const CodecTagEntry flv_video_codec_tags[];
extern const CodecTagEntry flv_audio_codec_tags[];

// AMF0 value types.
struct AmfType {
    enum : int {
        Number = 0,
        Boolean = 1,
        String = 2,
        Object = 3,
        Null = 5,
        Undefined = 6,
        MixedArray = 8,
        ObjectEnd = 9,
        StrictArray = 10,
        Date = 11,
        Unsupported = 13,
    };
};
// Objects and arrays deeper than this end the parse: a crafted file can nest
// them as deep as its size allows, and every level costs stack.
inline constexpr int AMF_MAX_DEPTH = 16;

// AMF0 writing.
void amf_write_string(ByteStream *s, const char *text);      // type 2 and the text
void amf_write_key(ByteStream *s, const char *text);         // 16-bit length and the text
void amf_write_number(ByteStream *s, double value);          // type 0 and the double
void amf_write_boolean(ByteStream *s, bool value);           // type 1 and the byte
void amf_write_object_end(ByteStream *s);                    // empty key and the end byte

// SWF.
struct SwfState {
    int32_t audio_stream_index;
    int64_t frame_count_position;
    int64_t tag_position;
    int32_t samples_per_frame;
    int32_t pending_samples;
    int32_t frame_number;
    int32_t video_frame_number;
    int32_t frame_rate;  // reader: 8.8 fixed point
    int32_t tag;         // code of the open tag, 0x100 added for a long tag
    uint8_t audio_fifo[65536];  // MP3 data waiting for the next frame
    int32_t audio_fifo_fill;
    int32_t video_codec;
    int32_t audio_codec;
    int32_t has_video;
};

inline constexpr int SWF_AUDIO_FIFO_SIZE = sizeof(SwfState::audio_fifo);

extern const CodecTagEntry swf_video_codec_tags[];
extern const CodecTagEntry swf_audio_codec_tags[];

extern Demuxer flv_demuxer;
extern Muxer flv_muxer;
extern Demuxer swf_demuxer;
extern Muxer swf_muxer;
