// Float-vector slots.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dsp/vector_ops.h"
#include "dsp/x86/dsp_x86.h"
#include "tests/checkasm/checkasm.h"

namespace {

using namespace checkasm;

// Biased floats: the whole window around 385, its edges, patterns just
// outside it, other magnitudes, negative floats, infinities and NaNs.
class BiasedFloatsSlot : public ListSlot<FloatsToSamplesRoutine> {
public:
    using ListSlot::ListSlot;
    // Plain routine and member m convert the same input, and the 16-bit samples must agree byte
    // for byte, with no tolerance even for infinities and NaNs. The loop stops at the first trial
    // that clears out.ok.
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            // The first twenty trials use their own number as the length, so 0 to 19 are each
            // tried once and the short tails of a vector loop are covered; later lengths are
            // random, up to 299.
            const int n = trial < 20 ? trial : static_cast<int>(rng() % 300);
            // The spare element keeps the vector non-empty when n is 0, so in.data() still points
            // at storage.
            std::vector<float> in(size_t(n) + 1);
            // Members without IEEE specials get finite normal floats only.
            const bool finite_only = flags(m) & CpuVariantFlag::Inexact;
            for (int i = 0; i < n; i++) {
                uint32_t w;
                // Finite-only members draw from cases 0 to 2 alone, so a new case with special
                // values has to come after those three.
                switch (rng() % (finite_only ? 3 : 6)) {
                // 0x43C00000 is 384.0f, and floats there are 1/32768 apart. The 0x10000 patterns
                // from it therefore run from 384 up to just under 386, with 385 in the middle at
                // 0x43C08000.
                case 0: w = 0x43C00000u + static_cast<uint32_t>(rng() % 0x10000); break;
                // Lands from four patterns below to three above one of the window's two edges,
                // 0x43C00000 or 0x43C10000, where an error of one in a clamp would show.
                case 1: w = 0x43C00000u + static_cast<uint32_t>(rng() % 8) - 4 + (rng() % 2) * 0x10000; break;
                case 2:
                    w = static_cast<uint32_t>(rng());
                    // Keeps the random sign and fraction but replaces the exponent with 1 to 254,
                    // which rules out zeros and denormals (exponent 0) as well as infinities and
                    // NaNs (exponent 255).
                    if (finite_only) w = (w & 0x807FFFFFu) | (uint32_t(1 + rng() % 254) << 23);
                    break;
                case 3: w = 0x80000000u | static_cast<uint32_t>(rng()); break;
                case 4: w = rng() % 2 ? 0x7F800000u : 0xFF800000u; break;
                default: w = 0x7FC00000u | static_cast<uint32_t>(rng() % 4096); break;
                }
                // Copying the bytes keeps the exact pattern and avoids reading an integer through
                // a float pointer.
                std::memcpy(&in[size_t(i)], &w, 4);
            }
            Guarded a(size_t(n) * 2), b(size_t(n) * 2);
            call_plain(reinterpret_cast<int16_t *>(a.data()), in.data(), n);
            call(m, reinterpret_cast<int16_t *>(b.data()), in.data(), n);
            if (std::memcmp(a.data(), b.data(), size_t(n) * 2)) out.fail("samples differ, n " + std::to_string(n));
            if (!b.guards_intact()) out.fail("wrote outside the samples");
        }
    }
    double bench(int m) override {
        std::vector<float> in(1536);
        std::vector<int16_t> samples(1536);
        // Values run from 100 steps of 1/32768 below 385 to 99 above, so the timing covers inputs
        // inside the window rather than clamped ones.
        for (size_t i = 0; i < in.size(); i++) in[i] = 385.0f + static_cast<float>(int(i % 200) - 100) / 32768.0f;
        return time_calls([&] { member(m)(samples.data(), in.data(), 1536); });
    }
};

// Apart from NaNs the comparison is on bits, so 0.0f and -0.0f count as different although ==
// would call them equal.
bool same_float(float x, float y) {
    if (x != x && y != y) return true;  // any NaN stands for any other
    return std::memcmp(&x, &y, 4) == 0;
}

