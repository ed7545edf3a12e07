// The macroblock layer of I, P and B pictures: coded block patterns, vector
// differentials and prediction, the macroblock quantiser, and the hand-off of
// each block to the block layer and to motion compensation.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/vc1/vc1_state.h"
#include "util/log.h"

namespace {

// Each base is even, leaving the odd number above it free for the inter partner that coding_set()
// forms by adding 1.
struct CodingSet {
    enum : int { HighMotion = 0, LowMotion = 2, MidRate = 4, HighRate = 6 };
};

// Index 0 depends on the picture quantiser index: with pq_index 5 it gives 6 for intra and 7 for
// inter, with pq_index 9 it gives 2 and 3. Index 1 gives 0 or 1, and other indices give 4 or 5,
// whatever the quantiser.
int coding_set(const Vc1State *s, int index, bool intra) {
    const int base = index == 0   ? (s->pq_index <= 8 ? CodingSet::HighRate : CodingSet::LowMotion)
                     : index == 1 ? CodingSet::HighMotion
                                  : CodingSet::MidRate;
    return base + (intra ? 0 : 1);
}

void choose_sets(Vc1State *s, bool intra_picture) {
    s->intra_set = coding_set(s, intra_picture ? s->luma_ac_index : s->chroma_ac_index, true);
    s->inter_set = coding_set(s, s->chroma_ac_index, false);
}

// Luma blocks 0 to 3 lie in raster order inside the macroblock: n = 3 gives 8 samples right and 8
// rows down. Blocks 4 and 5 map to dest[1] and dest[2]. The pointers must have been set by
// start_macroblock().
uint8_t *block_dest(Vc1State *s, int n, int *stride) {
    if (n < 4) {
        *stride = s->luma_stride;
        return s->dest[0] + (n & 1) * 8 + (n >> 1) * 8 * s->luma_stride;
    }
    *stride = s->chroma_stride;
    return s->dest[n - 3];
}

bool gray(const Vc1State *s) { return (s->session->flags & CodecFlag::Gray) != 0; }

// Inverse transform of an intra block and its store with the level shift
// (none in simple and main I pictures without smoothing, whose DC predictors
// already carry the mid level).
void store_intra(Vc1State *s, int n, int16_t *block, int bias = 128) {
    // In gray mode the chroma coefficients have already been parsed by the caller, which keeps the
    // bitstream position right; just the transform and the store are dropped.
    if (n >= 4 && gray(s)) return;
    s->dsp.vc1_inverse_8x8(block);
    int stride;
    uint8_t *dst = block_dest(s, n, &stride);
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) dst[r * stride + c] = uint8_t(std::clamp(block[r * 8 + c] + bias, 0, 255));
    // The smoothing flag must be final before this call, because it decides whether the unclamped
    // samples are kept as well.
    if (!s->smooth[size_t(vc1_block_index(s, n))]) return;
    // The offset of dst inside its picture plane is reused for the unclamped plane, so both must
    // share the same layout and stride. These copies are limited to 16 bits rather than to 0..255,
    // which preserves the overshoot the 8-bit store cuts off.
    int16_t *keep = s->unclamped[n < 4 ? 0 : n - 3].data() + (dst - s->frames[s->current].plane[n < 4 ? 0 : n - 3].data());
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) keep[r * stride + c] = int16_t(std::clamp(block[r * 8 + c] + bias, -32768, 32767));
}

// Adds the residual onto what is already in the picture, so motion compensation of this macroblock
// must have written its prediction first. Unlike store_intra(), it runs no inverse transform of
// its own.
void add_inter(Vc1State *s, int n, const int16_t *block) {
    if (n >= 4 && gray(s)) return;
    int stride;
    uint8_t *dst = block_dest(s, n, &stride);
    s->dsp.add_block_clamped(block, dst, stride);
}

// Must run before a macroblock is decoded: it sets the position and destination pointers the other
// helpers rely on, and zeroes the coefficients left over from the previous macroblock.
void start_macroblock(Vc1State *s, int x, int y) {
    s->mb_x = x;
    s->mb_y = y;
    Vc1Frame &f = s->frames[s->current];
    s->dest[0] = f.plane[0].data() + size_t(y) * 16 * s->luma_stride + x * 16;
    s->dest[1] = f.plane[1].data() + size_t(y) * 8 * s->chroma_stride + x * 8;
    s->dest[2] = f.plane[2].data() + size_t(y) * 8 * s->chroma_stride + x * 8;
    std::memset(s->blocks, 0, sizeof(s->blocks));
}

// Called once after each macroblock, not after each read. A bad code inside a macroblock therefore
// lets that macroblock finish on substitute values, and the picture loop stops here. The damaged
// flag stays set for the caller.
bool overran(Vc1State *s) {
    if (bitreader_overread(&s->br) || s->damaged) {
        log_message(s->session, LogLevel::Error, "vc1: macroblock data runs out at %d,%d\n", s->mb_x, s->mb_y);
        s->damaged = true;
        return true;
    }
    return false;
}

