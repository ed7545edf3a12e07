// The pieces of the checking harness that every file of checks shares: guarded
// buffers, the outcome of a check, the slot interface with its timing, the
// MMX register state, and the hook through which a file adds its slots.
#pragma once

#include <x86intrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/cpu_variants.h"

namespace checkasm {

using Rng = std::mt19937_64;

constexpr int kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr int kTrials = 400;

// A byte buffer with guard bytes on both sides; data() is 32-byte aligned
// unless an offset is asked for (members must not rely on alignment the slot
// does not promise).
class Guarded {
public:
    Guarded(size_t bytes, size_t offset = 0)
        : bytes_(bytes), offset_(offset), storage_(bytes + 2 * kGuard + 64 + offset) {
        std::fill(storage_.begin(), storage_.end(), kGuardByte);
    }
    uint8_t *data() { return base() + kGuard + offset_; }
    size_t size() const { return bytes_; }
    bool guards_intact() {
        uint8_t *d = data();
        for (int i = 1; i <= kGuard; i++)
            if (d[-i] != kGuardByte || d[bytes_ + i - 1] != kGuardByte) return false;
        return true;
    }

private:
    uint8_t *base() {
        auto p = reinterpret_cast<uintptr_t>(storage_.data());
        return storage_.data() + ((32 - p % 32) % 32);
    }
    size_t bytes_, offset_;
    std::vector<uint8_t> storage_;
};

struct Outcome {
    bool ok = true;
    std::string why;
    void fail(const std::string &what) {
        if (ok) why = what;
        ok = false;
    }
};

inline uint64_t cycles_now() {
    _mm_lfence();
    const uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
}

// One slot: its members, a check of member m against member 0 on random and
// extreme inputs, and a timed call on a fixed input.
class Slot {
public:
    virtual ~Slot() = default;
    virtual const char *name() const = 0;
    virtual int count() const = 0;
    virtual const char *member_name(int m) const = 0;
    virtual uint32_t needs(int m) const = 0;
    virtual bool chosen_is(int m, uint32_t features) const = 0;
    virtual void check(int m, Rng &rng, Outcome &out) = 0;
    // Cycles of one call of member m, the least of several runs.
    virtual double bench(int m) = 0;
};

template <typename Routine>
class ListSlot : public Slot {
public:
    ListSlot(const char *name, CpuVariantList<Routine> list) : name_(name), list_(list) {}
    const char *name() const override { return name_; }
    int count() const override { return static_cast<int>(list_.size()); }
    const char *member_name(int m) const override { return list_[m].name; }
    uint32_t needs(int m) const override { return list_[m].needs; }
    bool chosen_is(int m, uint32_t features) const override {
        return cpu_variant_choose(list_, features) == list_[m].routine;
    }

protected:
    Routine member(int m) const { return list_[m].routine; }
    Routine plain() const { return list_[0].routine; }

    template <typename Call>
    static double time_calls(Call call) {
        constexpr int kCalls = 256, kRuns = 12;
        for (int i = 0; i < kCalls; i++) call();
        double best = 1e300;
        for (int run = 0; run < kRuns; run++) {
            const uint64_t t0 = cycles_now();
            for (int i = 0; i < kCalls; i++) call();
            best = std::min(best, double(cycles_now() - t0) / kCalls);
        }
        return best;
    }

private:
    const char *name_;
    CpuVariantList<Routine> list_;
};

inline uint8_t random_byte(Rng &rng) { return static_cast<uint8_t>(rng()); }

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

// Files of checks add their slots through a registration at namespace scope:
//   const bool added = checkasm::register_slots(add_my_slots);
using SlotAdder = void (*)(std::vector<std::unique_ptr<Slot>> &slots);
inline std::vector<SlotAdder> &registered_slot_adders() {
    static std::vector<SlotAdder> adders;
    return adders;
}
inline bool register_slots(SlotAdder add) {
    registered_slot_adders().push_back(add);
    return true;
}

}  // namespace checkasm
