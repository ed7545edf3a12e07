// Half-sample motion compensation: the four tables at widths 16 and 8.
#include <cstdio>

#include "dsp/x86/half_pel_x86.h"
#include "tests/checkasm/checkasm.h"

namespace {

using namespace checkasm;

// Rounds halves up: 0 and 1 give 1, where a truncating average gives 0.
inline int avg_up(int a, int b) { return (a + b + 1) >> 1; }

// Table kinds: 0 store, 1 blend, 2 truncating store, 3 truncating blend.
class HalfPelSlot : public ListSlot<RowPredictionRoutine> {
public:
    HalfPelSlot(std::string name, CpuVariantList<RowPredictionRoutine> list, KitEntry entry, int kind, int width,
                int position)
        : ListSlot(std::move(name), list, std::move(entry)), kind_(kind), w_(width), p_(position) {}

    // Exact members must match the plain output over the whole buffer, gaps between rows included.
    // Inexact members are compared sample by sample with approximate(), must also lie at the plain
    // value or one above it, and finally have to show the known deviation.
    void check(int m, Rng &rng, Outcome &out) override {
        const bool approx = m > 0 && (flags(m) & CpuVariantFlag::Inexact);
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            static const int heights[] = {1, 2, 3, 4, 8, 16, 0, 5, 7};
            const int h = trial < 9 ? heights[trial] : 1 + int(rng() % 17);
            // Now and then a picture's pitch, odd or even: the members reach
            // up to eight rows from one address.
            const int stride = w_ + 1 + int(rng() % 40) + (trial % 8 == 7 ? 704 : 0);
            // Position 3 reads one column to the right and one row below, so row h and column w_
            // must exist in the source; the size allows for them with a further row to spare.
            const size_t src_bytes = size_t(h + 1) * size_t(stride) + size_t(w_) + 1;
            // A height of 0 still gets one row of destination, which must come back unchanged.
            const size_t dst_bytes = size_t(std::max(h, 1)) * size_t(stride);
            Guarded src(src_bytes, rng() % 16), a(dst_bytes, rng() % 16), b(dst_bytes, rng() % 16);
            const int fill = trial % 6;
            for (size_t i = 0; i < src_bytes; i++)
                src.data()[i] = fill == 0 ? 0 : fill == 1 ? 255 : fill == 2 ? uint8_t(rng() % 2 * 255)
                                : fill == 3 ? uint8_t(rng() % 4) : random_byte(rng);
            // Both destinations start alike, since a blend averages with what is there and the
            // untouched gaps are compared too. The copy taken next keeps the old samples for
            // approximate(), as the call overwrites them.
            for (size_t i = 0; i < dst_bytes; i++) a.data()[i] = b.data()[i] = random_byte(rng);
            std::vector<uint8_t> dst_before(b.data(), b.data() + dst_bytes);
            call_plain(a.data(), static_cast<const uint8_t *>(src.data()), stride, h);
            call(m, b.data(), static_cast<const uint8_t *>(src.data()), stride, h);
            if (!b.guards_intact()) out.fail("wrote outside the block, h " + std::to_string(h));
            if (!approx) {
                if (std::memcmp(a.data(), b.data(), dst_bytes))
                    out.fail("output differs, h " + std::to_string(h) + ", stride " + std::to_string(stride));
                continue;
            }
            // The approximate members: exactly their own rule, which is the
            // plain result or one more.
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w_; x++) {
                    const size_t at = size_t(y) * size_t(stride) + size_t(x);
                    const int want = approximate(src.data(), stride, x, y, dst_before[at]);
                    const int got = b.data()[at], plain = a.data()[at];
                    if (got != want || (got != plain && got != plain + 1)) {
                        out.fail("sample (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                                 std::to_string(got) + ", plain " + std::to_string(plain) + ", rule " +
                                 std::to_string(want));
                        return;
                    }
                }
        }
        if (approx && out.ok) check_documented_case(m, out);
    }

    double bench(int m) override {
        const int h = w_, stride = 64;
        Guarded src(size_t(h + 1) * stride + 32), dst(size_t(h) * stride);
        Rng rng(7);
        for (size_t i = 0; i < src.size(); i++) src.data()[i] = random_byte(rng);
        return time_calls([&] { member(m)(dst.data(), src.data() + 1, stride, h); });
    }

