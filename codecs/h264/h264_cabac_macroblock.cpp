// The CABAC macroblock layer: the element decoders with their context
// choices, the neighbour state CABAC contexts read, and the macroblock
// parser itself, which leaves the same results behind as the CAVLC one.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "codec/media_enums.h"
#include "codecs/h264/h264_cabac.h"
#include "codecs/h264/h264_cavlc_tables.h"
#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_macroblock_tables.h"
#include "codecs/h264/h264_motion_prediction.h"
#include "codecs/h264/h264_residual_walk.h"
#include "util/log.h"

namespace {

using T = MacroblockTypeFlag;

// Kept out of line so the error path does not weigh on the decoding code. It returns -1 so that
// callers can report and leave in one statement.
[[gnu::cold, gnu::noinline]] int fail(H264DecoderState *h, const char *what, int value) {
    log_message(h->s.session, LogLevel::Error, "%s (%d) at macroblock %d %d\n", what, value, h->s.macroblock_x,
                h->s.macroblock_y);
    return -1;
}

// Reading a bin moves the engine on and adapts the context state, so the order and number of calls
// are part of the bitstream syntax. A bin read twice or left out garbles what follows.
inline int bin(H264DecoderState *h, int ctx) {
    return cabac_decoder_decode_decision(&h->cabac_decoder, &h->cabac_states[ctx]);
}

// The table keeps the low 8 bits of the slice number, so the current number is cut the same way:
// slice 300 is stored and compared as 44.
inline bool in_slice(const H264DecoderState *h, int xy) { return h->slice_table[xy] == (uint8_t)h->slice_number; }

inline uint32_t type_at(const H264DecoderState *h, int xy) { return h->s.this_picture.macroblock_types[xy]; }

// Rows of the left neighbour's right column that feed left positions
// 11 and 27 (entries 0 and 2 of the left-block mapping).
void left_rows(const H264DecoderState *h, uint32_t mb_type, int rows[4]) {
    // Entries 0 and 1 belong to the first left macroblock, entries 2 and 3 to the second. Without
    // a change of field coding between the pairs, each row simply faces its own number.
    static constexpr int plain[4] = {0, 1, 2, 3};
    std::memcpy(rows, plain, sizeof plain);
    if (!h->mbaff_frame) return;
    const MpegVideoState &s = h->s;
    const int pair = s.macroblock_x + (s.macroblock_y & ~1) * s.macroblock_pitch;
    if (s.macroblock_x == 0 || !in_slice(h, pair - 1)) return;
    const bool current_field = (mb_type & T::Interlaced) != 0;
    const bool left_field = (type_at(h, pair - 1) & T::Interlaced) != 0;
    if (current_field == left_field) return;
    // A field macroblock spans the height of both frame macroblocks on its left and takes rows 0
    // and 2 from each. A frame macroblock spans half of a field macroblock's rows: the top one
    // faces rows 0 and 1, the bottom one rows 2 and 3, each used twice.
    static constexpr int frame_top[4] = {0, 0, 1, 1}, frame_bottom[4] = {2, 2, 3, 3}, field[4] = {0, 2, 0, 2};
    const int *r = current_field ? field : (s.macroblock_y & 1) ? frame_bottom : frame_top;
    std::memcpy(rows, r, sizeof plain);
}

// Vertical vector differences of a neighbour of the other field coding.
inline int scale_vertical(const H264DecoderState *h, uint32_t mb_type, uint32_t neighbour, int v) {
    // A field has half the lines of its frame, so vertical distances are halved or doubled to
    // match: 7 from a frame neighbour counts as 3 in a field macroblock. Horizontal components
    // need no such step.
    if (!h->mbaff_frame) return v;
    const bool current_field = (mb_type & T::Interlaced) != 0, other = (neighbour & T::Interlaced) != 0;
    if (current_field && !other) return v / 2;
    if (!current_field && other) return v * 2;
    return v;
}

// The neighbour state only CABAC contexts read: coded block patterns
// with their DC flags, vector differences and direct flags. Runs after
// fill_h264_neighbour_caches, whose neighbour choice it takes over.
void fill_cabac_neighbours(H264DecoderState *h, uint32_t mb_type) {
    const int top = h->top_macroblock_index;
    const int left[2] = {h->left_macroblock_indices[0], h->left_macroblock_indices[1]};
    const bool top_ok = in_slice(h, top);
    const bool left_ok[2] = {in_slice(h, left[0]), in_slice(h, left[1])};
    const uint16_t *cbp = h->coded_block_pattern_table;
    int rows[4];
    left_rows(h, mb_type, rows);

    // A missing neighbour reads as coded luma (no context gain), no
    // chroma, and DC blocks coded when the current macroblock is intra.
    const int missing = (mb_type & T::AnyIntra) ? 0x1CF : 0x00F;
    h->top_coded_block_pattern = top_ok ? cbp[top] : missing;
    int l = missing;
    if (left_ok[0]) {
        const int p = cbp[left[0]];
        // Keeps the chroma and DC bits and rebuilds the luma bits that face the current
        // macroblock. Of the left luma bits only 1 and 3 are read later, so 0 and 2 are just set.
        // rows | 1 turns a 4x4 row into the right-hand 8x8 block beside it: rows 0 and 1 give
        // block 1, rows 2 and 3 give block 3. With plain rows, 0x2F becomes 0x27 here and 0x2F
        // again once bit 3 is added.
        l = (p & 0x1F0) | (((p >> (rows[0] | 1)) & 1) << 1) | 0x5;
    }
    if (left_ok[1]) {
        const int p = cbp[left[1]];
        l = (l & ~8) | (((p >> (rows[2] | 1)) & 1) << 3);
    }
    h->left_coded_block_pattern = l;

    // Intra macroblocks read neither vector differences nor direct flags, so the rest is for inter
    // and direct ones.
    if (!(mb_type & (T::AnyInter | T::Direct))) return;

    const int b4 = h->block4_pitch;
    const int b8 = h->block8_pitch;
    const uint32_t top_type = top_ok ? type_at(h, top) : 0;
    const uint32_t left_type[2] = {left_ok[0] ? type_at(h, left[0]) : 0, left_ok[1] ? type_at(h, left[1]) : 0};
    for (int list = 0; list < h->list_count; ++list) {
        int16_t(*mvd)[2] = h->mvd_cache[list];
        const int16_t(*table)[2] = h->mvd_tables[list];
        if (h264_uses_list_any(top_type, list)) {
            // The caches are 8 entries wide and the macroblock's own blocks start at 12, so 4 to 7
            // are the row above. They take the bottom block row of the top neighbour, three rows
            // down in its table area.
            const int16_t(*src)[2] = table + h->block4_index_table[top] + 3 * b4;
            for (int i = 0; i < 4; ++i) {
                mvd[4 + i][0] = src[i][0];
                mvd[4 + i][1] = (int16_t)scale_vertical(h, mb_type, top_type, src[i][1]);
            }
        } else {
            std::memset(mvd[4], 0, 16);
        }
        for (int i = 0; i < 2; ++i) {
            const int p0 = 11 + 16 * i, p1 = 19 + 16 * i;
            if (h264_uses_list_any(left_type[i], list)) {
                // Column 3 is the left neighbour's right edge; it fills cache positions 11 and 19
                // from the first left macroblock, 27 and 35 from the second.
                const int16_t(*src)[2] = table + h->block4_index_table[left[i]] + 3;
                const int16_t *a = src[b4 * rows[2 * i]], *c = src[b4 * rows[2 * i + 1]];
                mvd[p0][0] = a[0];
                mvd[p0][1] = (int16_t)scale_vertical(h, mb_type, left_type[i], a[1]);
                mvd[p1][0] = c[0];
                mvd[p1][1] = (int16_t)scale_vertical(h, mb_type, left_type[i], c[1]);
            } else {
                std::memset(mvd[p0], 0, 4);
                std::memset(mvd[p1], 0, 4);
            }
        }
        for (int p : {14, 30, 16, 24, 32}) std::memset(mvd[p], 0, 4);
    }

    // Direct flags enter the reference index contexts in bidirectional slices alone.
    if (h->slice_type != PictureType::Bidirectional) return;
    uint8_t *direct = h->direct_cache;
    for (int row = 1; row <= 4; ++row) std::memset(direct + 8 * row + 4, 0, 4);
    if (top_type & T::Direct) {
        std::memset(direct + 4, 1, 4);
    } else if (top_type & T::Partition8x8) {
        // The lower two 8x8 blocks of the top neighbour. Positions 4 and 6 are enough, because
        // reference indices are decoded at 8x8 corners, whose upper neighbours in that row are
        // just these two.
        const uint8_t *d = h->direct_flag_table + h->block8_index_table[top] + b8;
        direct[4] = d[0];
        direct[6] = d[1];
    } else {
        std::memset(direct + 4, 0, 4);
    }
    for (int i = 0; i < 2; ++i) {
        uint8_t v = 0;
        if (left_type[i] & T::Direct)
            v = 1;
        else if (left_type[i] & T::Partition8x8)
            v = h->direct_flag_table[h->block8_index_table[left[i]] + 1 + b8 * (rows[2 * i] >> 1)];
        direct[11 + 16 * i] = v;
    }
}

// Vector differences and direct flags of the macroblock into the picture-wide tables.
void write_back_cabac_motion(H264DecoderState *h, uint32_t mb_type) {
    const MpegVideoState &s = h->s;
    const int xy = s.macroblock_x + s.macroblock_y * s.macroblock_pitch;
    const int b = h->block4_index_table[xy];
    for (int list = 0; list < h->list_count; ++list) {
        // The table keeps old values for an unused list. That does no harm, since
        // fill_cabac_neighbours asks whether the neighbour uses the list before reading its
        // entries.
        if (!h264_uses_list_any(mb_type, list)) continue;
        int16_t(*dst)[2] = h->mvd_tables[list] + b;
        // A skipped macroblock never filled mvd_cache, which still holds an earlier macroblock's
        // differences, so zeros are written directly.
        if (mb_type & T::Skip) {
            for (int row = 0; row < 4; ++row) std::memset(dst[row * h->block4_pitch], 0, 16);
        } else {
            for (int row = 0; row < 4; ++row)
                std::memcpy(dst[row * h->block4_pitch], h->mvd_cache[list][12 + 8 * row], 16);
        }
    }
    // Block 0 is not stored: neighbours to the right read blocks 1 and 3, those below read blocks
    // 2 and 3. Macroblocks that are direct as a whole are recognised by their type instead.
    if (h->slice_type == PictureType::Bidirectional && (mb_type & T::Partition8x8)) {
        uint8_t *d = h->direct_flag_table + h->block8_index_table[xy];
        d[1] = (h->submacroblock_types[1] & T::Direct) != 0;
        d[h->block8_pitch] = (h->submacroblock_types[2] & T::Direct) != 0;
        d[h->block8_pitch + 1] = (h->submacroblock_types[3] & T::Direct) != 0;
    }
}

inline void fill_mvd(int16_t (*cache)[2], int p, int w, int hgt, int mx, int my) {
    for (int y = 0; y < hgt; ++y)
        for (int x = 0; x < w; ++x) {
            cache[p + 8 * y + x][0] = (int16_t)mx;
            cache[p + 8 * y + x][1] = (int16_t)my;
        }
}

// The summed vector stays inside the 16 bits the tables hold.
inline int clamp_vector(int64_t v) { return v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : (int)v; }
// What the context of later differences needs of one: its size, at most 16 bits.
inline int16_t context_magnitude(int v) {
    // Negated in 64 bits because decode_h264_cabac_mvd can answer INT_MIN, whose negation does not
    // fit an int; it ends up as 32767. The sign may go, since the contexts add up absolute values.
    const int64_t a = v < 0 ? -(int64_t)v : v;
    return (int16_t)(a > INT16_MAX ? INT16_MAX : a);
}

// One reference index of the partition whose first block sits at cache position p; -1 when refused.
int decode_reference_index(H264DecoderState *h, int list, int p, int count) {
    const int8_t *ref = h->reference_cache[list];
    const bool b_slice = h->slice_type == PictureType::Bidirectional;
    int ctx = 0;
    // A neighbour counts when its index is above 0. In bidirectional slices a direct neighbour
    // does not count, because its index was derived rather than coded.
    if (ref[p - 1] > 0 && !(b_slice && h->direct_cache[p - 1])) ctx += 1;
    if (ref[p - 8] > 0 && !(b_slice && h->direct_cache[p - 8])) ctx += 2;
    int r = 0;
    // Unary code: the first bin uses one of contexts 54 to 57, the second 58, all later ones 59.
    // Bins 1, 1, 0 give index 2. The cap at 32 ends runs of ones in damaged data.
    while (bin(h, 54 + ctx)) {
        ++r;
        ctx = r == 1 ? 4 : 5;
        if (r >= 32) {
            log_message(h->s.session, LogLevel::Error, "reference index of more than 31 at macroblock %d %d\n",
                        h->s.macroblock_x, h->s.macroblock_y);
            return -1;
        }
    }
    // An index without a picture in the list is refused, not stored.
    if (r >= count) return fail(h, "reference index beyond the list", r);
    return r;
}

// The motion of an inter partition from its prediction and the decoded differences.
void decode_vector(H264DecoderState *h, int list, int p, int mx, int my, int *vx, int *vy, int *dx, int *dy) {
    *dx = decode_h264_cabac_mvd(h, list, p, 0);
    *dy = decode_h264_cabac_mvd(h, list, p, 1);
    *vx = clamp_vector((int64_t)mx + *dx);
    *vy = clamp_vector((int64_t)my + *dy);
}

// Returns 0 to 4 for the inter types and 5 plus the intra type otherwise. After the leading 0,
// bins 00 give 0, 01 give 3, 11 give 1 and 10 give 2.
int decode_p_mb_type(H264DecoderState *h) {
    if (bin(h, 14) == 0) {
        if (bin(h, 15) == 0) return 3 * bin(h, 16);  // 16x16 or 8x8
        return 2 - bin(h, 17);                       // 8x16 or 16x8
    }
    const int intra = decode_h264_cabac_intra_mb_type(h, 17, 0);
    return intra < 0 ? -1 : 5 + intra;
}

int decode_b_mb_type(H264DecoderState *h) {
    const int a = h->left_macroblock_indices[0], b = h->top_macroblock_index;
    int ctx = 0;
    // Contexts 27 to 29: each neighbour that lies in this slice and is not direct adds one.
    if (in_slice(h, a) && !(type_at(h, a) & T::Direct)) ++ctx;
    if (in_slice(h, b) && !(type_at(h, b) & T::Direct)) ++ctx;
    if (!bin(h, 27 + ctx)) return 0;
    if (!bin(h, 30)) return 1 + bin(h, 32);
    int bits = bin(h, 31) << 3;
    bits |= bin(h, 32) << 2;
    bits |= bin(h, 32) << 1;
    bits |= bin(h, 32);
    // The four bins split the remaining codes: 0 to 7 become types 3 to 10, 13 is the intra
    // escape, 14 is type 11 and 15 is type 22. Values 8 to 12 take a fifth bin and cover 12 to 21:
    // 8 with a 0 gives 16 - 4 = 12, and 12 with a 1 gives 25 - 4 = 21.
    if (bits < 8) return bits + 3;
    if (bits == 13) {
        const int intra = decode_h264_cabac_intra_mb_type(h, 32, 0);
        return intra < 0 ? -1 : 23 + intra;
    }
    if (bits == 14) return 11;
    if (bits == 15) return 22;
    bits = (bits << 1) | bin(h, 32);
    return bits - 4;
}

int decode_p_sub_type(H264DecoderState *h) {
    // Bins 1, 00, 011 and 010 give 0, 1, 2 and 3, the row numbers of the P sub-macroblock table.
    if (bin(h, 21)) return 0;
    if (!bin(h, 22)) return 1;
    return bin(h, 23) ? 2 : 3;
}

int decode_b_sub_type(H264DecoderState *h) {
    if (!bin(h, 36)) return 0;
    if (!bin(h, 37)) return 1 + bin(h, 39);
    // From here the prefix 110 with two more bins gives 3 to 6, 1110 with two more gives 7 to 10,
    // and 1111 with one more gives 11 or 12.
    int type = 3;
    if (bin(h, 38)) {
        if (bin(h, 39)) return 11 + bin(h, 39);
        type += 4;
    }
    type += 2 * bin(h, 39);
    type += bin(h, 39);
    return type;
}

int decode_intra4x4_mode(H264DecoderState *h, int predicted) {
    if (bin(h, 68)) return predicted;
    int rem = bin(h, 69);
    rem |= bin(h, 69) << 1;
    rem |= bin(h, 69) << 2;
    // Eight codes serve the eight modes other than the predicted one, which has its own bin, so
    // codes from the predicted mode upwards move up by one. With 2 predicted, code 1 stays 1 and
    // code 2 means 3.
    return rem + (rem >= predicted);
}

int decode_chroma_mode(H264DecoderState *h) {
    const int a = h->left_macroblock_indices[0], b = h->top_macroblock_index;
    int ctx = 0;
    // The table holds 0 for inter, skipped and I_PCM macroblocks, so no look at the neighbour's
    // type is needed.
    if (in_slice(h, a) && h->chroma_mode_table[a] != 0) ++ctx;
    if (in_slice(h, b) && h->chroma_mode_table[b] != 0) ++ctx;
    if (!bin(h, 64 + ctx)) return 0;
    if (!bin(h, 67)) return 1;
    return bin(h, 67) ? 3 : 2;
}

int decode_coded_block_pattern(H264DecoderState *h) {
    const int left = h->left_coded_block_pattern, top = h->top_coded_block_pattern;
    int cbp = 0;
    // Left and top 8x8 neighbours of each luma 8x8 block: bit numbers, outside in left/top.
    int a = !((left >> 1) & 1), b = !((top >> 2) & 1);
    // A neighbouring 8x8 block without coded luma adds 1 on the left and 2 above. Later blocks
    // take bits just decoded as neighbours, so the order is fixed: with everything around coded,
    // block 0 uses context 73, and if it decodes as 0, block 1 uses 74.
    cbp |= bin(h, 73 + a + 2 * b);
    a = !(cbp & 1);
    b = !((top >> 3) & 1);
    cbp |= bin(h, 73 + a + 2 * b) << 1;
    a = !((left >> 3) & 1);
    b = !(cbp & 1);
    cbp |= bin(h, 73 + a + 2 * b) << 2;
    a = !((cbp >> 2) & 1);
    b = !((cbp >> 1) & 1);
    cbp |= bin(h, 73 + a + 2 * b) << 3;

    // Bits 4 and 5 hold a chroma value of 0, 1 or 2. The first bin asks whether it is above 0 and
    // the second whether it is 2, each with contexts that ask the neighbours the same question.
    const int left_chroma = (left >> 4) & 3, top_chroma = (top >> 4) & 3;
    int ctx = (left_chroma > 0) + 2 * (top_chroma > 0);
    if (!bin(h, 77 + ctx)) return cbp;
    ctx = (left_chroma == 2) + 2 * (top_chroma == 2);
    return cbp | (bin(h, 81 + ctx) ? 0x20 : 0x10);
}

// The quantiser delta; INT_MIN when the unary code runs too long.
int decode_quantiser_delta(H264DecoderState *h) {
    if (!bin(h, 60 + (h->last_quantiser_delta != 0))) return 0;
    int u = 1;
    int ctx = 62;
    while (bin(h, ctx)) {
        ctx = 63;
        // With at most 102 ones the result stays within -51 to 51, which the wrap-around of the
        // quantiser relies on.
        if (++u > 102) return INT_MIN;
    }
    // Values alternate in sign: 1, 2, 3, 4 stand for 1, -1, 2, -2.
    return (u & 1) ? (u + 1) / 2 : -(u / 2);
}

// Field-coding prediction of a pair before its flag is read.
void infer_field_flag(H264DecoderState *h) {
    h->mb_field_decoding_flag = h->mbaff_field_macroblock = infer_h264_field_decoding_flag(h);
}

// Raw samples of an I_PCM macroblock, then the engine restarted behind them; 0 or -1.
int read_pcm_samples(H264DecoderState *h) {
    CabacDecoder *d = &h->cabac_decoder;
    const uint8_t *p = cabac_decoder_byte_position(d);
    // 256 luma samples and two times 64 chroma samples of one byte each.
    if (p < d->start || d->end - p < 384) return fail(h, "I_PCM samples cut short", (int)(d->end - p));
    store_h264_pcm_samples(h, p);
    p += 384;
    // The samples are raw bytes outside the arithmetic code, so range and offset start afresh
    // behind them. The context states are not touched and carry on.
    cabac_decoder_start(d, p, (int)(d->end - p));
    return 0;
}

// The residual blocks of the macroblock (pattern table entry already stored); 0 or -1.
int decode_residual(H264DecoderState *h, uint32_t mb_type, int cbp) {
    return walk_h264_residual(h, mb_type, cbp, false,
                              [h](H264ResidualKind kind, int n, int16_t *block, const uint8_t *scan,
                                  const uint32_t *scale, int max_coefficients) {
                                  return decode_h264_cabac_residual(h, block, static_cast<int>(kind), n, scan, scale,
                                                                    max_coefficients);
                              });
}

// The partition rectangles of 16x16, 16x8 and 8x16 macroblocks in the caches.
struct PartitionShape {
    int position[2], width, height;
};
// Positions are cache indices: 28 lies two block rows below 12, and 14 two columns to its right.
// The second entry for 16x16 is a filler, as that shape has one partition.
PartitionShape partition_shape(uint32_t mb_type) {
    if (mb_type & T::Partition16x16) return {{12, 12}, 4, 4};
    if (mb_type & T::Partition16x8) return {{12, 28}, 4, 2};
    return {{12, 14}, 2, 4};
}

}  // namespace

