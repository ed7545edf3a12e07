// Layer III: side information, main data through the bit reservoir, scale
// factors, Huffman-coded spectra and their dequantisation, joint stereo and
// the reordering of short blocks; alias reduction and the inverse transform
// are in mpeg_audio_imdct.cpp.
#include "codecs/audio/mpeg_audio_layer3.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "codecs/audio/mpeg_audio_layer3_tables.h"
#include "util/log.h"

namespace {

constexpr int32_t SAT_MAX = 0x7fffffff;

// Position bookkeeping of one granule: the reader may move from the
// reservoir into the frame's own data in the middle of it.
struct GranuleBits {
    int32_t end;   // where this reader's part of the granule ends (clipped to the reader)
    int32_t end2;  // the granule's end as part2_3_length gives it
};

bool reservoir_active(const MpegAudioDecoderState *st) { return st->frame_reader.data != nullptr; }

// Once the reservoir is used up, reading continues in the frame; the
// granule's end positions move with the reader.
void switch_to_frame(MpegAudioDecoderState *st, GranuleBits *gb) {
    if (!reservoir_active(st)) return;
    int over = bitreader_position(&st->reader) - st->reader.bit_count;
    if (over < 0) return;
    int old = bitreader_position(&st->reader);
    BitReader fr = st->frame_reader;
    bitreader_seek(&fr, (int64_t)bitreader_position(&fr) + over);
    st->reader = fr;
    st->frame_reader = BitReader{};
    int delta = bitreader_position(&st->reader) - old;
    if (gb) {
        gb->end2 += delta;
        gb->end = gb->end2 < st->reader.bit_count ? gb->end2 : st->reader.bit_count;
    }
}

inline int32_t dequant_large(int value, int exponent) {
    int idx = 4 * value + (exponent & 3);
    int e = mpeg_audio_pow43_exponent[idx] - (exponent >> 2);
    if (e > 31) return 0;
    // Far outside valid streams; a saturated value keeps the later stages in range.
    if (e < 1) return SAT_MAX;
    uint32_t m = (mpeg_audio_pow43_mantissa[idx] + (1u << (e - 1))) >> e;
    return m > (uint32_t)SAT_MAX ? SAT_MAX : (int32_t)m;
}

// A big-values coefficient of magnitude index x (15 is followed by linbits
// more), then its sign bit, taken from the window w at bit *used.
inline int32_t read_big_value(uint64_t w, int *used, int x, int exponent, int linbits) {
    int32_t v;
    if (x < 15) {
        v = mpeg_audio_dequant_table[exponent][x];
    } else {
        if (linbits) {
            x += (int)((w << *used) >> (64 - linbits));
            *used += linbits;
        }
        v = dequant_large(x, exponent);
    }
    const int32_t sign = -(int32_t)((w << *used) >> 63);
    *used += 1;
    return (v ^ sign) - sign;
}

// A big-values pair code longer than the first level's 7 bits, from the
// window w whose first-level entry is first, walked as bitreader_read_vlc
// walks three levels: its symbol, or -1 with the bits of the levels passed
// as used.
[[gnu::noinline]] int read_long_pair_code(uint64_t w, VlcEntry first, const VlcEntry *vlc, int *used) {
    int bits = 7;
    VlcEntry e = first;
    *used = 0;
    for (int depth = 1; depth < 3 && e.length < 0; ++depth) {
        *used += bits;
        bits = -e.length;
        e = vlc[(uint16_t)e.symbol + ((w << *used) >> (64 - bits))];
    }
    if (e.length < 0) return -1;
    *used += e.length;
    return e.symbol;
}

void read_side_granule(MpegAudioDecoderState *st, BitReader *br, MpegAudioGranule *g, bool *error) {
    g->part2_3_length = (int32_t)bitreader_read(br, 12);
    g->big_values = (int32_t)bitreader_read(br, 9);
    if (g->big_values > 288) {
        log_message(st->session, LogLevel::Error, "mpeg audio: big_values %d too large\n", g->big_values);
        *error = true;
        return;
    }
    g->global_gain = (int32_t)bitreader_read(br, 8);
    if ((st->mode_extension & 3) == 2) g->global_gain -= 2;
    g->scalefac_compress = (int32_t)bitreader_read(br, st->lsf ? 9 : 4);
    const int sri = st->sample_rate_index;
    if (bitreader_read1(br)) {
        g->block_type = (uint8_t)bitreader_read(br, 2);
        if (g->block_type == 0) {
            log_message(st->session, LogLevel::Error, "mpeg audio: window switching with block type 0\n");
            *error = true;
            return;
        }
        g->switch_point = (uint8_t)bitreader_read1(br);
        g->table_select[0] = (int32_t)bitreader_read(br, 5);
        g->table_select[1] = (int32_t)bitreader_read(br, 5);
        g->table_select[2] = 0;
        for (int i = 0; i < 3; i++) g->subblock_gain[i] = (int32_t)bitreader_read(br, 3);
        // Region 0 ends after three short bands (short blocks) or eight
        // long bands: 36 or 54 lines, at 8000 Hz 72 or 108. At the
        // 8000-based rates mixed blocks take the long-block rule.
        if (g->block_type == 2 && !(sri >= 6 && g->switch_point))
            g->region_size[0] = sri == 8 ? 36 : 18;
        else if (sri < 3)
            g->region_size[0] = 18;
        else
            g->region_size[0] = sri == 8 ? 54 : 27;
        g->region_size[1] = 288;
    } else {
        g->block_type = 0;
        g->switch_point = 0;
        for (int i = 0; i < 3; i++) g->table_select[i] = (int32_t)bitreader_read(br, 5);
        g->subblock_gain[0] = g->subblock_gain[1] = g->subblock_gain[2] = 0;
        int r0 = (int)bitreader_read(br, 4);
        int r1 = (int)bitreader_read(br, 3);
        g->region_size[0] = mpeg_audio_band_index_long[sri][r0 + 1] / 2;
        int j = r0 + r1 + 2;
        if (j > 22) j = 22;
        g->region_size[1] = mpeg_audio_band_index_long[sri][j] / 2;
    }
    int r0 = g->region_size[0] < g->big_values ? g->region_size[0] : g->big_values;
    int r1 = g->region_size[1] < g->big_values ? g->region_size[1] : g->big_values;
    g->region_size[0] = r0;
    g->region_size[1] = r1 - r0;
    g->region_size[2] = g->big_values - r1;

    if (g->block_type == 2) {
        if (g->switch_point) {
            g->long_end = sri < 3 ? 8 : 6;
            g->short_start = 3;
        } else {
            g->long_end = 0;
            g->short_start = 0;
        }
    } else {
        g->short_start = 13;
        g->long_end = 22;
    }
    g->preflag = st->lsf ? 0 : (int32_t)bitreader_read1(br);
    g->scalefac_scale = (uint8_t)bitreader_read1(br);
    g->count1table_select = (uint8_t)bitreader_read1(br);
}

void read_scale_factors_mpeg1(BitReader *br, MpegAudioGranule *g, const MpegAudioGranule *g0) {
    const int slen1 = mpeg_audio_slen[0][g->scalefac_compress];
    const int slen2 = mpeg_audio_slen[1][g->scalefac_compress];
    uint8_t *sf = g->scale_factors;
    int j = 0;
    if (g->block_type == 2) {
        int n = g->switch_point ? 17 : 18;
        for (int i = 0; i < n; i++) sf[j++] = slen1 ? (uint8_t)bitreader_read(br, slen1) : 0;
        for (int i = 0; i < 18; i++) sf[j++] = slen2 ? (uint8_t)bitreader_read(br, slen2) : 0;
        for (int i = 0; i < 3; i++) sf[j++] = 0;
    } else {
        for (int k = 0; k < 4; k++) {
            int n = k == 0 ? 6 : 5;
            if (g->scfsi & (8 >> k)) {
                for (int i = 0; i < n; i++, j++) sf[j] = g0->scale_factors[j];
            } else {
                int slen = k < 2 ? slen1 : slen2;
                for (int i = 0; i < n; i++) sf[j++] = slen ? (uint8_t)bitreader_read(br, slen) : 0;
            }
        }
        sf[j++] = 0;
    }
    while (j < 40) sf[j++] = 0;
}

void read_scale_factors_lsf(MpegAudioDecoderState *st, BitReader *br, MpegAudioGranule *g, int ch) {
    const int kind = g->block_type == 2 ? (g->switch_point ? 2 : 1) : 0;
    int sf = g->scalefac_compress;
    int widths[4];
    int table;
    if (ch == 1 && (st->mode_extension & 1)) {
        sf >>= 1;
        if (sf < 180) {
            widths[0] = sf / 36;
            widths[1] = (sf % 36) / 6;
            widths[2] = sf % 6;
            widths[3] = 0;
            table = 3;
        } else if (sf < 244) {
            sf -= 180;
            widths[0] = sf >> 4;
            widths[1] = (sf >> 2) & 3;
            widths[2] = sf & 3;
            widths[3] = 0;
            table = 4;
        } else {
            sf -= 244;
            widths[0] = sf / 3;
            widths[1] = sf % 3;
            widths[2] = 0;
            widths[3] = 0;
            table = 5;
        }
    } else {
        if (sf < 400) {
            widths[0] = sf / 80;
            widths[1] = (sf / 16) % 5;
            widths[2] = (sf >> 2) & 3;
            widths[3] = sf & 3;
            table = 0;
        } else if (sf < 500) {
            sf -= 400;
            widths[0] = sf / 20;
            widths[1] = (sf >> 2) % 5;
            widths[2] = sf & 3;
            widths[3] = 0;
            table = 1;
        } else {
            sf -= 500;
            widths[0] = sf / 3;
            widths[1] = sf % 3;
            widths[2] = 0;
            widths[3] = 0;
            table = 2;
            g->preflag = 1;
        }
    }
    int j = 0;
    for (int k = 0; k < 4; k++) {
        int n = mpeg_audio_lsf_band_counts[table][kind][k];
        // Widths of 5 bits and more come only from damaged side information;
        // they still read at most what a scale factor can hold.
        for (int i = 0; i < n && j < 40; i++)
            g->scale_factors[j++] = widths[k] ? (uint8_t)bitreader_read(br, widths[k]) : 0;
    }
    while (j < 40) g->scale_factors[j++] = 0;
}

// Lines the exponent fill may write past the 576th.
constexpr int EXPONENT_SLACK = 7;

// Exponents repeat over whole bands: eight lines per store, the last store
// running up to seven lines past the band (bands are filled in order, so the
// next band overwrites them; after the last, the slack takes them).
inline void fill_exponents(int16_t *p, int n, int v) {
    typedef int16_t Eight [[gnu::vector_size(16), gnu::aligned(2), gnu::may_alias]];
    const Eight v8 = {(int16_t)v, (int16_t)v, (int16_t)v, (int16_t)v, (int16_t)v, (int16_t)v, (int16_t)v, (int16_t)v};
    for (int j = 0; j < n; j += 8) *reinterpret_cast<Eight *>(p + j) = v8;
}

void compute_exponents(const MpegAudioDecoderState *st, const MpegAudioGranule *g, int16_t *exponents) {
    const int sri = st->sample_rate_index;
    const int gain = g->global_gain - 210;
    const int shift = g->scalefac_scale + 1;
    int pos = 0;
    for (int i = 0; i < g->long_end; i++) {
        int v = gain + 400 - ((g->scale_factors[i] + mpeg_audio_pretab[g->preflag][i]) << shift);
        if (v < 0) v = 0;
        if (v > 511) v = 511;
        const int len = mpeg_audio_band_size_long[sri][i];
        fill_exponents(exponents + pos, len, v);
        pos += len;
    }
    int k = g->long_end;
    for (int i = g->short_start; i < 13; i++) {
        const int len = mpeg_audio_band_size_short[sri][i];
        for (int l = 0; l < 3; l++) {
            int v = gain - (g->subblock_gain[l] << 3) + 400 - (g->scale_factors[k++] << shift);
            if (v < 0) v = 0;
            if (v > 511) v = 511;
            fill_exponents(exponents + pos, len, v);
            pos += len;
        }
    }
    if (pos < 576) fill_exponents(exponents + pos, 576 - pos, 0);
}

// Huffman data of one granule and channel; the reader stands after the
// scale factors, gb holds the granule's end positions. The reader is worked
// in a local copy: stores to the coefficients could otherwise alias its
// fields and force it through memory at every read.
void read_spectrum(MpegAudioDecoderState *st, MpegAudioGranule *g, const int16_t *exponents, GranuleBits *gb) {
    int32_t *coefficients = g->spectrum;
    BitReader br = st->reader;
    int end = gb->end;
    // Crossing from the reservoir into the frame moves the reader and the ends.
    auto cross = [&] {
        st->reader = br;
        switch_to_frame(st, gb);
        br = st->reader;
        end = gb->end;
    };
    int s = 0;
    for (int r = 0; r < 3; r++) {
        int n = g->region_size[r];
        if (n <= 0) continue;
        const int slot = mpeg_audio_huffman_select[g->table_select[r]][0];
        const int linbits = mpeg_audio_huffman_select[g->table_select[r]][1];
        if (slot == 0) {
            std::memset(coefficients + s, 0, sizeof(int32_t) * 2 * (size_t)n);
            s += 2 * n;
            continue;
        }
        const VlcEntry *vlc = mpeg_audio_huffman_vlcs[slot].entries;
        for (; n > 0; n--) {
            if (bitreader_position(&br) >= end) {
                cross();
                if (bitreader_position(&br) >= end) break;
            }
            // The code (at most 19 bits), both escapes and both signs
            // (2 * (13 + 1) bits) fit one window.
            const uint64_t w = bitreader_window(&br, 47);
            const VlcEntry first = vlc[w >> (64 - 7)];
            int used, sym;
            if (__builtin_expect(first.length >= 0, 1)) {
                used = first.length;
                sym = first.symbol;
            } else {
                sym = read_long_pair_code(w, first, vlc, &used);
            }
            if (sym <= 0) {
                bitreader_consume(&br, used);
                coefficients[s] = coefficients[s + 1] = 0;
                s += 2;
                continue;
            }
            const int e = exponents[s];
            if (sym & 16) {
                coefficients[s] = read_big_value(w, &used, sym >> 5, e, linbits);
                coefficients[s + 1] = read_big_value(w, &used, sym & 15, e, linbits);
            } else {
                const int y = sym & 15;
                coefficients[s + (y != 0)] = read_big_value(w, &used, (sym >> 5) + y, e, linbits);
                coefficients[s + (y == 0)] = 0;
            }
            bitreader_consume(&br, used);
            s += 2;
        }
    }

    // Quadruples: the code (at most 6 bits) and its up to four sign bits
    // come from one lookup, the lines set without a branch.
    const MpegAudioQuadLookup &quad = mpeg_audio_quad_lookups[g->count1table_select];
    int last_pos = -1;
    while (s <= 572) {
        int pos = bitreader_position(&br);
        if (pos >= end) {
            if (pos > gb->end2 && last_pos >= 0) {
                // The last quadruple ran over the granule: some encoders
                // count part2_3_length short. Go back and drop it.
                log_message(st->session, LogLevel::Info, "mpeg audio: overread %d, ends %d %d\n", last_pos - pos,
                            end - pos, gb->end2 - pos);
                bitreader_seek(&br, last_pos);
                s -= 4;
                if (st->error_resilience >= 2) s = 0;
                break;
            }
            cross();
            pos = bitreader_position(&br);
            if (pos >= end) break;
        }
        last_pos = pos;
        const unsigned index =
            (unsigned)(bitreader_window(&br, MPEG_AUDIO_QUAD_LOOKUP_BITS) >> (64 - MPEG_AUDIO_QUAD_LOOKUP_BITS));
        const int8_t *factors = quad.factors[index];
        // All four read before any store: the stores could otherwise alias
        // the tables and force them to be read again.
        const int32_t c0 = mpeg_audio_dequant_one[exponents[s]] * factors[0];
        const int32_t c1 = mpeg_audio_dequant_one[exponents[s + 1]] * factors[1];
        const int32_t c2 = mpeg_audio_dequant_one[exponents[s + 2]] * factors[2];
        const int32_t c3 = mpeg_audio_dequant_one[exponents[s + 3]] * factors[3];
        coefficients[s] = c0;
        coefficients[s + 1] = c1;
        coefficients[s + 2] = c2;
        coefficients[s + 3] = c3;
        bitreader_consume(&br, quad.lengths[index]);
        s += 4;
    }
    st->reader = br;

    int left = gb->end2 - bitreader_position(&st->reader);
    if (left < 0) {
        log_message(st->session, LogLevel::Error, "mpeg audio: granule overran by %d bits\n", -left);
        s = 0;
    } else if (left > 0 && st->error_resilience >= 3) {
        log_message(st->session, LogLevel::Error, "mpeg audio: %d bits left in granule\n", left);
        s = 0;
    }
    if (s < 0) s = 0;
    std::memset(coefficients + s, 0, sizeof(int32_t) * (size_t)(576 - s));
    g->zero_from = s;
    if (gb->end2 >= 0) bitreader_seek(&st->reader, gb->end2);
    switch_to_frame(st, nullptr);
}

inline int32_t mul64(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * b) >> 23); }
inline int32_t wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
inline int32_t wrap_sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }

