/*
 * Turns macroblock descriptions into H.264 slice units, coded by CAVLC or CABAC, for field
 * pictures and for MBAFF frames made wholly of frame pairs or of field pairs. The random
 * generators fill raster grids of PaffCoded; the entry points pick a writer class by q.cabac,
 * write_picture fixes coding order and reference ranges, and write_slice passes each macroblock to
 * its writer and wraps the result in a NAL unit. Writers keep what later macroblocks need of their
 * left and upper neighbours, so those must come first. The quantiser and the CABAC states run
 * through the whole slice, across both field writers.
 */
#include "codecs/h264/paff_coded_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "codec/media_enums.h"
#include "codecs/h264/h264_bits_helpers.h"
#include "codecs/h264/h264_cabac.h"
#include "codecs/h264/h264_cabac_helpers.h"
#include "codecs/h264/h264_cavlc_tables.h"
#include "codecs/h264/h264_macroblock_tables.h"

namespace {

// The single one bit is the stop bit that ends a slice's payload. Only the CAVLC path of
// write_slice comes through here.
std::vector<uint8_t> finish(H264Bits &bits) {
    bits.bits("1");
    return bits.bytes();
}

// A count of 0 in the picture means "use the sequence's default", so it cannot express an empty
// list.
int active(const PaffSequence &q, const PaffPicture &p, int list) {
    return p.refs[list] ? p.refs[list] : q.default_refs[list];
}

}  // namespace

// The scans of the coded writer, as (x, y) of the standard's tables.
const uint8_t paff_zigzag4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Entries are raster positions, x + 4 * y. The field scan runs down the columns first: 0, 4, 1, 8
// are (0, 0), (0, 1), (1, 0), (0, 2).
const uint8_t paff_field4[16] = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
// Raster positions again, here x + 8 * y, so the third entry, 8, is column 0 of row 1.
const uint8_t paff_zigzag8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
namespace {
// Pairs are (column, row) in scan order; Field8 turns them into raster positions like those of the
// other scans.
constexpr uint8_t field8_xy[64][2] = {
    {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {0, 3}, {0, 4}, {1, 2}, {2, 0}, {1, 3}, {0, 5}, {0, 6}, {0, 7},
    {1, 4}, {2, 1}, {3, 0}, {2, 2}, {1, 5}, {1, 6}, {1, 7}, {2, 3}, {3, 1}, {4, 0}, {3, 2}, {2, 4}, {2, 5},
    {2, 6}, {2, 7}, {3, 3}, {4, 1}, {5, 0}, {4, 2}, {3, 4}, {3, 5}, {3, 6}, {3, 7}, {4, 3}, {5, 1}, {6, 0},
    {5, 2}, {4, 4}, {4, 5}, {4, 6}, {4, 7}, {5, 3}, {6, 1}, {6, 2}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {6, 3},
    {7, 0}, {7, 1}, {6, 4}, {6, 5}, {6, 6}, {6, 7}, {7, 2}, {7, 3}, {7, 4}, {7, 5}, {7, 6}, {7, 7},
};
// Does the conversion at compile time: the second pair {0, 1} becomes 8, the fourth {1, 0} becomes
// 1. The v() initialiser is needed because a constexpr constructor may not leave the array
// uninitialised before C++20.
struct Field8 {
    uint8_t v[64];
    constexpr Field8() : v() {
        for (int i = 0; i < 64; i++) v[i] = (uint8_t)(field8_xy[i][0] + 8 * field8_xy[i][1]);
    }
};
constexpr Field8 field8_table;
}  // namespace
// An array cannot be initialised from another array, hence the element by element list. Its values
// are constant expressions, so the table is ready before any dynamic initialiser runs.
const uint8_t paff_field8[64] = {
#define F(i) field8_table.v[i]
    F(0),  F(1),  F(2),  F(3),  F(4),  F(5),  F(6),  F(7),  F(8),  F(9),  F(10), F(11), F(12), F(13), F(14), F(15),
    F(16), F(17), F(18), F(19), F(20), F(21), F(22), F(23), F(24), F(25), F(26), F(27), F(28), F(29), F(30), F(31),
    F(32), F(33), F(34), F(35), F(36), F(37), F(38), F(39), F(40), F(41), F(42), F(43), F(44), F(45), F(46), F(47),
    F(48), F(49), F(50), F(51), F(52), F(53), F(54), F(55), F(56), F(57), F(58), F(59), F(60), F(61), F(62), F(63),
#undef F
};

namespace {

// 4x4 block index to its (x, y) in 4x4 blocks of the macroblock.
int block_x(int blk) { return ((blk >> 2) & 1) * 2 + (blk & 1); }
// Blocks are numbered in 8x8 quarters, then in 4x4 blocks within a quarter: index 6 is binary
// 0110, which gives x = 2 and y = 1.
int block_y(int blk) { return (blk >> 3) * 2 + ((blk >> 1) & 1); }
// The inverse of block_x and block_y: (2, 1) gives 0 + 4 + 2 + 0 = 6.
int block_at(int x, int y) { return (y >> 1) * 8 + (x >> 1) * 4 + (y & 1) * 2 + (x & 1); }

// A table entry of length 0 writes nothing.
void put_vlc(H264Bits &b, int length, int code) {
    if (length) b.value(length, (uint32_t)code);
}

// residual_block_cavlc of levels in coding order (count = the block's maxNumCoeff).
int put_residual(H264Bits &b, const int *levels, int count, int nc) {
    int positions[16], values[16], total = 0;
    for (int i = 0; i < count; i++)
        if (levels[i]) positions[total] = i, values[total++] = levels[i];
    // Trailing ones are levels of magnitude 1 at the high frequency end, at most three; the first
    // larger level stops the count.
    int ones = 0;
    while (ones < 3 && ones < total && std::abs(values[total - 1 - ones]) == 1) ones++;
    if (nc < 0) {
        put_vlc(b, h264_chroma_dc_coeff_token_lengths[total][ones], h264_chroma_dc_coeff_token_codes[total][ones]);
    } else {
        // The more coefficients the neighbours have, the later the table: nC of 0 to 1, 2 to 3, 4
        // to 7, then 8 and up.
        const int table = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
        put_vlc(b, h264_coeff_token_lengths[table][total][ones], h264_coeff_token_codes[table][total][ones]);
    }
    if (!total) return 0;
    // A trailing one needs just its sign, highest frequency first.
    for (int i = 0; i < ones; i++) b.value(1, values[total - 1 - i] < 0 ? 1u : 0u);
    // Blocks with many coefficients and few trailing ones are expected to hold larger levels, so
    // they start with one suffix bit.
    int suffix_length = total > 10 && ones < 3 ? 1 : 0;
    for (int i = ones; i < total; i++) {
        const int level = values[total - 1 - i];
        // Folds the sign into the code: 1, -1, 2, -2 become 0, 1, 2, 3.
        int code = level > 0 ? 2 * level - 2 : -2 * level - 1;
        // With fewer than three trailing ones this level cannot be 1 or -1, or it would have been
        // counted as one, so the two lowest codes are free: a level of 2 is sent as 0, not 2.
        if (i == ones && ones < 3) code -= 2;
        int prefix, suffix_size = suffix_length, suffix;
        if (suffix_length == 0 && code < 14) {
            prefix = code, suffix = 0;
        } else if (suffix_length == 0 && code < 30) {
            // Without suffix bits, codes 14 to 29 share prefix 14 and are told apart by four bits:
            // code 20 sends suffix 6.
            prefix = 14, suffix_size = 4, suffix = code - 14;
        } else if (suffix_length == 0) {
            // The 12-bit suffix reaches code 30 + 4095 = 4125, so levels must stay within 2063 in
            // magnitude; longer escapes are not written.
            prefix = 15, suffix_size = 12, suffix = code - 30;
        } else if (code < (15 << suffix_length)) {
            // Example with one suffix bit: level 3 has code 4, so prefix 2 and suffix 0.
            prefix = code >> suffix_length, suffix = code & ((1 << suffix_length) - 1);
        } else {
            prefix = 15, suffix_size = 12, suffix = code - (15 << suffix_length);
        }
        // The prefix is unary: that many zeros, closed by a one.
        for (int k = 0; k < prefix; k++) b.value(1, 0);
        b.value(1, 1);
        if (suffix_size) b.value(suffix_size, (uint32_t)suffix);
        // The length is raised to 1 before the threshold test, so a first level above 3 moves it
        // from 0 straight to 2. The order matters, as the shift below would be negative at length
        // 0.
        if (suffix_length == 0) suffix_length = 1;
        if (std::abs(level) > (3 << (suffix_length - 1)) && suffix_length < 6) suffix_length++;
    }
    // Zeros below the highest nonzero level: with the last one at position 7 and five levels, 7 +
    // 1 - 5 = 3.
    int zeros = positions[total - 1] + 1 - total;
    // A full block has no room for zeros, so the field is left out.
    if (total < count) {
        if (nc < 0)
            put_vlc(b, h264_chroma_dc_total_zeros_lengths[total - 1][zeros], h264_chroma_dc_total_zeros_codes[total - 1][zeros]);
        else
            put_vlc(b, h264_total_zeros_lengths[total - 1][zeros], h264_total_zeros_codes[total - 1][zeros]);
    }
    // Runs go from the highest level down and stop once no zeros are left. The lowest level gets
    // no run, since what remains must lie before it.
    for (int i = total - 1; i > 0 && zeros > 0; i--) {
        const int run = positions[i] - positions[i - 1] - 1;
        // Seven or more remaining zeros share the last table.
        const int table = std::min(zeros, 7) - 1;
        put_vlc(b, h264_run_before_lengths[table][run], h264_run_before_codes[table][run]);
        zeros -= run;
    }
    return total;
}

// The coded block pattern the levels of m need (Intra 16x16: luma 0 or 15).
void coded_patterns(const PaffCoded &m, bool i16, bool t8, int *luma, int *chroma) {
    *luma = *chroma = 0;
    for (int b8 = 0; b8 < 4; b8++)
        for (int k = 0; k < 64; k++) {
            // With the 8x8 transform k runs over one 64-level block; otherwise k / 16 picks the
            // 4x4 block within the quarter and k % 16 the level in it.
            const int v = t8 ? m.luma8[b8][k] : m.luma[4 * b8 + k / 16][k % 16];
            // Position 0 of an Intra 16x16 block is ignored, because its DC levels travel in
            // luma_dc and are sent whatever the pattern says.
            if (v && !(i16 && k % 16 == 0)) *luma |= 1 << b8;
        }
    // The Intra 16x16 mb_type has room for one luma bit, so AC levels in one quarter make all four
    // coded.
    if (i16 && *luma) *luma = 15;
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 4; i++) {
            // The maximum keeps a 2 already found in an earlier block from dropping back to 1.
            if (m.chroma_dc[c][i]) *chroma = std::max(*chroma, 1);
            for (int k = 1; k < 16; k++)
                if (m.chroma_ac[c][i][k]) *chroma = 2;
        }
}

// What later macroblocks of the same picture see of a decoded one.
struct CodedState {
    bool present = false;
    // When false, neighbours take every mode of this macroblock as DC.
    bool intra_nxn = false;
    // These feed nC: the counts put_residual returned, 0 for uncoded or skipped blocks, 16
    // throughout for PCM.
    int counts[16] = {};        // by 4x4 block index
    int chroma_counts[2][4] = {};
    int modes[16] = {};         // Intra4x4PredMode (Intra8x8: the block's 8x8 mode)
};

// Writes macroblock layers in CAVLC for one grid, a picture or one field of MBAFF field pairs.
// Each field has its own writer, so neighbours are looked up within the same parity. Calls must
// follow raster order within the grid, and mb_skip_run and the pair's field flag are left to
// write_slice.
class CodedWriter {
public:
    CodedWriter(const PaffSequence &q, int rows, bool field_scans)
        : q_(q), width_(q.mb_width), state_((size_t)q.mb_width * rows), field_(field_scans) {}

