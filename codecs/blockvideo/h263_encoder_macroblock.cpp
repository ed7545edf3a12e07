// The macroblock writer of H.263, H.263+ and Flash H.263: COD, MCBPC,
// INTRA_MODE, CBPY, DQUANT (with the modified-quantisation form), one or four
// vectors (the reversible code of H.263+ unrestricted vectors), and the
// blocks: INTRADC or advanced intra DC prediction, TCOEF with the escapes of
// each syntax, inter blocks in the advanced intra table where the alternative
// inter VLC lets it code them shorter. Levels arrive quantised at the transform's positions; advanced
// intra blocks leave reconstructed values behind, as the decoder makes them.
#include <mutex>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_encoder.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

inline void put_code(BitWriter *w, H263Code c) { bitwriter_put_bits(w, c.length, c.code); }

inline void account(MpegVideoState *s, int32_t *counter) {
    const int bits = (int)bitwriter_bit_count(&s->bit_writer);
    *counter += bits - s->accounted_bits;
    s->accounted_bits = bits;
}

// The reversible vector difference code of H.263+ unrestricted vectors: "1"
// for 0, else the bits of 2|d| + sign after their leading 1, each but the
// first preceded by a 1, between a leading and a closing 0.
void put_reversible(BitWriter *w, int d) {
    if (d == 0) {
        bitwriter_put_bits(w, 1, 1);
        return;
    }
    const unsigned value = ((unsigned)(d < 0 ? -d : d) << 1) | (d < 0 ? 1u : 0u);
    const int n = 31 - __builtin_clz(value);  // information bits after the leading 1
    bitwriter_put_bits(w, 1, 0);
    bitwriter_put_bits(w, 1, (value >> (n - 1)) & 1);
    for (int k = n - 2; k >= 0; k--) {
        bitwriter_put_bits(w, 1, 1);
        bitwriter_put_bits(w, 1, (value >> k) & 1);
    }
    bitwriter_put_bits(w, 1, 0);
}

void put_vector_difference(MpegVideoState *s, int d) {
    BitWriter *w = &s->bit_writer;
    if (s->h263_plus_format && s->h263_unrestricted_vectors) {
        put_reversible(w, d);
        return;
    }
    // Differences are taken modulo the 64 half samples of the code's range
    // (without unrestricted vectors; with them the vector stays near its predictor).
    if (!s->h263_unrestricted_vectors) d = ((d + 32) & 63) - 32;
    if (d == 0) {
        put_code(w, h263_mvd_codes[0]);
        return;
    }
    const int magnitude = d < 0 ? -d : d;
    put_code(w, h263_mvd_codes[magnitude > 32 ? 32 : magnitude]);
    bitwriter_put_bits(w, 1, d < 0 ? 1 : 0);
}

void put_vector(MpegVideoState *s, int block, int x, int y) {
    int px, py;
    int16_t *entry = h263_predict_motion(s, block, 0, &px, &py);
    put_vector_difference(s, x - px);
    put_vector_difference(s, y - py);
    // Two differences of +1 would look like a start code in the reversible code.
    if (s->h263_plus_format && s->h263_unrestricted_vectors && x - px == 1 && y - py == 1)
        bitwriter_put_bits(&s->bit_writer, 1, 1);
    if (entry) {
        entry[0] = (int16_t)x;
        entry[1] = (int16_t)y;
    }
}

// One TCOEF event: the table's code with a sign bit, or the escape of the syntax in use.
void put_coefficient(MpegVideoState *s, const RunLevelTable *rl, int last, int run, int level) {
    BitWriter *w = &s->bit_writer;
    const int magnitude = level < 0 ? -level : level;
    if (magnitude <= rl->level_limit[last][run]) {
        const int index = rl->run_index[last][run] + magnitude - 1;
        bitwriter_put_bits(w, rl->codes[index][1], rl->codes[index][0]);
        bitwriter_put_bits(w, 1, level < 0 ? 1 : 0);
        return;
    }
    bitwriter_put_bits(w, rl->codes[rl->count][1], rl->codes[rl->count][0]);
    if (s->codec_id == CodecIdentifier::FlashH263 && s->flash_h263_version == 1) {
        const int wide = level < -63 || level > 63;
        bitwriter_put_bits(w, 1, (uint32_t)wide);
        bitwriter_put_bits(w, 1, (uint32_t)last);
        bitwriter_put_bits(w, 6, (uint32_t)run);
        bitwriter_put_bits(w, wide ? 11 : 7, (uint32_t)level);
        return;
    }
    bitwriter_put_bits(w, 1, (uint32_t)last);
    bitwriter_put_bits(w, 6, (uint32_t)run);
    if (magnitude <= 127) {
        bitwriter_put_bits(w, 8, (uint32_t)level & 0xFF);
    } else {
        // Modified quantisation's extended level: -128, then the level's five
        // low bits and its six high bits.
        bitwriter_put_bits(w, 8, 0x80);
        bitwriter_put_bits(w, 5, (uint32_t)level & 31);
        bitwriter_put_bits(w, 6, (uint32_t)(level >> 5) & 63);
    }
}

