// H.264 macroblock reconstruction: raw samples of I_PCM, intra or
// motion-compensated prediction straight into the picture, then the inverse
// transformed residual block by block (luma first, chroma last), the DC
// transforms of Intra_16x16 luma and of chroma, and the lossless path, whose
// residuals are differences added modulo 256 (accumulated along the
// prediction direction for vertical and horizontal intra modes). With
// deblocking on, the unfiltered border samples intra prediction needs are
// swapped into the picture around the prediction, and each finished
// macroblock is filtered (in frame pictures once the next macroblock of its
// row has read its unfiltered right column).
#include <bit>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"
#include "dsp/h264_transform.h"

namespace {

using F = MacroblockTypeFlag;

// ---- lossless residuals ---------------------------------------------------

// Adds an n x n difference array to dst modulo 256, after accumulating it
// down the columns (vertical prediction) or along the rows (horizontal).
template <int N>
void add_accumulated(uint8_t *dst, int stride, int16_t (&r)[N][N], int direction) {
    if (direction == 2)
        for (int y = 1; y < N; y++)
            for (int x = 0; x < N; x++) r[y][x] = static_cast<int16_t>(r[y][x] + r[y - 1][x]);
    else if (direction == 1)
        for (int y = 0; y < N; y++)
            for (int x = 1; x < N; x++) r[y][x] = static_cast<int16_t>(r[y][x] + r[y][x - 1]);
    for (int y = 0; y < N; y++, dst += stride)
        for (int x = 0; x < N; x++) dst[x] = static_cast<uint8_t>(dst[x] + r[y][x]);
}

// Direction of a luma 4x4 / 8x8 mode for accumulation: 2 vertical, 1 horizontal, 0 none.
inline int luma_mode_direction(int mode) { return mode == 0 ? 2 : (mode == 1 ? 1 : 0); }
// The 16x16 and chroma tables number vertical 2 and horizontal 1 already.
inline int block_mode_direction(int mode) { return mode == 1 || mode == 2 ? mode : 0; }

void lossless_block4(uint8_t *dst, const int16_t *block, int stride, int direction) {
    int16_t r[4][4];
    std::memcpy(r, block, sizeof r);
    add_accumulated<4>(dst, stride, r, direction);
}

void lossless_block8(uint8_t *dst, const int16_t *block, int stride, int direction) {
    int16_t r[8][8];
    std::memcpy(r, block, sizeof r);
    add_accumulated<8>(dst, stride, r, direction);
}

// The 16 luma (or 4 chroma) 4x4 blocks gathered into one array, accumulated
// across block boundaries.
void lossless_luma16(H264DecoderState *h, uint8_t *dest_y, int stride, int direction) {
    int16_t r[16][16];
    for (int i = 0; i < 16; i++) {
        const int bx = (i & 1) | ((i >> 1) & 2), by = ((i >> 1) & 1) | ((i >> 2) & 2);
        const int16_t *b = h->macroblock_coefficients + 16 * i;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) r[4 * by + y][4 * bx + x] = b[4 * y + x];
    }
    add_accumulated<16>(dest_y, stride, r, direction);
}

void lossless_chroma8(H264DecoderState *h, uint8_t *dest, int stride, int first_block, int direction) {
    int16_t r[8][8];
    for (int k = 0; k < 4; k++) {
        const int16_t *b = h->macroblock_coefficients + 16 * (first_block + k);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) r[4 * (k >> 1) + y][4 * (k & 1) + x] = b[4 * y + x];
    }
    add_accumulated<8>(dest, stride, r, direction);
}

// ---- saved borders (deblocking on) ----------------------------------------

struct BorderTests {
    bool left_ok, top_ok;
};

BorderTests border_tests(H264DecoderState *h, int xy) {
    const MpegVideoState &s = h->s;
    const int row = s.macroblock_y >> h->field_picture;  // within a field, its own rows
    if (h->deblocking_filter == 2)
        return {s.macroblock_x > 0 && h->slice_table[xy] == h->slice_table[xy - 1],
                row > 0 && h->slice_table[xy] == h->slice_table[h->top_macroblock_index]};
    return {s.macroblock_x > 0, row > 0};
}