    // qp: the quantiser of the macroblock before in decoding order (updated).
    void put(H264Bits &b, int index, const PaffCoded &m, int slice_type, const int *ref_range, int slice_qp, int *qp) {
        const int x = index % width_, y = index / width_;
        CodedState &st = state_[(size_t)index];
        st = CodedState{};
        // A null neighbour means the edge of the grid. The grid is one slice, so nothing else
        // makes a neighbour unavailable.
        const CodedState *left = x > 0 ? &state_[(size_t)index - 1] : nullptr;
        const CodedState *top = y > 0 ? &state_[(size_t)index - width_] : nullptr;
        // Intra types are numbered after the inter types of the slice: 5 of them in P, 23 in B,
        // none in I. PCM is thus 30 in a P slice.
        const int intra_offset = slice_type == 0 ? 5 : slice_type == 1 ? 23 : 0;
        const uint8_t *scan4 = field_ ? paff_field4 : paff_zigzag4;
        const uint8_t *scan8 = field_ ? paff_field8 : paff_zigzag8;
        const bool inter = m.type == PaffCodedType::Inter || m.type == PaffCodedType::Direct;
        st.present = true;
        for (int i = 0; i < 16; i++) st.modes[i] = 2;
        // The state was reset first, so a skipped macroblock shows later ones zero counts and DC
        // modes, never old contents.
        if (m.type == PaffCodedType::Skip) return;  // counted in mb_skip_run by the caller
        if (m.type == PaffCodedType::Pcm) {
            // After the type, zero bits fill up to a byte boundary, because the raw samples start
            // aligned.
            b.ue((uint32_t)(25 + intra_offset));
            while (b.bit_count() % 8) b.value(1, 0);
            for (int i = 0; i < 384; i++) b.value(8, m.samples[i]);
            // Later blocks must see PCM as full, although no coefficient is coded here.
            for (int i = 0; i < 16; i++) st.counts[i] = 16;
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < 4; i++) st.chroma_counts[c][i] = 16;
            for (int i = 0; i < 16; i++) st.modes[i] = 2;
            return;
        }
        const bool i16 = m.type == PaffCodedType::Intra16x16;
        const bool nxn = m.type == PaffCodedType::Intra4x4 || m.type == PaffCodedType::Intra8x8;
        const bool t8 = m.type == PaffCodedType::Intra8x8 || (inter && m.transform8x8);
        int luma_cbp, chroma_cbp;
        coded_patterns(m, i16, t8, &luma_cbp, &chroma_cbp);
        const int cbp = luma_cbp | chroma_cbp << 4;
        for (int i = 0; i < 16; i++) st.modes[i] = 2;
        if (i16) {
            b.ue((uint32_t)(intra_offset + 1 + m.intra16_mode + 4 * chroma_cbp + (luma_cbp ? 12 : 0)));
            b.ue((uint32_t)m.chroma_mode);
        } else if (nxn) {
            st.intra_nxn = true;
            b.ue((uint32_t)intra_offset);
            if (q_.high) b.value(1, t8 ? 1u : 0u);
            // With 8x8 blocks one mode covers four 4x4 indices, so the loop visits 0, 4, 8 and 12.
            const int step = t8 ? 4 : 1;
            for (int blk = 0; blk < 16; blk += step) {
                const int mode = t8 ? m.modes[blk / 4] : m.modes[blk];
                const int bx = block_x(blk), by = block_y(blk);
                int a = -1, bm = -1;  // -1: not available
                // Inside the macroblock the neighbour is a block handled earlier in this loop; at
                // the left edge it is column 3 of the left macroblock, which counts as DC unless
                // it has 4x4 or 8x8 modes.
                if (bx > 0)
                    a = st.modes[block_at(bx - 1, by)];
                else if (left)
                    a = left->intra_nxn ? left->modes[block_at(3, by)] : 2;
                if (by > 0)
                    bm = st.modes[block_at(bx, by - 1)];
                else if (top)
                    bm = top->intra_nxn ? top->modes[block_at(bx, 3)] : 2;
                // A single missing neighbour is enough to predict DC, whatever the other one
                // holds.
                const int predicted = a < 0 || bm < 0 ? 2 : std::min(a, bm);
                if (mode == predicted) {
                    b.value(1, 1);
                } else {
                    b.value(1, 0);
                    // The predicted mode is already ruled out, so modes above it move down by one
                    // and eight values fit three bits: predicted 2 sends mode 5 as 4 and mode 1 as
                    // 1.
                    b.value(3, (uint32_t)(mode < predicted ? mode : mode - 1));
                }
                // Stored for all four 4x4 blocks of an 8x8 one, so later lookups need not know the
                // block size.
                for (int k = 0; k < step; k++) st.modes[blk + k] = mode;
            }
            b.ue((uint32_t)m.chroma_mode);
        } else if (m.type == PaffCodedType::Direct) {
            b.ue(0);  // B_Direct_16x16
        } else if (slice_type == 0 && m.partition) {
            // Vectors per sub-macroblock type: 8x8 has one, 8x4 and 4x8 two, 4x4 four.
            static constexpr int sub_parts[4] = {1, 2, 2, 4};
            const int parts = m.partition == 3 ? 4 : 2;
            b.ue((uint32_t)m.partition);  // P_L0_L0_16x8, P_L0_L0_8x16, P_8x8
            if (m.partition == 3)
                for (int k = 0; k < 4; k++) b.ue((uint32_t)m.sub[k]);
            // The syntax wants all reference indices before the first vector, hence separate
            // loops. Vectors sit four slots apart per part, so a 16x8 macroblock uses part_mvd
            // entries 0 and 4.
            for (int k = 0; k < parts; k++) paff_put_te(b, ref_range[0], m.part_ref[k]);
            for (int k = 0; k < parts; k++)
                for (int j = 0; j < (m.partition == 3 ? sub_parts[m.sub[k]] : 1); j++)
                    b.se(m.part_mvd[4 * k + j][0]).se(m.part_mvd[4 * k + j][1]);
        } else {
            // The bits of lists (1 for list 0, 2 for list 1) equal the B type numbers: 1, 2, and 3
            // for both. A P slice sends 0.
            b.ue(slice_type == 1 ? (uint32_t)m.lists : 0u);  // P_L0_16x16, B_L0/L1/Bi_16x16
            if (m.lists & 1) paff_put_te(b, ref_range[0], m.ref);
            if (m.lists & 2) paff_put_te(b, ref_range[1], m.ref1);
            if (m.lists & 1) b.se(m.mvd[0]).se(m.mvd[1]);
            if (m.lists & 2) b.se(m.mvd1[0]).se(m.mvd1[1]);
        }
        if (!i16) {
            // The tables map code number to pattern, so the loop searches for the inverse.
            // Patterns run up to 15 | 2 << 4 = 47.
            const uint8_t *map = nxn ? h264_intra_coded_block_patterns : h264_inter_coded_block_patterns;
            int code = 0;
            while (map[code] != cbp) code++;
            b.ue((uint32_t)code);
            // The 8x8 transform may not cross motion partitions, so with any sub-macroblock type
            // but 8x8 the flag is not sent.
            const bool small_parts = m.partition == 3 && (m.sub[0] || m.sub[1] || m.sub[2] || m.sub[3]);
            if (luma_cbp && q_.high && inter && !small_parts) b.value(1, t8 ? 1u : 0u);
        }
        // The difference is coded only with a residual or for Intra 16x16. Otherwise qp must stay
        // as it is, since the decoder never learns this macroblock's offset. With slice_qp 32,
        // offsets 3 then -4 send 3 and -7.
        if (cbp || i16) {
            b.se(slice_qp + m.qp_offset - *qp);
            *qp = slice_qp + m.qp_offset;
        }
        // nC of a luma block from its neighbours' counts.
        auto luma_nc = [&](int blk) {
            const int bx = block_x(blk), by = block_y(blk);
            // Here -1 means no such neighbour, which differs from a neighbour with 0 coefficients.
            int na = -1, nb = -1;
            if (bx > 0)
                na = st.counts[block_at(bx - 1, by)];
            else if (left)
                na = left->counts[block_at(3, by)];
            if (by > 0)
                nb = st.counts[block_at(bx, by - 1)];
            else if (top)
                nb = top->counts[block_at(bx, 3)];
            // Averages two counts, rounding up (3 and 4 give 4); a lone neighbour is taken as it
            // is, and none gives 0.
            return na >= 0 && nb >= 0 ? (na + nb + 1) >> 1 : na >= 0 ? na : nb >= 0 ? nb : 0;
        };
        int levels[16];
        if (i16) {
            // The DC block borrows the nC of block 0. Its own count is dropped, as later blocks
            // look at AC counts only.
            for (int i = 0; i < 16; i++) levels[i] = m.luma_dc[scan4[i]];
            put_residual(b, levels, 16, luma_nc(0));
        }
        for (int b8 = 0; b8 < 4; b8++) {
            // Blocks of an uncoded quarter send nothing and keep the count 0 from the reset.
            if (!(luma_cbp & (1 << b8))) continue;
            for (int k = 0; k < 4; k++) {
                const int blk = 4 * b8 + k;
                if (t8) {
                    // CAVLC has no 64-level block, so the 8x8 scan is dealt out over four blocks:
                    // k = 1 gets scan positions 1, 5, 9 up to 61.
                    for (int i = 0; i < 16; i++) levels[i] = m.luma8[b8][scan8[4 * i + k]];
                    st.counts[blk] = put_residual(b, levels, 16, luma_nc(blk));
                } else if (i16) {
                    // Starts at scan position 1 and has 15 levels, because the DC level went out
                    // with luma_dc.
                    for (int i = 0; i < 15; i++) levels[i] = m.luma[blk][scan4[i + 1]];
                    st.counts[blk] = put_residual(b, levels, 15, luma_nc(blk));
                } else {
                    for (int i = 0; i < 16; i++) levels[i] = m.luma[blk][scan4[i]];
                    st.counts[blk] = put_residual(b, levels, 16, luma_nc(blk));
                }
            }
        }
        if (chroma_cbp)
            for (int c = 0; c < 2; c++) {
                for (int i = 0; i < 4; i++) levels[i] = m.chroma_dc[c][i];
                put_residual(b, levels, 4, -1);
            }
        if (chroma_cbp == 2)
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < 4; i++) {
                    // The four chroma blocks form a 2x2 square: i - 1 is to the left and i - 2
                    // above. Across the border the neighbour is the far side, i + 1 of the left
                    // macroblock or i + 2 of the upper one.
                    const int cx = i & 1, cy = i >> 1;
                    int na = -1, nb = -1;
                    if (cx > 0)
                        na = st.chroma_counts[c][i - 1];
                    else if (left)
                        na = left->chroma_counts[c][i + 1];
                    if (cy > 0)
                        nb = st.chroma_counts[c][i - 2];
                    else if (top)
                        nb = top->chroma_counts[c][i + 2];
                    const int nc = na >= 0 && nb >= 0 ? (na + nb + 1) >> 1 : na >= 0 ? na : nb >= 0 ? nb : 0;
                    for (int k = 0; k < 15; k++) levels[k] = m.chroma_ac[c][i][scan4[k + 1]];
                    st.chroma_counts[c][i] = put_residual(b, levels, 15, nc);
                }
    }

