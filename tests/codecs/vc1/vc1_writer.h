// Test-side VC-1 writer and reference reconstruction.
//
// A test describes each picture by the values its syntax carries (modes,
// differentials, quantised coefficients); the writer turns the description
// into a packet and, in the same walk, the reference model computes every
// prediction from earlier data and reconstructs the picture the way the
// decoder has to. The two halves meet in Vc1Model: vc1_writer_helpers.cpp
// emits bits, vc1_reference_helpers.cpp does the sample arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vc1_test {

enum PictureKind { KindI = 0, KindP = 1, KindB = 2, KindBI = 3, KindSkipped = 4 };

// Motion-vector modes of a P picture (the MVMODE semantics).
enum MvMode { MvHalfBilinear = 0, MvQuarter = 1, MvHalfBicubic = 2, MvMixed = 3, MvIntensity = 4 };

// Transform types of an inter block.
enum TransformKind { T8x8 = 0, T8x4 = 1, T4x8 = 2, T4x4 = 3 };

struct SequenceParams {
    int profile = 1;  // 0 simple, 1 main, 3 advanced
    int width = 32, height = 32;
    int frmrtq = 0, bitrtq = 0;
    int multires = 0;
    int fastuvmc = 0;
    int extended_mv = 0;
    int dquant = 0;
    int vstransform = 0;
    int overlap = 0;
    int syncmarker = 0;
    int rangered = 0;
    int maxbframes = 0;
    int quantizer = 0;  // 0 implicit, 1 explicit, 2 non-uniform, 3 uniform
    int finterpflag = 0;
    // Advanced profile.
    int level = 1;
    int postprocflag = 0;
    int tfcntrflag = 0;
    int display_ext = 0;  // writes the display size (= coded size)
    int closed_entry = 1, broken_link = 0;
    int extended_dmv = 0;
    int coded_size_flag = 0;
};

// One coefficient event: run zeros, then level (non-zero). The last event
// of a list carries LAST. escape forces an escape mode (0: shortest code).
struct Coef {
    int run = 0, level = 0, escape = 0;
};

struct BlockDesc {
    // Intra: the coded DC differential and the AC events (the block counts
    // as coded when ac is not empty).
    int dc = 0;
    std::vector<Coef> ac;
    // Inter: transform type and, per half (8x4, 4x8) or quarter (4x4), the
    // events; an empty part is not coded. For 8x8 part 0 holds the events.
    int transform = T8x8;
    std::vector<Coef> part[4];
};

struct MbDesc {
    int intra = 0;    // 1MV P/B macroblock coded intra
    int skipped = 0;  // skip flag
    int four_mv = 0;  // P: four vectors
    int direct = 0;   // B: direct mode
    int btype = 0;    // B: 0 backward, 1 forward, 2 interpolated
    // P 1MV / B: differential [0] (and [1] for interpolated B), in the coded
    // units (half or quarter samples).
    int dmv[2][2] = {{0, 0}, {0, 0}};
    int dmv_escape = 0;  // write the differentials with the escape code
    // P 4MV: per luma block differential, intra flag.
    int dmv4[4][2] = {};
    int block_intra[4] = {};
    int hybrid_pick_a[4] = {1, 1, 1, 1};  // value of the hybrid bit where one is sent
    int ac_pred = 0;
    int mquant = 0;  // 0: the picture quantiser; else the macroblock quantiser
    int alt = 0;     // bi-level DQUANT: take the alternate quantiser
    int ttmb_transform = T8x8;  // macroblock transform signalling
    int ttmb_half = 0;          // 0 both, 1 top/left only, 2 bottom/right only (8x4/4x8)
    int ttmb_mb_level = 0;      // the type holds for all coded blocks
    int overflag = 0;           // advanced I: OVERFLAGS bit
    BlockDesc block[6];
};

struct BitplaneChoice {
    int mode = 0;  // 0 raw, 1 norm2, 2 diff2, 3 norm6, 4 diff6, 5 rowskip, 6 colskip
    int invert = 0;
};

