// YUV4MPEG2 streams: a text header line, then per picture a "FRAME" line and
// the picture's planes, unpadded.
#pragma once

#include <cstdint>

#include "container/container.h"

inline constexpr char YUV4MPEG_SIGNATURE[] = "YUV4MPEG2";
inline constexpr char YUV4MPEG_FRAME_KEYWORD[] = "FRAME";
// A header or frame line holds fewer bytes than this, its newline included:
// room for every header the writer makes (its buffer has this size) and for
// the extension tokens other writers add.
inline constexpr int YUV4MPEG_MAX_LINE = 256;

struct Yuv4mpegDemuxerState {
    int32_t interlaced;       // 0 or 1
    int32_t top_field_first;  // 0 or 1
    // How pictures lie in the file: 0 not known yet, 1 unpadded, 2 with the
    // row padding of GStreamer's y4menc (told apart at the first picture).
    int32_t row_layout;
    int32_t keyword_taken;  // that check read the next frame line's keyword
    int64_t first_picture;  // byte position of the first frame line
};

struct Yuv4mpegMuxerState {
    int32_t header_pending;  // the stream header line goes out before the first picture
};

// 100 when the data begins with the signature, else 0.
int yuv4mpeg_demuxer_probe(const ProbeBuffer *probe);
// 0, or -1 for a header that cannot be read or used (ResultCode::NoMemory
// when the stream cannot be made).
int yuv4mpeg_demuxer_open(Container *container, const ContainerParameters *parameters);
// 0; -1 for a frame line that is too long or lacks the keyword;
// ResultCode::Io at the end of the input or for a short picture.
int yuv4mpeg_demuxer_next_packet(Container *container, Packet *packet);

// Whether the muxer writes pictures of the layout (4:1:1 with a warning).
bool yuv4mpeg_takes_layout(int32_t layout);
// 0, or ResultCode::Io when the output has not exactly one stream or its
// layout cannot be written.
int yuv4mpeg_muxer_write_header(Container *container);
// The packet's payload is an ImagePlanes record. 0 or ResultCode::Io.
int yuv4mpeg_muxer_put_frame(Container *container, Packet *packet);

// Short name "yuv4mpeg", extension "y4m"; the muxer takes raw pictures
// (FormatFlag::RawPicture) of RawVideo streams.
extern Demuxer yuv4mpeg_demuxer;
extern Muxer yuv4mpeg_muxer;
