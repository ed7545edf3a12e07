// Compare metrics, the coefficient sum and the vector squared difference.
#include <cstdio>

#include "codec/codec_session.h"
#include "codecs/blockvideo/block_video_state_compares.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "dsp/x86/dsp_x86.h"
#include "tests/checkasm/checkasm.h"

namespace {

using namespace checkasm;

// What the known-different members give instead of the plain result.
enum class Rule { Plain, SignedByteGradients, SaturatedBlocks };

// An encoder state for the compares that read one: no state, or one whose
// session weighs the noise-preserving texture term by 8, 0, 5 or 1000.
MpegVideoState *compare_state(int trial) {
    // The session and the state live until the program ends, and the state points at the session,
    // so both must be static. Each call overwrites the one shared weight. A returned state
    // therefore holds its weight only until the next call, and check() asks once per trial, before
    // it runs the plain routine and the member on the same pointer.
    static CodecSession session{};
    static MpegVideoState *state = [] {
        static auto s = std::make_unique<MpegVideoState>();
        s->session = &session;
        return s.get();
    }();
    // The entry -1 stands for a null state and is not a weight to test. Five entries against the
    // six fills of CompareSlot::check() share no common factor, so any 30 successive trials pair
    // each weight with each fill.
    static const int weights[] = {-1, 8, 0, 5, 1000};
    const int w = weights[trial % 5];
    session.noise_preserving_weight = w;
    return w < 0 ? nullptr : state;
}

// Runs one list of block compares against its plain routine. Member 0 is held to the plain result;
// a later member flagged Inexact is held to the slot's rule instead, which the private helpers
// work out in plain C++. An Inexact member is thus still checked for one exact value, not for a
// tolerance.
class CompareSlot : public ListSlot<CompareRoutine> {
public:
    CompareSlot(std::string name, CpuVariantList<CompareRoutine> list, KitEntry entry, int width, bool hadamard,
                bool one_block, Rule rule, bool reads_state = false)
        : ListSlot(std::move(name), list, std::move(entry)),
          w_(width),
          hadamard_(hadamard),
          one_block_(one_block),
          rule_(rule),
          reads_state_(reads_state) {}