// Random floats: with specials (zeros of both signs, infinities, NaNs,
// denormals) for members with IEEE arithmetic, else normal values whose
// products and sums stay normal.
float random_float(Rng &rng, bool specials) {
    // Four draws in ten give a special value; the other six leave the switch and share the normal
    // path below.
    if (specials) {
        switch (rng() % 10) {
        case 0: return rng() % 2 ? 0.0f : -0.0f;
        case 1: return rng() % 2 ? INFINITY : -INFINITY;
        case 2: return NAN;
        case 3: {
            // Clearing the exponent bits leaves a denormal of either sign, or a signed zero when
            // the fraction is also 0.
            const uint32_t w = static_cast<uint32_t>(rng()) & 0x807FFFFFu;
            float f;
            std::memcpy(&f, &w, 4);
            return f;
        }
        default: break;
        }
    }
    // The magnitude lies from 2^-20 up to just under 2^20, so a product of two stays between 2^-40
    // and 2^40, far from overflow and from denormals.
    const float mag = std::ldexp(1.0f + float(rng() % 0x800000) / float(0x800000), int(rng() % 40) - 20);
    return rng() % 2 ? mag : -mag;
}

// The first 13 trials walk through the edge lengths, which sit around multiples of 4, 8 and 16;
// trial 12 gives 256, and from trial 13 on the length is random, up to 599.
int random_count(Rng &rng, int trial) {
    static const int edges[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 256};
    if (trial < int(sizeof edges / sizeof edges[0])) return edges[trial];
    return int(rng() % 600);
}

// The float slots: inputs and outputs as float arrays at unaligned offsets,
// outputs guarded.
class FloatMultiplySlot : public ListSlot<FloatMultiplyRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        const bool specials = !(flags(m) & CpuVariantFlag::Inexact);
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = random_count(rng, trial);
            // The shifts are 0, 4, 8 or 12 bytes, drawn separately for each buffer, so the
            // destination and source seldom share an alignment.
            Guarded a(size_t(n) * 4, rng() % 4 * 4), b(size_t(n) * 4, rng() % 4 * 4), src(size_t(n) * 4, rng() % 4 * 4);
            auto *fa = reinterpret_cast<float *>(a.data()), *fb = reinterpret_cast<float *>(b.data());
            auto *fs = reinterpret_cast<float *>(src.data());
            for (int i = 0; i < n; i++) {
                // Both destinations must start with the same values because the routine works in
                // place: what was there before the call is one of its inputs.
                fa[i] = fb[i] = random_float(rng, specials);
                fs[i] = random_float(rng, specials);
            }
            call_plain(fa, static_cast<const float *>(fs), n);
            call(m, fb, static_cast<const float *>(fs), n);
            // Elements are compared one by one instead of with memcmp so that NaNs with different
            // bits pass; the break keeps it to one element report per trial.
            for (int i = 0; i < n; i++)
                if (!same_float(fa[i], fb[i])) {
                    out.fail("element " + std::to_string(i) + " differs, n " + std::to_string(n));
                    break;
                }
            if (!b.guards_intact()) out.fail("wrote outside the array");
        }
    }
    double bench(int m) override {
        // With ones on both sides the product stays 1.0f however often the call repeats in place,
        // so the timing never drifts into denormals or infinities.
        std::vector<float> d(1024, 1.0f), s(1024, 1.0f);
        return time_calls([&] { member(m)(d.data(), s.data(), 1024); });
    }
};