// Coded flag prediction of luma block n from its left, above-left and above
// neighbours (zero outside the picture).
int predict_coded(Vc1State *s, int n) {
    // Positions are in units of 8x8 luma blocks, two per macroblock in each direction. Blocks 1 to
    // 3 look at flags of their own macroblock, so the caller has to store each flag before
    // predicting the next one.
    const int bx = 2 * s->mb_x + (n & 1), by = 2 * s->mb_y + (n >> 1), gw = 2 * s->mb_cols;
    auto at = [&](int x, int y) { return x < 0 || y < 0 ? 0 : int(s->coded_flags[size_t(y * gw + x)]); };
    const int l = at(bx - 1, by), d = at(bx - 1, by - 1), t = at(bx, by - 1);
    // If above-left and above agree, nothing changed along the left column's edge and the left
    // flag is taken; otherwise the above flag is. With left 1, above-left 0 and above 0 the result
    // is 1; with left 0, above-left 0 and above 1 it is also 1.
    return d == t ? l : t;
}

// A failed lookup returns 0, which keeps the result usable as a table index, and records the
// failure in the damaged flag for overran() to find.
int read_vlc(Vc1State *s, const VlcTable *t) {
    const int v = bitreader_read_vlc(&s->br, t);
    if (v < 0) s->damaged = true;
    return v < 0 ? 0 : v;
}

// MVDATA: the differential (in the picture's vector units), whether
// coefficients follow and whether the macroblock (or block) is intra.
struct VectorData {
    int dx = 0, dy = 0;
    bool coefficients = false, intra = false;
};

VectorData read_vector_data(Vc1State *s) {
    VectorData v;
    // The index runs from 1 here. Values above 36 repeat the same meanings with coefficients
    // following: a code of 44 becomes 45, then 8 with the coefficient flag set, which is class 2
    // horizontally and class 1 vertically. Index 0, the zero vector, can be reached only through
    // that subtraction.
    int index = 1 + read_vlc(s, &s->tables->mvdiff[s->mv_table]);
    if (index > 36) {
        v.coefficients = true;
        index -= 37;
    }
    const int q = s->quarter_sample;
    if (index == 0) return v;
    // Escape: both components are sent at full width, with one bit more in quarter-sample
    // pictures. The values stay unsigned here; wrap() in the predictors folds the sum back into
    // the signed vector range.
    if (index == 35) {
        v.dx = int(bitreader_read(&s->br, s->mv_bits_x - 1 + q));
        v.dy = int(bitreader_read(&s->br, s->mv_bits_y - 1 + q));
        return v;
    }
    if (index == 36) {
        v.intra = true;
        return v;
    }
    // The lowest bit is the sign and the remaining bits are added to the class offset. A value of
    // 5 gives the magnitude 2 + offset, negated. The largest class is one bit shorter in
    // half-sample pictures, and a class without bits yields its offset alone.
    auto component = [&](int cls) {
        const int bits = vc1_mv_size[cls] - (q == 0 && cls == 5);
        const int value = bits > 0 ? int(bitreader_read(&s->br, bits)) : 0;
        const int sign = -(value & 1);
        return (sign ^ ((value >> 1) + vc1_mv_offset[cls])) - sign;
    };
    v.dx = component(index % 6);
    v.dy = component(index / 6);
    return v;
}

int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Folds v into -r to r - 1. The mask works only if r is a power of two: with r = 256, v = 260
// becomes (516 & 511) - 256 = -252.
int wrap(int v, int r) { return ((v + r) & (2 * r - 1)) - r; }

int16_t *mv_at(std::vector<int16_t> &t, int xy) { return &t[size_t(xy) * 2]; }

