// The block layer: run/level/last codes with their three escape modes, intra
// blocks with DC and AC prediction, and inter blocks of every transform size.
#include <algorithm>
#include <cstdlib>

#include "codecs/vc1/vc1_state.h"
#include "util/log.h"

namespace {

// One decoded run/level code: run zeros to skip, then a signed level, with last set on the code
// that ends its block or sub-block. The readers add run to their position before storing the
// level, so a run of 64 works as a stop value that moves the position past the end of any block.
struct Coefficient {
    int last, run, level;
};

// Reads one code from table set, whose entries are ordered so that those from first_last on carry
// the last flag and the final entry is the escape. An unknown code marks the picture damaged and
// returns the stop value, so the calling loop ends without storing anything.
Coefficient read_ac(Vc1State *s, int set) {
    BitReader *br = &s->br;
    const Vc1AcSet &t = vc1_ac_sets[set];
    const int escape = t.count - 1;
    int index = bitreader_read_vlc(br, &s->tables->ac[set]);
    if (index < 0) {
        s->damaged = true;
        return {1, 64, 0};
    }
    if (index != escape) {
        Coefficient c{index >= t.first_last, t.run[index], t.level[index]};
        if (bitreader_read1(br)) c.level = -c.level;
        return c;
    }
    // The escape prefix is 1 for mode 1, 01 for mode 2 and 00 for mode 3. Modes 1 and 2 read a
    // second ordinary code and extend its level or its run; mode 3 carries run and level as plain
    // bits.
    int mode = bitreader_read1(br) ? 1 : bitreader_read1(br) ? 2 : 3;
    if (mode != 3) {
        index = bitreader_read_vlc(br, &s->tables->ac[set]);
        if (index < 0 || index == escape) {
            s->damaged = true;
            return {1, 64, 0};
        }
        // The sign is read after the extension because both delta tables work on the magnitude:
        // mode 2 uses the level as an index, and mode 1 adds to it.
        Coefficient c{index >= t.first_last, t.run[index], t.level[index]};
        if (mode == 1)
            c.level += vc1_delta_level[set][c.last][c.run < 44 ? c.run : 43];
        else
            c.run += vc1_delta_run[set][c.last][c.level & 63] + 1;
        if (bitreader_read1(br)) c.level = -c.level;
        return c;
    }
    Coefficient c{int(bitreader_read1(br)), 0, 0};
    // The field widths are sent once, at the first mode 3 escape of a picture, and reused until
    // vc1_decode_packet sets them back to zero. In the first form three bits give widths 1 to 7,
    // and zero there means two more bits select 8 to 11. The run width is 3 to 6.
    if (s->escape3_level_bits == 0) {
        if (s->pq < 8 || s->dquant_frame) {
            s->escape3_level_bits = int(bitreader_read(br, 3));
            if (s->escape3_level_bits == 0) s->escape3_level_bits = 8 + int(bitreader_read(br, 2));
        } else {
            s->escape3_level_bits = 2 + bitreader_read_unary(br, 0, 6);
        }
        s->escape3_run_bits = 3 + int(bitreader_read(br, 2));
    }
    c.run = int(bitreader_read(br, s->escape3_run_bits));
    // Here the sign comes before the magnitude, unlike in the other modes.
    const bool negative = bitreader_read1(br);
    c.level = int(bitreader_read(br, s->escape3_level_bits));
    if (negative) c.level = -c.level;
    return c;
}

// Block geometry: plane, position in the plane's block grid and grid size.
struct BlockPlace {
    int plane, bx, by, gw, gh;
};

// Blocks 0 to 3 are the luma quarters in raster order, 4 is U and 5 is V. With the macroblock at
// column 3, row 2, block 3 lies at luma position (7, 5) and block 4 at (3, 2) of plane 1.
BlockPlace place_of(const Vc1State *s, int n) {
    if (n < 4) return {0, 2 * s->mb_x + (n & 1), 2 * s->mb_y + (n >> 1), 2 * s->mb_cols, 2 * s->mb_rows};
    return {n - 3, s->mb_x, s->mb_y, s->mb_cols, s->mb_rows};
}

// Numbers the blocks of the picture plane after plane, all luma first. With 2 by 1 macroblocks
// luma takes 0 to 7 in rows of four, U takes 8 and 9, and V takes 10 and 11, which fills the six
// entries per macroblock that setup_grid allocates.
int index_at(const Vc1State *s, int plane, int bx, int by) {
    const int luma = 4 * s->mb_cols * s->mb_rows, chroma = s->mb_cols * s->mb_rows;
    if (plane == 0) return by * 2 * s->mb_cols + bx;
    return luma + (plane - 1) * chroma + by * s->mb_cols + bx;
}

int mb_of(const Vc1State *s, int plane, int bx, int by) {
    return plane == 0 ? (by >> 1) * s->mb_cols + (bx >> 1) : by * s->mb_cols + bx;
}

// Zero must stay zero, so it leaves before the non-uniform offset is added. That offset pushes the
// value away from zero: v = -3 with scale 11 and q 5 gives -33 - 5 = -38, or -33 when uniform.
int dequant(int v, int scale, int q, bool uniform) {
    if (!v) return 0;
    const int r = v * scale;
    return uniform ? r : r + (v < 0 ? -q : q);
}

int16_t clamp16(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

}  // namespace

// Index of block n of the current macroblock in the per-block tables, the same one the intra
// decoder uses for dc_values and, times 16, for ac_values.
int vc1_block_index(const Vc1State *s, int n) {
    const BlockPlace p = place_of(s, n);
    return index_at(s, p.plane, p.bx, p.by);
}

// Decodes the DC difference, adds the predicted DC, then reads and predicts the AC levels and
// dequantises the result; no inverse transform is run here. Only the positions that are read or
// predicted get written, so block must arrive zeroed. Returns -1 when the DC code is invalid,
// after zeroing this block's stored predictors so that later neighbours do not use stale ones.
int vc1_decode_intra_block(Vc1State *s, int16_t *block, int n, bool coded, int mquant, int coding_set, bool ac_pred,
                           int rule) {
    BitReader *br = &s->br;
    const BlockPlace pl = place_of(s, n);
    const int idx = index_at(s, pl.plane, pl.bx, pl.by);
    // Sixteen values per block: 1 to 7 hold the first column and 9 to 15 the first row, as
    // quantised levels. Entries 0 and 8 stay zero because the DC is kept apart.
    int16_t *ac = &s->ac_values[size_t(idx) * 16];
    const bool simple = rule == Vc1IntraRule::SimpleI;
    const int q = simple ? s->pq : std::clamp(mquant, 1, 31);
    const int dc_step = vc1_dc_step[q];

    int d = bitreader_read_vlc(br, &s->tables->dc[s->dc_table][n >= 4]);
    if (d < 0) {
        log_message(s->session, LogLevel::Error, "vc1: invalid DC code at macroblock %d,%d\n", s->mb_x, s->mb_y);
        s->dc_values[size_t(idx)] = 0;
        std::fill(ac, ac + 16, 0);
        s->damaged = true;
        return -1;
    }
    if (d) {
        // Symbol 119 is an escape to a plain magnitude. For the two finest quantisers the symbol
        // names a group and extra bits pick the member: at q 1, symbol 5 with bits 2 gives 20 + 2
        // - 3 = 19, so symbol 1 covers 1 to 4 and symbol 2 covers 5 to 8.
        if (d == 119)
            d = int(bitreader_read(br, q == 1 ? 10 : q == 2 ? 9 : 8));
        else if (q == 1)
            d = 4 * d + int(bitreader_read(br, 2)) - 3;
        else if (q == 2)
            d = 2 * d + int(bitreader_read1(br)) - 1;
        if (bitreader_read1(br)) d = -d;
    }

    const bool in_top = pl.by > 0, in_left = pl.bx > 0;
    const int above = in_top ? index_at(s, pl.plane, pl.bx, pl.by - 1) : -1;
    const int left = in_left ? index_at(s, pl.plane, pl.bx - 1, pl.by) : -1;
    const int above_left = in_top && in_left ? index_at(s, pl.plane, pl.bx - 1, pl.by - 1) : -1;
    bool top_ok, left_ok;
    // In a picture that mixes block types a neighbour counts only when it was itself intra coded;
    // otherwise being inside the picture is enough.
    if (rule == Vc1IntraRule::InterPicture) {
        top_ok = in_top && s->block_intra[size_t(above)];
        left_ok = in_left && s->block_intra[size_t(left)];
    } else {
        top_ok = in_top;
        left_ok = in_left;
    }
    // Quantiser of the macroblock holding a neighbour; 0 for none.
    auto quant_at = [&](int dx, int dy) { return int(s->mb_quant[size_t(mb_of(s, pl.plane, pl.bx + dx, pl.by + dy))]); };

    int prediction;
    bool from_left;
    if (simple) {
        const int fallback = s->pq >= 9 && s->overlap ? 0 : vc1_dc_unavailable_predictor[q];
        const int a = in_top ? s->dc_values[size_t(above)] : fallback;
        const int b = above_left >= 0 ? s->dc_values[size_t(above_left)] : fallback;
        const int c = in_left ? s->dc_values[size_t(left)] : fallback;
        // A small step from the above-left block to the upper one means little change along the
        // row, so the left neighbour is the better guess, and ties go left too. With above 10,
        // above-left 12 and left 20 the steps are 2 and 8, and the prediction is 20.
        from_left = std::abs(a - b) <= std::abs(b - c);
        prediction = from_left ? c : a;
    } else {
        // Brings a neighbour's DC from its own step size to this block's by a fixed-point
        // multiplication with 18 fraction bits, rounded by adding one half. The product needs 64
        // bits.
        auto rescale = [&](int v, int q2) {
            if (q2 == 0 || q2 == q) return v;
            return int((int64_t(v) * vc1_dc_step[q2] * vc1_dq_scale[dc_step - 1] + 0x20000) >> 18);
        };
        const int a = top_ok ? rescale(s->dc_values[size_t(above)], quant_at(0, -1)) : 0;
        const int c = left_ok ? rescale(s->dc_values[size_t(left)], quant_at(-1, 0)) : 0;
        const int b = top_ok && left_ok ? rescale(s->dc_values[size_t(above_left)], quant_at(-1, -1)) : 0;
        if (top_ok && left_ok) {
            from_left = std::abs(a - b) <= std::abs(b - c);
            prediction = from_left ? c : a;
        } else if (top_ok) {
            from_left = false;
            prediction = a;
        } else {
            from_left = true;
            prediction = left_ok ? c : 0;
        }
    }
    const int dc = prediction + d;
    // The DC is stored before it is multiplied by the step, since neighbours predict in these
    // units and rescale them themselves.
    s->dc_values[size_t(idx)] = clamp16(dc);
    block[0] = clamp16(dc * dc_step);

    bool use_pred = ac_pred;
    if (!simple) {
        if (!top_ok) from_left = true;
        if (!left_ok) from_left = false;
        use_pred = ac_pred && (top_ok || left_ok);
    }
    // The predictors: the left block's first column or the upper block's
    // first row, rescaled to this quantiser; outside the picture zeros.
    int pred[8] = {};
    if (use_pred) {
        const int source = from_left ? left : above;
        if (source >= 0) {
            const int16_t *src = &s->ac_values[size_t(source) * 16] + (from_left ? 0 : 8);
            for (int k = 1; k < 8; k++) pred[k] = src[k];
            if (!simple) {
                const int q2 = from_left ? quant_at(-1, 0) : quant_at(0, -1);
                if (q2 != 0 && q2 != q) {
                    // These are the doubled quantiser scales less one, with the half step counted
                    // only for a macroblock at the picture quantiser. From q2 4 to q 8 without
                    // half steps the factor is 7/15.
                    const int q1s = 2 * q + (q == s->pq ? s->half_pq : 0) - 1;
                    const int q2s = 2 * q2 + (q2 == s->pq ? s->half_pq : 0) - 1;
                    for (int k = 1; k < 8; k++)
                        pred[k] = int((int64_t(pred[k]) * q2s * vc1_dq_scale[q1s - 1] + 0x20000) >> 18);
                }
            }
        }
    }

    const int scale = 2 * q + (simple || q == s->pq ? s->half_pq : 0);
    const bool uniform = s->uniform;
    // Cleared even when nothing is coded, so that neighbours read zeros and not the values of an
    // earlier picture.
    std::fill(ac, ac + 16, 0);
    if (coded) {
        // Outside inter pictures the scan follows the ac_pred bit itself, even if no neighbour was
        // available to predict from.
        const uint8_t *scan = rule == Vc1IntraRule::InterPicture ? vc1_scan_8x8
                              : !ac_pred                          ? vc1_scan_intra_normal
                              : from_left                         ? vc1_scan_intra_vertical
                                                                  : vc1_scan_intra_horizontal;
        int pos = 1;
        for (;;) {
            const Coefficient c = read_ac(s, coding_set);
            pos += c.run;
            // A run that leaves the block ends it before scan or block is indexed out of range.
            if (pos > 63) break;
            block[scan[pos]] = clamp16(c.level);
            pos++;
            if (c.last) break;
        }
        if (use_pred)
            for (int k = 1; k < 8; k++) {
                if (from_left)
                    block[8 * k] = clamp16(block[8 * k] + pred[k]);
                else
                    block[k] = clamp16(block[k] + pred[k]);
            }
        // Kept after prediction but before dequantisation, because the next blocks predict from
        // quantised levels. Moving this below the dequantisation would scale their predictors
        // twice.
        for (int k = 1; k < 8; k++) {
            ac[k] = block[8 * k];
            ac[8 + k] = block[k];
        }
        for (int k = 1; k < 64; k++) block[k] = clamp16(dequant(block[k], scale, q, uniform));
    } else if (use_pred) {
        // With no coded levels the prediction alone makes up the AC part; the other half of ac
        // stays zero from the fill above.
        for (int k = 1; k < 8; k++) {
            const int16_t v = clamp16(pred[k]);
            if (from_left) {
                ac[k] = v;
                block[8 * k] = clamp16(dequant(v, scale, q, uniform));
            } else {
                ac[8 + k] = v;
                block[k] = clamp16(dequant(v, scale, q, uniform));
            }
        }
    }
    return 0;
}

// Settles the transform size and which parts are coded, then reads, dequantises and inverse
// transforms those parts in place. A ttmb of -1 means the size is sent per block. As in the intra
// case block must arrive zeroed, since skipped positions are not written.
void vc1_decode_inter_block(Vc1State *s, int16_t *block, int n, int mquant, int *ttmb, bool first_block) {
    (void)n;
    BitReader *br = &s->br;
    const int tti = s->transform_table;
    int type;
    if (*ttmb == -1) {
        type = bitreader_read_vlc(br, &s->tables->ttblk[tti]);
        if (type < 0) {
            s->damaged = true;
            type = Vc1Transform::T8x8;
        }
    } else {
        type = *ttmb & 7;
    }
    int not_coded = 0;  // bit (1 - half) or (3 - quarter) set: that part is not coded
    if (type == Vc1Transform::T4x4) {
        const int coded = bitreader_read_vlc(br, &s->tables->subblock_pattern[tti]);
        if (coded < 0) s->damaged = true;
        // The code has a one for each coded quarter, first quarter in the top bit, so it is
        // inverted. A pattern of 1010 becomes 0101, which skips quarters 1 and 3; a bad code skips
        // all four.
        not_coded = coded < 0 ? 15 : ~coded & 15;
    } else if (type != Vc1Transform::T8x8 &&
               (s->ttmb_fixed || (*ttmb != -1 && (*ttmb & Vc1Transform::MacroblockLevel) && !first_block))) {
        // Bit 0 means both halves are coded, 10 drops the first half and 11 the second. The type
        // is then reduced to its plain form, or the switch below would replace the pattern just
        // read with the one the type implies.
        not_coded = bitreader_read1(br) ? (bitreader_read1(br) ? 1 : 2) : 0;
        if (type == Vc1Transform::T8x4Top || type == Vc1Transform::T8x4Bottom) type = Vc1Transform::T8x4;
        if (type == Vc1Transform::T4x8Left || type == Vc1Transform::T4x8Right) type = Vc1Transform::T4x8;
    }
    switch (type) {
        case Vc1Transform::T8x4Top: not_coded = 1, type = Vc1Transform::T8x4; break;
        case Vc1Transform::T8x4Bottom: not_coded = 2, type = Vc1Transform::T8x4; break;
        case Vc1Transform::T4x8Left: not_coded = 1, type = Vc1Transform::T4x8; break;
        case Vc1Transform::T4x8Right: not_coded = 2, type = Vc1Transform::T4x8; break;
        default: break;
    }
    const int q = std::clamp(mquant, 1, 31);
    const int scale = 2 * q + (q == s->pq ? s->half_pq : 0);
    const bool uniform = s->uniform;
    const int set = s->inter_set;
    // Reads one part up to its last flag. Positions start at 0 because inter blocks have no
    // separate DC, and offset moves the part to its corner of the 8x8 block.
    auto read_part = [&](const uint8_t *scan, int count, int offset) {
        int pos = 0;
        for (;;) {
            const Coefficient c = read_ac(s, set);
            pos += c.run;
            if (pos >= count) break;
            block[scan[pos] + offset] = clamp16(dequant(c.level, scale, q, uniform));
            pos++;
            if (c.last) break;
        }
    };
    const bool advanced = s->profile == 3;
    switch (type) {
        case Vc1Transform::T8x8:
            read_part(vc1_scan_8x8, 64, 0);
            s->dsp.vc1_inverse_8x8(block);
            break;
        case Vc1Transform::T4x4:
            for (int j = 0; j < 4; j++) {
                if (not_coded & (8 >> j)) continue;
                // Quarter 3 gets offset 4 + 32 = 36, which is row 4, column 4.
                read_part(vc1_scan_4x4, 16, (j & 1) * 4 + (j & 2) * 16);
                s->dsp.vc1_inverse_4x4(block, j);
            }
            break;
        case Vc1Transform::T8x4:
            for (int j = 0; j < 2; j++) {
                if (not_coded & (2 >> j)) continue;
                read_part(advanced ? vc1_scan_8x4_advanced : vc1_scan_8x4_simple, 32, 32 * j);
                s->dsp.vc1_inverse_8x4(block, j);
            }
            break;
        default:
            for (int j = 0; j < 2; j++) {
                if (not_coded & (2 >> j)) continue;
                read_part(advanced ? vc1_scan_4x8_advanced : vc1_scan_4x8_simple, 32, 4 * j);
                s->dsp.vc1_inverse_4x8(block, j);
            }
            break;
    }
}
