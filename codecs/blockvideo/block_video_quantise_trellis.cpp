// Rate-distortion quantiser: each coefficient may take its rounded level or
// the one nearer zero (or 0 / +-1 when below the threshold); a dynamic
// programme over the scan picks the path of least squared error plus
// lambda times the code bits, by the state's code-length tables.
#include <cstdlib>
#include <cstring>

#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/block_video_quantise_internal.h"

namespace {

// Each run owns a row of 128 entries with level 0 in its middle: run 2, level -3 gives 256 - 3 +
// 64 = 317. A level outside in_length_table's range would land in another run's row, so callers
// test it first.
inline int length_index(int run, int level) { return run * 128 + level + 64; }
inline bool in_length_table(int level) { return level >= -64 && level <= 63; }

}  // namespace

// Returns the last scan index that holds a level, or start - 1 when none is left. The score stored
// for block n is relative to zeroing the coefficients from start on, so useful levels push it
// below 0. An intra DC keeps the value block_video_quantise_start gave it.
int block_video_encoder_quantise_block_trellis(MpegVideoState *s, int16_t block[64], int n, int q, int *overflow) {
    QuantiseStart st;
    const int start = block_video_quantise_start(s, block, n, q, &st);
    const int32_t *table = st.table;
    const uint8_t *scan = s->intra_scan.scan;
    const uint8_t *order = s->intra_scan.permutated;
    const uint8_t *permutation = s->dsp_kit.coefficient_permutation;
    const bool h263 = s->output_format == MpegVideoFormat::H263;
    const int lambda = static_cast<int>(static_cast<unsigned>(s->rd_lambda_squared) >> 1);
    const int escape_cost = lambda * s->escape_code_length;

    // Half a step of rounding (2^21 in units of 1/2^22) applies to intra blocks with the MPEG
    // quantiser or MPEG-1; elsewhere the rounded level is the truncated one.
    int64_t bias = 0;
    const uint8_t *lengths, *last_lengths;
    if (start) {
        if (s->mpeg_quantiser || s->output_format == MpegVideoFormat::Mpeg1) bias = 1 << 21;
        lengths = s->intra_code_lengths;
        last_lengths = s->intra_last_code_lengths;
    } else {
        lengths = s->inter_code_lengths;
        last_lengths = s->inter_last_code_lengths;
    }
    // The smallest significant magnitude is 2^22 - bias, 4194304 or 2097152, which is just where
    // adding the bias and shifting by 22 first gives 1.
    const int64_t threshold = (int64_t{1} << 22) - 1 - bias;

    int last = start - 1;
#if defined(__i386__) || defined(__x86_64__)
    // Most inter blocks quantise to nothing: one look at all of them first.
    const bool none = (s->dsp_kit.cpu_features & CpuFeature::Avx2) &&
                      !block_video_any_significant_avx2(block, table, start, threshold);
#else
    const bool none = false;
#endif
    // With none set the loop is skipped, last stays at start - 1 and the empty exit follows.
    for (int i = 63; i >= start && !none; i--) {
        const int j = scan[i];
        if (quantise_significant(int64_t(block[j]) * table[j], threshold)) {
            last = i;
            break;
        }
    }
    if (last < start) {
        *overflow = s->highest_level < 0;
        std::memset(block + start, 0, sizeof(int16_t) * (64 - start));
        s->block_rd_scores[n] = 0;
        return start - 1;
    }

    // Candidate levels per scan index, the rounded one first.
    int candidates[2][64];
    int candidate_count[64];
    int64_t max = 0;
    for (int i = start; i <= last; i++) {
        const int j = scan[i];
        const int x = block[j];
        const int64_t p = int64_t(x) * table[j];
        if (quantise_significant(p, threshold)) {
            // A product of 2.6 steps gives level 2 without bias and 3 with it, so the candidates
            // are 2 and 1, or 3 and 2. Level 1 gets no second candidate: a zero is expressed by a
            // longer run over this index.
            const int l = static_cast<int>(p > 0 ? (p + bias) >> 22 : (bias - p) >> 22);
            // An OR rather than a maximum: 5 and 2 give 7. It cannot fall below the largest level,
            // but it can exceed it, so a mix of smaller levels may also set the overflow flag
            // unless highest_level is one less than a power of two.
            max |= l;
            candidates[0][i] = p > 0 ? l : -l;
            candidates[1][i] = p > 0 ? l - 1 : -(l - 1);
            candidate_count[i] = l >= 2 ? 2 : 1;
        } else {
            candidates[0][i] = x < 0 ? -1 : 1;
            // Below half a step a level of 1 only adds error and bits: such a
            // coefficient stays zero and starts no path (the runs through it
            // are the paths over it).
            candidate_count[i] = h263 && !quantise_significant(2 * p, threshold) ? 0 : 1;
        }
    }
    *overflow = max > s->highest_level;

    // Saved here because the block is cleared before the lone-DC case needs it.
    const int dc_magnitude = std::abs(block[0]);
    // Reconstructions are formed times 8 to match the coefficients: q 5 and level 2 give 2 * 80 +
    // 40 = 200, which is 25 * 8.
    const int qmul8 = 16 * q;
    const int qadd8 = (start && s->advanced_intra) ? 0 : ((q - 1) | 1) * 8;

    // score[k] is the cheapest path whose last level sits at scan index k - 1; score[start] is the
    // path without any level. survivors lists the nodes still worth extending, and run_of and
    // level_of lead back along a path.
    int score[65];
    int run_of[65] = {}, level_of[65] = {};
    int survivors[65];
    int survivor_count = 1;
    score[start] = 0;
    survivors[0] = start;
    int end_point = start, end_run = 0, end_level = 0, end_cost = 0;

    for (int i = start; i <= last; i++) {
        const int j = scan[i];
        const int x = std::abs(block[j]);
        const int m = start ? s->intra_quant_matrix[permutation[j]] : s->inter_quant_matrix[permutation[j]];
        int best = 0x78000000;
        for (int c = 0; c < candidate_count[i]; c++) {
            const int v = candidates[c][i];
            const int a = std::abs(v);
            int reconstruction;
            if (h263)
                reconstruction = a * qmul8 + qadd8;
            else if (start)
                reconstruction = ((((a * q * m) >> 3) - 1) | 1) << 3;
            else
                reconstruction = (((((2 * a + 1) * q * m) >> 4) - 1) | 1) << 3;
            // Subtracting x * x, the error of dropping the coefficient, means that zeros inside a
            // run cost nothing and need no term of their own.
            const int distortion = (reconstruction - x) * (reconstruction - x) - x * x;
            const bool coded = in_length_table(v);
            if (h263 && coded) {
                // Both the continuing and the ending code of each survivor in
                // one pass (each keeps its own first best, as two passes would).
                // Selects rather than branches: which path wins is data, not pattern.
                const uint8_t *run_lengths = lengths + length_index(0, v);
                const uint8_t *end_lengths = last_lengths + length_index(0, v);
                int best_run = -1, end_here = -1;
                for (int k = survivor_count - 1; k >= 0; k--) {
                    const int from = survivors[k];
                    // Node from has its level at index from - 1, so from 3 and i 5 leave two
                    // zeros, at 3 and 4.
                    const int run = i - from;
                    const int base = distortion + score[from];
                    const int cost = base + run_lengths[run * 128] * lambda;
                    const bool better = cost < best;
                    best = better ? cost : best;
                    best_run = better ? run : best_run;
                    const int end = base + end_lengths[run * 128] * lambda;
                    const bool ends = end < end_cost;
                    end_cost = ends ? end : end_cost;
                    end_here = ends ? run : end_here;
                }
                if (best_run >= 0) {
                    run_of[i + 1] = best_run;
                    level_of[i + 1] = v;
                }
                if (end_here >= 0) {
                    end_run = end_here;
                    end_level = v;
                    end_point = i + 1;
                }
                continue;
            }
            for (int k = survivor_count - 1; k >= 0; k--) {
                const int from = survivors[k];
                const int run = i - from;
                const int cost =
                    distortion + (coded ? lengths[length_index(run, v)] * lambda : escape_cost) + score[from];
                if (cost < best) {
                    best = cost;
                    run_of[i + 1] = run;
                    level_of[i + 1] = v;
                }
            }
            // H.263 has separate codes for a block's last level, so ending here is priced per
            // candidate; the other formats settle the end after the scan.
            if (h263) {
                for (int k = survivor_count - 1; k >= 0; k--) {
                    const int from = survivors[k];
                    const int run = i - from;
                    const int cost =
                        distortion + (coded ? last_lengths[length_index(run, v)] * lambda : escape_cost) + score[from];
                    if (cost < end_cost) {
                        end_cost = cost;
                        end_run = run;
                        end_level = v;
                        end_point = i + 1;
                    }
                }
            }
        }
        // No node is made at i + 1; later levels pass over this index with a longer run.
        if (!candidate_count[i]) continue;
        score[i + 1] = best;
        // Paths whose score already exceeds the best cannot win later; past
        // index 27 the pruning is stronger still.
        const int limit = last <= 27 ? best : best + lambda;
        while (survivor_count && score[survivors[survivor_count - 1]] > limit) survivor_count--;
        // Nodes leave from the newest end, so the list stays in scan order. With last at most 27
        // the scores also never fall from the oldest to the newest node, so popping can stop at
        // the first one within the limit.
        survivors[survivor_count++] = i + 1;
    }

    // Outside H.263 each index has at least one candidate, so score[k] is set over the whole
    // range, pruned nodes included. k is 0 for an inter block without levels, which pays no end
    // code.
    if (!h263) {
        end_cost = 0x78000000;
        for (int k = survivors[0]; k <= last + 1; k++) {
            int cost = score[k];
            if (k) cost += 2 * lambda;  // the end-of-block code
            if (cost < end_cost) {
                end_cost = cost;
                end_point = k;
                end_level = level_of[k];
                end_run = run_of[k];
            }
        }
    }

    s->block_rd_scores[n] = end_cost;
    const int result = end_point - 1;
    std::memset(block + start, 0, sizeof(int16_t) * (64 - start));

    if (start == 0 && result == 0) {
        // A lone inter DC: zero competes with its candidates.
        int best_level = 0;
        int best_score = dc_magnitude * dc_magnitude;
        const int m0 = s->inter_quant_matrix[0];
        for (int c = 0; c < candidate_count[0]; c++) {
            const int v = candidates[c][0];
            const int a = std::abs(v);
            // u lacks the factor 8, and d rounds it to the flat value a lone DC decodes to: for
            // H.263, q 5 and level 1 give u 15, (15 + 4) >> 3 = 2 and 2 * 64 = 128, where the scan
            // had used 120.
            const int u = h263 ? 2 * q * a + ((q - 1) | 1) : ((((2 * a + 1) * q * m0) >> 4) - 1) | 1;
            const int d = ((u + 4) >> 3) * 64 - dc_magnitude;
            const int cost = d * d + (in_length_table(v) ? lambda * last_lengths[v + 64] : escape_cost);
            if (cost < best_score) {
                best_score = cost;
                best_level = v;
            }
        }
        s->block_rd_scores[n] = best_score - dc_magnitude * dc_magnitude;
        block[0] = static_cast<int16_t>(best_level);
        return best_level ? 0 : -1;
    }

    if (result >= start) {
        block[order[result]] = static_cast<int16_t>(end_level);
        // Each step back crosses one level and its run. Levels at indices 0 and 3 have end_run 2,
        // so k starts at 1, writes index 0 and then drops to start.
        for (int k = result - end_run; k > start; k -= 1 + run_of[k]) block[order[k - 1]] = static_cast<int16_t>(level_of[k]);
    }
    return result;
}
