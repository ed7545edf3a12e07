// AVS macroblock layer: neighbour context, intra modes, vector prediction,
// motion compensation, residual blocks and the per-macroblock loop filter.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codecs/blockvideo/cavs_decoder.h"
#include "codecs/blockvideo/cavs_dsp.h"
#include "codecs/blockvideo/cavs_tables.h"
#include "util/log.h"

namespace {

// Partition flags by macroblock type.
enum : uint8_t {
    // Each flag of the second partition is that of the first shifted left by one, which lets loops
    // over p test FWD0 << p, BCK0 << p and SYM0 << p.
    FWD0 = 0x1, FWD1 = 0x2, BCK0 = 0x4, BCK1 = 0x8, SYM0 = 0x10, SYM1 = 0x20, SPLIT_H = 0x40, SPLIT_V = 0x80,
};
constexpr uint8_t SPLIT_BOTH = SPLIT_H | SPLIT_V;
// Types 11-28: predictions of the two partitions (F forward, B backward,
// S symmetric); odd types are 16x8, even 8x16.
constexpr char TWO_PARTITION_KINDS[18][3] = {"FF", "FF", "BB", "BB", "FB", "FB", "BF", "BF", "FS",
                                             "FS", "BS", "BS", "SF", "SF", "SB", "SB", "SS", "SS"};

// Types 5, 6, 7 and 29 work on four 8x8 blocks and other types outside 3, 4 and 11-28 have no
// split. A symmetric partition also gets the forward flag, because its backward vector is computed
// from the forward one. Type 19 is "FS" and odd, so it yields SPLIT_H, FWD0, FWD1 and SYM1, or
// 0x63.
constexpr uint8_t partition_flags(int t) {
    if (t == 3) return SPLIT_H;
    if (t == 4) return SPLIT_V;
    if (t == 5 || t == 6 || t == 7 || t == 29) return SPLIT_BOTH;
    if (t < 11 || t > 28) return 0;
    uint8_t f = (t & 1) ? SPLIT_H : SPLIT_V;
    for (int p = 0; p < 2; p++) {
        const char k = TWO_PARTITION_KINDS[t - 11][p];
        if (k == 'F') f |= FWD0 << p;
        if (k == 'B') f |= BCK0 << p;
        if (k == 'S') f |= (FWD0 | SYM0) << p;
    }
    return f;
}
// Evaluates partition_flags at compile time for types 0 to 29, so decoding only needs an index.
struct PartitionTable {
    uint8_t v[30];
    constexpr PartitionTable() : v() {
        for (int t = 0; t < 30; t++) v[t] = partition_flags(t);
    }
};
constexpr PartitionTable PARTITIONS;

// The order matters: modes before PSKIP read a vector difference from the stream, while PSKIP and
// DIRECT_FALLBACK use the prediction as it is.
enum Mode { MEDIAN, LEFT_MODE, TOP_MODE, TOP_RIGHT_MODE, PSKIP, DIRECT_FALLBACK };
// Tells how far a finished vector is copied over the other block entries of the cache.
enum Shape { S16x16, S16x8, S8x16, S8x8 };

// The negative markers all mean that there is no vector, but they act differently. Only
// UNAVAILABLE makes the prediction fall back to the above-left neighbour, and only INTRA raises
// the edge strength to 2.
constexpr CavsVector UNAVAILABLE = {0, 0, 0, CAVS_REF_UNAVAILABLE};
constexpr CavsVector INTRA = {0, 0, 0, CAVS_REF_INTRA};
// Stands for a block or direction of the current macroblock that has no vector yet. Where it
// remains, motion compensation skips that direction.
constexpr CavsVector PENDING = {0, 0, 0, CAVS_REF_PENDING};
// Forward cache positions of the four 8x8 blocks in raster order; adding 12 gives the backward
// ones.
constexpr int BLOCK_ENTRIES[4] = {CAVS_BLOCK0, CAVS_BLOCK1, CAVS_BLOCK2, CAVS_BLOCK3};

// Mode that replaces a luma (8) or chroma (7) mode when the left or top
// neighbour is missing; -1 where the mode cannot be formed.
constexpr int8_t LUMA_WITHOUT_LEFT[8] = {0, -1, 6, -1, -1, 7, 6, 7};
// Applied after the left table when both neighbours are missing, so the two have to chain: luma DC
// goes from 2 to 6 and then to 7, the constant 128.
constexpr int8_t LUMA_WITHOUT_TOP[8] = {-1, 1, 5, -1, -1, 5, 7, 7};
// The chroma tables chain in the same way, with DC going from 0 to 5 and then to 6.
constexpr int8_t CHROMA_WITHOUT_LEFT[7] = {5, -1, 2, -1, 6, 5, 6};
constexpr int8_t CHROMA_WITHOUT_TOP[7] = {4, 1, -1, -1, 4, 6, 6};

// True only for a neighbour that has a real vector; intra, pending and missing ones all fail the
// test.
bool available(const CavsVector &v) { return v.reference >= 0; }

// k-th order Exp-Golomb code number; -1 for a code too long to be valid.
int64_t read_exp_golomb(BitReader *br, int k) {
    const uint32_t ue = bitreader_read_ue(br);
    if (ue == BITREADER_UE_INVALID) return -1;
    int64_t v = ue;
    // The code gives the high part and k plain bits the low part: for k = 1, code number 3
    // followed by a 1 bit is 7.
    if (k > 0) v = (v << k) + bitreader_read(br, k);
    return v;
}

// Must run before anything else in a macroblock. It brings the row above into the caches and
// narrows the neighbour flags for this column; the left entries were put there by the previous
// macroblock or by cavs_start_row.
void load_neighbour_context(CavsDecoderState *s) {
    const int x = s->macroblock_x;
    CavsVector *c = s->vector_cache;
    for (int d = 0; d < 2; d++) {
        const CavsVector *top = s->top_vectors[d] + 2 * x;
        c[12 * d + CAVS_ABOVE0] = top[0];
        c[12 * d + CAVS_ABOVE1] = top[1];
        // The first entry of the next column still belongs to the row above, because
        // cavs_advance_macroblock overwrites a column only after its macroblock is done.
        c[12 * d + CAVS_ABOVE_RIGHT] = top[2];
    }
    s->intra_mode_cache[1] = s->top_intra_modes[2 * x];
    s->intra_mode_cache[2] = s->top_intra_modes[2 * x + 1];
    if (!(s->neighbour_flags & CAVS_TOP)) {
        for (int d = 0; d < 2; d++) c[12 * d + CAVS_ABOVE0] = c[12 * d + CAVS_ABOVE1] = UNAVAILABLE;
        s->intra_mode_cache[1] = s->intra_mode_cache[2] = -1;
        // Without a row above, its two corners cannot exist either.
        s->neighbour_flags &= ~(CAVS_TOP_RIGHT | CAVS_TOP_LEFT);
    } else if (x > 0) {
        // Set from the second column on. The vector itself was saved by cavs_advance_macroblock,
        // as the top row no longer holds it.
        s->neighbour_flags |= CAVS_TOP_LEFT;
    }
    // The last column has nothing above and to the right. The flag stays cleared until the next
    // row starts.
    if (x == s->mb_width - 1) s->neighbour_flags &= ~CAVS_TOP_RIGHT;
    for (int d = 0; d < 2; d++) {
        if (!(s->neighbour_flags & CAVS_TOP_RIGHT)) c[12 * d + CAVS_ABOVE_RIGHT] = UNAVAILABLE;
        if (!(s->neighbour_flags & CAVS_TOP_LEFT)) c[12 * d + CAVS_ABOVE_LEFT] = UNAVAILABLE;
    }
}

// Rescales a vector component to another temporal distance, with 512 standing for one. The sign
// term makes halves round away from zero on both sides: when distance * denominator is 256, 5
// gives (1280 + 256) >> 9 = 3 and -5 gives (-1280 + 255) >> 9 = -3. The 64-bit product avoids
// overflow.
int scale_component(int v, int distance, int denominator) {
    const int sign = v < 0 ? -1 : 0;
    return (int)((int64_t{v} * distance * denominator + 256 + sign) >> 9);
}

// The cache is four entries wide, so + 1 is the block to the right and + 4 the one below. Filling
// the whole partition lets later predictions, the loop filter and the next macroblocks read any
// block without knowing the shape.
void copy_over_partition(CavsVector *c, int p, Shape shape) {
    switch (shape) {
        case S16x16: c[p + 1] = c[p + 4] = c[p + 5] = c[p]; break;
        case S16x8: c[p + 1] = c[p]; break;
        case S8x16: c[p + 4] = c[p]; break;
        case S8x8: break;
    }
}

// Predicts the vector at cache entry p from its left, above and diagonal neighbours, adds the
// coded difference where the mode has one, and spreads the result over the shape. It works on the
// forward or the backward half depending on p; diagonal must lie in the same half. Calls have to
// follow the coding order, since each one may use vectors of earlier partitions and may consume
// bits.
void predict_vector(CavsDecoderState *s, int p, int diagonal, Mode mode, Shape shape, int reference) {
    CavsVector *c = s->vector_cache;
    CavsVector &v = c[p];
    const CavsVector &na = c[p - 1], &nb = c[p - 4];
    // The fallback to above-left applies to a missing diagonal only; an intra diagonal is kept and
    // counts as having no vector.
    const CavsVector &nc = c[diagonal].reference == CAVS_REF_UNAVAILABLE ? c[p - 5] : c[diagonal];
    v.reference = (int16_t)reference;
    v.distance = (int16_t)s->reference_distance[reference];
    auto zero_ref0 = [](const CavsVector &n) { return n.x == 0 && n.y == 0 && n.reference == 0; };
    // A skipped macroblock stays at zero motion when the left or above neighbour is missing, or is
    // itself still with reference 0. In other cases it takes the ordinary prediction.
    if (mode == PSKIP && (na.reference == CAVS_REF_UNAVAILABLE || nb.reference == CAVS_REF_UNAVAILABLE ||
                          zero_ref0(na) || zero_ref0(nb))) {
        v.x = v.y = 0;
    } else {
        const int count = available(na) + available(nb) + available(nc);
        const CavsVector *take = nullptr;
        // A single usable neighbour wins in every mode, whatever its reference. With more than
        // one, the directional modes take their preferred neighbour only if it has the same
        // reference.
        if (count == 1) take = available(nc) ? &nc : available(nb) ? &nb : &na;
        else if (mode == LEFT_MODE && na.reference == reference) take = &na;
        else if (mode == TOP_MODE && nb.reference == reference) take = &nb;
        else if (mode == TOP_RIGHT_MODE && nc.reference == reference) take = &nc;
        if (take) {
            // A vector taken this way is copied without scaling, even if its reference lies at
            // another distance.
            v.x = take->x;
            v.y = take->y;
        } else {
            int sx[3], sy[3];
            const CavsVector *n[3] = {&na, &nb, &nc};
            for (int i = 0; i < 3; i++) {
                if (n[i]->reference < 0) {
                    // A neighbour without a vector takes part in the comparison as zero motion.
                    sx[i] = sy[i] = 0;
                    continue;
                }
                // Chosen by the neighbour's reference, so that together with v.distance it brings
                // the three vectors to the same time span.
                const int den = s->scale_denominators[n[i]->reference];
                sx[i] = scale_component(n[i]->x, v.distance, den);
                sy[i] = scale_component(n[i]->y, v.distance, den);
            }
            const int dab = std::abs(sx[0] - sx[1]) + std::abs(sy[0] - sy[1]);
            const int dbc = std::abs(sx[1] - sx[2]) + std::abs(sy[1] - sy[2]);
            const int dca = std::abs(sx[2] - sx[0]) + std::abs(sy[2] - sy[0]);
            // The median of the three distances, not of the vectors. The vector that is not part
            // of the median pair is taken. For A, B, C with x = 0, 4, 10 and y = 0 the distances
            // are 4 (AB), 6 (BC) and 10 (CA); the median 6 is BC, so A is chosen. Equal distances
            // are settled by the order of the tests, which has to stay.
            const int m = std::min(std::max(dab, dbc), std::max(std::min(dab, dbc), dca));
            const int pick = m == dab ? 2 : m == dbc ? 0 : 1;
            v.x = (int16_t)sx[pick];
            v.y = (int16_t)sy[pick];
        }
    }
    if (mode < PSKIP) {
        BitReader *br = &s->bit_reader;
        // x is coded before y. Both are read before either is checked, so an invalid code counts
        // as a difference of 0.
        const int32_t dx = bitreader_read_se(br), dy = bitreader_read_se(br);
        v.x = (int16_t)(v.x + (dx == BITREADER_SE_INVALID ? 0 : dx));
        v.y = (int16_t)(v.y + (dy == BITREADER_SE_INVALID ? 0 : dy));
    }
    copy_over_partition(c, p, shape);
}

// Splits the vector of the block at the same place in the reference picture into a forward part
// towards references[1] and a backward part of opposite sign towards references[0]. Use it only
// when that macroblock was not intra, because intra macroblocks leave the stored vectors as they
// were.
void derive_direct_vectors(CavsDecoderState *s, int block) {
    const int index = 4 * (s->macroblock_x + s->macroblock_y * s->mb_width) + block;
    const CavsVector col = s->colocated_vectors[index];
    // The denominator depends on which reference the stored vector pointed to.
    const int den = s->direct_denominators[col.reference == 1 ? 1 : 0];
    CavsVector &f = s->vector_cache[BLOCK_ENTRIES[block]];
    CavsVector &b = s->vector_cache[BLOCK_ENTRIES[block] + 12];
    f.reference = 1;
    f.distance = (int16_t)s->reference_distance[1];
    b.reference = 0;
    b.distance = (int16_t)s->reference_distance[0];
    auto q = [den](int v, int d) {
        // Scaling works on the magnitude and restores the sign afterwards, so opposite vectors
        // give opposite results. With d = 1 and den = 8192, 5 gives (40960 + 8191) >> 14 = 2 and
        // -5 gives -2.
        const int64_t r = (int64_t{std::abs(v)} * d * den + den - 1) >> 14;
        return v < 0 ? -r : r;
    };
    f.x = (int16_t)q(col.x, f.distance);
    f.y = (int16_t)q(col.y, f.distance);
    b.x = (int16_t)-q(col.x, b.distance);
    b.y = (int16_t)-q(col.y, b.distance);
}

// Builds the backward vector as the mirrored and scaled forward one, without reading any bits. The
// forward vector at p must be final, including its coded difference. With a factor of 256, x = 6
// gives -((1536 + 256) >> 9) = -3.
void derive_symmetric_vector(CavsDecoderState *s, int p, Shape shape) {
    CavsVector *c = s->vector_cache;
    const CavsVector &f = c[p];
    CavsVector &b = c[p + 12];
    b.x = (int16_t)-((int64_t{f.x} * s->symmetric_factor + 256) >> 9);
    b.y = (int16_t)-((int64_t{f.y} * s->symmetric_factor + 256) >> 9);
    b.reference = 0;
    b.distance = (int16_t)s->reference_distance[0];
    copy_over_partition(c + 12, p, shape);
}

// Copies a w x h area whose top-left is (x, y) in a plane of pw x ph
// samples into buf, repeating the plane's edge samples outside it.
void emulate_edges(uint8_t *buf, int buf_pitch, const uint8_t *plane, int pitch, int w, int h, int x, int y, int pw,
                   int ph) {
    for (int j = 0; j < h; j++) {
        // Clamping each coordinate on its own also covers blocks that lie wholly outside the
        // plane, which then consist of repeated edge samples.
        const int sy = std::clamp(y + j, 0, ph - 1);
        for (int i = 0; i < w; i++) buf[j * buf_pitch + i] = plane[sy * pitch + std::clamp(x + i, 0, pw - 1)];
    }
}

// Predicts one square block in the three planes from the vectors at entry and entry + 12. The
// offsets are in chroma samples, hence the doubling for luma, while size is in luma samples.
// Directions with a negative reference are skipped.
void compensate_partition(CavsDecoderState *s, int entry, int x_offset, int y_offset, int size) {
    const int luma_pitch = s->luma_pitch, chroma_pitch = s->chroma_pitch;
    uint8_t *dst_y = s->planes[0] + 2 * x_offset + 2 * y_offset * luma_pitch;
    uint8_t *dst_cb = s->planes[1] + x_offset + y_offset * chroma_pitch;
    uint8_t *dst_cr = s->planes[2] + x_offset + y_offset * chroma_pitch;
    // Position in the picture in chroma samples; multiplied by 8 it is in quarter luma samples and
    // equally in eighth chroma samples.
    const int bx = x_offset + 8 * s->macroblock_x, by = y_offset + 8 * s->macroblock_y;
    const int pw = 16 * s->mb_width, ph = 16 * s->mb_height;
    bool blend = false;
    for (int d = 0; d < 2; d++) {
        const CavsVector &v = s->vector_cache[entry + 12 * d];
        if (v.reference < 0) continue;
        // The forward vector selects its picture by its reference index; the backward direction
        // uses the latest one.
        const CavsPicture &ref = s->references[d == 0 ? v.reference : 0];
        if (!ref.picture.planes[0]) {
            blend = true;
            continue;
        }
        // One number serves both planes. In macroblock column 1 a vector x of 5 gives 64 + 5 = 69,
        // which is luma sample 17 plus 1/4 and chroma sample 8 plus 5/8.
        const int mx = v.x + 8 * bx, my = v.y + 8 * by;
        const int sx = mx >> 2, sy = my >> 2;
        // Blocks that reach outside the picture (with the filter's margin of
        // 2 before and 3 after) read a copy with the edges repeated.
        const uint8_t *src = s->edge_buffer + 2 + 2 * 24;
        int src_pitch = 24;
        // The margin is required even at whole-sample positions, which costs a copy near the
        // border but keeps one rule for the filter positions. A 16x16 block needs 21x21 samples,
        // which fit the 24x24 buffer.
        if (sx < 2 || sy < 2 || sx + size + 3 > pw || sy + size + 3 > ph) {
            emulate_edges(s->edge_buffer, 24, ref.picture.planes[0], luma_pitch, size + 5, size + 5, sx - 2, sy - 2,
                          pw, ph);
        } else {
            src = ref.picture.planes[0] + sx + sy * luma_pitch;
            src_pitch = luma_pitch;
        }
        cavs_luma_predict(dst_y, luma_pitch, src, src_pitch, size, mx & 3, my & 3, blend);
        // The shift rounds down and the mask keeps a non-negative fraction, so they agree for
        // negative positions too: -3 becomes sample -1 plus 5/8.
        const int cx = mx >> 3, cy = my >> 3, fx = mx & 7, fy = my & 7;
        const int cw = size / 2, cpw = pw / 2, cph = ph / 2;
        for (int plane = 1; plane < 3; plane++) {
            uint8_t *dst = plane == 1 ? dst_cb : dst_cr;
            // The scratch buffer is reused for each plane, so a plane must be fully predicted
            // before the next one is copied in.
            const uint8_t *csrc = s->edge_buffer;
            int csrc_pitch = 24;
            // Bilinear interpolation reads one column to the right and one row below the block,
            // and nothing before it.
            if (cx < 0 || cy < 0 || cx + cw + 1 > cpw || cy + cw + 1 > cph) {
                emulate_edges(s->edge_buffer, 24, ref.picture.planes[plane], chroma_pitch, cw + 1, cw + 1, cx, cy,
                              cpw, cph);
            } else {
                csrc = ref.picture.planes[plane] + cx + cy * chroma_pitch;
                csrc_pitch = chroma_pitch;
            }
            cavs_chroma_predict(dst, chroma_pitch, csrc, csrc_pitch, cw, cw, fx, fy, blend);
        }
        // A second direction is averaged into what the first one wrote.
        blend = true;
    }
}

void predict_inter_macroblock(CavsDecoderState *s, int type) {
    // Split types are compensated as four 8x8 blocks whatever their shape. A 16x8 or 8x16
    // partition has its vector in both of its blocks, so the samples come out the same.
    if (PARTITIONS.v[type] == 0) {
        compensate_partition(s, CAVS_BLOCK0, 0, 0, 16);
    } else {
        compensate_partition(s, CAVS_BLOCK0, 0, 0, 8);
        compensate_partition(s, CAVS_BLOCK1, 4, 0, 8);
        compensate_partition(s, CAVS_BLOCK2, 0, 4, 8);
        compensate_partition(s, CAVS_BLOCK3, 4, 4, 8);
    }
    // Inter neighbours count as missing for intra mode prediction (which
    // then predicts DC from the other side's mode or DC).
    s->intra_mode_cache[3] = s->intra_mode_cache[6] = -1;
    s->top_intra_modes[2 * s->macroblock_x] = s->top_intra_modes[2 * s->macroblock_x + 1] = -1;
}

// One coded 8x8 block added to dst; false (logged) for a damaged block,
// which adds nothing.
bool decode_residual_block(CavsDecoderState *s, const CavsVlcTable *tables, int table_count, int escape_order,
                           int quantiser, uint8_t *dst, int pitch) {
    // Codes arrive from the last coefficient of the scan to the first, so the pairs are collected
    // first and placed in reverse. Each level may move decoding on to a later table, never back to
    // an earlier one.
    BitReader *br = &s->bit_reader;
    int levels[64], runs[64], count = 0, t = 0;
    for (;;) {
        const CavsVlcTable &table = tables[t];
        const int64_t code = read_exp_golomb(br, table.code_order);
        // Reading past the end is checked for each code, so truncated data ends the loop.
        if (code < 0 || bitreader_overread(br)) goto damaged;
        int64_t level;
        int run;
        // Small codes look up level, run and table step directly; an entry with level 0 ends the
        // block.
        if (code < 59) {
            level = table.entries[code][0];
            run = table.entries[code][1];
            if (level == 0) break;
            t = std::min(t + table.entries[code][2], table_count - 1);
        } else {
            // Escape codes carry the run and the sign: 59 and 60 both mean run 1, negative and
            // positive. The cap of 65 keeps the value in int range and still leads past position
            // 63, so an oversized run is rejected below.
            run = (int)std::min<int64_t>(((code - 59) >> 1) + 1, 65);
            const int64_t e = read_exp_golomb(br, escape_order);
            if (e < 0) goto damaged;
            // The escape codes only the part of the level above the table's offset for this run.
            // The run is compared with largest_run first, so longer runs do not index the array.
            level = e + (run > table.largest_run ? 1 : table.level_increment[run]);
            while (t < table_count - 1 && level > tables[t].switch_limit) t++;
            // The sign is applied after the table switch, which compares magnitudes.
            if (code & 1) level = -level;
        }
        // A block has 64 positions and the arrays have as many entries, so a further pair is an
        // error.
        if (count == 64) goto damaged;
        // Bounds the level well before the multiplication; the result is clamped to 16 bits again
        // when it is stored.
        levels[count] = (int)std::clamp<int64_t>(level, -(1 << 20), 1 << 20);
        runs[count] = run;
        count++;
    }
    {
        // The enclosing braces keep these initialised variables out of scope at the label, since a
        // goto may not jump past them.
        const int64_t mul = cavs_dequant_multipliers[quantiser];
        const int shift = cavs_dequant_shifts[quantiser];
        const int64_t bias = int64_t{1} << (shift - 1);
        // A run counts the steps to its coefficient, at least 1 for escapes. Starting at -1, runs
        // read as 1 and then 3 place the second level at scan position 2 and the first at 3.
        int position = -1;
        for (int i = count - 1; i >= 0; i--) {
            position += runs[i];
            if (position > 63) {
                // Some coefficients are already stored here, and the next block expects zeros. The
                // earlier exits leave the array untouched.
                std::memset(s->coefficients, 0, sizeof s->coefficients);
                goto damaged;
            }
            const int64_t v = (levels[i] * mul + bias) >> shift;
            // The scan table turns the position in coding order into a raster index, the layout
            // the transform expects.
            s->coefficients[cavs_scan_frame[position]] = (int16_t)std::clamp<int64_t>(v, -32768, 32767);
        }
    }
    // Also clears the coefficients for the next block.
    cavs_transform_add(dst, s->coefficients, pitch);
    return true;
damaged:
    log_message(s->session, LogLevel::Error, "damaged coefficients at macroblock %d,%d\n", s->macroblock_x,
                s->macroblock_y);
    return false;
}

// Pattern bits 0-3 are the luma blocks in raster order, bits 4 and 5 are Cb and Cr. The residual
// is added to what is in the planes, so prediction must be finished.
void decode_residual(CavsDecoderState *s, bool intra) {
    for (int i = 0; i < 4; i++)
        if (s->coded_block_pattern & (1 << i))
            decode_residual_block(s, intra ? cavs_intra_vlc_tables : cavs_inter_vlc_tables,
                                  intra ? CAVS_INTRA_TABLES : CAVS_INTER_TABLES, intra ? 1 : 0, s->quantiser,
                                  s->planes[0] + s->luma_block_offsets[i], s->luma_pitch);
    // Looked up after any quantiser change, because chroma follows the current luma quantiser
    // through a table.
    const int cq = cavs_chroma_qp[s->quantiser];
    for (int p = 0; p < 2; p++)
        if (s->coded_block_pattern & (16 << p))
            decode_residual_block(s, cavs_chroma_vlc_tables, CAVS_CHROMA_TABLES, 0, cq, s->planes[1 + p],
                                  s->chroma_pitch);
}

// Call it after the pattern is set and before the residual, which is where the change lies in the
// stream. It is coded only if some block is coded and the quantiser may vary. The mask wraps into
// 0..63: 60 + 5 gives 1, and 2 - 3 gives 63.
void read_quantiser_change(CavsDecoderState *s) {
    if (s->coded_block_pattern == 0 || s->fixed_quantiser) return;
    const int32_t delta = bitreader_read_se(&s->bit_reader);
    if (delta == BITREADER_SE_INVALID) return;
    s->quantiser = (s->quantiser + delta) & 63;
}

// Keeps the bottom row and right column of the macroblock for intra prediction of its neighbours.
// It has to run before the loop filter changes those samples, as intra prediction uses unfiltered
// ones.
void save_borders(CavsDecoderState *s) {
    const int x = s->macroblock_x;
    const uint8_t *y = s->planes[0];
    // The last sample above this macroblock is the next one's top-left corner, and the copy below
    // overwrites it. Chroma columns have a spare slot on each side, so their last sample is at
    // index 8.
    s->top_left_luma = s->top_border_luma[16 * x + 15];
    s->top_left_cb = s->top_border_cb[10 * x + 8];
    s->top_left_cr = s->top_border_cr[10 * x + 8];
    std::memcpy(s->top_border_luma + 16 * x, y + 15 * s->luma_pitch, 16);
    std::memcpy(s->top_border_cb + 10 * x + 1, s->planes[1] + 7 * s->chroma_pitch, 8);
    std::memcpy(s->top_border_cr + 10 * x + 1, s->planes[2] + 7 * s->chroma_pitch, 8);
    // Index 0 is left for the corner.
    for (int i = 0; i < 16; i++) s->left_border_luma[1 + i] = y[i * s->luma_pitch + 15];
    for (int i = 0; i < 8; i++) {
        s->left_border_cb[1 + i] = s->planes[1][i * s->chroma_pitch + 7];
        s->left_border_cr[1 + i] = s->planes[2][i * s->chroma_pitch + 7];
    }
}

// Either direction of a B macroblock counts, and in each the references are
// compared as well as the vectors (the reference decoder's B pictures need
// both).
int edge_strength(const CavsDecoderState *s, int p, int q, bool b_macroblock) {
    const CavsVector &vp = s->vector_cache[p], &vq = s->vector_cache[q];
    // An intra block on either side gives the strongest filter, whatever the vectors say.
    if (vp.reference == CAVS_REF_INTRA || vq.reference == CAVS_REF_INTRA) return 2;
    // Vectors are in quarter samples, so the limit is one whole luma sample: a difference of 3 is
    // still ignored and 4 gives strength 1.
    if (std::abs(vp.x - vq.x) > 3 || std::abs(vp.y - vq.y) > 3 || vp.reference != vq.reference) return 1;
    if (b_macroblock) {
        const CavsVector &bp = s->vector_cache[p + 12], &bq = s->vector_cache[q + 12];
        return (std::abs(bp.x - bq.x) > 3 || std::abs(bp.y - bq.y) > 3 || bp.reference != bq.reference) ? 1 : 0;
    }
    return 0;
}

void thresholds(const CavsDecoderState *s, int q, int *alpha, int *beta, int *tc) {
    // alpha and tc share one index and beta has its own. Clamping keeps the picture's offsets from
    // leaving the 64-entry range.
    const int i = std::clamp(q + s->alpha_offset, 0, 63), j = std::clamp(q + s->beta_offset, 0, 63);
    *alpha = cavs_alpha_table[i];
    *tc = cavs_clip_table[i];
    *beta = cavs_beta_table[j];
}

// Chroma edges take the mean of the two sides' chroma quantisers, as the
// reference decoder does (it differs from the luma mean above 42).
void chroma_thresholds(const CavsDecoderState *s, int other_quantiser, int *alpha, int *beta, int *tc) {
    thresholds(s, (cavs_chroma_qp[other_quantiser] + cavs_chroma_qp[s->quantiser] + 1) >> 1, alpha, beta, tc);
}

// The last step on the samples of a macroblock: saves the borders, derives edge strengths and
// filters its left, top and inner edges. Right and bottom edges are filtered by the neighbours
// later. Except for type 0, the vectors of this macroblock must already be in the cache.
void filter_macroblock(CavsDecoderState *s, int type) {
    save_borders(s);
    const int x = s->macroblock_x;
    if (!s->loop_filter_disable) {
        // Pairs of halves: 0-1 left edge, 2-3 inner vertical, 4-5 top edge, 6-7 inner horizontal.
        uint8_t bs[8] = {};
        if (type == 0) {
            std::memset(bs, 2, sizeof bs);
        } else {
            const bool b = type > 5;
            const uint8_t f = PARTITIONS.v[type];
            bs[0] = (uint8_t)edge_strength(s, CAVS_LEFT0, CAVS_BLOCK0, b);
            bs[1] = (uint8_t)edge_strength(s, CAVS_LEFT2, CAVS_BLOCK2, b);
            bs[4] = (uint8_t)edge_strength(s, CAVS_ABOVE0, CAVS_BLOCK0, b);
            bs[5] = (uint8_t)edge_strength(s, CAVS_ABOVE1, CAVS_BLOCK1, b);
            // Inner edges are compared only where the type is split; elsewhere both sides share a
            // vector and the strength stays 0.
            if (f & SPLIT_V) {
                bs[2] = (uint8_t)edge_strength(s, CAVS_BLOCK0, CAVS_BLOCK1, b);
                bs[3] = (uint8_t)edge_strength(s, CAVS_BLOCK2, CAVS_BLOCK3, b);
            }
            if (f & SPLIT_H) {
                bs[6] = (uint8_t)edge_strength(s, CAVS_BLOCK0, CAVS_BLOCK2, b);
                bs[7] = (uint8_t)edge_strength(s, CAVS_BLOCK1, CAVS_BLOCK3, b);
            }
        }
        bool any = false;
        for (uint8_t v : bs) any |= v != 0;
        if (any) {
            const int lp = s->luma_pitch, cp = s->chroma_pitch;
            int alpha, beta, tc;
            auto vertical = [&] {
                // No left neighbour means the picture border, so there is nothing to filter
                // across.
                if (s->neighbour_flags & CAVS_LEFT) {
                    // An edge between macroblocks uses the rounded mean of both quantisers; the
                    // inner edges use this one's alone.
                    thresholds(s, (s->left_quantiser + s->quantiser + 1) >> 1, &alpha, &beta, &tc);
                    cavs_filter_luma_vertical(s->planes[0], lp, alpha, beta, tc, bs[0], bs[1]);
                    chroma_thresholds(s, s->left_quantiser, &alpha, &beta, &tc);
                    cavs_filter_chroma_vertical(s->planes[1], cp, alpha, beta, tc, bs[0], bs[1]);
                    cavs_filter_chroma_vertical(s->planes[2], cp, alpha, beta, tc, bs[0], bs[1]);
                }
                // Only luma has an edge inside the macroblock, because the chroma planes use a
                // single 8x8 block.
                thresholds(s, s->quantiser, &alpha, &beta, &tc);
                cavs_filter_luma_vertical(s->planes[0] + 8, lp, alpha, beta, tc, bs[2], bs[3]);
            };
            auto horizontal = [&] {
                if (s->neighbour_flags & CAVS_TOP) {
                    thresholds(s, (s->top_quantisers[x] + s->quantiser + 1) >> 1, &alpha, &beta, &tc);
                    cavs_filter_luma_horizontal(s->planes[0], lp, alpha, beta, tc, bs[4], bs[5]);
                    chroma_thresholds(s, s->top_quantisers[x], &alpha, &beta, &tc);
                    cavs_filter_chroma_horizontal(s->planes[1], cp, alpha, beta, tc, bs[4], bs[5]);
                    cavs_filter_chroma_horizontal(s->planes[2], cp, alpha, beta, tc, bs[4], bs[5]);
                }
                thresholds(s, s->quantiser, &alpha, &beta, &tc);
                cavs_filter_luma_horizontal(s->planes[0] + 8 * lp, lp, alpha, beta, tc, bs[6], bs[7]);
            };
            // Vertical edges go first, as the horizontal ones filter samples that this step may
            // have changed. Swapping them changes the picture.
            vertical();
            horizontal();
        }
    }
    // Stored even when the filter did nothing, and only now because the top edge still needed the
    // old value of this column.
    s->left_quantiser = s->quantiser;
    s->top_quantisers[x] = (uint8_t)s->quantiser;
}

// Writes one marker to both directions, so that no vector of the previous macroblock remains.
void set_block_entries(CavsDecoderState *s, const CavsVector &v) {
    for (int e : BLOCK_ENTRIES) s->vector_cache[e] = s->vector_cache[e + 12] = v;
}

uint8_t *colocated_type(CavsDecoderState *s) {
    return s->colocated_types + s->macroblock_x + s->macroblock_y * s->mb_width;
}

// Luma edges of block i into t (18 entries); returns the left edge.
const uint8_t *luma_edges(CavsDecoderState *s, int i, uint8_t *t) {
    // In the edges, index 0 is the corner, 1-8 touch the block, 9-16 continue above right or below
    // left, and 17 is padding for the smoothing. Calls must go through blocks 0 to 3 in order,
    // each after the previous block is reconstructed, because samples are taken from the current
    // macroblock and the scratch arrays carry over.
    const int x = s->macroblock_x, flags = s->neighbour_flags;
    const uint8_t *top = s->top_border_luma + 16 * x;
    const uint8_t *mb = s->planes[0];
    const int p = s->luma_pitch;
    uint8_t *left = s->left_border_luma, *inner = s->inner_border_luma;
    switch (i) {
        case 0:
            left[0] = left[1];
            // Padded up to 25 because block 2 uses the same array from offset 8 and reads up to
            // its index 17.
            for (int k = 17; k < 26; k++) left[k] = left[16];
            std::memcpy(t + 1, top, 16);
            t[17] = t[16];
            t[0] = t[1];
            // The true corner exists only if both neighbours do; otherwise the first sample of
            // each edge is repeated.
            if ((flags & CAVS_LEFT) && (flags & CAVS_TOP)) t[0] = left[0] = s->top_left_luma;
            return left;
        case 1:
            for (int k = 0; k < 8; k++) inner[1 + k] = mb[k * p + 7];
            // The samples below and to the left belong to block 2, which is not decoded yet, so
            // the last one is repeated.
            for (int k = 9; k < 18; k++) inner[k] = inner[8];
            inner[0] = inner[1];
            std::memcpy(t + 1, top + 8, 8);
            // The saved row above continues into the next column, which still holds the macroblock
            // above and to the right.
            if (flags & CAVS_TOP_RIGHT) std::memcpy(t + 9, top + 16, 8);
            else std::memset(t + 9, t[8], 8);
            t[17] = t[16];
            t[0] = t[1];
            if (flags & CAVS_TOP) t[0] = inner[0] = top[7];
            return inner;
        case 2:
            // Row 7 of this macroblock covers the bottom of blocks 0 and 1, so block 2 has real
            // samples above right.
            std::memcpy(t + 1, mb + 7 * p, 16);
            t[17] = t[16];
            t[0] = t[1];
            if (flags & CAVS_LEFT) t[0] = left[8];
            // Offset 8 puts the sample beside row 7 at index 0, which makes it the corner.
            return left + 8;
        default:
            for (int k = 0; k < 8; k++) inner[9 + k] = mb[(8 + k) * p + 7];
            for (int k = 17; k < 26; k++) inner[k] = inner[16];
            // Starts at column 7 to include the corner. On the left edge, that corner is inner[8],
            // still in place from block 1.
            std::memcpy(t, mb + 7 * p + 7, 9);
            std::memset(t + 9, t[8], 9);
            return inner + 8;
    }
}

}  // namespace

