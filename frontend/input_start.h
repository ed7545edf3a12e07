// The start time of an input read through a pipe: it is reached as the same
// input read from a file reaches it, so that both give the same samples.
#pragma once

#include <cstdint>

struct Container;

// True when the input is a pipe whose format a file of it could not seek in
// either: no seek routine, no timestamp reader and no seek index built while
// reading (a packet of the stream may be read to tell, and queued again).
// Such a file is read from its start and what comes before the start time is
// dropped; the pipe is to be read the same way, without a seek.
bool input_start_pipe_cannot_seek(Container *input);

// After a seek of a pipe to start_us (microseconds, SeekFlag::Backward): the
// formats that a file seeks to the exact sample block have their first packet
// cut to begin at that block, with the time of the block. Other formats and
// files are left as they are.
void input_start_pipe_cut_to_block(Container *input, int64_t start_us);
