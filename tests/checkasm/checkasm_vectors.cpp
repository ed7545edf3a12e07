// Float-vector slots.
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
            call_plain(reinterpret_cast<int16_t *>(a.data()), in.data(), n);
            call(m, reinterpret_cast<int16_t *>(b.data()), in.data(), n);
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

}  // namespace

CHECKASM_FAMILY(vectors) {
    slots.push_back(std::make_unique<BiasedFloatsSlot>("biased_floats_to_samples",
                                                       dsp_biased_floats_to_samples_variants,
                                                       [](const DspKit &k) { return k.biased_floats_to_samples; }));
}
