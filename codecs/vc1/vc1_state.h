// State of the VC-1 / WMV3 decoder, shared by its units: sequence and entry
// point fields, the fields of the picture being decoded, the per-block
// prediction tables and the reference frames.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/codec_session.h"
#include "codecs/vc1/vc1_tables.h"
#include "dsp/dsp_kit.h"

struct Vc1PictureKind {
    enum : int { I = 1, P = 2, B = 3 };
};

// A decoded frame in the coded domain (range-reduced frames stay reduced
// here and are expanded when output). direct_mv holds, per macroblock, the
// vector a later B picture uses for direct prediction.
struct Vc1Frame {
    std::vector<uint8_t> plane[3];
    std::vector<int16_t> direct_mv;  // 2 per macroblock
    bool range_reduced = false;
    // The coded size it was decoded at; a frame of an earlier coded size is
    // only output, never predicted from.
    int width = 0, height = 0, luma_stride = 0, chroma_stride = 0;
};

struct Vc1State {
    CodecSession *session = nullptr;
    const Vc1CodeTables *tables = nullptr;
    DspKit dsp{};
    bool advanced_codec = false;  // Vc1 (start codes) rather than Wmv3

    // Sequence header.
    int profile = 0;  // 0 simple, 1 main, 2 complex, 3 advanced
    int level = 0;
    int loop_filter = 0, x8_intra = 0, multires = 0, fast_transform = 1, fast_uvmc = 0, extended_mv = 0;
    int dquant = 0, vstransform = 0, overlap = 0, sync_marker = 0, range_reduction = 0, max_b_frames = 0;
    int quantizer_mode = 0, interp_flag = 0, rtm_flag = 0;
    int postproc_flag = 0, pulldown = 0, interlace = 0, frame_counter_flag = 0, hrd_flag = 0, hrd_buckets = 0;
    int max_coded_width = 0, max_coded_height = 0;
    int display_width = 0, display_height = 0;
    bool have_sequence = false, have_entry = false;
    // Entry point.
    int pan_scan_flag = 0, refdist_flag = 0, extended_dmv = 0;

    // Coded size and the macroblock grid it gives.
    int coded_width = 0, coded_height = 0;
    int mb_cols = 0, mb_rows = 0;
    int luma_stride = 0, chroma_stride = 0;

    // Picture header.
    int picture_kind = 0;
    bool bi_picture = false, skipped_picture = false;
    int rounding = 0;
    int pq_index = 0, pq = 0, half_pq = 0, uniform = 1;
    int mv_range = 0, mv_bits_x = 9, mv_bits_y = 8, mv_range_x = 256, mv_range_y = 128;
    int mv_mode = 0;  // the effective mode (intensity compensation resolved)
    int quarter_sample = 1, bicubic = 1;
    bool use_ic = false;
    uint8_t luma_lut[256]{}, chroma_lut[256]{};
    int mv_table = 0, cbp_table = 0, dc_table = 0;
    int alt_pq = 0, dquant_frame = 0, dquant_profile = 0, dquant_edge = 0, dquant_bilevel = 0;
    int ttmb_fixed = 0, frame_transform = 0, transform_table = 0;
    int chroma_ac_index = 0, luma_ac_index = 0;
    int intra_set = 0, inter_set = 0;  // AC coding sets of the picture
    int b_fraction = 0;
    int range_reduced_frame = 0;
    int condover = 0;  // 0 none, 1 all, 2 select
    int escape3_level_bits = 0, escape3_run_bits = 0;

    // Bit planes (one byte per macroblock, mb_cols a row) and their raw flags.
    std::vector<uint8_t> mv_type_plane, direct_plane, skip_plane, acpred_plane, overflags_plane;
    bool mv_type_raw = false, direct_raw = false, skip_raw = false, acpred_raw = false, overflags_raw = false;

    BitReader br{};

    // Per-block tables of the picture: luma blocks (2 mb_cols a row) then
    // Cb and Cr (mb_cols a row) in one index space; see vc1_block_index.
    std::vector<int16_t> dc_values;
    std::vector<int16_t> ac_values;  // 16 per block
    std::vector<uint8_t> block_intra, coded_flags, smooth;
    std::vector<int16_t> mv_forward;   // 2 per luma block (P) / per macroblock (B, at block 0)
    std::vector<int16_t> mv_backward;  // B pictures, 2 per luma block
    std::vector<uint8_t> mb_quant;

    Vc1Frame frames[3];
    Vc1Frame grey;  // the reference of a P picture that has none
    int last_anchor = -1, prev_anchor = -1, current = -1;
    int frame_kind[3] = {};  // PictureType of each frame
    bool drained = false;
    bool reference_usable = false;  // the last reference has the current coded size
    Picture output{};
    bool have_output = false;

    // Macroblock being decoded.
    int mb_x = 0, mb_y = 0;
    uint8_t *dest[3] = {};
    int16_t blocks[6][64]{};
    int mv[2][4][2]{};  // [direction][luma block][x, y] in quarter samples
    bool damaged = false;
    // Intra blocks that take part in smoothing, before their samples are
    // clamped: the smoothing works on these and clamps afterwards.
    std::vector<int16_t> unclamped[3];
    std::vector<uint8_t> scratch;  // reference fetch, luma_stride wide
    std::vector<uint8_t> scratch2;
};

int vc1_block_index(const Vc1State *s, int n);  // block n (0..5) of the current macroblock

// Headers (vc1_headers.cpp).
int vc1_read_sequence_header(Vc1State *s, BitReader *br);
int vc1_read_entry_point(Vc1State *s, BitReader *br);
int vc1_read_picture_header(Vc1State *s);
int vc1_read_advanced_picture_header(Vc1State *s);
void vc1_build_intensity_tables(Vc1State *s, int scale, int shift);

// Bit planes and the quantiser syntax (vc1_bitplane.cpp).
int vc1_decode_bitplane(Vc1State *s, std::vector<uint8_t> &plane, bool *raw);
void vc1_read_picture_dquant(Vc1State *s);
int vc1_read_macroblock_quantiser(Vc1State *s);

// Blocks (vc1_block.cpp).
int vc1_decode_intra_block(Vc1State *s, int16_t *block, int n, bool coded, int mquant, int coding_set, bool ac_pred,
                           int picture_rule);
void vc1_decode_inter_block(Vc1State *s, int16_t *block, int n, int mquant, int *ttmb, bool first_block);

// Macroblock loops (vc1_macroblock.cpp).
void vc1_decode_intra_picture(Vc1State *s);
void vc1_decode_p_picture(Vc1State *s);
void vc1_decode_b_picture(Vc1State *s);

// Motion compensation (vc1_mc.cpp). dir 0 forward (previous reference), 1 backward.
void vc1_predict_luma(Vc1State *s, const Vc1Frame *ref, int dir, int n, bool block8, bool ic, uint8_t *dst);
void vc1_predict_chroma(Vc1State *s, const Vc1Frame *ref, int cx, int cy, bool ic, uint8_t *dst_cb, uint8_t *dst_cr,
                        int dst_stride);
void vc1_chroma_vector(const Vc1State *s, int mx, int my, int *cx, int *cy);
void vc1_smooth_picture(Vc1State *s);

// Intra picture rules of vc1_decode_intra_block.
struct Vc1IntraRule {
    enum : int { SimpleI = 0, AdvancedI = 1, InterPicture = 2 };
};
