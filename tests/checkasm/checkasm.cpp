// The checking harness of every processor-specific member: for each slot of
// the kit and each codec-local slot, every member the processor can run (and
// the masks allow) is fed random, extreme and edge inputs beside the plain
// routine; outputs must match bit for bit (or keep to the deviation the
// member is known for), the guard bytes around each output must stay
// untouched, and the MMX register state must be empty after each member or
// after the caller's clearing. For every slot read from a kit, the kits set
// up under the current masks, plain and bit-exact, must hold the member the
// slot's list chooses. --bench prints cycles per call (rdtsc) and each
// member's speed-up over the plain routine; members that need only features
// older than SSE2 also get their speed-up over the plain routine built
// without the vectoriser, which is what they replace on the processors they
// are chosen on, and each family's range over the routine that applies.
// Exit status 0 when every member agrees.
//
//   checkasm [--bench] [--seed N] [--slot NAME] [--family NAME] [--needs MASK] [--expect-plain]
//
// --needs MASK checks only the members that need one of the CpuFeature bits
// of MASK (the 3DNow! run under an emulator uses 0x24).
// --expect-plain fails unless every slot's chosen member is its plain routine
// (what MEDIACONV_CPU_MASK=0xffff must give).
//
// MEDIACONV_CPU_MASK narrows the members as everywhere else (0xffff: plain
// only, whose results are then checked against themselves).

#include "tests/checkasm/checkasm.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"

// The plain kit as built without the vectoriser (tests/CMakeLists.txt).
extern "C" int checkasm_dsp_kit_init_unvectorised(DspKit *kit, CodecSession *session);

namespace checkasm {

namespace {

struct Family {
    const char *name;
    FamilyRegistrar add;
};

std::vector<Family> &families() {
    static std::vector<Family> list;
    return list;
}

}  // namespace

int register_family(const char *family, FamilyRegistrar add) {
    families().push_back({family, add});
    return 0;
}

const DspKit &plain_kit() {
    static const DspKit kit = [] {
        DspKit k{};
        CodecSession session{};
        dsp_kit_init_plain(&k, &session);
        return k;
    }();
    return kit;
}

const void *unvectorised_twin_of(const void *plain) {
    // Kits set up alike by both copies hold twins at the same place; the
    // sessions cover the transforms that the session chooses.
    static const std::vector<std::pair<const void *, const void *>> twins = [] {
        std::vector<std::pair<const void *, const void *>> list;
        CodecSession sessions[3]{};
        sessions[1].idct_choice = IdctChoice::Alternative;
        sessions[2].codec_id = CodecIdentifier::Mpeg2Video;
        for (CodecSession &session : sessions) {
            static DspKit kit, twin_kit;
            kit = DspKit{};
            twin_kit = DspKit{};
            CodecSession copy = session;
            dsp_kit_init_plain(&kit, &session);
            checkasm_dsp_kit_init_unvectorised(&twin_kit, &copy);
            constexpr size_t kWords = sizeof(DspKit) / sizeof(void *);
            for (size_t i = 0; i < kWords; i++) {
                const void *a, *b;
                std::memcpy(&a, reinterpret_cast<const char *>(&kit) + i * sizeof a, sizeof a);
                std::memcpy(&b, reinterpret_cast<const char *>(&twin_kit) + i * sizeof b, sizeof b);
                if (a && b && a != b) list.emplace_back(a, b);
            }
        }
        return list;
    }();
    for (const auto &[a, b] : twins)
        if (a == plain) return b;
    return nullptr;
}

}  // namespace checkasm

using namespace checkasm;

