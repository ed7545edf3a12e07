// Image sequences: one still image per file, the files named by a pattern with
// a frame number ("img%03d.png"), read and written as one video stream; and
// the image pipe, every image one after the other through one byte stream.
// Raw planar video keeps three files per frame: the pattern's name holds the
// luma plane, the same name ending in 'U' and 'V' the chroma planes.
#pragma once

#include <cstdint>

#include "container/container.h"

// Longest file name pattern kept, its terminator included.
inline constexpr int IMAGE_SEQUENCE_PATH_SIZE = 1024;
// Largest step of the search for the last image of a sequence.
inline constexpr int IMAGE_SEQUENCE_MAX_STEP = 1 << 30;
// Bytes per packet the pipe reader hands to the picture splitter.
inline constexpr int IMAGE_SEQUENCE_PIPE_CHUNK = 4096;

struct ImageSequenceState {
    int32_t first_number;  // first existing image number
    int32_t last_number;
    int32_t number;  // next image number
    int32_t count;   // images read
    int32_t is_pipe;
    char path[IMAGE_SEQUENCE_PATH_SIZE];
    int32_t single_name_told;  // writing: the one-picture name was explained
};

// CodecIdentifier of the extension after the last '.' (compared without
// regard to case), 0 when there is no '.' or the extension is not an image's.
int32_t image_sequence_codec_for_extension(const char *file_name);

// 0 without a name or an image extension; 100 when the name carries a
// frame-number pattern; 50 for a single still image. Names of files that
// hold streams of pictures (.mjpeg, raw .rgb or .y) are left to their own
// readers unless they carry a pattern.
int image_sequence_demuxer_probe(const ProbeBuffer *probe);
// 0, ResultCode::NoMemory, or ResultCode::Io when no image of the pattern
// exists (first five numbers) or the name cannot be expanded.
int image_sequence_demuxer_open(Container *container, const ContainerParameters *parameters);
// 0, or ResultCode::Io at the end of the sequence or for a file that cannot
// be read; ResultCode::Invalid for a file too large for one packet.
int image_sequence_demuxer_next_packet(Container *container, Packet *packet);

int image_sequence_muxer_write_header(Container *container);
// 0, or ResultCode::Io when the file cannot be made or written (a name
// without a pattern takes one picture only).
int image_sequence_muxer_write_packet(Container *container, Packet *packet);

// Picture size of a raw luma plane of size bytes from the common sizes;
// false when none has that many samples.
bool image_sequence_raw_size(int64_t size, int *width, int *height);

// Short names "image2" (numbered files; no byte stream is opened for them)
// and "image2pipe" (all images through the container's byte stream).
extern Demuxer image_sequence_demuxer;
extern Demuxer image_sequence_pipe_demuxer;
extern Muxer image_sequence_muxer;
extern Muxer image_sequence_pipe_muxer;
