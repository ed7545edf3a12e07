// MPEG-1/2 macroblock writer: skipping and address increments, macroblock
// modes with the quantiser, vectors against the slice's predictors, the
// coded block pattern and the blocks' DC differences and run-level codes.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "codec/bit_writer.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg12_encoder.h"
#include "codecs/blockvideo/mpeg12_encoder_internal.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

// Filled once by build_tables through mpeg12_encoder_tables and only read afterwards, so encoders
// can share it. Until then every entry is zero.
Mpeg12EncoderTables g_tables;
std::once_flag g_tables_once;

// Index of the highest set bit, so 5 gives 2; zero gives -1.
int highest_bit(unsigned v) {
    int n = -1;
    while (v) {
        v >>= 1;
        n++;
    }
    return n;
}

// floor(log2(2|d|)): the dct_dc_size of a difference.
int dc_size(int d) { return d == 0 ? 0 : highest_bit(unsigned(d < 0 ? -d : d)) + 1; }

// Joins the size code and the difference bits into one entry. Negative values are sent as d - 1 in
// s bits, so their top bit is 0 while positive ones start with 1: with size 2, 3 is sent as 11, -3
// as 00 and -2 as 01. Size 0 adds no bits.
uint32_t dc_entry(const Mpeg12Code *sizes, int d) {
    const int s = dc_size(d);
    const uint32_t extra = uint32_t(d < 0 ? d - 1 : d) & ((1u << s) - 1);
    const uint32_t length = sizes[s].length + uint32_t(s);
    const uint32_t code = (uint32_t(sizes[s].code) << s) + extra;
    return length + code * 256;
}

void build_tables() {
    (void)init_mpeg1_decoder_vlcs();
    Mpeg12EncoderTables &t = g_tables;
    for (int d = -255; d <= 255; d++) {
        t.luma_dc_codes[d + 255] = dc_entry(mpeg12_dc_size_luma_codes, d);
        t.chroma_dc_codes[d + 255] = dc_entry(mpeg12_dc_size_chroma_codes, d);
    }
    for (int f = 1; f <= 7; f++)
        for (int v = -MPEG12_VECTOR_CENTRE; v <= MPEG12_VECTOR_CENTRE; v++) {
            int bits;
            if (v == 0) {
                bits = mpeg12_motion_codes[0].length;
            } else {
                // Mirrors the split in mpeg1_encoder_write_motion_delta: code, sign bit and f - 1
                // residual bits. For f = 3 and v = 10, m = (9 >> 2) + 1 = 3 with 2 residual bits.
                // Differences beyond the reach of f cost one bit more than the largest reachable
                // code, which keeps them usable in comparisons but unattractive.
                const int m = (((v < 0 ? -v : v) - 1) >> (f - 1)) + 1;
                bits = m <= 16 ? mpeg12_motion_codes[m].length + 1 + (f - 1)
                               : mpeg12_motion_codes[16].length + 2 + (f - 1);
            }
            t.vector_bit_cost[f * MPEG12_VECTOR_ENTRIES + v + MPEG12_VECTOR_CENTRE] = uint8_t(bits);
        }
    // Going from the widest range to the narrowest lets smaller codes overwrite the middle, so
    // each entry ends up with the smallest f_code that reaches it: 15 gets 1 and 20 gets 2.
    // Entries outside -1024..1023 stay 0.
    for (int f = 7; f >= 1; f--)
        for (int v = -(8 << f); v < (8 << f); v++) t.range_code_by_vector[v + MPEG12_VECTOR_CENTRE] = uint8_t(f);
}

inline void put(BitWriter *w, const Mpeg12Code &c) { bitwriter_put_bits(w, c.length, c.code); }

// Charges the bits written since the previous call to one counter, so each bit is booked once.
// Calls must come right after the part they measure, or its bits end up in the next counter.
inline void account(MpegVideoState *s, int32_t *counter) {
    const int32_t bits = int32_t(bitwriter_bit_count(&s->bit_writer));
    *counter += bits - s->accounted_bits;
    s->accounted_bits = bits;
}

// The change has already been applied to s->quantiser. When the macroblock has no quantiser field,
// a decoder keeps its old value, so the encoder has to go back as well: quantiser 10 with change 2
// returns to 8.
void revert_quantiser(MpegVideoState *s) {
    if (s->quantiser_change) mpeg_video_set_qscale(s, s->quantiser - s->quantiser_change);
    s->quantiser_change = 0;
}