// Vector prediction of luma block n of a P macroblock (n = 0 for one-vector).
void predict_p_vector(Vc1State *s, int n, int dx, int dy, bool intra, bool four) {
    const int q = s->quarter_sample;
    // Half-sample differentials are doubled, so stored vectors are in quarter samples in either
    // mode.
    dx *= 2 - q;
    dy *= 2 - q;
    const int x = s->mb_x, y = s->mb_y, gw = 2 * s->mb_cols;
    const int xy = (2 * y + (n >> 1)) * gw + 2 * x + (n & 1);
    auto put = [&](int at, int vx, int vy) {
        int16_t *m = mv_at(s->mv_forward, at);
        m[0] = int16_t(vx);
        m[1] = int16_t(vy);
    };
    // An intra block leaves a zero vector for its neighbours to predict from. Without four
    // vectors, all four grid entries of the macroblock are filled, since neighbours address single
    // blocks.
    if (intra) {
        s->mv[0][n][0] = s->mv[0][n][1] = 0;
        put(xy, 0, 0);
        if (!four) put(xy + 1, 0, 0), put(xy + gw, 0, 0), put(xy + gw + 1, 0, 0);
        return;
    }
    const bool last_col = x == s->mb_cols - 1;
    // Column offset of the second upper neighbour. A one-vector macroblock looks above right, or
    // above left in the last column. With four vectors, blocks 2 and 3 use each other's upper
    // neighbour, which lies inside the same macroblock.
    int off;
    if (!four)
        off = last_col ? -1 : 2;
    else
        off = n == 0 ? (x > 0 ? -1 : 1) : n == 1 ? (last_col ? -1 : 1) : n == 2 ? 1 : -1;
    const bool a_ok = y > 0 || n >= 2, c_ok = x > 0 || n == 1 || n == 3;
    int ax = 0, ay = 0, bx = 0, by = 0, cx = 0, cy = 0;
    if (a_ok) {
        const int16_t *a = mv_at(s->mv_forward, xy - gw);
        ax = a[0], ay = a[1];
        const int b_at = xy - gw + off;
        const int b_col = 2 * x + (n & 1) + off;
        // Guards the case where the offset leaves the picture, as in a picture one macroblock
        // wide; the neighbour then counts as zero.
        if (b_col >= 0 && b_col < gw) {
            const int16_t *b = mv_at(s->mv_forward, b_at);
            bx = b[0], by = b[1];
        }
    }
    if (c_ok) {
        const int16_t *c = mv_at(s->mv_forward, xy - 1);
        cx = c[0], cy = c[1];
    }
    // In the top row, where nothing lies above, the left vector is used alone. At the top left
    // corner the prediction is zero.
    int px = 0, py = 0;
    if (a_ok) {
        if (s->mb_cols == 1) {
            px = ax, py = ay;
        } else {
            px = median3(ax, bx, cx);
            py = median3(ay, by, cy);
        }
    } else if (c_ok) {
        px = cx, py = cy;
    }
    // The block position plus the vector is kept from pointing far outside the picture. In quarter
    // samples, -60 lets a 16-sample block start 15 samples before the edge, and -28 lets an
    // 8-sample block start 7 before it. At x = 0 a one-vector prediction of -100 becomes -60.
    const int qx = 64 * x + ((n == 1 || n == 3) ? 32 : 0), qy = 64 * y + ((n == 2 || n == 3) ? 32 : 0);
    const int limit_x = 64 * s->mb_cols - 4, limit_y = 64 * s->mb_rows - 4, low = four ? -28 : -60;
    if (qx + px < low)
        px = low - qx;
    else if (qx + px > limit_x)
        px = limit_x - qx;
    if (qy + py < low)
        py = low - qy;
    else if (qy + py > limit_y)
        py = limit_y - qy;
    // If the clamped prediction lies more than 32 away from the above or the left vector, a bit
    // selects one of these two instead. With above (40, 0) and both others zero, the median is (0,
    // 0), the distance is 40, and the bit is read. Any change to the median or the clamp also
    // changes whether that bit is consumed, and so desynchronises the parsing.
    if (a_ok && c_ok) {
        int sum = std::abs(px - ax) + std::abs(py - ay);
        if (sum <= 32) sum = std::abs(px - cx) + std::abs(py - cy);
        if (sum > 32) {
            if (bitreader_read1(&s->br))
                px = ax, py = ay;
            else
                px = cx, py = cy;
        }
    }
    const int mx = wrap(px + dx, s->mv_range_x), my = wrap(py + dy, s->mv_range_y);
    s->mv[0][n][0] = mx;
    s->mv[0][n][1] = my;
    put(xy, mx, my);
    if (!four) put(xy + 1, mx, my), put(xy + gw, mx, my), put(xy + gw + 1, mx, my);
}

// P pictures predict from the last anchor, or from the grey frame when that anchor cannot be used.
const Vc1Frame *forward_reference(Vc1State *s) {
    if (s->picture_kind == Vc1PictureKind::B) return &s->frames[s->prev_anchor];
    return s->reference_usable ? &s->frames[s->last_anchor] : &s->grey;
}

void set_direct(Vc1State *s, int vx, int vy) {
    int16_t *d = &s->frames[s->current].direct_mv[size_t(s->mb_y * s->mb_cols + s->mb_x) * 2];
    d[0] = int16_t(vx);
    d[1] = int16_t(vy);
}

// One-vector prediction of the whole macroblock from reference dir.
void compensate_1mv(Vc1State *s, int dir, const Vc1Frame *ref, bool ic, uint8_t *luma, uint8_t *cb, uint8_t *cr) {
    vc1_predict_luma(s, ref, dir, 0, false, ic, luma);
    if (gray(s)) return;
    int cx, cy;
    vc1_chroma_vector(s, s->mv[dir][0][0], s->mv[dir][0][1], &cx, &cy);
    vc1_predict_chroma(s, ref, cx, cy, ic, cb, cr, s->chroma_stride);
}

