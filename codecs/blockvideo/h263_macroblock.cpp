// The H.263 macroblock layer: COD, MCBPC, CBPY, DQUANT, vectors, the PB and
// improved PB parts, and the blocks (INTRADC, TCOEF with escapes, advanced
// intra prediction, the alternative inter table, the extended levels of
// modified quantisation). Levels are written quantised, except in advanced
// intra macroblocks, whose prediction works on reconstructed values: those
// are written dequantised and a pass-through intra dequantiser is installed.
#include <climits>
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

constexpr int ESCAPE_RUN = 66;

inline int clamp_to(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

enum BlockResult { BlockOk = 0, BlockError = -1, BlockOverflow = 1 };

// TCOEF codes from scan index i on; *last_index gets the scan index of the
// last level written (unchanged when none).
int read_coefficients(MpegVideoState *s, int16_t *block, int i, const RunLevelTable *rl, const CoefficientScan *scan,
                      int *last_index) {
    BitReader *br = &s->bit_reader;
    const RunLevelVlcEntry *table = rl->level_vlc[0];
    for (;;) {
        int level, run;
        bitreader_read_run_level(br, table, RUN_LEVEL_VLC_BITS, &level, &run);
        int last;
        if (run == ESCAPE_RUN) {
            if (level != 0) return BlockError;  // no code starts here
            if (s->flash_h263_version == 1 && s->h263_alternate_header) {
                int wide = (int)bitreader_read1(br);
                last = (int)bitreader_read1(br);
                run = (int)bitreader_read(br, 6);
                level = wide ? bitreader_read_signed(br, 11) : bitreader_read_signed(br, 7);
                if (level == 0) return BlockError;
            } else {
                last = (int)bitreader_read1(br);
                run = (int)bitreader_read(br, 6);
                level = bitreader_read_signed(br, 8);
                if (level == -128 && s->h263_modified_quantiser) {
                    // Annex T extended level: five low bits, then six high bits with the sign.
                    int low = (int)bitreader_read(br, 5);
                    int high = bitreader_read_signed(br, 6);
                    level = high * 32 + low;
                    if (level == 0) return BlockError;
                } else if (level == 0 || level == -128) {
                    return BlockError;
                }
            }
        } else {
            last = run >= 192;
            run = (run & 63) - 1;
            if (bitreader_read1(br)) level = -level;
        }
        i += run;
        if (i > 63) return BlockOverflow;
        block[scan->permutated[i]] = (int16_t)level;
        *last_index = i;
        ++i;
        if (last) break;
        if (bitreader_overread(br)) return BlockError;
    }
    return bitreader_overread(br) ? BlockError : BlockOk;
}

// Natural coefficient position -> position in the block, for the installed transform.
void natural_to_block(const CoefficientScan *scan, uint8_t out[64]) {
    for (int i = 0; i < 64; ++i) out[scan->scan[i]] = scan->permutated[i];
}

struct AicNeighbours {
    bool left, above;
};

// Left and above blocks of block n that advanced intra prediction may use:
// inside the picture and slice, and intra.
AicNeighbours aic_neighbours(MpegVideoState *s, int n) {
    const int cols = s->macroblock_columns;
    const uint32_t *types = s->this_picture.macroblock_types;
    const int mb = s->macroblock_x + s->macroblock_y * s->macroblock_pitch;
    const int here = s->macroblock_x + s->macroblock_y * cols;
    const int slice_start = s->slice_start_x + s->slice_start_y * cols;
    bool left_mb = s->macroblock_x > 0 && here - 1 >= slice_start && types &&
                   (types[mb - 1] & MacroblockType::AnyIntra);
    bool above_mb = s->macroblock_y > 0 && here - cols >= slice_start && types &&
                    (types[mb - s->macroblock_pitch] & MacroblockType::AnyIntra);
    switch (n) {
    case 0: return {left_mb, above_mb};
    case 1: return {true, above_mb};
    case 2: return {left_mb, true};
    case 3: return {true, true};
    default: return {left_mb, above_mb};
    }
}

}  // namespace

