// Motion-vector prediction, skipped macroblocks and the write-back of a
// macroblock's motion into the picture's tables.
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_motion_prediction.h"

// Predicts motion vectors from 8-wide neighbour caches in which the macroblock's sixteen 4x4
// blocks occupy rows starting at 12, 20, 28 and 36, with the left neighbour at i - 1 and the top
// one at i - 8. The caches must be filled before a predictor runs. The result goes back into the
// caches, and the write-back copies it from there to the picture's tables. The first routine reads
// those tables directly, for a diagonal neighbour in a left pair whose frame or field coding
// differs.
int h264_mbaff_diagonal_neighbour(H264DecoderState *h, int i, int list, const int16_t **vector, bool *taken) {
    MpegVideoState &s = h->s;
    // Position 10 lies left of the left-neighbour column, so it can hold a scaled vector without
    // disturbing a neighbour. Zeroing it first gives the -1 returns below a zero vector.
    int16_t *scratch = h->motion_vector_cache[list][10];
    scratch[0] = scratch[1] = 0;
    *taken = false;
    const int mb_y = s.macroblock_y;
    // Only partitions in the macroblock's left column with an available left neighbour qualify;
    // the top row of an even macroblock row does not.
    if (!((mb_y & 1) || i >= 20) || (i & 7) != 4 || h->reference_cache[list][11] == -2) return -1;
    const CodecPicture &pic = s.this_picture;
    const bool left_field = (pic.macroblock_types[h->left_macroblock_indices[0]] & MacroblockTypeFlag::Interlaced) != 0;
    const bool current_field = h->mb_field_decoding_flag != 0;
    int x4 = 4 * s.macroblock_x - 1, y4;
    // y4 is a picture row in 4x4 blocks. With mb_y 2 and i 20, a frame macroblock beside a field
    // pair reads row 12, and a field macroblock beside a frame pair reads row 9.
    if (!current_field && left_field)
        y4 = 4 * (mb_y | 1) + 2 * (mb_y & 1) + (i >> 4) - 1;
    else if (current_field && !left_field && i >= 20)
        y4 = 4 * (mb_y & ~1) - 1 + 2 * ((i - 12) >> 3);
    else
        return -1;
    *taken = true;
    *vector = scratch;
    const uint32_t type = pic.macroblock_types[(x4 >> 2) + (y4 >> 2) * s.macroblock_pitch];
    // -1 means available but not using this list, unlike -2, so the rule for a lone left neighbour
    // stays off and the median applies.
    if (!h264_uses_list_any(type, list) && !(type & MacroblockTypeFlag::Partition8x8)) return -1;
    const int ref = pic.reference_indices[list][(x4 >> 1) + (y4 >> 1) * h->block8_pitch];
    // A list the block does not use has no vector to scale.
    if (ref < 0) return -1;
    const int16_t *mv = pic.motion_vectors[list][x4 + y4 * h->block4_pitch];
    scratch[0] = mv[0];
    // Frame to field halves the vertical vector and doubles the reference: y 6, ref 1 become 3 and
    // 2. Field to frame does the reverse.
    if (current_field) {
        scratch[1] = (int16_t)(mv[1] / 2);
        return ref * 2;
    }
    scratch[1] = (int16_t)(mv[1] * 2);
    return ref >> 1;
}

int fetch_h264_diagonal_neighbour(H264DecoderState *h, int i, int list, int w, const int16_t **vector) {
    return h264_diagonal_neighbour(h, i, list, w, vector);
}

void predict_h264_motion_vector(H264DecoderState *h, int i, int w, int list, int ref, int *mx, int *my) {
    h264_predict_motion(h, i, w, list, ref, mx, my);
}

void predict_h264_16x8_motion_vector(H264DecoderState *h, int n, int list, int ref, int *mx, int *my) {
    h264_predict_16x8_motion(h, n, list, ref, mx, my);
}

// The left partition tries the left neighbour at 11, the right one its diagonal neighbour; a
// different reference falls back to the general prediction.
void predict_h264_8x16_motion_vector(H264DecoderState *h, int n, int list, int ref, int *mx, int *my) {
    h264_predict_8x16_motion(h, n, list, ref, mx, my);
}

void predict_h264_p_skip_vector(H264DecoderState *h, int *mx, int *my) { h264_predict_p_skip(h, mx, my); }

