// Global motion, prefetch, the noise-shaping basis and the H.263 loop filter.
#include <cstdio>

#include "dsp/x86/dsp_x86.h"
#include "tests/checkasm/checkasm.h"

namespace {

using namespace checkasm;

// Affine global motion: the fast path (deltas multiples of 16, one
// whole-sample displacement), blocks near and past the plane's edges, the
// plain fall-backs (odd deltas, large rounders, shifts 1 to 4), h 16 and 8.
class GlobalMotionSlot : public ListSlot<GlobalMotionAffineRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        const int width = 64, height = 48, stride = 80;
        // The buffer holds 50 rows and src starts at the second, so the row above the plane and
        // the row below it contain random samples too.
        Guarded plane(size_t(stride) * (height + 2));
        for (size_t i = 0; i < plane.size(); i++) plane.data()[i] = trialless_byte(rng);
        const uint8_t *src = plane.data() + stride;
        for (int trial = 0; trial < 4 * kTrials && out.ok; trial++) {
            // Both values follow from trial, so even trials pair h 8 with shift 1 or 3 and odd
            // ones pair h 16 with shift 2 or 4. Positions carry s = shift + 16 fraction bits,
            // which makes one whole sample 1 << s.
            const int h = trial % 2 ? 16 : 8, shift = 1 + trial % 4, s = shift + 16;
            const int accuracy = shift - 1;
            // Half of 1 << (2 * shift), or one less: shift 4 gives 128 or 127. Every 13th trial
            // takes 0 to 399 instead, whatever the shift.
            int r = (1 << (2 * accuracy + 1)) - int(rng() % 2);
            if (trial % 13 == 0) r = int(rng() % 400);
            // The start ranges from 4 samples before the plane to 3 past its end, so ix runs from
            // -4 to 67 for the width of 64. Every 11th trial pins ix to 59 or -2, just inside the
            // right edge or just outside the left one.
            int ix = int(rng() % (width + 8)) - 4, iy = int(rng() % (height + 8)) - 4;
            if (trial % 11 == 0) ix = trial % 22 ? -2 : width - 5;
            const int frac = 1 << s;
            int ox = ix * frac + int(rng() % uint64_t(frac)), oy = iy * frac + int(rng() % uint64_t(frac));
            // Small deltas around identity in multiples of 16, sometimes odd ones.
            const int spread = trial % 3 == 0 ? 0 : 1 << (s - 5);
            // With spread 0 the deltas are exactly identity, so one displacement holds for the
            // whole block. Otherwise each strays by at most 1/32 sample per step: at shift 4, s is
            // 20 and spread is 1 << 15. Clearing the low four bits gives a multiple of 16; every
            // 7th trial keeps the value as drawn.
            auto delta = [&](bool identity) {
                int d = (identity ? frac : 0) + (spread ? int(rng() % uint64_t(2 * spread)) - spread : 0);
                if (trial % 7 != 0) d &= ~15;
                return d;
            };
            // Separate declarators are evaluated left to right, which fixes the order of the
            // random draws. Calling delta inside an argument list would leave that order
            // unspecified.
            int dxx = delta(true), dxy = delta(false), dyx = delta(false), dyy = delta(true);
            // The added 8 makes this no multiple of 16. The value is nearly identity at shift 4,
            // but about 8 samples per step at shift 1, where a whole sample is 1 << 17.
            if (trial % 17 == 0) dxx = (1 << 20) + 8;
            // Both buffers span full strides and start with the same fill, so the memcmp also
            // catches a write between the rows of the block; the guards cover what lies beyond.
            Guarded a(size_t(h) * stride), b(size_t(h) * stride);
            call_plain(a.data(), src, stride, h, ox, oy, dxx, dxy, dyx, dyy, shift, r, width, height);
            call(m, b.data(), src, stride, h, ox, oy, dxx, dxy, dyx, dyy, shift, r, width, height);
            if (std::memcmp(a.data(), b.data(), a.size()))
                out.fail("block differs: trial " + std::to_string(trial) + ", shift " + std::to_string(shift));
            if (!b.guards_intact()) out.fail("wrote outside the block");
        }
    }
    double bench(int m) override {
        const int width = 64, height = 48, stride = 80;
        Guarded plane(size_t(stride) * (height + 2)), dst(16 * 80);
        // This is shift 4 plus the 16 extra bits. The start is then 8 5/16 by 8 9/16 samples, and
        // the identity deltas keep that one displacement for the whole block.
        const int s = 20;
        return time_calls([&] {
            member(m)(dst.data(), plane.data(), stride, 16, 8 << s | 5 << 16, 8 << s | 9 << 16, 1 << s, 0, 0, 1 << s, 4,
                      128, width, height);
        });
    }