// Resets the state carried from left to right. Neighbours above count only inside the same slice,
// so its first row has none, and prediction does not cross slices.
void cavs_start_row(CavsDecoderState *s, int row, bool slice_start) {
    s->macroblock_x = 0;
    s->macroblock_y = row;
    if (slice_start) s->slice_first_row = row;
    // Assigned, not merged, so the left flag of the previous row is dropped. The top-right bit
    // starts set and load_neighbour_context clears it at the last column.
    s->neighbour_flags = row > s->slice_first_row ? (CAVS_TOP | CAVS_TOP_RIGHT) : 0;
    for (int d = 0; d < 2; d++)
        for (int e : {CAVS_ABOVE_LEFT, CAVS_LEFT0, CAVS_LEFT2}) s->vector_cache[12 * d + e] = UNAVAILABLE;
    s->intra_mode_cache[3] = s->intra_mode_cache[6] = -1;
    // Computed anew from the picture, since stepping through a row leaves the pointers at its
    // right end.
    s->planes[0] = s->current.picture.planes[0] + 16 * row * s->luma_pitch;
    s->planes[1] = s->current.picture.planes[1] + 8 * row * s->chroma_pitch;
    s->planes[2] = s->current.picture.planes[2] + 8 * row * s->chroma_pitch;
}

