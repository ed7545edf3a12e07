// MPEG-4 Part 2 block layer: intra DC sizes, DC and AC prediction with
// quantiser rescaling, the coefficient codes with the three escape modes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/run_level.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg4_internal.h"
#include "codecs/blockvideo/mpeg4_tables.h"

namespace {

// Rebuilds quantised 8x8 blocks from the bitstream. For an intra block, the DC predictor also
// fixes a direction, which picks the scan and the neighbour whose AC levels are added; an inter
// block only reads its codes. The prediction state lives in dc_values (DC already multiplied by
// its scale) and ac_values (first row and column as levels), indexed by block position, so blocks
// must be handled in coding order. Blocks must arrive zeroed, because only coded positions are
// written.
inline int rounded_div(int a, int b) { return a >= 0 ? (a + (b >> 1)) / b : -((-a + (b >> 1)) / b); }

// Saturates to the 12-bit signed range, so the sums and products stored through it fit int16_t.
inline int clip_level(int v) { return v < -2048 ? -2048 : v > 2047 ? 2047 : v; }

// The three neighbour values of block n's DC prediction (A left, B top-left,
// C top) and the direction: 1 = from C (above), 0 = from A (left).
inline int dc_predictor(const MpegVideoState *s, int n, int *dir) {
    const int16_t *dc = s->dc_values;
    int pos = s->block_positions[n], pitch = s->block_pitches[n];
    Mpeg4Neighbours nb = mpeg4_neighbours(s);
    bool has_a, has_b, has_c;
    // Blocks 0 to 3 form a 2x2 square, so some neighbours lie inside the current macroblock and
    // exist whatever surrounds it: block 1 has block 0 to its left, block 2 has block 0 above.
    switch (n) {
    case 1: has_a = true, has_b = has_c = nb.top; break;
    case 2: has_a = has_b = nb.left, has_c = true; break;
    case 3: has_a = has_b = has_c = true; break;
    default: has_a = nb.left, has_b = nb.top_left, has_c = nb.top; break;
    }
    int a = has_a ? dc[pos - 1] : MPEG4_DC_RESET;
    int b = has_b ? dc[pos - 1 - pitch] : MPEG4_DC_RESET;
    int c = has_c ? dc[pos - pitch] : MPEG4_DC_RESET;
    int scale = n < 4 ? s->luma_dc_scale : s->chroma_dc_scale;
    int pred;
    // The smaller gradient wins and a tie goes to the left. With a = 1024, b = 1024, c = 800, 0 <
    // 224 selects c; at scale 8 the result is (800 + 4) / 8 = 100.
    if (std::abs(a - b) < std::abs(b - c)) {
        *dir = 1;
        pred = c;
    } else {
        *dir = 0;
        pred = a;
    }
    return (pred + (scale >> 1)) / scale;
}

// Quantiser of the macroblock holding block n's left (dir 0) or upper
// (dir 1) neighbour block.
inline int neighbour_quantiser(const MpegVideoState *s, int n, int dir) {
    int mb_xy = s->macroblock_x + s->macroblock_y * s->macroblock_pitch;
    bool outside = dir ? (n == 0 || n == 1 || n >= 4) : (n == 0 || n == 2 || n >= 4);
    if (!outside) return s->quantiser;
    int q = s->this_picture.quantiser_table[dir ? mb_xy - s->macroblock_pitch : mb_xy - 1];
    // An entry that is not positive falls back to the current quantiser, which turns rescaling
    // off.
    return q > 0 ? q : s->quantiser;
}

// Neighbours inside the macroblock are always there; the others depend on the macroblock above or
// to the left.
inline bool neighbour_available(const MpegVideoState *s, int n, int dir) {
    Mpeg4Neighbours nb = mpeg4_neighbours(s);
    if (dir) return (n == 2 || n == 3) ? true : nb.top;
    return (n == 1 || n == 3) ? true : nb.left;
}

// Coefficient codes from scan index `first` on; the scan index of the last
// level, or -1 on a damaged code.
template <bool Intra>
inline int read_coefficients(BitReader *br, int16_t *block, const uint8_t *scan, int first) {
    const RunLevelVlcEntry *table = Intra ? mpeg4_intra_run_level.level_vlc[0] : mpeg4_inter_run_level->level_vlc[0];
    const Mpeg4EscapeLimits &limits = Intra ? mpeg4_intra_escape_limits : mpeg4_inter_escape_limits;
    // Starts one short because each table run counts the coefficient itself: with first = 1, a run
    // of 1 lands on scan index 1.
    int i = first - 1;
    for (;;) {
        int level, run;
        bitreader_read_run_level<2>(br, table, RUN_LEVEL_VLC_BITS, &level, &run);
        int last;
        // Run 66 with level 0 is the escape; with another level it marks a damaged code.
        if (__builtin_expect(run == 66, 0)) {
            if (level != 0) return -1;
            uint32_t mode = bitreader_peek(br, 2);
            if (mode == 3) {
                bitreader_consume(br, 2);
                uint32_t v = bitreader_read(br, 21);  // last, run 6, marker, level 12, marker
                // Bits 13 and 0 are the two markers and both must be set.
                if ((v & 0x2001) != 0x2001) return -1;
                last = (int)(v >> 20);
                run = (int)((v >> 14) & 63) + 1;
                // Moves the 12-bit level to the top of the word, then shifts back arithmetically
                // to extend its sign: 0xFFF becomes -1.
                level = (int32_t)(v << 19) >> 20;
                if (level == 0) return -1;
            } else {
                // Mode 2 takes two bits; modes 0 and 1 share a leading zero, so only that bit is
                // consumed and the next belongs to the code.
                bitreader_consume(br, mode == 2 ? 2 : 1);
                bitreader_read_run_level<2>(br, table, RUN_LEVEL_VLC_BITS, &level, &run);
                if (run == 66) return -1;
                last = run >= 192;
                // The limit tables are indexed by the number of skipped zeros, so the built-in 1,
                // and the 192 that flags a last code, come off here; the increment below restores
                // the step.
                run -= last ? 193 : 1;
                if (mode == 2)
                    run += limits.run_max[last][level] + 1;
                else
                    level += limits.level_max[last][run];
                ++run;
                if (bitreader_read1(br)) level = -level;
            }
        } else {
            last = run >= 192;
            if (last) run -= 192;
            if (bitreader_read1(br)) level = -level;
        }
        i += run;
        // Must precede the store, since a damaged run could index past the scan table.
        if (i > 63) return -1;
        block[scan[i]] = (int16_t)level;
        if (last) return i;
    }
}

}  // namespace

