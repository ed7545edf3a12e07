// Shared between the encode entry and the picture-type decision of the
// block-video encoder.
#pragma once

#include "codecs/blockvideo/mpeg_video_state.h"

// Bytes from a queued picture's plane starts to its first source sample: a
// copy made without a rate buffer sits 16 bytes in (its reconstruction is
// written from the plane starts), a copy with one and the caller's memory at
// the starts.
int block_video_encoder_input_offset(const MpegVideoState *s, const CodecPicture *p);
// Fills coding_queue from input_queue: picture skip, second-pass types, the
// B-picture count by the session's strategy, groups. 0, or -1 on failure.
int block_video_encoder_decide_picture_types(MpegVideoState *s);