// Drops the smallest and the largest value and averages the other two: 1, 9, 4, 6 gives (6 + 4) /
// 2 = 5. The division truncates toward zero.
int median4(int a, int b, int c, int d) {
    if (a < b) {
        if (c < d) return (std::min(b, d) + std::max(a, c)) / 2;
        return (std::min(b, c) + std::max(a, d)) / 2;
    }
    if (c < d) return (std::min(a, d) + std::max(b, c)) / 2;
    return (std::min(a, c) + std::max(b, d)) / 2;
}

// Chroma of a four-vector macroblock from the vectors of its inter luma blocks.
void compensate_4mv_chroma(Vc1State *s, const Vc1Frame *ref, const bool intra[4]) {
    int count = 0, idx[4];
    for (int i = 0; i < 4; i++)
        if (!intra[i]) idx[count++] = i;
    int tx = 0, ty = 0;
    auto m = [&](int i, int c) { return s->mv[0][idx[i]][c]; };
    if (count == 4) {
        tx = median4(m(0, 0), m(1, 0), m(2, 0), m(3, 0));
        ty = median4(m(0, 1), m(1, 1), m(2, 1), m(3, 1));
    } else if (count == 3) {
        tx = median3(m(0, 0), m(1, 0), m(2, 0));
        ty = median3(m(0, 1), m(1, 1), m(2, 1));
    } else if (count == 2) {
        tx = (m(0, 0) + m(1, 0)) / 2;
        ty = (m(0, 1) + m(1, 1)) / 2;
    } else {
        // With fewer than two inter luma blocks there is no chroma prediction. This matches
        // decode_p_macroblock(), which codes chroma as intra once three luma blocks are intra.
        set_direct(s, 0, 0);
        return;
    }
    // The direct vector is stored before the gray test because later B pictures need it for luma
    // too.
    set_direct(s, tx, ty);
    if (gray(s)) return;
    int cx, cy;
    vc1_chroma_vector(s, tx, ty, &cx, &cy);
    vc1_predict_chroma(s, ref, cx, cy, s->use_ic, s->dest[1], s->dest[2], s->chroma_stride);
}

// An intra block inside a P or B picture.
void pb_intra_block(Vc1State *s, int i, bool coded, int mquant, bool ac_pred) {
    vc1_decode_intra_block(s, s->blocks[i], i, coded, mquant, i < 4 ? s->intra_set : s->inter_set, ac_pred,
                           Vc1IntraRule::InterPicture);
    // The flag has to be set before store_intra(), which reads it to decide whether to keep
    // unclamped samples. It follows clear_block_state(), which resets it.
    if (s->picture_kind == Vc1PictureKind::P && s->pq > 8 && s->overlap)
        s->smooth[size_t(vc1_block_index(s, i))] = 1;
    store_intra(s, i, s->blocks[i]);
}

void inter_block(Vc1State *s, int i, int mquant, int *ttmb, bool *first) {
    vc1_decode_inter_block(s, s->blocks[i], i, mquant, ttmb, *first);
    // Without a fixed transform type, a value below 8 applies to one block only: it turns into -1
    // before the next coded block. A value of 8 or more carries over to the rest of the
    // macroblock.
    if (!s->ttmb_fixed && *ttmb < 8) *ttmb = -1;
    *first = false;
    add_inter(s, i, s->blocks[i]);
}

// Resets what neighbouring blocks predict from, so that an inter or skipped block leaves zero DC
// and AC values instead of those of an earlier block. For an intra block it must come before
// decoding, which would otherwise lose its results.
void clear_block_state(Vc1State *s, int i, bool intra) {
    const int idx = vc1_block_index(s, i);
    s->dc_values[size_t(idx)] = 0;
    s->block_intra[size_t(idx)] = intra;
    s->smooth[size_t(idx)] = 0;
    std::fill_n(&s->ac_values[size_t(idx) * 16], 16, int16_t(0));
}

