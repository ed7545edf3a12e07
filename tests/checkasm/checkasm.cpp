// The checking harness of every processor-specific member: for each slot of
// the kit and each codec-local slot, every member the processor can run (and
// the masks allow) is fed random and extreme inputs beside the plain routine;
// outputs must match bit for bit, and the guard bytes around each output must
// stay untouched. --bench prints cycles per call (rdtsc) beside the plain
// routine's. Exit status 0 when every member agrees.
//
//   checkasm [--bench] [--seed N] [--slot NAME] [--expect-plain]
//
// --expect-plain fails unless every slot's chosen member is its plain routine
// (what MEDIACONV_CPU_MASK=0xffff must give).
//
// MEDIACONV_CPU_MASK narrows the members as everywhere else (0xffff: plain
// only, whose results are then checked against themselves).

#include <x86intrin.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/audio/flac_lpc.h"
#include "codecs/audio/mpeg_audio_synthesis.h"
#include "dsp/block_ops.h"
#include "dsp/cpu_variants.h"
#include "dsp/dsp_tables.h"
#include "dsp/vector_ops.h"
#include "dsp/x86/dsp_x86.h"
#include "platform/cpu_features.h"
#include "checkasm.h"

namespace {

using namespace checkasm;

// Coefficients: mostly small, with the int16 extremes and the clamp edges.
int16_t random_coefficient(Rng &rng, int trial) {
    static const int16_t edges[] = {INT16_MIN, INT16_MAX, -256, -255, -1, 0, 1, 255, 256, 511, -32767};
    switch (trial % 4) {
    case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1: return static_cast<int16_t>(rng());
    default: return static_cast<int16_t>(static_cast<int>(rng() % 1024) - 384);
    }
}

// store_block_clamped and add_block_clamped.
class StoreBlockSlot : public ListSlot<StoreBlockRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            alignas(16) int16_t block[64];
            for (int16_t &c : block) c = random_coefficient(rng, trial);
            const int stride = 8 + static_cast<int>(rng() % 57);
            const size_t bytes = size_t(7 * stride + 8);
            Guarded a(bytes, rng() % 32), b(bytes, rng() % 32);
            for (size_t i = 0; i < bytes; i++) a.data()[i] = b.data()[i] = random_byte(rng);
            int16_t kept[64];
            std::memcpy(kept, block, sizeof block);
            plain()(block, a.data(), stride);
            member(m)(block, b.data(), stride);
            if (std::memcmp(a.data(), b.data(), bytes)) out.fail("output differs, stride " + std::to_string(stride));
            if (!b.guards_intact()) out.fail("wrote outside the block");
            if (std::memcmp(kept, block, sizeof block)) out.fail("changed its coefficients");
        }
    }
    double bench(int m) override {
        alignas(16) int16_t block[64];
        Rng rng(1);
        for (int16_t &c : block) c = random_coefficient(rng, 2);
        Guarded dst(8 * 64);
        return time_calls([&] { member(m)(block, dst.data(), 64); });
    }
};

// pixel_sum_16x16 and pixel_energy_16x16.
class PixelStatisticSlot : public ListSlot<PixelStatisticRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int stride = 16 + static_cast<int>(rng() % 49);
            Guarded src(size_t(15 * stride + 16), rng() % 32);
            const int fill = trial % 5;  // 0 and 1: all 0 and all 255, else random
            for (size_t i = 0; i < src.size(); i++) src.data()[i] = fill == 0 ? 0 : fill == 1 ? 255 : random_byte(rng);
            const int expected = plain()(src.data(), stride), got = member(m)(src.data(), stride);
            if (expected != got) out.fail("gives " + std::to_string(got) + " for " + std::to_string(expected));
            // A negative stride walks the rows upwards.
            uint8_t *last_row = src.data() + 15 * stride;
            if (plain()(last_row, -stride) != member(m)(last_row, -stride)) out.fail("differs on a negative stride");
        }
    }
    double bench(int m) override {
        Guarded src(16 * 64);
        Rng rng(2);
        for (size_t i = 0; i < src.size(); i++) src.data()[i] = random_byte(rng);
        volatile int sink = 0;
        return time_calls([&] { sink = sink + member(m)(src.data(), 64); });
    }
};