// Levels outside what the syntax codes are clamped in the block too, so the
// reconstruction sees what the decoder will.
void clamp_levels(MpegVideoState *s, int16_t *block, int start, int last) {
    const uint8_t *order = s->intra_scan.permutated;
    const int low = s->lowest_level < -127 ? s->lowest_level : -127;
    const int high = s->highest_level > 127 ? s->highest_level : 127;
    for (int i = start; i <= last; i++) {
        int16_t &v = block[order[i]];
        if (v < low) v = (int16_t)low;
        if (v > high) v = (int16_t)high;
    }
}

void put_coefficients(MpegVideoState *s, const int16_t *block, int start, int last, const RunLevelTable *rl) {
    const uint8_t *order = s->intra_scan.permutated;
    int run = 0;
    for (int i = start; i <= last; i++) {
        const int level = block[order[i]];
        if (!level) {
            run++;
            continue;
        }
        put_coefficient(s, rl, i == last, run, level);
        run = 0;
    }
}

// Bits of the block's levels from scan index start with the table rl.
int coefficient_bits(const MpegVideoState *s, const int16_t *block, int start, int last, const RunLevelTable *rl) {
    const uint8_t *order = s->intra_scan.permutated;
    const int escape = rl->codes[rl->count][1] + 1 + 6 + 8;
    int bits = 0, run = 0;
    for (int i = start; i <= last; i++) {
        const int level = block[order[i]];
        if (!level) {
            run++;
            continue;
        }
        const int magnitude = level < 0 ? -level : level;
        const int is_last = i == last;
        if (magnitude <= rl->level_limit[is_last][run])
            bits += rl->codes[rl->run_index[is_last][run] + magnitude - 1][1] + 1;
        else
            bits += escape + (magnitude > 127 ? 11 : 0);
        run = 0;
    }
    return bits;
}

// Table 16's code index of each code word of the advanced intra table (the
// two tables share their code words).
struct CodeAliases {
    uint8_t tcoef_index[H263_TCOEF_COUNT];
};

const CodeAliases &code_aliases() {
    static CodeAliases aliases;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < H263_TCOEF_COUNT; i++) {
            aliases.tcoef_index[i] = (uint8_t)i;
            for (int j = 0; j < H263_TCOEF_COUNT; j++)
                if (h263_tcoef_codes[j][0] == h263_intra_aic_codes[i][0] &&
                    h263_tcoef_codes[j][1] == h263_intra_aic_codes[i][1])
                    aliases.tcoef_index[i] = (uint8_t)j;
        }
    });
    return aliases;
}

// Alternative inter VLC: a decoder reads an inter block with Table 16 and
// turns to the advanced intra table only when that reading runs past the
// block's 64 coefficients. True when the block, coded with the advanced
// intra table, reads so.
bool overruns_with_table16(const MpegVideoState *s, const int16_t *block, int last) {
    const uint8_t *order = s->intra_scan.permutated;
    const RunLevelTable &aic = h263_tables().intra_aic;
    const CodeAliases &aliases = code_aliases();
    int position = 0, run = 0;
    for (int i = 0; i <= last; i++) {
        const int level = block[order[i]];
        if (!level) {
            run++;
            continue;
        }
        const int magnitude = level < 0 ? -level : level;
        const int is_last = i == last;
        int run16 = run, last16 = is_last;
        if (magnitude <= aic.level_limit[is_last][run]) {
            const int j = aliases.tcoef_index[aic.run_index[is_last][run] + magnitude - 1];
            run16 = h263_tcoef_runs[j];
            last16 = j >= H263_TCOEF_LAST_START;
        }
        position += run16;
        if (position > 63) return true;
        position++;
        if (last16) return false;
        run = 0;
    }
    return false;
}

