// Shared between the MPEG-4 Part 2 macroblock, block and partition layers.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

// Reset value of the intra DC prediction (1 << (bits + 2) at 8 bits).
inline constexpr int MPEG4_DC_RESET = 1024;

// How an intra block's DC arrives.
struct Mpeg4DcMode {
    enum : int {
        Vlc = 0,        // dct_dc_size and differential before the AC codes
        AsAc = 1,       // above intra_dc_vlc_thr: the first coefficient code
        Partition = 2,  // decoded with the first partitions, already in dc_values
    };
};

// Whether the macroblock's left, top and top-left neighbours lie in the
// picture and in the current video packet (prediction never crosses one).
struct Mpeg4Neighbours {
    bool left, top, top_left;
};

inline Mpeg4Neighbours mpeg4_neighbours(const MpegVideoState *s) {
    int x = s->macroblock_x, y = s->macroblock_y;
    int sx = s->slice_start_x, sy = s->slice_start_y;
    Mpeg4Neighbours nb;
    nb.left = x > 0 && !(y == sy && x == sx);
    nb.top = y > 0 && (y - 1 > sy || (y - 1 == sy && x >= sx));
    nb.top_left = x > 0 && y > 0 && (y - 1 > sy || (y - 1 == sy && x - 1 >= sx));
    return nb;
}

// The quantiser use_intra_dc_vlc tests against, by intra_dc_vlc_thr.
inline bool mpeg4_dc_vlc_used(const MpegVideoState *s, int quantiser) {
    static constexpr int8_t limit[8] = {32, 13, 15, 17, 19, 21, 23, 0};
    return quantiser < limit[s->intra_dc_vlc_threshold & 7];
}

// The macroblock's forward vector for all four entries of this_picture's table.
inline void mpeg4_store_vector(MpegVideoState *s, int x, int y) {
    for (int k = 0; k < 4; ++k) {
        int16_t *mv = s->this_picture.motion_vectors[0][s->block_positions[k]];
        mv[0] = (int16_t)x;
        mv[1] = (int16_t)y;
    }
}

// A field-predicted P macroblock's two field vectors and selects, kept in
// this_picture's backward table (unused in P-pictures: blocks 0 and 1 the
// vectors, block 2 the selects) for the direct mode of later B-pictures.
inline void mpeg4_store_field_vectors(MpegVideoState *s) {
    int16_t(*fv)[2] = s->this_picture.motion_vectors[1];
    if (!fv) return;
    for (int f = 0; f < 2; ++f) {
        fv[s->block_positions[f]][0] = (int16_t)s->vectors[0][f][0];
        fv[s->block_positions[f]][1] = (int16_t)s->vectors[0][f][1];
    }
    fv[s->block_positions[2]][0] = (int16_t)s->field_select[0][0];
    fv[s->block_positions[2]][1] = (int16_t)s->field_select[0][1];
}

// A block's levels read ahead of the walk, by scan index up to last.
struct Mpeg4ReadBlock {
    const int16_t *levels;
    int last;
};

// dc_size and differential of block n; INT32_MIN for an invalid code.
int mpeg4_read_dc_differential(BitReader *br, int n);
// One intra block n (levels at permutated positions, prediction applied,
// dc_values and ac_values updated, last_coded_position set); a coded block's
// levels come from read when given, else from br. 0 or negative.
int mpeg4_decode_intra_block(MpegVideoState *s, BitReader *br, int16_t *block, int n, int coded, int dc_mode,
                             const Mpeg4ReadBlock *read = nullptr);
// One coded inter block n, its levels from read when given. 0 or negative.
int mpeg4_decode_inter_block(MpegVideoState *s, BitReader *br, int16_t *block, int n,
                             const Mpeg4ReadBlock *read = nullptr);
// Marks the six blocks of a macroblock that is not intra as giving no
// prediction to later intra neighbours of the picture.
void mpeg4_clear_intra_prediction(MpegVideoState *s);
// Vector of a GMC macroblock for the prediction of its neighbours, x (0) or y (1).
int mpeg4_global_motion_vector(const MpegVideoState *s, int component);
// The texture walk of a data-partitioned packet (after mpeg4_decode_partitions).
int mpeg4_decode_partitioned_macroblock(MpegVideoState *s, int16_t *blocks);

// partition_coded_patterns entries: the coded block pattern in bits 0..5.
struct Mpeg4PartitionFlag {
    enum : uint8_t {
        AcPrediction = 0x40,
        NotCoded = 0x80,
        Missing = 0xFF,  // not carried by the first partitions
    };
};

// Reversible-VLC texture (reversible_vlc): the whole texture of the packet
// of count macroblocks from (start_x, start_y), read from the reader's
// position after the first partitions; marks the macroblocks neither the
// forward nor the backward read could recover. 0, or negative when nothing
// could be read.
struct Mpeg4RvlcMacroblock;
int mpeg4_rvlc_read_texture(MpegVideoState *s, int count, int start_x, int start_y);
// The current macroblock's texture, or null outside the packet read.
const Mpeg4RvlcMacroblock *mpeg4_rvlc_macroblock(const MpegVideoState *s);
bool mpeg4_rvlc_damaged(const Mpeg4RvlcMacroblock *m);
Mpeg4ReadBlock mpeg4_rvlc_block(const Mpeg4RvlcMacroblock *m, int n);