// Mid-grey at the current DC precision: 128 for precision 0, 1024 for precision 3. Decoders reset
// to the same value at skipped and non-intra macroblocks, so the next intra block's difference
// depends on it.
void reset_dc_predictors(MpegVideoState *s) {
    s->dc_predictor[0] = s->dc_predictor[1] = s->dc_predictor[2] = 1 << (s->intra_dc_precision + 7);
}

// Motion-type and DCT-type bits appear only if the picture header did not rule them out. Motion
// type 1 is field and 2 is frame. The caller must pass has_motion in agreement with the mode code,
// as a decoder derives the presence of those two bits from it.
void write_modes(MpegVideoState *s, int length, uint32_t code, bool has_motion, bool field_motion) {
    BitWriter *w = &s->bit_writer;
    bitwriter_put_bits(w, length, code);
    if (!s->frame_pred_frame_dct) {
        if (has_motion) bitwriter_put_bits(w, 2, field_motion ? 1 : 2);
        bitwriter_put_bits(w, 1, s->interlaced_dct ? 1 : 0);
    }
}

void write_quantiser(MpegVideoState *s) {
    bitwriter_put_bits(&s->bit_writer, 5, uint32_t(mpeg12_encoder_quantiser_code(s)));
}

// One direction's vectors: frame (one) or field (two, each with its field select).
void write_vectors(MpegVideoState *s, int dir, bool field, int f_code) {
    BitWriter *w = &s->bit_writer;
    int32_t(*pred)[2] = s->vector_predictors[dir];
    if (!field) {
        const int32_t *v = s->vectors[dir][0];
        mpeg1_encoder_write_motion_delta(s, v[0] - pred[0][0], f_code);
        mpeg1_encoder_write_motion_delta(s, v[1] - pred[0][1], f_code);
        // A frame vector becomes the predictor for both fields, so a following field-coded
        // macroblock predicts from it in either row.
        pred[0][0] = pred[1][0] = v[0];
        pred[0][1] = pred[1][1] = v[1];
        return;
    }
    for (int f = 0; f < 2; f++) {
        const int32_t *v = s->vectors[dir][f];
        bitwriter_put_bits(w, 1, uint32_t(s->field_select[dir][f] & 1));
        mpeg1_encoder_write_motion_delta(s, v[0] - pred[f][0], f_code);
        // Predictors are kept in frame lines while field vectors count field lines, hence the
        // halving here and the doubling when storing. A field vector of 5 is stored as 10, and a
        // following 6 is coded as 6 - 5 = 1.
        mpeg1_encoder_write_motion_delta(s, v[1] - (pred[f][1] >> 1), f_code);
        pred[f][0] = v[0];
        pred[f][1] = 2 * v[1];
    }
}

void set_type(MpegVideoState *s, uint32_t type) {
    uint32_t *types = s->this_picture.macroblock_types;
    if (types) types[s->macroblock_x + s->macroblock_y * s->macroblock_pitch] = type;
}

}  // namespace

const Mpeg12EncoderTables &mpeg12_encoder_tables() {
    std::call_once(g_tables_once, build_tables);
    return g_tables;
}

int mpeg12_encoder_quantiser_code(const MpegVideoState *s) {
    int q = s->quantiser;
    // Keeps the code in the 5-bit field's valid range. Zero is not a legal code, and a quantiser
    // of 40 is sent as 31.
    q = q < 1 ? 1 : q > 31 ? 31 : q;
    if (!s->nonlinear_quantiser) return q;
    // The quantiser stays in linear units: the code whose scale is 2q (the
    // nearest above 12, which the set-up does not allow).
    int best = 1;
    for (int code = 2; code < 32; code++)
        if (std::abs(mpeg2_nonlinear_quantiser_scale[code] - 2 * q) <
            std::abs(mpeg2_nonlinear_quantiser_scale[best] - 2 * q))
            best = code;
    return best;
}

void mpeg1_encoder_write_address_increment(MpegVideoState *s, int n) {
    BitWriter *w = &s->bit_writer;
    // Each escape adds 33 to the increment. For n = 70 two escapes leave n = 4, while n = 32 still
    // fits a single code without one.
    while (n > 32) {
        bitwriter_put_bits(w, 11, 0x008);
        n -= 33;
    }
    put(w, mpeg12_address_increment_codes[n]);
}

