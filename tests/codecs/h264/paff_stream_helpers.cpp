/*
 * Builds H.264 streams bit by bit and computes, in plain arithmetic, the samples their macroblocks
 * predict. On the writing side, paff_parameter_sets and paff_picture must be given the same
 * PaffSequence, because its fields decide which slice header elements exist and how wide they are.
 * On the sample side, the predict functions fill 384-byte macroblocks (256 luma, then 64 for each
 * chroma plane) from a PlanarFrame, and the store functions write such macroblocks back into one.
 * Parity ties the sample side together: 0 and 1 pick a field's lines, a negative value the whole
 * frame. paff_mixed_stream chains the writers into a complete stream.
 */
#include "codecs/h264/paff_stream_helpers.h"

#include <algorithm>

#include "codecs/h264/h264_bits_helpers.h"

namespace {

// The closing 1 is the RBSP stop bit, so call this once, after the last syntax element.
std::vector<uint8_t> finish(H264Bits &bits) {
    bits.bits("1");
    return bits.bytes();
}

}  // namespace

// `max` is the largest index allowed. With one reference (max 0) nothing is written, with two a
// single inverted bit (index 0 gives 1), and beyond that plain Exp-Golomb.
void paff_put_te(H264Bits &bits, int max, int value) {
    if (max == 1)
        bits.value(1, value ? 0u : 1u);
    else if (max > 1)
        bits.ue((uint32_t)value);
}

// Elements follow the order of the slice header syntax, and a decoder can't detect a missing one,
// so each condition here has to agree with the flags paff_parameter_sets wrote.
void paff_put_slice_header(H264Bits &b, const PaffSequence &q, const PaffPicture &p, int first_mb) {
    const bool field = p.structure != 3;
    b.ue((uint32_t)first_mb).ue((uint32_t)p.type).ue(0);
    b.value(q.log2_max_frame_num, (uint32_t)p.frame_num);
    if (!q.progressive) {
        b.value(1, field ? 1u : 0u);
        if (field) b.value(1, p.structure == 2 ? 1u : 0u);
    }
    if (p.idr) b.ue(0);
    // The bottom delta is for frames only: a field carries its own order count.
    if (q.poc_type == 0) {
        b.value(q.log2_max_poc_lsb, (uint32_t)p.poc_lsb);
        if (q.pic_order_present && !field) b.se(p.delta_poc_bottom);
    } else if (q.poc_type == 1) {
        b.se(p.delta_poc[0]);
        if (q.pic_order_present && !field) b.se(p.delta_poc[1]);
    }
    if (p.type == 1) b.value(1, p.direct_spatial ? 1u : 0u);
    if (p.type != 2) {
        // A zero count means the picture parameter set's default. Overriding one list of a B slice
        // writes both counts, so the other list repeats its default.
        const bool override = p.refs[0] || p.refs[1];
        b.value(1, override ? 1u : 0u);
        if (override) {
            b.ue((uint32_t)(p.refs[0] ? p.refs[0] : q.default_refs[0]) - 1);
            if (p.type == 1) b.ue((uint32_t)(p.refs[1] ? p.refs[1] : q.default_refs[1]) - 1);
        }
        for (int list = 0; list < (p.type == 1 ? 2 : 1); list++) {
            b.value(1, p.reorder[list].empty() ? 0u : 1u);
            if (p.reorder[list].empty()) continue;
            // The value of each command is written as it stands, so the caller supplies the coded
            // "minus 1" form for picture number differences. The 3 after the loop ends the list.
            for (const PaffCommand &c : p.reorder[list]) b.ue((uint32_t)c.idc).ue((uint32_t)c.value);
            b.ue(3);
        }
    }
    // Only explicit weighting sends a table; weighted_bipred_idc 2 derives its weights and sends
    // none. `weights[list]` needs one entry per active reference, each with six values: weight and
    // offset for luma, Cb and Cr.
    if ((q.weighted_bipred_idc == 1 && p.type == 1) || (q.weighted_pred && p.type == 0)) {
        b.ue((uint32_t)p.luma_log2_denom).ue((uint32_t)p.chroma_log2_denom);
        for (int list = 0; list < (p.type == 1 ? 2 : 1); list++)
            for (const std::vector<int> &w : p.weights[list]) {
                b.value(1, 1).se(w[0]).se(w[1]);
                b.value(1, 1).se(w[2]).se(w[3]).se(w[4]).se(w[5]);
            }
    }
    // Marking syntax exists only in reference pictures, and an IDR picture has two flags in place
    // of the operation list.
    if (p.nal_ref_idc) {
        if (p.idr) {
            b.value(1, 0).value(1, p.long_term ? 1u : 0u);
        } else {
            b.value(1, p.adaptive ? 1u : 0u);
            if (p.adaptive) {
                for (const PaffOperation &o : p.operations) {
                    b.ue((uint32_t)o.opcode);
                    // Operation 5 falls through both tests because it has no operand; operation 3
                    // has two, the picture number difference and the long-term index.
                    if (o.opcode == 1 || o.opcode == 2 || o.opcode == 4 || o.opcode == 6) b.ue((uint32_t)o.first);
                    if (o.opcode == 3) b.ue((uint32_t)o.first).ue((uint32_t)o.second);
                }
                b.ue(0);
            }
        }
    }
    if (q.cabac && p.type != 2) b.ue((uint32_t)p.cabac_init_idc);
    b.se(p.slice_qp_delta);
    b.ue((uint32_t)p.deblocking_idc);
    if (p.deblocking_idc != 1) b.se(0).se(0);
}

