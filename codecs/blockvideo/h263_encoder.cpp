// Set-up and headers of the H.263-family encoders: per-format tables (vector
// costs, range codes, coefficient limits and code lengths), the H.263
// picture header with PLUSPTYPE (custom formats and picture clocks, the
// H.263+ options), group-of-blocks and slice headers, and the smoothing of
// per-macroblock quantisers.
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_encoder.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg4_encoder.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

constexpr int VECTOR_CENTRE = 2048;
constexpr int VECTOR_ENTRIES = 4097;

// Bits of a vector difference by range code (1..7) at difference + 2048:
// the MVD code of its wrapped value with the range code's extra bits, and
// the reversible code of H.263+ unrestricted vectors (any range code).
struct VectorTables {
    uint8_t plain_cost[8][VECTOR_ENTRIES];
    uint8_t reversible_cost[8][VECTOR_ENTRIES];
    uint8_t range_codes[4096];  // smallest range code whose range holds the vector
    uint8_t single_range[4096];  // formats with one range code
};

VectorTables g_vectors;

int reversible_length(int d) {
    if (d == 0) return 1;
    const unsigned value = (unsigned)(std::abs(d) << 1) | 1u;
    const int digits = 32 - __builtin_clz(value);  // leading 1 and n information bits
    return 2 * (digits - 1) + 1;
}

void build_vector_tables() {
    VectorTables &t = g_vectors;
    for (int f = 1; f <= 7; f++) {
        const int range = 16 << f;
        for (int i = 0; i < VECTOR_ENTRIES; i++) {
            int d = i - VECTOR_CENTRE;
            // The decoder takes differences modulo the code's range.
            d = ((d + range) % (2 * range) + 2 * range) % (2 * range) - range;
            int length = h263_mvd_codes[0].length;
            if (d != 0) {
                const int code = ((std::abs(d) - 1) >> (f - 1)) + 1;
                length = h263_mvd_codes[code > 32 ? 32 : code].length + 1 + (f - 1);
            }
            t.plain_cost[f][i] = (uint8_t)length;
            t.reversible_cost[f][i] = (uint8_t)reversible_length(i - VECTOR_CENTRE);
        }
    }
    for (int i = 0; i < VECTOR_ENTRIES; i++) t.reversible_cost[0][i] = t.reversible_cost[1][i];
    for (int i = 0; i < 4096; i++) {
        const int v = i - VECTOR_CENTRE;
        int f = 1;
        while (f < 7 && (v < motion_estimation_range_low(f) || v > motion_estimation_range_high(f))) f++;
        t.range_codes[i] = (uint8_t)f;
        t.single_range[i] = 1;
    }
}

const VectorTables &vector_tables() {
    static std::once_flag once;
    std::call_once(once, build_vector_tables);
    return g_vectors;
}

// Pixel aspect code of the custom format (Table 6), 15 for the extended form.
int aspect_code(Ratio aspect) {
    static const int ratios[6][2] = {{0, 1}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
    if (aspect.num <= 0 || aspect.den <= 0) return 1;
    for (int i = 1; i < 6; i++)
        if ((int64_t)aspect.num * ratios[i][1] == (int64_t)aspect.den * ratios[i][0]) return i;
    return 15;
}

// The picture clock of H.263+ closest to the session's picture rate: a
// clock of 1800000 / ((1000 + code) * divisor) Hz.
void choose_picture_clock(MpegVideoState *s) {
    s->h263_clock_code = 1;
    s->h263_clock_divisor = 60;
    s->h263_custom_clock = 0;
    if (!s->session || s->codec_id != CodecIdentifier::H263Plus) return;
    const Ratio tb = s->session->time_base;
    if (tb.num <= 0 || tb.den <= 0) return;
    double best_error = 1e300;
    for (int code = 0; code <= 1; code++) {
        const double exact = 1800000.0 * tb.num / ((1000.0 + code) * tb.den);
        int divisor = (int)std::lround(exact);
        if (divisor < 1) divisor = 1;
        if (divisor > 127) divisor = 127;
        const double error = std::fabs(1800000.0 / ((1000.0 + code) * divisor) - (double)tb.den / tb.num);
        if (error < best_error) {
            best_error = error;
            s->h263_clock_code = code;
            s->h263_clock_divisor = divisor;
        }
    }
    s->h263_custom_clock = !(s->h263_clock_code == 1 && s->h263_clock_divisor == 60);
}

// The temporal reference: the picture's number on the picture clock.
int64_t temporal_reference(const MpegVideoState *s) {
    const Ratio tb = s->session ? s->session->time_base : Ratio{1001, 30000};
    const int64_t clock_period = (int64_t)(1000 + s->h263_clock_code) * s->h263_clock_divisor;
    const int64_t den = clock_period * tb.den;
    if (den <= 0 || tb.num <= 0) return s->coded_picture_index;
    return (int64_t)s->coded_picture_index * 1800000 * tb.num / den;
}

}  // namespace

