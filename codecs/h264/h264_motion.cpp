// Motion-vector prediction, skipped macroblocks and the write-back of a
// macroblock's motion into the picture's tables.
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_motion_prediction.h"

int fetch_h264_diagonal_neighbour(H264DecoderState *h, int i, int list, int w, const int16_t **vector) {
    return h264_diagonal_neighbour(h, i, list, w, vector);
}

void predict_h264_motion_vector(H264DecoderState *h, int i, int w, int list, int ref, int *mx, int *my) {
    h264_predict_motion(h, i, w, list, ref, mx, my);
}

void predict_h264_16x8_motion_vector(H264DecoderState *h, int n, int list, int ref, int *mx, int *my) {
    h264_predict_16x8_motion(h, n, list, ref, mx, my);
}

void predict_h264_8x16_motion_vector(H264DecoderState *h, int n, int list, int ref, int *mx, int *my) {
    h264_predict_8x16_motion(h, n, list, ref, mx, my);
}

void predict_h264_p_skip_vector(H264DecoderState *h, int *mx, int *my) { h264_predict_p_skip(h, mx, my); }

void write_back_h264_motion(H264DecoderState *h, uint32_t mb_type) {
    MpegVideoState &s = h->s;
    const int xy = s.macroblock_x + s.macroblock_y * s.macroblock_pitch;
    const int b = h->block4_index_table[xy];
    const int b8 = h->block8_index_table[xy];
    const int b4_pitch = h->block4_pitch;
    const int b8_pitch = h->block8_pitch;
    CodecPicture &pic = s.this_picture;
    if (!(mb_type & MacroblockTypeFlag::List0)) {
        int8_t *r = pic.reference_indices[0] + b8;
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
        fill_h264_neighbour_caches(h, mb_type, 0);
        h264_predict_direct_motion(h, &mb_type);
        mb_type |= MacroblockTypeFlag::Skip;
    } else {
        mb_type |= MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::List0First |
                   MacroblockTypeFlag::List0Second | MacroblockTypeFlag::Skip;
        fill_h264_neighbour_caches(h, mb_type, 0);
        int mx, my;
        h264_predict_p_skip(h, &mx, &my);
        h264_fill_reference(h->reference_cache[0], 12, 4, 4, 0);
        h264_fill_vector(h->motion_vector_cache[0], 12, 4, 4, mx, my);
    }
    write_back_h264_motion(h, mb_type);
    s.this_picture.macroblock_types[xy] = mb_type;
    s.this_picture.quantiser_table[xy] = (int8_t)s.quantiser;
    h->slice_table[xy] = (uint8_t)h->slice_number;
    h->coded_block_pattern = 0;
    h->coded_block_pattern_table[xy] = 0;
    h->previous_macroblock_skipped = 1;
}
