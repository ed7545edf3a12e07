// Bit planes (one flag per macroblock in seven coding modes) and the
// picture and macroblock quantiser syntax.
#include <algorithm>

#include "codecs/vc1/vc1_state.h"
#include "util/log.h"

namespace {

// Decodes VC-1 bit planes into one 0 or 1 byte per macroblock, and works out macroblock
// quantisers. vc1_decode_bitplane reads an invert bit and a mode, fills the plane in that mode's
// layout, then undoes differencing or inversion. vc1_read_picture_dquant has to run before
// vc1_read_macroblock_quantiser, which relies on the profile, edge and alt_pq it stores. All take
// their bits from s->br in stream order.
struct BitplaneMode {
    enum : int { Raw = 0, Norm2 = 1, Diff2 = 2, Norm6 = 3, Diff6 = 4, RowSkip = 5, ColumnSkip = 6 };
};

// Row skip over rows [y0, y0 + rows) from column x0; column skip likewise.
// Every flag lands inside the plane's w x h area.
void row_skip(BitReader *br, uint8_t *plane, int w, int x0, int y0, int rows) {
    for (int y = y0; y < y0 + rows; y++) {
        uint8_t *row = plane + size_t(y) * w;
        if (bitreader_read1(br))
            for (int x = x0; x < w; x++) row[x] = uint8_t(bitreader_read1(br));
        else
            std::fill(row + x0, row + w, 0);
    }
}

void column_skip(BitReader *br, uint8_t *plane, int w, int h, int x0, int columns) {
    for (int x = x0; x < x0 + columns; x++) {
        if (bitreader_read1(br))
            for (int y = 0; y < h; y++) plane[size_t(y) * w + x] = uint8_t(bitreader_read1(br));
        else
            for (int y = 0; y < h; y++) plane[size_t(y) * w + x] = 0;
    }
}

}  // namespace

// plane_store must already hold w * h bytes. The result is mode * 2 + invert, so inverted Norm6
// gives 7, or -1 on a bad code. Raw mode reads no flags and leaves the plane as it was, telling
// the caller through *raw.
int vc1_decode_bitplane(Vc1State *s, std::vector<uint8_t> &plane_store, bool *raw) {
    BitReader *br = &s->br;
    const int w = s->mb_cols, h = s->mb_rows;
    uint8_t *plane = plane_store.data();
    const int invert = int(bitreader_read1(br));
    const int mode = bitreader_read_vlc(br, &s->tables->imode);
    *raw = false;
    if (mode < 0) {
        log_message(s->session, LogLevel::Error, "vc1: invalid bit-plane mode\n");
        return -1;
    }
    switch (mode) {
        case BitplaneMode::Raw: *raw = true; return invert;
        case BitplaneMode::Norm2:
        case BitplaneMode::Diff2: {
            const int total = w * h;
            int i = 0;
            // An odd count codes its first flag alone so that the rest pair up: 5 flags are 0,
            // then 1-2 and 3-4. The low bit is the earlier flag.
            if (total & 1) plane[i++] = uint8_t(bitreader_read1(br));
            for (; i < total; i += 2) {  // an even count is left
                const int v = bitreader_read_vlc(br, &s->tables->norm2);
                plane[i] = uint8_t(v & 1);
                plane[i + 1] = uint8_t((v >> 1) & 1);
            }
            break;
        }
        case BitplaneMode::Norm6:
        case BitplaneMode::Diff6: {
            auto tile = [&](int &v) {
                v = bitreader_read_vlc(br, &s->tables->norm6);
                if (v < 0) {
                    log_message(s->session, LogLevel::Debug, "vc1: invalid NORM-6 code\n");
                    return false;
                }
                return true;
            };
            // Tiles are 2 wide and 3 high only when the height divides by 3 and the width does
            // not, otherwise 3 wide and 2 high. Flags left over at the left and top are coded
            // after all tiles.
            if (h % 3 == 0 && w % 3 != 0) {
                for (int y = 0; y < h; y += 3)
                    for (int x = w & 1; x < w; x += 2) {
                        int v;
                        if (!tile(v)) return -1;
                        uint8_t *p = plane + size_t(y) * w + x;
                        p[0] = v & 1;
                        p[1] = (v >> 1) & 1;
                        p[w] = (v >> 2) & 1;
                        p[w + 1] = (v >> 3) & 1;
                        p[2 * w] = (v >> 4) & 1;
                        p[2 * w + 1] = (v >> 5) & 1;
                    }
                if (w & 1) column_skip(br, plane, w, h, 0, 1);
            } else {
                // For 40 x 23, x0 is 1 and the tiles start at row 1. Column 0 follows over all 23
                // rows, then row 0 from column 1, so the corner is coded once.
                const int x0 = w % 3;
                for (int y = h & 1; y < h; y += 2)
                    for (int x = x0; x < w; x += 3) {
                        int v;
                        if (!tile(v)) return -1;
                        uint8_t *p = plane + size_t(y) * w + x;
                        p[0] = v & 1;
                        p[1] = (v >> 1) & 1;
                        p[2] = (v >> 2) & 1;
                        p[w] = (v >> 3) & 1;
                        p[w + 1] = (v >> 4) & 1;
                        p[w + 2] = (v >> 5) & 1;
                    }
                if (x0) column_skip(br, plane, w, h, 0, x0);
                if (h & 1) row_skip(br, plane, w, x0, 0, 1);
            }
            break;
        }
        case BitplaneMode::RowSkip: row_skip(br, plane, w, 0, 0, h); break;
        case BitplaneMode::ColumnSkip: column_skip(br, plane, w, h, 0, w); break;
        default: break;
    }
    if (mode == BitplaneMode::Diff2 || mode == BitplaneMode::Diff6) {
        // The flags are residuals, XORed with a prediction from neighbours already restored, so
        // the scan order matters. Where the left and upper flags differ, invert is the prediction:
        // left 1, above 0, invert 1 and residual 1 give 0.
        plane[0] ^= invert;
        for (int x = 1; x < w; x++) plane[x] ^= plane[x - 1];
        for (int y = 1; y < h; y++) {
            uint8_t *row = plane + size_t(y) * w, *up = row - w;
            row[0] ^= up[0];
            for (int x = 1; x < w; x++) row[x] ^= row[x - 1] != up[x] ? invert : row[x - 1];
        }
    } else if (invert) {
        for (int i = 0; i < w * h; i++) plane[i] ^= 1;
    }
    return (mode << 1) + invert;
}