namespace {

// Members that need only features older than SSE2 serve where SSE2 is
// absent, so the plain routine they replace there is the unvectorised one.
bool before_sse2(uint32_t needs) { return needs && !(needs & ~kCpuFeaturesBeforeSse2); }

// The least and greatest speed-up of a family's members over the plain
// routine that applies to each, and the members that are not faster.
struct BenchSummary {
    double least = 1e300, most = 0;
    int members = 0;
    std::vector<std::string> slower;
    void add(const char *slot, const char *member, double speedup) {
        least = std::min(least, speedup);
        most = std::max(most, speedup);
        members++;
        if (speedup < 1.0) {
            char text[160];
            std::snprintf(text, sizeof text, "%-34s %-8s x%.2f", slot, member, speedup);
            slower.push_back(text);
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    bool bench = false, expect_plain = false;
    uint64_t seed = 0x6d656469;
    const char *only = nullptr, *only_family = nullptr;
    uint32_t needs_mask = 0;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--bench"))
            bench = true;
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 0);
        else if (!std::strcmp(argv[i], "--slot") && i + 1 < argc)
            only = argv[++i];
        else if (!std::strcmp(argv[i], "--family") && i + 1 < argc)
            only_family = argv[++i];
        else if (!std::strcmp(argv[i], "--needs") && i + 1 < argc)
            needs_mask = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (!std::strcmp(argv[i], "--expect-plain"))
            expect_plain = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--bench] [--seed N] [--slot NAME] [--family NAME] [--needs MASK] "
                         "[--expect-plain]\n",
                         argv[0]);
            return 2;
        }
    }
    const uint32_t detected = cpu_features_detected(), usable = cpu_features_usable(0);
    std::printf("checkasm: features detected 0x%x, usable 0x%x (MEDIACONV_CPU_MASK %d), seed 0x%llx\n", detected,
                usable, cpu_features_environment_mask(), static_cast<unsigned long long>(seed));

    // The kits every slot's choice is compared with: this run's masks for an
    // ordinary, a bit-exact and a speed-first session.
    struct KitCase {
        uint32_t flags, flags2;
        DspKit kit;
        uint32_t excluded;
    } kits[] = {{0, 0, {}, 0}, {CodecFlag::BitExact, 0, {}, 0}, {0, CodecFlag2::Fast, {}, 0}};
    for (KitCase &k : kits) {
        CodecSession session{};
        session.flags = k.flags;
        session.flags2 = k.flags2;
        dsp_kit_init(&k.kit, &session);
        k.excluded = cpu_variant_excluded(k.flags & CodecFlag::BitExact, k.flags2 & CodecFlag2::Fast);
        if (k.kit.cpu_features != usable) {
            std::printf("checkasm: FAILED: a kit was set up for features 0x%x, not 0x%x\n", k.kit.cpu_features,
                        usable);
            return 1;
        }
    }
    // The x86 initialiser installs nothing without MMX.
    const uint32_t kit_features = (usable & CpuFeature::Mmx) ? usable : 0;

    std::sort(families().begin(), families().end(),
              [](const Family &a, const Family &b) { return std::strcmp(a.name, b.name) < 0; });
    int failures = 0, checked = 0;
    std::map<std::string, BenchSummary> summaries;
    for (const Family &family : families()) {
        if (only_family && std::strcmp(only_family, family.name)) continue;
        SlotList slots;
        family.add(slots);
        for (auto &slot : slots) {
            if (only && std::strcmp(only, slot->name())) continue;
            for (const KitCase &k : kits)
                if (slot->in_kit() && !slot->kit_agrees(k.kit, kit_features, k.excluded)) {
                    std::printf("  %-34s FAILED: the kit (flags 0x%x, 0x%x) does not hold the member its list chooses\n",
                                slot->name(), k.flags, k.flags2);
                    failures++;
                }
            double plain_cycles = 0, unvectorised_cycles = 0;
            bool any_before_sse2 = false;
            for (int m = 1; m < slot->count(); m++) any_before_sse2 |= before_sse2(slot->needs(m));
            for (int m = 0; m < slot->count(); m++) {
                const uint32_t needs = slot->needs(m);
                if (needs_mask && m > 0 && !(needs & needs_mask)) continue;
                const bool chosen = slot->chosen_is(m, slot->in_kit() ? kit_features : usable, kits[0].excluded);
                std::printf("  %-34s %-8s ", slot->name(), slot->member_name(m));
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
                slot->current = &out;
                slot->check(m, rng, out);
                // The unvectorised copy's per-sample loops are code the
                // vectorising builds never run: they must agree too.
                if (m == 0 && out.ok && !needs_mask) {
                    Outcome twin;
                    slot->current = &twin;
                    if (slot->check_unvectorised(rng, twin) && !twin.ok)
                        out.fail("the unvectorised plain routine: " + twin.why);
                }
                slot->current = nullptr;
                checked++;
                if (!out.ok) failures++;
                const std::string status = std::string(out.ok ? "ok" : "FAILED: ") + (out.ok ? "" : out.why) +
                                           (chosen ? " (chosen)" : "") +
                                           ((slot->flags(m) & CpuVariantFlag::Approximate) ? " (approximate)"
                                            : (slot->flags(m) & CpuVariantFlag::Inexact)   ? " (not bit-exact)"
                                                                                           : "");
                if (!bench) {
                    std::printf("%s\n", status.c_str());
                    continue;
                }
                // cycles, the speed-up over the plain routine as built and,
                // for the members older than SSE2, over the unvectorised one.
                std::printf("%-26s", status.c_str());
                const double cycles = slot->bench(m);
                std::printf(" %9.1f cycles/call", cycles);
                if (m == 0) {
                    plain_cycles = cycles;
                    if (any_before_sse2) unvectorised_cycles = slot->bench_unvectorised();
                    if (unvectorised_cycles > 0) std::printf("  unvectorised %.1f", unvectorised_cycles);
                } else if (cycles > 0 && plain_cycles > 0) {
                    std::printf("  x%.2f", plain_cycles / cycles);
                    const bool old = before_sse2(needs);
                    if (old && unvectorised_cycles > 0)
                        std::printf("  x%.2f unvectorised", unvectorised_cycles / cycles);
                    summaries[family.name].add(
                        slot->name(), slot->member_name(m),
                        (old && unvectorised_cycles > 0 ? unvectorised_cycles : plain_cycles) / cycles);
                }
                std::printf("\n");
            }
        }
    }
    if (bench) std::printf("checkasm: speed-ups over the plain routine that applies (unvectorised before SSE2)\n");
    for (const auto &[name, sum] : summaries) {
        std::printf("  %-16s %4d members  x%.2f-x%.2f%s\n", name.c_str(), sum.members, sum.least, sum.most,
                    sum.slower.empty() ? "" : ", slower:");
        for (const std::string &line : sum.slower) std::printf("    %s\n", line.c_str());
    }
    std::printf("checkasm: %d members checked, %d failed\n", checked, failures);
    return failures ? 1 : 0;
}
