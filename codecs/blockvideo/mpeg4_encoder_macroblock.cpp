// MPEG-4 Part 2 (ISO/IEC 14496-2) macroblock writer of the block-video
// encoder: I-, P-, S(GMC)- and B-VOP macroblocks with their modes, quantiser
// changes, vectors (16x16, four vectors, field vectors, direct deltas),
// field DCT, the intra DC and AC prediction with its per-macroblock choice,
// and the coefficient codes with the three escapes. Data-partitioned
// packets spread the same fields over the three partition writers.
//
// The writer keeps the prediction state exactly as the decoder does (DC and
// AC values, vector table entries, B vector predictors), so the next
// macroblock predicts from what a decoder would hold.
#include <cstdlib>
#include <cstring>
#include <mutex>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder_picture_internal.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg4_encoder.h"
#include "codecs/blockvideo/mpeg4_encoder_internal.h"
#include "codecs/blockvideo/mpeg4_internal.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

constexpr uint32_t SKIPPED_TYPE =
    MacroblockType::Skip | MacroblockType::Size16x16 | MacroblockType::Forward0 | MacroblockType::Forward1;

// Encoder index of the two coefficient tables: code index by [last][run][level], 255 = none.
struct CodeIndex {
    uint8_t index[2][2][64][65];
};
CodeIndex code_index;
std::once_flag code_index_once;

inline int mb_index(const MpegVideoState *s) { return s->macroblock_x + s->macroblock_y * s->macroblock_pitch; }

inline int bits_of(const BitWriter *w) { return (int)bitwriter_bit_count(w); }

inline void put_code(BitWriter *w, const H263Code &c) { bitwriter_put_bits(w, c.length, c.code); }

// One (last, run, level) coefficient event; returns the escape type it took
// (0 for a table code).
int write_coefficient(BitWriter *w, int intra, int last, int run, int level) {
    const RunLevelTable *rl = intra ? &mpeg4_intra_run_level : mpeg4_inter_run_level;
    const Mpeg4EscapeLimits &limits = intra ? mpeg4_intra_escape_limits : mpeg4_inter_escape_limits;
    const int sign = level < 0;
    const int magnitude = sign ? -level : level;
    auto code_of = [&](int r, int l) -> int {
        return r >= 0 && r < 64 && l >= 1 && l <= 64 ? code_index.index[intra][last][r][l] : 255;
    };
    int i = code_of(run, magnitude);
    if (i != 255) {
        bitwriter_put_bits(w, rl->codes[i][1], rl->codes[i][0]);
        bitwriter_put_bits(w, 1, sign);
        return 0;
    }
    const uint16_t *escape = rl->codes[rl->count];
    // Type 1: the level less LMAX(last, run).
    const int lmax = limits.level_max[last][run];
    if (lmax && (i = code_of(run, magnitude - lmax)) != 255) {
        bitwriter_put_bits(w, escape[1], escape[0]);
        bitwriter_put_bits(w, 1, 0);
        bitwriter_put_bits(w, rl->codes[i][1], rl->codes[i][0]);
        bitwriter_put_bits(w, 1, sign);
        return 1;
    }
    // Type 2: the run less RMAX(last, level) + 1.
    if (magnitude <= 64) {
        const int rmax = limits.run_max[last][magnitude];
        if ((i = code_of(run - rmax - 1, magnitude)) != 255 && code_of(rmax, magnitude) != 255) {
            bitwriter_put_bits(w, escape[1], escape[0]);
            bitwriter_put_bits(w, 2, 2);
            bitwriter_put_bits(w, rl->codes[i][1], rl->codes[i][0]);
            bitwriter_put_bits(w, 1, sign);
            return 2;
        }
    }
    // Type 3: fixed length.
    bitwriter_put_bits(w, escape[1], escape[0]);
    bitwriter_put_bits(w, 2, 3);
    bitwriter_put_bits(w, 1, (uint32_t)last);
    bitwriter_put_bits(w, 6, (uint32_t)run);
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 12, (uint32_t)level & 0xFFF);
    bitwriter_put_bits(w, 1, 1);
    return 3;
}