// Hands the vectors of the finished macroblock on: its lower blocks become the row above for the
// next row, and its right blocks become the left neighbours. Call it once after each macroblock.
bool cavs_advance_macroblock(CavsDecoderState *s) {
    const int x = s->macroblock_x;
    CavsVector *c = s->vector_cache;
    s->neighbour_flags |= CAVS_LEFT;
    s->planes[0] += 16;
    s->planes[1] += 8;
    s->planes[2] += 8;
    for (int d = 0; d < 2; d++) {
        CavsVector *cd = c + 12 * d;
        s->top_vectors[d][2 * x] = cd[CAVS_BLOCK2];
        s->top_vectors[d][2 * x + 1] = cd[CAVS_BLOCK3];
        // Taken from the cache because the top row has just been overwritten for this column.
        cd[CAVS_ABOVE_LEFT] = cd[CAVS_ABOVE1];
        cd[CAVS_LEFT0] = cd[CAVS_BLOCK1];
        cd[CAVS_LEFT2] = cd[CAVS_BLOCK3];
    }
    s->macroblock_x++;
    if (s->macroblock_x < s->mb_width) return true;
    if (s->macroblock_y + 1 >= s->mb_height) {
        // Leaves a row number outside the picture, which marks it as complete.
        s->macroblock_y = s->mb_height;
        return false;
    }
    cavs_start_row(s, s->macroblock_y + 1, false);
    return true;
}

