// Creative Voice files: a signature header, then typed blocks of sound data
// and parameters. The block reader also serves game formats whose audio is
// stored in VOC blocks: their private state begins with a VocReadState.
#pragma once

#include <cstdint>

#include "container/container.h"

struct VocReadState {
    int32_t remaining;    // sample bytes left in the current block
    int32_t timed;        // the stream's time unit follows the first block's rate
};

struct VocMuxState {
    int32_t parameters_written;  // the first block, with the sound parameters, is out
};

// The next piece of sample data of the stream, at most max_size bytes when
// that is positive (the headers of blocks read on the way count against it),
// else at most 2048. The count read, ResultCode::Io at the end block or the
// end of the input, ResultCode::Invalid for a block too short for its
// parameters or stating no sample rate.
int voc_read_block_packet(Container *container, Packet *packet, ContainerStream *stream, int max_size);

extern Demuxer voc_demuxer;
extern Muxer voc_muxer;