inline void swap_bytes(uint8_t *a, uint8_t *b, int n) {
    uint8_t t[16];
    std::memcpy(t, a, n);
    std::memcpy(a, b, n);
    std::memcpy(b, t, n);
}

// Puts the unfiltered neighbours into the picture (restore = false), or the
// filtered ones back (restore = true) while keeping the unfiltered copies the
// next macroblocks still need. Without left_column only the corner sample
// of the left neighbour is exchanged: its filters have not run yet.
[[gnu::always_inline]] inline void exchange_borders(H264DecoderState *h, uint8_t *dest_y, uint8_t *dest_cb,
                                                    uint8_t *dest_cr, int luma_pitch, int chroma_pitch, BorderTests t,
                                                    bool restore, bool gray, bool left_column) {
    MpegVideoState &s = h->s;
    uint8_t *left = h->saved_left_border;
    uint8_t *top = h->saved_top_borders[0] + 32 * s.macroblock_x;
    const bool next_column = s.macroblock_x + 1 < s.macroblock_columns;
    if (!left_column) {
        // Only the row above and, with it, the corner of the left neighbour.
        if (!t.top_ok) return;
        if (t.left_ok) {
            uint8_t &y = dest_y[-luma_pitch - 1], &cb = dest_cb[-chroma_pitch - 1], &cr = dest_cr[-chroma_pitch - 1];
            if (restore) {
                y = left[0];
                if (!gray) {
                    cb = left[17];
                    cr = left[26];
                }
            } else {
                std::swap(y, left[0]);
                if (!gray) {
                    std::swap(cb, left[17]);
                    std::swap(cr, left[26]);
                }
            }
        }
    } else if (t.left_ok) {
        const int first = t.top_ok ? 0 : 1;
        for (int i = first; i <= 16; i++) {
            uint8_t &p = dest_y[(i - 1) * luma_pitch - 1];
            if (restore)
                p = left[i];
            else
                std::swap(p, left[i]);
        }
        if (!gray)
            for (int i = first; i <= 8; i++) {
                uint8_t &cb = dest_cb[(i - 1) * chroma_pitch - 1], &cr = dest_cr[(i - 1) * chroma_pitch - 1];
                if (restore) {
                    cb = left[17 + i];
                    cr = left[26 + i];
                } else {
                    std::swap(cb, left[17 + i]);
                    std::swap(cr, left[26 + i]);
                }
            }
    }
    if (t.top_ok) {
        uint8_t *row = dest_y - luma_pitch;
        if (restore) {
            std::memcpy(row, top, 8);
            swap_bytes(row + 8, top + 8, 8);
        } else {
            swap_bytes(row, top, 16);
        }
        if (next_column) swap_bytes(row + 16, top + 32, 8);
        if (!gray) {
            swap_bytes(dest_cb - chroma_pitch, top + 16, 8);
            swap_bytes(dest_cr - chroma_pitch, top + 24, 8);
        }
    }
}

// The unfiltered bottom row of the finished macroblock, the corner above it
// and, with left_column, its right column.
[[gnu::always_inline]] inline void save_borders(H264DecoderState *h, const uint8_t *dest_y, const uint8_t *dest_cb, const uint8_t *dest_cr,
                  int luma_pitch, int chroma_pitch, bool gray, bool left_column) {
    MpegVideoState &s = h->s;
    uint8_t *left = h->saved_left_border;
    uint8_t *top = h->saved_top_borders[0] + 32 * s.macroblock_x;
    left[0] = top[15];
    if (left_column)
        for (int y = 0; y < 16; y++) left[1 + y] = dest_y[y * luma_pitch + 15];
    std::memcpy(top, dest_y + 15 * luma_pitch, 16);
    if (gray) return;
    left[17] = top[23];
    left[26] = top[31];
    if (left_column)
        for (int y = 0; y < 8; y++) {
            left[18 + y] = dest_cb[y * chroma_pitch + 7];
            left[27 + y] = dest_cr[y * chroma_pitch + 7];
        }
    std::memcpy(top + 16, dest_cb + 7 * chroma_pitch, 8);
    std::memcpy(top + 24, dest_cr + 7 * chroma_pitch, 8);
}