// Scan index of the last non-zero level from start on, or start - 1.
int last_level(const MpegVideoState *s, const int16_t *block, int start, int last) {
    const uint8_t *order = s->intra_scan.permutated;
    while (last >= start && !block[order[last]]) last--;
    return last;
}

// Advanced intra, DC-only prediction: the DC becomes its quantised
// difference from the prediction; returns the block's last level index (-1
// when nothing is left to code).
int prepare_advanced_intra_block(MpegVideoState *s, int16_t *block, int n) {
    const int q = n < 4 ? s->quantiser : s->chroma_quantiser;
    const int scale = 2 * q;
    const int prediction = h263_advanced_intra_dc_prediction(s, n);
    const int diff = block[0] - prediction;
    int level = diff >= 0 ? (diff + q) / scale : -((q - diff) / scale);
    const int high = s->highest_level > 127 ? s->highest_level : 127;
    if (level > high) level = high;
    if (level < -high) level = -high;
    block[0] = (int16_t)level;
    // The next blocks of the macroblock predict from this one's DC as the
    // decoder will rebuild it (h263_predict_advanced_intra stores the same).
    int dc = scale * level + prediction;
    dc = dc < 0 ? 0 : (dc | 1);
    s->dc_values[s->block_positions[n]] = (int16_t)(dc > 2047 ? 2047 : dc);
    const int last = s->last_coded_position[n] < 0 ? 0 : s->last_coded_position[n];
    clamp_levels(s, block, 1, last);
    return last_level(s, block, 0, last);
}

// The macroblock's type entry as the decoder records it: prediction of
// later macroblocks (advanced intra, overlapped compensation) reads it.
void set_type(MpegVideoState *s, uint32_t type) {
    uint32_t *types = s->this_picture.macroblock_types;
    if (types) types[s->macroblock_x + s->macroblock_y * s->macroblock_pitch] = type;
}

void set_skipped(MpegVideoState *s) {
    set_type(s, MacroblockType::Skip | MacroblockType::Size16x16 | MacroblockType::Forward);
    s->macroblock_skipped = 1;
    s->vector_layout = VectorLayout::Single;
    s->vector_directions = VectorDirection::Forward;
    s->vectors[0][0][0] = s->vectors[0][0][1] = 0;
    for (int i = 0; i < 6; i++) s->last_coded_position[i] = -1;
    s->skipped_macroblock_count++;
}

// Leaves a quantiser change the syntax can code (or none), moving the
// quantiser back where it cannot: the decoder then dequantises with the
// quantiser written, and so does the reconstruction here.
void settle_quantiser_change(MpegVideoState *s, bool four_vectors) {
    int change = s->quantiser_change;
    if (!change) return;
    const int previous = s->quantiser - change;
    int wanted = change;
    if (four_vectors && !s->h263_plus_format) wanted = 0;  // no INTER4V+Q outside H.263+
    if (!s->h263_modified_quantiser) wanted = wanted < -2 ? -2 : (wanted > 2 ? 2 : wanted);
    if (wanted != change) {
        mpeg_video_set_qscale(s, previous + wanted);
        s->quantiser_change = s->quantiser - previous;
    }
}

void put_dquant(MpegVideoState *s) {
    BitWriter *w = &s->bit_writer;
    const int previous = s->quantiser - s->quantiser_change;
    if (s->h263_modified_quantiser) {
        for (int code = 2; code <= 3; code++) {
            if (h263_modified_dquant(previous, code) == s->quantiser) {
                bitwriter_put_bits(w, 2, (uint32_t)code);
                return;
            }
        }
        bitwriter_put_bits(w, 1, 0);
        bitwriter_put_bits(w, 5, (uint32_t)s->quantiser);
        return;
    }
    for (int code = 0; code < 4; code++) {
        if (h263_dquant[code] == s->quantiser_change) {
            bitwriter_put_bits(w, 2, (uint32_t)code);
            return;
        }
    }
}

}  // namespace

