// MPEG-1/2 macroblock layer: skipped macroblocks, macroblock types of I, P,
// B and D pictures, quantiser changes, frame, field, 16x8 and dual-prime
// motion against the slice's vector predictors, concealment vectors, the
// coded block pattern (4:2:0, 4:2:2, 4:4:4) and the blocks.
//
// Vector predictors hold frame units in frame pictures (a field vector's
// vertical predictor is twice the field vector) and field units in field
// pictures. vectors[][] hold what the motion compensation reads: half
// samples, field units for field vectors.
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "codecs/blockvideo/mpeg12_internal.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/log.h"

namespace {

// picture_coding_type of D pictures, as the header hands it on.
constexpr int D_PICTURE = 4;

inline int block_count_of(const MpegVideoState *s) {
    return s->chroma_format >= 3 ? 12 : s->chroma_format == 2 ? 8 : 6;
}

// Coded block n goes into storage slot n, or (VCR2) into the other chroma
// block's slot.
inline int slot_of(const MpegVideoState *s, int n) { return n >= 4 && s->swap_chroma ? n ^ 1 : n; }

// Every block slot empty: three sixteen-byte stores, where a loop of its
// variable count became a string instruction of high start-up cost.
inline void mark_blocks_empty(MpegVideoState *s) {
    typedef int32_t Four [[gnu::vector_size(16), gnu::aligned(4), gnu::may_alias]];
    static_assert(sizeof s->last_coded_position == 3 * sizeof(Four));
    Four *slots = reinterpret_cast<Four *>(s->last_coded_position);
    slots[0] = Four{-1, -1, -1, -1};
    slots[1] = Four{-1, -1, -1, -1};
    slots[2] = Four{-1, -1, -1, -1};
}

void log_position(const MpegVideoState *s, const char *what) {
    log_message(s->session, LogLevel::Error, "%s at macroblock %d,%d\n", what, s->macroblock_x, s->macroblock_y);
}

// Wraps a vector component into the 5 + range_code - 1 signed bits of its
// range (1..9), a zero difference too: the prediction after a field vector
// is twice its vertical part, which may lie outside the range.
inline int wrap_motion(int range_code, int v) {
    const int bits = 28 - range_code;
    return static_cast<int>(static_cast<uint32_t>(v) << bits) >> bits;
}

// One vector component: mpeg12_read_motion, always inlined for the frame
// vectors that most macroblocks have; read_motion is the compiler's choice.
[[gnu::always_inline]] inline int read_motion_inlined(BitReader &br, int range_code, int prediction) {
    // The code (two table levels, at most 11 bits), its sign and residual
    // (at most 8 bits) lie in one 32-bit window, consumed as far as read.
    const uint64_t window = bitreader_window(&br, 32);
    const VlcEntry *const table = mpeg12_motion_vlc.entries;
    VlcEntry e = table[window >> (64 - MPEG12_MOTION_VLC_BITS)];
    int used = 0;
    if (e.length < 0) {
        used = MPEG12_MOTION_VLC_BITS;
        e = table[static_cast<uint16_t>(e.symbol) + ((window << used) >> (64 + e.length))];
        if (e.length < 0) {
            bitreader_consume(&br, used);
            return MPEG12_INVALID_MOTION;
        }
    }
    used += e.length;
    const int code = e.symbol;
    // f_codes outside 1..9 give no vector either (the header refuses them).
    const bool range_valid = range_code >= 1 && range_code <= 9;
    if (code < 0 || (!range_valid && code)) {
        bitreader_consume(&br, used);
        return MPEG12_INVALID_MOTION;
    }
    if (!range_valid) {
        bitreader_consume(&br, used);
        return prediction;
    }
    int v = prediction;
    if (code) {
        const int shift = range_code - 1;
        // The sign closes the code; the residual follows.
        const uint64_t rest = window << used;
        const bool negative = rest >> 63;
        int delta = code;
        if (shift) delta = (((delta - 1) << shift) | static_cast<int>((rest << 1) >> (64 - shift))) + 1;
        v += negative ? -delta : delta;
        used += 1 + shift;
    }
    bitreader_consume(&br, used);
    return wrap_motion(range_code, v);
}

// What read_motion gives for motion code 0.
inline int unchanged_motion(int range_code, int prediction) {
    return range_code >= 1 && range_code <= 9 ? wrap_motion(range_code, prediction) : prediction;
}

inline int read_motion(BitReader &br, int range_code, int prediction) {
    return read_motion_inlined(br, range_code, prediction);
}

inline void read_quantiser(MpegVideoState *s, BitReader &br) {
    mpeg_video_set_qscale(s, static_cast<int>(bitreader_read(&br, 5)));
}

// dmvector: "0" 0, "10" +1, "11" -1.
inline int read_dual_prime_delta(BitReader &br) {
    if (!bitreader_read1(&br)) return 0;
    return bitreader_read1(&br) ? -1 : 1;
}

// Frame prediction of a frame picture (what read_vectors does for motion
// type 2 there), with the motion codes read in place: most macroblocks take it.
[[gnu::always_inline]] inline bool read_frame_vector(MpegVideoState *s, BitReader &br, int d, uint32_t *type) {
    int(*pred)[2] = s->vector_predictors[d];
    s->vector_layout = VectorLayout::Single;
    *type |= MacroblockType::Size16x16;
    const int rx = s->mpeg_range_codes[d][0], ry = s->mpeg_range_codes[d][1];
    int x, y;
    if (bitreader_peek(&br, 2) == 3) {
        // Both motion codes 0, each the single bit 1 (mpeg12_motion_codes):
        // the vector repeats the prediction, the usual case.
        bitreader_consume(&br, 2);
        x = unchanged_motion(rx, pred[0][0]);
        y = unchanged_motion(ry, pred[0][1]);
    } else {
        x = read_motion_inlined(br, rx, pred[0][0]);
        if (x == MPEG12_INVALID_MOTION) return false;
        y = read_motion_inlined(br, ry, pred[0][1]);
        if (y == MPEG12_INVALID_MOTION) return false;
    }
    pred[0][0] = pred[1][0] = x;
    pred[0][1] = pred[1][1] = y;
    const int full = s->full_pel_vectors[d] ? 1 : 0;
    s->vectors[d][0][0] = x * (1 << full);
    s->vectors[d][0][1] = y * (1 << full);
    return true;
}

// The vectors of direction d by motion type; false for a motion code that
// matches nothing or a motion type that does not exist. type gains the
// macroblock's size and interlace bits.
bool read_vectors(MpegVideoState *s, BitReader &br, int d, int motion_type, uint32_t *type) {
    const bool frame_picture = s->picture_structure == 3;
    const int rx = s->mpeg_range_codes[d][0], ry = s->mpeg_range_codes[d][1];
    int(*pred)[2] = s->vector_predictors[d];
    int(*v)[2] = s->vectors[d];
    switch (motion_type) {
    case 2:
        if (frame_picture) {
            // Frame prediction.
            s->vector_layout = VectorLayout::Single;
            *type |= MacroblockType::Size16x16;
            const int x = read_motion(br, rx, pred[0][0]);
            if (x == MPEG12_INVALID_MOTION) return false;
            const int y = read_motion(br, ry, pred[0][1]);
            if (y == MPEG12_INVALID_MOTION) return false;
            pred[0][0] = pred[1][0] = x;
            pred[0][1] = pred[1][1] = y;
            const int full = s->full_pel_vectors[d] ? 1 : 0;
            v[0][0] = x * (1 << full);
            v[0][1] = y * (1 << full);
        } else {
            // 16x8 halves of a field picture, each with its field.
            s->vector_layout = VectorLayout::TwoHalves;
            *type |= MacroblockType::Size16x8 | MacroblockType::Interlaced;
            for (int k = 0; k < 2; k++) {
                s->field_select[d][k] = static_cast<int>(bitreader_read1(&br));
                const int x = read_motion(br, rx, pred[k][0]);
                if (x == MPEG12_INVALID_MOTION) return false;
                const int y = read_motion(br, ry, pred[k][1]);
                if (y == MPEG12_INVALID_MOTION) return false;
                pred[k][0] = v[k][0] = x;
                pred[k][1] = v[k][1] = y;
            }
        }
        return true;
    case 1:
        s->vector_layout = VectorLayout::Field;
        if (frame_picture) {
            // One vector per field of the frame.
            *type |= MacroblockType::Size16x8 | MacroblockType::Interlaced;
            for (int k = 0; k < 2; k++) {
                s->field_select[d][k] = static_cast<int>(bitreader_read1(&br));
                const int x = read_motion(br, rx, pred[k][0]);
                if (x == MPEG12_INVALID_MOTION) return false;
                const int y = read_motion(br, ry, pred[k][1] >> 1);
                if (y == MPEG12_INVALID_MOTION) return false;
                pred[k][0] = v[k][0] = x;
                pred[k][1] = 2 * y;
                v[k][1] = y;
            }
        } else {
            *type |= MacroblockType::Size16x16 | MacroblockType::Interlaced;
            s->field_select[d][0] = static_cast<int>(bitreader_read1(&br));
            const int x = read_motion(br, rx, pred[0][0]);
            if (x == MPEG12_INVALID_MOTION) return false;
            const int y = read_motion(br, ry, pred[0][1]);
            if (y == MPEG12_INVALID_MOTION) return false;
            pred[0][0] = pred[1][0] = v[0][0] = x;
            pred[0][1] = pred[1][1] = v[0][1] = y;
        }
        return true;
    case 3: {
        // Dual prime: one field vector and a small correction for the
        // fields of the other parity.
        s->vector_layout = VectorLayout::DualPrime;
        const int x = read_motion(br, rx, pred[0][0]);
        if (x == MPEG12_INVALID_MOTION) return false;
        pred[0][0] = pred[1][0] = x;
        const int dmv_x = read_dual_prime_delta(br);
        const int y = read_motion(br, ry, frame_picture ? pred[0][1] >> 1 : pred[0][1]);
        if (y == MPEG12_INVALID_MOTION) return false;
        pred[0][1] = pred[1][1] = frame_picture ? 2 * y : y;
        const int dmv_y = read_dual_prime_delta(br);
        v[0][0] = v[1][0] = x;
        v[0][1] = v[1][1] = y;
        const int rx_up = x > 0, ry_up = y > 0;
        if (frame_picture) {
            *type |= MacroblockType::Size16x16 | MacroblockType::Interlaced;
            int m = s->top_field_first ? 1 : 3;
            v[2][0] = ((x * m + rx_up) >> 1) + dmv_x;
            v[2][1] = ((y * m + ry_up) >> 1) + dmv_y - 1;
            m = 4 - m;
            v[3][0] = ((x * m + rx_up) >> 1) + dmv_x;
            v[3][1] = ((y * m + ry_up) >> 1) + dmv_y + 1;
        } else {
            *type |= MacroblockType::Size16x16;
            v[2][0] = ((x + rx_up) >> 1) + dmv_x;
            v[2][1] = ((y + ry_up) >> 1) + dmv_y + (s->picture_structure == 1 ? -1 : 1);
        }
        return true;
    }
    default: return false;
    }
}

int decode_skipped(MpegVideoState *s, int mb_xy) {
    if (s->picture_type != PictureType::Predicted && s->picture_type != PictureType::Bidirectional) {
        log_position(s, "skipped macroblock in an intra picture");
        return -1;
    }
    uint32_t *types = s->this_picture.macroblock_types;
    const bool field_picture = s->picture_structure != 3;
    const int same_parity = (s->picture_structure - 1) & 1;
    mark_blocks_empty(s);
    s->macroblock_is_intra = 0;
    s->vector_layout = field_picture ? VectorLayout::Field : VectorLayout::Single;
    uint32_t type = MacroblockType::Skip | MacroblockType::Size16x16;
    if (field_picture) type |= MacroblockType::Interlaced;
    if (s->picture_type == PictureType::Predicted) {
        s->vector_directions = VectorDirection::Forward;
        s->vectors[0][0][0] = s->vectors[0][0][1] = 0;
        s->field_select[0][0] = same_parity;
        std::memset(s->vector_predictors[0], 0, sizeof s->vector_predictors[0]);
        s->macroblock_skipped = 1;
        type |= MacroblockType::Forward;
    } else {
        // The previous macroblock's directions and vectors; the slice layer
        // never skips its first macroblock, so that one is in this slice.
        const int previous = s->macroblock_x > 0 ? mb_xy - 1 : mb_xy - 2;
        if (!types || (types[previous] & MacroblockType::AnyIntra)) return -1;
        int zero = 1;
        for (int d = 0; d < 2; d++) {
            const int full = s->full_pel_vectors[d] ? 1 : 0;
            for (int c = 0; c < 2; c++) {
                s->vectors[d][0][c] = s->vector_predictors[d][0][c] * (1 << full);
                zero &= s->vectors[d][0][c] == 0;
            }
            s->field_select[d][0] = same_parity;
        }
        s->vector_directions = s->last_vector_directions;
        s->macroblock_skipped = zero;
        type |= types[previous] & (MacroblockType::Forward | MacroblockType::Backward);
    }
    if (types) types[mb_xy] = type;
    return 0;
}

int decode_coded(MpegVideoState *s, BitReader &br, int mb_xy) {
    const bool frame_picture = s->picture_structure == 3;
    const bool mpeg2 = s->codec_id == CodecIdentifier::Mpeg2Video;
    const int blocks = block_count_of(s);
    int16_t *const storage = s->blocks;
    uint32_t type;
    switch (s->picture_type) {
    case PictureType::Predicted: {
        const int sym = bitreader_read_vlc<1>(&br, mpeg12_p_macroblock_type_vlc.entries, MPEG12_MACROBLOCK_TYPE_VLC_BITS);
        if (sym < 0) {
            log_position(s, "invalid macroblock type");
            return -1;
        }
        type = mpeg12_p_macroblock_types[sym];
        break;
    }
    case PictureType::Bidirectional: {
        const int sym = bitreader_read_vlc<1>(&br, mpeg12_b_macroblock_type_vlc.entries, MPEG12_MACROBLOCK_TYPE_VLC_BITS);
        if (sym < 0) {
            log_position(s, "invalid macroblock type");
            return -1;
        }
        type = mpeg12_b_macroblock_types[sym];
        break;
    }
    default: {
        // I: "1" intra, "01" intra with quantiser; D: "1".
        const uint32_t bits = bitreader_peek(&br, 2);
        if (bits & 2) {
            bitreader_consume(&br, 1);
            type = MacroblockType::Intra4x4;
        } else if (bits == 1 && s->picture_type != D_PICTURE) {
            bitreader_consume(&br, 2);
            type = MacroblockType::Intra4x4 | MacroblockType::Quantiser;
        } else {
            log_position(s, "invalid macroblock type");
            return -1;
        }
        break;
    }
    }
    s->macroblock_skipped = 0;

    if (type & MacroblockType::AnyIntra) {
        if (frame_picture && !s->frame_pred_frame_dct) s->interlaced_dct = static_cast<int>(bitreader_read1(&br));
        if (type & MacroblockType::Quantiser) read_quantiser(s, br);
        if (s->concealment_vectors) {
            // Vectors for concealing the macroblock should it be lost.
            if (!frame_picture) bitreader_consume(&br, 1);
            int(*pred)[2] = s->vector_predictors[0];
            const int x = read_motion(br, s->mpeg_range_codes[0][0], pred[0][0]);
            if (x == MPEG12_INVALID_MOTION) {
                log_position(s, "invalid motion code");
                return -1;
            }
            const int y = read_motion(br, s->mpeg_range_codes[0][1], pred[0][1]);
            if (y == MPEG12_INVALID_MOTION) {
                log_position(s, "invalid motion code");
                return -1;
            }
            pred[0][0] = pred[1][0] = s->vectors[0][0][0] = x;
            pred[0][1] = pred[1][1] = s->vectors[0][0][1] = y;
            bitreader_consume(&br, 1);  // marker
        } else {
            std::memset(s->vector_predictors, 0, sizeof s->vector_predictors);
        }
        s->macroblock_is_intra = 1;
        s->vector_layout = VectorLayout::Single;
        if (s->picture_type == D_PICTURE) {
            for (int n = 0; n < blocks; n++) {
                const int slot = slot_of(s, n);
                if (mpeg1_decode_dc_only_block(s, br, storage + 64 * slot, n, slot) < 0) return -1;
            }
            if (!bitreader_read1(&br)) {
                log_position(s, "missing end of macroblock");
                return -1;
            }
        } else {
            const int r = mpeg2 ? mpeg2_decode_intra_blocks(s, br, storage, blocks)
                                : mpeg1_decode_intra_blocks(s, br, storage, blocks);
            if (r < 0) {
                log_position(s, "damaged intra block");
                return -1;
            }
        }
        if (s->this_picture.macroblock_types) s->this_picture.macroblock_types[mb_xy] = type;
        return 0;
    }

    s->macroblock_is_intra = 0;
    if (!(type & MacroblockType::ZeroVector)) {
        const int motion_type = s->frame_pred_frame_dct ? 2 : static_cast<int>(bitreader_read(&br, 2));
        if (frame_picture && !s->frame_pred_frame_dct && (type & MacroblockType::BlockPattern))
            s->interlaced_dct = static_cast<int>(bitreader_read1(&br));
        if (type & MacroblockType::Quantiser) read_quantiser(s, br);
        s->vector_directions = 0;
        if (motion_type == 2 && frame_picture) {
            if (type & MacroblockType::Forward) {
                s->vector_directions = VectorDirection::Forward;
                if (!read_frame_vector(s, br, 0, &type)) {
                    log_position(s, "invalid motion code");
                    return -1;
                }
            }
            if (type & MacroblockType::Backward) {
                s->vector_directions |= VectorDirection::Backward;
                if (!read_frame_vector(s, br, 1, &type)) {
                    log_position(s, "invalid motion code");
                    return -1;
                }
            }
        } else {
            for (int d = 0; d < 2; d++) {
                if (!(type & (d ? uint32_t(MacroblockType::Backward) : uint32_t(MacroblockType::Forward)))) continue;
                s->vector_directions |= d ? VectorDirection::Backward : VectorDirection::Forward;
                if (!read_vectors(s, br, d, motion_type, &type)) {
                    log_position(s, motion_type ? "invalid motion code" : "invalid motion type");
                    return -1;
                }
            }
        }
        // Dual prime predicts from both fields of one reference only.
        if (s->vector_layout == VectorLayout::DualPrime && s->picture_type != PictureType::Predicted) {
            log_position(s, "dual-prime prediction outside a P picture");
            return -1;
        }
    } else {
        // P macroblock without motion compensation: the zero vector, from
        // the field of the same parity in field pictures.
        if (frame_picture && !s->frame_pred_frame_dct) s->interlaced_dct = static_cast<int>(bitreader_read1(&br));
        if (type & MacroblockType::Quantiser) read_quantiser(s, br);
        s->vector_directions = VectorDirection::Forward;
        if (frame_picture) {
            s->vector_layout = VectorLayout::Single;
        } else {
            s->vector_layout = VectorLayout::Field;
            type |= MacroblockType::Interlaced;
            s->field_select[0][0] = (s->picture_structure - 1) & 1;
        }
        std::memset(s->vector_predictors[0], 0, sizeof s->vector_predictors[0]);
        s->vectors[0][0][0] = s->vectors[0][0][1] = 0;
    }

    if (type & MacroblockType::BlockPattern) {
        int pattern = bitreader_read_vlc<1>(&br, mpeg12_coded_block_pattern_vlc.entries, MPEG12_PATTERN_VLC_BITS);
        if (pattern < 0 || (pattern == 0 && blocks == 6)) {
            log_position(s, "invalid coded block pattern");
            return -1;
        }
        if (blocks > 6) pattern = (pattern << (blocks - 6)) | static_cast<int>(bitreader_read(&br, blocks - 6));
        mark_blocks_empty(s);
        const int r = mpeg2 ? mpeg2_decode_inter_blocks(s, br, storage, pattern, blocks)
                            : mpeg1_decode_inter_blocks(s, br, storage, pattern, blocks);
        if (r < 0) {
            log_position(s, "damaged block");
            return -1;
        }
    } else {
        mark_blocks_empty(s);
    }
    if (s->this_picture.macroblock_types) s->this_picture.macroblock_types[mb_xy] = type;
    if (s->picture_type == PictureType::Bidirectional) s->last_vector_directions = s->vector_directions;
    return 0;
}

}  // namespace