void cavs_decode_intra_macroblock(CavsDecoderState *s, int cbp_code) {
    BitReader *br = &s->bit_reader;
    load_neighbour_context(s);
    int *modes = s->intra_mode_cache;
    // Left neighbour, upper neighbour and own entry in a 3x3 cache, in which row 0 and column 0
    // belong to the neighbouring macroblocks.
    static constexpr int NEIGHBOURS[4][3] = {{3, 1, 4}, {4, 2, 5}, {6, 4, 7}, {7, 5, 8}};
    for (const auto &n : NEIGHBOURS) {
        // The smaller neighbouring mode is the prediction; a missing neighbour is -1 and turns it
        // into DC.
        int predicted = std::min(modes[n[0]], modes[n[1]]);
        if (predicted < 0) predicted = 2;
        int mode = predicted;
        if (!bitreader_read1(br)) {
            const int r = (int)bitreader_read(br, 2);
            // The two bits choose among the four modes other than the predicted one, so values
            // from it upwards move by one: with a prediction of 2, r = 1 means 1 and r = 2 means
            // 3.
            mode = r >= predicted ? r + 1 : r;
        }
        modes[n[2]] = mode;
    }
    const uint32_t chroma_mode_code = bitreader_read_ue(br);
    if (chroma_mode_code > 6) {
        log_message(s->session, LogLevel::Error, "bad chroma intra mode %u at macroblock %d,%d\n", chroma_mode_code,
                    s->macroblock_x, s->macroblock_y);
        return;
    }
    int chroma_mode = (int)chroma_mode_code;
    int luma[4] = {modes[4], modes[5], modes[7], modes[8]};
    // Neighbours predict from the modes as coded, so these are saved before the replacement below.
    modes[3] = luma[1];
    modes[6] = luma[3];
    s->top_intra_modes[2 * s->macroblock_x] = luma[2];
    s->top_intra_modes[2 * s->macroblock_x + 1] = luma[3];
    auto substitute = [s](int *mode, const int8_t *table) {
        const int m = table[*mode];
        if (m < 0) {
            log_message(nullptr, LogLevel::Error, "intra mode %d needs a missing neighbour\n", *mode);
            *mode = 0;
        } else {
            *mode = m;
        }
        (void)s;
    };
    // The left side first, then the top, which works on the result of the first. Only the blocks
    // that touch the missing side are changed.
    if (!(s->neighbour_flags & CAVS_LEFT)) {
        substitute(&luma[0], LUMA_WITHOUT_LEFT);
        substitute(&luma[2], LUMA_WITHOUT_LEFT);
        substitute(&chroma_mode, CHROMA_WITHOUT_LEFT);
    }
    if (!(s->neighbour_flags & CAVS_TOP)) {
        substitute(&luma[0], LUMA_WITHOUT_TOP);
        substitute(&luma[1], LUMA_WITHOUT_TOP);
        substitute(&chroma_mode, CHROMA_WITHOUT_TOP);
    }
    const uint32_t code = s->picture_type == 1 ? bitreader_read_ue(br) : (uint32_t)cbp_code;
    if (code > 63) {
        log_message(s->session, LogLevel::Error, "bad coded block pattern %u at macroblock %d,%d\n", code,
                    s->macroblock_x, s->macroblock_y);
        return;
    }
    // Column 0 maps the code for intra macroblocks, column 1 for inter ones.
    s->coded_block_pattern = cavs_cbp_table[code][0];
    read_quantiser_change(s);
    // Prediction and residual alternate, because each block predicts from the reconstructed
    // samples of the ones before it.
    for (int i = 0; i < 4; i++) {
        uint8_t top[18];
        const uint8_t *left = luma_edges(s, i, top);
        uint8_t *dst = s->planes[0] + s->luma_block_offsets[i];
        cavs_luma_predictors[luma[i]](dst, top, left, s->luma_pitch);
        if (s->coded_block_pattern & (1 << i))
            decode_residual_block(s, cavs_intra_vlc_tables, CAVS_INTRA_TABLES, 1, s->quantiser, dst, s->luma_pitch);
    }
    const int x = s->macroblock_x;
    uint8_t *tops[2] = {s->top_border_cb + 10 * x, s->top_border_cr + 10 * x};
    uint8_t *lefts[2] = {s->left_border_cb, s->left_border_cr};
    // Saved by the previous macroblock in save_borders, as the row above has been overwritten
    // there.
    const uint8_t corners[2] = {s->top_left_cb, s->top_left_cr};
    for (int p = 0; p < 2; p++) {
        lefts[p][9] = lefts[p][8];
        // The sample after the top edge is the first of the macroblock above
        // and to the right where that one exists (the reference decoder's
        // pictures need it), else a repeat of the last.
        tops[p][9] = (s->neighbour_flags & CAVS_TOP_RIGHT) ? tops[p][11] : tops[p][8];
        if ((s->neighbour_flags & CAVS_LEFT) && (s->neighbour_flags & CAVS_TOP)) {
            lefts[p][0] = tops[p][0] = corners[p];
        } else {
            lefts[p][0] = lefts[p][1];
            tops[p][0] = tops[p][1];
        }
        cavs_chroma_predictors[chroma_mode](s->planes[1 + p], tops[p], lefts[p], s->chroma_pitch);
    }
    const int cq = cavs_chroma_qp[s->quantiser];
    for (int p = 0; p < 2; p++)
        if (s->coded_block_pattern & (16 << p))
            decode_residual_block(s, cavs_chroma_vlc_tables, CAVS_CHROMA_TABLES, 0, cq, s->planes[1 + p],
                                  s->chroma_pitch);
    // The filter runs before the cache gets its intra marks; type 0 sets its strengths without
    // looking at vectors.
    filter_macroblock(s, 0);
    set_block_entries(s, INTRA);
    // B pictures only read this map, which must keep describing the reference picture for the B
    // macroblocks that follow.
    if (s->picture_type != 3) *colocated_type(s) = 0;
}

