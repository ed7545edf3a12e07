// The checking harness of the transform members reached from inside plain
// routines (dsp/x86/dct_x86.h): each member the processor runs is fed random
// and extreme blocks beside the plain routine, and must give the same
// coefficients bit for bit, or leave a block it refuses untouched. Exit
// status 0 when every member agrees.
//
//   checkasm_dct [--seed N]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "dsp/dct.h"
#include "dsp/x86/dct_x86.h"
#include "platform/cpu_features.h"

namespace {

// The plain routine alone.
void plain_forward(int16_t block[64]) { dct_forward_default_plain(block); }

}  // namespace

int main(int argc, char **argv) {
    uint64_t seed = 62;
    if (argc == 3 && std::strcmp(argv[1], "--seed") == 0) seed = std::strtoull(argv[2], nullptr, 0);
    if (!(cpu_features_usable(-1) & CpuFeature::Avx2)) {
        std::printf("forward_dct_default avx2: not runnable here, skipped\n");
        return 0;
    }
    struct Member {
        const char *name;
        bool (*forward)(int16_t *);
        bool runnable;
    };
    const Member members[] = {{"avx2", dsp_dct_forward_default_avx2, true},
                              {"fma", dsp_dct_forward_default_fma, dsp_fma_runnable()}};
    std::mt19937_64 rng(seed);
    int failures = 0, refused = 0, trials = 0;
    for (int limit : {0, 1, 255, 510, 511, 512, 32767}) {
        std::uniform_int_distribution<int> value(-limit, limit);
        for (int trial = 0; trial < 4000; trial++, trials++) {
            alignas(32) int16_t in[64 + 16], ours[64 + 16], theirs[64];
            const int offset = trial % 3;  // no alignment promised
            int16_t *block = ours + offset;
            for (int i = 0; i < 64; i++) {
                int v = value(rng);
                if (trial % 5 == 1) v = limit;
                if (trial % 5 == 2) v = -limit;
                if (trial % 5 == 3) v = ((i ^ (i >> 3)) & 1) ? limit : -limit;
                in[i] = static_cast<int16_t>(v);
            }
            std::memcpy(theirs, in, sizeof theirs);
            plain_forward(theirs);
            bool in_range = true;
            for (int i = 0; i < 64; i++) in_range &= in[i] >= -511 && in[i] <= 511;
            for (const Member &m : members) {
                if (!m.runnable) continue;
                for (int i = 0; i < 64 + 16; i++) ours[i] = int16_t(0x5A5A);
                std::memcpy(block, in, sizeof(int16_t) * 64);
                const bool taken = m.forward(block);
                refused += !taken;
                bool ok = taken == in_range;
                if (!taken && std::memcmp(block, in, sizeof(int16_t) * 64) != 0) ok = false;
                if (taken && std::memcmp(block, theirs, sizeof theirs) != 0) ok = false;
                for (int i = 0; i < offset; i++) ok &= ours[i] == int16_t(0x5A5A);
                for (int i = offset + 64; i < 64 + 16; i++) ok &= ours[i] == int16_t(0x5A5A);
                if (!ok && failures++ < 5)
                    std::printf("forward_dct_default %s: mismatch, limit %d trial %d\n", m.name, limit, trial);
            }
        }
    }
    for (const Member &m : members)
        if (!m.runnable) std::printf("forward_dct_default %s: not runnable here, skipped\n", m.name);
    std::printf("forward_dct_default avx2, fma: %d blocks, %d refusals, %d failures\n", trials, refused, failures);
    return failures ? 1 : 0;
}
