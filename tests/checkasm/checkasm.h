// The checking harness's core, shared by every tests/checkasm/checkasm_*.cpp
// file: guarded buffers, the slot interface, the call wrapper that checks the
// MMX register state after each member, the plain kit, and the registration
// of a file's slots.
//
// A file registers its slots with
//
//   CHECKASM_FAMILY(half_pel) {
//       slots.push_back(std::make_unique<MySlot>("half_pel_store[0][1]", list, kit_entry));
//   }
//
// where list is the slot's CpuVariantList (plain entry first) and kit_entry,
// when given, reads the slot from a DspKit: the harness then also checks that
// a kit set up under the current masks, plain and bit-exact, holds the member
// the list chooses. Families run in name order.
#pragma once

#include <x86intrin.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/cpu_variants.h"
#include "dsp/dsp_kit.h"
#include "platform/cpu_features.h"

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
    explicit Guarded(size_t bytes, size_t offset = 0)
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

// The x87 tag word: 0xFFFF when no register is in use (no MMX state left).
inline uint16_t x87_tag_word() {
    unsigned char env[28];
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "+m"(env));
    uint16_t tag;
    std::memcpy(&tag, env + 8, 2);
    return tag;
}

inline uint8_t random_byte(Rng &rng) { return static_cast<uint8_t>(rng()); }

// Coefficients: mostly small, with the int16 extremes and the clamp edges.
inline int16_t random_coefficient(Rng &rng, int trial) {
    static const int16_t edges[] = {INT16_MIN, INT16_MAX, -256, -255, -1, 0, 1, 255, 256, 511, -32767};
    switch (trial % 4) {
    case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1: return static_cast<int16_t>(rng());
    default: return static_cast<int16_t>(static_cast<int>(rng() % 1024) - 384);
    }
}

// A kit holding only plain routines (every feature masked off).
const DspKit &plain_kit();

// The plain routine as built without the vectoriser, as on a processor
// without SSE2 (where the members needing only earlier features serve), or
// null when the routine is none of the plain kit's.
const void *unvectorised_twin_of(const void *plain);
template <typename Routine>
Routine unvectorised_twin(Routine plain) {
    return reinterpret_cast<Routine>(const_cast<void *>(unvectorised_twin_of(reinterpret_cast<const void *>(plain))));
}

// One slot: its members, a check of member m against the plain routine on
// random, extreme and edge inputs, and a timed call on a fixed input.
class Slot {
public:
    virtual ~Slot() = default;
    virtual const char *name() const = 0;
    virtual int count() const = 0;
    virtual const char *member_name(int m) const = 0;
    virtual uint32_t needs(int m) const = 0;
    virtual uint32_t flags(int m) const = 0;
    virtual bool chosen_is(int m, uint32_t features, uint32_t excluded) const = 0;
    // False when the slot is not read from a kit; else what a kit holds is
    // the member the list chooses without the excluded CpuVariantFlag bits
    // (checked by the core).
    virtual bool in_kit() const { return false; }
    virtual bool kit_agrees(const DspKit &, uint32_t, uint32_t) const { return true; }
    virtual void check(int m, Rng &rng, Outcome &out) = 0;
    // Cycles of one call of member m, the least of several runs.
    virtual double bench(int m) = 0;
    // The same for the unvectorised plain routine; 0 when there is none.
    virtual double bench_unvectorised() { return 0; }
    // Checks the unvectorised plain routine as check() does a member; false
    // when there is none.
    virtual bool check_unvectorised(Rng &, Outcome &) { return false; }

    Outcome *current = nullptr;  // set by the core around check()
};

template <typename Routine>
class ListSlot : public Slot {
public:
    using KitEntry = std::function<Routine(const DspKit &)>;
    ListSlot(std::string name, CpuVariantList<Routine> list, KitEntry entry = nullptr)
        : name_(std::move(name)), list_(list), entry_(std::move(entry)) {}
    const char *name() const override { return name_.c_str(); }
    int count() const override { return static_cast<int>(list_.size()); }
    const char *member_name(int m) const override { return list_[m].name; }
    uint32_t needs(int m) const override { return list_[m].needs; }
    uint32_t flags(int m) const override { return list_[m].flags; }
    bool chosen_is(int m, uint32_t features, uint32_t excluded) const override {
        return chosen(features, excluded) == routine(m);
    }
    bool in_kit() const override { return bool(entry_); }
    bool kit_agrees(const DspKit &kit, uint32_t features, uint32_t excluded) const override {
        return !entry_ || entry_(kit) == chosen(features, excluded);
    }