// Whole codes of the coefficient events of magnitude 1..CODED_LEVELS by
// [intra][last][magnitude][run], escapes of types 1 and 2 included, the
// sign's bit left 0 at their end: one store per event. Length 0 marks the
// fixed-length escape, whose sign is not at the end.
constexpr int CODED_LEVELS = 32;
struct EventCode {
    uint32_t code;
    uint32_t length;
};
struct EventCodes {
    EventCode code[2][2][CODED_LEVELS + 1][64];
};
EventCodes event_codes;

void build_code_index() {
    std::memset(&code_index, 255, sizeof code_index);
    const RunLevelTable *tables[2] = {mpeg4_inter_run_level, &mpeg4_intra_run_level};
    for (int t = 0; t < 2; ++t) {
        const RunLevelTable *rl = tables[t];
        if (!rl) continue;
        for (int i = 0; i < rl->count; ++i) {
            const int last = i >= rl->last_start, run = rl->runs[i], level = rl->levels[i];
            if (run < 64 && level >= 1 && level <= 64) code_index.index[t][last][run][level] = (uint8_t)i;
        }
    }
    // Each event as write_coefficient writes it, read back from a writer
    // that holds it in its pending word.
    std::memset(&event_codes, 0, sizeof event_codes);
    for (int intra = 0; intra < 2; ++intra)
        for (int last = 0; last < 2; ++last)
            for (int magnitude = 1; magnitude <= CODED_LEVELS; ++magnitude)
                for (int run = 0; run < 64; ++run) {
                    uint8_t scratch[8];
                    BitWriter w;
                    bitwriter_init(&w, scratch, sizeof scratch);
                    if (write_coefficient(&w, intra, last, run, magnitude) == 3 || w.write_pointer != scratch) continue;
                    event_codes.code[intra][last][magnitude][run] = {w.pending, uint32_t(32 - w.free_bits)};
                }
}

// Bit p set where block[p] is not zero.
inline uint64_t nonzero_positions(const int16_t *block) {
    uint64_t mask = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * k + 8));
        const int zeros = _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero)));
        mask |= uint64_t(uint16_t(~zeros)) << (16 * k);
    }
#else
    for (int p = 0; p < 64; ++p) mask |= uint64_t(block[p] != 0) << p;
#endif
    return mask;
}

// The levels of block at scan indexes first..last (last >= first), found
// from the few non-zero positions rather than a walk of the scan. The
// writer works on a local copy, which stays in registers.
void write_block_levels(BitWriter *out, const int16_t *block, const CoefficientScan *scan, int first, int last,
                        int intra) {
    int16_t levels[64];
    uint64_t coded = 0;
    for (uint64_t positions = nonzero_positions(block); positions; positions &= positions - 1) {
        const int p = __builtin_ctzll(positions);
        const int i = scan->permutated_rank[p];
        levels[i] = block[p];
        coded |= uint64_t{1} << i;
    }
    coded &= (~uint64_t{0} << first) & (~uint64_t{0} >> (63 - last));
    BitWriter w = *out;
    const EventCode(*codes)[CODED_LEVELS + 1][64] = event_codes.code[intra];
    int previous = first - 1;
    while (coded) {
        const int i = __builtin_ctzll(coded);
        coded &= coded - 1;
        const int level = levels[i], run = i - previous - 1;
        previous = i;
        const unsigned magnitude = unsigned(level < 0 ? -level : level);
        if (magnitude <= unsigned(CODED_LEVELS)) {
            const EventCode &e = codes[i == last][magnitude][run];
            if (e.length) {
                bitwriter_put_bits(&w, int(e.length), e.code | uint32_t(level < 0));
                continue;
            }
        }
        *out = w;  // the rare escapes write through the caller's writer
        write_coefficient(out, intra, i == last, run, level);
        w = *out;
    }
    *out = w;
}