// Macroblock pairs: the two unfiltered rows above the pair and the 32 samples
// left of it, as a field macroblock reads every other of them. origin is the
// pair's top-left sample; pitches are frame pitches.
void exchange_pair_borders(H264DecoderState *h, uint8_t *pair_y, uint8_t *pair_cb, uint8_t *pair_cr, int luma_pitch,
                           int chroma_pitch, bool restore, bool gray) {
    MpegVideoState &s = h->s;
    uint8_t *left = h->saved_left_border;
    uint8_t *top[2] = {h->saved_top_borders[0] + 32 * s.macroblock_x, h->saved_top_borders[1] + 32 * s.macroblock_x};
    const bool left_ok = s.macroblock_x > 0, top_ok = (s.macroblock_y & ~1) > 0;
    const bool next_column = s.macroblock_x + 1 < s.macroblock_columns;
    const int first = top_ok ? 0 : 2;
    if (left_ok) {
        for (int i = first; i < 34; i++) {
            uint8_t &p = pair_y[(i - 2) * luma_pitch - 1];
            if (restore)
                p = left[i];
            else
                std::swap(p, left[i]);
        }
        if (!gray)
            for (int i = first; i < 18; i++) {
                uint8_t &cb = pair_cb[(i - 2) * chroma_pitch - 1], &cr = pair_cr[(i - 2) * chroma_pitch - 1];
                if (restore) {
                    cb = left[34 + i];
                    cr = left[52 + i];
                } else {
                    std::swap(cb, left[34 + i]);
                    std::swap(cr, left[52 + i]);
                }
            }
    }
    if (top_ok) {
        for (int k = 0; k < 2; k++) {
            uint8_t *row = pair_y + (k - 2) * luma_pitch;
            if (restore) {
                std::memcpy(row, top[k], 8);
                swap_bytes(row + 8, top[k] + 8, 8);
            } else {
                swap_bytes(row, top[k], 16);
            }
            if (next_column) swap_bytes(row + 16, top[k] + 32, 8);
            if (!gray) {
                swap_bytes(pair_cb + (k - 2) * chroma_pitch, top[k] + 16, 8);
                swap_bytes(pair_cr + (k - 2) * chroma_pitch, top[k] + 24, 8);
            }
        }
    }
}

void save_pair_borders(H264DecoderState *h, const uint8_t *pair_y, const uint8_t *pair_cb, const uint8_t *pair_cr,
                       int luma_pitch, int chroma_pitch, bool gray) {
    MpegVideoState &s = h->s;
    uint8_t *left = h->saved_left_border;
    uint8_t *top[2] = {h->saved_top_borders[0] + 32 * s.macroblock_x, h->saved_top_borders[1] + 32 * s.macroblock_x};
    left[0] = top[0][15];
    left[1] = top[1][15];
    for (int y = 0; y < 32; y++) left[2 + y] = pair_y[y * luma_pitch + 15];
    std::memcpy(top[0], pair_y + 30 * luma_pitch, 16);
    std::memcpy(top[1], pair_y + 31 * luma_pitch, 16);
    if (gray) return;
    left[34] = top[0][23];
    left[35] = top[1][23];
    left[52] = top[0][31];
    left[53] = top[1][31];
    for (int y = 0; y < 16; y++) {
        left[36 + y] = pair_cb[y * chroma_pitch + 7];
        left[54 + y] = pair_cr[y * chroma_pitch + 7];
    }
    for (int k = 0; k < 2; k++) {
        std::memcpy(top[k] + 16, pair_cb + (14 + k) * chroma_pitch, 8);
        std::memcpy(top[k] + 24, pair_cr + (14 + k) * chroma_pitch, 8);
    }
}