namespace {

void put_pcm(H264Bits &b, const PaffMacroblock &m, int type_offset) {
    b.ue((uint32_t)(25 + type_offset));
    while (b.bit_count() % 8) b.value(1, 0);
    for (int i = 0; i < 384; i++) b.value(8, m.samples[i]);
}

// Has to give the count the slice header announced, since the length of a reference index depends
// on it.
int active(const PaffSequence &q, const PaffPicture &p, int list) {
    return p.refs[list] ? p.refs[list] : q.default_refs[list];
}

// Writes the only macroblock of a slice. With no neighbours in the slice the predicted vector is
// zero, so the vector itself can be written as the difference.
void put_macroblock(H264Bits &b, const PaffSequence &q, const PaffPicture &p, const PaffMacroblock &m) {
    if (p.type != 2) b.ue(0);  // mb_skip_run
    const int type_offset = p.type == 0 ? 5 : p.type == 1 ? 23 : 0;
    if (m.kind == PaffKind::Pcm) {
        put_pcm(b, m, type_offset);
        return;
    }
    // `lists` doubles as the B macroblock type: 1 is list 0, 2 is list 1, 3 is both. In P slices
    // type 0 is the 16x16 partition.
    b.ue(p.type == 0 ? 0u : (uint32_t)m.lists);
    for (int list = 0; list < 2; list++)
        if (m.lists & (1 << list)) paff_put_te(b, active(q, p, list) - 1, m.ref[list]);
    // All reference indices come before the first vector, so this can't be merged with the loop
    // above.
    for (int list = 0; list < 2; list++)
        if (m.lists & (1 << list)) b.se(m.mv[list][0]).se(m.mv[list][1]);
    b.ue(0);  // coded_block_pattern 0
}

}  // namespace