// Returns INT32_MIN on a damaged code, a value no differential can take.
int mpeg4_read_dc_differential(BitReader *br, int n) {
    const VlcEntry *table = n < 4 ? mpeg4_dc_size_luma_vlc.entries : mpeg4_dc_size_chroma_vlc.entries;
    int size = bitreader_read_vlc<2>(br, table, MPEG4_DC_SIZE_VLC_BITS);
    if (size < 0) return INT32_MIN;
    if (size == 0) return 0;
    int code = (int)bitreader_read(br, size);
    // A clear top bit means a negative value. For size 3, 101 stays 5, while 010 gives 2 - 7 = -5.
    if (!(code >> (size - 1))) code -= (1 << size) - 1;
    if (size > 8 && !bitreader_read1(br)) return INT32_MIN;  // marker
    return code;
}

// Returns the DC as a level but stores it multiplied by the scale, so neighbours with another
// scale can predict from it. With a prediction of 100, a level of 5 and scale 8, it returns 105
// and stores 840.
int mpeg4_predict_dc(MpegVideoState *s, int n, int level, int *dir_out) {
    level += dc_predictor(s, n, dir_out);
    int scale = n < 4 ? s->luma_dc_scale : s->chroma_dc_scale;
    s->dc_values[s->block_positions[n]] = (int16_t)clip_level(level * scale);
    return level;
}