void mpeg1_encoder_write_motion_delta(MpegVideoState *s, int delta, int f_code) {
    BitWriter *w = &s->bit_writer;
    if (delta == 0) {
        put(w, mpeg12_motion_codes[0]);
        return;
    }
    const int r = f_code - 1;
    const int bits = 5 + r;
    // Wrap into the range of f_code.
    const int shift = 32 - bits;
    // Decoders wrap the sum into the same range, so the shorter equivalent difference gives the
    // same vector. With f_code 2 the range is -32..31 and a delta of 40 becomes -24. It is sent as
    // code 12 (23 >> 1, plus 1), sign 1 and residual bit 1.
    const int v = int32_t(uint32_t(delta) << shift) >> shift;
    // A difference that is a multiple of the full range wraps to zero, and the zero code has
    // neither sign nor residual.
    if (v == 0) {
        put(w, mpeg12_motion_codes[0]);
        return;
    }
    const int magnitude_less_one = v < 0 ? -v - 1 : v - 1;
    const int m = (magnitude_less_one >> r) + 1;
    put(w, mpeg12_motion_codes[m > 16 ? 16 : m]);
    bitwriter_put_bits(w, 1, v < 0 ? 1 : 0);
    if (r > 0) bitwriter_put_bits(w, r, uint32_t(magnitude_less_one & ((1 << r) - 1)));
}

void mpeg1_encoder_write_block(MpegVideoState *s, const int16_t block[64], int n) {
    BitWriter *w = &s->bit_writer;
    const Mpeg12EncoderTables &t = g_tables;
    const uint8_t *order = s->intra_scan.permutated;
    const bool mpeg2 = s->codec_id != CodecIdentifier::Mpeg1Video;
    const uint16_t(*codes)[2] = mpeg1_run_level_codes;
    int position, last;
    if (s->macroblock_is_intra) {
        // Blocks 0 to 3 are luma. From block 4 on, even numbers use predictor 1 and odd ones
        // predictor 2, which also covers the eight blocks of 4:2:2.
        const int k = n < 4 ? 0 : 1 + (n & 1);
        const int dc = block[0];
        const int d = dc - s->dc_predictor[k];
        const uint32_t *table = k == 0 ? t.luma_dc_codes : t.chroma_dc_codes;
        // Differences outside the prepared table can occur with higher DC precision, so they are
        // assembled from the size code and the difference bits in the same way as dc_entry does.
        if (d >= -255 && d <= 255) {
            const uint32_t e = table[d + 255];
            bitwriter_put_bits(w, int(e & 0xFF), e >> 8);
        } else {
            const Mpeg12Code *sizes = k == 0 ? mpeg12_dc_size_luma_codes : mpeg12_dc_size_chroma_codes;
            const int size = dc_size(d);
            bitwriter_put_bits(w, sizes[size].length, sizes[size].code);
            bitwriter_put_bits(w, size, uint32_t(d < 0 ? d - 1 : d) & ((1u << size) - 1));
        }
        s->dc_predictor[k] = dc;
        if (s->intra_vlc_format) codes = mpeg2_run_level_codes;
        // The DC coefficient occupies scan position 0, so the runs of the remaining coefficients
        // are counted from there.
        position = 1;
        last = 0;
    } else {
        const int first = block[order[0]];
        if (first == 1 || first == -1) {
            // A first coefficient of 1 or -1 has a special two-bit form, 10 or 11. It is
            // unambiguous because a coded non-intra block can't start with its end code. Other
            // blocks start with last = -1, so a coefficient at position 0 has run 0.
            bitwriter_put_bits(w, 2, first < 0 ? 3 : 2);
            position = 1;
            last = 0;
        } else {
            position = 0;
            last = -1;
        }
    }
    const RunLevelTable &rl = mpeg1_run_level_table;
    const int end = s->last_coded_position[n];
    for (int p = position; p <= end; p++) {
        const int level = block[order[p]];
        if (!level) continue;
        const int run = p - last - 1;
        const int a = level < 0 ? -level : level;
        // Levels above the largest one with a code of its own for this run go out as an escape
        // followed by explicit run and level. The same limits and indexes serve both code tables.
        if (a > rl.level_limit[0][run]) {
            bitwriter_put_bits(w, codes[MPEG12_RUN_LEVEL_ESCAPE][1], codes[MPEG12_RUN_LEVEL_ESCAPE][0]);
            bitwriter_put_bits(w, 6, uint32_t(run));
            if (mpeg2) {
                bitwriter_put_bits(w, 12, uint32_t(level) & 0xFFF);
            } else if (a < 128) {
                bitwriter_put_bits(w, 8, uint32_t(level) & 0xFF);
            } else {
                // The longer MPEG-1 form starts with a byte of 0x00 or 0x80, neither of which the
                // 8-bit form produces. Level 200 is written as 0x00C8 and -200 as 0x8038.
                bitwriter_put_bits(w, 16, uint32_t(level < 0 ? level + 0x8100 : level) & 0xFFFF);
            }
        } else {
            const int index = rl.run_index[0][run] + a - 1;
            bitwriter_put_bits(w, codes[index][1] + 1, (uint32_t(codes[index][0]) << 1) | (level < 0 ? 1u : 0u));
        }
        last = p;
    }
    bitwriter_put_bits(w, codes[MPEG12_RUN_LEVEL_END_OF_BLOCK][1], codes[MPEG12_RUN_LEVEL_END_OF_BLOCK][0]);
}

