// Glimmer's quantiser scale, quantiser, dequantisers, coefficient placement,
// LL prediction and one-pass quality choice.
#include "codecs/glimmer/glimmer_quantiser.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/blockvideo/rate_control.h"
#include "codecs/glimmer/glimmer_state.h"

// All zero until glimmer_build_quantiser_steps has run. That must happen before any step is used,
// because a step of zero would end up as a divisor in glimmer_quantise_subband and
// glimmer_luma_complexity.
uint8_t glimmer_quantiser_steps[32];

namespace {

// The step table's first entry: 128 is the identity step, so quality 0 on
// the log scale leaves coefficients as they are.
constexpr double STEP_START = 128.0;
// Quality to log scale: one MPEG quantiser unit (118), 32 steps an octave,
// and 288 = 32 log2(2 * 256), the step of quantiser 1 in 8 fractional bits.
constexpr float QLOG_UNIT = 118.0f, QLOG_PER_OCTAVE = 32.0f, QLOG_OFFSET = 288.0f;
// Largest complexity the rate control's 32-bit fields take.
constexpr uint64_t COMPLEXITY_MAX = 2147483646u;

// Orders a and b, caps b at c, then takes the larger. For (7, 3, 5) the pair becomes 3 and 7, the
// cap makes 7 into 5, and the result is 5.
int median3(int a, int b, int c) {
    if (a > b) std::swap(a, b);
    if (b > c) b = c;
    return a > b ? a : b;
}

// The coarsest LL band is recognised by its address: its samples start where the transform buffer
// starts.
bool coarsest_ll(const GlimmerState *g, const GlimmerSubband *b) { return b->samples == g->transform_buffer; }

int subband_step(const GlimmerState *g, const GlimmerSubband *b) {
    return glimmer_quantiser_step(g->base_quality_log, b->quality_log);
}

// Works on the magnitude and restores the sign, because shifting a negative number right would
// round away from zero. With step 200 and add 100, 3 gives 700 >> 7 = 5 and -3 gives -5. Zero
// stays zero and gets no bias.
int32_t dequantise(int32_t v, int step, int add) {
    if (v > 0) return (add + v * step) >> 7;
    if (v < 0) return -((add + (-v) * step) >> 7);
    return 0;
}

// Maps a subband row to its place among the interleaved pool rows. A null from a failed fetch is
// passed on before the column offset is added, so callers can test for it.
int32_t *pool_row(GlimmerSliceBuffer *pool, const GlimmerSubband *b, int y) {
    int32_t *line = glimmer_line_pool_fetch(pool, y * b->row_step + b->row_offset);
    return line ? line + b->column_offset : nullptr;
}

// Prediction of sample (x, y) from its left, top and top-left neighbours.
inline int32_t ll_prediction(const int32_t *row, const int32_t *above, int x) {
    // The first row has only left neighbours and its first sample is predicted as 0; the first
    // column uses the sample above. Elsewhere, left 10, top 14 and top-left 12 give the median of
    // 10, 14 and 12, which is 12.
    if (!above) return x > 0 ? row[x - 1] : 0;
    if (x == 0) return above[0];
    return median3(row[x - 1], above[x], row[x - 1] + above[x] - above[x - 1]);
}

}  // namespace

void glimmer_build_quantiser_steps() {
    // The first entry is 128 once built, so it doubles as the flag that the table is ready.
    if (glimmer_quantiser_steps[0]) return;
    double v = STEP_START;
    for (int i = 0; i < 32; i++) {
        // Entries grow by a factor of 2^(1/32) from 128 to 250, so they fit a byte; entry 16, half
        // an octave up, is 181.
        glimmer_quantiser_steps[i] = static_cast<uint8_t>(std::nearbyint(static_cast<float>(v)));
        v *= std::pow(2.0, 0.03125);
    }
}

int glimmer_quantiser_step(int base_quality_log, int subband_quality_log) {
    // Added in 64 bits so that extreme inputs cannot overflow before the clamp.
    int64_t q = int64_t(base_quality_log) + subband_quality_log;
    q = q < 0 ? 0 : q > GLIMMER_MAX_QLOG ? GLIMMER_MAX_QLOG : q;
    // The low five bits pick the mantissa and the rest is the octave. For q = 40, entry 8 is 152
    // and one octave doubles it to 304, or 2.375 times the identity step of 128.
    return glimmer_quantiser_steps[q & 31] << (q >> 5);
}

