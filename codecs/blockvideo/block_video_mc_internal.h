// The prediction steps behind block_video_encoder_motion_compensate, shared by
// its source files (block_video_mc.cpp, block_video_mc_obmc.cpp,
// block_video_mc_gmc.cpp). Not for other modules.
#pragma once

#include <cstdint>

#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg_video_state.h"

// One call of the dispatcher: where the prediction goes and from what.
struct MotionCompensationCall {
    MpegVideoState *s;
    uint8_t *dest[3];       // luma, Cb, Cr of the macroblock
    uint8_t *reference[3];  // planes of the reference picture
    RowPredictionRoutine (*half)[4];
    FixedPredictionRoutine (*quarter)[16];
};

// Largest vector component the steps see (in quarter or half samples): far
// enough for any block to lie wholly outside the largest picture, small
// enough that no position or sum overflows. Each component moves its block
// along its own axis only, so limiting it changes no prediction.
inline constexpr int MC_VECTOR_LIMIT = 4 * (MPEG_VIDEO_MAX_SIDE + 64);

inline int mc_bound_vector(int v) {
    return v < -MC_VECTOR_LIMIT ? -MC_VECTOR_LIMIT : (v > MC_VECTOR_LIMIT ? MC_VECTOR_LIMIT : v);
}

// Positions outside [0, limit]; a negative limit (a picture smaller than the
// block) puts every position outside.
inline bool mc_outside(int position, int limit) { return position < 0 || position > limit; }

inline bool mc_edges_emulated(const MpegVideoState *s) { return (s->flags & CodecFlag::EmulatedEdges) != 0; }

// Valid chroma samples across a plane of `edge` luma samples: odd sizes
// round up, as the reference's margin extension counts them.
inline int mc_chroma_limit(int edge, int shift) { return -((-edge) >> shift); }

// True when the w x h area at (x, y) of plane `plane` (0 luma, 1 and 2
// chroma) lies in the memory a reference picture has: its macroblock-aligned
// plane and the border the picture pool gives it (none under
// CodecFlag::EmulatedEdges).
bool mc_area_readable(const MpegVideoState *s, int plane, int x, int y, int w, int h);

// One 8x8 luma block at half-sample precision into dest (rows luma_pitch apart).
void block_video_mc_block8(const MotionCompensationCall &c, uint8_t *dest, int x0, int y0, int vx, int vy);
// Both 8x8 chroma blocks from the sum of four luma vector components (half samples).
void block_video_mc_four_vector_chroma(const MotionCompensationCall &c, int sum_x, int sum_y);
void block_video_mc_overlapped(const MotionCompensationCall &c);
void block_video_mc_global_translate(const MotionCompensationCall &c);
void block_video_mc_global_affine(const MotionCompensationCall &c);
