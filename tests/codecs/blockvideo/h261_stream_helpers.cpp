/*
 * Writes H.261 pictures bit by bit from a PictureSpec and, from the same spec, computes the
 * samples a decoder should give, so that a test can compare the two. write_picture sends headers,
 * groups and macroblocks through Writer, whose methods append single syntax elements;
 * expected_picture walks the same groups with plain arithmetic and touches no bits. Both read the
 * KIND tables, so they agree on which fields a macroblock type carries. A Writer holds one growing
 * bit stream, and nothing checks the order of calls, so the caller must follow the syntax.
 */
#include "codecs/blockvideo/h261_stream_helpers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace h261test {

namespace {

// Table 1, increments 1..33.
const char *const MBA[33] = {
    "1",          "011",        "010",        "0011",       "0010",       "00011",      "00010",
    "0000111",    "0000110",    "00001011",   "00001010",   "00001001",   "00001000",   "00000111",
    "00000110",   "0000010111", "0000010110", "0000010101", "0000010100", "0000010011", "0000010010",
    "00000100011", "00000100010", "00000100001", "00000100000", "00000011111", "00000011110", "00000011101",
    "00000011100", "00000011011", "00000011010", "00000011001", "00000011000",
};

// Table 2.
const char *const MTYPE[10] = {"0001", "0000001", "1", "00001", "000000001", "00000001", "0000000001",
                               "001",  "01",      "000001"};
// These five tables share MTYPE's index, the macroblock's kind, and must change together with it.
// Kind 6, for example, reads 0, 1, 1, 1, 0: not intra, a quantiser, a vector, a coded block
// pattern, no filter. The intra kinds have no pattern because all six of their blocks are sent.
constexpr bool KIND_INTRA[10] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr bool KIND_QUANT[10] = {0, 1, 0, 1, 0, 0, 1, 0, 0, 1};
constexpr bool KIND_MV[10] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
constexpr bool KIND_CBP[10] = {0, 0, 1, 1, 0, 1, 1, 0, 1, 1};
constexpr bool KIND_FIL[10] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1};

// Table 3, differences -16..15.
const char *const MVD[32] = {
    "00000011001", "00000011011", "00000011101", "00000011111", "00000100001", "00000100011", "0000010011",
    "0000010101",  "0000010111",  "00000111",    "00001001",    "00001011",    "0000111",     "00011",
    "0011",        "011",         "1",           "010",         "0010",        "00010",       "0000110",
    "00001010",    "00001000",    "00000110",    "0000010110",  "0000010100",  "0000010010",  "00000100010",
    "00000100000", "00000011110", "00000011100", "00000011010",
};

// Table 4, in the standard's order of code words.
struct PatternCode {
    // Six bits, block 0 in the highest: 60 is 111100, the four luma blocks without chroma. Pattern
    // 0 has no entry.
    int pattern;
    const char *bits;
};
const PatternCode CBP[63] = {
    {60, "111"},       {4, "1101"},      {8, "1100"},      {16, "1011"},     {32, "1010"},     {12, "10011"},
    {48, "10010"},     {20, "10001"},    {40, "10000"},    {28, "01111"},    {44, "01110"},    {52, "01101"},
    {56, "01100"},     {1, "01011"},     {61, "01010"},    {2, "01001"},     {62, "01000"},    {24, "001111"},
    {36, "001110"},    {3, "001101"},    {63, "001100"},   {5, "0010111"},   {9, "0010110"},   {17, "0010101"},
    {33, "0010100"},   {6, "0010011"},   {10, "0010010"},  {18, "0010001"},  {34, "0010000"},  {7, "00011111"},
    {11, "00011110"},  {19, "00011101"}, {35, "00011100"}, {13, "00011011"}, {49, "00011010"}, {21, "00011001"},
    {41, "00011000"},  {14, "00010111"}, {50, "00010110"}, {22, "00010101"}, {42, "00010100"}, {15, "00010011"},
    {51, "00010010"},  {23, "00010001"}, {43, "00010000"}, {25, "00001111"}, {37, "00001110"}, {26, "00001101"},
    {38, "00001100"},  {29, "00001011"}, {45, "00001010"}, {53, "00001001"}, {57, "00001000"}, {30, "00000111"},
    {46, "00000110"},  {54, "00000101"}, {58, "00000100"}, {31, "000000111"}, {47, "000000110"},
    {55, "000000101"}, {59, "000000100"}, {27, "000000011"}, {39, "000000010"},
};