constexpr int32_t ISQRT2 = 0x5a827a;

inline void ms_band(int32_t *a, int32_t *b, int len) {
    for (int j = 0; j < len; j++) {
        int32_t x = a[j], y = b[j];
        a[j] = mul64(wrap_add(x, y), ISQRT2);
        b[j] = mul64(wrap_sub(x, y), ISQRT2);
    }
}

inline void intensity_band(int32_t *a, int32_t *b, int len, int32_t v1, int32_t v2) {
    for (int j = 0; j < len; j++) {
        int32_t x = a[j];
        a[j] = mul64(x, v1);
        b[j] = mul64(x, v2);
    }
}

void compute_stereo(MpegAudioDecoderState *st, MpegAudioGranule *g0, MpegAudioGranule *g1) {
    const int sri = st->sample_rate_index;
    const bool ms = st->mode_extension & 2;
    if (st->mode_extension & 1) {
        // Position 7 marks a band without intensity at every rate (at the
        // low rates too, where positions 8-15 are valid).
        const int32_t(*tab)[16];
        int sf_max;
        if (!st->lsf) {
            tab = mpeg_audio_intensity_table;
            sf_max = 7;
        } else {
            tab = mpeg_audio_intensity_table_lsf[g1->scalefac_compress & 1];
            sf_max = 16;
        }
        int32_t *t0 = g0->spectrum + 576;
        int32_t *t1 = g1->spectrum + 576;
        bool found_short[3] = {false, false, false};
        int k = (13 - g1->short_start) * 3 + g1->long_end - 3;
        for (int i = 12; i >= g1->short_start; i--) {
            if (i != 11) k -= 3;
            const int len = mpeg_audio_band_size_short[sri][i];
            for (int l = 2; l >= 0; l--) {
                t0 -= len;
                t1 -= len;
                bool stereo_band = found_short[l];
                if (!stereo_band) {
                    for (int j = 0; j < len; j++)
                        if (t1[j]) {
                            found_short[l] = true;
                            break;
                        }
                    stereo_band = found_short[l];
                }
                int sf = (k + l >= 0 && k + l < 40) ? g1->scale_factors[k + l] : sf_max;
                if (!stereo_band && sf < sf_max && sf != 7)
                    intensity_band(t0, t1, len, tab[0][sf], tab[1][sf]);
                else if (ms)
                    ms_band(t0, t1, len);
            }
        }
        bool found = found_short[0] || found_short[1] || found_short[2];
        for (int i = g1->long_end - 1; i >= 0; i--) {
            const int len = mpeg_audio_band_size_long[sri][i];
            t0 -= len;
            t1 -= len;
            if (!found)
                for (int j = 0; j < len; j++)
                    if (t1[j]) {
                        found = true;
                        break;
                    }
            int sf = g1->scale_factors[i == 21 ? 20 : i];
            if (!found && sf < sf_max && sf != 7)
                intensity_band(t0, t1, len, tab[0][sf], tab[1][sf]);
            else if (ms)
                ms_band(t0, t1, len);
        }
    } else if (ms) {
        int32_t *a = g0->spectrum, *b = g1->spectrum;
        for (int i = 0; i < 576; i++) {
            int32_t x = a[i], y = b[i];
            a[i] = wrap_add(x, y);
            b[i] = wrap_sub(x, y);
        }
    }
}

