// A writer of whole-syntax field pictures for the field tests: every
// macroblock kind of the CAVLC and CABAC layers beside the I_PCM / residual-
// free writer of paff_stream_helpers.h.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/h264/paff_stream_helpers.h"

// Macroblocks with every CAVLC syntax element the writer above leaves out:
// Intra 4x4 / 8x8 modes, Intra 16x16 with AC, P 16x16 with coded residual
// (4x4 or 8x8 transform), chroma DC/AC, several macroblocks in one slice
// (the writer tracks the neighbours' coefficient counts and intra modes).
// Coefficients are given at raster positions and written in the scan the
// picture uses, so one set of macroblocks can be written as a field, as the
// field macroblocks of an MBAFF frame and as a progressive frame.
// Inter: P_L0_16x16, or B_L0/L1/Bi_16x16 by `lists`; Direct: B_Direct_16x16;
// Skip: P_Skip / B_Skip.
enum class PaffCodedType { Pcm, Intra4x4, Intra8x8, Intra16x16, Inter, Direct, Skip };

struct PaffCoded {
    PaffCodedType type = PaffCodedType::Pcm;
    uint8_t samples[384] = {};  // I_PCM
    int8_t modes[16] = {};      // Intra4x4 by 4x4 block index; Intra8x8: the first 4
    int intra16_mode = 2;       // Intra16x16PredMode (0 V, 1 H, 2 DC, 3 plane)
    int chroma_mode = 0;        // intra_chroma_pred_mode (0 DC, 1 H, 2 V, 3 plane)
    bool transform8x8 = false;  // inter macroblocks with luma residual (Intra8x8 always)
    int lists = 1;  // B: 1 list 0, 2 list 1, 3 both
    int ref = 0, ref1 = 0;
    // The vector differences written (the vector is the decoder's prediction plus them).
    int mvd[2] = {0, 0}, mvd1[2] = {0, 0};
    // P macroblocks under CAVLC only: 0 one 16x16 partition, 1 two 16x8, 2 two
    // 8x16, 3 P_8x8 with sub_mb_type sub[k] (0 8x8, 1 8x4, 2 4x8, 3 4x4). Each
    // partition k takes part_ref[k] and, per sub-partition j, part_mvd[4k + j].
    int partition = 0;
    int sub[4] = {};
    int part_ref[4] = {};
    int part_mvd[16][2] = {};
    // The macroblock's quantiser from the slice's (the writer codes the
    // difference to the one before; a macroblock without mb_qp_delta keeps
    // that one instead).
    int qp_offset = 0;
    // Levels at raster positions (x + 4y, x + 8y): luma 4x4 blocks by block
    // index, 8x8 blocks, the Intra 16x16 DC matrix (4x4 block x + 4y), chroma
    // DC (block raster order) and chroma AC (position 0 unused).
    int16_t luma[16][16] = {};
    int16_t luma8[4][64] = {};
    int16_t luma_dc[16] = {};
    int16_t chroma_dc[2][4] = {};
    int16_t chroma_ac[2][4][16] = {};
};

// The scans as raster positions (typed in here apart from the decoder's).
extern const uint8_t paff_zigzag4[16], paff_field4[16], paff_zigzag8[64], paff_field8[64];

// A field or frame picture of one slice, macroblocks in raster order;
// field_scans picks the field scans (a field) or the zig-zag ones. CABAC
// when the sequence says (`cabac`), High-profile sets with the 8x8 transform
// enabled when it has `high`. MBAFF frames must not skip both macroblocks
// of their first pair (that pair would be inferred a frame pair).
std::vector<uint8_t> paff_coded_picture(const PaffSequence &sequence, const PaffPicture &header,
                                        const std::vector<PaffCoded> &macroblocks, bool field_scans);
// An MBAFF frame (one slice) of field macroblock pairs only: pair i holds
// top[i] and bottom[i], the macroblocks of the two fields in raster order.
std::vector<uint8_t> paff_coded_field_pairs(const PaffSequence &sequence, const PaffPicture &header,
                                            const std::vector<PaffCoded> &top, const std::vector<PaffCoded> &bottom);
// An MBAFF frame (one slice) of frame macroblock pairs only, macroblocks in
// the frame's raster order (rows 2r and 2r + 1 are pair row r).
std::vector<uint8_t> paff_coded_frame_pairs(const PaffSequence &sequence, const PaffPicture &header,
                                            const std::vector<PaffCoded> &macroblocks);

// Seeded macroblocks of a width x rows picture for the field tests: every
// intra kind with modes valid for their neighbours, levels sparse and dense,
// small and escaped, varying quantisers (each such macroblock codes its
// difference); P pictures mix intra and inter macroblocks with indices up to
// max_ref. motion_edges: inter macroblocks only, small vector differences and
// one coded block each (the loop filter then weighs most edges by vectors).
// partitions: P macroblocks of 16x8, 8x16 and 8x8 partitions with every sub
// shape too (CAVLC only).
std::vector<PaffCoded> paff_random_macroblocks(int width, int rows, bool p_slice, bool high, int max_ref, uint32_t seed,
                                               bool motion_edges = false, bool partitions = false);
// B macroblocks: direct, single-list and bi-predicted 16x16 ones with field
// indices 0-3, a few intra ones; residual on some.
std::vector<PaffCoded> paff_random_b_macroblocks(int width, int rows, bool high, uint32_t seed);

// A field stream of whole-syntax macroblocks for damage and fuzz runs (one
// field or frame per packet, parameter sets in the first): an intra field
// pair, a P field pair, B fields with temporal direct, an MBAFF frame of
// frame pairs, B fields with spatial direct over it. `frames` gives the
// count of frames it holds.
std::vector<std::vector<uint8_t>> paff_coded_field_stream(bool cabac, bool high, int *frames);