    void check(int m, Rng &rng, Outcome &out) override {
        // The rule applies only to a flagged member after the first. A slot may name a rule and
        // still hold its unflagged members to the plain result.
        const Rule rule = m > 0 && (flags(m) & CpuVariantFlag::Inexact) ? rule_ : Rule::Plain;
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            static const int heights[] = {16, 8, 1, 2, 3, 4, 12, 15, 17, 64, 65};
            int h = trial < 11 ? heights[trial] : (trial % 2 ? 16 : 8);
            // An 8-wide Hadamard compare is one 8x8 block here, and saturated_blocks() models just
            // that block, so the height is fixed at 8.
            if (hadamard_ && w_ == 8) h = 8;
            // The model for 16-wide blocks knows one or two rows of 8x8 blocks, so 17, 64 and 65
            // become 16. Smaller heights stay: 12 or 15 counts only the upper pair of blocks, as
            // the model adds the lower pair at exactly 16.
            if (hadamard_ && h > 16) h = 16;
            const int stride = w_ + int(rng() % 40);
            // The Hadamard compares read whole 8-row blocks whatever h says.
            const int rows = hadamard_ ? std::max(h, 8) : h;
            // The size leaves w_ readable bytes in the row after the last one. With w_ 16, stride
            // 20 and 8 rows that is 176 bytes, and row 8 begins at 160.
            const size_t bytes = size_t(rows) * size_t(stride) + size_t(w_);
            Guarded a(bytes, rng() % 16), b(bytes, rng() % 16);
            const int fill = trial % 6;
            // The fills cover the gaps between rows as well as the block. Fills 4 and 5 both take
            // the default case, two unrelated random planes.
            for (size_t i = 0; i < bytes; i++) {
                const uint8_t x = random_byte(rng);
                switch (fill) {
                case 0: a.data()[i] = rng() % 2 ? 255 : 0; b.data()[i] = rng() % 2 ? 255 : 0; break;
                // The second plane stays within 4 of the first, giving small differences. The
                // clamp matters at the ends: 254 + 4 would otherwise become 2 in a byte and turn a
                // small difference into a large one.
                case 1: a.data()[i] = x; b.data()[i] = static_cast<uint8_t>(std::clamp(x + int(rng() % 9) - 4, 0, 255)); break;
                // This separates full and byte-wide gradients. The differences of two vertically
                // adjacent samples are 255 and -255, so the full gradient is 510, while as signed
                // bytes they become -1 and 1 and the gradient is 2.
                case 2: {  // checkerboard of +255 and -255
                    const bool odd = ((i % size_t(stride)) + (i / size_t(stride))) & 1;
                    a.data()[i] = odd ? 255 : 0;
                    b.data()[i] = odd ? 0 : 255;
                    break;
                }
                // Even rows differ by 190 and odd rows by 0, which gives a strong vertical
                // gradient and none along a row. As a signed byte 190 is -66, so the byte rule
                // counts 66 where full precision counts 190.
                case 3: a.data()[i] = 200; b.data()[i] = (i / size_t(stride)) % 2 ? 200 : 10; break;
                default: a.data()[i] = x; b.data()[i] = random_byte(rng); break;
                }
            }
            MpegVideoState *state = reads_state_ ? compare_state(trial) : nullptr;
            const int plain = call_plain(state, static_cast<const uint8_t *>(a.data()),
                                         static_cast<const uint8_t *>(b.data()), stride, h);
            const int got = call(m, state, static_cast<const uint8_t *>(a.data()),
                                 static_cast<const uint8_t *>(b.data()), stride, h);
            // The plain result is computed even when a rule replaces it, because the failure text
            // prints both. A reader can then tell a member that broke its rule from one that
            // merely follows the plain routine.
            int want = plain;
            if (rule == Rule::SignedByteGradients) want = signed_gradients(a.data(), b.data(), stride, h);
            if (rule == Rule::SaturatedBlocks) want = saturated_blocks(a.data(), b.data(), stride, h);
            if (got != want)
                out.fail("gives " + std::to_string(got) + " for " + std::to_string(want) + " (plain " +
                         std::to_string(plain) + "), h " + std::to_string(h) + ", fill " + std::to_string(fill) +
                         (state ? ", weight " + std::to_string(state->session->noise_preserving_weight) : ""));
        }
    }

    double bench(int m) override {
        // The 16 spare bytes cover the second plane's start at offset 1: the last row then ends at
        // byte 15 * 64 + 1 + 16 = 977 of 1040. The fixed seed gives each member the same samples,
        // and the volatile sink keeps the calls from being optimised away.
        Guarded a(16 * 64 + 16), b(16 * 64 + 16);
        Rng rng(5);
        for (size_t i = 0; i < a.size(); i++) a.data()[i] = random_byte(rng), b.data()[i] = random_byte(rng);
        volatile unsigned sink = 0;
        const int h = w_ == 16 ? 16 : 8;
        return time_calls([&] { sink = sink + member(m)(nullptr, a.data(), b.data() + 1, 64, h); });
    }

private:
    // Models the members that keep each difference in a signed byte. The byte conversion comes
    // before the subtraction of the two rows, and that last subtraction is done in int, so the
    // wrap happens once per sample and not again in the gradient. The 16 columns are fixed, which
    // fits the one slot that uses this rule.
    int signed_gradients(const uint8_t *a, const uint8_t *b, int stride, int h) const {
        int sum = 0;
        // A gradient needs a row below it, so h rows give h - 1 gradients and a height of 1 gives
        // 0.
        for (int y = 0; y + 1 < h; y++)
            for (int x = 0; x < 16; x++) {
                const size_t p = size_t(y) * size_t(stride) + size_t(x), q = p + size_t(stride);
                const int d0 = static_cast<int8_t>(a[p] - b[p]), d1 = static_cast<int8_t>(a[q] - b[q]);
                sum += std::abs(d1 - d0);
            }
        return sum;
    }
    // Models the members whose block sum stops at 65535. The cap is applied to each 8x8 block
    // before the blocks are added: block sums of 70000 and 1000 give 66535, whereas capping the
    // total would give 65535. The plain 8-wide routine supplies the uncapped sums.
    int saturated_blocks(const uint8_t *a, const uint8_t *b, int stride, int h) const {
        const CompareRoutine block8 = plain_kit().compare_hadamard[1];
        auto one = [&](size_t at) { return std::min(block8(nullptr, a + at, b + at, stride, 8), 65535); };
        if (w_ == 8) return one(0);
        int sum = one(0) + one(8);
        if (h == 16) sum += one(size_t(8) * size_t(stride)) + one(size_t(8) * size_t(stride) + 8);
        return sum;
    }
    int w_;
    bool hadamard_, one_block_;
    Rule rule_;
    bool reads_state_;
};