int decode_h264_cabac_skip_flag(H264DecoderState *h, int x, int y) {
    const MpegVideoState &s = h->s;
    const int pitch = s.macroblock_pitch;
    const int xy = x + y * pitch;
    int a = xy - 1, b = xy - pitch;
    if (h->field_picture) {
        b = xy - 2 * pitch;  // the same field's row above
        // Halved so that the first row of the bottom field, y = 1, becomes 0 and fails the y > 0
        // test below.
        y >>= 1;
    } else if (h->mbaff_frame) {
        const int top = x + (y & ~1) * pitch;
        a = top - 1;
        // A bottom macroblock takes the left pair's bottom one when both pairs are coded alike;
        // otherwise the pair's top one stands for the left side.
        if ((y & 1) && x > 0 && in_slice(h, top - 1) &&
            ((type_at(h, top - 1) & T::Interlaced) != 0) == (h->mb_field_decoding_flag != 0))
            a = top - 1 + pitch;
        // A frame macroblock looks at the row directly above, which for a bottom one is its own
        // partner. A field macroblock looks into the pair above: at that pair's top macroblock if
        // this is a top field one and that pair is field coded too, otherwise at its bottom one.
        if (!h->mb_field_decoding_flag)
            b = x + (y - 1) * pitch;
        else if ((y & 1) || !in_slice(h, top - pitch) || !(type_at(h, top - pitch) & T::Interlaced))
            b = top - pitch;
        else
            b = top - 2 * pitch;
    }
    int ctx = h->slice_type == PictureType::Bidirectional ? 24 : 11;
    if (x > 0 && in_slice(h, a) && !(type_at(h, a) & T::Skip)) ++ctx;
    if (y > 0 && in_slice(h, b) && !(type_at(h, b) & T::Skip)) ++ctx;
    return bin(h, ctx);
}

