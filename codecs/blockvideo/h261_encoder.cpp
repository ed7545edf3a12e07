// H.261 writers of the shared block-video encoder: picture header, groups of
// blocks in H.261 transmission order, macroblocks and blocks.
#include <mutex>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h261_decoder.h"
#include "codecs/blockvideo/h261_tables.h"
#include "codecs/blockvideo/h263_encoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

// Intra DC of H.261: a fixed step of 8 whatever the quantiser.
constexpr uint8_t H261_DC_SCALE[32] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                       8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

uint8_t g_run_level_store[RUN_LEVEL_INDEX_STORE_SIZE];

H261State *h261_of(MpegVideoState *s) { return reinterpret_cast<H261State *>(s); }

inline void put_code(BitWriter *w, const uint8_t code[2]) { bitwriter_put_bits(w, code[1], code[0]); }

// Adds the bits written since the last call to *counter.
inline void account(MpegVideoState *s, int32_t *counter) {
    const int bits = (int)bitwriter_bit_count(&s->bit_writer);
    *counter += bits - s->accounted_bits;
    s->accounted_bits = bits;
}

void set_type(MpegVideoState *s, uint32_t type) {
    uint32_t *types = s->this_picture.macroblock_types;
    if (types) types[s->macroblock_x + s->macroblock_y * s->macroblock_pitch] = type;
}

void write_vector_component(BitWriter *w, int motion, int32_t *predictor) {
    const int m = motion >> 1;  // whole samples
    int d = m - *predictor;
    *predictor = m;
    if (d == 0) {
        bitwriter_put_bits(w, 1, 1);
        return;
    }
    if (d > 15) d -= 32;
    if (d <= -17) d += 32;
    const int magnitude = d < 0 ? -d : d;
    put_code(w, h261_mvd_codes[magnitude]);
    bitwriter_put_bits(w, 1, d < 0 ? 1 : 0);
}

// Levels from scan index start to the block's last coded position, then the end of block.
void write_coefficients(MpegVideoState *s, const int16_t *block, int start, int last) {
    BitWriter *w = &s->bit_writer;
    const RunLevelTable *rl = &h261_run_level;
    const uint8_t *order = s->intra_scan.permutated;
    int run = 0;
    for (int i = start; i <= last; i++) {
        const int level = block[order[i]];
        if (!level) {
            run++;
            continue;
        }
        const int magnitude = level < 0 ? -level : level;
        int code = rl->count;  // escape
        if (magnitude <= rl->level_limit[0][run]) {
            code = rl->run_index[0][run] + magnitude - 1;
            if (run == 0) code++;  // entry 0 is the end of block
        }
        bitwriter_put_bits(w, rl->codes[code][1], rl->codes[code][0]);
        if (code == rl->count) {
            bitwriter_put_bits(w, 6, (uint32_t)run);
            bitwriter_put_bits(w, 8, (uint32_t)level & 0xFF);
        } else {
            bitwriter_put_bits(w, 1, level < 0 ? 1 : 0);
        }
        run = 0;
    }
    bitwriter_put_bits(w, rl->codes[0][1], rl->codes[0][0]);  // end of block
}

}  // namespace

int h261_size_code(int width, int height) {
    if (width == 176 && height == 144) return 0;
    if (width == 352 && height == 288) return 1;
    return -1;
}

void h261_encoder_init(MpegVideoState *s) {
    static std::once_flag once;
    std::call_once(once, [] { (void)run_level_table_init(&h261_run_level, g_run_level_store); });
    s->lowest_level = -127;
    s->highest_level = 127;
    s->luma_dc_scale_table = H261_DC_SCALE;
    s->chroma_dc_scale_table = H261_DC_SCALE;
    // The code lengths of the H.263 table stand in for H.261's in the
    // rate-distortion quantisers: both are short for small runs and levels.
    const BlockVideoCodeLengths *lengths = block_video_encoder_code_lengths(BlockVideoCodeTable::H263);
    if (lengths) {
        s->intra_code_lengths = s->inter_code_lengths = lengths->plain;
        s->intra_last_code_lengths = s->inter_last_code_lengths = lengths->last;
    }
    s->escape_code_length = 6 + 6 + 8 + 2;  // escape, run, level, end of block
}

void h261_encoder_write_picture_header(MpegVideoState *s, int) {
    H261State *h = h261_of(s);
    BitWriter *w = &s->bit_writer;
    bitwriter_align(w);
    s->packet_start = w->write_pointer;
    bitwriter_put_bits(w, 20, 0x00010);  // PSC
    const Ratio tb = s->session ? s->session->time_base : Ratio{1001, 30000};
    const int64_t den = (int64_t)tb.den * 1001;
    const int64_t tr = den ? (int64_t)s->coded_picture_index * tb.num * 30000 / den : s->coded_picture_index;
    bitwriter_put_bits(w, 5, (uint32_t)(tr & 31));
    const int cif = h261_size_code(s->width, s->height) == 1;
    // PTYPE: split screen, document camera, freeze release off; source
    // format; the two spare bits of the standard's 1988 edition.
    bitwriter_put_bits(w, 3, 0);
    bitwriter_put_bits(w, 1, cif ? 1 : 0);
    bitwriter_put_bits(w, 2, 0);
    bitwriter_put_bits(w, 1, 0);  // PEI
    h->gob_number = cif ? 0 : -1;
    h->current_mba = 0;
}

