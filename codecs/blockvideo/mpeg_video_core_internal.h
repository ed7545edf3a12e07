// Routines shared by the source files of the block-video core. Not for other modules.
#pragma once

#include "codecs/blockvideo/mpeg_video_state.h"

// All of a pool picture's tables to "nothing decoded": no vectors, quantiser
// 0, types 0, the spare entries intra-marked.
void mpeg_video_reset_picture_tables(MpegVideoState *s, CodecPicture *p);
// An H.264 picture's types and quantisers to "nothing decoded". Its vector
// and reference-index tables keep what they held: the decoder settles them
// when the picture ends (h264_settle_picture_tables).
void mpeg_video_reset_h264_picture_tables(MpegVideoState *s, CodecPicture *p);
// A pool entry's tables, cleared, in one allocation (H.264 entries get them
// when first begun). 0 or -1.
int mpeg_video_allocate_picture_tables(MpegVideoState *s, CodecPicture *p);
// Grows the edge emulation and prediction scratch to serve row pitch pitch.
// 0, or negative with the old areas kept.
int mpeg_video_size_scratch(MpegVideoState *s, int pitch);