// Returns the sequence set followed by the picture set, both with id 0, which the slice headers
// refer to. Both log2 sizes are coded minus 4 and so must be at least 4.
std::vector<uint8_t> paff_parameter_sets(const PaffSequence &q) {
    std::vector<uint8_t> out;
    H264Bits sps;
    sps.value(8, q.high ? 100 : 77).value(8, 0).value(8, 30).ue(0);
    if (q.high) sps.ue(1).ue(0).ue(0).value(1, 0).value(1, 0);  // 4:2:0, 8 bits, no bypass, no matrices
    sps.ue((uint32_t)q.log2_max_frame_num - 4).ue((uint32_t)q.poc_type);
    if (q.poc_type == 0) {
        sps.ue((uint32_t)q.log2_max_poc_lsb - 4);
    } else if (q.poc_type == 1) {
        // The leading 0 says that order count deltas are sent, which is why the slice header
        // writes delta_poc for this type.
        sps.value(1, 0).se(q.offset_for_non_ref_pic).se(q.offset_for_top_to_bottom_field);
        sps.ue((uint32_t)q.offset_for_ref_frame.size());
        for (int v : q.offset_for_ref_frame) sps.se(v);
    }
    sps.ue((uint32_t)q.ref_frames).value(1, 0);
    // The height is coded in map units: one macroblock row of a progressive frame, but two frame
    // rows (one row of each field) otherwise.
    sps.ue((uint32_t)q.mb_width - 1).ue((uint32_t)q.field_mb_rows - 1);
    if (q.progressive)
        sps.value(1, 1).value(1, 1);  // frames only, direct_8x8_inference
    else
        sps.value(1, 0).value(1, q.mb_aff ? 1u : 0u).value(1, 1);  // fields, MBAFF, direct_8x8_inference
    sps.value(1, 0).value(1, 0);                                // no cropping, no VUI
    h264_append_unit(0x67, finish(sps), &out);
    H264Bits pps;
    pps.ue(0).ue(0).value(1, q.cabac ? 1u : 0u).value(1, q.pic_order_present ? 1u : 0u).ue(0);
    pps.ue((uint32_t)q.default_refs[0] - 1).ue((uint32_t)q.default_refs[1] - 1);
    pps.value(1, q.weighted_pred ? 1u : 0u).value(2, (uint32_t)q.weighted_bipred_idc).se(0).se(0).se(0);
    // The deblocking control bit is what allows deblocking_idc and its offsets in the slice
    // header.
    pps.value(1, 1).value(1, 0).value(1, 0);  // deblocking control, no constrained intra, no redundant count
    if (q.high) pps.value(1, 1).value(1, 0).se(0);  // 8x8 transform, no matrices, second chroma offset 0
    h264_append_unit(0x68, finish(pps), &out);
    return out;
}

std::vector<uint8_t> paff_picture(const PaffSequence &q, const PaffPicture &p) {
    std::vector<uint8_t> out;
    const uint8_t header = (uint8_t)((p.nal_ref_idc << 5) | (p.idr ? 5 : 1));
    if (p.single_slice) {
        H264Bits b;
        paff_put_slice_header(b, q, p, 0);
        const int width = q.mb_width;
        for (size_t i = 0; i < p.macroblocks.size(); i++) {
            const PaffMacroblock &m = p.macroblocks[i];
            if (m.kind == PaffKind::Pcm) {
                put_pcm(b, m, 0);
                continue;
            }
            b.ue(3).ue(0).se(0);  // I_16x16 DC without coefficients, chroma DC, no QP change
            // coeff_token of the DC block with no coefficients, by the
            // neighbours' counts (I_PCM 16, the others 0).
            const int x = (int)i % width, y = (int)i / width;
            const bool left = x > 0, top = y > 0;
            const int n_left = left && p.macroblocks[i - 1].kind == PaffKind::Pcm ? 16 : 0;
            const int n_top = top && p.macroblocks[i - width].kind == PaffKind::Pcm ? 16 : 0;
            // Two neighbours are averaged with rounding up, a single one is taken alone. I_PCM on
            // the left and an empty block above give (16 + 0 + 1) >> 1 = 8, which selects the
            // six-bit code.
            const int nc = left && top ? (n_left + n_top + 1) >> 1 : left ? n_left : n_top;
            b.bits(nc < 2 ? "1" : nc < 4 ? "11" : nc < 8 ? "1111" : "000011");
        }
        h264_append_unit(header, finish(b), &out);
        return out;
    }
    const bool pairs = p.structure == 3 && q.mb_aff;
    const int step = pairs ? 2 : 1;
    // One slice per macroblock or pair. In pairs, entries i and i + 1 are the top and bottom
    // macroblock, and an odd one at the end is not written.
    for (size_t i = 0; i + step <= p.macroblocks.size(); i += step) {
        H264Bits b;
        // In an MBAFF frame the first macroblock address counts pairs, hence the division.
        paff_put_slice_header(b, q, p, (int)(i / step));
        if (pairs) {
            // An intra pair: the field flag, then both macroblocks.
            b.value(1, p.macroblocks[i].field ? 1u : 0u);
            put_pcm(b, p.macroblocks[i], 0);
            put_pcm(b, p.macroblocks[i + 1], 0);
        } else {
            put_macroblock(b, q, p, p.macroblocks[i]);
        }
        h264_append_unit(header, finish(b), &out);
    }
    return out;
}