private:
    // Held by reference, so the sequence must outlive the writer.
    const PaffSequence &q_;
    int width_;
    std::vector<CodedState> state_;
    bool field_;
};


// The same macroblocks under CABAC: the context of every bin from the
// neighbours the writer keeps.
struct CabacState {
    bool present = false, intra = false, pcm = false, nxn = false, i16 = false, t8 = false, direct = false;
    bool skip = false;
    int cbp = 0, chroma_mode = 0, lists = 0;
    int ref[2] = {0, 0};
    // Stays zero for intra, skipped and direct macroblocks, so they add nothing to a neighbour's
    // context sum.
    int mvd[2][2] = {};
    bool dc_coded = false;
    // Records actual nonzero levels, not the pattern bit: a 4x4 block in a coded quarter may still
    // be empty.
    bool coded[16] = {};           // luma 4x4 (or the 8x8 holding it)
    bool chroma_dc_coded[2] = {};
    bool chroma_coded[2][4] = {};
};

// CABAC counterpart of CodedWriter, with the same grid and order rules. The context states come in
// through st8 and belong to the slice, so the two writers of field pairs adapt one common set;
// each CabacState only helps choose which context a bin uses.
class CabacCodedWriter {
public:
    CabacCodedWriter(const PaffSequence &q, int rows, bool field_scans)
        : q_(q), width_(q.mb_width), state_((size_t)q.mb_width * rows), field_(field_scans) {}

