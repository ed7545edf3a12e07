// A test-side H.261 writer, typed from the standard's syntax and code tables
// apart from the decoder's own, and a model of what a picture it describes
// decodes to (prediction, loop filter, dequantisation and a double-precision
// inverse transform), so decoder tests compare against values computed here.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "codec/bit_writer.h"

namespace h261test {

// Low-level writer: every field of the syntax.
class Writer {
public:
    Writer();
    void bits(int n, uint32_t value);
    void code(const char *bit_string);  // "0101" etc.
    // PSC, TR, PTYPE (source format bit), PEI with pspare spare bytes.
    void picture_header(int tr, bool cif, int pspare = 0, bool align = true);
    // GBSC, GN, GQUANT, GEI with gspare spare bytes.
    void group_header(int gn, int gquant, int gspare = 0);
    void mba(int increment);  // 1..33
    void mba_stuffing();
    void mtype(int index);    // Table 2 order, 0..9
    void mvd(int difference);  // -16..15
    void cbp(int pattern);     // 1..63
    void intra_dc(int code);   // 8 bits
    // A coefficient; first_inter uses the short form 1s for run 0 level +-1.
    void coefficient(int run, int level, bool first_inter);
    void eob();
    void align();
    int64_t bit_count() const { return bitwriter_bit_count(&w_); }
    // The bytes written so far, the last one padded with zero bits.
    std::vector<uint8_t> bytes() const;

private:
    std::vector<uint8_t> buffer_;
    BitWriter w_;
};

struct Coefficient {
    int run;
    int level;
};

// Types of Table 2, in its order.
enum MacroblockKind { Intra, IntraQ, Inter, InterQ, Mc, McCbp, McQ, Fil, FilCbp, FilQ };

struct MacroblockSpec {
    bool coded = false;  // transmitted; otherwise skipped
    int kind = Intra;
    int quant = 0;           // MQUANT of the kinds that carry it
    int mv_x = 0, mv_y = 0;  // the vector meant, in whole samples (within -15..15)
    int cbp = 63;            // for the kinds that carry a pattern
    std::array<int, 6> dc{};  // intra DC codes (255 stands for 128)
    std::array<std::vector<Coefficient>, 6> coefficients;  // intra: after the DC; inter: all
};

struct GroupSpec {
    int gn;
    int gquant;
    std::array<MacroblockSpec, 33> macroblocks;
    int gspare = 0;
};

struct PictureSpec {
    int tr = 0;
    bool cif = false;
    int pspare = 0;
    std::vector<GroupSpec> groups;
};

// Writes the picture (the vector differences from the standard's prediction rules).
void write_picture(Writer &w, const PictureSpec &p, bool align = true);
std::vector<uint8_t> picture_bytes(const PictureSpec &p);

struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> planes[3];
    uint8_t &at(int plane, int x, int y) { return planes[plane][y * (plane ? width / 2 : width) + x]; }
    uint8_t at(int plane, int x, int y) const { return planes[plane][y * (plane ? width / 2 : width) + x]; }
};
Frame blank_frame(bool cif, uint8_t value);

// What the picture decodes to, predicted from previous. Macroblocks of
// groups the picture lacks are the previous picture's.
Frame expected_picture(const PictureSpec &p, const Frame &previous);

// Largest difference between two frames of one size.
int max_difference(const Frame &a, const Frame &b);

// Macroblock (x, y) of the picture for group gn, address 1..33.
void macroblock_position(int gn, int address, int *mb_x, int *mb_y);

}  // namespace h261test