void decode_p_macroblock(Vc1State *s) {
    BitReader *br = &s->br;
    const int mb = s->mb_y * s->mb_cols + s->mb_x;
    // Flags sent raw are read here, vector type before skip; the others come from planes indexed
    // by macroblock.
    const bool four = s->mv_type_raw ? bitreader_read1(br) : s->mv_type_plane[size_t(mb)];
    const bool skipped = s->skip_raw ? bitreader_read1(br) : s->skip_plane[size_t(mb)];
    const Vc1Frame *ref = forward_reference(s);
    int ttmb = s->frame_transform;
    if (!four) {
        if (skipped) {
            for (int i = 0; i < 6; i++) clear_block_state(s, i, false);
            s->mb_quant[size_t(mb)] = 0;
            // Skipping omits the differential, not the prediction: the vector is still predicted,
            // stored for neighbours and used, and the selection bit may still be read.
            predict_p_vector(s, 0, 0, 0, false, false);
            compensate_1mv(s, 0, ref, s->use_ic, s->dest[0], s->dest[1], s->dest[2]);
            set_direct(s, s->mv[0][0][0], s->mv[0][0][1]);
            return;
        }
        const VectorData v = read_vector_data(s);
        predict_p_vector(s, 0, v.dx, v.dy, v.intra, false);
        int mquant = s->pq, cbp = 0;
        bool ac_pred = false;
        // The two intra cases read the same fields in opposite order: quantiser then AC prediction
        // without coefficients, AC prediction then pattern and quantiser with them. They cannot be
        // merged without misreading the stream.
        if (v.intra && !v.coefficients) {
            mquant = vc1_read_macroblock_quantiser(s);
            ac_pred = bitreader_read1(br);
        } else if (v.coefficients) {
            if (v.intra) ac_pred = bitreader_read1(br);
            cbp = read_vlc(s, &s->tables->cbpcy_p[s->cbp_table]);
            mquant = vc1_read_macroblock_quantiser(s);
        }
        s->mb_quant[size_t(mb)] = uint8_t(mquant);
        if (!v.intra && v.coefficients && !s->ttmb_fixed) ttmb = read_vlc(s, &s->tables->ttmb[s->transform_table]);
        if (!v.intra) {
            compensate_1mv(s, 0, ref, s->use_ic, s->dest[0], s->dest[1], s->dest[2]);
            set_direct(s, s->mv[0][0][0], s->mv[0][0][1]);
        } else {
            set_direct(s, 0, 0);
        }
        bool first = true;
        // Pattern bit 5 belongs to block 0 and bit 0 to block 5, so a pattern of 33 codes blocks 0
        // and 5. Intra blocks are decoded even when uncoded, whereas uncoded inter blocks keep
        // their plain prediction.
        for (int i = 0; i < 6; i++) {
            clear_block_state(s, i, v.intra);
            const bool coded = (cbp >> (5 - i)) & 1;
            if (v.intra)
                pb_intra_block(s, i, coded, mquant, ac_pred);
            else if (coded)
                inter_block(s, i, mquant, &ttmb, &first);
        }
        return;
    }
    bool intra[6] = {}, coded_blocks[6] = {};
    if (skipped) {
        for (int i = 0; i < 6; i++) clear_block_state(s, i, false);
        s->mb_quant[size_t(mb)] = 0;
        for (int i = 0; i < 4; i++) {
            predict_p_vector(s, i, 0, 0, false, true);
            vc1_predict_luma(s, ref, 0, i, true, s->use_ic,
                             s->dest[0] + (i & 1) * 8 + (i >> 1) * 8 * s->luma_stride);
        }
        compensate_4mv_chroma(s, ref, intra);
        return;
    }
    const int cbp = read_vlc(s, &s->tables->cbpcy_p[s->cbp_table]);
    int intra_count = 0;
    bool coded_inter = false;
    for (int i = 0; i < 6; i++) {
        const bool coded = (cbp >> (5 - i)) & 1;
        // For luma, the pattern bit says that vector data follows, not coefficients; these are
        // announced by the vector data itself. Without the bit the block still gets a predicted
        // vector with a zero differential.
        if (i < 4) {
            VectorData v;
            if (coded) v = read_vector_data(s);
            predict_p_vector(s, i, v.dx, v.dy, v.intra, true);
            if (!v.intra)
                vc1_predict_luma(s, ref, 0, i, true, s->use_ic,
                                 s->dest[0] + (i & 1) * 8 + (i >> 1) * 8 * s->luma_stride);
            intra[i] = v.intra;
            coded_blocks[i] = v.coefficients;
            intra_count += v.intra;
        } else {
            intra[i] = intra_count >= 3;
            coded_blocks[i] = coded;
        }
        // All four luma vectors are known at this point and no residual has been added yet, which
        // is what chroma prediction requires.
        if (i == 4) compensate_4mv_chroma(s, ref, intra);
        clear_block_state(s, i, intra[i]);
        if (!intra[i] && coded_blocks[i]) coded_inter = true;
    }
    // With no intra block and no inter coefficients, the stream carries no quantiser, so the
    // picture quantiser is recorded and nothing more is read.
    if (!intra_count && !coded_inter) {
        s->mb_quant[size_t(mb)] = uint8_t(s->pq);
        return;
    }
    const int mquant = vc1_read_macroblock_quantiser(s);
    s->mb_quant[size_t(mb)] = uint8_t(mquant);
    bool ac_pred = false;
    const int gw = 2 * s->mb_cols;
    // Here ac_pred first tells whether the flag is present at all: it is sent only if some intra
    // block has an intra neighbour above or to the left. The test relies on the loop above having
    // updated block_intra for all six blocks, since neighbours may lie in this macroblock.
    for (int i = 0; i < 6 && !ac_pred; i++) {
        if (!intra[i]) continue;
        const int idx = vc1_block_index(s, i);
        const int pitch = i < 4 ? gw : s->mb_cols;
        const bool top = s->mb_y > 0 || i == 2 || i == 3, left = s->mb_x > 0 || i == 1 || i == 3;
        if ((top && s->block_intra[size_t(idx - pitch)]) || (left && s->block_intra[size_t(idx - 1)])) ac_pred = true;
    }
    if (ac_pred) ac_pred = bitreader_read1(br);
    if (!s->ttmb_fixed && coded_inter) ttmb = read_vlc(s, &s->tables->ttmb[s->transform_table]);
    bool first = true;
    for (int i = 0; i < 6; i++) {
        if (intra[i])
            pb_intra_block(s, i, coded_blocks[i], mquant, ac_pred);
        else if (coded_blocks[i])
            inter_block(s, i, mquant, &ttmb, &first);
    }
}

