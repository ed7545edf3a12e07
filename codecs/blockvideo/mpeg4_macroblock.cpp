// MPEG-4 Part 2 macroblock layer of I-, P-, S(GMC)- and B-VOPs: modes,
// vectors (16x16, four vectors, field vectors, global motion, direct mode),
// field DCT and the coded blocks.
#include <cstdint>
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg4_internal.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

// Decodes one macroblock per call. mpeg4_decode_macroblock clears the per-macroblock fields of
// MpegVideoState, then passes control by picture type to the I, P/S or B decoder, or to the
// texture walk when the picture is partitioned. The three decoders read the mode and any quantiser
// change and vectors first, record type and quantiser in this_picture, and decode the coefficient
// blocks last, unless the macroblock is skipped. Types and vectors stored for P/S macroblocks
// serve later neighbours as predictors and the B decoder as co-located data in next_picture. The
// decoders return -1 on failure, and finish reports the packet's end as H263_SLICE_END.
constexpr uint32_t SKIPPED_TYPE =
    MacroblockType::Skip | MacroblockType::Size16x16 | MacroblockType::Forward0 | MacroblockType::Forward1;

inline int mb_index(const MpegVideoState *s) { return s->macroblock_x + s->macroblock_y * s->macroblock_pitch; }

// The decoders set only what differs from these defaults: the plain 16x16 path, for one, never
// writes vector_layout or vector_directions. A field left over from the previous macroblock would
// otherwise leak in.
inline void clear_macroblock(MpegVideoState *s) {
    s->macroblock_is_intra = 0;
    s->macroblock_skipped = 0;
    s->global_motion_macroblock = 0;
    s->interlaced_dct = 0;
    s->ac_prediction = 0;
    s->vector_layout = VectorLayout::Single;
    s->vector_directions = VectorDirection::Forward;
    std::memset(s->vectors, 0, sizeof(s->vectors));
}

// Bits of the resync marker of the current picture.
inline int resync_marker_length(const MpegVideoState *s) {
    // The length counts the closing 1 bit, so 17 means sixteen zeros and a one, and a peek of that
    // many bits must equal 1.
    if (s->picture_type == PictureType::Intra) return 17;
    if (s->picture_type == PictureType::Bidirectional) {
        int f = s->forward_f_code > s->backward_f_code ? s->forward_f_code : s->backward_f_code;
        // With f_codes 1 and 3 the marker has 19 bits; with 1 and 1 the floor of 2 makes it 18.
        return (f > 2 ? f : 2) + 16;
    }
    return s->forward_f_code + 16;
}

// True when the macroblock data ends here: stuffing up to the byte boundary
// followed by a resync marker, a start code or the end of the data.
bool at_packet_end(MpegVideoState *s) {
    // The test runs on a copy, so the real reader stays at the next macroblock whatever is found.
    BitReader br = s->bit_reader;
    int left = bitreader_bits_left(&br);
    if (left <= 0) return true;
    // pad is 1 to 8 and never 0: on a byte boundary a whole stuffing byte is expected. At bit 5 of
    // a byte, pad is 3 and the bits must be 011, a zero followed by ones.
    int pad = 8 - (bitreader_position(&br) & 7);
    if (left < pad) return false;
    if (bitreader_peek(&br, pad) != (1u << (pad - 1)) - 1) return false;
    bitreader_consume(&br, pad);
    left -= pad;
    if (left < 8) return true;
    if (left >= 24 && bitreader_peek(&br, 24) == 1) return true;
    int marker = resync_marker_length(s);
    if (left >= marker && bitreader_peek(&br, marker) == 1) return true;
    // Only zero bytes (padding of the container) remain.
    if (left <= 32) return bitreader_peek(&br, left) == 0;
    return false;
}

// Call this only after the macroblock's last bit has been read, because the packet end is judged
// from the reader's current position.
inline int finish(MpegVideoState *s) { return at_packet_end(s) ? H263_SLICE_END : 0; }

// Reads the luma and chroma pattern after MCBPC; -1 on a damaged code.
inline int read_cbpy(BitReader *br, const H263Tables &t) {
    // The value is in the intra sense, a set bit meaning a coded block; the inter path inverts it
    // with ^ 15.
    return bitreader_read_vlc<2>(br, t.cbpy.entries, H263_CBPY_VLC_BITS);
}