void glimmer_quantise_subband(const GlimmerState *g, const GlimmerSubband *b, int32_t *samples, int stride,
                              int truncate) {
    if (g->base_quality_log == GLIMMER_LOSSLESS_QLOG) return;
    const int64_t step = subband_step(g, b);
    const int64_t bias = truncate ? 0 : (3 * step) >> 3;
    // Largest magnitude sure to become zero, which spares small samples the division. With step
    // 1024 and rounding, bias is 384 and the threshold 4: a magnitude of 5 gives (640 + 384) /
    // 1024 = 1, while 4 would give 0.
    const int64_t threshold = ((step - bias) >> 7) - 1;
    for (int y = 0; y < b->height; y++) {
        int32_t *row = samples + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < b->width; x++) {
            const int32_t v = row[x];
            const int64_t m = v < 0 ? -int64_t(v) : v;
            if (m <= threshold) {
                row[x] = 0;
                continue;
            }
            // The factor 128 matches the fixed-point step. The product is 64 bits wide, since a
            // large coefficient times 128 can exceed 32.
            const int32_t q = static_cast<int32_t>((m * 128 + bias) / step);
            row[x] = v < 0 ? -q : q;
        }
    }
}

void glimmer_dequantise_subband(const GlimmerState *g, const GlimmerSubband *b, int32_t *samples, int stride) {
    if (g->base_quality_log == GLIMMER_LOSSLESS_QLOG) return;
    const int step = subband_step(g, b);
    // The picture's bias counts in eighths of a step and is added to each nonzero magnitude. The
    // decoder's row versions compute the same value, which keeps the encoder's reconstruction in
    // line with theirs.
    const int add = (step * g->quantiser_bias) >> 3;
    for (int y = 0; y < b->height; y++) {
        int32_t *row = samples + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < b->width; x++) row[x] = dequantise(row[x], step, add);
    }
}

int glimmer_dequantise_subband_rows(const GlimmerState *g, GlimmerSliceBuffer *pool, const GlimmerSubband *b, int start,
                                    int end) {
    if (g->base_quality_log == GLIMMER_LOSSLESS_QLOG) return 0;
    const int step = subband_step(g, b);
    const int add = (step * g->quantiser_bias) >> 3;
    for (int y = start; y < end; y++) {
        int32_t *row = pool_row(pool, b, y);
        if (!row) return -1;
        for (int x = 0; x < b->width; x++) row[x] = dequantise(row[x], step, add);
    }
    return 0;
}

int glimmer_place_subband_rows(const GlimmerState *g, const GlimmerSubband *b, GlimmerSliceBuffer *pool, int start,
                               int end, int *entry_position) {
    int multiplier = subband_step(g, b);
    int addend = (multiplier * g->quantiser_bias) >> 3;
    // Coarsest LL entries are differences from a prediction made on quantised values, so they are
    // placed unscaled; glimmer_dequantise_subband_rows scales them after the prediction is undone.
    // Lossless pictures are never scaled.
    if (coarsest_ll(g, b) || g->base_quality_log == GLIMMER_LOSSLESS_QLOG) {
        multiplier = 128;
        addend = 0;
    }
    // Row 0 restarts the list; later calls resume after the last entry consumed, so rows have to
    // be placed in order and without gaps.
    int position = start == 0 ? 0 : *entry_position;
    const GlimmerCodedEntry *entries = b->coded_entries;
    const int capacity = b->coded_entry_capacity;
    for (int y = start; y < end; y++) {
        int32_t *row = pool_row(pool, b, y);
        if (!row) return -1;
        // The list names only the columns it fills, so the rest of the row has to be cleared
        // first.
        std::memset(row, 0, sizeof(int32_t) * static_cast<size_t>(b->width));
        // Every row ends with an entry at or past the width; a list without
        // one is damaged.
        for (;;) {
            if (position < 0 || position >= capacity) return -1;
            const GlimmerCodedEntry e = entries[position++];
            if (e.column >= b->width) break;
            if (e.column < 0) return -1;
            const int32_t sign = e.code & 1;
            // The lowest bit of the code is the sign and the rest the magnitude. Code 7 at the
            // identity step gives magnitude 3, and (3 ^ -1) + 1 = -3.
            row[e.column] = ((((e.code >> 1) * multiplier + addend) >> 7) ^ -sign) + sign;
        }
    }
    *entry_position = position;
    return 0;
}

void glimmer_predict_ll(const GlimmerSubband *b, int32_t *samples, int stride) {
    // Runs from the last sample back to the first, so that the left and upper neighbours still
    // hold their original values when they are read. glimmer_unpredict_ll runs forward for the
    // opposite reason: its neighbours must already be restored.
    for (int y = b->height - 1; y >= 0; y--) {
        int32_t *row = samples + static_cast<ptrdiff_t>(y) * stride;
        const int32_t *above = y > 0 ? row - stride : nullptr;
        for (int x = b->width - 1; x >= 0; x--) row[x] -= ll_prediction(row, above, x);
    }
}