// Scan index of the last non-zero level at or below `from`, or first - 1.
inline int last_in_scan(const int16_t *block, const uint8_t *scan, int from, int first) {
    int i = from > 63 ? 63 : from;
    while (i >= first && !block[scan[i]]) --i;
    return i;
}

// dc_size and differential (with the marker of sizes above 8).
void write_dc_differential(BitWriter *w, int n, int diff) {
    const int magnitude = diff < 0 ? -diff : diff;
    int size = 0;
    while (size < 12 && (magnitude >> size) != 0) ++size;
    const uint8_t *code = mpeg4_dc_size_codes[n < 4 ? 0 : 1][size];
    bitwriter_put_bits(w, code[1], code[0]);
    if (size) {
        bitwriter_put_bits(w, size, (uint32_t)(diff > 0 ? diff : diff + (1 << size) - 1));
        if (size > 8) bitwriter_put_bits(w, 1, 1);
    }
}

// What an intra macroblock writes: per block the DC differential, the
// levels as coded (AC prediction taken out) and their scan and last index.
struct IntraPlan {
    int16_t coded[6][64];
    int dc_difference[6];
    const CoefficientScan *scan[6];
    int last[6];  // scan index of the last coded AC level, 0 for none
    int pattern;  // coded block pattern (AC present), bit 5 = block 0
};

// DC and AC prediction of the intra macroblock in s->blocks: fills the plan,
// chooses ac_prediction when it makes the levels smaller, and leaves
// dc_values and ac_values as the decoder will hold them.
void plan_intra(MpegVideoState *s, const int16_t *blocks, IntraPlan *plan) {
    const uint8_t *perm = s->dsp_kit.coefficient_permutation;
    int dir[6];
    int16_t predicted[6][16];  // first row (1..7) and column (9..15) predicted by the neighbours
    int score = 0;
    bool fits = true;
    const int saved_prediction = s->ac_prediction;
    for (int n = 0; n < 6; ++n) {
        const int16_t *block = blocks + 64 * n;
        const int pos = s->block_positions[n];
        const int scale = n < 4 ? s->luma_dc_scale : s->chroma_dc_scale;
        const int level0 = block[0];
        const int pred = mpeg4_predict_dc(s, n, 0, &dir[n]);
        plan->dc_difference[n] = level0 - pred;
        const int dc = level0 * scale;
        s->dc_values[pos] = (int16_t)(dc < -2048 ? -2048 : dc > 2047 ? 2047 : dc);
        // The neighbours' prediction, read by predicting into an empty block.
        int16_t empty[64] = {};
        s->ac_prediction = 1;
        mpeg4_predict_ac(s, empty, n, dir[n]);
        int16_t *own = s->ac_values[pos];
        for (int k = 1; k < 8; ++k) {
            const int row = dir[n] ? empty[perm[k]] : empty[perm[8 * k]];
            const int actual = dir[n] ? block[perm[k]] : block[perm[8 * k]];
            predicted[n][k] = (int16_t)row;
            const int left = actual - row;
            if (left < s->lowest_level || left > s->highest_level) fits = false;
            score += std::abs(actual) - std::abs(left);
            own[k] = block[perm[k]];
            own[8 + k] = block[perm[8 * k]];
        }
    }
    s->ac_prediction = saved_prediction;
    const int use_prediction = fits && score > 0;
    s->ac_prediction = use_prediction;
    plan->pattern = 0;
    for (int n = 0; n < 6; ++n) {
        const int16_t *block = blocks + 64 * n;
        std::memcpy(plan->coded[n], block, sizeof plan->coded[n]);
        if (use_prediction)
            for (int k = 1; k < 8; ++k) {
                const int p = dir[n] ? perm[k] : perm[8 * k];
                plan->coded[n][p] = (int16_t)(block[p] - predicted[n][k]);
            }
        const CoefficientScan *scan = &s->intra_scan;
        if (s->alternate_scan)
            scan = &s->intra_vertical_scan;
        else if (use_prediction)
            scan = dir[n] ? &s->intra_horizontal_scan : &s->intra_vertical_scan;
        plan->scan[n] = scan;
        const int last = last_in_scan(plan->coded[n], scan->permutated, 63, 1);
        plan->last[n] = last < 1 ? 0 : last;
        if (plan->last[n]) plan->pattern |= 32 >> n;
        // The reconstruction reads what the decoder will set.
        s->last_coded_position[n] = use_prediction ? 63 : plan->last[n];
    }
}

