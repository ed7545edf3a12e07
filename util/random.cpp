/*
 * Fills the generator's 624-word state from a seed and renews it in place, a whole block at a
 * time.
 */
#include "util/random.h"

void random_init(uint32_t seed, RandomGenerator *g) {
    g->words[0] = seed;
    for (int i = 1; i < RANDOM_STATE_WORDS; ++i)
        g->words[i] = 1812433253u * (g->words[i - 1] ^ (g->words[i - 1] >> 30)) + (uint32_t)i;
    g->index = RANDOM_STATE_WORDS;
}

void random_refill(RandomGenerator *g) {
    constexpr int M = 397;
    auto twist = [](uint32_t upper, uint32_t lower, uint32_t far) {
        const uint32_t y = (upper & 0x80000000u) | (lower & 0x7FFFFFFFu);
        return far ^ (y >> 1) ^ ((y & 1) ? 0x9908B0DFu : 0u);
    };
    uint32_t *w = g->words;
    int i = 0;
    for (; i < RANDOM_STATE_WORDS - M; ++i) w[i] = twist(w[i], w[i + 1], w[i + M]);
    // From here the far word wraps to the front, already renewed in this pass: i = 227 reads w[0].
    for (; i < RANDOM_STATE_WORDS - 1; ++i) w[i] = twist(w[i], w[i + 1], w[i + M - RANDOM_STATE_WORDS]);
    w[RANDOM_STATE_WORDS - 1] = twist(w[RANDOM_STATE_WORDS - 1], w[0], w[M - 1]);
    g->index = 0;
}