    // qp / qp_coded: quantiser and "mb_qp_delta != 0" of the macroblock
    // before in decoding order. mbaff_field: the pair's field flag is coded
    // (field_flag) before this top macroblock, with this many field pairs beside it.
    void put(TestCabacEncoder &e, uint8_t *st8, int index, const PaffCoded &m, int slice_type, const int *ref_range,
             int slice_qp, int *qp, bool *qp_coded, int mbaff_field, int field_flag) {
        const int x = index % width_, y = index / width_;
        CabacState &c = state_[(size_t)index];
        c = CabacState{};
        const CabacState *A = x > 0 ? &state_[(size_t)index - 1] : nullptr;
        const CabacState *B = y > 0 ? &state_[(size_t)index - width_] : nullptr;
        const uint8_t *scan4 = field_ ? paff_field4 : paff_zigzag4;
        const uint8_t *scan8 = field_ ? paff_field8 : paff_zigzag8;
        // Contexts are named by their index in the whole state array; coding a bin adapts that
        // state, so the order of bins must match the decoder's parsing.
        auto decision = [&](int ctx, int bin) { e.decision(&st8[ctx], bin); };
        const bool skip = m.type == PaffCodedType::Skip;
        // The context rises by one for each existing neighbour that is not skipped: between two
        // coded neighbours a P slice uses 11 + 2 = 13.
        if (slice_type != 2)
            decision((slice_type == 1 ? 24 : 11) + (A && !A->skip) + (B && !B->skip), skip ? 1 : 0);  // mb_skip_flag
        c.present = true;
        if (skip) {
            // Like a direct macroblock without residual to every later context.
            c.skip = c.direct = true;
            *qp_coded = false;
            return;
        }
        // A skipped macroblock has returned by now, so its pair's flag has to come with the other
        // one. Negative means no flag here.
        if (mbaff_field >= 0) decision(70 + mbaff_field, field_flag);
        const bool i16 = m.type == PaffCodedType::Intra16x16;
        const bool nxn = m.type == PaffCodedType::Intra4x4 || m.type == PaffCodedType::Intra8x8;
        const bool inter = m.type == PaffCodedType::Inter || m.type == PaffCodedType::Direct;
        const bool t8 = m.type == PaffCodedType::Intra8x8 || (inter && m.transform8x8);
        // PCM and Intra 16x16 count as intra too, since only Inter and Direct are inter at this
        // point.
        c.intra = !inter;
        c.direct = m.type == PaffCodedType::Direct;
        c.pcm = m.type == PaffCodedType::Pcm;
        c.nxn = nxn;
        c.i16 = i16;
        int luma_cbp, chroma_cbp;
        coded_patterns(m, i16, t8, &luma_cbp, &chroma_cbp);
        // mb_type
        const bool inter_slice = slice_type != 2;
        // Skipped neighbours are marked direct as well, so neither kind raises this context.
        const int b_inc = (A && !A->direct) + (B && !B->direct);
        if (c.intra) {
            int base = 3;
            if (slice_type == 0) {
                decision(14, 1);
                base = 17;
            } else if (slice_type == 1) {
                // The intra prefix 111101.
                decision(27 + b_inc, 1);
                decision(30, 1);
                decision(31, 1);
                decision(32, 1);
                decision(32, 0);
                decision(32, 1);
                base = 32;
            }
            const int inc0 = inter_slice ? 0 : (A && !A->nxn) + (B && !B->nxn);
            decision(base + inc0, nxn ? 0 : 1);
            if (!nxn) {
                // The terminate bin tells PCM, 1, from Intra 16x16, 0, and on PCM the raw samples
                // can follow.
                e.terminate(c.pcm ? 1 : 0);
                if (c.pcm) {
                    e.raw_bytes(std::vector<uint8_t>(m.samples, m.samples + 384));
                    // Luma 15 and chroma 2, so that PCM looks fully coded to its neighbours,
                    // together with the flags set below.
                    c.cbp = 0x2f;
                    c.dc_coded = true;
                    for (bool &f : c.coded) f = true;
                    for (int k = 0; k < 2; k++) {
                        c.chroma_dc_coded[k] = true;
                        for (bool &f : c.chroma_coded[k]) f = true;
                    }
                    *qp_coded = false;  // the quantiser stays the one before
                    return;
                }
                const int s1 = inter_slice ? 1 : 3, s2 = inter_slice ? 2 : 4;
                decision(base + s1, luma_cbp ? 1 : 0);
                decision(base + s2, chroma_cbp ? 1 : 0);
                if (chroma_cbp) decision(base + (inter_slice ? 2 : 5), chroma_cbp == 2 ? 1 : 0);
                decision(base + (inter_slice ? 3 : 6), m.intra16_mode >> 1);
                decision(base + (inter_slice ? 3 : 7), m.intra16_mode & 1);
            }
        } else if (slice_type == 1) {
            // The bins are 0 for direct, 100 for list 0, 101 for list 1 and 110000 for both lists.
            decision(27 + b_inc, c.direct ? 0 : 1);
            if (!c.direct) {
                // The third bin's context follows the second: 27 + 4 after a 1, 27 + 5 after a 0.
                decision(30, m.lists == 3);
                if (m.lists == 3) {
                    decision(31, 0);
                    for (int k = 0; k < 3; k++) decision(32, 0);
                } else {
                    decision(32, m.lists == 2);
                }
            }
        } else {
            // The three zero bins spell P_L0_16x16.
            decision(14, 0);
            decision(15, 0);
            decision(16, 0);
        }
        if (nxn) {
            if (q_.high) {
                // For intra the flag comes before the modes, which depend on it; for inter it
                // comes after the pattern, further down.
                decision(399 + (A && A->t8) + (B && B->t8), t8 ? 1 : 0);
                c.t8 = t8;
            }
            // Modes as the CAVLC writer derives them.
            int modes[16];
            const int step = t8 ? 4 : 1;
            for (int blk = 0; blk < 16; blk += step) {
                const int mode = t8 ? m.modes[blk / 4] : m.modes[blk];
                const int bx = block_x(blk), by = block_y(blk);
                int a = -1, bm = -1;
                if (bx > 0)
                    a = modes[block_at(bx - 1, by)];
                else if (A)
                    a = A->nxn ? A_modes(index - 1)[block_at(3, by)] : 2;
                if (by > 0)
                    bm = modes[block_at(bx, by - 1)];
                else if (B)
                    bm = B->nxn ? A_modes(index - width_)[block_at(bx, 3)] : 2;
                const int predicted = a < 0 || bm < 0 ? 2 : std::min(a, bm);
                if (mode == predicted) {
                    decision(68, 1);
                } else {
                    decision(68, 0);
                    const int rem = mode < predicted ? mode : mode - 1;
                    // The remaining mode goes out lowest bit first, unlike the fixed three-bit
                    // field of CAVLC.
                    for (int k = 0; k < 3; k++) decision(69, (rem >> k) & 1);
                }
                for (int k = 0; k < step; k++) modes[blk + k] = mode;
            }
            // Kept per macroblock for later neighbours. Other types leave the entry alone, as
            // readers check nxn before using it.
            modes_[(size_t)index].assign(modes, modes + 16);
        }
        if (c.intra) {
            // Only an intra neighbour that is not PCM and has a nonzero chroma mode raises the
            // context.
            auto cond = [](const CabacState *n) { return n && n->intra && !n->pcm && n->chroma_mode != 0; };
            const int v = m.chroma_mode;
            decision(64 + cond(A) + cond(B), v > 0);
            // Truncated unary with a maximum of 3: mode 2 is 1, 1, 0, while mode 3 is 1, 1, 1 with
            // no closing zero.
            for (int k = 1; k < 3 && k <= v; k++) decision(67, v > k);
            c.chroma_mode = v;
        } else if (!c.direct) {
            // Direct macroblocks keep lists at 0 and send neither indices nor vectors.
            c.lists = m.lists;
            const int refs[2] = {m.ref, m.ref1};
            const int *mvds[2] = {m.mvd, m.mvd1};
            for (int l = 0; l < 2; l++) {
                // With one reference in the list the index can only be 0 and is not coded.
                if (!(m.lists & (1 << l)) || ref_range[l] <= 0) continue;
                // A neighbour counts when it uses this list with an index above 0; skipped ones
                // drop out through direct.
                auto cond = [l](const CabacState *n) { return n && !n->intra && !n->direct && (n->lists >> l & 1) && n->ref[l] > 0; };
                const int inc = cond(A) + 2 * cond(B);
                // Unary: index 2 sends 1, 1, 0 under contexts 54 + inc, 58 and 59.
                for (int k = 0; k <= refs[l]; k++) decision(k == 0 ? 54 + inc : k == 1 ? 58 : 59, k < refs[l]);
            }
            for (int l = 0; l < 2; l++) {
                if (!(m.lists & (1 << l))) continue;
                c.ref[l] = refs[l];
                for (int comp = 0; comp < 2; comp++) {
                    const int base = comp ? 47 : 40;
                    // Uses the coded differences of the neighbours, not their vectors; large ones
                    // beside this block make a large one here likelier, which the three context
                    // ranges reflect.
                    const int sum = (A ? std::abs(A->mvd[l][comp]) : 0) + (B ? std::abs(B->mvd[l][comp]) : 0);
                    const int v = mvds[l][comp], magnitude = std::abs(v);
                    static constexpr int prefix_ctx[8] = {3, 4, 5, 6, 6, 6, 6, 6};
                    decision(base + (sum < 3 ? 0 : sum <= 32 ? 1 : 2), magnitude > 0);
                    if (magnitude > 0) {
                        // Up to 9 the magnitude is unary in adaptive contexts: 2 sends 1, 1, 0.
                        // From 9 on it sends nine ones and leaves the rest to bypass bins.
                        const int prefix = std::min(magnitude, 9);
                        for (int k = 1; k < 9 && k <= prefix; k++) decision(base + prefix_ctx[k - 1], magnitude > k ? 1 : 0);
                        if (magnitude >= 9) {
                            // Exponential Golomb of order 3 for the rest. Magnitude 20 leaves 11:
                            // a 1 takes off 8 and moves k to 4, a 0 ends the prefix, then 3
                            // follows in four bits as 0011.
                            int rest = magnitude - 9, k = 3;
                            while (rest >= (1 << k)) {
                                e.bypass(1);
                                rest -= 1 << k;
                                k++;
                            }
                            e.bypass(0);
                            while (k--) e.bypass((rest >> k) & 1);
                        }
                        // The sign comes last and only for nonzero values.
                        e.bypass(v < 0);
                    }
                    c.mvd[l][comp] = v;
                }
            }
        }
        // The Intra 16x16 type already carried the pattern, so nothing is sent for it here.
        if (!i16) {
            for (int b8 = 0; b8 < 4; b8++) {
                const int bx = b8 & 1, by = b8 >> 1;
                auto cond = [&](const CabacState *n, int nb8, bool inside) {
                    // Contexts count uncoded neighbours, the reverse of most others: a clear bit
                    // gives 1, while a missing or PCM neighbour gives 0. Quarters inside the
                    // macroblock are read from its own pattern, whose earlier bits the decoder has
                    // by then.
                    if (inside) return ((luma_cbp >> nb8) & 1) ? 0 : 1;
                    if (!n || n->pcm) return 0;
                    return ((n->cbp >> nb8) & 1) ? 0 : 1;
                };
                // The left neighbour's quarter is on its right side, b8 + 1; the upper neighbour's
                // is in its lower half, b8 + 2.
                const int a = bx ? cond(nullptr, b8 - 1, true) : cond(A, b8 + 1, false);
                const int bb = by ? cond(nullptr, b8 - 2, true) : cond(B, b8 + 2, false);
                decision(73 + a + 2 * bb, (luma_cbp >> b8) & 1);
            }
            auto cond0 = [](const CabacState *n) { return n && (n->pcm || (n->cbp >> 4) != 0); };
            auto cond1 = [](const CabacState *n) { return n && (n->pcm || (n->cbp >> 4) == 2); };
            // The first bin says whether chroma has levels, the second whether AC is among them;
            // each looks for the same property in the neighbours.
            decision(77 + cond0(A) + 2 * cond0(B), chroma_cbp ? 1 : 0);
            if (chroma_cbp) decision(81 + cond1(A) + 2 * cond1(B), chroma_cbp == 2 ? 1 : 0);
            if (luma_cbp && q_.high && inter) {
                decision(399 + (A && A->t8) + (B && B->t8), t8 ? 1 : 0);
                c.t8 = t8;
            }
        }
        // Needed by later neighbours and by the residual flags, for Intra 16x16 as well.
        c.cbp = luma_cbp | chroma_cbp << 4;
        if (c.cbp || i16) {
            const int delta = slice_qp + m.qp_offset - *qp;
            // Positive differences become odd numbers and the rest even: 3 maps to 5 and -7 to 14,
            // then sent in unary.
            const int mapped = delta > 0 ? 2 * delta - 1 : -2 * delta;
            for (int k = 0; k <= mapped; k++) decision(k == 0 ? 60 + (*qp_coded ? 1 : 0) : k == 1 ? 62 : 63, k < mapped);
            *qp = slice_qp + m.qp_offset;
            *qp_coded = delta != 0;
        } else {
            *qp_coded = false;
        }
        // coded_block_flag conditions.
        auto luma_flag = [&](int blk) {
            // (a, b) for luma block blk.
            const int bx = block_x(blk), by = block_y(blk);
            // What a neighbour says about its block: a missing one counts as coded for intra and
            // uncoded for inter, PCM as coded, and a block in an uncoded quarter as uncoded.
            auto of = [&](const CabacState *n, int nblk) -> int {
                if (!n) return c.intra ? 1 : 0;
                if (n->pcm) return 1;
                if (!((n->cbp >> (nblk >> 2)) & 1)) return 0;
                return n->coded[nblk] ? 1 : 0;
            };
            const int a = bx ? (c.coded[block_at(bx - 1, by)] && ((luma_cbp >> (block_at(bx - 1, by) >> 2)) & 1))
                             : of(A, block_at(3, by));
            const int b = by ? (c.coded[block_at(bx, by - 1)] && ((luma_cbp >> (block_at(bx, by - 1) >> 2)) & 1))
                             : of(B, block_at(bx, 3));
            return std::pair<int, int>(a, b);
        };
        std::vector<int> levels;
        if (i16) {
            // The DC flag compares only with other Intra 16x16 macroblocks or PCM. Missing
            // neighbours give 1 outright, since this macroblock is always intra.
            auto of = [&](const CabacState *n) -> int {
                if (!n) return 1;
                if (n->pcm) return 1;
                return n->i16 && n->dc_coded ? 1 : 0;
            };
            levels.assign(16, 0);
            for (int i = 0; i < 16; i++) levels[(size_t)i] = m.luma_dc[scan4[i]];
            // The number before the levels is the block category: 0 for 16x16 DC, 1 for 16x16 AC,
            // 2 for 4x4 luma, 3 for chroma DC, 4 for chroma AC, 5 for 8x8 luma.
            encode_test_cabac_residual(&e, st8, 0, levels, of(A), of(B), field_);
            for (int v : levels) c.dc_coded = c.dc_coded || v;
        }
        for (int b8 = 0; b8 < 4; b8++) {
            if (!((luma_cbp >> b8) & 1)) continue;
            if (t8) {
                levels.assign(64, 0);
                for (int i = 0; i < 64; i++) levels[(size_t)i] = m.luma8[b8][scan8[i]];
                // An 8x8 block is announced by its pattern bit alone, so no neighbour conditions
                // are worked out. All four 4x4 entries are then marked coded for later neighbours.
                encode_test_cabac_residual(&e, st8, 5, levels, 0, 0, field_);
                for (int k = 0; k < 4; k++) c.coded[4 * b8 + k] = true;
                continue;
            }
            for (int k = 0; k < 4; k++) {
                const int blk = 4 * b8 + k;
                const auto [a, b] = luma_flag(blk);
                if (i16) {
                    levels.assign(15, 0);
                    for (int i = 0; i < 15; i++) levels[(size_t)i] = m.luma[blk][scan4[i + 1]];
                    encode_test_cabac_residual(&e, st8, 1, levels, a, b, field_);
                } else {
                    levels.assign(16, 0);
                    for (int i = 0; i < 16; i++) levels[(size_t)i] = m.luma[blk][scan4[i]];
                    encode_test_cabac_residual(&e, st8, 2, levels, a, b, field_);
                }
                // Set after the block is written, so the next blocks of this macroblock can use it
                // as their left or upper neighbour.
                for (int v : levels) c.coded[blk] = c.coded[blk] || v;
            }
        }
        if (chroma_cbp) {
            for (int k = 0; k < 2; k++) {
                // Checked per component: Cb looks at the neighbours' Cb and Cr at their Cr.
                auto of = [&](const CabacState *n) -> int {
                    if (!n) return c.intra ? 1 : 0;
                    if (n->pcm) return 1;
                    return (n->cbp >> 4) && n->chroma_dc_coded[k] ? 1 : 0;
                };
                levels.assign(m.chroma_dc[k], m.chroma_dc[k] + 4);
                encode_test_cabac_residual(&e, st8, 3, levels, of(A), of(B), field_);
                for (int v : levels) c.chroma_dc_coded[k] = c.chroma_dc_coded[k] || v;
            }
        }
        if (chroma_cbp == 2) {
            for (int k = 0; k < 2; k++)
                for (int i = 0; i < 4; i++) {
                    auto of = [&](const CabacState *n, int ni) -> int {
                        if (!n) return c.intra ? 1 : 0;
                        if (n->pcm) return 1;
                        return (n->cbp >> 4) == 2 && n->chroma_coded[k][ni] ? 1 : 0;
                    };
                    const int a = (i & 1) ? c.chroma_coded[k][i - 1] : of(A, i + 1);
                    const int b = (i >> 1) ? c.chroma_coded[k][i - 2] : of(B, i + 2);
                    levels.assign(15, 0);
                    for (int n = 0; n < 15; n++) levels[(size_t)n] = m.chroma_ac[k][i][scan4[n + 1]];
                    encode_test_cabac_residual(&e, st8, 4, levels, a, b, field_);
                    for (int v : levels) c.chroma_coded[k][i] = c.chroma_coded[k][i] || v;
                }
        }
    }

private:
    const std::vector<int> &A_modes(int index) { return modes_[(size_t)index]; }