// min(sum of |c|, 65535) for the known-different members; the block is
// 16-byte aligned, as the SSE2 and SSSE3 members need.
class SumAbsSlot : public ListSlot<SumAbsCoefficientsRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        const bool saturates = m > 0 && (flags(m) & CpuVariantFlag::Inexact);
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            alignas(16) int16_t block[64];
            for (int i = 0; i < 64; i++) {
                switch (trial % 5) {
                // 64 * 1024 is 65536, one more than the cap, so this block tells a saturating
                // member from an exact one by the smallest possible margin.
                case 0: block[i] = 1024; break;
                // The magnitude of INT16_MIN is 32768, which does not fit in a signed 16-bit lane,
                // so this catches an absolute value that stays negative. The true sum is at least
                // 64 * 32767, far beyond the cap.
                case 1: block[i] = rng() % 2 ? INT16_MIN : INT16_MAX; break;
                // Values run from -32 to 31, so the sum is at most 2048 and the capped and exact
                // rules agree.
                case 2: block[i] = static_cast<int16_t>(int(rng() % 64) - 32); break;
                default: block[i] = random_coefficient(rng, trial + i); break;
                }
            }
            const int plain = call_plain(static_cast<const int16_t *>(block));
            const int got = call(m, static_cast<const int16_t *>(block));
            const int want = saturates ? std::min(plain, 65535) : plain;
            if (got != want) out.fail("gives " + std::to_string(got) + " for " + std::to_string(want));
        }
    }
    double bench(int m) override {
        alignas(16) int16_t block[64];
        for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(i * 7 - 200);
        volatile unsigned sink = 0;
        return time_calls([&] { sink = sink + member(m)(block); });
    }
};

