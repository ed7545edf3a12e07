// AVS (GB/T 20090.2, Jizhun profile) video decoder: start-code delimited
// sequence and picture headers, 16x16 macroblocks with 8x8 transforms,
// two-dimensional run-level codes, quarter-sample motion and an in-loop
// deblocking filter, decoded to planar 4:2:0 pictures.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/codec_session.h"

struct CavsVector {
    int16_t x, y;       // quarter luma samples
    int16_t distance;   // temporal distance to its reference
    int16_t reference;  // 0 or 1, or a negative marker below
};
inline constexpr int16_t CAVS_REF_UNAVAILABLE = -1, CAVS_REF_INTRA = -2, CAVS_REF_PENDING = -3;

// Neighbour bits.
enum CavsNeighbour { CAVS_LEFT = 1, CAVS_TOP = 2, CAVS_TOP_RIGHT = 4, CAVS_TOP_LEFT = 8 };

// Vector cache entries (forward; backward = + 12).
enum CavsCacheEntry {
    CAVS_ABOVE_LEFT = 0, CAVS_ABOVE0 = 1, CAVS_ABOVE1 = 2, CAVS_ABOVE_RIGHT = 3,
    CAVS_LEFT0 = 4, CAVS_BLOCK0 = 5, CAVS_BLOCK1 = 6, CAVS_LEFT2 = 8, CAVS_BLOCK2 = 9, CAVS_BLOCK3 = 10,
};

// Planes of one decoded picture, sized to whole macroblocks.
struct CavsPicture {
    Picture picture;  // planes from the session; planes[0] null when empty
    int32_t display_order;
    int32_t picture_type;
};

struct CavsDecoderState {
    CodecSession *session;
    BitReader bit_reader;
    CavsPicture current;
    CavsPicture references[2];  // [0] the latest I or P picture, [1] the one before
    // The picture handed out last stays the caller's until the next call: a
    // later unit of the same packet that lets it go parks it here instead.
    const uint8_t *handed_out;
    CavsPicture parked;
    int32_t reference_distance[2];
    int32_t output_pending;     // references[0] has not been handed out yet
    int32_t sequence_seen;      // a sequence header has set the size
    int32_t width, height;      // from the sequence header
    int32_t low_delay;
    int32_t mb_width, mb_height;
    int32_t tables_mb_width, tables_mb_height;  // size the per-stream tables hold
    int32_t picture_type;       // 1 I, 2 P, 3 B
    int32_t progressive_frame, picture_structure;
    int32_t skip_mode_flag;
    int32_t loop_filter_disable, alpha_offset, beta_offset;
    int32_t picture_reference_flag;
    int32_t picture_fixed_qp;   // fixed_picture_qp of the picture header
    int32_t quantiser, fixed_quantiser;
    int32_t macroblock_x, macroblock_y;
    int32_t slice_first_row;    // first macroblock row of the current slice
    int32_t neighbour_flags;
    uint8_t *planes[3];         // top-left of the current macroblock
    int32_t luma_pitch, chroma_pitch;
    int32_t luma_block_offsets[4];
    int32_t coded_block_pattern;
    int32_t key_picture_seen;
    int32_t field_coding_logged;  // field-coded pictures have been reported once
    int32_t symmetric_factor;
    int32_t direct_denominators[2];
    int32_t scale_denominators[2];
    int32_t left_quantiser;
    CavsVector vector_cache[24];
    int32_t intra_mode_cache[9];
    // Per-stream tables.
    uint8_t *top_quantisers;      // mb_width
    CavsVector *top_vectors[2];   // 2 per column and direction
    int32_t *top_intra_modes;     // 2 per column
    uint8_t *top_border_luma;     // 16 per column (+ 16)
    uint8_t *top_border_cb, *top_border_cr;  // 10 per column
    CavsVector *colocated_vectors;  // 4 per macroblock
    uint8_t *colocated_types;       // per macroblock
    uint8_t left_border_luma[26], left_border_cb[10], left_border_cr[10], inner_border_luma[26];
    uint8_t top_left_luma, top_left_cb, top_left_cr;
    alignas(16) int16_t coefficients[64];  // raster order, zero between blocks
    uint8_t edge_buffer[24 * 24];          // edge emulation scratch
};

int cavs_decoder_init(CodecSession *session);
int cavs_decoder_decode_packet(CodecSession *session, Picture *out, int *out_size, const uint8_t *data, int size);
int cavs_decoder_close(CodecSession *session);
void cavs_decoder_flush(CodecSession *session);

// Macroblock layer (cavs_macroblock.cpp).
void cavs_decode_intra_macroblock(CavsDecoderState *s, int cbp_code);
void cavs_decode_p_macroblock(CavsDecoderState *s, int type);
void cavs_decode_b_macroblock(CavsDecoderState *s, int type);
// Moves to the next macroblock; false at the end of the picture.
bool cavs_advance_macroblock(CavsDecoderState *s);
// Sets the position to column 0 of row, with the caches of a slice start.
void cavs_start_row(CavsDecoderState *s, int row, bool slice_start);
