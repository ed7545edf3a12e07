// One CAVLC residual block (coeff_token, trailing-one signs, levels,
// total_zeros, run_before), inlined into the macroblock parser.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codecs/h264/h264_cavlc_tables.h"
#include "codecs/h264/h264_decoder_state.h"
#include "util/log.h"

// Block numbers beyond the 24 4x4 blocks.
inline constexpr int H264_LUMA_DC_BLOCK = 25;
inline constexpr int H264_CHROMA_DC_BLOCK = 26;

// Where a failing block is reported: the log context and the macroblock.
struct H264ResidualSite {
    const void *log_context;
    int x, y;
};

[[gnu::cold, gnu::noinline]] inline int h264_cavlc_residual_fail(const H264ResidualSite &site, const char *what,
                                                                 int value) {
    log_message(site.log_context, LogLevel::Error, "CAVLC residual at macroblock %d %d: %s (%d)\n", site.x, site.y,
                what, value);
    return -1;
}

// nC of block position pos: the mean of the left and top counts, one count
// alone when the other neighbour is unavailable (64), 0 when both are.
inline int predict_h264_non_zero_count(const uint8_t *non_zero_cache, int pos) {
    int s = non_zero_cache[pos - 1] + non_zero_cache[pos - 8];
    return s < 64 ? (s + 1) >> 1 : s & 31;
}

// The coeff_token class of nC (0-1, 2-3, 4-7, 8 and up) straight from the
// sum of the two neighbours' counts (0..16 each, 64 when unavailable) that
// predict_h264_non_zero_count takes nC from; any two bytes index it.
inline constexpr auto h264_coeff_token_class_of_sum = [] {
    struct Classes {
        uint8_t of[511];
        constexpr uint8_t operator[](int s) const { return of[s]; }
    } t{};
    for (int s = 0; s < 511; ++s) {
        const int nc = s < 64 ? (s + 1) >> 1 : s & 31;
        t.of[s] = (uint8_t)((nc >= 2) + (nc >= 4) + (nc >= 8));
    }
    return t;
}();