// The wrapping member: b - a taken in 16 bits before it is squared, in the
// groups of 8 (single elements after the last group are exact).
class VectorSquaredDiffSlot : public ListSlot<VectorSquaredDiffRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        const bool wraps = m > 0 && (flags(m) & CpuVariantFlag::Inexact);
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            // The lengths lie around the groups of 8: 7 is all tail, 8 is one group, 9 is a group
            // and one single element, and 0 must give an empty sum.
            static const int edges[] = {0, 1, 7, 8, 9, 16, 64, 65, 256};
            const int n = trial < 9 ? edges[trial] : int(rng() % 700);
            // One spare element keeps the vectors from being empty at n = 0, so data() still
            // points at real storage.
            std::vector<int8_t> a(size_t(n) + 1);
            std::vector<int16_t> b(size_t(n) + 1);
            for (int i = 0; i < n; i++) {
                a[size_t(i)] = static_cast<int8_t>(rng());
                // Every third trial takes b from the full 16-bit range, where b - a can overflow
                // 16 bits. In the others the difference is at most 383 in magnitude, so wrapping
                // and exact members must agree.
                b[size_t(i)] = trial % 3 == 0 ? static_cast<int16_t>(rng()) : static_cast<int16_t>(int(rng() % 512) - 256);
            }
            const int plain = call_plain(static_cast<const int8_t *>(a.data()), static_cast<const int16_t *>(b.data()), n);
            const int got = call(m, static_cast<const int8_t *>(a.data()), static_cast<const int16_t *>(b.data()), n);
            int want = plain;
            if (wraps) {
                // The sum is unsigned because squares near 2^30 soon exceed a signed int, which
                // would be undefined. It wraps modulo 2^32 and is turned back into an int for the
                // comparison.
                uint32_t sum = 0;
                for (int i = 0; i < n; i++) {
                    const int exact = b[size_t(i)] - a[size_t(i)];
                    // n & ~7 is the count of elements in whole groups, so with n = 9 elements 0 to
                    // 7 wrap and element 8 does not. For b = -32768 and a = 1 the exact difference
                    // is -32769, which wraps to 32767 and changes the square.
                    const int d = i < (n & ~7) ? static_cast<int16_t>(exact) : exact;
                    sum += static_cast<uint32_t>(d * d);
                }
                want = static_cast<int>(sum);
            }
            if (got != want) out.fail("gives " + std::to_string(got) + " for " + std::to_string(want) + ", n " + std::to_string(n));
        }
    }
    double bench(int m) override {
        std::vector<int8_t> a(256, 3);
        std::vector<int16_t> b(256, -7);
        volatile unsigned sink = 0;
        return time_calls([&] { sink = sink + member(m)(a.data(), b.data(), 256); });
    }
};

// The noise-preserving compare with an explicit weight (0, the default 8,
// large ones), textures of flat, random and extreme blocks, h from 1 up.
class NoisePreservingSlot : public ListSlot<NoisePreservingWeightedRoutine> {
public:
    // No kit entry is passed, as these routines take the weight as an argument and are reached
    // here only through their list.
    NoisePreservingSlot(std::string name, CpuVariantList<NoisePreservingWeightedRoutine> list, int width)
        : ListSlot(std::move(name), list), w_(width) {}
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            static const int heights[] = {16, 8, 1, 2, 3, 4, 15, 64, 65, 130};
            const int h = trial < 10 ? heights[trial] : (trial % 2 ? 16 : 8);
            static const int weights[] = {8, 0, 1, 8, 100};
            const int weight = weights[trial % 5];
            const int stride = w_ + int(rng() % 40);
            // Exactly the block: nothing to the right of the last row is there to read.
            const size_t bytes = size_t(h - 1) * size_t(stride) + size_t(w_);
            Guarded a(bytes, rng() % 16), b(bytes, rng() % 16);
            // Four fills against five weights give each pairing within 20 trials. Fill 1 sets a
            // flat first plane against a noisy second one, so the texture of the two differs as
            // much as noise allows; fills 2 and 3 are random on both sides.
            const int fill = trial % 4;
            for (size_t i = 0; i < bytes; i++) {
                a.data()[i] = fill == 0 ? uint8_t(rng() % 2 * 255) : fill == 1 ? 77 : random_byte(rng);
                b.data()[i] = fill == 0 ? uint8_t(rng() % 2 * 255) : random_byte(rng);
            }
            // There is no Inexact rule in this slot: each member must equal the plain result at
            // each weight and height, including h = 1, where no row below exists.
            const int plain = call_plain(static_cast<const uint8_t *>(a.data()), static_cast<const uint8_t *>(b.data()),
                                         stride, h, weight);
            const int got =
                call(m, static_cast<const uint8_t *>(a.data()), static_cast<const uint8_t *>(b.data()), stride, h, weight);
            if (got != plain)
                out.fail("gives " + std::to_string(got) + " for " + std::to_string(plain) + ", h " + std::to_string(h) +
                         ", weight " + std::to_string(weight));
        }
    }
    double bench(int m) override {
        Guarded a(16 * 64), b(16 * 64);
        Rng rng(6);
        for (size_t i = 0; i < a.size(); i++) a.data()[i] = random_byte(rng), b.data()[i] = random_byte(rng);
        volatile unsigned sink = 0;
        const int h = w_;
        return time_calls([&] { sink = sink + member(m)(a.data(), b.data(), 64, h, 8); });
    }