// Scan index of the last level of each inter block (-1 empty) in the scan
// the decoder reads; the pattern of the coded ones.
int plan_inter(MpegVideoState *s, const int16_t *blocks, const CoefficientScan **scan) {
    const CoefficientScan *sc = s->alternate_scan ? &s->intra_vertical_scan : &s->inter_scan;
    *scan = sc;
    int pattern = 0;
    for (int n = 0; n < 6; ++n) {
        int last = s->last_coded_position[n];
        if (last >= 0) last = last_in_scan(blocks + 64 * n, sc->permutated, s->alternate_scan ? 63 : last, 0);
        s->last_coded_position[n] = last;
        if (last >= 0) pattern |= 32 >> n;
    }
    return pattern;
}

void write_intra_blocks(BitWriter *w, const IntraPlan &plan, bool with_dc) {
    for (int n = 0; n < 6; ++n) {
        if (with_dc) write_dc_differential(w, n, plan.dc_difference[n]);
        if (plan.last[n]) write_block_levels(w, plan.coded[n], plan.scan[n], 1, plan.last[n], 1);
    }
}

void write_inter_blocks(BitWriter *w, const int16_t *blocks, const CoefficientScan *scan, const int *last) {
    for (int n = 0; n < 6; ++n)
        if (last[n] >= 0) write_block_levels(w, blocks + 64 * n, scan, 0, last[n], 0);
}

// dquant of a quantiser change, or -1 when the change has no code.
inline int dquant_code(int change) {
    switch (change) {
    case -1: return 0;
    case -2: return 1;
    case 1: return 2;
    case 2: return 3;
    default: return -1;
    }
}

// Takes back a quantiser change that will not be coded (no coefficients
// depend on it), so encoder and decoder go on with the same quantiser.
inline void drop_quantiser_change(MpegVideoState *s) {
    if (!s->quantiser_change) return;
    mpeg_video_set_qscale(s, s->quantiser - s->quantiser_change);
    s->quantiser_change = 0;
}

// Adds the bits since the last account to one statistic.
inline void account(MpegVideoState *s, int32_t *field) {
    const int bits = bits_of(&s->bit_writer);
    *field += bits - s->accounted_bits;
    s->accounted_bits = bits;
}

// The P-table vectors of one P/S macroblock component by component:
// prediction, code, table entry (four-vector blocks predict from the
// blocks before them in the macroblock).
void write_p_vectors(MpegVideoState *s, BitWriter *w) {
    const int f = s->forward_f_code;
    if (s->vector_layout == VectorLayout::FourBlocks) {
        for (int k = 0; k < 4; ++k) {
            int px, py;
            int16_t *entry = h263_predict_motion(s, k, 0, &px, &py);
            mpeg4_write_vector_difference(w, s->vectors[0][k][0] - px, f);
            mpeg4_write_vector_difference(w, s->vectors[0][k][1] - py, f);
            entry[0] = (int16_t)s->vectors[0][k][0];
            entry[1] = (int16_t)s->vectors[0][k][1];
        }
        return;
    }
    int px, py;
    h263_predict_motion(s, 0, 0, &px, &py);
    if (s->vector_layout == VectorLayout::Field) {
        for (int field = 0; field < 2; ++field) {
            mpeg4_write_vector_difference(w, s->vectors[0][field][0] - px, f);
            mpeg4_write_vector_difference(w, s->vectors[0][field][1] - py / 2, f);
        }
        const int sx = s->vectors[0][0][0] + s->vectors[0][1][0];
        mpeg4_store_vector(s, (sx >> 1) | (sx & 1), s->vectors[0][0][1] + s->vectors[0][1][1]);
        return;
    }
    mpeg4_write_vector_difference(w, s->vectors[0][0][0] - px, f);
    mpeg4_write_vector_difference(w, s->vectors[0][0][1] - py, f);
    mpeg4_store_vector(s, s->vectors[0][0][0], s->vectors[0][0][1]);
}