int decode_h264_cabac_field_flag(H264DecoderState *h) {
    const MpegVideoState &s = h->s;
    const int pitch = s.macroblock_pitch;
    // The flag belongs to the pair, so both neighbours are looked up at the top macroblock of
    // their pairs: one column left and two rows up.
    const int pair = s.macroblock_x + (s.macroblock_y & ~1) * pitch;
    int ctx = 70;
    if (s.macroblock_x > 0 && in_slice(h, pair - 1) && (type_at(h, pair - 1) & T::Interlaced)) ++ctx;
    if ((s.macroblock_y & ~1) >= 2 && in_slice(h, pair - 2 * pitch) && (type_at(h, pair - 2 * pitch) & T::Interlaced))
        ++ctx;
    return bin(h, ctx);
}

int decode_h264_cabac_intra_mb_type(H264DecoderState *h, int context_base, int intra_slice) {
    int first_ctx = context_base;
    // In intra slices the first bin adapts to the neighbours and later bins have contexts of their
    // own. Within P and B slices there are fewer contexts, so both chroma bins share one and both
    // mode bins share another.
    if (intra_slice) {
        const int a = h->left_macroblock_indices[0], b = h->top_macroblock_index;
        if (in_slice(h, a) && !(type_at(h, a) & T::Intra4x4)) ++first_ctx;
        if (in_slice(h, b) && !(type_at(h, b) & T::Intra4x4)) ++first_ctx;
    }
    if (!bin(h, first_ctx)) return 0;  // I_NxN
    CabacDecoder *d = &h->cabac_decoder;
    if (decode_h264_cabac_terminate(d) && d->read_pointer != d->start) return 25;  // I_PCM
    const int luma_ctx = intra_slice ? context_base + 3 : context_base + 1;
    const int chroma_ctx = intra_slice ? context_base + 4 : context_base + 2;
    const int chroma2_ctx = intra_slice ? context_base + 5 : context_base + 2;
    const int mode_ctx0 = intra_slice ? context_base + 6 : context_base + 3;
    const int mode_ctx1 = intra_slice ? context_base + 7 : context_base + 3;
    // Types 1 to 24 pack luma (0 or 12), chroma (0, 4 or 8) and prediction mode (0 to 3). Luma 1,
    // chroma bins 1 and 0, and mode bins 1 and 0 give 1 + 12 + 4 + 2 = 19.
    int value = 1 + 12 * bin(h, luma_ctx);
    if (bin(h, chroma_ctx)) value += 4 + 4 * bin(h, chroma2_ctx);
    value += 2 * bin(h, mode_ctx0);
    value += bin(h, mode_ctx1);
    return value;
}