// All six blocks are cleared, coded or not, because an intra block without AC codes still receives
// its DC.
int decode_blocks_intra(MpegVideoState *s, int16_t *blocks, int cbp) {
    int dc_mode = mpeg4_dc_vlc_used(s, s->quantiser) ? Mpeg4DcMode::Vlc : Mpeg4DcMode::AsAc;
    std::memset(blocks, 0, 6 * 64 * sizeof(int16_t));
    for (int n = 0; n < 6; ++n)
        if (mpeg4_decode_intra_block(s, &s->bit_reader, blocks + 64 * n, n, cbp & (32 >> n), dc_mode) < 0)
            return -1;
    return 0;
}

// Blocks that are not coded keep stale data in the buffer. Only last_coded_position of -1 marks
// them as empty, so it has to be checked before their contents are used.
int decode_blocks_inter(MpegVideoState *s, int16_t *blocks, int cbp) {
    for (int n = 0; n < 6; ++n) {
        if (cbp & (32 >> n)) {
            std::memset(blocks + 64 * n, 0, 64 * sizeof(int16_t));
            if (mpeg4_decode_inter_block(s, &s->bit_reader, blocks + 64 * n, n) < 0) return -1;
        } else {
            s->last_coded_position[n] = -1;
        }
    }
    return 0;
}

// The change is relative to the running quantiser, so this must run before the quantiser is stored
// in quantiser_table and before any block is decoded.
inline void apply_dquant(MpegVideoState *s) {
    mpeg_video_set_qscale(s, s->quantiser + mpeg4_dquant_table[bitreader_read(&s->bit_reader, 2)]);
}

// One vector of a P/S macroblock at block `block`: prediction, the two
// codes, the table entry. False on a damaged code.
inline bool read_vector(MpegVideoState *s, int block, int *mx, int *my) {
    int px, py;
    int16_t *entry = h263_predict_motion(s, block, 0, &px, &py);
    int x = h263_decode_motion(s, px, s->forward_f_code);
    if (x == INT32_MIN) return false;
    int y = h263_decode_motion(s, py, s->forward_f_code);
    if (y == INT32_MIN) return false;
    // The entry is filled before the next call, because the later blocks of a four-vector
    // macroblock can predict from the earlier ones.
    entry[0] = (int16_t)x;
    entry[1] = (int16_t)y;
    *mx = x;
    *my = y;
    return true;
}

int decode_intra_macroblock(MpegVideoState *s, int16_t *blocks, int mode, int cbpc, bool in_p_picture) {
    const H263Tables &t = h263_tables();
    BitReader *br = &s->bit_reader;
    s->macroblock_is_intra = 1;
    s->ac_prediction = (int)bitreader_read1(br);
    int cbpy = read_cbpy(br, t);
    if (cbpy < 0) return -1;
    if (mode == H263MacroblockMode::IntraQ) apply_dquant(s);
    // Intra macroblocks carry this flag whatever their pattern, while inter ones carry it only
    // when some block is coded.
    if (s->interlaced) s->interlaced_dct = (int)bitreader_read1(br);
    // Later neighbours in a P-picture predict from the vector table, so an intra macroblock must
    // leave zeros there and not old values.
    if (in_p_picture) mpeg4_store_vector(s, 0, 0);
    uint32_t type = MacroblockType::Intra4x4 | (s->ac_prediction ? MacroblockType::AcPrediction : 0u);
    int mb_xy = mb_index(s);
    s->this_picture.macroblock_types[mb_xy] = type;
    s->this_picture.quantiser_table[mb_xy] = (int8_t)s->quantiser;
    // Luma takes bits 5 to 2 and chroma bits 1 to 0, with block n at 32 >> n. For cbpy 5 and cbpc
    // 2 the pattern is 22, so blocks 1, 3 and 4 are coded.
    if (decode_blocks_intra(s, blocks, (cbpy << 2) | cbpc) < 0) return -1;
    return finish(s);
}

int decode_i_macroblock(MpegVideoState *s, int16_t *blocks) {
    const H263Tables &t = h263_tables();
    int mcbpc;
    do {
        mcbpc = bitreader_read_vlc<2>(&s->bit_reader, t.intra_mcbpc.entries, H263_MCBPC_VLC_BITS);
        if (mcbpc < 0) return -1;
        // Ends the loop if the bits past the end of the data keep decoding as stuffing.
        if (bitreader_overread(&s->bit_reader)) return -1;
    } while (mcbpc == H263_MCBPC_STUFFING);
    int mode = mcbpc >> 2;
    if (mode != H263MacroblockMode::Intra && mode != H263MacroblockMode::IntraQ) return -1;
    return decode_intra_macroblock(s, blocks, mode, mcbpc & 3, false);
}