void h261_encoder_start_macroblock(MpegVideoState *s) {
    H261State *h = h261_of(s);
    BitWriter *w = &s->bit_writer;
    const int index = s->macroblock_columns * s->macroblock_y + s->macroblock_x;
    const bool qcif = s->width == 176 && s->height == 144;
    if (index % 33 == 0) {
        h->gob_number += qcif ? 2 : 1;
        bitwriter_put_bits(w, 16, 1);  // GBSC
        bitwriter_put_bits(w, 4, (uint32_t)h->gob_number);
        bitwriter_put_bits(w, 5, (uint32_t)s->quantiser);
        bitwriter_put_bits(w, 1, 0);  // GEI
        h->current_mba = h->previous_mba = 0;
        h->current_mv_x = h->current_mv_y = 0;
    }
    if (qcif) return;
    const int g = index / 33;
    s->macroblock_x = index % 11 + (g % 2) * 11;
    s->macroblock_y = (index / 11) % 3 + (g / 2) * 3;
    mpeg_video_place_macroblock(s, s->macroblock_x, s->macroblock_y);
}

void h261_encoder_write_macroblock(MpegVideoState *s, int16_t blocks[6][64], int motion_x, int motion_y) {
    H261State *h = h261_of(s);
    BitWriter *w = &s->bit_writer;
    h->current_mba++;
    h->macroblock_type = 0;

    int cbp = 63;
    if (!s->macroblock_is_intra) {
        cbp = 0;
        for (int i = 0; i < 6; i++)
            if (s->last_coded_position[i] >= 0) cbp |= 0x20 >> i;
        if (cbp == 0 && s->quantiser_change) {
            // Pattern 0 has no code and an inter block cannot be coded
            // empty (its first "10" reads as a level of +1): the change waits
            // for a macroblock with levels, and the quantiser stays.
            mpeg_video_set_qscale(s, s->quantiser - s->quantiser_change);
            s->quantiser_change = 0;
        }
        if (motion_x == 0 && motion_y == 0 && s->quantiser_change == 0 && cbp == 0) {
            // Skipped: the decoder copies the macroblock unfiltered, and so
            // must the reconstruction here, whatever type came before.
            s->skipped_macroblock_count++;
            s->macroblock_skipped = 1;
            s->vector_directions = VectorDirection::Forward;
            s->vector_layout = VectorLayout::Single;
            s->vectors[0][0][0] = s->vectors[0][0][1] = 0;
            set_type(s, MacroblockType::Skip | MacroblockType::Size16x16 | MacroblockType::Forward);
            h->current_mv_x = h->current_mv_y = 0;
            account(s, &s->other_bits);
            return;
        }
    }
    put_code(w, h261_mba_codes[h->current_mba - h->previous_mba - 1]);
    set_type(s, s->macroblock_is_intra ? (uint32_t)MacroblockType::Intra4x4
                                       : (uint32_t)(MacroblockType::Size16x16 | MacroblockType::Forward));

    int type;
    if (s->macroblock_is_intra) {
        type = s->quantiser_change ? 1 : 0;
    } else {
        const bool filtered = s->h263_loop_filter != 0;
        type = (motion_x || motion_y || filtered) ? (filtered ? 7 : 4) : 1;
        if (cbp || s->quantiser_change) type++;
        if (s->quantiser_change) type++;
    }
    put_code(w, h261_mtype_codes[type]);
    h->macroblock_type = h261_mtype_flags[type];

    if (h->macroblock_type & H261TypeFlag::Quantiser) {
        // The coder set the changed quantiser before quantising the blocks.
        bitwriter_put_bits(w, 5, (uint32_t)s->quantiser);
    }
    account(s, &s->other_bits);
    if (h->macroblock_type & H261TypeFlag::Vector) {
        write_vector_component(w, motion_x, &h->current_mv_x);
        write_vector_component(w, motion_y, &h->current_mv_y);
        account(s, &s->vector_bits);
    }
    h->previous_mba = h->current_mba;
    if (h->macroblock_type & H261TypeFlag::BlockPattern) {
        put_code(w, h261_cbp_codes[cbp - 1]);
        account(s, &s->other_bits);
    }

    for (int i = 0; i < 6; i++) {
        int16_t *block = blocks[i];
        const int last = s->last_coded_position[i];
        if (s->macroblock_is_intra) {
            int dc = block[0];
            if (dc > 254) dc = 254;
            if (dc < 1) dc = 1;
            block[0] = (int16_t)dc;
            bitwriter_put_bits(w, 8, dc == 128 ? 255u : (uint32_t)dc);
            write_coefficients(s, block, 1, last);
        } else if (cbp & (0x20 >> i)) {
            int start = 0;
            const int first = block[s->intra_scan.permutated[0]];
            if (last >= 0 && (first == 1 || first == -1)) {
                bitwriter_put_bits(w, 2, first < 0 ? 3 : 2);
                start = 1;
            }
            write_coefficients(s, block, start, last);
        }
    }
    account(s, s->macroblock_is_intra ? &s->intra_coefficient_bits : &s->inter_coefficient_bits);
    if (s->macroblock_is_intra)
        s->intra_macroblock_count++;
    else
        s->direction_counts[0]++;

    if (h->current_mba == 11 || h->current_mba == 22 || h->current_mba == 33 ||
        !(h->macroblock_type & H261TypeFlag::Vector))
        h->current_mv_x = h->current_mv_y = 0;
}