// Table 5 without the sign bit.
struct CoefficientCode {
    int run, level;
    const char *bits;
};
const CoefficientCode TCOEFF[] = {
    {0, 1, "11"},            {0, 2, "0100"},          {0, 3, "00101"},         {0, 4, "0000110"},
    {0, 5, "00100110"},      {0, 6, "00100001"},      {0, 7, "0000001010"},    {0, 8, "000000011101"},
    {0, 9, "000000011000"},  {0, 10, "000000010011"}, {0, 11, "000000010000"}, {0, 12, "0000000011010"},
    {0, 13, "0000000011001"}, {0, 14, "0000000011000"}, {0, 15, "0000000010111"}, {1, 1, "011"},
    {1, 2, "000110"},        {1, 3, "00100101"},      {1, 4, "0000001100"},    {1, 5, "000000011011"},
    {1, 6, "0000000010110"}, {1, 7, "0000000010101"}, {2, 1, "0101"},          {2, 2, "0000100"},
    {2, 3, "0000001011"},    {2, 4, "000000010100"},  {2, 5, "0000000010100"}, {3, 1, "00111"},
    {3, 2, "00100100"},      {3, 3, "000000011100"},  {3, 4, "0000000010011"}, {4, 1, "00110"},
    {4, 2, "0000001111"},    {4, 3, "000000010010"},  {5, 1, "000111"},        {5, 2, "0000001001"},
    {5, 3, "0000000010010"}, {6, 1, "000101"},        {6, 2, "000000011110"},  {7, 1, "000100"},
    {7, 2, "000000010101"},  {8, 1, "0000111"},       {8, 2, "000000010001"},  {9, 1, "0000101"},
    {9, 2, "0000000010001"}, {10, 1, "00100111"},     {10, 2, "0000000010000"}, {11, 1, "00100011"},
    {12, 1, "00100010"},     {13, 1, "00100000"},     {14, 1, "0000001110"},   {15, 1, "0000001101"},
    {16, 1, "0000001000"},   {17, 1, "000000011111"}, {18, 1, "000000011010"}, {19, 1, "000000011001"},
    {20, 1, "000000010111"}, {21, 1, "000000010110"}, {22, 1, "0000000011111"}, {23, 1, "0000000011110"},
    {24, 1, "0000000011101"}, {25, 1, "0000000011100"}, {26, 1, "0000000011011"},
};

// Scan position to raster index (row * 8 + column): position 2 maps to 8, the first column of the
// second row.
const int ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Natural-order coefficients to samples, in double precision, rounded.
void reference_idct(const int in[64], int out[64]) {
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // A lone DC coefficient of 8 * dc gives 8 * dc * 0.5 / 4 = dc for every sample, which
            // is why flat intra tiles can be compared with no tolerance.
            double sum = 0;
            for (int v = 0; v < 8; v++)
                for (int u = 0; u < 8; u++) {
                    const double cu = u ? 1.0 : std::sqrt(0.5), cv = v ? 1.0 : std::sqrt(0.5);
                    sum += cu * cv * in[v * 8 + u] * std::cos((2 * x + 1) * u * M_PI / 16) *
                           std::cos((2 * y + 1) * v * M_PI / 16);
                }
            // floor(v + 0.5) rounds negative residuals on the same grid as positive ones; a bare
            // cast would truncate towards zero.
            out[y * 8 + x] = (int)std::floor(sum / 4 + 0.5);
        }
}

int dequantise(int level, int q) {
    if (level == 0) return 0;
    // An even quantiser takes one off the magnitude, so the result is odd for every quantiser
    // parity: q 8, level 3 gives 8 * 7 - 1 = 55, and q 5, level -1 gives -(5 * 3) = -15. The sign
    // goes on afterwards, which keeps the two signs symmetric until the clip.
    int magnitude = q * (2 * std::abs(level) + 1) - (q % 2 == 0 ? 1 : 0);
    int v = level < 0 ? -magnitude : magnitude;
    return v < -2048 ? -2048 : v > 2047 ? 2047 : v;
}