// B vectors ---------------------------------------------------------------

struct BType {
    enum : int { Backward = 0, Forward = 1, Interpolated = 2 };
};

// Scales by m / 256. For v = 10 and m = 128, quarter-sample mode gives 1408 >> 8 = 5, and
// half-sample mode gives 2 * (1535 >> 9) = 4, which stays even.
int scale_direct(const Vc1State *s, int v, int m) {
    return s->quarter_sample ? (v * m + 128) >> 8 : 2 * ((v * m + 255) >> 9);
}

// Scales d in place, so it must be called once per macroblock. Only the top left grid entry of a
// macroblock is written, and neighbours are read in steps of two blocks accordingly.
void predict_b_vectors(Vc1State *s, int d[2][2], bool direct, int type, bool intra) {
    const int q = s->quarter_sample;
    for (int i = 0; i < 2; i++) d[i][0] *= 2 - q, d[i][1] *= 2 - q;
    const int x = s->mb_x, y = s->mb_y, gw = 2 * s->mb_cols;
    const int xy = 2 * y * gw + 2 * x;
    auto put = [&](std::vector<int16_t> &t, int vx, int vy) {
        int16_t *m = mv_at(t, xy);
        m[0] = int16_t(vx);
        m[1] = int16_t(vy);
    };
    if (intra) {
        s->mv[0][0][0] = s->mv[0][0][1] = s->mv[1][0][0] = s->mv[1][0][1] = 0;
        put(s->mv_forward, 0, 0);
        put(s->mv_backward, 0, 0);
        return;
    }
    // The co-located vector is split by the B fraction: the forward part uses bf and the backward
    // part bf - 256, which is normally negative and so points the other way.
    const int16_t *co = &s->frames[s->last_anchor].direct_mv[size_t(y * s->mb_cols + x) * 2];
    const int bf = s->b_fraction;
    int f[2] = {scale_direct(s, co[0], bf), scale_direct(s, co[1], bf)};
    int b[2] = {scale_direct(s, co[0], bf - 256), scale_direct(s, co[1], bf - 256)};
    const int lo_x = -60 - 64 * x, hi_x = 64 * s->mb_cols - 4 - 64 * x;
    const int lo_y = -60 - 64 * y, hi_y = 64 * s->mb_rows - 4 - 64 * y;
    f[0] = std::clamp(f[0], lo_x, hi_x), f[1] = std::clamp(f[1], lo_y, hi_y);
    b[0] = std::clamp(b[0], lo_x, hi_x), b[1] = std::clamp(b[1], lo_y, hi_y);
    s->mv[0][0][0] = f[0], s->mv[0][0][1] = f[1];
    s->mv[1][0][0] = b[0], s->mv[1][0][1] = b[1];
    if (!direct) {
        const bool advanced = s->profile == 3;
        const int unit = advanced ? 64 : 32, low = advanced ? -60 : -28;
        // A direction the macroblock does not use keeps its scaled direct vector. It is still
        // stored below and takes part in the prediction of later neighbours.
        for (int dir = 0; dir < 2; dir++) {
            if (dir == 0 && type == BType::Backward) continue;
            if (dir == 1 && type == BType::Forward) continue;
            std::vector<int16_t> &t = dir ? s->mv_backward : s->mv_forward;
            int px = 0, py = 0;
            int cx = 0, cy = 0;
            if (x > 0) cx = mv_at(t, xy - 2)[0], cy = mv_at(t, xy - 2)[1];
            if (y > 0) {
                const int16_t *a = mv_at(t, xy - 2 * gw);
                if (s->mb_cols == 1) {
                    px = a[0], py = a[1];
                } else {
                    const int16_t *bb = mv_at(t, xy - 2 * gw + (x == s->mb_cols - 1 ? -2 : 2));
                    px = median3(a[0], bb[0], cx);
                    py = median3(a[1], bb[1], cy);
                }
            } else if (x > 0) {
                px = cx, py = cy;
            }
            // Outside the advanced profile these limits use 32 units per macroblock and a lower
            // bound of -28, unlike the direct vectors above, which are clamped with 64 and -60 in
            // every profile.
            const int qx = unit * x, qy = unit * y;
            const int X = unit * s->mb_cols - 4, Y = unit * s->mb_rows - 4;
            if (qx + px < low)
                px = low - qx;
            else if (qx + px > X)
                px = X - qx;
            if (qy + py < low)
                py = low - qy;
            else if (qy + py > Y)
                py = Y - qy;
            s->mv[dir][0][0] = wrap(px + d[dir][0], s->mv_range_x);
            s->mv[dir][0][1] = wrap(py + d[dir][1], s->mv_range_y);
        }
    }
    put(s->mv_forward, s->mv[0][0][0], s->mv[0][0][1]);
    put(s->mv_backward, s->mv[1][0][0], s->mv[1][0][1]);
}

