// The MT19937 Mersenne Twister. Callers draw words themselves (decoders that
// must reproduce a stream's noise exactly keep the draw inline):
//     if (g->index > 623) random_refill(g);
//     uint32_t w = random_temper(g->words[g->index++]);
#pragma once

#include <cstdint>

inline constexpr int RANDOM_STATE_WORDS = 624;

struct RandomGenerator {
    uint32_t words[RANDOM_STATE_WORDS];
    int32_t index;  // next word to draw; above 623 the state needs a refill
};

// Seeds the state (the reference initialisation); the first draw refills.
void random_init(uint32_t seed, RandomGenerator *g);
// The next 624 state words; index = 0.
void random_refill(RandomGenerator *g);

inline uint32_t random_temper(uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

// The next tempered word.
inline uint32_t random_next(RandomGenerator *g) {
    if (g->index > RANDOM_STATE_WORDS - 1) random_refill(g);
    return random_temper(g->words[g->index++]);
}
