// Noise shaping: after quantisation, levels move one step at a time while
// the perceptually weighted error of the reconstructed block plus lambda
// times the change in code bits keeps falling.
//
// The basis table is process-wide and read by every slice thread, so it is
// built exactly once under std::call_once (the encoder set-up calls
// block_video_encoder_prepare_noise_shaping before any slice runs). Its rows
// are natural coefficient positions, not the transform's permutated ones:
// encoders whose inverse transforms permute differently share it.
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "codecs/blockvideo/block_video_encoder.h"

namespace {

// Row 8u + v holds the 8x8 samples that one unit of that coefficient produces, in 1/65536 of a
// sample. Magnitudes stay below 16384, so int16_t holds them; the DC row is 8192 throughout, an
// eighth of a sample.
int16_t basis_table[64][64];
std::once_flag basis_once;

void build_basis_table() {
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++)
            for (int x = 0; x < 8; x++)
                for (int y = 0; y < 8; y++) {
                    double scale = 0.25 * 65536.0;
                    if (u == 0) scale *= std::sqrt(0.5);
                    if (v == 0) scale *= std::sqrt(0.5);
                    const double value = scale * std::cos(M_PI / 8.0 * u * (x + 0.5)) * std::cos(M_PI / 8.0 * v * (y + 0.5));
                    basis_table[8 * u + v][8 * x + y] = static_cast<int16_t>(std::lrintf(static_cast<float>(value)));
                }
}

// A table row has 128 columns per run: run 2 with level -1 gives 256 + 63 = 319. The level must
// lie in -64..63, or the index slides into another run's row.
inline int length_index(int run, int level) { return run * 128 + level + 64; }

}  // namespace

void block_video_encoder_prepare_noise_shaping() { std::call_once(basis_once, build_basis_table); }

const int16_t (*block_video_encoder_basis_table())[64] {
    block_video_encoder_prepare_noise_shaping();
    return basis_table;
}