int decode_h264_cabac_mvd(H264DecoderState *h, int list, int block, int component) {
    const int base = component ? 47 : 40;
    const int sum = std::abs(h->mvd_cache[list][block - 1][component]) +
                    std::abs(h->mvd_cache[list][block - 8][component]);
    // Neighbours with small differences predict a small one here: sums below 3, from 3 to 32 and
    // above 32 choose the context of the first bin.
    const int k0 = sum < 3 ? 0 : sum > 32 ? 2 : 1;
    if (!bin(h, base + k0)) return 0;
    int value = 1;
    static constexpr uint8_t prefix_ctx[8] = {3, 4, 5, 6, 6, 6, 6, 6};
    while (value < 9 && bin(h, base + prefix_ctx[value - 1])) ++value;
    CabacDecoder *d = &h->cabac_decoder;
    if (value >= 9) {
        // Past the unary part, which stops at 9, an Exp-Golomb code of order 3 follows in bypass
        // bins. Bins 1, 0 and then 0101 give 9 + 8 + 5 = 22. The limit on k keeps the shifts and
        // the sum inside an int.
        int k = 3;
        while (decode_h264_cabac_bypass(d)) {
            value += 1 << k;
            if (++k >= 25) {
                log_message(h->s.session, LogLevel::Error, "motion vector difference overflow at macroblock %d %d\n",
                            h->s.macroblock_x, h->s.macroblock_y);
                return INT_MIN;
            }
        }
        while (k--) value += decode_h264_cabac_bypass(d) << k;
    }
    // The sign bin exists for nonzero values only; zero has returned above.
    return decode_h264_cabac_bypass(d) ? -value : value;
}