PlanarFrame paff_blank_frame(const PaffSequence &q) {
    PlanarFrame f;
    f.width = 16 * q.mb_width;
    // field_mb_rows counts rows of one field unless the sequence is progressive, so an interlaced
    // frame has 32 luma lines per row.
    f.height = (q.progressive ? 16 : 32) * q.field_mb_rows;
    f.planes[0].assign((size_t)f.width * f.height, 0);
    f.planes[1].assign((size_t)f.width * f.height / 4, 0);
    f.planes[2].assign((size_t)f.width * f.height / 4, 0);
    return f;
}

namespace {

// Row r of a field (or the frame) as a frame row.
int frame_row(int parity, int r) { return parity < 0 ? r : 2 * r + parity; }

uint8_t clip255(int v) { return (uint8_t)std::clamp(v, 0, 255); }

// A plane seen as one field or as the whole frame; `width` is also the stride.
struct PlaneView {
    const uint8_t *data;
    int width, height, parity;  // height of the field (or frame)
    int at(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        // Clamping happens in field lines, before the parity is applied, so a vector past the edge
        // repeats the field's own last line and never one of the other field.
        y = std::clamp(y, 0, height - 1);
        return data[(size_t)frame_row(parity, y) * width + x];
    }
};

// The taps add up to 32, so callers scale by 32 after one pass and by 1024 after two.
int six_tap(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

// Luma sample at integer (x, y) plus fraction (fx, fy) in quarters.
int luma_sample(const PlaneView &v, int x, int y, int fx, int fy) {
    auto horizontal1 = [&](int xx, int yy) {
        return six_tap(v.at(xx - 2, yy), v.at(xx - 1, yy), v.at(xx, yy), v.at(xx + 1, yy), v.at(xx + 2, yy),
                       v.at(xx + 3, yy));
    };
    auto vertical1 = [&](int xx, int yy) {
        return six_tap(v.at(xx, yy - 2), v.at(xx, yy - 1), v.at(xx, yy), v.at(xx, yy + 1), v.at(xx, yy + 2),
                       v.at(xx, yy + 3));
    };
    const int G = v.at(x, y), H = v.at(x + 1, y), M = v.at(x, y + 1);
    const int b = clip255((horizontal1(x, y) + 16) >> 5);
    const int h = clip255((vertical1(x, y) + 16) >> 5);
    const int s = clip255((horizontal1(x, y + 1) + 16) >> 5);
    const int m = clip255((vertical1(x + 1, y) + 16) >> 5);
    // The centre sample filters the unrounded horizontal results; rounding or clipping them first
    // would change the outcome.
    const int j1 = six_tap(horizontal1(x, y - 2), horizontal1(x, y - 1), horizontal1(x, y), horizontal1(x, y + 1),
                           horizontal1(x, y + 2), horizontal1(x, y + 3));
    const int j = clip255((j1 + 512) >> 10);
    auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
    // The index is fx + 4 * fy: fx 1 and fy 3 give 13, the average of h and s. Half positions are
    // returned directly, quarter positions average two neighbours.
    switch (fx + 4 * fy) {
    case 0: return G;
    case 1: return avg(G, b);
    case 2: return b;
    case 3: return avg(b, H);
    case 4: return avg(G, h);
    case 5: return avg(b, h);
    case 6: return avg(b, j);
    case 7: return avg(b, m);
    case 8: return h;
    case 9: return avg(h, j);
    case 10: return j;
    case 11: return avg(j, m);
    case 12: return avg(h, M);
    case 13: return avg(h, s);
    case 14: return avg(j, s);
    default: return avg(m, s);
    }
}

}  // namespace

// x and y count macroblocks within the field, or within the frame when parity is negative.
void paff_store(PlanarFrame *f, int parity, int x, int y, const uint8_t *samples) {
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++)
            f->planes[0][(size_t)frame_row(parity, 16 * y + r) * f->width + 16 * x + c] = samples[16 * r + c];
    for (int plane = 1; plane < 3; plane++)
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 8; c++)
                f->planes[plane][(size_t)frame_row(parity, 8 * y + r) * (f->width / 2) + 8 * x + c] =
                    samples[256 + 64 * (plane - 1) + 8 * r + c];
}