void compensate_b(Vc1State *s, bool direct, int type) {
    const Vc1Frame *fwd = &s->frames[s->prev_anchor], *bwd = &s->frames[s->last_anchor];
    if (!direct && type == BType::Forward) {
        compensate_1mv(s, 0, fwd, s->use_ic, s->dest[0], s->dest[1], s->dest[2]);
        return;
    }
    if (!direct && type == BType::Backward) {
        compensate_1mv(s, 1, bwd, false, s->dest[0], s->dest[1], s->dest[2]);
        return;
    }
    // Both predictions, averaged rounding up.
    compensate_1mv(s, 0, fwd, s->use_ic, s->dest[0], s->dest[1], s->dest[2]);
    // The scratch buffer holds 16 luma rows followed by 8 rows for each chroma plane, at picture
    // strides, so it needs at least 16 * ls + 16 * cs bytes.
    uint8_t *tmp = s->scratch2.data();
    const int ls = s->luma_stride, cs = s->chroma_stride;
    uint8_t *t_cb = tmp + 16 * ls, *t_cr = t_cb + 8 * cs;
    compensate_1mv(s, 1, bwd, false, tmp, t_cb, t_cr);
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++) {
            uint8_t &d = s->dest[0][r * ls + c];
            d = uint8_t((d + tmp[r * ls + c] + 1) >> 1);
        }
    if (gray(s)) return;
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) {
            uint8_t &a = s->dest[1][r * cs + c];
            a = uint8_t((a + t_cb[r * cs + c] + 1) >> 1);
            uint8_t &b = s->dest[2][r * cs + c];
            b = uint8_t((b + t_cr[r * cs + c] + 1) >> 1);
        }
}

void decode_b_macroblock(Vc1State *s) {
    BitReader *br = &s->br;
    const int mb = s->mb_y * s->mb_cols + s->mb_x;
    const bool direct = s->direct_raw ? bitreader_read1(br) : s->direct_plane[size_t(mb)];
    const bool skipped = s->skip_raw ? bitreader_read1(br) : s->skip_plane[size_t(mb)];
    int d[2][2] = {};
    int type = BType::Backward;
    bool intra = false, coefficients = false;
    s->mb_quant[size_t(mb)] = 0;
    if (!direct) {
        if (!skipped) {
            const VectorData v = read_vector_data(s);
            // The direction is not known yet, so the differential goes to both;
            // predict_b_vectors() ignores the one that is unused.
            d[0][0] = d[1][0] = v.dx;
            d[0][1] = d[1][1] = v.dy;
            intra = v.intra;
            coefficients = v.coefficients;
        }
        if (skipped || !intra) {
            // The one-bit code means the nearer reference. With a fraction of 192, "0" is
            // backward, "10" forward and "11" interpolated; below 128 the first two swap.
            const int code = bitreader_read1(br) ? 1 + int(bitreader_read1(br)) : 0;
            const bool near_back = s->b_fraction >= 128;
            if (code == 0)
                type = near_back ? BType::Backward : BType::Forward;
            else if (code == 1)
                type = near_back ? BType::Forward : BType::Backward;
            else {
                type = BType::Interpolated;
                // For interpolation the differential already read belongs to the backward vector.
                // The forward one stays zero unless a second differential follows.
                d[0][0] = d[0][1] = 0;
            }
        }
    }
    for (int i = 0; i < 6; i++) clear_block_state(s, i, intra);
    if (skipped) {
        if (direct) type = BType::Interpolated;
        predict_b_vectors(s, d, direct, type, false);
        compensate_b(s, direct, type);
        return;
    }
    int cbp = 0, mquant = s->pq, ttmb = s->frame_transform;
    bool ac_pred = false;
    if (direct) {
        cbp = read_vlc(s, &s->tables->cbpcy_p[s->cbp_table]);
        mquant = vc1_read_macroblock_quantiser(s);
        s->mb_quant[size_t(mb)] = uint8_t(mquant);
        if (!s->ttmb_fixed) ttmb = read_vlc(s, &s->tables->ttmb[s->transform_table]);
        predict_b_vectors(s, d, true, type, false);
        compensate_b(s, true, type);
    } else if (!intra && !coefficients) {
        predict_b_vectors(s, d, false, type, false);
        compensate_b(s, false, type);
        return;
    } else if (intra && !coefficients) {
        mquant = vc1_read_macroblock_quantiser(s);
        s->mb_quant[size_t(mb)] = uint8_t(mquant);
        ac_pred = bitreader_read1(br);
        predict_b_vectors(s, d, false, type, true);
    } else {
        // The second differential is present only when the first announced coefficients, and its
        // own flag then decides whether any really follow.
        if (type == BType::Interpolated) {
            const VectorData v = read_vector_data(s);
            d[0][0] = v.dx;
            d[0][1] = v.dy;
            coefficients = v.coefficients;
            if (!coefficients) {
                predict_b_vectors(s, d, false, type, false);
                compensate_b(s, false, type);
                return;
            }
        }
        predict_b_vectors(s, d, false, type, intra);
        if (!intra) compensate_b(s, false, type);
        if (intra) ac_pred = bitreader_read1(br);
        cbp = read_vlc(s, &s->tables->cbpcy_p[s->cbp_table]);
        mquant = vc1_read_macroblock_quantiser(s);
        s->mb_quant[size_t(mb)] = uint8_t(mquant);
        if (!intra && coefficients && !s->ttmb_fixed) ttmb = read_vlc(s, &s->tables->ttmb[s->transform_table]);
    }
    bool first = true;
    for (int i = 0; i < 6; i++) {
        const bool coded = (cbp >> (5 - i)) & 1;
        if (intra)
            pb_intra_block(s, i, coded, mquant, ac_pred);
        else if (coded)
            inter_block(s, i, mquant, &ttmb, &first);
    }
}

}  // namespace