// The block's residual (or intra samples) in raster order.
void block_samples(const MacroblockSpec &m, int block, int q, bool intra, int out[64]) {
    int coefficients[64] = {};
    int pos = 0;
    if (intra) {
        // The 8-bit code 255 stands for a DC of 128, as the code 128 itself is not used in the
        // stream. The DC step is a fixed 8 and does not depend on q.
        const int dc = m.dc[block] == 255 ? 128 : m.dc[block];
        coefficients[0] = dc * 8;
        pos = 1;
    }
    for (const Coefficient &c : m.coefficients[block]) {
        // A run counts the zeros before a coefficient, so pos moves run places, stores, then steps
        // past. Intra runs {0, 3}, {2, -1}, {0, 20} start at 1 and land on scan positions 1, 4 and
        // 5. The runs must keep pos below 64.
        pos += c.run;
        coefficients[ZIGZAG[pos]] = dequantise(c.level, q);
        pos++;
    }
    reference_idct(coefficients, out);
}

// The loop filter of the standard over one 8x8 block in place.
void loop_filter(uint8_t *p, int stride) {
    int tmp[64];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            const uint8_t *r = p + y * stride;
            // Rows are filtered into tmp first, so that no sample is overwritten while a neighbour
            // still needs it. Edge samples are not filtered in this direction but are scaled by 4,
            // the gain of the 1-2-1 weights, to match the rest.
            tmp[y * 8 + x] = x == 0 || x == 7 ? 4 * r[x] : r[x - 1] + 2 * r[x] + r[x + 1];
        }
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            const int v = y == 0 || y == 7 ? 4 * tmp[y * 8 + x]
                                           : tmp[(y - 1) * 8 + x] + 2 * tmp[y * 8 + x] + tmp[(y + 1) * 8 + x];
            // The two passes together scale by 16; adding 8 rounds to nearest with halves going
            // up. A corner comes out unchanged: (16 * s + 8) >> 4 = s.
            p[y * stride + x] = (uint8_t)((v + 8) >> 4);
        }
}

}  // namespace

// The bit writer stores through a pointer into buffer_, so the buffer gets its full size, 1 MiB,
// here and must not be reallocated later.
Writer::Writer() : buffer_(1 << 20) { bitwriter_init(&w_, buffer_.data(), (int64_t)buffer_.size()); }

void Writer::bits(int n, uint32_t value) { bitwriter_put_bits(&w_, n, value); }

void Writer::code(const char *s) {
    for (; *s; s++) bitwriter_put_bit(&w_, *s == '1');
}

void Writer::align() { bitwriter_align(&w_); }

void Writer::picture_header(int tr, bool cif, int pspare, bool aligned) {
    if (aligned) align();
    // The picture start code is the group start code, sixteen bits of value 1, followed by group
    // number 0. Without align() it may begin at any bit of a byte.
    bits(20, 0x00010);
    // Only the low five bits of the temporal reference are sent, so 33 goes out as 1.
    bits(5, (uint32_t)tr & 31);
    bits(6, cif ? 0x4 : 0);
    // Each spare byte follows a 1 bit, and the closing 0 bit says that no more come. With no spare
    // bytes the header is 32 bits long.
    for (int i = 0; i < pspare; i++) {
        bits(1, 1);
        bits(8, 0xA5);
    }
    bits(1, 0);
}

// gn is written as given, so a test can send a number that the picture size does not have. It must
// not be 0, which would make this a picture start code.
void Writer::group_header(int gn, int gquant, int gspare) {
    bits(16, 1);
    bits(4, (uint32_t)gn);
    bits(5, (uint32_t)gquant);
    for (int i = 0; i < gspare; i++) {
        bits(1, 1);
        bits(8, 0x5A);
    }
    bits(1, 0);
}

// increment must be 1 to 33: the distance from the last coded macroblock, or from 0 at the start
// of a group.
void Writer::mba(int increment) { code(MBA[increment - 1]); }
void Writer::mba_stuffing() { code("00000001111"); }
void Writer::mtype(int index) { code(MTYPE[index]); }
// difference must be -16 to 15, since it indexes the table directly; 0 picks entry 16, the one-bit
// code.
void Writer::mvd(int difference) { code(MVD[difference + 16]); }

