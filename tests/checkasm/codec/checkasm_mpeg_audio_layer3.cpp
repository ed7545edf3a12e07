// Checks the members of the Layer III vector slots beside their plain
// routines. The long-block transform group: lines, overlaps and windows of
// the decoder's range, of any 32-bit value and at the extremes must give the
// same outputs and overlaps bit for bit, with nothing written outside the
// eight subbands' slots and overlaps. The alias reduction: spectra of those
// kinds and every boundary count give the same lines, nothing written past
// the spectrum. Run with every feature and with none (MEDIACONV_CPU_MASK);
// --expect-plain fails unless the plain routine is the one chosen.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/audio/mpeg_audio_imdct_group.h"
#include "codecs/audio/mpeg_audio_layer3.h"
#include "codecs/audio/mpeg_audio_layer3_tables.h"
#include "platform/cpu_features.h"


namespace {

constexpr int32_t kGuardWord = 0x5A5A5A5A;
constexpr int kGuard = 32;
// Slot t of lane l at out[32 t + l]: 18 slots of a 32-wide row, the lanes'
// neighbours included so that writes beside them show.
constexpr int kOutWords = 18 * 32;

int32_t value(std::mt19937_64 &rng, int kind) {
    switch (kind) {
    case 0: return static_cast<int32_t>(rng() % (1u << 29)) - (1 << 28);
    case 1: return (rng() & 1) ? INT32_MAX : INT32_MIN;
    case 2: return 0;
    default: return static_cast<int32_t>(rng());
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool expect_plain = argc > 1 && !std::strcmp(argv[1], "--expect-plain");
    mpeg_audio_imdct_tables_init();
    const uint32_t usable = cpu_features_usable(0);
    const ImdctGroupRoutine chosen = cpu_variant_choose(mpeg_audio_imdct_group_variants, usable);
    int failures = 0;
    if (expect_plain && chosen != mpeg_audio_imdct_group_plain) {
        std::printf("FAILED: a member other than plain chosen under MEDIACONV_CPU_MASK %d\n",
                    cpu_features_environment_mask());
        failures++;
    }
    std::mt19937_64 rng(0x696d646374);
    for (const CpuVariant<ImdctGroupRoutine> &member : mpeg_audio_imdct_group_variants) {
        if ((member.needs & usable) != member.needs) {
            std::printf("  mpeg_audio_imdct_group %-6s skipped (not usable here)\n", member.name);
            continue;
        }
        bool ok = true;
        for (int trial = 0; trial < 1000 && ok; trial++) {
            const int kind = trial % 4;
            std::vector<int32_t> lines(8 * 18), overlap(8 * 18), we(36), wo(36);  // overlap: slot t of lane l at 18 l + t
            for (int32_t &v : lines) v = value(rng, kind);
            for (int32_t &v : overlap) v = value(rng, (trial / 4) % 4);
            const int real = trial % 3 ? static_cast<int>(rng() % 4) : -1;
            for (int i = 0; i < 36; i++) {
                we[size_t(i)] = real >= 0 ? mpeg_audio_imdct_windows[real][i] : value(rng, trial % 7 == 0 ? 1 : 3);
                wo[size_t(i)] = real >= 0 ? mpeg_audio_imdct_windows[real + 4][i] : value(rng, 3);
            }
            std::vector<int32_t> out_a(kOutWords + 2 * kGuard, kGuardWord), out_b = out_a;
            // The overlaps lie as the outputs do, the same lanes of 32-wide rows.
            std::vector<int32_t> ov_a(kOutWords + 2 * kGuard, kGuardWord);
            for (int l = 0; l < 8; l++)
                for (int t = 0; t < 18; t++) ov_a[size_t(kGuard + 4 + 32 * t + l)] = overlap[size_t(18 * l + t)];
            std::vector<int32_t> ov_b = ov_a;
            std::vector<int32_t> x_a = lines, x_b = lines;
            // The group starts at lane 4 of its row: its neighbours are guards too.
            mpeg_audio_imdct_group_plain(out_a.data() + kGuard + 4, ov_a.data() + kGuard + 4, x_a.data(), we.data(),
                                         wo.data());
            member.routine(out_b.data() + kGuard + 4, ov_b.data() + kGuard + 4, x_b.data(), we.data(), wo.data());
            if (out_a != out_b || ov_a != ov_b) {
                std::printf("  mpeg_audio_imdct_group %-6s FAILED: %s differ, trial %d\n", member.name,
                            out_a != out_b ? "outputs" : "overlaps", trial);
                ok = false;
            }
        }
        if (ok) std::printf("  mpeg_audio_imdct_group %-6s ok%s\n", member.name, member.routine == chosen ? " (chosen)" : "");
        failures += ok ? 0 : 1;
    }
    const AntialiasRoutine chosen_antialias = cpu_variant_choose(mpeg_audio_antialias_variants, usable);
    if (expect_plain && chosen_antialias != mpeg_audio_antialias_boundaries_plain) {
        std::printf("FAILED: an alias reduction other than plain chosen under MEDIACONV_CPU_MASK %d\n",
                    cpu_features_environment_mask());
        failures++;
    }
    for (const CpuVariant<AntialiasRoutine> &member : mpeg_audio_antialias_variants) {
        if ((member.needs & usable) != member.needs) {
            std::printf("  mpeg_audio_antialias     %-6s skipped (not usable here)\n", member.name);
            continue;
        }
        bool ok = true;
        for (int trial = 0; trial < 400 && ok; trial++) {
            const int n = trial % 32;
            std::vector<int32_t> a(576 + 2 * kGuard, kGuardWord);
            for (int i = 0; i < 576; i++) a[size_t(kGuard + i)] = value(rng, (trial / 32) % 4);
            std::vector<int32_t> b = a;
            mpeg_audio_antialias_boundaries_plain(a.data() + kGuard, n);
            member.routine(b.data() + kGuard, n);
            if (a != b) {
                std::printf("  mpeg_audio_antialias     %-6s FAILED: lines differ, %d boundaries\n", member.name, n);
                ok = false;
            }
        }
        if (ok)
            std::printf("  mpeg_audio_antialias     %-6s ok%s\n", member.name,
                        member.routine == chosen_antialias ? " (chosen)" : "");
        failures += ok ? 0 : 1;
    }
    return failures ? 1 : 0;
}