void paff_store_pair(PlanarFrame *f, int x, int y, bool field, const uint8_t *top, const uint8_t *bottom) {
    for (int k = 0; k < 2; k++) {
        const uint8_t *samples = k ? bottom : top;
        for (int r = 0; r < 16; r++) {
            // y counts pairs of 32 lines. For y = 1, the bottom macroblock's first line is row 33
            // in a field pair (alternating lines) and row 48 in a frame pair (stacked).
            const int row = field ? 32 * y + 2 * r + k : 32 * y + 16 * k + r;
            for (int c = 0; c < 16; c++) f->planes[0][(size_t)row * f->width + 16 * x + c] = samples[16 * r + c];
        }
        for (int plane = 1; plane < 3; plane++)
            for (int r = 0; r < 8; r++) {
                const int row = field ? 16 * y + 2 * r + k : 16 * y + 8 * k + r;
                for (int c = 0; c < 8; c++)
                    f->planes[plane][(size_t)row * (f->width / 2) + 8 * x + c] = samples[256 + 64 * (plane - 1) + 8 * r + c];
            }
    }
}

// Vectors are in quarter luma samples. The shift rounds down and the mask keeps the fraction
// positive: -5 becomes -2 whole samples plus 3 quarters.
void paff_predict(const PlanarFrame &ref, int reference_parity, int parity, int x, int y, int mvx, int mvy,
                  uint8_t *out) {
    const int rows = reference_parity < 0 ? ref.height : ref.height / 2;
    const PlaneView luma{ref.planes[0].data(), ref.width, rows, reference_parity};
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++)
            out[16 * r + c] = (uint8_t)luma_sample(luma, 16 * x + c + (mvx >> 2), 16 * y + r + (mvy >> 2), mvx & 3,
                                                   mvy & 3);
    // A field of the other parity lies a quarter chroma line away.
    int cmy = mvy;
    // Predicting a top field from a bottom one gives -2, the reverse +2, in eighths of a chroma
    // line.
    if (parity >= 0 && reference_parity >= 0) cmy += 2 * (parity - reference_parity);
    for (int plane = 1; plane < 3; plane++) {
        const PlaneView v{ref.planes[plane].data(), ref.width / 2, rows / 2, reference_parity};
        const int fx = mvx & 7, fy = cmy & 7;
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 8; c++) {
                const int xi = 8 * x + c + (mvx >> 3), yi = 8 * y + r + (cmy >> 3);
                // The four weights add up to 64, which the rounding shift by 6 removes.
                const int value = (8 - fx) * (8 - fy) * v.at(xi, yi) + fx * (8 - fy) * v.at(xi + 1, yi) +
                                  (8 - fx) * fy * v.at(xi, yi + 1) + fx * fy * v.at(xi + 1, yi + 1);
                out[256 + 64 * (plane - 1) + 8 * r + c] = (uint8_t)((value + 32) >> 6);
            }
    }
}