void mpeg4_predict_ac(MpegVideoState *s, int16_t *block, int n, int dir) {
    const uint8_t *perm = s->dsp_kit.coefficient_permutation;
    int pos = s->block_positions[n];
    int16_t *own = s->ac_values[pos];
    if (s->ac_prediction && neighbour_available(s, n, dir)) {
        int q = s->quantiser;
        // Levels from a macroblock with another quantiser are rescaled: a top level of 3 at 10
        // becomes 30 / 4, rounded to 8, at 4.
        int qp = neighbour_quantiser(s, n, dir);
        if (dir) {
            const int16_t *top = s->ac_values[pos - s->block_pitches[n]];
            if (qp == q)
                for (int k = 1; k < 8; ++k) block[perm[k]] = (int16_t)clip_level(block[perm[k]] + top[k]);
            else
                for (int k = 1; k < 8; ++k)
                    block[perm[k]] = (int16_t)clip_level(block[perm[k]] + rounded_div(top[k] * qp, q));
        } else {
            const int16_t *left = s->ac_values[pos - 1];
            if (qp == q)
                for (int k = 1; k < 8; ++k)
                    block[perm[8 * k]] = (int16_t)clip_level(block[perm[8 * k]] + left[8 + k]);
            else
                for (int k = 1; k < 8; ++k)
                    block[perm[8 * k]] =
                        (int16_t)clip_level(block[perm[8 * k]] + rounded_div(left[8 + k] * qp, q));
        }
    }
    // Saved after prediction and even when prediction is off, because later blocks may predict
    // from this one. Entries 1 to 7 hold the row, 9 to 15 the column.
    for (int k = 1; k < 8; ++k) {
        own[k] = block[perm[k]];
        own[8 + k] = block[perm[8 * k]];
    }
}

int mpeg4_decode_intra_block(MpegVideoState *s, BitReader *br, int16_t *block, int n, int coded, int dc_mode,
                             const Mpeg4ReadBlock *read) {
    int dir;
    // Needed even when the DC was decoded earlier, because dir still steers the scan and the AC
    // prediction.
    int pred = dc_predictor(s, n, &dir);
    int scale = n < 4 ? s->luma_dc_scale : s->chroma_dc_scale;
    int pos = s->block_positions[n];
    int level0 = 0;
    int first = 1;
    if (dc_mode == Mpeg4DcMode::Vlc) {
        int diff = mpeg4_read_dc_differential(br, n);
        if (diff == INT32_MIN) return -1;
        level0 = pred + diff;
    } else if (dc_mode == Mpeg4DcMode::Partition) {
        // The stored value is already scaled, so dividing recovers the level; it is not written
        // back below.
        level0 = s->dc_values[pos] / scale;
    } else {
        // The DC differential comes as the coefficient at scan index 0 and is added to the
        // prediction once the codes are read.
        first = 0;
    }
    int last = 0;
    if (coded) {
        const CoefficientScan *scan = &s->intra_scan;
        if (s->alternate_scan)
            scan = &s->intra_vertical_scan;
        else if (s->ac_prediction)
            scan = dir ? &s->intra_horizontal_scan : &s->intra_vertical_scan;
        if (read) {
            last = read->last;
            for (int i = first; i <= last; ++i) block[scan->permutated[i]] = read->levels[i];
        } else {
            last = read_coefficients<true>(br, block, scan->permutated, first);
        }
        if (last < 0) return -1;
    }
    if (dc_mode == Mpeg4DcMode::AsAc) level0 = pred + block[0];
    block[0] = (int16_t)level0;
    if (dc_mode != Mpeg4DcMode::Partition) s->dc_values[pos] = (int16_t)clip_level(level0 * scale);
    mpeg4_predict_ac(s, block, n, dir);
    // Predicted levels can fall anywhere in the first row or column, beyond the last coded index,
    // so the whole block counts as used.
    s->last_coded_position[n] = s->ac_prediction ? 63 : last;
    return 0;
}

int mpeg4_decode_inter_block(MpegVideoState *s, BitReader *br, int16_t *block, int n, const Mpeg4ReadBlock *read) {
    const CoefficientScan *scan = s->alternate_scan ? &s->intra_vertical_scan : &s->inter_scan;
    int last;
    if (read) {
        last = read->last;
        for (int i = 0; i <= last; ++i) block[scan->permutated[i]] = read->levels[i];
    } else {
        last = read_coefficients<false>(br, block, scan->permutated, 0);
    }
    // Damage leaves last_coded_position as it was.
    if (last < 0) return -1;
    s->last_coded_position[n] = last;
    return 0;
}

// Later intra blocks then predict from this macroblock as from a missing neighbour: the reset DC
// and no AC.
void mpeg4_clear_intra_prediction(MpegVideoState *s) {
    for (int n = 0; n < 6; ++n) {
        int pos = s->block_positions[n];
        s->dc_values[pos] = MPEG4_DC_RESET;
        std::memset(s->ac_values[pos], 0, sizeof(s->ac_values[pos]));
    }
}