int h263_format_code(int width, int height) {
    static const int sizes[6][2] = {{0, 0}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    for (int i = 1; i < 6; i++)
        if (width == sizes[i][0] && height == sizes[i][1]) return i;
    return 7;
}

bool h263_custom_size_fits(int width, int height) {
    return width >= 4 && width <= 2048 && height >= 4 && height <= 1152 && width % 4 == 0 && height % 4 == 0;
}

void h263_encoder_init(MpegVideoState *s) {
    const VectorTables &t = vector_tables();
    const bool mpeg4 = s->codec_id == CodecIdentifier::Mpeg4Part2;
    const bool plus = s->codec_id == CodecIdentifier::H263Plus;
    s->h263_plus_format = plus ? 1 : 0;
    const bool reversible = plus && s->h263_unrestricted_vectors;
    s->vector_bit_cost = reversible ? &t.reversible_cost[0][0] : &t.plain_cost[0][0];
    s->range_code_by_vector = mpeg4 ? t.range_codes : t.single_range;

    s->lowest_level = -127;
    s->highest_level = 127;
    if (mpeg4) {
        s->lowest_level = -2048;
        s->highest_level = 2047;
    } else if (s->codec_id == CodecIdentifier::FlashH263) {
        // Version 1 headers: escapes with 11-bit levels.
        s->flash_h263_version = 1;
        s->lowest_level = -1023;
        s->highest_level = 1023;
    } else if (s->h263_modified_quantiser) {
        s->lowest_level = -1023;  // the extended escape level of modified quantisation
        s->highest_level = 1023;
    }

    const BlockVideoCodeLengths *intra = block_video_encoder_code_lengths(
        mpeg4 ? BlockVideoCodeTable::Mpeg4Intra
              : (s->advanced_intra ? BlockVideoCodeTable::H263AdvancedIntra : BlockVideoCodeTable::H263));
    const BlockVideoCodeLengths *inter =
        block_video_encoder_code_lengths(mpeg4 ? BlockVideoCodeTable::Mpeg4Inter : BlockVideoCodeTable::H263);
    if (intra && inter) {
        s->intra_code_lengths = intra->plain;
        s->intra_last_code_lengths = intra->last;
        s->inter_code_lengths = inter->plain;
        s->inter_last_code_lengths = inter->last;
        s->escape_code_length = inter->escape;
    }

    if (mpeg4) {
        s->luma_dc_scale_table = mpeg4_luma_dc_scale_table;
        s->chroma_dc_scale_table = mpeg4_chroma_dc_scale_table;
        mpeg4_encoder_init(s);
        return;
    }
    s->luma_dc_scale_table = h263_dc_scale;
    s->chroma_dc_scale_table = h263_dc_scale;
    // Advanced intra rebuilds intra levels at 2Q|L|, without the odd offset
    // that puts plain levels mid-step: its levels are rounded to the nearest.
    if (s->advanced_intra && (!s->session || s->session->intra_rounding_bias == 999999))
        s->intra_rounding_bias = 128;
    s->chroma_quantiser_map = s->h263_modified_quantiser ? h263_modified_chroma_quantiser : h263_linear_quantiser;
    // Four vectors need advanced prediction, or in H.263+ the deblocking
    // filter; the Flash syntax has neither. Without them the search must not
    // offer the mode, for no header could announce it.
    if (!(s->overlapped_compensation || (plus && s->h263_loop_filter))) s->flags &= ~CodecFlag::FourMotionVectors;
    choose_picture_clock(s);
    (void)h263_tables();
}

void h263_encoder_write_picture_header(MpegVideoState *s, int) {
    BitWriter *w = &s->bit_writer;
    const bool plus = s->codec_id == CodecIdentifier::H263Plus;
    const int format = h263_format_code(s->width, s->height);
    const bool inter = s->picture_type != PictureType::Intra;
    const int64_t tr = temporal_reference(s);

    bitwriter_align(w);
    bitwriter_put_bits(w, 22, 0x20);  // PSC
    bitwriter_put_bits(w, 8, (uint32_t)(tr & 0xFF));
    bitwriter_put_bits(w, 1, 1);  // marker
    bitwriter_put_bits(w, 1, 0);  // H.263
    bitwriter_put_bits(w, 3, 0);  // split screen, document camera, freeze release
    if (!plus) {
        bitwriter_put_bits(w, 3, (uint32_t)format);
        bitwriter_put_bits(w, 1, inter ? 1 : 0);
        bitwriter_put_bits(w, 1, s->h263_unrestricted_vectors ? 1 : 0);
        bitwriter_put_bits(w, 1, 0);  // arithmetic coding
        bitwriter_put_bits(w, 1, s->overlapped_compensation ? 1 : 0);
        bitwriter_put_bits(w, 1, 0);  // PB frame
        bitwriter_put_bits(w, 5, (uint32_t)s->quantiser);
        bitwriter_put_bits(w, 1, 0);  // CPM
    } else {
        bitwriter_put_bits(w, 3, 7);  // PLUSPTYPE
        bitwriter_put_bits(w, 3, 1);  // UFEP: the options follow
        bitwriter_put_bits(w, 3, (uint32_t)(format == 7 ? 6 : format));
        bitwriter_put_bits(w, 1, s->h263_custom_clock ? 1 : 0);
        bitwriter_put_bits(w, 1, s->h263_unrestricted_vectors ? 1 : 0);
        bitwriter_put_bits(w, 1, 0);  // arithmetic coding
        bitwriter_put_bits(w, 1, s->overlapped_compensation ? 1 : 0);
        bitwriter_put_bits(w, 1, s->advanced_intra ? 1 : 0);
        bitwriter_put_bits(w, 1, s->h263_loop_filter ? 1 : 0);
        bitwriter_put_bits(w, 1, s->h263_slices ? 1 : 0);
        bitwriter_put_bits(w, 1, 0);  // reference picture selection
        bitwriter_put_bits(w, 1, 0);  // independent segment decoding
        bitwriter_put_bits(w, 1, s->alternative_inter_vlc ? 1 : 0);
        bitwriter_put_bits(w, 1, s->h263_modified_quantiser ? 1 : 0);
        bitwriter_put_bits(w, 4, 8);  // "1" and three reserved zeros
        bitwriter_put_bits(w, 3, inter ? 1 : 0);
        bitwriter_put_bits(w, 1, 0);  // reference picture resampling
        bitwriter_put_bits(w, 1, 0);  // reduced-resolution update
        bitwriter_put_bits(w, 1, s->rounding_down ? 1 : 0);
        bitwriter_put_bits(w, 3, 1);  // two reserved zeros and "1"
        bitwriter_put_bits(w, 1, 0);  // CPM
        if (format == 7) {
            const Ratio aspect = s->session ? s->session->pixel_aspect : Ratio{0, 1};
            const int par = aspect_code(aspect);
            bitwriter_put_bits(w, 4, (uint32_t)par);
            bitwriter_put_bits(w, 9, (uint32_t)((s->width >> 2) - 1));
            bitwriter_put_bits(w, 1, 1);
            bitwriter_put_bits(w, 9, (uint32_t)(s->height >> 2));
            if (par == 15) {
                // Reduced into the 8-bit fields.
                int num = aspect.num, den = aspect.den;
                while (num > 255 || den > 255) {
                    num = (num + 1) >> 1;
                    den = (den + 1) >> 1;
                }
                bitwriter_put_bits(w, 8, (uint32_t)(num ? num : 1));
                bitwriter_put_bits(w, 8, (uint32_t)(den ? den : 1));
            }
        }
        if (s->h263_custom_clock) {
            bitwriter_put_bits(w, 1, (uint32_t)s->h263_clock_code);
            bitwriter_put_bits(w, 7, (uint32_t)s->h263_clock_divisor);
            bitwriter_put_bits(w, 2, (uint32_t)((tr >> 8) & 3));  // ETR
        }
        if (s->h263_unrestricted_vectors) bitwriter_put_bits(w, 1, 1);  // UUI: the size-limited range
        if (s->h263_slices) bitwriter_put_bits(w, 2, 0);                // SSS: in order, not rectangular
        bitwriter_put_bits(w, 5, (uint32_t)s->quantiser);
    }
    bitwriter_put_bits(w, 1, 0);  // PEI
    s->h263_temporal_reference = (int32_t)(tr & (s->h263_custom_clock ? 0x3FF : 0xFF));
}

void h263_write_gob_header(MpegVideoState *s, int mb_y) {
    BitWriter *w = &s->bit_writer;
    const uint32_t gfid = s->picture_type == PictureType::Intra ? 0 : 1;
    bitwriter_put_bits(w, 17, 1);  // GBSC or SSC
    if (s->h263_slices) {
        const int mba = mb_y * s->macroblock_columns + s->macroblock_x;
        bitwriter_put_bits(w, 1, 1);  // SEPB1
        bitwriter_put_bits(w, h263_slice_address_bits(s->macroblock_count), (uint32_t)mba);
        if (s->macroblock_count > 1584) bitwriter_put_bits(w, 1, 1);  // SEPB2
        bitwriter_put_bits(w, 5, (uint32_t)s->quantiser);
        bitwriter_put_bits(w, 1, 1);  // SEPB3
        bitwriter_put_bits(w, 2, gfid);
    } else {
        const int height = s->gob_height > 0 ? s->gob_height : h263_gob_height(s);
        bitwriter_put_bits(w, 5, (uint32_t)(mb_y / height));
        bitwriter_put_bits(w, 2, gfid);
        bitwriter_put_bits(w, 5, (uint32_t)s->quantiser);
    }
}

void h263_prepare_macroblock_quantisers(MpegVideoState *s) {
    int8_t *table = s->this_picture_ref ? s->this_picture_ref->quantiser_table : nullptr;
    if (!table || !s->macroblock_lambdas) return;
    const int qmin = s->session && s->session->min_quantiser > 0 ? s->session->min_quantiser : 1;
    const int qmax = s->session && s->session->max_quantiser > 0 && s->session->max_quantiser <= 31
                         ? s->session->max_quantiser
                         : 31;
    const int cols = s->macroblock_columns, pitch = s->macroblock_pitch, count = s->macroblock_count;
    auto at = [&](int i) { return (i % cols) + (i / cols) * pitch; };
    for (int i = 0; i < count; i++) {
        int q = (int)(((unsigned)s->macroblock_lambdas[at(i)] * 139u + 8192u) >> 14);
        q = q < qmin ? qmin : (q > qmax ? qmax : q);
        table[at(i)] = (int8_t)q;
    }
    // In coding order no quantiser rises by more than 2 over the one before
    // (DQUANT's reach), first forwards, then backwards for the falls.
    for (int i = 1; i < count; i++)
        if (table[at(i)] - table[at(i - 1)] > 2) table[at(i)] = (int8_t)(table[at(i - 1)] + 2);
    for (int i = count - 2; i >= 0; i--)
        if (table[at(i)] - table[at(i + 1)] > 2) table[at(i)] = (int8_t)(table[at(i + 1)] + 2);
    // Plain H.263 has no four-vector mode with a quantiser change: where the
    // quantiser changes, a macroblock gets the one-vector mode instead.
    if (s->codec_id != CodecIdentifier::H263Plus && s->macroblock_kinds) {
        for (int i = 1; i < count; i++) {
            uint16_t &kinds = s->macroblock_kinds[at(i)];
            if (table[at(i)] != table[at(i - 1)] && (kinds & MacroblockCandidate::FourVectors)) {
                kinds = (uint16_t)((kinds & ~MacroblockCandidate::FourVectors) | MacroblockCandidate::Inter);
            }
        }
    }
}
