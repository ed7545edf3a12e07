// Test-side AVS (Jizhun profile) video writer with its own reconstruction.
// One engine codes a picture either way: writing, it turns chosen modes,
// vectors and levels into bits against its own predictors; reading, it takes
// them from a stream. Both ways it reconstructs the pictures itself
// (dequantisation, inverse transform, intra prediction, interpolation,
// direct and symmetric vectors, averaging, loop filter), so the decoder under
// test is compared with a second reading of the format, and that reading is
// checked on the reference streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cavswriter {

using Bytes = std::vector<uint8_t>;

// Macroblock types in the decoder's numbering: 0 intra, 1-5 P, 6-29 B.
enum MbType {
    I_8x8 = 0,
    P_Skip = 1,
    P_16x16,
    P_16x8,
    P_8x16,
    P_8x8,
    B_Skip = 6,
    B_Direct = 7,
    B_Fwd = 8,
    B_Bck = 9,
    B_Sym = 10,
    B_8x8 = 29,
};
// Two-partition B type (11-28) from the shape and the prediction of each
// partition (1 forward, 2 backward, 3 symmetric).
int b_two_partition_type(bool horizontal_16x8, int pred0, int pred1);

struct Mv {
    int x = 0, y = 0;
};

// One macroblock's syntax values: chosen ones when writing, read ones when
// reading. Vectors are whole vectors (not differences), per partition in
// partition order (per 8x8 block for P_8x8 and B_8x8).
struct Macroblock {
    int type = I_8x8;
    int luma_modes[4] = {2, 2, 2, 2};  // intra: 0 vertical, 1 horizontal, 2 DC, 3 down-left, 4 down-right
    int chroma_mode = 0;               // intra: 0 DC, 1 horizontal, 2 vertical, 3 plane
    int refs[4] = {0, 0, 0, 0};        // P: reference index per partition
    Mv fwd[4], bck[4];
    int sub_types[4] = {0, 0, 0, 0};  // B_8x8: 0 direct, 1 forward, 2 backward, 3 symmetric
    int qp_delta = 0;
    int cbp = 0;                 // bits 0-3 luma blocks, 4 Cb, 5 Cr
    int16_t levels[6][64] = {};  // quantised levels, 8 * row + column
};

struct PictureDesc {
    int type = 1;      // 1 I, 2 P, 3 B
    int distance = 0;  // picture_distance (0-255)
    int qp = 32;
    bool fixed_qp = true;
    std::vector<int> slice_qps;  // per slice when fixed_qp is false
    bool loop_filter_disable = false;
    bool loop_filter_params = false;
    int alpha_offset = 0, beta_offset = 0;
    bool skip_mode = true;           // P/B: skips coded as runs
    bool reference_flag = true;      // P: every reference index is 0, none coded
    std::vector<int> slice_rows{0};  // first macroblock row of each slice
    std::vector<Macroblock> mbs;     // raster order
};

struct SequenceDesc {
    int width = 176, height = 144;
    bool low_delay = false;
};

// Options of the reconstruction where readings of the format may differ.
struct Options {
    // Chroma edges take their thresholds from the mean of the chroma-mapped
    // quantisers (as the reference decoder does; the high-quantiser sample
    // needs it); off, from the mean of the luma ones.
    bool chroma_filter_mapped_qp = true;
};

// Writes the stream: sequence header, then each picture (in coding order).
// The pictures' macroblock lists are completed with the derived vectors.
// recon gets the reconstruction of every picture in the order a decoder
// hands them out, cropped to width x height, as I420 bytes.
Bytes write_stream(const SequenceDesc &seq, std::vector<PictureDesc> &pictures, std::vector<Bytes> *recon,
                   const Options &options = Options());

// Decodes a progressive, unweighted stream with the same engine; false with
// a message for anything it does not handle, with the pictures decoded before
// it (the last reference picture included).
bool read_stream(const Bytes &stream, std::vector<Bytes> *pictures, std::string *error,
                 const Options &options = Options());

// Constant tables (cavs_writer_tables_helpers.cpp).
extern const int8_t vlc_intra[7][59][2], vlc_inter[7][59][2], vlc_chroma[5][59][2];  // level, run
extern const int vlc_code_order_intra[], vlc_code_order_inter[], vlc_code_order_chroma[];
extern const int vlc_switch_threshold_intra[], vlc_switch_threshold_inter[], vlc_switch_threshold_chroma[];
extern const int vlc_max_run_intra[], vlc_max_run_inter[], vlc_max_run_chroma[];
extern const int vlc_escape_order_intra, vlc_escape_order_inter, vlc_escape_order_chroma;
extern const int vlc_ref_abs_level_intra[7][32], vlc_ref_abs_level_inter[7][32], vlc_ref_abs_level_chroma[5][32];
extern const int dequant_multiplier[64], dequant_shift[64], chroma_qp[64];
extern const int cbp_intra[64], cbp_inter[64];
extern const int lf_alpha[64], lf_beta[64], lf_clip[64];
extern const int scan_frame[64];
extern const int transform_matrix[8][8];

}  // namespace cavswriter
