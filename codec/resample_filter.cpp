// The polyphase filter core: one channel of 16-bit samples through a bank of
// windowed-sinc filters, one row per fractional input position.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/resampler.h"
#include "util/clamp.h"
#include "util/common.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int kFilterShift = 15;
// Bounds the bank (16 MiB of taps) and with it every position and step the
// run loop forms from the filter length and the phase count.
constexpr int64_t kMaxBankTaps = int64_t(1) << 23;
constexpr int kMaxPhaseBits = 16;

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double z) {
    double sum = 1.0;
    double term = 1.0;
    const double quarter_z2 = z * z / 4.0;
    for (int k = 1; k < 50; ++k) {
        term *= quarter_z2 / (double(k) * double(k));
        sum += term;
    }
    return sum;
}

// Largest |inner product| a row can give over full-scale input; the sums are
// 32-bit, so a bank must keep this (plus the rounding bias) within int32.
int64_t worst_row_sum(const int16_t *bank, int taps, int rows) {
    int64_t worst = 0;
    for (int p = 0; p < rows; ++p) {
        int64_t sum = 0;
        for (int k = 0; k < taps; ++k) sum += std::abs(int(bank[int64_t(p) * taps + k]));
        if (sum > worst) worst = sum;
    }
    return worst * 32768;
}

inline int32_t inner_product(const int16_t *src, const int16_t *filter, int taps) {
    // Blocks of eight with a fixed inner count, which the compiler turns into
    // vector multiply-adds at the default optimisation level.
    int32_t acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int k = 0;
    for (; k + 8 <= taps; k += 8)
        for (int j = 0; j < 8; ++j) acc[j] += src[k + j] * filter[k + j];
    int32_t sum = 0;
    for (; k < taps; ++k) sum += src[k] * filter[k];
    for (int j = 0; j < 8; ++j) sum += acc[j];
    return sum;
}

}  // namespace

void polyphase_filter_build(int16_t *bank, double factor, int taps, int phases, int scale, int window) {
    if (!bank || taps <= 0 || phases <= 0) return;
    const int centre = (taps - 1) / 2;
    if (factor > 1.0) factor = 1.0;
    std::vector<double> y(static_cast<size_t>(taps));
    for (int p = 0; p < phases; ++p) {
        double norm = 0.0;
        for (int i = 0; i < taps; ++i) {
            const double x = M_PI * (double(i - centre) - double(p) / phases) * factor;
            double v = x == 0.0 ? 1.0 : std::sin(x) / x;
            if (window >= 2) {
                const double t = 2.0 * x / (taps * factor * M_PI);
                v *= bessel_i0(window * std::sqrt(std::fmax(1.0 - t * t, 0.0)));
            }
            y[size_t(i)] = v;
            norm += v;
        }
        int16_t *row = bank + int64_t(p) * taps;
        for (int i = 0; i < taps; ++i) {
            const float scaled = static_cast<float>(y[size_t(i)] * scale / norm);
            // Limited before rounding so that no float outside long reaches lrintf.
            row[i] = std::isnan(scaled) ? 0 : int16_t(std::lrintf(std::fmin(std::fmax(scaled, -32768.0f), 32767.0f)));
        }
    }
}

PolyphaseResampler *polyphase_resampler_create(int out_rate, int in_rate, int filter_size, int phase_bits, int linear,
                                               double cutoff) {
    if (out_rate <= 0 || in_rate <= 0 || phase_bits < 0 || phase_bits > kMaxPhaseBits || !(cutoff > 0.0) ||
        !std::isfinite(cutoff)) {
        log_message(nullptr, LogLevel::Error, "resampler: unusable parameters (rates %d -> %d, %d phase bits)\n",
                    in_rate, out_rate, phase_bits);
        return nullptr;
    }
    const int phases = 1 << phase_bits;
    const double factor = std::fmin(cutoff * out_rate / in_rate, 1.0);
    const double wanted_length = std::ceil(filter_size / factor);
    const int64_t ideal_step = int64_t(in_rate) * phases;
    if (!(wanted_length <= double(kMaxBankTaps)) || ideal_step > INT32_MAX) {
        log_message(nullptr, LogLevel::Error, "resampler: rates %d -> %d are too far apart to filter\n", in_rate,
                    out_rate);
        return nullptr;
    }
    const int filter_length = wanted_length < 1.0 ? 1 : int(wanted_length);
    const int64_t bank_taps = int64_t(filter_length) * (phases + 1);
    if (bank_taps > kMaxBankTaps) {
        log_message(nullptr, LogLevel::Error, "resampler: rates %d -> %d are too far apart to filter\n", in_rate,
                    out_rate);
        return nullptr;
    }

    auto *r = static_cast<PolyphaseResampler *>(memory_alloc_zeroed(sizeof(PolyphaseResampler)));
    if (!r) return nullptr;
    r->filter_bank = static_cast<int16_t *>(memory_alloc_zeroed(size_t(bank_taps) * sizeof(int16_t)));
    if (!r->filter_bank) {
        memory_free(r);
        return nullptr;
    }
    polyphase_filter_build(r->filter_bank, factor, filter_length, phases, 1 << kFilterShift, 9);
    // The row past the last phase reaches the next input sample's phase 0.
    int16_t *extra = r->filter_bank + int64_t(filter_length) * phases;
    extra[0] = r->filter_bank[filter_length - 1];
    memcpy(extra + 1, r->filter_bank, size_t(filter_length - 1) * sizeof(int16_t));

    if (worst_row_sum(r->filter_bank, filter_length, phases + 1) > INT32_MAX - (1 << (kFilterShift - 1))) {
        log_message(nullptr, LogLevel::Error, "resampler: filter for rates %d -> %d exceeds the 32-bit sums\n", in_rate,
                    out_rate);
        polyphase_resampler_free(&r);
        return nullptr;
    }

    r->filter_length = filter_length;
    r->phase_bits = phase_bits;
    r->phase_mask = phases - 1;
    r->linear = linear;
    r->source_step = out_rate;
    r->ideal_step = r->step = int32_t(ideal_step);
    r->index = -phases * ((filter_length - 1) / 2);
    r->fraction = 0;
    r->compensation_distance = 0;
    return r;
}