void vc1_decode_intra_picture(Vc1State *s) {
    choose_sets(s, true);
    std::fill(s->mv_forward.begin(), s->mv_forward.end(), int16_t(0));
    const bool advanced = s->profile == 3;
    for (int y = 0; y < s->mb_rows; y++)
        for (int x = 0; x < s->mb_cols; x++) {
            start_macroblock(s, x, y);
            const int mb = y * s->mb_cols + x;
            int cbp = read_vlc(s, &s->tables->cbpcy_i);
            bool ac_pred, smooth;
            int mquant = s->pq;
            if (advanced) {
                ac_pred = s->acpred_raw ? bitreader_read1(&s->br) : s->acpred_plane[size_t(mb)];
                // A condover of 2 signals smoothing per macroblock, 1 turns it on for the whole
                // picture, and other values turn it off.
                if (s->condover == 2)
                    smooth = s->overflags_raw ? bitreader_read1(&s->br) : s->overflags_plane[size_t(mb)];
                else
                    smooth = s->condover == 1;
                mquant = vc1_read_macroblock_quantiser(s);
            } else {
                ac_pred = bitreader_read1(&s->br);
                smooth = s->pq > 8 && s->overlap;
            }
            s->mb_quant[size_t(mb)] = uint8_t(mquant);
            set_direct(s, 0, 0);
            for (int k = 0; k < 6; k++) {
                int coded = (cbp >> (5 - k)) & 1;
                const int idx = vc1_block_index(s, k);
                if (k < 4) {
                    // The pattern bit is sent as a difference from the prediction: bit 1 with
                    // prediction 1 means not coded. The resolved flag is stored, as later blocks
                    // predict from it.
                    coded ^= predict_coded(s, k);
                    s->coded_flags[size_t(idx)] = uint8_t(coded);
                }
                s->block_intra[size_t(idx)] = 1;
                s->smooth[size_t(idx)] = smooth;
                vc1_decode_intra_block(s, s->blocks[k], k, coded, mquant, k < 4 ? s->intra_set : s->inter_set, ac_pred,
                                       advanced ? Vc1IntraRule::AdvancedI : Vc1IntraRule::SimpleI);
                store_intra(s, k, s->blocks[k], advanced || (s->pq > 8 && s->overlap) ? 128 : 0);
            }
            // Stopping here leaves the remaining macroblocks of the frame as they were.
            if (overran(s)) return;
        }
}

void vc1_decode_p_picture(Vc1State *s) {
    choose_sets(s, false);
    std::fill(s->mv_forward.begin(), s->mv_forward.end(), int16_t(0));
    for (int y = 0; y < s->mb_rows; y++)
        for (int x = 0; x < s->mb_cols; x++) {
            start_macroblock(s, x, y);
            decode_p_macroblock(s);
            if (overran(s)) return;
        }
}

// The vector grids are not cleared: the left, above, above-right and above-left entries used for
// prediction have already been written by earlier macroblocks of this picture.
void vc1_decode_b_picture(Vc1State *s) {
    choose_sets(s, false);
    for (int y = 0; y < s->mb_rows; y++)
        for (int x = 0; x < s->mb_cols; x++) {
            start_macroblock(s, x, y);
            decode_b_macroblock(s);
            if (overran(s)) return;
        }
}