int decode_p_macroblock(MpegVideoState *s, int16_t *blocks) {
    const H263Tables &t = h263_tables();
    BitReader *br = &s->bit_reader;
    int mb_xy = mb_index(s);
    // Only in such a picture does not_coded mean global motion, and only there is the mcsel bit
    // present.
    bool gmc_picture = s->picture_type == PictureType::Sprite && s->sprite_enable == 2;
    int mcbpc;
    // Each stuffing code follows its own not_coded bit, so the loop goes back to that bit and not
    // just to the MCBPC code.
    for (;;) {
        if (bitreader_overread(br)) return -1;
        if (bitreader_read1(br)) {
            // not_coded
            mpeg4_clear_intra_prediction(s);
            for (int n = 0; n < 6; ++n) s->last_coded_position[n] = -1;
            s->this_picture.quantiser_table[mb_xy] = (int8_t)s->quantiser;
            // This type leaves out Skip on purpose of the B decoder's test: a co-located
            // macroblock moved by global motion still has B data of its own in the stream.
            if (gmc_picture) {
                s->global_motion_macroblock = 1;
                int x = mpeg4_global_motion_vector(s, 0), y = mpeg4_global_motion_vector(s, 1);
                s->vectors[0][0][0] = x;
                s->vectors[0][0][1] = y;
                mpeg4_store_vector(s, x, y);
                s->this_picture.macroblock_types[mb_xy] =
                    MacroblockType::GlobalMotion | MacroblockType::Size16x16 | MacroblockType::Forward;
            } else {
                s->macroblock_skipped = 1;
                mpeg4_store_vector(s, 0, 0);
                // The Skip bit matters beyond this picture: decode_b_macroblock reads no bits for
                // a macroblock whose co-located type carries it.
                s->this_picture.macroblock_types[mb_xy] = SKIPPED_TYPE;
            }
            return finish(s);
        }
        mcbpc = bitreader_read_vlc<2>(br, t.inter_mcbpc.entries, H263_MCBPC_VLC_BITS);
        if (mcbpc < 0) return -1;
        if (mcbpc != H263_MCBPC_STUFFING) break;
    }
    int mode = mcbpc >> 2, cbpc = mcbpc & 3;
    // Intra modes branch off before mpeg4_clear_intra_prediction, as their blocks supply
    // prediction values of their own.
    if (mode == H263MacroblockMode::Intra || mode == H263MacroblockMode::IntraQ)
        return decode_intra_macroblock(s, blocks, mode, cbpc, true);
    if (mode > H263MacroblockMode::Inter4V) return -1;

    mpeg4_clear_intra_prediction(s);
    bool mcsel = false;
    if (gmc_picture && mode != H263MacroblockMode::Inter4V) mcsel = bitreader_read1(br);
    int cbpy = read_cbpy(br, t);
    if (cbpy < 0) return -1;
    // Inter macroblocks code the luma pattern inverted: cbpy 15 with cbpc 0 gives cbp 0, no coded
    // block.
    int cbp = ((cbpy ^ 15) << 2) | cbpc;
    if (mode == H263MacroblockMode::InterQ) apply_dquant(s);
    bool field = false;
    if (s->interlaced) {
        if (cbp) s->interlaced_dct = (int)bitreader_read1(br);
        if (mode != H263MacroblockMode::Inter4V && !mcsel) {
            field = bitreader_read1(br);
            if (field) {
                s->field_select[0][0] = (int)bitreader_read1(br);
                s->field_select[0][1] = (int)bitreader_read1(br);
            }
        }
    }
    uint32_t type;
    // No vector is coded here. The effective global vector is stored all the same, so that
    // neighbours can predict from it.
    if (mcsel) {
        s->global_motion_macroblock = 1;
        int x = mpeg4_global_motion_vector(s, 0), y = mpeg4_global_motion_vector(s, 1);
        s->vectors[0][0][0] = x;
        s->vectors[0][0][1] = y;
        mpeg4_store_vector(s, x, y);
        type = MacroblockType::GlobalMotion | MacroblockType::Size16x16 | MacroblockType::Forward;
    } else if (mode == H263MacroblockMode::Inter4V) {
        s->vector_layout = VectorLayout::FourBlocks;
        for (int k = 0; k < 4; ++k)
            if (!read_vector(s, k, &s->vectors[0][k][0], &s->vectors[0][k][1])) return -1;
        type = MacroblockType::Size8x8 | MacroblockType::Forward;
    } else if (field) {
        int px, py;
        // Both field vectors use this one prediction, taken before the loop. Its vertical part is
        // halved because field lines lie twice as far apart as frame lines.
        h263_predict_motion(s, 0, 0, &px, &py);
        for (int f = 0; f < 2; ++f) {
            int x = h263_decode_motion(s, px, s->forward_f_code);
            if (x == INT32_MIN) return -1;
            int y = h263_decode_motion(s, py / 2, s->forward_f_code);
            if (y == INT32_MIN) return -1;
            s->vectors[0][f][0] = x;
            s->vectors[0][f][1] = y;
        }
        s->vector_layout = VectorLayout::Field;
        // Neighbours predict from the frame equivalent of the two field vectors.
        int sx = s->vectors[0][0][0] + s->vectors[0][1][0];
        int sy = s->vectors[0][0][1] + s->vectors[0][1][1];
        // The horizontal part is the average, with an odd sum forced to an odd result: 5 gives 2 |
        // 1 = 3. The vertical sum is not halved, since averaging field vectors and converting them
        // to frame lines cancel out.
        mpeg4_store_vector(s, (sx >> 1) | (sx & 1), sy);
        // The merged vector above cannot be split again, so the two originals are kept for
        // mpeg4_set_direct_vectors.
        mpeg4_store_field_vectors(s);
        type = MacroblockType::Size16x16 | MacroblockType::Interlaced | MacroblockType::Forward;
    } else {
        int x, y;
        if (!read_vector(s, 0, &x, &y)) return -1;
        s->vectors[0][0][0] = x;
        s->vectors[0][0][1] = y;
        mpeg4_store_vector(s, x, y);
        type = MacroblockType::Size16x16 | MacroblockType::Forward;
    }
    if (cbp) type |= MacroblockType::BlockPattern;
    s->this_picture.macroblock_types[mb_xy] = type;
    s->this_picture.quantiser_table[mb_xy] = (int8_t)s->quantiser;
    if (decode_blocks_inter(s, blocks, cbp) < 0) return -1;
    return finish(s);
}