// Both macroblocks of a finished pair, each with its own caches, quantisers
// and layout.
void deblock_pair(H264DecoderState *h, uint8_t *pair_y, uint8_t *pair_cb, uint8_t *pair_cr) {
    MpegVideoState &s = h->s;
    const bool field = h->mb_field_decoding_flag != 0;
    const int lp = s.luma_pitch, cp = s.chroma_pitch;
    const int bottom_y = s.macroblock_y;
    for (int k = 0; k < 2; k++) {
        s.macroblock_y = bottom_y - 1 + k;
        const int xy = s.macroblock_x + s.macroblock_y * s.macroblock_pitch;
        const uint32_t type = s.this_picture.macroblock_types[xy];
        const int qp = s.this_picture.quantiser_table[xy];
        fill_h264_neighbour_caches(h, type, 1);
        h->chroma_quantiser[0] = h264_chroma_qp(qp, h->active_pps.chroma_qp_index_offset);
        h->chroma_quantiser[1] = h264_chroma_qp(qp, h->active_pps.second_chroma_qp_index_offset);
        const int luma_row = field ? k : 16 * k, chroma_row = field ? k : 8 * k;
        deblock_h264_macroblock(h, s.macroblock_x, s.macroblock_y, pair_y + luma_row * lp, pair_cb + chroma_row * cp,
                                pair_cr + chroma_row * cp, field ? 2 * lp : lp, field ? 2 * cp : cp);
    }
    s.macroblock_y = bottom_y;
}

// Field macroblocks of a frame predict from the field views of the lists:
// index r of the macroblock's parity becomes 16 + r, the other parity's its neighbour.
void select_field_references(H264DecoderState *h, uint32_t mb_type) {
    const int parity = h->s.macroblock_y & 1;
    for (int list = 0; list < h->list_count; list++) {
        if (!h264_uses_list_any(mb_type, list)) continue;
        int8_t *ref = h->reference_cache[list];
        if (mb_type & F::Partition16x16) {
            if (ref[12] < 0) continue;
            const int8_t r = static_cast<int8_t>((ref[12] + 16) ^ parity);
            for (int row = 0; row < 4; row++) std::memset(ref + 12 + 8 * row, r, 4);
            continue;
        }
        for (int q = 0; q < 4; q++) {
            const int p = h264_block_cache_position[4 * q];
            if (ref[p] < 0) continue;
            const int8_t r = static_cast<int8_t>((ref[p] + 16) ^ parity);
            ref[p] = ref[p + 1] = ref[p + 8] = ref[p + 9] = r;
        }
    }
}

// ---- the macroblock -------------------------------------------------------

// Luma block number (decoding order) of the block at bit 4y + x.
inline int luma_block_at_bit(int bit) {
    const int x = bit & 3, y = bit >> 2;
    return (x & 1) | ((y & 1) << 1) | ((x & 2) << 1) | ((y & 2) << 2);
}