// inverse_dct_store and inverse_dct_add: the samples written and the
// transform's output left in the block must both agree. Blocks range from
// a lone DC and a few low coefficients (most coded blocks) to every
// coefficient set, in the coded range and anywhere in 16 bits.
class InverseTransformSlot : public ListSlot<InverseTransformOutputRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < 4 * kTrials && out.ok; trial++) {
            alignas(16) int16_t a[64] = {}, b[64];
            fill(a, rng, trial);
            std::memcpy(b, a, sizeof a);
            const int stride = 8 + static_cast<int>(rng() % 57);
            const size_t bytes = size_t(7 * stride + 8);
            Guarded pa(bytes, rng() % 32), pb(bytes, rng() % 32);
            for (size_t i = 0; i < bytes; i++) pa.data()[i] = pb.data()[i] = random_byte(rng);
            plain()(pa.data(), stride, a);
            member(m)(pb.data(), stride, b);
            if (std::memcmp(pa.data(), pb.data(), bytes)) out.fail("samples differ, trial " + std::to_string(trial));
            if (std::memcmp(a, b, sizeof a)) out.fail("transform left in the block differs, trial " + std::to_string(trial));
            if (!pb.guards_intact()) out.fail("wrote outside the block");
        }
    }
    double bench(int m) override {
        alignas(16) int16_t block[64] = {}, work[64];
        Rng rng(3);
        fill(block, rng, 3);
        Guarded dst(8 * 64);
        return time_calls([&] {
            std::memcpy(work, block, sizeof work);
            member(m)(dst.data(), 64, work);
        });
    }

private:
    static void fill(int16_t block[64], Rng &rng, int trial) {
        switch (trial % 5) {
        case 0: block[0] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048); break;
        case 1:
            for (int k = 0; k < 4; k++) block[rng() % 20] = static_cast<int16_t>(static_cast<int>(rng() % 64) - 32);
            break;
        case 2:
            for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048);
            break;
        case 3:
            for (int k = 0; k < 12; k++) block[rng() % 64] = random_coefficient(rng, int(rng() % 4));
            break;
        default:
            for (int i = 0; i < 64; i++) block[i] = random_coefficient(rng, int(rng() % 2));
            break;
        }
    }
};

int random_row_length(Rng &rng, int trial) {
    static const int edges[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1920};
    if (trial < int(sizeof edges / sizeof edges[0])) return edges[trial];
    return static_cast<int>(rng() % 300);
}

class AddByteRowsSlot : public ListSlot<AddByteRowsRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = random_row_length(rng, trial);
            Guarded a(size_t(n), rng() % 32), b(size_t(n), rng() % 32), src(size_t(n), rng() % 32);
            for (int i = 0; i < n; i++) {
                a.data()[i] = b.data()[i] = random_byte(rng);
                src.data()[i] = random_byte(rng);
            }
            plain()(a.data(), src.data(), n);
            member(m)(b.data(), src.data(), n);
            if (std::memcmp(a.data(), b.data(), size_t(n))) out.fail("output differs, n " + std::to_string(n));
            if (!b.guards_intact()) out.fail("wrote outside the row, n " + std::to_string(n));
        }
    }
    double bench(int m) override {
        Guarded dst(1920), src(1920);
        return time_calls([&] { member(m)(dst.data(), src.data(), 1920); });
    }
};

class SubtractByteRowsSlot : public ListSlot<SubtractByteRowsRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = random_row_length(rng, trial);
            Guarded a(size_t(n), rng() % 32), b(size_t(n), rng() % 32);
            Guarded x(size_t(n), rng() % 32), y(size_t(n), rng() % 32);
            for (int i = 0; i < n; i++) {
                x.data()[i] = random_byte(rng);
                y.data()[i] = random_byte(rng);
                a.data()[i] = b.data()[i] = random_byte(rng);
            }
            plain()(a.data(), x.data(), y.data(), n);
            member(m)(b.data(), x.data(), y.data(), n);
            if (std::memcmp(a.data(), b.data(), size_t(n))) out.fail("output differs, n " + std::to_string(n));
            if (!b.guards_intact()) out.fail("wrote outside the row, n " + std::to_string(n));
        }
    }
    double bench(int m) override {
        Guarded dst(1920), x(1920), y(1920);
        return time_calls([&] { member(m)(dst.data(), x.data(), y.data(), 1920); });
    }
};

