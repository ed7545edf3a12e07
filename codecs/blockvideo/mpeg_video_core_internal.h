// Routines shared by the source files of the block-video core. Not for other modules.
#pragma once

#include "codecs/blockvideo/mpeg_video_state.h"

// All of a pool picture's tables to "nothing decoded": no vectors, quantiser
// 0, types 0, the spare entries intra-marked.
void mpeg_video_reset_picture_tables(MpegVideoState *s, CodecPicture *p);
// Grows the edge emulation and prediction scratch to serve row pitch pitch.
// 0, or negative with the old areas kept.
int mpeg_video_size_scratch(MpegVideoState *s, int pitch);