class FloatMultiplyReversedSlot : public ListSlot<FloatMultiplyReversedRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        const bool specials = !(flags(m) & CpuVariantFlag::Inexact);
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = random_count(rng, trial);
            // The destination is separate from both inputs here, so neither copy is filled
            // beforehand; only the member's copy gets a random shift.
            Guarded x(size_t(n) * 4, rng() % 4 * 4), y(size_t(n) * 4, rng() % 4 * 4), da(size_t(n) * 4),
                db(size_t(n) * 4, rng() % 4 * 4);
            auto *fx = reinterpret_cast<float *>(x.data()), *fy = reinterpret_cast<float *>(y.data());
            for (int i = 0; i < n; i++) {
                fx[i] = random_float(rng, specials);
                fy[i] = random_float(rng, specials);
            }
            auto *fa = reinterpret_cast<float *>(da.data()), *fb = reinterpret_cast<float *>(db.data());
            call_plain(fa, static_cast<const float *>(fx), static_cast<const float *>(fy), n);
            call(m, fb, static_cast<const float *>(fx), static_cast<const float *>(fy), n);
            for (int i = 0; i < n; i++)
                if (!same_float(fa[i], fb[i])) {
                    out.fail("element " + std::to_string(i) + " differs, n " + std::to_string(n));
                    break;
                }
            if (!db.guards_intact()) out.fail("wrote outside the array");
        }
    }
    double bench(int m) override {
        std::vector<float> d(1024), a(1024, 1.0f), b(1024, 1.0f);
        return time_calls([&] { member(m)(d.data(), a.data(), b.data(), 1024); });
    }
};

// Members round after the multiply and after the add (bias 0, step 1 or 2):
// exactly that; any other bias or step gives the plain result.
class FloatMultiplyAddSlot : public ListSlot<FloatMultiplyAddRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        // The choice goes by the first character of the member's name, not by the Inexact flag as
        // in the other slots, so renaming a member can change the inputs it is given.
        const bool specials = !(member_name(m)[0] == '3');
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = random_count(rng, trial);
            static const int biases[] = {0, 0, 0, 1, -3};
            static const int steps[] = {1, 2, 1, 3, 1};
            // Bias changes every trial and step every five, so all pairs come round in 25 trials:
            // trial 8 has bias 1 and step 2, trial 15 bias 0 and step 3.
            const int bias = biases[trial % 5], step = steps[(trial / 5) % 5];
            Guarded x(size_t(n) * 4), y(size_t(n) * 4, rng() % 4 * 4), z(size_t(n) * 4, rng() % 4 * 4);
            // Room for n whole steps, including the gap after the last element; at n 0 one step is
            // still allocated.
            const size_t out_bytes = size_t(std::max(n, 1)) * size_t(step) * 4;
            Guarded da(out_bytes), db(out_bytes, rng() % 4 * 4);
            auto *fx = reinterpret_cast<float *>(x.data()), *fy = reinterpret_cast<float *>(y.data()),
                 *fz = reinterpret_cast<float *>(z.data());
            for (int i = 0; i < n; i++) {
                fx[i] = random_float(rng, specials);
                fy[i] = random_float(rng, specials);
                fz[i] = random_float(rng, specials);
            }
            auto *fa = reinterpret_cast<float *>(da.data()), *fb = reinterpret_cast<float *>(db.data());
            // Gaps between strided elements get known, equal values in both buffers, so a member
            // that writes into a gap is caught by the comparison below.
            for (size_t i = 0; i < out_bytes / 4; i++) fa[i] = fb[i] = float(i);
            call_plain(fa, static_cast<const float *>(fx), static_cast<const float *>(fy),
                       static_cast<const float *>(fz), bias, n, step);
            call(m, fb, static_cast<const float *>(fx), static_cast<const float *>(fy), static_cast<const float *>(fz),
                 bias, n, step);
            // Member 0 is held to the plain output in every case; the others have their own
            // expected value only for these steps at bias 0.
            const bool rounds_twice = m > 0 && bias == 0 && (step == 1 || step == 2);
            for (int i = 0; i < n * step; i++) {
                float want = fa[i];
                if (rounds_twice && i % step == 0) {
                    // Storing the product in its own float asks for a rounding before the add,
                    // where a single expression could be fused into one. With step 2, element 6 is
                    // computed from inputs 3, while element 7 is a gap and must equal what the
                    // plain call left.
                    const float p = fx[i / step] * fy[i / step];
                    want = p + fz[i / step];
                }
                if (!same_float(want, fb[i])) {
                    out.fail("element " + std::to_string(i) + " differs, bias " + std::to_string(bias) + ", step " +
                             std::to_string(step));
                    break;
                }
            }
            if (!db.guards_intact()) out.fail("wrote outside the array");
        }
    }
    double bench(int m) override {
        std::vector<float> d(1024), a(1024, 1.0f), b(1024, 1.0f), c(1024, 1.0f);
        return time_calls([&] { member(m)(d.data(), a.data(), b.data(), c.data(), 0, 1024, 1); });
    }
};