    const PaffSequence &q_;
    int width_;
    std::vector<CabacState> state_;
    // Must be declared after state_, whose size it uses: members are initialised in order of
    // declaration.
    std::vector<std::vector<int>> modes_ = std::vector<std::vector<int>>(state_.size(), std::vector<int>(16, 2));
    bool field_;
};


}  // namespace

namespace {

// One slice of macroblocks in the order given: (writer, grid index) per
// macroblock, the field flag before the top macroblock of each MBAFF pair
// (-1: no pairs, else 0 frame pairs, 1 field pairs).
struct Placed {
    // The index counts within that writer's grid, so with field pairs the same index occurs once
    // per writer.
    int writer, index;
    const PaffCoded *m;
};

// The header comes first, then the macroblocks in the given order with one running quantiser, and
// last the packing as a NAL unit. Under CABAC the header bits in b and the arithmetic coded bytes
// in e are built apart and joined at the end.
template <class Writer>
std::vector<uint8_t> write_slice(const PaffSequence &q, const PaffPicture &p, std::vector<Writer> &writers,
                                 const std::vector<Placed> &order, int pairs, const int *ref_range) {
    H264Bits b;
    paff_put_slice_header(b, q, p, 0);
    // The base all offsets refer to: a delta of 6 gives 32.
    const int slice_qp = 26 + p.slice_qp_delta;
    int qp = slice_qp;
    bool qp_coded = false;
    TestCabacEncoder e;
    uint8_t states[H264_CABAC_STATES];
    if (q.cabac)
        init_h264_cabac_states(states, p.type == 2 ? PictureType::Intra : p.type == 1 ? PictureType::Bidirectional
                                                                                      : PictureType::Predicted,
                               p.cabac_init_idc, slice_qp);
    int skip_run = 0;
    bool top_skipped = false;
    for (size_t n = 0; n < order.size(); n++) {
        const Placed &o = order[n];
        const bool top_of_pair = pairs >= 0 && n % 2 == 0;
        const bool skip = o.m->type == PaffCodedType::Skip;
        // The pair's field flag comes with its top macroblock, or with the
        // bottom one when the top one is skipped (both skipped: none).
        const bool field_flag = pairs >= 0 && (top_of_pair || top_skipped);
        // The two put functions take different arguments, so the branch for the other writer must
        // be discarded at compile time.
        if constexpr (std::is_same_v<Writer, CabacCodedWriter>) {
            // Two entries make a pair, so n / 2 is its raster address. Since all pairs in a frame
            // are of one kind, every left or upper pair is a field pair when this one is: at width
            // 3, n = 8 is pair 4 at (1, 1), giving 2.
            const int x = (int)n / 2 % q.mb_width, y = (int)n / 2 / q.mb_width;
            const int field_inc = pairs > 0 ? (x > 0) + (y > 0) : 0;
            writers[(size_t)o.writer].put(e, states, o.index, *o.m, p.type, ref_range, slice_qp, &qp, &qp_coded,
                                          field_flag ? field_inc : -1, pairs);
            // end_of_slice_flag follows each macroblock, in MBAFF frames each pair.
            if (pairs < 0 || n % 2 == 1) e.terminate(n + 1 == order.size());
        } else {
            if (skip) {
                skip_run++;
            } else {
                // Sent before each coded macroblock of P and B slices, also when the run is 0.
                if (p.type != 2) b.ue((uint32_t)skip_run);  // mb_skip_run
                skip_run = 0;
                if (field_flag) b.value(1, (uint32_t)pairs);  // mb_field_decoding_flag
            }
            // Called for skipped macroblocks too: it writes no bits but sets the state that later
            // neighbours read.
            writers[(size_t)o.writer].put(b, o.index, *o.m, p.type, ref_range, slice_qp, &qp);
        }
        top_skipped = top_of_pair && skip;
    }
    // Skips at the end of the slice have no coded macroblock to carry their run, so it goes out
    // alone.
    if (skip_run) b.ue((uint32_t)skip_run);
    std::vector<uint8_t> out;
    // The importance sits above the five type bits, where 5 is an IDR slice and 1 any other:
    // nal_ref_idc 1 with idr set gives 0x25.
    const uint8_t header = (uint8_t)((p.nal_ref_idc << 5) | (p.idr ? 5 : 1));
    if (q.cabac) {
        while (b.bit_count() % 8) b.value(1, 1);  // cabac_alignment_one_bit
        std::vector<uint8_t> payload = b.bytes();
        payload.insert(payload.end(), e.bytes().begin(), e.bytes().end());
        h264_append_unit(header, payload, &out);
    } else {
        h264_append_unit(header, finish(b), &out);
    }
    return out;
}

// pairs is -1 for a picture without pairs, 0 for frame pairs and 1 for field pairs; second is read
// only in the last case and must then be as long as first. The grid must hold whole rows of
// q.mb_width.
template <class Writer>
std::vector<uint8_t> write_picture(const PaffSequence &q, const PaffPicture &p, const std::vector<PaffCoded> &first,
                                   const std::vector<PaffCoded> *second, int pairs, bool field_scans) {
    const int rows = (int)first.size() / q.mb_width;
    std::vector<Writer> writers;
    std::vector<Placed> order;
    const int refs[2] = {active(q, p, 0), active(q, p, 1)};
    // These are the highest indices, not the counts, as the index coding wants.
    int ref_range[2] = {refs[0] - 1, refs[1] - 1};
    if (pairs < 0) {
        writers.emplace_back(q, rows, field_scans);
        for (size_t i = 0; i < first.size(); i++) order.push_back({0, (int)i, &first[i]});
    } else if (pairs == 1) {
        // Field pairs: the two fields' grids, field references.
        writers.emplace_back(q, rows, true);
        writers.emplace_back(q, rows, true);
        for (size_t i = 0; i < first.size(); i++) {
            order.push_back({0, (int)i, &first[i]});
            order.push_back({1, (int)i, &(*second)[i]});
        }
        // Field macroblocks address single fields, two per reference frame: 2 frames allow indices
        // 0 to 3.
        ref_range[0] = 2 * refs[0] - 1;
        ref_range[1] = 2 * refs[1] - 1;
    } else {
        // Frame pairs: one grid of the frame, rows 2r and 2r + 1 a pair.
        writers.emplace_back(q, rows, false);
        // The number of rows must be even. At width 3, pair row 1, x = 2 and k = 1 give index 2 +
        // 3 * 3 = 11.
        for (int pr = 0; pr < rows / 2; pr++)
            for (int x = 0; x < q.mb_width; x++)
                for (int k = 0; k < 2; k++) {
                    const int i = x + q.mb_width * (2 * pr + k);
                    order.push_back({0, i, &first[(size_t)i]});
                }
    }
    return write_slice(q, p, writers, order, pairs, ref_range);
}

}  // namespace

