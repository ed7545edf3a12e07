// Formats without a container: one elementary stream of uncompressed pictures
// or samples, or a compressed bit stream whose frames a codec parser finds.
// The building blocks here fill the slots of the raw and PCM descriptors; the
// block-aligned PCM seek also serves the other uncompressed-audio formats.
#pragma once

#include <cstdint>

#include "container/bytestream.h"
#include "container/container.h"

// Bytes of the chunks the raw elementary-stream readers hand out.
inline constexpr int RAW_CHUNK_SIZE = 1024;
// Nominal bytes of a PCM packet of the formats with a header (WAV), rounded
// to whole sample blocks.
inline constexpr int PCM_PACKET_SIZE = 4096;
// Least bytes of a headerless PCM packet, rounded up to whole sample blocks: a
// byte stream buffer's worth, which is read straight into the packet's payload.
inline constexpr int RAW_PCM_PACKET_SIZE = BYTESTREAM_DEFAULT_BUFFER_SIZE;
// Largest sample block (all channels of one sample) a PCM stream may have.
inline constexpr int PCM_MAX_BLOCK_ALIGN = 1 << 20;
// Header of every frame of the tagged JPEG stream.
inline constexpr int TAGGED_JPEG_HEADER_SIZE = 48;

// Probe routines (scores 0..100).
int raw_probe_mpeg_video(const ProbeBuffer *probe);
int raw_probe_mpeg4_video(const ProbeBuffer *probe);
int raw_probe_h263(const ProbeBuffer *probe);
int raw_probe_cavs(const ProbeBuffer *probe);
int raw_probe_vc1(const ProbeBuffer *probe);
int raw_probe_h261(const ProbeBuffer *probe);
int raw_probe_ac3(const ProbeBuffer *probe);
int raw_probe_flac(const ProbeBuffer *probe);
// By content below the extension's 50 (45 for a stream from its first byte, 30
// for a run found further in), or 50 by the file name's extension.
int raw_probe_h264(const ProbeBuffer *probe);
int raw_probe_adts(const ProbeBuffer *probe);
int raw_probe_dts(const ProbeBuffer *probe);
int raw_probe_mjpeg(const ProbeBuffer *probe);
// 80 for the magic and a known version, else 50 by extension.
int raw_probe_shorten(const ProbeBuffer *probe);

// Header readers: one stream, index 0, format id 0. 0, ResultCode::NoMemory when
// the stream cannot be made, ResultCode::Invalid for unusable parameters.
int raw_open_aac_stream(Container *container, const ContainerParameters *parameters);
int raw_open_dts_stream(Container *container, const ContainerParameters *parameters);
// With the "fLaC" marker (after an ID3v2 tag, if any) the metadata are read:
// STREAMINFO becomes the extra data and gives rate, channels, width, time unit
// and duration, and packets are whole frames (flac_reader.cpp); also
// ResultCode::Invalid for metadata that end early or a STREAMINFO refused.
int raw_open_flac_stream(Container *container, const ContainerParameters *parameters);
int raw_open_ac3_stream(Container *container, const ContainerParameters *parameters);
int raw_open_other_audio_stream(Container *container, const ContainerParameters *parameters);
// A parsed video stream of the demuxer's raw codec; the parameters' time unit
// when it has a numerator, else 1/25 for Motion JPEG, MPEG-4 Part 2 and H.264.
int raw_open_video_stream(Container *container, const ContainerParameters *parameters);
// An unparsed stream from the parameters: raw video of their size, layout and
// time unit, or audio of their sample rate and channels in 1/sample rate.
int raw_open_stream_from_parameters(Container *container, const ContainerParameters *parameters);

// Packet readers; every packet belongs to stream 0.
int raw_read_chunk(Container *container, Packet *packet);        // count, or ResultCode::Io
int raw_read_available(Container *container, Packet *packet);    // count, or ResultCode::Io
int raw_read_picture(Container *container, Packet *packet);      // 0, -1 or ResultCode::Io
int raw_read_tagged_jpeg(Container *container, Packet *packet);  // count, or ResultCode::Io
// The fewest whole sample blocks that make RAW_PCM_PACKET_SIZE bytes or more (less
// at the end of the input): count, or ResultCode::Io at the end.
int pcm_read_packet(Container *container, Packet *packet);

// Writers.
int raw_write_payload(Container *container, Packet *packet);  // writes and flushes; 0
// raw_write_payload, or a picture record's rows (PacketFlag::PictureRecord).
int raw_write_video(Container *container, Packet *packet);
int raw_write_fixed_header(Container *container);             // RAW_FIXED_HEADER; 0
// RAW_EXTRA_DATA_HEADER then stream 0's extra data, when it has any; 0.
int raw_write_header_with_extradata(Container *container);
inline constexpr uint8_t RAW_FIXED_HEADER[8] = {0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr uint8_t RAW_EXTRA_DATA_HEADER[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// Slot fillers that do nothing and return 0.
int raw_do_nothing_a(Container *container);
int raw_do_nothing_b(Container *container);
int raw_do_nothing_c(Container *container);

// Sample block of an audio stream: its session's block align, else the bits of
// its PCM or fixed-size ADPCM codec times the channels / 8; 0 when unknown,
// -1 when it does not fit an int.
int64_t pcm_block_align(const CodecSession *session);

// Seeks stream 0 (whatever stream_index says) to the sample block of the
// timestamp: rounded down with SeekFlag::Backward, else up; sets the stream's
// current_dts to the time reached. 0, -1 when the block size or byte rate is
// unknown, or the byte stream's seek error.
int pcm_seek_by_blocks(Container *container, int stream_index, int64_t timestamp, int flags);

// Descriptors of the raw elementary-stream formats.
extern Demuxer raw_ac3_demuxer;
extern Muxer raw_ac3_muxer;
extern Demuxer raw_dts_demuxer;
extern Muxer raw_dts_muxer;
extern Demuxer raw_aac_demuxer;
extern Demuxer raw_flac_demuxer;
extern Demuxer raw_shorten_demuxer;
extern Demuxer raw_cavs_demuxer;
extern Demuxer raw_vc1_demuxer;
extern Demuxer raw_h261_demuxer;
extern Muxer raw_h261_muxer;
extern Demuxer raw_h263_demuxer;
extern Muxer raw_h263_muxer;
extern Demuxer raw_mpeg4_video_demuxer;
extern Muxer raw_mpeg4_video_muxer;
extern Demuxer raw_h264_demuxer;
extern Muxer raw_h264_muxer;
extern Demuxer raw_mpeg_video_demuxer;
extern Muxer raw_mpeg1_video_muxer;
extern Muxer raw_mpeg2_video_muxer;
extern Demuxer raw_mjpeg_demuxer;
extern Muxer raw_mjpeg_muxer;
extern Demuxer raw_tagged_jpeg_demuxer;
extern Demuxer raw_video_demuxer;
extern Muxer raw_video_muxer;

// The PCM formats, one demuxer and one muxer per sample coding, in the order
// they are registered.
inline constexpr int PCM_FORMAT_COUNT = 16;
extern Demuxer pcm_demuxers[PCM_FORMAT_COUNT];
extern Muxer pcm_muxers[PCM_FORMAT_COUNT];
