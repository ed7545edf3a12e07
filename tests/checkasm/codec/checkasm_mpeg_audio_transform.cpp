// Checks the members of the MPEG audio synthesis transform slot beside the
// plain routine: blocks of subband samples of the decoder's range, of any
// 32-bit value and at the extremes, in every count up to a frame's 36 and
// beyond, must come out bit for bit the same, with nothing written past the
// last block. Run with every feature and with none (MEDIACONV_CPU_MASK);
// --expect-plain fails unless the plain routine is the one chosen.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/audio/mpeg_audio_synthesis.h"
#include "platform/cpu_features.h"

namespace {

constexpr int kGuard = 64;
constexpr int32_t kGuardWord = 0x5A5A5A5A;

void fill(std::mt19937_64 &rng, int kind, int32_t *v, int n) {
    for (int i = 0; i < n; i++) {
        switch (kind) {
        case 0: v[i] = static_cast<int32_t>(rng() % (1u << 24)) - (1 << 23); break;
        case 1: v[i] = (rng() & 1) ? INT32_MAX : INT32_MIN; break;
        case 2: v[i] = 0; break;
        case 3: v[i] = (i % 32 == int(rng() % 32)) ? static_cast<int32_t>(rng()) : 0; break;
        default: v[i] = static_cast<int32_t>(rng()); break;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool expect_plain = argc > 1 && !std::strcmp(argv[1], "--expect-plain");
    const uint32_t usable = cpu_features_usable(0);
    const SynthesisTransformRoutine chosen = cpu_variant_choose(synthesis_transform_variants, usable);
    int failures = 0;
    if (expect_plain && chosen != synthesis_transform_blocks_plain) {
        std::printf("FAILED: a member other than plain chosen under MEDIACONV_CPU_MASK %d\n",
                    cpu_features_environment_mask());
        failures++;
    }
    std::mt19937_64 rng(0x6d70336175);
    for (const CpuVariant<SynthesisTransformRoutine> &member : synthesis_transform_variants) {
        if ((member.needs & usable) != member.needs) {
            std::printf("  mpeg_audio_synthesis_transform %-6s skipped (not usable here)\n", member.name);
            continue;
        }
        bool ok = true;
        for (int trial = 0; trial < 600 && ok; trial++) {
            const int count = trial < 42 ? trial : static_cast<int>(rng() % 37);
            const int n = 32 * count;
            std::vector<int32_t> in(static_cast<size_t>(n));
            std::vector<int32_t> a(static_cast<size_t>(n + 2 * kGuard), kGuardWord), b = a;
            fill(rng, trial % 5, in.data(), n);
            std::copy(in.begin(), in.end(), a.begin() + kGuard);
            std::copy(in.begin(), in.end(), b.begin() + kGuard);
            synthesis_transform_blocks_plain(a.data() + kGuard, count);
            member.routine(b.data() + kGuard, count);
            if (a != b) {
                bool inside = std::memcmp(a.data() + kGuard, b.data() + kGuard, sizeof(int32_t) * size_t(n)) != 0;
                std::printf("  mpeg_audio_synthesis_transform %-6s FAILED: %s, %d blocks, kind %d\n", member.name,
                            inside ? "samples differ" : "wrote outside the blocks", count, trial % 5);
                ok = false;
            }
        }
        if (ok) std::printf("  mpeg_audio_synthesis_transform %-6s ok%s\n", member.name,
                            member.routine == chosen ? " (chosen)" : "");
        failures += ok ? 0 : 1;
    }
    return failures ? 1 : 0;
}