// Either counts the macroblock as skipped and writes nothing, or writes address, modes, vectors,
// pattern and blocks in that order. Predictors, skipped run and last directions carry over from
// one macroblock to the next, so macroblocks must arrive in coding order and each path must leave
// this state as a decoder would.
void mpeg1_encoder_write_macroblock(MpegVideoState *s, int16_t blocks[][64], int motion_x, int motion_y) {
    BitWriter *w = &s->bit_writer;
    const int count = s->chroma_format == 1 ? 6 : 8;
    const bool intra = s->macroblock_is_intra != 0;
    int pattern = 0;
    // Block 0 takes the highest bit, so with six blocks it is 32 and block 5 is 1. Intra
    // macroblocks mark every block because each at least sends its DC value.
    for (int i = 0; i < count; i++)
        if (intra || s->last_coded_position[i] >= 0) pattern |= 1 << (count - 1 - i);
    const bool first = s->macroblock_x == s->slice_start_x && s->macroblock_y == s->slice_start_y;
    const bool mpeg1 = s->codec_id == CodecIdentifier::Mpeg1Video;
    const bool field = s->vector_layout != VectorLayout::Single;
    const int type = s->picture_type;
    const bool bidirectional = type == PictureType::Bidirectional;
    // A slice must end on a coded macroblock: MPEG-2 slices end with their
    // row, MPEG-1 ones with the slice thread's rows.
    const bool last_column = s->macroblock_x == s->macroblock_columns - 1;
    const bool may_skip = !last_column || (mpeg1 && s->macroblock_y != s->end_row - 1);

    if (!intra && pattern == 0 && !first && !field && may_skip) {
        bool skip = false;
        // A decoder rebuilds a skipped macroblock by itself: with a zero vector in P pictures, and
        // with the previous directions and vectors in B pictures. Skipping is therefore allowed
        // only when that is exactly what this macroblock needs.
        if (type == PictureType::Predicted) {
            skip = motion_x == 0 && motion_y == 0;
        } else if (bidirectional && s->vector_directions == s->last_vector_directions) {
            skip = true;
            if ((s->vector_directions & VectorDirection::Forward) &&
                (s->vectors[0][0][0] != s->vector_predictors[0][0][0] ||
                 s->vectors[0][0][1] != s->vector_predictors[0][0][1]))
                skip = false;
            if ((s->vector_directions & VectorDirection::Backward) &&
                (s->vectors[1][0][0] != s->vector_predictors[1][0][0] ||
                 s->vectors[1][0][1] != s->vector_predictors[1][0][1]))
                skip = false;
        }
        if (skip) {
            s->skipped_run++;
            revert_quantiser(s);
            s->skipped_macroblock_count++;
            // A skipped macroblock is charged one bit in advance. Raising accounted_bits too takes
            // that bit off the next measurement, when the address increment is really written.
            s->other_bits++;
            s->accounted_bits++;
            reset_dc_predictors(s);
            if (type == PictureType::Predicted) {
                // In P pictures a skip also clears the decoder's vector predictors. In B pictures
                // they stay, and the test above has just shown them equal to the vectors in use.
                for (auto &f : s->vector_predictors[0]) f[0] = f[1] = 0;
                set_type(s, MacroblockType::Skip | MacroblockType::Size16x16 | MacroblockType::Forward);
            } else {
                set_type(s, MacroblockType::Skip | MacroblockType::Size16x16);
            }
            return;
        }
    }

    // The first macroblock of a slice gives its column, so column 5 is sent as increment 6. Later
    // ones give the number skipped since the last coded one.
    mpeg1_encoder_write_address_increment(s, first ? s->macroblock_x : s->skipped_run);
    const bool quant = s->quantiser_change != 0 && (!intra || pattern != 0);
    if (type == PictureType::Intra) {
        if (quant) {
            write_modes(s, 2, 1, false, false);
            write_quantiser(s);
        } else {
            write_modes(s, 1, 1, false, false);
            revert_quantiser(s);
        }
    } else if (intra) {
        if (quant) {
            write_modes(s, 6, 1, false, false);
            write_quantiser(s);
        } else {
            write_modes(s, 5, 3, false, false);
            revert_quantiser(s);
        }
    } else if (type == PictureType::Predicted) {
        const bool zero = !field && motion_x == 0 && motion_y == 0;
        if (pattern == 0) {
            // P pictures have no mode lacking both vector and coefficients, so a macroblock that
            // couldn't be skipped sends its vector here even when it is zero. No DCT type follows,
            // as there are no coefficients.
            bitwriter_put_bits(w, 3, 1);
            if (!s->frame_pred_frame_dct) bitwriter_put_bits(w, 2, field ? 1 : 2);
            revert_quantiser(s);
        } else if (zero) {
            if (quant) {
                write_modes(s, 5, 1, false, false);
                write_quantiser(s);
            } else {
                write_modes(s, 2, 1, false, false);
            }
        } else if (quant) {
            write_modes(s, 5, 2, true, field);
            write_quantiser(s);
        } else {
            write_modes(s, 1, 1, true, field);
        }
    } else {
        // The lowest bit of the mode value tells whether a pattern follows: forward is 0010
        // without and 0011 with one. The quantiser modes add three bits for backward and two-way
        // prediction but only two for forward, which therefore has its own case.
        const int directions = s->vector_directions & (VectorDirection::Forward | VectorDirection::Backward);
        const int length = directions == VectorDirection::Backward  ? 3
                           : directions == VectorDirection::Forward ? 4
                                                                    : 2;
        if (pattern == 0) {
            bitwriter_put_bits(w, length, 2);
            if (!s->frame_pred_frame_dct) bitwriter_put_bits(w, 2, field ? 1 : 2);
            revert_quantiser(s);
        } else if (quant) {
            if (directions == VectorDirection::Forward)
                write_modes(s, 6, 3, true, field);
            else
                write_modes(s, length + 3, 2, true, field);
            write_quantiser(s);
        } else {
            write_modes(s, length, 3, true, field);
        }
    }
    account(s, &s->other_bits);

    if (intra) {
        if (type != PictureType::Intra) std::fill(&s->vector_predictors[0][0][0], &s->vector_predictors[0][0][0] + 8, 0);
        s->intra_macroblock_count++;
        set_type(s, MacroblockType::Intra4x4);
    } else {
        reset_dc_predictors(s);
        if (type == PictureType::Predicted) {
            if (field) {
                // The branches must follow the mode chosen above: vectors are written exactly when
                // that mode announces them. In the remaining case a decoder assumes a zero vector
                // and clears its predictors, as done here.
                write_vectors(s, 0, true, s->forward_f_code);
            } else if (pattern == 0 || motion_x != 0 || motion_y != 0) {
                s->vectors[0][0][0] = motion_x;
                s->vectors[0][0][1] = motion_y;
                write_vectors(s, 0, false, s->forward_f_code);
            } else {
                for (auto &f : s->vector_predictors[0]) f[0] = f[1] = 0;
            }
            s->direction_counts[0]++;
            set_type(s, MacroblockType::Size16x16 | MacroblockType::Forward |
                            (field ? MacroblockType::Interlaced : 0u));
        } else {
            if (s->vector_directions & VectorDirection::Forward) {
                write_vectors(s, 0, field, s->forward_f_code);
                s->direction_counts[0]++;
            }
            if (s->vector_directions & VectorDirection::Backward) {
                write_vectors(s, 1, field, s->backward_f_code);
                s->direction_counts[1]++;
            }
            set_type(s, MacroblockType::Size16x16 | (field ? MacroblockType::Interlaced : 0u));
        }
        account(s, &s->vector_bits);
        if (pattern) {
            if (count == 6) {
                put(w, mpeg12_coded_block_pattern_codes[pattern]);
            } else {
                // With eight blocks the variable-length code covers the first six and the last two
                // go out as plain bits. Pattern 10000001 sends the code for 32, then 01.
                put(w, mpeg12_coded_block_pattern_codes[pattern >> 2]);
                bitwriter_put_bits(w, 2, uint32_t(pattern & 3));
            }
        }
    }

    for (int i = 0; i < count; i++)
        if (pattern & (1 << (count - 1 - i))) mpeg1_encoder_write_block(s, blocks[i], i);
    s->skipped_run = 0;
    // Zero after an intra macroblock matches no real prediction direction, so a following B
    // macroblock can't be skipped on the strength of vectors that the intra one cleared.
    s->last_vector_directions = intra ? 0 : s->vector_directions;
    // For non-intra macroblocks this count includes the coded block pattern, which is written
    // after the vector bits were booked.
    account(s, intra ? &s->intra_coefficient_bits : &s->inter_coefficient_bits);
}