// B macroblock types by the count of zeros before their '1'.
struct BMode {
    enum : int { Direct = 0, Interpolated = 1, Backward = 2, Forward = 3 };
};

// One B vector of direction dir (0 forward, 1 backward) for field f (0 for
// frame vectors) from the running predictor; false on a damaged code.
inline bool read_b_vector(MpegVideoState *s, int dir, int f, bool field_vector) {
    int f_code = dir ? s->backward_f_code : s->forward_f_code;
    int32_t *pred = s->vector_predictors[dir][f];
    int x = h263_decode_motion(s, pred[0], f_code);
    if (x == INT32_MIN) return false;
    // Vertical predictors are held in frame units. A stored 6 predicts 3 for a field vector, and a
    // decoded 4 goes back as 8.
    int y = h263_decode_motion(s, field_vector ? pred[1] / 2 : pred[1], f_code);
    if (y == INT32_MIN) return false;
    s->vectors[dir][f][0] = x;
    s->vectors[dir][f][1] = y;
    if (field_vector) {
        pred[0] = x;
        pred[1] = y * 2;
    } else {
        // A frame vector updates the predictors of both fields, so a field macroblock that follows
        // starts from it; a field vector updates only its own.
        s->vector_predictors[dir][0][0] = s->vector_predictors[dir][1][0] = x;
        s->vector_predictors[dir][0][1] = s->vector_predictors[dir][1][1] = y;
    }
    return true;
}