// Reads block n into block[] (zeroed by the caller) at scan[k] for the k-th
// coded coefficient, scaled by scale[position] unless scale is null (DC
// blocks). max_coefficients is 16, 15 (AC only) or 4 (chroma DC); the
// count goes to non_zero_cache at the block's position for n < 25.
// Result 0, or -1 after logging. Every stored index stays inside the scan's
// max_coefficients entries, whatever the stream says.
// The parser calls the form for the block kind it knows: ChromaDc when n is
// H264_CHROMA_DC_BLOCK, Scaled when scale is not null.
// Always inlined: a reader the caller keeps in a local then stays in
// registers, which the count-cache stores would otherwise force to memory.
template <bool ChromaDc, bool Scaled>
[[gnu::always_inline]] inline int h264_cavlc_residual_block_of(BitReader *r, uint8_t *non_zero_cache, int16_t *block, int n,
                                        const uint8_t *scan, const uint32_t *scale, int max_coefficients,
                                        const H264ResidualSite &site) {
    const H264CavlcTables &t = h264_cavlc_tables;
    int token;
    if (ChromaDc) {
        token = bitreader_read_vlc<1>(r, t.chroma_dc_coeff_token.entries, H264_CHROMA_DC_COEFF_TOKEN_VLC_BITS);
    } else {
        int pos = h264_block_cache_position[n < 24 ? n : 0];
        const int sum = non_zero_cache[pos - 1] + non_zero_cache[pos - 8];
        token = bitreader_read_vlc<2>(r, h264_coeff_token_entries[h264_coeff_token_class_of_sum[sum]],
                                      H264_COEFF_TOKEN_VLC_BITS);
        if (n < 24) non_zero_cache[pos] = (uint8_t)(token >= 0 ? token >> 2 : 0);
    }
    if (__builtin_expect(token < 0, 0)) return h264_cavlc_residual_fail(site, "invalid coeff_token", n);
    int total = token >> 2;
    if (total == 0) return 0;
    if (__builtin_expect(total > max_coefficients, 0))
        return h264_cavlc_residual_fail(site, "too many coefficients", total);
    int trailing = token & 3;

    int level[16];
    {
        // All three from the next bits, whatever the count: the levels
        // below overwrite what is not a trailing one, and no loop of an
        // unforeseeable length is left.
        const uint32_t signs = bitreader_peek(r, 3);
        level[0] = 1 - (int)((signs >> 1) & 2);
        level[1] = 1 - (int)(signs & 2);
        level[2] = 1 - 2 * (int)(signs & 1);
        bitreader_consume(r, trailing);
    }
    int suffix_length = total > 10 && trailing < 3;
    for (int i = trailing; i < total; ++i) {
        uint64_t w = bitreader_window(r, 32);
        uint32_t top = (uint32_t)(w >> 32);
        int prefix = top ? __builtin_clz(top) : 32;
        int level_code;
        if (prefix < 14) {
            // Prefix, its 1 and the suffix (at most 20 bits) in one look.
            level_code = prefix << suffix_length;
            if (suffix_length) level_code += (int)((w << (prefix + 1)) >> (64 - suffix_length));
            bitreader_consume(r, prefix + 1 + suffix_length);
        } else if (prefix == 14) {
            bitreader_consume(r, 15);
            level_code = suffix_length ? (14 << suffix_length) + (int)bitreader_read(r, suffix_length)
                                       : 14 + (int)bitreader_read(r, 4);
        } else {
            // Escapes of up to 16 suffix bits: enough for every 16-bit
            // coefficient; longer prefixes are damage.
            if (prefix > 19) {
                return h264_cavlc_residual_fail(site, "level prefix too large", prefix);
            }
            bitreader_consume(r, prefix + 1);
            level_code = (15 << suffix_length) + (int)bitreader_read(r, prefix - 3);
            if (suffix_length == 0) level_code += 15;
            if (prefix >= 16) level_code += (1 << (prefix - 3)) - 4096;
        }
        if (i == trailing && trailing < 3) level_code += 2;
        if (suffix_length == 0) suffix_length = 1;
        if (level_code >= (3 << suffix_length) && suffix_length < 6) ++suffix_length;
        int magnitude = (level_code + 2) >> 1;
        int negative = -(level_code & 1);
        level[i] = (magnitude ^ negative) - negative;
    }

    int zeros_left = 0;
    if (total < max_coefficients) {
        if (ChromaDc)
            zeros_left = bitreader_read_vlc<1>(r, t.chroma_dc_total_zeros[total - 1].entries,
                                               H264_CHROMA_DC_TOTAL_ZEROS_VLC_BITS);
        else
            zeros_left = bitreader_read_vlc<1>(r, t.total_zeros[total - 1].entries, H264_TOTAL_ZEROS_VLC_BITS);
        // The tables allow 16 - TotalCoeff zeros; a 15-coefficient AC block
        // has room for one fewer.
        if (__builtin_expect(zeros_left < 0 || total + zeros_left > max_coefficients, 0)) {
            return h264_cavlc_residual_fail(site, "invalid total_zeros", zeros_left);
        }
    }

    int k = total + zeros_left - 1;
    for (int i = 0;; ++i) {
        int p = scan[k];
        block[p] = Scaled ? (int16_t)((int32_t)((uint32_t)level[i] * scale[p] + 32u) >> 6) : (int16_t)level[i];
        if (i + 1 == total) break;
        if (zeros_left > 0) {
            int run = zeros_left < 7 ? bitreader_read_vlc<1>(r, t.run_before[zeros_left - 1].entries, H264_RUN_VLC_BITS)
                                     : bitreader_read_vlc<2>(r, t.run_before[6].entries, H264_RUN7_VLC_BITS);
            zeros_left -= run;
            // Runs past the zeros the block has (or no code at all) would
            // place coefficients before the scan's start.
            if (__builtin_expect(run < 0 || zeros_left < 0, 0)) {
                return h264_cavlc_residual_fail(site, "negative number of zeros", zeros_left);
            }
            k -= run;
        }
        --k;
    }
    return 0;
}

inline int h264_cavlc_residual_block(BitReader *r, uint8_t *non_zero_cache, int16_t *block, int n,
                                     const uint8_t *scan, const uint32_t *scale, int max_coefficients,
                                     const H264ResidualSite &site) {
    if (n == H264_CHROMA_DC_BLOCK)
        return h264_cavlc_residual_block_of<true, false>(r, non_zero_cache, block, n, scan, nullptr,
                                                         max_coefficients, site);
    if (scale)
        return h264_cavlc_residual_block_of<false, true>(r, non_zero_cache, block, n, scan, scale,
                                                         max_coefficients, site);
    return h264_cavlc_residual_block_of<false, false>(r, non_zero_cache, block, n, scan, nullptr,
                                                      max_coefficients, site);
}