private:
    static uint8_t trialless_byte(Rng &rng) { return random_byte(rng); }
};

// Cache hints write nothing; every h, 0 and negative included, returns.
class PrefetchSlot : public ListSlot<PrefetchRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        Guarded rows(64 * 32);
        // Only the h 32 call can get a negative stride: 64 - 1 * 128 * 1 = -64, which walks to
        // addresses below the buffer. That is acceptable for prefetch instructions, which do not
        // fault on a bad address.
        for (int h : {0, -1, -100, 1, 2, 3, 4, 7, 21, 32})
            call(m, static_cast<const uint8_t *>(rows.data()), 64 - int(rng() % 2) * 128 * (h == 32), h);
        // The test never fills this buffer, so it must still hold the guard byte it was created
        // with; another value means a hint was really a store.
        for (size_t i = 0; i < rows.size(); i++)
            if (rows.data()[i] != kGuardByte) out.fail("changed memory");
        if (!rows.guards_intact()) out.fail("changed memory");
    }
    double bench(int m) override {
        Guarded rows(64 * 32);
        return time_calls([&] { member(m)(rows.data(), 64, 21); });
    }
};

// The selector picks the kind of value: 0 modulo 4 is the full 16-bit range, 1 is an extreme (1
// gives INT16_MIN, 5 gives INT16_MAX), and the rest lie in -1024 to 1023. A caller passing trial
// gets one kind for the whole block; passing trial + i mixes the kinds from element to element.
int16_t random_basis_value(Rng &rng, int trial) {
    switch (trial % 4) {
    case 0: return static_cast<int16_t>(rng());
    case 1: return trial % 8 == 1 ? INT16_MIN : INT16_MAX;
    default: return static_cast<int16_t>(int(rng() % 2048) - 1024);
    }
}

// The first 16 trials walk the table, whose entries sit on and around powers of two where a
// shifted scale stops fitting 16 bits. Later trials draw -255 to 255 twice out of three times and
// -2048 to 2047 otherwise. BasisTrySlot calls this on odd trials only, so there the table supplies
// its odd-indexed entries.
int random_scale(Rng &rng, int trial) {
    static const int edges[] = {0, 1, -1, 255, -255, 256, -256, 300, -300, 511, -511, 512, -512, 1023, -1024, 2000};
    if (trial < int(sizeof edges / sizeof edges[0])) return edges[trial];
    return trial % 3 ? int(rng() % 511) - 255 : int(rng() % 4096) - 2048;
}

// basis_add: the plain result for every scale (the members fall back to the
// plain formula outside the range their multiply covers).
class BasisAddSlot : public ListSlot<BasisAddRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            // 128 bytes hold the 64 coefficients. The second argument stays even, 0 to 14, because
            // the bytes are used as int16_t, and each buffer draws its own.
            Guarded a(128, rng() % 8 * 2), b(128, rng() % 8 * 2), basis(128, rng() % 8 * 2);
            auto *ra = reinterpret_cast<int16_t *>(a.data()), *rb = reinterpret_cast<int16_t *>(b.data());
            auto *bs = reinterpret_cast<int16_t *>(basis.data());
            for (int i = 0; i < 64; i++) {
                // The routine adds into the residual in place, so both copies must start equal.
                ra[i] = rb[i] = random_basis_value(rng, trial + i);
                bs[i] = random_basis_value(rng, trial);
            }
            const int scale = random_scale(rng, trial);
            call_plain(ra, static_cast<const int16_t *>(bs), scale);
            call(m, rb, static_cast<const int16_t *>(bs), scale);
            if (std::memcmp(ra, rb, 128)) out.fail("residual differs, scale " + std::to_string(scale));
            if (!b.guards_intact()) out.fail("wrote outside the residual");
        }
    }
    double bench(int m) override {
        alignas(16) int16_t r[64] = {}, basis[64];
        for (int i = 0; i < 64; i++) basis[i] = static_cast<int16_t>(i * 37 - 1000);
        return time_calls([&] { member(m)(r, basis, 100); });
    }
};