// Codes the grid in plain raster order with no pairing; field_scans chooses the coefficient scan,
// which has to suit the picture's structure.
std::vector<uint8_t> paff_coded_picture(const PaffSequence &q, const PaffPicture &p,
                                        const std::vector<PaffCoded> &macroblocks, bool field_scans) {
    return q.cabac ? write_picture<CabacCodedWriter>(q, p, macroblocks, nullptr, -1, field_scans)
                   : write_picture<CodedWriter>(q, p, macroblocks, nullptr, -1, field_scans);
}

// Both grids have the same size, one per field, and the macroblocks at equal indices form a pair,
// top first.
std::vector<uint8_t> paff_coded_field_pairs(const PaffSequence &q, const PaffPicture &p,
                                            const std::vector<PaffCoded> &top, const std::vector<PaffCoded> &bottom) {
    return q.cabac ? write_picture<CabacCodedWriter>(q, p, top, &bottom, 1, true)
                   : write_picture<CodedWriter>(q, p, top, &bottom, 1, true);
}

// Takes the whole frame in raster order, so twice the rows of one field, and uses the frame scans.
std::vector<uint8_t> paff_coded_frame_pairs(const PaffSequence &q, const PaffPicture &p,
                                            const std::vector<PaffCoded> &macroblocks) {
    return q.cabac ? write_picture<CabacCodedWriter>(q, p, macroblocks, nullptr, 0, false)
                   : write_picture<CodedWriter>(q, p, macroblocks, nullptr, 0, false);
}