void Writer::cbp(int pattern) {
    for (const PatternCode &c : CBP)
        if (c.pattern == pattern) return code(c.bits);
    // Reached for pattern 0 or anything above 63. A test that wants such a code in the stream has
    // to write its bits itself.
    throw std::invalid_argument("no code for the pattern");
}

// Not checked, so that damage tests can send the forbidden codes 0 and 128.
void Writer::intra_dc(int c) { bits(8, (uint32_t)c); }

void Writer::coefficient(int run, int level, bool first_inter) {
    // At the start of an inter block, run 0 with level 1 or -1 takes the short code 1 plus sign.
    // Elsewhere 10 would read as end of block, so the table's 11 is used. It follows that a coded
    // inter block needs at least one coefficient: a leading eob() would read as level 1.
    if (first_inter && run == 0 && std::abs(level) == 1) {
        bits(1, 1);
        bits(1, level < 0);
        return;
    }
    for (const CoefficientCode &c : TCOEFF)
        if (c.run == run && c.level == std::abs(level)) {
            code(c.bits);
            bits(1, level < 0);
            return;
        }
    // Escape for pairs outside the table: six bits of run, then the level as eight bits of two's
    // complement. Run 0 stops at level 15 in the table, so level 20 goes this way as 00010100, and
    // -127 goes as 0x81.
    code("000001");
    bits(6, (uint32_t)run);
    bits(8, (uint32_t)level & 0xFF);
}

void Writer::eob() { code("10"); }

std::vector<uint8_t> Writer::bytes() const {
    // Padding a copy leaves w_ at its true bit position, so writing can go on after this call. The
    // count is taken before the padding, which therefore does not lengthen the result.
    BitWriter copy = w_;
    const int64_t count = bitwriter_byte_count(&copy);
    // Store the pending bits through a full word; the bytes past count are not kept.
    bitwriter_put_bits(&copy, copy.free_bits, 0);
    return std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + count);
}

void macroblock_position(int gn, int address, int *mb_x, int *mb_y) {
    // Groups are 11 by 3 macroblocks, two side by side. Group 4, address 13 gives g = 3, a = 12,
    // so x = 1 + 11 = 12 and y = 3 + 1 = 4. QCIF uses the odd numbers 1, 3 and 5, which all fall
    // in the left column.
    const int g = gn - 1, a = address - 1;
    *mb_x = a % 11 + (g % 2) * 11;
    *mb_y = (g / 2) * 3 + a / 11;
}

void write_picture(Writer &w, const PictureSpec &p, bool aligned) {
    w.picture_header(p.tr, p.cif, p.pspare, aligned);
    for (const GroupSpec &g : p.groups) {
        w.group_header(g.gn, g.gquant, g.gspare);
        int last = 0, pred_x = 0, pred_y = 0;
        bool previous_mc = false;
        for (int a = 1; a <= 33; a++) {
            const MacroblockSpec &m = g.macroblocks[a - 1];
            // A skipped macroblock writes nothing; it shows only as a larger increment at the next
            // coded one, or not at all at the end of a group.
            if (!m.coded) continue;
            // The vector predictor is zero at the start of each row of 11, after a skipped
            // macroblock, and after one without a vector.
            const bool restart = a == 1 || a == 12 || a == 23 || a - last != 1 || !previous_mc;
            w.mba(a - last);
            last = a;
            w.mtype(m.kind);
            if (KIND_QUANT[m.kind]) w.bits(5, (uint32_t)m.quant);
            if (KIND_MV[m.kind]) {
                if (restart) pred_x = pred_y = 0;
                for (int c = 0; c < 2; c++) {
                    int d = (c ? m.mv_y : m.mv_x) - (c ? pred_y : pred_x);
                    // Differences wrap modulo 32 to fit the table. From a predictor of -9 to a
                    // vector of 10 the difference is 19, sent as -13; the decoder gets -22 and
                    // adds 32.
                    if (d > 15) d -= 32;
                    if (d < -16) d += 32;
                    w.mvd(d);
                }
                pred_x = m.mv_x;
                pred_y = m.mv_y;
            }
            // Set for every coded macroblock, also those without a vector, as that is what makes
            // the next one restart prediction.
            previous_mc = KIND_MV[m.kind];
            if (KIND_CBP[m.kind]) w.cbp(m.cbp);
            if (KIND_INTRA[m.kind] || KIND_CBP[m.kind]) {
                const int cbp = KIND_INTRA[m.kind] ? 63 : m.cbp;
                for (int b = 0; b < 6; b++) {
                    if (!((cbp >> (5 - b)) & 1)) continue;
                    if (KIND_INTRA[m.kind]) w.intra_dc(m.dc[b]);
                    // The short first-coefficient code is for inter blocks alone; an intra block
                    // has already sent its DC.
                    bool first = !KIND_INTRA[m.kind];
                    for (const Coefficient &c : m.coefficients[b]) {
                        w.coefficient(c.run, c.level, first);
                        first = false;
                    }
                    w.eob();
                }
            }
        }
    }
}