int h263_advanced_intra_dc_prediction(MpegVideoState *s, int n) {
    const int index = s->block_positions[n];
    const AicNeighbours nb = aic_neighbours(s, n);
    const int a = nb.left ? s->dc_values[index - 1] : -1;
    const int c = nb.above ? s->dc_values[index - s->block_pitches[n]] : -1;
    if (a >= 0 && c >= 0) return (a + c) >> 1;
    if (a >= 0) return a;
    if (c >= 0) return c;
    return 1024;
}

void h263_predict_advanced_intra(MpegVideoState *s, int16_t *block, int n, int dir) {
    // block holds the quantised levels of block n in the transform's order;
    // dir: 0 DC only, 1 from above, 2 from the left.
    uint8_t pos[64];
    natural_to_block(&s->intra_scan, pos);
    const int index = s->block_positions[n];
    const int pitch = s->block_pitches[n];
    const AicNeighbours nb = aic_neighbours(s, n);
    const int a = nb.left ? s->dc_values[index - 1] : -1;
    const int c = nb.above ? s->dc_values[index - pitch] : -1;
    int pred_dc = 1024;
    int16_t *ac = s->ac_values[index];
    if (dir == 1) {
        if (c >= 0) {
            const int16_t *above = s->ac_values[index - pitch];
            for (int u = 1; u < 8; ++u) block[pos[u]] = (int16_t)(block[pos[u]] + above[u]);
            pred_dc = c;
        }
    } else if (dir == 2) {
        if (a >= 0) {
            const int16_t *left = s->ac_values[index - 1];
            for (int v = 1; v < 8; ++v) block[pos[v * 8]] = (int16_t)(block[pos[v * 8]] + left[8 + v]);
            pred_dc = a;
        }
    } else {
        pred_dc = h263_advanced_intra_dc_prediction(s, n);
    }
    // Keep the quantised first row and column for the blocks that follow.
    for (int u = 1; u < 8; ++u) ac[u] = block[pos[u]];
    for (int v = 1; v < 8; ++v) ac[8 + v] = block[pos[v * 8]];
    ac[0] = ac[8] = 0;
    // Reconstruct: 2 Q |L| for every coefficient, the DC added to its prediction and made odd.
    const int q = n < 4 ? s->quantiser : s->chroma_quantiser;
    int dc = 2 * q * block[0] + pred_dc;
    dc = dc < 0 ? 0 : (dc | 1);
    if (dc > 2047) dc = 2047;
    for (int k = 0; k < 64; ++k) {
        if (!block[k]) continue;
        block[k] = (int16_t)clamp_to(2 * q * block[k], -2048, 2047);
    }
    block[0] = (int16_t)dc;
    s->dc_values[index] = (int16_t)dc;
}

