/*
 * Turns picture specs and macroblock values into H.263 bits. Calls append to one buffer through a
 * shared bit writer, so the caller must make them in the order of the syntax. Variable-length
 * codes come from the codec's own tables, while the headers are spelled out here. finish() returns
 * the bytes so far without ending the stream.
 */
#include "h263_stream_helpers.h"

#include <cstdlib>

#include "codecs/blockvideo/h263_tables.h"

namespace {
// Indexed by source format. Entry 0 only fills the place, and 6 (custom) lies past the end.
const int SIZES[6][2] = {{0, 0}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
}

int h263_format_width(int format) { return SIZES[format][0]; }
int h263_format_height(int format) { return SIZES[format][1]; }

H263StreamWriter::H263StreamWriter() : buffer_(1 << 20) {
    bitwriter_init(&w_, buffer_.data(), (int64_t)buffer_.size());
}

void H263StreamWriter::picture_header(const H263PictureSpec &p) {
    align();
    bits(22, 0x20);
    bits(8, (uint32_t)(p.temporal_reference & 255));
    bits(1, 1);
    bits(1, 0);
    bits(3, 0);
    if (!p.plus) {
        bits(3, (uint32_t)p.format);
        bits(1, p.inter);
        bits(1, p.umv);
        bits(1, 0);  // SAC
        bits(1, p.advanced_prediction);
        bits(1, p.pb_frame);
        bits(5, (uint32_t)p.quantiser);
        bits(1, 0);  // CPM
        if (p.pb_frame) {
            bits(3, (uint32_t)p.trb);
            bits(2, (uint32_t)p.dbquant);
        }
        bits(1, 0);  // PEI
        return;
    }
    bits(3, 7);
    bits(3, p.options ? 1 : 0);
    if (p.options) {
        bits(3, (uint32_t)p.format);
        bits(1, p.custom_clock);
        bits(1, p.umv);
        bits(1, 0);
        bits(1, p.advanced_prediction);
        bits(1, p.advanced_intra);
        bits(1, p.deblocking);
        bits(1, p.slices);
        bits(1, 0);  // RPS
        bits(1, 0);  // ISD
        bits(1, p.alternative_inter_vlc);
        bits(1, p.modified_quantiser);
        bits(4, 8);
    }
    bits(3, p.pb_frame ? 2 : p.inter ? 1 : 0);
    bits(1, 0);
    bits(1, 0);
    bits(1, p.rounding);
    bits(3, 1);
    bits(1, 0);  // CPM
    if (p.options) {
        if (p.format == 6) {
            bits(4, 2);  // PAR 12:11
            // Width is sent in units of 4 less one, height in units of 4: 200x120 gives 49 and 30.
            bits(9, (uint32_t)(p.width / 4 - 1));
            bits(1, 1);
            bits(9, (uint32_t)(p.height / 4));
        }
        if (p.custom_clock) {
            bits(1, 0);
            bits(7, (uint32_t)p.clock_divisor);
        }
    }
    // Not tied to options: ETR follows whenever a custom clock is in force, so a spec without
    // options must repeat the custom_clock of the header before it.
    if (p.custom_clock) bits(2, 0);  // ETR
    if (p.options) {
        if (p.umv) {
            if (p.uui_unlimited)
                bits(2, 1);
            else
                bits(1, 1);
        }
        if (p.slices) bits(2, 0);
    }
    bits(5, (uint32_t)p.quantiser);
    if (p.pb_frame) {
        bits(p.custom_clock ? 5 : 3, (uint32_t)p.trb);
        bits(2, (uint32_t)p.dbquant);
    }
    bits(1, 0);  // PEI
}

// gn must not be 0, since the 17-bit code and five zeros would form the 22-bit picture start code.
void H263StreamWriter::gob_header(int gn, int quantiser) {
    align();
    bits(17, 1);
    bits(5, (uint32_t)gn);
    bits(2, 0);
    bits(5, (uint32_t)quantiser);
}

void H263StreamWriter::slice_header(int mba, int quantiser, int macroblocks) {
    static const int max_address[6] = {47, 98, 395, 1583, 6335, 9215};
    static const int length[6] = {6, 7, 9, 11, 13, 14};
    // The address field is sized by the picture's last address: 99 macroblocks give 98, so 7 bits;
    // 396 give 395, so 9.
    int n = 14;
    for (int i = 0; i < 6; ++i)
        if (macroblocks - 1 <= max_address[i]) {
            n = length[i];
            break;
        }
    align();
    bits(17, 1);
    bits(1, 1);
    bits(n, (uint32_t)mba);
    if (macroblocks > 1584) bits(1, 1);
    bits(5, (uint32_t)quantiser);
    bits(1, 1);
    bits(2, 0);
}

void H263StreamWriter::intra_mcbpc(bool dquant, int cbpc) {
    // Modes 3 and 4 are intra without and with DQUANT. The DQUANT bits themselves are left to a
    // later dquant() call.
    const H263Code c = h263_intra_mcbpc_codes[((dquant ? 4 : 3) << 2) | cbpc];
    bits(c.length, c.code);
}

void H263StreamWriter::inter_mcbpc(int mode, int cbpc) {
    const H263Code c = h263_inter_mcbpc_codes[(mode << 2) | cbpc];
    bits(c.length, c.code);
}

void H263StreamWriter::cbpy(int pattern, bool intra) {
    // Inter macroblocks use the complement: pattern 12 takes entry 3.
    const H263Code c = h263_cbpy_codes[intra ? pattern : 15 - pattern];
    bits(c.length, c.code);
}

// Wraps once, so v must lie in -96..96; 40 becomes -24, sent as magnitude 24 and sign 1.
void H263StreamWriter::mvd(int v) {
    // Table 14 pairs v with v -/+ 64; codes the magnitude of the member in -32..32.
    if (v > 32) v -= 64;
    if (v < -32) v += 64;
    const int m = std::abs(v);
    bits(h263_mvd_codes[m].length, h263_mvd_codes[m].code);
    if (m) bits(1, v < 0);
}

// 5, binary 101, becomes 0, 01, 11, then sign 0 and a closing 0. Zero must return early, as
// __builtin_clz is undefined for it.
void H263StreamWriter::umv_mvd(int v) {
    if (v == 0) {
        bits(1, 1);
        return;
    }
    const int m = std::abs(v);
    int top = 31 - __builtin_clz((unsigned)m);
    bits(1, 0);
    // The magnitude's bits below its leading 1, each followed by a continuation bit, the sign last.
    for (int b = top - 1; b >= 0; --b) {
        bits(1, (m >> b) & 1);
        bits(1, 1);
    }
    bits(1, v < 0);
    bits(1, 0);
}

void H263StreamWriter::intra_mode(int mode) {
    const H263Code c = h263_intra_mode_codes[mode];
    bits(c.length, c.code);
}

// The tables hold the codes for last = 0 first, then those for last = 1, with the escape at
// H263_TCOEF_COUNT. They store magnitudes, so a match adds a sign bit, while the escape carries
// the level in two's complement: -3 is sent as 253. Level -128 would give 0x80, the mark of an
// extended level.
void H263StreamWriter::coefficient(bool last, int run, int level, bool aic) {
    const uint16_t(*codes)[2] = aic ? h263_intra_aic_codes : h263_tcoef_codes;
    const uint8_t *runs = aic ? h263_intra_aic_runs : h263_tcoef_runs;
    const uint8_t *levels = aic ? h263_intra_aic_levels : h263_tcoef_levels;
    const int begin = last ? H263_TCOEF_LAST_START : 0, end = last ? H263_TCOEF_COUNT : H263_TCOEF_LAST_START;
    for (int i = begin; i < end; ++i) {
        if (runs[i] == run && levels[i] == std::abs(level)) {
            bits(codes[i][1], codes[i][0]);
            bits(1, level < 0);
            return;
        }
    }
    bits(codes[H263_TCOEF_COUNT][1], codes[H263_TCOEF_COUNT][0]);
    bits(1, last);
    bits(6, (uint32_t)run);
    bits(8, (uint32_t)(level & 255));
}

void H263StreamWriter::extended_coefficient(bool last, int run, int level) {
    bits(h263_tcoef_codes[H263_TCOEF_COUNT][1], h263_tcoef_codes[H263_TCOEF_COUNT][0]);
    bits(1, last);
    bits(6, (uint32_t)run);
    bits(8, 0x80);
    // The low 5 bits go before the high 6: 300 is sent as 12, then 9. Together they hold
    // -1024..1023.
    bits(5, (uint32_t)(level & 31));
    bits(6, (uint32_t)((level >> 5) & 63));
}

std::vector<uint8_t> H263StreamWriter::finish() {
    // Flushing a copy leaves w_ in mid-byte, so writing can go on and finish() can be called
    // again.
    BitWriter copy = w_;
    bitwriter_flush(&copy);
    std::vector<uint8_t> out(buffer_.begin(), buffer_.begin() + (copy.write_pointer - copy.start));
    return out;
}