static void read_inter_cbp_and_residual(CavsDecoderState *s) {
    const uint32_t code = bitreader_read_ue(&s->bit_reader);
    if (code > 63) {
        log_message(s->session, LogLevel::Error, "bad coded block pattern %u at macroblock %d,%d\n", code,
                    s->macroblock_x, s->macroblock_y);
        return;
    }
    s->coded_block_pattern = cavs_cbp_table[code][1];
    // The order is that of the stream: pattern, quantiser change, coefficients.
    read_quantiser_change(s);
    decode_residual(s, false);
}

// Vectors are predicted, the samples compensated, then the residual is added and the edges
// filtered. Type 1 is skipped and carries neither a vector difference nor a residual; types 2-5
// are 16x16, 16x8, 8x16 and 8x8.
void cavs_decode_p_macroblock(CavsDecoderState *s, int type) {
    load_neighbour_context(s);
    int refs[4] = {0, 0, 0, 0};
    static constexpr int PARTITION_COUNT[6] = {0, 0, 1, 2, 2, 4};
    // The reference bits of all partitions come before the first vector difference, so they are
    // read up front. With the flag set none are coded and index 0 is used.
    if (!s->picture_reference_flag)
        for (int i = 0; i < PARTITION_COUNT[type]; i++) refs[i] = (int)bitreader_read1(&s->bit_reader);
    switch (type) {
        case 1: predict_vector(s, CAVS_BLOCK0, CAVS_ABOVE_RIGHT, PSKIP, S16x16, 0); break;
        case 2: predict_vector(s, CAVS_BLOCK0, CAVS_ABOVE_RIGHT, MEDIAN, S16x16, refs[0]); break;
        case 3:
            predict_vector(s, CAVS_BLOCK0, CAVS_ABOVE_RIGHT, TOP_MODE, S16x8, refs[0]);
            // To the right of the lower half nothing is decoded yet, so its diagonal is the
            // above-left block, here in the left macroblock.
            predict_vector(s, CAVS_BLOCK2, CAVS_LEFT0, LEFT_MODE, S16x8, refs[1]);
            break;
        case 4:
            predict_vector(s, CAVS_BLOCK0, CAVS_ABOVE1, LEFT_MODE, S8x16, refs[0]);
            predict_vector(s, CAVS_BLOCK1, CAVS_ABOVE_RIGHT, TOP_RIGHT_MODE, S8x16, refs[1]);
            break;
        default:
            predict_vector(s, CAVS_BLOCK0, CAVS_ABOVE1, MEDIAN, S8x8, refs[0]);
            predict_vector(s, CAVS_BLOCK1, CAVS_ABOVE_RIGHT, MEDIAN, S8x8, refs[1]);
            predict_vector(s, CAVS_BLOCK2, CAVS_BLOCK1, MEDIAN, S8x8, refs[2]);
            // Block 0 is the diagonal here for the same reason: the above-right one is not decoded
            // yet.
            predict_vector(s, CAVS_BLOCK3, CAVS_BLOCK0, MEDIAN, S8x8, refs[3]);
            break;
    }
    predict_inter_macroblock(s, type);
    // Kept for the direct mode of later B pictures, one vector for each 8x8 block.
    CavsVector *col = s->colocated_vectors + 4 * (s->macroblock_x + s->macroblock_y * s->mb_width);
    for (int i = 0; i < 4; i++) col[i] = s->vector_cache[BLOCK_ENTRIES[i]];
    if (type != 1) read_inter_cbp_and_residual(s);
    filter_macroblock(s, type);
    *colocated_type(s) = (uint8_t)type;
}