namespace {

// One block: intra DC (plain intra), then TCOEF codes when coded.
int decode_block(MpegVideoState *s, int16_t *block, int n, bool coded, bool intra, int aic_mode) {
    const H263Tables &t = h263_tables();
    BitReader *br = &s->bit_reader;
    int last_index = -1;
    int start = 0;
    const bool aic = intra && s->advanced_intra;
    const CoefficientScan *scan = intra ? &s->intra_scan : &s->inter_scan;
    if (aic)
        scan = aic_mode == 1 ? &s->intra_horizontal_scan : (aic_mode == 2 ? &s->intra_vertical_scan : &s->intra_scan);
    if (intra && !aic) {
        int dc = (int)bitreader_read(br, 8);
        if ((dc & 127) == 0) return BlockError;  // 0000 0000 and 1000 0000 are not used
        if (dc == 255) dc = 128;
        block[0] = (int16_t)dc;
        last_index = 0;
        start = 1;
    }
    if (coded) {
        const RunLevelTable *rl = aic ? &t.intra_aic : &t.tcoef;
        BitReader at = *br;
        int r = read_coefficients(s, block, start, rl, scan, &last_index);
        if (r == BlockOverflow && !intra && s->alternative_inter_vlc) {
            // Annex S: a block Table 16 cannot hold was coded with the intra table.
            *br = at;
            std::memset(block, 0, 64 * sizeof(int16_t));
            last_index = -1;
            r = read_coefficients(s, block, 0, &t.intra_aic, scan, &last_index);
        }
        if (r != BlockOk) return BlockError;
    }
    if (aic) {
        h263_predict_advanced_intra(s, block, n, aic_mode);
        if (aic_mode != 0)
            last_index = 63;
        else if (last_index < 0)
            last_index = 0;
    }
    s->last_coded_position[n] = last_index;
    return BlockOk;
}

int read_dquant(MpegVideoState *s) {
    BitReader *br = &s->bit_reader;
    int q = s->quantiser;
    if (s->h263_modified_quantiser) {
        if (bitreader_read1(br))
            q = h263_modified_dquant(q, 2 | (int)bitreader_read1(br));
        else
            q = (int)bitreader_read(br, 5);
    } else {
        q += h263_dquant[bitreader_read(br, 2)];
    }
    if (q < 1 || q > 31) {
        if (s->h263_modified_quantiser && q == 0) return -1;  // an absolute quantiser of 0 is forbidden
        q = clamp_to(q, 1, 31);
    }
    mpeg_video_set_qscale(s, q);
    return 0;
}

// A vector coded as its difference from (px, py); false on a code error.
bool read_vector_from(MpegVideoState *s, int px, int py, int *out_x, int *out_y) {
    int mx = h263_decode_motion(s, px, 1);
    if (mx == INT32_MIN) return false;
    int my = h263_decode_motion(s, py, 1);
    if (my == INT32_MIN) return false;
    // Reversible vector codes: a 1 after two half-sample differences of +0.5
    // keeps them from imitating a start code.
    if (s->h263_plus_format && s->h263_unrestricted_vectors && mx - px == 1 && my - py == 1)
        bitreader_skip(&s->bit_reader, 1);
    h263_clamp_vector(s, &mx, &my);
    *out_x = mx;
    *out_y = my;
    return true;
}

// One vector (block 0 for 16x16) with its prediction; false on a code error.
bool read_vector(MpegVideoState *s, int block, int *out_x, int *out_y) {
    int px, py;
    int16_t *entry = h263_predict_motion(s, block, 0, &px, &py);
    if (!read_vector_from(s, px, py, out_x, out_y)) return false;
    entry[0] = (int16_t)*out_x;
    entry[1] = (int16_t)*out_y;
    return true;
}

// Improved PB frames predict a forward B vector from the neighbours' forward
// B vectors, kept in this picture's second vector table (zero where a B
// part is not forward predicted).
void store_b_forward_vector(MpegVideoState *s, int x, int y) {
    int16_t(*mv)[2] = s->this_picture.motion_vectors[1];
    if (!mv || s->h263_pb_frame != 2) return;
    for (int k = 0; k < 4; ++k) {
        mv[s->block_positions[k]][0] = (int16_t)x;
        mv[s->block_positions[k]][1] = (int16_t)y;
    }
}

// The B part of a macroblock that codes none: scaled vectors, no levels.
void set_plain_b_part(MpegVideoState *s) {
    s->h263_pb_mode = H263PbMode::Bidirectional;
    s->h263_pb_vector[0] = s->h263_pb_vector[1] = 0;
    for (int i = 6; i < 12; ++i) s->last_coded_position[i] = -1;
    store_b_forward_vector(s, 0, 0);
}

// The slice ends after this macroblock when a start code follows (stuffing
// zeros, then a GOB, slice or picture start) or the data is used up.
int macroblock_end(MpegVideoState *s) {
    BitReader *br = &s->bit_reader;
    if (bitreader_overread(br)) return H263_MACROBLOCK_ERROR;
    const int left = bitreader_bits_left(br);
    if (left <= 0) return H263_SLICE_END;
    if (left < 16) {
        // Only zero padding can follow the last macroblock.
        return bitreader_peek(br, left) == 0 ? H263_SLICE_END : 0;
    }
    return bitreader_peek(br, 16) == 0 ? H263_SLICE_END : 0;
}

void set_skipped(MpegVideoState *s, uint32_t *types, int mb) {
    s->macroblock_skipped = 1;
    s->macroblock_is_intra = 0;
    s->vector_layout = VectorLayout::Single;
    s->vector_directions = VectorDirection::Forward;
    s->vectors[0][0][0] = s->vectors[0][0][1] = 0;
    for (int i = 0; i < 6; ++i) s->last_coded_position[i] = -1;
    if (types) types[mb] = MacroblockType::Skip | MacroblockType::Size16x16 | MacroblockType::Forward;
}

void preview_right_vectors(MpegVideoState *s);

int finish_macroblock(MpegVideoState *s) {
    const int r = macroblock_end(s);
    if (!s->overlapped_compensation || s->picture_type != PictureType::Predicted) return r;
    if (r == 0) {
        preview_right_vectors(s);
    } else if (s->this_picture.macroblock_types && s->macroblock_x + 1 < s->macroblock_columns) {
        // Until it is decoded, the right neighbour counts as not available.
        s->this_picture.macroblock_types[s->macroblock_x + 1 + s->macroblock_y * s->macroblock_pitch] =
            MacroblockType::Intra4x4;
    }
    return r;
}

// Overlapped compensation takes the right neighbour's vectors, which come
// after this macroblock in the bitstream: they are read ahead (and read again
// when that macroblock is decoded), its table entries and type written now.
void preview_right_vectors(MpegVideoState *s) {
    const H263Tables &t = h263_tables();
    uint32_t *types = s->this_picture.macroblock_types;
    int16_t(*mv)[2] = s->this_picture.motion_vectors[0];
    if (!types || !mv || s->macroblock_x + 1 >= s->macroblock_columns) return;
    const int right = s->macroblock_x + 1 + s->macroblock_y * s->macroblock_pitch;
    types[right] = MacroblockType::Intra4x4;
    BitReader *br = &s->bit_reader;
    if (bitreader_bits_left(br) <= 0) return;
    h263_store_macroblock_motion(s);

    const BitReader saved_reader = *br;
    const int saved_x = s->macroblock_x;
    int saved_positions[4];
    for (int k = 0; k < 4; ++k) {
        saved_positions[k] = s->block_positions[k];
        s->block_positions[k] += 2;
    }
    s->macroblock_x++;
    const int saved_top_row = s->top_row_of_slice;
    if (s->macroblock_x == s->slice_start_x && s->macroblock_y == s->slice_start_y + 1) s->top_row_of_slice = 0;
    const int base = s->block_positions[0];
    int vx[4] = {0, 0, 0, 0}, vy[4] = {0, 0, 0, 0};
    uint32_t type = MacroblockType::Skip | MacroblockType::Size16x16 | MacroblockType::Forward;
    bool ok = true;
    int mcbpc = H263_MCBPC_STUFFING;
    bool skipped = false;
    while (ok && mcbpc == H263_MCBPC_STUFFING) {
        if (bitreader_read1(br)) {
            skipped = true;
            break;
        }
        mcbpc = bitreader_read_vlc(br, &t.inter_mcbpc);
        ok = mcbpc >= 0 && !bitreader_overread(br);
    }
    if (ok && !skipped) {
        const int mode = mcbpc >> 2;
        if (mode == H263MacroblockMode::Intra || mode == H263MacroblockMode::IntraQ) {
            type = MacroblockType::Intra4x4;
        } else {
            if (s->h263_pb_frame) {
                const int modb = bitreader_read_vlc(br, s->h263_pb_frame == 2 ? &t.improved_modb : &t.modb);
                ok = modb >= 0;
                if (s->h263_pb_frame == 2 ? (modb & 1) : modb == 2) bitreader_skip(br, 6);
            }
            ok = ok && bitreader_read_vlc(br, &t.cbpy) >= 0;
            if (ok && (mode == H263MacroblockMode::InterQ || mode == H263MacroblockMode::Inter4VQ)) {
                if (!s->h263_modified_quantiser)
                    bitreader_skip(br, 2);
                else if (bitreader_read1(br))
                    bitreader_skip(br, 1);
                else
                    bitreader_skip(br, 5);
            }
            const bool four = mode == H263MacroblockMode::Inter4V || mode == H263MacroblockMode::Inter4VQ;
            for (int k = 0; ok && k < (four ? 4 : 1); ++k) ok = read_vector(s, k, &vx[k], &vy[k]);
            if (ok && !four)
                for (int k = 1; k < 4; ++k) {
                    vx[k] = vx[0];
                    vy[k] = vy[0];
                }
            type = (four ? MacroblockType::Size8x8 : MacroblockType::Size16x16) | MacroblockType::Forward;
        }
    }
    if (ok) {
        types[right] = type;
        const int wrap = s->block8_pitch;
        const int entries[4] = {base, base + 1, base + wrap, base + wrap + 1};
        for (int k = 0; k < 4; ++k) {
            mv[entries[k]][0] = (int16_t)vx[k];
            mv[entries[k]][1] = (int16_t)vy[k];
        }
    }
    *br = saved_reader;
    s->macroblock_x = saved_x;
    s->top_row_of_slice = saved_top_row;
    for (int k = 0; k < 4; ++k) s->block_positions[k] = saved_positions[k];
}

}  // namespace

