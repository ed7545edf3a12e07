// Native FLAC files: the "fLaC" marker, one STREAMINFO block from the
// stream's extra data, then the frames as they come. On a seekable output
// the trailer puts back the STREAMINFO with the frame sizes and sample count
// measured while writing (and the encoder's MD5 signature when its count
// agrees).
#pragma once

#include <cstdint>

#include "container/container.h"

struct FlacMuxerState {
    int64_t streaminfo_position;  // byte position of the STREAMINFO body
    uint8_t streaminfo[34];
    int64_t total_samples;  // -1 once a frame's block size could not be read
    int32_t smallest_frame;
    int32_t largest_frame;
};

// Block size of a frame from its header; 0 when the bytes do not start a
// FLAC frame header of known block size.
int flac_frame_block_size(const uint8_t *frame, int size);

int flac_muxer_write_header(Container *c);
int flac_muxer_write_packet(Container *c, Packet *packet);
int flac_muxer_write_trailer(Container *c);

extern Muxer flac_muxer;