// Reads its neighbours from `f` itself, so the macroblocks to the left and above must be stored
// first. Only the picture edge makes a neighbour unavailable.
void paff_predict_dc(const PlanarFrame &f, int parity, int x, int y, uint8_t *out) {
    const bool top = y > 0, left = x > 0;
    for (int plane = 0; plane < 3; plane++) {
        const int size = plane ? 8 : 16, width = plane ? f.width / 2 : f.width;
        const uint8_t *data = f.planes[plane].data();
        auto at = [&](int c, int r) { return (int)data[(size_t)frame_row(parity, r) * width + c]; };
        const int x0 = size * x, y0 = size * y;
        uint8_t *dst = out + (plane == 0 ? 0 : 256 + 64 * (plane - 1));
        // Luma as one 16x16 block; chroma by 4x4 blocks with their own rules.
        const int block = plane ? 4 : 16;
        for (int by = 0; by < size; by += block)
            for (int bx = 0; bx < size; bx += block) {
                int sum_top = 0, sum_left = 0;
                for (int k = 0; k < block; k++) {
                    if (top) sum_top += at(x0 + bx + k, y0 - 1);
                    if (left) sum_left += at(x0 - 1, y0 + by + k);
                }
                // The shift is log2 of the block size: 16 luma samples per edge, 4 chroma ones.
                // Averaging both edges takes one more.
                const int shift = plane ? 2 : 4;
                const int both = (sum_top + sum_left + block) >> (shift + 1);
                const int only_top = (sum_top + block / 2) >> shift, only_left = (sum_left + block / 2) >> shift;
                int value = 128;
                // The top right chroma block prefers the edge above and the bottom left one the
                // left edge, even when both exist; the other two average both.
                if (plane && bx > 0 && by == 0)
                    value = top ? only_top : left ? only_left : 128;
                else if (plane && bx == 0 && by > 0)
                    value = left ? only_left : top ? only_top : 128;
                else
                    value = top && left ? both : left ? only_left : top ? only_top : 128;
                for (int r = 0; r < block; r++)
                    for (int c = 0; c < block; c++) dst[(by + r) * size + bx + c] = (uint8_t)value;
            }
    }
}

void paff_average(const uint8_t *a, const uint8_t *b, uint8_t *out) {
    for (int i = 0; i < 384; i++) out[i] = (uint8_t)((a[i] + b[i] + 1) >> 1);
}

// The same seed gives the same samples, so expected pictures can be rebuilt from it. The top byte
// is used because the low bits of such a generator repeat quickly.
void paff_fill_samples(uint8_t *samples, uint32_t seed) {
    uint32_t state = seed * 2654435761u + 1;
    for (int i = 0; i < 384; i++) {
        state = state * 1664525u + 1013904223u;
        samples[i] = (uint8_t)(state >> 24);
    }
}

