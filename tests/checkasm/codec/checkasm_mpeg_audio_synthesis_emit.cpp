// Checks the members of the MPEG audio synthesis output slot beside the plain
// routine: windowed sums of the decoder's range, sums sitting on the rounding
// and clipping edges, sums far past them and any carried remainder must give
// the same 16-bit samples and the same remainder, block after block, for
// every output step, with nothing written between or past the outputs. Run
// with every feature and with none (MEDIACONV_CPU_MASK); --expect-plain fails
// unless the plain routine is the one chosen. The windowing and output slot
// in one gets the same comparison on real and random windows and rings.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/audio/mpeg_audio_synthesis.h"
#include "platform/cpu_features.h"

namespace {

constexpr int16_t kGuard = 0x5A5A;
constexpr int kBlocks = 36;

// One windowed sum of the given kind.
int64_t term(std::mt19937_64 &rng, int kind) {
    const int64_t one = int64_t(1) << 24;
    static const int64_t edges[] = {0, 1, -1, one - 1, one, -one, -one - 1, 32767 * one, 32768 * one,
                                    32768 * one - 1, -32768 * one, -32768 * one - 1, -32769 * one};
    switch (kind) {
    case 0:  // the decoder's range: sums of 16 products of 17-bit window words and any 32-bit sample
        return static_cast<int64_t>(rng() % (uint64_t(1) << 53)) - (int64_t(1) << 52);
    case 1:  // audio levels, where the carry decides the last bit
        return static_cast<int64_t>(rng() % (uint64_t(70000) << 24)) - (int64_t(35000) << 24);
    case 2:  // on the edges, give or take a little
        return edges[rng() % (sizeof edges / sizeof edges[0])] + static_cast<int64_t>(rng() % 5) - 2;
    case 3:  // far past clipping, either way
        return (rng() & 1 ? 1 : -1) * static_cast<int64_t>(rng() % (uint64_t(1) << 61));
    default:  // a mixture of all of these
        return term(rng, static_cast<int>(rng() % 4));
    }
}

int32_t start_remainder(std::mt19937_64 &rng, int trial) {
    switch (trial % 4) {
    case 0: return 0;
    case 1: return (1 << 24) - 1;
    case 2: return static_cast<int32_t>(rng() % (1u << 24));
    default: return static_cast<int32_t>(rng());  // outside the range the decoder leaves
    }
}

// The combined slot over a run of blocks, the remainder carried through.
bool check_outputs(std::mt19937_64 &rng, const CpuVariant<SynthesisOutputsRoutine> &member) {
    int32_t real_window[SYNTHESIS_WINDOW_SIZE];
    build_synthesis_window(real_window);
    std::vector<int32_t> ring(SYNTHESIS_RING_SIZE);
    std::vector<SynthesisWindow> storage(1);
    SynthesisWindow &window = storage[0];
    for (int trial = 0; trial < 600; trial++) {
        const int kind = trial % 4, step = 1 + trial % 2;
        for (int i = 0; i < SYNTHESIS_WINDOW_SIZE; i++)
            window.words[i] = kind < 2 ? real_window[i] : static_cast<int32_t>(rng() % (1 << 19)) - (1 << 18);
        synthesis_window_prepare(&window);
        const size_t n = size_t(32) * step * kBlocks + 64;
        std::vector<int16_t> a(n, kGuard), b(n, kGuard);
        int32_t ra = start_remainder(rng, trial / 4), rb = ra;
        for (int block = 0; block < kBlocks; block++) {
            for (int32_t &v : ring) {
                switch (kind) {
                case 0: v = static_cast<int32_t>(rng() % (1 << 24)) - (1 << 23); break;
                case 1: v = (rng() & 1) ? INT32_MAX : INT32_MIN; break;
                default: v = static_cast<int32_t>(rng()); break;
                }
            }
            const int32_t *r = ring.data() + 32 * static_cast<int>(rng() % 16);
            const size_t at = 32 + size_t(32) * step * block;
            synthesis_outputs_plain(&window, r, &ra, a.data() + at, step);
            member.routine(&window, r, &rb, b.data() + at, step);
            if (a != b || ra != rb) {
                std::printf("  mpeg_audio_synthesis_outputs %-6s FAILED: %s, kind %d, step %d, block %d\n",
                            member.name, ra != rb ? "remainders differ" : "samples differ", kind, step, block);
                return false;
            }
        }
        for (size_t i = 0; i < n; i++) {
            const bool output = i >= 32 && i < n - 32 && (i - 32) % step == 0;
            if (!output && b[i] != kGuard) {
                std::printf("  mpeg_audio_synthesis_outputs %-6s FAILED: wrote outside the outputs\n", member.name);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const bool expect_plain = argc > 1 && !std::strcmp(argv[1], "--expect-plain");
    const uint32_t usable = cpu_features_usable(0);
    const SynthesisEmitRoutine chosen = cpu_variant_choose(synthesis_emit_variants, usable);
    int failures = 0;
    if (expect_plain && chosen != synthesis_emit_plain) {
        std::printf("FAILED: a member other than plain chosen under MEDIACONV_CPU_MASK %d\n",
                    cpu_features_environment_mask());
        failures++;
    }
    std::mt19937_64 rng(0x656d6974);
    for (const CpuVariant<SynthesisEmitRoutine> &member : synthesis_emit_variants) {
        if ((member.needs & usable) != member.needs) {
            std::printf("  mpeg_audio_synthesis_emit %-6s skipped (not usable here)\n", member.name);
            continue;
        }
        bool ok = true;
        for (int trial = 0; trial < 4000 && ok; trial++) {
            const int kind = trial % 5, step = 1 + trial % 3;
            const size_t n = size_t(32) * step * kBlocks + 64;
            std::vector<int16_t> a(n, kGuard), b(n, kGuard);
            int32_t ra = start_remainder(rng, trial / 5), rb = ra;
            for (int block = 0; block < kBlocks && ok; block++) {
                int64_t up[16], down[16];
                for (int j = 0; j < 16; j++) {
                    up[j] = term(rng, kind);
                    down[j] = term(rng, kind);  // down[0] is not to be read
                }
                const int64_t middle = term(rng, kind);
                int16_t *oa = a.data() + 32 + 32 * step * block, *ob = b.data() + 32 + 32 * step * block;
                synthesis_emit_plain(up, down, middle, &ra, oa, step);
                member.routine(up, down, middle, &rb, ob, step);
                if (a != b || ra != rb) {
                    std::printf("  mpeg_audio_synthesis_emit %-6s FAILED: %s, kind %d, step %d, block %d\n",
                                member.name, ra != rb ? "remainders differ" : "samples differ", kind, step, block);
                    ok = false;
                }
            }
            for (size_t i = 0; i < n && ok; i++) {
                const bool output = i >= 32 && i < n - 32 && (i - 32) % step == 0;
                if (!output && b[i] != kGuard) {
                    std::printf("  mpeg_audio_synthesis_emit %-6s FAILED: wrote outside the outputs, step %d\n",
                                member.name, step);
                    ok = false;
                }
            }
        }
        if (ok) std::printf("  mpeg_audio_synthesis_emit %-6s ok%s\n", member.name,
                            member.routine == chosen ? " (chosen)" : "");
        failures += ok ? 0 : 1;
    }
    const SynthesisOutputsRoutine chosen_outputs = cpu_variant_choose(synthesis_outputs_variants, usable);
    if (expect_plain && chosen_outputs != synthesis_outputs_plain) {
        std::printf("FAILED: an outputs member other than plain chosen under MEDIACONV_CPU_MASK %d\n",
                    cpu_features_environment_mask());
        failures++;
    }
    for (const CpuVariant<SynthesisOutputsRoutine> &member : synthesis_outputs_variants) {
        if ((member.needs & usable) != member.needs) {
            std::printf("  mpeg_audio_synthesis_outputs %-6s skipped (not usable here)\n", member.name);
            continue;
        }
        const bool ok = check_outputs(rng, member);
        if (ok) std::printf("  mpeg_audio_synthesis_outputs %-6s ok%s\n", member.name,
                            member.routine == chosen_outputs ? " (chosen)" : "");
        failures += ok ? 0 : 1;
    }
    return failures ? 1 : 0;
}
