// DV: frames of 80-byte DIF blocks (the 25 Mbit/s systems and the 50 Mbit/s
// 4:2:2 systems). The splitter turns one frame into a video packet and up to
// two 16-bit PCM audio packets; besides the raw DV reader it serves the AVI
// and QuickTime readers for DV carried in those containers.
#pragma once

#include <cstdint>

#include "container/container.h"
#include "util/byte_fifo.h"

// One DV system. Frame duration = frame_rate_base / frame_rate seconds.
struct DvProfile {
    int32_t dsf;          // 0: 525/60, 1: 625/50
    int32_t frame_size;   // bytes
    int32_t difseg_size;  // DIF sequences per channel
    int32_t n_difchan;    // channels
    int32_t frame_rate;
    int32_t frame_rate_base;
    int32_t ltc_divisor;  // frames per second of the timecode
    int32_t height;
    int32_t width;
    Ratio pixel_aspect[2];        // 4:3, 16:9
    const uint16_t *video_place;  // video block placement, for the codec; null when not provided
    int32_t pixel_layout;         // PixelLayout
    int32_t audio_stride;
    int32_t audio_min_samples[3];       // per sample-rate code: 48000, 44100, 32000 Hz
    int32_t audio_samples_dist[5];      // samples per frame for 48 kHz, repeating every 5 frames
    const uint8_t (*audio_shuffle)[9];  // [difseg_size][9]: first pair's sample position per block
};

inline constexpr int DV_PROFILE_COUNT = 5;
inline constexpr int DV_MAX_FRAME_SIZE = 288000;
inline constexpr int DV_AUDIO_BUFFER_SIZE = 8192;
inline constexpr int DV_MUX_FIFO_SIZE = 19200000;

extern const DvProfile dv_profiles[DV_PROFILE_COUNT];

// Profile of a frame from its first bytes (at least 480 are read).
const DvProfile *dv_profile_for_frame(const uint8_t *frame);
// Profile of a video stream: width 720 and the first row with its height and
// pixel layout; null when none fits.
const DvProfile *dv_profile_for_session(const struct CodecSession *session);

// Zero-allocated; the audio streams appear when the first frame with audio arrives.
struct DvSplitter {
    const DvProfile *profile;  // null until the first frame
    Container *container;
    ContainerStream *video_stream;
    ContainerStream *audio_streams[2];
    Packet audio_packets[2];  // pending; size 0 when nothing waits
    uint8_t audio_buffers[2][DV_AUDIO_BUFFER_SIZE];
    int32_t audio_pairs;
    int32_t frame_counter;
    int64_t audio_bytes;
};

// Adds the video stream (format id 0) to container. Null on failure.
DvSplitter *dv_splitter_create(Container *container);
// Fills packet with the video frame (not copied: the packet borrows frame)
// and queues the frame's audio. Result: the profile's frame size, or -1 for a
// frame too short for its header or its profile.
int dv_splitter_produce_packet(DvSplitter *splitter, Packet *packet, uint8_t *frame, int size);
// Copies out a queued audio packet (its payload belongs to the splitter and
// stays valid until the next produce call): its size, or -1 when none waits.
int dv_splitter_get_packet(DvSplitter *splitter, Packet *packet);
// After a seek: the next frame is frame number frame; queued audio is dropped.
void dv_splitter_reset_offset(DvSplitter *splitter, int64_t frame);
void dv_splitter_free(DvSplitter *splitter);

// Raw DV reader state.
struct DvDemuxState {
    DvSplitter *splitter;
    uint8_t frame[DV_MAX_FRAME_SIZE];
};

int dv_demuxer_open(Container *container, const ContainerParameters *parameters);
int dv_demuxer_next_packet(Container *container, Packet *packet);
// timestamp in frames.
int dv_demuxer_seek(Container *container, int stream_index, int64_t timestamp, int flags);
int dv_demuxer_close(Container *container);

// DV writer state.
struct DvMuxState {
    const DvProfile *profile;
    int32_t audio_stream_count;
    ContainerStream *audio_streams[2];
    ByteFifo audio_fifos[2];
    int32_t frame_counter;
    uint32_t start_time;   // seconds since 1970
    uint32_t audio_ready;  // bit i: FIFO i holds a frame's worth
    int32_t video_ready;
    uint8_t frame[DV_MAX_FRAME_SIZE];
};

int dv_muxer_init(Container *container, DvMuxState *state);
// Writes pack id's four data bytes at out (out[0] = id). channel_half: 1 in
// the second half of the DIF sequences.
int dv_muxer_write_pack(const DvMuxState *state, uint8_t *out, int id, int channel_half);
// Takes one packet; the frame size when a frame is complete, else 0.
int dv_muxer_assemble_frame(Container *container, DvMuxState *state, ContainerStream *stream, const uint8_t *data,
                            int size);

int dv_muxer_write_header(Container *container);
int dv_muxer_write_packet(Container *container, Packet *packet);
int dv_muxer_write_trailer(Container *container);

// Short name "dv", extensions "dv" and "dif"; the reader is chosen by extension.
extern Demuxer dv_demuxer;
extern Muxer dv_muxer;