// Median prediction residuals (HuffYUV's encoder): rows of any bytes or of
// few values (many ties), any carried left and above-left, including values
// above 255 whose low byte counts; the carried values written back match.
class MedianPredictionSlot : public ListSlot<MedianPredictionRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = random_row_length(rng, trial);
            Guarded a(size_t(n), rng() % 32), b(size_t(n), rng() % 32);
            Guarded above(size_t(n), rng() % 32), cur(size_t(n), rng() % 32);
            const bool ties = trial % 3 == 1;
            for (int i = 0; i < n; i++) {
                above.data()[i] = ties ? uint8_t(rng() % 3 * 127) : random_byte(rng);
                cur.data()[i] = ties ? uint8_t(rng() % 3 * 127) : random_byte(rng);
                a.data()[i] = b.data()[i] = random_byte(rng);
            }
            const int left = int(rng() % 1024), above_left = int(rng() % 1024);
            int l0 = left, tl0 = above_left, l1 = left, tl1 = above_left;
            plain()(a.data(), above.data(), cur.data(), n, &l0, &tl0);
            member(m)(b.data(), above.data(), cur.data(), n, &l1, &tl1);
            if (std::memcmp(a.data(), b.data(), size_t(n))) out.fail("output differs, n " + std::to_string(n));
            if (l0 != l1 || tl0 != tl1) out.fail("carried values differ, n " + std::to_string(n));
            if (!b.guards_intact()) out.fail("wrote outside the row, n " + std::to_string(n));
        }
    }
    double bench(int m) override {
        Guarded dst(1920), above(1920), cur(1920);
        int l = 0, tl = 0;
        return time_calls([&] { member(m)(dst.data(), above.data(), cur.data(), 1920, &l, &tl); });
    }
};

// The MPEG audio synthesis windowing: the real window or random windows of
// its magnitude (below 2^18), rings of any 32-bit values.
class SynthesisWindowSlot : public ListSlot<SynthesisWindowSumsRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        int32_t real_window[SYNTHESIS_WINDOW_SIZE];
        build_synthesis_window(real_window);
        std::vector<int32_t> window(SYNTHESIS_WINDOW_SIZE), ring(SYNTHESIS_RING_SIZE);
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int kind = trial % 4;
            for (int i = 0; i < SYNTHESIS_WINDOW_SIZE; i++)
                window[i] = kind < 2 ? real_window[i] : static_cast<int32_t>(rng() % (1 << 19)) - (1 << 18);
            for (int32_t &v : ring) {
                switch (kind) {
                case 0: v = static_cast<int32_t>(rng() % (1 << 24)) - (1 << 23); break;
                case 1: v = (rng() & 1) ? INT32_MAX : INT32_MIN; break;
                default: v = static_cast<int32_t>(rng()); break;
                }
            }
            const int position = 32 * static_cast<int>(rng() % 16);
            Guarded up_a(16 * sizeof(int64_t)), down_a(16 * sizeof(int64_t));
            Guarded up_b(16 * sizeof(int64_t)), down_b(16 * sizeof(int64_t));
            const int32_t *r = ring.data() + position;
            plain()(window.data(), r, reinterpret_cast<int64_t *>(up_a.data()),
                    reinterpret_cast<int64_t *>(down_a.data()));
            member(m)(window.data(), r, reinterpret_cast<int64_t *>(up_b.data()),
                      reinterpret_cast<int64_t *>(down_b.data()));
            // Entries 1..15 are the output; entry 0 is not written by either.
            if (std::memcmp(up_a.data() + 8, up_b.data() + 8, 15 * 8) ||
                std::memcmp(down_a.data() + 8, down_b.data() + 8, 15 * 8))
                out.fail("sums differ");
            for (int i = 0; i < 8; i++)
                if (up_b.data()[i] != kGuardByte || down_b.data()[i] != kGuardByte) out.fail("wrote entry 0");
            if (!up_b.guards_intact() || !down_b.guards_intact()) out.fail("wrote outside the sums");
        }
    }
    double bench(int m) override {
        std::vector<int32_t> window(SYNTHESIS_WINDOW_SIZE), ring(SYNTHESIS_RING_SIZE);
        build_synthesis_window(window.data());
        Rng rng(3);
        for (int32_t &v : ring) v = static_cast<int32_t>(rng() % (1 << 24)) - (1 << 23);
        int64_t up[16], down[16];
        return time_calls([&] { member(m)(window.data(), ring.data() + 96, up, down); });
    }
};