// Chroma of a macroblock that is not lossless and has chroma levels
// (pattern: its coded block pattern): the DC transforms of both planes, the
// blocks with AC levels through the full transform and the DC-only blocks of
// both planes in one pass. Most such macroblocks have DC levels only.
void chroma_residual(H264DecoderState *h, const DspKit &kit, uint8_t *dest_cb, uint8_t *dest_cr,
                     const int32_t *offsets, int pitch, bool intra, int pattern) {
    int16_t *c = h->macroblock_coefficients + 16 * 16;
    const uint8_t *nnz = h->non_zero_count_cache;
    int16_t dc[8];
    for (int plane = 0; plane < 2; plane++) {
        const int16_t *d = c + 64 * plane;
        const int64_t q = h->dequant4_tables[(intra ? 1 : 4) + plane][h->chroma_quantiser[plane]][0];
        const int d0 = d[0], d1 = d[16], d2 = d[32], d3 = d[48];
        dc[4 * plane] = static_cast<int16_t>(((d0 + d1 + d2 + d3) * q) >> 7);
        dc[4 * plane + 1] = static_cast<int16_t>(((d0 - d1 + d2 - d3) * q) >> 7);
        dc[4 * plane + 2] = static_cast<int16_t>(((d0 + d1 - d2 - d3) * q) >> 7);
        dc[4 * plane + 3] = static_cast<int16_t>(((d0 - d1 - d2 + d3) * q) >> 7);
    }
    if (pattern & 0x20)
        for (int k = 0; k < 8; k++) {
            if (!nnz[h264_block_cache_position[16 + k]]) continue;
            int16_t *block = c + 16 * k;
            block[0] = dc[k];
            kit.h264_transform4_add((k < 4 ? dest_cb : dest_cr) + offsets[16 + k], block, pitch);
            dc[k] = 0;
        }
    if (kit.h264_dc4_add == h264_dc4_add_plain) {
        h264_chroma_dc_add_plain(dest_cb, dest_cr, dc, pitch);
        return;
    }
    for (int k = 0; k < 8; k++) {
        if (!dc[k]) continue;
        int16_t *block = c + 16 * k;
        block[0] = dc[k];
        kit.h264_dc4_add((k < 4 ? dest_cb : dest_cr) + offsets[16 + k], block, pitch);
    }
}