void h263_encoder_write_macroblock(MpegVideoState *s, int16_t blocks[6][64], int motion_x, int motion_y) {
    const H263Tables &t = h263_tables();
    BitWriter *w = &s->bit_writer;
    const bool intra = s->macroblock_is_intra != 0;
    const bool aic = intra && s->advanced_intra;
    const bool four = !intra && s->vector_layout == VectorLayout::FourBlocks;
    const bool predicted = s->picture_type != PictureType::Intra;
    int vx[4], vy[4];
    for (int k = 0; k < 4; k++) {
        vx[k] = four ? s->vectors[0][k][0] : motion_x;
        vy[k] = four ? s->vectors[0][k][1] : motion_y;
    }

    int cbp = 0;
    int last[6];
    for (int i = 0; i < 6; i++) {
        int16_t *block = blocks[i];
        if (aic) {
            last[i] = prepare_advanced_intra_block(s, block, i);
        } else if (intra) {
            last[i] = s->last_coded_position[i];
            clamp_levels(s, block, 1, last[i]);
            last[i] = last_level(s, block, 1, last[i]);
            int dc = block[0];
            dc = dc < 1 ? 1 : (dc > 254 ? 254 : dc);
            block[0] = (int16_t)dc;
        } else {
            last[i] = s->last_coded_position[i];
            clamp_levels(s, block, 0, last[i]);
            last[i] = last_level(s, block, 0, last[i]);
        }
        if (last[i] >= (intra && !aic ? 1 : 0)) cbp |= 0x20 >> i;
    }

    if (!intra) {
        bool zero = true;
        for (int k = 0; k < (four ? 4 : 1); k++) zero = zero && vx[k] == 0 && vy[k] == 0;
        if (zero && cbp == 0 && s->quantiser_change == 0) {
            bitwriter_put_bits(w, 1, 1);  // COD: not coded
            set_skipped(s);
            account(s, &s->other_bits);
            return;
        }
    }
    settle_quantiser_change(s, four);
    const bool dquant = s->quantiser_change != 0;

    uint32_t type = intra ? (uint32_t)MacroblockType::Intra4x4
                          : (four ? MacroblockType::Size8x8 : MacroblockType::Size16x16) | MacroblockType::Forward;
    if (dquant) type |= MacroblockType::Quantiser;
    set_type(s, type);

    if (predicted) bitwriter_put_bits(w, 1, 0);  // COD
    int mode;
    if (intra)
        mode = dquant ? H263MacroblockMode::IntraQ : H263MacroblockMode::Intra;
    else if (four)
        mode = dquant ? H263MacroblockMode::Inter4VQ : H263MacroblockMode::Inter4V;
    else
        mode = dquant ? H263MacroblockMode::InterQ : H263MacroblockMode::Inter;
    const int symbol = (mode << 2) | (cbp & 3);
    put_code(w, predicted ? h263_inter_mcbpc_codes[symbol] : h263_intra_mcbpc_codes[symbol]);
    if (aic) put_code(w, h263_intra_mode_codes[0]);
    const int cbpy = cbp >> 2;
    put_code(w, h263_cbpy_codes[intra ? cbpy : cbpy ^ 15]);
    if (dquant) put_dquant(s);
    account(s, &s->other_bits);

    if (!intra) {
        for (int k = 0; k < (four ? 4 : 1); k++) put_vector(s, k, vx[k], vy[k]);
        account(s, &s->vector_bits);
    }

    for (int i = 0; i < 6; i++) {
        int16_t *block = blocks[i];
        if (intra && !aic) {
            bitwriter_put_bits(w, 8, block[0] == 128 ? 255u : (uint32_t)block[0]);
            if (cbp & (0x20 >> i)) put_coefficients(s, block, 1, last[i], &t.tcoef);
            s->last_coded_position[i] = last[i] < 0 ? 0 : last[i];
        } else if (aic) {
            if (cbp & (0x20 >> i)) put_coefficients(s, block, 0, last[i], &t.intra_aic);
            // The block now holds what the decoder reconstructs, already dequantised.
            h263_predict_advanced_intra(s, block, i, 0);
            s->last_coded_position[i] = last[i] < 0 ? 0 : last[i];
        } else {
            if (cbp & (0x20 >> i)) {
                const RunLevelTable *table = &t.tcoef;
                if (s->alternative_inter_vlc && s->h263_plus_format &&
                    coefficient_bits(s, block, 0, last[i], &t.intra_aic) <
                        coefficient_bits(s, block, 0, last[i], &t.tcoef) &&
                    overruns_with_table16(s, block, last[i]))
                    table = &t.intra_aic;
                put_coefficients(s, block, 0, last[i], table);
            }
            s->last_coded_position[i] = last[i];
        }
    }
    if (aic) s->dequantise_intra = mpeg_video_dequantise_passthrough;
    if (intra) {
        account(s, &s->intra_coefficient_bits);
        s->intra_macroblock_count++;
    } else {
        account(s, &s->inter_coefficient_bits);
        s->direction_counts[0]++;
    }
}
