/*
 * Checks the polyphase audio resampler against a slow second implementation written in double
 * precision. ref_filter designs the taps, ref_position gives the exact place of each output, and
 * ref_resample runs the integer arithmetic over the whole signal; the converter receives the same
 * signal cut into chunks through convert_chunked, and the two results must agree. Further tests
 * read the fields of the core directly: step, index, fraction and compensation distance. Others
 * cover channel layouts, refused parameters, counts near the int limit and drift compensation. The
 * input comes from fixed seeds and formulas, so a failure repeats from run to run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/resampler.h"
#include "util/common.h"
#include "util/log.h"

namespace {

// ---------------------------------------------------------------------------
// A second, deliberately plain implementation of the filter design and of the
// interpolation: double precision, the Bessel function from the standard
// library, positions as exact rationals, the whole signal at once.

constexpr int kPhases = 1024;

// Rows lie one after another, taps entries each, so tap k of phase p is at p * taps + k. The bank
// has one row more than real because linear interpolation at the last phase also reads the row
// after it.
struct RefFilter {
    int taps;
    int phases;
    std::vector<double> real;  // unquantised, normalised to 1 per phase; phases rows
    std::vector<int> bank;     // quantised; phases + 1 rows
};

// Builds a sinc low-pass under a Kaiser window, one row per phase. A lower output rate narrows the
// pass band and lengthens the filter: 44100 to 48000 gives a factor of 0.8 * 48000 / 44100 =
// 0.8707 and ceil(16 / 0.8707) = 19 taps.
RefFilter ref_filter(int out_rate, int in_rate, int filter_size = 16, int phases = kPhases, double cutoff = 0.8) {
    RefFilter f;
    // The limit of 1 stops the filter from getting shorter than filter_size when the rate rises:
    // 22050 to 44100 would give 1.6, is cut to 1 and keeps 16 taps.
    const double factor = std::min(cutoff * out_rate / in_rate, 1.0);
    f.taps = std::max(int(std::ceil(filter_size / factor)), 1);
    f.phases = phases;
    // With an even number of taps the centre is the left one of the middle pair: 20 taps give 9,
    // the same as 19 taps.
    const int centre = (f.taps - 1) / 2;
    f.real.assign(size_t(f.taps) * phases, 0.0);
    f.bank.assign(size_t(f.taps) * (phases + 1), 0);
    for (int p = 0; p < phases; ++p) {
        double sum = 0;
        std::vector<double> y(size_t(f.taps));
        for (int i = 0; i < f.taps; ++i) {
            // Distance of tap i from the output position, in input samples. A higher phase puts
            // the position further to the right, so the offsets shrink by p / phases.
            const double offset = i - centre - double(p) / phases;
            const double x = M_PI * offset * factor;
            // The limit of sin(x) / x at zero is 1; without the case the centre tap of phase 0
            // would be 0 / 0.
            double v = x == 0 ? 1.0 : std::sin(x) / x;
            const double t = 2 * offset / f.taps;  // 2x / (taps * factor * pi)
            // With an odd number of taps the outermost one can fall just outside the window: 19
            // taps at phase 1023 put tap 0 at about -9.999, so t is about -1.05 and 1 - t * t is
            // negative. The max keeps the square root from giving NaN.
            v *= std::cyl_bessel_i(0.0, 9.0 * std::sqrt(std::max(1 - t * t, 0.0)));
            y[size_t(i)] = v;
            sum += v;
        }
        for (int i = 0; i < f.taps; ++i) {
            // Dividing by the row's own sum gives every phase the same gain; otherwise a constant
            // input would ripple as the phase changes.
            f.real[size_t(p) * f.taps + i] = y[size_t(i)] / sum;
            // The narrowing to float comes before the rounding on purpose. It can push a value
            // that lies very close to a half to the other side, and the geometry test accepts no
            // differing tap.
            const float scaled = float(y[size_t(i)] * 32768 / sum);
            // A tap of exactly 1 scales to 32768, one more than 16 bits hold. This happens at
            // phase 0 with a factor of 1, where the centre tap is 1 and the others are practically
            // zero, so it is stored as 32767.
            f.bank[size_t(p) * f.taps + i] = std::clamp(int(std::nearbyint(scaled)), -32768, 32767);
        }
    }
    // The row after the last phase stands for a whole sample further on, so it is row 0 moved
    // right by one tap. The slot freed at the front takes row 0's last tap, not a zero.
    int *extra = &f.bank[size_t(phases) * f.taps];
    extra[0] = f.bank[size_t(f.taps) - 1];
    for (int i = 1; i < f.taps; ++i) extra[i] = f.bank[size_t(i) - 1];
    return f;
}

// Input position of output j: index (1/phases of a sample) and the remainder
// in 1/(phases * out_rate), from the exact rational j * in / out.
struct Position {
    int64_t index;
    int64_t fraction;
};
// Works out each position from j alone, so no rounding builds up over a long run. With 19 taps and
// 44100 to 48000 the start is -9 * 1024 = -9216; output 1 advances 44100 * 1024 = 45158400, which
// over 48000 is 940 with 38400 left, so its index is -8276.
Position ref_position(const RefFilter &f, int out_rate, int in_rate, int64_t j) {
    const int64_t start = -int64_t(f.phases) * ((f.taps - 1) / 2);
    const int64_t advance = j * in_rate * f.phases;  // in 1/(phases * out_rate)
    return {start + advance / out_rate, advance % out_rate};
}

// Rounds toward minus infinity where plain division rounds toward zero; b must be positive. An
// index of -1 with 1024 phases belongs to sample -1 at phase 1023, and (1 + 1023) / 1024 negated
// gives that -1.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Sample -3 reads sample 3, and sample 0 is not repeated. The modulus wraps indices beyond the end
// when the signal is shorter than the filter; src must not be empty, as the modulus would then be
// zero.
int mirrored(const std::vector<int16_t> &src, int64_t k) { return src[size_t(std::llabs(k) % int64_t(src.size()))]; }

// The integer pipeline as described, over the whole signal; linear adds the
// interpolation between neighbouring rows.
std::vector<int16_t> ref_resample(const RefFilter &f, int out_rate, int in_rate, const std::vector<int16_t> &src,
                                  bool linear = false) {
    std::vector<int16_t> out;
    const int64_t n = int64_t(src.size());
    for (int64_t j = 0;; ++j) {
        const Position pos = ref_position(f, out_rate, in_rate, j);
        const int64_t sample = floor_div(pos.index, f.phases);
        const int64_t phase = pos.index - sample * f.phases;
        // Outputs whose filter starts before the input are made whatever the length, with the
        // mirror filling in. From sample 0 on the whole filter must fit: with 200 samples and 19
        // taps the last allowed start is 181.
        if (sample >= 0 && sample + f.taps > n) break;
        auto row_sum = [&](int64_t row) {
            double v = 0;  // exact: integers well below 2^53
            for (int k = 0; k < f.taps; ++k) v += double(mirrored(src, sample + k)) * f.bank[size_t(row * f.taps + k)];
            return int64_t(v);
        };
        int64_t value = row_sum(phase);
        // In the mirrored start the nearer row is used alone even in linear mode; blending begins
        // once the filter starts at or after sample 0.
        if (linear && sample >= 0) {
            const int64_t v2 = row_sum(phase + 1);
            // The fraction is below out_rate, so the result lies between the two row sums.
            // Multiplying before dividing keeps the precision, and the division drops the
            // remainder toward zero.
            value += (v2 - value) * pos.fraction / out_rate;
        }
        // Adding half of the scale and rounding down rounds halves upward: 16384 becomes 1, -16384
        // becomes 0 and -16385 becomes -1. The clamp catches overshoot, since some taps are
        // negative and a row sum can pass the 16-bit range.
        out.push_back(int16_t(std::clamp<int64_t>(floor_div(value + 16384, 32768), -32768, 32767)));
    }
    return out;
}

// Unquantised: real-valued taps and no rounding until the end.
std::vector<double> ref_resample_real(const RefFilter &f, int out_rate, int in_rate, const std::vector<int16_t> &src) {
    std::vector<double> out;
    const int64_t n = int64_t(src.size());
    for (int64_t j = 0;; ++j) {
        const Position pos = ref_position(f, out_rate, in_rate, j);
        const int64_t sample = floor_div(pos.index, f.phases);
        const int64_t phase = pos.index - sample * f.phases;
        if (sample >= 0 && sample + f.taps > n) break;
        double v = 0;
        for (int k = 0; k < f.taps; ++k) v += mirrored(src, sample + k) * f.real[size_t(phase * f.taps + k)];
        out.push_back(v);
    }
    return out;
}

// ---------------------------------------------------------------------------

struct ResamplerDeleter {
    void operator()(AudioResampler *r) const { audio_resampler_free(r); }
};
using ResamplerPtr = std::unique_ptr<AudioResampler, ResamplerDeleter>;

// The free function takes the address of the pointer. It gets the address of the deleter's own
// copy, as unique_ptr hands over the plain pointer when it lets go.
struct CoreDeleter {
    void operator()(PolyphaseResampler *r) const { polyphase_resampler_free(&r); }
};
using CorePtr = std::unique_ptr<PolyphaseResampler, CoreDeleter>;

// Repeatable noise from a linear congruential sequence, whose unsigned overflow wraps by
// definition. The lowest 8 bits are dropped because they repeat after short periods. An amplitude
// of 20000 takes the remainder by 40001, giving 0 to 40000 and then -20000 to 20000; it must stay
// within 32767.
std::vector<int16_t> noise(size_t n, uint32_t seed, int amplitude = 20000) {
    std::vector<int16_t> v(n);
    for (auto &s : v) {
        seed = seed * 1664525u + 1013904223u;
        s = int16_t(int((seed >> 8) % uint32_t(2 * amplitude + 1)) - amplitude);
    }
    return v;
}

std::vector<int16_t> sine(size_t n, double freq, int rate, double amplitude, double phase = 0) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t(std::lrint(amplitude * std::sin(2 * M_PI * freq * i / rate + phase)));
    return v;
}

// Runs the converter over interleaved input in chunks of varying size; the
// output is interleaved too.
std::vector<int16_t> convert_chunked(AudioResampler *r, const std::vector<int16_t> &in, int in_channels,
                                     int out_channels, const std::vector<int> &chunks) {
    std::vector<int16_t> out;
    const int frames = int(in.size()) / in_channels;
    int done = 0;
    for (size_t c = 0; done < frames; ++c) {
        const int n = std::min(chunks[c % chunks.size()], frames - done);
        // The room is asked for before every call because it depends on the number of frames
        // passed. It counts frames, so the buffer needs that many times the output channels.
        std::vector<int16_t> buf(size_t(audio_resampler_output_room(r, n)) * out_channels);
        const int got = audio_resampler_convert(r, buf.data(), in.data() + size_t(done) * in_channels, n);
        // EXPECT is used here because the ASSERT macros return without a value and so cannot stand
        // in a function that returns a vector.
        EXPECT_GE(got, 0);
        EXPECT_LE(got, audio_resampler_output_room(r, n));
        out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(got) * out_channels);
        done += n;
    }
    return out;
}

// Starts with blocks shorter than the filter: the mirrored start must not
// depend on how the input is cut.
const std::vector<int> kChunks = {1, 3, 1152, 7, 4096, 333, 1024, 2, 20, 19, 5000};

// Takes its length from l, so r must be at least as long.
std::vector<int16_t> interleave(const std::vector<int16_t> &l, const std::vector<int16_t> &r) {
    std::vector<int16_t> v;
    for (size_t i = 0; i < l.size(); ++i) {
        v.push_back(l[i]);
        v.push_back(r[i]);
    }
    return v;
}

// A plain function serves as the callback and has nowhere to keep state, so the count is global
// and shared by the tests.
int errors_logged = 0;
void count_errors(const void *, int level, const char *, va_list) {
    if (level == LogLevel::Error) ++errors_logged;
}
// Keep one alive around calls that are expected to log. Creating it sets the count back to zero,
// and destroying it sets the callback to null, so two at the same time would disturb each other.
struct LogCapture {
    LogCapture() {
        errors_logged = 0;
        log_set_callback(count_errors);
    }
    ~LogCapture() { log_set_callback(nullptr); }
};

// ---------------------------------------------------------------------------

struct RateCase {
    // The number of taps is written by hand for each case, so it checks both the converter and
    // ref_filter.
    int in_rate, out_rate, taps;
};

class ResamplerRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(ResamplerRates, CoreGeometryAndBankMatchTheDesign) {
    const RateCase c = GetParam();
    ResamplerPtr r(audio_resampler_create(1, 1, c.out_rate, c.in_rate));
    ASSERT_TRUE(r);
    const PolyphaseResampler *core = r->core;
    EXPECT_EQ(core->filter_length, c.taps);
    EXPECT_EQ(core->phase_bits, 10);
    EXPECT_EQ(core->phase_mask, kPhases - 1);
    // The position moves by step for each output, in units of 1 / (1024 * out_rate) of a sample.
    // For 48000 to 22050 the step is 49152000, which divided by 22050 is 2229 index units with a
    // remainder of 2550 for the fraction.
    EXPECT_EQ(core->ideal_step, c.in_rate * kPhases);
    EXPECT_EQ(core->step, core->ideal_step);
    EXPECT_EQ(core->source_step, c.out_rate);
    EXPECT_EQ(core->index, -kPhases * ((c.taps - 1) / 2));  // half a filter before the first sample
    EXPECT_EQ(core->fraction, 0);
    EXPECT_EQ(core->compensation_distance, 0);
    EXPECT_EQ(core->linear, 0);
    EXPECT_FLOAT_EQ(r->ratio, float(c.out_rate) / float(c.in_rate));

    const RefFilter f = ref_filter(c.out_rate, c.in_rate);
    ASSERT_EQ(f.taps, c.taps);
    int mismatches = 0;
    // The loop also covers the extra row after the last phase, so the core's bank must hold phases
    // + 1 rows.
    for (size_t i = 0; i < f.bank.size(); ++i) {
        const int diff = std::abs(core->filter_bank[i] - f.bank[i]);
        ASSERT_LE(diff, 1) << "tap " << i;
        mismatches += diff;
    }
    // A tap that is off by more than one stops the test at once and is named. Differences of one
    // are only counted, so a failure here tells how many taps round differently.
    EXPECT_EQ(mismatches, 0);
}

TEST_P(ResamplerRates, OutputMatchesTheFormulaSampleBySample) {
    const RateCase c = GetParam();
    const RefFilter f = ref_filter(c.out_rate, c.in_rate);
    const std::vector<int16_t> in = noise(30000, 7);
    const std::vector<int16_t> want = ref_resample(f, c.out_rate, c.in_rate, in);

    ResamplerPtr r(audio_resampler_create(1, 1, c.out_rate, c.in_rate));
    ASSERT_TRUE(r);
    // The reference sees the signal whole while the converter gets it in uneven chunks, so
    // equality also shows that the position and the kept samples survive from call to call.
    const std::vector<int16_t> got = convert_chunked(r.get(), in, 1, 1, kChunks);
    ASSERT_EQ(got.size(), want.size());
    int exact = 0;
    for (size_t j = 0; j < got.size(); ++j) {
        ASSERT_LE(std::abs(got[j] - want[j]), 1) << "output " << j;
        exact += got[j] == want[j];
    }
    EXPECT_EQ(size_t(exact), got.size());

    // Length: every output instant whose filter lies within the input.
    const int centre = (c.taps - 1) / 2;
    // Output j sits at input j * in / out and its filter reaches taps - 1 - centre samples
    // further; the 1 added is for output 0. For 30000 samples from 44100 to 48000 this is 29990 *
    // 48000 / 44100 + 1, about 32643.2. The tolerance of one covers positions that fall between
    // samples.
    const double ideal = double(int64_t(in.size()) - c.taps + centre) * c.out_rate / c.in_rate + 1;
    EXPECT_LE(std::fabs(double(got.size()) - ideal), 1.0);
    // The held-back samples are still kept for the next call.
    EXPECT_GE(r->kept_count, c.taps - centre - 1);
    // At most a filter length and one step remain: for 48000 to 22050 that is 44 + 2 + 1 = 47. A
    // larger count would mean that used input is piling up.
    EXPECT_LE(r->kept_count, c.taps + c.in_rate / c.out_rate + 1);
}

TEST_P(ResamplerRates, QuantisedFilterStaysCloseToTheRealValuedOne) {
    const RateCase c = GetParam();
    const RefFilter f = ref_filter(c.out_rate, c.in_rate);
    const std::vector<int16_t> in = noise(20000, 11, 16000);
    const std::vector<double> want = ref_resample_real(f, c.out_rate, c.in_rate, in);
    ResamplerPtr r(audio_resampler_create(1, 1, c.out_rate, c.in_rate));
    ASSERT_TRUE(r);
    const std::vector<int16_t> got = convert_chunked(r.get(), in, 1, 1, {4096});
    ASSERT_EQ(got.size(), want.size());
    // For 44 taps the limit on the worst error is 0.5 + 0.5 * 44 * 16000 / 32768, about 11.2. The
    // average is the sharper check: rounding the output alone costs about 0.25, which leaves
    // little for the taps.
    double worst = 0, total = 0;
    for (size_t j = 0; j < got.size(); ++j) {
        const double e = std::fabs(got[j] - want[j]);
        worst = std::max(worst, e);
        total += e;
    }
    // 16-bit taps cost at most half a step each; on average well under one.
    EXPECT_LE(worst, 0.5 + 0.5 * c.taps * 16000.0 / 32768);
    EXPECT_LT(total / double(got.size()), 0.6);
}

TEST_P(ResamplerRates, SineComesOutAsTheSameSineAtTheNewRate) {
    const RateCase c = GetParam();
    const double freq = 1000, amplitude = 10000;
    // One second of a tone well inside the pass band: the lowest cutoff among the cases is 0.8 *
    // 11025 = 8820 Hz, for the output rate of 22050.
    const std::vector<int16_t> in = sine(size_t(c.in_rate), freq, c.in_rate, amplitude, 0.3);
    ResamplerPtr r(audio_resampler_create(1, 1, c.out_rate, c.in_rate));
    ASSERT_TRUE(r);
    const std::vector<int16_t> got = convert_chunked(r.get(), in, 1, 1, kChunks);
    // Without a minimum length the comparison below could pass on an empty or very short output.
    ASSERT_GT(got.size(), size_t(c.out_rate) * 9 / 10);
    // The mirror touches only outputs whose filter reaches below input 0. That is 14 outputs at
    // most among these cases, for 22050 to 44100 with a centre of 7 and half an input sample per
    // output, so starting at 64 leaves a margin.
    double worst = 0;
    // Past the mirrored start, output j is the input signal at time j / out_rate.
    for (size_t j = 64; j < got.size(); ++j)
        worst =
            std::max(worst, std::fabs(got[j] - amplitude * std::sin(2 * M_PI * freq * double(j) / c.out_rate + 0.3)));
    EXPECT_LT(worst, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Resampler, ResamplerRates,
                         ::testing::Values(RateCase{44100, 48000, 19},  // ceil(16 / 0.8707)
                                           RateCase{48000, 22050, 44},  // ceil(16 / 0.3675)
                                           RateCase{22050, 44100, 16},  // factor limited to 1
                                           RateCase{44100, 44100, 20}),
                         [](const auto &info) {
                             // Gives names such as 44100to48000. GoogleTest needs them to be
                             // unique within the suite and made of letters, digits and
                             // underscores.
                             return std::to_string(info.param.in_rate) + "to" + std::to_string(info.param.out_rate);
                         });

// Output 50 serves as the counterpart: it sits at input 50 * 44100 / 48000 = 45.94, its filter
// starts at input 36 and so misses the mirror, and the ramp there is 4593.75.
TEST(Resampler, FirstOutputsReadTheInputMirroredAtItsStart) {
    // A ramp makes the mirror visible: output 0 sits on input 0 and the
    // filter's left half reads inputs 9..1 again, so output 0 is well above
    // the ramp's 0.
    std::vector<int16_t> in(200);
    // The highest value is 100 * 199 = 19900, so the ramp stays within 16 bits.
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(100 * i);
    ResamplerPtr r(audio_resampler_create(1, 1, 48000, 44100));
    ASSERT_TRUE(r);
    std::vector<int16_t> out(size_t(audio_resampler_output_room(r.get(), 200)));
    const int got = audio_resampler_convert(r.get(), out.data(), in.data(), 200);
    const RefFilter f = ref_filter(48000, 44100);
    const std::vector<int16_t> want = ref_resample(f, 48000, 44100, in);
    ASSERT_EQ(size_t(got), want.size());
    for (int j = 0; j < got; ++j) EXPECT_EQ(out[size_t(j)], want[size_t(j)]) << j;
    // Output 0 differs from what a start padded with silence would give.
    int64_t padded = 0;
    // Adds up only the taps from the centre on, as if everything before input 0 were zero. Output
    // 0 is at phase 0, so row 0 of the bank applies.
    for (int k = (f.taps - 1) / 2; k < f.taps; ++k)
        padded += int64_t(in[size_t(k - (f.taps - 1) / 2)]) * f.bank[size_t(k)];
    EXPECT_NE(out[0], int16_t((padded + 16384) >> 15));
    // Later ones are back on the ramp.
    EXPECT_NEAR(out[50], 100.0 * 50 * 44100 / 48000, 2.0);
}

TEST(Resampler, StereoToMonoAtEqualRatesHoldsBackHalfAFilterAndKeepsIt) {
    ResamplerPtr r(audio_resampler_create(1, 2, 44100, 44100));
    ASSERT_TRUE(r);
    const int taps = r->core->filter_length;
    const std::vector<int16_t> left = noise(3000, 1), right = noise(3000, 2);
    const std::vector<int16_t> in = interleave(left, right);
    std::vector<int16_t> mono(3000);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = int16_t((left[i] + right[i]) >> 1);

    // One buffer serves both calls, so it is sized for the larger one of 2000 frames.
    std::vector<int16_t> out(size_t(audio_resampler_output_room(r.get(), 2000)));
    const int first = audio_resampler_convert(r.get(), out.data(), in.data(), 1000);
    EXPECT_LT(first, 1000);
    // With 20 taps the centre is 9 and each output needs 10 samples after its own position, so
    // 1000 frames give 990 outputs.
    EXPECT_EQ(first, 1000 - (taps - 1 - (taps - 1) / 2));
    // Output 990 will start its filter at input 990 - 9 = 981, so inputs 981 to 999 must be kept:
    // 10 + 9 = 19 samples.
    EXPECT_EQ(r->kept_count, 1000 - first + (taps - 1) / 2);
    std::vector<int16_t> all(out.begin(), out.begin() + first);
    // The offset counts samples, so 2000 is frame 1000 of the stereo input. The two calls together
    // still hold back only 10, which makes 2990 outputs.
    const int second = audio_resampler_convert(r.get(), out.data(), in.data() + 2000, 2000);
    EXPECT_EQ(first + second, 3000 - (taps - 1 - (taps - 1) / 2));
    all.insert(all.end(), out.begin(), out.begin() + second);

    const std::vector<int16_t> want = ref_resample(ref_filter(44100, 44100), 44100, 44100, mono);
    EXPECT_EQ(all, want);
}

// ---------------------------------------------------------------------------
// Channel conversion: each case against the reference output per channel.

TEST(ResamplerChannels, MonoToStereoWritesEverySampleTwice) {
    const std::vector<int16_t> in = noise(12000, 3);
    ResamplerPtr r(audio_resampler_create(2, 1, 48000, 44100));
    ASSERT_TRUE(r);
    // One filter pass is enough for mono input; its result is written to both output channels.
    EXPECT_EQ(r->filtered_channels, 1);
    const std::vector<int16_t> got = convert_chunked(r.get(), in, 1, 2, kChunks);
    const std::vector<int16_t> want = ref_resample(ref_filter(48000, 44100), 48000, 44100, in);
    EXPECT_EQ(got, interleave(want, want));
}

TEST(ResamplerChannels, StereoToStereoFiltersEachChannelFromTheSameState) {
    const std::vector<int16_t> left = noise(12000, 4), right = noise(12000, 5);
    ResamplerPtr r(audio_resampler_create(2, 2, 22050, 48000));
    ASSERT_TRUE(r);
    // Each channel needs its own pass, and both must start from the same position. If the first
    // pass moved the position on, the second channel would come out shifted and the comparison
    // would fail.
    EXPECT_EQ(r->filtered_channels, 2);
    const std::vector<int16_t> got = convert_chunked(r.get(), interleave(left, right), 2, 2, kChunks);
    const RefFilter f = ref_filter(22050, 48000);
    EXPECT_EQ(got, interleave(ref_resample(f, 22050, 48000, left), ref_resample(f, 22050, 48000, right)));
}

TEST(ResamplerChannels, StereoToMonoAveragesThePairsFirst) {
    const std::vector<int16_t> left = noise(12000, 6), right = noise(12000, 7);
    std::vector<int16_t> mono(left.size());
    // The shift rounds down for negative sums too: -3 and -4 give -7 >> 1 = -4, where a division
    // would give -3. Averaging after the filter could differ by a step, so the reference filters
    // the averaged signal.
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = int16_t((left[i] + right[i]) >> 1);  // floor
    ResamplerPtr r(audio_resampler_create(1, 2, 48000, 44100));
    ASSERT_TRUE(r);
    const std::vector<int16_t> got = convert_chunked(r.get(), interleave(left, right), 2, 1, kChunks);
    EXPECT_EQ(got, ref_resample(ref_filter(48000, 44100), 48000, 44100, mono));
}

TEST(ResamplerChannels, StereoToSixMakesLeftCentreRightAndThreeSilent) {
    const std::vector<int16_t> left = noise(9000, 8), right = noise(9000, 9);
    ResamplerPtr r(audio_resampler_create(6, 2, 48000, 44100));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->filtered_channels, 2);
    const std::vector<int16_t> got = convert_chunked(r.get(), interleave(left, right), 2, 6, kChunks);
    const RefFilter f = ref_filter(48000, 44100);
    const std::vector<int16_t> l = ref_resample(f, 48000, 44100, left), rr = ref_resample(f, 48000, 44100, right);
    // The frame count must agree before the loop, which indexes got by the length of the
    // reference.
    ASSERT_EQ(got.size(), l.size() * 6);
    for (size_t i = 0; i < l.size(); ++i) {
        const int16_t *frame = &got[i * 6];
        ASSERT_EQ(frame[0], l[i]);
        // Each side is halved before adding, so even two samples of 32767 give 32766 and fit in 16
        // bits. Halving the sum instead would differ when both are odd.
        ASSERT_EQ(frame[1], l[i] / 2 + rr[i] / 2);
        ASSERT_EQ(frame[2], rr[i]);
        ASSERT_EQ(frame[3], 0);
        ASSERT_EQ(frame[4], 0);
        ASSERT_EQ(frame[5], 0);
    }
}

TEST(ResamplerChannels, CentreHalvesEachSideTowardZero) {
    // Constant input stays constant through the filter, so the frames are
    // known exactly: -3 and -5 give a centre of -1 + -2, not -4 or -5.
    std::vector<int16_t> in;
    // A row's taps may miss a sum of 32768 by up to half a step each, 10 for 20 taps. Times -5
    // that is 50, far from the 16384 needed to move the rounded output.
    for (int i = 0; i < 500; ++i) {
        in.push_back(-3);
        in.push_back(-5);
    }
    ResamplerPtr r(audio_resampler_create(6, 2, 44100, 44100));
    ASSERT_TRUE(r);
    const std::vector<int16_t> got = convert_chunked(r.get(), in, 2, 6, {500});
    ASSERT_GT(got.size(), 400u * 6);
    for (size_t i = 0; i < got.size(); i += 6) {
        const std::vector<int16_t> frame(got.begin() + ptrdiff_t(i), got.begin() + ptrdiff_t(i) + 6);
        ASSERT_EQ(frame, (std::vector<int16_t>{-3, -3, -5, 0, 0, 0})) << i / 6;
    }

    // Mono shows the same rule on a single value: -3 / 2 is -1, twice that is -2, and so the
    // centre differs from the -3 on both sides.
    std::vector<int16_t> mono(500, -3);
    ResamplerPtr m(audio_resampler_create(6, 1, 44100, 44100));
    ASSERT_TRUE(m);
    const std::vector<int16_t> six = convert_chunked(m.get(), mono, 1, 6, {500});
    ASSERT_GT(six.size(), 400u * 6);
    for (size_t i = 0; i < six.size(); i += 6) {
        const std::vector<int16_t> frame(six.begin() + ptrdiff_t(i), six.begin() + ptrdiff_t(i) + 6);
        ASSERT_EQ(frame, (std::vector<int16_t>{-3, -2, -3, 0, 0, 0})) << i / 6;
    }
}

// The channel mixer: the converter's channel rules on the samples as they
// are, every call giving back as many frames as it was given.
TEST(ResamplerChannels, MixerAppliesTheChannelRulesWithoutFilterOrDelay) {
    const std::vector<int16_t> left = noise(700, 11), right = noise(700, 12);
    const std::vector<int16_t> stereo = interleave(left, right);
    struct Case {
        int in_channels, out_channels;
    };
    for (const Case c : {Case{1, 1}, Case{1, 2}, Case{1, 6}, Case{2, 1}, Case{2, 2}, Case{2, 6}}) {
        SCOPED_TRACE(std::to_string(c.in_channels) + " to " + std::to_string(c.out_channels));
        ResamplerPtr r(audio_channel_mixer_create(c.out_channels, c.in_channels));
        ASSERT_TRUE(r);
        // A mixer has no core, so code that works on r->core, such as setting a compensation, must
        // not assume there is one.
        EXPECT_EQ(r->core, nullptr);
        const std::vector<int16_t> &in = c.in_channels == 1 ? left : stereo;
        std::vector<int16_t> out(size_t(audio_resampler_output_room(r.get(), 700)) * size_t(c.out_channels));
        // Two calls of uneven size: nothing is held back between them.
        ASSERT_EQ(audio_resampler_convert(r.get(), out.data(), in.data(), 333), 333);
        // The second call writes right after the first one's 333 frames. Had the first call
        // returned fewer frames, a gap would appear and the comparison below would fail.
        ASSERT_EQ(
            audio_resampler_convert(r.get(), out.data() + 333 * c.out_channels, in.data() + 333 * c.in_channels, 367),
            367);
        EXPECT_EQ(r->kept_count, 0);
        for (size_t i = 0; i < 700; ++i) {
            // Mono input stands in for both sides, so the same expectations serve all six layouts.
            const int16_t l = left[i], rr = c.in_channels == 2 ? right[i] : left[i];
            const int16_t *frame = &out[i * size_t(c.out_channels)];
            if (c.out_channels == 1) {
                // A mono sample passes unchanged, while a stereo pair is averaged rounding down,
                // as in the filtered conversion.
                ASSERT_EQ(frame[0], c.in_channels == 2 ? int16_t((l + rr) >> 1) : l) << i;
            } else if (c.out_channels == 2) {
                ASSERT_EQ(frame[0], l) << i;
                ASSERT_EQ(frame[1], rr) << i;
            } else {
                const std::vector<int16_t> want = {l, int16_t(l / 2 + rr / 2), rr, 0, 0, 0};
                ASSERT_EQ(std::vector<int16_t>(frame, frame + 6), want) << i;
            }
        }
    }
    EXPECT_EQ(audio_channel_mixer_create(3, 2), nullptr);
    EXPECT_EQ(audio_channel_mixer_create(2, 3), nullptr);
}

TEST(ResamplerChannels, MonoToSixUsesTheMonoSampleForLeftAndRight) {
    const std::vector<int16_t> in = noise(6000, 10);
    ResamplerPtr r(audio_resampler_create(6, 1, 22050, 48000));
    ASSERT_TRUE(r);
    const std::vector<int16_t> got = convert_chunked(r.get(), in, 1, 6, kChunks);
    const std::vector<int16_t> m = ref_resample(ref_filter(22050, 48000), 22050, 48000, in);
    ASSERT_EQ(got.size(), m.size() * 6);
    for (size_t i = 0; i < m.size(); ++i) {
        const std::vector<int16_t> frame(got.begin() + ptrdiff_t(i * 6), got.begin() + ptrdiff_t(i * 6 + 6));
        // The centre is not simply a copy of the sample: an odd 7 gives 3 + 3 = 6.
        ASSERT_EQ(frame, (std::vector<int16_t>{m[i], int16_t(m[i] / 2 + m[i] / 2), m[i], 0, 0, 0}));
    }
}

// ---------------------------------------------------------------------------
// Creation: what cannot be converted is refused with an error, never
// answered later with samples that mean nothing.

struct RefusedCase {
    const char *what;
    int out_channels, in_channels, out_rate, in_rate;
};

TEST(ResamplerCreate, RefusesWhatItCannotConvert) {
    // The case of rates too far apart has a factor of 0.8 * 1000 / 2000000 = 0.0004, hence 16 /
    // 0.0004 = 40000 taps, and 1025 rows of 2-byte taps make 82,000,000 bytes. Its step of 2000000
    // * 1024 still fits in an int, so the size of the bank is the reason to refuse it.
    const RefusedCase cases[] = {
        {"three input channels", 2, 3, 48000, 44100},
        {"six input channels down to two", 2, 6, 48000, 48000},
        {"no input channels", 2, 0, 48000, 44100},
        {"negative input channels", 2, -1, 48000, 44100},
        {"no output channels", 0, 2, 48000, 44100},
        {"three output channels", 3, 2, 48000, 44100},
        {"four output channels", 4, 2, 48000, 44100},
        {"five output channels", 5, 1, 48000, 44100},
        {"seven output channels", 7, 2, 48000, 44100},
        {"zero output rate", 2, 2, 0, 44100},
        {"zero input rate", 2, 2, 48000, 0},
        {"negative output rate", 2, 2, -48000, 44100},
        {"negative input rate", 2, 2, 48000, -1},
        // in_rate * 1024 phases is past int.
        {"input rate too high for the step", 2, 2, 3000000, 3000000},
        // Filter of 40,000 taps per phase: a bank of 82 MB.
        {"rates too far apart", 2, 2, 1000, 2000000},
        {"rates at the int limits", 2, 2, INT_MAX, INT_MAX},
    };
    for (const RefusedCase &c : cases) {
        // Made anew for every case, so that an error logged by one case cannot count for the next.
        LogCapture capture;
        AudioResampler *r = audio_resampler_create(c.out_channels, c.in_channels, c.out_rate, c.in_rate);
        EXPECT_EQ(r, nullptr) << c.what;
        EXPECT_GE(errors_logged, 1) << c.what;
        // Runs with a null pointer when the refusal works as expected, and releases the converter
        // if one was created after all.
        audio_resampler_free(r);
    }
}

TEST(ResamplerCreate, AcceptsWideButReasonableRates) {
    // Each pair is input rate, then output rate, while the create call takes the output rate
    // first. The pair of ones gets 1000 frames as a minimum, since a single second would be one
    // frame.
    const int pairs[][2] = {{8000, 192000}, {192000, 8000}, {96000, 44100}, {11025, 8000}, {1, 1}};
    for (const auto &p : pairs) {
        ResamplerPtr r(audio_resampler_create(2, 2, p[1], p[0]));
        ASSERT_TRUE(r) << p[0] << " -> " << p[1];
        // One second through it in chunks; about one second's worth comes out.
        const std::vector<int16_t> in = noise(size_t(std::max(p[0], 1000)) * 2, 12);
        const std::vector<int16_t> out = convert_chunked(r.get(), in, 2, 2, {4096});
        const double ideal = double(in.size() / 2) * p[1] / p[0];
        // The allowed difference is one filter length measured in output samples, plus two. For
        // 8000 to 192000 that is 16 * 24 + 2 = 386, as each input sample held back is worth 24
        // outputs.
        EXPECT_NEAR(double(out.size() / 2), ideal, r->core->filter_length * double(p[1]) / p[0] + 2);
    }
}

TEST(ResamplerCreate, CoreRefusesUnusableParameters) {
    LogCapture capture;
    EXPECT_EQ(polyphase_resampler_create(48000, 44100, 16, 17, 0, 0.8), nullptr);  // 2^17 phases
    EXPECT_EQ(polyphase_resampler_create(48000, 44100, 16, -1, 0, 0.8), nullptr);
    EXPECT_EQ(polyphase_resampler_create(48000, 44100, 16, 10, 0, 0.0), nullptr);
    EXPECT_EQ(polyphase_resampler_create(48000, 44100, 16, 10, 0, -1.0), nullptr);
    // NaN compares false with everything, so a check that only looks for cutoff <= 0 would let it
    // through.
    EXPECT_EQ(polyphase_resampler_create(48000, 44100, 16, 10, 0, NAN), nullptr);
    // Positive, but dividing the filter size by such a small factor gives a number of taps far
    // beyond int.
    EXPECT_EQ(polyphase_resampler_create(48000, 44100, 16, 10, 0, 1e-300), nullptr);
    // About 100000 / 0.8707, or 114844 taps, times 1025 rows of 2 bytes is some 235 MB.
    EXPECT_EQ(polyphase_resampler_create(48000, 44100, 100000, 10, 0, 0.8), nullptr);  // bank too big
    EXPECT_GE(errors_logged, 7);
}

// ---------------------------------------------------------------------------
// Sizes: nothing is computed past int, nothing read that was not given.

TEST(ResamplerSizes, OutputRoomIsTheRatioPlusSlackAndRefusesWhatDoesNotFit) {
    ResamplerPtr up(audio_resampler_create(2, 2, 48000, 44100));
    ResamplerPtr down(audio_resampler_create(2, 2, 22050, 48000));
    ASSERT_TRUE(up && down);
    EXPECT_EQ(audio_resampler_output_room(up.get(), 0), 16);
    // 1152 * 1.0884 is 1253.9, cut to 1253, and the 16 extra frames make 1269.
    EXPECT_EQ(audio_resampler_output_room(up.get(), 1152), int(1152 * up->ratio) + 16);
    EXPECT_EQ(audio_resampler_output_room(down.get(), 1 << 30), int((1 << 30) * double(down->ratio)) + 16);
    // The count itself fits in an int, but times 1.0884 it does not. The answer is -1, so callers
    // must check the sign before sizing a buffer with it.
    EXPECT_EQ(audio_resampler_output_room(up.get(), INT_MAX), -1);
    EXPECT_EQ(audio_resampler_output_room(up.get(), -1), -1);
    EXPECT_EQ(audio_resampler_output_room(nullptr, 10), -1);
}

TEST(ResamplerSizes, ConvertRefusesCountsPastIntWithoutTouchingAnything) {
    LogCapture capture;
    ResamplerPtr r(audio_resampler_create(2, 2, 22050, 48000));
    ASSERT_TRUE(r);
    std::vector<int16_t> in = noise(2000, 13), out(4000, 0x1234);
    // A normal call first, so that samples are kept and the refused calls below have state they
    // could damage.
    ASSERT_GT(audio_resampler_convert(r.get(), out.data(), in.data(), 1000), 0);
    const int kept = r->kept_count;
    ASSERT_GT(kept, 0);
    // Filling the buffer again with one known value makes any later write visible in the count at
    // the end.
    std::fill(out.begin(), out.end(), int16_t(0x1234));
    // kept + n would pass INT_MAX; the tiny buffers must be left alone.
    EXPECT_EQ(audio_resampler_convert(r.get(), out.data(), in.data(), INT_MAX - kept + 1), 0);
    EXPECT_EQ(audio_resampler_convert(r.get(), out.data(), in.data(), -5), 0);
    EXPECT_EQ(audio_resampler_convert(r.get(), out.data(), nullptr, 10), 0);
    EXPECT_EQ(audio_resampler_convert(r.get(), nullptr, in.data(), 10), 0);
    EXPECT_EQ(audio_resampler_convert(nullptr, out.data(), in.data(), 10), 0);
    EXPECT_EQ(r->kept_count, kept);
    EXPECT_EQ(std::count(out.begin(), out.end(), int16_t(0x1234)), ptrdiff_t(out.size()));
    EXPECT_GE(errors_logged, 5);

    ResamplerPtr up(audio_resampler_create(1, 1, 48000, 44100));
    ASSERT_TRUE(up);
    // Nothing is kept yet, so here the number of input samples does fit; it is the output room at
    // the higher rate that passes int.
    EXPECT_EQ(audio_resampler_convert(up.get(), out.data(), in.data(), INT_MAX), 0);  // room past int
    EXPECT_EQ(up->kept_count, 0);
}

TEST(ResamplerSizes, EmptyInputGivesNothing) {
    ResamplerPtr r(audio_resampler_create(2, 2, 48000, 44100));
    ASSERT_TRUE(r);
    int16_t out[64];
    // A null input is accepted when the count is zero, while with a count of 10 it is an error.
    EXPECT_EQ(audio_resampler_convert(r.get(), out, nullptr, 0), 0);
    // Starts at -1 so that a run which returns early without setting it is noticed.
    int consumed = -1;
    int16_t src[1] = {0};
    EXPECT_EQ(polyphase_resampler_run(r->core, out, src, &consumed, 0, 64, 1), 0);  // no modulus by zero
    EXPECT_EQ(consumed, 0);
}

TEST(ResamplerSizes, LongInputsKeepTheirPositionsExact) {
    // Three million samples: index * 1024 passes int early in the run.
    CorePtr core(polyphase_resampler_create(48000, 44100, 16, 10, 0, 0.8));
    ASSERT_TRUE(core);
    const std::vector<int16_t> in = sine(3000000, 440, 44100, 12000);
    // Larger than 3000000 * 48000 / 44100, about 3265306, so the end of the input stops the run
    // and not the room.
    std::vector<int16_t> out(3300000);
    int consumed = 0;
    const int got =
        polyphase_resampler_run(core.get(), out.data(), in.data(), &consumed, int(in.size()), int(out.size()), 1);
    const RefFilter f = ref_filter(48000, 44100);
    // Last output: the largest j whose filter still fits.
    int64_t last = int64_t(double(in.size()) * 48000 / 44100) + 2;
    // Starts a little too high and steps down until the filter fits. The shift by 10 divides by
    // the 1024 phases, rounding down.
    while (true) {
        const Position p = ref_position(f, 48000, 44100, last);
        if ((p.index >> 10) + f.taps <= int64_t(in.size())) break;
        --last;
    }
    EXPECT_EQ(got, last + 1);
    // After the run the core stands at the first output it could not make. Whole samples of that
    // position are reported as consumed, and the rest below 1024 stays in index for the next call.
    const Position next = ref_position(f, 48000, 44100, last + 1);
    EXPECT_EQ(consumed, next.index >> 10);
    EXPECT_EQ(core->index, next.index & 1023);
    EXPECT_EQ(core->fraction, next.fraction);
    // The end of the run still follows the input.
    for (int j = got - 100; j < got; ++j)
        ASSERT_NEAR(out[size_t(j)], 12000 * std::sin(2 * M_PI * 440 * j / 48000.0), 6.0) << j;
}

TEST(ResamplerSizes, StepsPastTheFilterNeverConsumeMoreThanGiven) {
    // One tap, one phase, ten input samples per output: the last step lands
    // beyond the input; the rest of it carries into the next call.
    CorePtr core(polyphase_resampler_create(1, 10, 0, 0, 0, 1.0));
    // The factor is 1 / 10, so a filter size of 16 would be stretched to 160 taps; a size of 0 is
    // raised to the minimum of one.
    ASSERT_TRUE(core);
    ASSERT_EQ(core->filter_length, 1);
    std::vector<int16_t> src(15);
    for (size_t i = 0; i < src.size(); ++i) src[i] = int16_t(i);
    int16_t out[8];
    int consumed = 0;
    // Outputs sit at samples 0, 10 and 20. The third is past the 15 given, so two are made,
    // consumed stops at 15 and the remaining 5 stay in index.
    EXPECT_EQ(polyphase_resampler_run(core.get(), out, src.data(), &consumed, 15, 8, 1), 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 10);
    EXPECT_EQ(consumed, 15);
    EXPECT_EQ(core->index, 5);  // sample 20 of the whole input is sample 5 of the next block
    // Starting at 5, the next position is 15, just past this block, so a single output comes out.
    EXPECT_EQ(polyphase_resampler_run(core.get(), out, src.data(), &consumed, 15, 8, 1), 1);
    EXPECT_EQ(out[0], 5);

    // Through the converter: a compensation that makes each step 201
    // samples long, far past the 20-tap filter.
    ResamplerPtr r(audio_resampler_create(1, 1, 8000, 8000));
    ASSERT_TRUE(r);
    // The step becomes 8192000 * 201 = 1646592000, still within int. The distance of 1 applies it
    // to a single output.
    ASSERT_EQ(polyphase_resampler_set_compensation(r->core, -200, 1), 0);
    const std::vector<int16_t> in = noise(300, 14);
    std::vector<int16_t> buf(size_t(audio_resampler_output_room(r.get(), 100)));
    for (int i = 0; i < 3; ++i) {
        audio_resampler_convert(r.get(), buf.data(), in.data() + 100 * i, 100);
        EXPECT_GE(r->kept_count, 0);
        // The converter cannot keep more than it has been given so far, however far ahead the
        // position jumps.
        EXPECT_LE(r->kept_count, 100 * (i + 1));
    }
}

// ---------------------------------------------------------------------------
// Drift compensation.

TEST(ResamplerCompensation, LowersTheStepForTheDistanceThenReturnsToIdeal) {
    CorePtr core(polyphase_resampler_create(44100, 44100, 16, 10, 0, 0.8));
    ASSERT_TRUE(core);
    const int ideal = 44100 * 1024;
    ASSERT_EQ(polyphase_resampler_set_compensation(core.get(), 10, 44100), 0);
    EXPECT_EQ(core->step, ideal - int(int64_t(ideal) * 10 / 44100));
    // 45158400 * 10 / 44100 is 10240. Over 44100 outputs the shorter steps add up to ten full
    // ones, so a positive delta yields ten more outputs from the same input.
    EXPECT_EQ(core->step, ideal - 10240);
    EXPECT_EQ(core->compensation_distance, 44100);

    const std::vector<int16_t> in = noise(50000, 15);
    std::vector<int16_t> out(60000);
    int consumed = 0;
    // 30000 outputs: still compensating.
    const int32_t index0 = core->index;
    int got = polyphase_resampler_run(core.get(), out.data(), in.data(), &consumed, int(in.size()), 30000, 1);
    ASSERT_EQ(got, 30000);
    EXPECT_EQ(core->compensation_distance, 14100);
    EXPECT_EQ(core->step, ideal - 10240);
    // Position advanced by exactly 30000 compensated steps.
    auto advance = [&](int32_t before_index, int32_t before_fraction) {
        // The distance covered, in units of 1 / (1024 * 44100) of a sample, as whole numbers
        // without rounding. It reads consumed and the core as they are now, so it must be called
        // after a run and before the next one.
        return ((int64_t(consumed) * 1024 + core->index - before_index) * 44100 + core->fraction - before_fraction);
    };
    EXPECT_EQ(advance(index0, 0), int64_t(30000) * (ideal - 10240));
    // The next 20000: 14100 compensated, then the ideal step again.
    std::vector<int16_t> rest(in.begin() + consumed, in.end());
    // Taken before the second run, which changes both; the fraction is no longer zero by now.
    const int32_t index1 = core->index, fraction1 = core->fraction;
    got = polyphase_resampler_run(core.get(), out.data(), rest.data(), &consumed, int(rest.size()), 15000, 1);
    ASSERT_EQ(got, 15000);
    EXPECT_EQ(core->compensation_distance, 0);
    EXPECT_EQ(core->step, ideal);
    // The distance runs out in the middle of this call, so the step must change after output 14100
    // and not at the end of the call: 14100 + 900 = 15000.
    EXPECT_EQ(advance(index1, fraction1), int64_t(14100) * (ideal - 10240) + int64_t(900) * ideal);
}

TEST(ResamplerCompensation, RunWithoutUpdateLeavesTheCoreAlone) {
    CorePtr core(polyphase_resampler_create(48000, 44100, 16, 10, 0, 0.8));
    ASSERT_TRUE(core);
    // With a distance running, the comparison also covers its countdown and not just the position.
    ASSERT_EQ(polyphase_resampler_set_compensation(core.get(), 5, 100), 0);
    const PolyphaseResampler before = *core;
    const std::vector<int16_t> in = noise(5000, 16);
    std::vector<int16_t> a(6000), b(6000);
    int consumed_a = 0, consumed_b = 0;
    // The last argument of 0 still writes samples and reports the amount consumed, but the core
    // stays where it was. A caller can therefore filter several channels from one position and let
    // only the last pass move it.
    const int got_a = polyphase_resampler_run(core.get(), a.data(), in.data(), &consumed_a, 5000, 6000, 0);
    EXPECT_EQ(0, memcmp(&before, core.get(), sizeof before));
    const int got_b = polyphase_resampler_run(core.get(), b.data(), in.data(), &consumed_b, 5000, 6000, 1);
    EXPECT_EQ(got_a, got_b);
    EXPECT_EQ(consumed_a, consumed_b);
    EXPECT_EQ(a, b);
}

TEST(ResamplerCompensation, RefusesDistancesAndDeltasWithoutAUsableStep) {
    CorePtr core(polyphase_resampler_create(48000, 44100, 16, 10, 0, 0.8));
    ASSERT_TRUE(core);
    const PolyphaseResampler before = *core;
    EXPECT_EQ(polyphase_resampler_set_compensation(core.get(), 10, 0), ResultCode::Invalid);
    EXPECT_EQ(polyphase_resampler_set_compensation(core.get(), 10, -48000), ResultCode::Invalid);
    // A delta equal to the distance takes away the whole step, so the position would stand still.
    // 90000 over 48000 takes away 1.875 steps and would run backwards; -48000 over 1 makes the
    // step 48001 times as long.
    EXPECT_EQ(polyphase_resampler_set_compensation(core.get(), 48000, 48000), ResultCode::Invalid);  // step 0
    EXPECT_EQ(polyphase_resampler_set_compensation(core.get(), 90000, 48000), ResultCode::Invalid);  // negative
    EXPECT_EQ(polyphase_resampler_set_compensation(core.get(), -48000, 1), ResultCode::Invalid);     // past int
    EXPECT_EQ(polyphase_resampler_set_compensation(nullptr, 1, 1), ResultCode::Invalid);
    // A refused request must leave the whole struct as it was, including any earlier compensation.
    EXPECT_EQ(0, memcmp(&before, core.get(), sizeof before));
}

struct DriftCase {
    // delta is the number of extra outputs asked for per second of output; a negative one asks for
    // fewer.
    int in_rate, out_rate, delta;
};

class ResamplerDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(ResamplerDrift, ChangesTheLengthByTheAskedAmount) {
    // Like the front end: compensation over one second of output, asked for
    // again each second, against the same conversion left alone.
    const DriftCase c = GetParam();
    const std::vector<int16_t> in = interleave(noise(size_t(c.in_rate) * 3, 17), noise(size_t(c.in_rate) * 3, 18));
    ResamplerPtr plain(audio_resampler_create(2, 2, c.out_rate, c.in_rate));
    ResamplerPtr bent(audio_resampler_create(2, 2, c.out_rate, c.in_rate));
    ASSERT_TRUE(plain && bent);
    size_t plain_total = 0, bent_total = 0;
    int next_second = 0;
    const int chunk = 1024, frames = int(in.size() / 2);
    // Both converters write into this buffer. The 64 extra samples, 32 stereo frames, leave room
    // for the bent one, which adds less than one output per chunk at these deltas.
    std::vector<int16_t> buf(size_t(audio_resampler_output_room(plain.get(), chunk)) * 2 + 64);
    for (int done = 0; done < frames; done += chunk) {
        const int n = std::min(chunk, frames - done);
        // The second request waits until the first second of output has been made, so the first
        // distance has run out by then. Asked for sooner, it would cut the first one short and the
        // total would miss 2 * delta.
        if (bent_total >= size_t(next_second) * size_t(c.out_rate) && next_second < 2) {
            ASSERT_EQ(polyphase_resampler_set_compensation(bent->core, c.delta, c.out_rate), 0);
            ++next_second;
        }
        plain_total += size_t(audio_resampler_convert(plain.get(), buf.data(), in.data() + size_t(done) * 2, n));
        bent_total += size_t(audio_resampler_convert(bent.get(), buf.data(), in.data() + size_t(done) * 2, n));
    }
    // Two of the three seconds are compensated, so the distance has run out before the input ends
    // and the step is back to normal.
    EXPECT_EQ(bent->core->compensation_distance, 0);
    EXPECT_EQ(bent->core->step, bent->core->ideal_step);
    EXPECT_NEAR(double(bent_total) - double(plain_total), 2.0 * c.delta, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Resampler, ResamplerDrift,
                         ::testing::Values(DriftCase{44100, 44100, 10}, DriftCase{44100, 44100, -10},
                                           DriftCase{44100, 48000, 10}, DriftCase{48000, 22050, -7},
                                           DriftCase{48000, 22050, 25}),
                         [](const auto &info) {
                             const DriftCase &c = info.param;
                             // A minus sign is not allowed in a test name, so the sign is spelled
                             // out; it also keeps the cases of 10 and -10 apart.
                             return std::to_string(c.in_rate) + "to" + std::to_string(c.out_rate) +
                                    (c.delta < 0 ? "minus" : "plus") + std::to_string(std::abs(c.delta));
                         });

// ---------------------------------------------------------------------------

TEST(ResamplerCore, LinearInterpolationBetweenRowsFollowsTheRemainder) {
    // 16 phases make the remainder matter.
    const int out_rate = 48000, in_rate = 44100;
    CorePtr core(polyphase_resampler_create(out_rate, in_rate, 16, 4, 1, 0.8));
    ASSERT_TRUE(core);
    const RefFilter f = ref_filter(out_rate, in_rate, 16, 16);
    // Includes the row after the last phase, which phase 15 needs as its neighbour.
    for (size_t i = 0; i < f.bank.size(); ++i) ASSERT_EQ(core->filter_bank[i], f.bank[i]) << i;
    const std::vector<int16_t> in = noise(4000, 19);
    // Each step is 44100 * 16 / 48000 = 14.7 phases, so output 1 lies 0.7 of the way between two
    // rows. That large a remainder is what the blending has to follow.
    const std::vector<int16_t> want = ref_resample(f, out_rate, in_rate, in, true);
    std::vector<int16_t> out(5000);
    int consumed = 0;
    const int got = polyphase_resampler_run(core.get(), out.data(), in.data(), &consumed, 4000, 5000, 1);
    ASSERT_EQ(size_t(got), want.size());
    for (int j = 0; j < got; ++j) ASSERT_EQ(out[size_t(j)], want[size_t(j)]) << j;
    // Linear differs from the nearest row somewhere.
    EXPECT_NE(want, ref_resample(f, out_rate, in_rate, in, false));
}

TEST(ResamplerCore, OneTapOnePhaseCopiesTheNearestSample) {
    // 3 -> 4: positions 0, 0.75, 1.5, 2.25, 3, ... pick 0, 0, 1, 2, 3, ...
    CorePtr core(polyphase_resampler_create(4, 3, 1, 0, 0, 1.0));
    ASSERT_TRUE(core);
    ASSERT_EQ(core->filter_length, 1);
    const int16_t src[6] = {10, 20, 30, 40, 50, 60};
    int16_t out[16];
    int consumed = 0;
    const int got = polyphase_resampler_run(core.get(), out, src, &consumed, 6, 16, 1);
    ASSERT_EQ(got, 8);
    // The tap of a one-tap row is at most 32767, since 32768 does not fit in 16 bits, and rounding
    // makes up for it: (60 * 32767 + 16384) >> 15 is 60.
    EXPECT_EQ(std::vector<int16_t>(out, out + got), (std::vector<int16_t>{10, 10, 20, 30, 40, 40, 50, 60}));
    EXPECT_EQ(consumed, 6);
    EXPECT_EQ(core->index, 0);
    EXPECT_EQ(core->fraction, 0);
    // Room limits the count too.
    CorePtr again(polyphase_resampler_create(4, 3, 1, 0, 0, 1.0));
    // Three outputs cover positions 0, 0.75 and 1.5, and the run stops at 2.25: two samples are
    // consumed and the quarter left over is a fraction of 1 out of 4.
    EXPECT_EQ(polyphase_resampler_run(again.get(), out, src, &consumed, 6, 3, 1), 3);
    EXPECT_EQ(consumed, 2);  // position 2.25
    EXPECT_EQ(again->fraction, 1);
}

TEST(ResamplerCore, FilterRowsSumToTheScale) {
    std::vector<int16_t> bank(19 * 1024);
    // Writes exactly one row per phase; the extra row for interpolation is not part of this call,
    // so 19 * 1024 entries are enough.
    polyphase_filter_build(bank.data(), 0.8 * 48000 / 44100, 19, 1024, 32768, 9);
    for (int p = 0; p < 1024; ++p) {
        int sum = 0;
        for (int k = 0; k < 19; ++k) sum += bank[size_t(p) * 19 + k];
        ASSERT_NEAR(sum, 32768, 10) << p;  // up to half a step lost per tap
    }
    // Without the window (parameter below 2) the sinc alone.
    std::vector<int16_t> plain(8 * 2);
    polyphase_filter_build(plain.data(), 0.5, 8, 2, 32768, 0);
    double y[8], s = 0;
    for (int i = 0; i < 8; ++i) {
        // Phase 1 of 2 with a centre of 3. The offsets are all odd multiples of a half, so x is
        // never zero and the division needs no special case.
        const double x = M_PI * (i - 3 - 0.5) * 0.5;
        y[i] = std::sin(x) / x;
        s += y[i];
    }
    // Row 1 starts at entry 8. The value goes through float before rounding, just as in
    // ref_filter, because the match must be exact.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(plain[8 + size_t(i)], int(std::nearbyint(float(y[i] * 32768 / s)))) << i;
}

}  // namespace