namespace {

// A linear congruential generator on 32-bit unsigned values, so a seed gives the same stream
// everywhere. Each draw shifts all later ones: adding or removing a call changes the macroblocks
// that follow.
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed * 2654435761u + 12345) {}
    int below(int n) {
        state_ = state_ * 1664525u + 1013904223u;
        // Drops the low eight bits, which have short periods in a generator of this kind. n must
        // be positive.
        return (int)((state_ >> 8) % (uint32_t)n);
    }

private:
    uint32_t state_;
};

// Intra prediction modes a block may use with the neighbours it has.
int pick_mode(Random &r, int modes, bool top, bool left, bool top_left, int tried) {
    // 4x4 / 8x8 modes: 0 V, 1 H, 2 DC, 3 down-left, 4 down-right, 5 vertical-right,
    // 6 horizontal-down, 7 vertical-left, 8 horizontal-up.
    for (int k = 0; k < 9; k++) {
        // Starts at tried and wraps round, so successive counters spread over the modes. DC is
        // always allowed, so one is found: with no neighbours, 5 goes through 6, 7, 8, 0 and 1 to
        // 2. tried must not be negative.
        const int mode = (tried + k) % modes;
        // Modes 3 and 7 ask only for the row above, since missing samples above right are replaced
        // by the last one above.
        const bool ok = mode == 2 || ((mode == 0 || mode == 3 || mode == 7) && top) || ((mode == 1 || mode == 8) && left) ||
                        ((mode >= 4 && mode <= 6) && top && left && top_left);
        if (ok) return mode;
    }
    (void)r;
    return 2;
}

// Density is the chance in percent that a position gets a level; the others keep what they hold. A
// skip_first of 1 spares the DC position, whose level is coded elsewhere.
void fill_levels(Random &r, int16_t *levels, int count, int density, int skip_first = 0) {
    for (int i = skip_first; i < count; i++) {
        if (r.below(100) >= density) continue;
        const int kind = r.below(10);
        // Half the levels are 1 and the rest spread up to 229, so small codes and escapes both
        // occur.
        int v = kind < 5 ? 1 : kind < 8 ? 1 + r.below(4) : kind < 9 ? 5 + r.below(20) : 30 + r.below(200);
        levels[i] = (int16_t)(r.below(2) ? -v : v);
    }
}

}  // namespace

// Fills a raster grid with types chosen by position and contents drawn from the seed. max_ref is
// the highest index allowed, included, and must fit the picture's active references. Intra modes
// are restricted to those whose neighbours exist.
std::vector<PaffCoded> paff_random_macroblocks(int width, int rows, bool p_slice, bool high, int max_ref, uint32_t seed,
                                               bool motion_edges, bool partitions) {
    Random r(seed);
    std::vector<PaffCoded> out((size_t)(width * rows));
    if (p_slice && motion_edges) {
        // Inter macroblocks whose edges the loop filter weighs by their
        // vectors alone: vertical differences around the field limit, one
        // coded block each (top left, so most edges carry no levels).
        for (PaffCoded &m : out) {
            m.type = PaffCodedType::Inter;
            m.ref = r.below(max_ref + 1);
            m.mvd[0] = r.below(3) - 1;
            m.mvd[1] = r.below(7) - 3;
            m.luma[0][0] = (int16_t)(r.below(2) ? 3 : -2);
        }
        return out;
    }
    // Skipped macroblocks (never the first, see the writer).
    const auto skipped = [&](int i) { return p_slice && i > 0 && r.below(100) < 15; };
    // Runs on through the macroblocks and starts at the seed, so modes change from block to block
    // and from picture to picture.
    int counter = (int)seed;
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < width; x++) {
            PaffCoded &m = out[(size_t)(x + width * y)];
            const int i = x + width * y;
            const int choice = (i + (int)seed) % (p_slice ? 6 : 5);
            if (choice == 5 || (p_slice && choice == 4))
                m.type = PaffCodedType::Inter;
            else if (choice == 0)
                m.type = PaffCodedType::Intra4x4;
            else if (choice == 1)
                m.type = high ? PaffCodedType::Intra8x8 : PaffCodedType::Intra4x4;
            else if (choice == 2 || choice == 3)
                m.type = PaffCodedType::Intra16x16;
            else
                m.type = PaffCodedType::Intra4x4;
            if (i == 3 && !p_slice) m.type = PaffCodedType::Pcm;
            // Overrides the type chosen above, and leaves everything else at its defaults.
            if (skipped(i)) {
                m.type = PaffCodedType::Skip;
                continue;
            }
            const bool top = y > 0, left = x > 0, corner = x > 0 && y > 0;
            switch (m.type) {
            case PaffCodedType::Pcm:
                paff_fill_samples(m.samples, seed + (uint32_t)i);
                break;
            case PaffCodedType::Intra4x4:
                for (int blk = 0; blk < 16; blk++) {
                    const int bx = ((blk >> 2) & 1) * 2 + (blk & 1), by = (blk >> 3) * 2 + ((blk >> 1) & 1);
                    m.modes[blk] = (int8_t)pick_mode(r, 9, by > 0 || top, bx > 0 || left,
                                                     (bx > 0 || left) && (by > 0 || top), counter++);
                    // Every third block, shifted with the macroblock, has density 0, so coded and
                    // empty neighbours mix.
                    fill_levels(r, m.luma[blk], 16, (blk + i) % 3 ? 20 : 0);
                }
                break;
            case PaffCodedType::Intra8x8:
                for (int b8 = 0; b8 < 4; b8++) {
                    const int bx = b8 & 1, by = b8 >> 1;
                    m.modes[b8] = (int8_t)pick_mode(r, 9, by > 0 || top, bx > 0 || left,
                                                    (bx > 0 || left) && (by > 0 || top), counter++);
                    fill_levels(r, m.luma8[b8], 64, (b8 + i) % 3 ? 12 : 0);
                }
                break;
            case PaffCodedType::Intra16x16: {
                // Bit 1 asks for the row above and bit 2 for the left column. The search below
                // ends because DC needs neither.
                static constexpr int needs[4] = {1, 2, 0, 3};  // V top, H left, DC, plane all
                int mode = counter++ % 4;
                while (!(needs[mode] == 0 || (needs[mode] == 1 && top) || (needs[mode] == 2 && left) ||
                         (needs[mode] == 3 && corner)))
                    mode = (mode + 1) % 4;
                m.intra16_mode = mode;
                fill_levels(r, m.luma_dc, 16, 40);
                // Even macroblocks get DC levels alone, odd ones AC too, so both values of the
                // luma bit in the type appear.
                if (i % 2)
                    for (int blk = 0; blk < 16; blk++) fill_levels(r, m.luma[blk], 16, 15, 1);
                break;
            }
            case PaffCodedType::Direct:
            case PaffCodedType::Skip:
                break;
            case PaffCodedType::Inter:
                m.ref = r.below(max_ref + 1);
                m.mvd[0] = r.below(41) - 20;
                m.mvd[1] = r.below(33) - 16;
                if (partitions && i % 3) {
                    m.partition = 1 + r.below(3);
                    for (int k = 0; k < 4; k++) {
                        m.sub[k] = r.below(4);
                        m.part_ref[k] = r.below(max_ref + 1);
                    }
                    // All sixteen vectors are drawn whatever the partition uses, so the number of
                    // draws does not depend on it.
                    for (auto &v : m.part_mvd) {
                        v[0] = r.below(25) - 12;
                        v[1] = r.below(19) - 9;
                    }
                }
                // Kept off with 8x8 partitions, whose sub-macroblocks may be smaller than the
                // transform.
                m.transform8x8 = high && i % 2 && !(m.partition == 3);
                if (m.transform8x8)
                    for (int b8 = 0; b8 < 4; b8++) fill_levels(r, m.luma8[b8], 64, b8 == 2 ? 0 : 10);
                else
                    for (int blk = 0; blk < 16; blk++) fill_levels(r, m.luma[blk], 16, blk % 5 == 1 ? 0 : 15);
                break;
            }
            // Chroma modes exist for intra macroblocks only; skipped ones have left the loop
            // already.
            if (m.type != PaffCodedType::Pcm && m.type != PaffCodedType::Inter) {
                int mode = counter++ % 4;  // 0 DC, 1 H, 2 V, 3 plane
                while (!(mode == 0 || (mode == 1 && left) || (mode == 2 && top) || (mode == 3 && corner)))
                    mode = (mode + 1) % 4;
                m.chroma_mode = mode;
            }
            if (m.type != PaffCodedType::Pcm) {
                const int chroma = i % 3;  // none, DC only, DC and AC
                for (int c = 0; c < 2; c++)
                    for (int k = 0; k < 4; k++) {
                        if (chroma >= 1) fill_levels(r, &m.chroma_dc[c][k], 1, 60);
                        if (chroma == 2) fill_levels(r, m.chroma_ac[c][k], 16, 12, 1);
                    }
                // Varying quantisers; every such macroblock codes its
                // difference (a luma level in its first block), so its
                // quantiser is the same whatever order the writer takes.
                // (P pictures skip macroblocks, which keep the quantiser of the
                // one before in decoding order: there the quantiser stays.)
                m.qp_offset = p_slice ? 0 : i % 4 == 1 ? 3 : i % 4 == 2 ? -4 : 0;
                // Intra 16x16 needs no forced level, as the writers code its quantiser difference
                // even with an empty pattern.
                if (m.type == PaffCodedType::Intra8x8 || (m.type == PaffCodedType::Inter && m.transform8x8))
                    m.luma8[0][0] = m.luma8[0][0] ? m.luma8[0][0] : 2;
                else if (m.type != PaffCodedType::Intra16x16)
                    m.luma[0][0] = m.luma[0][0] ? m.luma[0][0] : -1;
            }
        }
    return out;
}


