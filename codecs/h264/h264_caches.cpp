// The per-macroblock neighbour caches, filled from the picture's tables
// before a macroblock is parsed and again before it is deblocked.
#include <cstring>

#include "codecs/h264/h264_internal.h"

namespace {

constexpr uint32_t kIntra = MacroblockTypeFlag::AnyIntra;
constexpr uint32_t kInter = MacroblockTypeFlag::AnyInter;

// Stored entries of the left neighbour that feed the left column: luma rows
// of the first (0-1) and second (2-3) left neighbour, Cb (4, 6), Cr (5, 7).
// The plain mapping holds unless a macroblock pair's coding differs from its
// left pair's: a frame macroblock then reads both halves from one field
// macroblock (the upper or lower rows of it), a field macroblock reads every
// other row of each frame macroblock.
constexpr uint8_t kLeftBlocks[8] = {0, 1, 2, 3, 7, 10, 8, 11};
constexpr uint8_t kLeftFrameTopOverField[8] = {0, 0, 1, 1, 7, 10, 7, 10};
constexpr uint8_t kLeftFrameBottomOverField[8] = {2, 2, 3, 3, 8, 11, 8, 11};
constexpr uint8_t kLeftFieldOverFrame[8] = {0, 2, 0, 2, 7, 10, 7, 10};

inline void set_pair(int16_t *mv, const int16_t *src) { std::memcpy(mv, src, 4); }

inline void fill_row_refs(int8_t *ref, int8_t a, int8_t b) {
    ref[0] = a;
    ref[1] = a;
    ref[2] = b;
    ref[3] = b;
}

inline bool is_field(uint32_t type) { return (type & MacroblockTypeFlag::Interlaced) != 0; }

// Under CAVLC an 8x8-transform macroblock keeps the counts of its four
// interleaved parts (the next blocks' nC needs them); deblocking asks only
// whether each 8x8 block has coefficients, which the pattern table's bits
// 12-15 record. Spread them over the 4x4 positions deblocking reads.
void spread_8x8_status_for_deblocking(H264DecoderState *h, int xy, uint32_t type, int top_xy, uint32_t top_type,
                                      const int *left_xy, const uint32_t *left_type, const uint8_t *left_block) {
    uint8_t *nz = h->non_zero_count_cache;
    const uint16_t *cbp = h->coded_block_pattern_table;
    if (type & MacroblockTypeFlag::Transform8x8) {
        int bits = cbp[xy] >> 12;
        for (int i = 0; i < 4; ++i) {
            uint8_t v = (uint8_t)((bits >> i) & 1);
            int p = h264_block_cache_position[4 * i];
            nz[p] = nz[p + 1] = nz[p + 8] = nz[p + 9] = v;
        }
    }
    if ((top_type & MacroblockTypeFlag::Transform8x8) && !(top_type & kIntra)) {
        int bits = cbp[top_xy] >> 12;
        nz[4] = nz[5] = (uint8_t)((bits >> 2) & 1);
        nz[6] = nz[7] = (uint8_t)((bits >> 3) & 1);
    }
    for (int i = 0; i < 2; ++i) {
        if (!(left_type[i] & MacroblockTypeFlag::Transform8x8) || (left_type[i] & kIntra)) continue;
        const int bits = cbp[left_xy[i]] >> 12;
        // The right 8x8 column of the left macroblock: bit 1 upper, bit 3 lower.
        nz[11 + 16 * i] = (uint8_t)((bits >> (1 + 2 * (left_block[2 * i] >> 1))) & 1);
        nz[19 + 16 * i] = (uint8_t)((bits >> (1 + 2 * (left_block[2 * i + 1] >> 1))) & 1);
    }
}

// Frame and field neighbours count vertical motion in different units:
// bring a neighbour's entry into the current macroblock's.
inline void rescale_neighbour(int8_t *ref, int16_t (*mv)[2], int16_t (*mvd)[2], int p, bool current_field,
                              uint32_t neighbour_type) {
    if (ref[p] < 0 || current_field == is_field(neighbour_type)) return;
    if (current_field) {
        ref[p] = (int8_t)(ref[p] * 2);
        mv[p][1] = (int16_t)(mv[p][1] / 2);
        if (mvd) mvd[p][1] = (int16_t)(mvd[p][1] / 2);
    } else {
        ref[p] = (int8_t)(ref[p] >> 1);
        mv[p][1] = (int16_t)(mv[p][1] * 2);
        if (mvd) mvd[p][1] = (int16_t)(mvd[p][1] * 2);
    }
}

// General covers MBAFF frames, field pictures and deblocking; without it the
// routine is the parse of a frame macroblock, which most streams only need.
template <bool General>
[[gnu::noinline]] void fill_caches(H264DecoderState *h, uint32_t mb_type, int for_deblocking) {
    MpegVideoState &s = h->s;
    const int pitch = s.macroblock_pitch;
    const int xy = s.macroblock_x + s.macroblock_y * pitch;
    int top_xy = xy - pitch;
    int topleft_xy = top_xy - 1;
    int topright_xy = top_xy + 1;
    int left_xy[2] = {xy - 1, xy - 1};
    const uint8_t *left_block = kLeftBlocks;
    const uint32_t *types = s.this_picture.macroblock_types;
    const uint8_t *slice_table = h->slice_table;
    // A field picture keeps the layout of an MBAFF frame whose pairs are all
    // field pairs, and finds its neighbours the same way.
    if (!General) for_deblocking = 0;
    const bool mbaff = General && (h->mbaff_frame != 0 || h->field_picture != 0);
    const bool current_field = is_field(mb_type);
    // A frame macroblock beside a field pair takes its left samples from both
    // macroblocks of that pair, every other row (and the bottom one's corner
    // from the lower one): intra availability asks both.
    int left_rows_xy = -1;

    if (General && h->field_picture) {
        // Every pair is a field pair: the neighbours above are the same field's, two rows up.
        top_xy -= pitch;
        topleft_xy -= pitch;
        topright_xy -= pitch;
    } else if (mbaff) {
        const int pair_xy = s.macroblock_x + (s.macroblock_y & ~1) * pitch;
        const int top_pair_xy = pair_xy - pitch;
        const bool bottom = (s.macroblock_y & 1) != 0;
        // Macroblocks not decoded yet in this picture have no coding to look at.
        auto field_pair = [&](int i) { return slice_table[i] != 0xFF && is_field(types[i]); };
        if (current_field) {
            if (bottom || field_pair(top_pair_xy)) top_xy -= pitch;
            if (bottom || field_pair(top_pair_xy - 1)) topleft_xy -= pitch;
            if (bottom || field_pair(top_pair_xy + 1)) topright_xy -= pitch;
        }
        const bool left_field = field_pair(pair_xy - 1);
        if (slice_table[pair_xy - 1] != 0xFF && left_field != current_field) {
            left_xy[0] = left_xy[1] = pair_xy - 1;
            if (current_field) {
                left_xy[1] += pitch;
                left_block = kLeftFieldOverFrame;
            } else {
                left_block = bottom ? kLeftFrameBottomOverField : kLeftFrameTopOverField;
                left_rows_xy = pair_xy - 1 + pitch;
            }
        }
    }

    h->top_macroblock_index = top_xy;
    h->left_macroblock_indices[0] = left_xy[0];
    h->left_macroblock_indices[1] = left_xy[1];

    uint32_t top_type, topleft_type, topright_type, left_type[2];
    if (!for_deblocking) {
        const uint8_t slice = (uint8_t)h->slice_number;
        topleft_type = slice_table[topleft_xy] == slice ? types[topleft_xy] : 0;
        top_type = slice_table[top_xy] == slice ? types[top_xy] : 0;
        topright_type = slice_table[topright_xy] == slice ? types[topright_xy] : 0;
        left_type[0] = slice_table[left_xy[0]] == slice ? types[left_xy[0]] : 0;
        left_type[1] = slice_table[left_xy[1]] == slice ? types[left_xy[1]] : 0;
    } else {
        top_type = slice_table[top_xy] != 0xFF ? types[top_xy] : 0;
        left_type[0] = slice_table[left_xy[0]] != 0xFF ? types[left_xy[0]] : 0;
        left_type[1] = slice_table[left_xy[1]] != 0xFF ? types[left_xy[1]] : 0;
        topleft_type = topright_type = 0;
        if (!mbaff) {
            // What parsing this macroblock filled still holds unless the top
            // (and so the left) neighbour lies in another slice.
            if (h->slice_number == 1 || slice_table[top_xy] == slice_table[xy]) {
                if (!h->active_pps.cabac)
                    spread_8x8_status_for_deblocking(h, xy, mb_type, top_xy, top_type, left_xy, left_type,
                                                     left_block);
                return;
            }
        } else if (!(mb_type & kIntra)) {
            // The pair's second macroblock was parsed since: the first one's
            // own blocks come back from the tables.
            uint8_t *nz = h->non_zero_count_cache;
            const uint8_t *stored = h->non_zero_count_table[xy];
            const int mask = stored[14] | stored[15] << 8;
            for (int k = 0; k < 16; ++k) nz[h264_block_cache_position[k]] = (uint8_t)((mask >> k) & 1);
            const CodecPicture &pic = s.this_picture;
            for (int list = 0; list < h->list_count; ++list) {
                int16_t(*mv)[2] = h->motion_vector_cache[list];
                int8_t *ref = h->reference_cache[list];
                if (!h264_uses_list_any(mb_type, list)) {
                    for (int row = 0; row < 4; ++row) {
                        std::memset(mv[12 + 8 * row], 0, 16);
                        std::memset(ref + 12 + 8 * row, -1, 4);
                    }
                    continue;
                }
                const int16_t(*pic_mv)[2] = pic.motion_vectors[list] + h->block4_index_table[xy];
                const int8_t *pic_ref = pic.reference_indices[list] + h->block8_index_table[xy];
                for (int row = 0; row < 4; ++row) {
                    std::memcpy(mv[12 + 8 * row], pic_mv[row * h->block4_pitch], 16);
                    const int8_t *r = pic_ref + (row >> 1) * h->block8_pitch;
                    fill_row_refs(ref + 12 + 8 * row, r[0], r[1]);
                }
            }
        }
    }

    const int cip = h->active_pps.constrained_intra_pred;
    if ((mb_type & kIntra) && !for_deblocking) {
        auto missing = [cip](uint32_t t) { return !(t & kIntra) && (t == 0 || cip); };
        uint32_t tl = 0xFFFF, t = 0xFFFF, tr = 0xEEEA, l = 0xFFFF;
        if (missing(top_type)) {
            tl = 0xB3FF;
            t = 0x33FF;
            tr = 0x26EA;
        }
        uint32_t corner_type = topleft_type;
        if (left_rows_xy >= 0) {
            const uint32_t other = slice_table[left_rows_xy] == (uint8_t)h->slice_number ? types[left_rows_xy] : 0;
            if (missing(other)) {
                tl &= 0xDF5F;
                l &= 0x5F5F;
            }
            if (s.macroblock_y & 1) corner_type = other;
        }
        for (int i = 0; i < 2; ++i)
            if (missing(left_type[i])) {
                tl &= 0xDF5F;
                l &= 0x5F5F;
            }
        if (missing(corner_type)) tl &= 0x7FFF;
        if (missing(topright_type)) tr &= 0xFBFF;
        h->top_left_sample_mask = tl;
        h->top_sample_mask = t;
        h->top_right_sample_mask = tr;
        h->left_sample_mask = l;

        if (mb_type & MacroblockTypeFlag::Intra4x4) {
            int8_t *mode = h->intra4x4_mode_cache;
            // DC for a usable neighbour without 4x4 modes, -1 for one
            // intra prediction may not look at.
            auto fallback = [cip](uint32_t t) -> int8_t { return (!t || (!(t & kIntra) && cip)) ? -1 : 2; };
            if (top_type & MacroblockTypeFlag::Intra4x4) {
                const int8_t *m = h->intra4x4_mode_table + 8 * top_xy;
                mode[4] = m[4];
                mode[5] = m[5];
                mode[6] = m[6];
                mode[7] = m[3];
            } else {
                mode[4] = mode[5] = mode[6] = mode[7] = fallback(top_type);
            }
            for (int i = 0; i < 2; ++i) {
                if (left_type[i] & MacroblockTypeFlag::Intra4x4) {
                    const int8_t *m = h->intra4x4_mode_table + 8 * left_xy[i];
                    mode[11 + 16 * i] = m[left_block[2 * i]];
                    mode[19 + 16 * i] = m[left_block[2 * i + 1]];
                } else {
                    mode[11 + 16 * i] = mode[19 + 16 * i] = fallback(left_type[i]);
                }
            }
        }
    }

    // Coefficient counts; 64 marks an unavailable neighbour (CABAC inter: 0).
    uint8_t *nz = h->non_zero_count_cache;
    const uint8_t missing_count = (h->active_pps.cabac && !(mb_type & kIntra)) ? 0 : 64;
    if (top_type) {
        const uint8_t *c = h->non_zero_count_table[top_xy];
        nz[4] = c[4];
        nz[5] = c[5];
        nz[6] = c[6];
        nz[7] = c[3];
        nz[1] = c[9];
        nz[2] = c[8];
        nz[25] = c[12];
        nz[26] = c[11];
    } else {
        nz[4] = nz[5] = nz[6] = nz[7] = missing_count;
        nz[1] = nz[2] = nz[25] = nz[26] = missing_count;
    }
    for (int i = 0; i < 2; ++i) {
        if (left_type[i]) {
            const uint8_t *c = h->non_zero_count_table[left_xy[i]];
            nz[11 + 16 * i] = c[left_block[2 * i]];
            nz[19 + 16 * i] = c[left_block[2 * i + 1]];
            nz[8 + 8 * i] = c[left_block[4 + 2 * i]];
            nz[32 + 8 * i] = c[left_block[5 + 2 * i]];
        } else {
            nz[11 + 16 * i] = nz[19 + 16 * i] = nz[8 + 8 * i] = nz[32 + 8 * i] = missing_count;
        }
    }
    if (for_deblocking && !h->active_pps.cabac)
        spread_8x8_status_for_deblocking(h, xy, mb_type, top_xy, top_type, left_xy, left_type, left_block);

    if (!(mb_type & (kInter | MacroblockTypeFlag::Direct))) {
        h->neighbour_transform8x8_count = !!(top_type & MacroblockTypeFlag::Transform8x8) +
                                          !!(left_type[0] & MacroblockTypeFlag::Transform8x8);
        return;
    }

    const CodecPicture &pic = s.this_picture;
    const int b4 = h->block4_pitch;
    const int b8 = h->block8_pitch;
    for (int list = 0; list < h->list_count; ++list) {
        if (!h264_uses_list_any(mb_type, list) && !(mb_type & MacroblockTypeFlag::Direct) && !h->deblocking_filter)
            continue;
        int16_t(*mv)[2] = h->motion_vector_cache[list];
        int8_t *ref = h->reference_cache[list];
        const int16_t(*pic_mv)[2] = pic.motion_vectors[list];
        const int8_t *pic_ref = pic.reference_indices[list];

        if (h264_uses_list_any(top_type, list)) {
            std::memcpy(mv[4], pic_mv[h->block4_index_table[top_xy] + 3 * b4], 16);
            const int8_t *r = pic_ref + h->block8_index_table[top_xy] + b8;
            fill_row_refs(ref + 4, r[0], r[1]);
        } else {
            std::memset(mv[4], 0, 16);
            int8_t v = top_type ? -1 : -2;
            fill_row_refs(ref + 4, v, v);
        }
        for (int i = 0; i < 2; ++i) {
            const int p0 = 11 + 16 * i, p1 = 19 + 16 * i;
            if (h264_uses_list_any(left_type[i], list)) {
                const int v4 = h->block4_index_table[left_xy[i]] + 3;
                const int v8 = h->block8_index_table[left_xy[i]] + 1;
                set_pair(mv[p0], pic_mv[v4 + b4 * left_block[2 * i]]);
                set_pair(mv[p1], pic_mv[v4 + b4 * left_block[2 * i + 1]]);
                ref[p0] = pic_ref[v8 + b8 * (left_block[2 * i] >> 1)];
                ref[p1] = pic_ref[v8 + b8 * (left_block[2 * i + 1] >> 1)];
            } else {
                std::memset(mv[p0], 0, 4);
                std::memset(mv[p1], 0, 4);
                ref[p0] = ref[p1] = left_type[i] ? -1 : -2;
            }
        }

        if (for_deblocking || ((mb_type & MacroblockTypeFlag::Direct) && !h->direct_spatial_mv_pred && !mbaff))
            continue;

        if (h264_uses_list_any(topleft_type, list)) {
            set_pair(mv[3], pic_mv[h->block4_index_table[topleft_xy] + 3 + 3 * b4]);
            ref[3] = pic_ref[h->block8_index_table[topleft_xy] + 1 + b8];
        } else {
            std::memset(mv[3], 0, 4);
            ref[3] = topleft_type ? -1 : -2;
        }
        if (h264_uses_list_any(topright_type, list)) {
            set_pair(mv[8], pic_mv[h->block4_index_table[topright_xy] + 3 * b4]);
            ref[8] = pic_ref[h->block8_index_table[topright_xy] + b8];
        } else {
            std::memset(mv[8], 0, 4);
            ref[8] = topright_type ? -1 : -2;
        }

        if (!(mb_type & (MacroblockTypeFlag::Skip | MacroblockTypeFlag::Direct)) || mbaff) {
            // Top-right blocks that later partitions of this macroblock
            // cannot use yet.
            ref[14] = ref[30] = ref[16] = ref[24] = ref[32] = -2;
            std::memset(mv[14], 0, 4);
            std::memset(mv[30], 0, 4);
            std::memset(mv[16], 0, 4);
            std::memset(mv[24], 0, 4);
            std::memset(mv[32], 0, 4);
        }

        if (mbaff) {
            int16_t(*mvd)[2] = h->active_pps.cabac ? h->mvd_cache[list] : nullptr;
            rescale_neighbour(ref, mv, mvd, 3, current_field, topleft_type);
            for (int p = 4; p < 8; ++p) rescale_neighbour(ref, mv, mvd, p, current_field, top_type);
            rescale_neighbour(ref, mv, mvd, 8, current_field, topright_type);
            for (int i = 0; i < 2; ++i) {
                rescale_neighbour(ref, mv, mvd, 11 + 16 * i, current_field, left_type[i]);
                rescale_neighbour(ref, mv, mvd, 19 + 16 * i, current_field, left_type[i]);
            }
        }
    }

    h->neighbour_transform8x8_count =
        !!(top_type & MacroblockTypeFlag::Transform8x8) + !!(left_type[0] & MacroblockTypeFlag::Transform8x8);
}

}  // namespace

void fill_h264_neighbour_caches(H264DecoderState *h, uint32_t mb_type, int for_deblocking) {
    // Deblocking inside one slice of a frame finds what parsing filled; with
    // no 8x8 transform in the slice there is nothing to spread either.
    if (for_deblocking && !h->mbaff_frame && !h->field_picture &&
        (h->active_pps.cabac || !h->active_pps.transform_8x8_mode)) {
        const MpegVideoState &s = h->s;
        const int xy = s.macroblock_x + s.macroblock_y * s.macroblock_pitch;
        if (h->slice_number == 1 || h->slice_table[xy - s.macroblock_pitch] == h->slice_table[xy]) {
            h->top_macroblock_index = xy - s.macroblock_pitch;
            h->left_macroblock_indices[0] = h->left_macroblock_indices[1] = xy - 1;
            return;
        }
    }
    if (for_deblocking || h->mbaff_frame || h->field_picture)
        fill_caches<true>(h, mb_type, for_deblocking);
    else
        fill_caches<false>(h, mb_type, 0);
}
