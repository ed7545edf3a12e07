// MPEG-1 system streams and MPEG-2 program streams: the reader (packs, PES
// packets, the program stream map, DVD private sub-streams, Video CD files in
// a RIFF "CDXA" form) and the writer with its pack scheduler and decoder
// buffer model, in five flavours (plain MPEG-1, Video CD, plain MPEG-2,
// Super Video CD, DVD-Video).
#pragma once

#include <cstdint>

#include "container/container.h"
#include "util/byte_fifo.h"

// ------------------------------------------------------------------ reading

// Private state of a program-stream input.
struct MpegPsDemuxState {
    int32_t header_state;           // last start code found by the scan; 0xff when none
    uint8_t psm_stream_types[256];  // stream_type per elementary stream id from the map; 0 = none
};

// A scan for the next start code gives up after this many bytes.
inline constexpr int MPEG_PS_MAX_SYNC_SIZE = 100000;

// 100 for a RIFF "CDXA" form; 52, 25 or 0 from counts of start codes.
int mpeg_ps_demuxer_probe(const ProbeBuffer *probe);
// Streams appear as their packets are met: sets discovery bit 0. Returns 0.
int mpeg_ps_demuxer_open(Container *container, const ContainerParameters *parameters);
// 0 with one packet, ResultCode::Io at the end or when no start code is found.
int mpeg_ps_demuxer_next_packet(Container *container, Packet *packet);
int mpeg_ps_demuxer_close(Container *container);
// Decoding timestamp of the stream's first PES header at or after *position,
// whose start-code position replaces *position; NONE when none is found.
int64_t mpeg_ps_demuxer_timestamp_at(Container *container, int stream_index, int64_t *position, int64_t position_limit);
// Reads up to and including the next PES header. The stream code is the
// stream id with 0x100 (0x1C0-0x1EF, 0x1BD), the private stream 1 sub-stream
// byte (below 0x100), or 0xFD00 | the stream id extension. Payload bytes
// that follow, or ResultCode::Io. *position (when given) receives the
// position of the packet's start code; pts and dts are NONE when absent.
int mpeg_ps_demuxer_read_pes_header(Container *container, int64_t *position, int32_t *stream_code, int64_t *pts,
                                    int64_t *dts);

// ------------------------------------------------------------------ writing

struct MpegPsVariant {
    enum : int32_t { Mpeg1System = 0, VideoCd = 1, Mpeg2Program = 2, SuperVideoCd = 3, DvdVideo = 4 };
};

// One written Packet while its bytes wait in the FIFO or in the modelled
// decoder buffer.
struct MpegPsAccessUnit {
    int64_t pts;  // 90 kHz, NONE when unknown
    int64_t dts;
    int32_t size;
    int32_t unwritten_size;  // bytes still in the FIFO
    MpegPsAccessUnit *next;
};

// Per output stream (ContainerStream.format_state).
struct MpegPsStreamState {
    ByteFifo fifo;                       // elementary bytes not yet written
    uint8_t stream_id;                   // 0x20.. subtitles, 0x80.. AC-3, 0x8A.. DTS, 0xA0.. LPCM,
                                         // 0xC0.. other audio, 0xE0.. video
    int32_t buffer_capacity;             // decoder buffer bytes
    int32_t buffer_fill;                 // bytes in the modelled decoder buffer
    MpegPsAccessUnit *oldest_undecoded;  // head of the unit list
    MpegPsAccessUnit *oldest_unwritten;  // first unit with bytes still in the FIFO
    MpegPsAccessUnit **list_tail;        // where the next unit is attached
    int32_t packs_written;               // packs that carried this stream
    uint8_t lpcm_header[3];              // repeated in every LPCM packet
    int32_t bytes_before_key_picture;    // DVD: FIFO bytes ahead of a pending key picture
    int32_t key_picture_pending;         // DVD: the next pack starts a navigation unit
    int64_t navigation_unit_start_pts;   // DVD: pts of the key picture that began the unit
};

// Private state of a program-stream output.
struct MpegPsMuxState {
    int32_t pack_size;               // Container.mux_packet_size, or 2048
    int32_t packs_written;           // Video CD padding sectors included
    int32_t pack_header_interval;    // a pack header at least every this many packs
    int32_t system_header_interval;  // packs
    int32_t mux_rate;                // units of 50 bytes/s
    int32_t audio_bound;
    int32_t video_bound;
    int32_t variant;          // MpegPsVariant
    int64_t current_scr;      // 90 kHz
    double padding_bit_rate;  // Video CD padding sectors, bit/s; 0 otherwise
    int64_t padding_bytes_written;
};

// Video CD sector payload and rate; the elementary and header bytes of a
// typical audio pack (with a pts and the 20 trailing zeros) and video pack
// (with pts and dts) of that size, which the padding rate accounts for.
inline constexpr int MPEG_PS_VCD_SECTOR_SIZE = 2324;
inline constexpr double MPEG_PS_VCD_BIT_RATE = 2324.0 * 75 * 8;
inline constexpr int MPEG_PS_VCD_AUDIO_PAYLOAD = 2281;
inline constexpr int MPEG_PS_VCD_AUDIO_OVERHEAD = MPEG_PS_VCD_SECTOR_SIZE - MPEG_PS_VCD_AUDIO_PAYLOAD;
inline constexpr int MPEG_PS_VCD_VIDEO_PAYLOAD = 2296;
inline constexpr int MPEG_PS_VCD_VIDEO_OVERHEAD = MPEG_PS_VCD_SECTOR_SIZE - MPEG_PS_VCD_VIDEO_PAYLOAD;

int mpeg_ps_muxer_write_header(Container *container);
int mpeg_ps_muxer_write_packet(Container *container, Packet *packet);
int mpeg_ps_muxer_write_trailer(Container *container);

// "mpeg" (MPEG-1 system, .mpg), "vcd", "vob" (MPEG-2 program stream),
// "svcd" and "dvd".
extern Demuxer mpeg_ps_demuxer;
extern Muxer mpeg1_system_muxer;
extern Muxer mpeg_vcd_muxer;
extern Muxer mpeg2_program_muxer;
extern Muxer mpeg_svcd_muxer;
extern Muxer mpeg_dvd_muxer;
