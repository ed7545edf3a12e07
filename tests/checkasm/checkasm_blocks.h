// Checks of block routines that read a window of a source plane (and maybe
// the destination) and write one w x h block: every member must give the
// plain routine's bytes, write nothing outside its block, read nothing
// outside its window (samples there are changed between two calls), work on
// odd strides and unaligned rows, and, when it is an MMX member, leave the
// MMX registers in use for its caller to clear.
#pragma once

#include <deque>
#include <string>

#include "tests/checkasm/checkasm.h"
#include "tests/checkasm/fenced_pages.h"
#include "platform/cpu_features.h"

namespace checkasm {

// A persistent copy of a generated slot name.
inline const char *keep_name(const std::string &name) {
    static std::deque<std::string> names;
    names.push_back(name);
    return names.back().c_str();
}

// Rows and columns a routine may read, relative to the block's first sample:
// [top, bottom) x [left, right).
struct Window {
    int top, left, bottom, right;
};

// One call's shape and arguments.
struct BlockCase {
    int w = 8, h = 8;
    Window window{0, 0, 8, 8};
    int x = 0, y = 0;  // fractional position where the routine takes one
    int args[4] = {};  // routine-specific arguments
};

// Sample fills: random, only the extremes, one value, a narrow band.
inline void fill_samples(uint8_t *p, size_t n, Rng &rng, int kind) {
    const uint8_t k = random_byte(rng);
    for (size_t i = 0; i < n; i++) {
        switch (kind % 4) {
        case 0: p[i] = random_byte(rng); break;
        case 1: p[i] = (rng() & 1) ? 255 : 0; break;
        case 2: p[i] = k; break;
        default: p[i] = static_cast<uint8_t>(std::clamp(int(k) + int(rng() % 9) - 4, 0, 255)); break;
        }
    }
}

// Whether the x87 registers are in MMX use (every tag valid, as after any MMX
// instruction) rather than empty (as after emms): members that leave the
// clearing to their callers must show the first, cleared state the second.
inline bool mmx_state_in_use() {
    alignas(16) uint8_t area[512];
    __asm__ volatile("fxsave %0" : "=m"(area));
    return area[4] == 0xFF;
}
inline bool fpu_registers_empty() {
    alignas(16) uint8_t area[512];
    __asm__ volatile("fxsave %0" : "=m"(area));
    return area[4] == 0x00;
}
inline void clear_mmx_state() {
    __asm__ volatile("emms" ::: "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
}

constexpr int kMargin = 8;

// Runs plain and member(m) on the same inputs and checks everything above.
// call(routine, dst, src, stride, case) invokes one routine.
template <typename Routine, typename Call>
void check_block_call(Routine plain, Routine member, bool mmx, const BlockCase &c, Rng &rng, int trial, Call call,
                      Outcome &out) {
    const int stride = c.w + 2 * kMargin + static_cast<int>(rng() % 24);
    const int rows = c.h + 2 * kMargin;
    const size_t bytes = size_t(stride) * size_t(rows);
    const size_t origin = size_t(kMargin) * size_t(stride) + kMargin;
    Guarded a(bytes, rng() % 16), b(bytes, rng() % 16);
    fill_samples(a.data(), bytes, rng, trial);
    std::memcpy(b.data(), a.data(), bytes);
    // Outside the window the second source holds other samples.
    for (int r = 0; r < rows; r++)
        for (int col = 0; col < stride; col++) {
            const int rr = r - kMargin, cc = col - kMargin;
            if (rr < c.window.top || rr >= c.window.bottom || cc < c.window.left || cc >= c.window.right)
                b.data()[size_t(r) * stride + col] = random_byte(rng);
        }
    Guarded d0(bytes, rng() % 16), d1(bytes, rng() % 16), d2(bytes, rng() % 16);
    fill_samples(d0.data(), bytes, rng, trial / 4);
    std::memcpy(d1.data(), d0.data(), bytes);
    std::memcpy(d2.data(), d0.data(), bytes);
    std::vector<uint8_t> before(d0.data(), d0.data() + bytes);

    clear_mmx_state();
    call(plain, d0.data() + origin, a.data() + origin, stride, c);
    clear_mmx_state();
    call(member, d1.data() + origin, a.data() + origin, stride, c);
    if (mmx && !mmx_state_in_use()) out.fail("left the MMX registers cleared: not an MMX member, or it issued emms");
    clear_mmx_state();
    call(member, d2.data() + origin, b.data() + origin, stride, c);
    clear_mmx_state();
    if (!fpu_registers_empty()) out.fail("x87 registers not empty after emms");

    const std::string where = " (w " + std::to_string(c.w) + ", h " + std::to_string(c.h) + ", x " +
                              std::to_string(c.x) + ", y " + std::to_string(c.y) + ", stride " +
                              std::to_string(stride) + ", trial " + std::to_string(trial) + ")";
    for (int r = 0; r < rows && out.ok; r++)
        for (int col = 0; col < stride; col++) {
            const size_t i = size_t(r) * stride + col;
            const int rr = r - kMargin, cc = col - kMargin;
            const bool inside = rr >= 0 && rr < c.h && cc >= 0 && cc < c.w;
            if (d1.data()[i] != d0.data()[i]) {
                out.fail("differs from plain at row " + std::to_string(rr) + " column " + std::to_string(cc) + ": " +
                         std::to_string(d1.data()[i]) + " for " + std::to_string(d0.data()[i]) + where);
                break;
            }
            if (!inside && d1.data()[i] != before[i]) {
                out.fail("wrote outside its block at row " + std::to_string(rr) + " column " + std::to_string(cc) +
                         where);
                break;
            }
            if (d2.data()[i] != d1.data()[i]) {
                out.fail("read outside its window" + where);
                break;
            }
        }
    if (!d1.guards_intact() || !d2.guards_intact()) out.fail("wrote outside its buffer" + where);
}

// The source window placed against inaccessible pages: its last byte just
// before one and its first byte just after another, so that a read past the
// window's last row or column, or before its first, stops the process.
template <typename Routine, typename Call>
void check_window_edges(Routine member, const BlockCase &c, Call call, Outcome &out) {
    const FencedPages area;
    if (!area.ok()) return;
    std::memset(area.begin(), 0x5A, area.size());
    const int stride = c.w + 2 * kMargin + 3;
    const ptrdiff_t first = ptrdiff_t(c.window.top) * stride + c.window.left;
    const ptrdiff_t last = ptrdiff_t(c.window.bottom - 1) * stride + (c.window.right - 1);
    Guarded dst(size_t(stride) * size_t(c.h + 2 * kMargin));
    uint8_t *d = dst.data() + size_t(kMargin) * stride + kMargin;
    std::fflush(stdout);  // a fault here leaves the slot's name on the output
    // Against the page after the area ...
    call(member, d, area.end() - 1 - last, stride, c);
    // ... and the page before it.
    call(member, d, area.begin() - first, stride, c);
    clear_mmx_state();
    if (!dst.guards_intact()) out.fail("wrote outside its block");
}

// A slot of block routines: make_case chooses the shape and arguments of a
// trial, call invokes a routine.
template <typename Routine>
class BlockSlot : public ListSlot<Routine> {
public:
    using MakeCase = BlockCase (*)(Rng &rng, int trial);
    using Call = void (*)(Routine r, uint8_t *dst, const uint8_t *src, int stride, const BlockCase &c);
    // reference, when given, stands for the plain routine: the members
    // approximate the list's first entry and are checked against it instead.
    // entry, when given, reads the slot from a kit (the harness then checks
    // that kits hold the member the list chooses).
    // bench_trial chooses the timed case (make's trial number).
    BlockSlot(const std::string &name, CpuVariantList<Routine> list, MakeCase make, Call call, int trials = 300,
              Routine reference = nullptr, typename ListSlot<Routine>::KitEntry entry = nullptr, int bench_trial = 5)
        : ListSlot<Routine>(keep_name(name), list, std::move(entry)),
          make_(make),
          call_(call),
          trials_(trials),
          reference_(reference),
          bench_trial_(bench_trial) {}
    void check(int m, Rng &rng, Outcome &out) override {
        if (reference_ && m == 0) return;  // proven in its own slot
        if (m > 0) {
            Rng edge_rng(trials_);
            for (int trial = 0; trial < 64; trial++)
                check_window_edges(this->member(m), make_(edge_rng, trial), call_, out);
        }
        for (int trial = 0; trial < trials_ && out.ok; trial++) {
            const BlockCase c = make_(rng, trial);
            check_block_call(reference_ ? reference_ : this->plain(), this->member(m),
                             m > 0 && (this->flags(m) & CpuVariantFlag::UsesMmxRegisters), c, rng, trial, call_, out);
        }
    }
    double bench(int m) override {
        Rng rng(7);
        BlockCase c = make_(rng, bench_trial_);
        const int stride = 64;
        Guarded src(64 * 64), dst(64 * 64);
        fill_samples(src.data(), src.size(), rng, 0);
        fill_samples(dst.data(), dst.size(), rng, 0);
        Routine r = this->member(m);
        const double cycles =
            this->time_calls([&] { call_(r, dst.data() + 8 * 64 + 8, src.data() + 8 * 64 + 8, stride, c); });
        clear_mmx_state();
        return cycles;
    }

private:
    MakeCase make_;
    Call call_;
    int trials_;
    Routine reference_;
    int bench_trial_;
};

}  // namespace checkasm
