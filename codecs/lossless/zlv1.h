// ZLV1, this system's own lossless intra video codec: median prediction,
// contexts from quantised neighbour differences, residuals range coded or
// Golomb-Rice coded with a run mode; statistics carry from picture to
// picture until the next key picture.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/codec.h"
#include "codec/codec_session.h"
#include "codec/range_coder.h"

struct GolombContext {
    int16_t drift;
    uint16_t error_sum;
    int8_t bias;
    uint8_t count;
};

struct Zlv1PlaneContext {
    int32_t context_count;
    int32_t symbol_capacity, golomb_capacity;  // contexts each array holds
    SymbolContext *symbol_contexts;
    GolombContext *golomb_contexts;
};

struct Zlv1State {
    CodecSession *session;
    AdaptiveRangeCoder coder;
    BitReader bit_reader;
    BitWriter bit_writer;
    int32_t version;
    int32_t width, height;
    int32_t chroma_shift_x, chroma_shift_y;
    int32_t frame_count;
    Picture picture;
    int32_t plane_count;
    int32_t coder_kind;
    Zlv1PlaneContext planes[4];
    int16_t quant_tables[5][256];
    int32_t run_index;
    int32_t colour_space;
    int32_t header_valid;  // decoder: the last key header was read whole and no picture since was refused
    int32_t failed;        // a line ran out of room or met an impossible code
};

// Entries 0..127 of the fine (-5..5) and coarse (-2..2) levels; the rest
// mirror them.
extern const int8_t zlv1_fine_levels[256];
extern const int8_t zlv1_coarse_levels[256];
extern const uint8_t zlv1_run_exponents[32];

inline constexpr int ZLV1_SMALL_CONTEXTS = 666;
inline constexpr int ZLV1_LARGE_CONTEXTS = 7563;

// Grows the array of the current coder kind to the context count of both
// sets; -1 when memory runs out.
int zlv1_allocate_contexts(Zlv1State *s);
void zlv1_reset_contexts(Zlv1State *s);
// Codes one plane (8-bit samples) or an RGB picture (32-bit words); the
// encoder reads the picture, the decoder writes it.
void zlv1_code_plane(Zlv1State *s, bool encode, uint8_t *plane, int width, int height, ptrdiff_t line_size,
                     int context_set);
void zlv1_code_rgb(Zlv1State *s, bool encode, uint8_t *plane, int width, int height, ptrdiff_t line_size);
int zlv1_codec_close(CodecSession *session);

extern Codec zlv1_decoder;
extern Codec zlv1_encoder;