// Greedy search: a pass prices one-step changes of single levels, applies the best one and starts
// over, until none beats leaving the block alone. levels change in place and weights are
// overwritten with derived values. The new last scan position is only returned;
// s->last_coded_position keeps the old one.
int block_video_encoder_shape_noise(MpegVideoState *s, int16_t levels[64], int16_t weights[64],
                                    const int16_t source[64], int n, int q) {
    const int16_t (*basis)[64] = block_video_encoder_basis_table();
    const DspKit &kit = s->dsp_kit;
    const uint8_t *scan = s->intra_scan.scan;        // natural position of scan index i
    const uint8_t *order = s->intra_scan.permutated;  // where its level lies
    const int effort = s->session ? s->session->noise_shaping : 1;
    const bool intra = s->macroblock_is_intra != 0;
    const int qmul = 2 * q;
    // The dequantiser's offset is odd: q = 5 gives 5, q = 4 gives 3. Level 3 at q = 4 thus becomes
    // 3 * 8 + 3 = 27, and -3 becomes -27.
    const int qadd = (intra && s->advanced_intra) ? 0 : (q - 1) | 1;
    const bool limited = s->highest_level > s->lowest_level;
    auto dequantise = [qmul, qadd](int v) { return v > 0 ? v * qmul + qadd : v < 0 ? v * qmul - qadd : 0; };

    int start = 0, dc_step = 0;
    const uint8_t *L, *E;
    if (intra) {
        start = 1;
        dc_step = s->advanced_intra ? 8 : 8 * (n < 4 ? s->luma_dc_scale : s->chroma_dc_scale);
        L = s->intra_code_lengths;
        E = s->intra_last_code_lengths;
    } else {
        L = s->inter_code_lengths;
        E = s->inter_last_code_lengths;
    }
    int last = s->last_coded_position[n];
    if (last > 63) last = 63;

    int16_t rem[64], d1[64];
    // rem is reconstruction minus source in 1/64 sample, with 32 as the rounding half. Intra DC
    // level 10 with a DC scale of 8 gives 10 * 64 = 640, which cancels a source sample of 10 and
    // leaves 32.
    const int dc_term = 32 + (intra ? dc_step * levels[0] : 0);
    for (int k = 0; k < 64; k++) rem[k] = static_cast<int16_t>(dc_term - 64 * source[k]);

    int64_t weight_energy = 0;
    for (int k = 0; k < 64; k++) {
        // Inverts the incoming activity, so error counts less where the weight was large: 0
        // becomes 6984 / 144 + 15 = 63, 144 becomes 39, and large values settle at 15 or 16.
        const int w = std::abs(weights[k]) + 144;
        weights[k] = static_cast<int16_t>((w / 2 + 6912) / w + 15);
        weight_energy += weights[k] * weights[k];
    }
    // Scales the price of a bit with the weights, as the error it is added to scales with them
    // too. With all weights 63 the energy is 254016, and a squared lambda of 1000 gives 484.
    const int lambda = static_cast<int>((weight_energy * s->rd_lambda_squared) >> 19);

    // Zero runs before each non-zero level, in scan order.
    int runs[65] = {};
    // Levels 5, 0, 0, -1 from the start give runs 0 and 2. Entries beyond the current count keep
    // stale values, which is harmless because run_after is used only for positions before last.
    auto rebuild_runs = [&]() {
        int run = 0, count = 0;
        for (int i = start; i <= last; i++) {
            if (levels[order[i]]) {
                runs[count++] = run;
                run = 0;
            } else {
                run++;
            }
        }
    };
    rebuild_runs();
    for (int i = start; i <= last; i++) {
        const int v = levels[order[i]];
        if (v) kit.basis_add(rem, basis[scan[i]], dequantise(v));
    }

    for (;;) {
        // The score of changing nothing, with no bit difference. A candidate must be strictly
        // below it to be taken.
        int best_score = kit.basis_try(rem, weights, basis[0], 0);
        int best_index = -1, best_change = 0, best_delta = 0;
        const bool gradient = last > 2 || effort > 2;
        if (gradient) {
            for (int k = 0; k < 64; k++) {
                const int w = weights[k];
                // Squared weight times error is the slope of the weighted error per sample; the
                // transform below turns it into a slope per coefficient. The product fits 32 bits,
                // and the shift leaves at most 496 in magnitude.
                d1[k] = static_cast<int16_t>((w * w * rem[k] + 131072) >> 18);
            }
            kit.forward_dct(d1);
        }

        if (intra) {
            const int old_value = dc_step * levels[0];
            for (int change = -1; change <= 1; change += 2) {
                const int new_value = dc_step * (levels[0] + change);
                if (new_value < 0 || new_value > 2047) continue;
                // DC candidates compete on error alone, with no bit term. Index 0 identifies them
                // without ambiguity, since the intra loop below starts at 1.
                const int score = kit.basis_try(rem, weights, basis[0], new_value - old_value);
                if (score < best_score) {
                    best_score = score;
                    best_index = 0;
                    best_change = change;
                    best_delta = new_value - old_value;
                }
            }
        }

        int run = 0, run_index = 0;
        int run_after = runs[run_index++];
        int previous = 0, previous_run = 0;  // previous non-zero level's table index (0: none or out of table)
        for (int i = start; i < 64; i++) {
            // Below effort 3 the block can grow by one scan position per pass at most; from 3 on,
            // all positions up to 63 are tried.
            if (effort < 3 && i > last + 1) break;
            const int j = order[i];
            const int v = levels[j];
            int old_value = 0;
            if (v) {
                old_value = dequantise(v);
                run_after = run_index < 65 ? runs[run_index++] : 0;
            } else {
                run_after--;
            }
            for (int change = -1; change <= 1; change += 2) {
                const int nv = v + change;
                // Effort 1 only moves levels towards zero: 3 may become 2, and a zero stays zero.
                if (effort < 2 && std::abs(nv) > std::abs(v)) continue;
                int bits = 0, new_value = 0;
                if (nv) {
                    // Levels stay codable: a clamped level would otherwise be
                    // walked back towards its true value one step at a time.
                    if (limited && (nv < s->lowest_level || nv > s->highest_level)) continue;
                    new_value = dequantise(nv);
                    if (new_value >= 2048 || new_value <= -2048) continue;
                    if (v) {
                        // Inside this range both v and nv have table columns. Outside it the
                        // change is priced at 0 bits.
                        if (v < 63 && v > -63) {
                            const uint8_t *T = i < last ? L : E;
                            bits = T[length_index(run, nv)] - T[length_index(run, v)];
                        }
                    } else {
                        // A new +-1 against the error's sign in the transform domain only adds error.
                        if (gradient) {
                            // rem is reconstruction minus source, so a positive slope means that
                            // raising the coefficient raises the error: with g = 40 only -1 is
                            // tried. A zero slope leaves both signs open.
                            const int g = d1[scan[i]];
                            if (g && (g ^ nv) >= 0) continue;
                        }
                        if (i < last) {
                            // The new level splits a zero run: with run = 1 and run_after = 2, the
                            // old pair of run 4 gives way to runs 1 and 2. The next level pays
                            // from the last-level table if it ends the block.
                            const int next_i = i + run_after + 1;
                            int next = levels[order[next_i]] + 64;
                            if (next & ~127) next = 0;
                            const uint8_t *T = next_i < last ? L : E;
                            bits = L[length_index(run, 65 - 64)] + T[length_index(run_after, next - 64)] -
                                   T[length_index(run + run_after + 1, next - 64)];
                        } else {
                            bits = E[length_index(run, 1)];
                            // The former last level is no longer last, so its cost moves from the
                            // last-level table to the ordinary one.
                            if (previous) bits += L[previous_run * 128 + previous] - E[previous_run * 128 + previous];
                        }
                    }
                } else {
                    // v is +-1 and becomes 0.
                    if (i < last) {
                        // The reverse of the split above: runs 1 and 2 around the removed level
                        // merge into 1 + 2 + 1 = 4 before the next level.
                        const int next_i = i + run_after + 1;
                        int next = levels[order[next_i]] + 64;
                        if (next & ~127) next = 0;
                        const uint8_t *T = next_i < last ? L : E;
                        bits = T[length_index(run + run_after + 1, next - 64)] -
                               T[length_index(run_after, next - 64)] - L[length_index(run, 1)];
                    } else {
                        bits = -E[length_index(run, 1)];
                        if (previous) bits += E[previous_run * 128 + previous] - L[previous_run * 128 + previous];
                    }
                }
                const int delta = new_value - old_value;
                const int score = bits * lambda + kit.basis_try(rem, weights, basis[scan[i]], delta);
                if (score < best_score) {
                    best_score = score;
                    best_index = i;
                    best_change = change;
                    best_delta = delta;
                }
            }
            if (v) {
                previous = v + 64;
                if (previous & ~127) previous = 0;
                previous_run = run;
                run = 0;
            } else {
                run++;
            }
        }

        if (best_index < 0) return last;
        const int j = order[best_index];
        levels[j] = static_cast<int16_t>(levels[j] + best_change);
        // Clearing the final level may expose zeros before it: with levels at scan positions 2 and
        // 7, removing 7 makes last 2. An emptied block ends at start - 1.
        if (best_index > last) {
            last = best_index;
        } else {
            while (last >= start && !levels[order[last]]) last--;
        }
        // Must follow the update of last, which bounds the scan for runs. The error then takes the
        // same delta that was scored, so the next pass prices against the new block.
        rebuild_runs();
        kit.basis_add(rem, basis[scan[best_index]], best_delta);
    }
}