    bool check_unvectorised(Rng &rng, Outcome &out) override {
        unvectorised_ = unvectorised_twin(plain());
        if (unvectorised_) check(0, rng, out);
        const bool any = unvectorised_ != nullptr;
        unvectorised_ = nullptr;
        return any;
    }
    double bench_unvectorised() override {
        unvectorised_ = unvectorised_twin(plain());
        const double cycles = unvectorised_ ? bench(0) : 0;
        unvectorised_ = nullptr;
        return cycles;
    }

protected:
    Routine routine(int m) const { return m > 0 ? list_[m].routine : unvectorised_ ? unvectorised_ : plain(); }
    Routine member(int m) const { return routine(m); }
    Routine plain() const { return list_[0].routine ? list_[0].routine : entry_(plain_kit()); }
    Routine chosen(uint32_t features, uint32_t excluded) const {
        Routine r = cpu_variant_choose(list_, features, excluded);
        return r ? r : plain();
    }

    // Calls member m and checks the MMX register state after it: members
    // that use MMX registers may leave it for the caller, whose clearing
    // (cpu_clear_multimedia_state) must then empty it; every other member
    // must leave it empty.
    template <typename... Args>
    auto call(int m, Args... args) {
        return call_routine(routine(m), m, args...);
    }
    // The plain routine as built (never its unvectorised twin, which is
    // checked against it), through the same check.
    template <typename... Args>
    auto call_plain(Args... args) {
        return call_routine(plain(), 0, args...);
    }

    template <typename Call>
    static double time_calls(Call call) {
        constexpr int kCalls = 256, kRuns = 40;
        for (int i = 0; i < kCalls; i++) call();
        double best = 1e300;
        for (int run = 0; run < kRuns; run++) {
            const uint64_t t0 = cycles_now();
            for (int i = 0; i < kCalls; i++) call();
            best = std::min(best, double(cycles_now() - t0) / kCalls);
        }
        __asm__ volatile("emms");
        return best;
    }

    void fail(const std::string &why) {
        if (current) current->fail(why);
    }

private:
    template <typename... Args>
    auto call_routine(Routine r, int m, Args... args) {
        using Result = decltype(r(args...));
        if constexpr (std::is_void_v<Result>) {
            r(args...);
            after_call(m);
        } else {
            Result result = r(args...);
            after_call(m);
            return result;
        }
    }
    void after_call(int m) {
        const uint32_t f = m == 0 ? 0 : list_[m].flags;
        if (x87_tag_word() == 0xFFFF) return;
        if ((f & CpuVariantFlag::UsesMmxRegisters) && !(f & CpuVariantFlag::ClearsMmxState)) {
            cpu_clear_multimedia_state();
            if (x87_tag_word() != 0xFFFF) fail("the MMX state is still in use after the caller's clearing");
        } else {
            __asm__ volatile("emms");
            fail("left the MMX register state in use");
        }
    }

    std::string name_;
    CpuVariantList<Routine> list_;
    KitEntry entry_;
    Routine unvectorised_ = nullptr;  // stands for the plain routine while set
};

using SlotList = std::vector<std::unique_ptr<Slot>>;
using FamilyRegistrar = void (*)(SlotList &slots);

// Adds a family's slots to the run; returns 0 (for use in a static initialiser).
int register_family(const char *family, FamilyRegistrar add);

}  // namespace checkasm

#define CHECKASM_FAMILY(family)                                                                                    \
    static void checkasm_add_##family(checkasm::SlotList &slots);                                                   \
    [[maybe_unused]] static const int checkasm_registered_##family =                                                \
        checkasm::register_family(#family, checkasm_add_##family);                                                  \
    static void checkasm_add_##family(checkasm::SlotList &slots)
