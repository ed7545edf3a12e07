// A small NUT library of our own, in the shape of the published NUT library
// interface: a demuxer context over caller-supplied read and seek routines
// (the parsing is nut_reader.cpp's), and a muxer context that writes a whole
// NUT file (file id, main and stream headers, syncpoints at most
// max_distance apart with back pointers, frames through a fixed frame-code
// table, and the index with its tail pointer) through a write routine.
#pragma once

#include <cstddef>
#include <cstdint>

struct NutLibraryAllocator {
    void *(*alloc)(size_t size);
    void *(*realloc)(void *p, size_t size);
    void (*free)(void *p);
};

struct NutLibraryInput {
    void *priv;
    size_t (*read)(void *priv, size_t length, uint8_t *buffer);
    // whence 0 from the start, 1 from the current position, 2 from the end;
    // the new position, negative on failure.
    int64_t (*seek)(void *priv, int64_t position, int whence);
    int (*eof)(void *priv);  // may be null
    int64_t file_pos;        // position of the input when the context is made
};

struct NutLibraryOutput {
    void *priv;
    int (*write)(void *priv, size_t length, const uint8_t *data);
};

struct NutDemuxerOptions {
    NutLibraryInput input;
    NutLibraryAllocator alloc;
    int read_index;
    int cache_syncpoints;
};

// One row of a caller's frame-code table (unused by this library: it always
// writes its own table).
struct NutLibraryFrameCode {
    int flags, pts_delta, stream_plus1, mul, size, reserved;
};

struct NutMuxerOptions {
    NutLibraryOutput output;
    NutLibraryAllocator alloc;
    int write_index;
    int realtime_stream;
    int max_distance;
    const NutLibraryFrameCode *frame_codes;  // null: the library's own
};

// One stream; an array of them ends with a record whose type is -1.
struct NutLibraryStreamHeader {
    int type;  // 0 video, 1 audio, 2 subtitles, 3 user data; -1 ends the array
    int fourcc_len;
    uint8_t *fourcc;
    int time_base_num;
    int time_base_denom;
    int fixed_fps;
    int decode_delay;
    int codec_specific_len;
    uint8_t *codec_specific;
    uint64_t max_pts;
    int width;
    int height;
    int sample_width;
    int sample_height;
    int colorspace_type;
    int samplerate_num;
    int samplerate_denom;
    int channel_count;
};

struct NutLibraryPacket {
    int len;
    int stream;
    uint64_t pts;
    int flags;  // bit 0: key frame
    uint64_t next_pts;
};

// Results besides 0: 1 is the end of the file (nut_read_next_packet only);
// the rest are negative NutLibraryError values, which nut_error names.
struct NutLibraryError {
    enum : int {
        OutOfMemory = -1,
        BadHeaders = -2,
        Damaged = -3,
        NoPacket = -4,
        BufferTooSmall = -5,
        BadStream = -6,
        SeekFailed = -7,
    };
};

// Library seek flag: search forward from the target rather than backward.
inline constexpr int NUT_LIBRARY_SEEK_FORWARD = 2;

struct NutDemuxerContext;
struct NutMuxerContext;

NutDemuxerContext *nut_demuxer_init(const NutDemuxerOptions *options);
void nut_demuxer_uninit(NutDemuxerContext *context);
// *streams is the context's array, valid until nut_demuxer_uninit. info must be null.
int nut_read_headers(NutDemuxerContext *context, NutLibraryStreamHeader **streams, void *info);
int nut_read_next_packet(NutDemuxerContext *context, NutLibraryPacket *packet);
// The payload of the packet last announced: *length is the room at buffer on
// entry and the bytes still unread on return (0 when all were given).
int nut_read_frame(NutDemuxerContext *context, int *length, uint8_t *buffer);
// active_streams: stream indexes ended by -1; the first one's time base
// measures the target.
int nut_seek(NutDemuxerContext *context, double time_pos, int flags, const int *active_streams);
const char *nut_error(int error);

// Writes the file's headers at once; null when the headers cannot be made.
// The stream array is copied. info must be null.
NutMuxerContext *nut_muxer_init(const NutMuxerOptions *options, const NutLibraryStreamHeader *streams,
                                const void *info);
// Writes one frame; the payload is copied out before returning. 0, or
// NutLibraryError::BadStream for a frame it cannot code (an unknown stream,
// or a pts too far below the stream's last one to be coded).
int nut_library_write_frame(NutMuxerContext *context, const NutLibraryPacket *packet, const uint8_t *data);
// Writes the index and frees the context.
void nut_library_muxer_close(NutMuxerContext *context);
