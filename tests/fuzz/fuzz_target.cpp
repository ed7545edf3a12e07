// One libFuzzer executable per target, named by FUZZ_TARGET_NAME at build time.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_harness.h"

namespace {
const fuzz::Target *g_target = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_target = fuzz::find_target(FUZZ_TARGET_NAME);
    if (!g_target) {
        std::fprintf(stderr, "unknown fuzz target %s\n", FUZZ_TARGET_NAME);
        std::abort();
    }
    fuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz::run(*g_target, data, size); }