// The caches must already hold the final motion, and mb_type decides which lists are copied.
void write_back_h264_motion(H264DecoderState *h, uint32_t mb_type) {
    MpegVideoState &s = h->s;
    const int xy = s.macroblock_x + s.macroblock_y * s.macroblock_pitch;
    const int b = h->block4_index_table[xy];
    const int b8 = h->block8_index_table[xy];
    const int b4_pitch = h->block4_pitch;
    const int b8_pitch = h->block8_pitch;
    CodecPicture &pic = s.this_picture;
    if (h->list_count == 1 && h264_uses_list_any(mb_type, 0)) {
        // P macroblocks: list 0 only, without the loops over lists.
        int16_t(*mv)[2] = pic.motion_vectors[0] + b;
        const int16_t(*cache)[2] = h->motion_vector_cache[0];
        // Sixteen bytes are one row of four vectors, each two 16-bit components.
        std::memcpy(mv[0], cache[12], 16);
        std::memcpy(mv[b4_pitch], cache[20], 16);
        std::memcpy(mv[2 * b4_pitch], cache[28], 16);
        std::memcpy(mv[3 * b4_pitch], cache[36], 16);
        const int8_t *ref_cache = h->reference_cache[0];
        int8_t *r = pic.reference_indices[0] + b8;
        // References are kept per 8x8 block, so the top-left 4x4 position of each quadrant stands
        // for it.
        r[0] = ref_cache[12];
        r[1] = ref_cache[14];
        r[b8_pitch] = ref_cache[28];
        r[b8_pitch + 1] = ref_cache[30];
        return;
    }
    // A list the macroblock does not use reads as unused: MBAFF neighbour
    // fetches look into the tables of 8x8-partitioned macroblocks directly.
    for (int list = 0; list < (h->list_count > 1 ? 2 : 1); ++list) {
        if (h264_uses_list_any(mb_type, list)) continue;
        int8_t *r = pic.reference_indices[list] + b8;
        // Only the references are reset; the old vectors stay in the table.
        r[0] = r[1] = r[b8_pitch] = r[b8_pitch + 1] = -1;
    }
    for (int list = 0; list < h->list_count; ++list) {
        if (!h264_uses_list_any(mb_type, list)) continue;
        int16_t(*mv)[2] = pic.motion_vectors[list] + b;
        for (int row = 0; row < 4; ++row)
            std::memcpy(mv[row * b4_pitch], h->motion_vector_cache[list][12 + 8 * row], 16);
        const int8_t *cache = h->reference_cache[list];
        int8_t *r = pic.reference_indices[list] + b8;
        r[0] = cache[12];
        r[1] = cache[14];
        r[b8_pitch] = cache[28];
        r[b8_pitch + 1] = cache[30];
    }
}

void decode_h264_skipped_macroblock(H264DecoderState *h) {
    MpegVideoState &s = h->s;
    const int xy = s.macroblock_x + s.macroblock_y * s.macroblock_pitch;
    std::memset(h->non_zero_count_table[xy], 0, 16);
    std::memset(h->non_zero_count_cache + 8, 0, 40);

    uint32_t mb_type = h->mb_field_decoding_flag ? (uint32_t)MacroblockTypeFlag::Interlaced : 0u;
    if (h->slice_type == PictureType::Bidirectional) {
        mb_type |= MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::Direct | MacroblockTypeFlag::Skip |
                   MacroblockTypeFlag::List0First | MacroblockTypeFlag::List1First;
        // The caches must be filled before the direct prediction, which can change mb_type through
        // the pointer; Skip is therefore set again afterwards.
        fill_h264_neighbour_caches(h, mb_type, 0);
        h264_predict_direct_motion(h, &mb_type);
        mb_type |= MacroblockTypeFlag::Skip;
    } else {
        mb_type |= MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::List0First |
                   MacroblockTypeFlag::List0Second | MacroblockTypeFlag::Skip;
        fill_h264_neighbour_caches(h, mb_type, 0);
        int mx, my;
        h264_predict_p_skip(h, &mx, &my);
        // The whole 4x4 block area takes reference 0 and the one predicted vector, ready for the
        // write-back.
        h264_fill_reference(h->reference_cache[0], 12, 4, 4, 0);
        h264_fill_vector(h->motion_vector_cache[0], 12, 4, 4, mx, my);
    }
    write_back_h264_motion(h, mb_type);
    s.this_picture.macroblock_types[xy] = mb_type;
    // The current quantiser is recorded unchanged.
    s.this_picture.quantiser_table[xy] = (int8_t)s.quantiser;
    h->slice_table[xy] = (uint8_t)h->slice_number;
    h->coded_block_pattern = 0;
    h->coded_block_pattern_table[xy] = 0;
    h->previous_macroblock_skipped = 1;
}
