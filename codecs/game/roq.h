// RoQ video: 4:4:4 pictures of 16x16 macroblocks whose 8x8 and 4x4 parts are
// kept, moved from the previous picture or painted from a codebook of 2x2
// cells. The decoder and the encoder share the state and the painters.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_session.h"

extern Codec roq_video_decoder;
extern Codec roq_video_encoder;

constexpr uint16_t ROQ_CHUNK_INFO = 0x1001;
constexpr uint16_t ROQ_CHUNK_CODEBOOK = 0x1002;
constexpr uint16_t ROQ_CHUNK_VQ = 0x1011;
constexpr int ROQ_CHUNK_HEADER = 8;

struct RoqCell {
    uint8_t y[4];  // 2x2 luma in raster order
    uint8_t u, v;
};

struct RoqQuadCell {
    int32_t index[4];  // cells of the top-left, top-right, bottom-left, bottom-right 2x2 parts
};

struct RoqState {
    CodecSession *session;
    Picture frames[2];
    Picture *last_frame;     // motion source
    Picture *current_frame;  // being drawn
    int32_t first_frame;     // encoder: 1 until the first picture is coded
    RoqCell cells[256];
    RoqQuadCell quad_cells[256];
    int32_t width, height;
};

// Painters and movers draw into current_frame and clip to the picture; movers
// read last_frame, repeating its border samples for sources outside it.
void roq_paint_cell(RoqState *s, int x, int y, const RoqCell &cell);
void roq_paint_cell_doubled(RoqState *s, int x, int y, const RoqCell &cell);
void roq_move_block(RoqState *s, int x, int y, int dx, int dy, int size);
inline void roq_move_block4(RoqState *s, int x, int y, int dx, int dy) { roq_move_block(s, x, y, dx, dy, 4); }
inline void roq_move_block8(RoqState *s, int x, int y, int dx, int dy) { roq_move_block(s, x, y, dx, dy, 8); }