// Whether the B-pictures that follow a P-picture (next in the coding
// queue) can go without coding the macroblock, as they must when it is not
// coded: each must be close, at the zero vector, to the earlier reference.
bool b_pictures_agree(MpegVideoState *s) {
    if (s->b_frame_limit == 0) return true;
    const int x = 16 * s->macroblock_x, y = 16 * s->macroblock_y;
    if (x + 16 > s->width || y + 16 > s->height || !s->previous_picture.picture.planes[0]) return false;
    const uint8_t *reference = s->previous_picture.picture.planes[0] + (ptrdiff_t)y * s->luma_pitch + x;
    const int limit = 50 * s->quantiser;
    for (int i = 1; i < 32; ++i) {
        const CodecPicture *b = s->coding_queue[i];
        if (!b || b->picture.picture_type != PictureType::Bidirectional) break;
        if (!b->picture.planes[0] || b->picture.line_sizes[0] != s->luma_pitch) return false;
        const uint8_t *source =
            b->picture.planes[0] + block_video_encoder_input_offset(s, b) + (ptrdiff_t)y * s->luma_pitch + x;
        if (s->dsp_kit.compare_abs_diff[0](s, source, reference, s->luma_pitch, 16) >= limit) return false;
    }
    return true;
}

// I-, P- and S-VOP macroblocks, plain or into the partitions.
void write_ip_macroblock(MpegVideoState *s, const int16_t *blocks) {
    BitWriter *w = &s->bit_writer;
    const bool partitioned = s->picture_partitioned != 0;
    BitWriter *second = partitioned ? &s->second_partition_writer : w;
    BitWriter *texture = partitioned ? &s->third_partition_writer : w;
    const bool intra_picture = s->picture_type == PictureType::Intra;
    const bool sprite = mpeg4_encoder_sprite_picture(s);

    if (s->macroblock_is_intra) {
        IntraPlan plan;
        plan_intra(s, blocks, &plan);
        const int dq = dquant_code(s->quantiser_change);
        if (dq < 0) s->quantiser_change = 0;
        const int mode = dq >= 0 ? H263MacroblockMode::IntraQ : H263MacroblockMode::Intra;
        const int symbol = (mode << 2) | (plan.pattern & 3);
        const int second_before = partitioned ? bits_of(second) : 0;
        if (!intra_picture) bitwriter_put_bits(w, 1, 0);  // coded
        put_code(w, intra_picture ? h263_intra_mcbpc_codes[symbol] : h263_inter_mcbpc_codes[symbol]);
        if (partitioned && intra_picture) {
            // DC partition: mode, dquant, the DCs; then pattern in the second.
            if (dq >= 0) bitwriter_put_bits(w, 2, (uint32_t)dq);
            for (int n = 0; n < 6; ++n) write_dc_differential(w, n, plan.dc_difference[n]);
            bitwriter_put_bits(second, 1, (uint32_t)s->ac_prediction);
            put_code(second, h263_cbpy_codes[plan.pattern >> 2]);
        } else if (partitioned) {
            bitwriter_put_bits(second, 1, (uint32_t)s->ac_prediction);
            put_code(second, h263_cbpy_codes[plan.pattern >> 2]);
            if (dq >= 0) bitwriter_put_bits(second, 2, (uint32_t)dq);
            for (int n = 0; n < 6; ++n) write_dc_differential(second, n, plan.dc_difference[n]);
        } else {
            bitwriter_put_bits(w, 1, (uint32_t)s->ac_prediction);
            put_code(w, h263_cbpy_codes[plan.pattern >> 2]);
            if (dq >= 0) bitwriter_put_bits(w, 2, (uint32_t)dq);
        }
        if (s->interlaced) bitwriter_put_bits(second, 1, (uint32_t)s->interlaced_dct);
        account(s, &s->other_bits);
        if (partitioned) s->other_bits += bits_of(second) - second_before;
        const int texture_before = bits_of(texture);
        write_intra_blocks(texture, plan, !partitioned);
        if (partitioned)
            s->intra_coefficient_bits += bits_of(texture) - texture_before;
        else
            account(s, &s->intra_coefficient_bits);
        ++s->intra_macroblock_count;
        return;
    }

    // Inter macroblock of a P/S-VOP.
    mpeg4_clear_intra_prediction(s);
    const CoefficientScan *scan;
    int pattern = plan_inter(s, blocks, &scan);
    if (!pattern) drop_quantiser_change(s);
    const bool single = s->vector_layout == VectorLayout::Single;
    const bool zero = single && !s->vectors[0][0][0] && !s->vectors[0][0][1];
    const bool global = sprite && s->global_motion_macroblock;
    // Not coded: in an S-VOP the global-motion prediction, else the zero
    // vector, which the B-VOPs coded next then take for their co-located
    // macroblock too.
    if (!pattern && (global || (!sprite && zero && b_pictures_agree(s)))) {
        bitwriter_put_bits(w, 1, 1);
        s->macroblock_skipped = !global;
        for (int n = 0; n < 6; ++n) s->last_coded_position[n] = -1;
        account(s, &s->other_bits);
        ++s->skipped_macroblock_count;
        return;
    }
    const int dq = dquant_code(s->quantiser_change);
    if (dq < 0) s->quantiser_change = 0;
    const int four = s->vector_layout == VectorLayout::FourBlocks;
    int mode = four ? H263MacroblockMode::Inter4V : H263MacroblockMode::Inter;
    if (dq >= 0 && !four) mode = H263MacroblockMode::InterQ;
    const int second_before = partitioned ? bits_of(second) : 0;
    bitwriter_put_bits(w, 1, 0);  // coded
    put_code(w, h263_inter_mcbpc_codes[(mode << 2) | (pattern & 3)]);
    if (sprite && !four) bitwriter_put_bits(w, 1, global);  // mcsel
    if (!partitioned) {
        put_code(w, h263_cbpy_codes[(pattern >> 2) ^ 15]);
        if (mode == H263MacroblockMode::InterQ) bitwriter_put_bits(w, 2, (uint32_t)dq);
        if (s->interlaced) {
            if (pattern) bitwriter_put_bits(w, 1, (uint32_t)s->interlaced_dct);
            if (!four && !global) {
                const bool field = s->vector_layout == VectorLayout::Field;
                bitwriter_put_bits(w, 1, field);
                if (field) {
                    bitwriter_put_bits(w, 1, (uint32_t)s->field_select[0][0]);
                    bitwriter_put_bits(w, 1, (uint32_t)s->field_select[0][1]);
                }
            }
        }
    }
    account(s, &s->other_bits);
    if (global)
        mpeg4_store_vector(s, s->vectors[0][0][0], s->vectors[0][0][1]);
    else
        write_p_vectors(s, w);
    account(s, &s->vector_bits);
    if (partitioned) {
        put_code(second, h263_cbpy_codes[(pattern >> 2) ^ 15]);
        if (mode == H263MacroblockMode::InterQ) bitwriter_put_bits(second, 2, (uint32_t)dq);
        s->other_bits += bits_of(second) - second_before;
    }
    const int texture_before = bits_of(texture);
    write_inter_blocks(texture, blocks, scan, s->last_coded_position);
    if (partitioned)
        s->inter_coefficient_bits += bits_of(texture) - texture_before;
    else
        account(s, &s->inter_coefficient_bits);
    ++s->direction_counts[0];
}