// Forward vectors use reference 1, the older picture, and backward ones reference 0. Each type
// fills one or both halves of the cache, and the shared steps at the end compensate, add the
// residual and filter.
void cavs_decode_b_macroblock(CavsDecoderState *s, int type) {
    BitReader *br = &s->bit_reader;
    load_neighbour_context(s);
    // Clears the vectors of the previous macroblock, which would otherwise pass as neighbours of
    // blocks not yet decoded. A direction the type does not use stays negative and is skipped in
    // compensation.
    set_block_entries(s, PENDING);
    const bool colocated_intra = *colocated_type(s) == 0;
    auto direct_16x16 = [&] {
        if (colocated_intra) {
            // An intra macroblock has no vector to split, so both directions are predicted from
            // the neighbours, without a coded difference.
            predict_vector(s, CAVS_BLOCK0, CAVS_ABOVE_RIGHT, DIRECT_FALLBACK, S16x16, 1);
            predict_vector(s, CAVS_BLOCK0 + 12, CAVS_ABOVE_RIGHT + 12, DIRECT_FALLBACK, S16x16, 0);
        } else {
            for (int i = 0; i < 4; i++) derive_direct_vectors(s, i);
        }
    };
    switch (type) {
        case 6:
        case 7: direct_16x16(); break;
        case 8: predict_vector(s, CAVS_BLOCK0, CAVS_ABOVE_RIGHT, MEDIAN, S16x16, 1); break;
        case 9: predict_vector(s, CAVS_BLOCK0 + 12, CAVS_ABOVE_RIGHT + 12, MEDIAN, S16x16, 0); break;
        case 10:
            predict_vector(s, CAVS_BLOCK0, CAVS_ABOVE_RIGHT, MEDIAN, S16x16, 1);
            derive_symmetric_vector(s, CAVS_BLOCK0, S16x16);
            break;
        case 29: {
            // 0 is direct, 1 forward, 2 backward and 3 symmetric. The four kinds are coded
            // together ahead of the vectors.
            int kinds[4];
            for (int &k : kinds) k = (int)bitreader_read(br, 2);
            for (int i = 0; i < 4; i++) {
                const int e = BLOCK_ENTRIES[i];
                if (kinds[i] == 0) {
                    if (colocated_intra) {
                        // The vectors the whole macroblock would get from its
                        // neighbours, as the reference decoder forms them, not
                        // the block's own neighbours.
                        CavsVector *c = s->vector_cache;
                        // predict_vector takes the neighbours from the entry it writes to, so the
                        // prediction is made at block 0 and moved. Block 0's own vectors are saved
                        // and put back unless it is the block being decoded.
                        const CavsVector forward = c[CAVS_BLOCK0], backward = c[CAVS_BLOCK0 + 12];
                        predict_vector(s, CAVS_BLOCK0, CAVS_ABOVE_RIGHT, DIRECT_FALLBACK, S8x8, 1);
                        predict_vector(s, CAVS_BLOCK0 + 12, CAVS_ABOVE_RIGHT + 12, DIRECT_FALLBACK, S8x8, 0);
                        c[e] = c[CAVS_BLOCK0];
                        c[e + 12] = c[CAVS_BLOCK0 + 12];
                        if (e != CAVS_BLOCK0) {
                            c[CAVS_BLOCK0] = forward;
                            c[CAVS_BLOCK0 + 12] = backward;
                        }
                    } else {
                        derive_direct_vectors(s, i);
                    }
                } else if (kinds[i] == 1 || kinds[i] == 3) {
                    // Three entries back is one row up and one column right: for block 2, 9 - 3 =
                    // 6 is block 1.
                    predict_vector(s, e, e - 3, MEDIAN, S8x8, 1);
                    if (kinds[i] == 3) derive_symmetric_vector(s, e, S8x8);
                }
            }
            // Backward differences follow the forward ones of all four blocks in the stream, hence
            // a second loop. The offset + 9 is the same diagonal in the backward half, 12 - 3.
            for (int i = 0; i < 4; i++)
                if (kinds[i] == 2) predict_vector(s, BLOCK_ENTRIES[i] + 12, BLOCK_ENTRIES[i] + 9, MEDIAN, S8x8, 0);
            break;
        }
        // The two-partition types 11-28. Entries, diagonals and preferred neighbours are those of
        // the P types 3 and 4.
        default: {
            const uint8_t f = PARTITIONS.v[type];
            const bool horizontal = f & SPLIT_H;
            const Shape shape = horizontal ? S16x8 : S8x16;
            const int entry[2] = {CAVS_BLOCK0, horizontal ? CAVS_BLOCK2 : CAVS_BLOCK1};
            const int diagonal[2] = {horizontal ? CAVS_ABOVE_RIGHT : CAVS_ABOVE1,
                                     horizontal ? CAVS_LEFT0 : CAVS_ABOVE_RIGHT};
            const Mode mode[2] = {horizontal ? TOP_MODE : LEFT_MODE, horizontal ? LEFT_MODE : TOP_RIGHT_MODE};
            // Forward and symmetric vectors of both partitions come first, then the backward ones,
            // which is the order of their differences in the stream. For a symmetric partition
            // both tests hold, so its forward vector is ready when it is mirrored.
            for (int p = 0; p < 2; p++) {
                if (f & (FWD0 << p)) predict_vector(s, entry[p], diagonal[p], mode[p], shape, 1);
                if (f & (SYM0 << p)) derive_symmetric_vector(s, entry[p], shape);
            }
            for (int p = 0; p < 2; p++)
                if (f & (BCK0 << p)) predict_vector(s, entry[p] + 12, diagonal[p] + 12, mode[p], shape, 0);
            break;
        }
    }
    predict_inter_macroblock(s, type);
    // Type 6 carries no residual; type 7 uses the same direct prediction and does.
    if (type != 6) read_inter_cbp_and_residual(s);
    filter_macroblock(s, type);
}