int mpeg12_read_motion(BitReader &br, int range_code, int prediction) { return read_motion(br, range_code, prediction); }

int mpeg_video_reset_predictors(MpegVideoState *s) {
    const int p = s->intra_dc_precision < 0 ? 0 : s->intra_dc_precision > 3 ? 3 : s->intra_dc_precision;
    s->dc_predictor[0] = s->dc_predictor[1] = s->dc_predictor[2] = 1 << (p + 7);
    std::memset(s->vector_predictors, 0, sizeof s->vector_predictors);
    return 0;
}

int mpeg_video_decode_motion(MpegVideoState *s, int range_code, int prediction) {
    return mpeg12_read_motion(s->bit_reader, range_code, prediction);
}

namespace {

// Intra DC prediction starts afresh after every macroblock that is not intra.
inline void reset_dc_predictors(MpegVideoState *s) {
    const int p = s->intra_dc_precision < 0 ? 0 : s->intra_dc_precision > 3 ? 3 : s->intra_dc_precision;
    s->dc_predictor[0] = s->dc_predictor[1] = s->dc_predictor[2] = 1 << (p + 7);
}

}  // namespace

int mpeg12_decode_macroblock(MpegVideoState *s, BitReader &br) {
    const int mb_xy = s->macroblock_x + s->macroblock_y * s->macroblock_pitch;
    // Only intra blocks move the DC predictors (the slice starts them
    // afresh): after a macroblock that is not intra they hold the reset.
    const bool after_intra = s->macroblock_is_intra != 0;
    const int skipped = s->skipped_run--;
    if (skipped > 0) {
        if (after_intra) reset_dc_predictors(s);
        return decode_skipped(s, mb_xy);
    }
    s->skipped_run = -1;
    const int r = decode_coded(s, br, mb_xy);
    if (after_intra && !s->macroblock_is_intra) reset_dc_predictors(s);
    if (r < 0) {
        // Blocks are kept clean between macroblocks; a failed one leaves
        // levels nothing reconstructs.
        std::memset(s->blocks, 0, 12 * 64 * sizeof *s->blocks);
        for (int &last : s->last_coded_position) last = -1;
    }
    return r;
}

int mpeg_video_decode_macroblock(MpegVideoState *s) {
    BitReader br = s->bit_reader;
    const int r = mpeg12_decode_macroblock(s, br);
    s->bit_reader = br;
    // Callers outside the slice layer may have set the predictors themselves.
    if (!s->macroblock_is_intra) reset_dc_predictors(s);
    return r;
}