void reorder_short(const MpegAudioDecoderState *st, MpegAudioGranule *g) {
    if (g->block_type != 2) return;
    // Lines move up within their bands.
    g->zero_from = 576;
    const int sri = st->sample_rate_index;
    int pos = g->switch_point ? (sri == 8 ? 72 : 36) : 0;
    int32_t tmp[576];
    for (int i = g->short_start; i < 13; i++) {
        const int w = mpeg_audio_band_size_short[sri][i];
        if (pos + 3 * w > 576) break;
        int32_t *p = g->spectrum + pos;
        for (int j = 0; j < w; j++) {
            tmp[3 * j] = p[j];
            tmp[3 * j + 1] = p[w + j];
            tmp[3 * j + 2] = p[2 * w + j];
        }
        std::memcpy(p, tmp, sizeof(int32_t) * 3 * (size_t)w);
        pos += 3 * w;
    }
}

// Every stream bit pattern of the lookup's width, decoded as the code table
// reads it: a code of at most the table's first-level width, then one sign
// bit per non-zero line (first line first).
void build_quad_lookup(const VlcTable &table, MpegAudioQuadLookup *lookup) {
    constexpr int bits = MPEG_AUDIO_QUAD_LOOKUP_BITS;
    for (unsigned index = 0; index < (1u << bits); index++) {
        int8_t *factors = lookup->factors[index];
        factors[0] = factors[1] = factors[2] = factors[3] = 0;
        lookup->lengths[index] = 0;
        if (!table.entries || table.index_bits > bits) continue;
        const VlcEntry q = table.entries[index >> (bits - table.index_bits)];
        if (q.length <= 0) continue;
        int used = q.length;
        const int code = q.symbol > 0 ? q.symbol : 0;
        for (int line = 0; line < 4; line++) {
            if (!((code >> (3 - line)) & 1)) continue;
            const bool negative = used < bits && ((index >> (bits - 1 - used)) & 1);
            factors[line] = negative ? -1 : 1;
            used++;
        }
        if (used > bits) {
            // Signs past the lookup's width: no table of the format has such
            // codes, so this is never reached.
            factors[0] = factors[1] = factors[2] = factors[3] = 0;
            used = 0;
        }
        lookup->lengths[index] = (uint8_t)used;
    }
}

}  // namespace