// Decodes one macroblock in bitstream order: skip flag, field flag, type, prediction data, coded
// block pattern, quantiser delta, residual. Most steps choose contexts from what earlier ones
// stored in the caches and picture tables, so storing a value late changes how later bins decode,
// even without an error.
int decode_h264_cabac_macroblock(H264DecoderState *h) {
    MpegVideoState &s = h->s;
    const int pitch = s.macroblock_pitch;
    const int xy = s.macroblock_x + s.macroblock_y * pitch;
    const int slice_type = h->slice_type;
    CabacDecoder *engine = &h->cabac_decoder;
    CodecPicture &pic = s.this_picture;

    // The residual decoder expects zeroed blocks.
    s.dsp_kit.clear_six_blocks(h->macroblock_coefficients);
    // Whatever this macroblock writes, a CAVLC one after it clears all of it.
    h->coefficient_groups_written = 31;

    if (slice_type != PictureType::Intra && slice_type != PictureType::SwitchingIntra) {
        const bool bottom = h->mbaff_frame && (s.macroblock_y & 1);
        // The skip contexts depend on the field flag, which has not been read yet. At the start of
        // a row it is inferred; further along, the value left by the previous pair serves.
        if (h->mbaff_frame && !bottom && s.macroblock_x == 0) infer_field_flag(h);
        int skip;
        // When the top macroblock was skipped, the bottom one's flag was already read along with
        // it, and reading it again would consume a bin that is not there.
        if (bottom && (pic.macroblock_types[xy - pitch] & T::Skip) && in_slice(h, xy - pitch))
            skip = h->next_macroblock_skipped;
        else
            skip = decode_h264_cabac_skip_flag(h, s.macroblock_x, s.macroblock_y);
        if (skip) {
            // A skipped top macroblock still needs the pair's field coding, and that flag is in
            // the stream only if the bottom one is not skipped. So the bottom skip flag is read
            // ahead. Type and slice are stored first because that read may use this macroblock as
            // its upper neighbour.
            if (h->mbaff_frame && !bottom) {
                pic.macroblock_types[xy] = T::Skip;
                h->slice_table[xy] = (uint8_t)h->slice_number;
                h->next_macroblock_skipped = decode_h264_cabac_skip_flag(h, s.macroblock_x, s.macroblock_y + 1);
                if (h->next_macroblock_skipped)
                    infer_field_flag(h);
                else
                    h->mb_field_decoding_flag = h->mbaff_field_macroblock = decode_h264_cabac_field_flag(h);
            }
            decode_h264_skipped_macroblock(h);
            write_back_cabac_motion(h, pic.macroblock_types[xy]);
            // Neutral values for the contexts of later macroblocks, which read both fields without
            // asking whether this one was skipped.
            h->chroma_mode_table[xy] = 0;
            h->last_quantiser_delta = 0;
            return cabac_decoder_overrun(engine) ? -1 : 0;
        }
    }

    if (h->mbaff_frame) {
        // A bottom macroblock takes the pair's flag over, either from its top one or from the
        // read-ahead in the skip branch.
        if (!(s.macroblock_y & 1))
            h->mb_field_decoding_flag = h->mbaff_field_macroblock = decode_h264_cabac_field_flag(h);
    } else {
        h->mb_field_decoding_flag = s.picture_structure != 3;
    }
    h->previous_macroblock_skipped = 0;

    // Neighbours of the type contexts.
    h->top_macroblock_index = xy - (pitch << h->field_picture);
    h->left_macroblock_indices[0] = xy - 1;
    if (h->mbaff_frame) {
        const int pair = s.macroblock_x + (s.macroblock_y & ~1) * pitch;
        // Field macroblocks look up to the same parity: a bottom one steps over its partner to the
        // pair above, and a top one goes to that pair's top macroblock if the pair is field coded.
        if (h->mb_field_decoding_flag &&
            ((s.macroblock_y & 1) || (in_slice(h, pair - pitch) && (type_at(h, pair - pitch) & T::Interlaced))))
            h->top_macroblock_index -= pitch;
        if (s.macroblock_x > 0 && in_slice(h, pair - 1) &&
            ((type_at(h, pair - 1) & T::Interlaced) != 0) != (h->mb_field_decoding_flag != 0))
            h->left_macroblock_indices[0] = pair - 1;
    }

    int code;
    if (slice_type == PictureType::Intra)
        code = decode_h264_cabac_intra_mb_type(h, 3, 1);
    else if (slice_type == PictureType::Predicted)
        code = decode_p_mb_type(h);
    else if (slice_type == PictureType::Bidirectional)
        code = decode_b_mb_type(h);
    else
        return fail(h, "slice type without CABAC macroblock types", slice_type);
    if (code < 0) return fail(h, "mb_type does not decode", code);

    uint32_t mb_type;
    int partition_count = 0;
    int cbp = 0;
    // B codes from 23 and P codes from 5 are intra types behind an offset: P code 24 is intra type
    // 19.
    if (slice_type == PictureType::Bidirectional && code < 23) {
        mb_type = h264_b_macroblock_types[code].type;
        partition_count = h264_b_macroblock_types[code].count;
    } else if (slice_type == PictureType::Predicted && code < 5) {
        mb_type = h264_p_macroblock_types[code].type;
        partition_count = h264_p_macroblock_types[code].count;
    } else {
        if (slice_type == PictureType::Bidirectional)
            code -= 23;
        else if (slice_type == PictureType::Predicted)
            code -= 5;
        if (code < 0 || code > 25) return fail(h, "intra mb_type out of range", code);
        mb_type = h264_i_macroblock_types[code].type;
        h->intra16x16_prediction_mode = h264_i_macroblock_types[code].prediction_mode;
        cbp = h264_i_macroblock_types[code].coded_block_pattern;
    }
    // The type tables know nothing of field coding, so the flag is added here, before the
    // neighbour caches compare it with that of other macroblocks.
    if (h->mb_field_decoding_flag) mb_type |= T::Interlaced;
    h->slice_table[xy] = (uint8_t)h->slice_number;

    if (mb_type & T::IntraPcm) {
        if (read_pcm_samples(h) < 0) return -1;
        // Marks luma, chroma and DC blocks all as coded, so that neighbours choose their contexts
        // as if beside a fully coded macroblock. The counts of 16 below serve the same end.
        // s.quantiser is left alone, so the next delta builds on the value from before.
        h->coded_block_pattern_table[xy] = 0x1EF;
        h->coded_block_pattern = 0x2F;
        h->chroma_mode_table[xy] = 0;
        h->last_quantiser_delta = 0;
        pic.quantiser_table[xy] = 0;
        h->chroma_quantiser[0] = h264_chroma_qp(0, h->active_pps.chroma_qp_index_offset);
        h->chroma_quantiser[1] = h264_chroma_qp(0, h->active_pps.second_chroma_qp_index_offset);
        std::memset(h->non_zero_count_table[xy], 16, 16);
        pic.macroblock_types[xy] = mb_type;
        return 0;
    }

    const bool field_pair = h->mbaff_frame && h->mb_field_decoding_flag;
    if (field_pair) {
        // Field macroblocks address the two fields of a reference frame separately, so 3 frames
        // allow indices 0 to 5. The counts are halved again near the end of this function.
        h->ref_count[0] *= 2;
        h->ref_count[1] *= 2;
    }
    // The order matters: the CABAC part uses the neighbour indices chosen by the first call.
    fill_h264_neighbour_caches(h, mb_type, 0);
    fill_cabac_neighbours(h, mb_type);

    bool transform_8x8_allowed = h->active_pps.transform_8x8_mode != 0;
    if (mb_type & T::AnyIntra) {
        if (mb_type & T::Intra4x4) {
            int step = 1;
            if (h->active_pps.transform_8x8_mode && bin(h, 399 + h->neighbour_transform8x8_count)) {
                mb_type |= T::Transform8x8;
                step = 4;
            }
            int8_t *mode = h->intra4x4_mode_cache;
            for (int n = 0; n < 16; n += step) {
                const int p = h264_block_cache_position[n];
                const int left = mode[p - 1], top = mode[p - 8];
                int predicted = left < top ? left : top;
                // A negative mode marks a missing neighbour, and DC, mode 2, is then predicted.
                if (predicted < 0) predicted = 2;
                const int m = decode_intra4x4_mode(h, predicted);
                // One mode covers four 4x4 positions; all are filled because the following blocks
                // read their left and upper neighbours from this cache.
                if (step == 4)
                    mode[p] = mode[p + 1] = mode[p + 8] = mode[p + 9] = (int8_t)m;
                else
                    mode[p] = (int8_t)m;
            }
            write_back_h264_intra_modes(h);
            if (check_h264_intra4x4_modes(h) < 0) return -1;
        } else {
            const int m = check_h264_intra_mode(h, h->intra16x16_prediction_mode);
            if (m < 0) return -1;
            h->intra16x16_prediction_mode = m;
        }
        const int chroma = decode_chroma_mode(h);
        // The contexts need the mode as coded, so it is stored before the check, whose result is
        // used for the prediction alone.
        h->chroma_mode_table[xy] = (uint8_t)chroma;
        const int m = check_h264_intra_mode(h, chroma);
        if (m < 0) return -1;
        h->chroma_prediction_mode = m;
    } else if (partition_count == 4) {
        const bool b_slice = slice_type == PictureType::Bidirectional;
        const H264MacroblockTypeRow *sub_table = b_slice ? h264_b_sub_macroblock_types : h264_p_sub_macroblock_types;
        int sub_count[4];
        bool any_direct = false;
        // The stream holds all four sub-types first, then all reference indices by list, then all
        // vector differences by list. The loops below keep that order and cannot be merged.
        for (int i = 0; i < 4; ++i) {
            const int sub = b_slice ? decode_b_sub_type(h) : decode_p_sub_type(h);
            h->submacroblock_types[i] = sub_table[sub].type;
            sub_count[i] = sub_table[sub].count;
            any_direct |= (sub_table[sub].type & T::Direct) != 0;
        }
        if (any_direct) {
            h264_predict_direct_motion(h, &mb_type);
            // Positions 14 and 30 open the right-hand 8x8 blocks and lie up and to the right of
            // blocks 21 and 37, which are decoded earlier. Resetting them keeps a later block's
            // reference out of the prediction of those two.
            h->reference_cache[0][14] = h->reference_cache[0][30] = -2;
            h->reference_cache[1][14] = h->reference_cache[1][30] = -2;
            if (h->ref_count[0] > 1 || h->ref_count[1] > 1)
                for (int i = 0; i < 4; ++i)
                    if (h->submacroblock_types[i] & T::Direct) {
                        const int p = h264_block_cache_position[4 * i];
                        h->direct_cache[p] = h->direct_cache[p + 1] = h->direct_cache[p + 8] = h->direct_cache[p + 9] =
                            1;
                    }
        }
        for (int i = 0; i < 4; ++i) {
            const uint32_t sub = h->submacroblock_types[i];
            // An 8x8 transform may not cross a motion boundary, so a split sub-macroblock rules it
            // out, and so does a direct one without 8x8 inference.
            if (!(sub & T::Partition16x16) || ((sub & T::Direct) && !h->active_sps.direct_8x8_inference_flag))
                transform_8x8_allowed = false;
        }
        for (int list = 0; list < h->list_count; ++list) {
            int8_t *ref = h->reference_cache[list];
            for (int i = 0; i < 4; ++i) {
                const uint32_t sub = h->submacroblock_types[i];
                if (sub & T::Direct) continue;
                const int p = h264_block_cache_position[4 * i];
                int r = -1;
                if (h264_uses_list(sub, 0, list)) {
                    // With a single picture in the list no index is coded, and 0 is implied.
                    r = h->ref_count[list] < 2 ? 0 : decode_reference_index(h, list, p, h->ref_count[list]);
                    if (r < 0) return -1;
                }
                // The corner p itself is left out until its block's vectors are decoded, because
                // earlier blocks would otherwise take it as a finished neighbour. The context
                // choice for later indices reads just the three positions set here.
                ref[p + 1] = ref[p + 8] = ref[p + 9] = (int8_t)r;
            }
        }
        for (int list = 0; list < h->list_count; ++list) {
            int8_t *ref = h->reference_cache[list];
            int16_t(*mv)[2] = h->motion_vector_cache[list];
            int16_t(*mvd)[2] = h->mvd_cache[list];
            for (int i = 0; i < 4; ++i) {
                const uint32_t sub = h->submacroblock_types[i];
                const int p = h264_block_cache_position[4 * i];
                // This block's turn has come, so its corner gets the index as well.
                ref[p] = ref[p + 1];
                if (sub & T::Direct) {
                    fill_mvd(mvd, p, 2, 2, 0, 0);
                    continue;
                }
                const int r = ref[p];
                if (r < 0) {
                    h264_fill_vector(mv, p, 2, 2, 0, 0);
                    fill_mvd(mvd, p, 2, 2, 0, 0);
                    continue;
                }
                // w is both the width and the step through the block numbers: 8x4 parts sit at
                // blocks 0 and 2, 4x8 parts at 0 and 1, 4x4 parts at 0 to 3.
                const int w = (sub & (T::Partition16x16 | T::Partition16x8)) ? 2 : 1;
                const int bw = (sub & (T::Partition16x16 | T::Partition16x8)) ? 2 : 1;
                const int bh = (sub & (T::Partition16x16 | T::Partition8x16)) ? 2 : 1;
                for (int j = 0; j < sub_count[i]; ++j) {
                    const int q = h264_block_cache_position[4 * i + w * j];
                    int mx, my, vx, vy, dx, dy;
                    h264_predict_motion(h, q, w, list, r, &mx, &my);
                    decode_vector(h, list, q, mx, my, &vx, &vy, &dx, &dy);
                    // Filled before the next part, whose prediction and contexts read these
                    // entries.
                    h264_fill_vector(mv, q, bw, bh, vx, vy);
                    fill_mvd(mvd, q, bw, bh, context_magnitude(dx), context_magnitude(dy));
                }
            }
        }
    } else if (mb_type & T::Direct) {
        h264_predict_direct_motion(h, &mb_type);
        // Nothing was coded for a direct macroblock, so its differences count as zero for the
        // neighbours.
        for (int list = 0; list < 2; ++list)
            for (int row = 1; row <= 4; ++row) std::memset(h->mvd_cache[list][8 * row + 4], 0, 16);
        transform_8x8_allowed = transform_8x8_allowed && h->active_sps.direct_8x8_inference_flag;
    } else {
        const PartitionShape shape = partition_shape(mb_type);
        // Indices of both lists come before any vector. A list that a partition does not use is
        // filled with -1, which the vector loop below takes as a zero vector with nothing to
        // decode.
        for (int list = 0; list < h->list_count; ++list) {
            for (int part = 0; part < partition_count; ++part) {
                int r = -1;
                if (h264_uses_list(mb_type, part, list)) {
                    r = h->ref_count[list] < 2
                            ? 0
                            : decode_reference_index(h, list, shape.position[part], h->ref_count[list]);
                    if (r < 0) return -1;
                }
                h264_fill_reference(h->reference_cache[list], shape.position[part], shape.width, shape.height,
                                    (int8_t)r);
            }
        }
        for (int list = 0; list < h->list_count; ++list) {
            for (int part = 0; part < partition_count; ++part) {
                const int p = shape.position[part];
                const int r = h->reference_cache[list][p];
                int vx = 0, vy = 0, dx = 0, dy = 0;
                if (r >= 0) {
                    int mx, my;
                    if (partition_count == 1)
                        h264_predict_motion(h, 12, 4, list, r, &mx, &my);
                    else if (mb_type & T::Partition16x8)
                        h264_predict_16x8_motion(h, part, list, r, &mx, &my);
                    else
                        h264_predict_8x16_motion(h, part, list, r, &mx, &my);
                    decode_vector(h, list, p, mx, my, &vx, &vy, &dx, &dy);
                }
                h264_fill_vector(h->motion_vector_cache[list], p, shape.width, shape.height, vx, vy);
                fill_mvd(h->mvd_cache[list], p, shape.width, shape.height, context_magnitude(dx),
                         context_magnitude(dy));
            }
        }
    }
    if (!(mb_type & T::AnyIntra)) {
        h->chroma_mode_table[xy] = 0;
        write_back_h264_motion(h, mb_type);
        write_back_cabac_motion(h, mb_type);
    }

    // Intra 16x16 types carry their pattern in mb_type. For inter macroblocks the transform flag
    // comes after the pattern and only with coded luma, while intra 4x4 ones read it before their
    // modes.
    if (!(mb_type & T::Intra16x16)) {
        cbp = decode_coded_block_pattern(h);
        if (transform_8x8_allowed && (cbp & 15) && !(mb_type & T::AnyIntra) &&
            bin(h, 399 + h->neighbour_transform8x8_count))
            mb_type |= T::Transform8x8;
    }
    h->coded_block_pattern = cbp;
    // Must be stored before the residual, whose decoder adds its DC flags to this entry.
    h->coded_block_pattern_table[xy] = (uint16_t)cbp;
    pic.macroblock_types[xy] = mb_type;

    uint8_t *nz = h->non_zero_count_cache;
    // Intra 16x16 has a delta even with an empty pattern.
    if (cbp || (mb_type & T::Intra16x16)) {
        const int delta = decode_quantiser_delta(h);
        if (delta == INT_MIN) {
            h->last_quantiser_delta = INT_MIN;
            return fail(h, "quantiser delta runs past 102 bins", 102);
        }
        h->last_quantiser_delta = delta;
        const int predicted = (unsigned)s.quantiser > 51 ? 26 : s.quantiser;
        // Wraps within 0 to 51: 50 with a delta of 5 gives 107 % 52 = 3, and 2 with a delta of -5
        // gives 49. Adding 52 keeps the dividend positive.
        const int qp = (predicted + delta + 52) % 52;
        s.quantiser = qp;
        h->chroma_quantiser[0] = h264_chroma_qp(qp, h->active_pps.chroma_qp_index_offset);
        h->chroma_quantiser[1] = h264_chroma_qp(qp, h->active_pps.second_chroma_qp_index_offset);
        // A slice whose data ran out reads garbage from here on: stop before its residual.
        if (cabac_decoder_overrun(engine)) return fail(h, "slice data ends inside the macroblock", 0);
        if (decode_residual(h, mb_type, cbp) < 0) return fail(h, "residual does not decode", cbp);
    } else {
        // Zero counts for 16 luma and 8 chroma blocks, so the write-back below does not pass on
        // what the cache held before.
        for (int n = 0; n < 24; ++n) nz[h264_block_cache_position[n]] = 0;
        h->last_quantiser_delta = 0;
    }

    pic.quantiser_table[xy] = (int8_t)s.quantiser;
    write_back_h264_non_zero_counts(h);
    if (field_pair) {
        // Undoes the doubling for field macroblocks, so the next one starts from the slice's own
        // counts.
        h->ref_count[0] >>= 1;
        h->ref_count[1] >>= 1;
    }
    if (cabac_decoder_overrun(engine)) return fail(h, "slice data ends inside the macroblock", 0);
    return 0;
}