private:
    // The rule of the approximate members: one operand lowered by 1 (with
    // saturation) before a rounding average.
    int approximate(const uint8_t *s, int stride, int x, int y, int d) const {
        // For a nonzero first operand, lowering it by 1 before rounding up equals truncation: 5
        // and 6 give avg_up(4, 6) = 5. At 0 nothing can be taken off, so 0 and 1 give 1 where
        // truncation gives 0. That is the whole deviation of the two store cases.
        auto at = [&](int r, int c) { return int(s[size_t(r) * size_t(stride) + size_t(c)]); };
        auto low = [](int v, bool e) { return e && v > 0 ? v - 1 : v; };
        if (kind_ == 2 && p_ == 1) return avg_up(low(at(y, x), true), at(y, x + 1));
        if (kind_ == 2 && p_ == 2) {
            // The lowered row is whichever of y and y + 1 is odd, so one odd source row serves,
            // already lowered, for the output rows above and below it.
            const int lowered_row = (y & 1) ? y : y + 1, other = (y & 1) ? y + 1 : y;
            return avg_up(low(at(lowered_row, x), true), at(other, x));
        }
        // Blend at position 3.
        auto horizontal = [&](int r) { return avg_up(low(at(r, x), (r & 3) == 2), at(r, x + 1)); };
        return avg_up(avg_up(horizontal(y), horizontal(y + 1)), d);
    }

    // The cases the members are known for: each gives one more than plain.
    void check_documented_case(int m, Outcome &out) {
        // Four output rows read source rows 0 to 4, so six rows are enough.
        const int stride = 32;
        Guarded src(size_t(6 * stride)), a(size_t(4 * stride)), b(size_t(4 * stride));
        std::memset(src.data(), 0, src.size());
        std::memset(a.data(), 0, a.size());
        std::memset(b.data(), 0, b.size());
        int row = 0;
        if (kind_ == 2 && p_ == 1) {
            src.data()[1] = 1;  // a row beginning 0, 1
        } else if (kind_ == 2 && p_ == 2) {
            std::memset(src.data(), 1, size_t(w_));  // row 0 all 1, row 1 all 0
        } else {
            // For output row 0 the rule gives avg_up(1, 0) = 1 for the upper source row and 0 for
            // the lower, then 1 for their average and 1 after blending with 0. The exact average,
            // (1 + 2) >> 2, is 0.
            for (int r = 0; r < 6; r += 2) src.data()[size_t(r) * stride] = 1;  // rows 1, 0 / 0, 0 alternating
        }
        call_plain(a.data(), static_cast<const uint8_t *>(src.data()), stride, 4);
        call(m, b.data(), static_cast<const uint8_t *>(src.data()), stride, 4);
        if (a.data()[row] != 0 || b.data()[row] != 1)
            out.fail("the documented case gives " + std::to_string(b.data()[row]) + " (plain " +
                     std::to_string(a.data()[row]) + ")");
        // Source row 2 is a lowered one: its leading 1 becomes 0, so output row 2 is 0 although
        // the same samples gave 1 in row 0. This tells the row-dependent rule from one that rounds
        // all rows up.
        if (kind_ == 1 && b.data()[2 * stride] != 0) out.fail("output row 2 is not 0 in the documented case");
    }

    int kind_, w_, p_;
};

}  // namespace

CHECKASM_FAMILY(half_pel) {
    static const char *tables[] = {"half_pel_store", "half_pel_blend", "half_pel_store_truncating",
                                   "half_pel_blend_truncating"};
    const HalfPelLists &l = dsp_half_pel_lists;
    for (int kind = 0; kind < 4; kind++)
        for (int w = 0; w < 2; w++)
            for (int p = 0; p < 4; p++) {
                const CpuVariantList<RowPredictionRoutine> list =
                    kind == 0 ? l.store[w][p] : kind == 1 ? l.blend[w][p] : kind == 2 ? l.store_truncating[w][p]
                                                                                      : l.blend_truncating[w][p];
                // The indices are captured by value because the slot keeps this function after the
                // loop variables are gone. Its selection must match the one for list above, or the
                // kits would be checked against another table's members.
                auto entry = [kind, w, p](const DspKit &k) {
                    return kind == 0 ? k.half_pel_store[w][p] : kind == 1 ? k.half_pel_blend[w][p]
                                      : kind == 2 ? k.half_pel_store_truncating[w][p]
                                                  : k.half_pel_blend_truncating[w][p];
                };
                const std::string name =
                    std::string(tables[kind]) + "[" + std::to_string(w) + "][" + std::to_string(p) + "]";
                slots.push_back(std::make_unique<HalfPelSlot>(name, list, entry, kind, w == 0 ? 16 : 8, p));
            }
}