int mpeg_audio_decode_layer3(MpegAudioDecoderState *st) {
    BitReader *br = &st->reader;
    const int nch = st->channels;
    MpegAudioGranule granules[2][2];
    int main_data_begin, granule_count;
    // Only the side information is cleared: every granule in use gets all
    // its spectrum written (decoded, or zeros when its data are missing).
    for (auto &pair : granules)
        for (MpegAudioGranule &g : pair) std::memset(&g, 0, offsetof(MpegAudioGranule, spectrum));

    if (st->lsf) {
        main_data_begin = (int)bitreader_read(br, 8);
        bitreader_skip(br, nch == 2 ? 2 : 1);
        granule_count = 1;
    } else {
        main_data_begin = (int)bitreader_read(br, 9);
        bitreader_skip(br, nch == 2 ? 3 : 5);
        granule_count = 2;
        for (int ch = 0; ch < nch; ch++) granules[ch][1].scfsi = (uint8_t)bitreader_read(br, 4);
    }
    bool error = false;
    for (int gr = 0; gr < granule_count; gr++)
        for (int ch = 0; ch < nch; ch++) {
            read_side_granule(st, br, &granules[ch][gr], &error);
            if (error) return -1;
        }

    // Deficit: bits of main data that lie before the reservoir we hold.
    int deficit = 0;
    // Main data that began before the first frame since the start or a
    // flush (a seek, a stream read from its middle) are not missing from a
    // damaged stream: their granules are lost without an error.
    bool before_start = false;
    if (!st->adu_mode) {
        bitreader_align(br);
        const uint8_t *cur = bitreader_byte_pointer(br);
        int avail = bitreader_bits_left(br) > 0 ? bitreader_bits_left(br) >> 3 : 0;
        int n = avail < MPEG_AUDIO_RESERVOIR_LOOKAHEAD ? avail : MPEG_AUDIO_RESERVOIR_LOOKAHEAD;
        uint8_t *dst = st->reservoir + st->reservoir_size;
        if (n > 0) std::memcpy(dst, cur, (size_t)n);
        std::memset(dst + n, 0, (size_t)(MPEG_AUDIO_RESERVOIR_LOOKAHEAD - n));

        st->frame_reader = *br;
        bitreader_init_bits(br, st->reservoir, (int64_t)st->reservoir_size * 8);
        // The look-ahead copy lets a code that straddles the reservoir's end
        // be read in one go; positions past bit_count switch to the frame.
        br->data = st->reservoir;
        br->data_end = st->reservoir + st->reservoir_size + MPEG_AUDIO_RESERVOIR_LOOKAHEAD;
        before_start = main_data_begin > st->main_data_seen;
        st->main_data_seen = st->main_data_seen + avail < MPEG_AUDIO_RESERVOIR_MAX * 2
                                 ? st->main_data_seen + avail
                                 : MPEG_AUDIO_RESERVOIR_MAX * 2;
        int start = (st->reservoir_size - main_data_begin) * 8;
        if (start < 0)
            deficit = -start;
        else
            bitreader_seek(br, start);
        if (deficit == 0) switch_to_frame(st, nullptr);
    }

    int16_t exponents[576 + EXPONENT_SLACK];
    for (int gr = 0; gr < granule_count; gr++) {
        for (int ch = 0; ch < nch; ch++) {
            MpegAudioGranule *g = &granules[ch][gr];
            if (deficit > 0) {
                log_message(st->session, before_start ? LogLevel::Debug : LogLevel::Error,
                            "mpeg audio: main data of granule %d begin before the reservoir\n", gr);
                std::memset(g->spectrum, 0, sizeof(g->spectrum));
                std::memset(g->scale_factors, 0, sizeof(g->scale_factors));
                deficit -= g->part2_3_length;
                if (deficit < 0) {
                    bitreader_seek(&st->reader, -deficit);
                    deficit = 0;
                    switch_to_frame(st, nullptr);
                }
                continue;
            }
            GranuleBits gb;
            const int start = bitreader_position(&st->reader);
            gb.end2 = start + g->part2_3_length;
            gb.end = gb.end2 < st->reader.bit_count ? gb.end2 : st->reader.bit_count;
            if (st->lsf)
                read_scale_factors_lsf(st, &st->reader, g, ch);
            else
                read_scale_factors_mpeg1(&st->reader, g, &granules[ch][0]);
            compute_exponents(st, g, exponents);
            read_spectrum(st, g, exponents, &gb);
        }
        if (nch == 2) {
            compute_stereo(st, &granules[0][gr], &granules[1][gr]);
            // Either channel's lines may now reach as far as the other's.
            int &a = granules[0][gr].zero_from, &b = granules[1][gr].zero_from;
            a = b = a > b ? a : b;
        }
        for (int ch = 0; ch < nch; ch++) {
            MpegAudioGranule *g = &granules[ch][gr];
            reorder_short(st, g);
            st->antialias(st, g);
            mpeg_audio_layer3_imdct(st, g, ch, gr);
        }
    }
    return 18 * granule_count;
}