template <bool General>
void reconstruct(H264DecoderState *h) {
    MpegVideoState &s = h->s;
    const DspKit &kit = s.dsp_kit;
    const int xy = s.macroblock_x + s.macroblock_y * s.macroblock_pitch;
    const uint32_t mb_type = s.this_picture.macroblock_types[xy];
    const int qp = s.quantiser;
    const bool lossless = qp == 0 && h->active_sps.transform_bypass;
    const bool gray = General && (s.flags & CodecFlag::Gray);
    const bool field = General && h->mb_field_decoding_flag;
    const bool mbaff = General && h->mbaff_frame;
    const int frame_luma_pitch = s.luma_pitch, frame_chroma_pitch = s.chroma_pitch;
    const int luma_pitch = frame_luma_pitch << field, chroma_pitch = frame_chroma_pitch << field;
    h->macroblock_luma_pitch = luma_pitch;
    h->macroblock_chroma_pitch = chroma_pitch;
    uint8_t *dest_y = s.this_picture.picture.planes[0] + 16 * (s.macroblock_x + s.macroblock_y * frame_luma_pitch);
    uint8_t *dest_cb = s.this_picture.picture.planes[1] + 8 * (s.macroblock_x + s.macroblock_y * frame_chroma_pitch);
    uint8_t *dest_cr = s.this_picture.picture.planes[2] + 8 * (s.macroblock_x + s.macroblock_y * frame_chroma_pitch);
    if (field && (s.macroblock_y & 1)) {
        // The second field macroblock of a pair starts on the pair's second row.
        dest_y -= 15 * frame_luma_pitch;
        dest_cb -= 7 * frame_chroma_pitch;
        dest_cr -= 7 * frame_chroma_pitch;
    }
    const int32_t *offsets = h->block_offsets + (field ? 24 : 0);
    // The pair's top-left samples (MBAFF frames).
    const int pair_row = s.macroblock_y & ~1;
    uint8_t *const pair_y = s.this_picture.picture.planes[0] + 16 * (s.macroblock_x + pair_row * frame_luma_pitch);
    uint8_t *const pair_cb = s.this_picture.picture.planes[1] + 8 * (s.macroblock_x + pair_row * frame_chroma_pitch);
    uint8_t *const pair_cr = s.this_picture.picture.planes[2] + 8 * (s.macroblock_x + pair_row * frame_chroma_pitch);
    const bool pair_bottom = mbaff && (s.macroblock_y & 1);
    // Frame pictures filter each macroblock once the next one of its row
    // has been predicted, so its right column needs no unfiltered copy;
    // field pictures filter at once.
    const bool deferring = !mbaff && !h->field_picture;
    const bool any_intra_mb = (mb_type & F::AnyIntra) != 0;
    bool pair_intra = any_intra_mb;
    if (mbaff) {
        const bool top_intra =
            pair_bottom && (s.this_picture.macroblock_types[xy - s.macroblock_pitch] & F::AnyIntra) != 0;
        if (h->deblocking_filter && any_intra_mb && !top_intra)
            exchange_pair_borders(h, pair_y, pair_cb, pair_cr, frame_luma_pitch, frame_chroma_pitch, false, gray);
        pair_intra = any_intra_mb || top_intra;
        if (field && !any_intra_mb) select_field_references(h, mb_type);
    }
    const uint8_t *nnz = h->non_zero_count_cache;
    int16_t *coefficients = h->macroblock_coefficients;
    const bool transform8 = (mb_type & F::Transform8x8) != 0;

    H264TransformAddRoutine add4 = lossless ? nullptr : kit.h264_transform4_add;
    H264TransformAddRoutine dc4 = lossless ? nullptr : kit.h264_dc4_add;
    H264TransformAddRoutine add8 = lossless ? nullptr : kit.h264_transform8_add;
    H264TransformAddRoutine dc8 = lossless ? nullptr : kit.h264_dc8_add;

    note_h264_slice_references(h, xy);
    uint32_t luma_dc_mask = 0;  // Intra_16x16: blocks (bit 4y + x) whose transformed DC is not 0

    if (General && (mb_type & F::IntraPcm)) {
        for (int i = 0; i < 24; i++) {
            uint8_t *dst = i < 16 ? dest_y + offsets[i] : (i < 20 ? dest_cb : dest_cr) + offsets[i];
            const int pitch = i < 16 ? luma_pitch : chroma_pitch;
            const int16_t *b = coefficients + 16 * i;
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) dst[y * pitch + x] = static_cast<uint8_t>(b[4 * y + x]);
        }
    } else if (mb_type & (F::Intra4x4 | F::Intra16x16)) {
        const bool exchange = h->deblocking_filter != 0 && !mbaff;
        BorderTests tests{};
        if (exchange) {
            tests = border_tests(h, xy);
            exchange_borders(h, dest_y, dest_cb, dest_cr, luma_pitch, chroma_pitch, tests, false, gray, !deferring);
        }
        if (!gray) {
            h->chroma_predictors[h->chroma_prediction_mode](dest_cb, chroma_pitch);
            h->chroma_predictors[h->chroma_prediction_mode](dest_cr, chroma_pitch);
        }
        if (mb_type & F::Intra4x4) {
            if (transform8) {
                for (int i = 0; i < 16; i += 4) {
                    uint8_t *dst = dest_y + offsets[i];
                    const int mode = h->intra4x4_mode_cache[h264_block_cache_position[i]];
                    h->intra8x8_predictors[mode](dst, (h->top_left_sample_mask >> (15 - i)) & 1,
                                                 (h->top_right_sample_mask >> (14 - i)) & 1, luma_pitch);
                    const int p = h264_block_cache_position[i];
                    const int n = nnz[p] + nnz[p + 1] + nnz[p + 8] + nnz[p + 9];
                    int16_t *block = coefficients + 16 * i;
                    if (lossless) {
                        lossless_block8(dst, block, luma_pitch, luma_mode_direction(mode));
                    } else if (n) {
                        (n == 1 && block[0] ? dc8 : add8)(dst, block, luma_pitch);
                    }
                }
            } else {
                for (int i = 0; i < 16; i++) {
                    uint8_t *dst = dest_y + offsets[i];
                    const int p = h264_block_cache_position[i];
                    const int mode = h->intra4x4_mode_cache[p];
                    const uint8_t *top_right = nullptr;
                    uint32_t substitute;
                    if (mode == 3 || mode == 7) {
                        if ((h->top_right_sample_mask >> (15 - i)) & 1) {
                            top_right = dst + 4 - luma_pitch;
                        } else {
                            substitute = 0x01010101u * dst[3 - luma_pitch];
                            top_right = reinterpret_cast<const uint8_t *>(&substitute);
                        }
                    }
                    h->intra4x4_predictors[mode](dst, top_right, luma_pitch);
                    int16_t *block = coefficients + 16 * i;
                    if (lossless) {
                        lossless_block4(dst, block, luma_pitch, luma_mode_direction(mode));
                    } else if (nnz[p]) {
                        (nnz[p] == 1 && block[0] ? dc4 : add4)(dst, block, luma_pitch);
                    }
                }
            }
        } else {
            h->intra16x16_predictors[h->intra16x16_prediction_mode](dest_y, luma_pitch);
            if (!lossless)
                luma_dc_mask = dequantise_h264_luma_dc(coefficients, static_cast<int>(h->dequant4_tables[0][qp][0]));
        }
        if (exchange)
            exchange_borders(h, dest_y, dest_cb, dest_cr, luma_pitch, chroma_pitch, tests, true, gray, !deferring);
    } else {
        const bool fast = s.qpel_store_routines == s.dsp_kit.bilinear_quarter_store && s.qpel_blend_routines;
        predict_h264_inter_macroblock(h, dest_y, dest_cb, dest_cr,
                                      fast ? s.qpel_store_routines : s.dsp_kit.h264_quarter_store,
                                      s.dsp_kit.chroma_eighth_store,
                                      fast ? s.qpel_blend_routines : s.dsp_kit.h264_quarter_blend,
                                      s.dsp_kit.chroma_eighth_blend, s.dsp_kit.weighted_prediction,
                                      s.dsp_kit.bi_weighted_prediction);
    }

    if (!(General && (mb_type & F::IntraPcm))) {
        // The parsed pattern says which residual parts exist at all (the
        // parsers leave the rest zero, skipped macroblocks have none).
        const int pattern = h->coded_block_pattern;
        // Luma residual of the kinds not done with their prediction.
        if (mb_type & F::Intra16x16) {
            if (lossless) {
                lossless_luma16(h, dest_y, luma_pitch, block_mode_direction(h->intra16x16_prediction_mode));
            } else {
                const uint32_t counted = (pattern & 15) ? h264_luma_count_mask(nnz) : 0;
                for (uint32_t todo = counted | luma_dc_mask; todo; todo &= todo - 1) {
                    const int bit = std::countr_zero(todo);
                    const int i = luma_block_at_bit(bit);
                    (counted >> bit & 1 ? add4 : dc4)(dest_y + offsets[i], coefficients + 16 * i, luma_pitch);
                }
            }
        } else if (!(mb_type & F::Intra4x4) && (pattern & 15)) {
            // Only the coded blocks, found by their bits (4y + x).
            uint32_t coded = h264_luma_count_mask(nnz);
            if (transform8)
                for (const uint32_t quadrant : {0x0033u, 0x00CCu, 0x3300u, 0xCC00u})
                    if (coded & quadrant) coded = (coded & ~quadrant) | (quadrant & (0u - quadrant));
            while (coded) {
                const int bit = std::countr_zero(coded);
                coded &= coded - 1;
                const int i = luma_block_at_bit(bit);
                const int p = h264_block_cache_position[i];
                const int n = transform8 ? nnz[p] + nnz[p + 1] + nnz[p + 8] + nnz[p + 9] : nnz[p];
                int16_t *block = coefficients + 16 * i;
                uint8_t *dst = dest_y + offsets[i];
                if (lossless)
                    (transform8 ? kit.add_block_wrapping_8x8 : kit.add_block_wrapping_4x4)(dst, block, luma_pitch);
                else if (transform8)
                    (n == 1 && block[0] ? dc8 : add8)(dst, block, luma_pitch);
                else
                    (n == 1 && block[0] ? dc4 : add4)(dst, block, luma_pitch);
            }
        }

        if (!gray) {
            const bool intra = (mb_type & (F::Intra4x4 | F::Intra16x16)) != 0;
            if (lossless) {
                const int direction = intra ? block_mode_direction(h->chroma_prediction_mode) : 0;
                lossless_chroma8(h, dest_cb, chroma_pitch, 16, direction);
                lossless_chroma8(h, dest_cr, chroma_pitch, 20, direction);
            } else if (pattern & 0x30) {
                chroma_residual(h, kit, dest_cb, dest_cr, offsets, chroma_pitch, intra, pattern);
            }
        }
    }

    // Which 8x8 blocks of an 8x8-transform macroblock hold coefficients: its
    // neighbours' edge strengths need it, and their caches show only part of it.
    if (transform8 && h->coded_block_pattern_table) {
        uint16_t flags = 0;
        for (int b8 = 0; b8 < 4; b8++) {
            const int p = h264_block_cache_position[4 * b8];
            if (nnz[p] | nnz[p + 1] | nnz[p + 8] | nnz[p + 9]) flags = static_cast<uint16_t>(flags | (0x1000 << b8));
        }
        h->coded_block_pattern_table[xy] = static_cast<uint16_t>((h->coded_block_pattern_table[xy] & 0x0FFF) | flags);
    }

    if (mbaff) {
        if (!pair_bottom) return;
        if (h->deblocking_filter && pair_intra)
            exchange_pair_borders(h, pair_y, pair_cb, pair_cr, frame_luma_pitch, frame_chroma_pitch, true, gray);
        save_pair_borders(h, pair_y, pair_cb, pair_cr, frame_luma_pitch, frame_chroma_pitch, gray);
        if (h->deblocking_filter) deblock_pair(h, pair_y, pair_cb, pair_cr);
        return;
    }

    // Saved even while this slice is not filtered: a later slice that is
    // filtered swaps these samples in.
    save_borders(h, dest_y, dest_cb, dest_cr, luma_pitch, chroma_pitch, gray, !deferring);
    // The previous macroblock's filters, now that this one has read its samples.
    if (h->deferred_edge_count) flush_h264_deferred_deblocking(h);
    if (h->deblocking_filter) {
        fill_h264_neighbour_caches(h, mb_type, 1);
        h->deferring_edges = deferring && s.macroblock_x + 1 < s.macroblock_columns;
        deblock_h264_macroblock_fast(h, s.macroblock_x, s.macroblock_y, dest_y, dest_cb, dest_cr, luma_pitch,
                                     chroma_pitch);
        h->deferring_edges = 0;
    }
}

}  // namespace