void glimmer_unpredict_ll(const GlimmerSubband *b, int32_t *samples, int stride) {
    for (int y = 0; y < b->height; y++) {
        int32_t *row = samples + static_cast<ptrdiff_t>(y) * stride;
        const int32_t *above = y > 0 ? row - stride : nullptr;
        for (int x = 0; x < b->width; x++) row[x] += ll_prediction(row, above, x);
    }
}

int glimmer_unpredict_ll_rows(GlimmerSliceBuffer *pool, const GlimmerSubband *b, int start, int end) {
    for (int y = start; y < end; y++) {
        int32_t *row = pool_row(pool, b, y);
        // Row y - 1 must be unpredicted already but not yet dequantised, which is why
        // place_slice_rows keeps this step one row ahead.
        const int32_t *above = y > 0 ? pool_row(pool, b, y - 1) : nullptr;
        if (!row || (y > 0 && !above)) return -1;
        for (int x = 0; x < b->width; x++) row[x] += ll_prediction(row, above, x);
    }
    return 0;
}

int glimmer_quality_to_qlog(int quality) {
    if (quality <= 0) return GLIMMER_LOSSLESS_QLOG;
    // Computes 32 * log2(quality / 118) + 288: quality 118 maps to 288, and doubling it to 236
    // adds an octave, giving 320.
    const float octaves = QLOG_PER_OCTAVE * std::log(static_cast<float>(quality) / QLOG_UNIT) / std::log(2.0f);
    return static_cast<int>(std::lrint(octaves) + QLOG_OFFSET);
}

uint32_t glimmer_luma_complexity(GlimmerState *g) {
    // 64-bit sums: a high-definition plane of large residuals overflows 32 bits.
    uint64_t sum = 0;
    GlimmerPlane &p = g->planes[0];
    for (int level = 0; level < g->level_count && level < GLIMMER_MAX_LEVELS; level++) {
        for (int o = level ? 1 : 0; o < 4; o++) {
            GlimmerSubband *b = &p.subbands[level][o];
            // A reciprocal step in 16 fractional bits, so bands with coarser steps count for less.
            // With a subband offset of 0 the step is 512 and the weight 128, and a sample of 1024
            // adds 2.
            const int64_t weight = 65536 / glimmer_quantiser_step(64, b->quality_log);
            // The LL band is counted as prediction differences, the form in which it is coded, and
            // restored straight after, so the caller's samples are unchanged.
            if (o == 0) glimmer_predict_ll(b, b->samples, b->stride);
            for (int y = 0; y < b->height; y++) {
                const int32_t *row = b->samples + static_cast<ptrdiff_t>(y) * b->stride;
                for (int x = 0; x < b->width; x++) sum += uint64_t(weight * std::llabs(row[x])) >> 16;
            }
            if (o == 0) glimmer_unpredict_ll(b, b->samples, b->stride);
        }
    }
    // (sum * sum) >> 16 without overflow, clamped to what the rate control takes.
    if (sum >= (uint64_t(1) << 32)) return COMPLEXITY_MAX;
    const uint64_t complexity = (sum * sum) >> 16;
    return static_cast<uint32_t>(complexity < COMPLEXITY_MAX ? complexity : COMPLEXITY_MAX);
}

int glimmer_choose_quality(GlimmerState *g, Picture *picture) {
    MpegVideoState *m = &g->motion_state;
    const int32_t complexity = static_cast<int32_t>(glimmer_luma_complexity(g));
    // The complexity goes into the field for the picture's type and the other is zeroed, so no
    // value from an earlier picture reaches the rate control.
    if (picture->picture_type == PictureType::Intra) {
        m->this_picture.source_variance_sum = complexity;
        m->this_picture.compensated_variance_sum = 0;
    } else {
        m->this_picture.source_variance_sum = 0;
        m->this_picture.compensated_variance_sum = complexity;
    }
    const double chosen = rate_control_choose_quality(m, 1);
    // Written as a negated comparison so that NaN fails as well. Leaving here keeps the picture's
    // quality, rd_lambda and base_quality_log as they were.
    if (!(chosen >= 0) || chosen > 2147483647.0) return INT32_MIN;
    const int quality = static_cast<int>(chosen);
    picture->quality = quality;
    g->rd_lambda = quality * 3 / 2;
    const int previous = g->base_quality_log;
    g->base_quality_log = glimmer_quality_to_qlog(quality);
    return g->base_quality_log - previous;
}
