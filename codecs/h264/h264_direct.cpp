// Direct-mode motion of B macroblocks and sub-macroblocks: reference
// indices and vectors derived from the neighbours (spatial) or scaled from
// the co-located macroblock of the first list-1 picture (temporal), written
// into the current macroblock's motion caches.
#include <initializer_list>

#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"

namespace {

// Cache position of 4x4 block (x4, y4) of the current macroblock.
constexpr int cache_position(int x4, int y4) { return 12 + x4 + 8 * y4; }

struct Colocated {
    const CodecPicture *picture;
    uint32_t type;
    int b8_origin, b4_origin;  // first 8x8 / 4x4 block of the macroblock in the picture's tables
};

Colocated colocated(const H264DecoderState *h) {
    Colocated c;
    c.picture = &h->ref_list[1][0];
    const int mb = h->s.macroblock_x + h->s.macroblock_y * h->s.macroblock_pitch;
    c.type = c.picture->macroblock_types ? c.picture->macroblock_types[mb] : MacroblockTypeFlag::Intra4x4;
    c.b8_origin = h->block8_index_table[mb];
    c.b4_origin = h->block4_index_table[mb];
    return c;
}

bool has_tables(const Colocated &c) {
    return c.picture->reference_indices[0] && c.picture->reference_indices[1] && c.picture->motion_vectors[0] &&
           c.picture->motion_vectors[1];
}

// The co-located list, reference index and vector of 8x8 block (x8, y8) and 4x4 block (x4, y4).
struct ColocatedMotion {
    int list, ref;
    const int16_t *mv;
};

ColocatedMotion colocated_motion(const H264DecoderState *h, const Colocated &c, int x8, int y8, int x4, int y4) {
    const int b8 = c.b8_origin + x8 + y8 * h->block8_pitch;
    const int b4 = c.b4_origin + x4 + y4 * h->block4_pitch;
    ColocatedMotion m;
    m.list = c.picture->reference_indices[0][b8] >= 0 ? 0 : 1;
    m.ref = c.picture->reference_indices[m.list][b8];
    m.mv = c.picture->motion_vectors[m.list][b4];
    return m;
}

void fill_block(H264DecoderState *h, int list, int pos, int ref, int mx, int my) {
    h->reference_cache[list][pos] = (int8_t)ref;
    h->motion_vector_cache[list][pos][0] = (int16_t)mx;
    h->motion_vector_cache[list][pos][1] = (int16_t)my;
}

// One 8x8 block of the macroblock: the same index and vector in its four 4x4 blocks.
void fill_8x8(H264DecoderState *h, int list, int i8, int ref, int mx, int my) {
    const int pos = cache_position(2 * (i8 & 1), 2 * (i8 >> 1));
    for (int k : {0, 1, 8, 9}) fill_block(h, list, pos + k, ref, mx, my);
}

int min_positive(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

bool still(const H264DecoderState *h, const ColocatedMotion &m) {
    const bool small = m.mv[0] >= -1 && m.mv[0] <= 1 && m.mv[1] >= -1 && m.mv[1] <= 1;
    if (!small || m.ref != 0) return false;
    if (m.list == 0) return true;
    // Old producers wrote list-1 co-located motion that this test must not trust.
    return h->encoder_build == 0 || h->encoder_build > 33;
}

// Whole-macroblock calls take the derived shape and lists in place of any
// the caller had; sub-macroblock calls add it to the B_8x8 word.
void apply_shape(uint32_t *mb_type, bool sub, uint32_t shape) {
    if (sub)
        *mb_type |= shape;
    else
        *mb_type = (*mb_type & ~(MacroblockTypeFlag::AnyInter | MacroblockTypeFlag::List0 | MacroblockTypeFlag::List1)) |
                   shape;
}

}  // namespace

void h264_predict_direct_motion(H264DecoderState *h, uint32_t *mb_type) {
    const bool sub = (*mb_type & MacroblockTypeFlag::Partition8x8) != 0;
    const Colocated col = colocated(h);
    const bool col_intra = (col.type & MacroblockTypeFlag::AnyIntra) != 0 || !has_tables(col);
    const bool col_8x8 = (col.type & MacroblockTypeFlag::Partition8x8) != 0;
    constexpr uint32_t both_lists = MacroblockTypeFlag::List0First | MacroblockTypeFlag::List1First;
    constexpr uint32_t all_lists = MacroblockTypeFlag::List0 | MacroblockTypeFlag::List1;

    uint32_t sub_type, shape;
    bool per_4x4 = false;
    if (!col_intra && col_8x8 && !h->active_sps.direct_8x8_inference_flag) {
        sub_type = MacroblockTypeFlag::Partition8x8 | MacroblockTypeFlag::Direct | both_lists;
        shape = MacroblockTypeFlag::Partition8x8 | all_lists;
        per_4x4 = true;
    } else {
        sub_type = MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::Direct | both_lists;
        const bool whole = !sub && (col_intra || (col.type & MacroblockTypeFlag::Partition16x16));
        shape = whole ? MacroblockTypeFlag::Partition16x16 | both_lists : MacroblockTypeFlag::Partition8x8 | all_lists;
    }
    const bool single = (shape & MacroblockTypeFlag::Partition16x16) != 0;
    if (!sub) {
        shape |= MacroblockTypeFlag::Direct;
        if (h->mb_field_decoding_flag) shape |= MacroblockTypeFlag::Interlaced;
    }

    bool wanted[4];
    for (int i8 = 0; i8 < 4; i8++) {
        wanted[i8] = !sub || (h->submacroblock_types[i8] & MacroblockTypeFlag::Direct);
        if (wanted[i8]) h->submacroblock_types[i8] = sub_type;
    }

    if (h->direct_spatial_mv_pred) {
        int ref[2];
        int mv[2][2] = {{0, 0}, {0, 0}};
        for (int list = 0; list < 2; list++) {
            const int left = h->reference_cache[list][cache_position(0, 0) - 1];
            const int top = h->reference_cache[list][cache_position(0, 0) - 8];
            const int16_t *unused = nullptr;
            const int diagonal = fetch_h264_diagonal_neighbour(h, cache_position(0, 0), list, 4, &unused);
            ref[list] = min_positive(left, min_positive(top, diagonal));
        }
        const bool zero_all = ref[0] < 0 && ref[1] < 0;
        if (zero_all) {
            ref[0] = ref[1] = 0;
        } else {
            // A list no neighbour uses is not predicted from at all.
            for (int list = 0; list < 2; list++) {
                if (ref[list] >= 0) continue;
                const uint32_t flags = list ? MacroblockTypeFlag::List1 : MacroblockTypeFlag::List0;
                shape &= ~flags;
                for (int i8 = 0; i8 < 4; i8++)
                    if (wanted[i8]) h->submacroblock_types[i8] &= ~flags;
            }
            for (int list = 0; list < 2; list++)
                if (ref[list] >= 0) predict_h264_motion_vector(h, cache_position(0, 0), 4, list, ref[list], &mv[list][0],
                                                               &mv[list][1]);
        }
        // Where the co-located block barely moves against its own first
        // reference, lists predicting from their first picture stand still.
        const bool test_still = !zero_all && !col_intra && !h->ref_list[1][0].long_term;
        for (int i8 = 0; i8 < 4; i8++) {
            if (!wanted[i8]) continue;
            const int x8 = i8 & 1, y8 = i8 >> 1;
            if (per_4x4) {
                for (int k = 0; k < 4; k++) {
                    const int x4 = 2 * x8 + (k & 1), y4 = 2 * y8 + (k >> 1);
                    const bool z = test_still && still(h, colocated_motion(h, col, x8, y8, x4, y4));
                    for (int list = 0; list < 2; list++) {
                        const bool zero = ref[list] < 0 || (z && ref[list] == 0);
                        fill_block(h, list, cache_position(x4, y4), ref[list], zero ? 0 : mv[list][0],
                                   zero ? 0 : mv[list][1]);
                    }
                }
                continue;
            }
            const bool z = test_still && (single ? still(h, colocated_motion(h, col, 0, 0, 0, 0))
                                                 : still(h, colocated_motion(h, col, x8, y8, 3 * x8, 3 * y8)));
            for (int list = 0; list < 2; list++) {
                const bool zero = ref[list] < 0 || (z && ref[list] == 0);
                fill_8x8(h, list, i8, ref[list], zero ? 0 : mv[list][0], zero ? 0 : mv[list][1]);
            }
        }
        apply_shape(mb_type, sub, shape);
        return;
    }

    // Temporal: list 1 from its first picture, list 0 scaled from the co-located vector.
    auto temporal = [&](const ColocatedMotion &m, int *ref0, int mv0[2], int mv1[2]) {
        const int r = m.ref >= 0 && m.ref < 16 ? m.ref : 0;
        *ref0 = h->map_col_to_list0[m.list][r];
        const int scale = h->dist_scale_factor[*ref0 >= 0 && *ref0 < 16 ? *ref0 : 0];
        for (int c = 0; c < 2; c++) {
            mv0[c] = (scale * m.mv[c] + 128) >> 8;
            mv1[c] = mv0[c] - m.mv[c];
        }
    };
    for (int i8 = 0; i8 < 4; i8++) {
        if (!wanted[i8]) continue;
        const int x8 = i8 & 1, y8 = i8 >> 1;
        if (col_intra) {
            fill_8x8(h, 0, i8, 0, 0, 0);
            fill_8x8(h, 1, i8, 0, 0, 0);
            continue;
        }
        if (per_4x4) {
            for (int k = 0; k < 4; k++) {
                const int x4 = 2 * x8 + (k & 1), y4 = 2 * y8 + (k >> 1);
                int ref0, mv0[2], mv1[2];
                temporal(colocated_motion(h, col, x8, y8, x4, y4), &ref0, mv0, mv1);
                fill_block(h, 0, cache_position(x4, y4), ref0, mv0[0], mv0[1]);
                fill_block(h, 1, cache_position(x4, y4), 0, mv1[0], mv1[1]);
            }
            continue;
        }
        int ref0, mv0[2], mv1[2];
        temporal(single ? colocated_motion(h, col, 0, 0, 0, 0) : colocated_motion(h, col, x8, y8, 3 * x8, 3 * y8),
                 &ref0, mv0, mv1);
        fill_8x8(h, 0, i8, ref0, mv0[0], mv0[1]);
        fill_8x8(h, 1, i8, 0, mv1[0], mv1[1]);
    }
    apply_shape(mb_type, sub, shape);
}