private:
    int w_;
};

}  // namespace

CHECKASM_FAMILY(compare) {
    slots.push_back(std::make_unique<NoisePreservingSlot>("compare_noise_preserving_weighted_16",
                                                          dsp_compare_noise_preserving_weighted_16_variants, 16));
    slots.push_back(std::make_unique<NoisePreservingSlot>("compare_noise_preserving_weighted_8",
                                                          dsp_compare_noise_preserving_weighted_8_variants, 8));
    // The block-video state's entries, which read the weight from the session.
    slots.push_back(std::make_unique<CompareSlot>("compare_noise_preserving[0]",
                                                  block_video_noise_preserving_16_variants, nullptr, 16, false, false,
                                                  Rule::Plain, true));
    // The null entry means there is no kit choice to compare with, and the final true makes
    // check() pass a state from compare_state() instead of null.
    slots.push_back(std::make_unique<CompareSlot>("compare_noise_preserving[1]",
                                                  block_video_noise_preserving_8_variants, nullptr, 8, false, false,
                                                  Rule::Plain, true));
    slots.push_back(std::make_unique<CompareSlot>("compare_squared_diff[0]", dsp_compare_squared_diff_16_variants,
                                                  [](const DspKit &k) { return k.compare_squared_diff[0]; }, 16, false,
                                                  false, Rule::Plain));
    slots.push_back(std::make_unique<CompareSlot>("compare_squared_diff[1]", dsp_compare_squared_diff_8_variants,
                                                  [](const DspKit &k) { return k.compare_squared_diff[1]; }, 8, false,
                                                  false, Rule::Plain));
    // Index 0 is the 16-wide routine, which the 16 fixed columns of signed_gradients() rely on.
    slots.push_back(std::make_unique<CompareSlot>("compare_vertical_abs[0]", dsp_compare_vertical_abs_16_variants,
                                                  [](const DspKit &k) { return k.compare_vertical_abs[0]; }, 16, false,
                                                  false, Rule::SignedByteGradients));
    slots.push_back(std::make_unique<CompareSlot>(
        "compare_vertical_abs[4]", dsp_compare_vertical_abs_intra_16_variants,
        [](const DspKit &k) { return k.compare_vertical_abs[4]; }, 16, false, true, Rule::Plain));
    slots.push_back(std::make_unique<CompareSlot>("compare_hadamard[0]", dsp_compare_hadamard_16_variants,
                                                  [](const DspKit &k) { return k.compare_hadamard[0]; }, 16, true,
                                                  false, Rule::SaturatedBlocks));
    slots.push_back(std::make_unique<CompareSlot>("compare_hadamard[1]", dsp_compare_hadamard_8_variants,
                                                  [](const DspKit &k) { return k.compare_hadamard[1]; }, 8, true,
                                                  false, Rule::SaturatedBlocks));
    slots.push_back(std::make_unique<SumAbsSlot>("sum_abs_coefficients", dsp_sum_abs_coefficients_variants,
                                                 [](const DspKit &k) { return k.sum_abs_coefficients; }));
    slots.push_back(std::make_unique<VectorSquaredDiffSlot>("vector_squared_diff", dsp_vector_squared_diff_variants,
                                                            [](const DspKit &k) { return k.vector_squared_diff; }));
}