// The FLAC autocorrelation lags: windowed samples of every width, silence and
// full-scale blocks, odd and even lengths, every lag count.
class FlacLagSumsSlot : public ListSlot<FlacLagSumsRoutine> {
public:
    using ListSlot::ListSlot;
    static constexpr int kPad = 40;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials / 2 && out.ok; trial++) {
            const int n = trial < 6 ? trial + 1 : 1 + static_cast<int>(rng() % 4700);
            const int lags = 1 + static_cast<int>(rng() % 33);
            std::vector<double> y(size_t(kPad + n + 1), 0.0);
            const int bits = 4 + static_cast<int>(rng() % 29);
            const int kind = trial % 5;
            for (int i = 0; i < n; i++) {
                const double t = n > 1 ? i * (2.0 / (n - 1)) - 1.0 : 0.0;
                int64_t sample;
                if (kind == 0)
                    sample = 0;
                else if (kind == 1)
                    sample = (i & 1) ? INT32_MAX : INT32_MIN;
                else
                    sample = static_cast<int64_t>(rng() % (uint64_t(1) << bits)) - (int64_t(1) << (bits - 1));
                y[size_t(kPad + i)] = double(sample) * (1.0 - t * t);
            }
            Guarded a(33 * sizeof(double)), b(33 * sizeof(double));
            // Only the first lags entries are output: the rest must stay as guard.
            plain()(y.data() + kPad, n, lags, reinterpret_cast<double *>(a.data()));
            member(m)(y.data() + kPad, n, lags, reinterpret_cast<double *>(b.data()));
            if (std::memcmp(a.data(), b.data(), size_t(lags) * sizeof(double)))
                out.fail("sums differ, n " + std::to_string(n) + ", lags " + std::to_string(lags));
            for (size_t i = size_t(lags) * sizeof(double); i < b.size(); i++)
                if (b.data()[i] != kGuardByte) {
                    out.fail("wrote past lag " + std::to_string(lags - 1));
                    break;
                }
            if (!b.guards_intact()) out.fail("wrote outside the sums");
        }
    }
    double bench(int m) override {
        const int n = 4608;
        std::vector<double> y(size_t(kPad + n + 1), 0.0);
        Rng rng(4);
        for (int i = 0; i < n; i++) y[size_t(kPad + i)] = double(static_cast<int>(rng() % 65536) - 32768);
        double r[33];
        return time_calls([&] { member(m)(y.data() + kPad, n, 33, r); });
    }
};

// Samples of the FLAC encoder's block sums: at most 17 bits (16-bit input
// and its side channel), the extremes of that range, silence, and long
// blocks that pass the lanes' flush points.
void flac_samples(Rng &rng, int trial, std::vector<int32_t> &s) {
    const int kind = trial % 5;
    for (int32_t &v : s) {
        switch (kind) {
        case 0: v = 0; break;
        case 1: v = (rng() & 1) ? 65535 : -65536; break;
        case 2: v = static_cast<int32_t>(rng() % 65536) - 32768; break;
        default: v = static_cast<int32_t>(rng() % 131072) - 65536; break;
        }
    }
}

int flac_block_length(Rng &rng, int trial) {
    static const int edges[] = {0, 1, 2, 3, 4, 5, 8, 9, 12, 13, 16, 17};
    if (trial < int(sizeof edges / sizeof edges[0])) return edges[trial];
    return trial % 7 == 0 ? 32768 + static_cast<int>(rng() % 64) : static_cast<int>(rng() % 4700);
}