class ChannelCouplingSlot : public ListSlot<ChannelCouplingRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        const bool specials = !(flags(m) & CpuVariantFlag::Inexact);
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = random_count(rng, trial);
            // Both arrays are read and overwritten, so each side has its own pair. The second
            // array of the member always sits 4 bytes off while the first varies, which changes
            // their relative alignment.
            Guarded ma(size_t(n) * 4), aa(size_t(n) * 4), mb(size_t(n) * 4, rng() % 4 * 4), ab(size_t(n) * 4, 4);
            auto *m0 = reinterpret_cast<float *>(ma.data()), *a0 = reinterpret_cast<float *>(aa.data());
            auto *m1 = reinterpret_cast<float *>(mb.data()), *a1 = reinterpret_cast<float *>(ab.data());
            for (int i = 0; i < n; i++) {
                // Zeros of both signs in either channel, for any member.
                const int k = int(rng() % 8);
                // k forces at most one of the two values to zero. For members without specials
                // these are the only zeros, since random_float then gives none, and same_float
                // checks the sign of zero results.
                m0[i] = m1[i] = k == 0 ? 0.0f : k == 1 ? -0.0f : random_float(rng, specials);
                a0[i] = a1[i] = k == 2 ? 0.0f : k == 3 ? -0.0f : random_float(rng, specials);
            }
            call_plain(m0, a0, n);
            call(m, m1, a1, n);
            for (int i = 0; i < n; i++)
                if (!same_float(m0[i], m1[i]) || !same_float(a0[i], a1[i])) {
                    out.fail("pair " + std::to_string(i) + " differs, n " + std::to_string(n));
                    break;
                }
            if (!mb.guards_intact() || !ab.guards_intact()) out.fail("wrote outside the arrays");
        }
    }
    double bench(int m) override {
        std::vector<float> mag(1024), ang(1024);
        Rng rng(9);
        return time_calls([&] {
            // The call overwrites its inputs, so 11 magnitudes are refreshed before each call with
            // values from -100 to 99; this small loop is timed along with the member.
            for (int i = 0; i < 1024; i += 97) mag[size_t(i)] = float(int(rng() % 200) - 100);
            member(m)(mag.data(), ang.data(), 1024);
        });
    }
};

}  // namespace

// Each entry joins a name, a variant list and a lambda that picks the matching DspKit field. The
// slot class, list and field must all belong to the same routine type, so a new routine needs all
// three.
CHECKASM_FAMILY(vectors) {
    slots.push_back(std::make_unique<FloatMultiplySlot>("float_multiply", dsp_float_multiply_variants,
                                                        [](const DspKit &k) { return k.float_multiply; }));
    slots.push_back(std::make_unique<FloatMultiplyReversedSlot>(
        "float_multiply_reversed", dsp_float_multiply_reversed_variants,
        [](const DspKit &k) { return k.float_multiply_reversed; }));
    slots.push_back(std::make_unique<FloatMultiplyAddSlot>("float_multiply_add", dsp_float_multiply_add_variants,
                                                           [](const DspKit &k) { return k.float_multiply_add; }));
    slots.push_back(std::make_unique<ChannelCouplingSlot>(
        "inverse_channel_coupling", dsp_inverse_channel_coupling_variants,
        [](const DspKit &k) { return k.inverse_channel_coupling; }));
    slots.push_back(std::make_unique<BiasedFloatsSlot>("biased_floats_to_samples",
                                                       dsp_biased_floats_to_samples_variants,
                                                       [](const DspKit &k) { return k.biased_floats_to_samples; }));
}