int h263_decode_macroblock(MpegVideoState *s, int16_t *blocks) {
    const H263Tables &t = h263_tables();
    BitReader *br = &s->bit_reader;
    uint32_t *types = s->this_picture.macroblock_types;
    const int mb = s->macroblock_x + s->macroblock_y * s->macroblock_pitch;
    const bool predicted = s->picture_type == PictureType::Predicted;

    s->macroblock_skipped = 0;
    s->global_motion_macroblock = 0;
    s->interlaced_dct = 0;
    s->field_select[0][0] = s->field_select[0][1] = 0;
    const bool pb = predicted && s->h263_pb_frame;
    std::memset(blocks, 0, (pb ? 12 : 6) * 64 * sizeof(int16_t));
    if (pb) set_plain_b_part(s);

    int mcbpc;
    for (;;) {
        if (bitreader_bits_left(br) <= 0) return H263_MACROBLOCK_ERROR;
        if (predicted) {
            if (bitreader_read1(br)) {  // COD: not coded
                set_skipped(s, types, mb);
                return finish_macroblock(s);
            }
            mcbpc = bitreader_read_vlc(br, &t.inter_mcbpc);
        } else {
            mcbpc = bitreader_read_vlc(br, &t.intra_mcbpc);
        }
        if (mcbpc < 0) return H263_MACROBLOCK_ERROR;
        if (mcbpc != H263_MCBPC_STUFFING) break;
    }
    const int mode = mcbpc >> 2;
    const int cbpc = mcbpc & 3;
    const bool intra = mode == H263MacroblockMode::Intra || mode == H263MacroblockMode::IntraQ;
    const bool four_vectors = mode == H263MacroblockMode::Inter4V || mode == H263MacroblockMode::Inter4VQ;
    const bool has_dquant = mode == H263MacroblockMode::InterQ || mode == H263MacroblockMode::IntraQ ||
                            mode == H263MacroblockMode::Inter4VQ;
    // Four vectors need advanced prediction or the deblocking filter; INTER4V+Q
    // exists only with the H.263+ options.
    if (four_vectors && !(s->overlapped_compensation || (s->h263_plus_format && s->h263_loop_filter)))
        return H263_MACROBLOCK_ERROR;
    if (mode == H263MacroblockMode::Inter4VQ && !s->h263_plus_format) return H263_MACROBLOCK_ERROR;

    int aic_mode = 0;
    if (intra && s->advanced_intra) {
        aic_mode = bitreader_read_vlc(br, &t.intra_mode);
        if (aic_mode < 0) return H263_MACROBLOCK_ERROR;
    }

    // PB frames: the B part's mode, pattern and delta vector.
    int cbpb = 0, b_vector = 0;
    if (pb) {
        if (s->h263_pb_frame == 2) {
            int modb = bitreader_read_vlc(br, &t.improved_modb);
            if (modb < 0) return H263_MACROBLOCK_ERROR;
            if (modb & 1) cbpb = 1;
            b_vector = (modb >> 1) == 1;  // forward prediction carries MVDB
            s->h263_pb_mode = (modb >> 1) == 0   ? H263PbMode::Bidirectional
                              : (modb >> 1) == 1 ? H263PbMode::Forward
                                                 : H263PbMode::Backward;
        } else {
            int modb = bitreader_read_vlc(br, &t.modb);
            if (modb < 0) return H263_MACROBLOCK_ERROR;
            cbpb = modb == 2;
            b_vector = modb >= 1;
        }
        if (cbpb) cbpb = (int)bitreader_read(br, 6);
    }

    int cbpy = bitreader_read_vlc(br, &t.cbpy);
    if (cbpy < 0) return H263_MACROBLOCK_ERROR;
    if (!intra) cbpy ^= 15;
    const int cbp = (cbpy << 2) | cbpc;
    if (has_dquant && read_dquant(s) < 0) return H263_MACROBLOCK_ERROR;

    uint32_t type;
    if (intra) {
        s->macroblock_is_intra = 1;
        s->vector_layout = VectorLayout::Single;
        s->vectors[0][0][0] = s->vectors[0][0][1] = 0;
        type = MacroblockType::Intra4x4 | (aic_mode ? (uint32_t)MacroblockType::AcPrediction : 0u);
        if (s->advanced_intra) s->dequantise_intra = mpeg_video_dequantise_passthrough;
    } else {
        s->macroblock_is_intra = 0;
        s->vector_directions = VectorDirection::Forward;
        if (four_vectors) {
            s->vector_layout = VectorLayout::FourBlocks;
            for (int k = 0; k < 4; ++k)
                if (!read_vector(s, k, &s->vectors[0][k][0], &s->vectors[0][k][1])) return H263_MACROBLOCK_ERROR;
            type = MacroblockType::Size8x8 | MacroblockType::Forward;
        } else {
            s->vector_layout = VectorLayout::Single;
            if (!read_vector(s, 0, &s->vectors[0][0][0], &s->vectors[0][0][1])) return H263_MACROBLOCK_ERROR;
            type = MacroblockType::Size16x16 | MacroblockType::Forward;
        }
    }
    if (has_dquant) type |= MacroblockType::Quantiser;
    if (types) types[mb] = type;

    if (b_vector) {
        // MVDB: in plain PB frames a delta on the scaled P vector; in the
        // forward mode of improved PB frames the forward vector's difference
        // from its prediction.
        int px = 0, py = 0;
        if (s->h263_pb_frame == 2) (void)h263_predict_motion(s, 0, 1, &px, &py);
        if (!read_vector_from(s, px, py, &s->h263_pb_vector[0], &s->h263_pb_vector[1])) return H263_MACROBLOCK_ERROR;
        if (s->h263_pb_mode == H263PbMode::Forward) store_b_forward_vector(s, s->h263_pb_vector[0], s->h263_pb_vector[1]);
    }

    for (int i = 0; i < 6; ++i) {
        if (decode_block(s, blocks + 64 * i, i, (cbp & (32 >> i)) != 0, intra, aic_mode) != BlockOk)
            return H263_MACROBLOCK_ERROR;
    }
    // The B blocks follow the P blocks; the B reconstruction takes their levels.
    for (int i = 0; i < 6 && cbpb; ++i) {
        if (!(cbpb & (32 >> i))) continue;
        if (decode_block(s, blocks + 64 * (6 + i), 6 + i, true, false, 0) != BlockOk) return H263_MACROBLOCK_ERROR;
    }
    return finish_macroblock(s);
}
