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

// Where the co-located motion comes from. In MBAFF frames a macroblock and
// its co-located pair may be coded differently: a field macroblock over a
// frame pair reads its upper 8x8 row from the pair's top macroblock and its
// lower one from the bottom (vertical vectors halved, indices doubled); a
// frame macroblock over a field pair reads the field nearer in time for all
// four blocks (vectors doubled, indices halved).
enum class ColocatedMode { Same, FieldOverFrame, FrameOverField };

struct Colocated {
    const CodecPicture *picture;
    uint32_t type;      // the macroblock that decides the shape (the upper one over a frame pair)
    uint32_t types[2];  // the macroblocks behind the upper and lower 8x8 rows
    int mbs[2];
    ColocatedMode mode;
    int parity;  // the current macroblock's row parity within its pair
};

Colocated colocated(const H264DecoderState *h) {
    const MpegVideoState &s = h->s;
    Colocated c;
    c.picture = &h->ref_list[1][0];
    const int pitch = s.macroblock_pitch;
    const int mb = s.macroblock_x + s.macroblock_y * pitch;
    const uint32_t *types = c.picture->macroblock_types;
    c.mode = ColocatedMode::Same;
    c.mbs[0] = c.mbs[1] = mb;
    c.parity = s.macroblock_y & 1;
    if (types && h->field_picture) {
        // The field the list names: its own macroblock where its frame was
        // coded as fields (pictures or a field pair), else the two frame
        // macroblocks the field macroblock covers.
        const int pair = s.macroblock_x + (s.macroblock_y & ~1) * pitch;
        if (types[pair] & MacroblockTypeFlag::Interlaced) {
            c.mbs[0] = c.mbs[1] = pair + (c.picture->reference_fields == 2 ? pitch : 0);
        } else {
            c.mode = ColocatedMode::FieldOverFrame;
            c.mbs[0] = pair;
            c.mbs[1] = pair + pitch;
        }
    } else if (types && h->mbaff_frame) {
        const int pair = s.macroblock_x + (s.macroblock_y & ~1) * pitch;
        const bool col_field = (types[pair] & MacroblockTypeFlag::Interlaced) != 0;
        const bool field = h->mb_field_decoding_flag != 0;
        if (field && !col_field) {
            c.mode = ColocatedMode::FieldOverFrame;
            c.mbs[0] = pair;
            c.mbs[1] = pair + pitch;
        } else if (!field && col_field) {
            c.mode = ColocatedMode::FrameOverField;
            c.mbs[0] = c.mbs[1] = pair + h->colocated_parity * pitch;
        }
    }
    for (int k = 0; k < 2; k++) c.types[k] = types ? types[c.mbs[k]] : MacroblockTypeFlag::Intra4x4;
    c.type = c.types[0];
    return c;
}

bool has_tables(const Colocated &c) {
    return c.picture->reference_indices[0] && c.picture->reference_indices[1] && c.picture->motion_vectors[0] &&
           c.picture->motion_vectors[1];
}

// The co-located list, reference index and vector (as stored) of 8x8 block
// (x8, y8) and 4x4 block (x4, y4).
struct ColocatedMotion {
    int list, ref;
    int mv[2];
};