std::vector<std::vector<uint8_t>> paff_mixed_stream(int *frames, int mb_width, int field_mb_rows) {
    PaffSequence q;
    q.ref_frames = 3;
    q.mb_width = mb_width;
    q.field_mb_rows = field_mb_rows;
    std::vector<std::vector<uint8_t>> packets;
    uint32_t seed = 7;
    // One packet per picture; the parameter sets go in front of the first.
    auto add = [&](PaffPicture p) {
        packets.emplace_back();
        if (packets.size() == 1) packets.back() = paff_parameter_sets(q);
        const std::vector<uint8_t> units = paff_picture(q, p);
        packets.back().insert(packets.back().end(), units.begin(), units.end());
    };
    // `refs` must not be 0 for P and B pictures, as indices are taken modulo it. `seed` is shared
    // by all calls, so reordering or adding pictures changes the content of later ones.
    auto picture = [&](int structure, int type, int frame_num, int poc, int refs) {
        PaffPicture p;
        p.structure = structure;
        p.type = type;
        p.frame_num = frame_num;
        p.poc_lsb = poc & 63;
        p.refs[0] = type == 2 ? 0 : refs;
        p.refs[1] = type == 1 ? refs : 0;
        const int count = q.mb_width * q.field_mb_rows * (structure == 3 ? 2 : 1);
        for (int i = 0; i < count; i++) {
            PaffMacroblock m;
            // Macroblock 3 stays intra in P and B pictures too, so both kinds are mixed.
            if (type == 2 || i == 3) {
                paff_fill_samples(m.samples, ++seed);
            } else {
                m.kind = PaffKind::Inter;
                m.lists = type == 1 ? 1 + i % 3 : 1;
                for (int list = 0; list < 2; list++) {
                    m.ref[list] = (i + list) % refs;
                    // Gives quarter-sample vectors from -20 to 20 across and, below, -18 to 18
                    // down, which reach past the picture edges.
                    m.mv[list][0] = (int)(seed * 7 + i * 13) % 41 - 20;
                    m.mv[list][1] = (int)(seed * 5 + i * 11) % 37 - 18;
                }
            }
            p.macroblocks.push_back(m);
        }
        return p;
    };
    PaffPicture idr = picture(1, 2, 0, 0, 1);
    idr.idr = true;
    add(idr);
    add(picture(2, 0, 0, 1, 1));  // the second field predicts from the first
    // Bottom field first, P over both parities of frame 0 and its own first field.
    add(picture(2, 0, 1, 5, 2));
    add(picture(1, 0, 1, 4, 3));
    // Frame 2: the first field unmarks frame 0's bottom field and reorders.
    PaffPicture top = picture(1, 0, 2, 8, 3);
    top.adaptive = true;
    // Field picture numbers are 2 * frame_num + 1 for the same parity and 2 * frame_num for the
    // other. The current one is 5, and 5 - (4 + 1) = 0 is the bottom field of frame 0.
    top.operations = {{1, 4}};
    // First 5 - 5 = 0, the bottom field of frame 0, then 0 + 3 = 3, the top field of frame 1. The
    // unmarking above takes effect only after this field is decoded, so it can still be
    // referenced.
    top.reorder[0] = {{0, 4}, {1, 2}};
    add(top);
    // Four fields remain to predict from: the top of frame 0, both of frame 1 and this frame's own
    // first field.
    PaffPicture bottom = picture(2, 0, 2, 9, 4);
    bottom.adaptive = true;
    bottom.operations = {{3, 0, 0}};  // its own first field (number 2 * 2) long-term
    add(bottom);
    // B fields between frames 2 and 3 (not references).
    add(picture(1, 0, 3, 16, 2));
    add(picture(2, 0, 3, 17, 2));
    for (int parity = 0; parity < 2; parity++) {
        PaffPicture b = picture(1 + parity, 1, 4, 12 + parity, 3);
        // Being non-reference, these fields don't use up frame_num 4, and the frame picture after
        // them carries it again.
        b.nal_ref_idc = 0;
        b.reorder[1] = {{2, 1}};
        add(b);
    }
    add(picture(3, 0, 4, 20, 2));  // a frame picture between field pairs
    add(picture(1, 2, 5, 24, 1));  // a lone field
    // Another top field with a new frame_num, so it can't pair with the lone field before it.
    add(picture(1, 0, 6, 28, 4));
    // A B field completes the frame a P field began. The count is then frames 0 to 3, the B pair,
    // the frame picture, the lone field and this pair: 8.
    add(picture(2, 1, 6, 29, 2));
    *frames = 8;
    return packets;
}