struct PictureDesc {
    int kind = KindI;
    int pqindex = 4;
    int halfqp = 0;
    int pquantizer = 1;  // QUANTIZER 1: 1 uniform, 0 non-uniform
    int rangeredfrm = 0;
    int frmcnt = 0, bf = 0, respic = 0, interpfrm = 0;
    int mvrange = 0;
    int mvmode = MvQuarter;
    int mvmode2 = MvQuarter;  // real mode under intensity compensation
    int lumscale = 32, lumshift = 0;
    int mvtab = 0, cbptab = 0;
    int ttmbf = 1, ttfrm = T8x8;
    int transacfrm = 0, transacfrm2 = 0, transdctab = 0;
    int bfraction = 0;  // index into the fraction table (B)
    int bmv_quarter = 1;  // B: MVMODE bit
    int rndctrl = 0;      // advanced
    int condover = 0;     // advanced I: 0 none, 1 all, 2 select
    int tfcntr = 0, rptfrm = 0;
    // DQUANT syntax.
    int dquantfrm = 0, dqprofile = 0, dqedge = 0, dqbilevel = 0;
    int pqdiff = 0, abspq = 0;  // pqdiff 7 sends abspq
    // Bit planes.
    BitplaneChoice mvtype_plane, skip_plane, direct_plane, acpred_plane, overflags_plane;
    int esc3_level_bits = 0, esc3_run_bits = 0;  // 0: the widest
    int entry_point = 0;  // advanced: an entry-point header precedes the picture
    std::vector<MbDesc> mbs;
};

struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> planes[3];
    int range_reduced = 0;  // samples held at half range about 128 (a reference's own domain)
};

// The picture shown for a reconstructed one: range-reduced samples expanded.
Frame displayed(const Frame &f);

// Per-picture state the reference keeps for later pictures.
struct RefPicture {
    Frame frame;
    std::vector<std::array<int, 2>> backward_mv;  // per 8x8 luma block position
    int valid = 0;
};

class Vc1Model {
  public:
    explicit Vc1Model(const SequenceParams &seq);
    const SequenceParams &sequence() const { return seq_; }
    // The codec's extra data: the 4-byte simple/main header, or the escaped
    // advanced sequence header and entry point with their start codes.
    std::vector<uint8_t> extra_data() const;
    // The entry-point header's bits (advanced profile), unescaped.
    std::vector<uint8_t> entry_point() const;
    // Writes one picture; returns its packet. Decoder-order output pictures
    // are appended to the model's output list.
    std::vector<uint8_t> write_picture(const PictureDesc &pic);
    // What the decoder's drain call returns at the end.
    void finish();
    const std::vector<Frame> &output() const { return output_; }
    std::string error;  // set when a description cannot be written

    // Reconstruction state (used by both halves).
    struct Impl;

  private:
    SequenceParams seq_;
    std::vector<Frame> output_;
    RefPicture prev_, next_;
    int rounding_ = 0;
    int use_ic_ = 0;
    uint8_t luma_lut_[256] = {}, chroma_lut_[256] = {};
    int mvrange_ = 0;
    int dq_profile_ = 0, dq_edge_ = 0, dq_bilevel_ = 0, alt_pq_ = 0;
    friend struct Impl;
    friend struct WriterAccess;
};

// Emulation prevention for the advanced profile: 00 00 0x (x <= 3) gets an 03.
std::vector<uint8_t> escape_bytes(const std::vector<uint8_t> &raw);

// Reference arithmetic (vc1_reference_helpers.cpp).
namespace ref {
void inverse_8x8(int16_t block[64]);
void inverse_8x4(int16_t block[64], int half);
void inverse_4x8(int16_t block[64], int half);
void inverse_4x4(int16_t block[64], int quarter);
// Smoothing across the vertical edge left of column p (8 rows), or the
// horizontal edge above row p (8 columns).
void overlap_vertical_edge(uint8_t *p, int stride);
void overlap_horizontal_edge(uint8_t *p, int stride);
// Bicubic 8x8 at quarter offsets (fx, fy) from src (which points at the
// block's integer origin inside a prepared area of stride pitch).
void bicubic_8x8(uint8_t *dst, int dst_stride, const int *src, int pitch, int fx, int fy, int rnd);
int median3(int a, int b, int c);
int median4(int a, int b, int c, int d);
}  // namespace ref

}  // namespace vc1_test