ColocatedMotion colocated_motion(const H264DecoderState *h, const Colocated &c, int x8, int y8, int x4, int y4) {
    int mb = c.mbs[0], row8 = y8, row4 = y4;
    if (c.mode == ColocatedMode::FieldOverFrame) {
        mb = c.mbs[y8];
        row8 = y8;
        row4 = 2 * y8;
    } else if (c.mode == ColocatedMode::FrameOverField) {
        row8 = c.parity;
        row4 = 2 * c.parity + y8;
    }
    const int b8 = h->block8_index_table[mb] + x8 + row8 * h->block8_pitch;
    const int b4 = h->block4_index_table[mb] + x4 + row4 * h->block4_pitch;
    ColocatedMotion m;
    m.list = c.picture->reference_indices[0][b8] >= 0 ? 0 : 1;
    m.ref = c.picture->reference_indices[m.list][b8];
    m.mv[0] = c.picture->motion_vectors[m.list][b4][0];
    m.mv[1] = c.picture->motion_vectors[m.list][b4][1];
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

// The smaller index when both are used, else the larger: a neighbour that
// is there but does not use the list (-1) outranks a missing one (-2), so a
// list nobody uses ends at -1, which later neighbours read as "available".
int min_positive(int a, int b) {
    if (a < 0 || b < 0) return a > b ? a : b;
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
    const bool tables = has_tables(col);
    const bool col_intra = (col.type & MacroblockTypeFlag::AnyIntra) != 0 || !tables;
    // Over a frame pair each half is intra by its own macroblock.
    const bool half_intra[2] = {col_intra,
                                (col.types[1] & MacroblockTypeFlag::AnyIntra) != 0 || !tables};
    const bool col_8x8 = (col.type & MacroblockTypeFlag::Partition8x8) != 0;
    constexpr uint32_t both_lists = MacroblockTypeFlag::List0First | MacroblockTypeFlag::List1First;
    constexpr uint32_t all_lists = MacroblockTypeFlag::List0 | MacroblockTypeFlag::List1;

    uint32_t sub_type, shape;
    bool per_4x4 = false;
    if (col.mode == ColocatedMode::FieldOverFrame) {
        sub_type = MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::Direct | both_lists;
        auto whole_half = [&](int k) {
            return half_intra[k] || (col.types[k] & MacroblockTypeFlag::Partition16x16);
        };
        shape = !sub && whole_half(0) && whole_half(1) ? MacroblockTypeFlag::Partition16x8 | all_lists
                                                       : MacroblockTypeFlag::Partition8x8 | all_lists;
    } else if (col.mode == ColocatedMode::FrameOverField) {
        sub_type = MacroblockTypeFlag::Partition16x16 | MacroblockTypeFlag::Direct | both_lists;
        const bool whole = !sub && (col_intra || (col.type & (MacroblockTypeFlag::Partition16x16 |
                                                               MacroblockTypeFlag::Partition16x8)));
        shape = whole ? MacroblockTypeFlag::Partition16x16 | both_lists : MacroblockTypeFlag::Partition8x8 | all_lists;
    } else if (!col_intra && col_8x8 && !h->active_sps.direct_8x8_inference_flag) {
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
        const bool test_still = !zero_all && tables && !h->ref_list[1][0].long_term;
        for (int i8 = 0; i8 < 4; i8++) {
            if (!wanted[i8]) continue;
            const int x8 = i8 & 1, y8 = i8 >> 1;
            if (per_4x4) {
                for (int k = 0; k < 4; k++) {
                    const int x4 = 2 * x8 + (k & 1), y4 = 2 * y8 + (k >> 1);
                    const bool z = test_still && !col_intra && still(h, colocated_motion(h, col, x8, y8, x4, y4));
                    for (int list = 0; list < 2; list++) {
                        const bool zero = ref[list] < 0 || (z && ref[list] == 0);
                        fill_block(h, list, cache_position(x4, y4), ref[list], zero ? 0 : mv[list][0],
                                   zero ? 0 : mv[list][1]);
                    }
                }
                continue;
            }
            const bool z = test_still && !half_intra[y8] &&
                           (single ? still(h, colocated_motion(h, col, 0, 0, 0, 0))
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
    // Field macroblocks map and scale in fields of their own parity.
    const bool field = h->mbaff_frame && h->mb_field_decoding_flag;
    auto temporal = [&](const ColocatedMotion &m, int *ref0, int mv0[2], int mv1[2]) {
        int mv_col[2] = {m.mv[0], m.mv[1]};
        int scale;
        if (h->field_picture) {
            // Field indices of the co-located field, or frame indices of a
            // co-located frame macroblock (whose vertical vector is in frame lines).
            if (col.mode == ColocatedMode::FieldOverFrame) {
                mv_col[1] /= 2;
                *ref0 = h->map_col_to_list0[m.list][m.ref >= 0 && m.ref < 16 ? m.ref : 0];
            } else {
                *ref0 = h->map_col_to_list0_field[m.list][m.ref >= 0 && m.ref < 32 ? m.ref : 0];
            }
            scale = h->dist_scale_factor_field[*ref0 >= 0 && *ref0 < 32 ? *ref0 : 0];
        } else if (field) {
            int r = col.mode == ColocatedMode::FieldOverFrame ? 2 * m.ref : m.ref;
            if (col.mode == ColocatedMode::FieldOverFrame) mv_col[1] /= 2;
            r = r >= 0 && r < 32 ? r : 0;
            *ref0 = h->map_col_to_list0_field[m.list][r];
            scale = h->field_dist_scale_factor[col.parity][*ref0 >= 0 && *ref0 < 32 ? *ref0 : 0];
        } else {
            int r = col.mode == ColocatedMode::FrameOverField ? m.ref >> 1 : m.ref;
            if (col.mode == ColocatedMode::FrameOverField) mv_col[1] *= 2;
            r = r >= 0 && r < 16 ? r : 0;
            *ref0 = h->map_col_to_list0[m.list][r];
            scale = h->dist_scale_factor[*ref0 >= 0 && *ref0 < 16 ? *ref0 : 0];
        }
        for (int c = 0; c < 2; c++) {
            mv0[c] = (scale * mv_col[c] + 128) >> 8;
            mv1[c] = mv0[c] - mv_col[c];
        }
    };
    for (int i8 = 0; i8 < 4; i8++) {
        if (!wanted[i8]) continue;
        const int x8 = i8 & 1, y8 = i8 >> 1;
        if (half_intra[y8]) {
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