// About one in ten macroblocks is skipped, three direct, five inter and one Intra 16x16; the first
// falls to direct instead of a skip. Indices up to 3 are drawn for both lists, so the picture must
// have at least four active references in each.
std::vector<PaffCoded> paff_random_b_macroblocks(int width, int rows, bool high, uint32_t seed) {
    Random r(seed);
    std::vector<PaffCoded> out((size_t)(width * rows));
    for (size_t i = 0; i < out.size(); i++) {
        PaffCoded &m = out[i];
        const int kind = r.below(10);
        if (kind == 0 && i > 0) {
            m.type = PaffCodedType::Skip;
            continue;
        }
        if (kind < 4) {
            m.type = PaffCodedType::Direct;
        } else if (kind < 9) {
            m.type = PaffCodedType::Inter;
            m.lists = 1 + r.below(3);
            m.ref = r.below(4);
            m.ref1 = r.below(4);
            for (int k = 0; k < 2; k++) {
                m.mvd[k] = r.below(29) - 14;
                m.mvd1[k] = r.below(29) - 14;
            }
        } else {
            m.type = PaffCodedType::Intra16x16;
            // DC needs no neighbours, so this is valid at any position.
            m.intra16_mode = 2;
            m.luma_dc[0] = 5;
        }
        // Roughly half the direct and inter macroblocks get levels, in one luma block and one
        // chroma component; the others have an empty pattern and send no quantiser difference.
        if (m.type != PaffCodedType::Intra16x16 && r.below(2)) {
            m.transform8x8 = high && r.below(2);
            if (m.transform8x8)
                fill_levels(r, m.luma8[r.below(4)], 64, 8);
            else
                fill_levels(r, m.luma[r.below(16)], 16, 30);
            fill_levels(r, m.chroma_dc[r.below(2)], 4, 40);
        }
    }
    return out;
}


// Builds nine packets for five frames: a pair of intra fields, two P fields, two B fields, an
// MBAFF frame, and two more B fields. Coding order is not output order: the B fields at counts 4
// and 5 follow the P fields at 8 and 9.
std::vector<std::vector<uint8_t>> paff_coded_field_stream(bool cabac, bool high, int *frames) {
    PaffSequence q;
    q.mb_width = 3;
    q.field_mb_rows = 2;
    q.cabac = cabac;
    q.high = high;
    q.mb_aff = true;
    q.pic_order_present = true;
    q.ref_frames = 2;
    q.weighted_bipred_idc = 2;
    const int w = q.mb_width, rows = q.field_mb_rows;
    std::vector<std::vector<uint8_t>> packets;
    // The parameter sets go in front of the first picture, in the same packet, so a decoder has
    // them before any slice.
    auto add = [&](const std::vector<uint8_t> &units) {
        packets.emplace_back();
        if (packets.size() == 1) packets.back() = paff_parameter_sets(q);
        packets.back().insert(packets.back().end(), units.begin(), units.end());
    };
    auto picture = [](int structure, int type, int frame_num, int poc, int refs) {
        PaffPicture p;
        p.structure = structure;
        p.type = type;
        p.frame_num = frame_num;
        // Keeps the low six bits of the order count.
        p.poc_lsb = poc & 63;
        p.delta_poc_bottom = 1;
        p.idr = frame_num == 0 && type == 2 && structure != 2;  // the second field of an IDR frame is not one
        // Intra pictures leave 0 here, which active turns into the default count, but their slices
        // never use the reference range.
        p.refs[0] = type == 2 ? 0 : refs;
        p.refs[1] = type == 1 ? refs : 0;
        p.deblocking_idc = 0;
        p.slice_qp_delta = 6;
        p.cabac_init_idc = 1;
        return p;
    };
    uint32_t seed = 100;
    add(paff_coded_picture(q, picture(1, 2, 0, 0, 0), paff_random_macroblocks(w, rows, false, high, 0, ++seed), true));
    add(paff_coded_picture(q, picture(2, 2, 0, 1, 0), paff_random_macroblocks(w, rows, false, high, 0, ++seed), true));
    // Two active fields allow indices 0 and 1, hence the max_ref of 1.
    add(paff_coded_picture(q, picture(1, 0, 1, 8, 2), paff_random_macroblocks(w, rows, true, high, 1, ++seed), true));
    add(paff_coded_picture(q, picture(2, 0, 1, 9, 2), paff_random_macroblocks(w, rows, true, high, 1, ++seed), true));
    for (int parity = 0; parity < 2; parity++) {
        // Lies between the fields at 0 and 1 and those at 8 and 9, which makes the four references
        // the random indices need. Not being a reference itself, it lets the next picture use
        // frame_num 2 again.
        PaffPicture b = picture(1 + parity, 1, 2, 4 + parity, 4);
        b.nal_ref_idc = 0;
        b.direct_spatial = false;
        add(paff_coded_picture(q, b, paff_random_b_macroblocks(w, rows, high, ++seed), true));
    }
    // An MBAFF frame of frame pairs, then B fields over it with spatial direct.
    add(paff_coded_frame_pairs(q, picture(3, 0, 2, 16, 1), paff_random_macroblocks(w, 2 * rows, true, high, 0, ++seed)));
    for (int parity = 0; parity < 2; parity++) {
        // Counts 12 and 13 fall between the P fields at 8 and 9 and the MBAFF frame at 16, whose
        // two fields serve as references here.
        PaffPicture b = picture(1 + parity, 1, 3, 12 + parity, 4);
        b.nal_ref_idc = 0;
        add(paff_coded_picture(q, b, paff_random_b_macroblocks(w, rows, high, ++seed), true));
    }
    *frames = 5;
    return packets;
}