int polyphase_resampler_run(PolyphaseResampler *r, int16_t *dst, const int16_t *src, int *consumed, int src_size,
                            int dst_room, int update) {
    if (consumed) *consumed = 0;
    if (!r || !consumed) return 0;

    // Positions are 64-bit here: index grows with src_size * phases, which
    // overflows int for long inputs.
    int64_t index = r->index;
    int64_t fraction = r->fraction;
    const int64_t source_step = r->source_step;
    int64_t whole = r->step / source_step;
    int64_t part = r->step % source_step;
    int32_t step = r->step;
    int compensation = r->compensation_distance;
    const int taps = r->filter_length;
    const int phase_bits = r->phase_bits;
    const int64_t phase_mask = r->phase_mask;
    const int16_t *bank = r->filter_bank;
    int produced = 0;

    if (!src || !dst || src_size <= 0 || dst_room <= 0) {
        // Nothing to read from.
    } else if (compensation == 0 && taps == 1 && phase_bits == 0 && index >= 0) {
        // One tap at one phase: plain nearest-sample picking, exactly stepped.
        while (produced < dst_room && index < src_size) {
            dst[produced++] = src[index];
            fraction += part;
            index += whole;
            if (fraction >= source_step) {
                fraction -= source_step;
                ++index;
            }
        }
    } else {
        while (produced < dst_room) {
            const int64_t sample = index >> phase_bits;
            const int16_t *filter = bank + int64_t(taps) * (index & phase_mask);
            int64_t value;
            // Before the first sample the input is mirrored at its start. The
            // mirrored taps reach no further than the plain ones, so both wait
            // until the whole window is there: a short first block would
            // otherwise wrap around, and the start would depend on how the
            // input happened to be cut into calls.
            if (sample + taps > src_size) break;
            if (sample < 0) {
                int32_t sum = 0;
                for (int k = 0; k < taps; ++k) sum += src[std::llabs(sample + k)] * filter[k];
                value = sum;
            } else if (r->linear) {
                const int64_t v = inner_product(src + sample, filter, taps);
                const int64_t v2 = inner_product(src + sample, filter + taps, taps);
                value = v + (v2 - v) * fraction / source_step;
            } else {
                value = inner_product(src + sample, filter, taps);
            }
            dst[produced++] = clamp_int16((value + (1 << (kFilterShift - 1))) >> kFilterShift);

            fraction += part;
            index += whole;
            if (fraction >= source_step) {
                fraction -= source_step;
                ++index;
            }
            if (produced == compensation) {
                compensation = 0;
                step = r->ideal_step;
                whole = step / source_step;
                part = step % source_step;
            }
        }
    }

    // A step longer than the filter can carry the position past the input's
    // end; then all of it is consumed and the rest of the position is kept.
    int64_t used = index < 0 ? 0 : index >> phase_bits;
    if (used > src_size) used = src_size < 0 ? 0 : src_size;
    *consumed = int(used);
    if (index >= 0) index -= used << phase_bits;

    if (compensation) compensation -= produced;
    if (update) {
        r->index = clamp_int32(index);
        r->fraction = int32_t(fraction);
        r->compensation_distance = compensation;
        r->step = step;
    }
    return produced;
}

int polyphase_resampler_set_compensation(PolyphaseResampler *r, int sample_delta, int distance) {
    if (!r || distance <= 0) return ResultCode::Invalid;
    const int64_t step = int64_t(r->ideal_step) - int64_t(r->ideal_step) * sample_delta / distance;
    if (step <= 0 || step > INT32_MAX) return ResultCode::Invalid;
    r->compensation_distance = distance;
    r->step = int32_t(step);
    return ResultCode::Ok;
}

void polyphase_resampler_free(PolyphaseResampler **r) {
    if (!r || !*r) return;
    memory_free((*r)->filter_bank);
    memory_free_and_clear(r);
}