// One B vector of direction dir for field f (0 for frame vectors) from the
// running predictor, which it then updates as the decoder does.
void write_b_vector(MpegVideoState *s, BitWriter *w, int dir, int f, bool field_vector) {
    const int f_code = dir ? s->backward_f_code : s->forward_f_code;
    int32_t *pred = s->vector_predictors[dir][f];
    const int x = s->vectors[dir][f][0], y = s->vectors[dir][f][1];
    mpeg4_write_vector_difference(w, x - pred[0], f_code);
    mpeg4_write_vector_difference(w, y - (field_vector ? pred[1] / 2 : pred[1]), f_code);
    if (field_vector) {
        pred[0] = x;
        pred[1] = y * 2;
    } else {
        s->vector_predictors[dir][0][0] = s->vector_predictors[dir][1][0] = x;
        s->vector_predictors[dir][0][1] = s->vector_predictors[dir][1][1] = y;
    }
}

void write_b_macroblock(MpegVideoState *s, const int16_t *blocks, int motion_x, int motion_y) {
    BitWriter *w = &s->bit_writer;
    const int xy = mb_index(s);
    if (s->macroblock_x == 0) std::memset(s->vector_predictors, 0, sizeof(s->vector_predictors));
    const uint32_t colocated = s->next_picture.macroblock_types ? s->next_picture.macroblock_types[xy] : 0;
    if ((colocated & MacroblockType::Skip) && !(colocated & MacroblockType::AnyIntra)) {
        // The decoder takes the forward zero-vector prediction without
        // residual here and reads nothing; so does the reconstruction.
        drop_quantiser_change(s);
        for (int n = 0; n < 6; ++n) s->last_coded_position[n] = -1;
        s->macroblock_skipped = 1;
        ++s->skipped_macroblock_count;
        return;
    }
    const CoefficientScan *scan;
    const int pattern = plan_inter(s, blocks, &scan);
    const bool direct = (s->vector_directions & VectorDirection::Direct) != 0;
    if (direct || !pattern) drop_quantiser_change(s);
    int dq = 0;  // dbquant: '0' none, '10' -2, '11' +2
    if (s->quantiser_change == -2)
        dq = 2;
    else if (s->quantiser_change == 2)
        dq = 3;
    else
        drop_quantiser_change(s);
    if (direct) {
        const int dx = s->direct_vector_delta[0], dy = s->direct_vector_delta[1];
        (void)motion_x;
        (void)motion_y;
        if (!pattern && !dx && !dy) {
            bitwriter_put_bits(w, 1, 1);  // modb '1': direct, no delta, no residual
            account(s, &s->other_bits);
            s->direction_counts[0] += 1;
            s->direction_counts[1] += 1;
            return;
        }
        bitwriter_put_bits(w, 1, 0);
        bitwriter_put_bits(w, 1, pattern ? 0 : 1);  // '0': a pattern follows
        bitwriter_put_bits(w, 1, 1);                // mb_type direct
        if (pattern) bitwriter_put_bits(w, 6, (uint32_t)pattern);
        if (s->interlaced && pattern) bitwriter_put_bits(w, 1, (uint32_t)s->interlaced_dct);
        account(s, &s->other_bits);
        mpeg4_write_vector_difference(w, dx, 1);
        mpeg4_write_vector_difference(w, dy, 1);
        account(s, &s->vector_bits);
        s->direction_counts[0] += 1;
        s->direction_counts[1] += 1;
    } else {
        const bool forward = (s->vector_directions & VectorDirection::Forward) != 0;
        const bool backward = (s->vector_directions & VectorDirection::Backward) != 0;
        const bool field = s->vector_layout == VectorLayout::Field;
        bitwriter_put_bits(w, 1, 0);
        bitwriter_put_bits(w, 1, pattern ? 0 : 1);
        // mb_type: '01' bidirectional, '001' backward, '0001' forward.
        bitwriter_put_bits(w, forward && backward ? 2 : backward ? 3 : 4, 1);
        if (pattern) {
            bitwriter_put_bits(w, 6, (uint32_t)pattern);
            if (dq)
                bitwriter_put_bits(w, 2, (uint32_t)dq);
            else
                bitwriter_put_bits(w, 1, 0);
        }
        if (s->interlaced) {
            if (pattern) bitwriter_put_bits(w, 1, (uint32_t)s->interlaced_dct);
            bitwriter_put_bits(w, 1, field);
            if (field) {
                if (forward) {
                    bitwriter_put_bits(w, 1, (uint32_t)s->field_select[0][0]);
                    bitwriter_put_bits(w, 1, (uint32_t)s->field_select[0][1]);
                }
                if (backward) {
                    bitwriter_put_bits(w, 1, (uint32_t)s->field_select[1][0]);
                    bitwriter_put_bits(w, 1, (uint32_t)s->field_select[1][1]);
                }
            }
        }
        account(s, &s->other_bits);
        for (int dir = 0; dir < 2; ++dir) {
            if (dir == 0 ? !forward : !backward) continue;
            if (field) {
                write_b_vector(s, w, dir, 0, true);
                write_b_vector(s, w, dir, 1, true);
            } else {
                write_b_vector(s, w, dir, 0, false);
            }
            ++s->direction_counts[dir];
        }
        account(s, &s->vector_bits);
    }
    write_inter_blocks(w, blocks, scan, s->last_coded_position);
    account(s, &s->inter_coefficient_bits);
}

}  // namespace