// basis_try: each member's own 16-bit rule (the basis term from its rounding
// multiply of the scale shifted into 16 bits, 16-bit residual sums and
// weighted values, grouped shifts); with ordinary data that is the plain
// value or a little more.
class BasisTrySlot : public ListSlot<BasisTryRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        const std::string name = m > 0 ? member_name(m) : "plain";
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            alignas(16) int16_t residual[64], weight[64], basis[64];
            // Even trials use data small enough for 16-bit steps, odd ones go to the extremes. The
            // bound against the plain result applies to the even trials only, since wrapped values
            // can land far from it.
            const bool ordinary = trial % 2 == 0;
            for (int i = 0; i < 64; i++) {
                residual[i] = ordinary ? static_cast<int16_t>(int(rng() % 2048) - 1024) : random_basis_value(rng, trial + i);
                weight[i] = ordinary ? static_cast<int16_t>(rng() % 64) : random_basis_value(rng, trial);
                basis[i] = ordinary ? static_cast<int16_t>(int(rng() % 4096) - 2048) : random_basis_value(rng, trial + 1);
            }
            // The limit of 255 matters for the members that shift the scale by 7: 255 << 7 is
            // 32640 and fits 16 bits, while 256 << 7 is 32768 and wraps to -32768.
            const int scale = ordinary ? int(rng() % 511) - 255 : random_scale(rng, trial);
            const int plain = call_plain(static_cast<const int16_t *>(residual), static_cast<const int16_t *>(weight),
                                         static_cast<const int16_t *>(basis), scale);
            const int got = call(m, static_cast<const int16_t *>(residual), static_cast<const int16_t *>(weight),
                                 static_cast<const int16_t *>(basis), scale);
            // The plain routine has no 16-bit rule to compare with; for it the call itself is the
            // whole test.
            if (m == 0) continue;
            const int want = model(name, residual, weight, basis, scale);
            if (got != want)
                out.fail("gives " + std::to_string(got) + " where its rule gives " + std::to_string(want) +
                         ", scale " + std::to_string(scale));
            if (ordinary && (got < plain || got > plain + 4))
                out.fail("gives " + std::to_string(got) + " for the plain " + std::to_string(plain) +
                         " on ordinary data");
        }
    }
    double bench(int m) override {
        alignas(16) int16_t r[64], w[64], basis[64];
        for (int i = 0; i < 64; i++) {
            r[i] = static_cast<int16_t>(i * 13 - 400);
            w[i] = static_cast<int16_t>(i % 32);
            basis[i] = static_cast<int16_t>(i * 37 - 1000);
        }
        // Feeding each result into a volatile keeps the calls from being dropped as unused.
        volatile unsigned sink = 0;
        return time_calls([&] { sink = sink + member(m)(r, w, basis, 100); });
    }

private:
    // Recomputes what a member must return, bit for bit, with the casts to int16_t standing for
    // the places where a 16-bit register wraps. The name selects the rounding multiply, so a
    // renamed member would silently get the last rule.
    static int model(const std::string &name, const int16_t *residual, const int16_t *weight, const int16_t *basis,
                     int scale) {
        uint32_t total = 0;
        for (int g = 0; g < 64; g += 8) {
            uint32_t half[2] = {0, 0};
            for (int k = 0; k < 8; k++) {
                const int i = g + k;
                int32_t t;
                if (name == "3dnow") {
                    // All three rules approximate basis * scale / 1024, rounded. For basis 100 and
                    // scale 100, s is 6400 here and (640000 + 32768) >> 16 gives 10.
                    const int16_t s = static_cast<int16_t>(scale << 6);
                    t = static_cast<int16_t>((int32_t(basis[i]) * s + 0x8000) >> 16);
                } else {
                    // The same 100 by 100 gives s 3200 for ssse3, and ((320000 >> 14) + 1) >> 1 =
                    // 10. The other rule has s 12800, and ((1280000 >> 16) + 1) >> 1 = 10.
                    const int16_t s = static_cast<int16_t>(scale << (name == "ssse3" ? 5 : 7));
                    const int32_t product = int32_t(basis[i]) * s;
                    t = name == "ssse3" ? static_cast<int16_t>(((product >> 14) + 1) >> 1)
                                        : static_cast<int16_t>(static_cast<int16_t>((product >> 16) + 1) >> 1);
                }
                const int16_t u = static_cast<int16_t>(static_cast<int16_t>(residual[i] + t) >> 6);
                const int16_t v = static_cast<int16_t>(int32_t(weight[i]) * u);
                // Elements 0, 1, 4, 5 go to one half and 2, 3, 6, 7 to the other. Each half loses
                // its low four bits separately, so the grouping affects the result: halves of 15
                // and 15 add 0, where a joint 30 >> 4 would add 1.
                half[(k >> 1) & 1] += static_cast<uint32_t>(int32_t(v) * v);
            }
            total += (half[0] >> 4) + (half[1] >> 4);
        }
        return static_cast<int>(total >> 2);
    }
};

