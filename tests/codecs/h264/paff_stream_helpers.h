// A writer of small H.264 streams of field pictures (and frames between
// them) for the field tests, which libx264 cannot write: CAVLC, I_PCM
// macroblocks with exact samples and P/B macroblocks of one 16x16 partition
// with chosen vectors and reference indices and no residual. Every
// macroblock is a slice of its own, so vector prediction sees no neighbour
// and each vector difference is the vector itself. Beside it, a model of
// the output: the samples of I_PCM macroblocks and the luma six-tap /
// chroma bilinear prediction from a chosen field or frame.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/blockvideo/xvid_helpers.h"

struct PaffSequence {
    int mb_width = 2;
    int field_mb_rows = 2;  // macroblock rows of a field (a frame has twice as many)
    int log2_max_frame_num = 4;
    int poc_type = 0;
    int log2_max_poc_lsb = 6;
    int ref_frames = 2;
    bool mb_aff = false;
    // frame_mbs_only_flag 1: a progressive sequence of frames field_mb_rows
    // high (the comparison a field picture's filtering is held against).
    bool progressive = false;
    bool high = false;               // High profile, transform_8x8_mode_flag 1
    bool cabac = false;              // entropy_coding_mode_flag (the coded writer only)
    int weighted_bipred_idc = 0;     // 1: B slices carry pred_weight_table
    bool weighted_pred = false;      // P slices carry pred_weight_table
    bool pic_order_present = false;  // delta_pic_order_cnt_bottom / the second delta in frame slices
    int default_refs[2] = {1, 1};    // num_ref_idx_lX_default_active
    // Order counts of type 1.
    int offset_for_non_ref_pic = -1;
    int offset_for_top_to_bottom_field = 1;
    std::vector<int> offset_for_ref_frame = {4};
};

// IntraDc: Intra_16x16 DC prediction (chroma DC too), no residual.
enum class PaffKind { Pcm, Inter, IntraDc };

struct PaffMacroblock {
    PaffKind kind = PaffKind::Pcm;
    uint8_t samples[384] = {};  // I_PCM: 256 luma, 64 Cb, 64 Cr, raster order
    int lists = 1;              // inter: 1 list 0, 2 list 1, 3 both
    int ref[2] = {0, 0};
    int mv[2][2] = {{0, 0}, {0, 0}};  // quarter luma samples (field units in fields)
    bool field = false;  // MBAFF frames: I_PCM pairs coded as field macroblocks (top macroblock decides)
};

struct PaffCommand {
    int idc, value;
};

struct PaffOperation {
    int opcode, first = 0, second = 0;  // the values the operation carries, in syntax order
};

struct PaffPicture {
    int structure = 1;  // 1 top field, 2 bottom field, 3 frame
    int type = 2;       // slice_type 0 P, 1 B, 2 I
    bool idr = false;
    int nal_ref_idc = 1;
    int frame_num = 0;
    int poc_lsb = 0, delta_poc_bottom = 0;
    int delta_poc[2] = {0, 0};  // order counts of type 1
    int refs[2] = {0, 0};       // num_ref_idx_active override; 0 keeps the default
    std::vector<PaffCommand> reorder[2];
    bool adaptive = false;
    std::vector<PaffOperation> operations;
    bool long_term = false;  // IDR: long_term_reference_flag
    bool direct_spatial = true;
    int deblocking_idc = 1;
    int slice_qp_delta = 0;  // of pic_init_qp 26
    int cabac_init_idc = 0;
    // P / B slices under explicit weighting: log2 denominators and, per list
    // and index, luma weight and offset, Cb weight and offset, Cr weight and offset.
    int luma_log2_denom = 0, chroma_log2_denom = 0;
    std::vector<std::vector<int>> weights[2];
    bool single_slice = false;  // intra pictures: all macroblocks in one slice (neighbours count)
    std::vector<PaffMacroblock> macroblocks;  // raster order of the field (or frame; MBAFF: pair by pair, top first)
};

// Sequence and picture parameter sets (Annex B, Main profile, frame_mbs_only_flag 0).
std::vector<uint8_t> paff_parameter_sets(const PaffSequence &sequence);
// One picture as Annex B units, one slice per macroblock (per pair in MBAFF frames).
std::vector<uint8_t> paff_picture(const PaffSequence &sequence, const PaffPicture &picture);

// The model. Parity 0 top field, 1 bottom field, -1 the frame.
PlanarFrame paff_blank_frame(const PaffSequence &sequence);
// Writes 384 samples (256 luma, 64 Cb, 64 Cr) as macroblock (x, y) of a field or frame.
void paff_store(PlanarFrame *frame, int parity, int x, int y, const uint8_t *samples);
// An MBAFF pair of I_PCM macroblocks at pair (x, y), top samples first.
void paff_store_pair(PlanarFrame *frame, int x, int y, bool field, const uint8_t *top, const uint8_t *bottom);
// The prediction of macroblock (x, y) of a field (parity) or frame from a
// field or frame of reference, for vector (mvx, mvy) in quarter samples.
void paff_predict(const PlanarFrame &reference, int reference_parity, int parity, int x, int y, int mvx, int mvy,
                  uint8_t *out);
// Intra_16x16 and chroma DC prediction of macroblock (x, y) of a field or
// frame from its decoded neighbours (those above and to the left, when there).
void paff_predict_dc(const PlanarFrame &frame, int parity, int x, int y, uint8_t *out);
// Default bi-prediction: the rounded average.
void paff_average(const uint8_t *a, const uint8_t *b, uint8_t *out);
// Distinct samples for an I_PCM macroblock (seeded).
void paff_fill_samples(uint8_t *samples, uint32_t seed);

// A varied field stream for damage and fuzz runs (one access unit per
// packet, parameter sets in the first): field pairs both ways round, a P
// second field of an intra frame, P and B fields over both parities of
// several frames with reordering, marking of single fields and long-term
// fields, a frame picture and a lone field. `frames` gives the count of
// frames it holds.
std::vector<std::vector<uint8_t>> paff_mixed_stream(int *frames, int mb_width = 2, int field_mb_rows = 2);

class H264Bits;
// The slice header of picture p (first_mb_in_slice first_mb) and te(v) of range max.
void paff_put_slice_header(H264Bits &bits, const PaffSequence &sequence, const PaffPicture &p, int first_mb);
void paff_put_te(H264Bits &bits, int max, int value);