int mpeg4_write_vector_difference(BitWriter *w, int difference, int f_code) {
    if (f_code < 1) f_code = 1;
    if (f_code > 7) f_code = 7;
    const int shift = f_code - 1;
    const int bits = 6 + shift;
    // The decoder adds the difference modulo the code's range.
    int v = (int)((uint32_t)difference << (32 - bits)) >> (32 - bits);
    if (v == 0) {
        put_code(w, h263_mvd_codes[0]);
        return h263_mvd_codes[0].length;
    }
    const int sign = v < 0;
    const int a = (sign ? -v : v) - 1;
    const int code = (a >> shift) + 1;
    put_code(w, h263_mvd_codes[code]);
    bitwriter_put_bits(w, 1, (uint32_t)sign);
    if (shift) bitwriter_put_bits(w, shift, (uint32_t)(a & ((1 << shift) - 1)));
    return h263_mvd_codes[code].length + 1 + shift;
}

void mpeg4_encoder_write_macroblock(MpegVideoState *s, int16_t blocks[6][64], int motion_x, int motion_y) {
    if (mpeg4_tables_init() < 0) return;
    std::call_once(code_index_once, build_code_index);
    const int16_t *levels = &blocks[0][0];
    if (s->picture_type == PictureType::Bidirectional) {
        write_b_macroblock(s, levels, motion_x, motion_y);
        return;
    }
    write_ip_macroblock(s, levels);
}

void mpeg4_encoder_store_macroblock(MpegVideoState *s) {
    const int xy = mb_index(s);
    if (s->this_picture.quantiser_table) s->this_picture.quantiser_table[xy] = (int8_t)s->quantiser;
    if (!s->this_picture.macroblock_types) return;
    uint32_t type;
    if (s->macroblock_is_intra) {
        type = MacroblockType::Intra4x4 | (s->ac_prediction ? MacroblockType::AcPrediction : 0u);
    } else if (s->macroblock_skipped) {
        type = SKIPPED_TYPE;
    } else if (s->vector_layout == VectorLayout::FourBlocks) {
        type = MacroblockType::Size8x8 | MacroblockType::Forward;
    } else if (s->vector_layout == VectorLayout::Field) {
        type = MacroblockType::Size16x16 | MacroblockType::Interlaced | MacroblockType::Forward;
        mpeg4_store_field_vectors(s);
    } else {
        const bool global = mpeg4_encoder_sprite_picture(s) && s->global_motion_macroblock;
        type = (global ? MacroblockType::GlobalMotion : 0u) | MacroblockType::Size16x16 | MacroblockType::Forward;
    }
    s->this_picture.macroblock_types[xy] = type;
}
