// The generator against the standard library's MT19937 (the reference
// sequence: its 10000th word from the default seed is 4123659995).
#include "util/random.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Random, DrawsTheReferenceSequenceAcrossRefills) {
    for (uint32_t seed : {5489u, 0xDEADBEEFu, 0u, 1u}) {
        RandomGenerator g;
        random_init(seed, &g);
        std::mt19937 reference(seed);
        for (int i = 0; i < 3 * RANDOM_STATE_WORDS + 7; ++i) ASSERT_EQ(random_next(&g), reference()) << seed << " " << i;
    }
    RandomGenerator g;
    random_init(5489u, &g);
    uint32_t w = 0;
    for (int i = 0; i < 10000; ++i) w = random_next(&g);
    EXPECT_EQ(w, 4123659995u);
}

}  // namespace