void mpeg_audio_layer3_tables_init() {
    static uint8_t lengths[512];
    static uint16_t codes[512];
    for (int slot = 1; slot < 16; slot++) {
        const MpegAudioHuffmanCodes &h = mpeg_audio_huffman_codes[slot];
        std::memset(lengths, 0, sizeof(lengths));
        std::memset(codes, 0, sizeof(codes));
        int j = 0;
        for (int x = 0; x < h.xsize; x++)
            for (int y = 0; y < h.xsize; y++, j++) {
                int sym = (x << 5) | y | ((x && y) ? 16 : 0);
                lengths[sym] = h.bits[j];
                codes[sym] = h.codes[j];
            }
        if (vlc_table_build(&mpeg_audio_huffman_vlcs[slot], 7, 512, lengths, 1, 1, codes, 2, 2, nullptr, 0, 0,
                            VlcFlag::Static) != 0)
            log_message(nullptr, LogLevel::Error, "mpeg audio: code table %d not built\n", slot);
    }
    for (int i = 0; i < 2; i++)
        if (vlc_table_build(&mpeg_audio_quad_vlcs[i], i == 0 ? 7 : 4, 16, mpeg_audio_quad_bits[i], 1, 1,
                            mpeg_audio_quad_codes[i], 1, 1, nullptr, 0, 0, VlcFlag::Static) != 0)
            log_message(nullptr, LogLevel::Error, "mpeg audio: quad table %d not built\n", i);
    for (int i = 0; i < 2; i++) build_quad_lookup(mpeg_audio_quad_vlcs[i], &mpeg_audio_quad_lookups[i]);

    for (int s = 0; s < 9; s++) {
        int k = 0;
        for (int i = 0; i < 22; i++) {
            mpeg_audio_band_index_long[s][i] = (uint16_t)k;
            k += mpeg_audio_band_size_long[s][i];
        }
        mpeg_audio_band_index_long[s][22] = (uint16_t)k;
    }

    mpeg_audio_pow43_mantissa[0] = 0;
    mpeg_audio_pow43_exponent[0] = 127;
    // The same power and scale for the four entries of a value, computed once
    // (start-up time counts in a short conversion).
    double quarter_scales[4];
    for (int q = 0; q < 4; q++) quarter_scales[q] = std::exp2(q / 4.0);
    double power = 0.0;
    for (int i = 1; i < MPEG_AUDIO_POW43_SIZE; i++) {
        if ((i & 3) == 0 || i == 1) power = std::pow((double)(i >> 2), 4.0 / 3.0);
        double f = power * quarter_scales[i & 3];
        int e;
        double fm = std::frexp(f, &e);
        if (f == 0.0) {
            mpeg_audio_pow43_mantissa[i] = 0;
            mpeg_audio_pow43_exponent[i] = 127;
            continue;
        }
        mpeg_audio_pow43_mantissa[i] = (uint32_t)(fm * 2147483648.0 + 0.5);
        mpeg_audio_pow43_exponent[i] = (int8_t)(103 - e);
    }
    // Entries beyond the 32-bit range (gains no valid stream carries) saturate.
    double powers[16];
    for (int v = 0; v < 16; v++) powers[v] = std::pow((double)v, 4.0 / 3.0);
    for (int e = 0; e < 512; e++) {
        const double scale = std::exp2((e - 400) / 4.0 + 28);
        for (int v = 0; v < 16; v++) {
            double d = powers[v] * scale;
            double r = std::nearbyint(d);
            mpeg_audio_dequant_table[e][v] = r >= 2147483647.0 ? SAT_MAX : (int32_t)r;
        }
        mpeg_audio_dequant_one[e] = mpeg_audio_dequant_table[e][1];
    }

    for (int i = 0; i < 16; i++) mpeg_audio_intensity_table[0][i] = mpeg_audio_intensity_table[1][i] = 0;
    for (int i = 0; i <= 6; i++) {
        int32_t v;
        if (i == 0)
            v = 0;
        else if (i == 6)
            v = 1 << 23;
        else {
            float t = std::tan((float)i * (float)M_PI / 12.0f);
            v = (int32_t)std::llround(t / (1.0f + t) * 8388608.0);
        }
        mpeg_audio_intensity_table[0][i] = v;
        mpeg_audio_intensity_table[1][6 - i] = v;
    }
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 16; i++) {
            int e = (j + 1) * ((i + 1) >> 1);
            mpeg_audio_intensity_table_lsf[j][(i & 1) ^ 1][i] = (int32_t)std::llround(std::exp2(-e / 4.0) * 8388608.0);
            mpeg_audio_intensity_table_lsf[j][i & 1][i] = 1 << 23;
        }

    mpeg_audio_imdct_tables_init();
}
