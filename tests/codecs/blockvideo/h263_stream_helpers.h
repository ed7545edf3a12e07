// Test-side H.263 bitstream writer: builds pictures field by field from the
// standard's syntax (picture, GOB and slice headers, macroblocks, blocks), so
// tests can state exactly what a stream holds and what it must decode to.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/bit_writer.h"

struct H263PictureSpec {
    int format = 2;             // source format 1..5, 6 custom (PLUSPTYPE only)
    int width = 0, height = 0;  // custom format size (multiples of 4)
    bool plus = false;          // PLUSPTYPE
    bool options = true;        // PLUSPTYPE: UFEP 001 (OPPTYPE present)
    bool inter = false;
    int quantiser = 8;
    int temporal_reference = 0;
    bool umv = false, uui_unlimited = false;
    bool advanced_prediction = false, advanced_intra = false, deblocking = false;
    bool slices = false, alternative_inter_vlc = false, modified_quantiser = false;
    bool rounding = false;
    bool custom_clock = false;
    int clock_divisor = 30;
    bool pb_frame = false;  // PB frame; with PLUSPTYPE the improved PB frame
    int trb = 1;            // PB frames: TRB and DBQUANT
    int dbquant = 0;
};

class H263StreamWriter {
public:
    H263StreamWriter();
    void bits(int n, uint32_t value) { bitwriter_put_bits(&w_, n, value); }
    void align() { bitwriter_align(&w_); }
    void picture_header(const H263PictureSpec &p);
    void gob_header(int gn, int quantiser);                      // GBSC, GN, GFID 0, GQUANT (byte aligned first)
    void slice_header(int mba, int quantiser, int macroblocks);  // Annex K SSC
    // Macroblock layer pieces.
    void intra_mcbpc(bool dquant, int cbpc);
    void inter_mcbpc(int mode, int cbpc);  // H263MacroblockMode
    void cod(bool skipped) { bits(1, skipped ? 1 : 0); }
    void cbpy(int pattern, bool intra);  // pattern: bit 3 = Y1 .. bit 0 = Y4, as coded-ness
    void dquant(int code) { bits(2, (uint32_t)code); }
    void mvd(int half_samples);      // -32..32 via Table 14 (the baseline range)
    void umv_mvd(int half_samples);  // the reversible code of PLUSPTYPE Annex D
    void intra_dc(int level) { bits(8, level == 128 ? 255u : (uint32_t)level); }
    void intra_mode(int mode);  // Annex I INTRA_MODE
    // One TCOEF (table 16, or Table I.2 with aic) or an escape when no code fits.
    void coefficient(bool last, int run, int level, bool aic = false);
    // An escape whose level is past 127: Annex T's extended level.
    void extended_coefficient(bool last, int run, int level);
    std::vector<uint8_t> finish();  // pads to whole bytes and returns the bytes so far

private:
    std::vector<uint8_t> buffer_;
    BitWriter w_;
};

// Baseline sizes of source formats 1..5.
int h263_format_width(int format);
int h263_format_height(int format);