uint32_t dequantise_h264_luma_dc(int16_t *coefficients, int scale) {
    // D[y][x] of block i at its position in decoding order.
    static constexpr uint8_t block_at[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
    int any = 0;
    for (int i = 0; i < 16; i++) any |= coefficients[16 * i];
    if (!any) return 0;
    int t[4][4];
    for (int y = 0; y < 4; y++) {
        const int a = coefficients[16 * block_at[y][0]], b = coefficients[16 * block_at[y][1]];
        const int c = coefficients[16 * block_at[y][2]], d = coefficients[16 * block_at[y][3]];
        t[y][0] = a + b + c + d;
        t[y][1] = a + b - c - d;
        t[y][2] = a - b - c + d;
        t[y][3] = a - b + c - d;
    }
    uint32_t mask = 0;
    for (int x = 0; x < 4; x++) {
        const int a = t[0][x], b = t[1][x], c = t[2][x], d = t[3][x];
        const int f[4] = {a + b + c + d, a + b - c - d, a - b - c + d, a - b + c - d};
        for (int y = 0; y < 4; y++) {
            const auto v = static_cast<int16_t>((int64_t{f[y]} * scale + 128) >> 8);
            coefficients[16 * block_at[y][x]] = v;
            if (v) mask |= 1u << (4 * y + x);
        }
    }
    return mask;
}

void reconstruct_h264_macroblock(H264DecoderState *h) { reconstruct<true>(h); }
void reconstruct_h264_macroblock_plain(H264DecoderState *h) { reconstruct<false>(h); }