template <typename Routine, int Sums, int First>
class FlacBlockSumsSlot : public ListSlot<Routine> {
public:
    using ListSlot<Routine>::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials / 2 && out.ok; trial++) {
            const int n = flac_block_length(rng, trial);
            std::vector<int32_t> left(size_t(n) + 1), right(size_t(n) + 1);
            flac_samples(rng, trial, left);
            flac_samples(rng, trial + 2, right);
            const int start = std::min(n, First + static_cast<int>(rng() % 3));
            Guarded a(Sums * sizeof(uint64_t)), b(Sums * sizeof(uint64_t));
            uint64_t initial[Sums];
            for (uint64_t &v : initial) v = rng() % 1000;
            std::memcpy(a.data(), initial, sizeof initial);
            std::memcpy(b.data(), initial, sizeof initial);
            call(this->plain(), left.data(), right.data(), start, n, reinterpret_cast<uint64_t *>(a.data()));
            call(this->member(m), left.data(), right.data(), start, n, reinterpret_cast<uint64_t *>(b.data()));
            if (std::memcmp(a.data(), b.data(), sizeof initial))
                out.fail("sums differ, n " + std::to_string(n) + ", start " + std::to_string(start));
            if (!b.guards_intact()) out.fail("wrote outside the sums");
        }
    }
    double bench(int m) override {
        const int n = 4608;
        std::vector<int32_t> left(n), right(n);
        Rng rng(5);
        flac_samples(rng, 2, left);
        flac_samples(rng, 2, right);
        uint64_t sums[Sums] = {};
        return this->time_calls([&] { call(this->member(m), left.data(), right.data(), First, n, sums); });
    }

private:
    static void call(FlacStereoSumsRoutine r, const int32_t *l, const int32_t *rr, int start, int n, uint64_t *s) {
        r(l, rr, start, n, s);
    }
    static void call(FlacFixedSumsRoutine r, const int32_t *l, const int32_t *, int start, int n, uint64_t *s) {
        r(l, start, n, s);
    }
};

// Biased floats: the whole window around 385, its edges, patterns just
// outside it, other magnitudes, negative floats, infinities and NaNs.
class BiasedFloatsSlot : public ListSlot<FloatsToSamplesRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = trial < 20 ? trial : static_cast<int>(rng() % 300);
            std::vector<float> in(size_t(n) + 1);
            for (int i = 0; i < n; i++) {
                uint32_t w;
                switch (rng() % 6) {
                case 0: w = 0x43C00000u + static_cast<uint32_t>(rng() % 0x10000); break;
                case 1: w = 0x43C00000u + static_cast<uint32_t>(rng() % 8) - 4 + (rng() % 2) * 0x10000; break;
                case 2: w = static_cast<uint32_t>(rng()); break;
                case 3: w = 0x80000000u | static_cast<uint32_t>(rng()); break;
                case 4: w = rng() % 2 ? 0x7F800000u : 0xFF800000u; break;
                default: w = 0x7FC00000u | static_cast<uint32_t>(rng() % 4096); break;
                }
                std::memcpy(&in[size_t(i)], &w, 4);
            }
            Guarded a(size_t(n) * 2), b(size_t(n) * 2);
            plain()(reinterpret_cast<int16_t *>(a.data()), in.data(), n);
            member(m)(reinterpret_cast<int16_t *>(b.data()), in.data(), n);
            if (std::memcmp(a.data(), b.data(), size_t(n) * 2)) out.fail("samples differ, n " + std::to_string(n));
            if (!b.guards_intact()) out.fail("wrote outside the samples");
        }
    }
    double bench(int m) override {
        std::vector<float> in(1536);
        std::vector<int16_t> samples(1536);
        for (size_t i = 0; i < in.size(); i++) in[i] = 385.0f + static_cast<float>(int(i % 200) - 100) / 32768.0f;
        return time_calls([&] { member(m)(samples.data(), in.data(), 1536); });
    }
};