int decode_b_macroblock(MpegVideoState *s, int16_t *blocks) {
    BitReader *br = &s->bit_reader;
    int mb_xy = mb_index(s);
    // Types and vectors of the future reference steer the parsing and the direct mode, so without
    // them nothing can be decoded.
    if (!s->next_picture.macroblock_types || !s->next_picture.motion_vectors[0]) return -1;
    // The running predictors do not carry over from one macroblock row to the next.
    if (s->macroblock_x == 0) std::memset(s->vector_predictors, 0, sizeof(s->vector_predictors));
    uint32_t colocated = s->next_picture.macroblock_types[mb_xy];
    // Stored early for the skipped path, which returns below, and written again after a quantiser
    // change.
    s->this_picture.quantiser_table[mb_xy] = (int8_t)s->quantiser;
    if ((colocated & MacroblockType::Skip) && !(colocated & MacroblockType::AnyIntra)) {
        // Not coded in the future reference: predicted forward with a zero vector.
        s->macroblock_skipped = 1;
        for (int n = 0; n < 6; ++n) s->last_coded_position[n] = -1;
        s->this_picture.macroblock_types[mb_xy] = SKIPPED_TYPE;
        return finish(s);
    }
    if (bitreader_overread(br)) return -1;
    // These defaults are the complete meaning of a first bit of 1: direct mode, no coded block,
    // zero delta.
    int mode = BMode::Direct, cbp = 0;
    bool modb_one = bitreader_read1(br);
    if (!modb_one) {
        bool has_cbp = !bitreader_read1(br);
        uint32_t w = bitreader_peek(br, 4);
        // Four zeros match no mode, and __builtin_clz is undefined for 0.
        if (!w) return -1;
        // For the bits 0010, w is 2 and has 30 leading zeros, so the mode is 2, Backward, and
        // three bits are consumed.
        mode = __builtin_clz(w) - 28;
        bitreader_consume(br, mode + 1);
        if (has_cbp) cbp = (int)bitreader_read(br, 6);
    }
    if (mode != BMode::Direct && cbp) {
        // A 0 bit keeps the quantiser, 10 lowers it by 2 and 11 raises it by 2.
        if (bitreader_read1(br)) mpeg_video_set_qscale(s, s->quantiser + (bitreader_read1(br) ? 2 : -2));
        s->this_picture.quantiser_table[mb_xy] = (int8_t)s->quantiser;
    }
    bool field = false;
    if (s->interlaced) {
        if (cbp) s->interlaced_dct = (int)bitreader_read1(br);
        if (mode != BMode::Direct) {
            field = bitreader_read1(br);
            if (field) {
                // The forward pair of selects comes before the backward pair; interpolated mode
                // reads all four bits.
                if (mode != BMode::Backward) {
                    s->field_select[0][0] = (int)bitreader_read1(br);
                    s->field_select[0][1] = (int)bitreader_read1(br);
                }
                if (mode != BMode::Forward) {
                    s->field_select[1][0] = (int)bitreader_read1(br);
                    s->field_select[1][1] = (int)bitreader_read1(br);
                }
            }
        }
    }
    uint32_t type;
    if (mode == BMode::Direct) {
        int dx = 0, dy = 0;
        if (!modb_one) {
            dx = h263_decode_motion(s, 0, 1);
            if (dx == INT32_MIN) return -1;
            dy = h263_decode_motion(s, 0, 1);
            if (dy == INT32_MIN) return -1;
        }
        // This call also sets the vector layout and directions, which the other modes set
        // themselves below.
        mpeg4_set_direct_vectors(s, dx, dy);
        type = MacroblockType::Direct | MacroblockType::Size8x8 | MacroblockType::Forward | MacroblockType::Backward;
    } else {
        bool fwd = mode != BMode::Backward, bwd = mode != BMode::Forward;
        s->vector_directions = (fwd ? VectorDirection::Forward : 0) | (bwd ? VectorDirection::Backward : 0);
        s->vector_layout = field ? VectorLayout::Field : VectorLayout::Single;
        // All forward vectors precede the backward ones in the stream, so the two directions
        // cannot be swapped.
        for (int dir = 0; dir < 2; ++dir) {
            if (dir == 0 ? !fwd : !bwd) continue;
            if (field) {
                if (!read_b_vector(s, dir, 0, true) || !read_b_vector(s, dir, 1, true)) return -1;
            } else if (!read_b_vector(s, dir, 0, false)) {
                return -1;
            }
        }
        type = (fwd ? MacroblockType::Forward : 0u) | (bwd ? MacroblockType::Backward : 0u) |
               (field ? MacroblockType::Interlaced : 0u) | MacroblockType::Size16x16;
    }
    if (cbp) type |= MacroblockType::BlockPattern;
    s->this_picture.macroblock_types[mb_xy] = type;
    if (decode_blocks_inter(s, blocks, cbp) < 0) return -1;
    return finish(s);
}

}  // namespace

void mpeg4_reset_prediction_buffers(MpegVideoState *s) {
    // DC and AC prediction never reach before the packet's first macroblock
    // (mpeg4_neighbours tests against the slice start), so only the B
    // vector predictors need a reset here.
    std::memset(s->vector_predictors, 0, sizeof(s->vector_predictors));
}

int mpeg4_decode_macroblock(MpegVideoState *s, int16_t *blocks) {
    if (mpeg4_tables_init() < 0) return H263_MACROBLOCK_ERROR;
    // This has to come before the partitioned branch too, as the texture walk relies on the same
    // defaults.
    clear_macroblock(s);
    if (s->picture_partitioned) return mpeg4_decode_partitioned_macroblock(s, blocks);
    switch (s->picture_type) {
    case PictureType::Intra: return decode_i_macroblock(s, blocks);
    case PictureType::Bidirectional: return decode_b_macroblock(s, blocks);
    default: return decode_p_macroblock(s, blocks);
    }
}
