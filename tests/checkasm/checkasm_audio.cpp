// Codec-local slots of the audio codecs (chosen once per process, not in a kit).
#include "codecs/audio/flac_lpc.h"
#include "codecs/audio/mpeg_audio_synthesis.h"
#include <cstdio>
#include <cstdlib>

#include "tests/checkasm/checkasm.h"

namespace {

using namespace checkasm;

// The MPEG audio synthesis windowing: the real window or random windows of
// its magnitude (below 2^18), rings of any 32-bit values.
class SynthesisWindowSlot : public ListSlot<SynthesisWindowSumsRoutine> {
public:
    using ListSlot::ListSlot;
    // Runs the plain routine and member m on the same window and ring and demands identical sums.
    // Kinds 0 and 1 use the real window, first with 24-bit ring values and then with the int32
    // extremes; kinds 2 and 3 pair a random window with arbitrary ring values. The loop ends after
    // the first failing trial.
    void check(int m, Rng &rng, Outcome &out) override {
        int32_t real_window[SYNTHESIS_WINDOW_SIZE];
        build_synthesis_window(real_window);
        std::vector<int32_t> window(SYNTHESIS_WINDOW_SIZE), ring(SYNTHESIS_RING_SIZE);
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int kind = trial % 4;
            // A random entry is drawn from 0 to 2^19 - 1 and lowered by 2^18, so it runs from
            // -262144 to 262143.
            for (int i = 0; i < SYNTHESIS_WINDOW_SIZE; i++)
                window[i] = kind < 2 ? real_window[i] : static_cast<int32_t>(rng() % (1 << 19)) - (1 << 18);
            for (int32_t &v : ring) {
                switch (kind) {
                case 0: v = static_cast<int32_t>(rng() % (1 << 24)) - (1 << 23); break;
                case 1: v = (rng() & 1) ? INT32_MAX : INT32_MIN; break;
                default: v = static_cast<int32_t>(rng()); break;
                }
            }
            // A multiple of 32 from 0 to 480. The routine gets a pointer to that place, so the
            // ring has to hold enough values after position 480 for its reads.
            const int position = 32 * static_cast<int>(rng() % 16);
            // New buffers each trial arrive filled with the guard byte, so an entry the member
            // skips cannot pass on a result left by an earlier trial, and a write to entry 0
            // shows.
            Guarded up_a(16 * sizeof(int64_t)), down_a(16 * sizeof(int64_t));
            Guarded up_b(16 * sizeof(int64_t)), down_b(16 * sizeof(int64_t));
            const int32_t *r = ring.data() + position;
            call_plain(window.data(), r, reinterpret_cast<int64_t *>(up_a.data()),
                    reinterpret_cast<int64_t *>(down_a.data()));
            call(m, window.data(), r, reinterpret_cast<int64_t *>(up_b.data()),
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
    // The fixed seed and position 96, one that check() can draw too, give all members the same
    // input, so their cycle counts can be compared.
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
    // Zero samples kept in front of the block. With at most 33 lags the furthest look back from
    // sample 0 is 32 places, which stays inside these 40.
    static constexpr int kPad = 40;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials / 2 && out.ok; trial++) {
            // The first six trials take lengths 1 to 6, where a vector loop has little or nothing
            // to do; later ones take 1 to 4700.
            const int n = trial < 6 ? trial + 1 : 1 + static_cast<int>(rng() % 4700);
            const int lags = 1 + static_cast<int>(rng() % 33);
            std::vector<double> y(size_t(kPad + n + 1), 0.0);
            // Sample width from 4 to 32 bits: 4 gives -8 to 7, 32 the whole int32 range. That is
            // why the sample and the shifts below are 64-bit.
            const int bits = 4 + static_cast<int>(rng() % 29);
            const int kind = trial % 5;
            for (int i = 0; i < n; i++) {
                // Maps the index onto -1 to 1 for the parabolic weight 1 - t * t. With n = 5 the
                // weights are 0, 0.75, 1, 0.75, 0. A single sample would divide by zero, so it
                // takes t = 0 and weight 1.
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
            call_plain(y.data() + kPad, n, lags, reinterpret_cast<double *>(a.data()));
            call(m, y.data() + kPad, n, lags, reinterpret_cast<double *>(b.data()));
            // The doubles are compared bit for bit, with no tolerance, so a member must reproduce
            // the plain routine's rounding exactly.
            if (std::memcmp(a.data(), b.data(), size_t(lags) * sizeof(double)))
                out.fail("sums differ, n " + std::to_string(n) + ", lags " + std::to_string(lags));
            // With 10 lags, bytes 80 to 263 must still hold the guard value.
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
    // Callers pass the trial number, and its remainder by 5 picks the kind; kinds 3 and 4 both
    // draw from the full 17-bit range.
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

// Trials 0 to 11 walk the short edge lengths, 0 included. After that, trial numbers divisible by 7
// give 32768 to 32831 samples and the others 0 to 4699.
int flac_block_length(Rng &rng, int trial) {
    static const int edges[] = {0, 1, 2, 3, 4, 5, 8, 9, 12, 13, 16, 17};
    if (trial < int(sizeof edges / sizeof edges[0])) return edges[trial];
    return trial % 7 == 0 ? 32768 + static_cast<int>(rng() % 64) : static_cast<int>(rng() % 4700);
}

// Shared check for the two block-sum signatures. Sums is the number of 64-bit totals the routine
// updates; First is the lowest start index handed to it, so that many samples precede the start
// unless the block is shorter.
template <typename Routine, int Sums, int First>
class FlacBlockSumsSlot : public ListSlot<Routine> {
public:
    using ListSlot<Routine>::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials / 2 && out.ok; trial++) {
            const int n = flac_block_length(rng, trial);
            // One element more than n keeps data() a real pointer when n is 0.
            std::vector<int32_t> left(size_t(n) + 1), right(size_t(n) + 1);
            flac_samples(rng, trial, left);
            // The shift by 2 gives the channels different kinds: a silent left meets a 16-bit
            // right, and a 17-bit left meets a silent or extreme right.
            flac_samples(rng, trial + 2, right);
            // Clamped to n, so short blocks give an empty range: n = 3 with First = 4 always
            // yields start 3.
            const int start = std::min(n, First + static_cast<int>(rng() % 3));
            Guarded a(Sums * sizeof(uint64_t)), b(Sums * sizeof(uint64_t));
            // Both runs begin from the same random totals, so a member that overwrites where the
            // plain routine adds, or the reverse, is caught.
            uint64_t initial[Sums];
            for (uint64_t &v : initial) v = rng() % 1000;
            std::memcpy(a.data(), initial, sizeof initial);
            std::memcpy(b.data(), initial, sizeof initial);
            invoke(this->plain(), left.data(), right.data(), start, n, reinterpret_cast<uint64_t *>(a.data()));
            invoke(this->member(m), left.data(), right.data(), start, n, reinterpret_cast<uint64_t *>(b.data()));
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
        return this->time_calls([&] { invoke(this->member(m), left.data(), right.data(), First, n, sums); });
    }

private:
    // The overload is picked by the routine's pointer type, which lets check() and bench() pass
    // both channels whatever the signature.
    static void invoke(FlacStereoSumsRoutine r, const int32_t *l, const int32_t *rr, int start, int n, uint64_t *s) {
        r(l, rr, start, n, s);
    }
    // Takes one channel, so the right one is dropped here.
    static void invoke(FlacFixedSumsRoutine r, const int32_t *l, const int32_t *, int start, int n, uint64_t *s) {
        r(l, start, n, s);
    }
};

}  // namespace

// These slots pass no kit entry, so the kit comparison is skipped and plain() has no kit to fall
// back on: the first entry of each list must hold a routine.
CHECKASM_FAMILY(audio) {
    slots.push_back(
        std::make_unique<SynthesisWindowSlot>("mpeg_audio_synthesis_window", synthesis_window_sums_variants));
    slots.push_back(std::make_unique<FlacLagSumsSlot>("flac_lag_sums", flac_lag_sums_variants));
    slots.push_back(std::make_unique<FlacBlockSumsSlot<FlacStereoSumsRoutine, 4, 2>>("flac_stereo_sums",
                                                                                     flac_stereo_sums_variants));
    slots.push_back(
        std::make_unique<FlacBlockSumsSlot<FlacFixedSumsRoutine, 5, 4>>("flac_fixed_sums", flac_fixed_sums_variants));
}