// The H.263 filter across a horizontal or a vertical edge: every strength of
// the table, steps around the ramp's corners, flat areas, odd strides.
class H263FilterSlot : public ListSlot<H263DeblockRoutine> {
public:
    H263FilterSlot(std::string name, CpuVariantList<H263DeblockRoutine> list, KitEntry entry, bool vertical)
        : ListSlot(std::move(name), list, std::move(entry)), vertical_(vertical) {}
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < 4 * kTrials && out.ok; trial++) {
            // Cycling trial through 32 values covers each strength from 0 to 31 evenly, while the
            // stride varies from 12 to 51.
            const int stride = 12 + int(rng() % 40), qscale = trial % 32;
            const size_t bytes = size_t(stride) * 12;
            Guarded a(bytes, rng() % 16), b(bytes, rng() % 16);
            const int kind = trial % 5;
            const int base = int(rng() % 256), step = int(rng() % 80) - 40;
            for (size_t i = 0; i < bytes; i++) {
                int v;
                if (kind == 0) v = random_byte(rng);
                else if (kind == 1) v = rng() % 2 ? 255 : 0;
                else v = base + int(rng() % 5) - 2 + (((i % size_t(stride)) >= 6) == vertical_ || (i / size_t(stride)) >= 6 ? step : 0);
                // Base, noise and step can leave the sample range: 250 + 2 + 39 = 291 is stored as
                // 255. Both buffers get the same byte because the filter works in place.
                a.data()[i] = b.data()[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
            const size_t at = 6 * size_t(stride) + 4;  // rows 4..7 around the edge, columns 2..11
            call_plain(a.data() + at, stride, qscale);
            call(m, b.data() + at, stride, qscale);
            if (std::memcmp(a.data(), b.data(), bytes))
                out.fail("samples differ, qscale " + std::to_string(qscale) + ", trial " + std::to_string(trial));
            if (!b.guards_intact()) out.fail("wrote outside the area");
        }
    }
    double bench(int m) override {
        Guarded area(16 * 32);
        // A fixed seed gives every member the same samples to filter, so their timings are
        // comparable.
        Rng rng(11);
        for (size_t i = 0; i < area.size(); i++) area.data()[i] = static_cast<uint8_t>(100 + rng() % 20);
        return time_calls([&] { member(m)(area.data() + 6 * 32 + 4, 32, 12); });
    }

private:
    bool vertical_;
};

}  // namespace

// Each slot pairs a list of variants with a lambda that picks the matching pointer out of a
// DspKit; the two must name the same routine. The final flag of the H.263 slots tells the test
// data which edge direction it is for.
CHECKASM_FAMILY(misc) {
    slots.push_back(std::make_unique<GlobalMotionSlot>("global_motion_affine", dsp_global_motion_affine_variants,
                                                       [](const DspKit &k) { return k.global_motion_affine; }));
    slots.push_back(std::make_unique<PrefetchSlot>("prefetch_rows", dsp_prefetch_rows_variants,
                                                   [](const DspKit &k) { return k.prefetch_rows; }));
    slots.push_back(std::make_unique<BasisTrySlot>("basis_try", dsp_basis_try_variants,
                                                   [](const DspKit &k) { return k.basis_try; }));
    slots.push_back(std::make_unique<BasisAddSlot>("basis_add", dsp_basis_add_variants,
                                                   [](const DspKit &k) { return k.basis_add; }));
    slots.push_back(std::make_unique<H263FilterSlot>(
        "h263_deblock_horizontal_edge", dsp_h263_deblock_horizontal_variants,
        [](const DspKit &k) { return k.h263_deblock_horizontal_edge; }, false));
    slots.push_back(std::make_unique<H263FilterSlot>(
        "h263_deblock_vertical_edge", dsp_h263_deblock_vertical_variants,
        [](const DspKit &k) { return k.h263_deblock_vertical_edge; }, true));
}