namespace {
struct DquantProfile {
    enum : int { AllEdges = 0, DoubleEdges = 1, SingleEdge = 2, AllMacroblocks = 3 };
};

int clamp_quant(int q) { return std::clamp(q, 1, 31); }

// Codes 0 to 6 mean pq + 1 to pq + 7; 7 announces a 5-bit absolute value. With pq 28, code 6 gives
// 35, held at 31; an absolute 0 becomes 1.
void read_alt_pq(Vc1State *s) {
    const int diff = int(bitreader_read(&s->br, 3));
    s->alt_pq = clamp_quant(diff == 7 ? int(bitreader_read(&s->br, 5)) : s->pq + diff + 1);
}
}  // namespace

void vc1_read_picture_dquant(Vc1State *s) {
    BitReader *br = &s->br;
    if (s->dquant == 2) {
        // The alternate quantiser holds for the macroblocks along all four edges.
        read_alt_pq(s);
        s->dquant_frame = 1;
        s->dquant_profile = DquantProfile::AllEdges;
        return;
    }
    s->dquant_frame = int(bitreader_read1(br));
    // The other fields keep their old values here; the macroblock reader tests dquant_frame before
    // it looks at them.
    if (!s->dquant_frame) return;
    s->dquant_profile = int(bitreader_read(br, 2));
    if (s->dquant_profile == DquantProfile::SingleEdge || s->dquant_profile == DquantProfile::DoubleEdges)
        s->dquant_edge = int(bitreader_read(br, 2));
    else if (s->dquant_profile == DquantProfile::AllMacroblocks)
        s->dquant_bilevel = int(bitreader_read1(br));
    if (s->dquant_profile != DquantProfile::AllMacroblocks || s->dquant_bilevel) read_alt_pq(s);
}

// Takes bits only in the all-macroblocks profile, so it must be called at the quantiser's place in
// the macroblock syntax. The edge profiles go by mb_x and mb_y alone, which must be set by then.
int vc1_read_macroblock_quantiser(Vc1State *s) {
    int mquant = s->pq;
    if (!s->dquant_frame) return mquant;
    if (s->dquant_profile == DquantProfile::AllMacroblocks) {
        if (s->dquant_bilevel) return bitreader_read1(&s->br) ? s->alt_pq : s->pq;
        // Unlike in read_alt_pq, code 0 here means pq itself.
        const int diff = int(bitreader_read(&s->br, 3));
        return clamp_quant(diff == 7 ? int(bitreader_read(&s->br, 5)) : s->pq + diff);
    }
    int edges = 15;
    if (s->dquant_profile == DquantProfile::SingleEdge) edges = 1 << s->dquant_edge;
    // Edge bits are 1 left, 2 top, 4 right, 8 bottom. Double edges take two neighbouring bits, and
    // the modulo wraps the last case round: 3 << 3 is 24, and 24 % 15 = 9, bottom and left.
    if (s->dquant_profile == DquantProfile::DoubleEdges) edges = (3 << s->dquant_edge) % 15;
    if (((edges & 1) && s->mb_x == 0) || ((edges & 2) && s->mb_y == 0) ||
        ((edges & 4) && s->mb_x == s->mb_cols - 1) || ((edges & 8) && s->mb_y == s->mb_rows - 1))
        mquant = s->alt_pq;
    return mquant;
}