std::vector<uint8_t> picture_bytes(const PictureSpec &p) {
    Writer w;
    write_picture(w, p);
    return w.bytes();
}

Frame blank_frame(bool cif, uint8_t value) {
    Frame f;
    f.width = cif ? 352 : 176;
    f.height = cif ? 288 : 144;
    f.planes[0].assign((size_t)f.width * f.height, value);
    // Each chroma plane has half the width and half the height, a quarter of the samples: 88 * 72
    // = 6336 for QCIF.
    f.planes[1].assign((size_t)f.width * f.height / 4, value);
    f.planes[2].assign((size_t)f.width * f.height / 4, value);
    return f;
}

Frame expected_picture(const PictureSpec &p, const Frame &previous) {
    // Starting from a copy makes groups that are absent from the spec keep the previous picture.
    Frame out = previous;
    for (const GroupSpec &g : p.groups) {
        int q = g.gquant;
        for (int a = 1; a <= 33; a++) {
            const MacroblockSpec &m = g.macroblocks[a - 1];
            int mb_x, mb_y;
            macroblock_position(g.gn, a, &mb_x, &mb_y);
            if (!m.coded) continue;  // a copy of the previous picture, as out already holds
            // A new quantiser stays in force for the following macroblocks, until another change
            // or the next group's gquant.
            if (KIND_QUANT[m.kind]) q = m.quant;
            const bool intra = KIND_INTRA[m.kind];
            const int mv_x = KIND_MV[m.kind] ? m.mv_x : 0, mv_y = KIND_MV[m.kind] ? m.mv_y : 0;
            const int cbp = intra ? 63 : KIND_CBP[m.kind] ? m.cbp : 0;
            for (int b = 0; b < 6; b++) {
                // Blocks 0 to 3 are the luma quarters in raster order, 4 and 5 the two chroma
                // planes.
                const int plane = b < 4 ? 0 : b - 3;
                const int x0 = plane ? mb_x * 8 : mb_x * 16 + (b & 1) * 8;
                const int y0 = plane ? mb_y * 8 : mb_y * 16 + (b >> 1) * 8;
                // Chroma vectors: halved, truncated towards zero.
                const int vx = plane ? mv_x / 2 : mv_x, vy = plane ? mv_y / 2 : mv_y;
                uint8_t pred[64];
                // Prediction reads previous, never out, as a vector may point at macroblocks
                // already rebuilt in this loop.
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++) pred[y * 8 + x] = intra ? 0 : previous.at(plane, x0 + x + vx, y0 + y + vy);
                // The filter works on the prediction of all six blocks, coded or not, and must run
                // before the residual is added.
                if (KIND_FIL[m.kind]) loop_filter(pred, 8);
                int residual[64] = {};
                if ((cbp >> (5 - b)) & 1) block_samples(m, b, q, intra, residual);
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        out.at(plane, x0 + x, y0 + y) = (uint8_t)clamp255(pred[y * 8 + x] + residual[y * 8 + x]);
            }
        }
    }
    return out;
}

// The planes of b must be at least as large as those of a, whose sizes drive the loop. Compare the
// dimensions separately, since empty planes in a give 0.
int max_difference(const Frame &a, const Frame &b) {
    int worst = 0;
    for (int c = 0; c < 3; c++)
        for (size_t i = 0; i < a.planes[c].size(); i++) {
            const int d = std::abs(a.planes[c][i] - b.planes[c][i]);
            if (d > worst) worst = d;
        }
    return worst;
}

}  // namespace h261test