std::vector<std::unique_ptr<Slot>> all_slots() {
    std::vector<std::unique_ptr<Slot>> slots;
    slots.push_back(std::make_unique<StoreBlockSlot>("store_block_clamped", dsp_store_block_clamped_variants));
    slots.push_back(std::make_unique<StoreBlockSlot>("add_block_clamped", dsp_add_block_clamped_variants));
    slots.push_back(std::make_unique<PixelStatisticSlot>("pixel_sum_16x16", dsp_pixel_sum_16x16_variants));
    slots.push_back(std::make_unique<PixelStatisticSlot>("pixel_energy_16x16", dsp_pixel_energy_16x16_variants));
    slots.push_back(std::make_unique<AddByteRowsSlot>("add_byte_rows", dsp_add_byte_rows_variants));
    slots.push_back(std::make_unique<InverseTransformSlot>("idct_fast_store", dsp_idct_fast_store_variants));
    slots.push_back(std::make_unique<InverseTransformSlot>("idct_fast_add", dsp_idct_fast_add_variants));
    slots.push_back(std::make_unique<SubtractByteRowsSlot>("subtract_byte_rows", dsp_subtract_byte_rows_variants));
    slots.push_back(std::make_unique<MedianPredictionSlot>("subtract_median_prediction",
                                                           dsp_subtract_median_prediction_variants));
    slots.push_back(
        std::make_unique<SynthesisWindowSlot>("mpeg_audio_synthesis_window", synthesis_window_sums_variants));
    slots.push_back(std::make_unique<FlacLagSumsSlot>("flac_lag_sums", flac_lag_sums_variants));
    slots.push_back(
        std::make_unique<BiasedFloatsSlot>("biased_floats_to_samples", dsp_biased_floats_to_samples_variants));
    slots.push_back(std::make_unique<FlacBlockSumsSlot<FlacStereoSumsRoutine, 4, 2>>("flac_stereo_sums",
                                                                                     flac_stereo_sums_variants));
    slots.push_back(
        std::make_unique<FlacBlockSumsSlot<FlacFixedSumsRoutine, 5, 4>>("flac_fixed_sums", flac_fixed_sums_variants));
    for (SlotAdder add : registered_slot_adders()) add(slots);
    return slots;
}

}  // namespace

int main(int argc, char **argv) {
    bool bench = false, expect_plain = false;
    uint64_t seed = 0x6d656469;
    const char *only = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--bench"))
            bench = true;
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 0);
        else if (!std::strcmp(argv[i], "--slot") && i + 1 < argc)
            only = argv[++i];
        else if (!std::strcmp(argv[i], "--expect-plain"))
            expect_plain = true;
        else {
            std::fprintf(stderr, "usage: %s [--bench] [--seed N] [--slot NAME] [--expect-plain]\n", argv[0]);
            return 2;
        }
    }
    const uint32_t detected = cpu_features_detected(), usable = cpu_features_usable(0);
    std::printf("checkasm: features detected 0x%x, usable 0x%x (MEDIACONV_CPU_MASK %d), seed 0x%llx\n", detected,
                usable, cpu_features_environment_mask(), static_cast<unsigned long long>(seed));
    int failures = 0, checked = 0;
    for (auto &slot : all_slots()) {
        if (only && std::strcmp(only, slot->name())) continue;
        double plain_cycles = 0;
        for (int m = 0; m < slot->count(); m++) {
            const uint32_t needs = slot->needs(m);
            const bool chosen = slot->chosen_is(m, usable);
            std::printf("  %-28s %-6s ", slot->name(), slot->member_name(m));
            if (m > 0 && chosen && expect_plain) {
                std::printf("FAILED: chosen although only plain routines were asked for\n");
                failures++;
                continue;
            }
            if ((needs & detected) != needs) {
                std::printf("skipped: the processor lacks it\n");
                continue;
            }
            if ((needs & usable) != needs) {
                std::printf("skipped: masked off\n");
                continue;
            }
            Rng rng(seed ^ (uint64_t(m) << 32) ^ std::hash<std::string>{}(slot->name()));
            Outcome out;
            slot->check(m, rng, out);
            checked++;
            if (!out.ok) failures++;
            std::printf("%s%s%s", out.ok ? "ok" : "FAILED: ", out.ok ? "" : out.why.c_str(), chosen ? " (chosen)" : "");
            if (bench) {
                const double cycles = slot->bench(m);
                if (m == 0) plain_cycles = cycles;
                std::printf("  %9.1f cycles/call", cycles);
                if (m > 0 && cycles > 0) std::printf("  x%.2f", plain_cycles / cycles);
            }
            std::printf("\n");
        }
    }
    std::printf("checkasm: %d members checked, %d failed\n", checked, failures);
    return failures ? 1 : 0;
}
